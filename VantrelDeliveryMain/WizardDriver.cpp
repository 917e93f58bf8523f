/*
 * Operates the main window only through its own controls. Each action finds a widget either by
 * object name or through the window's page table, which holds pointers to members of the ui
 * struct. A widget is clicked only when it is shown, enabled, and not a program-ticked box. Waits
 * spin the event loop, and a short timer keeps rechecking conditions that other threads change.
 * passPage chains the partner callbacks, the start button, a wait for the boxes and Next, and the
 * Next click; walk repeats passPage until the target page is shown.
 */
#include "VantrelDeliveryMain/WizardDriver.h"

#include <algorithm>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "VantrelDeliveryMain/PageCheckBox.h"
#include "VantrelDeliveryMain/Pages.h"

namespace vantrel {

namespace {

// A condition may change on another thread (a partner program's counters) without any event of this
// one; a timer this often wakes the event loop to look again.
constexpr int RecheckIntervalMs = 5;

} // namespace

// Holds a reference, so the window must outlive the driver.
WizardDriver::WizardDriver(TfrmVantrelDeliveryMain& window)
    : m_window(window) {}

bool WizardDriver::click(const QString& objectName) {
    auto* button = control<QAbstractButton>(objectName);
    if (!button || !button->isVisible() || !button->isEnabled())
        return false;
    // click() bypasses the box's refusal of the operator's mouse and keys.
    if (const auto* box = qobject_cast<PageCheckBox*>(button); box && !box->tickedByOperator())
        return false;
    // As a mouse click would, so that keys pressed next go where the operator's would.
    if (button->focusPolicy() & Qt::ClickFocus)
        button->setFocus(Qt::MouseFocusReason);
    // True means the click was issued, not that the slot accepted it; callers check effects by
    // waiting on state.
    button->click();
    return true;
}

bool WizardDriver::clickPageStart() {
    const auto& entry = TfrmVantrelDeliveryMain::pageEntry(currentPage());
    // The ui member is resolved only to get its name, so that the press goes through click() and
    // its shown, enabled and box checks.
    return entry.startButton && click((m_window.ui.get()->*entry.startButton)->objectName());
}

bool WizardDriver::tickOperatorBoxes() {
    const auto& entry = TfrmVantrelDeliveryMain::pageEntry(currentPage());
    if (!entry.operatorTicks)
        return false;
    // all_of stops at the first refused click, leaving the later boxes unticked. Boxes already
    // ticked count as done without a click, because clicking them would untick them.
    return std::ranges::all_of(entry.boxes, [this](auto member) {
        const PageCheckBox* box = m_window.ui.get()->*member;
        return box->isChecked() || click(box->objectName());
    });
}

bool WizardDriver::tickOperatorBox(int place) {
    const auto& entry = TfrmVantrelDeliveryMain::pageEntry(currentPage());
    // An out-of-range place is refused rather than indexing past the page's boxes.
    if (!entry.operatorTicks || place < 0 || place >= static_cast<int>(entry.boxes.size()))
        return false;
    const PageCheckBox* box = m_window.ui.get()->*entry.boxes.at(static_cast<std::size_t>(place));
    return box->isChecked() || click(box->objectName());
}

void WizardDriver::enterAuthKey(const QString& key) {
    QLineEdit* edit = m_window.ui->edAuthKey;
    // Selecting everything first makes insert replace the whole key, as a paste over a selection
    // does, rather than add to it.
    edit->selectAll();
    edit->insert(key);
}

bool WizardDriver::hasStartButton(TPageIndex page) {
    return TfrmVantrelDeliveryMain::pageEntry(page).startButton != nullptr;
}

QString WizardDriver::pageTitle(TPageIndex page) const {
    return (m_window.ui.get()->*TfrmVantrelDeliveryMain::pageEntry(page).title)->text();
}

bool WizardDriver::boxesTicked(TPageIndex page) const {
    const auto& boxes = TfrmVantrelDeliveryMain::pageEntry(page).boxes;
    // A page with no boxes gives false, so a box-less page never counts as ticked.
    return !boxes.empty() && std::ranges::all_of(boxes, [this](auto member) {
        return (m_window.ui.get()->*member)->isChecked();
    });
}

bool WizardDriver::ticked(const QString& box) const {
    const auto* found = control<QAbstractButton>(box);
    return found && found->isChecked();
}

bool WizardDriver::nextEnabled() const {
    const QPushButton* next = m_window.ui->btnNext;
    return next->isVisible() && next->isEnabled();
}

QString WizardDriver::authKey() const {
    return m_window.ui->edAuthKey->text();
}

std::uint16_t WizardDriver::port() const {
    return m_window.relayServer().port();
}

QString WizardDriver::reconnectFigure() const {
    return m_window.ui->lbCountDown->text();
}

QString WizardDriver::reportText() const {
    return m_window.ui->lbFinalResult->text();
}

const QStringList& WizardDriver::pushedOrders() const {
    return m_window.pushedOrders();
}

bool WizardDriver::waitFor(const std::function<bool()>& condition, QDeadlineTimer deadline) {
    // WaitForMoreEvents blocks until some event arrives. This timer guarantees one at least every
    // 5 ms, so the condition and the deadline are both rechecked. The timer stops when it goes out
    // of scope on return.
    QTimer recheck;
    recheck.start(RecheckIntervalMs);
    // The condition is tested before the deadline, so an already-true condition returns true even
    // when the deadline has passed.
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

bool WizardDriver::waitForBoxes(TPageIndex page, QDeadlineTimer deadline) {
    return waitFor([this, page] { return boxesTicked(page); }, deadline);
}

bool WizardDriver::passPage(const PartnerSteps& partner, std::chrono::milliseconds deadline) {
    const TPageIndex page = currentPage();
    const auto& entry = TfrmVantrelDeliveryMain::pageEntry(page);
    if (!entry.certified())
        return false;
    if (partner.pageShown && !partner.pageShown(page))
        return false;
    if (entry.startButton) {
        // Counted before the press, so that only this press's orders reach the partner. For
        // example, 3 held before and 5 after means mid(3) passes the last 2.
        const qsizetype pushedBefore = pushedOrders().size();
        if (!clickPageStart())
            return false;
        if (partner.ordersPushed && !partner.ordersPushed(page, pushedOrders().mid(pushedBefore)))
            return false;
    }
    // The same that Next's rule reads, as the operator sees it: the boxes, and Next enabled.
    const auto passable = [this, page, rule = entry.rule] {
        // For rules other than allBoxesTicked, only Next being shown and enabled decides.
        return (rule != NextRule::allBoxesTicked || boxesTicked(page)) && nextEnabled();
    };
    // Next being pressed is not enough: the page must also have changed.
    return waitFor(passable, deadline) && clickNext() && currentPage() != page;
}

bool WizardDriver::walk(const PartnerSteps& partner, std::chrono::milliseconds pageDeadline,
                        TPageIndex until) {
    // The start page is left through btnStart, not through passPage. When `until` is the start
    // page itself, nothing is pressed.
    if (currentPage() == TPageIndex::piStartTest && until != TPageIndex::piStartTest && !clickStart())
        return false;
    // Each successful passPage has moved to another page. The first failure ends the walk on the
    // page where it failed.
    while (currentPage() != until) {
        if (!passPage(partner, pageDeadline))
            return false;
    }
    return true;
}

} // namespace vantrel
