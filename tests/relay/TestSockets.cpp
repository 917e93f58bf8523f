/*
 * Implements the blocking loopback helpers for the relay listener tests: a client that buffers
 * received bytes and splits them into LF-ended lines, checks of whether an address accepts
 * connections or a port is free, a search for a run of free neighbouring ports, a list of
 * non-loopback IPv4 addresses, and a polling wait that sleeps instead of handling Qt events. A
 * failed connection becomes an empty stream rather than an exception, so TestClient and CanConnect
 * report it through isValid. TestClient keeps unread bytes in m_pending between calls, so its
 * three read methods can be mixed on one connection.
 */
#include "tests/relay/TestSockets.h"

#include <chrono>
#include <random>
#include <thread>
#include <utility>

#include "platform/Adapters.h"
#include "platform/Error.h"

namespace vantrel::test {

namespace {

using namespace std::chrono_literals;

// Longer than the listener's send timeout, so a client never gives up before the server does.
constexpr std::chrono::milliseconds ReadLimit = 30s;

// Returns an empty stream on failure; CanConnect and TestClient::connected read that as "not
// connected".
platform::TcpStream Connect(const char* address, std::uint16_t port, int receiveBuffer) {
    try {
        return platform::TcpStream::Connect(address, port,
                                            {.receiveTimeout = ReadLimit, .receiveBuffer = receiveBuffer});
    } catch (const Error&) {
        return {};
    }
}

} // namespace

TestClient::TestClient(std::uint16_t port, int receiveBuffer)
    : m_stream(Connect("127.0.0.1", port, receiveBuffer)) {}

void TestClient::send(QByteArrayView bytes) {
    try {
        m_stream.sendAll(bytes);
    } catch (const Error&) {
        // The server ended the connection; what the test reads next tells.
    }
}

std::optional<QByteArray> TestClient::readRawLine() {
    qsizetype end;
    // Receives only while no complete line is buffered. On end of stream, timeout or error it
    // returns nullopt, and any partial line stays in m_pending.
    while ((end = m_pending.indexOf('\n')) < 0) {
        char chunk[65536];
        try {
            const std::size_t n = m_stream.receive(chunk);
            if (n == 0)
                return std::nullopt;
            m_pending.append(chunk, static_cast<qsizetype>(n));
        } catch (const Error&) {
            return std::nullopt;
        }
    }
    // Example: m_pending "ab\ncd" gives end 2, returns "ab\n" and keeps "cd" for the next call.
    QByteArray line = m_pending.left(end + 1);
    m_pending.remove(0, end + 1);
    return line;
}

std::optional<QByteArray> TestClient::readLine() {
    auto line = readRawLine();
    if (line)
        line->chop(line->endsWith("\r\n") ? 2 : 1);
    return line;
}

std::optional<QByteArray> TestClient::readToEnd() {
    try {
        char chunk[65536];
        // A receive of 0 is the orderly end; bytes left over from earlier line reads are included.
        // On a timeout the error path returns nullopt and m_pending keeps what arrived.
        while (const std::size_t n = m_stream.receive(chunk))
            m_pending.append(chunk, static_cast<qsizetype>(n));
        return std::exchange(m_pending, QByteArray());
    } catch (const Error&) {
        return std::nullopt;
    }
}

void TestClient::close() {
    m_stream = platform::TcpStream();
}

bool CanConnect(const char* address, std::uint16_t port) {
    return Connect(address, port, 0).isValid();
}

PortHolder::PortHolder(const char* address, std::uint16_t port, bool reuseAddress) {
    platform::ListenOptions options;
    options.address = address;
    options.port = port;
    options.claim = reuseAddress ? platform::PortClaim::Shared : platform::PortClaim::Plain;
    try {
        m_listener.emplace(options);
    } catch (const Error&) {
        // Somebody else holds it.
    }
}

bool PortIsFree(std::uint16_t port) {
    // The holder is a temporary, so the port is held only while this expression runs.
    return PortHolder("127.0.0.1", port, true).holds();
}

relay::PortRange FreePortRange(int count) {
    // Linux hands out 32768 and up to outgoing connections, Windows 49152 and up.
    constexpr int Lowest = 20000;
    constexpr int Highest = 32000;
    std::mt19937 generator{std::random_device{}()};
    // The upper bound keeps the whole run at or below Highest: with count 10, first is at most
    // 31990 and the last port 31999.
    std::uniform_int_distribution<int> start(Lowest, Highest - count);
    // Each attempt checks its ports in order and stops at the first busy one. The ports are only
    // checked, not kept, so something else can take them before the test binds.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int first = start(generator);
        bool free = true;
        for (int port = first; free && port < first + count; ++port)
            free = PortIsFree(static_cast<std::uint16_t>(port));
        if (free)
            return {static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(first + count - 1)};
    }
    throw Error(QStringLiteral("No %1 neighbouring ports are free.").arg(count));
}

std::vector<QByteArray> OtherLocalIPv4Addresses() {
    std::vector<QByteArray> result;
    for (const platform::AdapterRecord& adapter : platform::ReadAdapters().adapters) {
        const QByteArray address = adapter.firstIpAddress.toLatin1();
        if (address != "0.0.0.0" && !address.startsWith("127."))
            result.push_back(address);
    }
    return result;
}

bool WaitWithoutEvents(const std::function<bool()>& condition) {
    // Polls every 1 ms for up to 10 s. The condition is checked before the deadline, so a
    // condition that turns true just in time still counts.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

} // namespace vantrel::test
