/*
 * Converts between QString and byte strings in the locale's code set, or in a named one, on POSIX
 * systems. UTF-8 names go through Qt's own UTF-8 codec. Any other name opens an iconv converter to
 * or from UTF-16 in the machine's byte order and runs convert, which puts a replacement in place
 * of each character it cannot carry. A code set that iconv does not know falls back to Latin-1 in
 * both directions.
 */
#include "platform/CodePage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

namespace vantrel::platform {

namespace {

// QString's code units in the machine's byte order.
const QByteArray Utf16 =
    Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? QByteArrayLiteral("UTF-16LE") : QByteArrayLiteral("UTF-16BE");

// Case-insensitive, so "utf8" and "UTF-8" both match; any other spelling goes through iconv.
bool isUtf8Name(const QByteArray& codeSet) {
    const QByteArray name = codeSet.toUpper();
    return name == "UTF-8" || name == "UTF8";
}

bool isAscii(const QString& text) {
    for (QChar c : text)
        if (c.unicode() >= 0x80)
            return false;
    return true;
}

struct IconvCloser {
    void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using Converter = std::unique_ptr<void, IconvCloser>;

Converter openConverter(const QByteArray& to, const QByteArray& from) {
    iconv_t cd = iconv_open(to.constData(), from.constData());
    // iconv_open reports failure as (iconv_t)-1; mapping it to null lets callers test it like a
    // pointer and keeps the closer away from an invalid descriptor.
    return Converter(cd == reinterpret_cast<iconv_t>(-1) ? nullptr : cd);
}

// Converts with iconv; an input unit that cannot be converted is replaced by `replacement` and
// skipped (`unitSize` bytes, or 4 for a UTF-16 surrogate pair).
QByteArray convert(iconv_t cd, const char* input, std::size_t inputSize, const QByteArray& replacement,
                   bool inputIsUtf16) {
    QByteArray out;
    // A size hint only; the output grows as each filled 4096-byte buffer is appended.
    out.reserve(static_cast<qsizetype>(inputSize * 2 + 8));
    char buffer[4096];
    char* in = const_cast<char*>(input);
    std::size_t inLeft = inputSize;
    while (true) {
        char* outPtr = buffer;
        std::size_t outLeft = sizeof buffer;
        // Once all input is consumed, a call with null input flushes any shift sequence the
        // converter still owes.
        const std::size_t result = iconv(cd, inLeft ? &in : nullptr, &inLeft, &outPtr, &outLeft);
        out.append(buffer, static_cast<qsizetype>(outPtr - buffer));
        if (result != static_cast<std::size_t>(-1) && inLeft == 0)
            break;
        // E2BIG only means the buffer filled; its bytes are already appended, so the loop calls
        // again with an empty buffer.
        if (result == static_cast<std::size_t>(-1) && errno == E2BIG)
            continue;
        if (inLeft == 0)
            break;
        // EILSEQ or EINVAL: replace one input character and go on.
        std::size_t skip = 1;
        if (inputIsUtf16) {
            char16_t unit = 0;
            std::memcpy(&unit, in, sizeof unit);
            // For UTF-16 input, a high surrogate with another unit after it is skipped as a pair,
            // so U+1F600 (D83D DE00) becomes one '?', not two.
            skip = (QChar::isHighSurrogate(unit) && inLeft >= 4) ? 4 : 2;
        }
        // Clamped so that a trailing odd byte never moves the input past its end.
        skip = std::min(skip, inLeft);
        out.append(replacement);
        in += skip;
        inLeft -= skip;
        // Resets the converter's shift state after the skip, so the next character starts from the
        // initial state.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    return out;
}

} // namespace

QByteArray AnsiCodeSet() {
    // The locale's character set without touching the process-wide locale.
    locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
    if (!locale)
        return QByteArrayLiteral("ANSI_X3.4-1968");
    // Copied before freelocale, because the string nl_langinfo_l returns belongs to that locale
    // object.
    const QByteArray name(nl_langinfo_l(CODESET, locale));
    freelocale(locale);
    return name;
}

bool AnsiCodePageIsUtf8() {
    return isUtf8Name(AnsiCodeSet());
}

QByteArray ToAnsi(const QString& text) {
    // Everything on the link is ASCII, which every supported code set maps to itself.
    if (isAscii(text))
        return text.toLatin1();
    return ToCodeSet(text, AnsiCodeSet());
}

QString FromAnsi(const QByteArray& bytes) {
    return FromCodeSet(bytes, AnsiCodeSet());
}

QByteArray ToCodeSet(const QString& text, const QByteArray& codeSet) {
    if (isUtf8Name(codeSet))
        return text.toUtf8();
    Converter cd = openConverter(codeSet, Utf16);
    // A code set iconv cannot open gives Latin-1, where characters above U+00FF become '?'.
    if (!cd)
        return text.toLatin1();
    const auto* data = reinterpret_cast<const char*>(text.utf16());
    // The size is in bytes, two per UTF-16 code unit.
    return convert(static_cast<iconv_t>(cd.get()), data, static_cast<std::size_t>(text.size()) * 2,
                   QByteArrayLiteral("?"), true);
}

QString FromCodeSet(const QByteArray& bytes, const QByteArray& codeSet) {
    if (isUtf8Name(codeSet))
        return QString::fromUtf8(bytes);
    Converter cd = openConverter(Utf16, codeSet);
    if (!cd)
        return QString::fromLatin1(bytes);
    const QByteArray utf16 =
        convert(static_cast<iconv_t>(cd.get()), bytes.constData(), static_cast<std::size_t>(bytes.size()),
                QByteArray(reinterpret_cast<const char*>(u"?"), 2), false);
    // The output holds whole UTF-16 units, so half its byte count is the number of code units.
    return QString(reinterpret_cast<const QChar*>(utf16.constData()), utf16.size() / 2);
}

} // namespace vantrel::platform
