/*
 * Wraps OpenSSL for hashing, key derivation, Ed25519 signatures, X25519 agreement and
 * ChaCha20-Poly1305. Each call that can fail goes through check() or fail(), which turn OpenSSL's
 * error queue into a CryptoException carrying the earliest queued reason. OpenSSL objects are held
 * in unique_ptr or freed in destructors, so a throw midway still releases them. Key pairs share
 * one EVP_PKEY through a shared_ptr and read raw key bytes on demand. ChaChaPoly reuses one cipher
 * context and reinitialises it with its key and the given nonce on every call.
 */
#include "crypto.h"

#include "errors.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace quorbel::crypto {

namespace {

// Takes the earliest queued OpenSSL error and clears the rest, so a later failure does not report
// a stale reason.
[[noreturn]] void fail(const char *what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    QString text = QString::fromLatin1(what);
    // A zero code means OpenSSL queued no reason; the message is then just the caller's text.
    if (code != 0) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        text += QStringLiteral(": ") + QString::fromLatin1(reason);
    }
    throw CryptoException(text);
}

// These OpenSSL calls return 1 on success. Any other value, zero or negative, is treated as
// failure.
void check(int ok, const char *what) {
    if (ok != 1)
        fail(what);
}

const unsigned char *bytes(QByteArrayView v) {
    return reinterpret_cast<const unsigned char *>(v.data());
}

unsigned char *bytes(char *p) { return reinterpret_cast<unsigned char *>(p); }

void requireKeySize(QByteArrayView key, const char *what) {
    if (key.size() != kKeySize)
        throw CryptoException(QStringLiteral("%1 must be 32 bytes").arg(QLatin1String(what)));
}

// len is in and out: it starts as the buffer size and comes back as the bytes written, which the
// resize applies.
QByteArray rawKey(EVP_PKEY *key, bool priv) {
    QByteArray out(kKeySize, Qt::Uninitialized);
    size_t len = kKeySize;
    const int ok = priv ? EVP_PKEY_get_raw_private_key(key, bytes(out.data()), &len)
                        : EVP_PKEY_get_raw_public_key(key, bytes(out.data()), &len);
    check(ok, "Key export failed");
    out.resize(static_cast<qsizetype>(len));
    return out;
}

// The context is freed by its unique_ptr even when a later check throws. The key itself stays
// unowned until it is wrapped on return.
PkeyPtr generateKey(int type) {
    EVP_PKEY *key = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(type, nullptr), EVP_PKEY_CTX_free);
    if (!ctx)
        fail("Key generation failed");
    check(EVP_PKEY_keygen_init(ctx.get()), "Key generation failed");
    check(EVP_PKEY_keygen(ctx.get(), &key), "Key generation failed");
    return PkeyPtr(key);
}

PkeyPtr privateKey(int type, QByteArrayView raw) {
    // OpenSSL checks the raw length for the key type and returns null on a mismatch, which fail()
    // reports.
    EVP_PKEY *key = EVP_PKEY_new_raw_private_key(type, nullptr, bytes(raw), size_t(raw.size()));
    if (!key)
        fail("Invalid private key");
    return PkeyPtr(key);
}

} // namespace

void PkeyDeleter::operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }

QByteArray randomBytes(int count) {
    QByteArray out(count, Qt::Uninitialized);
    // The buffer is filled in place; a failing random source throws rather than returning unfilled
    // bytes.
    check(RAND_bytes(bytes(out.data()), count), "Random source failed");
    return out;
}

QByteArray sha256(QByteArrayView data) {
    // SHA-256 output is always 32 bytes, so the buffer is sized up front.
    QByteArray out(32, Qt::Uninitialized);
    unsigned int len = 0;
    check(EVP_Digest(data.data(), size_t(data.size()), bytes(out.data()), &len, EVP_sha256(),
                     nullptr),
          "SHA-256 failed");
    return out;
}

// Init runs in the constructor, so add() can be called any number of times before the single
// finish().
Sha256::Sha256() : _ctx(EVP_MD_CTX_new()) {
    if (!_ctx)
        fail("SHA-256 failed");
    check(EVP_DigestInit_ex(_ctx, EVP_sha256(), nullptr), "SHA-256 failed");
}

Sha256::~Sha256() { EVP_MD_CTX_free(_ctx); }

void Sha256::add(QByteArrayView data) {
    check(EVP_DigestUpdate(_ctx, data.data(), size_t(data.size())), "SHA-256 failed");
}

QByteArray Sha256::finish() {
    QByteArray out(32, Qt::Uninitialized);
    unsigned int len = 0;
    check(EVP_DigestFinal_ex(_ctx, bytes(out.data()), &len), "SHA-256 failed");
    return out;
}

QByteArray hmacSha256(QByteArrayView key, QByteArrayView data) {
    QByteArray out(32, Qt::Uninitialized);
    size_t len = 0;
    // One-shot HMAC through EVP_Q_mac. The output buffer's 32 bytes are passed as its capacity.
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), size_t(key.size()),
                   bytes(data), size_t(data.size()), bytes(out.data()), 32, &len))
        fail("HMAC failed");
    return out;
}

