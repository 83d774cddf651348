#include "transport.h"

#include "errors.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

namespace quorbel {

namespace {
// Reads hand out at most this much at once, and Qt buffers at most a few
// times that before TCP flow control holds the sender back.
constexpr qint64 kReadChunk = 256 * 1024;
constexpr qint64 kSocketReadBuffer = 4 * kReadChunk;
} // namespace

QCoro::Task<std::optional<QByteArray>> QueuedInputTransport::read() {
    while (true) {
        if (!_input.empty()) {
            QByteArray chunk = std::move(_input.front());
            _input.pop_front();
            _queuedBytes -= chunk.size();
            co_return chunk;
        }
        if (_inputError)
            throw IoException(*_inputError);
        if (_inputEnded)
            co_return std::nullopt;
        co_await _readers.wait();
    }
}

void QueuedInputTransport::deliver(QByteArray chunk) {
    if (_inputEnded || _inputError || chunk.isEmpty())
        return;
    _queuedBytes += chunk.size();
    _input.push_back(std::move(chunk));
    _readers.notifyAll();
}

void QueuedInputTransport::endInput() {
    if (_inputEnded)
        return;
    _inputEnded = true;
    _readers.notifyAll();
}

void QueuedInputTransport::failInput(const QString &error) {
    if (_inputEnded || _inputError)
        return;
    _inputError = error;
    _readers.notifyAll();
}

SocketTransport::SocketTransport(QTcpSocket *socket) : _socket(socket) {
    _socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    _socket->setReadBufferSize(kSocketReadBuffer);
    QHostAddress peer = _socket->peerAddress();
    bool isV4 = false;
    const quint32 v4 = peer.toIPv4Address(&isV4);
    _where = isV4 ? QHostAddress(v4).toString() : peer.toString();
    QObject::connect(_socket, &QTcpSocket::readyRead, _socket, [this] { _readers.notifyAll(); });
    QObject::connect(_socket, &QTcpSocket::bytesWritten, _socket, [this] { _writers.notifyAll(); });
    QObject::connect(_socket, &QTcpSocket::disconnected, _socket, [this] {
        _ended = true;
        wakeAll();
    });
    QObject::connect(_socket, &QTcpSocket::errorOccurred, _socket, [this] { onError(); });
    if (_socket->state() != QAbstractSocket::ConnectedState)
        _ended = true;
}

SocketTransport::~SocketTransport() {
    // The last owner may drop us from inside one of the socket's own signals
    // (a coroutine resumed there can finish and free its frame), so the socket
    // itself goes later, from the event loop.
    _socket->disconnect();
    _socket->abort();
    _socket->deleteLater();
}

QCoro::Task<std::unique_ptr<SocketTransport>> SocketTransport::connect(QString host, quint16 port,
                                                                       int timeoutMs) {
    // Freed from the event loop: this coroutine resumes inside the socket's signals.
    std::unique_ptr<QTcpSocket, void (*)(QTcpSocket *)> socket(
        new QTcpSocket, [](QTcpSocket *s) { s->deleteLater(); });
    // Settle on whichever comes first: connected, an error (a refusal must not
    // wait out the whole time limit) or the time limit.
    auto outcome = std::make_shared<std::optional<QString>>();
    auto settled = std::make_shared<bool>(false);
    auto waiters = std::make_shared<WaitList>();
    auto settle = [=](std::optional<QString> error) {
        if (*settled)
            return;
        *settled = true;
        *outcome = std::move(error);
        waiters->notifyAll();
    };
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout,
                     [=] { settle(QStringLiteral("Connection timed out")); });
    QObject::connect(socket.get(), &QTcpSocket::connected, socket.get(),
                     [=] { settle(std::nullopt); });
    QObject::connect(socket.get(), &QTcpSocket::errorOccurred, socket.get(),
                     [=, s = socket.get()] { settle(s->errorString()); });
    limit.start(timeoutMs);
    socket->connectToHost(host, port);
    if (!*settled)
        co_await waiters->wait();
    limit.stop();
    socket->disconnect();
    if (*outcome) {
        socket->abort();
        throw IoException(**outcome);
    }
    co_return std::make_unique<SocketTransport>(socket.release());
}

void SocketTransport::onError() {
    // The peer closing its end is the normal end of input, not a failure.
    if (_socket->error() != QAbstractSocket::RemoteHostClosedError && !_error)
        _error = _socket->errorString();
    wakeAll();
}

void SocketTransport::wakeAll() {
    // A woken coroutine may free this transport: collect both lists first.
    auto waiters = _readers.take();
    auto writers = _writers.take();
    waiters.insert(waiters.end(), writers.begin(), writers.end());
    WaitList::resumeAll(std::move(waiters));
}

QCoro::Task<std::optional<QByteArray>> SocketTransport::read() {
    while (true) {
        if (_destroyed)
            co_return std::nullopt;
        if (const qint64 n = _socket->bytesAvailable(); n > 0)
            co_return _socket->read(std::min(n, kReadChunk));
        if (_error)
            throw IoException(*_error);
        if (_ended || _socket->state() == QAbstractSocket::UnconnectedState)
            co_return std::nullopt;
        co_await _readers.wait();
    }
}

void SocketTransport::add(QByteArray bytes) {
    if (_destroyed || _ended || _error) {
        _dropped = true; // the next flush must not report these as sent
        return;
    }
    _socket->write(bytes);
}

QCoro::Task<> SocketTransport::flush() {
    while (true) {
        if (_destroyed)
            throw IoException(QStringLiteral("Connection closed"));
        if (_error)
            throw IoException(*_error);
        if (_dropped)
            throw IoException(QStringLiteral("Connection closed"));
        if (_socket->bytesToWrite() == 0)
            co_return;
        if (_ended)
            throw IoException(QStringLiteral("Connection closed"));
        // Hand the buffer to the kernel now rather than on the next loop pass.
        _socket->flush();
        if (_socket->bytesToWrite() == 0)
            co_return;
        co_await _writers.wait();
    }
}

void SocketTransport::destroy() {
    if (_destroyed)
        return;
    _destroyed = true;
    _socket->disconnect(); // no signals from inside abort()
    _socket->abort();
    wakeAll();
}

} // namespace quorbel
