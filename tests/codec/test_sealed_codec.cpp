/*
 * Pins the sealed codec to an independent model. With salt and IV drawn from fixed bytes,
 * EncryptWithCipher must produce exactly what ReferenceSealPayload and ReferenceBase64Lines build,
 * and DecryptWithCipher must invert it, across lengths, pass phrases, hashes, and block and stream
 * ciphers. The text and line forms are checked for layout, tolerance of mangled whitespace and
 * padding, errors on short payloads, empty input, fresh randomness and use from many threads.
 * SealedCodecTest's SetUp queues the fixed bytes, and tests that seal more than once queue them
 * again before each sealing.
 */
#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include <QJsonDocument>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "Commons/SealedCipher.h"
#include "platform/Error.h"
#include "tests/codec/ReferenceCipher.h"

namespace vantrel::commons {
namespace {

using test::ReferenceAes256Sha256;
using test::ReferenceBase64Lines;
using test::ReferenceCipher;
using test::ReferenceOpenPayload;
using test::ReferenceSealPayload;

// Eight bytes, the salt length ReferenceOpenPayload reads; the 16-byte IV matches the block of AES
// and Camellia.
const QByteArray Salt = QByteArray::fromHex("0123456789abcdef");
const QByteArray Iv = QByteArray::fromHex("f0e1d2c3b4a5968778695a4b3c2d1e0f");
const QByteArray SignKey = "{3F2504E0-4F89-11D3-9A0C-0305E82C3301}";

// The fixed bytes the next sealing draws: salt first, then IV.
QByteArray g_fixedRandom;
// Index of the next byte DrawFixed hands out; UseFixedRandom puts it back to zero.
qsizetype g_fixedRandomNext = 0;

// Fills the span from the fixed bytes in order, so the first draw gets the salt and the second the
// IV. Running out records a failure and leaves the remaining bytes as they were.
void DrawFixed(std::span<std::uint8_t> out) {
    for (std::uint8_t& byte : out) {
        if (g_fixedRandomNext == g_fixedRandom.size()) {
            ADD_FAILURE() << "sealing drew more random bytes than salt and IV";
            return;
        }
        byte = static_cast<std::uint8_t>(g_fixedRandom[g_fixedRandomNext++]);
    }
}

void UseFixedRandom(const QByteArray& bytes) {
    g_fixedRandom = bytes;
    g_fixedRandomNext = 0;
}

QByteArray Pattern(qsizetype length) {
    QByteArray bytes(length, '\0');
    for (qsizetype i = 0; i < length; ++i)
        bytes[i] = static_cast<char>(i * 37 + 11);
    return bytes;
}

// Printable ASCII from '!' (0x21) through '~' (0x7E), stepping by 7 modulo 94, so characters and
// Latin-1 bytes match one for one; e.g. i = 1 gives '('.
QString AsciiText(qsizetype length) {
    QString text;
    for (qsizetype i = 0; i < length; ++i)
        text += QChar(u'!' + static_cast<char16_t>(i * 7 % 94));
    return text;
}

// Drops the CR LF and tab breaks so QByteArray::fromBase64 sees one unbroken run.
QByteArray Unbroken(QByteArray sealed) {
    return sealed.replace("\r\n", "").replace('\t', "");
}

class SealedCodecTest : public ::testing::Test {
protected:
    // Each fixture test starts with the salt, then the IV, queued for one sealing.
    void SetUp() override { UseFixedRandom(Salt + Iv); }
};

// Made with the openssl command: key = `openssl dgst -sha256` over salt || pass phrase; C1 =
// `openssl enc -aes-256-ecb -nopad -K key` of (first 16 text bytes XOR IV); S = the same over C1; the
// last 2 bytes are the text's tail XOR S; then `openssl base64 -A` over salt || IV || C1 || tail.
TEST_F(SealedCodecTest, MatchesVectorMadeWithOpensslCommand) {
    // 18 bytes are one whole AES block plus a 2-byte tail, giving 8 + 16 + 18 = 42 payload bytes
    // and 56 Base64 characters.
    const QByteArray text = R"({"code":"CT_PING"})";
    const QByteArray sealed = "ASNFZ4mrze/w4dLDtKWWh3hpWks8LR4PnFEupzfDCPB+GRBLzzUViLfT";

    EXPECT_EQ(EncryptWithCipher(text, SignKey, EVP_sha256(), EVP_aes_256_cbc(), &DrawFixed), sealed);
    EXPECT_EQ(DecryptWithCipher(sealed, SignKey, EVP_sha256(), EVP_aes_256_cbc()), text);
}

TEST_F(SealedCodecTest, SealsAndOpensEveryLengthAsSingleBlockReference) {
    const ReferenceCipher reference = ReferenceAes256Sha256();
    for (const QByteArray& passPhrase : {SignKey, QByteArray()}) {
        // The lengths cover empty, a lone tail, just under, at and over one block, and both sides
        // of the 57-byte line break once the 24 header bytes are added (33 + 24 = 57).
        for (const qsizetype length : {0, 1, 15, 16, 17, 18, 33, 55, 56, 57, 300}) {
            SCOPED_TRACE(testing::Message() << "length " << length << ", pass phrase " << passPhrase.size());
            // Each sealing draws salt and IV anew, so the fixed bytes are queued again for every
            // length.
            UseFixedRandom(Salt + Iv);
            const QByteArray plain = Pattern(length);
            const QByteArray expected =
                ReferenceBase64Lines(ReferenceSealPayload(reference, plain, passPhrase, Salt, Iv));

            EXPECT_EQ(EncryptWithCipher(plain, passPhrase, EVP_sha256(), EVP_aes_256_cbc(), &DrawFixed),
                      expected);
            // An empty text seals to just the header, and opening a payload with no ciphertext
            // throws.
            if (length == 0)
                EXPECT_THROW(DecryptWithCipher(expected, passPhrase, EVP_sha256(), EVP_aes_256_cbc()), Error);
            else
                EXPECT_EQ(DecryptWithCipher(expected, passPhrase, EVP_sha256(), EVP_aes_256_cbc()), plain);
        }
    }
}

TEST_F(SealedCodecTest, TextFormsAgreeWithReference) {
    const ReferenceCipher reference = ReferenceAes256Sha256();
    for (const qsizetype length : {1, 18, 33, 300}) {
        SCOPED_TRACE(length);
        const QString text = AsciiText(length);
        // EncryptText draws real random salt and IV, which the reference reads back from the
        // payload.
        const QByteArray sealed = EncryptText(text, QString::fromLatin1(SignKey)).toLatin1();
        EXPECT_EQ(ReferenceOpenPayload(reference, QByteArray::fromBase64(Unbroken(sealed)), SignKey),
                  text.toLatin1());

        const QByteArray line = SealLine(text, QString::fromLatin1(SignKey));
        EXPECT_EQ(ReferenceOpenPayload(reference, QByteArray::fromBase64(Unbroken(line)), SignKey),
                  text.toLatin1());

        const QByteArray made =
            ReferenceBase64Lines(ReferenceSealPayload(reference, text.toLatin1(), SignKey, Salt, Iv));
        EXPECT_EQ(DecryptText(QString::fromLatin1(made), QString::fromLatin1(SignKey)), text);
        // The line form takes tabs where the text form has CR LF.
        EXPECT_EQ(OpenLine(QByteArray(made).replace("\r\n", "\t"), QString::fromLatin1(SignKey)), text);
    }
}

struct GenericCase {
    const char* name;
    const EVP_MD* hash;
    const EVP_CIPHER* cipher;
    ReferenceCipher reference;
};

// The key length follows the cipher, 16 of SHA-512's 64 bytes for AES-128, and the IV length
// follows its block size.
TEST_F(SealedCodecTest, KeyAndIvFollowTheHandedHashAndBlockCipher) {
    const GenericCase cases[] = {
        {"AES-128 under SHA-512: 16 key bytes",
         EVP_sha512(),
         EVP_aes_128_cbc(),
         {EVP_sha512(), EVP_aes_128_ecb()}},
        {"Camellia-256 under SHA-256",
         EVP_sha256(),
         EVP_camellia_256_cbc(),
         {EVP_sha256(), EVP_camellia_256_ecb()}},
    };
    for (const GenericCase& c : cases) {
        for (const qsizetype length : {15, 16, 33}) {
            SCOPED_TRACE(testing::Message() << c.name << ", length " << length);
            UseFixedRandom(Salt + Iv);
            const QByteArray plain = Pattern(length);
            const QByteArray expected =
                ReferenceBase64Lines(ReferenceSealPayload(c.reference, plain, SignKey, Salt, Iv));
            EXPECT_EQ(EncryptWithCipher(plain, SignKey, c.hash, c.cipher, &DrawFixed), expected);
            EXPECT_EQ(DecryptWithCipher(expected, SignKey, c.hash, c.cipher), plain);
        }
    }
}

// ChaCha20 has a block size of 1, so the payload is the salt followed directly by the
// keystream-masked text. Only the salt is queued, so any IV draw would run DrawFixed dry and fail
// the test.
TEST_F(SealedCodecTest, CipherWithoutBlocksCarriesNoIv) {
    const QByteArray plain = Pattern(40);
    const QByteArray key = test::ReferenceKey({EVP_sha256(), EVP_chacha20()}, Salt, SignKey);
    QByteArray stream(plain.size(), '\0');
    int written = 0;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                            &EVP_CIPHER_CTX_free);
    ASSERT_EQ(EVP_EncryptInit_ex(context.get(), EVP_chacha20(), nullptr,
                                 reinterpret_cast<const unsigned char*>(key.constData()), nullptr),
              1);
    ASSERT_EQ(EVP_EncryptUpdate(context.get(), reinterpret_cast<unsigned char*>(stream.data()), &written,
                                reinterpret_cast<const unsigned char*>(plain.constData()), int(plain.size())),
              1);
    // 8 + 40 = 48 payload bytes, under 57, so there is no break.
    const QByteArray expected = ReferenceBase64Lines(Salt + stream);

