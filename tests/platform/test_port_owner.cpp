#include <vector>

#include <QCoreApplication>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "platform/PortOwner.h"
#include "platform/Socket.h"

using namespace vantrel;
using namespace vantrel::platform;

namespace {

// The system's spelling of a path (separators, letter case on Windows, links on Linux) is not Qt's.
bool SameFile(const QString& a, const QString& b) {
    return !a.isEmpty() && QFileInfo(a).canonicalFilePath() == QFileInfo(b).canonicalFilePath();
}

std::vector<TcpSocketOwner> Matching(std::uint16_t port, bool listening, std::uint16_t remotePort) {
    std::vector<TcpSocketOwner> found;
    for (const TcpSocketOwner& owner : TcpPortOwners(port)) {
        if (owner.listening == listening && owner.remotePort == remotePort)
            found.push_back(owner);
    }
    return found;
}

void ExpectThisProcess(const std::vector<TcpSocketOwner>& owners) {
    ASSERT_EQ(owners.size(), 1u);
    const TcpSocketOwner& owner = owners.front();
    EXPECT_EQ(owner.pid, CurrentProcessId());
    EXPECT_EQ(owner.gap, OwnerGap::None);
    EXPECT_TRUE(SameFile(owner.executable, QCoreApplication::applicationFilePath()))
        << owner.executable.toStdString();
}

} // namespace

// A listener this process holds, and both ends of a connection to it: each is named with this process.
// The client's end is found as the relay would look for a partner's: by the peer port the accepted
// connection shows, which is the local port of the client's socket.
TEST(PortOwner, NamesThisProcessForItsListenerAndBothEndsOfAConnection) {
    TcpListener listener(ListenOptions{.port = 0, .accepted = {}});
    const std::uint16_t port = listener.port();
    const std::vector<TcpSocketOwner> listening = Matching(port, true, 0);
    // Wine's socket table names no owner (process 0) for anything; a real system names this one.
    if (listening.size() == 1 && listening.front().pid == 0)
        GTEST_SKIP() << "this system names no owner for this process's own listener";
    ExpectThisProcess(listening);

    TcpStream client = TcpStream::Connect("127.0.0.1", port);
    TcpStream accepted = listener.accept();
    ASSERT_TRUE(accepted.isValid());

    // The accepted end: local port = the listener's, remote port = the client's.
    std::vector<TcpSocketOwner> acceptedEnd;
    for (const TcpSocketOwner& owner : TcpPortOwners(port)) {
        if (!owner.listening)
            acceptedEnd.push_back(owner);
    }
    ExpectThisProcess(acceptedEnd);
    ASSERT_EQ(acceptedEnd.size(), 1u);
    const std::uint16_t peerPort = acceptedEnd.front().remotePort;
    ASSERT_NE(peerPort, 0);

    ExpectThisProcess(Matching(peerPort, false, port));
}

// A Windows executable declares its product in its version resource, which the certified program's
// record shows; an ELF file declares none, and a file that is not there gives nothing either way.
TEST(ExecutableVersion, ReadsTheVersionResourceWhereTheFormatHasOne) {
#ifdef _WIN32
    const QString systemLibrary =
        qEnvironmentVariable("SystemRoot") + QStringLiteral("\\System32\\kernel32.dll");
    const ExecutableVersion declared = ReadExecutableVersion(systemLibrary);
    EXPECT_FALSE(declared.productName.isEmpty()) << systemLibrary.toStdString();
    EXPECT_FALSE(declared.productVersion.isEmpty());
#else
    const ExecutableVersion declared = ReadExecutableVersion(QCoreApplication::applicationFilePath());
    EXPECT_TRUE(declared.productName.isEmpty());
    EXPECT_TRUE(declared.productVersion.isEmpty());
#endif
    const ExecutableVersion missing =
        ReadExecutableVersion(QCoreApplication::applicationFilePath() + QStringLiteral(".not-there"));
    EXPECT_TRUE(missing.productName.isEmpty());
    EXPECT_TRUE(missing.productVersion.isEmpty());
}
