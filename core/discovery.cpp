/*
 * Finds peers on the local network by sending and receiving JSON announcements over a UDP
 * multicast group and subnet broadcasts, alongside an mDNS helper. A timer drives _tick(), which
 * now and then refreshes interfaces, prompts the mDNS side, checks that each channel still hears
 * its own announcements, and re-announces. When a channel that once heard itself goes silent too
 * long, _rebuild() replaces the socket and the mDNS helper. _stopped is checked after each await,
 * because stop() can run while a step is suspended.
 */
#include "discovery.h"

#include "app_log.h"
#include "async.h"
#include "clock.h"
#include "discovery_mdns.h"
#include "errors.h"
#include "protocol.h"
#include "version.h"

#include <QNetworkDatagram>

namespace quorbel {

namespace {
// A missing key yields one shared null value, so callers can test its type without checking for
// presence.
const Json &member(const Json &object, const char *key) {
    static const Json absent;
    const auto it = object.find(key);
    return it == object.end() ? absent : *it;
}
} // namespace

Discovery::Discovery(QString id, quint16 port, NameProvider nameProvider,
                     AvatarProvider avatarProvider, DiscoveryOptions options, QObject *parent)
    : QObject(parent), id(std::move(id)), nameProvider(std::move(nameProvider)),
      avatarProvider(std::move(avatarProvider)), version(QLatin1String(kProgramVersion)),
      port(port), group(QStringLiteral("239.255.43.21")), interval(options.tickMs),
      _options(options), _lastHeard(clock().monotonic()), _lastRebuild(_lastHeard) {
    _timer.setInterval(interval);
    // Each tick runs as a detached task; spawn without a handler swallows its failure.
    connect(&_timer, &QTimer::timeout, this, [this] { spawn(_tick()); });
}

Discovery::~Discovery() {
    // The mDNS connection's lambda captures this, so it is cut before the object goes away.
    QObject::disconnect(_mdnsSubscription);
}

QCoro::Task<> Discovery::start() {
    _open();
    co_await _startMdns();
    // stop() may have run while mDNS was starting.
    if (_stopped)
        co_return;
    _timer.start();
    announce();
}

void Discovery::_open() {
    _socket = openDiscoverySocket(discoveryPort, kMulticastTtl);
    _refreshInterfaces();
    onDatagrams(
        _socket.get(), this, [this] { return _socket.get(); },
        [this](const QByteArray &data, const QHostAddress &from) {
            // Any datagram, even one that fails parsing, counts as traffic for the silence check.
            _lastHeard = clock().monotonic();
            _handle(data, from);
        });
}

void Discovery::_refreshInterfaces() {
    if (!_socket)
        return;
    QList<QHostAddress> multicast;
    QList<QHostAddress> broadcast;
    for (const DiscoveryInterface &interface : discoveryInterfaces()) {
        multicast.append(interface.addresses);
        // Tunnel interfaces get multicast only, never subnet broadcasts.
        if (!interface.isTunnel())
            broadcast.append(interface.addresses);
        const QString key = interface.key();
        // A failed join is tried again at the next refresh.
        if (!_joined.contains(key) && _socket->joinMulticastGroup(group, interface.interface))
            _joined.insert(key);
    }
    _multicastSources = multicast;
    _broadcastSources = broadcast;
    // If no interface join succeeded, a join on the default interface is recorded under its own
    // key, which stops retries while it stays in the set.
    if (_joined.isEmpty() && _socket->joinMulticastGroup(group))
        _joined.insert(QStringLiteral("default"));
}

QByteArray Discovery::_payload(bool bye) const {
    Json json = Json::object();
    json["app"] = "quorbel";
    json["v"] = 1;
    json["id"] = toStd(id);
    json["name"] = toStd(nameProvider ? nameProvider() : QString());
    json["port"] = port;
    // The avatar field appears only when the provider returns a value.
    if (const std::optional<QString> avatar = avatarProvider ? avatarProvider() : std::nullopt)
        json["av"] = toStd(*avatar);
    json["ver"] = toStd(version);
    if (bye)
        json["bye"] = true;
    return encodeJson(json);
}

void Discovery::_send(const QByteArray &payload, const QHostAddress &to) {
    // Errors are per destination and must not stop the others.
    _socket->writeDatagram(payload, to, discoveryPort);
}

void Discovery::announce(AnnounceOptions options) {
    if (!_socket || _options.passive)
        return;
    const QByteArray payload = _payload(options.bye);
    if (options.to) {
        _send(payload, *options.to);
        return;
    }
    // The payload goes to the group once per source address, through that address's interface; a
    // source whose interface cannot be set is skipped.
    for (const QHostAddress &source : _multicastSources)
        if (setMulticastInterface(*_socket, source))
            _send(payload, group);
    // With no known sources, one send goes through the default interface.
    if (_multicastSources.isEmpty()) {
        setMulticastInterface(*_socket, QHostAddress());
        _send(payload, group);
    }
    for (const QHostAddress &source : _broadcastSources)
        _send(payload, broadcastOf24(source));
}

void Discovery::_handle(const QByteArray &payload, const QHostAddress &source) {
    if (_stopped)
        return;
    Json json;
    try {
        json = decodeJson(payload);
    } catch (const std::exception &) {
        return;
    }
    const Json &app = member(json, "app");
    const Json &v = member(json, "v");
    const Json &peer = member(json, "id");
    const Json &peerPort = member(json, "port");
    if (!app.is_string() || app.get_ref<const std::string &>() != "quorbel")
        return;
    // Any number equal to 1, as JSON numbers compare; 1.0 included.
    if (!v.is_number() || v.get<double>() != 1.0)
        return;
    if (!peer.is_string())
        return;
    const QString peerId = toQString(peer.get_ref<const std::string &>());
    // Peer ids must be exactly 40 characters, and the port must be an integer.
    if (peerId.size() != 40 || !peerPort.is_number_integer())
        return;
    if (peerId == id) {
        // Hearing its own id marks the UDP channel as working, which arms the silence check.
        _heardSelf = true;
        return;
    }
    Announcement a;
    a.id = peerId;
    a.name = stringIf(json, "name").value_or(QString());
    a.avatarHash = stringIf(json, "av");
    if (const Json &ver = member(json, "ver"); ver.is_string())
        a.version = cleanDisplayName(ver);
    a.address = source;
    // Unsigned and signed integers are read separately so that either JSON form gives a qint64.
    a.port =
        peerPort.is_number_unsigned() ? qint64(peerPort.get<quint64>()) : peerPort.get<qint64>();
    const Json &bye = member(json, "bye");
    a.bye = bye.is_boolean() && bye.get<bool>();
    emit announcement(a, DiscoveryChannel::Udp);
}

QCoro::Task<> Discovery::_tick() {
    if (_stopped)
        co_return;
    const int n = ++_ticks;
    // Interface refresh and mDNS work run only on ticks that are multiples of their counters.
    if (n % kRefreshEvery == 0)
        _refreshInterfaces();
    if (n % kMdnsAnnounceEvery == 0 && _mdns && !_options.passive)
        _mdns->announce();
    if (n % kMdnsQueryEvery == 0 && _mdns) {
        _mdns->refreshInterfaces();
        if (!_options.passive)
            _mdns->query();
    }
    co_await _checkHealth();
    if (_stopped)
        co_return;
    announce();
}

QCoro::Task<> Discovery::_checkHealth() {
    const qint64 now = clock().monotonic();
    // Rebuilds are spaced at least rebuildGapMs apart, whatever the channels report.
    if (now - _lastRebuild < _options.rebuildGapMs)
        co_return;
    // A channel counts as silent only after it has heard itself once, so a network that never
    // loops announcements back never triggers rebuilds.
    const bool udpSilent = _heardSelf && now - _lastHeard >= _options.silenceMs;
    const bool mdnsSilent =
        _mdns && _mdns->heardSelf() && now - _mdns->lastHeard() >= _options.silenceMs;
    if (!udpSilent && !mdnsSilent)
        co_return;
    const QString which = udpSilent && mdnsSilent ? QStringLiteral("cả hai kênh")
                          : udpSilent             ? QStringLiteral("kênh quảng bá")
                                                  : QStringLiteral("kênh Bonjour");
    // The seconds shown come from silenceMs divided by 1000; 30000 gives 30.
    const QString reason = which + QStringLiteral(" im lặng quá ") +
                           QString::number(_options.silenceMs / 1000) + QStringLiteral(" giây");
    AppLog::info(reason);
    emit channelSilent(reason);
    co_await _rebuild();
}

QCoro::Task<> Discovery::restart() {
    co_await _rebuild();
}

QCoro::Task<> Discovery::_rebuild() {
    if (_stopped)
        co_return;
    // Both clocks restart now, so silence is measured from the rebuild and the gap check delays
    // the next one.
    _lastRebuild = _lastHeard = clock().monotonic();
    _heardSelf = false;
    // The new socket must join every interface again.
    _joined.clear();
    if (_socket)
        _socket->close();
    _socket.reset();
    co_await _stopMdns();
    if (_stopped)
        co_return;
    try {
        _open();
        co_await _startMdns();
        if (!_stopped)
            announce();
    } catch (const std::exception &) {
        // Stays without that socket until the next rebuild.
    }
    if (!_stopped)
        emit rebuilt();
}

QCoro::Task<> Discovery::_startMdns() {
    if (_stopped)
        co_return;
    // DeleteLater defers destruction, so an object still delivering signals is not deleted under
    // itself.
    std::unique_ptr<MdnsDiscovery, DeleteLater> mdns(
        new MdnsDiscovery(id, port, nameProvider, avatarProvider, _options.passive));
    co_await mdns->start();
    // If stop() ran during start, the fresh helper is stopped here and never stored.
    if (_stopped) {
        co_await mdns->stop();
        co_return;
    }
    _mdnsSubscription =
        connect(mdns.get(), &MdnsDiscovery::announcement, this, [this](const Announcement &a) {
            if (!_stopped)
                emit announcement(a, DiscoveryChannel::Mdns);
        });
    _mdns = std::move(mdns);
}

QCoro::Task<> Discovery::_stopMdns() {
    QObject::disconnect(_mdnsSubscription);
    // The helper is moved out first, so _mdns is already empty while stop() is awaited.
    if (auto mdns = std::move(_mdns))
        co_await mdns->stop();
}

QCoro::Task<> Discovery::stop() {
    if (_stopped)
        co_return;
    // Set before any await, so ticks and rebuilds still in flight return early.
    _stopped = true;
    _timer.stop();
    // One leaving pass on every network.
    announce({.bye = true, .to = std::nullopt});
    if (_socket)
        _socket->close();
    _socket.reset();
    co_await _stopMdns();
}

} // namespace quorbel
