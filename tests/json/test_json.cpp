/*
 * Exercises the commons JSON library through its public calls: JsonValue trees built by hand or by
 * the readers, the two readers ParseJson (UTF-16 text) and ParseJsonUtf8 (bytes), and the writers
 * WriteMessageForm, WriteMessageFormAscii and WriteFileForm. The tree tests pin down how pairs and
 * number texts are kept. The reader tests fix the accepted grammar, a nesting limit of 512 and the
 * handling of surrogates, and feed in truncated, mutated and random input. The writer tests
 * compare each form's escaping and check that what a writer emits, the readers take back to the
 * same characters.
 */
#include <random>

#include <QString>

#include <gtest/gtest.h>

#include "Commons/Json.h"

using namespace vantrel::commons;

namespace {

// Wraps inner in depth copies of open and depth copies of close: Nested(3, "[", "1", "]") gives
// "[[[1]]]". When open spans two levels, as in [{"a":, each repeat adds two.
QString Nested(int depth, const QString& open, const QString& inner, const QString& close) {
    return open.repeated(depth) + inner + close.repeated(depth);
}

// Records a non-fatal failure naming the input when the reader refuses it. It uses EXPECT rather
// than ASSERT because gtest's fatal assertions work only in functions returning void, so a null
// result still reaches the caller.
std::unique_ptr<JsonValue> Parsed(const QString& text) {
    std::unique_ptr<JsonValue> value = ParseJson(text);
    EXPECT_TRUE(value) << text.toStdString();
    return value;
}

// ---- The tree ----

TEST(JsonTree, KeepsDuplicatePairsInOrderAndFindsTheFirstExactMatch) {
    // There are four pairs: two named "a" and one with an empty name. find compares names exactly
    // and case-sensitively and stops at the first hit, so "a" yields 1 rather than 3 and "A" finds
    // its own pair. Writing back repeats all four in input order, which shows the reader keeps
    // both duplicates and empty names.
    const auto object = Parsed(QStringLiteral(R"({"a":1,"A":2,"a":3,"":4})"));
    ASSERT_EQ(object->pairs().size(), 4u);
    EXPECT_EQ(object->find(u"a")->value->text(), QStringLiteral("1"));
    EXPECT_EQ(object->find(u"A")->value->text(), QStringLiteral("2"));
    EXPECT_EQ(object->find(u"b"), nullptr);
    EXPECT_EQ(WriteFileForm(*object), QStringLiteral(R"({"a":1,"A":2,"a":3,"":4})"));
}

TEST(JsonTree, AddPairSkipsAnEmptyNameOrAMissingValueButKeepsAnEmptyText) {
    // Six addPair calls leave three pairs. Both calls with an empty name are dropped whatever
    // their value, and so is the null pointer value. The empty QString becomes the string "", and
    // both "k" pairs are kept in call order. The reader keeps an empty name (test above); addPair
    // does not.
    const auto object = JsonValue::MakeObject();
    object->addPair(QString(), QStringLiteral("x"));
    object->addPair(QString(), JsonValue::MakeNull());
    object->addPair(QStringLiteral("gone"), std::unique_ptr<JsonValue>());
    object->addPair(QStringLiteral("empty"), QString());
    object->addPair(QStringLiteral("k"), QStringLiteral("v"));
    object->addPair(QStringLiteral("k"), JsonValue::MakeNumber(-42));
    EXPECT_EQ(WriteMessageForm(*object), QStringLiteral(R"({"empty":"","k":"v","k":-42})"));
}

TEST(JsonTree, NumbersKeepTheirText) {
    // Each number keeps the exact text it was read from: 2.50 keeps its trailing zero, 1E+3 its
    // capital E and sign, and -0 its minus. Nothing is normalised on the way back out.
    const auto array = Parsed(QStringLiteral("[2.50,1E+3,-0,0.0e-0]"));
    EXPECT_EQ(WriteMessageForm(*array), QStringLiteral("[2.50,1E+3,-0,0.0e-0]"));
    // MakeNumber writes the integer in plain decimal. The qint64 minimum is the edge case where
    // the magnitude has no positive qint64 counterpart.
    EXPECT_EQ(JsonValue::MakeNumber(0)->text(), QStringLiteral("0"));
    EXPECT_EQ(JsonValue::MakeNumber(std::numeric_limits<qint64>::min())->text(),
              QStringLiteral("-9223372036854775808"));
}

// ---- The reader ----

struct ReadCase {
    // Source text as UTF-8 bytes, fed to both readers.
    const char* text;
    // Whether both readers must accept the text.
    bool valid;
};

// Lets gtest print a failing case as its quoted text instead of the struct's raw bytes.
std::ostream& operator<<(std::ostream& out, const ReadCase& c) {
    return out << '\'' << c.text << '\'';
}

class JsonReaderAcceptance : public ::testing::TestWithParam<ReadCase> {};

TEST_P(JsonReaderAcceptance, FollowsTheGrammar) {
    const QString text = QString::fromUtf8(GetParam().text);
    // Both entry points must reach the same verdict. The QString path converts from UTF-8 first,
    // so a multi-byte sequence such as the no-break space reaches that reader as one character.
    EXPECT_EQ(ParseJson(text) != nullptr, GetParam().valid);
    EXPECT_EQ(ParseJsonUtf8(GetParam().text) != nullptr, GetParam().valid);
}

// Some verdicts are easy to misjudge. Trailing whitespace is allowed after a top-level object but
// refused after a top-level string, number or literal ("{} " is accepted, "1 " and "true\n" are
// refused). Leading whitespace before null is fine, and raw TAB, LF and U+0001 are accepted inside
// strings.
INSTANTIATE_TEST_SUITE_P(
    Texts, JsonReaderAcceptance,
    ::testing::Values(
        // whitespace: only TAB, LF, CR and space, before the value and between tokens
        ReadCase{" \t\r\n{ \"a\" :\t[ 1 , 2 ] }\r\n", true}, ReadCase{"[1]\f", false},
        ReadCase{"\v[1]", false}, ReadCase{"[1,\xC2\xA0 2]", false}, ReadCase{"", false},
        ReadCase{" \r\n", false},
        // what may follow the top-level value
        ReadCase{"{} ", true}, ReadCase{"{}{}", false}, ReadCase{"{},", false}, ReadCase{"[] x", false},
        ReadCase{"\"a\"", true}, ReadCase{"\"a\" ", false}, ReadCase{"1", true}, ReadCase{"1 ", false},
        ReadCase{"true\n", false}, ReadCase{" null", true}, ReadCase{"1 2", false},
        // strings
        ReadCase{"\"tab\there\nand a line\"", true}, ReadCase{"\"\x01\x1F\"", true},
        ReadCase{R"("\"\\\/\b\f\n\r\t\u00e9\uABCD")", true}, ReadCase{R"("\x41")", false},
        ReadCase{R"("\a")", false}, ReadCase{R"("\U0041")", false}, ReadCase{R"("\u12G4")", false},
        ReadCase{R"("\u12")", false}, ReadCase{R"("\)", false}, ReadCase{R"("abc)", false},
        ReadCase{"\"", false}, ReadCase{"'a'", false},
        // numbers
        ReadCase{"0", true}, ReadCase{"-0", true}, ReadCase{"-12.5e+3", true}, ReadCase{"1E-0", true},
        ReadCase{"01", false}, ReadCase{"-01", false}, ReadCase{"[00]", false}, ReadCase{"+1", false},
        ReadCase{"1.", false}, ReadCase{".5", false}, ReadCase{"1e", false}, ReadCase{"1e+", false},
        ReadCase{"-", false}, ReadCase{"0x10", false}, ReadCase{"1.5.2", false}, ReadCase{"NaN", false},
        // literals
        ReadCase{"[true,false,null]", true}, ReadCase{"True", false}, ReadCase{"nul", false},
        ReadCase{"nulll", false}, ReadCase{"truefalse", false},
        // structure
        ReadCase{"[]", true}, ReadCase{"{}", true}, ReadCase{R"({"a":{"b":[{}]}})", true},
        ReadCase{"[1,]", false}, ReadCase{R"({"a":1,})", false}, ReadCase{"[,1]", false},
        ReadCase{"[1 2]", false}, ReadCase{R"({"a" 1})", false}, ReadCase{R"({a:1})", false},
        ReadCase{R"({"a":})", false}, ReadCase{R"({"a"})", false}, ReadCase{"[1}", false},
        ReadCase{R"({"a":1])", false}, ReadCase{"[", false}, ReadCase{"]", false}, ReadCase{"{1:2}", false}),
    // The texts hold control characters and punctuation: their place and verdict name them.
    [](const ::testing::TestParamInfo<ReadCase>& info) {
        // Builds names such as "0_Accepted" or "1_Refused" from the case's index and expected
        // verdict, since gtest test names may hold only letters, digits and underscores.
        return std::to_string(info.index) + (info.param.valid ? "_Accepted" : "_Refused");
    });

TEST(JsonReader, ResolvesEscapesAndKeepsRawCharacters) {
    const auto value = Parsed(QStringLiteral(R"("\"\\\/\b\f\n\r\t\u00e9\u00C9\uD55C)") + QChar(u'\t') +
                              QStringLiteral(R"(\uD83D\uDE00")"));
    EXPECT_EQ(value->kind(), JsonValue::Kind::String);
    EXPECT_EQ(value->text(), QString::fromUtf8("\"\\/\b\f\n\r\t\u00e9\u00c9\ud55c\t\U0001F600"));
}

// A partner's lone surrogate would make every later writer (XML, UTF-8) fail: it reads as U+FFFD, while a
// proper pair, escaped or raw, stays one character.
TEST(JsonReader, ReadsUnpairedSurrogatesAsReplacementCharacters) {
    const auto value = Parsed(QStringLiteral(R"(["\uDE00\uD83D","X\uD800Y","\uD83D\uDE00",")") +
                              QChar(0xDC00) + QStringLiteral(R"("])"));
    const QString replacement(QChar::ReplacementCharacter);
    EXPECT_EQ(value->elements().at(0)->text(), replacement + replacement);
    EXPECT_EQ(value->elements().at(1)->text(), QStringLiteral("X") + replacement + QStringLiteral("Y"));
    EXPECT_EQ(value->elements().at(2)->text(), QString::fromUtf8("\U0001F600"));
    EXPECT_EQ(value->elements().at(3)->text(), replacement);
    EXPECT_EQ(WriteMessageForm(*value),
              QStringLiteral(R"(["\uFFFD\uFFFD","X\uFFFDY","\uD83D\uDE00","\uFFFD"])"));
}

TEST(JsonReader, ReadsUtf8) {
    // The name and value arrive as multi-byte UTF-8 sequences and must come out as the characters
    // compared on the next line.
    const auto value = ParseJsonUtf8("{\"\xED\x95\x9C\":\"\xC3\xA9\"}");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->find(u"\ud55c")->value->text(), QStringLiteral("\u00e9"));
}

// Nesting built by repeating one or two levels around an innermost text; 512 levels in all.
struct DepthCase {
    // Suffix that gtest uses for the case's test name.
    const char* name;
    const char* open;
    const char* inner;
    const char* close;
    // How many times open and close are repeated. Each case picks it so that open's levels times
    // repeats, plus one if inner is itself a container, make 512. Objects uses 511 repeats plus
    // the innermost {}; ArraysOfObjects uses 256 repeats of two levels.
    int repeats;
};

// Prints one copy of each piece rather than the 512-level text, so failure output stays short.
std::ostream& operator<<(std::ostream& out, const DepthCase& c) {
    return out << c.open << c.inner << c.close;
}

class JsonReaderDepth : public ::testing::TestWithParam<DepthCase> {};

TEST_P(JsonReaderDepth, Accepts512LevelsAndRefuses513) {
    const DepthCase& c = GetParam();
    const QString deepest = Nested(c.repeats, QString::fromLatin1(c.open), QString::fromLatin1(c.inner),
                                   QString::fromLatin1(c.close));
    EXPECT_TRUE(ParseJson(deepest));
    // One more enclosing array makes 513 levels, which must be refused.
    EXPECT_FALSE(ParseJson(QLatin1Char('[') + deepest + QLatin1Char(']')));
}

INSTANTIATE_TEST_SUITE_P(Containers, JsonReaderDepth,
                         ::testing::Values(DepthCase{"EmptyArrays", "[", "", "]", 512},
                                           DepthCase{"ArraysAroundANumber", "[", "1", "]", 512},
                                           DepthCase{"Objects", "{\"a\":", "{}", "}", 511},
                                           DepthCase{"ArraysOfObjects", "[{\"a\":", "0", "}]", 256}),
                         [](const ::testing::TestParamInfo<DepthCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(JsonReaderRobustness, RefusesHugeNestingWithoutExhaustingTheStack) {
    // Each text holds 100000 opening tokens and no closers. A reader that recursed once per level
    // would go 100000 calls deep, and a stack crash would end the whole test binary instead of
    // failing one check.
    for (const char* open : {"[", "{\"a\":", "[{\"\":"})
        EXPECT_FALSE(ParseJson(QString::fromLatin1(open).repeated(100000)));
    // This text is fully balanced, so its depth of 100000 is the only thing wrong with it.
    EXPECT_FALSE(ParseJson(Nested(100000, QStringLiteral("["), QStringLiteral("0"), QStringLiteral("]"))));
}

TEST(JsonReaderRobustness, RefusesEveryTruncationOfADocument) {
    const QString document =
        QStringLiteral(R"({"a":[1,-2.5e+3,"x\u00e9\n",true,false,null,{}],"b":{"c":[]}})");
    // The full document is asserted valid first, so every refusal below comes from truncation
    // alone. Prefixes run from the empty text to one character short, and since the top-level
    // value is an object, none of them closes it.
    ASSERT_TRUE(ParseJson(document));
    for (qsizetype size = 0; size < document.size(); ++size)
        EXPECT_FALSE(ParseJson(QStringView(document).left(size))) << size;
}

TEST(JsonReaderRobustness, SurvivesRandomAndMutatedInput) {
    // A fixed seed makes every run mutate the same positions, so a failure can be reproduced.
    std::mt19937 random(20190820);
    const QString document =
        QStringLiteral(R"({"a":[1,-2.5e+3,"x\u00e9\uD800\n",true,null,{}],"b":{"c":[]}})");
    const QString alphabet =
        QStringLiteral("{}[]\":,\\/ -+.eE0123456789truefalsnu\t\r\n\x01") + QChar(0xD800);
    std::uniform_int_distribution<qsizetype> pick(0, alphabet.size() - 1);
    for (int round = 0; round < 20000; ++round) {
        QString mutated = document;
        // Each round makes one to four edits: round 0 makes one, round 3 makes four, round 4 one
        // again.
        for (int edits = 1 + round % 4; edits > 0; --edits)
            mutated[std::uniform_int_distribution<qsizetype>(0, mutated.size() - 1)(random)] =
                alphabet[pick(random)];
        // Whatever the reader accepts, it must accept again after writing it in file form; a
        // failure prints the mutated input.
        if (const auto value = ParseJson(mutated)) {
            ASSERT_TRUE(ParseJson(WriteFileForm(*value))) << mutated.toStdString();
        }
        // Next, 1 to 64 random bytes go into the UTF-8 reader. Its result is ignored; the check is
        // only that it returns.
        QByteArray bytes(1 + round % 64, '\0');
        for (char& b : bytes)
            b = static_cast<char>(random());
        ParseJsonUtf8(bytes);
    }
}

// ---- The writers ----

struct WriteCase {
    const char* name;
    // The string's characters as UTF-16.
    const char16_t* content;
    const char* messageForm; // the string as written, quotation marks included
    // Expected file form, compared as UTF-16 because it may hold non-ASCII characters raw.
    const char16_t* fileForm;
};

class JsonWriterStrings : public ::testing::TestWithParam<WriteCase> {};

TEST_P(JsonWriterStrings, EscapeAsEachFormRequires) {
    const auto value = JsonValue::MakeString(QString::fromUtf16(GetParam().content));
    // Both message writers must produce the same text: one as ASCII bytes, the other as a QString
    // built here from the same bytes.
    EXPECT_EQ(WriteMessageFormAscii(*value), QByteArray(GetParam().messageForm));
    EXPECT_EQ(WriteMessageForm(*value), QString::fromLatin1(GetParam().messageForm));
    EXPECT_EQ(WriteFileForm(*value), QString::fromUtf16(GetParam().fileForm));
}

// The message form escapes every character outside printable ASCII, using upper-case hex and
// surrogate pairs beyond U+FFFF. The file form keeps such characters raw, even the controls
// U+000B, U+0001 and U+001F. Both forms escape the solidus and use short escapes where one exists.
// U+007F stays raw in both; U+0080 is escaped only in the message form.
INSTANTIATE_TEST_SUITE_P(
    Texts, JsonWriterStrings,
    ::testing::Values(
        WriteCase{"Solidus", u"a/b", R"("a\/b")", uR"("a\/b")"},
        WriteCase{"ShortEscapes", u"\b\t\n\f\r\"\\/", R"("\b\t\n\f\r\"\\\/")", uR"("\b\t\n\f\r\"\\\/")"},
        WriteCase{"Latin1", u"caf\u00e9", R"("caf\u00E9")", u"\"caf\u00e9\""},
        WriteCase{"Hangul", u"\ud55c\uae00", R"("\uD55C\uAE00")", u"\"\ud55c\uae00\""},
        WriteCase{"OutsideTheBasicPlane", u"\U0001F600", R"("\uD83D\uDE00")", u"\"\U0001F600\""},
        WriteCase{"OtherControls", u"\x0B\x01\x1F", R"("\u000B\u0001\u001F")", u"\"\x0B\x01\x1F\""},
        WriteCase{"DeleteAndC1", u" ~\x7F\x80", "\" ~\x7F\\u0080\"", u"\" ~\x7F\x80\""},
        WriteCase{"Empty", u"", R"("")", uR"("")"}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

TEST(JsonWriter, WritesCompactlyAndEscapesNames) {
    const auto object =
        Parsed(QStringLiteral(" { \"k/\u00e9\" : [ 1 , 2.50 , true , false , null , { } , [ ] ] } "));
    EXPECT_EQ(WriteMessageForm(*object), QStringLiteral(R"({"k\/\u00E9":[1,2.50,true,false,null,{},[]]})"));
    EXPECT_EQ(WriteFileForm(*object), QStringLiteral("{\"k\\/\u00e9\":[1,2.50,true,false,null,{},[]]}"));
}

// Surrogates only in pairs: a lone one reads back as U+FFFD (above).
TEST(JsonWriter, MessageFormOfEveryCharacterIsAsciiAndReadsBack) {
    QString all;
    // Collects every UTF-16 unit from U+0000 to U+FFFF except surrogates, then U+1F600 and
    // U+10FFFF, the highest code point, both of which need pairs.
    for (char32_t unit = 0; unit <= 0xFFFF; ++unit) {
        if (!QChar::isSurrogate(unit))
            all.append(QChar(static_cast<char16_t>(unit)));
    }
    all += QString::fromUtf8("\U0001F600\U0010FFFF");
    const auto value = JsonValue::MakeString(all);
    const QByteArray ascii = WriteMessageFormAscii(*value);
    EXPECT_TRUE(
        std::all_of(ascii.begin(), ascii.end(), [](char c) { return static_cast<uchar>(c) <= 0x7F; }));
    // Both readers get the text back unchanged: the UTF-8 reader from the ASCII message form, and
    // the QString reader from the file form, where everything is raw.
    EXPECT_EQ(ParseJsonUtf8(ascii)->text(), all);
    EXPECT_EQ(ParseJson(WriteFileForm(*value))->text(), all);
}

} // namespace
