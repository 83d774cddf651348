/*
 * Implements the wire framing, JSON encoding and format checks. Each frame is a 4-byte big-endian
 * length followed by that many payload bytes. FrameDecoder keeps the unread bytes of past chunks
 * plus a read offset, so payloads come back as views into its buffer. Id checks accept only
 * lowercase hexadecimal, and display names lose control characters and are capped in length.
 */
#include "protocol.h"

#include "errors.h"

#include <QUuid>
#include <QtEndian>

namespace quorbel {

QByteArray encodeFrame(QByteArrayView payload) {
    QByteArray out(4 + payload.size(), Qt::Uninitialized);
    qToBigEndian(quint32(payload.size()), out.data());
    std::copy(payload.begin(), payload.end(), out.data() + 4);
    return out;
}

void FrameDecoder::feed(QByteArray chunk) {
    // When everything buffered has been consumed the chunk replaces the buffer outright; otherwise
    // the unread tail is copied in front of it. Either way the buffer is replaced, so views from
    // next stop being valid.
    if (_pos >= _buffer.size()) {
        _buffer = std::move(chunk);
    } else {
        QByteArray joined;
        joined.reserve(_buffer.size() - _pos + chunk.size());
        joined.append(QByteArrayView(_buffer).sliced(_pos));
        joined.append(chunk);
        _buffer = std::move(joined);
    }
    _pos = 0;
}

std::optional<QByteArrayView> FrameDecoder::next() {
    const qsizetype left = _buffer.size() - _pos;
    if (left < 4)
        return std::nullopt;
    const quint32 length = qFromBigEndian<quint32>(_buffer.constData() + _pos);
    // The limit is checked as soon as the 4 header bytes arrive, so an oversized length is
    // rejected before any of its body is buffered.
    if (length > kMaxFramePayload)
        throw FormatException(QStringLiteral("Frame too large: %1 bytes").arg(length));
    if (left - 4 < qsizetype(length))
        return std::nullopt;
    QByteArrayView payload(_buffer.constData() + _pos + 4, qsizetype(length));
    _pos += 4 + qsizetype(length);
    return payload;
}

QByteArray encodeJson(const Json &map) {
    // The strict handler makes dump throw on strings that are not valid UTF-8 instead of replacing
    // their bytes.
    return QByteArray::fromStdString(map.dump(-1, ' ', false, Json::error_handler_t::strict));
}

Json decodeJson(QByteArrayView bytes) {
    Json value;
    try {
        value = Json::parse(bytes.begin(), bytes.end());
    } catch (const Json::exception &e) {
        throw FormatException(QString::fromUtf8(e.what()));
    }
    if (!value.is_object())
        throw FormatException(QStringLiteral("Expected a JSON object"));
    return value;
}

namespace {
bool allHex(const QString &v, qsizetype from, qsizetype to) {
    for (qsizetype i = from; i < to; ++i) {
        const QChar c = v[i];
        // Uppercase hex digits fail, so ids must be lowercase.
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}
} // namespace

bool isPeerId(const QString &v) { return v.size() == 40 && allHex(v, 0, 40); }

bool isPeerId(const Json &value) {
    return value.is_string() && isPeerId(toQString(value.get_ref<const std::string &>()));
}

bool isUuid(const QString &v) {
    if (v.size() != 36)
        return false;
    // Requires the 8-4-4-4-12 layout, with dashes at 8, 13, 18 and 23.
    for (int dash : {8, 13, 18, 23})
        if (v[dash] != u'-')
            return false;
    return allHex(v, 0, 8) && allHex(v, 9, 13) && allHex(v, 14, 18) && allHex(v, 19, 23) &&
           allHex(v, 24, 36);
}

bool isUuid(const Json &value) {
    return value.is_string() && isUuid(toQString(value.get_ref<const std::string &>()));
}

bool isGroupConversation(const QString &id) { return id.startsWith(QLatin1String("g_")); }

QString cleanDisplayName(const QString &value) {
    QString s = value;
    // C0 controls and DEL become spaces before trimming, so a name made only of such characters
    // comes back empty.
    for (QChar &c : s)
        if (c.unicode() <= 0x1F || c.unicode() == 0x7F)
            c = u' ';
    s = s.trimmed();
    if (s.size() > kMaxDisplayName) {
        s.truncate(kMaxDisplayName);
        // Never leave half of a surrogate pair at the cut.
        if (s.back().isHighSurrogate())
            s.chop(1);
    }
    return s;
}

QString cleanDisplayName(const Json &value) {
    if (!value.is_string())
        return {};
    return cleanDisplayName(toQString(value.get_ref<const std::string &>()));
}

const QRegularExpression &tunnelInterface() {
    static const QRegularExpression pattern(QStringLiteral("^(utun|tun|tap|ppp|ipsec|wg|gif|stf)"),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

bool isTunnelInterface(const QString &name) { return tunnelInterface().match(name).hasMatch(); }

QString newUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

} // namespace quorbel
