#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Socket.h"

// The system calls the socket layer stands on: one implementation per system, used by Socket.cpp
// alone. Each call that can fail reports it by its result and leaves the reason in LastError().
namespace vantrel::platform::sockets {

// What a failed call means to its caller, whatever the system's number for it.
enum class Failure {
    Interrupted,    // the call may simply be repeated
    ConnectionLost, // the peer reset or aborted the connection, or it was shut down here
    AddressInUse,   // another socket holds the address and port
    TimedOut,       // a send or receive timeout passed
    Other,
};

int LastError();
Failure Classify(int error);
int TimedOutError(); // the system's number for a timed-out call

SocketHandle OpenStreamSocket(); // InvalidSocket on failure
void CloseSocket(SocketHandle socket);

bool SetOptions(SocketHandle socket, const StreamOptions& options);
bool Claim(SocketHandle socket, PortClaim claim);
bool Bind(SocketHandle socket, const char* address, std::uint16_t port);
bool Listen(SocketHandle socket, int backlog);
int LocalPort(SocketHandle socket); // -1 on failure
int PeerPort(SocketHandle socket);  // -1 on failure
bool Connect(SocketHandle socket, const char* address, std::uint16_t port);
SocketHandle Accept(SocketHandle listener); // InvalidSocket on failure

// Bytes moved, or -1 on failure; `size` is at most MaxTransfer.
inline constexpr std::size_t MaxTransfer = 1 << 20;
std::ptrdiff_t Send(SocketHandle socket, const char* bytes, std::size_t size);
std::ptrdiff_t Receive(SocketHandle socket, char* buffer, std::size_t size);

// Ends both directions and wakes the calls blocked on the socket.
void Shutdown(SocketHandle socket);
// Wakes a thread blocked in Accept() for good; true when that took closing the socket.
bool StopAccepting(SocketHandle listener);

} // namespace vantrel::platform::sockets
