#include "VantrelDelivery/Headless.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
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
#include "Commons/PassPhrases.h"
#include "Commons/SealedCodec.h"
#include "platform/Error.h"
#include "platform/SystemServices.h"
#include "VantrelDeliveryMain/LinkLogFile.h"
#include "VantrelDeliveryMain/SaveWhole.h"
#include "VantrelDeliveryMain/TfrmVantrelDeliveryMain.h"
#include "VantrelDeliveryMain/WizardDriver.h"

namespace vantrel {

namespace {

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
    enum class Status { passed, failed, skipped };
    int page = 0;
    QString title;
    Status status = Status::skipped;
    QDateTime started;
    QDateTime ended;
    qint64 elapsedMs = 0;
    QString verdict;
    std::vector<EvidencePage::Event> events;
    std::deque<relay::LinkEvent> link; // the rows from the page's start to its end, masked
    bool inferred = false;             // the callback page's boxes were ticked from the link
};

QString StatusName(PageOutcome::Status status) {
    switch (status) {
    case PageOutcome::Status::passed:
        return QStringLiteral("passed");
    case PageOutcome::Status::failed:
        return QStringLiteral("failed");
    case PageOutcome::Status::skipped:
        break;
    }
    return QStringLiteral("skipped");
}

// The run's progress as JSON Lines, for a partner's script to act in step; flushed line by line.
class EventStream {
public:
    explicit EventStream(const QString& path) {
        if (path.isEmpty())
            return;
        m_file = std::make_unique<QFile>();
        const bool opened =
            path == QStringLiteral("-")
                ? m_file->open(stdout, QIODevice::WriteOnly)
                : (m_file->setFileName(path), m_file->open(QIODevice::WriteOnly | QIODevice::Truncate));
        if (!opened)
            throw Error(QStringLiteral("Cannot write the events to %1: %2").arg(path, m_file->errorString()));
    }

