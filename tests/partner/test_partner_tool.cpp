#include <chrono>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#endif

#include "BuildInfo.h"
#include "peer/PartnerFaults.h"
#include "platform/SettingsStore.h"
#include "tests/partner/RelaySide.h"
#include "tests/support/TestSupport.h"
#include "tools/vantrel-partner/EventStream.h"
#include "tools/vantrel-partner/PartnerConsole.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using partnertool::ReadEventLine;
using partnertool::StreamStep;
using relay::LinkEventKind;
using test::Reaction;
using test::WaitFor;

constexpr auto Deadline = 30s;

const QString Order1 = QStringLiteral("T001");

TEST(EventStream, LinesBecomeTheStepsThePartnerTakes) {
    using Kind = StreamStep::Kind;
    struct Case {
        const char* line;
        Kind kind;
        std::uint16_t port = 0;
        const char* orderNo = "";
        int exitCode = 0;
    };
    const Case cases[] = {
        {R"({"event":"runStarted","time":"2026-12-13T07:45:01.123Z","port":8021,"version":"0.1.0","pages":[1,9]})",
         Kind::Start, 8021},
        {R"({"event":"runStarted","port":0})", Kind::Unreadable},
        {R"({"event":"runStarted","port":65536})", Kind::Unreadable},
        {R"({"event":"runStarted","port":"8021"})", Kind::Unreadable},
        {R"({"event":"runStarted"})", Kind::Unreadable},
        {R"({"event":"orderPushed","time":"t","page":8,"orderNo":"T002"})", Kind::ReportStates, 0, "T002"},
        {R"({"event":"orderPushed","page":8})", Kind::Unreadable},
        {R"({"event":"orderPushed","page":4,"orderNo":"T002"})", Kind::None},
        {R"({"event":"pageStarted","page":9,"title":"Finalize Service"})", Kind::Finalize},
        {R"({"event":"pageStarted","page":8,"title":"x"})", Kind::None},
        {R"({"event":"pageStarted","page":"9"})", Kind::None},
        {R"({"event":"pagePassed","page":9,"seconds":0.5})", Kind::None},
        {R"({"event":"runEnded","time":"t","exitCode":1})", Kind::End, 0, "", 1},
        {"{\"event\":\"runEnded\",\"exitCode\":0}\r\n", Kind::End},
        // The stream may grow: new events and new fields change nothing.
        {R"({"event":"pageStarted","page":9,"partnerHint":{"a":[1]},"title":"x"})", Kind::Finalize},
        {R"({"event":"somethingNew","page":9,"orderNo":"T002"})", Kind::None},
        {"", Kind::None},
        {"  \r", Kind::None},
        {"runEnded", Kind::Unreadable},
        {R"(["runEnded"])", Kind::Unreadable},
        {R"({"page":9})", Kind::Unreadable},
        {R"({"event":9})", Kind::Unreadable},
        {R"({"event":"runEnded","exitCode":1)", Kind::Unreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const StreamStep step = ReadEventLine(c.line);
        EXPECT_EQ(step.kind, c.kind);
        EXPECT_EQ(step.port, c.port);
        EXPECT_EQ(step.orderNo, QString::fromLatin1(c.orderNo));
        EXPECT_EQ(step.exitCode, c.exitCode);
    }
}

// The tool as a separate process. Its output is collected while the test waits.
class PartnerTool {
public:
    explicit PartnerTool(const QStringList& arguments,
                         const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
        m_process.setProcessEnvironment(environment);
        m_process.start(QStringLiteral(VANTREL_PARTNER_PATH), arguments);
        EXPECT_TRUE(m_process.waitForStarted(30000)) << m_process.errorString().toStdString();
    }
    ~PartnerTool() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(30000);
        }
    }

    void write(const QByteArray& line) {
        m_process.write(line);
        m_process.waitForBytesWritten(30000);
    }
    void closeInput() { m_process.closeWriteChannel(); }
    QProcess& process() { return m_process; }

    bool waitFinished() {
        return WaitFor([&] { return m_process.state() == QProcess::NotRunning; }, Deadline);
    }
    // Waits until standard output holds `text`.
    bool waitOutput(const QString& text) {
        return WaitFor([&] { return out().contains(text.toUtf8()); }, Deadline);
    }
    int exitCode() const {
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }
    QByteArray out() {
        m_out += m_process.readAllStandardOutput();
        return m_out;
    }
    QByteArray err() {
        m_err += m_process.readAllStandardError();
        return m_err;
    }

