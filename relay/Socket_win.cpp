#include "relay/Socket.h"

#include <algorithm>
#include <climits>
#include <utility>

#include <QString>

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/Error.h"

namespace vantrel::relay {

namespace {

// Winsock must be started once in the process before the first socket is made.
struct WinsockSession {
    WinsockSession() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~WinsockSession() { WSACleanup(); }
};

void StartWinsock() {
    static const WinsockSession session;
}

SOCKET Sock(std::intptr_t handle) {
    return static_cast<SOCKET>(handle);
}

Error SocketError(int code) {
    return Error(QStringLiteral("Socket Error # %1").arg(code));
}

Error BindError(int code) {
    if (code == WSAEADDRINUSE || code == WSAEACCES)
        return Error(QStringLiteral("Could not bind socket. Address and port are already in use."));
    return SocketError(code);
}

// No other socket may share the port while this one holds it, whatever options the other one sets.
std::uint16_t BindAndListen(SOCKET socket, std::uint16_t port, int backlog) {
    const BOOL on = TRUE;
    if (::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                     sizeof on) != 0)
        throw SocketError(WSAGetLastError());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw BindError(WSAGetLastError());
    if (::listen(socket, backlog) != 0)
        throw BindError(WSAGetLastError());
    int size = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw SocketError(WSAGetLastError());
    return ntohs(address.sin_port);
}

} // namespace

TcpStream::~TcpStream() {
    if (isValid())
        ::closesocket(Sock(m_handle));
}

TcpStream::TcpStream(TcpStream&& other) noexcept
    : m_handle(std::exchange(other.m_handle, InvalidHandle)) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
    TcpStream old(std::move(*this));
    m_handle = std::exchange(other.m_handle, InvalidHandle);
    return *this;
}

std::size_t TcpStream::receive(std::span<char> buffer) {
    const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
    const int n = ::recv(Sock(m_handle), buffer.data(), size, 0);
    if (n == SOCKET_ERROR)
        throw SocketError(WSAGetLastError());
    return static_cast<std::size_t>(n);
}

void TcpStream::sendAll(QByteArrayView bytes) {
    const char* next = bytes.data();
    qsizetype left = bytes.size();
    while (left > 0) {
        const int n = ::send(Sock(m_handle), next, static_cast<int>(std::min<qsizetype>(left, INT_MAX)), 0);
        if (n == SOCKET_ERROR)
            throw SocketError(WSAGetLastError());
        next += n;
        left -= n;
    }
}

void TcpStream::shutdown() noexcept {
    ::shutdown(Sock(m_handle), SD_BOTH);
    // A shutdown alone does not wake a recv() that blocks on Windows; cancelling its I/O does, and
    // unlike closing the handle it cannot hit a handle that was reused meanwhile.
    ::CancelIoEx(reinterpret_cast<HANDLE>(Sock(m_handle)), nullptr);
}

TcpListener::TcpListener(std::uint16_t port, int backlog) {
    StartWinsock();
    const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket == INVALID_SOCKET)
        throw SocketError(WSAGetLastError());
    m_handle = static_cast<std::intptr_t>(socket);
    try {
        m_port = BindAndListen(socket, port, backlog);
    } catch (...) {
        ::closesocket(socket);
        throw;
    }
}

TcpListener::~TcpListener() {
    if (!m_stopped.load())
        ::closesocket(Sock(m_handle));
}

TcpStream TcpListener::accept() {
    for (;;) {
        const SOCKET socket = ::accept(Sock(m_handle), nullptr, nullptr);
        if (m_stopped.load()) {
            if (socket != INVALID_SOCKET)
                ::closesocket(socket);
            return TcpStream();
        }
        if (socket == INVALID_SOCKET) {
            if (WSAGetLastError() == WSAECONNRESET)
                continue; // the client gave up while waiting in the backlog
            return TcpStream();
        }
        TcpStream stream(static_cast<std::intptr_t>(socket));
        const DWORD timeout = static_cast<DWORD>(SendTimeout.count() * 1000);
        if (::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout),
                         sizeof timeout) == 0)
            return stream;
    }
}

void TcpListener::stop() noexcept {
    // Only closing a listening socket wakes a thread blocked in accept() on Windows.
    if (!m_stopped.exchange(true))
        ::closesocket(Sock(m_handle));
}

} // namespace vantrel::relay
