#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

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
#include <sys/stat.h>
#endif

#include "BuildInfo.h"
#include "peer/PartnerFaults.h"
#include "platform/SettingsStore.h"
#include "tests/partner/RelaySide.h"
#include "tests/support/TestSupport.h"
#ifdef _WIN32
#include "tests/support/SystemClipboard.h"
#endif
#include "tools/vantrel-partner/EventStream.h"
#include "tools/vantrel-partner/InputLines.h"
#include "tools/vantrel-partner/PartnerConsole.h"
#include "tests/support/TestPaths.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using partnertool::InputBatch;
using partnertool::InputLines;
using partnertool::LineSplitter;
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

// Lines however the bytes arrive; a line over the limit is dropped whole, however long it goes on.
TEST(LineSplitter, CutsLinesAndDropsOverlongOnes) {
    constexpr qsizetype Max = LineSplitter::MaxLineLength;
    struct Case {
        const char* name;
        QList<QByteArray> chunks;
        QByteArrayList lines;
        int overlong = 0;
    };
    const Case cases[] = {
        {"SplitAnywhere", {"ab", "c\r", "\nd", "", "\n\n"}, {"abc", "d", ""}},
        {"AtTheLimit", {QByteArray(Max, 'a') + "\n"}, {QByteArray(Max, 'a')}},
        {"OverTheLimit", {QByteArray(Max + 1, 'a') + "\nnext\n"}, {"next"}, 1},
        {"OverTheLimitInPieces",
         {QByteArray(Max, 'a'), "a", QByteArray(3 * Max, 'b'), "\nnext\n"},
         {"next"},
         1},
        {"CrCountsToo", {QByteArray(Max, 'a') + "\r\n"}, {}, 1},
        {"TwoOverlong", {QByteArray(Max + 1, 'a') + "\n" + QByteArray(Max + 1, 'b') + "\n"}, {}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LineSplitter splitter;
        InputBatch batch;
        for (const QByteArray& chunk : c.chunks)
            splitter.feed(chunk, batch);
        EXPECT_EQ(batch.lines, c.lines);
        EXPECT_EQ(batch.overlongLines, c.overlong);
    }
}

// An input with no line end at all is never held whole, and the line after it counts again.
TEST(LineSplitter, HoldsAtMostOneLineOfInputWithoutLineEnds) {
    LineSplitter splitter;
    InputBatch batch;
    const QByteArray chunk(64 * 1024, 'x');
    for (int i = 0; i < 160; ++i) { // 10 MB
        splitter.feed(chunk, batch);
        ASSERT_LE(splitter.held(), LineSplitter::MaxLineLength);
    }
    splitter.feed("\n{\"event\":\"runEnded\"}", batch);
    splitter.finish(batch);
    EXPECT_EQ(batch.lines, QByteArrayList{"{\"event\":\"runEnded\"}"});
    EXPECT_EQ(batch.overlongLines, 1);
}

// A receiver that does not keep up (here: one that handles no events for a while) gets what was read in
// batches no bigger than the bound and one read's worth, and still every line, in order.
TEST(InputLines, ReaderWaitsForASlowReceiver) {
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("flood.txt"));
    constexpr int Lines = 4 * 1024 * 1024; // 8 MB of one-byte lines, far past the bound
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        const QByteArray block = QByteArray("x\n").repeated(64 * 1024);
        for (int i = 0; i < Lines / (64 * 1024); ++i)
            file.write(block);
        file.write("last\n");
    }
    QObject receiver;
    qsizetype lines = 0;
    qsizetype mostCost = 0;
    bool sawLast = false;
    InputLines input(
        &receiver,
        [&](const InputBatch& batch) {
            qsizetype cost = 0;
            for (const QByteArray& line : batch.lines)
                cost += line.size() + InputLines::LineCost;
            mostCost = std::max(mostCost, cost);
            lines += batch.lines.size();
            sawLast = !batch.lines.isEmpty() && batch.lines.back() == "last";
        },
        [](const QString&) {});
    input.followFile(path);
    // Busy elsewhere for a while: the reader gets far ahead, and the bound must hold however far.
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(WaitFor([&] { return sawLast; }, 120s));
    EXPECT_EQ(lines, Lines + 1);
    // The bound, and one read's worth of the shortest lines beyond it.
    EXPECT_LE(mostCost, InputLines::MaxPendingBytes + 32 * 1024 * (1 + InputLines::LineCost));
}

