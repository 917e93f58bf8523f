#include "relay/RelayProtocol.h"

#include <array>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include <QLocale>
#include <QTime>

#include "Commons/Helpers.h"
#include "Commons/PassPhrases.h"
#include "Commons/SealedCodec.h"
#include "platform/Error.h"
#include "platform/SystemServices.h"

namespace vantrel::relay {

namespace {

constexpr std::array<const char*, 5> RequestCodeNames = {
    "RC_INIT_RELAY", "RC_RTN_NEW_DELIVERY", "RC_SET_ORDER_COMPLETED", "RC_RIDER_STATUS", "RC_PING"};
constexpr std::array<const char*, 3> CodeTypeNames = {"CT_NEW_DELIVERY", "CT_DONE_DELIVERY", "CT_PING_REPLY"};
constexpr std::array<const char*, 3> DeliveryStatusNames = {"DS_RIDER_ASSIGNED", "DS_PICKUP_COMPLETED",
                                                            "DS_DELIVERY_COMPLETED"};

// How far the client's clock may be from ours, in either direction, at the handshake.
constexpr qint64 ClockToleranceMs = 5000;
constexpr qint64 MsPerDay = 24 * 60 * 60 * 1000;

// Gives other connections' threads a turn between requests of a busy client.
void PauseAfterRequest() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

char16_t AsciiUpper(char16_t c) {
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

// Only ASCII letters fold: Unicode folding would let look-alikes such as U+017F match "s".
bool SameTextAscii(QStringView text, QLatin1StringView name) {
    if (text.size() != name.size())
        return false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (AsciiUpper(text[i].unicode()) != AsciiUpper(static_cast<char16_t>(name[i].unicode())))
            return false;
    }
    return true;
}

template <typename Enum, std::size_t N>
std::optional<Enum> TextToValue(QStringView text, const std::array<const char*, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
        if (SameTextAscii(text, QLatin1StringView(names[i])))
            return static_cast<Enum>(i);
    }
    return std::nullopt;
}

QString PairText(const commons::JsonValue& object, QStringView name) {
    return commons::GetPairText(object.find(name));
}

// Milliseconds since local midnight; only the time of day takes part in the handshake's window.
qint64 MsOfDay(const QDateTime& time) {
    return time.time().msecsSinceStartOfDay();
}

// Both times in milliseconds since midnight; both ends of the window are included. The window is laid
// around the server's time of day and wraps at midnight: shifting the date-time instead would move its
// ends by an hour across a change of the local clock, and let clients whole hours off in.
bool WithinClockWindow(qint64 t, qint64 now) {
    static_assert(2 * ClockToleranceMs < MsPerDay);
    const qint64 start = (now - ClockToleranceMs + MsPerDay) % MsPerDay;
    const qint64 end = (now + ClockToleranceMs) % MsPerDay;
    if (start <= end)
        return start <= t && t <= end;
    return t >= start || t <= end; // the window spans midnight
}

} // namespace

QString CodeTypeToText(TCodeType code) {
    return QString::fromLatin1(CodeTypeNames.at(static_cast<std::size_t>(code)));
}

std::optional<TRequestCode> TextToRequestCode(QStringView text) {
    return TextToValue<TRequestCode>(text, RequestCodeNames);
}

std::optional<TDeliveryStatus> TextToDeliveryStatus(QStringView text) {
    return TextToValue<TDeliveryStatus>(text, DeliveryStatusNames);
}

bool RequestNeedsSignKey(TRequestCode code) {
    return code == TRequestCode::RC_RTN_NEW_DELIVERY || code == TRequestCode::RC_SET_ORDER_COMPLETED ||
           code == TRequestCode::RC_RIDER_STATUS;
}

bool StatusTextToBool(const QString& text) {
    QLocale locale;
    locale.setNumberOptions(QLocale::RejectGroupSeparator);
    bool isNumber = false;
    const double number = locale.toDouble(text, &isNumber);
    if (isNumber)
        return number != 0.0;
    if (SameTextAscii(text, QLatin1StringView("true")))
        return true;
    if (SameTextAscii(text, QLatin1StringView("false")))
        return false;
    throw LineError(text.isEmpty() ? LineFault::MissingPair : LineFault::InvalidValue,
                    QStringLiteral("'%1' is not a valid boolean value").arg(text));
}

