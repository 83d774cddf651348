/*
 * Runs the listen command: a TCP server on every IPv4 address hands each accepted socket to its
 * own serve coroutine, which runs the handshake and then prints every message the peer sends,
 * answering ping with pong. Listener tracks the links in two sets, transports still handshaking
 * and open channels, and counts the serve coroutines still running in _active. runListen installs
 * the termination handler, starts the listener, waits for a signal, then calls stop. stop closes
 * the server, ends every tracked link and waits until that count is zero.
 */
#include "commands.h"
#include "termination.h"

#include "identity.h"
#include "profile.h"
#include "secure_channel.h"
#include "transport.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <set>

namespace quorbel::cli {

namespace {

class Listener {
public:
    Listener(Output out, Identity identity) : _out(out), _identity(std::move(identity)) {
        QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] { accept(); });
    }

    // Port 0 lets the system pick a free port, and port() then reports the one it chose.
    bool start(quint16 port) { return _server.listen(QHostAddress::AnyIPv4, port); }
    quint16 port() const { return _server.serverPort(); }
    QString serverError() const { return _server.errorString(); }

    // Stops accepting and ends every link; completes when all of them are gone.
    QCoro::Task<> stop() {
        _stopping = true;
        _server.close();
        // Copies: ending a link resumes its coroutine, which edits the sets.
        for (SocketTransport *transport : std::vector(_handshaking.begin(), _handshaking.end()))
            transport->destroy();
        for (const auto &channel : std::vector(_channels.begin(), _channels.end()))
            channel->close();
        // The count is checked again after each wake-up; if no link was ever accepted, stop
        // returns at once.
        while (_active > 0)
            co_await _idle.wait();
    }

private:
    // One newConnection signal can stand for several sockets, so this drains every pending one.
    void accept() {
        while (QTcpSocket *socket = _server.nextPendingConnection()) {
            // The transport owns the socket from here, not the server.
            socket->setParent(nullptr);
            // Once stop has begun, new sockets are deleted without being counted, so _active can
            // still reach zero.
            if (_stopping) {
                delete socket;
                continue;
            }
            // Counted before the coroutine starts and balanced by finished() at the end of serve,
            // which every path reaches because serve catches the handshake's and converse's
            // exceptions.
            ++_active;
            spawn(serve(socket));
        }
    }

    QCoro::Task<> serve(QTcpSocket *socket) {
        auto transport = std::make_unique<SocketTransport>(socket);
        SocketTransport *raw = transport.get();
        const QString where = raw->where();
        // Registered so that stop can destroy the transport while its handshake is still waiting.
        _handshaking.insert(raw);
        std::shared_ptr<SecureChannel> channel;
        std::optional<QString> failure;
        {
            // A failed handshake task owns the transport until it is destroyed;
            // keep it past the hop so that happens outside the socket's signals.
            auto handshake =
                SecureChannel::handshake(std::move(transport), _identity, std::nullopt, false);
            try {
                channel = co_await handshake;
            } catch (const std::exception &e) {
                failure = errorText(e);
            }
            // Erased whether the handshake succeeded or threw, before the transport is released at
            // the end of this block.
            _handshaking.erase(raw);
        }
        if (failure) {
            Json e = event("error");
            e["message"] = toStd(*failure);
            e["where"] = toStd(where);
            _out.line(e, QStringLiteral("Handshake with %1 failed: %2").arg(where, *failure));
        } else if (_stopping) {
            channel->close();
        } else {
            co_await converse(channel);
        }
        finished();
    }

    QCoro::Task<> converse(std::shared_ptr<SecureChannel> channel) {
        // stop closes the channels in this set, which ends the read loop below.
        _channels.insert(channel);
        _out.line(peerEvent(*channel), peerText(*channel));
        const QString id = channel->peerId;
        const QString shortId = fingerprint(id);
        std::optional<QString> failure;
        try {
            while (std::optional<ChannelMessage> message = co_await channel->next()) {
                if (message->isChunk()) {
                    Json e = event("chunk");
                    e["from"] = toStd(id);
                    e["fid"] = toStd(message->fid);
                    e["size"] = message->data.size();
                    _out.line(e, QStringLiteral("Chunk from %1: %2, %3 bytes")
                                     .arg(shortId, message->fid)
                                     .arg(message->data.size()));
                    continue;
                }
                // Anything that is not a chunk is read as carrying JSON.
                const Json &json = *message->json;
                Json e = event("message");
                e["from"] = toStd(id);
                e["json"] = json;
                _out.line(e, QStringLiteral("Message from %1: %2")
                                 .arg(shortId, QString::fromUtf8(encodeJson(json))));
                // Any JSON message whose t field is ping gets a pong. The send runs as its own
                // task, so the read loop does not wait for it.
                if (stringIf(json, "t") == QStringLiteral("ping")) {
                    Json pong = Json::object();
                    pong["t"] = "pong";
                    // A failed send ends the channel, which next() reports.
                    spawn(channel->sendJson(std::move(pong)));
                }
            }
        } catch (const std::exception &e) {
            failure = errorText(e);
        }
        // Removed before closing, so stop's copy of the set no longer includes a channel that is
        // already ending.
        _channels.erase(channel);
        channel->close();
        Json e = event("closed");
        e["id"] = toStd(id);
        if (failure)
            e["error"] = toStd(*failure);
        _out.line(e, failure ? QStringLiteral("Closed %1: %2").arg(shortId, *failure)
                             : QStringLiteral("Closed %1").arg(shortId));
    }

    // Wakes stop only when the last running serve coroutine ends.
    void finished() {
        if (--_active == 0)
            _idle.notifyAllLater();
    }

    Output _out;
    Identity _identity;
    QTcpServer _server;
    std::set<SocketTransport *> _handshaking;
    std::set<std::shared_ptr<SecureChannel>> _channels;
    // The number of serve coroutines still running, including those still handshaking.
    int _active = 0;
    bool _stopping = false;
    WaitList _idle;
};

} // namespace

QCoro::Task<int> runListen(Output out, quint16 port) {
    std::optional<Identity> identity = loadIdentity(out);
    if (!identity)
        co_return kExitFailure;

    bool stopRequested = false;
    WaitList stopSignal;
    // The flag is set as well as the wake-up, so a signal that arrives before the wait below
    // begins is still seen by the loop.
    onTerminationSignal([&] {
        stopRequested = true;
        stopSignal.notifyAllLater();
    });

    Listener listener(out, *identity);
    if (!listener.start(port)) {
        out.error(
            QStringLiteral("Cannot listen on port %1: %2").arg(port).arg(listener.serverError()));
        co_return kExitFailure;
    }
    Json e = event("listening");
    e["port"] = listener.port();
    e["id"] = toStd(identity->id);
    out.line(e,
             QStringLiteral("Listening on port %1 as %2").arg(listener.port()).arg(identity->id));

    while (!stopRequested)
        co_await stopSignal.wait();
    // Every link is ended before the stopped line, so no peer output can follow it.
    co_await listener.stop();
    out.line(event("stopped"), QStringLiteral("Stopped"));
    co_return 0;
}

} // namespace quorbel::cli
