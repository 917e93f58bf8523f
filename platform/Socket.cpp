/*
 * Wraps the per-system socket calls in two owning classes. TcpStream holds one connected socket
 * and closes it when destroyed; moves hand the handle over through release(). TcpListener binds
 * and listens in its constructor, then hands out accepted streams with the accepted-stream options
 * already applied. stop() sets an atomic flag under a mutex, wakes waitForStop() through a
 * condition variable and wakes accept() through StopAccepting(). Failures become Error with the
 * system's number and message, read from LastError() right after the failing call.
 */
#include "platform/Socket.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <QString>

#include "platform/Error.h"
#include "platform/SocketCalls.h"

namespace vantrel::platform {

namespace {

using sockets::Failure;

// The system's message is converted from the local 8-bit encoding.
Error SocketError(int code) {
    return Error(QStringLiteral("Socket Error # %1\n%2")
                     .arg(code)
                     .arg(QString::fromLocal8Bit(std::system_category().message(code))));
}

// An address-in-use code gets the fixed text the TcpListener constructor promises; any other code
// keeps the generic form.
Error BindError(int code) {
    if (sockets::Classify(code) == Failure::AddressInUse)
        return Error(QStringLiteral("Could not bind socket. Address and port are already in use."));
    return SocketError(code);
}

} // namespace

TcpStream::~TcpStream() {
    if (isValid())
        sockets::CloseSocket(m_handle);
}

TcpStream::TcpStream(TcpStream&& other) noexcept
    : m_handle(other.release())
    , m_sendTimeout(other.m_sendTimeout) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
    // The old handle moves into a temporary that closes it at return; a self-move therefore ends
    // with the socket closed and this stream empty.
    TcpStream old(std::move(*this));
    m_handle = other.release();
    m_sendTimeout = other.m_sendTimeout;
    return *this;
}

// Leaves this stream invalid, so its destructor will not close the handle it gave away.
SocketHandle TcpStream::release() noexcept {
    return std::exchange(m_handle, InvalidSocket);
}

TcpStream TcpStream::Connect(const char* address, std::uint16_t port, const StreamOptions& options) {
    // Options are set before connecting, and the && chain stops at the first step that fails.
    TcpStream stream(sockets::OpenStreamSocket(), options.sendTimeout);
    // Each error is read before the stream closes the socket on the way out.
    if (!stream.isValid() || !sockets::SetOptions(stream.m_handle, options) ||
        !sockets::Connect(stream.m_handle, address, port))
        throw SocketError(sockets::LastError());
    return stream;
}

std::uint16_t TcpStream::peerPort() const {
    const int port = sockets::PeerPort(m_handle);
    // A failure (-1) comes out as 0, the same as an unknown port.
    return port > 0 ? static_cast<std::uint16_t>(port) : 0;
}

std::size_t TcpStream::receive(std::span<char> buffer) {
    for (;;) {
        const std::ptrdiff_t received =
            sockets::Receive(m_handle, buffer.data(), std::min(buffer.size(), sockets::MaxTransfer));
        if (received >= 0)
            return static_cast<std::size_t>(received);
        const int error = sockets::LastError();
        switch (sockets::Classify(error)) {
        // Interrupted calls are repeated; a reset or shutdown ends like an orderly close with 0;
        // timeouts and everything else throw.
        case Failure::Interrupted:
            continue;
        case Failure::ConnectionLost:
            return 0;
        default:
            throw SocketError(error);
        }
    }
}

