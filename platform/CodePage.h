#pragma once

#include <QByteArray>
#include <QString>

namespace vantrel::platform {

// The host's ANSI code page. Windows: CP_ACP. Linux: the locale's character set (nl_langinfo(CODESET)
// after setlocale(LC_ALL, "")), through iconv. Characters the code set cannot represent become '?'.
QByteArray AnsiCodeSet(); // e.g. "UTF-8", "CP949"
bool AnsiCodePageIsUtf8();

QByteArray ToAnsi(const QString& text);
QString FromAnsi(const QByteArray& bytes);

// The same with an explicit code set (iconv name), so tests never depend on the machine's locale.
QByteArray ToCodeSet(const QString& text, const QByteArray& codeSet);
QString FromCodeSet(const QByteArray& bytes, const QByteArray& codeSet);

} // namespace vantrel::platform
