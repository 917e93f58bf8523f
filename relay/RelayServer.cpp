#include "relay/RelayServer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <list>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "Commons/SealedCodec.h"
#include "platform/SettingsStore.h"
#include "platform/Socket.h"
#include "platform/SystemServices.h"
#include "relay/LineReader.h"

namespace vantrel::relay {

QString LockedText::get() const {
    std::lock_guard lock(m_mutex);
    return m_text;
}

void LockedText::set(const QString& text) {
    // The old text is released after the lock, by this function's own code rather than inside
    // QString's assignment.
    QString replaced = text;
    {
        std::lock_guard lock(m_mutex);
        m_text.swap(replaced);
    }
}

bool LockedText::isEmpty() const {
    std::lock_guard lock(m_mutex);
    return m_text.isEmpty();
}

namespace {

using platform::TcpListener;
using platform::TcpStream;

// A send that cannot finish within this time fails, so a client that stops reading cannot hold the
// window's thread in a broadcast for ever.
constexpr std::chrono::seconds SendTimeout{5};

// Accepting fails while the process has no descriptor, buffer or memory to spare: the listener pauses,
// longer each time, and tries again until it is closed, which ends a pause at once.
constexpr std::chrono::milliseconds FirstAcceptPause{50};
constexpr std::chrono::milliseconds LastAcceptPause{1000};

class Connection final : public RelayConnection {
public:
    Connection(TcpStream stream, int number)
        : m_stream(std::move(stream))
        , m_number(number)
        , m_peerPort(m_stream.peerPort())
        , m_reader([this](std::span<char> buffer) { return m_stream.receive(buffer); }, MaxLineLength) {}

    QByteArray readLine() override { return m_reader.readLine(); }

    void writeLine(QByteArrayView line) override {
        const QByteArray bytes = EncodeLine(line);
        std::lock_guard lock(m_writeMutex);
        try {
            m_stream.sendAll(bytes);
        } catch (...) {
            end();
            throw;
        }
    }

    int number() const override { return m_number; }
    std::uint16_t peerPort() const { return m_peerPort; }

    void markSignedIn() override { m_signedIn.store(true); }
    bool signedIn() const override { return m_signedIn.load(); }

    bool isOpen() const { return m_open.load(); }

    // Wakes the connection's thread wherever it blocks on the socket; the socket closes with the object.
    void end() noexcept {
        m_open.store(false);
        m_stream.shutdown();
    }

private:
    TcpStream m_stream;
    int m_number;
    std::uint16_t m_peerPort;
    LineReader m_reader;
    std::mutex m_writeMutex;
    std::atomic<bool> m_open{true};
    std::atomic<bool> m_signedIn{false};
};

} // namespace

class RelayServer::Impl {
public:
    explicit Impl(UiPoster& poster)
        : handOff(poster) {}
    ~Impl() { close(); }

    void open();
    void close();
    int broadcast(const QString& message);
    int count() const;
    int signedInCount() const;

    HandOff handOff;
    LockedText signKey;
    LockedText announcedSignKey;
    LockedText authKey;
    // Shared with the link log's rows, which are described after the fact.
    const std::shared_ptr<commons::KnownSecrets> secrets = std::make_shared<commons::KnownSecrets>();
    ExecuteHandler execute = [](RelayConnection& connection) { connection.readLine(); };
    std::function<void()> disconnectReaction;
    std::atomic<std::uint16_t> port{RelayPorts.first};
    PortRange portRange = RelayPorts;
    std::atomic<int> acceptFailures{0};
    std::unique_ptr<TcpListener> listener;
    std::atomic<LinkObserver*> linkObserver{nullptr};

    LinkObservation observation(int connection, LinkEventKind kind, LinkDirection direction) const;

private:
    using ThreadList = std::list<std::thread>;

    void acceptLoop(TcpListener& source);
    bool take(TcpStream stream);
    bool start(const std::shared_ptr<Connection>& connection);
    void serve(Connection& connection);
    void disconnect();
    void forget(const Connection& connection);
    void retire(ThreadList::iterator self);
    void joinFinished();

    std::thread m_acceptor;
    std::atomic<int> m_lastNumber{0};
    std::atomic<bool> m_closing{false}; // while close() ends the connections

    mutable std::mutex m_listMutex;
    std::vector<std::shared_ptr<Connection>> m_connections; // in the order of acceptance

