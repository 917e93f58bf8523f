#include "VantrelDeliveryMain/TfrmVantrelDeliveryMain.h"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>

#include <QBoxLayout>
#include <QClipboard>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QFileDialog>
#include <QFont>
#include <QFontDatabase>
#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QShortcut>
#include <QShowEvent>
#include <QStyle>
#include <QThread>
#include <QTimer>

#include "Commons/PassPhrases.h"
#include "platform/Error.h"
#include "platform/SystemMenu.h"
#include "platform/SystemServices.h"
#include "VantrelDeliveryMain/LinkLogWindow.h"
#include "VantrelDeliveryMain/PageCheckBox.h"
#include "VantrelDeliveryMain/PageVerdictLine.h"
#include "VantrelDeliveryMain/Pages.h"

// Resources of a static library must be registered by name, outside any namespace.
static void InitWindowResources() {
    Q_INIT_RESOURCE(VantrelDeliveryMain);
}

namespace vantrel {

namespace {

// The text an operator reads for the exception being handled; call only inside a catch block.
QString CurrentErrorMessage() {
    try {
        throw;
    } catch (const Error& error) {
        return error.message();
    } catch (const std::exception& error) {
        return QString::fromLocal8Bit(error.what());
    }
}

// Those of `families` that are installed, in the given order.
QStringList InstalledFamilies(std::initializer_list<QString> families) {
    QStringList installed;
    for (const QString& family : families) {
        if (QFontDatabase::hasFamily(family))
            installed << family;
    }
    return installed;
}

// Tahoma where installed; Hangul then comes from NanumGothic. Without Tahoma, NanumGothic for all, since
// the system's stand-in for Tahoma may have no Hangul.
QFont WindowFont() {
    QFont font;
    const QStringList families = InstalledFamilies({QStringLiteral("Tahoma"), QStringLiteral("NanumGothic")});
    if (!families.isEmpty())
        font.setFamilies(families);
    font.setPixelSize(12);
    return font;
}

// A fixed-width font with Hangul at two columns: the report lines up its colons by columns, and the
// key's width must not depend on which Base64 characters it holds.
QFont FixedWidthFont(int pixelSize, bool bold) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    const QStringList families = InstalledFamilies(
        {QStringLiteral("돋움체"), QStringLiteral("DotumChe"), QStringLiteral("NanumGothicCoding")});
    if (!families.isEmpty())
        font.setFamilies({families.front()});
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

QTimer* MakeTimer(QObject* owner, const char* name, int intervalMs) {
    auto* timer = new QTimer(owner);
    timer->setObjectName(QString::fromLatin1(name));
    timer->setInterval(intervalMs);
    return timer;
}

} // namespace

TfrmVantrelDeliveryMain::TfrmVantrelDeliveryMain(QWidget* parent)
    : QMainWindow(parent)
    , ui(std::make_unique<Ui::TfrmVantrelDeliveryMain>())
    , FPoster(this)
    , RelayServer(FPoster)
    , FProtocol(RelayServer, *this)
    , FSampleDataFolder(QCoreApplication::applicationDirPath()) {
    InitWindowResources();
    // Set before the form is built so that every control inherits it and the style sheet only adds sizes.
    setFont(WindowFont());
    ui->setupUi(this);
    ui->lbFinalResult->setFont(FixedWidthFont(16, true));
    ui->edAuthKey->setFont(FixedWidthFont(12, false));
    auto* shadow = new QGraphicsDropShadowEffect(ui->lbCountDown);
    shadow->setBlurRadius(6);
    shadow->setOffset(3, 3);
    shadow->setColor(QColor(0, 0, 0, 160));
    ui->lbCountDown->setGraphicsEffect(shadow);

    ui->btnNext->hide();
    ui->btnGotoFirst->hide();
    ui->lbStartupError->hide();

    tmCheckReconnected = MakeTimer(this, "tmCheckReconnected", 10);
    tmCloseConnection = MakeTimer(this, "tmCloseConnection", 1000);

    auto onClicked = [this](QAbstractButton* button, void (TfrmVantrelDeliveryMain::*handler)()) {
        connect(button, &QAbstractButton::clicked, this,
                [this, handler] { runHandler([=, this] { (this->*handler)(); }); });
    };
    onClicked(ui->btnStart, &TfrmVantrelDeliveryMain::btnStartClick);
    onClicked(ui->btnNext, &TfrmVantrelDeliveryMain::btnNextClick);
    onClicked(ui->btnGotoFirst, &TfrmVantrelDeliveryMain::btnGotoFirstClick);
    onClicked(ui->btnRefresh, &TfrmVantrelDeliveryMain::btnRefreshClick);
    onClicked(ui->btnCopyToClipboard, &TfrmVantrelDeliveryMain::btnCopyToClipboardClick);
    onClicked(ui->btnSaveResult, &TfrmVantrelDeliveryMain::btnSaveResultClick);

    for (const PageEntry& entry : pageTable()) {
        if (entry.startButton)
            onClicked(ui.get()->*entry.startButton, entry.startClick);
        for (PageEntry::BoxMember member : entry.boxes) {
            PageCheckBox* box = ui.get()->*member;
            box->setTickedByOperator(entry.operatorTicks);
            // A rule runs on every change of a box's state, whether the operator or the program made it.
            connect(box, &QCheckBox::toggled, this,
                    [this, rule = entry.boxClick] { runHandler([=, this] { (this->*rule)(); }); });
        }
    }

    connect(tmCloseConnection, &QTimer::timeout, this,
            [this] { runHandler([this] { tmCloseConnectionTimer(); }); });
    connect(tmCheckReconnected, &QTimer::timeout, this,
            [this] { runHandler([this] { tmCheckReconnectedTimer(); }); });

    // Connection threads compare the client's key with this copy, never with the widget.
    connect(ui->edAuthKey, &QLineEdit::textChanged, this, [this](const QString& text) {
        RelayServer.secrets().addAuthKey(text);
        RelayServer.authKey().set(text);
    });
    RelayServer.secrets().addAuthKey(ui->edAuthKey->text());
    RelayServer.authKey().set(ui->edAuthKey->text());

    RelayServer.setLinkObserver(&FLinkLog);
    connect(&FLinkLog, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex&, int first, int last) { linkRowsArrived(first, last); });
    // A key rather than a control: the wizard's face stays as it is, and the log opens beside it.
    // A page that saw what it does not accept says so on its own face, not only in the log.
    FVerdictLine = new PageVerdictLine(this);
    connect(FVerdictLine, &PageVerdictLine::linkLogRequested, this, &TfrmVantrelDeliveryMain::showLinkLog);
    auto* openLinkLog = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_L), this);
    openLinkLog->setObjectName(QStringLiteral("scLinkLog"));
    connect(openLinkLog, &QShortcut::activated, this, &TfrmVantrelDeliveryMain::showLinkLog);

    setErrorReporter({});
    setSaveFileChooser({});
    setEvidenceFileChooser({});
    setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(), screen()->availableGeometry()));
}

