#include "VantrelDelivery/Headless.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <ranges>
#include <cstdio>
#include <deque>
#include <memory>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QRegularExpression>
#include <QXmlStreamWriter>

#include "BuildInfo.h"
#include "platform/Console.h"
#include "platform/Error.h"
#include "VantrelDelivery/AuthKeyFile.h"
#include "VantrelDelivery/EventStream.h"
#include "VantrelDeliveryMain/CertifiedProgram.h"
#include "VantrelDeliveryMain/LinkLogFile.h"
#include "VantrelDeliveryMain/SaveWhole.h"
#include "VantrelDeliveryMain/TfrmVantrelDeliveryMain.h"
#include "VantrelDeliveryMain/WizardDriver.h"

namespace vantrel {

namespace {

// Naming a program takes a look at the system's socket table and a hash of its executable: well under
// a second, unless the machine is very busy or the file very large.
constexpr std::chrono::seconds ProgramLookupDeadline{10};

// What the link shows in place of the operator's eyes on the callback page, one line per box.
const std::array<QString, CallbackSignCount> CallbackInferences{
    QStringLiteral("OnNewDeliveryFunc: 보낸 주문에 대한 파트너의 응답이 도착했으므로 호출된 것으로 봅니다."),
    QStringLiteral(
        "OnStatusChangedProc: 완료 메시지를 열린 연결로 보냈고 연결이 유지되었으므로 전달된 것으로 "
        "봅니다."),
    QStringLiteral("OnDisconnectedProc: 인증된 파트너의 연결을 이쪽에서 끊었으므로 호출될 차례로 봅니다. "
                   "다음 단계의 재접속이 이를 확인합니다."),
};
const QString InferredNote =
    QStringLiteral("무인 실행: 운영자가 화면에서 확인하는 세 항목은 연결에서 본 사실로 추론해 체크했습니다.");

QString UtcStamp(const QDateTime& time) {
    return time.toUTC().toString(Qt::ISODateWithMs);
}

QString Seconds(qint64 ms) {
    return QString::number(static_cast<double>(ms) / 1000.0, 'f', 2);
}

void PrintError(const QString& line) {
    std::fprintf(stderr, "%s\n", line.toUtf8().constData());
    std::fflush(stderr);
}

// How one page of the run went.
struct PageOutcome {
    enum class Status { passed, failed, skipped, interrupted };
    int page = 0;
    QString title;
    Status status = Status::skipped;
    QDateTime started;
    QDateTime ended;
    qint64 elapsedMs = 0;
    QString verdict;
    std::vector<EvidencePage::Event> events;
    std::deque<LinkEvent> link; // the rows from the page's start to the next run page's start
    bool inferred = false;      // the callback page's boxes were ticked from the link
};

QString StatusName(PageOutcome::Status status) {
    switch (status) {
    case PageOutcome::Status::passed:
        return QStringLiteral("passed");
    case PageOutcome::Status::failed:
        return QStringLiteral("failed");
    case PageOutcome::Status::interrupted:
        return QStringLiteral("interrupted");
    case PageOutcome::Status::skipped:
        break;
    }
    return QStringLiteral("skipped");
}

QString PageLogText(const PageOutcome& outcome) {
    return QString::fromUtf8(LinkLogText(outcome.link, 0));
}

// What XML 1.0 can hold: the record's texts are made safe where they enter it, but the file must parse
// whatever a future text carries, so anything else becomes U+FFFD here.
QString XmlText(const QString& text) {
    QString out = text;
    for (qsizetype i = 0; i < out.size(); ++i) {
        const char16_t c = out.at(i).unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < out.size() && QChar::isLowSurrogate(out.at(i + 1).unicode()))
            ++i;
        else if ((c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') || QChar::isSurrogate(c) ||
                 c == 0xFFFE || c == 0xFFFF)
            out[i] = QChar(QChar::ReplacementCharacter);
    }
    return out;
}

// Throws Error when the writer failed: Qt's writer then leaves later names and texts empty.
QByteArray JUnitXml(const std::vector<PageOutcome>& outcomes, const QDateTime& started, qint64 totalMs,
                    quint16 port, const std::vector<CertifiedProgram>& programs) {
    QByteArray xml;
    QXmlStreamWriter out(&xml);
    const auto attribute = [&](const QString& name, const QString& value) {
        out.writeAttribute(name, XmlText(value));
    };
    out.setAutoFormatting(true);
    out.writeStartDocument();
    out.writeStartElement(QStringLiteral("testsuite"));
    const auto count = [&](PageOutcome::Status status) {
        return QString::number(std::ranges::count(outcomes, status, &PageOutcome::status));
    };
    attribute(QStringLiteral("name"), QStringLiteral("VantrelDelivery certification"));
    attribute(QStringLiteral("tests"), QString::number(outcomes.size()));
    attribute(QStringLiteral("failures"), count(PageOutcome::Status::failed));
    attribute(QStringLiteral("errors"), count(PageOutcome::Status::interrupted));
    attribute(QStringLiteral("skipped"), count(PageOutcome::Status::skipped));
    attribute(QStringLiteral("time"), Seconds(totalMs));
    attribute(QStringLiteral("timestamp"), started.toUTC().toString(Qt::ISODate));
    out.writeStartElement(QStringLiteral("properties"));
    std::vector<std::pair<QString, QString>> properties{
        {QStringLiteral("version"), QString::fromLatin1(build::Version)},
        {QStringLiteral("commit"), QString::fromLatin1(build::Commit)},
        {QStringLiteral("port"), QString::number(port)}};
    const std::vector<CertifiedProgram> certified = DistinctCertifiedPrograms(programs);
    for (std::size_t i = 0; i < certified.size(); ++i) {
        for (const CertifiedProgramField& field : CertifiedProgramFields()) {
            if (const QString value = field.value(certified[i]); !value.isEmpty())
                properties.emplace_back(
                    QStringLiteral("certifiedProgram.%1.%2").arg(i + 1).arg(QLatin1StringView(field.key)),
                    value);
        }
    }
    for (const auto& [name, value] : properties) {
        out.writeStartElement(QStringLiteral("property"));
        attribute(QStringLiteral("name"), name);
        attribute(QStringLiteral("value"), value);
        out.writeEndElement();
    }
    out.writeEndElement();
    for (const PageOutcome& outcome : outcomes) {
        out.writeStartElement(QStringLiteral("testcase"));
        attribute(QStringLiteral("classname"), QStringLiteral("VantrelDelivery"));
        attribute(QStringLiteral("name"), QStringLiteral("%1 %2").arg(outcome.page).arg(outcome.title));
        attribute(QStringLiteral("time"), Seconds(outcome.elapsedMs));
        if (outcome.status == PageOutcome::Status::failed ||
            outcome.status == PageOutcome::Status::interrupted) {
            const bool failed = outcome.status == PageOutcome::Status::failed;
            out.writeStartElement(failed ? QStringLiteral("failure") : QStringLiteral("error"));
            attribute(QStringLiteral("message"), outcome.verdict);
            attribute(QStringLiteral("type"),
                      failed ? QStringLiteral("verdict") : QStringLiteral("interrupted"));
            out.writeCharacters(XmlText(outcome.verdict));
            out.writeEndElement();
        } else if (outcome.status == PageOutcome::Status::skipped) {
            out.writeEmptyElement(QStringLiteral("skipped"));
            attribute(QStringLiteral("message"), outcome.verdict);
        }
        QString system;
        if (outcome.inferred) {
            system += InferredNote + u'\n';
            for (const QString& line : CallbackInferences)
                system += QStringLiteral("  ") + line + u'\n';
        }
        for (const EvidencePage::Event& event : outcome.events)
            system += UtcStamp(event.time) + QStringLiteral("  ") + event.text + u'\n';
        if (!outcome.link.empty())
            system += u'\n' + PageLogText(outcome);
        if (!system.isEmpty())
            out.writeTextElement(QStringLiteral("system-out"), XmlText(system));
        out.writeEndElement();
    }
    out.writeEndElement();
    out.writeEndDocument();
    if (out.hasError())
        throw Error(QStringLiteral("the XML writer failed"));
    return xml;
}

QJsonArray LinkRows(const std::deque<LinkEvent>& rows, qint64 dropped) {
    QJsonArray array;
    for (const QByteArray& line : LinkLogJsonLines(rows, dropped).split('\n')) {
        if (!line.isEmpty())
            array.append(QJsonDocument::fromJson(line).object());
    }
    return array;
}

QByteArray JsonReport(const std::vector<PageOutcome>& outcomes, const QDateTime& started,
                      const QDateTime& ended, int exitCode, const QString& stopRequest,
                      TfrmVantrelDeliveryMain& window) {
    QJsonArray pages;
    for (const PageOutcome& outcome : outcomes) {
        QJsonArray events;
        for (const EvidencePage::Event& event : outcome.events)
            events.append(QJsonObject{{QStringLiteral("time"), UtcStamp(event.time)},
                                      {QStringLiteral("text"), event.text}});
        QJsonObject page{{QStringLiteral("page"), outcome.page},
                         {QStringLiteral("title"), outcome.title},
                         {QStringLiteral("status"), StatusName(outcome.status)},
                         {QStringLiteral("seconds"), static_cast<double>(outcome.elapsedMs) / 1000.0},
                         {QStringLiteral("verdict"), outcome.verdict},
                         {QStringLiteral("events"), events}};
        if (outcome.started.isValid()) {
            page.insert(QStringLiteral("started"), UtcStamp(outcome.started));
            page.insert(QStringLiteral("ended"), UtcStamp(outcome.ended));
        }
        if (outcome.inferred) {
            QJsonArray inferred;
            for (const QString& line : CallbackInferences)
                inferred.append(line);
            page.insert(QStringLiteral("inferred"), inferred);
        }
        pages.append(page);
    }
    window.linkLog().flush();
    QJsonArray programs;
    for (const CertifiedProgram& program : DistinctCertifiedPrograms(window.linkLog().programs())) {
        QJsonObject facts;
        for (const CertifiedProgramField& field : CertifiedProgramFields()) {
            if (const QString value = field.value(program); !value.isEmpty())
                facts.insert(QLatin1StringView(field.key), value);
        }
        programs.append(facts);
    }
    QJsonObject report{
        {QStringLiteral("tool"), QJsonObject{{QStringLiteral("version"), QString::fromLatin1(build::Version)},
                                             {QStringLiteral("commit"), QString::fromLatin1(build::Commit)}}},
        {QStringLiteral("started"), UtcStamp(started)},
        {QStringLiteral("ended"), UtcStamp(ended)},
        {QStringLiteral("exitCode"), exitCode},
        {QStringLiteral("port"), window.relayServer().port()},
        {QStringLiteral("pages"), pages},
        {QStringLiteral("certifiedPrograms"), programs},
        {QStringLiteral("reconnectMeasurement"), ReconnectMeasurement},
        {QStringLiteral("linkLog"), LinkRows(window.linkLog().events(), window.linkLog().droppedRows())},
    };
    if (const QString figure = window.reconnectFigure(); !figure.isEmpty())
        report.insert(QStringLiteral("reconnectSeconds"), figure);
    if (window.firstHandshake())
        report.insert(QStringLiteral("firstHandshake"), UtcStamp(*window.firstHandshake()));
    if (!stopRequest.isEmpty())
        report.insert(QStringLiteral("interruptedBy"), stopRequest);
    return QJsonDocument(report).toJson(QJsonDocument::Indented);
}

// One unattended run: the window, the options and what the pages did.
class HeadlessRun {
public:
    HeadlessRun(const HeadlessOptions& options, TfrmVantrelDeliveryMain& window, EventStream& events)
        : m_options(options)
        , m_window(window)
        , m_driver(window)
        , m_events(events) {
        QObject::connect(&window, &TfrmVantrelDeliveryMain::orderPushed, &window,
                         [this](TPageIndex page, const QString& orderNo) {
                             m_events.write(QStringLiteral("orderPushed"),
                                            {{QStringLiteral("page"), static_cast<int>(page)},
                                             {QStringLiteral("orderNo"), orderNo}});
                         });
        QObject::connect(&window, &TfrmVantrelDeliveryMain::listenerClosed, &window, [this](TPageIndex page) {
            m_events.write(QStringLiteral("listenerClosed"),
                           {{QStringLiteral("page"), static_cast<int>(page)}});
        });
        QObject::connect(&window, &TfrmVantrelDeliveryMain::listenerOpened, &window,
                         [this](TPageIndex page, quint16 port) {
                             m_events.write(QStringLiteral("listenerOpened"),
                                            {{QStringLiteral("page"), static_cast<int>(page)},
                                             {QStringLiteral("port"), port}});
                         });
    }

