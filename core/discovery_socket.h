#pragma once

// The socket and interface plumbing both discovery channels share: a UDP
// socket bound with address and port reuse, the IPv4 interface list, and the
// raw options Qt does not offer.

#include <QHostAddress>
#include <QList>
#include <QNetworkInterface>
#include <QObject>
#include <QString>
#include <QUdpSocket>

#include <functional>
#include <memory>
#include <vector>

namespace quorbel {

// Owned QObjects are released from the event loop, so one can go away while
// its own signal is being handled.
struct DeleteLater {
    void operator()(QObject *object) const { object->deleteLater(); }
};
using UdpSocketPtr = std::unique_ptr<QUdpSocket, DeleteLater>;

struct DiscoveryInterface {
    QNetworkInterface interface;
    QString name;
    // IPv4 only, no loopback or link-local; never empty.
    QList<QHostAddress> addresses;

    // The interface name, ":" and the text of its first address.
    QString key() const { return name + u':' + addresses.first().toString(); }
    bool isTunnel() const;
};

// The interfaces with at least one usable IPv4 address, loopback left out.
std::vector<DiscoveryInterface> discoveryInterfaces();

// A UDP socket bound to 0.0.0.0:port with SO_REUSEADDR and SO_REUSEPORT set
// before the bind, broadcast allowed, multicast loopback on and the given
// multicast TTL. Throws IoException when the socket cannot be bound.
UdpSocketPtr openDiscoverySocket(quint16 port, int multicastTtl);

// Calls `handler` with every datagram `socket` receives, for as long as
// `current()` is still `socket`: a handler may rebuild or stop its channel,
// and a socket that has been replaced must not be read further.
void onDatagrams(QUdpSocket *socket, QObject *context, std::function<QUdpSocket *()> current,
                 std::function<void(const QByteArray &, const QHostAddress &)> handler);

// Sets IP_MULTICAST_IF to an IPv4 address; a null address restores the
// system's choice. False on a socket error.
bool setMulticastInterface(QUdpSocket &socket, const QHostAddress &address);
// Sets IP_MULTICAST_TTL. False on a socket error.
bool setMulticastTtl(QUdpSocket &socket, int ttl);

// The /24 broadcast address of an IPv4 address, whatever the real netmask.
QHostAddress broadcastOf24(const QHostAddress &address);

} // namespace quorbel
