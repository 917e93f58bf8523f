#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include "Commons/SealedCodec.h"
#include "platform/Error.h"
#include "platform/Socket.h"
#include "relay/RelayServer.h"
#include "tests/relay/DescriptorLimit.h"
#include "tests/relay/TestPosters.h"
#include "tests/relay/TestSockets.h"
#include "tests/support/TestSupport.h"

namespace vantrel::relay {
namespace {

using test::CanConnect;
using test::HeldPoster;
using test::PortHolder;
using test::TestClient;
using test::WaitFor;

const QString BindError = QStringLiteral("Could not bind socket. Address and port are already in use.");
const QString SignKey = QStringLiteral("{0F8E2C7A-5B1D-4E39-A6C4-3D2B1A0F9E87}");

// Collects the debug-output lines, which connection threads write, and runs a test's probe on the
// writing thread at each line it names.
class DebugCapture {
public:
    DebugCapture() {
        std::lock_guard lock(s_mutex);
        s_lines.clear();
        m_previous = qInstallMessageHandler(&Record);
    }
    ~DebugCapture() {
        qInstallMessageHandler(m_previous);
        std::lock_guard lock(s_mutex);
        s_probes.clear();
    }

    int count(const QString& text) const {
        std::lock_guard lock(s_mutex);
        return static_cast<int>(s_lines.count(text));
    }

    void probeAt(const QString& text, std::function<void()> probe) {
        std::lock_guard lock(s_mutex);
        s_probes[text] = std::move(probe);
    }

private:
    static void Record(QtMsgType, const QMessageLogContext&, const QString& text) {
        std::function<void()> probe;
        {
            std::lock_guard lock(s_mutex);
            s_lines.append(text);
            probe = s_probes.value(text);
        }
        if (probe)
            probe();
    }

    QtMessageHandler m_previous = nullptr;
    static inline std::mutex s_mutex;
    static inline QStringList s_lines;
    static inline QHash<QString, std::function<void()>> s_probes;
};

// An open listener on a port the system picked, whose connections echo every line they read.
class RelayListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.setPort(0);
        server.setExecuteHandler(
            [](RelayConnection& connection) { connection.writeLine(connection.readLine()); });
        server.setDisconnectReaction([this] { ++disconnectReactions; });
        server.open();
        port = server.port();
        ASSERT_NE(port, 0);
    }

    // Connects a client and waits until the listener has it in its list.
    std::unique_ptr<TestClient> connectClient(int receiveBuffer = 0) {
        const int before = server.connectionCount();
        auto client = std::make_unique<TestClient>(port, receiveBuffer);
        EXPECT_TRUE(client->connected());
        EXPECT_TRUE(WaitFor([&] { return server.connectionCount() == before + 1; }));
        return client;
    }

    DebugCapture debug;
    HeldPoster poster;
    std::atomic<int> disconnectReactions{0};
    RelayServer server{poster};
    std::uint16_t port = 0;
};

TEST_F(RelayListenerTest, ReadsLinesUpToTheLimitAndEndsTheConnectionBeyondIt) {
    const QByteArray full(MaxLineLength, 'a');
    struct Case {
        const char* name;
        QByteArray sent;
        std::optional<QByteArray> echoed; // nullopt: the connection ends without a reply
    };
    const Case cases[] = {
        {"line of exactly the limit", full + "\n", full},
        {"line one byte over the limit", full + "a\n", std::nullopt},
        {"ended by CR LF", "abc\r\n", "abc"},
        {"ended by LF", "abc\n", "abc"},
        {"bytes above 127", "\x80z\xff\n", "?z?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = connectClient();
        client->send(c.sent);
        if (c.echoed)
            EXPECT_EQ(client->readLine(), *c.echoed);
        else
            EXPECT_EQ(client->readToEnd(), QByteArray());
        client->close();
        ASSERT_TRUE(WaitFor([&] { return server.connectionCount() == 0; }));
    }
}

TEST_F(RelayListenerTest, AcceptsOnTheLoopbackAddressOnly) {
    EXPECT_TRUE(CanConnect("127.0.0.1", port));
    EXPECT_FALSE(CanConnect("127.0.0.2", port));
    for (const QByteArray& address : test::OtherLocalIPv4Addresses()) {
        SCOPED_TRACE(address.constData());
        EXPECT_FALSE(CanConnect(address.constData(), port));
    }
}

TEST_F(RelayListenerTest, RefusesAPortAnotherListenerHoldsAndCanTryAgain) {
    struct Case {
        const char* address;
        bool reuseAddress;
    };
    const Case cases[] = {{"127.0.0.1", false}, {"127.0.0.1", true}, {"0.0.0.0", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.address) + (c.reuseAddress ? " sharing" : " exclusive"));
        RelayServer other(poster);
        {
            PortHolder holder(c.address, 0, c.reuseAddress);
            ASSERT_TRUE(holder.holds());
            other.setPort(holder.port());
            try {
                other.open();
                ADD_FAILURE() << "bound a port another listener holds";
            } catch (const Error& error) {
                EXPECT_EQ(error.message(), BindError);
            }
            EXPECT_FALSE(other.isOpen());
        }
        EXPECT_NO_THROW(other.open());
        EXPECT_TRUE(other.isOpen());
    }
    RelayServer second(poster);
    second.setPort(port);
    EXPECT_THROW(second.open(), Error);
}