// The tool as a separate process. Its output is collected while the test waits.
class PartnerTool {
public:
    explicit PartnerTool(const QStringList& arguments,
                         const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
        m_process.setProcessEnvironment(environment);
        m_process.start(test::PartnerPath(), arguments);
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

    // Readable by its owner only, as a key file should be: other users' access costs a warning.
    void writeKeyFile(const QString& text) {
        QFile file(keyFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner));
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
    QList<QStringList> cases = {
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
    // No regular file: refused at once rather than read, even where the key may come later.
    QStringList special{folder.path()};
#ifndef _WIN32
    const QString fifo = folder.filePath(QStringLiteral("fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    special << fifo << QStringLiteral("/dev/zero");
#endif
    for (const QString& path : special) {
        cases.append({QStringLiteral("--key-file"), path});
        cases.append({QStringLiteral("--key-file"), path, QStringLiteral("--events"), QStringLiteral("-")});
    }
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
#else
// The key the user copied, read from the system's clipboard however the copying program offered it;
// a clipboard that holds no key is one line and exit status 2. The only test that touches the
// clipboard, which all the test processes share.
TEST_F(PartnerToolTest, TakesTheKeyFromTheSystemClipboard) {
    const QString key = test::RelaySide::authKey();
    struct Case {
        const char* name;
        std::optional<QString> unicode;
        std::optional<QByteArray> ansi;
        const char* error; // nullptr: it signs in
    };
    const Case cases[] = {
        {"Unicode", key + QStringLiteral("\r\n"), std::nullopt, nullptr},
        {"AnsiOnly", std::nullopt, key.toLatin1(), nullptr},
        {"Empty", std::nullopt, std::nullopt, "the clipboard holds no key"},
        {"TwoWords", key + u' ' + key, std::nullopt, "more than one word"},
    };
    int signedIn = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(test::FillSystemClipboard(c.unicode, c.ansi));
        PartnerTool tool(
            {QStringLiteral("--key-from-clipboard"), QStringLiteral("--port"), QString::number(side.port())});
        if (c.error) {
            ASSERT_TRUE(tool.waitFinished());
            EXPECT_EQ(tool.exitCode(), partnertool::ExitUsage);
            EXPECT_EQ(tool.err().count('\n'), 1) << tool.err().toStdString();
            EXPECT_TRUE(tool.err().contains(c.error)) << tool.err().toStdString();
        } else {
            ASSERT_TRUE(waitSignedIn(++signedIn));
            tool.write("q\n");
            ASSERT_TRUE(tool.waitFinished());
            EXPECT_EQ(tool.exitCode(), partnertool::ExitDone) << tool.err().toStdString();
        }
        expectNoKey(tool);
    }
    EXPECT_EQ(side.count(Reaction::Kind::Connected), signedIn);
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

#ifndef _WIN32
// The partner still signs in, and says once on standard error that others can read its key.
TEST_F(PartnerToolTest, KeyFileOthersMayReadIsUsedWithAWarning) {
    ASSERT_TRUE(QFile::setPermissions(keyFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                   QFileDevice::ReadGroup | QFileDevice::ReadOther));
    PartnerTool tool(
        {QStringLiteral("--key-file"), keyFile, QStringLiteral("--port"), QString::number(side.port())});
    ASSERT_TRUE(waitSignedIn());
    EXPECT_TRUE(tool.err().startsWith("vantrel-partner: warning: ")) << tool.err().toStdString();
    EXPECT_TRUE(tool.err().contains("chmod 600")) << tool.err().toStdString();
    EXPECT_EQ(tool.err().count('\n'), 1) << tool.err().toStdString();
    expectNoKey(tool);
}
#endif

// A stream file that an earlier run left behind, followed from its start: the next run truncates it in
// place, or puts a new file in its place, and the partner follows the new run to its new port.
TEST_F(PartnerToolTest, FollowsAStreamFileThatANewRunRewrites) {
    enum class Rewrite { truncate, replace };
    for (const Rewrite rewrite : {Rewrite::truncate, Rewrite::replace}) {
#ifdef _WIN32
        if (rewrite == Rewrite::replace)
            continue; // a file another program holds open cannot be replaced there
#endif
        SCOPED_TRACE(rewrite == Rewrite::truncate ? "truncated in place" : "replaced");
        test::RelaySide earlier;
        const int signedIn = side.count(Reaction::Kind::Connected);
        const QString path = folder.filePath(QStringLiteral("events.jsonl"));
        {
            QFile stream(path);
            ASSERT_TRUE(stream.open(QIODevice::WriteOnly | QIODevice::Truncate));
            stream.write(
                Event(QStringLiteral(R"({"event":"runStarted","time":"2026-12-13T07:45:01.123Z","port":%1})")
                          .arg(earlier.port())));
        }
        PartnerTool tool({QStringLiteral("--key-file"), keyFile, QStringLiteral("--events"), path});
        ASSERT_TRUE(WaitFor([&] { return earlier.count(Reaction::Kind::Connected) == 1; }, Deadline));

        // The new run's first line is longer than all the old file: its size alone does not tell.
        const QByteArray next = Event(
            QStringLiteral(
                R"({"event":"runStarted","time":"2026-12-13T08:10:00.456Z","port":%1,"version":"0.1.0","pages":[1,2,3,4,5,6,7,8,9]})")
                .arg(side.port()));
        if (rewrite == Rewrite::truncate) {
            QFile stream(path);
            ASSERT_TRUE(stream.open(QIODevice::WriteOnly | QIODevice::Truncate));
            ASSERT_EQ(stream.write(next), next.size());
        } else {
            const QString fresh = folder.filePath(QStringLiteral("fresh.jsonl"));
            QFile stream(fresh);
            ASSERT_TRUE(stream.open(QIODevice::WriteOnly | QIODevice::Truncate));
            ASSERT_EQ(stream.write(next), next.size());
            stream.close();
            ASSERT_EQ(::rename(QFile::encodeName(fresh).constData(), QFile::encodeName(path).constData()), 0);
        }
        ASSERT_TRUE(WaitFor([&] { return side.count(Reaction::Kind::Connected) == signedIn + 1; }, Deadline))
            << tool.out().toStdString();
        EXPECT_TRUE(WaitFor([&] { return earlier.count(Reaction::Kind::Disconnected) == 1; }, Deadline));
        EXPECT_TRUE(tool.waitOutput(QStringLiteral("rewritten"))) << tool.out().toStdString();
        QFile stream(path);
        ASSERT_TRUE(stream.open(QIODevice::Append));
        stream.write(Event(QStringLiteral(R"({"event":"runEnded","exitCode":0})")));
        stream.close();
        ASSERT_TRUE(tool.waitFinished());
        EXPECT_EQ(tool.exitCode(), partnertool::ExitDone) << tool.err().toStdString();
        QFile::remove(path);
    }
}

#ifdef __linux__
// The most memory the process has held so far, in kB, from the kernel's own count.
qint64 PeakMemoryKb(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

// A flood of garbage, short lines and one endless line, stays a bounded cost (a queued call per line, or
// a line held whole, would make the memory grow with the input), and the stream still works after it.
TEST_F(PartnerToolTest, GarbageFloodKeepsMemoryBounded) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer keeps freed memory resident in its quarantine; the normal build "
                    "measures this";
#endif
    PartnerTool tool(
        {QStringLiteral("--key-file"), keyFile, QStringLiteral("--events"), QStringLiteral("-")});
    ASSERT_TRUE(tool.waitOutput(QStringLiteral("waiting for runStarted")));
    const qint64 before = PeakMemoryKb(tool.process().processId());
    ASSERT_GT(before, 0);
    const QByteArray shortLines = QByteArray("x\n").repeated(512 * 1024);
    for (int i = 0; i < 8; ++i) // 8 MB, 4 million lines
        tool.write(shortLines);
    const QByteArray noLineEnd(1024 * 1024, 'y');
    for (int i = 0; i < 16; ++i)
        tool.write(noLineEnd);
    tool.write("\n");
    tool.write(Event(QStringLiteral(R"({"event":"runStarted","port":%1})").arg(side.port())));
    // Millions of lines take their time on a busy machine.
    ASSERT_TRUE(WaitFor([&] { return side.count(Reaction::Kind::Connected) == 1; }, 300s));
    const qint64 peak = PeakMemoryKb(tool.process().processId());
    tool.write(Event(QStringLiteral(R"({"event":"runEnded","exitCode":0})")));
    ASSERT_TRUE(tool.waitFinished());
    EXPECT_EQ(tool.exitCode(), partnertool::ExitDone) << tool.err().toStdString();
    EXPECT_TRUE(tool.out().contains("lines of the event stream that hold no event"))
        << tool.out().left(2000).toStdString();
    EXPECT_TRUE(tool.out().contains("longer than 65536 bytes")) << tool.out().left(2000).toStdString();
    // The input was 24 MB, and a queued call per line made that hundreds of MB; the bound holds a few MB
    // whatever the input, with room here for the allocator's ways.
    EXPECT_LT(peak - before, 64 * 1024) << "grew from " << before << " kB to " << peak << " kB";
}
#endif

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
