#include "platform/SocketCalls.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace vantrel::platform::sockets {

namespace {

SOCKET Sock(SocketHandle socket) {
    return static_cast<SOCKET>(socket);
}

// INVALID_SOCKET, all bits set, is InvalidSocket.
SocketHandle Handle(SOCKET socket) {
    return static_cast<SocketHandle>(socket);
}

bool SetInt(SocketHandle socket, int option, long long value) {
    const int setting = static_cast<int>(value);
    return value == 0 || ::setsockopt(Sock(socket), SOL_SOCKET, option,
                                      reinterpret_cast<const char*>(&setting), sizeof setting) == 0;
}

// Runs `call` (bind or connect) on the address, or fails as an invalid argument when it is no IPv4 text.
template <typename Call> bool AtAddress(const char* address, std::uint16_t port, Call call) {
    sockaddr_in ipv4{};
    ipv4.sin_family = AF_INET;
    ipv4.sin_port = htons(port);
    if (::inet_pton(AF_INET, address, &ipv4.sin_addr) != 1) {
        WSASetLastError(WSAEINVAL);
        return false;
    }
    return call(reinterpret_cast<const sockaddr*>(&ipv4), static_cast<int>(sizeof ipv4)) == 0;
}

} // namespace

int LastError() {
    return WSAGetLastError();
}

Failure Classify(int error) {
    switch (error) {
    // A blocking call cancelled by Shutdown() ends like a connection shut down.
    case WSAEINTR:
    case WSA_OPERATION_ABORTED:
    case WSAESHUTDOWN:
    case WSAECONNRESET:
    case WSAECONNABORTED:
        return Failure::ConnectionLost;
    case WSAEADDRINUSE:
    case WSAEACCES: // another socket holds the port for its exclusive use
        return Failure::AddressInUse;
    case WSAETIMEDOUT:
        return Failure::TimedOut;
    default:
        return Failure::Other;
    }
}

int TimedOutError() {
    return WSAETIMEDOUT;
}

// The one place Winsock is started, before the first socket of the process. It is never cleaned up:
// the process ends it, and no thread can then still be inside a socket call.
SocketHandle OpenStreamSocket() {
    [[maybe_unused]] static const int started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    return Handle(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
}

void CloseSocket(SocketHandle socket) {
    ::closesocket(Sock(socket));
}

bool SetOptions(SocketHandle socket, const StreamOptions& options) {
    return SetInt(socket, SO_SNDTIMEO, options.sendTimeout.count()) &&
           SetInt(socket, SO_RCVTIMEO, options.receiveTimeout.count()) &&
           SetInt(socket, SO_RCVBUF, options.receiveBuffer);
}

// The server's own port takes a plain bind. Windows refuses it while another socket holds the port and,
// unlike Linux (see Socket_posix.cpp), does not hold it back for the connections a closed listener
// ended. SO_REUSEADDR would let another socket take the port from under the listener here, and
// SO_EXCLUSIVEADDRUSE would keep a reopened listener off its port while those connections live on.
bool Claim(SocketHandle socket, PortClaim claim) {
    return claim != PortClaim::Shared || SetInt(socket, SO_REUSEADDR, TRUE);
}

bool Bind(SocketHandle socket, const char* address, std::uint16_t port) {
    return AtAddress(address, port,
                     [&](const sockaddr* at, int size) { return ::bind(Sock(socket), at, size); });
}

bool Listen(SocketHandle socket, int backlog) {
    return ::listen(Sock(socket), backlog) == 0;
}

int LocalPort(SocketHandle socket) {
    sockaddr_in local{};
    int size = sizeof local;
    const bool known = ::getsockname(Sock(socket), reinterpret_cast<sockaddr*>(&local), &size) == 0;
    return known ? ntohs(local.sin_port) : -1;
}

int PeerPort(SocketHandle socket) {
    sockaddr_in remote{};
    int size = sizeof remote;
    const bool known = ::getpeername(Sock(socket), reinterpret_cast<sockaddr*>(&remote), &size) == 0;
    return known ? ntohs(remote.sin_port) : -1;
}

bool Connect(SocketHandle socket, const char* address, std::uint16_t port) {
    return AtAddress(address, port,
                     [&](const sockaddr* at, int size) { return ::connect(Sock(socket), at, size); });
}

SocketHandle Accept(SocketHandle listener) {
    return Handle(::accept(Sock(listener), nullptr, nullptr));
}

// SOCKET_ERROR is -1.
std::ptrdiff_t Send(SocketHandle socket, const char* bytes, std::size_t size) {
    return ::send(Sock(socket), bytes, static_cast<int>(size), 0);
}

std::ptrdiff_t Receive(SocketHandle socket, char* buffer, std::size_t size) {
    return ::recv(Sock(socket), buffer, static_cast<int>(size), 0);
}

// A shutdown alone does not wake a recv() that blocks on Windows; cancelling its I/O does, and unlike
// closing the handle it cannot hit a handle that was reused meanwhile.
void Shutdown(SocketHandle socket) {
    ::shutdown(Sock(socket), SD_BOTH);
    ::CancelIoEx(reinterpret_cast<HANDLE>(Sock(socket)), nullptr);
}

// Only closing a listening socket wakes a thread blocked in accept() on Windows.
bool StopAccepting(SocketHandle listener) {
    CloseSocket(listener);
    return true;
}

} // namespace vantrel::platform::sockets
