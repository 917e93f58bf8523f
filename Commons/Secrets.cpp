/*
 * Masks logged secrets and makes text safe to print. KnownSecrets records sign keys in upper case
 * without braces, so mask() can match a GUID-shaped run in any case and look it up directly;
 * authentication keys are kept as given and replaced case-insensitively. One mutex guards both
 * collections for each add and for a whole mask() call. EscapeUnsafeCharacters works alone, using
 * IsUnsafe and AppendEscape.
 */
#include "Commons/Secrets.h"

#include <algorithm>

#include <QRegularExpression>

namespace vantrel::commons {

namespace {

bool IsHexDigit(QChar c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// The GUID inside a sign key's braces.
QString SignKeyCore(const QString& signKey) {
    // Upper-cases first, then strips the braces only when both are present, so "{ab…}" becomes
    // "AB…".
    QString core = signKey.toUpper();
    if (core.startsWith(u'{') && core.endsWith(u'}'))
        core = core.mid(1, core.size() - 2);
    return core;
}

// Shorter texts could stand for a key's prefix that the header's box held while it was being typed;
// masking those would blank ordinary words. A real key is 56 characters.
constexpr qsizetype ShortestAuthKey = 16;

bool IsUnsafe(char16_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFFFE || c == 0xFFFF;
}

void AppendEscape(QString& out, char16_t c) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    out += u"\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += QLatin1Char(Hex[(c >> shift) & 0xF]);
}

} // namespace

const QString AuthKeyShown = QStringLiteral("«인증 키»");

QString MaskSignKey(const QString& signKey) {
    QString digits;
    // Walks back from the end and skips non-hex characters such as '}' and '-'. "{…-0123456789AB}"
    // gives "…89AB". A key with fewer than four hex digits shows fewer.
    for (qsizetype i = signKey.size() - 1; i >= 0 && digits.size() < 4; --i) {
        if (IsHexDigit(signKey[i]))
            digits.prepend(signKey[i]);
    }
    return QStringLiteral("…") + digits;
}

void KnownSecrets::addSignKey(const QString& signKey) {
    if (signKey.isEmpty())
        return;
    const std::lock_guard lock(m_mutex);
    m_signKeys.insert(SignKeyCore(signKey));
}

void KnownSecrets::addAuthKey(const QString& authKey) {
    if (authKey.size() < ShortestAuthKey)
        return;
    const std::lock_guard lock(m_mutex);
    // The list is searched case-insensitively, so the same key in another case is stored only
    // once.
    if (!m_authKeys.contains(authKey, Qt::CaseInsensitive))
        m_authKeys << authKey;
}

QString KnownSecrets::mask(QString text) const {
    // A sign key is a GUID: any GUID-shaped run is looked up, so a run of many keys costs no more than one.
    static const QRegularExpression guid(QStringLiteral(
        "\\{?([0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12})\\}?"));
    const std::lock_guard lock(m_mutex);
    // Without a hyphen no GUID can match, so the regex is skipped.
    if (!m_signKeys.empty() && text.contains(u'-')) {
        QString masked;
        qsizetype from = 0;
        for (QRegularExpressionMatchIterator it = guid.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch match = it.next();
            if (!m_signKeys.contains(match.captured(1).toUpper()))
                continue;
            // The replaced span is the whole match, braces included; unknown GUIDs stay in the
            // untouched text before the next cut.
            masked += QStringView(text).mid(from, match.capturedStart() - from);
            masked += MaskSignKey(match.captured(1).toUpper());
            from = match.capturedEnd();
        }
        // from stays 0 only when nothing was replaced, and then the text is kept as it is.
        if (from > 0)
            text = masked + text.mid(from);
    }
    for (const QString& authKey : m_authKeys)
        text.replace(authKey, AuthKeyShown, Qt::CaseInsensitive);
    return text;
}

QString EscapeUnsafeCharacters(const QString& text) {
    const auto isClean = [](QChar c) { return !c.isSurrogate() && !IsUnsafe(c.unicode()); };
    // Any surrogate fails this check, even a valid pair; the slow path still copies pairs
    // unchanged.
    if (std::all_of(text.begin(), text.end(), isClean))
        return text;
    QString out;
    out.reserve(text.size() + 16);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() &&
            QChar::isLowSurrogate(text.at(i + 1).unicode())) {
            out += text.at(i);
            out += text.at(++i);
        } else if (QChar::isSurrogate(c)) {
            out += QChar(QChar::ReplacementCharacter);
        } else if (IsUnsafe(c)) {
            AppendEscape(out, c);
        } else {
            out += QChar(c);
        }
    }
    return out;
}

} // namespace vantrel::commons
