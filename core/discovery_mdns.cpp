/*
 * Implements the mDNS channel on port 5353. start() opens the socket, joins the group on each
 * usable interface, routes every datagram to _handle, then sends one query and one announcement.
 * Each incoming packet is parsed. Every instance of another node becomes an `announcement`, a
 * packet naming our own instance sets heardSelf, and a service question that does not already list
 * us schedules one delayed, rate-limited announcement to the group. stop() sends the goodbye (TTL
 * 0), drops the socket and sets _closed, after which no more announcements are emitted.
 */
#include "discovery_mdns.h"

#include "app_log.h"
#include "async.h"
#include "clock.h"
#include "errors.h"
#include "protocol.h"
#include "version.h"

#include <QNetworkDatagram>
#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>

namespace quorbel {

// _clockStart is the construction time. The answer throttle measures from it, so `_lastAnswer = 0`
// means "at construction".
MdnsDiscovery::MdnsDiscovery(QString id, quint16 port, NameProvider nameProvider,
                             AvatarProvider avatarProvider, bool passive, QObject *parent)
    : QObject(parent), id(std::move(id)), nameProvider(std::move(nameProvider)),
      avatarProvider(std::move(avatarProvider)), version(QLatin1String(kProgramVersion)),
      port(port), group(QStringLiteral("224.0.0.251")), _passive(passive),
      _lastHeard(clock().monotonic()), _clockStart(_lastHeard) {}

QCoro::Task<> MdnsDiscovery::start() {
    try {
        // The socket starts with multicast TTL 1, which is then raised for responses.
        _socket = openDiscoverySocket(mdnsPort, 1);
        // Responses go out with TTL 255 as receivers may check; a failure
        // here leaves TTL 1, which still reaches the link.
        setMulticastTtl(*_socket, 255);
        refreshInterfaces();
        // The `current` callback returns the live socket, so once stop() or a failed start resets
        // `_socket`, reading from the old socket ends.
        onDatagrams(
            _socket.get(), this, [this] { return _socket.get(); },
            [this](const QByteArray &data, const QHostAddress &from) { _handle(data, from); });
        query();
        announce();
    } catch (const std::exception &e) {
        // Any failure in the steps above lands here. With `_socket` reset, isOpen() is false and
        // announce(), query() and refreshInterfaces() all return early, leaving UDP as the only
        // channel.
        if (_socket)
            _socket->close();
        _socket.reset();
        AppLog::warn(QStringLiteral("Không bật được dò tìm mDNS, vẫn dùng UDP: ") + errorText(e));
    }
    co_return;
}

// Interfaces are keyed by name plus first address, so an address change produces a new key and a
// fresh join. A join that fails is not recorded and is retried on the next refresh.
void MdnsDiscovery::refreshInterfaces() {
    if (!_socket)
        return;
    QList<QHostAddress> addresses;
    QSet<QString> present;
    for (const DiscoveryInterface &interface : discoveryInterfaces()) {
        if (interface.isTunnel())
            continue;
        addresses.append(interface.addresses);
        const QString key = interface.key();
        present.insert(key);
        if (!_joined.contains(key) && _socket->joinMulticastGroup(group, interface.interface))
            _joined.insert(key);
    }
    // No leave for interfaces that are gone; one that comes back is joined again.
    _joined.intersect(present);
    // Every non-tunnel address is kept, including those on interfaces whose join failed;
    // _sendToGroup sends once per address.
    _addresses = addresses;
    if (_joined.isEmpty() && _socket->joinMulticastGroup(group))
        _joined.insert(QStringLiteral("default"));
}

// The providers are called on each build, so a changed name or avatar goes out with the next
// announcement. A TTL of 0 is what receivers, _emit included, read as a goodbye.
QByteArray MdnsDiscovery::_answerPacket(bool bye) const {
    MdnsSelf self;
    self.id = id;
    self.port = port;
    self.name = nameProvider ? nameProvider() : QString();
    self.avatarHash = avatarProvider ? avatarProvider() : std::nullopt;
    self.version = version;
    self.addresses = _addresses;
    return mdnsAnswerPacket(self, bye ? 0 : kMdnsTtl);
}

QByteArray MdnsDiscovery::_questionPacket() const {
    return mdnsQuestionPacket(id);
}

void MdnsDiscovery::_sendToGroup(const QByteArray &packet) {
    // Each address selects its outgoing interface in turn; an address whose IP_MULTICAST_IF cannot
    // be set gets no copy.
    for (const QHostAddress &address : _addresses)
        if (setMulticastInterface(*_socket, address))
            _socket->writeDatagram(packet, group, mdnsPort);
    if (_addresses.isEmpty()) {
        // With no interface address known, the system picks the interface and a single copy is
        // sent.
        setMulticastInterface(*_socket, QHostAddress());
        _socket->writeDatagram(packet, group, mdnsPort);
    }
}

// Only `bye` is read from the options; this channel always sends to the group.
void MdnsDiscovery::announce(AnnounceOptions options) {
    if (!_socket || _passive)
        return;
    _sendToGroup(_answerPacket(options.bye));
}

void MdnsDiscovery::query() {
    if (!_socket || _passive)
        return;
    _sendToGroup(_questionPacket());
}

void MdnsDiscovery::_handle(const QByteArray &datagram, const QHostAddress &source) {
    // Updated before the size check, so even an oversized datagram counts as the channel being
    // alive.
    _lastHeard = clock().monotonic();
    if (datagram.size() > kMaxDatagram)
        return;
    try {
        // Only FormatException is absorbed; any other exception leaves _handle.
        _parse(datagram, source);
    } catch (const FormatException &) {
        // Malformed packets are dropped whole.
    }
}

void MdnsDiscovery::_parse(const QByteArray &datagram, const QHostAddress &source) {
    const MdnsPacket packet = parseMdnsPacket(datagram);
    // Instances are emitted before the self check, so a packet can both carry peers and name us.
    for (const MdnsInstanceRecords &records : packet.instances)
        _emit(records, source);
    // Our own multicast comes back because the socket has multicast loopback on. That is how
    // heardSelf becomes true.
    const bool namesSelf = packet.names(mdnsInstanceName(id));
    if (namesSelf)
        _heardSelf = true;
    // A querier that lists us as a known answer already has us.
    if (packet.asksForService && packet.isQuery() && !namesSelf)
        _answerQuestion(source);
}

void MdnsDiscovery::_emit(const MdnsInstanceRecords &records, const QHostAddress &source) {
    const std::optional<QString> peerId = mdnsPeerIdOf(records.name);
    // Records without a recognizable peer id, our own records, and anything arriving after stop()
    // are ignored.
    if (!peerId || *peerId == id || _closed)
        return;
    // A missing or zero port makes the instance unusable, so it is dropped.
    if (!records.port || *records.port == 0)
        return;
    Announcement a;
    a.id = *peerId;
    a.name = cleanDisplayName(records.txt.value(QStringLiteral("n")));
    const QString avatar = records.txt.value(QStringLiteral("av"));
    // An avatar hash is kept only if it is non-empty and at most 64 characters. Otherwise it stays
    // absent.
    if (!avatar.isEmpty() && avatar.size() <= 64)
        a.avatarHash = avatar;
    // The version is set whenever a "ver" key is present, even if its value is empty.
    if (const auto ver = records.txt.constFind(QStringLiteral("ver")); ver != records.txt.cend())
        a.version = cleanDisplayName(*ver);
    a.address = source;
    a.port = *records.port;
    a.bye = records.ttl == 0u;
    emit announcement(a);
}

int MdnsDiscovery::_answerDelay() {
    // bounded(100) yields 0 to 99, giving a delay of 20 to 119 ms.
    return kAnswerDelayMs + int(QRandomGenerator::global()->bounded(kAnswerJitterMs));
}

void MdnsDiscovery::_answerQuestion(const QHostAddress &source) {
    if (_passive)
        return;
    // There are two limits: one answer per source address every 5000 ms, and one answer overall
    // every 1000 ms. For example, A asks at t=0 and is answered; B at t=500 is refused by the gap;
    // A at t=3000 is refused by its per-address limit; B at t=1200 is answered. Refused questions
    // record nothing.
    const qint64 now = clock().monotonic() - _clockStart;
    const QString key = source.toString();
    if (const auto it = _answeredFor.constFind(key);
        it != _answeredFor.cend() && now - *it < kAnswerPerAddressMs)
        return;
    // `_answeredOnce` keeps the overall gap from refusing questions in the first second, when
    // `now` is still below 1000.
    if (_answeredOnce && now - _lastAnswer < kAnswerGapMs)
        return;
    // The map is cleared whole once it exceeds 512 entries, so it never holds more than 513.
    if (_answeredFor.size() > kMaxAnsweredAddresses)
        _answeredFor.clear();
    _answeredFor.insert(key, now);
    _lastAnswer = now;
    _answeredOnce = true;
    ++_answersScheduled;
    // Always to the group, so every browser on the link refreshes at once.
    QTimer::singleShot(_answerDelay(), Qt::PreciseTimer, this, [this] {
        if (_socket)
            announce();
    });
}

QCoro::Task<> MdnsDiscovery::stop() {
    // The goodbye goes out first, while the socket is still open; a passive responder sends
    // nothing.
    announce({.bye = true, .to = std::nullopt});
    if (_socket)
        _socket->close();
    _socket.reset();
    _joined.clear();
    _closed = true;
    co_return;
}

} // namespace quorbel