    std::mutex m_threadsMutex;
    std::condition_variable m_threadEnded;
    ThreadList m_running;
    std::vector<std::thread> m_finished; // ended, not yet joined
};

void RelayServer::Impl::open() {
    if (listener)
        return;
    listener = std::make_unique<TcpListener>(platform::ListenOptions{
        .port = port.load(), .backlog = ListenBacklog, .accepted = {.sendTimeout = SendTimeout}});
    port.store(listener->port());
    handOff.accept();
    try {
        m_acceptor = std::thread([this, &source = *listener] { acceptLoop(source); });
    } catch (...) {
        listener.reset();
        throw;
    }
    ReportLink(linkObserver.load(), [&] {
        LinkObservation opened = observation(0, LinkEventKind::ListenerOpened, LinkDirection::Event);
        opened.port = port.load();
        return opened;
    });
}

void RelayServer::Impl::close() {
    if (!listener)
        return;
    ReportLink(linkObserver.load(),
               [&] { return observation(0, LinkEventKind::ListenerClosed, LinkDirection::Event); });
    m_closing.store(true);
    // Cancelled first: a connection thread waiting for the window's thread, which may be this very
    // thread, could otherwise never end.
    handOff.cancelAll();
    listener->stop();
    m_acceptor.join();
    listener.reset();
    {
        std::lock_guard lock(m_listMutex);
        for (const auto& connection : m_connections)
            connection->end();
    }
    {
        std::unique_lock lock(m_threadsMutex);
        m_threadEnded.wait(lock, [this] { return m_running.empty(); });
    }
    joinFinished();
    m_closing.store(false);
}

int RelayServer::Impl::broadcast(const QString& message) {
    if (signKey.isEmpty())
        return 0;
    // The guard unlocks the list on the way out, also when a write throws.
    std::lock_guard lock(m_listMutex);
    for (const auto& connection : m_connections) {
        const QByteArray line = commons::SealLine(message, signKey.get());
        // Logged before it goes out, as replies are.
        ReportLink(linkObserver.load(), [&] {
            LinkObservation sent =
                observation(connection->number(), LinkEventKind::Message, LinkDirection::ToPartner);
            sent.passPhrase = LinkPassPhrase::SignKey;
            sent.text = message;
            sent.lineLength = line.size();
            return sent;
        });
        connection->writeLine(line);
    }
    return static_cast<int>(m_connections.size());
}

int RelayServer::Impl::count() const {
    std::lock_guard lock(m_listMutex);
    return static_cast<int>(m_connections.size());
}

int RelayServer::Impl::signedInCount() const {
    std::lock_guard lock(m_listMutex);
    return static_cast<int>(
        std::ranges::count_if(m_connections, [](const auto& entry) { return entry->signedIn(); }));
}

void RelayServer::Impl::acceptLoop(TcpListener& source) {
    std::chrono::milliseconds pause = FirstAcceptPause;
    for (;;) {
        TcpStream stream = source.accept();
        if (stream.isValid() && take(std::move(stream))) {
            pause = FirstAcceptPause;
            continue;
        }
        if (source.stopped())
            return;
        ++acceptFailures;
        // Ended connection threads give their stacks back only once joined.
        joinFinished();
        if (source.waitForStop(pause))
            return;
        pause = std::min(2 * pause, LastAcceptPause);
    }
}

// False when there was no memory or thread to spare for the connection, which is then closed.
bool RelayServer::Impl::take(TcpStream stream) {
    std::shared_ptr<Connection> connection;
    try {
        connection = std::make_shared<Connection>(std::move(stream), ++m_lastNumber);
        std::lock_guard lock(m_listMutex);
        m_connections.push_back(connection);
    } catch (const std::bad_alloc&) {
        return false;
    }
    const bool started = start(connection);
    joinFinished();
    return started;
}

bool RelayServer::Impl::start(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(m_threadsMutex);
    auto self = m_running.end();
    try {
        // The entry exists before the thread does, so the thread always finds itself in retire().
        self = m_running.emplace(m_running.end());
        *self = std::thread([this, connection, self] {
            serve(*connection);
            retire(self);
        });
        return true;
    } catch (...) {
        if (self != m_running.end())
            m_running.erase(self);
        forget(*connection);
        return false;
    }
}

void RelayServer::Impl::serve(Connection& connection) {
    std::exception_ptr failure;
    try {
        platform::DebugOutput(QStringLiteral("RelayServerConnect"));
        ReportLink(linkObserver.load(), [&] {
            LinkObservation connected =
                observation(connection.number(), LinkEventKind::Connected, LinkDirection::Event);
            connected.port = port.load();
            connected.peerPort = connection.peerPort();
            return connected;
        });
        while (connection.isOpen())
            execute(connection);
    } catch (...) {
        // An error in a connection only ends that connection; it is not shown, and only the link log
        // keeps it.
        failure = std::current_exception();
    }
    ReportLink(linkObserver.load(), [&] {
        LinkObservation ended =
            observation(connection.number(), LinkEventKind::Disconnected, LinkDirection::Event);
        ended.failure = failure;
        ended.listenerClosing = m_closing.load();
        ended.endedHere = !connection.isOpen();
        ended.signedIn = connection.signedIn();
        return ended;
    });
    // The sign key goes first: a client that sees its connection end may take the key as gone, and a
    // broadcast meanwhile would otherwise be sealed for a connection that can no longer take it.
    try {
        disconnect();
    } catch (...) {
        // The connection still has to end and leave the list.
    }
    connection.end();
    forget(connection);
}

void RelayServer::Impl::disconnect() {
    platform::DebugOutput(QStringLiteral("RelayServerDisconnect"));
    signKey.set(QString());
    // Not waited for: the window's thread may be closing the listener and waiting for this thread.
    if (disconnectReaction)
        handOff.post(disconnectReaction);
}

void RelayServer::Impl::forget(const Connection& connection) {
    std::lock_guard lock(m_listMutex);
    std::erase_if(m_connections, [&](const auto& entry) { return entry.get() == &connection; });
}

void RelayServer::Impl::retire(ThreadList::iterator self) {
    std::lock_guard lock(m_threadsMutex);
    m_finished.push_back(std::move(*self));
    m_running.erase(self);
    m_threadEnded.notify_all();
}

void RelayServer::Impl::joinFinished() {
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(m_threadsMutex);
        finished.swap(m_finished);
    }
    for (auto& thread : finished)
        thread.join();
}

