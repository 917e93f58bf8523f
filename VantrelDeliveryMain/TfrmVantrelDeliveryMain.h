#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QDateTime>
#include <QMainWindow>
#include <QStringList>

#include "relay/HandOff.h"
#include "relay/RelayProtocol.h"
#include "relay/RelayServer.h"
#include "VantrelDeliveryMain/EvidenceReport.h"
#include "VantrelDeliveryMain/LinkLogModel.h"
#include "VantrelDeliveryMain/PageIndex.h"
#include "VantrelDeliveryMain/SampleData.h"
#include "VantrelDeliveryMain/Verdicts.h"

class QThread;
class QTimer;

namespace Ui {
class TfrmVantrelDeliveryMain;
}

namespace vantrel {

class LinkLogWindow;
class PageVerdictLine;

// The callback page's three callbacks, as the link shows that the partner could have seen each.
enum class CallbackSign {
    verdictArrived, // the partner answered the pushed order: its new-delivery callback ran
    doneDelivered,  // the done message went out on a connection that stayed open
    dropDelivered,  // the listener ended the partner's connection: the disconnected callback is due
};
inline constexpr int CallbackSignCount = 3;

// One page's course in the current run.
struct PageProgress {
    std::optional<QDateTime> started; // entered, UTC
    std::optional<QDateTime> passed;  // left through its rule, UTC
    std::vector<EvidencePage::Event> events;
    QStringList pushed;                       // order numbers pushed on the page, in order
    std::optional<Mismatch> mismatch;         // the last thing the page did not accept...
    QString mismatchText;                     // ...in the operator's words
    std::bitset<CallbackSignCount> callbacks; // the callback page only
    QString reconnectTime; // the reconnection page only: as shown once the partner came back, else empty
    QStringList accepted;  // the orders answered true on the page, a copy per answer
};

// The program's only window: the certification wizard, owner of the relay listener, the sample data
// and the orders in flight. Everything here runs on the window's thread.
class TfrmVantrelDeliveryMain : public QMainWindow, public relay::RelayReactions {
    Q_OBJECT
    friend class WizardDriver; // reads the page table and the controls it names

public:
    // Shows an error to the operator; tests replace it to collect messages instead of a modal box.
    using ErrorReporter = std::function<void(const QString& message)>;
    // Asks for the result file's name, proposing `proposedPath`; an empty result means cancelled.
    using SaveFileChooser = std::function<QString(const QString& proposedPath)>;
    // The millisecond tick counter the reconnection test reads, here and at the handshake on connection
    // threads (so it must be safe to call from any thread); tests replace it to reach exact limits.
    using TickSource = std::function<std::uint32_t()>;

    explicit TfrmVantrelDeliveryMain(QWidget* parent = nullptr);
    ~TfrmVantrelDeliveryMain() override;

    void setErrorReporter(ErrorReporter reporter);
    void setSaveFileChooser(SaveFileChooser chooser);
    // Asks where the evidence report goes (a PDF name; the HTML goes beside it).
    void setEvidenceFileChooser(SaveFileChooser chooser);
    // Set before a client connects: the relay protocol takes its readings from the same source.
    void setTickSource(TickSource source);
    // Where sampleData.json is read from at start-up; the executable's folder unless set before showing.
    void setSampleDataFolder(const QString& folder);
    // The result file's own texts, its labels and its values but the measured time: what the code page
    // it is written in has to hold.
    static QStringList resultFileTexts();
    // Where saving the result proposes to put it the first time.
    static QString proposedResultPath();
    // The pages a run certifies, in order: those with a Next rule, which are all but the start and
    // report pages. The operator knows them by their PageNumber, 1 to CertifiedPageCount().
    static const std::vector<TPageIndex>& certifiedPages();

    TPageIndex currentPage() const noexcept { return FCurrentPageIndex; }
    const TSampleData* SampleData() const noexcept { return FSampleData.get(); }
    const QStringList* OrderList() const noexcept { return FOrderList.get(); }
    relay::RelayServer& relayServer() noexcept { return RelayServer; }
    LinkLogModel& linkLog() noexcept { return FLinkLog; }

