#include "Commons/SealedCipher.h"

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <openssl/crypto.h>

#include "Commons/Base64.h"
#include "platform/CodePage.h"
#include "platform/Error.h"
#include "platform/SystemServices.h"

namespace vantrel::commons {

namespace {

constexpr QByteArrayView TextBreak = "\r\n";
constexpr QByteArrayView LineBreak = "\t";

struct MdFree {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct CipherFree {
    void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};

[[noreturn]] void FailSealing() {
    throw Error(QStringLiteral("The message could not be sealed or opened."));
}

[[noreturn]] void FailMalformed() {
    throw Error(QStringLiteral("Malformed sealed message."));
}

// Fetched once: implicit fetching of EVP_sha256() and friends costs a provider lookup on every init.
const EVP_MD* Sha256() {
    static const std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    if (!md)
        FailSealing();
    return md.get();
}

const EVP_CIPHER* Aes256Cbc() {
    static const std::unique_ptr<EVP_CIPHER, CipherFree> cipher(
        EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr));
    if (!cipher)
        FailSealing();
    return cipher.get();
}

// Contexts are reused to save an allocation per message. They live in a locked pool rather than per
// thread: with MinGW-w64's emulated TLS a thread_local object's destructor can run on storage that is
// already freed when the thread exits, and connection threads come and go all the time. A context is
// reset (and so wiped) before it goes back.
template <typename Context, Context* (*New)(), void (*Free)(Context*), void (*Reset)(Context*)>
class ContextPool {
public:
    ContextPool() = default;
    ContextPool(const ContextPool&) = delete;
    ContextPool& operator=(const ContextPool&) = delete;
    ~ContextPool() {
        for (Context* context : m_idle)
            Free(context);
    }

    Context* take() {
        {
            const std::lock_guard lock(m_mutex);
            if (!m_idle.empty()) {
                Context* context = m_idle.back();
                m_idle.pop_back();
                return context;
            }
        }
        Context* context = New();
        if (!context)
            FailSealing();
        return context;
    }