TEST_F(RelayListenerTest, CloseEndsEveryConnectionAndReportsEachDisconnectBeforeReturning) {
    auto first = connectClient();
    auto second = connectClient();
    server.signKey().set(SignKey);

    server.close();

    EXPECT_FALSE(server.isOpen());
    EXPECT_EQ(server.connectionCount(), 0);
    EXPECT_FALSE(server.IsAuthenticated());
    EXPECT_EQ(debug.count(QStringLiteral("RelayServerConnect")), 2);
    EXPECT_EQ(debug.count(QStringLiteral("RelayServerDisconnect")), 2);
    EXPECT_EQ(poster.posted(), 2); // handed over, not waited for
    EXPECT_EQ(first->readToEnd(), QByteArray());
    EXPECT_EQ(second->readToEnd(), QByteArray());
    poster.runAll();
    EXPECT_EQ(disconnectReactions.load(), 2);
}

TEST_F(RelayListenerTest, ReopensTheSamePortAtOnceAfterClosingWithConnections) {
    {
        auto first = connectClient();
        auto second = connectClient();
        server.close();
        // The clients close after the listener did, which leaves the listener's ends in TIME_WAIT.
        EXPECT_EQ(first->readToEnd(), QByteArray());
        EXPECT_EQ(second->readToEnd(), QByteArray());
    }
#ifndef _WIN32
    // On Windows a plain bind is not held back by connections in TIME_WAIT.
    ASSERT_FALSE(PortHolder("127.0.0.1", port).holds())
        << "nothing lingers on the port, so nothing is tested";
#endif

    ASSERT_NO_THROW(server.open());
    EXPECT_EQ(server.port(), port);
    auto client = connectClient();
    client->send("again\n");
    EXPECT_EQ(client->readLine(), QByteArray("again"));
}

TEST_F(RelayListenerTest, OpeningWhileOpenKeepsTheConnections) {
    auto client = connectClient();
    server.open();
    EXPECT_EQ(server.connectionCount(), 1);
    EXPECT_EQ(server.port(), port);
    client->send("still here\n");
    EXPECT_EQ(client->readLine(), QByteArray("still here"));
}

TEST_F(RelayListenerTest, BroadcastSealsTheMessageSeparatelyForEachClient) {
    auto first = connectClient();
    auto second = connectClient();
    server.signKey().set(SignKey);
    const QString message =
        QStringLiteral("{\"rspCode\":\"200\",\"rspMsg\":\"OK\",\"data\":\"%1\"}").arg(QString(200, 'm'));

    EXPECT_EQ(server.BroadcastMessage(message), 2);

    const auto firstLine = first->readRawLine();
    const auto secondLine = second->readRawLine();
    ASSERT_TRUE(firstLine && secondLine);
    EXPECT_NE(*firstLine, *secondLine);
    for (const QByteArray& line : {*firstLine, *secondLine}) {
        EXPECT_TRUE(line.endsWith("\r\n"));
        EXPECT_EQ(line.count('\n'), 1);
        EXPECT_GT(line.count('\t'), 0); // the sealed text's line breaks travel as TABs
        EXPECT_EQ(commons::OpenLine(line.chopped(2), SignKey), message);
    }
}

TEST_F(RelayListenerTest, BroadcastWritesNothingWithoutASignKey) {
    server.signKey().set(SignKey);
    EXPECT_EQ(server.BroadcastMessage(QStringLiteral("nobody listens")), 0);

    auto client = connectClient();
    server.signKey().set(QString());
    EXPECT_EQ(server.BroadcastMessage(QStringLiteral("not sent")), 0);
    server.signKey().set(SignKey);
    EXPECT_EQ(server.BroadcastMessage(QStringLiteral("sent")), 1);
    const auto line = client->readLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(commons::OpenLine(*line, SignKey), QStringLiteral("sent"));
}

