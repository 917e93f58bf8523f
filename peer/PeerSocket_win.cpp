/*
 * Implements PeerSocket over Winsock. The first construction starts Winsock through a
 * function-local static, which cleans it up when the process exits. Each instance then creates a
 * TCP socket and connects it to the loopback address. Errors carry the numeric code from
 * WSAGetLastError() rather than a message text.
 */
#include "peer/PeerSocket.h"

#include <algorithm>
#include <climits>

#include <QString>

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/Error.h"

namespace vantrel::peer {

namespace {

// Winsock must be started once in the process before the first socket is made.
struct WinsockSession {
    WinsockSession() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~WinsockSession() { WSACleanup(); }
};

SOCKET Sock(std::intptr_t handle) {
    return static_cast<SOCKET>(handle);
}

Error SocketError(const char* what, int code) {
    return Error(QStringLiteral("%1: Socket Error # %2").arg(QLatin1StringView(what)).arg(code));
}

} // namespace

PeerSocket::PeerSocket(std::uint16_t port) {
    // A function-local static is initialized once, thread-safely, on the first construction, and
    // WSACleanup runs at static destruction.
    static const WinsockSession session;
    const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket == INVALID_SOCKET)
        throw SocketError("Cannot create a socket", WSAGetLastError());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // The code is read before closesocket(), which can change the last error.
        const int error = WSAGetLastError();
        ::closesocket(socket);
        throw SocketError("Cannot connect to the relay server", error);
    }
    // The handle is stored only once the connection stands.
    m_handle = static_cast<std::intptr_t>(socket);
}

PeerSocket::~PeerSocket() {
    ::closesocket(Sock(m_handle));
}

std::size_t PeerSocket::receive(std::span<char> buffer) noexcept {
    // recv() takes an int length, so a larger buffer is capped at INT_MAX and the caller simply
    // gets fewer bytes.
    const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
    const int received = ::recv(Sock(m_handle), buffer.data(), size, 0);
    // Both an orderly close (0) and SOCKET_ERROR come back as 0, the end-of-stream result that
    // callers expect.
    return received > 0 ? static_cast<std::size_t>(received) : 0;
}

void PeerSocket::sendAll(QByteArrayView bytes) {
    while (!bytes.isEmpty()) {
        // The same int cap applies to sends; the loop sends whatever remains on the next pass.
        const int size = static_cast<int>(std::min<qsizetype>(bytes.size(), INT_MAX));
        const int sent = ::send(Sock(m_handle), bytes.data(), size, 0);
        if (sent == SOCKET_ERROR)
            throw SocketError("Cannot send to the relay server", WSAGetLastError());
        // A partial send drops what went out, so the next pass starts at the first unsent byte.
        bytes = bytes.sliced(sent);
    }
}

void PeerSocket::shutdown() noexcept {
    ::shutdown(Sock(m_handle), SD_BOTH);
}

} // namespace vantrel::peer
