// The unattended run as a partner's CI runs it: the program and the reference partner as two
// processes over loopback, the partner following the program's event stream.

#include <optional>

#ifndef Q_OS_WIN
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "Commons/PassPhrases.h"
#include "peer/RelayPeer.h"
#include "platform/CodePage.h"
#include "platform/Error.h"
#include "platform/Socket.h"
#include "relay/RelayServer.h"
#include "tests/support/WindowHarness.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestPaths.h"

using namespace vantrel;

namespace {

constexpr int RunDeadlineMs = 240000;

QString Program() {
    return test::ProgramPath();
}

QString Partner() {
    return test::PartnerPath();
}

QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Both processes get a settings folder of their own: the port the program publishes never reaches
// the real one, nor another test's.
QProcessEnvironment IsolatedEnvironment(const QString& configHome) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return environment;
}

struct RunOutput {
    int exitCode = -1;
    QByteArray errors;        // the program's standard error
    QByteArray partnerOutput; // the partner's standard output
    int partnerExitCode = -1;
};

class HeadlessRun : public testing::Test {
protected:
    QTemporaryDir folder;
    QString keyFile = folder.filePath(QStringLiteral("relay.key"));
    QString junit = folder.filePath(QStringLiteral("junit.xml"));
    QString report = folder.filePath(QStringLiteral("report.json"));
    QString result = folder.filePath(QStringLiteral("TestResult.dat"));
    QString events = folder.filePath(QStringLiteral("events.jsonl"));

    QStringList programArguments(const QStringList& extra) const {
        return QStringList{QStringLiteral("--headless"),
                           QStringLiteral("--key-file"),
                           keyFile,
                           QStringLiteral("--port"),
                           QStringLiteral("0"),
                           QStringLiteral("--sample-data"),
                           test::SampleDataFolder()} +
               extra;
    }

    // The program writes its events to standard output, which is the partner's standard input; a copy
    // of the stream is kept by the partner's own report of what it did.
    RunOutput run(const QStringList& programExtra, const QStringList& partnerExtra) {
        const QProcessEnvironment environment =
            IsolatedEnvironment(folder.filePath(QStringLiteral("config")));
        QProcess program;
        QProcess partner;
        program.setProcessEnvironment(environment);
        partner.setProcessEnvironment(environment);
        program.setStandardOutputProcess(&partner);
        program.start(
            Program(),
            programArguments(QStringList{QStringLiteral("--events"), QStringLiteral("-")} + programExtra));
        // The key file exists once the program has started its listener; the partner reads it then.
        EXPECT_TRUE(program.waitForStarted(30000));
        EXPECT_TRUE(
            test::WaitFor([&] { return QFile::exists(keyFile) || program.state() == QProcess::NotRunning; },
                          std::chrono::seconds(60)));
        partner.start(Partner(), QStringList{QStringLiteral("--key-file"), keyFile,
                                             QStringLiteral("--events"), QStringLiteral("-")} +
                                     partnerExtra);
        EXPECT_TRUE(partner.waitForStarted(30000));
        RunOutput output;
        EXPECT_TRUE(program.waitForFinished(RunDeadlineMs)) << "the run did not end";
        EXPECT_TRUE(partner.waitForFinished(60000)) << "the partner did not end";
        output.exitCode = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
        output.errors = program.readAllStandardError();
        output.partnerOutput = partner.readAllStandardOutput() + partner.readAllStandardError();
        output.partnerExitCode = partner.exitCode();
        return output;
    }

    // A run that ends before any partner is needed.
    RunOutput runAlone(const QStringList& arguments) {
        QProcess program;
        program.setProcessEnvironment(IsolatedEnvironment(folder.filePath(QStringLiteral("config"))));
        program.start(Program(), arguments);
        RunOutput output;
        EXPECT_TRUE(program.waitForFinished(RunDeadlineMs));
        output.exitCode = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
        output.errors = program.readAllStandardError();
        return output;
    }

    QJsonObject reportObject() const { return QJsonDocument::fromJson(ReadAll(report)).object(); }

    QJsonObject reportPage(int page) const {
        for (const QJsonValue& value : reportObject().value(QStringLiteral("pages")).toArray()) {
            if (value.toObject().value(QStringLiteral("page")).toInt() == page)
                return value.toObject();
        }
        return {};
    }
};

// What a JUnit reader takes: one testsuite with its counts and time, one testcase per page with a
// class name, a name and a time, and at most one failure or skipped each, with a message.
struct JUnitSummary {
    int tests = 0;
    int failures = 0;
    int skipped = 0;
    QStringList failedCases;
    QStringList erroredCases; // interrupted
    QStringList failureMessages;
    QMap<QString, QString> properties;
    QString problem; // empty when the structure is as readers take it
};

