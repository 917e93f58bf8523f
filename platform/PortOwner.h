#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <QString>

namespace vantrel::platform {

// Why a socket's process, or its executable, is not named.
enum class OwnerGap {
    None,          // both are known
    NotVisible,    // the system shows this user no process holding it (another user's, on Linux)
    NoAccess,      // the process is known; its executable is not open to this user
    SystemProcess, // the system itself holds it (Windows' "System" process)
};

// One TCP socket on this machine with a given local port, and the process holding it.
struct TcpSocketOwner {
    std::uint16_t localPort = 0;
    std::uint16_t remotePort = 0; // 0 while listening
    bool listening = false;
    std::optional<std::int64_t> pid;
    QString executable; // full path; empty when unknown
    // Where the executable's bytes can be read: its path, or on Linux /proc/<pid>/exe, which still reads
    // the running file after the path was replaced or deleted. Empty when unknown.
    QString image;
    QString name; // the process's short name where the system gives one without the path
    OwnerGap gap = OwnerGap::None;
};

// Every IPv4 and IPv6 TCP socket whose local port is `localPort`, listening or connected. Sockets
// lingering after a close belong to no process and are left out.
//
// The same answer names the client of a connection accepted here: the peer port we see is the local
// port of the client's end, so the entry with that local port whose remotePort is our listening port
// is the client's socket.
//
// Linux reads /proc/net/tcp and tcp6 and finds the socket among /proc/<pid>/fd; Windows asks
// GetExtendedTcpTable and QueryFullProcessImageNameW. Throws Error when the system's table of TCP
// sockets cannot be read.
std::vector<TcpSocketOwner> TcpPortOwners(std::uint16_t localPort);

// This process's id, as TcpPortOwners names processes.
std::int64_t CurrentProcessId();

// This process's executable, full path, as TcpPortOwners names executables; empty when the system
// cannot say. Safe on any thread, unlike QCoreApplication::applicationFilePath(), which fills a cache
// of its own without a lock: a worker asking it while Qt's thread does loses one of the two.
QString CurrentExecutablePath();

// The product name and version an executable declares of itself, where its format holds them (a
// Windows version resource); both empty where it holds none, as on Linux.
struct ExecutableVersion {
    QString productName;
    QString productVersion;
};
ExecutableVersion ReadExecutableVersion(const QString& path);

} // namespace vantrel::platform
