#pragma once

// LAN discovery without a server: a small JSON announcement every two seconds
// by UDP multicast and /24 broadcast on port 45821, a listener for the
// announcements of others, and the mDNS responder as a second channel for
// networks that filter the first. Both channels feed one `announcement`
// signal. A channel that used to hear its own traffic and has gone quiet
// (sleep, network change, interface reset) makes the sockets be rebuilt.

#include "discovery_socket.h"
#include "json_util.h"

#include <QCoro/QCoroTask>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

namespace quorbel {

class MdnsDiscovery;

// One discovered node, as one announcement described it.
struct Announcement {
    QString id;
    QString name;
    std::optional<QString> avatarHash;
    std::optional<QString> version;
    // The source address of the datagram that carried it.
    QHostAddress address;
    // As announced; range-checked by the node, not here.
    qint64 port = 0;
    bool bye = false;

    bool operator==(const Announcement &other) const = default;
};

enum class DiscoveryChannel { Udp, Mdns };

// Intervals and modes. The defaults are the production values; only tests
// and benchmarks change them.
struct DiscoveryOptions {
    int tickMs = 2000;
    // A channel that heard itself and then nothing for this long is silent.
    qint64 silenceMs = 20'000;
    // No health check sooner than this after the last rebuild.
    qint64 rebuildGapMs = 30'000;
    // Listen only: never announce, query, answer or say goodbye.
    bool passive = false;
};

using NameProvider = std::function<QString()>;
using AvatarProvider = std::function<std::optional<QString>()>;

struct AnnounceOptions {
    // A leaving announcement.
    bool bye = false;
    // One datagram to this address instead of every network.
    std::optional<QHostAddress> to;
};

class Discovery : public QObject {
    Q_OBJECT

public:
    static constexpr quint16 kDiscoveryPort = 45821;
    static constexpr int kMulticastTtl = 1;
    static constexpr int kRefreshEvery = 5; // ticks
    static constexpr int kMdnsAnnounceEvery = 2;
    static constexpr int kMdnsQueryEvery = 15;

    // Constructs; nothing is opened until start().
    Discovery(QString id, quint16 port, NameProvider nameProvider, AvatarProvider avatarProvider,
              DiscoveryOptions options = {}, QObject *parent = nullptr);
    ~Discovery() override;

    const QString id;
    const NameProvider nameProvider;
    const AvatarProvider avatarProvider;
    const QString version;
    const quint16 port;
    const quint16 discoveryPort = kDiscoveryPort;
    const QHostAddress group;
    const int interval;

    // Opens the socket (a bind failure throws IoException), starts the mDNS
    // responder and the tick, and announces once.
    QCoro::Task<> start();
    // Without `to`: multicast through every interface address and broadcast
    // to every non-tunnel /24. Nothing while there is no socket.
    void announce(AnnounceOptions options = {});
    // Closes and reopens both channels.
    QCoro::Task<> restart();
    // Says goodbye on both channels and closes them. Final.
    QCoro::Task<> stop();

    bool isOpen() const { return bool(_socket); }
    bool isStopped() const { return _stopped; }
    bool heardSelf() const { return _heardSelf; }
    qint64 lastHeard() const { return _lastHeard; }
    qint64 lastRebuild() const { return _lastRebuild; }
    const QSet<QString> &joined() const { return _joined; }
    const QList<QHostAddress> &multicastSources() const { return _multicastSources; }
    const QList<QHostAddress> &broadcastSources() const { return _broadcastSources; }
    // The running mDNS responder, if any; replaced by each rebuild.
    MdnsDiscovery *mdns() const { return _mdns.get(); }

    // Steps of the machinery, reachable for tests and the fuzzer.
    void _handle(const QByteArray &payload, const QHostAddress &source);
    QByteArray _payload(bool bye) const;
    QCoro::Task<> _tick();
    QCoro::Task<> _checkHealth();
    void _refreshInterfaces();

signals:
    // Every announcement of another node, from either channel.
    void announcement(const quorbel::Announcement &announcement, quorbel::DiscoveryChannel channel);
    // A silent channel is about to cause a rebuild; `reason` names it.
    void channelSilent(const QString &reason);
    // The sockets were rebuilt (after restart() or a silent channel).
    void rebuilt();

private:
    void _open();
    void _onReadyRead();
    void _send(const QByteArray &payload, const QHostAddress &to);
    QCoro::Task<> _rebuild();
    QCoro::Task<> _startMdns();
    QCoro::Task<> _stopMdns();

    DiscoveryOptions _options;
    UdpSocketPtr _socket;
    QTimer _timer;
    int _ticks = 0;
    std::unique_ptr<MdnsDiscovery, DeleteLater> _mdns;
    QMetaObject::Connection _mdnsSubscription;
    qint64 _lastHeard;
    bool _heardSelf = false;
    bool _stopped = false;
    qint64 _lastRebuild;
    QSet<QString> _joined;
    QList<QHostAddress> _multicastSources;
    QList<QHostAddress> _broadcastSources;
};

} // namespace quorbel
