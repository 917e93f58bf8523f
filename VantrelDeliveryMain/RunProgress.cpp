#include "VantrelDeliveryMain/TfrmVantrelDeliveryMain.h"

#include <algorithm>

#include <QDir>
#include <QScreen>
#include <QThread>

#include "Commons/Secrets.h"
#include "Commons/Helpers.h"
#include "platform/Error.h"
#include "VantrelDeliveryMain/LinkLogWindow.h"
#include "VantrelDeliveryMain/PageVerdictLine.h"
#include "VantrelDeliveryMain/Pages.h"
#include "ui_TfrmVantrelDeliveryMain.h"

namespace vantrel {

namespace {

// On the roomier side of the wizard, narrowed to fit it down to a readable width; over the wizard's
// edge only on a screen too small for both.
void PlaceBeside(const QWidget& wizard, QWidget& log) {
    constexpr int Gap = 8;
    constexpr int NarrowestWidth = 560;
    const QRect screen = wizard.screen()->availableGeometry();
    const QRect frame = wizard.frameGeometry();
    const int rightRoom = screen.right() - frame.right() - Gap;
    const int leftRoom = frame.left() - screen.left() - Gap;
    const int room = std::max(rightRoom, leftRoom);
    if (room < log.width())
        log.resize(std::max(room, NarrowestWidth), log.height());
    const int x = rightRoom >= leftRoom ? frame.right() + Gap : frame.left() - Gap - log.width();
    log.move(std::clamp(x, screen.left(), std::max(screen.left(), screen.right() - log.width())),
             frame.top());
}

} // namespace

const PageProgress& TfrmVantrelDeliveryMain::progress(TPageIndex page) const {
    return FProgress.at(static_cast<std::size_t>(page));
}

PageProgress& TfrmVantrelDeliveryMain::currentProgress() {
    return FProgress.at(static_cast<std::size_t>(FCurrentPageIndex));
}

bool TfrmVantrelDeliveryMain::pagePassed(TPageIndex page) const {
    return FPassedPages.test(static_cast<std::size_t>(page));
}

QString TfrmVantrelDeliveryMain::reconnectFigure() const {
    return progress(TPageIndex::piCheckReconnect).reconnectTime;
}

// What the page accepts wins over what it saw before: a page whose rule holds has passed, whatever
// came earlier. Pages left behind keep the line they had when the operator moved on.
QString TfrmVantrelDeliveryMain::verdictLine(TPageIndex page) const {
    if (page == TPageIndex::piStartTest)
        return QStringLiteral("파트너 프로그램을 준비한 뒤 「시작하기」를 누르면 테스트가 시작됩니다.");
    if (page == TPageIndex::piReport)
        return unpassedPageTitles().isEmpty()
                   ? QStringLiteral("모든 단계를 통과했습니다. 「결과 저장하기」로 결과 파일을 저장하세요.")
                   : QStringLiteral("통과하지 않은 단계가 있어 결과를 만들 수 없습니다.");
    const PageEntry& entry = pageEntry(page);
    const PageProgress& course = progress(page);
    const bool current = page == FCurrentPageIndex;
    if (pagePassed(page))
        return LeftPassedVerdict;
    if (current && nextRuleHolds(page))
        return PassedVerdict;
    if (course.mismatch)
        return course.mismatchText;
    if (entry.startButton && course.pushed.isEmpty())
        return BeforeStartVerdict;
    return entry.waiting.contains(QStringLiteral("%1")) ? entry.waiting.arg(OrderListText(course.pushed))
                                                        : entry.waiting;
}

QString TfrmVantrelDeliveryMain::stepText() const {
    if (FCurrentPageIndex == TPageIndex::piStartTest)
        return QStringLiteral("시작 전");
    if (FCurrentPageIndex == TPageIndex::piReport)
        return QStringLiteral("보고서");
    return QStringLiteral("%1 / %2 %3")
        .arg(PageNumber(FCurrentPageIndex))
        .arg(CertifiedPageCount())
        .arg((ui.get()->*pageEntry(FCurrentPageIndex).title)->text());
}

// Every text of the record passes here, and the partner's words are in many of them (order numbers,
// states, faults): whatever the partner echoed, the record holds no key and no character that could
// break a line, a terminal or a file, so none of the writers that read it has to mend it.
QString TfrmVantrelDeliveryMain::recordable(const QString& text) const {
    return commons::EscapeUnsafeCharacters(RelayServer.secrets().mask(text));
}

void TfrmVantrelDeliveryMain::recordEvent(const QString& text) {
    currentProgress().events.push_back({QDateTime::currentDateTimeUtc(), recordable(text)});
}

void TfrmVantrelDeliveryMain::recordMismatch(Mismatch mismatch, const QStringList& args) {
    if (!pageEntry(FCurrentPageIndex).certified())
        return;
    PageProgress& course = currentProgress();
    course.mismatch = mismatch;
    course.mismatchText = recordable(MismatchText(mismatch, args));
    recordEvent(course.mismatchText);
    refreshVerdict();
}

// Announces the current page's line when it changed, and keeps the link log's strip up to date.
void TfrmVantrelDeliveryMain::refreshVerdict() {
    const QString line = verdictLine(FCurrentPageIndex);
    const bool mismatch = line == currentProgress().mismatchText && currentProgress().mismatch;
    FVerdictLine->showVerdict(mismatch ? line : QString());
    if (FLinkLogWindow) {
        QStringList passed;
        for (const TPageIndex page : certifiedPages()) {
            if (pagePassed(page))
                passed << QString::number(PageNumber(page));
        }
        FLinkLogWindow->showProgress(stepText(),
                                     QStringLiteral("통과한 단계: %1")
                                         .arg(passed.isEmpty() ? QStringLiteral("없음") : passed.join(u' ')),
                                     line, mismatch);
    }
    if (line == FShownVerdict)
        return;
    FShownVerdict = line;
    emit verdictChanged(FCurrentPageIndex);
}

// Refusals and ended connections reach the page only through the link: no reaction is handed over for
// them. Only those rows are described here, so the log stays cheap while nobody looks at it.
void TfrmVantrelDeliveryMain::linkRowsArrived(int first, int last) {
    for (int row = first; row <= last; ++row) {
        const relay::LinkEventKind kind = FLinkLog.kindAt(row);
        if (kind != relay::LinkEventKind::HandshakeRefused && kind != relay::LinkEventKind::Disconnected)
            continue;
        const LinkEvent& event = FLinkLog.at(row);
        if (kind == relay::LinkEventKind::HandshakeRefused) {
            // Without a stamp there is no offset to show: the time of day was taken as midnight.
            if (event.refusal != relay::HandshakeRefusal::Clock)
                recordMismatch(Mismatch::HandshakeKey);
            else if (event.clockOffsetMs)
                recordMismatch(Mismatch::HandshakeClock, ClockOffsetArgs(*event.clockOffsetMs));
            else
                recordMismatch(Mismatch::HandshakeStamp);
        } else if (!event.signedIn) {
            strayEnded(row, event);
        } else if (event.end == relay::LinkEnd::Line) {
            recordMismatch(Mismatch::LineEnded, {lineFaultText(row, event)});
        } else if (event.end == relay::LinkEnd::Partner && !pageEntry(FCurrentPageIndex).partnerMayLeave &&
                   event.connection > 0 && FFirstHandshake) {
            recordMismatch(Mismatch::PartnerLeft);
        }
    }
}

// Only the signed-in partner's own acts are its faults: a port scanner or a second copy of the partner
// program is a normal event on a partner's machine. Its end still forgets the sign key for every
// connection, which the page must tell, since the partner cannot go on before it signs in again.
void TfrmVantrelDeliveryMain::strayEnded(int disconnectedRow, const LinkEvent& ended) {
    if (ended.signKeyForgotten && ended.end != relay::LinkEnd::Listener)
        recordMismatch(Mismatch::StrayConnection, {ConnectionText(ended.connection)});
    else if (ended.end == relay::LinkEnd::Line && RelayServer.signedInConnectionCount() == 0)
        // Nobody is signed in: the line may well have been the partner's own failed handshake.
        recordMismatch(Mismatch::LineEnded, {lineFaultText(disconnectedRow, ended)});
}

// The fault, and what was wrong in the line itself when the log holds it: the connection's last line
// from the partner, a few rows back at most.
QString TfrmVantrelDeliveryMain::lineFaultText(int disconnectedRow, const LinkEvent& ended) const {
    constexpr int LookBack = 16;
    QString text = FaultText(ended.fault);
    for (int row = disconnectedRow - 1; row >= std::max(0, disconnectedRow - LookBack); --row) {
        if (FLinkLog.connectionAt(row) != ended.connection ||
            FLinkLog.directionAt(row) != relay::LinkDirection::FromPartner)
            continue;
        const LinkEvent& line = FLinkLog.at(row);
        if (line.fault != relay::LineFault::None && line.summary != text)
            text += QStringLiteral(" (%1)").arg(line.summary);
        break;
    }
    return text;
}

int TfrmVantrelDeliveryMain::pushOrder(const QString& orderNo, const QString& message) {
    PageProgress& course = currentProgress();
    course.pushed << orderNo;
    FRunOrders << orderNo;
    const int reached = RelayServer.BroadcastMessage(message);
    recordEvent(QStringLiteral("주문 %1 전송 (받은 연결 %2개)").arg(orderNo).arg(reached));
    emit orderPushed(FCurrentPageIndex, orderNo);
    if (reached == 0)
        recordMismatch(Mismatch::NoPartner);
    else
        refreshVerdict();
    return reached;
}

void TfrmVantrelDeliveryMain::showSelfTest() {
    showLinkLog();
    FLinkLogWindow->runSelfTest();
}

void TfrmVantrelDeliveryMain::showLinkLog() {
    if (!FLinkLogWindow) {
        FLinkLogWindow = new LinkLogWindow(FLinkLog, this);
        FLinkLogWindow->setErrorReporter([this](const QString& message) { FReportError(message); });
        FLinkLogWindow->setSelfTestPlaces(
            {FSampleDataFolder, DefaultSelfTestPlaces().resultFolder, RelayServer.port()});
        connect(FLinkLogWindow, &LinkLogWindow::saveEvidenceRequested, this,
                [this] { runHandler([this] { btnSaveEvidenceClick(); }); });
        PlaceBeside(*this, *FLinkLogWindow);
        FShownVerdict.clear();
        refreshVerdict();
    }
    FLinkLogWindow->show();
    FLinkLogWindow->raise();
    FLinkLogWindow->activateWindow();
}

EvidenceRun TfrmVantrelDeliveryMain::evidenceRun() {
    EvidenceRun run = ThisBuildRun();
    run.port = RelayServer.port();
    run.firstHandshake = FFirstHandshake;
    for (const TPageIndex index : certifiedPages()) {
        const PageProgress& course = progress(index);
        EvidencePage evidence;
        evidence.title =
            QStringLiteral("%1. %2").arg(PageNumber(index)).arg((ui.get()->*pageEntry(index).title)->text());
        evidence.started = course.started;
        evidence.passed = course.passed;
        evidence.events = course.events;
        evidence.verdict = verdictLine(index);
        run.pages.push_back(std::move(evidence));
    }
    run.reconnectSeconds = reconnectFigure();
    if (FSavedResult) {
        run.resultFile = QDir::toNativeSeparators(FSavedResult->path);
        run.resultSha256 = FSavedResult->sha256;
    }
    FLinkLog.flush();
    run.linkLog = FLinkLog.events();
    run.droppedRows = FLinkLog.droppedRows();
    run.programs = FLinkLog.programs();
    return run;
}

void TfrmVantrelDeliveryMain::saveEvidenceReport(const QString& pdfPath,
                                                 std::function<void(const QString& error)> done) {
    if (FEvidenceWriter)
        throw Error(QStringLiteral("상세 보고서를 저장하는 중입니다. 끝난 뒤에 다시 누르세요."));
    auto error = std::make_shared<QString>();
    // Laying out a long log takes seconds; the window goes on meanwhile. The document is built on the
    // writer's thread, which owns it from start to end. Only the window's destructor cancels it, and
    // then nobody is left to be told.
    FEvidenceWriter = QThread::create([run = evidenceRun(), files = EvidenceFiles(pdfPath), error] {
        try {
            WriteEvidenceReport(run, files,
                                [] { return QThread::currentThread()->isInterruptionRequested(); });
        } catch (const std::exception& failure) {
            *error = QString::fromLocal8Bit(failure.what());
            if (const auto* known = dynamic_cast<const Error*>(&failure))
                *error = known->message();
        }
    });
    connect(FEvidenceWriter, &QThread::finished, this, [this, error, done = std::move(done)] {
        FEvidenceWriter->deleteLater();
        FEvidenceWriter = nullptr;
        done(*error);
    });
    FEvidenceWriter->start(QThread::LowPriority);
}

void TfrmVantrelDeliveryMain::btnSaveEvidenceClick() {
    const QString proposed = QDir::current().absoluteFilePath(
        QStringLiteral("VantrelDelivery-report-%1.pdf")
            .arg(commons::LocalNow().toString(QStringLiteral("yyyyMMdd-HHmmss"))));
    const QString path = FChooseEvidenceFile(proposed);
    if (path.isEmpty())
        return;
    saveEvidenceReport(path, [this](const QString& error) {
        if (!error.isEmpty())
            FReportError(error);
    });
}

} // namespace vantrel
