#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include "relay/HandOff.h"
#include "relay/LinkObservation.h"

namespace vantrel::relay {

// Ports the start-up probe tries, first to last.
struct PortRange {
    std::uint16_t first;
    std::uint16_t last;
};
// Where the partner's client library looks for the relay.
inline constexpr PortRange RelayPorts{8020, 8030};
// One port the system picks, never one a running program holds: for tests and tools, which must not
// meet the program itself on the relay ports.
inline constexpr PortRange SystemPickedPort{0, 0};
inline constexpr int MaxLineLength = 16384;
inline constexpr int ListenBacklog = 15;

// A text shared between threads, always read and written whole under its lock (sign key, auth key).
class LockedText {
public:
    QString get() const;
    void set(const QString& text);
    bool isEmpty() const;

private:
    mutable std::mutex m_mutex;
    QString m_text;
};

// One accepted client. Read by its own thread, written by its own thread and the window's thread.
class RelayConnection {
public:
    virtual ~RelayConnection() = default;

    // The next line without its LF (and a CR just before it); bytes above 127 read as '?'. Blocks with
    // no time limit. Throws Error when the connection ends, and "Max line length exceeded." after
    // more than 16384 bytes without LF.
    virtual QByteArray readLine() = 0;

    // Sends `line` as 7-bit ASCII ('?' above 127) plus CR LF, whole, under this connection's write lock.
    // A failed send closes the connection and throws.
    virtual void writeLine(QByteArrayView line) = 0;

    // From 1, in the order of acceptance, never reused while the program runs: the link log's "#n".
    virtual int number() const = 0;

    // A handshake was accepted on this connection. Tells the partner's own connection from others on
    // the same port, which may end and so forget the shared sign key without having taken part.
    virtual void markSignedIn() = 0;
    virtual bool signedIn() const = 0;
};

// The loopback TCP listener: one binding on 127.0.0.1, a thread per connection.
class RelayServer {
public:
    // RelayServerExecute: reads and handles one request line; throwing ends the connection.
    using ExecuteHandler = std::function<void(RelayConnection&)>;

    explicit RelayServer(UiPoster& poster);
    ~RelayServer(); // closes
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    void setExecuteHandler(ExecuteHandler handler);
    // Posted to the window's thread, without waiting, after every ended connection.
    void setDisconnectReaction(std::function<void()> reaction);

    std::uint16_t port() const;
    void setPort(std::uint16_t port);
    // The ports OpenOnFirstFreePort() tries; RelayPorts unless set. Set it before the window opens.
    void setPortRange(PortRange range);

    // Start-up: try the port range in order, publish the first bound port (SaveRelayPort, outside the
    // guarded attempt), then open once more, which raises the bind error when every port failed.
    void OpenOnFirstFreePort();

    // Binds 127.0.0.1 on the current port and starts accepting; no effect while open. Throws Error
    // "Could not bind socket. Address and port are already in use." and stays closed.
    void open();
    // Stops accepting, ends every connection (each runs its disconnect steps) and returns when every
    // connection thread has finished. Cancels waiting hand-offs instead of waiting for the window.
    void close();
    bool isOpen() const;

    // Seals `message` under the sign key for each connection and writes it; returns the number of
    // connections, or 0 without writing when no sign key is held. Throws the first failed write's error
    // after unlocking; later connections are skipped.
    int BroadcastMessage(const QString& message);

    int connectionCount() const;
    // Open connections on which a handshake was accepted, whether or not the sign key is still held.
    int signedInConnectionCount() const;
    // Accepts that failed since the server was made, each for want of descriptors, buffers or memory;
    // the listener pauses after each and tries again.
    int acceptFailures() const;

    LockedText& signKey(); // empty while nobody is authenticated
    LockedText& authKey(); // the window's copy of the authentication key box
    // Every sign key issued and authentication key used since the server was made: whatever text from
    // the partner reaches a log or report is masked against all of them.
    commons::KnownSecrets& secrets() const;
    std::shared_ptr<const commons::KnownSecrets> sharedSecrets() const;
    bool IsAuthenticated() const;
    // The sign key held now has gone out in its handshake's reply, so a push sealed under it reaches
    // that client after the key. IsAuthenticated() turns true just before the reply is written: an
    // order pushed in that gap could overtake the reply and arrive under a key the client lacks.
    bool signKeyAnnounced() const;
    void noteSignKeyAnnounced(const QString& signKey);
    HandOff& handOff();

    // The link log's observer, or none. May be set at any time; an observer must stay alive until the
    // listener has closed after it was replaced, since connection threads may still be calling it.
    void setLinkObserver(LinkObserver* observer);
    LinkObserver* linkObserver() const noexcept;
    // An observation stamped with the time and the keys of this moment.
    LinkObservation linkObservation(int connection, LinkEventKind kind, LinkDirection direction) const;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace vantrel::relay
