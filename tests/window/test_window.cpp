/*
 * Drives the main wizard window through a test harness to check its page flow, box-ticking rules,
 * key handling, accessibility, layout, relay listener and shutdown. WindowTest wraps
 * test::WindowHarness, points the window at the shipped sample data before each test shows it, and
 * reaches widgets by object name. advanceTo walks the pages by ticking each shown page's boxes
 * from code and clicking Next through the WizardDriver. BoxesByPage lists, per page, the boxes
 * whose ticks enable Next. Errors the window reports collect in the harness's errors list, and a
 * few tests connect a peer::RelayPeer client to exercise handshake and close.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "Commons/PassPhrases.h"
#include "Commons/SealedCodec.h"
#include "peer/RelayPeer.h"
#include "platform/SettingsStore.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WindowHarness.h"
#include "VantrelDeliveryMain/TfrmVantrelDeliveryMain.h"
#include "VantrelDeliveryMain/WizardDriver.h"
#include "tests/support/TestPaths.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using test::WaitFor;

// The boxes of each page, in the order the page lists them.
struct PageBoxes {
    // The wizard page whose Next these boxes decide.
    TPageIndex page;
    // Object names of that page's check boxes; the page passes once all of them are ticked and not
    // before.
    std::vector<const char*> boxes;
};

// Built once on first call as a function-local static, so every test reads the same table.
// piCheckReconnect has no entry because its rule is not a box.
const std::vector<PageBoxes>& BoxesByPage() {
    static const std::vector<PageBoxes> table{
        {TPageIndex::piInitService, {"chkISConnected"}},
        {TPageIndex::piCheckCallback,
         {"chkCOnNewDeliveryFunc", "chkCOnStatusChangedProc", "chkCOnDisconnectedProc"}},
        {TPageIndex::piCheckNewOrder, {"chkNONewOrder", "chkNODoneOrder"}},
        {TPageIndex::piCheckDuplicatedOrder, {"chkCDOProcessOrder", "chkCDODoneOrder"}},
        {TPageIndex::piIncompletedOrder, {"chkIOProcessOrder", "chkIODoneOrder"}},
        {TPageIndex::piCheckDoubleTabbed, {"chkCDTProcessOrder", "chkCDTDoneOrder"}},
        {TPageIndex::piUpdateDeliveryStatus,
         {"chkRiderAssigned", "chkPickupCompleted", "chkDeliveryCompleted"}},
        {TPageIndex::piFinalizeService, {"chkFSDone"}},
    };
    return table;
}

// The window over the sample data the program ships, shown by each test when it is ready.
class WindowTest : public ::testing::Test {
protected:
    // Each test gets a fresh harness. The folder is set before show() so the window's start-up
    // loads the shipped sample data; the failed start-up test replaces it with an empty folder
    // before showing.
    WindowTest() { window->setSampleDataFolder(test::SampleDataFolder()); }

    void show() {
        window->show();
        // Records a fatal failure if the window is never exposed, since the visibility checks and
        // layout sizes that follow depend on a mapped window.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    }

    // Looks up a child by object name through the harness; box, button and next are typed
    // shortcuts over it.
    template <typename T> T* child(const char* name) { return harness.widget<T>(name); }
    QCheckBox* box(const char* name) { return child<QCheckBox>(name); }
    QPushButton* button(const char* name) { return child<QPushButton>(name); }
    QPushButton* next() { return button("btnNext"); }

    void click(const char* name) { harness.click(name); }
    // On the picture: a box spans the page's width, but only its picture and caption take clicks.
    static QPoint onIndicator(const QCheckBox* checkBox) { return {10, checkBox->height() / 2}; }

    // Walks the wizard forward the way a passing client would: every box of a page ticked by the
    // program, and on the reconnect page Next enabled as the reconnection test does.
    void advanceTo(TPageIndex page) {
        // The start page is left only through btnStart, not Next, so the driver's clickStart makes
        // the first move.
        if (window->currentPage() == TPageIndex::piStartTest && page != TPageIndex::piStartTest) {
            ASSERT_TRUE(driver->clickStart());
        }
        // The target page must lie ahead. Each pass ticks every check box on pcMain's current
        // sheet, so that page's rule enables Next.
        while (window->currentPage() != page) {
            for (QCheckBox* pageBox :
                 child<QStackedWidget>("pcMain")->currentWidget()->findChildren<QCheckBox*>())
                pageBox->setChecked(true);
            if (window->currentPage() == TPageIndex::piCheckReconnect)
                next()->setEnabled(true);
            // clickNext returns false when Next is hidden, disabled or missing, so a page whose
            // rule did not enable Next ends the walk here with a fatal failure instead of looping.
            ASSERT_TRUE(driver->clickNext());
        }
    }

    // The start page shows btnStart alone: Next and btnGotoFirst stay hidden, and pcMain's current
    // sheet is tsStartTest.
    void expectStartPage() {
        EXPECT_EQ(window->currentPage(), TPageIndex::piStartTest);
        EXPECT_EQ(child<QStackedWidget>("pcMain")->currentWidget()->objectName(), "tsStartTest");
        EXPECT_TRUE(button("btnStart")->isVisible());
        EXPECT_FALSE(next()->isVisible());
        EXPECT_FALSE(button("btnGotoFirst")->isVisible());
    }

    // Declared first so it is constructed before the pointer members that read from it; the window
    // and driver live exactly as long as the fixture.
    test::WindowHarness harness;
    TfrmVantrelDeliveryMain* const window = &harness.window();
    WizardDriver* const driver = &harness.driver;
    // Every error the window reports lands here; tests join the entries into the failure message.
    QStringList& errors = harness.errors;
};

// 56 characters of the Base64 alphabet with no '=' padding, the shape every generated key must
// have.
const QRegularExpression KeyPattern(QStringLiteral("^[A-Za-z0-9+/]{56}$"));

TEST_F(WindowTest, StartsOnTheStartPageWithAFreshKeyAndAnOpenListener) {
    show();
    expectStartPage();
    EXPECT_TRUE(button("btnStart")->isEnabled());
    EXPECT_TRUE(window->findChildren<QTabBar*>().isEmpty());
    EXPECT_FALSE(child<QLabel>("lbStartupError")->isVisible());
    EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
    EXPECT_EQ(window->windowTitle(), "Vantrel Program");
    EXPECT_EQ(window->size(), QSize(661, 466));

    EXPECT_TRUE(KeyPattern.match(driver->authKey()).hasMatch()) << driver->authKey().toStdString();
    // The key seals the first three groups of a GUID.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}$"))
                    .match(commons::DecryptText(driver->authKey(), commons::AuthKeyPhrase()))
                    .hasMatch());
    // The listener holds the same key the window shows, so a client can authenticate with what the
    // operator copies.
    EXPECT_EQ(window->relayServer().authKey().get(), driver->authKey());

    EXPECT_TRUE(window->relayServer().isOpen());
    // The listener binds the port kept in settings, which the client tests connect to.
    EXPECT_EQ(platform::LoadRelayPort(), window->relayServer().port());
    ASSERT_NE(window->SampleData(), nullptr);
    EXPECT_FALSE(window->SampleData()->AddressList().isEmpty());
    ASSERT_NE(window->OrderList(), nullptr);
    EXPECT_TRUE(window->OrderList()->isEmpty());

    const QTimer* closeTimer = window->findChild<QTimer*>(QStringLiteral("tmCloseConnection"));
    const QTimer* clockTimer = window->findChild<QTimer*>(QStringLiteral("tmCheckReconnected"));
    ASSERT_NE(closeTimer, nullptr);
    ASSERT_NE(clockTimer, nullptr);
    // tmCloseConnection ticks once a second and tmCheckReconnected every 10 ms. Both are idle at
    // start; entering the reconnect page starts the close timer.
    EXPECT_EQ(closeTimer->interval(), 1000);
    EXPECT_EQ(clockTimer->interval(), 10);
    EXPECT_FALSE(closeTimer->isActive());
    EXPECT_FALSE(clockTimer->isActive());
}

TEST_F(WindowTest, RefreshMakesANewKeyAndCopyTakesTheBoxAsEdited) {
    show();
    const QString first = driver->authKey();
    // Refresh generates a new key and hands it to the listener at once.
    click("btnRefresh");
    const QString second = driver->authKey();
    EXPECT_TRUE(KeyPattern.match(second).hasMatch());
    EXPECT_NE(first, second);
    EXPECT_EQ(window->relayServer().authKey().get(), second);

    // Typing replaces the selected key, the listener follows each edit, and Copy then takes the
    // box's current text rather than the generated key.
    auto* edit = child<QLineEdit>("edAuthKey");
    edit->setFocus();
    edit->selectAll();
    QTest::keyClicks(edit, QStringLiteral("typed-by-operator"));
    EXPECT_EQ(edit->text(), "typed-by-operator");
    EXPECT_EQ(window->relayServer().authKey().get(), "typed-by-operator");

    click("btnCopyToClipboard");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "typed-by-operator");
}

TEST_F(WindowTest, EnteringAPageUnticksItsOwnBoxesOnly) {
    show();
    advanceTo(TPageIndex::piIncompletedOrder);
    // Left over from an earlier visit of the next page.
    box("chkCDTProcessOrder")->setChecked(true);
    box("chkCDTDoneOrder")->setChecked(true);
    box("chkIOProcessOrder")->setChecked(true);
    box("chkIODoneOrder")->setChecked(true);

    // Entering piCheckDoubleTabbed clears only its own boxes. The IO boxes of the page just left
    // keep their ticks, and Next starts disabled.
    click("btnNext");
    EXPECT_EQ(window->currentPage(), TPageIndex::piCheckDoubleTabbed);
    EXPECT_FALSE(box("chkCDTProcessOrder")->isChecked());
    EXPECT_FALSE(box("chkCDTDoneOrder")->isChecked());
    EXPECT_TRUE(box("chkIOProcessOrder")->isChecked());
    EXPECT_TRUE(box("chkIODoneOrder")->isChecked());
    EXPECT_FALSE(next()->isEnabled());
}

TEST_F(WindowTest, EnteringTheReconnectPageResetsTheFigureAndStartsTheCloseTimer) {
    show();
    // Set before the walk so that the test sees entering the page reset the figure to 0.00.
    child<QLabel>("lbCountDown")->setText(QStringLiteral("3.21"));
    advanceTo(TPageIndex::piCheckReconnect);
    EXPECT_EQ(child<QLabel>("lbCountDown")->text(), "0.00");
    EXPECT_TRUE(window->findChild<QTimer*>(QStringLiteral("tmCloseConnection"))->isActive());
    EXPECT_FALSE(next()->isEnabled());
}

// The figure's label reads 0.00 before the reconnection was ever tried, and entering its page is no
// try either; the report must not take the label for a measurement.
TEST_F(WindowTest, TheEvidenceReportHasNoReconnectionFigureBeforeThePartnerCameBack) {
    show();
    advanceTo(TPageIndex::piCheckCallback);
    // Checked both before and on the reconnect page: an empty string, not 0.00, means no
    // measurement was taken.
    EXPECT_EQ(window->evidenceRun().reconnectSeconds, QString());
    advanceTo(TPageIndex::piCheckReconnect);
    EXPECT_EQ(window->evidenceRun().reconnectSeconds, QString());
}

TEST_F(WindowTest, TickingATickedBoxRunsNoRule) {
    show();
    advanceTo(TPageIndex::piCheckNewOrder);
    box("chkNONewOrder")->setChecked(true);
    box("chkNODoneOrder")->setChecked(true);
    ASSERT_TRUE(next()->isEnabled());

    // Next is switched off by hand, then the already ticked box is ticked again. That is no
    // change, so the rule does not run and Next stays off; an untick followed by a tick does run
    // it and re-enables Next.
    next()->setEnabled(false);
    box("chkNODoneOrder")->setChecked(true);
    EXPECT_FALSE(next()->isEnabled());
    box("chkNODoneOrder")->setChecked(false);
    box("chkNODoneOrder")->setChecked(true);
    EXPECT_TRUE(next()->isEnabled());
}

TEST_F(WindowTest, TheCallbackPageBoxesAreTheOperators) {
    show();
    advanceTo(TPageIndex::piCheckCallback);
    const char* names[] = {"chkCOnNewDeliveryFunc", "chkCOnStatusChangedProc", "chkCOnDisconnectedProc"};
    for (const char* name : names) {
        EXPECT_FALSE(next()->isEnabled()) << name;
        // Operator boxes show a pointing-hand cursor and take real mouse clicks on the indicator.
        EXPECT_EQ(box(name)->cursor().shape(), Qt::PointingHandCursor);
        QTest::mouseClick(box(name), Qt::LeftButton, {}, onIndicator(box(name)));
        EXPECT_TRUE(box(name)->isChecked()) << name;
    }
    EXPECT_TRUE(next()->isEnabled());

    // Unticking any one of the three disables Next again, because the rule needs all three.
    QTest::mouseClick(box(names[1]), Qt::LeftButton, {}, onIndicator(box(names[1])));
    EXPECT_FALSE(box(names[1])->isChecked());
    EXPECT_FALSE(next()->isEnabled());
}

TEST_F(WindowTest, ProgramBoxesIgnoreTheOperatorButFollowTheProgram) {
    show();
    for (const PageBoxes& page : BoxesByPage()) {
        // Callback boxes belong to the operator and take clicks, so the test above covers them.
        if (page.page == TPageIndex::piCheckCallback)
            continue;
        advanceTo(page.page);
        for (const char* name : page.boxes) {
            QCheckBox* pageBox = box(name);
            // Neither a mouse click on the indicator nor Space ticks a program box.
            // setChecked(false) between the two clears any tick left by the click, so the Space
            // check stands on its own.
            QTest::mouseClick(pageBox, Qt::LeftButton, {}, onIndicator(pageBox));
            EXPECT_FALSE(pageBox->isChecked()) << name << " clicked";
            pageBox->setChecked(false);
            QTest::keyClick(pageBox, Qt::Key_Space);
            EXPECT_FALSE(pageBox->isChecked()) << name << " space";
            EXPECT_EQ(pageBox->focusPolicy(), Qt::NoFocus) << name;
        }
        EXPECT_FALSE(next()->isEnabled());
        // Ticks set from code still count, and once all of a page's boxes are ticked, Next
        // enables.
        for (const char* name : page.boxes)
            box(name)->setChecked(true);
        EXPECT_TRUE(next()->isEnabled()) << static_cast<int>(page.page);
    }
}

// Assistive technology reads every box, but only the operator's own boxes take its actions: a program
// box that a screen reader's Toggle or Press could tick would enable Next with no client connected.
TEST_F(WindowTest, AssistiveTechnologyReadsEveryBoxButTicksOnlyTheOperators) {
    show();
    for (const PageBoxes& page : BoxesByPage()) {
        SCOPED_TRACE(static_cast<int>(page.page));
        advanceTo(page.page);
        // Only the callback page's boxes must accept the Toggle action.
        const bool operatorTicks = page.page == TPageIndex::piCheckCallback;
        for (const char* name : page.boxes) {
            SCOPED_TRACE(name);
            QCheckBox* pageBox = box(name);
            QAccessibleInterface* readable = QAccessible::queryAccessibleInterface(pageBox);
            ASSERT_NE(readable, nullptr);
            EXPECT_EQ(readable->role(), QAccessible::CheckBox);
            EXPECT_EQ(readable->text(QAccessible::Name), pageBox->text());
            EXPECT_TRUE(readable->state().checkable);
            EXPECT_FALSE(readable->state().checked);

            QAccessibleActionInterface* actions = readable->actionInterface();
            if (operatorTicks) {
                ASSERT_NE(actions, nullptr);
                EXPECT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::toggleAction()));
                actions->doAction(QAccessibleActionInterface::toggleAction());
                EXPECT_TRUE(pageBox->isChecked());
                EXPECT_TRUE(readable->state().checked);
                continue;
            }
            // A program box may expose no action interface at all. If it has one, it must list
            // neither Toggle nor Press, and running every listed action plus both of those leaves
            // it unticked and not held down.
            if (actions) {
                EXPECT_FALSE(actions->actionNames().contains(QAccessibleActionInterface::toggleAction()));
                EXPECT_FALSE(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
                QStringList tried = actions->actionNames();
                tried << QAccessibleActionInterface::toggleAction()
                      << QAccessibleActionInterface::pressAction();
                for (const QString& action : tried) {
                    actions->doAction(action);
                    EXPECT_FALSE(pageBox->isChecked()) << action.toStdString();
                    EXPECT_FALSE(pageBox->isDown()) << action.toStdString(); // a press ticks once released
                }
            }
            // The reported state still follows setChecked from code, so a screen reader sees the
            // tick once the program sets it.
            EXPECT_FALSE(readable->state().checked);
            pageBox->setChecked(true);
            EXPECT_TRUE(readable->state().checked);
            pageBox->setChecked(false);
        }
        // Next is on only for the callback page, where Toggle ticked every box.
        EXPECT_EQ(next()->isEnabled(), operatorTicks);
    }
}

// The keys that switch a tab widget's pages, pressed where the operator's focus is once the callback
// test has started, leave the sheet and the page as they were: pages change only through the buttons.
TEST_F(WindowTest, PageSwitchingKeysLeaveThePageAsItWas) {
    show();
    // The window must be active for keys to reach the focus widget; clicking btnCTest then puts
    // focus on it.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    advanceTo(TPageIndex::piCheckCallback);
    QTest::mouseClick(button("btnCTest"), Qt::LeftButton);
    ASSERT_EQ(QApplication::focusWidget(), button("btnCTest"));

    const std::pair<Qt::Key, Qt::KeyboardModifiers> keys[] = {
        {Qt::Key_Tab, Qt::ControlModifier},
        {Qt::Key_Tab, Qt::ControlModifier | Qt::ShiftModifier},
        {Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier},
        {Qt::Key_PageDown, Qt::ControlModifier},
        {Qt::Key_PageUp, Qt::ControlModifier},
    };
    for (const auto& [key, modifiers] : keys) {
        SCOPED_TRACE(QKeySequence(key | modifiers).toString().toStdString());
        // Each chord is pressed three times at whatever holds focus, so a focus move after the
        // first press is tested as well.
        for (int press = 0; press < 3; ++press) {
            QWidget* focused = QApplication::focusWidget();
            ASSERT_NE(focused, nullptr);
            QTest::keyClick(focused, key, modifiers);
            // tsCheckCallback must stay the visible sheet, and tsReport must never appear.
            ASSERT_TRUE(child<QWidget>("tsCheckCallback")->isVisible());
            ASSERT_FALSE(child<QWidget>("tsReport")->isVisible());
        }
    }
    EXPECT_EQ(window->currentPage(), TPageIndex::piCheckCallback);
    EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
}

TEST_F(WindowTest, ARuleSetsNextOnlyWhileItsPageIsShown) {
    show();
    advanceTo(TPageIndex::piCheckDuplicatedOrder);
    // Delivery-state reports for the delivery page arriving early.
    box("chkRiderAssigned")->setChecked(true);
    box("chkPickupCompleted")->setChecked(true);
    box("chkDeliveryCompleted")->setChecked(true);
    // Ticks on another page's boxes leave this page's Next off.
    EXPECT_FALSE(next()->isEnabled());

    box("chkCDOProcessOrder")->setChecked(true);
    box("chkCDODoneOrder")->setChecked(true);
    ASSERT_TRUE(next()->isEnabled());
    // Unticking a delivery-page box while on piCheckDuplicatedOrder leaves Next on, because that
    // rule runs only while its own page is shown.
    box("chkRiderAssigned")->setChecked(false);
    EXPECT_TRUE(next()->isEnabled());
}

TEST_F(WindowTest, RestartFromEveryPageReturnsToTheStartPageAndReopensTheListener) {
    show();
    // Starts at page 1. Each pass begins from the start page that the previous btnGotoFirst
    // returned to, so advanceTo walks the wizard from the beginning every time.
    for (int page = 1; page < PageCount; ++page) {
        SCOPED_TRACE(page);
        advanceTo(static_cast<TPageIndex>(page));
        EXPECT_TRUE(button("btnGotoFirst")->isVisible());
        // Next is hidden only on the report page.
        EXPECT_EQ(next()->isVisible(), page != static_cast<int>(TPageIndex::piReport));
        // The listener is closed first so the test can see Restart reopen it.
        window->relayServer().close();
        click("btnGotoFirst");
        expectStartPage();
        EXPECT_TRUE(window->relayServer().isOpen());
    }
    EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
    EXPECT_NE(window->OrderList(), nullptr);
}

TEST_F(WindowTest, NextAfterTheReportWrapsToTheStartPage) {
    show();
    advanceTo(TPageIndex::piReport);
    EXPECT_FALSE(next()->isVisible());
    // Hidden on the report page; the program may still run it.
    next()->setEnabled(true);
    next()->click();
    // Running Next from the report page ends on the start page, just as Restart does.
    expectStartPage();
}

TEST_F(WindowTest, AFailedStartUpIsReportedAndNoTestCanBegin) {
    QTemporaryDir emptyFolder;
    ASSERT_TRUE(emptyFolder.isValid());
    // The empty temporary folder has no sampleData.json, so the start-up load fails with exactly
    // one error.
    window->setSampleDataFolder(emptyFolder.path());
    show();

    ASSERT_EQ(errors.size(), 1);
    // Only the start of the message is compared: it names the path with native separators, and the
    // system's reason follows it.
    const QString expectedStart =
        QStringLiteral("Cannot open file \"%1\". ")
            .arg(QDir::toNativeSeparators(QDir(emptyFolder.path()).filePath("sampleData.json")));
    EXPECT_TRUE(errors.front().startsWith(expectedStart)) << errors.front().toStdString();
    auto* startupError = child<QLabel>("lbStartupError");
    EXPECT_TRUE(startupError->isVisible());
    EXPECT_TRUE(startupError->text().contains(errors.front()));
    EXPECT_EQ(window->SampleData(), nullptr);

    // Both the disabled button and the driver's clickStart refuse to start, and no tab bar
    // appears.
    EXPECT_FALSE(button("btnStart")->isEnabled());
    EXPECT_FALSE(driver->clickStart());
    EXPECT_EQ(window->currentPage(), TPageIndex::piStartTest);
    EXPECT_TRUE(child<QWidget>("tsStartTest")->isVisible());
    EXPECT_TRUE(window->findChildren<QTabBar*>().isEmpty());
}

TEST_F(WindowTest, ControlsHaveReadableAccessibleNames) {
    show();
    const auto name = [](QWidget* widget) {
        return QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Name);
    };
    // Every button, check boxes included, needs visible text, and its accessible name must repeat
    // that text.
    for (QAbstractButton* control : window->findChildren<QAbstractButton*>()) {
        EXPECT_FALSE(control->text().isEmpty()) << control->objectName().toStdString();
        EXPECT_EQ(name(control), control->text()) << control->objectName().toStdString();
    }
    auto* edit = child<QLineEdit>("edAuthKey");
    // The buddy link lets the edit take its accessible name from lbAuthKey's text.
    EXPECT_EQ(child<QLabel>("lbAuthKey")->buddy(), edit);
    EXPECT_EQ(name(edit), "인증 키");
    EXPECT_EQ(name(child<QLabel>("lbCountDown")), "0.00");

    advanceTo(TPageIndex::piReport);
    auto* report = child<QLabel>("lbFinalResult");
    EXPECT_EQ(name(report), report->text());
}

// The instruction texts are long; each page has to show them whole at the window's size.
TEST_F(WindowTest, EveryPageFitsTheWindow) {
    show();
    // A long start-up error is shown first, so the start page is measured at its tallest.
    child<QLabel>("lbStartupError")
        ->setText(QStringLiteral("Cannot open file \"/a/fairly/long/path/to/"
                                 "sampleData.json\". No such file or directory"));
    child<QLabel>("lbStartupError")->show();
    auto* pages = child<QStackedWidget>("pcMain");
    for (int index = 0; index < pages->count(); ++index) {
        QWidget* sheet = pages->widget(index);
        pages->setCurrentIndex(index);
        const QLayout* layout = sheet->layout();
        // Layouts with height-for-width, such as those holding wrapping labels, are measured at
        // the sheet's actual width; other layouts are measured by their minimum height.
        const int needed = layout->hasHeightForWidth() ? layout->totalHeightForWidth(sheet->width())
                                                       : layout->totalMinimumSize().height();
        EXPECT_LE(needed, sheet->height()) << sheet->objectName().toStdString();
    }
    // A key of the widest Base64 characters still shows whole.
    auto* edit = child<QLineEdit>("edAuthKey");
    for (const QChar wide : {u'W', u'M', u'm', u'+'})
        EXPECT_LT(edit->fontMetrics().horizontalAdvance(QString(56, wide)), edit->contentsRect().width() - 4)
            << wide.toLatin1();
}

// The driver's clicks are the operator's: nothing hidden, disabled or missing, and never a box only
// the program ticks, since QAbstractButton::click() would tick it past the box's refusal.
TEST_F(WindowTest, TheDriverClicksOnlyWhatTheOperatorCan) {
    show();
    // On the start page Next is hidden, no page-start control or operator box is shown, and an
    // unknown name clicks nothing.
    EXPECT_FALSE(driver->clickNext());
    EXPECT_FALSE(driver->click(QStringLiteral("noSuchControl")));
    EXPECT_FALSE(driver->clickPageStart());
    EXPECT_FALSE(driver->tickOperatorBoxes());

    advanceTo(TPageIndex::piCheckCallback);
    ASSERT_TRUE(driver->tickOperatorBoxes());
    for (const char* name : {"chkCOnNewDeliveryFunc", "chkCOnStatusChangedProc", "chkCOnDisconnectedProc"})
        EXPECT_TRUE(box(name)->isChecked()) << name;
    EXPECT_TRUE(driver->tickOperatorBoxes()); // ticked boxes stay ticked
    EXPECT_TRUE(box("chkCOnDisconnectedProc")->isChecked());
    EXPECT_TRUE(driver->nextEnabled());

    advanceTo(TPageIndex::piCheckNewOrder);
    EXPECT_FALSE(driver->clickNext());
    EXPECT_FALSE(driver->tickOperatorBoxes());
    // A program box's click is refused, and the box stays unticked.
    EXPECT_FALSE(driver->click(QStringLiteral("chkNONewOrder")));
    EXPECT_FALSE(box("chkNONewOrder")->isChecked());
    EXPECT_FALSE(driver->click(QStringLiteral("btnCTest"))); // the callback page's, not shown here
    // clickPageStart presses the shown page's start control, here sBitBtn1. The orders the driver
    // records as pushed must then match the window's order list.
    EXPECT_TRUE(driver->clickPageStart());
    EXPECT_EQ(window->focusWidget(), button("sBitBtn1")); // as a mouse click leaves it
    EXPECT_EQ(driver->pushedOrders(), *window->OrderList());
    EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
}

// The driver knows a page's boxes from the page table: each page passes once all of these are ticked,
// and not before.
TEST_F(WindowTest, TheDriverReadsEachPagesBoxesFromThePageTable) {
    show();
    for (const PageBoxes& page : BoxesByPage()) {
        SCOPED_TRACE(static_cast<int>(page.page));
        advanceTo(page.page);
        for (const char* name : page.boxes) {
            // boxesTicked stays false until the last box of the page is ticked.
            EXPECT_FALSE(driver->boxesTicked(page.page)) << name;
            box(name)->setChecked(true);
        }
        EXPECT_TRUE(driver->boxesTicked(page.page));
    }
    EXPECT_FALSE(driver->boxesTicked(TPageIndex::piCheckReconnect)); // its rule is not a box
}

// Waits handle the window's events, see a condition another thread changes without any event, and
// end at their deadline even when no event comes.
TEST_F(WindowTest, TheDriversWaitsHandleEventsAndEndAtTheirDeadline) {
    bool fired = false;
    // A zero-delay timer fires only while events are processed, so waitFor must run the event
    // loop.
    QTimer::singleShot(0, [&] { fired = true; });
    EXPECT_TRUE(driver->waitFor([&] { return fired; }, 10s));

    std::atomic<bool> set = false;
    // A plain thread sets the flag without posting any event, so waitFor must also poll the
    // condition.
    std::thread setter([&] { set = true; });
    EXPECT_TRUE(driver->waitFor([&] { return set.load(); }, 10s));
    setter.join();

    // A condition that never holds returns false after 50 ms instead of hanging.
    EXPECT_FALSE(driver->waitFor([] { return false; }, 50ms));
}

TEST_F(WindowTest, AClientHandshakeTicksTheInitPageAndItsEndUnticksIt) {
    show();
    click("btnStart");
    ASSERT_EQ(window->currentPage(), TPageIndex::piInitService);

    peer::RelayPeer client;
    // The client connects to the stored relay port and handshakes with the key the window shows.
    client.connect(static_cast<std::uint16_t>(platform::LoadRelayPort()));
    client.sendHandshake(peer::HandshakeRequest(driver->authKey()));
    ASSERT_TRUE(WaitFor([&] { return box("chkISConnected")->isChecked(); }));
    EXPECT_TRUE(next()->isEnabled());
    // The box ticks in the handshake's reaction, before the reply carrying the sign key is written.
    EXPECT_TRUE(WaitFor([&] { return !client.signKey().isEmpty(); }));

    // Closing the client ends the connection; the box unticks and Next goes off again.
    client.close();
    ASSERT_TRUE(WaitFor([&] { return !box("chkISConnected")->isChecked(); }));
    EXPECT_FALSE(next()->isEnabled());
}

TEST_F(WindowTest, ClosingEndsConnectionsBeforeFreeingTheData) {
    show();
    peer::RelayPeer client;
    client.connect(window->relayServer().port());
    client.sendHandshake(peer::HandshakeRequest(driver->authKey()));
    // Waits for the handshake to authenticate, so close() meets a live, authenticated connection.
    ASSERT_TRUE(WaitFor([&] { return window->relayServer().IsAuthenticated(); }));

    // close() must shut the listener and drop every connection before freeing the sample data and
    // the order list. The client then sees the server close its side within 10 s.
    window->close();
    EXPECT_FALSE(window->relayServer().isOpen());
    EXPECT_EQ(window->relayServer().connectionCount(), 0);
    EXPECT_EQ(window->SampleData(), nullptr);
    EXPECT_EQ(window->OrderList(), nullptr);
    EXPECT_TRUE(client.waitClosedByServer(10s));
}

} // namespace
} // namespace vantrel
