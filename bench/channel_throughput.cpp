// Secure channel throughput against plain framed TCP over real loopback
// sockets, with the raw cipher rate, handshakes per second and peak memory.
//
//   channel_throughput [--mib N] [--handshakes N]
//
// The program starts a copy of itself as the receiving process ("--sink PORT");
// both run their own event loop, as two nodes would.

#include "crypto.h"
#include "identity.h"
#include "protocol.h"
#include "secure_channel.h"
#include "transport.h"

#include <QCoreApplication>
#include <QCoro/QCoroTcpServer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <coroutine>
#include <cstdio>

using namespace quorbel;

namespace {

// Every chunk carries 64 KiB of data, and each run's total is mib × 1 MiB, which is always a
// multiple of 64 KiB. The send loops therefore send exactly total / kChunk chunks; with the
// default 1024 MiB that is 16,384.
constexpr qsizetype kChunk = 64 * 1024;
// Limits the sink's connect, each accept, and the wait for the receiving process to exit.
constexpr int kTimeoutMs = 60'000;
// Sent as the file id with every chunk. The receiver rejects any chunk whose id differs, and the
// plain run copies its Latin-1 bytes into every frame.
const QString kFid = QStringLiteral("00000000-0000-4000-8000-000000000000");

// parse rejects zero and negative values, so sinkPort is non-zero only when "--sink" was given.
struct Options {
    qint64 mib = 1024;
    int handshakes = 200;
    quint16 sinkPort = 0; // non-zero: this process is the receiver
};

// Peak resident memory of this process, in KiB.
qint64 peakMemoryKiB() {
    // Returns -1 when the status file cannot be opened or has no VmHWM line. The line looks like
    // "VmHWM:   12345 kB": mid(6) drops the label, and the first space-separated token is the
    // number.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

double mbPerSecond(qint64 bytes, qint64 ns) {
    // Decimal megabytes per second. For example, 1,073,741,824 bytes in 2e9 ns gives 536.9. A zero
    // or negative time gives 0 instead of a division by zero.
    return ns > 0 ? bytes / 1e6 / (ns / 1e9) : 0;
}

// Returns the next complete frame, reading from the transport only while the decoder has none
// buffered. Returns nullopt if the transport ends first.
QCoro::Task<std::optional<QByteArray>> readFrame(Transport &transport, FrameDecoder &decoder) {
    while (true) {
        // Frames left over from an earlier feed are returned without waiting on the socket.
        if (auto frame = decoder.next())
            co_return frame->toByteArray();
        std::optional<QByteArray> chunk = co_await transport.read();
        if (!chunk)
            co_return std::nullopt;
        decoder.feed(std::move(*chunk));
    }
}

// ---- receiving process ----

QCoro::Task<qint64> receiveSecure(quint16 port, qint64 expected) {
    // The sink dials the sending process, whose QTcpServer is already listening on this port.
    auto transport =
        co_await SocketTransport::connect(QStringLiteral("127.0.0.1"), port, kTimeoutMs);
    // The two ends pass opposite booleans here: true on this side, false in sendSecure.
    auto channel = co_await SecureChannel::handshake(
        std::move(transport), Identity::generate(QStringLiteral("sink")), std::nullopt, true);
    qint64 received = 0;
    // Counts only chunk data, and stops once at least the expected number of bytes has arrived.
    while (received < expected) {
        std::optional<ChannelMessage> message = co_await channel->next();
        if (!message)
            throw IoException(QStringLiteral("link ended early"));
        // Anything other than a chunk for kFid aborts the run through the spawn error handler in
        // main.
        if (!message->isChunk() || message->fid != kFid)
            throw FormatException(QStringLiteral("unexpected message"));
        received += message->data.size();
    }
    // sendSecure compares this byte count exactly with the total it sent.
    Json done = Json::object();
    done["t"] = "done";
    done["bytes"] = received;
    co_await channel->sendJson(done);
    // The sender closes once it has the answer.
    while (co_await channel->next()) {
    }
    // Closing only after next() has returned nothing keeps the sink from tearing the channel down
    // before the "done" answer is delivered.
    channel->close();
    co_return received;
}

// Opens a second, separate connection to the same port. The source accepts it in sendPlain only
// after the secure run has finished.
QCoro::Task<qint64> receivePlain(quint16 port, qint64 expected) {
    auto transport =
        co_await SocketTransport::connect(QStringLiteral("127.0.0.1"), port, kTimeoutMs);
    FrameDecoder decoder;
    qint64 received = 0;
    while (received < expected) {
        std::optional<QByteArray> chunk = co_await transport->read();
        if (!chunk)
            throw IoException(QStringLiteral("link ended early"));
        decoder.feed(std::move(*chunk));
        // Each payload is a one-byte marker, the id, then the data. Subtracting 1 + kFrameIdLength
        // counts only data, so each sender frame of 1 + id + 65,536 bytes adds 65,536 when
        // kFrameIdLength is the id's length.
        while (std::optional<QByteArrayView> frame = decoder.next())
            received += frame->size() - 1 - kFrameIdLength;
    }
    Json done = Json::object();
    done["bytes"] = received;
    // Only the sink can read its own memory figure. It is taken after both runs, so it covers the
    // secure run as well.
    done["peakKiB"] = peakMemoryKiB();
    // Unlike the secure answer this has no "t" field; sendPlain reads only "bytes" and "peakKiB".
    transport->add(encodeFrame(encodeJson(done)));
    co_await transport->flush();
    while (co_await transport->read()) {
    }
    transport->destroy();
    co_return received;
}

QCoro::Task<> runSink(Options options) {
    // Must equal the source's total. Both sides derive it from the same --mib, which runSource
    // passes on the command line.
    const qint64 expected = options.mib * 1024 * 1024;
    // The order must match runSource, which runs sendSecure before sendPlain on the same listener.
    co_await receiveSecure(options.sinkPort, expected);
    co_await receivePlain(options.sinkPort, expected);
}

// ---- sending process ----

QCoro::Task<std::unique_ptr<SocketTransport>> acceptOne(QTcpServer &server) {
    // The sink may have connected before this is called, so any already queued connection is taken
    // before waiting.
    QTcpSocket *socket = server.nextPendingConnection();
    if (!socket)
        socket = co_await qCoro(&server).waitForNewConnection(kTimeoutMs);
    if (!socket)
        throw IoException(QStringLiteral("the receiving process did not connect"));
    // Sockets from nextPendingConnection are children of the server and die with it. Detaching
    // hands ownership to the SocketTransport alone.
    socket->setParent(nullptr);
    co_return std::make_unique<SocketTransport>(socket);
}

// Nanoseconds from the first chunk sent to the receiver's answer.
QCoro::Task<qint64> sendSecure(QTcpServer &server, qint64 total) {
    auto channel = co_await SecureChannel::handshake(co_await acceptOne(server),
                                                     Identity::generate(QStringLiteral("source")),
                                                     std::nullopt, false);
    // One random buffer is reused for every chunk, so generating it stays outside the timed loop.
    const QByteArray data = crypto::randomBytes(kChunk);
    QElapsedTimer timer;
    // The timed span includes waiting for the answer, so it ends only after the receiver has taken
    // the last chunk.
    timer.start();
    for (qint64 sent = 0; sent < total; sent += kChunk)
        co_await channel->sendChunk(kFid, data);
    std::optional<ChannelMessage> answer = co_await channel->next();
    const qint64 ns = timer.nsecsElapsed();
    // Fails on a closed channel, a chunk instead of JSON, or a count that differs from total.
    if (!answer || answer->isChunk() || (*answer->json)["bytes"] != total)
        throw FormatException(QStringLiteral("the receiver did not confirm every byte"));
    channel->close();
    co_return ns;
}

struct PlainResult {
    qint64 ns = 0;
    qint64 receiverPeakKiB = 0;
};

QCoro::Task<PlainResult> sendPlain(QTcpServer &server, qint64 total) {
    std::unique_ptr<SocketTransport> transport = co_await acceptOne(server);
    // The same frame the secure channel carries for a chunk, minus the tag.
    const QByteArray payload = QByteArray(1, '\1') + kFid.toLatin1() + crypto::randomBytes(kChunk);
    QElapsedTimer timer;
    timer.start();
    for (qint64 sent = 0; sent < total; sent += kChunk) {
        transport->add(encodeFrame(payload));
        co_await transport->flush();
    }
    FrameDecoder decoder;
    std::optional<QByteArray> answer = co_await readFrame(*transport, decoder);
    PlainResult result;
    // Read before the answer is checked, so the span matches sendSecure's: first frame to answer.
    result.ns = timer.nsecsElapsed();
    if (!answer)
        throw IoException(QStringLiteral("the receiver did not answer"));
    const Json done = decodeJson(*answer);
    if (done["bytes"] != total)
        throw FormatException(QStringLiteral("the receiver did not count every byte"));
    result.receiverPeakKiB = done["peakKiB"].get<qint64>();
    transport->destroy();
    co_return result;
}

// Measures the raw cipher on one core, with no sockets: total bytes sealed in 64 KiB pieces. Each
// call gets a new nonce from the counter, so no nonce repeats under the key. The buffer is
// re-sealed in place, and the tag is overwritten each time.
double sealRate(qint64 total) {
    crypto::ChaChaPoly cipher(crypto::randomBytes(crypto::kKeySize));
    QByteArray buffer = crypto::randomBytes(kChunk);
    char tag[crypto::kTagSize];
    QElapsedTimer timer;
    timer.start();
    quint64 counter = 0;
    for (qint64 done = 0; done < total; done += kChunk)
        cipher.sealInPlace(SecureChannel::_nonce(counter++), buffer.data(), buffer.size(), tag);
    return mbPerSecond(total, timer.nsecsElapsed());
}

// Both ends run in this process on a private listener. Each iteration counts connect, accept and
// both handshakes.
QCoro::Task<double> handshakeRate(int count) {
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost))
        throw IoException(server.errorString());
    const Identity a = Identity::generate(QStringLiteral("a"));
    const Identity b = Identity::generate(QStringLiteral("b"));
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < count; ++i) {
        // Dialing starts before the accept is awaited, so acceptOne has a connection to find.
        auto dial =
            SocketTransport::connect(QStringLiteral("127.0.0.1"), server.serverPort(), kTimeoutMs);
        std::unique_ptr<SocketTransport> accepted = co_await acceptOne(server);
        // Both handshake tasks are created before either is awaited. Each needs the other's
        // messages, so they must progress together.
        auto accepting = SecureChannel::handshake(std::move(accepted), a, std::nullopt, false);
        // The dialing side also passes the accepting identity's id.
        auto dialing = SecureChannel::handshake(co_await dial, b, std::nullopt, true, a.id);
        auto one = co_await accepting;
        auto two = co_await dialing;
        one->close();
        two->close();
    }
    const qint64 ns = timer.nsecsElapsed();
    // For example, 200 handshakes in 0.5 s gives 400 per second.
    co_return count / (ns / 1e9);
}

