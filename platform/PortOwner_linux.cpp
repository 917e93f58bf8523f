#include "platform/PortOwner.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <dirent.h>
#include <unistd.h>

#include "platform/Error.h"

namespace vantrel::platform {

namespace {

// The kernel's TCP states, as /proc/net/tcp prints them.
constexpr int TcpListen = 0x0A;
constexpr int TcpTimeWait = 0x06;

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// The port after the colon of "0100007F:1F54"; -1 when the field is not of that form.
int PortOf(const std::string& endpoint) {
    const std::size_t colon = endpoint.rfind(':');
    if (colon == std::string::npos)
        return -1;
    char* end = nullptr;
    const unsigned long port = std::strtoul(endpoint.c_str() + colon + 1, &end, 16);
    return (*end == '\0' && port <= 0xFFFF) ? static_cast<int>(port) : -1;
}

// Adds the sockets of one table with the local port `localPort`, each under its inode. A table the
// system does not have (no IPv6) adds nothing.
bool ReadTable(const char* path, std::uint16_t localPort, std::multimap<unsigned long, TcpSocketOwner>& out) {
    std::ifstream table(path);
    if (!table)
        return false;
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode))
            continue;
        const int stateCode = static_cast<int>(std::strtol(state.c_str(), nullptr, 16));
        // No process holds a socket that lingers after its close (inode 0).
        if (PortOf(local) != localPort || stateCode == TcpTimeWait || inode == 0)
            continue;
        TcpSocketOwner socket;
        socket.localPort = localPort;
        socket.listening = stateCode == TcpListen;
        socket.remotePort = socket.listening ? 0 : static_cast<std::uint16_t>(std::max(PortOf(remote), 0));
        out.emplace(inode, socket);
    }
    return true;
}

QString ReadLink(const std::string& path) {
    std::string target(4096, '\0');
    const ssize_t size = ::readlink(path.c_str(), target.data(), target.size());
    if (size <= 0)
        return {};
    target.resize(static_cast<std::size_t>(size));
    return QString::fromStdString(target);
}

// Which process holds each of `inodes`: every process's descriptors are links, a socket's reading
// "socket:[inode]". Another user's descriptors are closed to us; their sockets stay unnamed.
std::map<unsigned long, std::int64_t>
FindHolders(const std::multimap<unsigned long, TcpSocketOwner>& inodes) {
    std::map<unsigned long, std::int64_t> holders;
    const Dir processes(opendir("/proc"));
    if (!processes)
        return holders;
    while (const dirent* process = readdir(processes.get())) {
        char* end = nullptr;
        const long pid = std::strtol(process->d_name, &end, 10);
        if (*end != '\0' || pid <= 0)
            continue;
        const std::string fdFolder = "/proc/" + std::string(process->d_name) + "/fd/";
        const Dir descriptors(opendir(fdFolder.c_str()));
        if (!descriptors)
            continue;
        while (const dirent* descriptor = readdir(descriptors.get())) {
            const QString target = ReadLink(fdFolder + descriptor->d_name);
            if (!target.startsWith(QLatin1String("socket:[")))
                continue;
            const unsigned long inode = target.mid(8).chopped(1).toULong();
            if (inodes.contains(inode))
                holders.emplace(inode, pid);
        }
        if (holders.size() == inodes.size())
            break;
    }
    return holders;
}

QString ProcessName(std::int64_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return QString::fromStdString(name);
}

} // namespace

std::vector<TcpSocketOwner> TcpPortOwners(std::uint16_t localPort) {
    std::multimap<unsigned long, TcpSocketOwner> sockets;
    if (!ReadTable("/proc/net/tcp", localPort, sockets))
        throw Error(QStringLiteral("Cannot read /proc/net/tcp"));
    ReadTable("/proc/net/tcp6", localPort, sockets);

    const std::map<unsigned long, std::int64_t> holders = FindHolders(sockets);
    std::vector<TcpSocketOwner> owners;
    for (auto& [inode, socket] : sockets) {
        const auto holder = holders.find(inode);
        if (holder == holders.end()) {
            socket.gap = OwnerGap::NotVisible;
        } else {
            socket.pid = holder->second;
            socket.name = ProcessName(holder->second);
            socket.executable = ReadLink("/proc/" + std::to_string(holder->second) + "/exe");
            if (!socket.executable.isEmpty())
                socket.image = QStringLiteral("/proc/%1/exe").arg(holder->second);
            socket.gap = socket.executable.isEmpty() ? OwnerGap::NoAccess : OwnerGap::None;
        }
        owners.push_back(socket);
    }
    return owners;
}

std::int64_t CurrentProcessId() {
    return ::getpid();
}

QString CurrentExecutablePath() {
    return ReadLink("/proc/self/exe");
}

ExecutableVersion ReadExecutableVersion(const QString&) {
    return {}; // an ELF file declares no product name or version
}

} // namespace vantrel::platform
