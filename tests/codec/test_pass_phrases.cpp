/*
 * Tests where pass phrases come from: defaults and overrides read through a lookup function, and
 * the host pass phrase built from prefix, word and MAC address. It also covers auth keys made by
 * MakeAuthKey and judged by IsAuthKey, and the choice of a MAC address from an adapter snapshot.
 * The lookup answers from the global g_settings map, which each phrase case replaces before
 * calling ReadLinkPhrases.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QRegularExpression>

#include "Commons/PassPhrases.h"
#include "Commons/SealedCodec.h"
#include "platform/Adapters.h"

namespace vantrel::commons {
namespace {

using platform::AdapterRecord;
using platform::AdapterSnapshot;

// Settings the lookup answers from; each case overwrites the whole map, so no setting carries into
// the next case.
std::map<std::string, QString> g_settings;

// A name absent from the map yields a null QString.
QString LookUpSetting(const char* name) {
    const auto found = g_settings.find(name);
    return found == g_settings.end() ? QString() : found->second;
}

struct PhraseCase {
    const char* name;
    std::map<std::string, QString> settings;
    LinkPhrases expected;
};

TEST(LinkPhrases, DefaultsAndEnvironmentOverrides) {
    const QString prefix = QStringLiteral("VnTr3lrl4yPf_Sh4redK3");
    const QString word = QStringLiteral("OrderRelay");
    const QString auth = QStringLiteral("AuthK3y!");
    // An empty value counts as unset, and each override changes only its own phrase.
    const PhraseCase cases[] = {
        {"defaults", {}, {prefix, word, auth}},
        {"empty values keep the defaults",
         {{"VANTREL_RELAY_PHRASE_PREFIX", ""},
          {"VANTREL_RELAY_PHRASE_WORD", ""},
          {"VANTREL_AUTH_KEY_PHRASE", ""}},
         {prefix, word, auth}},
        {"prefix",
         {{"VANTREL_RELAY_PHRASE_PREFIX", "abcdefghijklmnopqrstu"}},
         {"abcdefghijklmnopqrstu", word, auth}},
        {"word", {{"VANTREL_RELAY_PHRASE_WORD", "OtherRelay"}}, {prefix, "OtherRelay", auth}},
        {"authentication key phrase", {{"VANTREL_AUTH_KEY_PHRASE", "k"}}, {prefix, word, "k"}},
    };
    for (const PhraseCase& c : cases) {
        SCOPED_TRACE(c.name);
        g_settings = c.settings;
        const LinkPhrases phrases = ReadLinkPhrases(&LookUpSetting);
        EXPECT_EQ(phrases.relayPhrasePrefix, c.expected.relayPhrasePrefix);
        EXPECT_EQ(phrases.relayPhraseWord, c.expected.relayPhraseWord);
        EXPECT_EQ(phrases.authKeyPhrase, c.expected.authKeyPhrase);
    }
}

TEST(LinkPhrases, HostPassPhraseJoinsPrefixWordAndMacAddress) {
    const QString host = HostPassPhrase();
    const QString mac = GetMacAddress();
    EXPECT_EQ(host, RelayPhrasePrefix() + RelayPhraseWord() + mac);
    // A MAC address is six hex pairs joined by five colons, 17 characters; when it is empty the
    // host phrase is just prefix plus word.
    EXPECT_TRUE(mac.isEmpty() || mac.size() == 17) << mac.toStdString();
}

// The window, the unattended run and the reference partner all make their keys here, and the key file
// is checked here: a key that is made must pass the check, and the check must hold to the made form.
TEST(AuthKey, MadeKeysPassTheCheckAndOpenToAGuidStart) {
    const QString key = MakeAuthKey();
    // An 18-character GUID start, sealed with an 8-byte salt and a 16-byte IV, is a 42-byte
    // payload, which is 56 Base64 characters with no break.
    ASSERT_EQ(key.size(), 56);
    EXPECT_TRUE(IsAuthKey(key));
    EXPECT_TRUE(IsAuthKey(key + QStringLiteral("\n"))) << "the line's own break is no part of the key";
    // The key opens under AuthKeyPhrase to the first three groups of an upper-case GUID.
    const QString opened = DecryptText(key, AuthKeyPhrase());
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}$")).match(opened).hasMatch())
        << opened.toStdString();
    EXPECT_NE(MakeAuthKey(), key);
}

TEST(AuthKey, CheckRefusesWhatIsNotAGuidStartUnderThePhrase) {
    const auto sealed = [](const char* text) {
        return EncryptText(QString::fromLatin1(text), AuthKeyPhrase());
    };
    // The check accepts only an 8-4-4 run of hex digits, in either case, opened under
    // AuthKeyPhrase. Braces, extra characters, other group lengths, another phrase, empty text,
    // text too short for a payload (QUJD is 3 bytes) and non-Base64 text are all refused.
    const struct {
        const char* name;
        QString key;
        bool expected;
    } cases[] = {
        {"upper-case GUID start", sealed("0123ABCD-EF01-2345"), true},
        {"lower-case GUID start", sealed("0123abcd-ef01-2345"), true},
        {"the GUID's first 18 characters, brace included", sealed("{0123ABCD-EF01-234"), false},
        {"the whole GUID", sealed("{0123ABCD-EF01-2345-6789-ABCDEF012345}"), false},
        {"a GUID start and more", sealed("0123ABCD-EF01-2345-"), false},
        {"a letter beyond F", sealed("0123ABCG-EF01-2345"), false},
        {"groups of the wrong length", sealed("0123ABC-DEF01-2345"), false},
        {"sealed under another phrase",
         EncryptText(QStringLiteral("0123ABCD-EF01-2345"), QStringLiteral("x")), false},
        {"empty", QString(), false},
        {"too short to hold a payload", QStringLiteral("QUJD"), false},
        {"no Base64 at all", QStringLiteral("!!!! ???? ...."), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsAuthKey(c.key), c.expected);
    }
}

// Builds one adapter entry from its address text and six MAC bytes.
AdapterRecord Adapter(const char* address, std::array<std::uint8_t, 6> mac) {
    return {QString::fromLatin1(address), mac};
}

struct MacCase {
    const char* name;
    AdapterSnapshot snapshot;
    const char* expected;
};

TEST(MacAddressWalk, PicksFirstAdapterWithAnAddress) {
    const std::array<std::uint8_t, 6> first{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    const std::array<std::uint8_t, 6> second{0xab, 0xcd, 0xef, 0x01, 0x02, 0x03};
    const MacCase cases[] = {
        {"first adapter has an address",
         {3, {Adapter("192.168.0.7", first), Adapter("10.0.0.2", second)}},
         "00:1A:2B:3C:4D:5E"},
        {"first adapter at 0.0.0.0",
         {3, {Adapter("0.0.0.0", first), Adapter("10.0.0.2", second)}},
         "AB:CD:EF:01:02:03"},
        {"every adapter at 0.0.0.0", {3, {Adapter("0.0.0.0", first), Adapter("0.0.0.0", second)}}, ""},
        {"only loopback: the table stays zero-filled", {1, {}}, "00:00:00:00:00:00"},
        {"more adapters than interfaces: the table stays zero-filled",
         {1, {Adapter("0.0.0.0", first), Adapter("10.0.0.2", second)}},
         "00:00:00:00:00:00"},
        {"no interfaces", {0, {Adapter("10.0.0.2", second)}}, ""},
        {"no interfaces and no adapters", {0, {}}, ""},
    };
    for (const MacCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MacAddressFromAdapters(c.snapshot), QString::fromLatin1(c.expected));
    }
}

} // namespace
} // namespace vantrel::commons
