#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include <QByteArrayView>

namespace vantrel::relay {

// A thin layer over the system's stream sockets. A connection's socket is read by its own thread,
// written by that thread and the window's thread, and shut down from a third; the system allows
// exactly that, which is why the listener does not use a socket class that promises less.

// A send that cannot finish within this time fails, so a client that stops reading cannot hold the
// window's thread in a broadcast for ever.
inline constexpr std::chrono::seconds SendTimeout{5};

// One accepted TCP connection; closed when destroyed.
class TcpStream {
public:
    TcpStream() = default;
    explicit TcpStream(std::intptr_t handle)
        : m_handle(handle) {}
    ~TcpStream();
    TcpStream(TcpStream&& other) noexcept;
    TcpStream& operator=(TcpStream&& other) noexcept;
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;

    bool isValid() const { return m_handle != InvalidHandle; }

    // Blocks for the next bytes; 0 once the peer closed or the stream was shut down. Throws Error.
    std::size_t receive(std::span<char> buffer);

    // Sends every byte or throws Error (also when SendTimeout passed). Never raises SIGPIPE.
    void sendAll(QByteArrayView bytes);

    // Ends both directions; wakes a thread blocked in receive() or sendAll(). Safe from any thread.
    void shutdown() noexcept;

    static constexpr std::intptr_t InvalidHandle = -1;

private:
    std::intptr_t m_handle = InvalidHandle;
};

// A listening socket bound to 127.0.0.1 only.
class TcpListener {
public:
    // Binds 127.0.0.1:port (0 = a port the system picks) and listens. Throws Error "Could not bind
    // socket. Address and port are already in use." when another socket holds the port.
    TcpListener(std::uint16_t port, int backlog);
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    std::uint16_t port() const { return m_port; }

    // Blocks for the next client; an invalid stream once stop() was called or accepting failed.
    TcpStream accept();

    // Wakes a blocked accept() and makes every later one return an invalid stream. Safe from any thread.
    void stop() noexcept;

private:
    std::intptr_t m_handle = TcpStream::InvalidHandle;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stopped{false};
};

} // namespace vantrel::relay
