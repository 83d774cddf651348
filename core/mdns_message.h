#pragma once

// The DNS message codec of the mDNS channel: a writer and a reader for the
// RFC 1035 layout, the two packets this node sends (the answer that publishes
// it, the question that looks for others) and the parser that collects the
// service instances a packet describes.

#include <QByteArray>
#include <QByteArrayView>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>
#include <vector>

namespace quorbel {

inline constexpr quint16 kDnsTypeA = 1;
inline constexpr quint16 kDnsTypePtr = 12;
inline constexpr quint16 kDnsTypeTxt = 16;
inline constexpr quint16 kDnsTypeSrv = 33;
inline constexpr quint16 kDnsTypeAny = 255;
inline constexpr quint16 kDnsClassIn = 1;
inline constexpr quint16 kDnsClassInFlush = 32769;
inline constexpr quint16 kDnsFlagResponse = 0x8000;
inline constexpr quint16 kDnsFlagsAnswer = 0x8400; // response, authoritative

inline constexpr quint32 kMdnsTtl = 120;
// A packet describing more service instances than this has the rest ignored.
inline constexpr int kMdnsMaxInstances = 16;
// TXT key/value pairs read from one TXT record at most.
inline constexpr int kMdnsMaxTxtPairs = 8;

// "_quorbel._tcp.local"
QString mdnsServiceName();
// peer id + "._quorbel._tcp.local"
QString mdnsInstanceName(const QString &peerId);
// peer id + ".local"
QString mdnsHostName(const QString &peerId);
// The peer id of a lower-case instance name, or nullopt when the name is not
// one of our instances.
std::optional<QString> mdnsPeerIdOf(const QString &name);

// Appends big-endian fields to a growing buffer.
class _MessageWriter {
public:
    void u8(quint8 value);
    void u16(quint16 value);
    void u32(quint32 value);
    void bytes(QByteArrayView data);
    // Labels split at ".", empty ones skipped, each as length byte + UTF-8;
    // a zero byte ends the name. Never compresses.
    void name(const QString &text);
    qsizetype size() const { return _buffer.size(); }
    QByteArray take() { return std::exchange(_buffer, {}); }

private:
    QByteArray _buffer;
};

// Reads fields of one packet from a position (the reader shares the packet's
// bytes). Every failure is a FormatException: "Truncated message",
// "Truncated name", "Name too long", "Name points forward".
class _MessageReader {
public:
    explicit _MessageReader(QByteArray packet) : _packet(std::move(packet)) {}

    quint8 u8();
    quint16 u16();
    quint32 u32();
    // A domain name with compression pointers followed (backwards only).
    // Afterwards the position is past the name's zero byte, or past the
    // first pointer when one was followed.
    QString name();

    qsizetype position() const { return _pos; }
    void seek(qsizetype pos) { _pos = pos; }
    qsizetype size() const { return _packet.size(); }

private:
    QByteArray _packet;
    qsizetype _pos = 0;
};

// What one received packet says about our service.
struct MdnsInstanceRecords {
    QString name; // the instance name, lower case
    std::optional<quint16> port;
    // TTL of the SRV record, or of the first PTR record when there was no SRV.
    std::optional<quint32> ttl;
    QMap<QString, QString> txt;
};

struct MdnsPacket {
    quint16 flags = 0;
    // A question for the service, type PTR or ANY.
    bool asksForService = false;
    // Instances in the order they were first named; at most kMdnsMaxInstances.
    std::vector<MdnsInstanceRecords> instances;

    bool isQuery() const { return (flags & kDnsFlagResponse) == 0; }
    bool names(const QString &instance) const;
};

// Throws FormatException on malformed input ("Record overruns", and the
// reader's errors).
MdnsPacket parseMdnsPacket(const QByteArray &packet);

struct MdnsSelf {
    QString id;
    quint16 port = 0;
    QString name;
    std::optional<QString> avatarHash;
    QString version;
    QList<QHostAddress> addresses;
};

// The TXT record data: "n=", "av=" and "ver=" strings, empty values and
// strings over 255 bytes left out; a single zero byte when nothing is left.
QByteArray mdnsTxtData(const QString &name, const std::optional<QString> &avatarHash,
                       const QString &version);
// PTR answer plus SRV, TXT and one A record per IPv4 address; TTL 0 says goodbye.
QByteArray mdnsAnswerPacket(const MdnsSelf &self, quint32 ttl);
// A PTR question for the service with our own PTR as the known answer.
QByteArray mdnsQuestionPacket(const QString &id);

} // namespace quorbel