TEST_F(RelayListenerTest, OneClientLeavingForgetsTheSignKeyForAll) {
    auto leaving = connectClient();
    auto staying = connectClient();
    server.signKey().set(SignKey);

    leaving->close();
    ASSERT_TRUE(WaitFor([&] { return server.connectionCount() == 1; }));

    EXPECT_FALSE(server.IsAuthenticated());
    EXPECT_EQ(server.BroadcastMessage(QStringLiteral("not sent")), 0);
    EXPECT_EQ(poster.posted(), 1);
    server.signKey().set(SignKey);
    EXPECT_EQ(server.BroadcastMessage(QStringLiteral("sent")), 1);
    const auto line = staying->readLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(commons::OpenLine(*line, SignKey), QStringLiteral("sent"));
}

TEST_F(RelayListenerTest, ReactionErrorEndsOnlyThatConnection) {
    std::mutex mutex;
    QString raised;
    server.setExecuteHandler([&](RelayConnection& connection) {
        connection.readLine();
        try {
            server.handOff().runAndWait([] { throw Error(QStringLiteral("reaction failed")); });
        } catch (const Error& error) {
            std::lock_guard lock(mutex);
            raised = error.message();
            throw;
        }
    });
    auto failing = connectClient();
    auto other = connectClient();

    failing->send("go\n");
    ASSERT_TRUE(WaitFor([&] {
        poster.runAll();
        return server.connectionCount() == 1;
    }));

    EXPECT_EQ(failing->readToEnd(), QByteArray());
    std::lock_guard lock(mutex);
    EXPECT_EQ(raised, QStringLiteral("reaction failed"));
    EXPECT_TRUE(server.isOpen());
}

// A request that raises ends its connection: the sign key goes before the connection does, so a
// broadcast after the client saw the end writes nothing, rather than failing on a broken connection.
TEST_F(RelayListenerTest, FailedRequestEmptiesTheSignKeyBeforeTheClientSeesTheEnd) {
    server.setExecuteHandler([](RelayConnection& connection) {
        connection.readLine();
        throw Error(QStringLiteral("request failed"));
    });
    // A broadcast as the disconnection begins still reaches the client: nothing has cut it off yet.
    std::atomic<int> writtenAtDisconnection{-1};
    debug.probeAt(QStringLiteral("RelayServerDisconnect"), [&] {
        try {
            writtenAtDisconnection.store(server.BroadcastMessage(QStringLiteral("still open")));
        } catch (const Error&) {
            writtenAtDisconnection.store(-2);
        }
    });
    auto client = connectClient();
    server.signKey().set(SignKey);

    client->send("fail\n");
    const std::optional<QByteArray> beforeTheEnd = client->readToEnd();

    EXPECT_FALSE(server.IsAuthenticated());
    EXPECT_EQ(server.BroadcastMessage(QStringLiteral("after the end")), 0);
    EXPECT_EQ(writtenAtDisconnection.load(), 1)
        << "-2: the connection was shut down before the sign key went";
    ASSERT_TRUE(beforeTheEnd);
    EXPECT_EQ(commons::OpenLine(beforeTheEnd->trimmed(), SignKey), QStringLiteral("still open"));
}

TEST_F(RelayListenerTest, FailedBroadcastWriteClosesThatConnectionAndSkipsTheRest) {
    auto stalled = connectClient(2048); // first in the list, and never reads
    auto reader = connectClient();
    std::mutex mutex;
    std::vector<QByteArray> received;
    std::thread readerThread([&] {
        while (const auto line = reader->readLine()) {
            std::lock_guard lock(mutex);
            received.push_back(*line);
        }
    });
    server.signKey().set(SignKey);
    const QString bulky(64 * 1024, 'x');

    std::size_t written = 0;
    std::optional<QString> failure;
    while (!failure && written < 1000) {
        try {
            server.BroadcastMessage(bulky);
            ++written;
        } catch (const Error& error) {
            failure = error.message();
        }
    }
    ASSERT_TRUE(failure) << "a client that never reads filled no buffer";

    // The failed connection ended, and with it the sign key.
    ASSERT_TRUE(WaitFor([&] { return server.connectionCount() == 1; }));
    EXPECT_FALSE(server.IsAuthenticated());
    server.signKey().set(SignKey);
    EXPECT_EQ(server.BroadcastMessage(QStringLiteral("after")), 1);
    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard lock(mutex);
        return received.size() == written + 1;
    }));
    server.close();
    readerThread.join();
    ASSERT_EQ(received.size(), written + 1) << "the failed broadcast still wrote to the next client";
    EXPECT_EQ(commons::OpenLine(received.back(), SignKey), QStringLiteral("after"));
}

