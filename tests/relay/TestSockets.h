#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QByteArrayView>

#include "platform/Socket.h"
#include "relay/RelayServer.h"

namespace vantrel::test {

// A blocking loopback client for the listener tests. Every read gives up after 30 s, so a listener that
// stays silent fails the test instead of hanging it.
class TestClient {
public:
    // Connects at once; `receiveBuffer` > 0 shrinks the socket's receive buffer (a client that lags).
    explicit TestClient(std::uint16_t port, int receiveBuffer = 0);
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool connected() const { return m_stream.isValid(); }
    // Sends what it can; a connection the server ended takes nothing more.
    void send(QByteArrayView bytes);
    // The next line with its CR LF; nullopt when the connection ended or nothing came in time.
    std::optional<QByteArray> readRawLine();
    // The next line without CR LF.
    std::optional<QByteArray> readLine();
    // Everything until the server ends the connection; nullopt when it did not end in time.
    std::optional<QByteArray> readToEnd();
    void close();

private:
    platform::TcpStream m_stream;
    QByteArray m_pending;
};

// Whether a TCP connection to address:port is accepted.
bool CanConnect(const char* address, std::uint16_t port);

// A listening socket of "another program" that holds a port.
class PortHolder {
public:
    PortHolder(const char* address, std::uint16_t port, bool reuseAddress = false);

    bool holds() const { return m_listener.has_value(); }
    std::uint16_t port() const { return m_listener ? m_listener->port() : 0; }

private:
    std::optional<platform::TcpListener> m_listener;
};

// Whether nothing listens on 127.0.0.1:port right now.
bool PortIsFree(std::uint16_t port);

// `count` neighbouring ports that are free now, at a random place below the ports the system hands to
// outgoing connections, so neither the program on its relay ports nor a second test run is likely to
// meet them. Throws Error when none are found.
relay::PortRange FreePortRange(int count);

// Waits for `condition` without handling Qt events, so a task queued for this thread stays queued.
bool WaitWithoutEvents(const std::function<bool()>& condition);

// The machine's IPv4 addresses other than the loopback network, as dotted text.
std::vector<QByteArray> OtherLocalIPv4Addresses();

} // namespace vantrel::test