private:
    QProcess m_process;
    QByteArray m_out;
    QByteArray m_err;
};

QByteArray Event(const QString& json) {
    return json.toUtf8() + '\n';
}

class PartnerToolTest : public ::testing::Test {
protected:
    PartnerToolTest() { writeKeyFile(test::RelaySide::authKey()); }

    void writeKeyFile(const QString& text) {
        QFile file(keyFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text.toUtf8());
    }

    // The partner never printed its key, in whatever form.
    void expectNoKey(PartnerTool& tool) {
        const QByteArray key = test::RelaySide::authKey().toUtf8();
        EXPECT_FALSE(tool.out().contains(key.left(16))) << tool.out().toStdString();
        EXPECT_FALSE(tool.err().contains(key.left(16))) << tool.err().toStdString();
    }

    bool waitSignedIn(int times = 1) {
        return WaitFor([&] { return side.count(Reaction::Kind::Connected) >= times; }, Deadline);
    }

    QTemporaryDir folder;
    const QString keyFile = folder.filePath(QStringLiteral("key.txt"));
    test::RelaySide side;
};

TEST_F(PartnerToolTest, WrongCommandLinesExitTwoWithOneLine) {
    const QString missing = folder.filePath(QStringLiteral("missing.txt"));
    const QString empty = folder.filePath(QStringLiteral("empty.txt"));
    const QString twoKeys = folder.filePath(QStringLiteral("two.txt"));
    QFile(empty).open(QIODevice::WriteOnly);
    QFile two(twoKeys);
    ASSERT_TRUE(two.open(QIODevice::WriteOnly));
    two.write(test::RelaySide::authKey().toUtf8() + "\n" + test::RelaySide::authKey().toUtf8() + "\n");
    two.close();

    const QString key = test::RelaySide::authKey();
    const QStringList cases[] = {
        {QStringLiteral("--bogus")},
        {},
        {QStringLiteral("--key"), key, QStringLiteral("--key-file"), keyFile},
        {QStringLiteral("--key-file"), missing},
        {QStringLiteral("--key-file"), empty},
        {QStringLiteral("--key-file"), twoKeys},
        {QStringLiteral("--key"), QStringLiteral("  ")},
        {QStringLiteral("--key"), key, QStringLiteral("--port"), QStringLiteral("0")},
        {QStringLiteral("--key"), key, QStringLiteral("--port"), QStringLiteral("65536")},
        {QStringLiteral("--key"), key, QStringLiteral("--port"), QStringLiteral("80x")},
        {QStringLiteral("--key"), key, QStringLiteral("--fault"), QStringLiteral("late-delivery")},
        {QStringLiteral("--key"), key, QStringLiteral("extra")},
        {QStringLiteral("--key"), key, QStringLiteral("--events")},
        // With a stream that brings the port, a missing key file may yet come; with a port given, not.
        {QStringLiteral("--key-file"), missing, QStringLiteral("--events"), QStringLiteral("-"),
         QStringLiteral("--port"), QString::number(side.port())},
    };
    for (const QStringList& arguments : cases) {
        SCOPED_TRACE(arguments.join(u' ').toStdString());
        PartnerTool tool(arguments);
        tool.closeInput();
        ASSERT_TRUE(tool.waitFinished());
        EXPECT_EQ(tool.exitCode(), partnertool::ExitUsage);
        EXPECT_EQ(tool.err().count('\n'), 1) << tool.err().toStdString();
        EXPECT_TRUE(tool.err().startsWith("vantrel-partner: ")) << tool.err().toStdString();
        EXPECT_TRUE(tool.out().isEmpty()) << tool.out().toStdString();
        expectNoKey(tool);
    }
    EXPECT_EQ(side.count(Reaction::Kind::Connected), 0);
}

