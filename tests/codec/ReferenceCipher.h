#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <openssl/evp.h>

namespace vantrel::test {

// A deliberately plain model of the sealed format, built from OpenSSL one-shot digests and
// single-block ECB calls, so the codec is checked against something that shares none of its code.
struct ReferenceCipher {
    const EVP_MD* hash;
    const EVP_CIPHER* blockCipher; // ECB: one block per call
};

ReferenceCipher ReferenceAes256Sha256();

QByteArray ReferenceKey(const ReferenceCipher& cipher, QByteArrayView salt, QByteArrayView passPhrase);

// salt || IV || CBC-with-tail ciphertext.
QByteArray ReferenceSealPayload(const ReferenceCipher& cipher, QByteArrayView plain,
                                QByteArrayView passPhrase, QByteArrayView salt, QByteArrayView iv);
QByteArray ReferenceOpenPayload(const ReferenceCipher& cipher, QByteArrayView payload,
                                QByteArrayView passPhrase);

// Qt's Base64 with a CR LF after each 76 characters that encode 57 whole payload bytes.
QByteArray ReferenceBase64Lines(QByteArrayView payload);

} // namespace vantrel::test
