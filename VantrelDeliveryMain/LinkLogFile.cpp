/*
 * Turns link-log rows into saved files, either JSON Lines or tab-separated text. JsonLine builds
 * one object per row from the enumeration name tables, leaves out empty fields, and then splices
 * the masked message in as raw JSON. WriteLinkLogJsonLines streams those lines after an optional
 * dropped-count header. LinkLogJsonLines and SaveLinkLog reuse it with a callback that never
 * cancels. SaveLinkLog hands SaveWhole a writer that returns false on any short write.
 */
#include "VantrelDeliveryMain/LinkLogFile.h"

#include <QBuffer>
#include <QFileInfo>
#include <QIODevice>
#include <QJsonDocument>
#include <QJsonObject>

#include "Commons/Json.h"
#include "VantrelDeliveryMain/SaveWhole.h"

namespace vantrel {

namespace {

// An empty text leaves the key out, so a reader finds the field absent rather than holding an
// empty string.
void PutText(QJsonObject& object, const char* name, const QString& value) {
    if (!value.isEmpty())
        object.insert(QLatin1StringView(name), value);
}

// The masked message as JSON that any reader takes: message form escapes every control character,
// which the display's file form keeps raw.
QByteArray MessageJson(const QString& json) {
    // When parsing yields nothing, the result is empty, and JsonLine then adds no "message" key.
    const auto parsed = commons::ParseJson(json);
    return parsed ? commons::WriteMessageFormAscii(*parsed) : QByteArray();
}

QByteArray JsonLine(const LinkEvent& row) {
    QJsonObject object;
    object.insert(QLatin1StringView("time"), row.time().toString(Qt::ISODateWithMs));
    // Connection 0 and below are left out of the object.
    if (row.connection > 0)
        object.insert(QLatin1StringView("connection"), row.connection);
    object.insert(QLatin1StringView("direction"), DirectionName(row.direction));
    PutText(object, "passPhrase", PassPhraseName(row.passPhrase));
    object.insert(QLatin1StringView("kind"), KindName(row.kind));
    PutText(object, "code", row.code);
    PutText(object, "orderNo", row.orderNo);
    PutText(object, "summary", row.summary);
    // -1 is the default for a row without a line, so any measured length, 0 included, is written.
    if (row.lineLength >= 0)
        object.insert(QLatin1StringView("lineLength"), row.lineLength);
    PutText(object, "fault", FaultName(row.fault));
    PutText(object, "end", EndName(row.end));
    PutText(object, "refusal", RefusalName(row.refusal));
    if (row.clockOffsetMs)
        object.insert(QLatin1StringView("clockOffsetMs"), *row.clockOffsetMs);
    PutText(object, "detail", row.detail);
    // The object always holds "time", "direction" and "kind", so its compact form ends in "}".
    // Chopping that brace and appending the message bytes turns {"time":…} into
    // {"time":…,"message":{…}}, which keeps the message-form escaping.
    QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact);
    const QByteArray message = MessageJson(row.json);
    if (!message.isEmpty()) {
        line.chop(1); // the closing brace
        line += ",\"message\":" + message + '}';
    }
    return line + '\n';
}

// A tab or line break inside a column would shift or split the row, so each becomes a space.
QString TabFree(QString text) {
    return text.replace(u'\t', u' ').replace(u'\n', u' ').replace(u'\r', u' ');
}

} // namespace

bool WriteLinkLogJsonLines(QIODevice& device, const std::deque<LinkEvent>& rows, qint64 dropped,
                           const std::function<bool()>& cancelled) {
    // A write of -1, or of fewer bytes than asked, counts as a failure.
    const auto put = [&](const QByteArray& line) { return device.write(line) == line.size(); };
    if (dropped > 0) {
        const QJsonObject header{{QStringLiteral("kind"), QStringLiteral("dropped")},
                                 {QStringLiteral("count"), dropped}};
        if (!put(QJsonDocument(header).toJson(QJsonDocument::Compact) + '\n'))
            return false;
    }
    for (const LinkEvent& row : rows) {
        // Asked before every row, so a cancel leaves the rows written so far and returns false.
        if (cancelled() || !put(JsonLine(row)))
            return false;
    }
    return true;
}

QByteArray LinkLogJsonLines(const std::deque<LinkEvent>& rows, qint64 dropped) {
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    WriteLinkLogJsonLines(out, rows, dropped, [] { return false; });
    return out.buffer();
}

QByteArray LinkLogText(const std::deque<LinkEvent>& rows, qint64 dropped) {
    // Counts the rows kept; dropped rows are named after it.
    QString out = QStringLiteral("# 연결 로그: %1행").arg(rows.size());
    if (dropped > 0)
        out += QStringLiteral(", 앞선 %1행은 보관 한도를 넘어 버려짐").arg(dropped);
    out += u'\n';
    for (const LinkEvent& row : rows) {
        const QStringList columns{
            row.time().toLocalTime().toString(u"yyyy-MM-dd hh:mm:ss.zzz"),
            ConnectionText(row.connection),
            DirectionText(row.direction),
            PassPhraseText(row.passPhrase),
            TabFree(row.code),
            TabFree(row.summary),
            row.lineLength >= 0 ? QStringLiteral("%1바이트").arg(row.lineLength) : QString(),
            TabFree(row.json),
        };
        out += columns.join(u'\t') + u'\n';
    }
    return out.toUtf8();
}

LinkLogFormat LinkLogFormatFor(const QString& path) {
    const QString suffix = QFileInfo(path).suffix().toLower();
    // Compared in lower case, so "log.JSONL" is JSON Lines, and a name with no suffix is text.
    return suffix == u"jsonl" || suffix == u"json" ? LinkLogFormat::JsonLines : LinkLogFormat::Text;
}

void SaveLinkLog(const QString& path, LinkLogFormat format, const std::deque<LinkEvent>& rows,
                 qint64 dropped) {
    SaveWhole(path, [&](QIODevice& file) {
        if (format == LinkLogFormat::JsonLines)
            return WriteLinkLogJsonLines(file, rows, dropped, [] { return false; });
        const QByteArray bytes = LinkLogText(rows, dropped);
        return file.write(bytes) == bytes.size();
    });
}

} // namespace vantrel