#ifndef _WIN32
// Without a display, or on one that shares no clipboard, the clipboard cannot give a key.
TEST_F(PartnerToolTest, ClipboardWithoutADisplayExitsTwoWithOneLine) {
    QProcessEnvironment noDisplay = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        noDisplay.remove(QString::fromLatin1(name));
    QProcessEnvironment offscreen = noDisplay;
    offscreen.insert(QStringLiteral("DISPLAY"), QStringLiteral(":99"));
    offscreen.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    for (const QProcessEnvironment& environment : {noDisplay, offscreen}) {
        SCOPED_TRACE(
            environment.value(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("none")).toStdString());
        PartnerTool tool({QStringLiteral("--key-from-clipboard")}, environment);
        ASSERT_TRUE(tool.waitFinished());
        EXPECT_EQ(tool.exitCode(), partnertool::ExitUsage);
        EXPECT_EQ(tool.err().count('\n'), 1) << tool.err().toStdString();
        EXPECT_TRUE(tool.err().contains("display")) << tool.err().toStdString();
    }
}
#endif

TEST_F(PartnerToolTest, ListsEveryFaultOnALineOfItsOwn) {
    PartnerTool tool({QStringLiteral("--list-faults")});
    ASSERT_TRUE(tool.waitFinished());
    EXPECT_EQ(tool.exitCode(), partnertool::ExitDone);
    const QList<QByteArray> lines = tool.out().trimmed().split('\n');
    ASSERT_EQ(lines.size(), static_cast<qsizetype>(peer::PartnerFaults().size())) << tool.out().toStdString();
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const peer::PartnerFaultInfo& fault = peer::PartnerFaults()[static_cast<std::size_t>(i)];
        EXPECT_TRUE(lines[i].startsWith(QByteArray(fault.name) + ' ')) << lines[i].toStdString();
        EXPECT_TRUE(lines[i].trimmed().endsWith(fault.explanation)) << lines[i].toStdString();
    }
}

TEST_F(PartnerToolTest, HelpAndVersionExitZero) {
    PartnerTool help({QStringLiteral("--help")});
    ASSERT_TRUE(help.waitFinished());
    EXPECT_EQ(help.exitCode(), partnertool::ExitDone);
    for (const char* option :
         {"--port", "--key-file", "--key-from-clipboard", "--fault", "--list-faults", "--events"})
        EXPECT_TRUE(help.out().contains(option)) << option;

    PartnerTool version({QStringLiteral("--version")});
    ASSERT_TRUE(version.waitFinished());
    EXPECT_EQ(version.exitCode(), partnertool::ExitDone);
    EXPECT_EQ(version.out().trimmed(), QByteArray("vantrel-partner ") + build::Version);
}