    void write(const QString& event, QJsonObject fields = {}) {
        if (!m_file)
            return;
        fields.insert(QStringLiteral("event"), event);
        fields.insert(QStringLiteral("time"), UtcStamp(QDateTime::currentDateTimeUtc()));
        m_file->write(QJsonDocument(fields).toJson(QJsonDocument::Compact) + '\n');
        m_file->flush();
    }

private:
    std::unique_ptr<QFile> m_file;
};

QString PageLogText(const PageOutcome& outcome) {
    return QString::fromUtf8(LinkLogText(outcome.link, 0));
}

QByteArray JUnitXml(const std::vector<PageOutcome>& outcomes, const QDateTime& started, qint64 totalMs,
                    quint16 port) {
    QByteArray xml;
    QXmlStreamWriter out(&xml);
    out.setAutoFormatting(true);
    out.writeStartDocument();
    out.writeStartElement(QStringLiteral("testsuite"));
    const auto count = [&](PageOutcome::Status status) {
        return QString::number(std::ranges::count(outcomes, status, &PageOutcome::status));
    };
    out.writeAttribute(QStringLiteral("name"), QStringLiteral("VantrelDelivery certification"));
    out.writeAttribute(QStringLiteral("tests"), QString::number(outcomes.size()));
    out.writeAttribute(QStringLiteral("failures"), count(PageOutcome::Status::failed));
    out.writeAttribute(QStringLiteral("errors"), QStringLiteral("0"));
    out.writeAttribute(QStringLiteral("skipped"), count(PageOutcome::Status::skipped));
    out.writeAttribute(QStringLiteral("time"), Seconds(totalMs));
    out.writeAttribute(QStringLiteral("timestamp"), started.toUTC().toString(Qt::ISODate));
    out.writeStartElement(QStringLiteral("properties"));
    for (const auto& [name, value] :
         {std::pair{QStringLiteral("version"), QString::fromLatin1(build::Version)},
          std::pair{QStringLiteral("commit"), QString::fromLatin1(build::Commit)},
          std::pair{QStringLiteral("port"), QString::number(port)}}) {
        out.writeStartElement(QStringLiteral("property"));
        out.writeAttribute(QStringLiteral("name"), name);
        out.writeAttribute(QStringLiteral("value"), value);
        out.writeEndElement();
    }
    out.writeEndElement();
    for (const PageOutcome& outcome : outcomes) {
        out.writeStartElement(QStringLiteral("testcase"));
        out.writeAttribute(QStringLiteral("classname"), QStringLiteral("VantrelDelivery"));
        out.writeAttribute(QStringLiteral("name"),
                           QStringLiteral("%1 %2").arg(outcome.page).arg(outcome.title));
        out.writeAttribute(QStringLiteral("time"), Seconds(outcome.elapsedMs));
        if (outcome.status == PageOutcome::Status::failed) {
            out.writeStartElement(QStringLiteral("failure"));
            out.writeAttribute(QStringLiteral("message"), outcome.verdict);
            out.writeAttribute(QStringLiteral("type"), QStringLiteral("verdict"));
            out.writeCharacters(outcome.verdict);
            out.writeEndElement();
        } else if (outcome.status == PageOutcome::Status::skipped) {
            out.writeEmptyElement(QStringLiteral("skipped"));
            out.writeAttribute(QStringLiteral("message"), outcome.verdict);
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
            out.writeTextElement(QStringLiteral("system-out"), system);
        out.writeEndElement();
    }
    out.writeEndElement();
    out.writeEndDocument();
    return xml;
}

QJsonArray LinkRows(const std::deque<relay::LinkEvent>& rows, qint64 dropped) {
    QJsonArray array;
    for (const QByteArray& line : LinkLogJsonLines(rows, dropped).split('\n')) {
        if (!line.isEmpty())
            array.append(QJsonDocument::fromJson(line).object());
    }
    return array;
}

QByteArray JsonReport(const std::vector<PageOutcome>& outcomes, const QDateTime& started,
                      const QDateTime& ended, int exitCode, TfrmVantrelDeliveryMain& window) {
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
    QJsonObject report{
        {QStringLiteral("tool"), QJsonObject{{QStringLiteral("version"), QString::fromLatin1(build::Version)},
                                             {QStringLiteral("commit"), QString::fromLatin1(build::Commit)}}},
        {QStringLiteral("started"), UtcStamp(started)},
        {QStringLiteral("ended"), UtcStamp(ended)},
        {QStringLiteral("exitCode"), exitCode},
        {QStringLiteral("port"), window.relayServer().port()},
        {QStringLiteral("pages"), pages},
        {QStringLiteral("reconnectMeasurement"), ReconnectMeasurement},
        {QStringLiteral("linkLog"), LinkRows(window.linkLog().events(), window.linkLog().droppedRows())},
    };
    if (const QString figure = window.reconnectFigure(); !figure.isEmpty())
        report.insert(QStringLiteral("reconnectSeconds"), figure);
    if (window.firstHandshake())
        report.insert(QStringLiteral("firstHandshake"), UtcStamp(*window.firstHandshake()));
    return QJsonDocument(report).toJson(QJsonDocument::Indented);
}

void WriteFile(const QString& path, const QByteArray& bytes) {
    SaveWhole(path, [&](QIODevice& file) { return file.write(bytes) == bytes.size(); });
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
        bool partnerGone = false;
        for (int number = 1; number <= CertifiedPageCount; ++number) {
            const auto page = static_cast<TPageIndex>(number);
            PageOutcome outcome;
            outcome.page = number;
            outcome.title = m_driver.pageTitle(page);
            const bool selected = std::ranges::find(m_options.pages, number) != m_options.pages.end();
            if (!selected || partnerGone) {
                outcome.verdict = selected ? QStringLiteral("파트너가 접속해 있지 않아 건너뛰었습니다.")
                                           : QStringLiteral("--pages에 없어 건너뛰었습니다.");
                outcomes.push_back(std::move(outcome));
                continue;
            }
            if (m_window.currentPage() != page)
                m_window.skipToPage(page);
            runPage(outcome);
            // Without a partner every later page would wait out its timeout for nothing.
            // (A closed listener is the callback page's drop, which the next page undoes.)
            partnerGone = outcome.status == PageOutcome::Status::failed && m_window.relayServer().isOpen() &&
                          !m_window.relayServer().IsAuthenticated();
            outcomes.push_back(std::move(outcome));
        }
        return outcomes;
    }

private:
    // A page fails at once on what it does not accept, except what may still mend itself within the
    // page's time: a partner that left may come back, and a port taken from the listener may be freed
    // before one of the next reopenings.
    bool settled(TPageIndex page) const {
        const PageProgress& course = m_window.progress(page);
        return m_driver.nextEnabled() || (course.mismatch && *course.mismatch != Mismatch::PartnerLeft &&
                                          *course.mismatch != Mismatch::ReopenFailed);
    }

    void tickInferredCallbacks() {
        const PageProgress& course = m_window.progress(TPageIndex::piCheckCallback);
        for (int sign = 0; sign < CallbackSignCount; ++sign) {
            if (course.callbacks.test(static_cast<std::size_t>(sign)))
                m_driver.tickOperatorBox(sign);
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
            PrintError(
                QStringLiteral("[%1/%2] %3 …").arg(outcome.page).arg(CertifiedPageCount).arg(outcome.title));

        bool ready = true;
        if (m_driver.hasStartButton(page)) {
            // A start button pressed with nobody signed in sends its orders to no one.
            ready = m_driver.waitFor(
                [&] { return m_window.relayServer().IsAuthenticated() || settled(page); }, deadline);
            if (ready && !settled(page))
                m_driver.clickPageStart();
        }
        const bool inferred = page == TPageIndex::piCheckCallback;
        const bool passed = ready &&
                            m_driver.waitFor(
                                [&] {
                                    if (inferred)
                                        tickInferredCallbacks();
                                    return settled(page);
                                },
                                deadline) &&
                            m_driver.nextEnabled();
        outcome.inferred = inferred && passed;
        outcome.elapsedMs = clock.elapsed();
        outcome.ended = QDateTime::currentDateTimeUtc();
        outcome.status = passed ? PageOutcome::Status::passed : PageOutcome::Status::failed;
        if (passed)
            m_driver.clickNext();
        // The line as the page shows it now: passed, what it saw instead, or what it still waits for.
        outcome.verdict = m_window.verdictLine(page);
        if (!passed && !m_window.progress(page).mismatch)
            outcome.verdict = QStringLiteral("%1초 안에 끝나지 않았습니다. %2")
                                  .arg(m_options.pageTimeoutSeconds)
                                  .arg(outcome.verdict);
        outcome.events = m_window.progress(page).events;
        m_window.linkLog().flush();
        const qint64 from = outcome.started.toMSecsSinceEpoch();
        const qint64 to = outcome.ended.toMSecsSinceEpoch();
        for (const relay::LinkEvent& row : m_window.linkLog().events()) {
            if (row.utcMs >= from && row.utcMs <= to)
                outcome.link.push_back(row);
        }
        const QString seconds = Seconds(outcome.elapsedMs);
        if (passed) {
            m_events.write(QStringLiteral("pagePassed"),
                           {{QStringLiteral("page"), outcome.page},
                            {QStringLiteral("seconds"), static_cast<double>(outcome.elapsedMs) / 1000.0}});
        } else {
            m_events.write(QStringLiteral("pageFailed"),
                           {{QStringLiteral("page"), outcome.page},
                            {QStringLiteral("seconds"), static_cast<double>(outcome.elapsedMs) / 1000.0},
                            {QStringLiteral("verdict"), outcome.verdict}});
        }
        if (!m_options.quiet) {
            PrintError(passed ? QStringLiteral("[%1/%2] %3 … 통과 (%4 s)")
                                    .arg(outcome.page)
                                    .arg(CertifiedPageCount)
                                    .arg(outcome.title, seconds)
                              : QStringLiteral("[%1/%2] %3 … 실패 (%4 s): %5")
                                    .arg(outcome.page)
                                    .arg(CertifiedPageCount)
                                    .arg(outcome.title, seconds, outcome.verdict));
        }
    }

    const HeadlessOptions& m_options;
    TfrmVantrelDeliveryMain& m_window;
    WizardDriver m_driver;
    EventStream& m_events;
};

} // namespace

std::optional<std::vector<int>> ParsePageList(const QString& text) {
    std::vector<int> pages;
    static const QRegularExpression item(QStringLiteral("^\\s*([1-9])\\s*(?:-\\s*([1-9])\\s*)?$"));
    for (const QString& part : text.split(u',')) {
        const QRegularExpressionMatch match = item.match(part);
        if (!match.hasMatch())
            return std::nullopt;
        const int first = match.captured(1).toInt();
        const int last = match.captured(2).isEmpty() ? first : match.captured(2).toInt();
        if (last < first)
            return std::nullopt;
        for (int page = first; page <= last; ++page)
            pages.push_back(page);
    }
    std::ranges::sort(pages);
    pages.erase(std::ranges::unique(pages).begin(), pages.end());
    return pages;
}

// A key is what the header's "다시생성" makes: the first 18 characters of a GUID, sealed.
QString ObtainKey(const QString& path) {
    QFile file(path);
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly))
            throw Error(QStringLiteral("Cannot read the key file %1: %2").arg(path, file.errorString()));
        const QString key = QString::fromUtf8(file.read(4096)).trimmed();
        static const QRegularExpression guidStart(
            QStringLiteral("^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}$"));
        bool valid = false;
        try {
            valid = guidStart.match(commons::DecryptText(key, commons::AuthKeyPhrase())).hasMatch();
        } catch (const Error&) {
        }
        if (!valid)
            throw Error(
                QStringLiteral("The key file %1 does not hold one valid authentication key.").arg(path));
        return key;
    }
    const std::optional<QString> guid = platform::CreateGuidText();
    const QString key = guid ? commons::EncryptText(guid->mid(1, 18), commons::AuthKeyPhrase()) : QString();
    if (key.isEmpty())
        throw Error(QStringLiteral("Cannot make an authentication key."));
    // Owner-only before a byte of the key is in it.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        file.write(key.toLatin1() + '\n') < 0 || !file.flush())
        throw Error(QStringLiteral("Cannot write the key file %1: %2").arg(path, file.errorString()));
    return key;
}

