#pragma once

// A byte link to another node: a TCP socket here, a bridge-relayed session elsewhere.

#include "async.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <deque>
#include <memory>
#include <optional>

class QTcpSocket;

namespace quorbel {

class Transport {
public:
    virtual ~Transport() = default;

    // The next chunk received, in order; nullopt once the input has ended.
    // Throws IoException when the link failed. One reader at a time.
    virtual QCoro::Task<std::optional<QByteArray>> read() = 0;
    // Queues bytes for sending; bytes added after destroy() are dropped.
    virtual void add(QByteArray bytes) = 0;
    // Completes when everything added so far has been handed on.
    virtual QCoro::Task<> flush() = 0;
    // Closes both directions at once, discarding unsent bytes. Idempotent.
    virtual void destroy() = 0;
    virtual QString where() const = 0;
    virtual bool isRelayed() const { return false; }
};

// A transport whose input its owner pushes in (relayed sessions, in-memory links).
class QueuedInputTransport : public Transport {
public:
    QCoro::Task<std::optional<QByteArray>> read() override;

    void deliver(QByteArray chunk);
    void endInput();
    void failInput(const QString &error);
    qsizetype queuedInputBytes() const { return _queuedBytes; }

protected:
    std::deque<QByteArray> _input;
    qsizetype _queuedBytes = 0;
    bool _inputEnded = false;
    std::optional<QString> _inputError;
    WaitList _readers;
};

class SocketTransport final : public Transport {
public:
    // Takes ownership of a connected socket and turns on TCP no-delay.
    explicit SocketTransport(QTcpSocket *socket);
    ~SocketTransport() override;

    // Dials host:port; throws IoException with the reason on failure or time-out.
    static QCoro::Task<std::unique_ptr<SocketTransport>> connect(QString host, quint16 port,
                                                                 int timeoutMs);

    QCoro::Task<std::optional<QByteArray>> read() override;
    void add(QByteArray bytes) override;
    QCoro::Task<> flush() override;
    void destroy() override;
    QString where() const override { return _where; }

    QTcpSocket *socket() const { return _socket; }

private:
    void onError();
    void wakeAll();

    QTcpSocket *_socket;
    QString _where;
    bool _destroyed = false;
    bool _ended = false;
    bool _dropped = false;
    std::optional<QString> _error;
    WaitList _readers;
    WaitList _writers;
};

} // namespace quorbel
