// The crypto wrapper against the published test vectors it relies on.

#include "crypto.h"
#include "errors.h"

#include <QtTest>

using namespace quorbel;
using namespace quorbel::crypto;

namespace {
// Runs the crypto wrapper's Ed25519 signing, X25519 agreement, HKDF, ChaCha20-Poly1305, SHA-256,
// PBKDF2 and random-byte calls against fixed published vectors, one Qt test slot each. Each
// data-driven slot pairs a *_data function with a body: the data function adds typed columns and
// named rows, and the body fetches them with QFETCH, so it runs once per row. This helper turns
// each hex vector literal into raw bytes. Cases that must fail either expect a false return from
// verification or a CryptoException from the wrapper.
QByteArray hex(const char *text) { return QByteArray::fromHex(text); }
} // namespace

class TestCrypto : public QObject {
    Q_OBJECT

private slots:
    // RFC 8032 section 7.1, tests 1 to 3.
    void ed25519_data() {
        // The column names and types here must match the QFETCH lines in ed25519, or the row fails
        // at run time.
        QTest::addColumn<QByteArray>("seed");
        QTest::addColumn<QByteArray>("pub");
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QByteArray>("signature");
        // Each row gives seed, public key, message and signature in that order. The empty-message
        // row shows that signing zero bytes still yields a full 64-byte signature.
        QTest::newRow("empty message")
            << hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")
            << hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")
            << QByteArray()
            << hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a3"
                   "3bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
        QTest::newRow("one byte")
            << hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb")
            << hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c") << hex("72")
            << hex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15"
                   "996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
        QTest::newRow("two bytes")
            << hex("c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7")
            << hex("fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025")
            << hex("af82")
            << hex("6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16"
                   "f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a");
    }

    void ed25519() {
        QFETCH(QByteArray, seed);
        QFETCH(QByteArray, pub);
        QFETCH(QByteArray, message);
        QFETCH(QByteArray, signature);
        // The key pair is derived from the 32-byte seed alone. It must reproduce the published
        // public key, and seed() must hand back the same bytes it was given.
        const auto key = Ed25519KeyPair::fromSeed(seed);
        QCOMPARE(key.publicKey(), pub);
        QCOMPARE(key.seed(), seed);
        // Ed25519 signing is deterministic, so the signature is compared byte for byte instead of
        // only being verified.
        QCOMPARE(key.sign(message), signature);
        QVERIFY(ed25519Verify(pub, message, signature));

        // Flipping the low bit of byte 10 keeps the length valid, so the rejection must come from
        // the signature check itself.
        QByteArray flipped = signature;
        flipped[10] = char(flipped[10] ^ 1);
        QVERIFY(!ed25519Verify(pub, message, flipped));
        // Each of these must make verification return false rather than throw: an extra message
        // byte, a 31-byte key and a 63-byte signature.
        QVERIFY(!ed25519Verify(pub, message + "x", signature));
        QVERIFY(!ed25519Verify(pub.left(31), message, signature));
        QVERIFY(!ed25519Verify(pub, message, signature.left(63)));
    }

