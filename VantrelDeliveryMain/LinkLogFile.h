#pragma once

#include <deque>
#include <functional>

#include <QByteArray>
#include <QString>

#include "VantrelDeliveryMain/LinkEvent.h"

class QIODevice;

namespace vantrel {

enum class LinkLogFormat { JsonLines, Text };

// JSON Lines: one object per row ("time" as a UTC stamp with milliseconds, "connection", "direction",
// "passPhrase", "kind", "code", "orderNo", "summary", "lineLength", "message" (the masked message
// itself), "fault", "end", "refusal", "clockOffsetMs", "detail"; empty fields left out). When rows were
// dropped, a first object {"kind":"dropped","count":n} says how many. UTF-8, LF after every object.
QByteArray LinkLogJsonLines(const std::deque<LinkEvent>& rows, qint64 dropped);

// The same, written to `device` one row at a time, so a long log is never held twice in memory. False
// when a write failed, or when `cancelled`, asked before every row, said so.
bool WriteLinkLogJsonLines(QIODevice& device, const std::deque<LinkEvent>& rows, qint64 dropped,
                           const std::function<bool()>& cancelled);

// Text: a heading line, then one line per row with tab-separated columns: local date and time,
// connection, direction, pass phrase, message, summary, line length, masked message. UTF-8, LF.
QByteArray LinkLogText(const std::deque<LinkEvent>& rows, qint64 dropped);

// JSON Lines for a name ending in ".jsonl" or ".json", text for any other.
LinkLogFormat LinkLogFormatFor(const QString& path);

// Writes the rows to `path` in `format`, replacing the file only once it is complete. Throws Error.
void SaveLinkLog(const QString& path, LinkLogFormat format, const std::deque<LinkEvent>& rows,
                 qint64 dropped);

} // namespace vantrel
