// The client side of the load run. RelayPeer plays the clients that speak the protocol; a plain socket
// plays what a well-behaved client never does: reset the connection, fall silent in the middle of a
// line, read slowly.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QString>

#include "Commons/PassPhrases.h"
#include "Commons/SealedCodec.h"
#include "peer/RelayPeer.h"
#include "platform/Error.h"
#include "tools/relayload/LoadRun.h"

namespace vantrel::load {
namespace {

using namespace std::chrono_literals;

// Generous: a wait ends as soon as the listener answers, and the machine may be busy with other work.
constexpr auto ReplyDeadline = 10s;
constexpr auto StreamDeadline = 30s;
// The client side ends by itself even when the listener side never closes its input.
constexpr unsigned LifetimeSeconds = 600;
// A slow reader also lets the system buffer little for it.
constexpr int SlowReceiveBuffer = 4096;

struct Setup {
    std::uint16_t port = 0;
    QString authKey;
};

double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Error SystemError(const char* what) {
    return Error(
        QStringLiteral("%1: %2").arg(QLatin1StringView(what), QString::fromLocal8Bit(std::strerror(errno))));
}

// A plain loopback socket.
class RawClient {
public:
    // A receive buffer (bytes, 0 for the system's) is set before connecting, so the window the
    // listener sees is small from the start.
    explicit RawClient(std::uint16_t port, int receiveBuffer = 0)
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (m_fd < 0)
            throw SystemError("socket");
        if (receiveBuffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            const Error error = SystemError("connect");
            close();
            throw error;
        }
    }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent < 0)
                throw SystemError("send");
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    // Waits up to `wait` for bytes: how many came, 0 when none did, -1 once the stream has ended.
    long receive(std::span<char> buffer, std::chrono::milliseconds wait) {
        pollfd ready{m_fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(wait.count()));
        if (polled == 0 || (polled < 0 && errno == EINTR))
            return 0;
        const ssize_t received = ::recv(m_fd, buffer.data(), buffer.size(), 0);
        if (received < 0 && (errno == EINTR || errno == EAGAIN))
            return 0;
        return received > 0 ? static_cast<long>(received) : -1;
    }

    // Ends the connection with a reset instead of an orderly close.
    void reset() {
        const linger abort{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close();
    }

    void close() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

// A ping request line under the host pass phrase, as a client without a sign key sends it.
std::string SealedPing() {
    const QByteArray line =
        commons::SealLine(QStringLiteral(R"({"requestCode":"RC_PING"})"), commons::HostPassPhrase());
    return line.toStdString() + "\r\n";
}

// Runs `work(i)` for every i below `count`, each on its own thread, all released at once.
void RunTogether(int count, const std::function<void(int)>& work) {
    std::latch start(count);
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            work(i);
        });
    for (std::thread& thread : threads)
        thread.join();
}

// Whether the handshake was accepted; nothing when its reply never came.
std::optional<bool> Handshake(peer::RelayPeer& peer, const QString& authKey) {
    try {
        peer.sendHandshake(peer::HandshakeRequest(authKey));
    } catch (const Error&) {
        return std::nullopt;
    }
    const std::optional<peer::Incoming> reply = peer.waitReply(ReplyDeadline);
    if (!reply)
        return std::nullopt;
    return reply->rspCode() == u"200" && !reply->dataText(u"signKey").isEmpty();
}

// Round trips of pings; a reply that is not a ping reply (such as "Unauthenticated") still answers.
struct PingTally {
    int sent = 0;
    int lost = 0;
    int refused = 0;
    std::vector<double> milliseconds;

    void ping(peer::RelayPeer& peer) {
        ++sent;
        const auto start = Clock::now();
        std::optional<peer::Incoming> reply;
        try {
            peer.sendPing();
            reply = peer.waitReply(ReplyDeadline);
        } catch (const Error&) {
            // A ping that could not be sent is as lost as one that got no reply.
        }
        if (!reply) {
            ++lost;
            return;
        }
        milliseconds.push_back(MillisecondsSince(start));
        if (reply->code() != u"CT_PING_REPLY")
            ++refused;
    }

    void merge(const PingTally& other) {
        sent += other.sent;
        lost += other.lost;
        refused += other.refused;
        milliseconds.insert(milliseconds.end(), other.milliseconds.begin(), other.milliseconds.end());
    }
};

