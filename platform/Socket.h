#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include <QByteArrayView>

namespace vantrel::platform {

// A thin layer over the system's IPv4 TCP stream sockets, the same for the relay, the client end and
// the tests. A stream is read by one thread, written by others and shut down from yet another; the
// system allows exactly that, which is why the relay does not use a socket class that promises less.

using SocketHandle = std::intptr_t;
inline constexpr SocketHandle InvalidSocket = -1;

// Limits and buffers of one stream; zero keeps the system's default.
struct StreamOptions {
    std::chrono::milliseconds sendTimeout{0};    // sendAll() fails when its bytes are not out by then
    std::chrono::milliseconds receiveTimeout{0}; // receive() fails when nothing came by then
    int receiveBuffer = 0;                       // bytes
};

// One connected stream; closed when destroyed.
class TcpStream {
public:
    TcpStream() = default;
    ~TcpStream();
    TcpStream(TcpStream&& other) noexcept;
    TcpStream& operator=(TcpStream&& other) noexcept;
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;

    // Connects to `address` (dotted IPv4 text) at `port`. Throws Error when that fails.
    static TcpStream Connect(const char* address, std::uint16_t port, const StreamOptions& options = {});

    bool isValid() const { return m_handle != InvalidSocket; }

    // The port of the other end; 0 when the system cannot say (the stream was reset, say).
    std::uint16_t peerPort() const;

    // Blocks for the next bytes; 0 once the peer closed or reset the stream, or it was shut down.
    // Throws Error when receiving fails, the receive timeout included.
    std::size_t receive(std::span<char> buffer);

    // Sends every byte or throws Error, also when the send timeout passed first. Never raises SIGPIPE.
    void sendAll(QByteArrayView bytes);

    // Ends both directions; wakes a thread blocked in receive() or sendAll(). Safe from any thread.
    void shutdown() noexcept;

private:
    friend class TcpListener;
    TcpStream(SocketHandle handle, std::chrono::milliseconds sendTimeout)
        : m_handle(handle)
        , m_sendTimeout(sendTimeout) {}
    SocketHandle release() noexcept;

    SocketHandle m_handle = InvalidSocket;
    std::chrono::milliseconds m_sendTimeout{0};
};

// Whether other sockets may bind the port a listener holds.
enum class PortClaim {
    // A server's own port: refused while another socket listens on it, and bound again at once by a
    // listener reopened after a close, although the connections it ended still linger on it.
    Own,
    Plain,  // the system's default rules
    Shared, // address reuse: others that ask for it too may bind the port
};

struct ListenOptions {
    const char* address = "127.0.0.1";
    std::uint16_t port = 0; // 0: a port the system picks
    int backlog = 1;
    PortClaim claim = PortClaim::Own;
    StreamOptions accepted; // set on every accepted stream
};

// A listening socket.
class TcpListener {
public:
    // Binds and listens. Throws Error "Could not bind socket. Address and port are already in use."
    // when another socket holds the port.
    explicit TcpListener(const ListenOptions& options);
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    std::uint16_t port() const { return m_port; }

    // Blocks for the next client. Gives an invalid stream once stop() was called, and when accepting
    // failed for want of descriptors, buffers or memory; the caller decides when to try again. A
    // client that gave up while waiting in the backlog is skipped.
    TcpStream accept();

    // Wakes a blocked accept() and makes every later one give an invalid stream. Safe from any thread.
    void stop() noexcept;
    bool stopped() const { return m_stopped.load(); }
    // Waits up to `duration` for stop(); true once stopped.
    bool waitForStop(std::chrono::milliseconds duration);

private:
    SocketHandle m_handle = InvalidSocket;
    std::uint16_t m_port = 0;
    StreamOptions m_accepted;
    bool m_closedByStop = false;
    std::atomic<bool> m_stopped{false};
    std::mutex m_stopMutex;
    std::condition_variable m_stopSignal;
};

} // namespace vantrel::platform
