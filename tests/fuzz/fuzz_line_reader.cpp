// A byte stream cut into chunks of fuzzed sizes, read with a fuzzed line limit, must give the lines a
// plain split at LF gives, and end the way that split says: a line over the limit, or the stream's end.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include <QByteArray>
#include <QString>

#include <fuzzer/FuzzedDataProvider.h>

#include "platform/Error.h"
#include "relay/LineReader.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

enum class End { StreamEnded, LineTooLong };

struct Reading {
    std::vector<QByteArray> lines;
    End end = End::StreamEnded;
};

// The framing written out the simple way: whole stream in hand, one LF at a time.
Reading SplitAtLineFeeds(const QByteArray& stream, qsizetype maxLength) {
    Reading expected;
    qsizetype start = 0;
    for (;;) {
        const qsizetype lineFeed = stream.indexOf('\n', start);
        const qsizetype length = (lineFeed < 0 ? stream.size() : lineFeed) - start;
        if (length > maxLength) {
            expected.end = End::LineTooLong;
            return expected;
        }
        if (lineFeed < 0)
            return expected;
        QByteArray line = stream.mid(start, length);
        if (line.endsWith('\r'))
            line.chop(1);
        for (char& c : line)
            if (static_cast<unsigned char>(c) > 127)
                c = '?';
        expected.lines.push_back(line);
        start = lineFeed + 1;
    }
}

Reading ReadInChunks(const QByteArray& stream, qsizetype maxLength, std::uint32_t chunkSeed) {
    std::minstd_rand chunkSizes(chunkSeed);
    qsizetype offset = 0;
    vantrel::relay::LineReader reader(
        [&](std::span<char> buffer) -> std::size_t {
            const auto wanted = static_cast<qsizetype>(chunkSizes() % (2 * maxLength + 3) + 1);
            const qsizetype count =
                std::min({wanted, static_cast<qsizetype>(buffer.size()), stream.size() - offset});
            std::copy_n(stream.constData() + offset, count, buffer.data());
            offset += count;
            return static_cast<std::size_t>(count);
        },
        maxLength);
    Reading actual;
    try {
        for (;;)
            actual.lines.push_back(reader.readLine());
    } catch (const vantrel::Error& error) {
        actual.end = error.message() == QStringLiteral("Max line length exceeded.") ? End::LineTooLong
                                                                                    : End::StreamEnded;
    }
    return actual;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    // Small limits so that short inputs reach them; the real limit is only a larger number.
    const qsizetype maxLength = provider.ConsumeIntegralInRange<qsizetype>(0, 300);
    const auto chunkSeed = provider.ConsumeIntegral<std::uint32_t>();
    const std::vector<char> rest = provider.ConsumeRemainingBytes<char>();
    const QByteArray stream(rest.data(), static_cast<qsizetype>(rest.size()));

    const Reading expected = SplitAtLineFeeds(stream, maxLength);
    const Reading actual = ReadInChunks(stream, maxLength, chunkSeed);
    FUZZ_CHECK(actual.lines == expected.lines);
    FUZZ_CHECK(actual.end == expected.end);
    return 0;
}
