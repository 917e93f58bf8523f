/*
 * Runs single self-test checks in-process through RunSelfTestCheck, and also the log window's
 * button that runs all of them in a dialog. Each test works against the repository's sample data
 * and a temporary result folder supplied by SelfTestFolders. Checks are chosen by name and return
 * a status, a detail text and advice. The tests match exact Korean phrases in these texts, so any
 * change to a check's wording must be made here too.
 */
#include <optional>

#include <QByteArray>
#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "platform/Error.h"
#include "platform/SettingsStore.h"
#include "platform/Socket.h"
#include "relay/RelayServer.h"
#include "tests/selftest/SelfTestLines.h"
#include "tests/support/TestSupport.h"
#include "VantrelDeliveryMain/LinkLogModel.h"
#include "VantrelDeliveryMain/LinkLogWindow.h"
#include "VantrelDeliveryMain/SampleData.h"
#include "VantrelDeliveryMain/SelfTest.h"
#include "VantrelDeliveryMain/SelfTestDialog.h"

using namespace vantrel;
using namespace std::chrono_literals;
using test::ExpectSelfTestLines;

namespace {

// Inheriting SelfTestFolders gives each test a fresh result folder and its own places value, which
// a test may change, as the wizard-port test does.
class SelfTestChecks : public testing::Test, protected test::SelfTestFolders {};

TEST_F(SelfTestChecks, PublishingLeavesNoValueWhereThereWasNone) {
    // Precondition: no relay port is stored at the start, so the last assertion can only fail if
    // the check itself wrote one.
    ASSERT_FALSE(platform::ReadStoredRelayPort().present);
    const CheckResult result = RunSelfTestCheck(QStringLiteral("publishing"), places);
    EXPECT_EQ(result.status, CheckStatus::ok) << result.detail.toStdString();
    EXPECT_FALSE(platform::ReadStoredRelayPort().present);
}

TEST_F(SelfTestChecks, SampleDataNeedsFiveDistinctOrderNumbers) {
    // Every element shares the same road, so the cases differ only in their order numbers.
    const auto addresses = [](const QStringList& orderNumbers) {
        QStringList elements;
        for (const QString& orderNo : orderNumbers)
            elements << QStringLiteral(R"({"orderNo":"%1","addressRoad":"길 1"})").arg(orderNo);
        return QStringLiteral(R"({"addresses":[%1]})").arg(elements.join(u',')).toUtf8();
    };
    struct Case {
        const char* name;
        std::optional<QByteArray> file;
        CheckStatus status;
    };
    // A missing file fails. A1 to A4 plus a second A1 gives only four distinct numbers, which
    // fails. A1 to A5 passes.
    const Case cases[] = {
        {"missing", std::nullopt, CheckStatus::failure},
        {"five, two alike", addresses({"A1", "A2", "A3", "A4", "A1"}), CheckStatus::failure},
        {"five distinct", addresses({"A1", "A2", "A3", "A4", "A5"}), CheckStatus::ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new folder, so a file written by an earlier case cannot satisfy the
        // missing-file case.
        QTemporaryDir folder;
        if (c.file) {
            QFile file(folder.filePath(QLatin1String(SampleDataFileName)));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(*c.file);
        }
        const CheckResult result =
            RunSelfTestCheck(QStringLiteral("sampleData"), {folder.path(), results.path(), 0});
        EXPECT_EQ(result.status, c.status) << result.detail.toStdString();
        // Advice is present exactly when the check did not pass.
        EXPECT_EQ(result.advice.isEmpty(), c.status == CheckStatus::ok);
    }
}

// Beside the wizard the checks leave its port alone: the reconnection page reopens it when it chooses,
// and a check holding it then would make the partner's reconnection late.
TEST_F(SelfTestChecks, LeaveTheWizardsPortAlone) {
    // Records the first relay port a listener can bind and stops once wizardPort is set. Ports
    // that are taken throw Error and are skipped. The probe goes out of scope at the end of the
    // try block.
    for (int port = relay::RelayPorts.first; port <= relay::RelayPorts.last && !places.wizardPort; ++port) {
        try {
            platform::TcpListener probe(
                platform::ListenOptions{.port = static_cast<std::uint16_t>(port), .accepted = {}});
            places.wizardPort = probe.port();
        } catch (const Error&) {
        }
    }
    if (!places.wizardPort)
        GTEST_SKIP() << "every relay port is taken";
    const QString wizardPort = QString::number(places.wizardPort);

    // The ports check must label the wizard's port as this program's wizard. The reconnect check
    // must not name that port among the ones it reopened.
    const CheckResult ports = RunSelfTestCheck(QStringLiteral("ports"), places);
    EXPECT_TRUE(ports.detail.contains(QStringLiteral("%1 ← 이 프로그램의 마법사").arg(wizardPort)))
        << ports.detail.toStdString();
    const CheckResult reopening = RunSelfTestCheck(QStringLiteral("reconnect"), places);
    EXPECT_FALSE(reopening.detail.contains(QStringLiteral("포트 %1,").arg(wizardPort)))
        << reopening.detail.toStdString();
}

// The button beside the log's own opens the checks' lines in a window of their own; a window closed
// while they run waits for them rather than leaving them a dialog that is gone.
TEST_F(SelfTestChecks, TheLogWindowsButtonShowsTheLines) {
    LinkLogModel log(nullptr);
    auto window = std::make_unique<LinkLogWindow>(log);
    window->setSelfTestPlaces(places);
    window->show();
    auto* button = window->findChild<QPushButton*>(QStringLiteral("btnSelfTest"));
    ASSERT_TRUE(button);
    EXPECT_EQ(button->text(), QStringLiteral("자체 점검"));
    QTest::mouseClick(button, Qt::LeftButton);

    auto* dialog = window->findChild<SelfTestDialog*>();
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->isVisible());
    // Allows up to two minutes for every check to finish before the lines are read.
    ASSERT_TRUE(test::WaitFor([&] { return !dialog->running(); }, 120s));
    auto* lines = dialog->findChild<QPlainTextEdit*>(QStringLiteral("mmSelfTest"));
    ASSERT_TRUE(lines);
    ExpectSelfTestLines(lines->toPlainText().split(u'\n'));
    const QStringList shown = lines->toPlainText().split(u'\n');
    // Index 5 is the sample-data line, which must be OK with the repository's sample data.
    EXPECT_TRUE(shown.value(5).contains(QStringLiteral("예제 데이터"))) << shown.value(5).toStdString();
    EXPECT_TRUE(shown.value(5).startsWith(QStringLiteral("OK"))) << shown.value(5).toStdString();

    // A second click starts a new run, and resetting the window mid-run exercises the
    // close-while-running path.
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(dialog->running());
    window.reset();
}

} // namespace
