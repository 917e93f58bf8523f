#include <memory>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "platform/Error.h"
#include "platform/Socket.h"
#include "relay/RelayServer.h"
#include "tests/selftest/SelfTestLines.h"
#include "tests/support/TestSupport.h"
#include "VantrelDeliveryMain/SelfTest.h"
#include "tests/support/TestPaths.h"

using namespace vantrel;
using namespace std::chrono_literals;
using test::ExpectSelfTestLines;

namespace {

struct Output {
    int exitCode = -1;
    QString out;
    QString errors;
};

// A settings folder, a working folder and a locale of the test's own: the port published, the
// result folder and the code page are the test's, not the machine's.
Output RunProgram(const QStringList& arguments, const QString& folder) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), QDir(folder).filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    QProcess program;
    program.setProcessEnvironment(environment);
    program.setWorkingDirectory(folder);
    program.start(test::ProgramPath(), arguments);
    Output output;
    EXPECT_TRUE(program.waitForFinished(180000));
    output.exitCode = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
    output.out = QString::fromUtf8(program.readAllStandardOutput());
    output.errors = QString::fromUtf8(program.readAllStandardError());
    return output;
}

// What jq, as a support desk would run it, prints for `filter`; empty with a complaint when it fails.
QString Jq(const QString& filter, const QString& file, QString& complaint) {
    const QString jq = QStandardPaths::findExecutable(QStringLiteral("jq"));
    if (jq.isEmpty()) {
        complaint = QStringLiteral("jq is not installed (the test command installs it)");
        return {};
    }
    QProcess reader;
    reader.start(jq, {QStringLiteral("-e"), QStringLiteral("-r"), filter, file});
    if (!reader.waitForFinished(60000) || reader.exitStatus() != QProcess::NormalExit ||
        reader.exitCode() != 0)
        complaint = QStringLiteral("jq %1: %2").arg(filter, QString::fromUtf8(reader.readAllStandardError()));
    return QString::fromUtf8(reader.readAllStandardOutput());
}

QJsonObject Check(const QJsonArray& checks, const char* name) {
    for (const QJsonValue& check : checks) {
        if (check.toObject().value(QStringLiteral("name")).toString() == QLatin1String(name))
            return check.toObject();
    }
    return {};
}

// The first relay port nobody holds, held by this test while it lives; none when all are taken.
std::unique_ptr<platform::TcpListener> HoldARelayPort() {
    for (int port = relay::RelayPorts.first; port <= relay::RelayPorts.last; ++port) {
        try {
            return std::make_unique<platform::TcpListener>(
                platform::ListenOptions{.port = static_cast<std::uint16_t>(port), .accepted = {}});
        } catch (const Error&) {
        }
    }
    return nullptr;
}

