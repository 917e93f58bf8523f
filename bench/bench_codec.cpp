// Sealing and opening one message, against a hand-written OpenSSL pipeline doing the same steps with
// no wiping and no generic handling, which is what the codec's overhead is judged by.

#include <array>
#include <cstdint>
#include <memory>

#include <QByteArray>
#include <QString>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "Commons/SealedCodec.h"
#include "platform/SystemServices.h"

namespace {

using namespace vantrel;

// Fixed pass phrase shared by both benchmarks, so the codec and the reference can open each
// other's output.
const QString SignKey = QStringLiteral("{3F2504E0-4F89-11D3-9A0C-0305E82C3301}");

// Repeats the unit and cuts the result to exactly `length` characters, so the text may end partway
// through a unit. All of it is ASCII, so characters and bytes coincide.
QString MessageText(qsizetype length) {
    const QString unit =
        QStringLiteral(R"({"code":"CT_NEW_DELIVERY","orderNo":"20240101-0001","menu":"x"},)");
    QString text;
    while (text.size() < length)
        text += unit;
    text.truncate(length);
    return text;
}

void BM_SealOpen(benchmark::State& state) {
    const QString text = MessageText(state.range(0));
    for (auto _ : state) {
        const QString sealed = commons::EncryptText(text, SignKey);
        const QString opened = commons::DecryptText(sealed, SignKey);
        // Keeps the opened text observable, so the seal and open calls cannot be optimised away.
        benchmark::DoNotOptimize(opened.constData());
    }
    // Throughput counts plaintext bytes only, not the salt or the base64 overhead.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
// Lengths run from a short message to one needing many base64 lines.
BENCHMARK(BM_SealOpen)->Arg(64)->Arg(300)->Arg(1000)->Arg(16000);

// The reference: fetched algorithms and contexts reused, key schedules left in place.
class ReferencePipeline {
public:
    // The output is base64 of a 24-byte salt followed by ciphertext of the same length as the
    // plaintext. Bytes 0 to 7 salt the key and bytes 8 to 23 serve as the CBC IV.
    QString seal(const QString& text, const QString& passPhrase) {
        const QByteArray plain = text.toLatin1();
        const QByteArray phrase = passPhrase.toLatin1();
        QByteArray payload(24 + plain.size(), Qt::Uninitialized);
        auto* salt = reinterpret_cast<unsigned char*>(payload.data());
        platform::SecureRandomBytes({salt, 24});
        unsigned char key[32];
        // The key is the SHA-256 of the first 8 salt bytes followed by the phrase.
        deriveKey(salt, phrase, key);
        EVP_EncryptInit_ex(m_cipherContext.get(), m_cipher.get(), nullptr, key, salt + 8);
        EVP_CIPHER_CTX_set_padding(m_cipherContext.get(), 0);
        // Whole 16-byte blocks go through CBC without padding. For 64 bytes, full is 64 and there
        // is no tail; for 300 bytes, full is 288 and 12 bytes form the tail.
        const int full = int(plain.size()) / 16 * 16;
        int written = 0;
        auto* body = salt + 24;
        EVP_EncryptUpdate(m_cipherContext.get(), body, &written,
                          reinterpret_cast<const unsigned char*>(plain.constData()), full);
        // The context's chaining state now holds the last ciphertext block, or the IV when there
        // was none. The tail keystream therefore depends on it.
        xorTail(body + full, reinterpret_cast<const unsigned char*>(plain.constData()) + full,
                int(plain.size()) - full);
        return QString::fromLatin1(encode(payload));
    }

    // Takes the same layout as seal and gives back the plaintext decoded as UTF-8.
    QString open(const QString& sealed, const QString& passPhrase) {
        const QByteArray phrase = passPhrase.toLatin1();
        QByteArray payload = decode(sealed.toLatin1());
        auto* salt = reinterpret_cast<unsigned char*>(payload.data());
        unsigned char key[32];
        deriveKey(salt, phrase, key);
        const int length = int(payload.size()) - 24;
        const int full = length / 16 * 16;
        auto* body = salt + 24;
        // The tail is handled first because the in-place decryption below overwrites the last
        // ciphertext block that the tail's keystream is derived from.
        if (full < length) {
            EVP_EncryptInit_ex(m_cipherContext.get(), m_cipher.get(), nullptr, key,
                               full > 0 ? body + full - 16 : salt + 8);
            xorTail(body + full, body + full, length - full);
        }
        EVP_DecryptInit_ex(m_cipherContext.get(), m_cipher.get(), nullptr, key, salt + 8);
        EVP_CIPHER_CTX_set_padding(m_cipherContext.get(), 0);
        int written = 0;
        EVP_DecryptUpdate(m_cipherContext.get(), body, &written, body, full);
        return QString::fromUtf8(reinterpret_cast<const char*>(body), length);
    }

private:
    void deriveKey(const unsigned char* salt, const QByteArray& phrase, unsigned char* key) {
        EVP_DigestInit_ex(m_digestContext.get(), m_digest.get(), nullptr);
        EVP_DigestUpdate(m_digestContext.get(), salt, 8);
        EVP_DigestUpdate(m_digestContext.get(), phrase.constData(), std::size_t(phrase.size()));
        EVP_DigestFinal_ex(m_digestContext.get(), key, nullptr);
    }

    // In CBC, encrypting a zero block gives the encryption of the current chaining block, and that
    // result serves as a keystream for up to 16 tail bytes.
    void xorTail(unsigned char* out, const unsigned char* in, int length) {
        const unsigned char zeros[16] = {};
        unsigned char stream[16];
        int written = 0;
        EVP_EncryptUpdate(m_cipherContext.get(), stream, &written, zeros, 16);
        for (int i = 0; i < length; ++i)
            out[i] = in[i] ^ stream[i];
    }

    // Each 57 input bytes become 76 characters followed by CRLF. For an 88-byte payload: one full
    // line of 76 characters, CRLF, then 44 characters for the last 31 bytes, which is 122 in
    // total.
    static QByteArray encode(const QByteArray& payload) {
        const int lines = int(payload.size()) / 57;
        QByteArray text(4 * ((payload.size() + 2) / 3) + 2 * lines, Qt::Uninitialized);
        auto* out = reinterpret_cast<unsigned char*>(text.data());
        const auto* in = reinterpret_cast<const unsigned char*>(payload.constData());
        for (int line = 0; line < lines; ++line, in += 57) {
            // EVP_EncodeBlock returns the number of characters written without its terminating
            // NUL. That NUL is overwritten by the '\r' that follows.
            out += EVP_EncodeBlock(out, in, 57);
            *out++ = '\r';
            *out++ = '\n';
        }
        EVP_EncodeBlock(out, in, int(payload.size()) - lines * 57);
        return text;
    }

    // Line breaks and tabs are removed before decoding, because EVP_DecodeBlock takes a single
    // unbroken block.
    static QByteArray decode(const QByteArray& text) {
        QByteArray compact(text.size(), Qt::Uninitialized);
        char* end = compact.data();
        for (const char c : text)
            if (c != '\r' && c != '\n' && c != '\t')
                *end++ = c;
        const int length = int(end - compact.constData());
        QByteArray payload(length / 4 * 3, Qt::Uninitialized);
        const int decoded =
            EVP_DecodeBlock(reinterpret_cast<unsigned char*>(payload.data()),
                            reinterpret_cast<const unsigned char*>(compact.constData()), length);
        // EVP_DecodeBlock counts padding as output bytes, so one byte is dropped for each trailing
        // '='. For example, 120 characters ending "==" decode to 90 bytes, which trims to 88.
        const int padding =
            int(length >= 1 && compact[length - 1] == '=') + int(length >= 2 && compact[length - 2] == '=');
        payload.truncate(decoded - padding);
        return payload;
    }

    // Lets unique_ptr release OpenSSL objects through their own free functions.
    template <typename T, void (*Free)(T*)> struct Deleter {
        void operator()(T* p) const { Free(p); }
    };
    // Fetched once per pipeline and reused on every call; the contexts are only re-initialised,
    // never re-created.
    std::unique_ptr<EVP_MD, Deleter<EVP_MD, EVP_MD_free>> m_digest{EVP_MD_fetch(nullptr, "SHA256", nullptr)};
    std::unique_ptr<EVP_CIPHER, Deleter<EVP_CIPHER, EVP_CIPHER_free>> m_cipher{
        EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr)};
    std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>> m_digestContext{EVP_MD_CTX_new()};
    std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>> m_cipherContext{
        EVP_CIPHER_CTX_new()};
};

void BM_ReferenceSealOpen(benchmark::State& state) {
    const QString text = MessageText(state.range(0));
    ReferencePipeline pipeline;
    // Both directions are checked before timing: the reference must open its own output, and the
    // codec must open it too, so both are known to produce the same format.
    if (pipeline.open(pipeline.seal(text, SignKey), SignKey) != text ||
        commons::DecryptText(pipeline.seal(text, SignKey), SignKey) != text) {
        state.SkipWithError("the reference pipeline disagrees with the codec");
        return;
    }
    for (auto _ : state) {
        const QString sealed = pipeline.seal(text, SignKey);
        const QString opened = pipeline.open(sealed, SignKey);
        benchmark::DoNotOptimize(opened.constData());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReferenceSealOpen)->Arg(64)->Arg(300)->Arg(1000)->Arg(16000);

} // namespace
