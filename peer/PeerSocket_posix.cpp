/*
 * Implements PeerSocket over POSIX sockets. The constructor makes a close-on-exec TCP socket and
 * connects it to the loopback address. receive() and sendAll() retry calls that a signal
 * interrupted, and shutdown() ends both directions so that a reader blocked in recv() returns 0.
 * Failures become Error carrying the system's message text.
 */
#include "peer/PeerSocket.h"

#include <cerrno>
#include <system_error>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QString>

#include "platform/Error.h"

namespace vantrel::peer {

namespace {

Error SystemError(const char* what, int error) {
    return Error(QStringLiteral("%1: %2").arg(QLatin1StringView(what),
                                              QString::fromStdString(std::system_category().message(error))));
}

} // namespace

PeerSocket::PeerSocket(std::uint16_t port) {
    // SOCK_CLOEXEC keeps the descriptor from passing into programs started through exec.
    const int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (handle < 0)
        throw SystemError("Cannot create a socket", errno);
    m_handle = handle;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // errno is saved before close(), which may overwrite it.
        const int error = errno;
        ::close(handle);
        throw SystemError("Cannot connect to the relay server", error);
    }
}

namespace {
int Fd(std::intptr_t handle) {
    return static_cast<int>(handle);
}
} // namespace

PeerSocket::~PeerSocket() {
    ::close(Fd(m_handle));
}

std::size_t PeerSocket::receive(std::span<char> buffer) noexcept {
    for (;;) {
        const ssize_t received = ::recv(Fd(m_handle), buffer.data(), buffer.size(), 0);
        // 0 here is an orderly close by the server and is passed on unchanged, the same as after
        // shutdown().
        if (received >= 0)
            return static_cast<std::size_t>(received);
        // Any failure other than an interrupted call ends reading and reads as a close.
        if (errno != EINTR)
            return 0;
    }
}

void PeerSocket::sendAll(QByteArrayView bytes) {
    while (!bytes.isEmpty()) {
        // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE, so it surfaces as the
        // Error below.
        const ssize_t sent =
            ::send(Fd(m_handle), bytes.data(), static_cast<std::size_t>(bytes.size()), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0)
            throw SystemError("Cannot send to the relay server", errno);
        // A partial send drops what went out and loops: of 10 bytes with 4 sent, the last 6 are
        // sent next.
        bytes = bytes.sliced(sent);
    }
}

void PeerSocket::shutdown() noexcept {
    ::shutdown(Fd(m_handle), SHUT_RDWR);
}

} // namespace vantrel::peer