// Whether a new client still gets its ping answered.
bool StillServes(const Setup& setup) {
    try {
        peer::RelayPeer probe;
        probe.connect(setup.port);
        PingTally tally;
        tally.ping(probe);
        return tally.lost == 0;
    } catch (const Error&) {
        return false;
    }
}

class Report {
public:
    template <typename T> Report& add(std::string_view name, const T& value) {
        m_line << ' ' << name << '=' << value;
        return *this;
    }

    Report& add(const PingTally& pings) {
        const Spread spread = SpreadOf(pings.milliseconds);
        return add("pingsSent", pings.sent)
            .add("pingsLost", pings.lost)
            .add("pingsRefused", pings.refused)
            .add("rttP50", spread.p50)
            .add("rttP99", spread.p99)
            .add("rttMax", spread.max);
    }

    // The moment the last client left, against which the listener side times its return to baseline.
    Report& closedNow() { return add("closedAt", SteadyNanoseconds()); }

    void send() const { std::cout << DoneAnswer << m_line.str() << std::endl; }

private:
    std::ostringstream m_line;
};

// Waits for the listener side's go-ahead, and reads the number that comes with it.
int AwaitGoAhead() {
    std::cout << ReadyAnswer << std::endl;
    std::string line;
    if (!std::getline(std::cin, line))
        throw Error(QStringLiteral("The listener side went away."));
    std::istringstream words(line);
    std::string word;
    int number = 0;
    words >> word >> number;
    return number;
}

void IdlePings(const Setup& setup, int pings) {
    peer::RelayPeer peer;
    peer.connect(setup.port);
    const std::optional<bool> accepted = Handshake(peer, setup.authKey);
    PingTally tally;
    for (int i = 0; i < pings; ++i)
        tally.ping(peer);
    peer.close();
    Report().closedNow().add("handshakesLost", accepted ? 0 : 1).add(tally).send();
}

void ConcurrentClients(const Setup& setup, int clients, int pingsEach) {
    std::vector<std::unique_ptr<peer::RelayPeer>> peers;
    for (int i = 0; i < clients; ++i)
        peers.push_back(std::make_unique<peer::RelayPeer>());
    std::vector<char> connected(static_cast<std::size_t>(clients), 0);
    std::atomic<int> handshakesLost{0};
    std::mutex keysMutex;
    std::vector<QString> issuedKeys;
    const auto start = Clock::now();
    RunTogether(clients, [&](int i) {
        try {
            peers[i]->connect(setup.port);
        } catch (const Error&) {
            return;
        }
        connected[static_cast<std::size_t>(i)] = 1;
        const std::optional<bool> accepted = Handshake(*peers[i], setup.authKey);
        if (!accepted) {
            ++handshakesLost;
        } else if (*accepted) {
            std::lock_guard lock(keysMutex);
            issuedKeys.push_back(peers[i]->signKey());
        }
    });
    const double connectAndHandshakeMs = MillisecondsSince(start);
    const auto connectedCount = std::count(connected.begin(), connected.end(), 1);

    // Handshakes at the same moment replace one another's keys. Pings under any other key than the
    // last one are refused, so find it: a ping sealed under it gets a real ping reply.
    QString current;
    bool keyFound = issuedKeys.empty(); // no key held: pings open under the host pass phrase
    const auto probe = std::find(connected.begin(), connected.end(), 1);
    for (const QString& key : issuedKeys) {
        if (probe == connected.end())
            break;
        peer::RelayPeer& prober = *peers[static_cast<std::size_t>(probe - connected.begin())];
        prober.setSignKey(key);
        PingTally tally;
        tally.ping(prober);
        if (tally.lost == 0 && tally.refused == 0) {
            current = key;
            keyFound = true;
            break;
        }
    }
    for (const auto& peer : peers)
        peer->setSignKey(current);

    std::vector<PingTally> tallies(static_cast<std::size_t>(clients));
    RunTogether(clients, [&](int i) {
        if (!connected[static_cast<std::size_t>(i)])
            return;
        for (int n = 0; n < pingsEach; ++n)
            tallies[static_cast<std::size_t>(i)].ping(*peers[static_cast<std::size_t>(i)]);
    });
    PingTally all;
    for (const PingTally& tally : tallies)
        all.merge(tally);
    for (const auto& peer : peers)
        peer->close();
    Report()
        .closedNow()
        .add("clients", clients)
        .add("connectFailures", clients - connectedCount)
        .add("connectAndHandshakeMs", connectAndHandshakeMs)
        .add("handshakesLost", handshakesLost.load())
        .add("handshakesAccepted", issuedKeys.size())
        .add("keyFound", keyFound ? 1 : 0)
        .add(all)
        .send();
}