TEST(SelfTestCommand, PrintsALinePerCheckWritesTheSameAsJsonAndChangesNothing) {
    QTemporaryDir folder;
    // Another copy's published port, which the check must name and leave as it was.
    const QString store = folder.filePath(QStringLiteral("config/Brennick/Tallyway.conf"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(store).absolutePath()));
    {
        QFile file(store);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[Params]\nOrderRelaytionPort=8027\n");
    }
    const std::unique_ptr<platform::TcpListener> held = HoldARelayPort();
    const QString json = folder.filePath(QStringLiteral("checks.json"));

    const Output output =
        RunProgram({QStringLiteral("--self-test"), QStringLiteral("--json"), json}, folder.path());

    ExpectSelfTestLines(output.out.split(u'\n', Qt::SkipEmptyParts));
    QString complaint;
    EXPECT_EQ(Jq(QStringLiteral(".[].name"), json, complaint).split(u'\n', Qt::SkipEmptyParts),
              SelfTestCheckNames());
    Jq(QStringLiteral(
           "all(.[]; (.status | IN(\"OK\", \"경고\", \"실패\")) and (.title | type == \"string\") and "
           "(.detail | type == \"string\") and (.advice | type == \"string\"))"),
       json, complaint);
    EXPECT_EQ(complaint, QString());

    QFile file(json);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonArray checks = QJsonDocument::fromJson(file.readAll()).array();
    bool anyFailed = false;
    for (const QJsonValue& check : checks)
        anyFailed |= check.toObject().value(QStringLiteral("status")).toString() == QStringLiteral("실패");
    EXPECT_EQ(output.exitCode, anyFailed ? 1 : 0) << output.out.toStdString();

    // The C locale's code set holds no Hangul: the result file falls back, and the line says so.
    const QJsonObject codePage = Check(checks, "codePage");
    EXPECT_EQ(codePage.value(QStringLiteral("status")).toString(), QStringLiteral("경고"));
    EXPECT_TRUE(codePage.value(QStringLiteral("advice")).toString().contains(QStringLiteral("UTF-8")));

    EXPECT_TRUE(Check(checks, "publishing")
                    .value(QStringLiteral("detail"))
                    .toString()
                    .contains(QStringLiteral("8027")));
    EXPECT_EQ(
        QSettings(store, QSettings::IniFormat).value(QStringLiteral("Params/OrderRelaytionPort")).toString(),
        QStringLiteral("8027"));

    // The port this test holds is named with this process. With every relay port taken by others,
    // the port-owner service's own tests name the holder instead.
    if (held) {
        const QString holder =
            QStringLiteral("%1 ← pid %2 %3")
                .arg(held->port())
                .arg(QCoreApplication::applicationPid())
                .arg(QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
        EXPECT_TRUE(Check(checks, "ports").value(QStringLiteral("detail")).toString().contains(holder))
            << Check(checks, "ports").value(QStringLiteral("detail")).toString().toStdString();
    }
}

// A copy of the program holding a relay port (an unattended run waiting for its partner) is told
// apart from any other holder: the partner's program might connect to it instead.
TEST(SelfTestCommand, WarnsOfAnotherCopyOfTheProgram) {
    QTemporaryDir folder;
    const QString keyFile = folder.filePath(QStringLiteral("relay.key"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), folder.filePath(QStringLiteral("other-config")));
    QProcess other;
    other.setProcessEnvironment(environment);
    other.start(test::ProgramPath(),
                {QStringLiteral("--headless"), QStringLiteral("--quiet"), QStringLiteral("--key-file"),
                 keyFile, QStringLiteral("--page-timeout"), QStringLiteral("600"),
                 QStringLiteral("--sample-data"), test::SampleDataFolder()});
    ASSERT_TRUE(other.waitForStarted(30000));
    // The port is published once the listener is open.
    const QString store = folder.filePath(QStringLiteral("other-config/Brennick/Tallyway.conf"));
    const auto published = [&] {
        return QSettings(store, QSettings::IniFormat).contains(QStringLiteral("Params/OrderRelaytionPort"));
    };
    ASSERT_TRUE(test::WaitFor([&] { return published() || other.state() == QProcess::NotRunning; }, 60s));
    if (other.state() == QProcess::NotRunning)
        GTEST_SKIP() << "every relay port is taken: " << other.readAllStandardError().toStdString();

    const QString json = folder.filePath(QStringLiteral("checks.json"));
    RunProgram({QStringLiteral("--self-test"), QStringLiteral("--json"), json}, folder.path());
    const qint64 otherPid = other.processId();
    other.kill();
    other.waitForFinished(30000);

    QFile file(json);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject ports = Check(QJsonDocument::fromJson(file.readAll()).array(), "ports");
    const QString detail = ports.value(QStringLiteral("detail")).toString();
    EXPECT_EQ(ports.value(QStringLiteral("status")).toString(), QStringLiteral("경고"))
        << detail.toStdString();
    EXPECT_TRUE(detail.contains(QStringLiteral("pid %1 ").arg(otherPid))) << detail.toStdString();
    EXPECT_TRUE(ports.value(QStringLiteral("advice")).toString().contains(QStringLiteral("VantrelDelivery")));
}

TEST(SelfTestCommand, AJsonFileThatCannotBeWrittenFailsTheRun) {
    QTemporaryDir folder;
    const QString json = folder.filePath(QStringLiteral("no such folder/checks.json"));
    const Output output =
        RunProgram({QStringLiteral("--self-test"), QStringLiteral("--json"), json}, folder.path());
    EXPECT_EQ(output.exitCode, 1);
    ExpectSelfTestLines(output.out.split(u'\n', Qt::SkipEmptyParts));
    EXPECT_TRUE(output.errors.startsWith(QStringLiteral("--json %1: ").arg(json)))
        << output.errors.toStdString();
}

TEST(SelfTestCommand, UsageErrorsExitWithTwo) {
    QTemporaryDir folder;
    const QStringList cases[] = {
        {QStringLiteral("--json"), folder.filePath(QStringLiteral("checks.json"))},
        {QStringLiteral("--self-test"), QStringLiteral("--headless")},
        {QStringLiteral("--self-test"), QStringLiteral("--key-file"), folder.filePath(QStringLiteral("key"))},
    };
    for (const QStringList& arguments : cases) {
        SCOPED_TRACE(arguments.join(u' ').toStdString());
        const Output output = RunProgram(arguments, folder.path());
        EXPECT_EQ(output.exitCode, 2);
        EXPECT_TRUE(output.out.isEmpty());
        EXPECT_TRUE(output.errors.contains(QStringLiteral("--help lists the options")))
            << output.errors.toStdString();
        EXPECT_FALSE(QFile::exists(folder.filePath(QStringLiteral("checks.json"))));
    }
}

// Closing the listener with a client on it and opening the same port again at once holds on Linux,
// whoever holds the relay ports meanwhile.
TEST(SelfTestChecks, ReopeningTheListenerAsTheReconnectionPageDoes) {
    const test::SelfTestFolders folders;
    const CheckResult result = RunSelfTestCheck(QStringLiteral("reconnect"), folders.places);
    EXPECT_EQ(result.status, CheckStatus::ok) << result.detail.toStdString();
    EXPECT_TRUE(result.detail.contains(QStringLiteral("곧바로"))) << result.detail.toStdString();
}

// A daylight-saving change within the hour is told, with the offset it brings; one further off is not.
// The zone is POSIX rules whose change falls at a chosen moment from now.
TEST(SelfTestChecks, TellsOfAClockChangeWithinTheHour) {
    const auto rulesChangingAt = [](const QDateTime& utc) {
        // Standard time is UTC; daylight time, an hour ahead, starts at `utc` and ends months later.
        const int day = utc.date().dayOfYear() - 1;
        return QStringLiteral("AAA0BBB,%1/%2,%3/02:00:00")
            .arg(day)
            .arg(utc.time().toString(QStringLiteral("HH:mm:ss")))
            .arg((day + 150) % 365)
            .toLatin1();
    };
    struct Case {
        int minutesAhead;
        CheckStatus status;
    };
    for (const Case c : {Case{30, CheckStatus::warning}, Case{180, CheckStatus::ok}}) {
        SCOPED_TRACE(c.minutesAhead);
        const QByteArray rules =
            rulesChangingAt(QDateTime::currentDateTimeUtc().addSecs(c.minutesAhead * 60));
        const test::ScopedTimeZone zone(rules.constData());
        const test::SelfTestFolders folders;
        const CheckResult result = RunSelfTestCheck(QStringLiteral("clock"), folders.places);
        EXPECT_EQ(result.status, c.status) << result.detail.toStdString();
        EXPECT_EQ(result.detail.contains(QStringLiteral("UTC+01:00로 바뀜")),
                  c.status == CheckStatus::warning)
            << result.detail.toStdString();
    }
}

} // namespace
