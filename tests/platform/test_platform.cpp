/*
 * Tests the platform layer: code-page conversion, GUID text, secure random bytes, bounded random
 * integers, the tick counter and the adapter snapshot. Each test calls the platform functions
 * directly and checks their results, with no shared state between tests. Conversions are checked
 * in both directions, and random sources are checked by collecting results into sets and counting
 * distinct values.
 */
#include <set>

#include <QRegularExpression>

#include <gtest/gtest.h>

#include "platform/CodePage.h"
#include "platform/SystemServices.h"
#include "platform/Adapters.h"
#include "tests/support/TestSupport.h"

using namespace vantrel;
using namespace vantrel::platform;

// Each case is checked both ways, so a code set's text and bytes must map one-to-one; SCOPED_TRACE
// labels any failure with the code set's name.
TEST(CodePage, ConvertsThroughTheNamedCodeSet) {
    struct Case {
        const char* codeSet;
        QString text;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"CP949", QStringLiteral("한글 ab"), QByteArray::fromHex("c7d1b1db206162")},
        {"CP949", QStringLiteral("가"), QByteArray::fromHex("b0a1")},
        {"UTF-8", QStringLiteral("가"), QByteArray::fromHex("eab080")},
        {"ASCII", QStringLiteral("plain"), QByteArrayLiteral("plain")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codeSet);
        EXPECT_EQ(ToCodeSet(c.text, c.codeSet).toHex(), c.bytes.toHex());
        EXPECT_EQ(FromCodeSet(c.bytes, c.codeSet), c.text);
    }
}

TEST(CodePage, UnmappableCharactersBecomeTheDefaultCharacter) {
    // One '?' per character, a surrogate pair included.
    EXPECT_EQ(ToCodeSet(QStringLiteral("a\U0001F600b"), "CP949"), QByteArrayLiteral("a?b"));
    // Hangul has no ASCII form, so the whole character becomes a single default character.
    EXPECT_EQ(ToCodeSet(QStringLiteral("한"), "ASCII"), QByteArrayLiteral("?"));
    // A lone lead byte of a double-byte character cannot be decoded.
    EXPECT_EQ(FromCodeSet(QByteArray::fromHex("61c7"), "CP949"), QStringLiteral("a?"));
}

TEST(CodePage, AnsiFollowsTheLocaleCodeSet) {
    EXPECT_FALSE(AnsiCodeSet().isEmpty());
    // Only ASCII text is used, so the check does not depend on which code set the locale reports.
    EXPECT_EQ(ToAnsi(QStringLiteral("{\"a\":1}")), QByteArrayLiteral("{\"a\":1}"));
    EXPECT_EQ(FromAnsi(QByteArrayLiteral("ascii")), QStringLiteral("ascii"));
}

TEST(SystemServices, GuidTextsAreBracedUpperCaseAndFresh) {
    static const QRegularExpression form(
        QStringLiteral("^\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}$"));
    // Any repeated GUID would leave the set smaller than 100.
    std::set<QString> seen;
    for (int i = 0; i < 100; ++i) {
        const auto guid = CreateGuidText();
        ASSERT_TRUE(guid.has_value());
        EXPECT_TRUE(form.match(*guid).hasMatch()) << guid->toStdString();
        seen.insert(*guid);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(SystemServices, SecureRandomBytesSpansBatches) {
    std::vector<std::uint8_t> a(10000), b(10000);
    SecureRandomBytes(a);
    SecureRandomBytes(b);
    EXPECT_NE(a, b);
    // A run of zeros this long would mean a batch was handed out unfilled.
    EXPECT_EQ(std::search_n(a.begin(), a.end(), 32, 0), a.end());
}

TEST(SystemServices, RandomBelowStaysInRangeAndCoversIt) {
    // Zero, negative and one all give 0, so no bound yields a value outside an empty or
    // single-value range.
    EXPECT_EQ(RandomBelow(0), 0);
    EXPECT_EQ(RandomBelow(-3), 0);
    EXPECT_EQ(RandomBelow(1), 0);
    std::set<int> seen;
    for (int i = 0; i < 2000; ++i) {
        const int value = RandomBelow(5);
        ASSERT_GE(value, 0);
        ASSERT_LT(value, 5);
        seen.insert(value);
    }
    // After 2000 draws from 5 values, a value that never appears points to a skewed range.
    EXPECT_EQ(seen.size(), 5u);
}

TEST(SystemServices, TickCountAdvances) {
    const std::uint32_t start = TickCount();
    // The cast wraps the subtraction, so elapsed time stays right across a counter wrap: for
    // example, start 0xFFFFFFF0 and a later reading of 0x00000004 give 20.
    EXPECT_TRUE(test::WaitFor([&] { return std::uint32_t(TickCount() - start) >= 20; }));
}

TEST(Adapters, LoopbackIsCountedButNotListed) {
    const AdapterSnapshot snapshot = ReadAdapters();
    // Every Linux machine has a loopback interface, which the count includes and the list leaves out.
    EXPECT_GT(snapshot.interfaceCount, static_cast<int>(snapshot.adapters.size()));
    for (const AdapterRecord& record : snapshot.adapters)
        EXPECT_NE(record.firstIpAddress, QStringLiteral("127.0.0.1"));
}
