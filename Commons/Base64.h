#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace vantrel::commons {

// Standard Base64 (RFC 4648 alphabet, '=' padding) with `lineBreak` after every 76 characters that
// encode 57 whole payload bytes, the last line included when the payload is a positive multiple of 57.
// A payload of P bytes gives 4*ceil(P/3) + breaks*floor(P/57) characters.
QByteArray EncodeBase64Lines(QByteArrayView payload, QByteArrayView lineBreak);
QString EncodeBase64LinesText(QByteArrayView payload, QStringView lineBreak);

// The length EncodeBase64Lines produces for a payload of `payloadLength` bytes.
qsizetype EncodedBase64Length(qsizetype payloadLength, qsizetype lineBreakLength);

// Lenient decoding: every character outside the alphabet (TAB, CR, LF, space, '=', anything) is
// skipped; each 4 alphabet characters give 3 bytes, a final 2 or 3 give 1 or 2, a single one gives none.
QByteArray DecodeBase64Lenient(QByteArrayView text);
QByteArray DecodeBase64Lenient(QStringView text);

} // namespace vantrel::commons
