/*
 * Builds and stores a node identity, which is an Ed25519 signing key pair, an X25519 mailbox key
 * pair and a display name. Every path (generate, fromSeeds and loadOrCreate) ends in the private
 * constructor, which derives both public keys and the peer id from the key pairs. loadOrCreate
 * reads the JSON that save writes. A file without a mailbox seed gets a fresh one and is written
 * back.
 */
#include "identity.h"

#include "errors.h"
#include "fs_util.h"
#include "json_util.h"

#include <QFile>

namespace quorbel {

QString hexEncode(QByteArrayView bytes) { return QString::fromLatin1(bytes.toByteArray().toHex()); }

QString idFromPublicKey(QByteArrayView publicKey) {
    // The id is the first 20 bytes of the SHA-256 of the signing public key, written as 40
    // lower-case hex characters.
    return hexEncode(crypto::sha256(publicKey).left(20));
}

QString fingerprint(const QString &peerId) {
    // Takes the first 12 characters, upper-cased, in three blocks of four, so an id starting
    // "0a1b2c3d4e5f" gives "0A1B-2C3D-4E5F". A shorter id gives short or empty blocks.
    const QString head = peerId.left(12).toUpper();
    return head.left(4) + u'-' + head.mid(4, 4) + u'-' + head.mid(8, 4);
}

Identity::Identity(crypto::Ed25519KeyPair signing, crypto::X25519KeyPair mailbox, QString name)
    : signingKeyPair(std::move(signing)), publicKey(signingKeyPair.publicKey()),
      mailboxKeyPair(std::move(mailbox)), mailboxPublicKey(mailboxKeyPair.publicKey()),
      id(idFromPublicKey(publicKey)), name(std::move(name)) {}

Identity Identity::generate(const QString &name) {
    return Identity(crypto::Ed25519KeyPair::generate(), crypto::X25519KeyPair::generate(), name);
}

Identity Identity::fromSeeds(QByteArrayView seed, QByteArrayView mseed, const QString &name) {
    return Identity(crypto::Ed25519KeyPair::fromSeed(seed),
                    crypto::X25519KeyPair::fromPrivate(mseed), name);
}

Identity Identity::loadOrCreate(const QString &file, const QString &defaultName) {
    if (!QFile::exists(file)) {
        Identity identity = generate(defaultName);
        identity.save(file);
        return identity;
    }
    const QByteArray raw = readFile(file);
    Json j;
    try {
        // JSON library errors are rethrown as FormatException, which is the error type that the
        // accessors below also throw.
        j = Json::parse(raw.begin(), raw.end());
    } catch (const Json::exception &e) {
        throw FormatException(QString::fromUtf8(e.what()));
    }
    if (!j.is_object())
        throw FormatException(QStringLiteral("Expected a JSON object"));
    const QByteArray seed = base64Decode(requireString(j, "seed"));
    // An older file without "mseed" still loads. A new mailbox key is generated for it and saved
    // below, so the next load finds the same key.
    const std::optional<QString> mseedText = optionalString(j, "mseed");
    const QByteArray mseed = mseedText ? base64Decode(*mseedText)
                                       : crypto::X25519KeyPair::generate().privateKey();
    const QString name = requireString(j, "name");
    Identity identity = fromSeeds(seed, mseed, name);
    if (!mseedText)
        identity.save(file);
    return identity;
}

void Identity::save(const QString &file) const {
    Json j = Json::object();
    j["seed"] = base64Encode(signingKeyPair.seed());
    j["mseed"] = base64Encode(mailboxKeyPair.privateKey());
    j["name"] = toStd(name);
    // The file is one JSON line ending in a newline. The keys stay in the order seed, mseed, name,
    // because Json keeps insertion order.
    writeFileAtomic(file, QByteArray::fromStdString(j.dump()) + '\n', true);
}

bool Identity::verify(QByteArrayView message, QByteArrayView signature,
                      QByteArrayView publicKey) {
    return crypto::ed25519Verify(publicKey, message, signature);
}

QByteArray Identity::mailboxSecret(QByteArrayView peerPublicKey) const {
    return mailboxKeyPair.agree(peerPublicKey);
}

} // namespace quorbel