// Also when the window was never closed: no connection thread may outlive the protocol and the state
// its reactions use, which are destroyed before the listener would close on its own.
TfrmVantrelDeliveryMain::~TfrmVantrelDeliveryMain() {
    FormClose();
    // A report being written stops at its next row or page and leaves none of its files: closing
    // waits for a moment, never for a long log to be laid out.
    if (FEvidenceWriter) {
        FEvidenceWriter->requestInterruption();
        FEvidenceWriter->wait();
        // Its finished handler, which would delete it, is this window's and no longer runs.
        delete FEvidenceWriter;
    }
    // A child, so it would go after the members, among them the link log it reads to the end.
    delete FLinkLogWindow;
}

void TfrmVantrelDeliveryMain::setErrorReporter(ErrorReporter reporter) {
    if (!reporter)
        reporter = [this](const QString& message) { QMessageBox::critical(this, windowTitle(), message); };
    FReportError = std::move(reporter);
}

void TfrmVantrelDeliveryMain::setSaveFileChooser(SaveFileChooser chooser) {
    if (!chooser) {
        chooser = [this](const QString& proposedPath) {
            QFileDialog sdResult(this, QString(), proposedPath);
            sdResult.setObjectName(QStringLiteral("sdResult"));
            sdResult.setAcceptMode(QFileDialog::AcceptSave);
            sdResult.setFileMode(QFileDialog::AnyFile);
            sdResult.setDefaultSuffix(QStringLiteral("dat"));
            // Qt needs the pattern in the filter's text; the list of types shows the description alone.
            sdResult.setNameFilter(QStringLiteral("Test Result (*.dat)"));
            sdResult.setOption(QFileDialog::HideNameFilterDetails);
            sdResult.setOption(QFileDialog::DontConfirmOverwrite, false);
            sdResult.setSizeGripEnabled(true);
            sdResult.selectFile(proposedPath);
            if (sdResult.exec() != QDialog::Accepted)
                return QString();
            return sdResult.selectedFiles().value(0);
        };
    }
    FChooseSaveFile = std::move(chooser);
}