    // The current run: how each page went, and the line that says what a page waits for or what it
    // saw instead. Reset whenever the start page is shown.
    const PageProgress& progress(TPageIndex page) const;
    bool pagePassed(TPageIndex page) const;
    QString verdictLine(TPageIndex page) const;
    // "3 / 9 재접속 확인" for the current page; the start and report pages say what they are.
    QString stepText() const;
    std::optional<QDateTime> firstHandshake() const { return FFirstHandshake; }
    // Every order number the start buttons pushed in this run, a copy each, in the order sent.
    const QStringList& pushedOrders() const { return FRunOrders; }
    // The reconnection time this run measured, as its page showed it; empty until the partner came back
    // there (the page's clock shows what it counts meanwhile, or an earlier run's figure).
    QString reconnectFigure() const;
    // Everything the evidence report tells, as of now.
    EvidenceRun evidenceRun();

    // For an unattended run of some pages only: shows `page` without passing the pages on the way, so
    // the run makes no result. The reconnection page needs the link dropped first, as the callback
    // page would have done.
    void skipToPage(TPageIndex page);

    // The link log beside the wizard (Ctrl+L).
    void showLinkLog();
    LinkLogWindow* linkLogWindow() const noexcept { return FLinkLogWindow; }
    // The machine's checks, from the link log window where their button is.
    void showSelfTest();
    // Writes the evidence report as `path` (PDF) and beside it as HTML, with the whole link log as JSON
    // Lines, on a thread of its own; `done` runs on this thread with an empty text on success, else the
    // error.
    void saveEvidenceReport(const QString& pdfPath, std::function<void(const QString& error)> done);