    // The page running now ends at once as interrupted, and no later page runs.
    void interrupt(const QString& request) {
        if (m_stopRequest.isEmpty())
            m_stopRequest = request;
    }
    const QString& stopRequest() const { return m_stopRequest; }

    std::vector<PageOutcome> run() {
        std::vector<PageOutcome> outcomes;
        // The partner is told to come only now: a handshake made on the start page does not count
        // for the service start-up page, whose box is unticked as it is entered.
        m_driver.clickStart();
        QJsonArray pages;
        for (int page : m_options.pages)
            pages.append(page);
        m_events.write(QStringLiteral("runStarted"),
                       {{QStringLiteral("port"), m_window.relayServer().port()},
                        {QStringLiteral("version"), QString::fromLatin1(build::Version)},
                        {QStringLiteral("pages"), pages}});
        QString skipRest; // why the pages after a failed one are not run, if they are not
        for (const TPageIndex page : TfrmVantrelDeliveryMain::certifiedPages()) {
            const int number = PageNumber(page);
            PageOutcome outcome;
            outcome.page = number;
            outcome.title = m_driver.pageTitle(page);
            const bool selected = std::ranges::find(m_options.pages, number) != m_options.pages.end();
            if (!selected || !skipRest.isEmpty() || stopped()) {
                outcome.verdict =
                    !selected ? QStringLiteral("--pages에 없어 건너뛰었습니다.")
                    : stopped() ? QStringLiteral("실행이 중단되어(%1) 건너뛰었습니다.").arg(m_stopRequest)
                                : skipRest;
                outcomes.push_back(std::move(outcome));
                continue;
            }
            if (m_window.currentPage() != page)
                m_window.skipToPage(page);
            runPage(outcome);
            if (outcome.status == PageOutcome::Status::failed)
                skipRest = noSignKeyReason();
            outcomes.push_back(std::move(outcome));
        }
        AssignLinkRows(outcomes);
        return outcomes;
    }

private:
    // Without a sign key every later page would wait out its timeout for nothing. The partner's own
    // connection may still be open, its key forgotten when another connection ended; that is not
    // the partner gone. (A closed listener is the callback page's drop, which the next page undoes.)
    QString noSignKeyReason() const {
        const relay::RelayServer& server = m_window.relayServer();
        if (!server.isOpen() || server.IsAuthenticated())
            return {};
        return server.signedInConnectionCount() > 0
                   ? QStringLiteral("다른 연결이 끊어져 서명 키가 지워진 뒤 파트너가 다시 인증하지 않아 "
                                    "건너뛰었습니다.")
                   : QStringLiteral("파트너가 접속해 있지 않아 건너뛰었습니다.");
    }

