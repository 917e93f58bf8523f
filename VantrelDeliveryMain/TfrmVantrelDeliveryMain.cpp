#include "VantrelDeliveryMain/TfrmVantrelDeliveryMain.h"

#include <algorithm>
#include <exception>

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
#include <QShowEvent>
#include <QStyle>
#include <QTabBar>
#include <QTimer>

#include "Commons/PassPhrases.h"
#include "Commons/SealedCodec.h"
#include "platform/Error.h"
#include "platform/SystemServices.h"
#include "ui_TfrmVantrelDeliveryMain.h"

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

// Eats the operator's mouse and keyboard input on the boxes only the program may tick.
class OperatorInputBlocker final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
            return true;
        default:
            return QObject::eventFilter(watched, event);
        }
    }
};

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

    // The tabs stay hidden from the first moment, so even a failed start-up leaves no route between
    // pages other than the wizard's buttons.
    ui->pcMain->tabBar()->hide();
    ui->btnNext->hide();
    ui->btnGotoFirst->hide();
    ui->lbStartupError->hide();

    tmCheckReconnected = MakeTimer(this, "tmCheckReconnected", 10);
    tmCloseConnection = MakeTimer(this, "tmCloseConnection", 1000);

    auto* blocker = new OperatorInputBlocker(this);
    const QList<const QCheckBox*> operatorBoxes{ui->chkCOnNewDeliveryFunc, ui->chkCOnStatusChangedProc,
                                                ui->chkCOnDisconnectedProc};
    for (QCheckBox* box : findChildren<QCheckBox*>()) {
        if (operatorBoxes.contains(box))
            continue;
        box->installEventFilter(blocker);
        box->setFocusPolicy(Qt::NoFocus);
    }

    auto onClicked = [this](QAbstractButton* button, void (TfrmVantrelDeliveryMain::*handler)()) {
        connect(button, &QAbstractButton::clicked, this,
                [this, handler] { runHandler([=, this] { (this->*handler)(); }); });
    };
    onClicked(ui->btnStart, &TfrmVantrelDeliveryMain::btnStartClick);
    onClicked(ui->btnNext, &TfrmVantrelDeliveryMain::btnNextClick);
    onClicked(ui->btnGotoFirst, &TfrmVantrelDeliveryMain::btnGotoFirstClick);
    onClicked(ui->btnRefresh, &TfrmVantrelDeliveryMain::btnRefreshClick);
    onClicked(ui->btnCopyToClipboard, &TfrmVantrelDeliveryMain::btnCopyToClipboardClick);
    onClicked(ui->btnCTest, &TfrmVantrelDeliveryMain::btnCTestClick);
    onClicked(ui->sBitBtn1, &TfrmVantrelDeliveryMain::sBitBtn1Click);
    onClicked(ui->sBitBtn2, &TfrmVantrelDeliveryMain::sBitBtn2Click);
    onClicked(ui->sBitBtn3, &TfrmVantrelDeliveryMain::sBitBtn3Click);
    onClicked(ui->btnCDTStartTest, &TfrmVantrelDeliveryMain::btnCDTStartTestClick);
    onClicked(ui->sBitBtn4, &TfrmVantrelDeliveryMain::sBitBtn4Click);
    onClicked(ui->btnSaveResult, &TfrmVantrelDeliveryMain::btnSaveResultClick);

    // A rule runs on every change of a box's state, whether the operator or the program made it.
    auto onToggled = [this](QCheckBox* box, void (TfrmVantrelDeliveryMain::*rule)()) {
        connect(box, &QCheckBox::toggled, this, [this, rule] { runHandler([=, this] { (this->*rule)(); }); });
    };
    onToggled(ui->chkISConnected, &TfrmVantrelDeliveryMain::chkISConnectedClick);
    for (QCheckBox* box :
         {ui->chkCOnNewDeliveryFunc, ui->chkCOnStatusChangedProc, ui->chkCOnDisconnectedProc})
        onToggled(box, &TfrmVantrelDeliveryMain::chkCOnNewDeliveryFuncClick);
    for (QCheckBox* box : {ui->chkNONewOrder, ui->chkNODoneOrder})
        onToggled(box, &TfrmVantrelDeliveryMain::chkNONewOrderClick);
    for (QCheckBox* box : {ui->chkCDOProcessOrder, ui->chkCDODoneOrder})
        onToggled(box, &TfrmVantrelDeliveryMain::chkCDOProcessOrderClick);
    for (QCheckBox* box : {ui->chkIOProcessOrder, ui->chkIODoneOrder})
        onToggled(box, &TfrmVantrelDeliveryMain::chkIOProcessOrderClick);
    for (QCheckBox* box : {ui->chkCDTProcessOrder, ui->chkCDTDoneOrder})
        onToggled(box, &TfrmVantrelDeliveryMain::chkCDTProcessOrderClick);
    for (QCheckBox* box : {ui->chkRiderAssigned, ui->chkPickupCompleted, ui->chkDeliveryCompleted})
        onToggled(box, &TfrmVantrelDeliveryMain::chkRiderAssignedClick);
    onToggled(ui->chkFSDone, &TfrmVantrelDeliveryMain::chkFSDoneClick);

    connect(tmCloseConnection, &QTimer::timeout, this,
            [this] { runHandler([this] { tmCloseConnectionTimer(); }); });
    connect(tmCheckReconnected, &QTimer::timeout, this,
            [this] { runHandler([this] { tmCheckReconnectedTimer(); }); });

    // Connection threads compare the client's key with this copy, never with the widget.
    connect(ui->edAuthKey, &QLineEdit::textChanged, this,
            [this](const QString& text) { RelayServer.authKey().set(text); });
    RelayServer.authKey().set(ui->edAuthKey->text());

    setErrorReporter({});
    setSaveFileChooser({});
    setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(), screen()->availableGeometry()));
}

