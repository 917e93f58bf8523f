#include "tests/relay/TestSockets.h"

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantrel::test {

namespace {

sockaddr_in Address(const char* address, std::uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &result.sin_addr);
    return result;
}

int Connect(const char* address, std::uint16_t port, int receiveBuffer) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval timeout{30, 0}; // longer than a send timeout of the listener
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    const sockaddr_in target = Address(address, port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

TestClient::TestClient(std::uint16_t port, int receiveBuffer)
    : m_fd(Connect("127.0.0.1", port, receiveBuffer)) {}

TestClient::~TestClient() {
    close();
}

void TestClient::send(QByteArrayView bytes) {
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n =
            ::send(m_fd, bytes.data() + sent, static_cast<std::size_t>(bytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += n;
    }
}

std::optional<QByteArray> TestClient::readRawLine() {
    qsizetype end;
    while ((end = m_pending.indexOf('\n')) < 0) {
        char chunk[65536];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return std::nullopt;
        m_pending.append(chunk, n);
    }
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
    for (;;) {
        char chunk[65536];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return std::exchange(m_pending, QByteArray());
        if (n < 0)
            return std::nullopt;
        m_pending.append(chunk, n);
    }
}

void TestClient::close() {
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
}

bool CanConnect(const char* address, std::uint16_t port) {
    const int fd = Connect(address, port, 0);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

PortHolder::PortHolder(const char* address, std::uint16_t port, bool reuseAddress)
    : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = reuseAddress ? 1 : 0;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local = Address(address, port);
    socklen_t size = sizeof local;
    if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(m_fd, 1) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
        ::close(std::exchange(m_fd, -1));
        return;
    }
    m_port = ntohs(local.sin_port);
}

PortHolder::~PortHolder() {
    if (m_fd >= 0)
        ::close(m_fd);
}

bool PortIsFree(std::uint16_t port) {
    return PortHolder("127.0.0.1", port, true).holds();
}

std::vector<QByteArray> OtherLocalIPv4Addresses() {
    std::vector<QByteArray> result;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return result;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if ((ntohl(address->sin_addr.s_addr) >> 24) == 127)
            continue;
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
        result.emplace_back(text);
    }
    ::freeifaddrs(list);
    return result;
}

bool WaitWithoutEvents(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace vantrel::test
