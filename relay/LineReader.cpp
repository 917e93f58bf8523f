/*
 * Reads LF-ended lines from a byte source in chunks, keeping the bytes past each line for the next
 * call, and encodes outgoing lines; both directions mask bytes above 127.
 */
#include "relay/LineReader.h"

#include <array>
#include <utility>

#include <QString>

#include "relay/LinkObservation.h"

namespace vantrel::relay {

namespace {

constexpr std::size_t ChunkSize = 4096;

void MaskHighBytes(QByteArray& bytes) {
    for (char& byte : bytes)
        if (static_cast<unsigned char>(byte) > 127)
            byte = '?';
}

} // namespace

LineReader::LineReader(ByteSource source, qsizetype maxLength)
    : m_source(std::move(source))
    , m_maxLength(maxLength) {}

QByteArray LineReader::readLine() {
    qsizetype end;
    // Searching from m_searched skips bytes already scanned when a new chunk arrives.
    while ((end = m_pending.indexOf('\n', m_searched)) < 0) {
        m_searched = m_pending.size();
        // With maxLength 10, eleven pending bytes without an LF throw before any further read.
        if (m_searched > m_maxLength)
            throw LineError(LineFault::TooLong, QStringLiteral("Max line length exceeded."));
        std::array<char, ChunkSize> chunk;
        const std::size_t got = m_source(chunk);
        if (got == 0)
            throw ConnectionEnded();
        m_pending.append(chunk.data(), static_cast<qsizetype>(got));
    }
    // An LF inside the last chunk may still lie past the limit, at index 12 for example.
    if (end > m_maxLength)
        throw LineError(LineFault::TooLong, QStringLiteral("Max line length exceeded."));
    QByteArray line = m_pending.left(end);
    m_pending.remove(0, end + 1);
    m_searched = 0;
    if (line.endsWith('\r'))
        line.chop(1);
    MaskHighBytes(line);
    return line;
}

QByteArray EncodeLine(QByteArrayView text) {
    QByteArray bytes = text.toByteArray();
    MaskHighBytes(bytes);
    bytes.append("\r\n", 2);
    return bytes;
}

} // namespace vantrel::relay