// Also when the window was never closed: no connection thread may outlive the protocol and the state
// its reactions use, which are destroyed before the listener would close on its own.
TfrmVantrelDeliveryMain::~TfrmVantrelDeliveryMain() {
    FormClose();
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
            sdResult.setNameFilter(QStringLiteral("Test Result (*.dat)"));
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

void TfrmVantrelDeliveryMain::setSampleDataFolder(const QString& folder) {
    FSampleDataFolder = folder;
}

void TfrmVantrelDeliveryMain::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (FShown)
        return;
    FShown = true;
    FormShow();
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

    const auto untick = [](std::initializer_list<QCheckBox*> boxes) {
        for (QCheckBox* box : boxes)
            box->setChecked(false);
    };
    switch (page) {
    case TPageIndex::piStartTest:
        ui->btnNext->hide();
        ui->btnStart->show();
        ui->btnGotoFirst->hide();
        // A failed reopening is reported, and the start page is shown all the same.
        runHandler([this] { RelayServer.open(); });
        break;
    case TPageIndex::piInitService:
        untick({ui->chkISConnected});
        break;
    case TPageIndex::piCheckCallback:
        untick({ui->chkCOnNewDeliveryFunc, ui->chkCOnStatusChangedProc, ui->chkCOnDisconnectedProc});
        break;
    case TPageIndex::piCheckReconnect:
        ui->lbCountDown->setText(QStringLiteral("0.00"));
        CloseCountdown = 2 + platform::RandomBelow(5);
        if (!tmCloseConnection->isActive())
            tmCloseConnection->start();
        break;
    case TPageIndex::piCheckNewOrder:
        untick({ui->chkNONewOrder, ui->chkNODoneOrder});
        break;
    case TPageIndex::piCheckDuplicatedOrder:
        untick({ui->chkCDOProcessOrder, ui->chkCDODoneOrder});
        break;
    case TPageIndex::piIncompletedOrder:
        untick({ui->chkIOProcessOrder, ui->chkIODoneOrder});
        break;
    case TPageIndex::piCheckDoubleTabbed:
        untick({ui->chkCDTProcessOrder, ui->chkCDTDoneOrder});
        break;
    case TPageIndex::piUpdateDeliveryStatus:
        untick({ui->chkRiderAssigned, ui->chkPickupCompleted, ui->chkDeliveryCompleted});
        break;
    case TPageIndex::piFinalizeService:
        untick({ui->chkFSDone});
        break;
    case TPageIndex::piReport:
        BuildReport();
        ui->btnNext->hide();
        break;
    }
    ui->pcMain->setCurrentIndex(static_cast<int>(page));
}

