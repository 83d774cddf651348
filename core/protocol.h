#pragma once

// The shared vocabulary of the wire: frames, JSON control messages, ids,
// display-name cleaning and tunnel interface names.

#include "json_util.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QRegularExpression>
#include <QString>

#include <optional>

namespace quorbel {

inline constexpr quint32 kMaxFramePayload = 1048576;
inline constexpr int kMaxDisplayName = 60;

QByteArray encodeFrame(QByteArrayView payload);

// Splits a stream of byte chunks into frame payloads. Feed chunks with
// `feed`, then take payloads with `next` until it returns nullopt. A returned
// view stays valid until the next call to `feed`; copy it to keep it longer.
class FrameDecoder {
public:
    void feed(QByteArray chunk);
    // Throws FormatException "Frame too large: N bytes" on an oversized length.
    std::optional<QByteArrayView> next();
    // Bytes of an incomplete frame waiting for more input.
    qsizetype pendingBytes() const { return _buffer.size() - _pos; }

private:
    QByteArray _buffer;
    qsizetype _pos = 0;
};

QByteArray encodeJson(const Json &map);
// Strict UTF-8, and the top level must be an object ("Expected a JSON object").
Json decodeJson(QByteArrayView bytes);

bool isPeerId(const Json &value);
bool isPeerId(const QString &value);
bool isUuid(const Json &value);
bool isUuid(const QString &value);
bool isGroupConversation(const QString &id);

QString cleanDisplayName(const Json &value);
QString cleanDisplayName(const QString &value);

// Tunnel interfaces: multicast still goes through them, broadcast and mDNS do not.
const QRegularExpression &tunnelInterface();
bool isTunnelInterface(const QString &name);

QString newUuid();

} // namespace quorbel
