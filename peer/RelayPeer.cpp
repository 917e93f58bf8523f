/*
 * Connects to the relay server and seals each outgoing JSON request into a line ending in CRLF. A
 * reader thread splits incoming bytes into lines, opens each one under candidate pass phrases and
 * files it as a push or a reply. The reader and callers share m_mutex and m_changed: readLines()
 * fills the queues and finally sets m_readerEnded, while the take and wait methods drain them.
 * Writes are serialized by m_writeMutex, and close() shuts the socket down so the reader's receive
 * returns and its thread can be joined. A sign key found in a successful reply becomes the pass
 * phrase for later sends and the first one tried when opening.
 */
#include "peer/RelayPeer.h"

#include <array>
#include <span>
#include <utility>
#include <vector>

#include <QDateTime>
#include <QFileInfo>

#include "Commons/Helpers.h"
#include "Commons/PassPhrases.h"
#include "Commons/SealedCodec.h"
#include "platform/Error.h"
#include "platform/PortOwner.h"
#include "platform/SettingsStore.h"
#include "platform/Socket.h"

namespace vantrel::peer {

namespace {

std::unique_ptr<commons::JsonValue> MakeRequest(const char* requestCode) {
    // Every request starts as an object holding its requestCode; callers add the remaining pairs.
    auto request = commons::JsonValue::MakeObject();
    request->addPair(QStringLiteral("requestCode"), QString::fromLatin1(requestCode));
    return request;
}

// A stream that failed is as ended as one the server closed.
std::size_t Receive(platform::TcpStream& stream, std::span<char> buffer) {
    try {
        return stream.receive(buffer);
    } catch (const Error&) {
        return 0;
    }
}

const commons::JsonValue* DataObject(const commons::JsonValue& envelope) {
    const commons::JsonPair* data = envelope.find(u"data");
    // Null when "data" is absent, has no value or is not an object, so dataText() then yields an
    // empty string.
    return data && data->value && data->value->isObject() ? data->value.get() : nullptr;
}

QString CurrentUtcStamp() {
    return commons::LocalToUtcText(QDateTime::currentDateTimeUtc());
}

} // namespace

QString ThisProgramFileName() {
    // Where the system cannot say, the reference partner's name stands in.
    const QString path = platform::CurrentExecutablePath();
    return path.isEmpty() ? QStringLiteral("vantrel-partner") : QFileInfo(path).fileName();
}

QString Incoming::rspCode() const {
    // A line that no pass phrase opened has no object, and every accessor then reads as empty.
    return object ? commons::GetPairText(object->find(u"rspCode")) : QString();
}

QString Incoming::rspMsg() const {
    return object ? commons::GetPairText(object->find(u"rspMsg")) : QString();
}

QString Incoming::dataText(QStringView name) const {
    const commons::JsonValue* data = object ? DataObject(*object) : nullptr;
    return data ? commons::GetPairText(data->find(name)) : QString();
}

bool Incoming::isPush() const {
    const QString messageCode = code();
    // Only these two codes are pushes; every other message lands in the reply queue.
    return messageCode == u"CT_NEW_DELIVERY" || messageCode == u"CT_DONE_DELIVERY";
}

RelayPeer::RelayPeer() = default;

RelayPeer::~RelayPeer() {
    close();
}

void RelayPeer::connect(std::uint16_t port) {
    if (port == 0) {
        const int published = platform::LoadRelayPort();
        // Values outside 1..65535 are rejected before the narrowing cast, which would otherwise
        // wrap 70000 to a wrong port.
        if (published <= 0 || published > 0xFFFF)
            throw Error(QStringLiteral("No relay port is published."));
        port = static_cast<std::uint16_t>(published);
    }
    try {
        m_socket = std::make_unique<platform::TcpStream>(platform::TcpStream::Connect("127.0.0.1", port));
    } catch (const Error& error) {
        throw Error(QStringLiteral("Cannot connect to the relay server: ") + error.message());
    }
    m_port = port;
    // The reader starts only after m_socket is set, because readLines() uses the stream at once.
    m_reader = std::thread([this] { readLines(); });
}

void RelayPeer::close() {
    // m_closeMutex keeps two close() calls, such as a user's and the destructor's, from joining
    // the same thread at once.
    std::lock_guard closing(m_closeMutex);
    {
        std::lock_guard lock(m_mutex);
        // m_closing is set before the shutdown, so the reader's resulting end is not reported as a
        // close by the server.
        m_closing = true;
    }
    if (m_socket)
        m_socket->shutdown();
    // Not joinable when connect() never succeeded or an earlier close() already joined.
    if (m_reader.joinable())
        m_reader.join();
}

QString RelayPeer::signKey() const {
    std::lock_guard lock(m_mutex);
    return m_signKey;
}

void RelayPeer::setSignKey(const QString& signKey) {
    std::lock_guard lock(m_mutex);
    m_signKey = signKey;
}

QString RelayPeer::sendPassPhrase() const {
    const QString key = signKey();
    // Until the server issues a sign key, requests are sealed with the host pass phrase.
    return key.isEmpty() ? commons::HostPassPhrase() : key;
}

void RelayPeer::sendHandshake(const HandshakeRequest& request) {
    auto json = MakeRequest("RC_INIT_RELAY");
    // A caller may supply its own stamp, such as one from a shifted clock; otherwise the current
    // UTC time is written.
    json->addPair(QStringLiteral("utc"), request.utc.value_or(CurrentUtcStamp()));
    json->addPair(QStringLiteral("key"), request.key);
    json->addPair(QStringLiteral("exeFileName"), request.exeFileName);
    sendJson(*json);
}

void RelayPeer::sendPing() {
    sendJson(*MakeRequest("RC_PING"));
}

void RelayPeer::sendNewDeliveryVerdict(const QString& orderNo, bool created) {
    auto json = MakeRequest("RC_RTN_NEW_DELIVERY");
    json->addPair(QStringLiteral("orderNo"), orderNo);
    // Written as a JSON boolean; the overload below writes the same field as whatever text the
    // caller gives.
    json->addPair(QStringLiteral("status"), commons::JsonValue::MakeBool(created));
    sendJson(*json);
}

void RelayPeer::sendNewDeliveryVerdict(const QString& orderNo, const QString& statusText) {
    auto json = MakeRequest("RC_RTN_NEW_DELIVERY");
    json->addPair(QStringLiteral("orderNo"), orderNo);
    json->addPair(QStringLiteral("status"), statusText);
    sendJson(*json);
}

void RelayPeer::sendOrderCompleted(const QString& orderNo) {
    auto json = MakeRequest("RC_SET_ORDER_COMPLETED");
    json->addPair(QStringLiteral("orderNo"), orderNo);
    sendJson(*json);
}

void RelayPeer::sendRiderStatus(const RiderStatus& status) {
    auto json = MakeRequest("RC_RIDER_STATUS");
    json->addPair(QStringLiteral("orderNo"), status.orderNo);
    json->addPair(QStringLiteral("deliveryStatus"), status.deliveryStatus);
    json->addPair(QStringLiteral("riderKey"), status.riderKey);
    json->addPair(QStringLiteral("riderName"), status.riderName);
    json->addPair(QStringLiteral("estimatedTimeOfArrival"),
                  commons::JsonValue::MakeNumber(status.estimatedTimeOfArrival));
    sendJson(*json);
}

void RelayPeer::sendJson(const commons::JsonValue& request) {
    sendJson(request, sendPassPhrase());
}

void RelayPeer::sendJson(const commons::JsonValue& request, const QString& passPhrase) {
    sendText(commons::WriteMessageForm(request), passPhrase);
}

void RelayPeer::sendText(const QString& text, const QString& passPhrase) {
    sendLine(commons::SealLine(text, passPhrase));
}

void RelayPeer::sendLine(QByteArrayView line) {
    QByteArray bytes = line.toByteArray();
    // Lines end in CRLF; readLines() accepts LF with or without the CR.
    bytes.append("\r\n");
    sendBytes(bytes);
}

void RelayPeer::sendBytes(QByteArrayView bytes) {
    if (!m_socket)
        throw Error(QStringLiteral("The peer is not connected."));
    // The write lock keeps lines sent from different threads from interleaving on the socket.
    std::lock_guard lock(m_writeMutex);
    m_socket->sendAll(bytes);
}

bool RelayPeer::hasReply() const {
    std::lock_guard lock(m_mutex);
    return !m_replies.empty();
}

bool RelayPeer::hasPush() const {
    std::lock_guard lock(m_mutex);
    return !m_pushes.empty();
}

std::optional<Incoming> RelayPeer::takeReply() {
    std::lock_guard lock(m_mutex);
    return takeFrom(m_replies);
}

std::optional<Incoming> RelayPeer::takePush() {
    std::lock_guard lock(m_mutex);
    return takeFrom(m_pushes);
}

std::optional<Incoming> RelayPeer::waitReply(std::chrono::milliseconds deadline) {
    return waitFor(m_replies, deadline);
}

std::optional<Incoming> RelayPeer::waitPush(std::chrono::milliseconds deadline) {
    return waitFor(m_pushes, deadline);
}

bool RelayPeer::closedByServer() const {
    std::lock_guard lock(m_mutex);
    // True only for an end the reader saw without close() having started it.
    return m_readerEnded && !m_closing;
}

bool RelayPeer::waitClosedByServer(std::chrono::milliseconds deadline) {
    std::unique_lock lock(m_mutex);
    // Returns false on timeout as well as when the end came from close().
    m_changed.wait_for(lock, deadline, [this] { return m_readerEnded; });
    return m_readerEnded && !m_closing;
}

std::optional<Incoming> RelayPeer::waitFor(std::deque<Incoming>& queue, std::chrono::milliseconds deadline) {
    std::unique_lock lock(m_mutex);
    // Wakes on a queued message or on the reader's end; messages queued before the end are still
    // handed out one by one.
    m_changed.wait_for(lock, deadline, [&] { return !queue.empty() || m_readerEnded; });
    return takeFrom(queue);
}

std::optional<Incoming> RelayPeer::takeFrom(std::deque<Incoming>& queue) {
    if (queue.empty())
        return std::nullopt;
    Incoming incoming = std::move(queue.front());
    queue.pop_front();
    return incoming;
}

void RelayPeer::readLines() {
    QByteArray pending;
    std::array<char, 4096> buffer{};
    // The loop stops when Receive returns 0: the server closed, the socket was shut down or the
    // stream failed.
    while (const std::size_t received = Receive(*m_socket, buffer)) {
        pending.append(buffer.data(), static_cast<qsizetype>(received));
        // Each complete line is handed on and the rest kept: with pending "ab\r\ncd", "ab" goes to
        // receive() and "cd" waits for the next chunk.
        for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
            QByteArray line = pending.left(end);
            pending.remove(0, end + 1);
            if (line.endsWith('\r'))
                line.chop(1);
            receive(line);
        }
    }
    std::lock_guard lock(m_mutex);
    // Set under the lock and broadcast, so every waiter rechecks and none blocks until its
    // deadline after the end.
    m_readerEnded = true;
    m_changed.notify_all();
}

