#include "platform/CodePage.h"

#include <windows.h>

namespace vantrel::platform {

namespace {

UINT codePageOf(const QByteArray& codeSet) {
    const QByteArray name = codeSet.toUpper();
    if (name == "UTF-8" || name == "UTF8")
        return CP_UTF8;
    if (name.startsWith("CP"))
        return name.mid(2).toUInt();
    return CP_ACP;
}

QByteArray toCodePage(const QString& text, UINT codePage) {
    if (text.isEmpty())
        return {};
    const auto* wide = reinterpret_cast<const wchar_t*>(text.utf16());
    const int size = WideCharToMultiByte(codePage, 0, wide, int(text.size()), nullptr, 0, nullptr, nullptr);
    QByteArray out(size, Qt::Uninitialized);
    WideCharToMultiByte(codePage, 0, wide, int(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

QString fromCodePage(const QByteArray& bytes, UINT codePage) {
    if (bytes.isEmpty())
        return {};
    const int size = MultiByteToWideChar(codePage, 0, bytes.constData(), int(bytes.size()), nullptr, 0);
    QString out(size, Qt::Uninitialized);
    MultiByteToWideChar(codePage, 0, bytes.constData(), int(bytes.size()),
                        reinterpret_cast<wchar_t*>(out.data()), size);
    return out;
}

} // namespace

QByteArray AnsiCodeSet() {
    const UINT acp = GetACP();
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