// A headless run's stream on standard input: the key file appears only when the run starts, the port
// comes with runStarted, the delivery-state page's order gets its states, the finalisation page ends
// the service, and runEnded ends the tool.
TEST_F(PartnerToolTest, FollowsAHeadlessRunsEventStream) {
    QFile::remove(keyFile);
    PartnerTool tool(
        {QStringLiteral("--key-file"), keyFile, QStringLiteral("--events"), QStringLiteral("-")});
    ASSERT_TRUE(tool.waitOutput(QStringLiteral("waiting for runStarted")));
    writeKeyFile(test::RelaySide::authKey() + QStringLiteral("\r\n"));
    tool.write(Event(
        QStringLiteral(R"({"event":"runStarted","time":"t","port":%1,"version":"0.1.0","pages":[1,8,9]})")
            .arg(side.port())));
    ASSERT_TRUE(waitSignedIn());

    tool.write("not an event\n");
    tool.write(Event(QStringLiteral(R"({"event":"pageStarted","page":8,"title":"x","newField":[1]})")));
    // Told before the order arrives, so its completion is never due, however slow this machine is.
    tool.write(Event(QStringLiteral(R"({"event":"orderPushed","page":8,"orderNo":"%1"})").arg(Order1)));
    ASSERT_TRUE(tool.waitOutput(QStringLiteral("was pushed on the delivery-state page")));
    ASSERT_TRUE(side.pushOrder(Order1));
    ASSERT_TRUE(WaitFor([&] { return side.count(Reaction::Kind::DeliveryState, Order1) == 3; }, Deadline));
    EXPECT_EQ(side.count(Reaction::Kind::Verdict, Order1), 1);

    const int ended = side.count(Reaction::Kind::Disconnected);
    tool.write(Event(QStringLiteral(R"({"event":"pageStarted","page":9,"title":"Finalize Service"})")));
    ASSERT_TRUE(WaitFor([&] { return side.count(Reaction::Kind::Disconnected) > ended; }, Deadline));
    const auto rows = side.rows(LinkEventKind::Disconnected);
    EXPECT_EQ(rows.back().end, relay::LinkEnd::Partner);

    // Finalised, it still reads the stream to its end, so the run never writes into a closed pipe.
    ASSERT_TRUE(tool.waitOutput(QStringLiteral("finalised")));
    EXPECT_EQ(tool.process().state(), QProcess::Running);
    tool.write(Event(QStringLiteral(R"({"event":"runEnded","exitCode":0})")));
    ASSERT_TRUE(tool.waitFinished());
    EXPECT_EQ(tool.exitCode(), partnertool::ExitDone) << tool.err().toStdString();
    EXPECT_TRUE(tool.err().isEmpty()) << tool.err().toStdString();
    for (const char* line :
         {"handshake accepted", "order T001 received", "verdict for order T001 sent: \"status\":true",
          "delivery states for order T001 reported", "ignored a line", "run ended"})
        EXPECT_TRUE(tool.out().contains(line)) << line << "\n" << tool.out().toStdString();
    EXPECT_FALSE(tool.out().contains("completion of order T001")) << tool.out().toStdString();
    expectNoKey(tool);
    EXPECT_EQ(side.count(Reaction::Kind::Connected), 1);
}

