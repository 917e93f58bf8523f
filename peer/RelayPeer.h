#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include "Commons/Json.h"

namespace vantrel::platform {
class TcpStream;
}

namespace vantrel::peer {

// The pass phrase that opened a received line.
enum class OpenedWith { SignKey, HostPassPhrase, EmptyPassPhrase, Nothing };

// One line from the relay server, as it arrived and as it opened.
struct Incoming {
    QByteArray line;                                  // without its CR LF
    OpenedWith openedWith = OpenedWith::Nothing;      // Nothing: no pass phrase gave a JSON object
    QString text;                                     // the opened JSON text; empty when Nothing
    std::shared_ptr<const commons::JsonValue> object; // the opened JSON object; null when Nothing

    // Envelope fields and the pairs of its "data" as text (GetPairText: empty when absent or null, and
    // Error for a number it cannot read).
    QString rspCode() const;
    QString rspMsg() const;
    QString dataText(QStringView name) const;
    // "code" of the data: CT_NEW_DELIVERY and CT_DONE_DELIVERY are pushes, anything else is a reply.
    QString code() const { return dataText(u"code"); }
    bool isPush() const;
};

// The file name of the program running this peer, which a handshake reports as its "exeFileName": the
// server compares it with the program it finds at the other end of the connection.
QString ThisProgramFileName();

struct HandshakeRequest {
    // Stamped with the current time when it is sent.
    HandshakeRequest(QString authKey, std::nullopt_t = std::nullopt, QString exe = ThisProgramFileName())
        : key(std::move(authKey))
        , exeFileName(std::move(exe)) {}
    // Stamped with `utcStamp` as given, even empty.
    HandshakeRequest(QString authKey, QString utcStamp, QString exe = ThisProgramFileName())
        : key(std::move(authKey))
        , utc(std::move(utcStamp))
        , exeFileName(std::move(exe)) {}

    QString key;                // the authentication key shown by the server's window
    std::optional<QString> utc; // none: the current time as a UTC stamp
    QString exeFileName;
};

struct RiderStatus {
    QString orderNo;
    QString deliveryStatus; // DS_RIDER_ASSIGNED, DS_PICKUP_COMPLETED or DS_DELIVERY_COMPLETED
    QString riderKey;
    QString riderName;
    qint64 estimatedTimeOfArrival = -1;
};

// The client end of the relay link, for tests and as the base of a reference partner program.
//
// A reader thread reads every line the server sends and opens it under the sign key the peer holds,
// then the host pass phrase, then the empty pass phrase, and files it as a reply or a push. An
// accepted handshake's sign key is adopted by the reader itself, so pushes sealed under it right
// after the reply open too. Requests are sealed under the sign key while one is held, else under the
// host pass phrase. Every member is safe to call from any thread; the destructor closes and joins.
class RelayPeer {
public:
    RelayPeer();
    ~RelayPeer();
    RelayPeer(const RelayPeer&) = delete;
    RelayPeer& operator=(const RelayPeer&) = delete;

    // Connects to 127.0.0.1:`port`, or to the published relay port when `port` is 0, and starts reading.
    // Throws Error when there is no published port or the connection is refused. Call it once, before
    // any other member is used from another thread.
    void connect(std::uint16_t port = 0);

    // Ends the connection and joins the reader; later calls do nothing.
    void close();

    // The port connect() reached; 0 before.
    std::uint16_t port() const { return m_port; }

    QString signKey() const;
    void setSignKey(const QString& signKey); // to send under a key of the test's choosing

    // Requests, sealed under sendPassPhrase(). Each throws Error when the write fails.
    void sendHandshake(const HandshakeRequest& request);               // RC_INIT_RELAY
    void sendPing();                                                   // RC_PING
    void sendNewDeliveryVerdict(const QString& orderNo, bool created); // RC_RTN_NEW_DELIVERY
    // The same with "status" as a JSON string, which need not read as a Boolean.
    void sendNewDeliveryVerdict(const QString& orderNo, const QString& statusText);
    void sendOrderCompleted(const QString& orderNo); // RC_SET_ORDER_COMPLETED
    void sendRiderStatus(const RiderStatus& status); // RC_RIDER_STATUS

    // Edge cases: any JSON value or text, sealed under sendPassPhrase() or a given pass phrase, any
    // raw line (CR LF is added), and any bytes as they are.
    void sendJson(const commons::JsonValue& request);
    void sendJson(const commons::JsonValue& request, const QString& passPhrase);
    void sendText(const QString& text, const QString& passPhrase);
    void sendLine(QByteArrayView line);
    void sendBytes(QByteArrayView bytes);

    // The sign key while one is held, else the host pass phrase.
    QString sendPassPhrase() const;

    // Replies (everything that is not a push) and pushes, each in arrival order. take* never blocks;
    // wait* blocks up to `deadline` and gives nothing when it passed (or the connection ended first).
    bool hasReply() const;
    bool hasPush() const;
    std::optional<Incoming> takeReply();
    std::optional<Incoming> takePush();
    std::optional<Incoming> waitReply(std::chrono::milliseconds deadline);
    std::optional<Incoming> waitPush(std::chrono::milliseconds deadline);

    // True once the server ended the connection (not after close()).
    bool closedByServer() const;
    bool waitClosedByServer(std::chrono::milliseconds deadline);

private:
    void readLines();
    void receive(const QByteArray& line);
    Incoming open(const QByteArray& line) const;
    std::optional<Incoming> waitFor(std::deque<Incoming>& queue, std::chrono::milliseconds deadline);
    static std::optional<Incoming> takeFrom(std::deque<Incoming>& queue);

    std::unique_ptr<platform::TcpStream> m_socket; // set by connect(), kept until destruction
    std::uint16_t m_port = 0;                      // set by connect()
    std::mutex m_writeMutex;                       // one line at a time on the socket
    std::mutex m_closeMutex;                       // one close() at a time joins the reader
    std::thread m_reader;

    mutable std::mutex m_mutex; // guards everything below
    std::condition_variable m_changed;
    QString m_signKey;
    std::deque<Incoming> m_replies;
    std::deque<Incoming> m_pushes;
    bool m_readerEnded = false;
    bool m_closing = false;
};

} // namespace vantrel::peer
