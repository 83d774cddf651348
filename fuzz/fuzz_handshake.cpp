// The handshake, and the first messages after it, against arbitrary bytes from
// the remote end. Input layout: a control byte, a split byte, the rest.
// Control bits 0-1 pick what the remote end sends:
//   0: the rest, as it stands;
//   1: a genuine hello from another node, then the rest;
//   2: that hello with one field (picked by the rest's first byte) removed or
//      replaced by a value made from the rest, so that signed and unsigned
//      fields can be varied one at a time;
//   3: that hello with the rest (a JSON object) merged over it.
// Bit 2 dials the other node as a known peer, bit 3 expects somebody else,
// bit 4 marks the link as outgoing. The split byte says how much of the
// stream is there when the handshake starts; the rest arrives while it waits.
// Every case must end, synchronously once the input has ended, in a channel
// or a HandshakeException; nothing may crash, hang or leak.

#include "identity.h"
#include "protocol.h"
#include "secure_channel.h"
#include "transport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

using namespace quorbel;

namespace {

// Input comes from the fuzzer; whatever the handshake sends goes nowhere.
class FuzzTransport final : public QueuedInputTransport {
public:
    void add(QByteArray) override {}
    QCoro::Task<> flush() override { co_return; }
    void destroy() override { endInput(); }
    QString where() const override { return QStringLiteral("fuzz"); }
};

struct Fixture {
    Identity self = Identity::generate(QStringLiteral("self"));
    Identity other = Identity::generate(QStringLiteral("other"));
    Json hello;

    Fixture() {
        // What the other node's handshake would send.
        const QByteArray eph = crypto::X25519KeyPair::generate().publicKey();
        hello = Json::object();
        hello["t"] = "hello";
        hello["app"] = "quorbel";
        hello["v"] = 1;
        hello["name"] = toStd(other.name);
        hello["pub"] = base64Encode(other.publicKey);
        hello["eph"] = base64Encode(eph);
        hello["sig"] = base64Encode(other.sign(QByteArrayLiteral("quorbel-hello-v1") + eph));
        hello["ver"] = "0.14.4";
        hello["mbox"] = base64Encode(other.mailboxPublicKey);
        hello["msig"] = base64Encode(
            other.sign(QByteArrayLiteral("quorbel-mailbox-v1") + other.mailboxPublicKey));
        hello["psig"] = base64Encode(other.sign(
            SecureChannel::_profileBytes(std::nullopt, eph, other.mailboxPublicKey, other.name)));
    }
};

Fixture *fixture = nullptr;

template <typename T> struct Outcome {
    std::optional<T> value;
    bool done = false;
    bool failed = false;
};

template <typename T> QCoro::Task<> capture(QCoro::Task<T> task, Outcome<T> *out) {
    try {
        // Awaited in place: the finished task, with whatever its frame still
        // owns, lives as long as this coroutine.
        out->value.emplace(co_await task);
    } catch (const Error &) {
        // HandshakeException, or a bad frame after the handshake
        out->failed = true;
    }
    out->done = true;
}

// Nothing here waits on the network, so every task finishes as soon as the
// input has ended; the deadline only turns a hang into a crash report.
template <typename T> void finish(const Outcome<T> &out) {
    const QDeadlineTimer deadline(3000);
    while (!out.done) {
        if (deadline.hasExpired())
            std::abort();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static int argc = 1;
    static char name[] = "fuzz_handshake";
    static char *argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
    fixture = new Fixture;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    const quint8 control = data[0];
    const qsizetype split = data[1];
    const QByteArray rest(reinterpret_cast<const char *>(data + 2), qsizetype(size - 2));

    QByteArray stream;
    switch (control & 3) {
    case 0:
        stream = rest;
        break;
    case 1:
        stream = encodeFrame(encodeJson(fixture->hello)) + rest;
        break;
    case 2: {
        static const char *const keys[] = {"t",   "app", "v",   "name", "pub",  "eph",
                                           "sig", "av",  "ver", "mbox", "msig", "psig"};
        if (rest.size() < 1)
            return 0;
        const quint8 pick = quint8(rest[0]);
        const char *key = keys[(pick & 0x0f) % std::size(keys)];
        const QByteArray value = rest.sliced(1);
        Json hello = fixture->hello;
        switch (pick >> 6) {
        case 0:
            hello.erase(key);
            break;
        case 1:
            hello[key] = toStd(QString::fromUtf8(value));
            break;
        case 2:
            hello[key] = base64Encode(value);
            break;
        default:
            try {
                hello[key] = Json::parse(value.begin(), value.end());
            } catch (const Json::exception &) {
                hello[key] = value.size();
            }
        }
        stream = encodeFrame(encodeJson(hello));
        break;
    }
    default: {
        Json hello = fixture->hello;
        try {
            hello.merge_patch(decodeJson(rest));
        } catch (const FormatException &) {
            return 0;
        }
        stream = encodeFrame(encodeJson(hello));
    }
    }
    // Whatever the handshake leaves queued on the event loop runs before the
    // next input, so nothing piles up between runs.
    struct Drain {
        ~Drain() { QCoreApplication::processEvents(); }
    } drain;

    // Part of the input is there when the handshake starts, the rest arrives
    // while it waits.
    auto transport = std::make_unique<FuzzTransport>();
    FuzzTransport *input = transport.get();
    const qsizetype first = std::min(split, stream.size());
    input->deliver(stream.first(first));
    std::optional<QString> expected;
    if (control & 4)
        expected = fixture->other.id;
    else if (control & 8)
        expected = fixture->self.id;

    Outcome<std::shared_ptr<SecureChannel>> handshake;
    // The handshake's frame, and with it a transport it failed on, lives as
    // long as this task; a channel owns it otherwise. Either way `input` stays valid.
    const auto handshakeRunner =
        capture(SecureChannel::handshake(std::move(transport), fixture->self, std::nullopt,
                                         (control & 16) != 0, expected, 1000),
                &handshake);
    input->deliver(stream.sliced(first));
    input->endInput();
    if (!handshake.done)
        std::abort(); // the input has ended, so must the handshake
    if (handshake.failed)
        return 0;

    const std::shared_ptr<SecureChannel> channel = *handshake.value;
    // Only the other node holds a key that signs a hello.
    if (channel->peerId != fixture->other.id || channel->peerName.isEmpty() ||
        channel->transport.get() != input)
        std::abort();
    if (channel->profileVerified && !channel->peerMailboxKey)
        std::abort();
    if ((control & 3) == 1 &&
        (channel->peerMailboxKey != fixture->other.mailboxPublicKey || !channel->profileVerified ||
         channel->peerName != fixture->other.name))
        std::abort();

    Json ping = Json::object();
    ping["t"] = "ping";
    Outcome<bool> sent;
    const auto sendRunner = capture(
        [](std::shared_ptr<SecureChannel> c, Json m) -> QCoro::Task<bool> {
            co_await c->sendJson(std::move(m));
            co_return true;
        }(channel, ping),
        &sent);
    finish(sent);
    for (int i = 0; i < 4; ++i) {
        Outcome<std::optional<ChannelMessage>> message;
        const auto runner = capture(channel->next(), &message);
        finish(message);
        if (message.failed || !*message.value)
            break;
    }
    channel->close();
    return 0;
}
