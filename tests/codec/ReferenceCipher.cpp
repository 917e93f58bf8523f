/*
 * Models the sealed payload byte by byte for the tests. ReferenceKey hashes the salt followed by
 * the pass phrase and keeps as many bytes as the block cipher's key needs. ReferenceSealPayload
 * and ReferenceOpenPayload chain single ECB block calls by hand into CBC with an XOR-masked tail.
 * ReferenceBase64Lines lays the result out as broken Base64 text. The payload is the salt, then an
 * IV of one block, then the ciphertext, and opening assumes an 8-byte salt.
 */
#include "tests/codec/ReferenceCipher.h"

#include <memory>

#include <gtest/gtest.h>

namespace vantrel::test {

namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Runs exactly one update with padding off and no final call, so the output is the raw block
// transform; encrypt is 1 to encrypt and 0 to decrypt. The spare EVP_MAX_BLOCK_LENGTH bytes give
// OpenSSL room, and the buffer is then cut back to what was written.
QByteArray OneBlock(const ReferenceCipher& cipher, const QByteArray& key, QByteArrayView block, int encrypt) {
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    QByteArray out(block.size() + EVP_MAX_BLOCK_LENGTH, '\0');
    int written = 0;
    const bool ok =
        EVP_CipherInit_ex(context.get(), cipher.blockCipher, nullptr,
                          reinterpret_cast<const unsigned char*>(key.constData()), nullptr, encrypt) == 1 &&
        EVP_CIPHER_CTX_set_padding(context.get(), 0) == 1 &&
        EVP_CipherUpdate(context.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                         reinterpret_cast<const unsigned char*>(block.data()),
                         static_cast<int>(block.size())) == 1;
    EXPECT_TRUE(ok);
    EXPECT_EQ(written, block.size());
    out.truncate(written);
    return out;
}

// The output has a's length. b must be at least as long, and its extra bytes are ignored, which
// lets a short tail be masked with a whole encrypted block.
QByteArray Xor(QByteArrayView a, QByteArrayView b) {
    QByteArray out(a.size(), '\0');
    for (qsizetype i = 0; i < a.size(); ++i)
        out[i] = static_cast<char>(a[i] ^ b[i]);
    return out;
}

int BlockLength(const ReferenceCipher& cipher) {
    return EVP_CIPHER_get_block_size(cipher.blockCipher);
}

} // namespace

ReferenceCipher ReferenceAes256Sha256() {
    return {EVP_sha256(), EVP_aes_256_ecb()};
}

// Example: SHA-256 gives 32 bytes and AES-256 takes all 32, while SHA-512 under AES-128 keeps only
// the first 16 of 64.
QByteArray ReferenceKey(const ReferenceCipher& cipher, QByteArrayView salt, QByteArrayView passPhrase) {
    const QByteArray input = salt.toByteArray() + passPhrase.toByteArray();
    QByteArray digest(EVP_MD_get_size(cipher.hash), '\0');
    EXPECT_EQ(EVP_Digest(input.constData(), static_cast<std::size_t>(input.size()),
                         reinterpret_cast<unsigned char*>(digest.data()), nullptr, cipher.hash, nullptr),
              1);
    return digest.left(EVP_CIPHER_get_key_length(cipher.blockCipher));
}

QByteArray ReferenceSealPayload(const ReferenceCipher& cipher, QByteArrayView plain,
                                QByteArrayView passPhrase, QByteArrayView salt, QByteArrayView iv) {
    const QByteArray key = ReferenceKey(cipher, salt, passPhrase);
    const int block = BlockLength(cipher);
    QByteArray out = salt.toByteArray() + iv.toByteArray();
    QByteArray chain = iv.toByteArray();
    qsizetype at = 0;
    // Each whole block is XORed with the previous ciphertext block, or with the IV for the first
    // one, and then encrypted.
    for (; plain.size() - at >= block; at += block) {
        chain = OneBlock(cipher, key, Xor(plain.sliced(at, block), chain), 1);
        out += chain;
    }
    // A tail shorter than a block is XORed with the encryption of the last chain value, so the
    // ciphertext is exactly as long as the plain text. Example: 18 bytes under AES give one full
    // block C1, then 2 tail bytes masked with E(C1).
    if (at < plain.size())
        out += Xor(plain.sliced(at), OneBlock(cipher, key, chain, 1));
    return out;
}

QByteArray ReferenceOpenPayload(const ReferenceCipher& cipher, QByteArrayView payload,
                                QByteArrayView passPhrase) {
    const int block = BlockLength(cipher);
    // The payload must hold at least 8 + block bytes: the salt, then the IV.
    const QByteArray key = ReferenceKey(cipher, payload.first(8), passPhrase);
    QByteArray chain = payload.sliced(8, block).toByteArray();
    const QByteArrayView body = payload.sliced(8 + block);
    QByteArray out;
    qsizetype at = 0;
    for (; body.size() - at >= block; at += block) {
        out += Xor(OneBlock(cipher, key, body.sliced(at, block), 0), chain);
        chain = body.sliced(at, block).toByteArray();
    }
    // The tail is undone with encryption (1), not decryption, because sealing masked it with an
    // encrypted block.
    if (at < body.size())
        out += Xor(body.sliced(at), OneBlock(cipher, key, chain, 1));
    return out;
}

QByteArray ReferenceBase64Lines(QByteArrayView payload) {
    const QByteArray plain = payload.toByteArray().toBase64();
    QByteArray out;
    // Line n covers payload bytes 57n to 57n+56, which Base64 turns into 76 characters, and a
    // break follows only when all 57 exist. Example: 56 bytes give one padded 76-character line
    // with no break, while 114 bytes give two lines, each followed by CR LF.
    for (qsizetype line = 0; line * 76 < plain.size(); ++line) {
        out += plain.mid(line * 76, 76);
        if ((line + 1) * 57 <= payload.size())
            out += "\r\n";
    }
    return out;
}

} // namespace vantrel::test