    UseFixedRandom(Salt);
    EXPECT_EQ(EncryptWithCipher(plain, SignKey, EVP_sha256(), EVP_chacha20(), &DrawFixed), expected);
    EXPECT_EQ(DecryptWithCipher(expected, SignKey, EVP_sha256(), EVP_chacha20()), plain);
}

TEST_F(SealedCodecTest, BlockCipherInAnotherModeIsRefused) {
    // ECB is a block cipher in a mode other than CBC, and sealing and opening both throw.
    EXPECT_THROW(EncryptWithCipher("text", SignKey, EVP_sha256(), EVP_aes_256_ecb(), &DrawFixed), Error);
    EXPECT_THROW(
        DecryptWithCipher("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", SignKey, EVP_sha256(), EVP_aes_256_ecb()),
        Error);
}

TEST(SealedTextLayout, BreaksFollowWholeLinesOf57Bytes) {
    const QString key = QString::fromLatin1(SignKey);

    // 18 characters give a 42-byte payload: 56 characters, with no padding since 42 is a multiple
    // of 3 and no break since it is under 57.
    const QString eighteen = EncryptText(AsciiText(18), key);
    EXPECT_EQ(eighteen.size(), 56);
    EXPECT_FALSE(eighteen.contains(u'\r') || eighteen.contains(u'=')) << eighteen.toStdString();

    // 33 characters give exactly 57 payload bytes: one 76-character line, then CR LF, 78 in all.
    const QString thirtyThree = EncryptText(AsciiText(33), key);
    EXPECT_EQ(thirtyThree.size(), 78);
    EXPECT_EQ(thirtyThree.indexOf(u"\r\n"), 76);

    // SealLine breaks with a single tab, so the same payload takes 77 bytes.
    const QByteArray line = SealLine(AsciiText(33), key);
    EXPECT_EQ(line.size(), 77);
    EXPECT_TRUE(line.endsWith('\t'));

    // 300 + 24 bytes: five whole lines, the sixth holds the remaining 39 bytes.
    const QByteArray longLine = SealLine(AsciiText(300), key);
    EXPECT_EQ(longLine.count('\t'), 5);
    EXPECT_FALSE(longLine.contains('\r') || longLine.contains('\n'));
    EXPECT_EQ(longLine.size(), 432 + 5);
}

TEST_F(SealedCodecTest, OpeningSkipsBreaksSpacesAndPadding) {
    const QString text = AsciiText(34); // a 58-byte payload: one break, then "=="
    const QByteArray sealed =
        EncryptWithCipher(text.toLatin1(), SignKey, EVP_sha256(), EVP_aes_256_cbc(), &DrawFixed);
    // The manglings below rely on the sealed text holding both a break and padding.
    ASSERT_TRUE(sealed.endsWith("==") && sealed.contains("\r\n"));
    // Tabs for breaks, padding removed, breaks and spaces at arbitrary places, and extra breaks
    // and tabs around letters and padding must all open to the same text.
    const QByteArray manglings[] = {
        QByteArray(sealed).replace("\r\n", "\t"),
        QByteArray(sealed).replace("=", ""),
        QByteArray(sealed)
            .replace("\r\n", "")
            .insert(5, '\t')
            .insert(20, "\r\n")
            .insert(40, ' ')
            .insert(0, "  "),
        QByteArray(sealed).replace('A', "A\n").replace('=', "\t=\t") + " ",
    };
    for (const QByteArray& mangled : manglings) {
        SCOPED_TRACE(mangled.toStdString());
        EXPECT_EQ(DecryptText(QString::fromLatin1(mangled), QString::fromLatin1(SignKey)), text);
        EXPECT_EQ(OpenLine(mangled, QString::fromLatin1(SignKey)), text);
    }
}

TEST(SealedCodecErrors, PayloadWithoutCiphertextRaises) {
    const QString key = QString::fromLatin1(SignKey);
    // 23 bytes are shorter than the 24-byte header, 24 bytes are a header alone, and the last line
    // decodes to nothing at all.
    for (const QByteArray& line : {Pattern(23).toBase64(), Pattern(24).toBase64(), QByteArray("\t \r\n==")}) {
        SCOPED_TRACE(line.toStdString());
        EXPECT_THROW(DecryptText(QString::fromLatin1(line), key), Error);
        EXPECT_THROW(OpenLine(line, key), Error);
    }
    // 25 bytes leave one byte of ciphertext, which opens to one character whatever it holds.
    EXPECT_EQ(DecryptText(QString::fromLatin1(Pattern(25).toBase64()), key).size(), 1);
}

TEST(SealedCodecErrors, EmptyTextsStayEmpty) {
    // Empty input seals and opens to empty output rather than a bare header or an error.
    EXPECT_EQ(EncryptText(QString(), QString::fromLatin1(SignKey)), QString());
    EXPECT_EQ(SealLine(QString(), QString()), QByteArray());
    EXPECT_EQ(DecryptText(QString(), QString::fromLatin1(SignKey)), QString());
    EXPECT_EQ(OpenLine(QByteArrayView(), QString()), QString());
}

TEST_F(SealedCodecTest, WrongPassPhraseOpensToTextThatIsNotJson) {
    const QByteArray message = R"({"rspCode":"200","rspMsg":"OK","data":{"signKey":"x"}})";
    const QByteArray sealed =
        EncryptWithCipher(message, SignKey, EVP_sha256(), EVP_aes_256_cbc(), &DrawFixed);

    // Opening under the wrong pass phrase does not throw here; the test only requires the result
    // to differ from the message and not parse as a JSON object.
    const QString opened =
        DecryptText(QString::fromLatin1(sealed), QStringLiteral("{00000000-0000-0000-0000-000000000000}"));
    EXPECT_NE(opened, QString::fromLatin1(message));
    EXPECT_FALSE(QJsonDocument::fromJson(opened.toUtf8()).isObject());
}

TEST(SealedCodecFreshness, SealingTwiceDrawsNewSaltAndIv) {
    const QString text = QStringLiteral(R"({"code":"CT_PING_REPLY"})");
    const QString key = QString::fromLatin1(SignKey);
    const QString first = EncryptText(text, key);
    const QString second = EncryptText(text, key);

    // 24 header bytes are 32 Base64 characters, so the two prefixes compare salt and IV only.
    EXPECT_NE(first.left(32), second.left(32)); // the 24 header bytes
    EXPECT_EQ(DecryptText(first, key), text);
    EXPECT_EQ(DecryptText(second, key), text);
}

// Pooled contexts must keep concurrent messages apart.
TEST(SealedCodecThreads, ConcurrentSealingAndOpeningStayApart) {
    // 4 threads each seal and open 200 texts of 1 to 90 characters under their own key. Mismatches
    // are counted atomically and checked after every thread has joined.
    std::atomic<int> failures = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            const QString key = QStringLiteral("key %1").arg(t);
            for (int i = 0; i < 200; ++i) {
                const QString text = AsciiText(1 + (i * 13 + t) % 90);
                if (DecryptText(EncryptText(text, key), key) != text)
                    ++failures;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);
}

// Connection threads come and go for the whole run; each one that sealed or opened a message must end
// cleanly (the Windows build once crashed in a per-thread context's destructor at thread exit).
TEST(SealedCodecThreads, ThreadsThatSealComeAndGo) {
    std::atomic<int> failures = 0;
    // 25 waves of 8 threads, each sealing and opening once before it exits, so 200 threads in all
    // start, use the codec and end.
    for (int wave = 0; wave < 25; ++wave) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([wave, t, &failures] {
                const QString key = QStringLiteral("key %1-%2").arg(wave).arg(t);
                const QString text = AsciiText(1 + (wave * 7 + t) % 60);
                if (DecryptText(EncryptText(text, key), key) != text)
                    ++failures;
            });
        }
        for (std::thread& thread : threads)
            thread.join();
    }
    EXPECT_EQ(failures, 0);
}

} // namespace
} // namespace vantrel::commons