    // A page fails at once on what it does not accept, except what may still mend itself within the
    // page's time: a partner that left, or one whose sign key another connection's end forgot, may sign
    // in again, and a port taken from the listener may be freed before one of the next reopenings.
    bool settled(TPageIndex page) const {
        const PageProgress& course = m_window.progress(page);
        return m_driver.nextEnabled() ||
               (course.mismatch && *course.mismatch != Mismatch::PartnerLeft &&
                *course.mismatch != Mismatch::StrayConnection && *course.mismatch != Mismatch::ReopenFailed);
    }

    bool stopped() const { return !m_stopRequest.isEmpty(); }

    void tickInferredCallbacks() {
        const PageProgress& course = m_window.progress(TPageIndex::piCheckCallback);
        for (int sign = 0; sign < CallbackSignCount; ++sign) {
            if (course.callbacks.test(static_cast<std::size_t>(sign)))
                m_driver.tickOperatorBox(sign);
        }
    }

    // Every row goes to exactly one page that ran: the last one started at or before it, and rows
    // from before the first page to that page. A row between two pages (a late answer, a drop) thus
    // stays with the page it followed.
    void AssignLinkRows(std::vector<PageOutcome>& outcomes) const {
        std::vector<PageOutcome*> ran;
        for (PageOutcome& outcome : outcomes) {
            if (outcome.started.isValid())
                ran.push_back(&outcome);
        }
        if (ran.empty())
            return;
        m_window.linkLog().flush();
        for (const LinkEvent& row : m_window.linkLog().events()) {
            auto owner = std::ranges::find_if(ran | std::views::reverse, [&](const PageOutcome* outcome) {
                return outcome->started.toMSecsSinceEpoch() <= row.utcMs;
            });
            (owner == (ran | std::views::reverse).end() ? ran.front() : *owner)->link.push_back(row);
        }
    }

