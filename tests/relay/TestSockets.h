#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QByteArrayView>

namespace vantrel::test {

// A blocking loopback client for the listener tests. Every read gives up after 30 s, so a listener that
// stays silent fails the test instead of hanging it.
class TestClient {
public:
    // Connects at once; `receiveBuffer` > 0 shrinks the socket's receive buffer (a client that lags).
    explicit TestClient(std::uint16_t port, int receiveBuffer = 0);
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool connected() const { return m_fd >= 0; }
    void send(QByteArrayView bytes);
    // The next line with its CR LF; nullopt when the connection ended or nothing came in time.
    std::optional<QByteArray> readRawLine();
    // The next line without CR LF.
    std::optional<QByteArray> readLine();
    // Everything until the server ends the connection; nullopt when it did not end in time.
    std::optional<QByteArray> readToEnd();
    void close();

private:
    int m_fd = -1;
    QByteArray m_pending;
};

// Whether a TCP connection to address:port is accepted.
bool CanConnect(const char* address, std::uint16_t port);

// A listening socket of "another program" that holds a port.
class PortHolder {
public:
    PortHolder(const char* address, std::uint16_t port, bool reuseAddress = false);
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

    bool holds() const { return m_fd >= 0; }
    std::uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

// Whether nothing listens on 127.0.0.1:port right now.
bool PortIsFree(std::uint16_t port);

// Waits for `condition` without handling Qt events, so a task queued for this thread stays queued.
bool WaitWithoutEvents(const std::function<bool()>& condition);

// The machine's IPv4 addresses other than the loopback network, as dotted text.
std::vector<QByteArray> OtherLocalIPv4Addresses();

} // namespace vantrel::test
