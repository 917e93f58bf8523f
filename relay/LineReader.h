#pragma once

#include <cstddef>
#include <functional>
#include <span>

#include <QByteArray>
#include <QByteArrayView>

namespace vantrel::relay {

// Fills `buffer` with the next bytes of a stream and returns how many; 0 once the stream has ended.
using ByteSource = std::function<std::size_t(std::span<char> buffer)>;

// Splits a byte stream into lines. Knows nothing of sockets, so the framing is testable on its own.
class LineReader {
public:
    // `maxLength`: the most bytes that may come before a line's LF, a CR before it included.
    LineReader(ByteSource source, qsizetype maxLength);

    // The next line without its LF and a CR just before it; bytes above 127 read as '?'. Blocks in the
    // source until a whole line is there. Throws LineError "Max line length exceeded." as soon as more
    // than maxLength bytes came without an LF, and ConnectionEnded when the stream ends first.
    QByteArray readLine();

private:
    ByteSource m_source;
    qsizetype m_maxLength;
    QByteArray m_pending;
    qsizetype m_searched = 0; // bytes of m_pending already known to hold no LF
};

// One line as it goes on the wire: 7-bit ASCII ('?' above 127) followed by CR LF.
QByteArray EncodeLine(QByteArrayView text);

} // namespace vantrel::relay