    void runPage(PageOutcome& outcome) {
        const auto page = static_cast<TPageIndex>(outcome.page);
        const QDeadlineTimer deadline(std::chrono::seconds(m_options.pageTimeoutSeconds));
        QElapsedTimer clock;
        clock.start();
        outcome.started = QDateTime::currentDateTimeUtc();
        m_events.write(QStringLiteral("pageStarted"),
                       {{QStringLiteral("page"), outcome.page}, {QStringLiteral("title"), outcome.title}});
        if (!m_options.quiet)
            PrintError(QStringLiteral("[%1/%2] %3 …")
                           .arg(outcome.page)
                           .arg(CertifiedPageCount())
                           .arg(outcome.title));

        bool ready = true;
        if (m_driver.hasStartButton(page)) {
            // A start button pressed with nobody signed in sends its orders to no one, and one pressed
            // before the handshake's reply is out may send them ahead of the key they are sealed under.
            ready = m_driver.waitFor(
                [&] { return m_window.relayServer().signKeyAnnounced() || settled(page) || stopped(); },
                deadline);
            if (ready && !settled(page) && !stopped())
                m_driver.clickPageStart();
        }
        const bool inferred = page == TPageIndex::piCheckCallback;
        const bool passed = ready &&
                            m_driver.waitFor(
                                [&] {
                                    if (inferred && !stopped())
                                        tickInferredCallbacks();
                                    return settled(page) || stopped();
                                },
                                deadline) &&
                            !stopped() && m_driver.nextEnabled();
        outcome.inferred = inferred && passed;
        outcome.elapsedMs = clock.elapsed();
        outcome.ended = QDateTime::currentDateTimeUtc();
        outcome.status = passed      ? PageOutcome::Status::passed
                         : stopped() ? PageOutcome::Status::interrupted
                                     : PageOutcome::Status::failed;
        if (passed)
            m_driver.clickNext();
        // The line as the page shows it now: passed, what it saw instead, or what it still waits for.
        outcome.verdict = m_window.verdictLine(page);
        if (stopped())
            outcome.verdict = QStringLiteral("실행이 중단되었습니다(%1). 중단 전 이 단계의 상태: %2")
                                  .arg(m_stopRequest, outcome.verdict);
        else if (!passed && !m_window.progress(page).mismatch)
            outcome.verdict = QStringLiteral("%1초 안에 끝나지 않았습니다. %2")
                                  .arg(m_options.pageTimeoutSeconds)
                                  .arg(outcome.verdict);
        outcome.events = m_window.progress(page).events;
        const QString seconds = Seconds(outcome.elapsedMs);
        const double elapsed = static_cast<double>(outcome.elapsedMs) / 1000.0;
        if (passed) {
            m_events.write(QStringLiteral("pagePassed"),
                           {{QStringLiteral("page"), outcome.page}, {QStringLiteral("seconds"), elapsed}});
        } else {
            m_events.write(stopped() ? QStringLiteral("pageInterrupted") : QStringLiteral("pageFailed"),
                           {{QStringLiteral("page"), outcome.page},
                            {QStringLiteral("seconds"), elapsed},
                            {QStringLiteral("verdict"), outcome.verdict}});
        }
        if (!m_options.quiet) {
            const QString ending = passed ? QStringLiteral("통과 (%1 s)").arg(seconds)
                                   : stopped()
                                       ? QStringLiteral("중단 (%1 s): %2").arg(seconds, outcome.verdict)
                                       : QStringLiteral("실패 (%1 s): %2").arg(seconds, outcome.verdict);
            PrintError(QStringLiteral("[%1/%2] %3 … %4")
                           .arg(outcome.page)
                           .arg(CertifiedPageCount())
                           .arg(outcome.title, ending));
        }
    }

