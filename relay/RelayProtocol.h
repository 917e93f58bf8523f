#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <QDateTime>
#include <QString>
#include <QStringView>

#include "Commons/Json.h"
#include "relay/LinkObservation.h"
#include "relay/RelayServer.h"

namespace vantrel::relay {

// Client requests, server message codes and delivery states, carried on the wire by their value names.
enum class TRequestCode {
    RC_INIT_RELAY,
    RC_RTN_NEW_DELIVERY,
    RC_SET_ORDER_COMPLETED,
    RC_RIDER_STATUS,
    RC_PING
};
enum class TCodeType { CT_NEW_DELIVERY, CT_DONE_DELIVERY, CT_PING_REPLY };
enum class TDeliveryStatus { DS_RIDER_ASSIGNED, DS_PICKUP_COMPLETED, DS_DELIVERY_COMPLETED };

QString CodeTypeToText(TCodeType code);
// ASCII letters compared without regard to case; no value for a text that names none (or is empty).
std::optional<TRequestCode> TextToRequestCode(QStringView text);
std::optional<TDeliveryStatus> TextToDeliveryStatus(QStringView text);

// The requests that are refused while no sign key is held.
bool RequestNeedsSignKey(TRequestCode code);

// A number (default locale's decimal separator) is true unless zero; otherwise "true"/"false" in any
// case. Anything else throws LineError "'<text>' is not a valid boolean value".
bool StatusTextToBool(const QString& text);

// What client events do to the wizard. Implemented by the window; every call runs on its thread.
// A call that throws ends the connection whose request caused it.
class RelayReactions {
public:
    virtual ~RelayReactions() = default;
    // `connected` false: a connection ended.
    virtual void SetConnected(bool connected) = 0;
    // A handshake was accepted: SetConnected(true), with `handshakeTick` the tick counter read on the
    // connection's thread right after the accepted reply was written, so the reaction's wait for the
    // window's thread is not counted.
    virtual void SetConnectedAt(std::uint32_t handshakeTick) = 0;
    virtual void SetNewDeliveryStatus(const QString& orderNo, bool status) = 0;
    virtual void SetOrderCompleted(const QString& orderNo) = 0;
    virtual void SetDeliveryStatus(const commons::JsonValue& request) = 0;
};

// The request handling of every connection: opens each line, checks it, answers it and hands the
// reactions to the window's thread. Installs itself as the server's execute handler and disconnect
// reaction; must outlive the server's open period.
class RelayProtocol {
public:
    RelayProtocol(RelayServer& server, RelayReactions& reactions);

    // Reads one request line from `connection` and handles it; throws to end the connection.
    void RelayServerExecute(RelayConnection& connection);

    // The local clock the handshake's time window is measured against; tests replace it.
    void setClock(std::function<QDateTime()> now);
    // The millisecond tick counter read at each accepted handshake (platform::TickCount unless set).
    // Called on connection threads, concurrently; set it before a client connects.
    void setTickSource(std::function<std::uint32_t()> tickCount);

private:
    // Opens a request line under the sign key, or the host pass phrase while none is held. A line too
    // short to be sealed throws LineError.
    QString openRequest(RelayConnection& connection, const QByteArray& line, const QString& signKey);
    void handshake(RelayConnection& connection, const commons::JsonValue& request);
    void reportRefusal(RelayConnection& connection, HandshakeRefusal refusal, const QString& utc);
    void reply(RelayConnection& connection, const QString& message, const QString& passPhrase);

    RelayServer& m_server;
    RelayReactions& m_reactions;
    std::function<QDateTime()> m_now;
    std::function<std::uint32_t()> m_tickCount;
};

} // namespace vantrel::relay
