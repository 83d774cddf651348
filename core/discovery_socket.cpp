/*
 * Provides the IPv4 interface list and the raw socket setup that Qt lacks, shared by both
 * discovery channels. openDiscoverySocket creates a non-blocking, close-on-exec UDP socket by hand
 * so that the reuse options are set before bind(). It then hands the bound descriptor to a
 * QUdpSocket. The IP_MULTICAST_IF and IP_MULTICAST_TTL helpers work on that same descriptor.
 * onDatagrams drains the socket on each readyRead for as long as the channel still owns it.
 */
#include "discovery_socket.h"

#include <QNetworkDatagram>

#include "errors.h"
#include "protocol.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorbel {

bool DiscoveryInterface::isTunnel() const {
    return isTunnelInterface(name);
}

// Loopback interfaces are skipped outright. On the rest, only IPv4 addresses outside 127/8 and
// 169.254/16 count. Interfaces left with no address are omitted, which keeps `addresses` non-empty
// as key() requires.
std::vector<DiscoveryInterface> discoveryInterfaces() {
    std::vector<DiscoveryInterface> result;
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
        if (interface.flags().testFlag(QNetworkInterface::IsLoopBack))
            continue;
        QList<QHostAddress> addresses;
        for (const QNetworkAddressEntry &entry : interface.addressEntries()) {
            const QHostAddress ip = entry.ip();
            if (ip.protocol() != QAbstractSocket::IPv4Protocol || ip.isLoopback() ||
                ip.isLinkLocal())
                continue;
            addresses.append(ip);
        }
        if (!addresses.isEmpty())
            result.push_back({interface, interface.name(), addresses});
    }
    return result;
}

namespace {

bool setIntOption(int fd, int level, int option, int value) {
    return ::setsockopt(fd, level, option, &value, sizeof value) == 0;
}

// Reads errno at call time, so it has to run before any call that could change errno.
QString systemError(const char *what) {
    return QStringLiteral("%1: %2").arg(QLatin1String(what),
                                        QString::fromLocal8Bit(std::strerror(errno)));
}

} // namespace

UdpSocketPtr openDiscoverySocket(quint16 port, int multicastTtl) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw IoException(systemError("socket"));
    // systemError runs before close(), so the reported reason is that of the failed step. Every
    // failure after socket() passes through here and closes the descriptor.
    auto fail = [&](const char *what) {
        const QString text = systemError(what);
        ::close(fd);
        throw IoException(QStringLiteral("Cannot bind UDP port %1: %2").arg(port).arg(text));
    };
    // Both reuse options before the bind, so that other responders on the
    // machine (and other profiles) can share the port whichever they set.
    if (!setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1))
        fail("SO_REUSEADDR");
    if (!setIntOption(fd, SOL_SOCKET, SO_REUSEPORT, 1))
        fail("SO_REUSEPORT");
    if (!setIntOption(fd, SOL_SOCKET, SO_BROADCAST, 1))
        fail("SO_BROADCAST");
    // The caller chooses the TTL; the mDNS channel passes 1 and raises it to 255 afterwards.
    if (!setIntOption(fd, IPPROTO_IP, IP_MULTICAST_TTL, multicastTtl))
        fail("IP_MULTICAST_TTL");
    // With loopback on, the host receives its own multicast, which both channels use to tell that
    // they hear themselves.
    if (!setIntOption(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1))
        fail("IP_MULTICAST_LOOP");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // Bound to every local address, so datagrams arriving on any interface reach this socket.
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        fail("bind");

    UdpSocketPtr socket(new QUdpSocket);
    // BoundState tells Qt that the descriptor is already bound. On failure the descriptor is
    // closed here before throwing.
    if (!socket->setSocketDescriptor(fd, QAbstractSocket::BoundState, QIODevice::ReadWrite)) {
        const QString text = socket->errorString();
        ::close(fd);
        throw IoException(QStringLiteral("Cannot bind UDP port %1: %2").arg(port).arg(text));
    }
    return socket;
}

bool setMulticastInterface(QUdpSocket &socket, const QHostAddress &address) {
    in_addr value{};
    // A null address becomes INADDR_ANY, which restores the system's choice. toIPv4Address is in
    // host order, hence htonl.
    value.s_addr = address.isNull() ? htonl(INADDR_ANY) : htonl(address.toIPv4Address());
    return ::setsockopt(int(socket.socketDescriptor()), IPPROTO_IP, IP_MULTICAST_IF, &value,
                        sizeof value) == 0;
}

bool setMulticastTtl(QUdpSocket &socket, int ttl) {
    return setIntOption(int(socket.socketDescriptor()), IPPROTO_IP, IP_MULTICAST_TTL, ttl);
}

QHostAddress broadcastOf24(const QHostAddress &address) {
    return QHostAddress((address.toIPv4Address() & 0xFFFFFF00u) | 0xFFu);
}

void onDatagrams(QUdpSocket *socket, QObject *context, std::function<QUdpSocket *()> current,
                 std::function<void(const QByteArray &, const QHostAddress &)> handler) {
    // The context is the receiver, so the connection ends when the context is destroyed.
    QObject::connect(socket, &QUdpSocket::readyRead, context, [=] {
        // current() is checked before each datagram because the handler may replace or drop the
        // socket mid-loop. An invalid datagram ends the drain.
        while (current() == socket && socket->hasPendingDatagrams()) {
            const QNetworkDatagram datagram = socket->receiveDatagram();
            if (!datagram.isValid())
                break;
            handler(datagram.data(), datagram.senderAddress());
        }
    });
}

} // namespace quorbel