void AbruptDisconnects(const Setup& setup, int clients) {
    const std::string ping = SealedPing();
    std::vector<std::unique_ptr<RawClient>> raws;
    int connectFailures = 0;
    for (int i = 0; i < clients; ++i) {
        try {
            raws.push_back(std::make_unique<RawClient>(setup.port));
        } catch (const Error&) {
            ++connectFailures;
        }
    }
    // A third reset right after a whole request, racing its reply; a third in the middle of a line;
    // a third at once.
    for (std::size_t i = 0; i < raws.size(); ++i) {
        if (i % 3 == 0)
            raws[i]->send(ping);
        else if (i % 3 == 1)
            raws[i]->send(std::string_view(ping).substr(0, ping.size() / 2));
    }
    for (const auto& raw : raws)
        raw->reset();
    const bool served = StillServes(setup);
    Report()
        .closedNow()
        .add("clients", clients)
        .add("connectFailures", connectFailures)
        .add("servedAfter", served ? 1 : 0)
        .send();
}

// Each cycle is a short session: connect, one ping answered, close. Waiting for the answer keeps the
// clients from outrunning the listen backlog, so every cycle churns a connection thread and a handle.
void ConnectCloseCycles(const Setup& setup, int cycles, int threads) {
    const std::string ping = SealedPing();
    std::atomic<int> connectFailures{0};
    std::atomic<int> repliesLost{0};
    std::vector<std::vector<double>> connectMs(static_cast<std::size_t>(threads));
    const auto start = Clock::now();
    RunTogether(threads, [&](int first) {
        char buffer[1024];
        for (int i = first; i < cycles; i += threads) {
            const auto connecting = Clock::now();
            try {
                RawClient client(setup.port);
                connectMs[static_cast<std::size_t>(first)].push_back(MillisecondsSince(connecting));
                client.send(ping);
                const auto deadline = Clock::now() + ReplyDeadline;
                long received = 0;
                while (received >= 0 && Clock::now() < deadline &&
                       !std::memchr(buffer, '\n', static_cast<std::size_t>(received)))
                    received = client.receive(buffer, 100ms);
                if (received <= 0)
                    ++repliesLost;
            } catch (const Error&) {
                ++connectFailures;
            }
        }
    });
    const double seconds = MillisecondsSince(start) / 1000.0;
    std::vector<double> all;
    for (const auto& some : connectMs)
        all.insert(all.end(), some.begin(), some.end());
    const Spread spread = SpreadOf(all);
    // A connect that took a second waited for the system to repeat its opening: the backlog was full.
    const auto repeated = std::count_if(all.begin(), all.end(), [](double ms) { return ms >= 900; });
    Report()
        .closedNow()
        .add("cycles", cycles)
        .add("connectFailures", connectFailures.load())
        .add("repliesLost", repliesLost.load())
        .add("cyclesPerSecond", seconds > 0 ? cycles / seconds : 0)
        .add("connectP50", spread.p50)
        .add("connectP99", spread.p99)
        .add("connectMax", spread.max)
        .add("connectsRepeated", repeated)
        .send();
}

