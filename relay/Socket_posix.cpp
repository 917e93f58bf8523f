#include "relay/Socket.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/Error.h"

namespace vantrel::relay {

namespace {

#ifdef MSG_NOSIGNAL
constexpr int SendFlags = MSG_NOSIGNAL;
#else
constexpr int SendFlags = 0; // SO_NOSIGPIPE is set on the socket instead
#endif

Error SocketError(int code) {
    return Error(
        QStringLiteral("Socket Error # %1\n%2").arg(code).arg(QString::fromLocal8Bit(std::strerror(code))));
}

Error BindError(int code) {
    if (code == EADDRINUSE)
        return Error(QStringLiteral("Could not bind socket. Address and port are already in use."));
    return SocketError(code);
}

int Fd(std::intptr_t handle) {
    return static_cast<int>(handle);
}

bool PrepareAccepted(int fd) {
#ifdef SO_NOSIGPIPE
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0)
        return false;
#endif
    const timeval timeout{static_cast<time_t>(SendTimeout.count()), 0};
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) == 0;
}

sockaddr_in LoopbackAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Lets a reopened listener bind at once while the connections it ended sit in TIME_WAIT. Linux still
// refuses a port that another socket is listening on, so a taken port stays taken.
std::uint16_t BindAndListen(int fd, std::uint16_t port, int backlog) {
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        throw SocketError(errno);
    sockaddr_in address = LoopbackAddress(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw BindError(errno);
    // Two sockets that both allow reuse may bind the same port; the second to listen is refused here.
    if (::listen(fd, backlog) != 0)
        throw BindError(errno);
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw SocketError(errno);
    return ntohs(address.sin_port);
}

} // namespace

TcpStream::~TcpStream() {
    if (isValid())
        ::close(Fd(m_handle));
}

TcpStream::TcpStream(TcpStream&& other) noexcept
    : m_handle(std::exchange(other.m_handle, InvalidHandle)) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
    TcpStream old(std::move(*this));
    m_handle = std::exchange(other.m_handle, InvalidHandle);
    return *this;
}

std::size_t TcpStream::receive(std::span<char> buffer) {
    for (;;) {
        const ssize_t n = ::recv(Fd(m_handle), buffer.data(), buffer.size(), 0);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            throw SocketError(errno);
    }
}

void TcpStream::sendAll(QByteArrayView bytes) {
    // SO_SNDTIMEO bounds each call; the deadline bounds the whole line, which may take several calls.
    const auto deadline = std::chrono::steady_clock::now() + SendTimeout;
    const char* next = bytes.data();
    std::size_t left = static_cast<std::size_t>(bytes.size());
    while (left > 0) {
        const ssize_t n = ::send(Fd(m_handle), next, left, SendFlags);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw SocketError(errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno);
        next += n;
        left -= static_cast<std::size_t>(n);
        if (left > 0 && std::chrono::steady_clock::now() >= deadline)
            throw SocketError(ETIMEDOUT);
    }
}

void TcpStream::shutdown() noexcept {
    ::shutdown(Fd(m_handle), SHUT_RDWR);
}

TcpListener::TcpListener(std::uint16_t port, int backlog)
    : m_handle(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (m_handle < 0)
        throw SocketError(errno);
    try {
        m_port = BindAndListen(Fd(m_handle), port, backlog);
    } catch (...) {
        ::close(Fd(m_handle));
        throw;
    }
}

TcpListener::~TcpListener() {
    ::close(Fd(m_handle));
}

TcpStream TcpListener::accept() {
    for (;;) {
        const int fd = ::accept4(Fd(m_handle), nullptr, nullptr, SOCK_CLOEXEC);
        if (m_stopped.load()) {
            if (fd >= 0)
                ::close(fd);
            return TcpStream();
        }
        if (fd >= 0) {
            TcpStream stream(fd);
            if (PrepareAccepted(fd))
                return stream;
            continue;
        }
        // A client that gave up while waiting in the backlog is no reason to stop accepting.
        if (errno != EINTR && errno != ECONNABORTED && errno != EPROTO)
            return TcpStream();
    }
}

void TcpListener::stop() noexcept {
    m_stopped.store(true);
    // Shutting a listening socket down wakes a thread blocked in accept() on Linux.
    ::shutdown(Fd(m_handle), SHUT_RDWR);
}

} // namespace vantrel::relay
