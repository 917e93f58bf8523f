/*
 * Checks two defences applied to partner text: KnownSecrets, which collects a run's sign and
 * authentication keys so that mask can hide them in any text, and EscapeUnsafeCharacters, which
 * turns invisible or control characters into visible escapes. Masking must find a sign key with or
 * without braces and in any letter case, leaving only an ellipsis and its last four characters.
 * Other GUIDs and short fragments must be left alone. The last test checks the escaper's output
 * against the JSON reader.
 */
#include <QString>

#include <gtest/gtest.h>

#include "Commons/Json.h"
#include "Commons/Secrets.h"

using namespace vantrel::commons;

namespace {

// Sign keys are braced GUIDs of 38 characters; mid(1, 36) below takes the GUID without its braces.
const QString FirstKey = QStringLiteral("{0F8E2C7A-5B1D-4E39-A6C4-3D2B1A0F9E87}");
const QString SecondKey = QStringLiteral("{C0FFEE00-1234-4ABC-8DEF-0123456789AB}");
const QString AuthKey = QStringLiteral("ZmVkFF3kkNCgGVwytE7ll5EbsAovSW4yt5gjbcqlrQHtlVTtYQCoHdU5");

struct MaskCase {
    const char* name;
    QString text;
    QString masked;
};

class KnownSecretsMask : public testing::TestWithParam<MaskCase> {};

// Every key of the run, in whatever form a partner echoes it; nothing else is touched.
TEST_P(KnownSecretsMask, MasksEveryKeyOfTheRunInAnyForm) {
    // All three keys are registered for every case, so each case also shows that the other keys do
    // not disturb the result.
    KnownSecrets secrets;
    secrets.addSignKey(FirstKey);
    secrets.addSignKey(SecondKey);
    secrets.addAuthKey(AuthKey);
    EXPECT_EQ(secrets.mask(GetParam().text), GetParam().masked);
}

// The masked form is built from the registered key, not from the matched text, so a lower-case
// echo still comes out as …9E87 in capitals. A lone opening brace is taken along with the key. The
// authentication key, matched in any case, becomes a fixed marker instead of a short ending.
INSTANTIATE_TEST_SUITE_P(
    Forms, KnownSecretsMask,
    testing::Values(
        MaskCase{"ReplacedKeyAsIssued", QStringLiteral("A") + FirstKey + QStringLiteral("B"),
                 QStringLiteral("A…9E87B")},
        MaskCase{"WithoutBracesInLowerCase", QStringLiteral("no ") + FirstKey.mid(1, 36).toLower(),
                 QStringLiteral("no …9E87")},
        MaskCase{"OneBraceOnly", QStringLiteral("{") + SecondKey.mid(1, 36) + QStringLiteral(" x"),
                 QStringLiteral("…89AB x")},
        MaskCase{"TwoKeysInOneText", SecondKey + u'|' + FirstKey, QStringLiteral("…89AB|…9E87")},
        MaskCase{"AuthKeyInAnyCase", QStringLiteral("k=") + AuthKey.toLower(), QStringLiteral("k=«인증 키»")},
        MaskCase{"AnotherGuidStays", QStringLiteral("{11111111-2222-3333-4444-555555555555}"),
                 QStringLiteral("{11111111-2222-3333-4444-555555555555}")},
        MaskCase{"ShortFragmentsStay", AuthKey.left(10) + FirstKey.left(12),
                 AuthKey.left(10) + FirstKey.left(12)}),
    [](const testing::TestParamInfo<MaskCase>& info) { return std::string(info.param.name); });

// A box still being typed into holds a key's prefixes: those must not blank ordinary text later.
TEST(KnownSecrets, IgnoresTextsTooShortToBeAnAuthenticationKey) {
    KnownSecrets secrets;
    secrets.addAuthKey(QStringLiteral("B"));
    secrets.addAuthKey(QString());
    secrets.addSignKey(QString());
    // With "B" registered as an authentication key, every B in a text would be masked. The
    // one-character key and both empty keys must be ignored, so the order number passes through
    // unchanged.
    EXPECT_EQ(secrets.mask(QStringLiteral("B241213000102")), QStringLiteral("B241213000102"));
}

struct EscapeCase {
    const char* name;
    QString text;
    QString safe;
};

class UnsafeCharacters : public testing::TestWithParam<EscapeCase> {};

TEST_P(UnsafeCharacters, BecomeVisibleEscapes) {
    EXPECT_EQ(EscapeUnsafeCharacters(GetParam().text), GetParam().safe);
}

INSTANTIATE_TEST_SUITE_P(
    Characters, UnsafeCharacters,
    testing::Values(EscapeCase{"TerminalControls", QStringLiteral("a\x1b[31mb\x07"),
                               QStringLiteral("a\\u001B[31mb\\u0007")},
                    EscapeCase{"LineBreaks", QStringLiteral("1\r\n[5/9] x\t"),
                               QStringLiteral("1\\u000D\\u000A[5/9] x\\u0009")},
                    EscapeCase{"BidiOverride", QStringLiteral("ab") + QChar(0x202E) + QStringLiteral("cd"),
                               QStringLiteral("ab\\u202Ecd")},
                    EscapeCase{"C1AndNoncharacter", QString(QChar(0x85)) + QChar(0xFFFF),
                               QStringLiteral("\\u0085\\uFFFF")},
                    EscapeCase{"LoneSurrogates", QString(QChar(0xD800)) + u'x' + QChar(0xDC00),
                               QString(QChar(QChar::ReplacementCharacter)) + u'x' +
                                   QChar(QChar::ReplacementCharacter)},
                    EscapeCase{"HangulAndPairsStay", QString::fromUtf8("주문 \U0001F600"),
                               QString::fromUtf8("주문 \U0001F600")}),
    [](const testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); });

// Inside a JSON string the escapes read back as the characters they stand for.
TEST(UnsafeCharacters, EscapedJsonReadsBackTheSame) {
    const auto value = JsonValue::MakeString(QStringLiteral("a\x1b") + QChar(0x202E) + u'b');
    const auto read = ParseJson(EscapeUnsafeCharacters(WriteFileForm(*value)));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->text(), value->text());
}

} // namespace
