/*
 * Checks the line-broken Base64 encoder against ReferenceBase64Lines and a length formula for
 * every length up to 400. It also checks that lenient decoding drops any character outside the
 * alphabet, from byte input and UTF-16 input alike.
 */
#include <QString>

#include <gtest/gtest.h>

#include "Commons/Base64.h"
#include "tests/codec/ReferenceCipher.h"

namespace vantrel::commons {
namespace {

QByteArray Pattern(qsizetype length) {
    QByteArray bytes(length, '\0');
    for (qsizetype i = 0; i < length; ++i)
        bytes[i] = static_cast<char>(i * 101 + 7);
    return bytes;
}

TEST(Base64Lines, LengthAndBreaksFollowWholeLinesOf57Bytes) {
    for (qsizetype length = 0; length <= 400; ++length) {
        SCOPED_TRACE(length);
        const QByteArray payload = Pattern(length);
        const QByteArray text = EncodeBase64Lines(payload, "\r\n");
        // Four characters per started 3-byte group, plus two per whole 57-byte line; e.g. 57 bytes
        // give 76 + 2 = 78 and 56 bytes give 76 + 0.
        const qsizetype formula = 4 * ((length + 2) / 3) + 2 * (length / 57);

        EXPECT_EQ(text.size(), formula);
        EXPECT_EQ(EncodedBase64Length(length, 2), formula);
        EXPECT_EQ(text, test::ReferenceBase64Lines(payload));
        // The text form with a tab break must equal the byte form with each CR LF swapped for a
        // tab.
        EXPECT_EQ(EncodeBase64LinesText(payload, u"\t"),
                  QString::fromLatin1(QByteArray(text).replace("\r\n", "\t")));
        EXPECT_EQ(DecodeBase64Lenient(text), payload);
    }
}

TEST(Base64Lines, PaddedFullLastLineHasNoBreak) {
    // 55 and 56 bytes already fill 76 characters with '=' padding but lack the 57th byte, so no
    // break follows; 114 bytes are two whole lines and end with one.
    for (const qsizetype length : {55, 56, 57 + 55, 57 + 56}) {
        SCOPED_TRACE(length);
        const QByteArray text = EncodeBase64Lines(Pattern(length), "\r\n");
        EXPECT_FALSE(text.endsWith("\r\n"));
        EXPECT_TRUE(text.endsWith('='));
    }
    EXPECT_TRUE(EncodeBase64Lines(Pattern(114), "\r\n").endsWith("\r\n"));
}

struct LenientCase {
    const char* text;
    QByteArray expected;
};

TEST(Base64Lenient, SkipsEveryCharacterOutsideTheAlphabet) {
    const LenientCase cases[] = {
        {"TWFu", "Man"},
        {"TW\tFu", "Man"},
        {" T W F u \r\n", "Man"},
        {"TWE=", "Ma"},
        {"TWE", "Ma"},
        {"TQ==", "M"},
        {"TQ", "M"},
        {"T", ""},
        {"TWFuT", "Man"},           // a single leftover character gives nothing
        {"T=W=F=u", "Man"},         // '=' anywhere is only skipped
        {"TW\x01\xff-_.Fu", "Man"}, // so is any other character
        {"TWFu\tTWFu\r\nTWE", "ManManMa"},
        {"", ""},
        {"\t\r\n =", ""},
    };
    // Each case runs through both the byte overload and the UTF-16 overload, which must agree.
    for (const LenientCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DecodeBase64Lenient(QByteArrayView(c.text)), c.expected);
        EXPECT_EQ(DecodeBase64Lenient(QStringView(QString::fromLatin1(c.text))), c.expected);
    }
}

TEST(Base64Lenient, WideCharactersAreNotReadByTheirLowByte) {
    // U+0141 and U+0157 end in the bytes of 'A' and 'W'; they are outside the alphabet.
    EXPECT_EQ(DecodeBase64Lenient(QStringView(u"TW\u0141Fu\u0157")), QByteArray("Man"));
}

} // namespace
} // namespace vantrel::commons
