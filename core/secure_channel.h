#pragma once

// The authenticated, encrypted message link between two nodes, over any Transport.

#include "async.h"
#include "crypto.h"
#include "errors.h"
#include "identity.h"
#include "json_util.h"
#include "protocol.h"
#include "transport.h"

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace quorbel {

class HandshakeException : public Error {
public:
    explicit HandshakeException(const QString &message)
        : Error(message, QStringLiteral("HandshakeException: ") + message) {}
};

// One received message: a JSON control message (kind 0) or a chunk (kind 1).
struct ChannelMessage {
    std::optional<Json> json;
    QString fid;
    QByteArray data;

    bool isChunk() const { return !json.has_value(); }
};

inline constexpr int kHelloTimeoutMs = 10'000;
inline constexpr int kFrameIdLength = 36;

class SecureChannel : public std::enable_shared_from_this<SecureChannel> {
public:
    // Runs the handshake over a fresh transport. On success the channel owns
    // the transport; on failure the transport is destroyed and a
    // HandshakeException carries the reason.
    static QCoro::Task<std::shared_ptr<SecureChannel>>
    handshake(std::unique_ptr<Transport> transport, Identity identity,
              std::optional<QString> ownAvatarHash, bool outgoing,
              std::optional<QString> expectedPeerId = std::nullopt,
              int helloTimeoutMs = kHelloTimeoutMs);

    ~SecureChannel();

    QCoro::Task<> sendJson(Json map);
    // Queues one frame of the given kind; completes once it has been written
    // out, after every frame queued before it.
    QCoro::Task<> _send(quint8 kind, QByteArray body);
    // A kind-1 frame: the 36-character transfer id followed by the data.
    QCoro::Task<> sendChunk(QString fid, QByteArray data);

    // The next message; nullopt when the link has ended. Throws on a bad
    // frame, which ends the channel for good. One reader at a time.
    QCoro::Task<std::optional<ChannelMessage>> next();

    void close();
    QString where() const { return transport->where(); }

    std::unique_ptr<Transport> transport;
    bool outgoing = false;
    QString peerId;
    QString peerName;
    std::optional<QByteArray> peerMailboxKey;
    std::optional<QString> peerAvatarHash;
    QString peerVersion;
    bool profileVerified = false;
    quint64 _sendCounter = 0;
    quint64 _receiveCounter = 0;
    qint64 lastReceived = 0; // monotonic milliseconds
    bool closed = false;

    static QByteArray _nonce(quint64 counter);
    static int _compareBytes(QByteArrayView a, QByteArrayView b);
    static QByteArray _profileBytes(const std::optional<QString> &avatarHash, QByteArrayView eph,
                                    QByteArrayView mailboxKey, const QString &name);

private:
    SecureChannel(std::unique_ptr<Transport> transport, FrameDecoder decoder, QByteArray sendKey,
                  QByteArray receiveKey);
    // Reads the next frame payload from the transport; nullopt at end of input.
    static QCoro::Task<std::optional<QByteArrayView>> readFrame(Transport &transport,
                                                                FrameDecoder &decoder);
    ChannelMessage _decrypt(QByteArrayView payload);

    FrameDecoder _decoder;
    crypto::ChaChaPoly _sendKey;
    crypto::ChaChaPoly _receiveKey;
    SerialChain _sendChain;
    bool _failed = false;
};

} // namespace quorbel
