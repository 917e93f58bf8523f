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

// Holds the first `count` relay ports as another program would. Address reuse lets a holder bind a port
// that an earlier test's connections left in TIME_WAIT; a port someone else on the machine listens on
// cannot be bound by the holder, and is just as taken.
std::vector<std::unique_ptr<PortHolder>> HoldRelayPorts(int count) {
    std::vector<std::unique_ptr<PortHolder>> holders;
    for (int i = 0; i < count; ++i)
        holders.push_back(
            std::make_unique<PortHolder>("127.0.0.1", static_cast<std::uint16_t>(FirstRelayPort + i), true));
    return holders;
}

TEST(RelayPortProbe, BindsAndPublishesTheFirstFreePort) {
    struct Case {
        int held;
        std::uint16_t expected;
    };
    for (const Case& c : {Case{0, 8020}, Case{1, 8021}, Case{5, 8025}}) {
        SCOPED_TRACE(c.expected);
        const auto holders = HoldRelayPorts(c.held);
        if (!PortIsFree(c.expected))
            GTEST_SKIP() << "another program on this machine holds port " << c.expected;
        HeldPoster poster;
        RelayServer server(poster);

        server.OpenOnFirstFreePort();

        EXPECT_TRUE(server.isOpen());
        EXPECT_EQ(server.port(), c.expected);
        EXPECT_EQ(platform::LoadRelayPort(), c.expected);
        EXPECT_TRUE(test::CanConnect("127.0.0.1", c.expected));
    }
}

TEST(RelayPortProbe, AllElevenTakenRaisesTheBindErrorAndKeepsThePublishedPort) {
    platform::SaveRelayPort(4321);
    const auto holders = HoldRelayPorts(LastRelayPort - FirstRelayPort + 1);
    HeldPoster poster;
    RelayServer server(poster);

    try {
        server.OpenOnFirstFreePort();
        ADD_FAILURE() << "opened although every relay port is taken";
    } catch (const Error& error) {
        EXPECT_EQ(error.message(),
                  QStringLiteral("Could not bind socket. Address and port are already in use."));
    }

    EXPECT_FALSE(server.isOpen());
    EXPECT_EQ(server.port(), LastRelayPort);
    EXPECT_EQ(platform::LoadRelayPort(), 4321);
}

TEST(RelayPortProbe, FailedPublicationIsNotTakenForATakenPort) {
    if (!PortIsFree(FirstRelayPort))
        GTEST_SKIP() << "another program on this machine holds port " << FirstRelayPort;
    // A folder where the settings file belongs makes every write fail, for root as well.
    const QString store = test::IsolatedConfigHome() + QStringLiteral("/Brennick/Tallyway.conf");
    QFile::remove(store);
    ASSERT_TRUE(QDir().mkpath(store));
    HeldPoster poster;
    RelayServer server(poster);

    try {
        server.OpenOnFirstFreePort();
        ADD_FAILURE() << "the failed write went unnoticed";
    } catch (const Error& error) {
        EXPECT_EQ(error.message(), QStringLiteral("Failed to set data for 'OrderRelaytionPort'"));
    }

    EXPECT_TRUE(server.isOpen());
    EXPECT_EQ(server.port(), FirstRelayPort);
    QDir(store).removeRecursively();
}

} // namespace
} // namespace vantrel::relay