void print(const QString &line) {
    std::fputs(qPrintable(line + u'\n'), stdout);
    // The sink forwards its output to the same terminal. Flushing keeps each printed line whole
    // and in order.
    std::fflush(stdout);
}

QCoro::Task<> runSource(Options options) {
    const qint64 total = options.mib * 1024 * 1024;
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost))
        throw IoException(server.errorString());
    // The same executable runs in sink mode. It gets the port and --mib, which set the byte count
    // it waits for.
    QProcess sink;
    sink.setProcessChannelMode(QProcess::ForwardedChannels);
    sink.start(QCoreApplication::applicationFilePath(),
               {QStringLiteral("--sink"), QString::number(server.serverPort()),
                QStringLiteral("--mib"), QString::number(options.mib)});

    print(QStringLiteral("chunks: %1 KiB, total: %2 MiB per run")
              .arg(kChunk / 1024)
              .arg(options.mib));
    const qint64 secureNs = co_await sendSecure(server, total);
    const double secure = mbPerSecond(total, secureNs);
    print(QStringLiteral("secure channel: %1 MB/s (%2 s)")
              .arg(secure, 0, 'f', 1)
              .arg(secureNs / 1e9, 0, 'f', 2));
    const PlainResult plainResult = co_await sendPlain(server, total);
    const double plain = mbPerSecond(total, plainResult.ns);
    print(QStringLiteral("plain framed TCP: %1 MB/s (%2 s)")
              .arg(plain, 0, 'f', 1)
              .arg(plainResult.ns / 1e9, 0, 'f', 2));
    print(QStringLiteral("secure/plain: %1 (goal >= 0.40)").arg(secure / plain, 0, 'f', 2));
    // The sink exits with 0 only after both receive runs have completed.
    if (!sink.waitForFinished(kTimeoutMs) || sink.exitCode() != 0)
        throw IoException(QStringLiteral("the receiving process failed"));

    // Runs after the sink process has exited.
    print(QStringLiteral("ChaCha20-Poly1305 seal, one core, 64 KiB buffers: %1 MB/s")
              .arg(sealRate(total), 0, 'f', 1));
    print(QStringLiteral("handshakes (both ends in one process): %1 per second over %2")
              .arg(co_await handshakeRate(options.handshakes), 0, 'f', 1)
              .arg(options.handshakes));
    // The high-water mark covers everything this process did so far: both transfers, the seal loop
    // and the handshakes.
    print(QStringLiteral("peak memory, sending process: %1 MB (goal < 64 MB)")
              .arg(peakMemoryKiB() / 1024.0, 0, 'f', 1));
    print(QStringLiteral("peak memory, receiving process: %1 MB (goal < 64 MB)")
              .arg(plainResult.receiverPeakKiB / 1024.0, 0, 'f', 1));
}