    // RFC 7748 sections 5.2 (first vector) and 6.1.
    void x25519() {
        // These are the two parties from the RFC 7748 Diffie-Hellman section. Each public key must
        // match the vector, and agree must reach the same shared secret in both directions.
        const auto alice = X25519KeyPair::fromPrivate(
            hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
        const auto bob = X25519KeyPair::fromPrivate(
            hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
        QCOMPARE(alice.publicKey(),
                 hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
        QCOMPARE(bob.publicKey(),
                 hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
        const QByteArray shared =
            hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
        QCOMPARE(alice.agree(bob.publicKey()), shared);
        QCOMPARE(bob.agree(alice.publicKey()), shared);

        // This is the single scalar-multiplication vector. agree is handed an arbitrary
        // u-coordinate that was not made by this wrapper, so the raw function is checked directly.
        const auto scalar = X25519KeyPair::fromPrivate(
            hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"));
        QCOMPARE(scalar.agree(hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c")),
                 hex("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"));
    }

    void x25519RejectsBadPeerKeys() {
        const auto key = X25519KeyPair::generate();
        // A 31-byte peer key is one byte short of an X25519 public key and must throw.
        QVERIFY_THROWS_EXCEPTION(CryptoException, key.agree(QByteArray(31, 'a')));
        // The all-zero point gives an all-zero secret, which must never be used.
        QVERIFY_THROWS_EXCEPTION(CryptoException, key.agree(QByteArray(32, '\0')));
    }

    // RFC 5869 appendix A, test cases 1 and 3.
    void hkdf_data() {
        QTest::addColumn<QByteArray>("ikm");
        QTest::addColumn<QByteArray>("salt");
        QTest::addColumn<QByteArray>("info");
        QTest::addColumn<QByteArray>("okm");
        // Test case 1 uses 22 bytes of 0x0b as input key material with a 13-byte salt and a
        // 10-byte info.
        QTest::newRow("basic") << QByteArray(22, 0x0b) << hex("000102030405060708090a0b0c")
                               << hex("f0f1f2f3f4f5f6f7f8f9")
                               << hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4"
                                      "c5bf34007208d5b887185865");
        // Test case 3 passes empty salt and empty info. The wrapper must accept both empty arrays
        // and produce the published output.
        QTest::newRow("empty salt and info")
            << QByteArray(22, 0x0b) << QByteArray() << QByteArray()
            << hex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b6"
                   "1a96c8");
    }

    void hkdf() {
        QFETCH(QByteArray, ikm);
        QFETCH(QByteArray, salt);
        QFETCH(QByteArray, info);
        QFETCH(QByteArray, okm);
        // The requested length is taken from the expected output, 42 bytes in both rows, so the
        // length of the result is checked as well.
        QCOMPARE(hkdfSha256(ikm, salt, info, int(okm.size())), okm);
    }

    // RFC 8439 section 2.8.2.
    void chachaPoly() {
        const QByteArray key =
            hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
        const QByteArray nonce = hex("070000004041424344454647");
        const QByteArray aad = hex("50515253c0c1c2c3c4c5c6c7");
        const QByteArray plaintext =
            "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
            "future, sunscreen would be it.";
        const QByteArray ciphertext =
            hex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca96712"
                "82fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58"
                "fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116");
        const QByteArray tag = hex("1ae10b594f09e26a7e902ecbd0600691");

        // One cipher object serves seal, open and every split open below, so no result may depend
        // on earlier calls.
        ChaChaPoly cipher(key);
        // seal returns the ciphertext with the 16-byte tag appended, while open takes the tag as a
        // separate argument.
        QCOMPARE(cipher.seal(nonce, plaintext, aad), ciphertext + tag);
        QCOMPARE(cipher.open(nonce, ciphertext, tag, aad), plaintext);

        // Split decryption gives the same bytes wherever the split falls.
        for (qsizetype split : {qsizetype(0), qsizetype(1), qsizetype(37), ciphertext.size()}) {
            // A split of 0 or of the full length leaves one buffer empty, and 37 falls inside the
            // first 64-byte ChaCha block. Each buffer is sized to exactly the byte count openSplit
            // writes into it.
            QByteArray head(split, '\0'), tail(ciphertext.size() - split, '\0');
            // openSplit writes the first split bytes of plaintext into head and the rest into
            // tail.
            cipher.openSplit(nonce, ciphertext, tag, split, head.data(), tail.data(), aad);
            QCOMPARE(head + tail, plaintext);
        }

        QByteArray badTag = tag;
        // Each of three changes must fail authentication and throw: the top bit of the first tag
        // byte, an empty AAD, or a different last nonce byte.
        badTag[0] = char(badTag[0] ^ 0x80);
        QVERIFY_THROWS_EXCEPTION(CryptoException, cipher.open(nonce, ciphertext, badTag, aad));
        QVERIFY_THROWS_EXCEPTION(CryptoException, cipher.open(nonce, ciphertext, tag, QByteArray()));
        QVERIFY_THROWS_EXCEPTION(CryptoException,
                                 cipher.open(hex("070000004041424344454648"), ciphertext, tag, aad));
    }

    void sha256AndStreaming() {
        QCOMPARE(sha256("abc"),
                 hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
        // Feeding "a" and then "bc" in two add calls must give the same digest as hashing "abc" in
        // one call.
        Sha256 streaming;
        streaming.add("a");
        streaming.add("bc");
        QCOMPARE(streaming.finish(), sha256("abc"));
    }

    // RFC 7914 section 11, first PBKDF2-HMAC-SHA256 vector.
    void pbkdf2() {
        // A single iteration with a 64-byte output needs two 32-byte PBKDF2 blocks, so the second
        // block's derivation is exercised too.
        QCOMPARE(pbkdf2Sha256("passwd", "salt", 1, 64),
                 hex("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179"
                     "b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"));
    }

    void randomBytesDiffer() {
        const QByteArray a = randomBytes(32), b = randomBytes(32);
        QCOMPARE(a.size(), 32);
        // Two independent 32-byte draws collide with chance 2^-256, so equal values mean the
        // source is not producing fresh bytes.
        QVERIFY(a != b);
    }
};

// QTEST_GUILESS_MAIN supplies a main that runs these slots without a GUI application. The moc
// include below is needed because the Q_OBJECT class is declared in this .cpp.
QTEST_GUILESS_MAIN(TestCrypto)
#include "test_crypto.moc"