void SlowReaders(const Setup& setup, int slow, int fast, int broadcasts, int readBytes, int pauseMs) {
    // The first fast client's handshake gives the key that every fast client opens the pushes with.
    std::vector<std::unique_ptr<peer::RelayPeer>> peers;
    for (int i = 0; i < fast; ++i) {
        peers.push_back(std::make_unique<peer::RelayPeer>());
        peers.back()->connect(setup.port);
    }
    const bool accepted = Handshake(*peers.front(), setup.authKey).value_or(false);
    for (const auto& peer : peers)
        peer->setSignKey(peers.front()->signKey());

    std::vector<std::unique_ptr<RawClient>> readers;
    for (int i = 0; i < slow; ++i)
        readers.push_back(std::make_unique<RawClient>(setup.port, SlowReceiveBuffer));
    std::vector<int> linesRead(static_cast<std::size_t>(slow), 0);
    std::vector<char> endedByServer(static_cast<std::size_t>(slow), 0);
    std::vector<std::thread> readingThreads;
    for (std::size_t i = 0; i < readers.size(); ++i) {
        readingThreads.emplace_back([&, i] {
            const auto deadline = Clock::now() + StreamDeadline;
            std::vector<char> buffer(static_cast<std::size_t>(std::max(readBytes, 1)));
            while (linesRead[i] < broadcasts && Clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
                const long received = readers[i]->receive(buffer, 0ms);
                if (received < 0) {
                    endedByServer[i] = 1;
                    return;
                }
                linesRead[i] += static_cast<int>(std::count(buffer.begin(), buffer.begin() + received, '\n'));
            }
        });
    }

    const int sent = AwaitGoAhead();
    long pushesReceived = 0;
    for (const auto& peer : peers) {
        for (int n = 0; n < sent && peer->waitPush(ReplyDeadline); ++n)
            ++pushesReceived;
    }
    for (std::thread& thread : readingThreads)
        thread.join();
    long slowLines = 0;
    for (const int lines : linesRead)
        slowLines += std::min(lines, sent);
    for (const auto& peer : peers)
        peer->close();
    readers.clear();
    Report()
        .closedNow()
        .add("handshakesLost", accepted ? 0 : 1)
        .add("broadcasts", sent)
        .add("pushesExpected", static_cast<long>(sent) * fast)
        .add("pushesReceived", pushesReceived)
        .add("slowLinesExpected", static_cast<long>(sent) * slow)
        .add("slowLinesReceived", slowLines)
        .add("slowEndedByServer", std::count(endedByServer.begin(), endedByServer.end(), 1))
        .send();
}

void HangingLines(const Setup& setup, int clients) {
    const std::string ping = SealedPing();
    std::vector<std::unique_ptr<RawClient>> raws;
    for (int i = 0; i < clients; ++i) {
        raws.push_back(std::make_unique<RawClient>(setup.port));
        raws.back()->send(std::string_view(ping).substr(0, ping.size() / 2));
    }
    const bool served = StillServes(setup);
    AwaitGoAhead(); // the listener has been closed and opened again
    int ended = 0;
    char buffer[256];
    for (const auto& raw : raws) {
        const auto deadline = Clock::now() + ReplyDeadline;
        long received = 0;
        while (received >= 0 && Clock::now() < deadline)
            received = raw->receive(buffer, 100ms);
        ended += received < 0 ? 1 : 0;
    }
    raws.clear();
    Report()
        .closedNow()
        .add("clients", clients)
        .add("servedWhileHanging", served ? 1 : 0)
        .add("endedByClose", ended)
        .send();
}

void RunScenario(const Setup& setup, const std::string& line) {
    std::istringstream words(line);
    std::string name;
    int a = 0, b = 0, c = 0, d = 0, e = 0;
    words >> name >> a >> b >> c >> d >> e;
    if (name == IdleScenario)
        IdlePings(setup, a);
    else if (name == ConcurrentScenario)
        ConcurrentClients(setup, a, b);
    else if (name == ResetScenario)
        AbruptDisconnects(setup, a);
    else if (name == CycleScenario)
        ConnectCloseCycles(setup, a, b);
    else if (name == SlowReaderScenario)
        SlowReaders(setup, a, b, c, d, e);
    else if (name == HangingScenario)
        HangingLines(setup, a);
    else
        throw Error(QStringLiteral("Unknown scenario."));
}

} // namespace

int RunClientSide(std::uint16_t port) {
    ::alarm(LifetimeSeconds);
    Setup setup{port, {}};
    std::string line;
    if (port == 0 || !std::getline(std::cin, line))
        return 2;
    setup.authKey = QString::fromStdString(line);
    while (std::getline(std::cin, line)) {
        try {
            RunScenario(setup, line);
        } catch (const Error& error) {
            std::string reason = error.what();
            std::replace(reason.begin(), reason.end(), '\n', ' ');
            std::cout << FailedAnswer << ' ' << reason << std::endl;
        }
    }
    return 0;
}

} // namespace vantrel::load
