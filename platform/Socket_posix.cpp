/*
 * Implements the socket calls over POSIX sockets: a SocketHandle carries a file descriptor, and
 * each failure leaves errno, which LastError() returns. Classify maps errno values onto the
 * Failure kinds that Socket.cpp acts on. New and accepted descriptors are close-on-exec. Shutting
 * a listener down stands in for closing it, so StopAccepting leaves the close to the listener's
 * destructor.
 */
#include "platform/SocketCalls.h"

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantrel::platform::sockets {

namespace {

int Fd(SocketHandle socket) {
    return static_cast<int>(socket);
}

bool SetFlag(SocketHandle socket, int option) {
    const int on = 1;
    return ::setsockopt(Fd(socket), SOL_SOCKET, option, &on, sizeof on) == 0;
}

bool SetTimeout(SocketHandle socket, int option, std::chrono::milliseconds timeout) {
    const auto ms = timeout.count();
    // Splits milliseconds into seconds and microseconds: 1500 ms gives 1 s and 500000 µs.
    const timeval value{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    return ::setsockopt(Fd(socket), SOL_SOCKET, option, &value, sizeof value) == 0;
}

bool Ipv4Address(const char* address, std::uint16_t port, sockaddr_in& result) {
    // Zeroed first so unused fields, sin_zero included, are clear before bind or connect.
    result = sockaddr_in{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    if (::inet_pton(AF_INET, address, &result.sin_addr) == 1)
        return true;
    // inet_pton sets no errno when the text is not dotted IPv4; EINVAL gives LastError() a reason
    // to report.
    errno = EINVAL;
    return false;
}

} // namespace

int LastError() {
    return errno;
}

Failure Classify(int error) {
    switch (error) {
    case EINTR:
        return Failure::Interrupted;
    case ECONNRESET:
    case ECONNABORTED:
    // EPROTO counts as a lost connection, like the reset and abort errors accept() can give for a
    // client that failed before it was taken.
    case EPROTO:
        return Failure::ConnectionLost;
    case EADDRINUSE:
        return Failure::AddressInUse;
    // An expired SO_SNDTIMEO or SO_RCVTIMEO makes send or recv fail with EAGAIN or EWOULDBLOCK.
    // The #if avoids a duplicate case label where both have the same value.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT:
        return Failure::TimedOut;
    default:
        return Failure::Other;
    }
}

int TimedOutError() {
    return ETIMEDOUT;
}

SocketHandle OpenStreamSocket() {
    // SOCK_CLOEXEC keeps the descriptor out of programs this process later starts through exec.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return fd < 0 ? InvalidSocket : fd;
}

void CloseSocket(SocketHandle socket) {
    ::close(Fd(socket));
}

bool SetOptions(SocketHandle socket, const StreamOptions& options) {
    // A zero field leaves that option at the system's default. The chain stops at the first
    // setsockopt that fails, leaving its errno.
    return (options.sendTimeout.count() == 0 || SetTimeout(socket, SO_SNDTIMEO, options.sendTimeout)) &&
           (options.receiveTimeout.count() == 0 || SetTimeout(socket, SO_RCVTIMEO, options.receiveTimeout)) &&
           (options.receiveBuffer == 0 ||
            ::setsockopt(Fd(socket), SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer,
                         sizeof options.receiveBuffer) == 0);
}

// Linux holds a plain bind back while the connections a closed listener ended sit in TIME_WAIT; address
// reuse only lifts that. Unlike on Windows (see Socket_win.cpp) it never lets another socket bind a port
// that one listens on, so the server's own port takes it.
bool Claim(SocketHandle socket, PortClaim claim) {
    // Own and Shared both set SO_REUSEADDR; only Plain keeps the system's rules.
    return claim == PortClaim::Plain || SetFlag(socket, SO_REUSEADDR);
}

bool Bind(SocketHandle socket, const char* address, std::uint16_t port) {
    sockaddr_in local;
    // A malformed address fails before bind with EINVAL.
    return Ipv4Address(address, port, local) &&
           ::bind(Fd(socket), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
}

bool Listen(SocketHandle socket, int backlog) {
    return ::listen(Fd(socket), backlog) == 0;
}

int LocalPort(SocketHandle socket) {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (::getsockname(Fd(socket), reinterpret_cast<sockaddr*>(&local), &size) != 0)
        return -1;
    // Converted from network byte order.
    return ntohs(local.sin_port);
}

int PeerPort(SocketHandle socket) {
    sockaddr_in remote{};
    socklen_t size = sizeof remote;
    if (::getpeername(Fd(socket), reinterpret_cast<sockaddr*>(&remote), &size) != 0)
        return -1;
    return ntohs(remote.sin_port);
}

bool Connect(SocketHandle socket, const char* address, std::uint16_t port) {
    sockaddr_in remote;
    return Ipv4Address(address, port, remote) &&
           ::connect(Fd(socket), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0;
}

SocketHandle Accept(SocketHandle listener) {
    // accept4 sets close-on-exec on the new descriptor in the same call.
    const int fd = ::accept4(Fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
    return fd < 0 ? InvalidSocket : fd;
}

std::ptrdiff_t Send(SocketHandle socket, const char* bytes, std::size_t size) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
    return ::send(Fd(socket), bytes, size, MSG_NOSIGNAL);
}

std::ptrdiff_t Receive(SocketHandle socket, char* buffer, std::size_t size) {
    // Returns 0 once the peer closed the stream in order.
    return ::recv(Fd(socket), buffer, size, 0);
}

void Shutdown(SocketHandle socket) {
    ::shutdown(Fd(socket), SHUT_RDWR);
}

// Shutting a listening socket down wakes a thread blocked in accept() on Linux; the socket itself
// stays open until its owner closes it, so its number cannot be reused under that thread.
bool StopAccepting(SocketHandle listener) {
    // False tells stop() the socket is still open, so the listener's destructor closes it.
    Shutdown(listener);
    return false;
}

} // namespace vantrel::platform::sockets
