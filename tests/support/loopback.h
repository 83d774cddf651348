#pragma once

// Real TCP links on loopback for channel tests: a listening socket and a
// connected pair of SocketTransports.

#include "test_util.h"
#include "transport.h"

#include <QCoro/QCoroSignal>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>
#include <utility>

namespace quorbel::test {

class Listener {
public:
    Listener() {
        if (!_server.listen(QHostAddress::LocalHost, 0))
            throw std::runtime_error("cannot listen on loopback");
    }
    quint16 port() const { return _server.serverPort(); }
    QTcpServer &server() { return _server; }

    // The next accepted socket, owned by the caller.
    QCoro::Task<QTcpSocket *> accept() {
        if (!_server.hasPendingConnections())
            co_await qCoro(&_server, &QTcpServer::newConnection);
        QTcpSocket *socket = _server.nextPendingConnection();
        socket->setParent(nullptr);
        co_return socket;
    }

private:
    QTcpServer _server;
};

using TransportPair = std::pair<std::unique_ptr<Transport>, std::unique_ptr<Transport>>;

// A dialled transport and the accepted transport of the same connection.
inline QCoro::Task<TransportPair> connectedPair(Listener &listener) {
    auto accepting = listener.accept();
    std::unique_ptr<Transport> dialled = co_await SocketTransport::connect(
        QStringLiteral("127.0.0.1"), listener.port(), 5000);
    QTcpSocket *socket = co_await std::move(accepting);
    co_return TransportPair{std::move(dialled), std::make_unique<SocketTransport>(socket)};
}

} // namespace quorbel::test
