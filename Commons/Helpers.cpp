/*
 * Helpers around the JSON tree and UTC timestamps. MakeResponseJson and GetPairText build and read
 * JsonValue trees, the latter turning number text into display text and throwing Error on text it
 * cannot read. UtcTextToLocal first tries a fixed-layout reading of a stamp and only when that
 * reading declines hands the text to IsoReader, a forward-only cursor that reads date, time,
 * fraction and offset in that order and folds them into milliseconds from midnight UTC.
 * LocalToUtcText and LocalNow go the other way, both converting through UTC so they agree with
 * UtcTextToLocal.
 */
#include "Commons/Helpers.h"

#include <algorithm>
#include <optional>

#include <QLocale>
#include <QTime>

#include "platform/Error.h"

namespace vantrel::commons {

QString MakeResponseJson(int status, const QString& message, std::unique_ptr<JsonValue> data) {
    const std::unique_ptr<JsonValue> envelope = JsonValue::MakeObject();
    // The status is written as a string, not a number. This addPair overload wraps message in a
    // string value, so an empty message is still written.
    envelope->addPair(QStringLiteral("rspCode"), QString::number(status));
    envelope->addPair(QStringLiteral("rspMsg"), message);
    // addPair drops a null value, which is how the default argument leaves out the "data" pair.
    envelope->addPair(QStringLiteral("data"), std::move(data));
    return WriteMessageForm(*envelope);
}

bool IsValidJson(QStringView text) {
    // ParseJson returns null on any parse failure.
    return !text.isEmpty() && ParseJson(text) != nullptr;
}

namespace {

[[noreturn]] void ThrowNotInteger(const QString& text) {
    throw Error(QStringLiteral("'%1' is not a valid integer value").arg(text));
}

QString NumberText(const QString& stored) {
    // Long whole numbers go through a 64-bit integer so order numbers and the like keep every digit.
    if (stored.size() > 11 && !stored.contains(u'.')) {
        bool ok = false;
        // More than 11 characters and no '.': a 16-digit identifier would lose digits as a double,
        // so it is parsed as qint64 and printed back in full.
        const qint64 value = stored.toLongLong(&ok);
        if (!ok)
            ThrowNotInteger(stored);
        return QString::number(value);
    }
    bool ok = false;
    const double value = stored.toDouble(&ok);
    if (!ok)
        throw Error(QStringLiteral("'%1' is not a valid floating point value").arg(stored));
    // Only the decimal separator follows the host; digits, sign and exponent stay plain ASCII.
    QString text = QLocale::c().toString(value, 'g', 15);
    // 'g' with 15 digits drops trailing zeros: stored "2.50" becomes "2.5" above, then "2,5" under
    // a host whose decimal separator is a comma.
    text.replace(u'.', QLocale().decimalPoint());
    return text;
}

} // namespace

QString GetPairText(const JsonPair* pair) {
    if (!pair)
        return {};
    const JsonValue& value = *pair->value;
    switch (value.kind()) {
    case JsonValue::Kind::String:
        return value.text();
    case JsonValue::Kind::True:
        return QStringLiteral("true");
    case JsonValue::Kind::False:
        return QStringLiteral("false");
    case JsonValue::Kind::Number:
        return NumberText(value.text());
    // Null, Object and Array all land here and give the empty string.
    default:
        return {};
    }
}

bool TryGetJsonObject(const JsonValue* value, const JsonValue*& object) {
    if (!value || !value->isObject())
        return false;
    // On false, object is left untouched, so the caller's pointer keeps its previous value.
    object = value;
    return true;
}

bool TryGetJsonArray(const JsonValue* value, const JsonValue*& array) {
    if (!value || !value->isArray())
        return false;
    array = value;
    return true;
}

namespace {

// A decimal integer with an optional sign and nothing else: no spaces, no group separators.
int ToInteger(const QString& field) {
    // Only one leading sign is stripped, so "+-1" fails the digit check below.
    const QStringView digits =
        field.startsWith(u'+') || field.startsWith(u'-') ? QStringView(field).mid(1) : QStringView(field);
    const bool decimal = !digits.isEmpty() && std::all_of(digits.begin(), digits.end(),
                                                          [](QChar c) { return c >= u'0' && c <= u'9'; });
    if (!decimal)
        ThrowNotInteger(field);
    return field.toInt();
}

// The stamp's own layout: date digits before the first 'T' (dashes dropped), time digits between it
// and the first 'Z' (colons dropped). Returns nothing when the digits are too few for this reading.
std::optional<QDateTime> ReadStampDirectly(const QString& stamp) {
    const qsizetype t = stamp.indexOf(u'T');
    const qsizetype z = stamp.indexOf(u'Z');
    // Dashes are removed from the whole part before 'T', so a YYYY-MM-DD layout gives eight
    // digits.
    const QString date = t < 0 ? QString() : stamp.left(t).remove(u'-');
    // Without a 'Z', indexOf gives -1, which is below t, so time stays empty and the direct
    // reading declines.
    const QString time = t < 0 || z < t ? QString() : stamp.mid(t + 1, z - t - 1).remove(u':');
    // Too few digits means the text is not in this layout; returning nothing lets UtcTextToLocal
    // try the ISO reader instead of throwing.
    if (date.size() < 8 || time.size() < 4)
        return std::nullopt;
    const int year = ToInteger(date.mid(0, 4));
    const int month = ToInteger(date.mid(4, 2));
    const int day = ToInteger(date.mid(6, 2));
    const int hour = ToInteger(time.mid(0, 2));
    const int minute = ToInteger(time.mid(2, 2));
    // Only exactly six time digits carry seconds; four or five give second 0.
    const int second = time.size() == 6 ? ToInteger(time.mid(4, 2)) : 0;
    const QDate d(year, month, day);
    const QTime tm(hour, minute, second);
    // The layout matched, so bad fields throw rather than fall back; e.g. month 13 makes an
    // invalid QDate.
    if (year < 1 || !d.isValid() || !tm.isValid())
        throw Error(QStringLiteral("'%1' is not a valid date and time").arg(stamp));
    return QDateTime(d, tm, Qt::UTC);
}

// ISO 8601 calendar date, optional time and offset, in extended or basic form.
class IsoReader {
public:
    explicit IsoReader(QStringView text)
        : m_text(text) {}