void TcpStream::sendAll(QByteArrayView bytes) {
    // The socket's own timeout bounds each call; the deadline bounds the whole line, which may take
    // several calls.
    const auto start = std::chrono::steady_clock::now();
    while (!bytes.isEmpty()) {
        const std::ptrdiff_t sent = sockets::Send(
            m_handle, bytes.data(), std::min(static_cast<std::size_t>(bytes.size()), sockets::MaxTransfer));
        if (sent < 0) {
            const int error = sockets::LastError();
            const Failure failure = sockets::Classify(error);
            if (failure == Failure::Interrupted)
                continue;
            // On POSIX an expired send timeout fails with EAGAIN, which Classify counts as
            // TimedOut. It is reported under the system's timed-out number instead.
            throw SocketError(failure == Failure::TimedOut ? sockets::TimedOutError() : error);
        }
        // A partial send leaves the rest for the next round.
        bytes = bytes.sliced(sent);
        // Checked only while bytes remain, and a zero timeout sets no deadline. Example: with 100
        // ms, two sends of 60 ms each leave bytes at 120 ms, so the call throws although each send
        // met its own timeout.
        if (!bytes.isEmpty() && m_sendTimeout.count() > 0 &&
            std::chrono::steady_clock::now() - start >= m_sendTimeout)
            throw SocketError(sockets::TimedOutError());
    }
}

void TcpStream::shutdown() noexcept {
    sockets::Shutdown(m_handle);
}

TcpListener::TcpListener(const ListenOptions& options)
    : m_accepted(options.accepted) {
    // A temporary stream owns the new socket, so any throw below closes it. The listener takes the
    // handle only once everything succeeded.
    TcpStream socket(sockets::OpenStreamSocket(), {});
    if (!socket.isValid() || !sockets::Claim(socket.m_handle, options.claim))
        throw SocketError(sockets::LastError());
    // Two sockets that both allow reuse may bind the same port; the second to listen is refused.
    if (!sockets::Bind(socket.m_handle, options.address, options.port) ||
        !sockets::Listen(socket.m_handle, options.backlog))
        throw BindError(sockets::LastError());
    // Reading the bound port back gives the one the system chose when options.port is 0.
    const int port = sockets::LocalPort(socket.m_handle);
    if (port < 0)
        throw SocketError(sockets::LastError());
    m_port = static_cast<std::uint16_t>(port);
    m_handle = socket.release();
}

TcpListener::~TcpListener() {
    // When stop() had to close the socket to wake accept(), it is not closed a second time.
    if (!m_closedByStop)
        sockets::CloseSocket(m_handle);
}

TcpStream TcpListener::accept() {
    for (;;) {
        // The error is read at once, before stopped() or SetOptions can overwrite it.
        TcpStream stream(sockets::Accept(m_handle), m_accepted.sendTimeout);
        const int error = stream.isValid() ? 0 : sockets::LastError();
        // After stop() any result is dropped, a client just accepted included; its stream closes
        // it on return.
        if (stopped())
            return TcpStream();
        if (stream.isValid()) {
            // Without its timeouts a client that stops reading could hold a writer for ever.
            if (sockets::SetOptions(stream.m_handle, m_accepted))
                return stream;
            continue;
        }
        const Failure failure = sockets::Classify(error);
        // Interrupted calls and clients lost in the backlog are retried. Any other failure returns
        // an invalid stream instead of throwing.
        if (failure != Failure::Interrupted && failure != Failure::ConnectionLost)
            return TcpStream();
    }
}

void TcpListener::stop() noexcept {
    {
        // The flag is set under the mutex that waitForStop() waits with, so a waiter cannot check
        // it and then miss the notification. exchange lets only the first call go on.
        std::lock_guard lock(m_stopMutex);
        if (m_stopped.exchange(true))
            return;
    }
    m_stopSignal.notify_all();
    // The result tells the destructor whether the socket is already closed.
    m_closedByStop = sockets::StopAccepting(m_handle);
}

bool TcpListener::waitForStop(std::chrono::milliseconds duration) {
    std::unique_lock lock(m_stopMutex);
    // The predicate returns at once if stop() already ran, and it keeps waiting through spurious
    // wakeups.
    return m_stopSignal.wait_for(lock, duration, [this] { return stopped(); });
}

} // namespace vantrel::platform
