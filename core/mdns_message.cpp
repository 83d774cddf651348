/*
 * Encodes and decodes the DNS messages of the mDNS discovery channel. _MessageWriter writes
 * big-endian fields and uncompressed names, and mdnsAnswerPacket and mdnsQuestionPacket use it to
 * build this node's announcement and its service query. parseMdnsPacket reads a received packet
 * with _MessageReader. Questions only set asksForService. Records are grouped per instance name
 * through collect, and only names that carry a valid peer id are kept. After each record the
 * reader seeks to the record's declared end, so a record read partly, or not at all, cannot shift
 * the next one.
 */
#include "mdns_message.h"

#include "errors.h"
#include "protocol.h"

namespace quorbel {

namespace {

const QString &serviceSuffix() {
    static const QString suffix = QStringLiteral("._quorbel._tcp.local");
    return suffix;
}

[[noreturn]] void fail(const char *message) {
    throw FormatException(QString::fromLatin1(message));
}

constexpr int kMaxNameBytes = 255;
constexpr int kMaxLabels = 127;
constexpr int kMaxTxtString = 255;

} // namespace

QString mdnsServiceName() {
    return QStringLiteral("_quorbel._tcp.local");
}

QString mdnsInstanceName(const QString &peerId) {
    return peerId + serviceSuffix();
}

QString mdnsHostName(const QString &peerId) {
    return peerId + QStringLiteral(".local");
}

std::optional<QString> mdnsPeerIdOf(const QString &name) {
    if (!name.endsWith(serviceSuffix()))
        return std::nullopt;
    // Removes the suffix, so "<id>._quorbel._tcp.local" yields "<id>". The rest must still pass
    // isPeerId, so a bare suffix is refused.
    QString id = name.chopped(serviceSuffix().size());
    if (!isPeerId(id))
        return std::nullopt;
    return id;
}

void _MessageWriter::u8(quint8 value) {
    _buffer.append(char(value));
}

void _MessageWriter::u16(quint16 value) {
    u8(quint8(value >> 8));
    u8(quint8(value));
}

void _MessageWriter::u32(quint32 value) {
    u16(quint16(value >> 16));
    u16(quint16(value));
}

void _MessageWriter::bytes(QByteArrayView data) {
    _buffer.append(data);
}

void _MessageWriter::name(const QString &text) {
    for (const QString &label : text.split(u'.', Qt::SkipEmptyParts)) {
        const QByteArray utf8 = label.toUtf8();
        // Each label is written as its UTF-8 byte count followed by its bytes. For example, "a.b"
        // becomes 1 'a' 1 'b' 0.
        u8(quint8(utf8.size()));
        bytes(utf8);
    }
    u8(0);
}

quint8 _MessageReader::u8() {
    if (_pos >= _packet.size())
        fail("Truncated message");
    return quint8(_packet.at(_pos++));
}

quint16 _MessageReader::u16() {
    const quint16 high = u8();
    // The high byte is read first, matching the big-endian order the writer uses.
    return quint16((high << 8) | u8());
}

quint32 _MessageReader::u32() {
    const quint32 high = u16();
    return (high << 16) | u16();
}

QString _MessageReader::name() {
    QStringList labels;
    // Pointers are followed using a local cursor, so _pos changes only once the name ends.
    qsizetype pos = _pos;
    std::optional<qsizetype> resumeAt; // past the first pointer followed
    int total = 0;
    for (;;) {
        if (pos >= _packet.size())
            fail("Truncated name");
        const quint8 b = quint8(_packet.at(pos));
        if (b == 0) {
            // When a pointer was followed, the record continues two bytes past the first pointer,
            // not where the followed labels end.
            _pos = resumeAt.value_or(pos + 1);
            return labels.join(u'.');
        }
        // A byte below 192 is a label length. Each label adds its length plus one to the total,
        // which is limited to 255 bytes and 127 labels.
        if (b < 192) {
            total += b + 1;
            if (total > kMaxNameBytes || labels.size() + 1 > kMaxLabels)
                fail("Name too long");
            if (pos + 1 + b > _packet.size())
                fail("Truncated name");
            labels.append(QString::fromUtf8(QByteArrayView(_packet).sliced(pos + 1, b)));
            pos += 1 + b;
            continue;
        }
        if (pos + 1 >= _packet.size())
            fail("Truncated name");
        // The offset is the low 14 bits of the two bytes. For example, 0xC0 0x0C points to offset
        // 12, which is the first byte after the 12-byte header.
        const qsizetype target = ((qsizetype(b) << 8) | quint8(_packet.at(pos + 1))) & 0x3FFF;
        // Only backwards, so every jump makes progress and loops are impossible.
        if (target >= pos)
            fail("Name points forward");
        if (!resumeAt)
            resumeAt = pos + 2;
        pos = target;
    }
}

bool MdnsPacket::names(const QString &instance) const {
    for (const MdnsInstanceRecords &records : instances)
        if (records.name == instance)
            return true;
    return false;
}

namespace {

// Reads TXT strings until the data end; a later key replaces an earlier one.
void readTxt(_MessageReader &reader, qsizetype dataEnd, const QByteArray &packet,
             QMap<QString, QString> &pairs) {
    int read = 0;
    // The loop ends at the data end or after kMdnsMaxTxtPairs accepted pairs. Strings without a
    // usable key are not counted toward that limit.
    while (reader.position() < dataEnd && read < kMdnsMaxTxtPairs) {
        const int length = reader.u8();
        const qsizetype start = reader.position();
        // A string that claims more bytes than the record holds ends the TXT read quietly. A
        // string that runs past the packet throws.
        if (start + length > dataEnd)
            return;
        if (start + length > packet.size())
            fail("Truncated message");
        const QString text = QString::fromUtf8(QByteArrayView(packet).sliced(start, length));
        reader.seek(start + length);
        const qsizetype eq = text.indexOf(u'=');
        // eq is -1 when there is no '=' and 0 for an empty key such as "=x"; both are skipped.
        if (eq <= 0)
            continue;
        pairs.insert(text.left(eq), text.mid(eq + 1));
        ++read;
    }
}

// Finds the entry for an instance name or appends a new one. This lets the PTR, SRV and TXT
// records of one instance merge into one entry, kept in the order each name first appeared.
MdnsInstanceRecords &collect(MdnsPacket &packet, const QString &instance) {
    for (MdnsInstanceRecords &records : packet.instances)
        if (records.name == instance)
            return records;
    packet.instances.push_back(MdnsInstanceRecords{instance, {}, {}, {}});
    return packet.instances.back();
}

} // namespace

MdnsPacket parseMdnsPacket(const QByteArray &data) {
    _MessageReader reader(data);
    MdnsPacket packet;
    reader.u16(); // identifier
    packet.flags = reader.u16();
    const int questions = reader.u16();
    // The answer, authority and additional counts are summed, because records from all three
    // sections are handled alike.
    const int records = reader.u16() + reader.u16() + reader.u16();
    const QString service = mdnsServiceName();

    for (int i = 0; i < questions; ++i) {
        // Names are lower-cased before comparison, so any case variant matches the service name
        // and the instance names.
        const QString name = reader.name().toLower();
        const quint16 type = reader.u16();
        reader.u16(); // class, unicast-response bit included
        if (name == service && (type == kDnsTypePtr || type == kDnsTypeAny))
            packet.asksForService = true;
    }

    for (int i = 0; i < records; ++i) {
        const QString name = reader.name().toLower();
        const quint16 type = reader.u16();
        reader.u16(); // class
        const quint32 ttl = reader.u32();
        const quint16 length = reader.u16();
        const qsizetype dataEnd = reader.position() + length;
        // The record end is checked against the packet before any record data is read. The loop
        // seeks there afterwards, so the data's own parsing never decides where the next record
        // starts.
        if (dataEnd > data.size())
            fail("Record overruns");
        // Once kMdnsMaxInstances instances exist, every later record is skipped, including records
        // for instances already collected.
        if (packet.instances.size() < size_t(kMdnsMaxInstances)) {
            if (type == kDnsTypePtr && name == service) {
                const QString target = reader.name().toLower();
                if (mdnsPeerIdOf(target)) {
                    MdnsInstanceRecords &records = collect(packet, target);
                    // A PTR sets the TTL only when none is held, while an SRV always overwrites
                    // it. So the SRV TTL wins whichever record comes first.
                    if (!records.ttl)
                        records.ttl = ttl;
                }
            } else if (type == kDnsTypeSrv && length > 5 && mdnsPeerIdOf(name)) {
                MdnsInstanceRecords &records = collect(packet, name);
                reader.u16(); // priority
                reader.u16(); // weight
                records.port = reader.u16();
                records.ttl = ttl;
            } else if (type == kDnsTypeTxt && mdnsPeerIdOf(name)) {
                MdnsInstanceRecords &records = collect(packet, name);
                readTxt(reader, dataEnd, data, records.txt);
            }
        }
        reader.seek(dataEnd);
    }
    return packet;
}

QByteArray mdnsTxtData(const QString &name, const std::optional<QString> &avatarHash,
                       const QString &version) {
    // An absent avatar hash becomes an empty string, and empty values are skipped below.
    const std::pair<const char *, QString> pairs[] = {
        {"n", name}, {"av", avatarHash.value_or(QString())}, {"ver", version}};
    _MessageWriter writer;
    for (const auto &[key, value] : pairs) {
        if (value.isEmpty())
            continue;
        const QByteArray text = QByteArray(key) + '=' + value.toUtf8();
        // A TXT string carries a one-byte length, so a pair over 255 bytes is dropped whole rather
        // than cut short.
        if (text.size() > kMaxTxtString)
            continue;
        writer.u8(quint8(text.size()));
        writer.bytes(text);
    }
    // TXT data cannot be empty, so a single zero-length string is written when no pair is left.
    if (writer.size() == 0)
        writer.u8(0);
    return writer.take();
}

namespace {

void writeRecordHeader(_MessageWriter &w, const QString &name, quint16 type, quint16 cls,
                       quint32 ttl, qsizetype dataLength) {
    w.name(name);
    w.u16(type);
    w.u16(cls);
    w.u32(ttl);
    w.u16(quint16(dataLength));
}

QByteArray nameBytes(const QString &name) {
    _MessageWriter w;
    w.name(name);
    return w.take();
}

} // namespace

QByteArray mdnsAnswerPacket(const MdnsSelf &self, quint32 ttl) {
    QList<QHostAddress> v4;
    // Only IPv4 addresses are announced, with one A record each; other addresses in self.addresses
    // are left out.
    for (const QHostAddress &address : self.addresses)
        if (address.protocol() == QAbstractSocket::IPv4Protocol)
            v4.append(address);

    const QString service = mdnsServiceName();
    const QString instance = mdnsInstanceName(self.id);
    const QString host = mdnsHostName(self.id);

    _MessageWriter w;
    // The header has id 0, response flags, no questions and one answer (the PTR). There is no
    // authority section, and the SRV, TXT and A records are sent as additional records.
    w.u16(0);
    w.u16(kDnsFlagsAnswer);
    w.u16(0);
    w.u16(1);
    w.u16(0);
    w.u16(quint16(2 + v4.size()));

    // The record data is built in separate writers first, because the record header needs the
    // data's byte length before the data itself.
    const QByteArray instanceData = nameBytes(instance);
    writeRecordHeader(w, service, kDnsTypePtr, kDnsClassIn, ttl, instanceData.size());
    w.bytes(instanceData);

    _MessageWriter srv;
    srv.u16(0); // priority
    srv.u16(0); // weight
    srv.u16(self.port);
    srv.name(host);
    const QByteArray srvData = srv.take();
    // SRV, TXT and A records use the cache-flush class, while the PTR for the shared service name
    // uses the plain class.
    writeRecordHeader(w, instance, kDnsTypeSrv, kDnsClassInFlush, ttl, srvData.size());
    w.bytes(srvData);

    const QByteArray txt = mdnsTxtData(self.name, self.avatarHash, self.version);
    writeRecordHeader(w, instance, kDnsTypeTxt, kDnsClassInFlush, ttl, txt.size());
    w.bytes(txt);

    for (const QHostAddress &address : v4) {
        writeRecordHeader(w, host, kDnsTypeA, kDnsClassInFlush, ttl, 4);
        w.u32(address.toIPv4Address());
    }
    return w.take();
}

QByteArray mdnsQuestionPacket(const QString &id) {
    const QString service = mdnsServiceName();
    _MessageWriter w;
    // The header has flags 0, which marks a query, plus one question and one answer. The answer is
    // this node's own PTR at kMdnsTtl, sent as a known answer for responders.
    w.u16(0);
    w.u16(0);
    w.u16(1);
    w.u16(1);
    w.u16(0);
    w.u16(0);
    w.name(service);
    w.u16(kDnsTypePtr);
    w.u16(kDnsClassIn);
    const QByteArray instanceData = nameBytes(mdnsInstanceName(id));
    writeRecordHeader(w, service, kDnsTypePtr, kDnsClassIn, kMdnsTtl, instanceData.size());
    w.bytes(instanceData);
    return w.take();
}

} // namespace quorbel
