/*
 * Declares the node identity: its two key pairs, their derived public keys, the peer id and the
 * display name, plus helpers that turn keys into ids and fingerprints. Objects come only from the
 * static factories, because the constructor is private.
 */
#pragma once

#include "crypto.h"

#include <QByteArray>
#include <QString>

namespace quorbel {

QString hexEncode(QByteArrayView bytes);
QString idFromPublicKey(QByteArrayView publicKey);
QString fingerprint(const QString &peerId);

// The node's long-term keys and display name, kept in identity.json.
class Identity {
public:
    static Identity loadOrCreate(const QString &file, const QString &defaultName);
    static Identity generate(const QString &name);
    static Identity fromSeeds(QByteArrayView seed, QByteArrayView mseed, const QString &name);

    void save(const QString &file) const;

    QByteArray sign(QByteArrayView message) const { return signingKeyPair.sign(message); }
    static bool verify(QByteArrayView message, QByteArrayView signature, QByteArrayView publicKey);
    QByteArray mailboxSecret(QByteArrayView peerPublicKey) const;

    // Keep this declaration order: the constructor initialises publicKey, mailboxPublicKey and id
    // from fields declared earlier.
    crypto::Ed25519KeyPair signingKeyPair;
    QByteArray publicKey;
    crypto::X25519KeyPair mailboxKeyPair;
    QByteArray mailboxPublicKey;
    QString id;
    QString name;

private:
    Identity(crypto::Ed25519KeyPair signing, crypto::X25519KeyPair mailbox, QString name);
};

} // namespace quorbel