    void give(Context* context) noexcept {
        Reset(context);
        const std::lock_guard lock(m_mutex);
        if (m_idle.size() < MaxIdle) {
            try {
                m_idle.push_back(context);
                return;
            } catch (...) {
            }
        }
        Free(context);
    }

private:
    // Enough for every connection thread of a busy run; beyond that, contexts are freed after use.
    static constexpr std::size_t MaxIdle = 64;
    std::mutex m_mutex;
    std::vector<Context*> m_idle;
};

void ResetDigest(EVP_MD_CTX* context) {
    EVP_MD_CTX_reset(context);
}

void ResetCipher(EVP_CIPHER_CTX* context) {
    EVP_CIPHER_CTX_reset(context);
}

using DigestPool = ContextPool<EVP_MD_CTX, EVP_MD_CTX_new, EVP_MD_CTX_free, ResetDigest>;
using CipherPool = ContextPool<EVP_CIPHER_CTX, EVP_CIPHER_CTX_new, EVP_CIPHER_CTX_free, ResetCipher>;

DigestPool& Digests() {
    static DigestPool pool;
    return pool;
}

CipherPool& Ciphers() {
    static CipherPool pool;
    return pool;
}

// A pooled context for one use; it goes back reset, however the use ends.
template <typename Pool, Pool& (*Source)()> class PooledContext {
public:
    PooledContext()
        : m_context(Source().take()) {}
    ~PooledContext() { Source().give(m_context); }
    PooledContext(const PooledContext&) = delete;
    PooledContext& operator=(const PooledContext&) = delete;
    auto* get() const { return m_context; }

private:
    decltype(std::declval<Pool&>().take()) m_context;
};

// Key schedule, IV and chaining value are overwritten when the session ends.
using CipherSession = PooledContext<CipherPool, Ciphers>;
using DigestSession = PooledContext<DigestPool, Digests>;

class DerivedKey {
public:
    ~DerivedKey() { OPENSSL_cleanse(m_bytes.data(), m_bytes.size()); }
    unsigned char* data() { return m_bytes.data(); }

private:
    std::array<unsigned char, EVP_MAX_MD_SIZE> m_bytes{};
};

// How a hash and cipher pair shapes the payload: the CBC rule needs a CBC block cipher; a cipher
// without block structure runs over the whole text and carries no IV.
struct Geometry {
    int blockLength = 0;
    int ivLength = 0;
    int keyLength = 0;
};

Geometry GeometryOf(const EVP_MD* hash, const EVP_CIPHER* cipher) {
    if (!hash || !cipher)
        FailSealing();
    Geometry geometry;
    geometry.blockLength = EVP_CIPHER_get_block_size(cipher);
    if (geometry.blockLength > 1 && EVP_CIPHER_get_mode(cipher) != EVP_CIPH_CBC_MODE)
        FailSealing();
    geometry.ivLength = geometry.blockLength > 1 ? geometry.blockLength : 0;
    geometry.keyLength = std::min(EVP_CIPHER_get_key_length(cipher), EVP_MD_get_size(hash));
    if (geometry.blockLength <= 0 || geometry.keyLength <= 0)
        FailSealing();
    return geometry;
}

void DeriveKey(const EVP_MD* hash, QByteArrayView salt, QByteArrayView passPhrase, DerivedKey& key) {
    const DigestSession session;
    EVP_MD_CTX* context = session.get();
    const bool ok =
        EVP_DigestInit_ex(context, hash, nullptr) == 1 &&
        EVP_DigestUpdate(context, salt.data(), static_cast<std::size_t>(salt.size())) == 1 &&
        EVP_DigestUpdate(context, passPhrase.data(), static_cast<std::size_t>(passPhrase.size())) == 1 &&
        EVP_DigestFinal_ex(context, key.data(), nullptr) == 1;
    if (!ok)
        FailSealing();
}

void InitCipher(EVP_CIPHER_CTX* context, const EVP_CIPHER* cipher, const Geometry& geometry,
                const unsigned char* key, const unsigned char* iv, int encrypt) {
    const unsigned char* chain = geometry.ivLength > 0 ? iv : nullptr;
    bool ok;
    if (geometry.keyLength == EVP_CIPHER_get_key_length(cipher)) {
        ok = EVP_CipherInit_ex(context, cipher, nullptr, key, chain, encrypt) == 1;
    } else {
        ok = EVP_CipherInit_ex(context, cipher, nullptr, nullptr, nullptr, encrypt) == 1 &&
             EVP_CIPHER_CTX_set_key_length(context, geometry.keyLength) == 1 &&
             EVP_CipherInit_ex(context, nullptr, nullptr, key, chain, encrypt) == 1;
    }
    // Encryption never holds a block back; decryption would keep the last one for padding.
    if (!ok || (!encrypt && EVP_CIPHER_CTX_set_padding(context, 0) != 1))
        FailSealing();
}

void Update(EVP_CIPHER_CTX* context, unsigned char* out, const unsigned char* in, qsizetype length) {
    if (length == 0)
        return;
    int written = 0;
    if (length > INT_MAX || EVP_CipherUpdate(context, out, &written, in, static_cast<int>(length)) != 1 ||
        written != length)
        FailSealing();
}

// S of the CBC rule: the encryption of the last chaining value, continuing the session's chain.
void XorWithNextChainBlock(EVP_CIPHER_CTX* context, int blockLength, unsigned char* tail,
                           qsizetype tailLength) {
    const std::array<unsigned char, EVP_MAX_BLOCK_LENGTH> zeros{};
    std::array<unsigned char, EVP_MAX_BLOCK_LENGTH> stream{};
    Update(context, stream.data(), zeros.data(), blockLength);
    for (qsizetype i = 0; i < tailLength; ++i)
        tail[i] ^= stream[static_cast<std::size_t>(i)];
    OPENSSL_cleanse(stream.data(), stream.size());
}

auto* Bytes(QByteArray& array) {
    return reinterpret_cast<unsigned char*>(array.data());
}

auto* Bytes(QByteArrayView view) {
    return reinterpret_cast<const unsigned char*>(view.data());
}

// salt || IV || ciphertext, the ciphertext exactly as long as `plain`.
QByteArray SealPayload(QByteArrayView plain, QByteArrayView passPhrase, const EVP_MD* hash,
                       const EVP_CIPHER* cipher, RandomSource random) {
    const Geometry geometry = GeometryOf(hash, cipher);
    const qsizetype headerLength = SaltLength + geometry.ivLength;
    QByteArray payload(headerLength + plain.size(), Qt::Uninitialized);
    unsigned char* const salt = Bytes(payload);
    unsigned char* const iv = salt + SaltLength;
    unsigned char* const body = salt + headerLength;

    random({reinterpret_cast<std::uint8_t*>(salt), SaltLength});
    DerivedKey key;
    DeriveKey(hash, QByteArrayView(salt, SaltLength), passPhrase, key);
    random({reinterpret_cast<std::uint8_t*>(iv), static_cast<std::size_t>(geometry.ivLength)});

    const CipherSession session;
    InitCipher(session.get(), cipher, geometry, key.data(), iv, 1);
    const qsizetype fullLength = plain.size() / geometry.blockLength * geometry.blockLength;
    Update(session.get(), body, Bytes(plain), fullLength);
    if (const qsizetype tailLength = plain.size() - fullLength; tailLength > 0) {
        std::copy_n(plain.data() + fullLength, tailLength, payload.data() + headerLength + fullLength);
        XorWithNextChainBlock(session.get(), geometry.blockLength, body + fullLength, tailLength);
    }
    return payload;
}

// Decrypts the payload in place and returns the offset where the plaintext starts.
qsizetype OpenPayloadInPlace(QByteArray& payload, QByteArrayView passPhrase, const EVP_MD* hash,
                             const EVP_CIPHER* cipher) {
    const Geometry geometry = GeometryOf(hash, cipher);
    const qsizetype headerLength = SaltLength + geometry.ivLength;
    if (payload.size() <= headerLength)
        FailMalformed();
    unsigned char* const salt = Bytes(payload);
    unsigned char* const iv = salt + SaltLength;
    unsigned char* const body = salt + headerLength;
    const qsizetype bodyLength = payload.size() - headerLength;
    const qsizetype fullLength = bodyLength / geometry.blockLength * geometry.blockLength;

    DerivedKey key;
    DeriveKey(hash, QByteArrayView(salt, SaltLength), passPhrase, key);
    const CipherSession session;
    // The tail is made in the encryption direction from the last full ciphertext block, so it has to
    // be taken before the full blocks are decrypted over themselves.
    if (const qsizetype tailLength = bodyLength - fullLength; tailLength > 0) {
        const unsigned char* lastChain = fullLength > 0 ? body + fullLength - geometry.blockLength : iv;
        InitCipher(session.get(), cipher, geometry, key.data(), lastChain, 1);
        XorWithNextChainBlock(session.get(), geometry.blockLength, body + fullLength, tailLength);
    }
    if (fullLength > 0) {
        InitCipher(session.get(), cipher, geometry, key.data(), iv, 0);
        Update(session.get(), body, body, fullLength);
    }
    return headerLength;
}

// The system's own sealing: AES-256 under a SHA-256 key, code-page bytes, fresh salt and IV.
template <typename Encode>
auto SealWithSystemCipher(const QString& text, const QString& passPhrase, Encode encode) {
    using Result = decltype(encode(QByteArray()));
    if (text.isEmpty())
        return Result();
    try {
        return encode(SealPayload(platform::ToAnsi(text), platform::ToAnsi(passPhrase), Sha256(), Aes256Cbc(),
                                  &platform::SecureRandomBytes));
    } catch (...) {
        return Result();
    }
}

QString OpenWithSystemCipher(QByteArray payload, const QString& passPhrase) {
    const qsizetype offset = OpenPayloadInPlace(payload, platform::ToAnsi(passPhrase), Sha256(), Aes256Cbc());
    return QString::fromUtf8(QByteArrayView(payload).sliced(offset));
}

} // namespace

QByteArray EncryptWithCipher(QByteArrayView plain, QByteArrayView passPhrase, const EVP_MD* hash,
                             const EVP_CIPHER* cipher, RandomSource random) {
    return EncodeBase64Lines(SealPayload(plain, passPhrase, hash, cipher, random), TextBreak);
}

QByteArray DecryptWithCipher(QByteArrayView sealedText, QByteArrayView passPhrase, const EVP_MD* hash,
                             const EVP_CIPHER* cipher) {
    QByteArray payload = DecodeBase64Lenient(sealedText);
    const qsizetype offset = OpenPayloadInPlace(payload, passPhrase, hash, cipher);
    return payload.remove(0, offset);
}

QString EncryptText(const QString& text, const QString& passPhrase) {
    return SealWithSystemCipher(
        text, passPhrase, [](const QByteArray& payload) { return EncodeBase64LinesText(payload, u"\r\n"); });
}

QString DecryptText(const QString& sealedText, const QString& passPhrase) {
    if (sealedText.isEmpty())
        return {};
    return OpenWithSystemCipher(DecodeBase64Lenient(QStringView(sealedText)), passPhrase);
}

QByteArray SealLine(const QString& text, const QString& passPhrase) {
    return SealWithSystemCipher(
        text, passPhrase, [](const QByteArray& payload) { return EncodeBase64Lines(payload, LineBreak); });
}

QString OpenLine(QByteArrayView line, const QString& passPhrase) {
    if (line.isEmpty())
        return {};
    return OpenWithSystemCipher(DecodeBase64Lenient(line), passPhrase);
}

} // namespace vantrel::commons