JUnitSummary ReadJUnit(const QByteArray& xml) {
    JUnitSummary summary;
    QXmlStreamReader reader(xml);
    const auto fail = [&](const QString& why) {
        if (summary.problem.isEmpty())
            summary.problem = why;
    };
    const auto number = [&](const QXmlStreamAttributes& attributes, const char* name) {
        bool ok = false;
        const double value = attributes.value(QLatin1StringView(name)).toDouble(&ok);
        if (!ok || value < 0)
            fail(QStringLiteral("attribute %1 is no number").arg(QLatin1StringView(name)));
        return value;
    };
    if (!reader.readNextStartElement() || reader.name() != u"testsuite")
        return fail(QStringLiteral("the root is no testsuite")), summary;
    const QXmlStreamAttributes suite = reader.attributes();
    for (const char* name : {"tests", "failures", "errors", "skipped", "time"})
        number(suite, name);
    if (suite.value(QLatin1StringView("name")).isEmpty() ||
        suite.value(QLatin1StringView("timestamp")).isEmpty())
        fail(QStringLiteral("the testsuite has no name or timestamp"));
    int cases = 0;
    int failures = 0;
    int errors = 0;
    int skipped = 0;
    while (reader.readNextStartElement()) {
        if (reader.name() == u"properties") {
            while (reader.readNextStartElement()) {
                const QXmlStreamAttributes property = reader.attributes();
                summary.properties.insert(property.value(QLatin1StringView("name")).toString(),
                                          property.value(QLatin1StringView("value")).toString());
                reader.skipCurrentElement();
            }
            continue;
        }
        if (reader.name() != u"testcase") {
            fail(QStringLiteral("unexpected element %1").arg(reader.name()));
            reader.skipCurrentElement();
            continue;
        }
        ++cases;
        const QXmlStreamAttributes testcase = reader.attributes();
        number(testcase, "time");
        if (testcase.value(QLatin1StringView("name")).isEmpty() ||
            testcase.value(QLatin1StringView("classname")).isEmpty())
            fail(QStringLiteral("a testcase has no name or classname"));
        int outcomes = 0;
        while (reader.readNextStartElement()) {
            if (reader.name() == u"failure") {
                ++failures;
                ++outcomes;
                summary.failedCases << testcase.value(QLatin1StringView("name")).toString();
                summary.failureMessages << reader.attributes().value(QLatin1StringView("message")).toString();
                if (reader.attributes().value(QLatin1StringView("message")).isEmpty())
                    fail(QStringLiteral("a failure has no message"));
            } else if (reader.name() == u"error") {
                ++errors;
                ++outcomes;
                summary.erroredCases << testcase.value(QLatin1StringView("name")).toString();
            } else if (reader.name() == u"skipped") {
                ++skipped;
                ++outcomes;
            } else if (reader.name() != u"system-out") {
                fail(QStringLiteral("unexpected element %1 in a testcase").arg(reader.name()));
            }
            reader.skipCurrentElement();
        }
        if (outcomes > 1)
            fail(QStringLiteral("a testcase with more than one outcome"));
    }
    if (reader.hasError())
        fail(reader.errorString());
    summary.tests = cases;
    summary.failures = failures;
    summary.skipped = skipped;
    if (suite.value(QLatin1StringView("tests")).toInt() != cases ||
        suite.value(QLatin1StringView("failures")).toInt() != failures ||
        suite.value(QLatin1StringView("errors")).toInt() != errors ||
        suite.value(QLatin1StringView("skipped")).toInt() != skipped)
        fail(QStringLiteral("the testsuite's counts differ from its testcases"));
    return summary;
}

// The secrets a run holds that its files and outputs must not: the key, and the pass phrases.
void ExpectNoSecret(const QByteArray& text, const QString& key, const char* where) {
    for (const QString& secret :
         {key, commons::AuthKeyPhrase(), commons::RelayPhrasePrefix() + commons::RelayPhraseWord()}) {
        if (!secret.isEmpty()) {
            EXPECT_FALSE(text.contains(secret.toUtf8())) << where;
        }
    }
}

TEST_F(HeadlessRun, GoodPartnerPassesEveryPageAndGetsTheResultTheWindowSaves) {
    const RunOutput output =
        run({QStringLiteral("--junit"), junit, QStringLiteral("--report"), report, QStringLiteral("--result"),
             result, QStringLiteral("--page-timeout"), QStringLiteral("60")},
            {});
    ASSERT_EQ(output.exitCode, 0) << output.errors.toStdString() << output.partnerOutput.toStdString();
    EXPECT_EQ(output.partnerExitCode, 0);

    const JUnitSummary junitSummary = ReadJUnit(ReadAll(junit));
    EXPECT_TRUE(junitSummary.problem.isEmpty()) << junitSummary.problem.toStdString();
    EXPECT_EQ(junitSummary.tests, 9);
    EXPECT_EQ(junitSummary.failures, 0);
    EXPECT_EQ(junitSummary.skipped, 0);

    // Progress: one line as each page starts and one as it ends.
    const QString errors = QString::fromUtf8(output.errors);
    for (int page = 1; page <= 9; ++page)
        EXPECT_TRUE(errors.contains(
            QRegularExpression(QStringLiteral("\\[%1/9\\] .* … 통과 \\(\\d+\\.\\d+ s\\)").arg(page))))
            << errors.toStdString();

    const QJsonObject json = reportObject();
    const QJsonArray pages = json.value(QStringLiteral("pages")).toArray();
    ASSERT_EQ(pages.size(), 9);
    for (const QJsonValue& page : pages)
        EXPECT_EQ(page.toObject().value(QStringLiteral("status")).toString(), QStringLiteral("passed"));
    // The operator's three boxes were ticked from the link, and the report says so.
    EXPECT_EQ(reportPage(2).value(QStringLiteral("inferred")).toArray().size(), 3);
    EXPECT_FALSE(json.value(QStringLiteral("linkLog")).toArray().isEmpty());
    // Every row of the link log is in exactly one page's system-out, those logged between pages too.
    qsizetype rowsInJUnit = 0;
    static const QRegularExpression rowCount(QStringLiteral("# 연결 로그: (\\d+)행"));
    for (auto it = rowCount.globalMatch(QString::fromUtf8(ReadAll(junit))); it.hasNext();)
        rowsInJUnit += it.next().captured(1).toInt();
    EXPECT_EQ(rowsInJUnit, json.value(QStringLiteral("linkLog")).toArray().size());

    // The build that passed, as this machine found it behind the connection: one, however often it
    // reconnected, under the name it gave itself.
    const QJsonArray programs = json.value(QStringLiteral("certifiedPrograms")).toArray();
    ASSERT_EQ(programs.size(), 1) << QJsonDocument(programs).toJson().toStdString();
    const QJsonObject program = programs.first().toObject();
    EXPECT_EQ(program.value(QStringLiteral("reportedExeFileName")).toString(),
              QFileInfo(Partner()).fileName());
    EXPECT_FALSE(program.contains(QStringLiteral("nameMismatch")));
    if (program.contains(QStringLiteral("path"))) {
        EXPECT_EQ(QFileInfo(program.value(QStringLiteral("path")).toString()).canonicalFilePath(),
                  QFileInfo(Partner()).canonicalFilePath());
        EXPECT_EQ(program.value(QStringLiteral("sha256")).toString(),
                  QString::fromLatin1(
                      QCryptographicHash::hash(ReadAll(Partner()), QCryptographicHash::Sha256).toHex()));
    } else {
        // Wine's socket table names no owner: the reports say why instead.
        EXPECT_FALSE(program.value(QStringLiteral("unknown")).toString().isEmpty());
    }
    for (const QString& fact : program.keys())
        EXPECT_EQ(junitSummary.properties.value(QStringLiteral("certifiedProgram.1.") + fact),
                  program.value(fact).toString())
            << fact.toStdString();

    // The same bytes the report page's button writes, with the figure this run measured.
    const QString figure = json.value(QStringLiteral("reconnectSeconds")).toString();
    ASSERT_TRUE(QRegularExpression(QStringLiteral("^\\d+\\.\\d\\d$")).match(figure).hasMatch())
        << figure.toStdString();
    // In the ANSI code page where it holds the Hangul (a Korean one), else UTF-8 with its mark.
    const QString line = test::ExpectedResultLine(figure) + QStringLiteral("\r\n");
    EXPECT_EQ(ReadAll(result), test::ExpectedResultBytes(line));

    const QString key = QString::fromLatin1(ReadAll(keyFile)).trimmed();
    ASSERT_FALSE(key.isEmpty());
    ExpectNoSecret(ReadAll(junit), key, "JUnit");
    ExpectNoSecret(ReadAll(report), key, "report");
    ExpectNoSecret(output.errors, key, "standard error");
    ExpectNoSecret(output.partnerOutput, key, "the partner's output");
}