    // Client events, handed over by the connection threads; see the reaction table of each page.
    // True counts the reconnection to now; a handshake's own reading comes through SetConnectedAt.
    void SetConnected(bool connected) override;
    void SetConnectedAt(std::uint32_t handshakeTick) override;
    void SetNewDeliveryStatus(const QString& orderNo, bool status) override;
    void SetOrderCompleted(const QString& orderNo) override;
    void SetDeliveryStatus(const commons::JsonValue& request) override;

signals:
    void pageShown(vantrel::TPageIndex page);
    void pagePassedSignal(vantrel::TPageIndex page);
    // The page's verdict line changed (see verdictLine).
    void verdictChanged(vantrel::TPageIndex page);
    void orderPushed(vantrel::TPageIndex page, const QString& orderNo);
    void listenerClosed(vantrel::TPageIndex page);
    void listenerOpened(vantrel::TPageIndex page, quint16 port);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    // The entries this window adds to its system menu (Windows) are chosen here.
    bool nativeEvent(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    // Start-up and close.
    void FormShow();
    void FormClose();

    // The pages: their boxes, rules, start buttons and report lines.
    struct PageEntry;
    static const std::array<PageEntry, PageCount>& pageTable();
    static const PageEntry& pageEntry(TPageIndex page);

    // Navigation and the pages' Next rules.
    void GotoPage(TPageIndex page);
    void GotoNext();
    void btnStartClick();
    void btnNextClick();
    void btnGotoFirstClick();
    bool nextRuleHolds(TPageIndex page) const;
    void setNextFromBoxes(TPageIndex page);
    void chkISConnectedClick();
    void chkCOnNewDeliveryFuncClick();
    void chkNONewOrderClick();
    void chkCDOProcessOrderClick();
    void chkIOProcessOrderClick();
    void chkCDTProcessOrderClick();
    void chkRiderAssignedClick();
    void chkFSDoneClick();

    // The authentication key in the header.
    void btnRefreshClick();
    void btnCopyToClipboardClick();

    // The pages' tests (scenarios).
    struct Order {
        TMenu menu;
        TAddress address;
    };
    int drawIndex(int count) const;
    Order drawOrder() const;
    int pushMessage(const QString& message);
    bool isListed(const QString& orderNo) const;
    bool isForeignOrder(const QString& orderNo) const;
    void removeListed(const QString& orderNo);
    void btnCTestClick();
    void sBitBtn1Click();
    void sBitBtn2Click();
    void sBitBtn3Click();
    void btnCDTStartTestClick();
    void sBitBtn4Click();
    void runCallbackCheck(const QString& orderNo);
    void checkVerdict(const QString& orderNo, bool status);
    void tmCloseConnectionTimer();
    void tmCheckReconnectedTimer();
    void showReconnectTime(std::uint32_t elapsedMs);
    std::uint32_t tickNow() const;

    // The report page and the result file.
    QStringList unpassedPageTitles() const;
    QString reportValue(const PageEntry& entry) const;
    void buildReport();
    void btnSaveResultClick();

    // Runs an event handler; an Error ends it and goes to the error reporter.
    void runHandler(const std::function<void()>& handler);

    // The run's record and the verdict lines.
    PageProgress& currentProgress();
    QString recordable(const QString& text) const;
    void recordEvent(const QString& text);
    void recordMismatch(Mismatch mismatch, const QStringList& args = {});
    void refreshVerdict();
    void linkRowsArrived(int first, int last);
    void strayEnded(int disconnectedRow, const LinkEvent& ended);
    QString lineFaultText(int disconnectedRow, const LinkEvent& ended) const;
    int pushOrder(const QString& orderNo, const QString& message);
    void btnSaveEvidenceClick();

    std::unique_ptr<Ui::TfrmVantrelDeliveryMain> ui;
    // Before the listener: connection threads report to it until the listener has closed.
    LinkLogModel FLinkLog;
    relay::QtUiPoster FPoster;
    relay::RelayServer RelayServer;
    relay::RelayProtocol FProtocol;
    QTimer* tmCheckReconnected = nullptr;
    QTimer* tmCloseConnection = nullptr;

    TPageIndex FCurrentPageIndex = TPageIndex::piStartTest;
    // The pages left through their Next rule (the start page: through its start button) since the
    // start page was last shown; a result is made only when every page before the report is here.
    std::bitset<PageCount> FPassedPages;
    std::array<PageProgress, PageCount> FProgress;
    std::optional<QDateTime> FFirstHandshake;
    QStringList FRunOrders; // every order number pushed in this run
    QString FShownVerdict;  // the current page's line as last announced
    LinkLogWindow* FLinkLogWindow = nullptr;
    PageVerdictLine* FVerdictLine = nullptr; // under the current page's boxes
    QThread* FEvidenceWriter = nullptr;
    // The reconnection page's rule: the last handshake there came within the limit.
    bool FReconnectedInTime = false;
    std::unique_ptr<TSampleData> FSampleData;
    std::unique_ptr<QStringList> FOrderList;
    int FDoubleTabbedCount = 0;
    int CloseCountdown = 0;
    std::uint32_t ReconnectStartTick = 0;
    std::uint32_t ReconnectLastTick = 0;
    // Callback checks running on this thread's stack (their event pumps can nest other handlers).
    int FCallbackCheckDepth = 0;
    // The operator closed the window while a callback check ran; it closes once the check returned.
    bool FCloseWhenIdle = false;
    TickSource FTickCount; // the system's tick counter when empty

    bool FShown = false;
    QString FSampleDataFolder;
    QString FLastResultPath;
    struct SavedResult {
        QString path;
        QString sha256; // of the bytes written
    };
    std::optional<SavedResult> FSavedResult; // the result file saved in this run
    ErrorReporter FReportError;
    SaveFileChooser FChooseSaveFile;
    SaveFileChooser FChooseEvidenceFile;
};

inline int CertifiedPageCount() {
    return static_cast<int>(TfrmVantrelDeliveryMain::certifiedPages().size());
}

} // namespace vantrel
