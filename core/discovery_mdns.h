#pragma once

// A minimal multicast DNS responder and browser for the one DNS-SD service
// "_quorbel._tcp.local": it publishes this node as an instance named by its
// peer id (PTR, SRV, TXT, A), asks for the service, answers other nodes'
// questions and turns the instances it hears into announcements. No probing
// and no conflict handling: instance names are peer ids, unique by nature.

#include "discovery.h"
#include "mdns_message.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QSet>

namespace quorbel {

class MdnsDiscovery : public QObject {
    Q_OBJECT

public:
    static constexpr quint16 kMdnsPort = 5353;
    static constexpr int kMaxDatagram = 9000;
    static constexpr qint64 kAnswerPerAddressMs = 5000;
    static constexpr qint64 kAnswerGapMs = 1000;
    static constexpr int kMaxAnsweredAddresses = 512;
    static constexpr int kAnswerDelayMs = 20;
    static constexpr int kAnswerJitterMs = 100;

    // Constructs; nothing is opened until start(). A passive responder only
    // listens: it never announces, queries, answers or says goodbye.
    MdnsDiscovery(QString id, quint16 port, NameProvider nameProvider,
                  AvatarProvider avatarProvider, bool passive = false, QObject *parent = nullptr);

    const QString id;
    const NameProvider nameProvider;
    const AvatarProvider avatarProvider;
    const QString version;
    const quint16 port;
    const quint16 mdnsPort = kMdnsPort;
    const QHostAddress group;

    // Never fails: without port 5353 the responder stays inert and the
    // failure is logged.
    QCoro::Task<> start();
    // The answer packet to the group on every interface (TTL 0 with `bye`).
    void announce(AnnounceOptions options = {});
    // The question packet to the group on every interface.
    void query();
    void refreshInterfaces();
    // Says goodbye and closes. Final.
    QCoro::Task<> stop();

    bool isOpen() const { return bool(_socket); }
    bool heardSelf() const { return _heardSelf; }
    qint64 lastHeard() const { return _lastHeard; }
    const QSet<QString> &joined() const { return _joined; }
    const QList<QHostAddress> &addresses() const { return _addresses; }
    // Answers scheduled so far (sent or not).
    int answersScheduled() const { return _answersScheduled; }

    // Steps of the machinery, reachable for tests and the fuzzer.
    void _handle(const QByteArray &datagram, const QHostAddress &source);
    QByteArray _answerPacket(bool bye) const;
    QByteArray _questionPacket() const;
    // The wait before a scheduled answer goes out: 20 to 119 ms.
    static int _answerDelay();

signals:
    void announcement(const quorbel::Announcement &announcement);

private:
    void _parse(const QByteArray &datagram, const QHostAddress &source);
    void _emit(const MdnsInstanceRecords &records, const QHostAddress &source);
    void _answerQuestion(const QHostAddress &source);
    void _sendToGroup(const QByteArray &packet);

    bool _passive;
    UdpSocketPtr _socket;
    qint64 _lastHeard;
    bool _heardSelf = false;
    bool _closed = false;
    QSet<QString> _joined;
    QList<QHostAddress> _addresses;
    qint64 _clockStart;
    qint64 _lastAnswer = 0; // on the responder's clock
    bool _answeredOnce = false;
    QHash<QString, qint64> _answeredFor;
    int _answersScheduled = 0;
};

} // namespace quorbel