    const HeadlessOptions& m_options;
    TfrmVantrelDeliveryMain& m_window;
    WizardDriver m_driver;
    EventStream& m_events;
    QString m_stopRequest; // the signal or console event that asked the run to stop
};

// Writes one output; a failure is told with the file's name and the others are still written.
bool WriteOutput(const QString& what, const QString& path, const std::function<QByteArray()>& make) {
    try {
        const QByteArray bytes = make();
        SaveWhole(path, [&](QIODevice& file) { return file.write(bytes) == bytes.size(); });
        return true;
    } catch (const Error& error) {
        PrintError(
            QStringLiteral("Cannot write the %1 %2: %3")
                .arg(what, QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()), error.message()));
        return false;
    }
}

} // namespace

std::optional<std::vector<int>> ParsePageList(const QString& text) {
    std::vector<int> pages;
    static const QRegularExpression item(QStringLiteral("^\\s*([1-9]\\d*)\\s*(?:-\\s*([1-9]\\d*)\\s*)?$"));
    for (const QString& part : text.split(u',')) {
        const QRegularExpressionMatch match = item.match(part);
        if (!match.hasMatch())
            return std::nullopt;
        const int first = match.captured(1).toInt();
        const int last = match.captured(2).isEmpty() ? first : match.captured(2).toInt();
        if (first < 1 || last < first || last > CertifiedPageCount())
            return std::nullopt;
        for (int page = first; page <= last; ++page)
            pages.push_back(page);
    }
    std::ranges::sort(pages);
    pages.erase(std::ranges::unique(pages).begin(), pages.end());
    return pages;
}