QByteArray hkdfSha256(QByteArrayView ikm, QByteArrayView salt, QByteArrayView info, int length) {
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                          EVP_KDF_free);
    if (!kdf)
        fail("HKDF failed");
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                                  EVP_KDF_CTX_free);
    if (!ctx)
        fail("HKDF failed");
    char digest[] = "SHA256";
    // Empty salt and info are left out: OpenSSL refuses zero-length parameters,
    // and HKDF treats an absent salt as the all-zero one anyway.
    OSSL_PARAM params[5];
    int n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_KEY, const_cast<char *>(ikm.data()), size_t(ikm.size()));
    if (!salt.isEmpty())
        params[n++] = OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_SALT, const_cast<char *>(salt.data()), size_t(salt.size()));
    if (!info.isEmpty())
        params[n++] = OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_INFO, const_cast<char *>(info.data()), size_t(info.size()));
    params[n] = OSSL_PARAM_construct_end();
    QByteArray out(length, Qt::Uninitialized);
    // EVP_KDF_derive returns a positive value on success; the mapping lets check() apply its test.
    check(EVP_KDF_derive(ctx.get(), bytes(out.data()), size_t(length), params) > 0 ? 1 : 0,
          "HKDF failed");
    return out;
}

QByteArray pbkdf2Sha256(QByteArrayView password, QByteArrayView salt, int iterations,
                        int length) {
    QByteArray out(length, Qt::Uninitialized);
    // PKCS5_PBKDF2_HMAC returns 1 on success. The iteration count and output length come straight
    // from the caller.
    check(PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), bytes(salt), int(salt.size()),
                            iterations, EVP_sha256(), length, bytes(out.data())),
          "PBKDF2 failed");
    return out;
}

Ed25519KeyPair::Ed25519KeyPair(PkeyPtr key) : _key(std::move(key)) {}

Ed25519KeyPair Ed25519KeyPair::generate() { return Ed25519KeyPair(generateKey(EVP_PKEY_ED25519)); }

Ed25519KeyPair Ed25519KeyPair::fromSeed(QByteArrayView seed) {
    requireKeySize(seed, "Ed25519 seed");
    return Ed25519KeyPair(privateKey(EVP_PKEY_ED25519, seed));
}

QByteArray Ed25519KeyPair::seed() const { return rawKey(_key.get(), true); }
QByteArray Ed25519KeyPair::publicKey() const { return rawKey(_key.get(), false); }

QByteArray Ed25519KeyPair::sign(QByteArrayView message) const {
    // Ed25519 signs in one pass with a null digest, so the whole message goes to a single
    // EVP_DigestSign call instead of update steps.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx)
        fail("Signing failed");
    check(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, _key.get()), "Signing failed");
    QByteArray sig(kSignatureSize, Qt::Uninitialized);
    size_t len = kSignatureSize;
    check(EVP_DigestSign(ctx.get(), bytes(sig.data()), &len, bytes(message),
                         size_t(message.size())),
          "Signing failed");
    return sig;
}

bool ed25519Verify(QByteArrayView publicKey, QByteArrayView message, QByteArrayView signature) {
    // Wrong sizes are rejected before OpenSSL sees them, and return false instead of throwing.
    if (publicKey.size() != kKeySize || signature.size() != kSignatureSize)
        return false;
    PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(publicKey),
                                            size_t(publicKey.size())));
    if (!key) {
        // Clearing the queue keeps this expected failure from becoming the reason of a later
        // fail().
        ERR_clear_error();
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
              EVP_DigestVerify(ctx.get(), bytes(signature), size_t(signature.size()),
                               bytes(message), size_t(message.size())) == 1;
    // The queue is cleared on both outcomes, since a failed verify leaves entries behind.
    ERR_clear_error();
    return ok;
}

X25519KeyPair::X25519KeyPair(PkeyPtr key) : _key(std::move(key)) {}

X25519KeyPair X25519KeyPair::generate() { return X25519KeyPair(generateKey(EVP_PKEY_X25519)); }

X25519KeyPair X25519KeyPair::fromPrivate(QByteArrayView privateKey) {
    requireKeySize(privateKey, "X25519 private key");
    return X25519KeyPair(crypto::privateKey(EVP_PKEY_X25519, privateKey));
}

QByteArray X25519KeyPair::privateKey() const { return rawKey(_key.get(), true); }
QByteArray X25519KeyPair::publicKey() const { return rawKey(_key.get(), false); }

QByteArray X25519KeyPair::agree(QByteArrayView peerPublicKey) const {
    requireKeySize(peerPublicKey, "X25519 public key");
    // OpenSSL rejects a malformed point here; a well-formed key then passes through init, set_peer
    // and derive.
    PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes(peerPublicKey),
                                             size_t(peerPublicKey.size())));
    if (!peer)
        fail("Invalid X25519 public key");
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(_key.get(), nullptr), EVP_PKEY_CTX_free);
    if (!ctx)
        fail("Key agreement failed");
    check(EVP_PKEY_derive_init(ctx.get()), "Key agreement failed");
    check(EVP_PKEY_derive_set_peer(ctx.get(), peer.get()), "Key agreement failed");
    QByteArray secret(kKeySize, Qt::Uninitialized);
    size_t len = kKeySize;
    check(EVP_PKEY_derive(ctx.get(), bytes(secret.data()), &len), "Key agreement failed");
    return secret;
}