void TfrmVantrelDeliveryMain::GotoNext() {
    GotoPage(static_cast<TPageIndex>((static_cast<int>(FCurrentPageIndex) + 1) % PageCount));
}

void TfrmVantrelDeliveryMain::btnStartClick() {
    GotoPage(TPageIndex::piInitService);
}

void TfrmVantrelDeliveryMain::btnNextClick() {
    GotoNext();
}

void TfrmVantrelDeliveryMain::btnGotoFirstClick() {
    GotoPage(TPageIndex::piStartTest);
}

// A box may change while another page is shown (a late client report); Next then belongs to that
// other page and stays as its own boxes left it.
void TfrmVantrelDeliveryMain::setNextFromBoxes(TPageIndex page,
                                               std::initializer_list<const QCheckBox*> boxes) {
    if (FCurrentPageIndex != page)
        return;
    ui->btnNext->setEnabled(
        std::ranges::all_of(boxes, [](const QCheckBox* box) { return box->isChecked(); }));
}

void TfrmVantrelDeliveryMain::chkISConnectedClick() {
    setNextFromBoxes(TPageIndex::piInitService, {ui->chkISConnected});
}

void TfrmVantrelDeliveryMain::chkCOnNewDeliveryFuncClick() {
    setNextFromBoxes(TPageIndex::piCheckCallback,
                     {ui->chkCOnNewDeliveryFunc, ui->chkCOnStatusChangedProc, ui->chkCOnDisconnectedProc});
}

void TfrmVantrelDeliveryMain::chkNONewOrderClick() {
    setNextFromBoxes(TPageIndex::piCheckNewOrder, {ui->chkNONewOrder, ui->chkNODoneOrder});
}

void TfrmVantrelDeliveryMain::chkCDOProcessOrderClick() {
    setNextFromBoxes(TPageIndex::piCheckDuplicatedOrder, {ui->chkCDOProcessOrder, ui->chkCDODoneOrder});
}

void TfrmVantrelDeliveryMain::chkIOProcessOrderClick() {
    setNextFromBoxes(TPageIndex::piIncompletedOrder, {ui->chkIOProcessOrder, ui->chkIODoneOrder});
}

void TfrmVantrelDeliveryMain::chkCDTProcessOrderClick() {
    setNextFromBoxes(TPageIndex::piCheckDoubleTabbed, {ui->chkCDTProcessOrder, ui->chkCDTDoneOrder});
}

void TfrmVantrelDeliveryMain::chkRiderAssignedClick() {
    setNextFromBoxes(TPageIndex::piUpdateDeliveryStatus,
                     {ui->chkRiderAssigned, ui->chkPickupCompleted, ui->chkDeliveryCompleted});
}

void TfrmVantrelDeliveryMain::chkFSDoneClick() {
    setNextFromBoxes(TPageIndex::piFinalizeService, {ui->chkFSDone});
}

void TfrmVantrelDeliveryMain::btnRefreshClick() {
    const std::optional<QString> guid = platform::CreateGuidText();
    if (!guid)
        return;
    // The three first groups and their hyphens: 18 ASCII characters, sealed into 56 Base64 characters.
    const QString key = commons::EncryptText(guid->mid(1, 18), commons::AuthKeyPhrase());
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