RelayServer::RelayServer(UiPoster& poster)
    : m_impl(std::make_unique<Impl>(poster)) {}

RelayServer::~RelayServer() = default;

void RelayServer::setExecuteHandler(ExecuteHandler handler) {
    m_impl->execute = std::move(handler);
}

void RelayServer::setDisconnectReaction(std::function<void()> reaction) {
    m_impl->disconnectReaction = std::move(reaction);
}

std::uint16_t RelayServer::port() const {
    return m_impl->port.load();
}

void RelayServer::setPort(std::uint16_t port) {
    m_impl->port.store(port);
}

void RelayServer::setPortRange(PortRange range) {
    m_impl->portRange = range;
}

void RelayServer::OpenOnFirstFreePort() {
    const PortRange range = m_impl->portRange;
    for (int candidate = range.first; candidate <= range.last; ++candidate) {
        setPort(static_cast<std::uint16_t>(candidate));
        bool opened = false;
        try {
            open();
            opened = true;
        } catch (const std::exception&) {
            // Taken: try the next port.
        }
        // Outside the guarded attempt, so a failed publication is not taken for a taken port; port()
        // is the bound one, also when the system picked it.
        if (opened) {
            platform::SaveRelayPort(port());
            break;
        }
    }
    // Changes nothing when a port was bound; otherwise repeats the last attempt and raises its error.
    open();
}

void RelayServer::open() {
    m_impl->open();
}

void RelayServer::close() {
    m_impl->close();
}

bool RelayServer::isOpen() const {
    return m_impl->listener != nullptr;
}

int RelayServer::BroadcastMessage(const QString& message) {
    return m_impl->broadcast(message);
}

int RelayServer::connectionCount() const {
    return m_impl->count();
}

int RelayServer::signedInConnectionCount() const {
    return m_impl->signedInCount();
}

int RelayServer::acceptFailures() const {
    return m_impl->acceptFailures.load();
}

LockedText& RelayServer::signKey() {
    return m_impl->signKey;
}

LockedText& RelayServer::authKey() {
    return m_impl->authKey;
}

commons::KnownSecrets& RelayServer::secrets() const {
    return *m_impl->secrets;
}

std::shared_ptr<const commons::KnownSecrets> RelayServer::sharedSecrets() const {
    return m_impl->secrets;
}

bool RelayServer::IsAuthenticated() const {
    return !m_impl->signKey.isEmpty();
}

bool RelayServer::signKeyAnnounced() const {
    const QString signKey = m_impl->signKey.get();
    return !signKey.isEmpty() && signKey == m_impl->announcedSignKey.get();
}

void RelayServer::noteSignKeyAnnounced(const QString& signKey) {
    m_impl->announcedSignKey.set(signKey);
}

HandOff& RelayServer::handOff() {
    return m_impl->handOff;
}

void RelayServer::setLinkObserver(LinkObserver* observer) {
    m_impl->linkObserver.store(observer);
}

LinkObserver* RelayServer::linkObserver() const noexcept {
    return m_impl->linkObserver.load();
}

LinkObservation RelayServer::linkObservation(int connection, LinkEventKind kind,
                                             LinkDirection direction) const {
    return m_impl->observation(connection, kind, direction);
}

LinkObservation RelayServer::Impl::observation(int connection, LinkEventKind kind,
                                               LinkDirection direction) const {
    LinkObservation observation;
    observation.utcMs = QDateTime::currentMSecsSinceEpoch();
    observation.connection = connection;
    observation.kind = kind;
    observation.direction = direction;
    observation.signKey = signKey.get();
    observation.authKey = authKey.get();
    observation.secrets = secrets;
    return observation;
}

} // namespace vantrel::relay