// Any accept error but a client giving up used to end the accepting thread for good, while the
// listener still said it was open.
TEST_F(RelayListenerTest, KeepsAcceptingOnceDescriptorsAreBackAfterRunningOut) {
    std::vector<std::unique_ptr<TestClient>> clients;
    std::unique_ptr<TestClient> waiting;
    {
        test::DescriptorLimit limit(16);
        if (!limit.lowered())
            GTEST_SKIP() << "this system has no per-process descriptor limit to lower";
        // While the descriptors are gone nothing but the accepting thread may run anything new: the
        // sanitizers open descriptors of their own the first time they check a type. So each
        // connection serves a line first, and ends only once the descriptors are back.
        for (const char* line : {"first", "second"}) {
            clients.push_back(connectClient());
            clients.back()->send(QByteArray(line) + '\n');
            ASSERT_EQ(clients.back()->readLine(), QByteArray(line));
        }
        limit.exhaust();
        // One descriptor for a client; its connection leaves the listener none to accept the next one
        // with. Should the listener take the freed descriptor first, it has run out already.
        while (!waiting || !waiting->connected()) {
            ASSERT_TRUE(limit.releaseOne()) << "no descriptor ever reached a client";
            waiting = std::make_unique<TestClient>(port);
        }
        ASSERT_TRUE(WaitFor([&] { return server.acceptFailures() > 0; })) << "the listener never ran out";
        EXPECT_TRUE(server.isOpen());
    }

    // Descriptors are back: the client that waited is served, and so is a new one.
    for (auto& client : clients)
        client->close();
    waiting->send("waited\n");
    EXPECT_EQ(waiting->readLine(), QByteArray("waited"));
    ASSERT_TRUE(WaitFor([&] { return server.connectionCount() == 1; }));
    auto fresh = connectClient();
    fresh->send("fresh\n");
    EXPECT_EQ(fresh->readLine(), QByteArray("fresh"));
}

// The listener's pause after a failed accept ends as soon as it is closed.
TEST(TcpListenerStop, EndsAWaitForItAtOnce) {
    platform::TcpListener listener(platform::ListenOptions{});
    std::atomic<bool> stopSeen{false};
    std::thread pausing([&] { stopSeen.store(listener.waitForStop(std::chrono::minutes(1))); });

    listener.stop();

    EXPECT_TRUE(test::WaitWithoutEvents([&] { return stopSeen.load(); }));
    pausing.join();
    EXPECT_TRUE(listener.waitForStop(std::chrono::milliseconds(0)));
    EXPECT_FALSE(listener.accept().isValid());
}

// The listener closes while a connection waits for a reaction on the very thread that closes it.
TEST(RelayListenerClose, CancelsAWaitingHandOffInsteadOfWaitingForTheWindow) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<UiPoster>(QObject*)> makePoster;
    };
    const Case cases[] = {
        {"window's thread busy closing",
         [](QObject* window) -> std::unique_ptr<UiPoster> { return std::make_unique<QtUiPoster>(window); }},
        {"window's thread never runs tasks",
         [](QObject*) -> std::unique_ptr<UiPoster> { return std::make_unique<HeldPoster>(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QObject window;
        const auto poster = c.makePoster(&window);
        RelayServer server(*poster);
        std::atomic<bool> waiting{false};
        std::atomic<bool> cancelled{false};
        std::atomic<bool> reactionRan{false};
        server.setPort(0);
        server.setExecuteHandler([&](RelayConnection& connection) {
            connection.readLine();
            waiting.store(true);
            try {
                server.handOff().runAndWait([&] { reactionRan.store(true); });
            } catch (const HandOffCancelled&) {
                cancelled.store(true);
                throw;
            }
        });
        server.open();
        TestClient client(server.port());
        client.send("go\n");
        ASSERT_TRUE(test::WaitWithoutEvents([&] { return waiting.load(); }));

        server.close();

        EXPECT_TRUE(cancelled.load());
        EXPECT_EQ(client.readToEnd(), QByteArray());
        QCoreApplication::processEvents();
        EXPECT_FALSE(reactionRan.load());
    }
}

} // namespace
} // namespace vantrel::relay