    std::optional<QDateTime> read() {
        const std::optional<QDate> date = readDate();
        if (!date)
            return std::nullopt;
        qint64 msecs = 0;
        // A bare date is accepted as midnight UTC; anything after it must be 'T' with a valid time
        // and an optional offset, or the whole reading fails.
        if (!atEnd() && !(accept(u'T') && readTime(msecs) && readOffset(msecs)))
            return std::nullopt;
        // Adding milliseconds rather than building a QTime lets hour 24 roll into the next day, a
        // leap second into the next minute, and an offset shift across midnight.
        return QDateTime(*date, QTime(0, 0), Qt::UTC).addMSecs(msecs);
    }

private:
    bool atEnd() const { return m_pos == m_text.size(); }
    bool peekDigit() const { return !atEnd() && m_text[m_pos] >= u'0' && m_text[m_pos] <= u'9'; }

    bool accept(char16_t c) {
        if (atEnd() || m_text[m_pos] != c)
            return false;
        ++m_pos;
        return true;
    }

    // Exactly `count` ASCII digits.
    bool readNumber(int count, int& value) {
        value = 0;
        for (int i = 0; i < count; ++i) {
            if (!peekDigit())
                return false;
            value = value * 10 + (m_text[m_pos++].unicode() - u'0');
        }
        return true;
    }

    std::optional<QDate> readDate() {
        int year = 0, month = 0, day = 0;
        if (!readNumber(4, year))
            return std::nullopt;
        // A dash after the year selects extended form, which then needs the second dash too;
        // otherwise the date is eight straight digits.
        const bool extended = accept(u'-');
        if (!readNumber(2, month) || (extended && !accept(u'-')) || !readNumber(2, day))
            return std::nullopt;
        const QDate date(year, month, day);
        return year >= 1 && date.isValid() ? std::optional(date) : std::nullopt;
    }