void TfrmVantrelDeliveryMain::setEvidenceFileChooser(SaveFileChooser chooser) {
    if (!chooser) {
        chooser = [this](const QString& proposedPath) {
            return QFileDialog::getSaveFileName(this, QStringLiteral("상세 보고서 저장"), proposedPath,
                                                QStringLiteral("PDF (*.pdf)"));
        };
    }
    FChooseEvidenceFile = std::move(chooser);
}

void TfrmVantrelDeliveryMain::setSampleDataFolder(const QString& folder) {
    FSampleDataFolder = folder;
}

namespace {

// The system menu's extra entries, in their order there. A fixed-size window has no menu bar of its
// own; this is where an operator who does not know Ctrl+L finds the log.
struct SystemMenuEntry {
    const char16_t* text;
    void (TfrmVantrelDeliveryMain::*action)();
};
constexpr std::array<SystemMenuEntry, 2> SystemMenuEntries{{
    {u"연결 로그 (Ctrl+L)", &TfrmVantrelDeliveryMain::showLinkLog},
    {u"자체 점검", &TfrmVantrelDeliveryMain::showSelfTest},
}};

} // namespace

void TfrmVantrelDeliveryMain::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (FShown)
        return;
    FShown = true;
    QStringList entries;
    for (const SystemMenuEntry& entry : SystemMenuEntries)
        entries << QString::fromUtf16(entry.text);
    platform::AppendSystemMenuEntries(winId(), entries);
    FormShow();
}

bool TfrmVantrelDeliveryMain::nativeEvent(const QByteArray& eventType, void* message, qintptr* result) {
    const std::optional<int> chosen = platform::ChosenSystemMenuEntry(eventType, message);
    if (!chosen || *chosen >= static_cast<int>(SystemMenuEntries.size()))
        return QMainWindow::nativeEvent(eventType, message, result);
    runHandler([this, chosen] { (this->*SystemMenuEntries[static_cast<std::size_t>(*chosen)].action)(); });
    *result = 0;
    return true;
}

void TfrmVantrelDeliveryMain::closeEvent(QCloseEvent* event) {
    // A callback check on the stack keeps its verdict's connection waiting for it, and closing the
    // listener waits for that connection: the window closes as soon as the check has returned.
    if (FCallbackCheckDepth > 0) {
        FCloseWhenIdle = true;
        event->ignore();
        return;
    }
    FormClose();
    QMainWindow::closeEvent(event);
}

void TfrmVantrelDeliveryMain::FormShow() {
    try {
        RelayServer.OpenOnFirstFreePort();
        FSampleData = std::make_unique<TSampleData>(ReadSampleDataText(FSampleDataFolder));
        FOrderList = std::make_unique<QStringList>();
        GotoPage(TPageIndex::piStartTest);
        btnRefreshClick();
        // No test may run without the listener, the sample data and the order list.
        ui->btnStart->setEnabled(true);
    } catch (const std::exception&) {
        const QString message = CurrentErrorMessage();
        ui->lbStartupError->setText(
            QStringLiteral("프로그램을 시작하지 못했습니다. 테스트를 진행할 수 없습니다.\n") + message);
        ui->lbStartupError->show();
        FReportError(message);
    }
}

void TfrmVantrelDeliveryMain::FormClose() {
    // The listener goes first: once it has returned no connection thread is left to reach the state
    // freed below. A timer tick could otherwise reopen it.
    tmCloseConnection->stop();
    tmCheckReconnected->stop();
    RelayServer.close();
    FSampleData.reset();
    FOrderList.reset();
}

void TfrmVantrelDeliveryMain::GotoPage(TPageIndex page) {
    FCurrentPageIndex = page;
    ui->btnNext->show();
    ui->btnNext->setEnabled(false);
    ui->btnStart->hide();
    ui->btnGotoFirst->show();

    for (PageEntry::BoxMember box : pageEntry(page).boxes)
        (ui.get()->*box)->setChecked(false);
    if (page == TPageIndex::piStartTest) {
        FProgress = {};
        FRunOrders.clear();
        FFirstHandshake.reset();
        FSavedResult.reset();
    }
    // A page entered again starts its course afresh; the earlier visit stays in the link log.
    PageProgress& course = FProgress.at(static_cast<std::size_t>(page));
    course = PageProgress();
    course.started = QDateTime::currentDateTimeUtc();
    switch (page) {
    case TPageIndex::piStartTest:
        FPassedPages.reset(); // a new run
        ui->btnNext->hide();
        ui->btnStart->show();
        ui->btnGotoFirst->hide();
        // A failed reopening is reported, and the start page is shown all the same.
        runHandler([this] { RelayServer.open(); });
        break;
    case TPageIndex::piCheckReconnect:
        FReconnectedInTime = false;
        ui->lbCountDown->setText(QStringLiteral("0.00"));
        CloseCountdown = 2 + platform::RandomBelow(5);
        if (!tmCloseConnection->isActive())
            tmCloseConnection->start();
        break;
    case TPageIndex::piReport:
        buildReport();
        ui->btnNext->hide();
        break;
    default:
        break;
    }
    // Only here does the sheet change: pcMain is a plain stack of sheets with no route of its own
    // between them (no tabs, no keys), so every page is entered through its entry action.
    ui->pcMain->setCurrentIndex(static_cast<int>(page));
    if (auto* layout = qobject_cast<QBoxLayout*>(ui->pcMain->currentWidget()->layout()))
        FVerdictLine->moveTo(*layout);
    emit pageShown(page);
    refreshVerdict();
}