void RelayPeer::receive(const QByteArray& line) {
    Incoming incoming = open(line);
    bool push = false;
    QString issuedKey;
    try {
        // The key is adopted only from a reply whose rspCode is "200" and that carries a
        // data.signKey.
        push = incoming.isPush();
        if (incoming.rspCode() == u"200")
            issuedKey = incoming.dataText(u"signKey");
    } catch (const Error&) {
        // A pair the helpers cannot read leaves the message filed as a reply, for the caller to judge.
    }
    std::lock_guard lock(m_mutex);
    // Adopted here rather than by whoever waits for the reply: the server may push under the new key
    // before that waiter wakes.
    if (!issuedKey.isEmpty())
        m_signKey = issuedKey;
    (push ? m_pushes : m_replies).push_back(std::move(incoming));
    m_changed.notify_all();
}

Incoming RelayPeer::open(const QByteArray& line) const {
    struct Candidate {
        OpenedWith kind;
        QString passPhrase;
    };
    const QString key = signKey();
    std::vector<Candidate> candidates;
    // Candidates are tried in order: the issued sign key when there is one, then the host pass
    // phrase, then an empty pass phrase.
    if (!key.isEmpty())
        candidates.push_back({OpenedWith::SignKey, key});
    candidates.push_back({OpenedWith::HostPassPhrase, commons::HostPassPhrase()});
    candidates.push_back({OpenedWith::EmptyPassPhrase, QString()});

    // The line stays unopened, with OpenedWith::Nothing and no object, unless a candidate yields a
    // JSON object.
    Incoming incoming{line, OpenedWith::Nothing, {}, nullptr};
    for (const Candidate& candidate : candidates) {
        try {
            QString text = commons::OpenLine(line, candidate.passPhrase);
            std::shared_ptr<const commons::JsonValue> value = commons::ParseJson(text);
            // A wrong pass phrase opens to garbage, which never reads as a JSON object.
            if (value && value->isObject()) {
                incoming.openedWith = candidate.kind;
                incoming.text = std::move(text);
                incoming.object = std::move(value);
                break;
            }
        } catch (const Error&) {
            break; // a malformed payload opens under no pass phrase
        }
    }
    return incoming;
}

} // namespace vantrel::peer