// A file the run writes as it goes: not there yet at the start, and its end is only the end for now.
TEST_F(PartnerToolTest, FollowsAStreamFileAsItIsWritten) {
    const QString path = folder.filePath(QStringLiteral("events.jsonl"));
    PartnerTool tool({QStringLiteral("--key-file"), keyFile, QStringLiteral("--events"), path});
    ASSERT_TRUE(tool.waitOutput(QStringLiteral("waiting for runStarted")));
    QFile stream(path);
    ASSERT_TRUE(stream.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    stream.write(Event(QStringLiteral(R"({"event":"runStarted","port":%1})").arg(side.port())));
    ASSERT_TRUE(waitSignedIn());
    // Half a line, then the rest: the event counts once its LF is there.
    stream.write(R"({"event":"runEnded",)");
    ASSERT_TRUE(tool.waitOutput(QStringLiteral("handshake accepted")));
    EXPECT_EQ(tool.process().state(), QProcess::Running);
    stream.write(Event(QStringLiteral(R"("exitCode":1})")));
    ASSERT_TRUE(tool.waitFinished());
    EXPECT_EQ(tool.exitCode(), partnertool::ExitDone) << tool.err().toStdString();
    EXPECT_TRUE(tool.out().contains("run ended with exit code 1")) << tool.out().toStdString();
}

TEST_F(PartnerToolTest, StreamThatBreaksOffBeforeRunEndedExitsOne) {
    PartnerTool tool(
        {QStringLiteral("--key-file"), keyFile, QStringLiteral("--events"), QStringLiteral("-")});
    tool.write(Event(QStringLiteral(R"({"event":"runStarted","port":%1})").arg(side.port())));
    ASSERT_TRUE(waitSignedIn());
    tool.closeInput();
    ASSERT_TRUE(tool.waitFinished());
    EXPECT_EQ(tool.exitCode(), partnertool::ExitFailed);
    EXPECT_EQ(tool.err().count('\n'), 1) << tool.err().toStdString();
}

// Against the window, on the published port where the test can publish one: Enter reports the last
// order's states, f finalises.
TEST_F(PartnerToolTest, KeysReportStatesAndFinalise) {
#ifdef _WIN32
    // The registry the test isolates is this process's own; the tool, another process, reads the real one.
    const QStringList port{QStringLiteral("--port"), QString::number(side.port())};
#else
    // The tool inherits the settings folder the test isolated, so the port published there is this one.
    platform::SaveRelayPort(side.port());
    const QStringList port;
#endif
    PartnerTool tool(QStringList{QStringLiteral("--key-file"), keyFile} + port);
    ASSERT_TRUE(waitSignedIn());
    ASSERT_TRUE(side.pushOrder(Order1));
    ASSERT_TRUE(WaitFor([&] { return side.count(Reaction::Kind::Verdict, Order1) == 1; }, Deadline));
    ASSERT_TRUE(tool.waitOutput(QStringLiteral("verdict for order T001 sent")));

    tool.write("\n");
    ASSERT_TRUE(WaitFor([&] { return side.count(Reaction::Kind::DeliveryState, Order1) == 3; }, Deadline));
    tool.write("f\n");
    ASSERT_TRUE(tool.waitFinished());
    EXPECT_EQ(tool.exitCode(), partnertool::ExitDone) << tool.err().toStdString();
    EXPECT_TRUE(WaitFor([&] { return side.count(Reaction::Kind::Disconnected) >= 1; }, Deadline));
    EXPECT_TRUE(tool.out().contains("finalised")) << tool.out().toStdString();
    expectNoKey(tool);
}

TEST_F(PartnerToolTest, QuitsOnQ) {
    PartnerTool tool(
        {QStringLiteral("--key-file"), keyFile, QStringLiteral("--port"), QString::number(side.port())});
    ASSERT_TRUE(waitSignedIn());
    tool.write("q\n");
    ASSERT_TRUE(tool.waitFinished());
    EXPECT_EQ(tool.exitCode(), partnertool::ExitDone);
}

#ifndef _WIN32
TEST_F(PartnerToolTest, CtrlCStopsCleanly) {
    PartnerTool tool(
        {QStringLiteral("--key-file"), keyFile, QStringLiteral("--port"), QString::number(side.port())});
    ASSERT_TRUE(waitSignedIn());
    ASSERT_EQ(::kill(static_cast<pid_t>(tool.process().processId()), SIGINT), 0);
    ASSERT_TRUE(tool.waitFinished());
    EXPECT_EQ(tool.exitCode(), partnertool::ExitDone);
    EXPECT_TRUE(tool.out().contains("stopped")) << tool.out().toStdString();
    EXPECT_TRUE(WaitFor([&] { return side.count(Reaction::Kind::Disconnected) >= 1; }, Deadline));
}
#endif

// The option reaches the program: one fault is enough to show it, the table is tested on its own.
TEST_F(PartnerToolTest, PlantsTheFaultItIsGiven) {
    PartnerTool tool({QStringLiteral("--key-file"), keyFile, QStringLiteral("--port"),
                      QString::number(side.port()), QStringLiteral("--fault"), QStringLiteral("wrong-key")});
    ASSERT_TRUE(WaitFor([&] { return !side.rows(LinkEventKind::HandshakeRefused).empty(); }, Deadline));
    EXPECT_EQ(side.rows(LinkEventKind::HandshakeRefused).front().refusal,
              relay::HandshakeRefusal::UnknownKey);
    ASSERT_TRUE(tool.waitOutput(QStringLiteral("handshake refused: Unknown Sign Key")));
    EXPECT_EQ(side.count(Reaction::Kind::Connected), 0);
    expectNoKey(tool);
}

} // namespace
} // namespace vantrel