void TfrmVantrelDeliveryMain::GotoNext() {
    GotoPage(static_cast<TPageIndex>((static_cast<int>(FCurrentPageIndex) + 1) % PageCount));
}

void TfrmVantrelDeliveryMain::btnStartClick() {
    FPassedPages.set(static_cast<std::size_t>(TPageIndex::piStartTest));
    currentProgress().passed = QDateTime::currentDateTimeUtc();
    GotoPage(TPageIndex::piInitService);
}

// Next may have been enabled by something other than the page's rule; only the rule passes the page.
void TfrmVantrelDeliveryMain::btnNextClick() {
    if (nextRuleHolds(FCurrentPageIndex)) {
        FPassedPages.set(static_cast<std::size_t>(FCurrentPageIndex));
        currentProgress().passed = QDateTime::currentDateTimeUtc();
        emit pagePassedSignal(FCurrentPageIndex);
    }
    GotoNext();
}

void TfrmVantrelDeliveryMain::skipToPage(TPageIndex page) {
    if (page == TPageIndex::piCheckReconnect && RelayServer.isOpen()) {
        RelayServer.close();
        emit listenerClosed(FCurrentPageIndex);
    }
    GotoPage(page);
}

void TfrmVantrelDeliveryMain::btnGotoFirstClick() {
    GotoPage(TPageIndex::piStartTest);
}

bool TfrmVantrelDeliveryMain::nextRuleHolds(TPageIndex page) const {
    const PageEntry& entry = pageEntry(page);
    switch (entry.rule) {
    case NextRule::allBoxesTicked:
        return std::ranges::all_of(
            entry.boxes, [this](PageEntry::BoxMember box) { return (ui.get()->*box)->isChecked(); });
    case NextRule::reconnectedInTime:
        return FReconnectedInTime;
    case NextRule::none:
        break;
    }
    return false;
}

// A box may change while another page is shown (a late client report); Next then belongs to that
// other page and stays as its own boxes left it.
void TfrmVantrelDeliveryMain::setNextFromBoxes(TPageIndex page) {
    if (FCurrentPageIndex != page)
        return;
    ui->btnNext->setEnabled(nextRuleHolds(page));
    refreshVerdict();
}

void TfrmVantrelDeliveryMain::chkISConnectedClick() {
    setNextFromBoxes(TPageIndex::piInitService);
}

void TfrmVantrelDeliveryMain::chkCOnNewDeliveryFuncClick() {
    setNextFromBoxes(TPageIndex::piCheckCallback);
}

void TfrmVantrelDeliveryMain::chkNONewOrderClick() {
    setNextFromBoxes(TPageIndex::piCheckNewOrder);
}

void TfrmVantrelDeliveryMain::chkCDOProcessOrderClick() {
    setNextFromBoxes(TPageIndex::piCheckDuplicatedOrder);
}

void TfrmVantrelDeliveryMain::chkIOProcessOrderClick() {
    setNextFromBoxes(TPageIndex::piIncompletedOrder);
}

void TfrmVantrelDeliveryMain::chkCDTProcessOrderClick() {
    setNextFromBoxes(TPageIndex::piCheckDoubleTabbed);
}

void TfrmVantrelDeliveryMain::chkRiderAssignedClick() {
    setNextFromBoxes(TPageIndex::piUpdateDeliveryStatus);
}

void TfrmVantrelDeliveryMain::chkFSDoneClick() {
    setNextFromBoxes(TPageIndex::piFinalizeService);
}

void TfrmVantrelDeliveryMain::btnRefreshClick() {
    const QString key = commons::MakeAuthKey();
    if (key.isEmpty())
        return;
    ui->edAuthKey->setText(key);
}

void TfrmVantrelDeliveryMain::btnCopyToClipboardClick() {
    QGuiApplication::clipboard()->setText(ui->edAuthKey->text());
}

void TfrmVantrelDeliveryMain::runHandler(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception&) {
        FReportError(CurrentErrorMessage());
    }
}

} // namespace vantrel