struct FaultCase {
    const char* name;
    const char* fault;
    const char* pages;
    int failedPage;
    const char* verdict;         // a pattern the failed page's verdict matches
    int pageTimeoutSeconds = 60; // the faults that are seen fail their page at once; the rest wait this long
};

class HeadlessFault : public HeadlessRun, public testing::WithParamInterface<FaultCase> {};

TEST_P(HeadlessFault, FailsTheRightPageWithItsVerdict) {
    const FaultCase& fault = GetParam();
    const QString pages = QString::fromLatin1(fault.pages);
    // A run of every page may ask for the result file, which a failed page keeps from being written.
    const bool everyPage = pages == QStringLiteral("1-9");
    QStringList options{QStringLiteral("--junit"),        junit,
                        QStringLiteral("--report"),       report,
                        QStringLiteral("--pages"),        pages,
                        QStringLiteral("--page-timeout"), QString::number(fault.pageTimeoutSeconds)};
    if (everyPage)
        options << QStringLiteral("--result") << result;
    const RunOutput output = run(options, {QStringLiteral("--fault"), QString::fromLatin1(fault.fault)});
    EXPECT_EQ(output.exitCode, 1) << output.errors.toStdString() << output.partnerOutput.toStdString();
    EXPECT_FALSE(QFile::exists(result));

    const QJsonObject page = reportPage(fault.failedPage);
    EXPECT_EQ(page.value(QStringLiteral("status")).toString(), QStringLiteral("failed"));
    const QString verdict = page.value(QStringLiteral("verdict")).toString();
    EXPECT_TRUE(QRegularExpression(QString::fromUtf8(fault.verdict)).match(verdict).hasMatch())
        << verdict.toStdString();

    const JUnitSummary junitSummary = ReadJUnit(ReadAll(junit));
    EXPECT_TRUE(junitSummary.problem.isEmpty()) << junitSummary.problem.toStdString();
    ASSERT_FALSE(junitSummary.failedCases.isEmpty());
    EXPECT_TRUE(junitSummary.failedCases.first().startsWith(QString::number(fault.failedPage) + u' '));
    EXPECT_EQ(junitSummary.failureMessages.first(), verdict);
}