int RunHeadless(const HeadlessOptions& options) {
    const QDateTime started = QDateTime::currentDateTimeUtc();
    QElapsedTimer clock;
    clock.start();
    std::unique_ptr<EventStream> events;
    QString key;
    try {
        key = ObtainKey(options.keyFile);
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

    const std::vector<PageOutcome> outcomes = HeadlessRun(options, window, *events).run();
    const bool allPassed = std::ranges::none_of(
        outcomes, [](const PageOutcome& o) { return o.status == PageOutcome::Status::failed; });
    int exitCode = static_cast<int>(allPassed ? HeadlessExit::passed : HeadlessExit::pageFailed);

    try {
        const bool fullPass = std::ranges::all_of(
            outcomes, [](const PageOutcome& o) { return o.status == PageOutcome::Status::passed; });
        if (!options.resultFile.isEmpty() && fullPass) {
            // The report page's own button writes it, exactly as for the operator.
            WizardDriver driver(window);
            window.setSaveFileChooser(
                [&](const QString&) { return QFileInfo(options.resultFile).absoluteFilePath(); });
            // Error boxes of the pages before (a reopening tried again) are not the save's.
            const qsizetype before = errors.size();
            driver.click(QStringLiteral("btnSaveResult"));
            if (errors.size() > before)
                throw Error(errors.last());
        } else if (!options.resultFile.isEmpty() && !options.quiet) {
            PrintError(
                QStringLiteral("결과 파일을 쓰지 않았습니다: 모든 단계를 통과한 실행만 결과를 만듭니다."));
        }
        const QDateTime ended = QDateTime::currentDateTimeUtc();
        if (!options.junitFile.isEmpty())
            WriteFile(options.junitFile,
                      JUnitXml(outcomes, started, clock.elapsed(), window.relayServer().port()));
        if (!options.reportFile.isEmpty())
            WriteFile(options.reportFile, JsonReport(outcomes, started, ended, exitCode, window));
    } catch (const Error& error) {
        PrintError(error.message());
        exitCode = static_cast<int>(HeadlessExit::usage);
    }
    events->write(QStringLiteral("runEnded"), {{QStringLiteral("exitCode"), exitCode}});
    return exitCode;
}

} // namespace vantrel
