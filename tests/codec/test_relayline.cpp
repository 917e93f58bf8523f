/*
 * Runs the relayline command-line tool as a child process, feeding stdin and capturing exit code,
 * stdout and stderr. Its output is checked against SealLine and OpenLine run in this process. As
 * the tests expect, exit code 0 means success, 1 a line that cannot be opened, and 2 a usage or
 * start-up failure. Copies placed in a temporary folder check that the partner program named
 * relayline acts as the tool, and on Windows that the launcher alone reports what it cannot start.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "Commons/PassPhrases.h"
#include "Commons/SealedCodec.h"
#include "tests/support/TestPaths.h"

namespace vantrel::commons {
namespace {

struct ToolRun {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Input is written and the write channel closed before waiting, so the tool sees end of input;
// output is read only after it exits, within 30 seconds.
ToolRun RunProgram(const QString& program, const QStringList& arguments, const QByteArray& input) {
    QProcess process;
    process.start(program, arguments);
    process.write(input);
    process.closeWriteChannel();
    EXPECT_TRUE(process.waitForFinished(30000));
    return {process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError()};
}

ToolRun Relayline(const QStringList& arguments, const QByteArray& input) {
    return RunProgram(test::RelaylinePath(), arguments, input);
}

// A copy of the program at `from`, named `name` (with the system's extension), alone in `folder`.
QString CopyNamed(const QString& from, const QTemporaryDir& folder, const QString& name) {
    // Keeps the source's suffix, such as exe on Windows, so the copy still starts; with no suffix
    // the bare name is used.
    const QString extension = QFileInfo(from).suffix();
    const QString to = QDir(folder.path()).filePath(extension.isEmpty() ? name : name + u'.' + extension);
    EXPECT_TRUE(QFile::copy(from, to));
    return to;
}

const QString Phrase = QStringLiteral("{3F2504E0-4F89-11D3-9A0C-0305E82C3301}");
const QString Text = QStringLiteral(R"({"rspCode":"200","rspMsg":"OK","data":{"code":"CT_PING_REPLY"}})");

TEST(Relayline, SealsOneLineThatOpens) {
    // The input line ends with one newline, and the output must be one sealed line ending in a
    // single newline, with no CR or LF inside.
    const ToolRun run = Relayline({"seal", "--phrase", Phrase}, Text.toUtf8() + "\n");
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    ASSERT_TRUE(run.out.endsWith('\n'));
    const QByteArray line = run.out.chopped(1);
    EXPECT_FALSE(line.contains('\n') || line.contains('\r'));
    EXPECT_EQ(OpenLine(line, Phrase), Text);
}

TEST(Relayline, OpensLineUnderTheChosenPassPhrase) {
    // --host opens under HostPassPhrase and --empty under an empty phrase; the input ends with CR
    // LF, which the tool must drop.
    for (const QString& option : {QStringLiteral("--host"), QStringLiteral("--empty")}) {
        SCOPED_TRACE(option.toStdString());
        const QString passPhrase = option == u"--host" ? HostPassPhrase() : QString();
        const ToolRun run = Relayline({"open", option}, SealLine(Text, passPhrase) + "\r\n");
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_EQ(run.out, Text.toUtf8() + "\n");
        // The output must not contain the relay phrase prefix, so the host pass phrase is never
        // echoed.
        EXPECT_FALSE(run.out.contains(RelayPhrasePrefix().toUtf8()));
    }
}

TEST(Relayline, MalformedLineExitsWithOneLineError) {
    // Two Base64 groups split by a tab decode to 6 bytes, less than a payload header, so opening
    // fails: exit 1, nothing on stdout, exactly one line on stderr.
    const ToolRun run = Relayline({"open", "--empty"}, "AAAA\tBBBB\n");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.out.isEmpty());
    EXPECT_EQ(run.err.count('\n'), 1);
}

TEST(Relayline, RefusesMissingOrDoublePassPhrase) {
    // Exit 2 when no pass phrase option is given, and also when two are given.
    EXPECT_EQ(Relayline({"seal"}, "x").exitCode, 2);
    EXPECT_EQ(Relayline({"seal", "--empty", "--host"}, "x").exitCode, 2);
}

// Windows ships relayline.exe as a launcher of the partner program, which is the tool under that name.
TEST(Relayline, IsThePartnerProgramStartedUnderItsName) {
    const QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // The folder and the copy inside it are removed when folder goes out of scope.
    const QString program = CopyNamed(test::PartnerPath(), folder, QStringLiteral("relayline"));
    const ToolRun sealed = RunProgram(program, {"seal", "--phrase", Phrase}, Text.toUtf8());
    ASSERT_EQ(sealed.exitCode, 0) << sealed.err.toStdString();
    EXPECT_EQ(OpenLine(sealed.out.chopped(1), Phrase), Text);
    // A usage error under the copied name gives the same exit 2 as the tool itself.
    EXPECT_EQ(RunProgram(program, {"seal"}, "x").exitCode, 2);
}

#ifdef Q_OS_WIN
TEST(Relayline, LauncherWithoutThePartnerProgramSaysWhatIsMissing) {
    const QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // Copied alone into an empty folder, the launcher has no partner program beside it, so it must
    // exit 2 with a message naming vantrel-partner.exe.
    const ToolRun run = RunProgram(CopyNamed(test::RelaylinePath(), folder, QStringLiteral("relayline")),
                                   {"seal", "--empty"}, "x");
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.out.isEmpty());
    EXPECT_TRUE(run.err.startsWith("relayline: cannot start ")) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("vantrel-partner.exe")) << run.err.toStdString();
}
#endif

} // namespace
} // namespace vantrel::commons