QString AllPagesList() {
    return QStringLiteral("1-%1").arg(CertifiedPageCount());
}

int RunHeadless(const HeadlessOptions& options) {
    const QDateTime started = QDateTime::currentDateTimeUtc();
    QElapsedTimer clock;
    clock.start();
    std::unique_ptr<EventStream> events;
    QString key;
    try {
        key = ObtainKey(options.keyFile, PrintError);
        events = std::make_unique<EventStream>(options.eventsFile);
    } catch (const Error& error) {
        PrintError(error.message());
        return static_cast<int>(HeadlessExit::usage);
    }

    TfrmVantrelDeliveryMain window;
    QStringList errors;
    window.setErrorReporter([&](const QString& message) { errors << message; });
    if (!options.sampleDataFolder.isEmpty())
        window.setSampleDataFolder(options.sampleDataFolder);
    if (options.port)
        window.relayServer().setPortRange({*options.port, *options.port});
    window.show();
    if (!errors.isEmpty() || !window.OrderList()) {
        PrintError(QStringLiteral("Cannot start: %1").arg(errors.value(0).simplified()));
        return static_cast<int>(HeadlessExit::usage);
    }
    WizardDriver(window).enterAuthKey(key);

    HeadlessRun run(options, window, *events);
    std::vector<PageOutcome> outcomes;
    {
        // A CI job's time-out or a closed console ends the run with the evidence of the pages so far.
        const platform::StopRequestWatch watch([&run](const QString& request) { run.interrupt(request); });
        outcomes = run.run();
        // The outputs name the program that was certified; its lookup runs beside the link and may
        // still be hashing the executable.
        WizardDriver(window).waitFor([&] { return window.linkLog().programsPending() == 0; },
                                     QDeadlineTimer(ProgramLookupDeadline));
        const bool interrupted = !run.stopRequest().isEmpty();
        const bool allPassed = std::ranges::none_of(
            outcomes, [](const PageOutcome& o) { return o.status == PageOutcome::Status::failed; });
        int exitCode = static_cast<int>(interrupted ? HeadlessExit::interrupted
                                        : allPassed ? HeadlessExit::passed
                                                    : HeadlessExit::pageFailed);
        bool written = true;
        const bool fullPass = std::ranges::all_of(
            outcomes, [](const PageOutcome& o) { return o.status == PageOutcome::Status::passed; });
        if (!options.resultFile.isEmpty() && fullPass && !interrupted) {
            // The report page's own button writes it, exactly as for the operator.
            window.setSaveFileChooser(
                [&](const QString&) { return QFileInfo(options.resultFile).absoluteFilePath(); });
            errors.clear();
            WizardDriver(window).click(QStringLiteral("btnSaveResult"));
            if (!errors.isEmpty()) {
                PrintError(
                    QStringLiteral("Cannot write the result file %1: %2")
                        .arg(QDir::toNativeSeparators(QFileInfo(options.resultFile).absoluteFilePath()),
                             errors.last()));
                written = false;
            }
        } else if (!options.resultFile.isEmpty() && !options.quiet) {
            PrintError(
                QStringLiteral("결과 파일을 쓰지 않았습니다: 모든 단계를 통과한 실행만 결과를 만듭니다."));
        }
        // The report records the code the run ends with as the outputs before it left it, so it comes
        // after them; only a failure of its own or of the event stream can change the code after it.
        const qint64 totalMs = clock.elapsed();
        if (!options.junitFile.isEmpty())
            written &= WriteOutput(QStringLiteral("JUnit file"), options.junitFile, [&] {
                return JUnitXml(outcomes, started, totalMs, window.relayServer().port(),
                                window.linkLog().programs());
            });
        const auto finalCode = [&](bool allWritten) {
            return allWritten || exitCode != static_cast<int>(HeadlessExit::passed)
                       ? exitCode
                       : static_cast<int>(HeadlessExit::evidenceNotWritten);
        };
        if (!options.reportFile.isEmpty()) {
            const QDateTime ended = QDateTime::currentDateTimeUtc();
            written &= WriteOutput(QStringLiteral("report"), options.reportFile, [&] {
                return JsonReport(outcomes, started, ended, finalCode(written), run.stopRequest(), window);
            });
        }
        events->write(QStringLiteral("runEnded"), {{QStringLiteral("exitCode"), finalCode(written)}}, true);
        // A reader that never takes the last lines does not keep the run from ending: after this wait the
        // program exits and those lines are lost, which is said here.
        if (const QString failure = events->finish(std::chrono::seconds(10)); !failure.isEmpty()) {
            PrintError(QStringLiteral("Cannot write the events to %1: %2").arg(options.eventsFile, failure));
            written = false;
        }
        exitCode = finalCode(written);
        if (interrupted && !options.quiet)
            PrintError(QStringLiteral("실행이 중단되었습니다(%1): 지금까지의 결과만 기록했습니다.")
                           .arg(run.stopRequest()));
        return exitCode;
    }
}

} // namespace vantrel
