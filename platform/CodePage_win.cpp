/*
 * Converts between QString and byte strings on Windows through WideCharToMultiByte and
 * MultiByteToWideChar. Code set names are mapped onto code page numbers. Each conversion first
 * asks the system for the size and then converts into a buffer of exactly that size. Before
 * encoding into a code page that cannot hold supplementary planes, each surrogate pair is turned
 * into a single '?'.
 */
#include "platform/CodePage.h"

#include <windows.h>

namespace vantrel::platform {

namespace {

UINT codePageOf(const QByteArray& codeSet) {
    const QByteArray name = codeSet.toUpper();
    if (name == "UTF-8" || name == "UTF8")
        return CP_UTF8;
    // "CP949" gives 949; a tail that is not a number gives 0 from toUInt, which is CP_ACP.
    if (name.startsWith("CP"))
        return name.mid(2).toUInt();
    // Any other name falls back to the system's ANSI code page.
    return CP_ACP;
}

// Code pages that can hold characters beyond the Basic Multilingual Plane.
bool holdsSupplementaryPlanes(UINT codePage) {
    constexpr UINT Gb18030 = 54936;
    // CP_ACP counts only when the system's ANSI code page is itself UTF-8.
    return codePage == CP_UTF8 || codePage == Gb18030 || (codePage == CP_ACP && GetACP() == CP_UTF8);
}

// A character the code page cannot hold is one '?', also when it takes a surrogate pair: left to the
// system, some versions write one '?' per surrogate.
QString withSupplementaryAsDefault(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        // Only a well-formed pair is collapsed; a lone surrogate is passed on to the system as it
        // is.
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            out += QLatin1Char('?');
            ++i;
        } else {
            out += text.at(i);
        }
    }
    return out;
}

QByteArray toCodePage(const QString& original, UINT codePage) {
    // Empty input returns at once, because the size query fails for a length of zero.
    if (original.isEmpty())
        return {};
    const QString text = holdsSupplementaryPlanes(codePage) ? original : withSupplementaryAsDefault(original);
    const auto* wide = reinterpret_cast<const wchar_t*>(text.utf16());
    // The first call, with no buffer, returns the byte count needed; the second writes exactly
    // that many bytes.
    const int size = WideCharToMultiByte(codePage, 0, wide, int(text.size()), nullptr, 0, nullptr, nullptr);
    QByteArray out(size, Qt::Uninitialized);
    WideCharToMultiByte(codePage, 0, wide, int(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

QString fromCodePage(const QByteArray& bytes, UINT codePage) {
    if (bytes.isEmpty())
        return {};
    // Same two-pass scheme as toCodePage: size first, then the conversion into a string of that
    // length.
    const int size = MultiByteToWideChar(codePage, 0, bytes.constData(), int(bytes.size()), nullptr, 0);
    QString out(size, Qt::Uninitialized);
    MultiByteToWideChar(codePage, 0, bytes.constData(), int(bytes.size()),
                        reinterpret_cast<wchar_t*>(out.data()), size);
    return out;
}

} // namespace

QByteArray AnsiCodeSet() {
    const UINT acp = GetACP();
    // For example, code page 949 gives "CP949", which codePageOf maps back to 949.
    return acp == CP_UTF8 ? QByteArrayLiteral("UTF-8") : "CP" + QByteArray::number(acp);
}

bool AnsiCodePageIsUtf8() {
    return GetACP() == CP_UTF8;
}

QByteArray ToAnsi(const QString& text) {
    return toCodePage(text, CP_ACP);
}

QString FromAnsi(const QByteArray& bytes) {
    return fromCodePage(bytes, CP_ACP);
}

QByteArray ToCodeSet(const QString& text, const QByteArray& codeSet) {
    return toCodePage(text, codePageOf(codeSet));
}

QString FromCodeSet(const QByteArray& bytes, const QByteArray& codeSet) {
    return fromCodePage(bytes, codePageOf(codeSet));
}

} // namespace vantrel::platform