// The key is copied so the object does not depend on the caller's buffer. The size check runs on
// the argument after the copy.
ChaChaPoly::ChaChaPoly(QByteArrayView key) : _key(key.toByteArray()), _ctx(EVP_CIPHER_CTX_new()) {
    requireKeySize(key, "ChaCha20-Poly1305 key");
    if (!_ctx)
        fail("Cipher setup failed");
}

ChaChaPoly::~ChaChaPoly() {
    EVP_CIPHER_CTX_free(_ctx);
    // The key copy is zeroed before its memory is released.
    _key.fill('\0');
}

void ChaChaPoly::sealInPlace(QByteArrayView nonce, char *data, qsizetype size, char *tag,
                             QByteArrayView aad) {
    if (nonce.size() != kNonceSize)
        throw CryptoException(QStringLiteral("Nonce must be 12 bytes"));
    // Reinitialising with key and nonce on each call is what lets the single context be reused.
    check(EVP_EncryptInit_ex(_ctx, EVP_chacha20_poly1305(), nullptr, bytes(_key), bytes(nonce)),
          "Encryption failed");
    int len = 0;
    // AAD is fed with a null output buffer, so it is authenticated but produces no bytes.
    if (!aad.isEmpty())
        check(EVP_EncryptUpdate(_ctx, nullptr, &len, bytes(aad), int(aad.size())),
              "Encryption failed");
    // ChaCha20 is a stream cipher: Update writes all size bytes, and Final adds none but completes
    // the tag.
    check(EVP_EncryptUpdate(_ctx, bytes(data), &len, bytes(data), int(size)), "Encryption failed");
    check(EVP_EncryptFinal_ex(_ctx, bytes(data) + len, &len), "Encryption failed");
    // The tag can be read only after Final.
    check(EVP_CIPHER_CTX_ctrl(_ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, tag), "Encryption failed");
}

QByteArray ChaChaPoly::seal(QByteArrayView nonce, QByteArrayView plaintext, QByteArrayView aad) {
    // A 5-byte plaintext gives 21 bytes: ciphertext at 0 to 4, tag at 5 to 20.
    QByteArray out(plaintext.size() + kTagSize, Qt::Uninitialized);
    std::copy(plaintext.begin(), plaintext.end(), out.data());
    sealInPlace(nonce, out.data(), plaintext.size(), out.data() + plaintext.size(), aad);
    return out;
}

void ChaChaPoly::openSplit(QByteArrayView nonce, QByteArrayView ciphertext, QByteArrayView tag,
                           qsizetype split, char *head, char *tail, QByteArrayView aad) {
    // Bad nonce or tag sizes report the same error as a tag mismatch.
    if (nonce.size() != kNonceSize || tag.size() != kTagSize)
        throw CryptoException(QStringLiteral("Authentication failed"));
    check(EVP_DecryptInit_ex(_ctx, EVP_chacha20_poly1305(), nullptr, bytes(_key), bytes(nonce)),
          "Decryption failed");
    int len = 0;
    if (!aad.isEmpty())
        check(EVP_DecryptUpdate(_ctx, nullptr, &len, bytes(aad), int(aad.size())),
              "Decryption failed");
    // The keystream carries on across the two updates. With 10 bytes and split 4, bytes 0 to 3 go
    // to head and 4 to 9 go to tail, the same as one call would produce.
    if (split > 0)
        check(EVP_DecryptUpdate(_ctx, bytes(head), &len, bytes(ciphertext), int(split)),
              "Decryption failed");
    if (ciphertext.size() > split)
        check(EVP_DecryptUpdate(_ctx, bytes(tail), &len, bytes(ciphertext) + split,
                                int(ciphertext.size() - split)),
              "Decryption failed");
    // The expected tag must be set before Final, which checks it.
    check(EVP_CIPHER_CTX_ctrl(_ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, const_cast<char *>(tag.data())),
          "Decryption failed");
    unsigned char scratch[16];
    // Final writes no plaintext for this cipher. head and tail already hold the unverified
    // decrypted bytes when the exception is thrown.
    if (EVP_DecryptFinal_ex(_ctx, scratch, &len) != 1) {
        ERR_clear_error();
        throw CryptoException(QStringLiteral("Authentication failed"));
    }
}

QByteArray ChaChaPoly::open(QByteArrayView nonce, QByteArrayView ciphertext, QByteArrayView tag,
                            QByteArrayView aad) {
    QByteArray out(ciphertext.size(), Qt::Uninitialized);
    // With split equal to the full size the tail branch never runs, so a null tail is never
    // written.
    openSplit(nonce, ciphertext, tag, ciphertext.size(), out.data(), nullptr, aad);
    return out;
}

} // namespace quorbel::crypto
