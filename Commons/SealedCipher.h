#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <openssl/evp.h>

#include "Commons/SealedCodec.h"

namespace vantrel::commons {

// The inner routines, generic over the hash and cipher they are handed (the caller owns both). The key
// length is min(cipher's key length, digest length); the IV length is the cipher's block length (no IV
// for a cipher without block structure). Bytes in, bytes out: plaintext and pass phrase already in
// the code page, the result is the Base64 sealed text with CR LF breaks. The cipher is a block cipher
// in CBC mode or one without block structure (block size 1); any other mode throws Error, as does any
// OpenSSL failure. `random` is called twice per sealing: salt, then IV. An empty `plain` still gives a
// payload of salt and IV, which opens as malformed; EncryptText never produces one.
QByteArray EncryptWithCipher(QByteArrayView plain, QByteArrayView passPhrase, const EVP_MD* hash,
                             const EVP_CIPHER* cipher, RandomSource random);
QByteArray DecryptWithCipher(QByteArrayView sealedText, QByteArrayView passPhrase, const EVP_MD* hash,
                             const EVP_CIPHER* cipher);

} // namespace vantrel::commons