// Arguments come in flag-value pairs after the program name. A flag without a value, a non-number,
// zero or less, an unknown flag, or a port above 65535 gives nullopt. For example, "--mib 0"
// fails, which leads to the usage message and exit code 2.
std::optional<Options> parse(const QStringList &args) {
    Options options;
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (i + 1 >= args.size())
            return std::nullopt;
        bool ok = false;
        const qint64 value = args[i + 1].toLongLong(&ok);
        if (!ok || value <= 0)
            return std::nullopt;
        if (args[i] == QLatin1String("--mib"))
            options.mib = value;
        else if (args[i] == QLatin1String("--handshakes"))
            options.handshakes = int(value);
        else if (args[i] == QLatin1String("--sink") && value <= 65535)
            options.sinkPort = quint16(value);
        else
            return std::nullopt;
        // Skips the value just consumed.
        ++i;
    }
    return options;
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    const std::optional<Options> options = parse(app.arguments());
    if (!options) {
        std::fputs("usage: channel_throughput [--mib N] [--handshakes N]\n", stderr);
        return 2;
    }
    // Deferred with a zero timer so the coroutine starts once app.exec() runs the event loop. The
    // process ends through exit(0) or, on an error, exit(1).
    QTimer::singleShot(0, &app, [options] {
        spawn(
            [](Options o) -> QCoro::Task<> {
                // A non-zero sink port means this copy was started by runSource to receive.
                if (o.sinkPort)
                    co_await runSink(o);
                else
                    co_await runSource(o);
                QCoreApplication::exit(0);
            }(*options),
            [](const QString &error) {
                std::fprintf(stderr, "channel_throughput: %s\n", qPrintable(error));
                QCoreApplication::exit(1);
            });
    });
    return app.exec();
}