RelayProtocol::RelayProtocol(RelayServer& server, RelayReactions& reactions)
    : m_server(server)
    , m_reactions(reactions)
    , m_now(commons::LocalNow)
    , m_tickCount(platform::TickCount) {
    m_server.setExecuteHandler([this](RelayConnection& connection) { RelayServerExecute(connection); });
    m_server.setDisconnectReaction([&reactions] { reactions.SetConnected(false); });
}

void RelayProtocol::setClock(std::function<QDateTime()> now) {
    m_now = std::move(now);
}

void RelayProtocol::setTickSource(std::function<std::uint32_t()> tickCount) {
    m_tickCount = std::move(tickCount);
}

void RelayProtocol::RelayServerExecute(RelayConnection& connection) {
    const QByteArray line = connection.readLine();

    // Read once, so a handshake or disconnection on another connection cannot change it midway.
    const QString signKey = m_server.signKey().get();
    const QString text = openRequest(connection, line, signKey);

    // A wrong pass phrase opens to garbage and ends here.
    if (!commons::IsValidJson(text)) {
        reply(connection, commons::MakeResponseJson(401, QStringLiteral("Unauthenticated")),
              commons::HostPassPhrase());
        return;
    }

    // Shared, so a reaction still running on the window's thread never outlives the request it reads.
    const std::shared_ptr<const commons::JsonValue> parsed = commons::ParseJson(text);
    const commons::JsonValue* request = nullptr;
    if (!commons::TryGetJsonObject(parsed.get(), request)) {
        PauseAfterRequest();
        return;
    }

    const std::optional<TRequestCode> code = TextToRequestCode(PairText(*request, u"requestCode"));
    if (code && RequestNeedsSignKey(*code) && !m_server.IsAuthenticated()) {
        reply(connection, commons::MakeResponseJson(401, QStringLiteral("Unauthenticated")),
              commons::HostPassPhrase());
        return;
    }

    if (!code) {
        reply(connection, commons::MakeResponseJson(500, QStringLiteral("Bad Request")),
              commons::HostPassPhrase());
        PauseAfterRequest();
        return;
    }

    switch (*code) {
    case TRequestCode::RC_INIT_RELAY:
        handshake(connection, *request); // pauses itself, and only when it accepted the client
        return;
    case TRequestCode::RC_RTN_NEW_DELIVERY: {
        const QString LOrderNo = PairText(*request, u"orderNo");
        const bool LStatus = StatusTextToBool(PairText(*request, u"status"));
        m_server.handOff().runAndWait(
            [this, LOrderNo, LStatus] { m_reactions.SetNewDeliveryStatus(LOrderNo, LStatus); });
        break;
    }
    case TRequestCode::RC_SET_ORDER_COMPLETED: {
        const QString LOrderNo = PairText(*request, u"orderNo");
        m_server.handOff().runAndWait([this, LOrderNo] { m_reactions.SetOrderCompleted(LOrderNo); });
        break;
    }
    case TRequestCode::RC_RIDER_STATUS:
        m_server.handOff().runAndWait([this, parsed] { m_reactions.SetDeliveryStatus(*parsed); });
        break;
    case TRequestCode::RC_PING: {
        auto data = commons::JsonValue::MakeObject();
        data->addPair(QStringLiteral("code"), CodeTypeToText(TCodeType::CT_PING_REPLY));
        data->addPair(QStringLiteral("utc"), commons::LocalToUtcText(QDateTime::currentDateTimeUtc()));
        // An empty sign key is the empty pass phrase, which is what a client without one expects.
        reply(connection, commons::MakeResponseJson(200, QStringLiteral("OK"), std::move(data)),
              m_server.signKey().get());
        break;
    }
    }
    PauseAfterRequest();
}

