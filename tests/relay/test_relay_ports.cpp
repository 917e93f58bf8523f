#include <memory>
#include <vector>

#include <QDir>
#include <QFile>
#include <QString>

#include <gtest/gtest.h>

#include "platform/Error.h"
#include "platform/SettingsStore.h"
#include "relay/RelayServer.h"
#include "tests/relay/TestPosters.h"
#include "tests/relay/TestSockets.h"
#include "tests/support/TestSupport.h"

namespace vantrel::relay {
namespace {

using test::HeldPoster;
using test::PortHolder;
using test::PortIsFree;

const QString BindError = QStringLiteral("Could not bind socket. Address and port are already in use.");

// The probe runs on ports of its own, found free at the start, so that neither the program on its relay
// ports nor a second test run meets it. Eleven, like the program's own range.
class RelayPortProbe : public ::testing::Test {
protected:
    void SetUp() override { server.setPortRange(range); }

    // Holds the first `count` ports of the range as another program would.
    std::vector<std::unique_ptr<PortHolder>> holdPorts(int count) {
        std::vector<std::unique_ptr<PortHolder>> holders;
        for (int i = 0; i < count; ++i) {
            holders.push_back(std::make_unique<PortHolder>("127.0.0.1", port(i), true));
            EXPECT_TRUE(holders.back()->holds()) << port(i);
        }
        return holders;
    }

    std::uint16_t port(int index) const { return static_cast<std::uint16_t>(range.first + index); }

    const PortRange range = test::FreePortRange(RelayPorts.last - RelayPorts.first + 1);
    HeldPoster poster;
    RelayServer server{poster};
};

TEST_F(RelayPortProbe, BindsAndPublishesTheFirstFreePort) {
    for (const int held : {0, 1, 5}) {
        SCOPED_TRACE(held);
        const auto holders = holdPorts(held);
        RelayServer probing(poster);
        probing.setPortRange(range);

        probing.OpenOnFirstFreePort();

        EXPECT_TRUE(probing.isOpen());
        EXPECT_EQ(probing.port(), port(held));
        EXPECT_EQ(platform::LoadRelayPort(), port(held));
        EXPECT_TRUE(test::CanConnect("127.0.0.1", port(held)));
    }
}

TEST_F(RelayPortProbe, EveryPortTakenRaisesTheBindErrorAndKeepsThePublishedPort) {
    platform::SaveRelayPort(4321);
    const auto holders = holdPorts(range.last - range.first + 1);

    try {
        server.OpenOnFirstFreePort();
        ADD_FAILURE() << "opened although every port is taken";
    } catch (const Error& error) {
        EXPECT_EQ(error.message(), BindError);
    }

    EXPECT_FALSE(server.isOpen());
    EXPECT_EQ(server.port(), range.last);
    EXPECT_EQ(platform::LoadRelayPort(), 4321);
}

TEST_F(RelayPortProbe, FailedPublicationIsNotTakenForATakenPort) {
#ifdef _WIN32
    GTEST_SKIP()
        << "needs a registry value that cannot be written, and Wine does not enforce registry rights";
#endif
    // A folder where the settings file belongs makes every write fail, for root as well.
    const QString store = test::IsolatedConfigHome() + QStringLiteral("/Brennick/Tallyway.conf");
    QFile::remove(store);
    ASSERT_TRUE(QDir().mkpath(store));

    try {
        server.OpenOnFirstFreePort();
        ADD_FAILURE() << "the failed write went unnoticed";
    } catch (const Error& error) {
        EXPECT_EQ(error.message(), QStringLiteral("Failed to set data for 'OrderRelaytionPort'"));
    }

    EXPECT_TRUE(server.isOpen());
    EXPECT_EQ(server.port(), range.first);
    QDir(store).removeRecursively();
}

TEST_F(RelayPortProbe, SystemPickedPortIsPublished) {
    server.setPortRange(SystemPickedPort);

    server.OpenOnFirstFreePort();

    EXPECT_NE(server.port(), 0);
    EXPECT_EQ(platform::LoadRelayPort(), server.port());
    EXPECT_TRUE(test::CanConnect("127.0.0.1", server.port()));
}

// The program's own range, as the client library expects it. The program itself, or another test run,
// may hold some of it: every port below the one bound must be taken, and none above it was tried.
TEST(RelayPorts, ProgramBindsTheFirstFreePortFrom8020To8030) {
    HeldPoster poster;
    RelayServer server(poster);
    try {
        server.OpenOnFirstFreePort();
    } catch (const Error& error) {
        ASSERT_EQ(error.message(), BindError);
        GTEST_SKIP() << "every port from 8020 to 8030 is taken on this machine";
    }

    const std::uint16_t bound = server.port();
    EXPECT_GE(bound, 8020);
    EXPECT_LE(bound, 8030);
    EXPECT_EQ(platform::LoadRelayPort(), bound);
    for (std::uint16_t port = RelayPorts.first; port < bound; ++port)
        EXPECT_FALSE(PortIsFree(port)) << "port " << port << " was free but skipped";
}

} // namespace
} // namespace vantrel::relay
