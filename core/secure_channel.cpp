/*
 * Runs an authenticated key exchange over a Transport, then carries encrypted frames in both
 * directions. handshake sends a signed hello carrying a fresh X25519 key, reads and checks the
 * peer's hello, derives one key per direction, and only then builds the channel. Every later frame
 * is sealed under a per-direction counter used as the nonce, so both sides must handle frames
 * strictly in order: sends are serialised through _sendChain, and reads share one decoder. A
 * failed read marks the channel failed, and close or destruction destroys the transport.
 */
#include "secure_channel.h"

#include "clock.h"
#include "version.h"

#include <QTimer>
#include <QtEndian>

namespace quorbel {

namespace {

// Each signature prepends its own label, so one made for the hello cannot verify as a mailbox or
// profile signature.
const QByteArray kHelloLabel = QByteArrayLiteral("quorbel-hello-v1");
const QByteArray kMailboxLabel = QByteArrayLiteral("quorbel-mailbox-v1");
const QByteArray kProfileLabel = QByteArrayLiteral("quorbel-hello-profile-v1");
const QByteArray kKeyLabel = QByteArrayLiteral("quorbel-v1");

constexpr int kTag = crypto::kTagSize;

QByteArray decodeKeyField(const Json &hello, const char *key) {
    return base64Decode(requireString(hello, key));
}

} // namespace

// The counter is written big-endian from byte 4 and the leading bytes stay zero; each key's
// counter only increments, so every frame under one key gets a distinct nonce.
QByteArray SecureChannel::_nonce(quint64 counter) {
    QByteArray nonce(crypto::kNonceSize, '\0');
    qToBigEndian(counter, nonce.data() + 4);
    return nonce;
}

// Unsigned lexicographic order in which a prefix sorts first; handshake uses it so that both peers
// order the two ephemeral keys identically.
int SecureChannel::_compareBytes(QByteArrayView a, QByteArrayView b) {
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        const auto x = quint8(a[i]), y = quint8(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Newline-separated label, name and avatar hash (empty when absent), then the mailbox key and the
// ephemeral key, which binds the profile to this connection's ephemeral key.
QByteArray SecureChannel::_profileBytes(const std::optional<QString> &avatarHash,
                                        QByteArrayView eph, QByteArrayView mailboxKey,
                                        const QString &name) {
    QByteArray out = kProfileLabel;
    out += '\n';
    out += name.toUtf8();
    out += '\n';
    out += avatarHash.value_or(QString()).toUtf8();
    out += '\n';
    out += mailboxKey;
    out += eph;
    return out;
}

SecureChannel::SecureChannel(std::unique_ptr<Transport> t, FrameDecoder decoder,
                             QByteArray sendKey, QByteArray receiveKey)
    : transport(std::move(t)), lastReceived(clock().monotonic()), _decoder(std::move(decoder)),
      _sendKey(sendKey), _receiveKey(receiveKey) {
    // Clears the local key copies once the members have been built from them.
    sendKey.fill('\0');
    receiveKey.fill('\0');
}

SecureChannel::~SecureChannel() {
    // close already destroyed the transport, so here it is destroyed only for channels never
    // closed.
    if (!closed)
        transport->destroy();
}

// Loops until the decoder yields a whole payload, feeding it chunks; the view points into the
// decoder's buffer.
QCoro::Task<std::optional<QByteArrayView>> SecureChannel::readFrame(Transport &transport,
                                                                    FrameDecoder &decoder) {
    while (true) {
        if (auto frame = decoder.next())
            co_return frame;
        std::optional<QByteArray> chunk = co_await transport.read();
        if (!chunk)
            co_return std::nullopt; // an incomplete frame at the end is dropped
        decoder.feed(std::move(*chunk));
    }
}

QCoro::Task<std::shared_ptr<SecureChannel>>
SecureChannel::handshake(std::unique_ptr<Transport> transport, Identity identity,
                         std::optional<QString> ownAvatarHash, bool outgoing,
                         std::optional<QString> expectedPeerId, int helloTimeoutMs) {
    try {
        FrameDecoder decoder;
        const auto eph = crypto::X25519KeyPair::generate();
        const QByteArray ephPub = eph.publicKey();

        Json hello = Json::object();
        hello["t"] = "hello";
        hello["app"] = "quorbel";
        hello["v"] = 1;
        hello["name"] = toStd(identity.name);
        hello["pub"] = base64Encode(identity.publicKey);
        hello["eph"] = base64Encode(ephPub);
        hello["sig"] = base64Encode(identity.sign(kHelloLabel + ephPub));
        if (ownAvatarHash)
            hello["av"] = toStd(*ownAvatarHash);
        hello["ver"] = kProgramVersion;
        hello["mbox"] = base64Encode(identity.mailboxPublicKey);
        hello["msig"] = base64Encode(identity.sign(kMailboxLabel + identity.mailboxPublicKey));
        hello["psig"] = base64Encode(identity.sign(
            _profileBytes(ownAvatarHash, ephPub, identity.mailboxPublicKey, identity.name)));

        // The limit covers sending ours too: a peer that never reads would
        // otherwise hold the flush open for ever.
        bool timedOut = false;
        // Destroying the transport on expiry ends a stalled flush or read; timedOut then turns the
        // failure or empty read into a TimeoutException.
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, [&] {
            timedOut = true;
            transport->destroy();
        });
        limit.start(helloTimeoutMs);
        auto timeoutError = [&] {
            return TimeoutException(
                QStringLiteral("No hello from the peer within %1 seconds").arg(helloTimeoutMs / 1000.0));
        };

        // Each side sends its hello before reading the peer's, so neither has to wait for the
        // other to go first.
        transport->add(encodeFrame(encodeJson(hello)));
        try {
            co_await transport->flush();
        } catch (const IoException &) {
            if (timedOut)
                throw timeoutError();
            throw;
        }
        std::optional<QByteArrayView> frame = co_await readFrame(*transport, decoder);
        // Checked before frame, so a read ended by the timer reports the timeout rather than a
        // closed connection.
        if (timedOut)
            throw timeoutError();
        limit.stop();
        if (!frame)
            throw HandshakeException(QStringLiteral("Connection closed during handshake"));

        const Json peer = decodeJson(*frame);
        const auto t = stringIf(peer, "t");
        const auto app = stringIf(peer, "app");
        if (t != QStringLiteral("hello") || app != QStringLiteral("quorbel"))
            throw HandshakeException(QStringLiteral("Not a Quorbel peer"));
        const Json version = peer.contains("v") ? peer["v"] : Json(nullptr);
        // Only a numeric 1 passes; a string "1" or a version 2 is rejected.
        if (!(version.is_number() && version == 1))
            throw HandshakeException(QStringLiteral("Unsupported protocol version ") +
                                     describeJson(version));

        const QByteArray pub = decodeKeyField(peer, "pub");
        const QByteArray peerEph = decodeKeyField(peer, "eph");
        const QByteArray sig = decodeKeyField(peer, "sig");
        if (pub.size() != crypto::kKeySize || peerEph.size() != crypto::kKeySize)
            throw HandshakeException(QStringLiteral("Malformed keys"));

        const QString peerId = idFromPublicKey(pub);
        if (expectedPeerId && *expectedPeerId != peerId)
            throw HandshakeException(QStringLiteral("Peer identity mismatch"));
        if (peerId == identity.id)
            throw HandshakeException(QStringLiteral("Connected to self"));
        if (!Identity::verify(kHelloLabel + peerEph, sig, pub))
            throw HandshakeException(QStringLiteral("Bad handshake signature"));

        QByteArray shared = eph.agree(peerEph);
        // Both sides sort the ephemeral keys the same way, so they derive the same 64 bytes. The
        // lower side sends with the first 32 and receives with the second, the higher side the
        // reverse, giving each direction its own key.
        const bool weAreLow = _compareBytes(ephPub, peerEph) < 0;
        const QByteArray &low = weAreLow ? ephPub : peerEph;
        const QByteArray &high = weAreLow ? peerEph : ephPub;
        const QByteArray &lowPub = weAreLow ? identity.publicKey : pub;
        const QByteArray &highPub = weAreLow ? pub : identity.publicKey;
        QByteArray keys = crypto::hkdfSha256(shared, kKeyLabel, low + high + lowPub + highPub, 64);
        shared.fill('\0');
        QByteArray k1 = keys.left(32), k2 = keys.mid(32);
        keys.fill('\0');

        // A missing, malformed or badly signed mailbox key leaves mailboxKey empty but does not
        // fail the handshake.
        std::optional<QByteArray> mailboxKey;
        const auto mbox = stringIf(peer, "mbox");
        const auto msig = stringIf(peer, "msig");
        if (mbox && msig) {
            try {
                const QByteArray key = base64Decode(*mbox);
                if (key.size() == crypto::kKeySize &&
                    Identity::verify(kMailboxLabel + key, base64Decode(*msig), pub))
                    mailboxKey = key;
            } catch (const FormatException &) {
                // a bad mailbox key only costs the peer its mailbox
            }
        }

        const QString rawName = stringIf(peer, "name").value_or(QString());
        const auto avatarHash = stringIf(peer, "av");
        bool profileVerified = false;
        // The mailbox key is part of the signed bytes, so the profile can be verified only once
        // that key is accepted. The raw name is used because that is what the peer signed.
        if (const auto psig = stringIf(peer, "psig"); psig && mailboxKey) {
            try {
                profileVerified = Identity::verify(
                    _profileBytes(avatarHash, peerEph, *mailboxKey, rawName), base64Decode(*psig),
                    pub);
            } catch (const FormatException &) {
                profileVerified = false;
            }
        }
        // A name that is missing, not a string or empty after cleaning falls back to the peer id's
        // fingerprint.
        QString name = cleanDisplayName(peer.contains("name") ? peer["name"] : Json());
        if (name.isEmpty())
            name = fingerprint(peerId);

        auto channel = std::shared_ptr<SecureChannel>(new SecureChannel(
            std::move(transport), std::move(decoder), weAreLow ? k1 : k2, weAreLow ? k2 : k1));
        k1.fill('\0');
        k2.fill('\0');
        channel->outgoing = outgoing;
        channel->peerId = peerId;
        channel->peerName = name;
        channel->peerMailboxKey = mailboxKey;
        channel->peerAvatarHash = avatarHash;
        channel->peerVersion = cleanDisplayName(peer.contains("ver") ? peer["ver"] : Json());
        channel->profileVerified = profileVerified;
        co_return channel;
    } catch (const HandshakeException &) {
        if (transport)
            transport->destroy();
        throw;
    } catch (const std::exception &e) {
        if (transport)
            transport->destroy();
        throw HandshakeException(errorText(e));
    }
}

QCoro::Task<> SecureChannel::sendJson(Json map) { return _send(0, encodeJson(map)); }

QCoro::Task<> SecureChannel::_send(quint8 kind, QByteArray body) {
    // Frame layout: length, kind byte, body, tag. The plaintext is built in
    // place and encrypted there, so the body is copied exactly once.
    const qsizetype plainSize = 1 + body.size();
    QByteArray frame(4 + plainSize + kTag, Qt::Uninitialized);
    // The length covers kind byte, body and tag, e.g. a 10-byte body gives 1 + 10 + kTag.
    qToBigEndian(quint32(plainSize + kTag), frame.data());
    frame[4] = char(kind);
    std::copy(body.cbegin(), body.cend(), frame.data() + 5);
    body.clear();
    // Encryption happens inside the chain rather than here, so counters are taken in the order
    // frames reach the transport, even with several sends pending.
    return _sendChain.run(
        [self = shared_from_this(), frame = std::move(frame), plainSize]() mutable
        -> QCoro::Task<> {
            // A channel closed while this send waited in the chain fails here without writing.
            if (self->closed)
                throw IoException(QStringLiteral("Channel closed"));
            const quint64 counter = self->_sendCounter++;
            self->_sendKey.sealInPlace(_nonce(counter), frame.data() + 4, plainSize,
                                       frame.data() + 4 + plainSize);
            self->transport->add(std::move(frame));
            co_await self->transport->flush();
        });
}

QCoro::Task<> SecureChannel::sendChunk(QString fid, QByteArray data) {
    QByteArray body;
    body.reserve(kFrameIdLength + data.size());
    // The receiver reads exactly kFrameIdLength ASCII bytes after the kind byte, so fid must be
    // that many ASCII characters.
    body.append(fid.toLatin1());
    body.append(data);
    return _send(1, std::move(body));
}

QCoro::Task<std::optional<ChannelMessage>> SecureChannel::next() {
    auto self = shared_from_this();
    // After a failed read the decoder position and receive counter may be out of step with the
    // peer, so every later call fails at once.
    if (_failed)
        throw IoException(QStringLiteral("Channel closed"));
    try {
        std::optional<QByteArrayView> frame = co_await readFrame(*transport, _decoder);
        if (!frame)
            co_return std::nullopt;
        co_return _decrypt(*frame);
    } catch (...) {
        _failed = true;
        throw;
    }
}

ChannelMessage SecureChannel::_decrypt(QByteArrayView payload) {
    lastReceived = clock().monotonic();
    if (payload.size() < 1 + kTag)
        throw FormatException(QStringLiteral("Short frame"));
    // The counter advances before opening, so a frame that fails still uses up its nonce; next
    // then marks the channel failed.
    const quint64 counter = _receiveCounter++;
    const QByteArrayView cipher = payload.first(payload.size() - kTag);
    const QByteArrayView tag = payload.last(kTag);

    // Kind byte and transfer id go to a small buffer, a chunk's data straight
    // into its own array, so the data is not copied again after decryption.
    constexpr qsizetype kHead = 1 + kFrameIdLength;
    char head[kHead];
    const qsizetype headSize = std::min(cipher.size(), kHead);
    QByteArray rest(cipher.size() - headSize, Qt::Uninitialized);
    _receiveKey.openSplit(_nonce(counter), cipher, tag, headSize, head, rest.data());

    const quint8 kind = quint8(head[0]);
    ChannelMessage message;
    if (kind == 0) {
        QByteArray json(head + 1, headSize - 1);
        json.append(rest);
        message.json = decodeJson(json);
    } else if (kind == 1) {
        if (cipher.size() < kHead)
            throw FormatException(QStringLiteral("Short chunk"));
        // Bytes above 0x7F are rejected, so the Latin-1 decoding yields an ASCII id.
        for (qsizetype i = 1; i < kHead; ++i)
            if (quint8(head[i]) > 0x7F)
                throw FormatException(QStringLiteral("Chunk id is not ASCII"));
        message.fid = QString::fromLatin1(head + 1, kFrameIdLength);
        message.data = std::move(rest);
    } else {
        throw FormatException(QStringLiteral("Unknown frame kind %1").arg(kind));
    }
    return message;
}

void SecureChannel::close() {
    // Repeated calls do nothing; the closed flag also makes queued sends fail and keeps the
    // destructor from destroying the transport again.
    if (closed)
        return;
    closed = true;
    transport->destroy();
}

} // namespace quorbel