INSTANTIATE_TEST_SUITE_P(
    Headless, HeadlessFault,
    testing::Values(
        FaultCase{"AcceptDuplicate", "accept-duplicate", "1-9", 5,
                  "중복 주문 .+을\\(를\\) 다시 수락\\(true\\)"},
        FaultCase{"SlowReconnect", "slow-reconnect", "1-3", 3, "재접속에 [5-9]\\.\\d\\d초가 걸렸습니다"},
        FaultCase{"NeverComplete", "never-complete", "1,4", 4,
                  "^12초 안에 끝나지 않았습니다\\. .*완료처리를 기다리는 중", 12},
        FaultCase{"WrongKey", "wrong-key", "1", 1, "인증 키가 상단의 인증 키와 일치하지 않습니다"},
        // 10 s ahead, stamped in whole seconds, less the time the line took to arrive: under Wine on a
        // busy machine that has passed 0.1 s. Anything over the 5 s allowed is refused.
        FaultCase{"ClockOff", "clock-off", "1", 1, "시각이 이 컴퓨터보다 ([5-9]|10)\\.\\d초 빠릅니다"},
        FaultCase{"UnknownOrder", "unknown-order", "1,4", 4, "보내지 않은 주문 .+에 대한 응답이 왔습니다"},
        FaultCase{"BadStatus", "bad-status", "1,4", 4, "메시지 때문에 연결을 끊었습니다"},
        FaultCase{"LongLine", "long-line", "1,4", 4, "메시지 때문에 연결을 끊었습니다: .*16384"}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

struct UsageCase {
    const char* name;
    QStringList arguments;  // after --headless, where the case has it
    QByteArray keyFileText; // written to the key file first, when not empty
};

class HeadlessUsage : public HeadlessRun, public testing::WithParamInterface<UsageCase> {};

TEST_P(HeadlessUsage, EndsWithCodeTwoAndOneLine) {
    const UsageCase& usage = GetParam();
    if (!usage.keyFileText.isEmpty()) {
        QFile file(keyFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(usage.keyFileText);
    }
    QStringList arguments = usage.arguments;
    if (arguments.contains(QStringLiteral("FIFO"))) {
#ifdef _WIN32
        GTEST_SKIP() << "no FIFOs";
#else
        ASSERT_EQ(::mkfifo(QFile::encodeName(keyFile).constData(), 0600), 0);
        arguments.replaceInStrings(QStringLiteral("FIFO"), keyFile);
#endif
    }
    arguments.replaceInStrings(QStringLiteral("KEY"), keyFile);
    arguments.replaceInStrings(QStringLiteral("FOLDER"), folder.path());
    const RunOutput output = runAlone(arguments);
    EXPECT_EQ(output.exitCode, 2);
    const QByteArray errors = output.errors.trimmed();
    EXPECT_FALSE(errors.isEmpty());
    EXPECT_FALSE(errors.contains('\n')) << errors.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Headless, HeadlessUsage,
    testing::Values(
        UsageCase{"UnknownOption", {QStringLiteral("--headless"), QStringLiteral("--frobnicate")}, {}},
        UsageCase{"NoKeyFile", {QStringLiteral("--headless")}, {}},
        UsageCase{"PageOutOfRange",
                  {QStringLiteral("--headless"), QStringLiteral("--key-file"), QStringLiteral("KEY"),
                   QStringLiteral("--pages"), QStringLiteral("0-3")},
                  {}},
        UsageCase{"TimeoutNoNumber",
                  {QStringLiteral("--headless"), QStringLiteral("--key-file"), QStringLiteral("KEY"),
                   QStringLiteral("--page-timeout"), QStringLiteral("soon")},
                  {}},
        UsageCase{"ResultFromSomePages",
                  {QStringLiteral("--headless"), QStringLiteral("--key-file"), QStringLiteral("KEY"),
                   QStringLiteral("--pages"), QStringLiteral("1-4"), QStringLiteral("--result"),
                   QStringLiteral("r.dat")},
                  {}},
        UsageCase{"RunOptionWithoutHeadless", {QStringLiteral("--junit"), QStringLiteral("j.xml")}, {}},
        UsageCase{"BadKeyFile",
                  {QStringLiteral("--headless"), QStringLiteral("--key-file"), QStringLiteral("KEY"),
                   QStringLiteral("--port"), QStringLiteral("0")},
                  "this is no key\n"},
        // Refused before any wait: a FIFO would otherwise hold the start until some writer came.
        UsageCase{"KeyPathIsAFifo",
                  {QStringLiteral("--headless"), QStringLiteral("--key-file"), QStringLiteral("FIFO"),
                   QStringLiteral("--port"), QStringLiteral("0")},
                  {}},
        UsageCase{"KeyPathIsAFolder",
                  {QStringLiteral("--headless"), QStringLiteral("--key-file"), QStringLiteral("FOLDER"),
                   QStringLiteral("--port"), QStringLiteral("0")},
                  {}},
        UsageCase{"NoSampleData",
                  {QStringLiteral("--headless"), QStringLiteral("--key-file"), QStringLiteral("KEY"),
                   QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--sample-data"),
                   QStringLiteral("/nonexistent-folder")},
                  {}}),
    [](const testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

// A CI script's reader may end early; the run still ends with its own code and says why the page
// failed, rather than being ended by a broken pipe.
TEST_F(HeadlessRun, EventsReaderThatLeftDoesNotEndTheRun) {
    QProcess program;
    QProcess reader; // ends at once on its bad option, reading nothing
    program.setProcessEnvironment(IsolatedEnvironment(folder.filePath(QStringLiteral("config"))));
    program.setStandardOutputProcess(&reader);
    program.start(Program(), programArguments({QStringLiteral("--events"), QStringLiteral("-"),
                                               QStringLiteral("--pages"), QStringLiteral("1"),
                                               QStringLiteral("--page-timeout"), QStringLiteral("2")}));
    reader.start(Partner(), {QStringLiteral("--no-such-option")});
    ASSERT_TRUE(reader.waitForFinished(60000));
    ASSERT_TRUE(program.waitForFinished(RunDeadlineMs));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 1);
    EXPECT_TRUE(program.readAllStandardError().contains("[1/9]"));
}

// Another program on the relay port leaves while the partner is signed in on page 4: its end forgets
// the sign key, so the page cannot go on, but the verdict says why without blaming the partner, and
// the pages after it are not skipped as if the partner had gone. The test is the partner here, so
// the stray leaves exactly between the order and the partner's answer.
TEST_F(HeadlessRun, StrayConnectionIsNotThePartnersFault) {
    QProcess program;
    program.setProcessEnvironment(IsolatedEnvironment(folder.filePath(QStringLiteral("config"))));
    program.start(Program(), programArguments({QStringLiteral("--events"), events, QStringLiteral("--report"),
                                               report, QStringLiteral("--junit"), junit,
                                               QStringLiteral("--pages"), QStringLiteral("4,5"),
                                               QStringLiteral("--page-timeout"), QStringLiteral("10")}));
    ASSERT_TRUE(program.waitForStarted(30000));
    std::optional<quint16> port;
    ASSERT_TRUE(test::WaitFor(
        [&] {
            for (const QByteArray& line : ReadAll(events).split('\n')) {
                const QJsonObject event = QJsonDocument::fromJson(line).object();
                if (event.value(QStringLiteral("event")).toString() == QStringLiteral("runStarted"))
                    port = static_cast<quint16>(event.value(QStringLiteral("port")).toInt());
            }
            return port.has_value() || program.state() == QProcess::NotRunning;
        },
        std::chrono::seconds(60)));
    ASSERT_TRUE(port.has_value()) << program.readAllStandardError().toStdString();

    peer::RelayPeer partner;
    partner.connect(*port);
    partner.sendHandshake(peer::HandshakeRequest{QString::fromLatin1(ReadAll(keyFile)).trimmed()});
    const std::optional<peer::Incoming> accepted = partner.waitReply(std::chrono::seconds(60));
    ASSERT_TRUE(accepted.has_value());
    ASSERT_EQ(accepted->rspCode(), QStringLiteral("200"));
    const std::optional<peer::Incoming> order = partner.waitPush(std::chrono::seconds(60));
    ASSERT_TRUE(order.has_value());
    {
        peer::RelayPeer stray;
        stray.connect(*port);
        stray.sendLine("GET / HTTP/1.1");
        ASSERT_TRUE(stray.waitClosedByServer(std::chrono::seconds(60)));
    }
    // Sealed under the key it was given, which the relay no longer holds.
    partner.sendNewDeliveryVerdict(order->dataText(u"orderNo"), true);

    ASSERT_TRUE(program.waitForFinished(RunDeadlineMs));
    EXPECT_EQ(program.exitCode(), 1) << program.readAllStandardError().toStdString();

    const QJsonObject newOrder = reportPage(4);
    EXPECT_EQ(newOrder.value(QStringLiteral("status")).toString(), QStringLiteral("failed"));
    const QString verdict = newOrder.value(QStringLiteral("verdict")).toString();
    EXPECT_TRUE(QRegularExpression(
                    QStringLiteral("^인증하지 않은 다른 연결\\(#\\d+\\)이 끊어져 서명 키가 지워졌습니다\\. "
                                   "파트너의 잘못은 아니지만"))
                    .match(verdict)
                    .hasMatch())
        << verdict.toStdString();
    const QJsonObject duplicated = reportPage(5);
    EXPECT_EQ(duplicated.value(QStringLiteral("status")).toString(), QStringLiteral("skipped"));
    EXPECT_EQ(duplicated.value(QStringLiteral("verdict")).toString().toStdString(),
              "다른 연결이 끊어져 서명 키가 지워진 뒤 파트너가 다시 인증하지 않아 건너뛰었습니다.");

    const JUnitSummary junitSummary = ReadJUnit(ReadAll(junit));
    EXPECT_TRUE(junitSummary.problem.isEmpty()) << junitSummary.problem.toStdString();
    EXPECT_EQ(junitSummary.failureMessages, QStringList{verdict});
}

TEST_F(HeadlessRun, TakenPortEndsWithCodeTwoAndOneLine) {
    QObject context;
    relay::QtUiPoster poster(&context);
    relay::RelayServer holder(poster);
    holder.setPortRange(relay::SystemPickedPort);
    holder.OpenOnFirstFreePort();
    const RunOutput output = runAlone({QStringLiteral("--headless"), QStringLiteral("--key-file"), keyFile,
                                       QStringLiteral("--port"), QString::number(holder.port())});
    EXPECT_EQ(output.exitCode, 2);
    EXPECT_FALSE(output.errors.trimmed().isEmpty());
    EXPECT_FALSE(output.errors.trimmed().contains('\n')) << output.errors.toStdString();
    holder.close();
}

// ---- Evidence that holds whatever the partner sends ----

// The event stream as written so far, one object per complete line.
QList<QJsonObject> EventLines(const QString& path) {
    QList<QJsonObject> events;
    for (const QByteArray& line : ReadAll(path).split('\n')) {
        if (!line.isEmpty())
            events << QJsonDocument::fromJson(line).object();
    }
    return events;
}

std::optional<QJsonObject> WaitForEvent(const QString& path, const QString& name, int page = 0,
                                        std::chrono::seconds deadline = std::chrono::seconds(120)) {
    std::optional<QJsonObject> found;
    test::WaitFor(
        [&] {
            for (const QJsonObject& event : EventLines(path)) {
                if (event.value(QStringLiteral("event")).toString() == name &&
                    (page == 0 || event.value(QStringLiteral("page")).toInt() == page))
                    found = event;
            }
            return found.has_value();
        },
        deadline);
    return found;
}

#ifndef Q_OS_WIN
// What the file's own readers say of it: xmllint for the JUnit file, jq for JSON and JSON Lines.
// Empty when the reader takes it.
QString ReaderComplaint(const QStringList& command, const QString& file) {
    const QString tool = QStandardPaths::findExecutable(command.first());
    if (tool.isEmpty())
        return QStringLiteral("%1 is not installed (the test command installs it)").arg(command.first());
    QProcess reader;
    reader.setProcessChannelMode(QProcess::MergedChannels);
    reader.start(tool, command.mid(1) << file);
    if (!reader.waitForFinished(60000) || reader.exitStatus() != QProcess::NormalExit ||
        reader.exitCode() != 0)
        return QStringLiteral("%1: %2").arg(command.first(), QString::fromUtf8(reader.readAll()));
    return {};
}
#endif

// A sign key's GUID, the way a partner might echo it: no braces, lower case.
QString BareLowerCase(const QString& signKey) {
    return signKey.mid(1, signKey.size() - 2).toLower();
}

// No key of the run, whatever its braces and case, and no character that could recolour a terminal,
// forge a line or break a reader. In JSON (`json`) the partner's own decoded message may hold any
// character its string escapes stand for, as a JSON reader takes them.
void ExpectSafe(const QByteArray& bytes, const QStringList& secrets, const char* where, bool json = false) {
    const QString text = QString::fromUtf8(bytes);
    for (const QString& secret : secrets) {
        EXPECT_FALSE(text.contains(secret, Qt::CaseInsensitive))
            << where << " shows " << secret.toStdString();
        EXPECT_FALSE(text.contains(BareLowerCase(secret), Qt::CaseInsensitive))
            << where << " shows " << secret.toStdString();
    }
    // A text stream on Windows ends its own lines with CR LF; only a CR of the partner's is a fault.
    QByteArray lines = bytes;
    lines.replace("\r\n", "\n");
    for (const char* raw : {"\x1b", "\x07", "\r", "\xED\xA0\x80"})
        EXPECT_FALSE(lines.contains(raw))
            << where << " holds a raw " << QByteArray(raw).toHex().toStdString();
    if (!json) {
        EXPECT_FALSE(bytes.contains("\xE2\x80\xAE")) << where << " holds a raw U+202E";
    }
    EXPECT_FALSE(QRegularExpression(QStringLiteral("(^|\\n)\\[5/9\\] forged")).match(text).hasMatch())
        << where;
}

// A partner that echoes every key of the run, control characters and an unpaired surrogate in its
// answer's order number: the page fails on it, and every output says so without any of it raw.
TEST_F(HeadlessRun, HostilePartnerTextReachesEveryOutputMaskedAndSafe) {
    QProcess program;
    program.setProcessEnvironment(IsolatedEnvironment(folder.filePath(QStringLiteral("config"))));
    program.start(Program(), programArguments({QStringLiteral("--events"), events, QStringLiteral("--junit"),
                                               junit, QStringLiteral("--report"), report,
                                               QStringLiteral("--pages"), QStringLiteral("1,4"),
                                               QStringLiteral("--page-timeout"), QStringLiteral("60")}));
    const std::optional<QJsonObject> started = WaitForEvent(events, QStringLiteral("runStarted"));
    ASSERT_TRUE(started) << program.readAllStandardError().toStdString();
    const QString key = QString::fromLatin1(ReadAll(keyFile)).trimmed();

    peer::RelayPeer partner;
    partner.connect(static_cast<std::uint16_t>(started->value(QStringLiteral("port")).toInt()));
    QStringList signKeys;
    const auto signIn = [&] {
        partner.sendHandshake(peer::HandshakeRequest(key));
        const std::optional<peer::Incoming> reply = partner.waitReply(std::chrono::seconds(60));
        ASSERT_TRUE(reply && reply->rspCode() == u"200")
            << (reply ? (reply->rspCode() + u' ' + reply->rspMsg()).toStdString() : "no reply");
        signKeys << reply->dataText(u"signKey");
    };
    ASSERT_NO_FATAL_FAILURE(signIn());
    ASSERT_TRUE(partner.waitPush(std::chrono::seconds(120))) << "no order on page 4";
    // Only now a second key replaces the first: a push sealed under a key the partner does not hold
    // yet would be lost to it.
    ASSERT_NO_FATAL_FAILURE(signIn());
    const QString hostile = key + QStringLiteral(" ") + BareLowerCase(signKeys.first()) +
                            QStringLiteral(" ") + signKeys.last() +
                            QStringLiteral("\x1b[31m\x07\r\n[5/9] forged") + QChar(0x202E) +
                            QStringLiteral("X") + QChar(0xD800) + QStringLiteral("Y");
    partner.sendNewDeliveryVerdict(hostile, true);
    partner.sendOrderCompleted(BareLowerCase(signKeys.first()));

    ASSERT_TRUE(program.waitForFinished(RunDeadlineMs));
    EXPECT_EQ(program.exitCode(), 1);
    const QByteArray errors = program.readAllStandardError();
    const QStringList secrets = QStringList{key} + signKeys;
    ExpectSafe(errors, secrets, "standard error");
    ExpectSafe(ReadAll(events), secrets, "events");
    ExpectSafe(ReadAll(junit), secrets, "JUnit");
    ExpectSafe(ReadAll(report), secrets, "report", true);
    ExpectNoSecret(ReadAll(junit), key, "JUnit");

#ifndef Q_OS_WIN // the readers' own tools are the test machine's
    EXPECT_EQ(ReaderComplaint({QStringLiteral("xmllint"), QStringLiteral("--noout")}, junit), QString());
    EXPECT_EQ(ReaderComplaint({QStringLiteral("jq"), QStringLiteral("-e"), QStringLiteral(".pages")}, report),
              QString());
    EXPECT_EQ(ReaderComplaint({QStringLiteral("jq"), QStringLiteral("-c"), QStringLiteral(".")}, events),
              QString());
#endif

    // Masked, not dropped: the reader still sees what the partner sent in place of each key.
    const JUnitSummary summary = ReadJUnit(ReadAll(junit));
    EXPECT_TRUE(summary.problem.isEmpty()) << summary.problem.toStdString();
    ASSERT_EQ(summary.failureMessages.size(), 1);
    const QString verdict = summary.failureMessages.first();
    EXPECT_TRUE(verdict.contains(QStringLiteral("«인증 키»"))) << verdict.toStdString();
    for (const QString& signKey : signKeys)
        EXPECT_TRUE(verdict.contains(commons::MaskSignKey(signKey))) << verdict.toStdString();
    EXPECT_TRUE(verdict.contains(QStringLiteral("\\u001B[31m\\u0007\\u000D\\u000A[5/9] forged\\u202EX") +
                                 QChar(QChar::ReplacementCharacter) + u'Y'))
        << verdict.toStdString();
}

#ifndef Q_OS_WIN

struct StopCase {
    const char* name;
    int signal;
    const char* request;
};

class HeadlessStop : public HeadlessRun, public testing::WithParamInterface<StopCase> {};

// A CI job's time-out, Ctrl+C or a closed terminal mid-run: the pages so far are in the evidence, the
// page that was running is an error, the rest are skipped, and no result is made.
TEST_P(HeadlessStop, EndsWithTheEvidenceSoFar) {
    QProcess program;
    QProcess partner;
    program.setProcessEnvironment(IsolatedEnvironment(folder.filePath(QStringLiteral("config"))));
    partner.setProcessEnvironment(program.processEnvironment());
    program.start(Program(),
                  programArguments({QStringLiteral("--events"), events, QStringLiteral("--junit"), junit,
                                    QStringLiteral("--report"), report, QStringLiteral("--result"), result}));
    ASSERT_TRUE(WaitForEvent(events, QStringLiteral("runStarted")));
    partner.start(Partner(), {QStringLiteral("--key-file"), keyFile, QStringLiteral("--events"), events});
    ASSERT_TRUE(WaitForEvent(events, QStringLiteral("pageStarted"), 4))
        << program.readAllStandardError().toStdString();
    ASSERT_EQ(::kill(static_cast<pid_t>(program.processId()), GetParam().signal), 0);
    ASSERT_TRUE(program.waitForFinished(RunDeadlineMs));
    partner.kill();
    partner.waitForFinished(30000);

    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 4) << program.readAllStandardError().toStdString();
    EXPECT_FALSE(QFile::exists(result));
    const QList<QJsonObject> lines = EventLines(events);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.last().value(QStringLiteral("event")).toString(), QStringLiteral("runEnded"));
    EXPECT_EQ(lines.last().value(QStringLiteral("exitCode")).toInt(), 4);

    const JUnitSummary summary = ReadJUnit(ReadAll(junit));
    EXPECT_TRUE(summary.problem.isEmpty()) << summary.problem.toStdString();
    EXPECT_EQ(summary.tests, 9);
    EXPECT_EQ(summary.failures, 0);
    EXPECT_EQ(summary.erroredCases.size(), 1);
    EXPECT_TRUE(summary.erroredCases.value(0).startsWith(QStringLiteral("4 ")))
        << summary.erroredCases.join(u',').toStdString();
    EXPECT_EQ(summary.skipped, 5);
    EXPECT_EQ(reportObject().value(QStringLiteral("interruptedBy")).toString(),
              QLatin1StringView(GetParam().request));
    EXPECT_EQ(reportObject().value(QStringLiteral("exitCode")).toInt(), 4);
    for (int page = 1; page <= 3; ++page)
        EXPECT_EQ(reportPage(page).value(QStringLiteral("status")).toString(), QStringLiteral("passed"))
            << page;
    EXPECT_EQ(reportPage(4).value(QStringLiteral("status")).toString(), QStringLiteral("interrupted"));
    EXPECT_TRUE(reportPage(4)
                    .value(QStringLiteral("verdict"))
                    .toString()
                    .contains(QLatin1StringView(GetParam().request)));
}

INSTANTIATE_TEST_SUITE_P(Signals, HeadlessStop,
                         testing::Values(StopCase{"Interrupt", SIGINT, "SIGINT"},
                                         StopCase{"Terminate", SIGTERM, "SIGTERM"},
                                         StopCase{"HangUp", SIGHUP, "SIGHUP"}),
                         [](const testing::TestParamInfo<StopCase>& info) {
                             return std::string(info.param.name);
                         });

// The second request is the operator insisting: the program ends at once, as the signal would.
TEST_F(HeadlessRun, SecondStopRequestEndsTheRunAtOnce) {
    QProcess program;
    program.setProcessEnvironment(IsolatedEnvironment(folder.filePath(QStringLiteral("config"))));
    program.start(Program(),
                  programArguments({QStringLiteral("--events"), events, QStringLiteral("--junit"), junit,
                                    QStringLiteral("--page-timeout"), QStringLiteral("120")}));
    ASSERT_TRUE(WaitForEvent(events, QStringLiteral("pageStarted"), 1));
    const auto pid = static_cast<pid_t>(program.processId());
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_TRUE(program.waitForFinished(RunDeadlineMs));
    // Which of the two came second is the system's choice.
    EXPECT_TRUE(program.exitCode() == 128 + SIGINT || program.exitCode() == 128 + SIGTERM)
        << program.exitCode();
    EXPECT_FALSE(QFile::exists(junit));
}

// A reader that never reads: the pipe fills, and the run must still go on, end and write its files.
TEST_F(HeadlessRun, EventReaderThatNeverReadsDoesNotFreezeTheRun) {
    const QString fifo = folder.filePath(QStringLiteral("events.fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // This end reads nothing; first it fills the pipe, so the program's very first event would block.
    const int reader = ::open(QFile::encodeName(fifo).constData(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const QByteArray filler(4096, 'x');
    while (::write(reader, filler.constData(), filler.size()) > 0) {
    }
    const RunOutput output = runAlone(programArguments(
        {QStringLiteral("--events"), fifo, QStringLiteral("--junit"), junit, QStringLiteral("--pages"),
         QStringLiteral("1"), QStringLiteral("--page-timeout"), QStringLiteral("2")}));
    ::close(reader);
    EXPECT_EQ(output.exitCode, 1) << output.errors.toStdString();
    EXPECT_TRUE(output.errors.contains("[1/9]")) << output.errors.toStdString();
    EXPECT_TRUE(output.errors.contains(QFile::encodeName(fifo))) << output.errors.toStdString();
    EXPECT_EQ(ReadJUnit(ReadAll(junit)).failures, 1);
}

#endif

struct UnwritableCase {
    const char* name;
    const char* option;
    const char* what; // as the line on standard error names it
};

class HeadlessUnwritable : public HeadlessRun, public testing::WithParamInterface<UnwritableCase> {};

// Each output is written on its own: one that cannot be written is named, the others are still there,
// and a run that passed does not end as passed.
TEST_P(HeadlessUnwritable, IsNamedAndTheOthersAreWritten) {
    const QString blocked = folder.filePath(QStringLiteral("no-such-folder/out"));
    QMap<QString, QString> files{{QStringLiteral("--junit"), junit}, {QStringLiteral("--report"), report}};
    files[QLatin1StringView(GetParam().option)] = blocked;
    const RunOutput output =
        run({QStringLiteral("--junit"), files.value(QStringLiteral("--junit")), QStringLiteral("--report"),
             files.value(QStringLiteral("--report")), QStringLiteral("--pages"), QStringLiteral("1")},
            {});
    EXPECT_EQ(output.exitCode, 3) << output.errors.toStdString();
    const QString errors = QString::fromUtf8(output.errors);
    EXPECT_TRUE(
        errors.contains(QStringLiteral("Cannot write the %1").arg(QLatin1StringView(GetParam().what))))
        << errors.toStdString();
    EXPECT_TRUE(errors.contains(QStringLiteral("no-such-folder"))) << errors.toStdString();
    for (const QString& path : files) {
        if (path != blocked) {
            EXPECT_TRUE(QFile::exists(path)) << path.toStdString();
        }
    }
    if (files.value(QStringLiteral("--report")) == report) {
        EXPECT_EQ(reportObject().value(QStringLiteral("exitCode")).toInt(), 3);
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, HeadlessUnwritable,
                         testing::Values(UnwritableCase{"JUnit", "--junit", "JUnit file"},
                                         UnwritableCase{"Report", "--report", "report"}),
                         [](const testing::TestParamInfo<UnwritableCase>& info) {
                             return std::string(info.param.name);
                         });

// Another program takes the port while the listener is closed for the reconnection test: the page
// keeps trying to reopen it, and fails saying that it could not, not that the partner stayed away.
TEST_F(HeadlessRun, PortTakenWhileTheListenerIsClosedFailsTheReconnectionPageNamingTheReopening) {
    platform::ListenOptions listen; // a port the system picks, free again once the probe is gone
    std::optional<platform::TcpListener> probe{listen};
    listen.port = probe->port();
    probe.reset();
    const std::uint16_t port = listen.port;
    const QProcessEnvironment environment = IsolatedEnvironment(folder.filePath(QStringLiteral("config")));
    QProcess program;
    QProcess partner;
    program.setProcessEnvironment(environment);
    partner.setProcessEnvironment(environment);
    QStringList arguments =
        programArguments({QStringLiteral("--events"), events, QStringLiteral("--junit"), junit,
                          QStringLiteral("--report"), report, QStringLiteral("--pages"),
                          QStringLiteral("1-3"), QStringLiteral("--page-timeout"), QStringLiteral("15")});
    arguments[arguments.indexOf(QStringLiteral("--port")) + 1] = QString::number(port);
    program.start(Program(), arguments);
    ASSERT_TRUE(program.waitForStarted(30000));
    ASSERT_TRUE(
        test::WaitFor([&] { return QFile::exists(keyFile) || program.state() == QProcess::NotRunning; },
                      std::chrono::seconds(60)));
    partner.start(Partner(), {QStringLiteral("--key-file"), keyFile, QStringLiteral("--events"), events});
    ASSERT_TRUE(partner.waitForStarted(30000));

    // The callback page closes the listener; the reconnection page reopens it 2 to 6 s after entry.
    // Address reuse lets the squatter bind over the connections that the close left lingering. It
    // never accepts: room for every try of the partner keeps its connecting from hanging.
    listen.claim = platform::PortClaim::Shared;
    listen.backlog = 64;
    std::optional<platform::TcpListener> squatter;
    const bool taken = test::WaitFor(
        [&] {
            if (!ReadAll(events).contains("\"listenerClosed\""))
                return program.state() == QProcess::NotRunning;
            try {
                squatter.emplace(listen);
            } catch (const Error&) {
            }
            return squatter.has_value();
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(taken && squatter) << program.readAllStandardError().toStdString();

    EXPECT_TRUE(program.waitForFinished(RunDeadlineMs)) << "the run did not end";
    EXPECT_EQ(program.exitCode(), 1) << program.readAllStandardError().toStdString();
    EXPECT_TRUE(partner.waitForFinished(60000)) << "the partner did not end";
    if (partner.state() != QProcess::NotRunning) {
        partner.kill();
        partner.waitForFinished();
    }
    squatter.reset();

    const QJsonObject page = reportPage(3);
    EXPECT_EQ(page.value(QStringLiteral("status")).toString(), QStringLiteral("failed"));
    const QString verdict = page.value(QStringLiteral("verdict")).toString();
    EXPECT_TRUE(verdict.startsWith(QStringLiteral("리스너를 포트 %1에서 다시 열지 못해").arg(port)))
        << verdict.toStdString();
    const JUnitSummary junitSummary = ReadJUnit(ReadAll(junit));
    EXPECT_EQ(junitSummary.failedCases.size(), 1);
    EXPECT_EQ(junitSummary.failureMessages.value(0), verdict);
}

} // namespace
