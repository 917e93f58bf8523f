#pragma once

#include <memory>

#include <QDateTime>
#include <QString>
#include <QStringView>

#include "Commons/Json.h"

namespace vantrel::commons {

// {"rspCode":"<status>","rspMsg":"<message>"[,"data":<data>]} in message form. Takes ownership of `data`.
QString MakeResponseJson(int status, const QString& message, std::unique_ptr<JsonValue> data = nullptr);

// True when `text` is exactly one JSON value under the reader's rules; the empty text is invalid.
bool IsValidJson(QStringView text);

// A pair's value as text: "" for no pair, null, objects and arrays; string content; "true"/"false";
// numbers: a text longer than 11 characters without '.' as a 64-bit integer, else as a double written
// in the shortest general form (15 significant digits) with the default QLocale's decimal separator.
// Throws Error "'%s' is not a valid integer value" / "'%s' is not a valid floating point value".
QString GetPairText(const JsonPair* pair);

// True and the value itself when it is an object (array); false for none or another kind.
bool TryGetJsonObject(const JsonValue* value, const JsonValue*& object);
bool TryGetJsonArray(const JsonValue* value, const JsonValue*& array);

// "YYYY-MM-DDTHH:NN:SSZ" and the general ISO 8601 fallback, to a local date-time (host's zone rules).
// Throws Error on fields that are not integers or make no valid date or time in the direct reading;
// the general reading falls back to the current local time.
QDateTime UtcTextToLocal(const QString& stamp);

// A local date-time to its 20-character UTC stamp. A date-time in UTC is taken as it is, which is how
// the stamp of now is made: LocalToUtcText(QDateTime::currentDateTimeUtc()), with no detour through
// local time.
QString LocalToUtcText(const QDateTime& local);

// The local date-time now, by the same zone rules that UtcTextToLocal applies. On Windows
// QDateTime::currentDateTime() reads the system's wall clock while conversions follow the C runtime,
// which reads TZ: where TZ names another zone, the two are hours apart.
QDateTime LocalNow();

} // namespace vantrel::commons
