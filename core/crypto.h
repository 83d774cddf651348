#pragma once

// The one place that talks to OpenSSL. Every primitive the program uses is
// here; failures become CryptoException with OpenSSL's own reason text.

#include <QByteArray>
#include <QByteArrayView>

#include <memory>

using EVP_PKEY = struct evp_pkey_st;
using EVP_CIPHER_CTX = struct evp_cipher_ctx_st;
using EVP_MD_CTX = struct evp_md_ctx_st;

namespace quorbel::crypto {

struct PkeyDeleter {
    void operator()(EVP_PKEY *key) const;
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

inline constexpr int kKeySize = 32;
inline constexpr int kSignatureSize = 64;
inline constexpr int kNonceSize = 12;
inline constexpr int kTagSize = 16;

QByteArray randomBytes(int count);

QByteArray sha256(QByteArrayView data);

// Streaming SHA-256, for files.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;
    void add(QByteArrayView data);
    QByteArray finish();

private:
    EVP_MD_CTX *_ctx;
};

QByteArray hmacSha256(QByteArrayView key, QByteArrayView data);
QByteArray hkdfSha256(QByteArrayView ikm, QByteArrayView salt, QByteArrayView info, int length);
QByteArray pbkdf2Sha256(QByteArrayView password, QByteArrayView salt, int iterations, int length);

// Ed25519 signing key, made from its 32-byte seed.
class Ed25519KeyPair {
public:
    static Ed25519KeyPair generate();
    static Ed25519KeyPair fromSeed(QByteArrayView seed);

    QByteArray seed() const;
    QByteArray publicKey() const;
    QByteArray sign(QByteArrayView message) const;

private:
    explicit Ed25519KeyPair(PkeyPtr key);
    std::shared_ptr<EVP_PKEY> _key;
};

// False for a wrong signature and for a malformed key or signature.
bool ed25519Verify(QByteArrayView publicKey, QByteArrayView message, QByteArrayView signature);

class X25519KeyPair {
public:
    static X25519KeyPair generate();
    static X25519KeyPair fromPrivate(QByteArrayView privateKey);

    QByteArray privateKey() const;
    QByteArray publicKey() const;
    // Shared secret with the given 32-byte public key.
    QByteArray agree(QByteArrayView peerPublicKey) const;

private:
    explicit X25519KeyPair(PkeyPtr key);
    std::shared_ptr<EVP_PKEY> _key;
};

// ChaCha20-Poly1305 with a fixed key, reusing one cipher context.
class ChaChaPoly {
public:
    explicit ChaChaPoly(QByteArrayView key);
    ~ChaChaPoly();
    ChaChaPoly(const ChaChaPoly &) = delete;
    ChaChaPoly &operator=(const ChaChaPoly &) = delete;

    // Encrypts `size` bytes at `data` in place and writes the tag to `tag`.
    void sealInPlace(QByteArrayView nonce, char *data, qsizetype size, char *tag,
                     QByteArrayView aad = {});
    // Ciphertext followed by the tag.
    QByteArray seal(QByteArrayView nonce, QByteArrayView plaintext, QByteArrayView aad = {});
    // Decrypts the first `split` bytes of the ciphertext to `head` and the rest
    // to `tail`; throws CryptoException when the tag does not match.
    void openSplit(QByteArrayView nonce, QByteArrayView ciphertext, QByteArrayView tag,
                   qsizetype split, char *head, char *tail, QByteArrayView aad = {});
    // Throws CryptoException when the tag does not match.
    QByteArray open(QByteArrayView nonce, QByteArrayView ciphertext, QByteArrayView tag,
                    QByteArrayView aad = {});

private:
    QByteArray _key;
    EVP_CIPHER_CTX *_ctx;
};

} // namespace quorbel::crypto
