/*
 * Tests LineReader against a source that hands out scripted input in pieces of a fixed size, and
 * checks the form EncodeLine produces. Each ReadCase lists the lines expected in order and then
 * how the next read must fail: with the line-length error, or with any other error marking the end
 * of the stream. The parameterised suite repeats every case with pieces of 1, 7, 4096 and 1 MiB
 * bytes, so line ends, CR LF pairs and the limit fall across piece boundaries.
 */
#include <algorithm>
#include <optional>
#include <vector>

#include <QByteArray>

#include <gtest/gtest.h>

#include "platform/Error.h"
#include "relay/LineReader.h"
#include "relay/RelayServer.h"

namespace vantrel::relay {
namespace {

const QString MaxLineError = QStringLiteral("Max line length exceeded.");

// Hands out `data` in pieces of at most `chunk` bytes, then reports the end of the stream, or, when
// `endIsFailure`, records that the reader asked for more than it should have needed.
struct ChunkedSource {
    QByteArray data;
    qsizetype chunk;
    bool endIsFailure = false;
    qsizetype offset = 0;

    std::size_t operator()(std::span<char> buffer) {
        // Example: chunk 7 with 10 bytes left and a 4096-byte buffer gives 7; n is 0 once offset
        // reaches data.size().
        const qsizetype n = std::min({chunk, data.size() - offset, static_cast<qsizetype>(buffer.size())});
        // Only LimitPassedWithoutLf sets endIsFailure: its input stops right after the over-long
        // line with no LF, so reaching the end means the reader kept waiting instead of failing
        // once the limit was passed.
        if (n == 0 && endIsFailure)
            ADD_FAILURE() << "the reader waited for more bytes after the limit was already passed";
        std::copy_n(data.constData() + offset, n, buffer.data());
        offset += n;
        return static_cast<std::size_t>(n);
    }
};

struct ReadCase {
    const char* name;
    QByteArray input;
    std::vector<QByteArray> lines;     // read in this order
    std::optional<QString> finalError; // after the lines; nullopt: the stream's end (any other error)
    bool limitPassedWithoutLf = false;
};

std::vector<ReadCase> ReadCases() {
    // full has exactly MaxLineLength bytes and is accepted; over has one more and is refused.
    const QByteArray full(MaxLineLength, 'a');
    const QByteArray over(MaxLineLength + 1, 'a');
    // In CrCountsTowardsTheLimit the second line holds MaxLineLength bytes plus CR before its LF,
    // so it fails although its text alone would fit. ExactlyTheLimitWaitingThenEnd shows a
    // full-length line without LF is waited on and then ends with a non-limit error.
    return {
        {"LfEnded", "abc\n", {"abc"}, std::nullopt},
        {"CrLfAndLfReadTheSame", "abc\r\nabc\n", {"abc", "abc"}, std::nullopt},
        {"EmptyLines", "\r\n\n", {"", ""}, std::nullopt},
        {"CrNotBeforeLfKept", "a\rb\r\r\n", {"a\rb\r"}, std::nullopt},
        {"HighBytesReadAsQuestionMarks", "x\x80\xff\x7fy\n", {"x??\x7fy"}, std::nullopt},
        {"UnfinishedLineIsNotALine", "abc\ndef", {"abc"}, std::nullopt},
        {"LineOfExactlyTheLimit", full + "\nnext\n", {full, "next"}, std::nullopt},
        {"LineOneOverTheLimit", over + "\n", {}, MaxLineError},
        {"CrCountsTowardsTheLimit",
         full.left(MaxLineLength - 1) + "\r\n" + full + "\r\n",
         {full.left(MaxLineLength - 1)},
         MaxLineError},
        {"LimitPassedWithoutLf", "ok\n" + over, {"ok"}, MaxLineError, true},
        {"ExactlyTheLimitWaitingThenEnd", full, {}, std::nullopt},
    };
}

class LineReaderTest : public ::testing::TestWithParam<qsizetype> {};

TEST_P(LineReaderTest, ReadsLinesAndEnforcesTheLimit) {
    for (const ReadCase& c : ReadCases()) {
        SCOPED_TRACE(c.name);
        LineReader reader(ChunkedSource{c.input, GetParam(), c.limitPassedWithoutLf}, MaxLineLength);
        for (const QByteArray& expected : c.lines)
            EXPECT_EQ(reader.readLine(), expected);
        // After the expected lines one more read must throw; when finalError is nullopt the error
        // only has to differ from the limit error.
        try {
            const QByteArray extra = reader.readLine();
            ADD_FAILURE() << "read an extra line of " << extra.size() << " bytes";
        } catch (const Error& error) {
            if (c.finalError)
                EXPECT_EQ(error.message(), *c.finalError);
            else
                EXPECT_NE(error.message(), MaxLineError);
        }
    }
}

// One byte at a time, odd pieces that split CR from LF, and everything at once.
INSTANTIATE_TEST_SUITE_P(Chunks, LineReaderTest, ::testing::Values(1, 7, 4096, 1 << 20),
                         [](const ::testing::TestParamInfo<qsizetype>& info) {
                             // Gives suffixes such as "Of7Bytes".
                             return "Of" + std::to_string(info.param) + "Bytes";
                         });

TEST(EncodeLine, SevenBitAsciiEndedByCrLf) {
    EXPECT_EQ(EncodeLine("abc"), QByteArray("abc\r\n"));
    EXPECT_EQ(EncodeLine(""), QByteArray("\r\n"));
    // Bytes above 0x7f become '?', 0x7f itself is kept, and CR LF is appended, even to an empty
    // line.
    EXPECT_EQ(EncodeLine("a\x80\xffz\x7f"), QByteArray("a??z\x7f\r\n"));
}

} // namespace
} // namespace vantrel::relay