void RelayProtocol::handshake(RelayConnection& connection, const commons::JsonValue& request) {
    const QString utc = PairText(request, u"utc");
    const QString key = PairText(request, u"key");
    // Not used, but read like the other fields: a number it cannot be read as ends the connection.
    static_cast<void>(PairText(request, u"exeFileName"));

    // Without a stamp the client's time is midnight, so it passes only within 5 s of it.
    const qint64 clientTime = utc.isEmpty() ? 0 : MsOfDay(commons::UtcTextToLocal(utc));
    if (!WithinClockWindow(clientTime, MsOfDay(m_now()))) {
        reportRefusal(connection, HandshakeRefusal::Clock, utc);
        reply(connection, commons::MakeResponseJson(401, QStringLiteral("Unauthenticated")),
              commons::HostPassPhrase());
        return;
    }

    // An empty key box (no key made yet) must not let a client in with an empty key.
    const QString authKey = m_server.authKey().get();
    if (authKey.isEmpty() || key != authKey) {
        reportRefusal(connection, HandshakeRefusal::UnknownKey, utc);
        reply(connection, commons::MakeResponseJson(401, QStringLiteral("Unknown Sign Key")),
              commons::HostPassPhrase());
        return;
    }

    const std::optional<QString> guid = platform::CreateGuidText();
    if (guid) {
        // Known before the partner can hold it, so no echo of it is ever shown whole.
        m_server.secrets().addSignKey(*guid);
        m_server.signKey().set(*guid);
    }
    connection.markSignedIn();
    const QString signKey = guid ? *guid : m_server.signKey().get();
    auto data = commons::JsonValue::MakeObject();
    data->addPair(QStringLiteral("signKey"), signKey);
    // The client cannot open anything under the new key before this reply, so it goes under the host's.
    reply(connection, commons::MakeResponseJson(200, QStringLiteral("OK"), std::move(data)),
          commons::HostPassPhrase());
    m_server.noteSignKeyAnnounced(signKey);

    // The handshake is complete once its reply is out; the reading travels with this handshake's own
    // reaction, however long that waits for the window's thread and whatever other connections do.
    const std::uint32_t LHandshakeTick = m_tickCount();
    m_server.handOff().runAndWait([this, LHandshakeTick] { m_reactions.SetConnectedAt(LHandshakeTick); });
    PauseAfterRequest();
}

void RelayProtocol::reply(RelayConnection& connection, const QString& message, const QString& passPhrase) {
    const QByteArray line = commons::SealLine(message, passPhrase);
    // Logged before it goes out, so the partner cannot answer a line before the line has its row.
    ReportLink(m_server.linkObserver(), [&] {
        LinkObservation sent =
            m_server.linkObservation(connection.number(), LinkEventKind::Message, LinkDirection::ToPartner);
        // Only the kind of phrase is kept, never the phrase.
        sent.passPhrase = passPhrase.isEmpty()         ? LinkPassPhrase::Empty
                          : passPhrase == sent.signKey ? LinkPassPhrase::SignKey
                                                       : LinkPassPhrase::Host;
        sent.text = message;
        sent.lineLength = line.size();
        return sent;
    });
    connection.writeLine(line);
}

QString RelayProtocol::openRequest(RelayConnection& connection, const QByteArray& line,
                                   const QString& signKey) {
    const LinkPassPhrase passPhrase = signKey.isEmpty() ? LinkPassPhrase::Host : LinkPassPhrase::SignKey;
    const auto report = [&](const QString& text, LineFault fault) {
        ReportLink(m_server.linkObserver(), [&] {
            LinkObservation received = m_server.linkObservation(connection.number(), LinkEventKind::Message,
                                                                LinkDirection::FromPartner);
            received.passPhrase = passPhrase;
            received.text = text;
            received.lineLength = line.size();
            received.fault = fault;
            return received;
        });
    };
    QString text;
    try {
        text = commons::OpenLine(line, signKey.isEmpty() ? commons::HostPassPhrase() : signKey);
    } catch (const Error& error) {
        report(QString(), LineFault::MalformedSealedLine);
        throw LineError(LineFault::MalformedSealedLine, error.message());
    }
    report(text, LineFault::None);
    return text;
}

void RelayProtocol::reportRefusal(RelayConnection& connection, HandshakeRefusal refusal, const QString& utc) {
    ReportLink(m_server.linkObserver(), [&] {
        LinkObservation refused = m_server.linkObservation(
            connection.number(), LinkEventKind::HandshakeRefused, LinkDirection::Event);
        refused.refusal = refusal;
        refused.clientUtc = utc;
        refused.serverTime = m_now();
        return refused;
    });
}

} // namespace vantrel::relay
