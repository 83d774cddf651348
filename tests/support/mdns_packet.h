/*
 * Assembles raw DNS messages for mDNS tests. Each question or record call appends its encoding to
 * the body writer and bumps a count, returning the packet so calls chain. bytes() then prepends
 * the six-field header built from those counts. The peer helpers derive the instance name from a
 * peer id and use peer plus ".local" as the SRV host.
 */
#pragma once

// Builds DNS messages record by record for the mDNS tests.

#include "mdns_message.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace quorbel::test {

// Encodes a name by itself, to serve as PTR record data.
inline QByteArray nameBytes(const QString &name) {
    _MessageWriter w;
    w.name(name);
    return w.take();
}

// A DNS message under construction: the header is written by bytes().
struct Packet {
    quint16 flags = kDnsFlagsAnswer;
    int questions = 0;
    int records = 0;
    _MessageWriter body;

    Packet &question(const QString &name, quint16 type, quint16 cls = kDnsClassIn) {
        body.name(name);
        body.u16(type);
        body.u16(cls);
        ++questions;
        return *this;
    }
    Packet &record(const QString &name, quint16 type, quint32 ttl, const QByteArray &data) {
        body.name(name);
        body.u16(type);
        // Records carry kDnsClassInFlush, while questions default to kDnsClassIn.
        body.u16(kDnsClassInFlush);
        body.u32(ttl);
        // The 16-bit data length goes before the data itself.
        body.u16(quint16(data.size()));
        body.bytes(data);
        ++records;
        return *this;
    }
    Packet &ptr(const QString &instance, quint32 ttl = 120) {
        return record(mdnsServiceName(), kDnsTypePtr, ttl, nameBytes(instance));
    }
    Packet &srv(const QString &instance, quint16 port, quint32 ttl = 120,
                const QString &host = QStringLiteral("host.local")) {
        _MessageWriter d;
        // The SRV priority and weight are both zero, followed by the port and the target host.
        d.u16(0);
        d.u16(0);
        d.u16(port);
        d.name(host);
        return record(instance, kDnsTypeSrv, ttl, d.take());
    }
    Packet &txt(const QString &instance, const QList<QByteArray> &strings) {
        QByteArray data;
        for (const QByteArray &s : strings)
            data += char(s.size()) + s;
        return record(instance, kDnsTypeTxt, 120, data);
    }

    // The same records for the instance a peer id names, as a node publishes them.
    Packet &peerPtr(const QString &peer, quint32 ttl = 120) {
        return ptr(mdnsInstanceName(peer), ttl);
    }
    Packet &peerSrv(const QString &peer, quint16 port, quint32 ttl = 120) {
        return srv(mdnsInstanceName(peer), port, ttl, peer + QStringLiteral(".local"));
    }
    Packet &peerTxt(const QString &peer, const QList<QByteArray> &strings) {
        return txt(mdnsInstanceName(peer), strings);
    }

    QByteArray bytes() {
        _MessageWriter w;
        // The header is id 0, flags, the question count and the answer count, then zero authority
        // and additional counts, so every record is counted as an answer.
        w.u16(0);
        w.u16(flags);
        w.u16(quint16(questions));
        w.u16(quint16(records));
        w.u16(0);
        w.u16(0);
        w.bytes(body.take());
        return w.take();
    }
};

} // namespace quorbel::test
