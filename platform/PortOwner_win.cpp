/*
 * Finds which processes hold TCP sockets on a given local port on Windows. TcpPortOwners reads the
 * IPv4 table, then the IPv6 one when the system gives it, each as a raw buffer from
 * GetExtendedTcpTable. Collect reads each buffer as its typed table and keeps the rows with the
 * port, and NameHolder opens each owning process to name its executable. A missing IPv4 table is
 * an Error; a missing IPv6 table only leaves those sockets out. The same image query serves
 * CurrentExecutablePath.
 */
#include "platform/PortOwner.h"

#include <cstddef>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include <winsock2.h>
#include <iphlpapi.h>
#include <windows.h>

#include "platform/Error.h"

namespace vantrel::platform {

namespace {

// The tables hold ports in network byte order in the low 16 bits.
std::uint16_t PortOf(DWORD value) {
    // Swaps the two low bytes and drops the upper ones: port 8080 (0x1F90) stored as 0x901F reads
    // back as 0x1F90.
    return static_cast<std::uint16_t>(((value & 0xFF) << 8) | ((value >> 8) & 0xFF));
}

// The whole table of one address family; it may grow between asking its size and reading it. None when
// the system cannot give it (IPv6 may be switched off).
std::optional<std::vector<std::uint64_t>> ReadTable(ULONG family) {
    // Held in 64-bit words, which gives the table struct Collect casts it to an 8-byte aligned
    // start.
    std::vector<std::uint64_t> buffer;
    DWORD size = 0;
    // The first call passes no buffer and size 0 to learn the size; each ERROR_INSUFFICIENT_BUFFER
    // resizes and asks again, and after 8 tries the table counts as unreadable.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const DWORD status = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE,
                                                 family, TCP_TABLE_OWNER_PID_ALL, 0);
        if (status == NO_ERROR)
            return buffer;
        if (status != ERROR_INSUFFICIENT_BUFFER)
            return std::nullopt;
        // Rounds up by one word, so a size that is not a multiple of 8 still fits: 100 bytes gives
        // 100/8+1 = 13 words, 104 bytes, and that whole room is what the next call is told.
        buffer.assign(size / sizeof(std::uint64_t) + 1, 0);
        size = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
    }
    return std::nullopt;
}

// Empty when the system will not name it.
QString ImagePath(HANDLE process) {
    // Room for the longest extended-length path; length goes in as that room and comes back as the
    // characters written, without the closing null.
    std::vector<wchar_t> path(32768);
    DWORD length = static_cast<DWORD>(path.size());
    if (!QueryFullProcessImageNameW(process, 0, path.data(), &length))
        return {};
    return QString::fromWCharArray(path.data(), static_cast<qsizetype>(length));
}

// Fills pid, gap and, where the process can be opened and named, executable, image and name; the
// system ids get the name "System" and nothing more.
void NameHolder(TcpSocketOwner& socket, DWORD pid) {
    socket.pid = pid;
    // 0 is the idle process and 4 the kernel: no executable of their own.
    if (pid == 0 || pid == 4) {
        socket.gap = OwnerGap::SystemProcess;
        socket.name = QStringLiteral("System");
        return;
    }
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) {
        socket.gap = OwnerGap::NoAccess;
        return;
    }
    socket.executable = ImagePath(process);
    // Closed before the result is checked, so neither way out keeps the handle open.
    CloseHandle(process);
    if (socket.executable.isEmpty()) {
        socket.gap = OwnerGap::NoAccess;
        return;
    }
    socket.image = socket.executable;
    // The short name follows the last backslash: "C:\\a\\b.exe" gives "b.exe"; with no backslash
    // lastIndexOf gives -1 and the whole path is kept.
    socket.name = socket.executable.mid(socket.executable.lastIndexOf(QLatin1Char('\\')) + 1);
}

// Table is MIB_TCPTABLE_OWNER_PID or MIB_TCP6TABLE_OWNER_PID; both begin with dwNumEntries and
// rows whose members share these names, so one body serves both families.
template <typename Table>
void Collect(const std::vector<std::uint64_t>& buffer, std::uint16_t localPort,
             std::vector<TcpSocketOwner>& out) {
    // A buffer still empty means the first sizing call already succeeded; there is no table in it
    // to read.
    if (buffer.empty())
        return;
    const auto* table = reinterpret_cast<const Table*>(buffer.data());
    const auto* rows = table->table;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const auto& row = rows[i];
        // No process holds a socket that lingers after its close.
        if (PortOf(row.dwLocalPort) != localPort || row.dwState == MIB_TCP_STATE_TIME_WAIT)
            continue;
        TcpSocketOwner socket;
        socket.localPort = localPort;
        socket.listening = row.dwState == MIB_TCP_STATE_LISTEN;
        socket.remotePort = socket.listening ? 0 : PortOf(row.dwRemotePort);
        // Each row is named on its own, so a process holding several matching sockets is opened
        // once per socket.
        NameHolder(socket, row.dwOwningPid);
        out.push_back(socket);
    }
}

} // namespace

// IPv4 sockets come first in the result, then IPv6, each in the system's table order.
std::vector<TcpSocketOwner> TcpPortOwners(std::uint16_t localPort) {
    const auto ipv4 = ReadTable(AF_INET);
    if (!ipv4)
        throw Error(QStringLiteral("Cannot read the system's TCP table"));
    std::vector<TcpSocketOwner> owners;
    Collect<MIB_TCPTABLE_OWNER_PID>(*ipv4, localPort, owners);
    // A failed IPv6 read is no error: the answer then holds the IPv4 sockets only.
    if (const auto ipv6 = ReadTable(AF_INET6))
        Collect<MIB_TCP6TABLE_OWNER_PID>(*ipv6, localPort, owners);
    return owners;
}

std::int64_t CurrentProcessId() {
    return static_cast<std::int64_t>(GetCurrentProcessId());
}

QString CurrentExecutablePath() {
    return ImagePath(GetCurrentProcess());
}

// Any failure before the translation list gives empty fields for both; after it, a missing or
// empty string empties only its own field.
ExecutableVersion ReadExecutableVersion(const QString& path) {
    const std::wstring file = path.toStdWString();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (size == 0)
        return {};
    std::vector<std::byte> block(size);
    if (!GetFileVersionInfoW(file.c_str(), 0, size, block.data()))
        return {};
    // The strings sit under the first language and code page the resource lists.
    struct Translation {
        WORD language;
        WORD codePage;
    };
    Translation* translations = nullptr;
    UINT translationsSize = 0;
    // translationsSize counts bytes; fewer than one Translation's four means the list holds no
    // entry.
    if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations),
                        &translationsSize) ||
        translationsSize < sizeof(Translation))
        return {};
    const auto text = [&](const char* name) {
        // Language and code page each become four lowercase hex digits: language 0x1234 with code
        // page 0x00ab queries \StringFileInfo\123400ab\ProductName.
        const std::wstring query = QStringLiteral("\\StringFileInfo\\%1%2\\%3")
                                       .arg(translations->language, 4, 16, QLatin1Char('0'))
                                       .arg(translations->codePage, 4, 16, QLatin1Char('0'))
                                       .arg(QLatin1StringView(name))
                                       .toStdWString();
        wchar_t* value = nullptr;
        UINT length = 0;
        if (!VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length) ||
            length == 0)
            return QString();
        // The length may or may not count the closing null.
        return QString::fromWCharArray(value, static_cast<qsizetype>(wcsnlen(value, length)));
    };
    return {text("ProductName"), text("ProductVersion")};
}

} // namespace vantrel::platform
