/*
 * Turns one line of a headless run's event stream into the one step the partner takes. The line is
 * read as a JSON object, and its "event" text picks the step. A few events also need a page, port,
 * order number or exit code. Any other event, or one on another page, is None.
 */
#include "tools/vantrel-partner/EventStream.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

namespace vantrel::partnertool {

namespace {

// A whole JSON number, or -1: the stream writes its numbers as integers.
int WholeNumber(const QJsonValue& value) {
    // A missing or non-number field reads as -1 here.
    const double number = value.toDouble(-1);
    // Negatives, values past the int range and fractions give -1. For example, 3.5 fails because
    // 3.5 != 3.
    return number >= 0 && number <= 0x7FFFFFFF && number == static_cast<int>(number)
               ? static_cast<int>(number)
               : -1;
}

} // namespace

StreamStep ReadEventLine(QByteArrayView line) {
    // Trimming drops the LF or CR LF and any spaces, so a blank line is None rather than
    // Unreadable.
    const QByteArray text = line.toByteArray().trimmed();
    if (text.isEmpty())
        return {};
    // Empty unless the line holds an object.
    const QJsonObject object = QJsonDocument::fromJson(text).object();
    // Bad JSON, an array or a scalar all give an empty object, whose missing "event" is not a
    // string.
    const QJsonValue event = object.value(QLatin1StringView("event"));
    if (!event.isString())
        return {.kind = StreamStep::Kind::Unreadable};
    const QString name = event.toString();
    const int page = WholeNumber(object.value(QLatin1StringView("page")));

    if (name == u"runStarted") {
        const int port = WholeNumber(object.value(QLatin1StringView("port")));
        // A missing port gives -1, and 0 is out of range, so both are unreadable. 70000 passes
        // WholeNumber but fails here.
        if (port < 1 || port > 0xFFFF)
            return {.kind = StreamStep::Kind::Unreadable};
        return {.kind = StreamStep::Kind::Start, .port = static_cast<std::uint16_t>(port)};
    }
    // orderPushed on any other page, or with no usable page, falls through to None.
    if (name == u"orderPushed" && page == DeliveryStatesPage) {
        const QString orderNo = object.value(QLatin1StringView("orderNo")).toString();
        if (orderNo.isEmpty())
            return {.kind = StreamStep::Kind::Unreadable};
        return {.kind = StreamStep::Kind::ReportStates, .orderNo = orderNo};
    }
    if (name == u"pageStarted" && page == FinalisationPage)
        return {.kind = StreamStep::Kind::Finalize};
    // A missing or non-integer exitCode reads as 0.
    if (name == u"runEnded")
        return {.kind = StreamStep::Kind::End,
                .exitCode = object.value(QLatin1StringView("exitCode")).toInt()};
    return {};
}

} // namespace vantrel::partnertool