    bool readTime(qint64& msecs) {
        int fields[3] = {0, 0, 0}; // hours, minutes, seconds
        int millis = 0;
        if (!readNumber(2, fields[0]))
            return false;
        // The character after the hours picks the form: in extended form each further field needs
        // a colon, in basic form fields continue while digits follow. Hours alone, or hours and
        // minutes, are allowed.
        const bool extended = !atEnd() && m_text[m_pos] == u':';
        int count = 1;
        while (count < 3 && (extended ? accept(u':') : peekDigit()))
            if (!readNumber(2, fields[count++]))
                return false;
        // A fraction is read only after seconds, introduced by either '.' or ','.
        if (count == 3 && (accept(u'.') || accept(u',')) && !readFraction(millis))
            return false;
        const auto [hour, minute, second] = fields;
        // An hour of 24 is only the end of the day; a second of 60 is a leap second.
        const bool endOfDay = hour == 24 && minute == 0 && second == 0 && millis == 0;
        if ((hour > 23 && !endOfDay) || minute > 59 || second > 60)
            return false;
        // E.g. 10:30:15.250 gives ((10 * 60 + 30) * 60 + 15) * 1000 + 250 = 37815250.
        msecs = ((hour * 60 + minute) * 60 + second) * qint64(1000) + millis;
        return true;
    }

    // Milliseconds from the leading digits; further digits are read and dropped.
    bool readFraction(int& millis) {
        if (!peekDigit())
            return false;
        // Scale runs 100, 10, 1 and then 0, so digits from the fourth on contribute nothing: ".5"
        // gives 500, ".1234" gives 123.
        for (int scale = 100; peekDigit(); scale /= 10)
            millis += (m_text[m_pos++].unicode() - u'0') * scale;
        return true;
    }

    // Moves `msecs` from the written offset to UTC; no offset means the time is UTC already.
    bool readOffset(qint64& msecs) {
        if (atEnd())
            return true;
        // 'Z' must be the last character.
        if (accept(u'Z'))
            return atEnd();
        const int sign = accept(u'+') ? 1 : accept(u'-') ? -1 : 0;
        int hours = 0, minutes = 0;
        if (sign == 0 || !readNumber(2, hours))
            return false;
        // Minutes may follow directly, follow a colon, or be absent; a direct read consumes
        // nothing when the next character is a colon, so the colon branch starts in the right
        // place.
        if (!atEnd() && !readNumber(2, minutes) && !(accept(u':') && readNumber(2, minutes)))
            return false;
        if (!atEnd() || hours > 23 || minutes > 59)
            return false;
        // A written offset is ahead of UTC, so it is subtracted: 10:00 at +02:00 is 36000000 -
        // 7200000 = 28800000 ms, 08:00 UTC.
        msecs -= sign * (hours * 60 + minutes) * qint64(60000);
        return true;
    }

    QStringView m_text;
    qsizetype m_pos = 0;
};

} // namespace

QDateTime UtcTextToLocal(const QString& stamp) {
    std::optional<QDateTime> utc = ReadStampDirectly(stamp);
    if (!utc)
        utc = IsoReader(stamp).read();
    // An Error from the direct reading propagates; only when both readings return nothing does the
    // result fall back to now.
    return utc ? utc->toLocalTime() : LocalNow();
}

QString LocalToUtcText(const QDateTime& local) {
    // Milliseconds are not written.
    if (!local.isValid())
        return {};
    // A date-time already in UTC converts to itself.
    const QDateTime utc = local.toUTC();
    const QDate date = utc.date();
    const QTime time = utc.time();
    return QString::asprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", date.year(), date.month(), date.day(),
                             time.hour(), time.minute(), time.second());
}

QDateTime LocalNow() {
    // Converted from UTC rather than read from the wall clock, so it uses the same conversion as
    // toLocalTime in UtcTextToLocal.
    return QDateTime::currentDateTimeUtc().toLocalTime();
}

} // namespace vantrel::commons
