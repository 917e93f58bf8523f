#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <QByteArrayView>

namespace vantrel::peer {

// A blocking TCP client socket on the loopback address: read by the peer's reader thread, written by
// its users, shut down from either. The system allows exactly that on one socket.
class PeerSocket {
public:
    // Connects to 127.0.0.1:`port`; throws Error when that fails.
    explicit PeerSocket(std::uint16_t port);
    ~PeerSocket();
    PeerSocket(const PeerSocket&) = delete;
    PeerSocket& operator=(const PeerSocket&) = delete;

    // Blocks for the next bytes; 0 once the server closed, the socket was shut down or reading failed.
    std::size_t receive(std::span<char> buffer) noexcept;

    // Sends every byte or throws Error. Never raises SIGPIPE.
    void sendAll(QByteArrayView bytes);

    // Ends both directions and wakes a blocked receive().
    void shutdown() noexcept;

private:
    std::intptr_t m_handle = -1;
};

} // namespace vantrel::peer
