// The secure channel over real loopback TCP: handshakes, their failures,
// record protection, chunks and closing.

#include "loopback.h"
#include "secure_channel.h"
#include "test_util.h"

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QtTest>

using namespace quorbel;
using namespace quorbel::test;

namespace {

using ChannelPtr = std::shared_ptr<SecureChannel>;

// Labels put in front of the signed bytes: the hello signature covers kHelloLabel plus the
// ephemeral key, and the mailbox signature covers kMailboxLabel plus the mailbox key. Distinct
// labels keep a signature made for one purpose from checking for the other.
const QByteArray kHelloLabel = "quorbel-hello-v1";
const QByteArray kMailboxLabel = "quorbel-mailbox-v1";

// The remote end of a connection, played by the test itself on a raw socket:
// it writes whatever hello the test wants and derives the link keys on its
// own, so frames can be forged with any counter.
class FakePeer {
public:
    // FakePeer takes the socket and deletes it in its destructor. Each instance makes a fresh
    // ephemeral X25519 key pair, which its hello advertises and its key derivation uses.
    FakePeer(QTcpSocket *socket, Identity identity)
        : socket(socket), identity(std::move(identity)), eph(crypto::X25519KeyPair::generate()) {}
    ~FakePeer() { delete socket; }

    // A hello exactly as a well-behaved node sends it.
    Json hello(const std::optional<QString> &avatar = std::nullopt) const {
        Json h = Json::object();
        h["t"] = "hello";
        h["app"] = "quorbel";
        h["v"] = 1;
        h["name"] = identity.name.toStdString();
        h["pub"] = base64Encode(identity.publicKey);
        h["eph"] = base64Encode(eph.publicKey());
        // This signature binds the long-term identity to this connection's ephemeral key.
        h["sig"] = base64Encode(identity.sign(kHelloLabel + eph.publicKey()));
        if (avatar)
            h["av"] = avatar->toStdString();
        // The node reports this string as peerVersion.
        h["ver"] = "0.14.4";
        h["mbox"] = base64Encode(identity.mailboxPublicKey);
        h["msig"] = base64Encode(identity.sign(kMailboxLabel + identity.mailboxPublicKey));
        // The profile signature covers the avatar, the ephemeral key, the mailbox key and the
        // name. Changing any one of them, as profileAndMailbox does, must leave profileVerified
        // false.
        h["psig"] = base64Encode(identity.sign(SecureChannel::_profileBytes(
            avatar, eph.publicKey(), identity.mailboxPublicKey, identity.name)));
        return h;
    }

    void sendRaw(const QByteArray &bytes) {
        socket->write(bytes);
        // flush pushes the bytes out at once, so the node sees partial input at the moment the
        // test chooses.
        socket->flush();
    }
    void sendHello(const Json &h) { sendRaw(encodeFrame(encodeJson(h))); }

    // A frame already buffered is returned first. The coroutine waits for readyRead only when the
    // socket has nothing unread, and it loops because one read may not finish a frame.
    QCoro::Task<QByteArray> readFrame() {
        while (true) {
            if (auto frame = decoder.next())
                co_return frame->toByteArray();
            if (socket->bytesAvailable() == 0)
                co_await qCoro(socket, &QTcpSocket::readyRead);
            decoder.feed(socket->readAll());
        }
    }

    // Reads the node's hello and derives both directions' keys from it.
    QCoro::Task<Json> receiveHelloAndDeriveKeys() {
        const Json theirs = decodeJson(co_await readFrame());
        const QByteArray theirEph = base64Decode(requireString(theirs, "eph"));
        const QByteArray theirPub = base64Decode(requireString(theirs, "pub"));
        const QByteArray ours = eph.publicKey();
        // Both ends must build the same info bytes. The side whose ephemeral key compares lower
        // goes first: if ours < theirs, info is ourEph + theirEph + ourPub + theirPub, and the
        // node builds the same bytes with the order seen from its side.
        const bool weAreLow = SecureChannel::_compareBytes(ours, theirEph) < 0;
        const QByteArray info = weAreLow ? ours + theirEph + identity.publicKey + theirPub
                                         : theirEph + ours + theirPub + identity.publicKey;
        // The 64 derived bytes are split in two. The low side sends with the first 32 and receives
        // with the last 32, and the high side does the reverse, so each direction has its own key.
        const QByteArray keys = crypto::hkdfSha256(eph.agree(theirEph), "quorbel-v1", info, 64);
        sendKey = weAreLow ? keys.left(32) : keys.mid(32);
        receiveKey = weAreLow ? keys.mid(32) : keys.left(32);
        co_return theirs;
    }

    // The plaintext is one kind byte followed by the body, sealed under the nonce for a counter
    // the test picks freely; this is how replayed or reordered frames are forged. The tests use
    // kind 0 for JSON and kind 1 for a chunk.
    QByteArray sealed(quint64 counter, quint8 kind, const QByteArray &body) const {
        crypto::ChaChaPoly cipher(sendKey);
        return encodeFrame(cipher.seal(SecureChannel::_nonce(counter), char(kind) + body));
    }

    QCoro::Task<QByteArray> receivePlaintext(quint64 counter) {
        const QByteArray frame = co_await readFrame();
        crypto::ChaChaPoly cipher(receiveKey);
        // A frame is the ciphertext followed by a 16-byte tag. The plaintext that comes back still
        // begins with the kind byte.
        co_return cipher.open(SecureChannel::_nonce(counter), frame.chopped(16), frame.right(16));
    }

    QTcpSocket *socket;
    Identity identity;
    crypto::X25519KeyPair eph;
    FrameDecoder decoder;
    QByteArray sendKey, receiveKey;
};

struct Node {
    Identity identity;
    std::optional<QString> avatar;
};

// Runs both handshakes of one loopback connection concurrently.
QCoro::Task<std::pair<ChannelPtr, ChannelPtr>> handshakePair(Listener &listener, Node dialler,
                                                             Node acceptor) {
    auto [out, in] = co_await connectedPair(listener);
    // Only the dialler names the peer it expects, using the acceptor's id. Each side waits for the
    // other's hello, so both handshakes are started before either is awaited.
    auto dialling = SecureChannel::handshake(std::move(out), dialler.identity, dialler.avatar,
                                             true, acceptor.identity.id);
    auto accepting = SecureChannel::handshake(std::move(in), acceptor.identity, acceptor.avatar,
                                              false);
    ChannelPtr a = co_await std::move(dialling);
    ChannelPtr b = co_await std::move(accepting);
    co_return std::pair{a, b};
}

// A node's channel facing a FakePeer on the other end of a loopback connection.
struct FakeLink {
    // The FakePeer plays the remote end.
    std::unique_ptr<FakePeer> fake;
    // The node's transport, which the test still has to hand to SecureChannel::handshake.
    std::unique_ptr<Transport> transport;
};

QCoro::Task<FakeLink> fakeLink(Listener &listener, Identity fakeIdentity) {
    // Accepting starts before the dial so the incoming connection is caught. The accepted socket
    // becomes the fake peer's end.
    auto accepting = listener.accept();
    auto transport = co_await SocketTransport::connect(QStringLiteral("127.0.0.1"),
                                                       listener.port(), 5000);
    QTcpSocket *socket = co_await std::move(accepting);
    co_return FakeLink{std::make_unique<FakePeer>(socket, std::move(fakeIdentity)),
                       std::move(transport)};
}

// A channel whose remote end is a FakePeer that has completed a valid handshake.
struct ForgedSession {
    ChannelPtr channel;
    std::unique_ptr<FakePeer> fake;
};

// The node's handshake is started first, as the dialler with no expected peer id. The fake then
// sends its valid hello, reads the node's hello and derives the same link keys, so it can forge or
// read frames.
QCoro::Task<ForgedSession> forgedSession(Listener &listener, Identity self, Identity remote) {
    FakeLink link = co_await fakeLink(listener, remote);
    auto handshake = SecureChannel::handshake(std::move(link.transport), self, std::nullopt, true);
    link.fake->sendHello(link.fake->hello());
    co_await link.fake->receiveHelloAndDeriveKeys();
    ChannelPtr channel = co_await std::move(handshake);
    co_return ForgedSession{channel, std::move(link.fake)};
}

// Awaits a single-shot timer, which keeps the event loop turning so socket I/O goes on during the
// pause.
QCoro::Task<> delay(int ms) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(ms);
    co_await timer;
}

// The error that ends the channel's message stream.
QCoro::Task<QString> endingError(ChannelPtr channel) {
    try {
        // Drains messages until the stream ends. A clean end returns a marker text, so a missing
        // error shows up in the comparison.
        while (co_await channel->next()) {
        }
    } catch (const std::exception &e) {
        co_return errorText(e);
    }
    co_return QStringLiteral("<ended without error>");
}

} // namespace

class TestSecureChannel : public QObject {
    Q_OBJECT

    Identity alice = Identity::generate(QStringLiteral("Alice Nguyễn"));
    Identity bob = Identity::generate(QStringLiteral("Bob"));

private slots:
    void handshakeBothDirections_data() {
        QTest::addColumn<bool>("aliceDials");
        QTest::newRow("alice dials bob") << true;
        QTest::newRow("bob dials alice") << false;
    }

    // Alice advertises an avatar and Bob none. Each end must report the other's id, name, avatar
    // hash, version and mailbox key from the hello, and both ends must verify the other's profile
    // whichever side dials.
    void handshakeBothDirections() {
        QFETCH(bool, aliceDials);
        Listener listener;
        const Node a{alice, QStringLiteral("a1b2c3")};
        const Node b{bob, std::nullopt};
        auto [dialler, acceptor] =
            runTask(handshakePair(listener, aliceDials ? a : b, aliceDials ? b : a));
        ChannelPtr atAlice = aliceDials ? dialler : acceptor;
        ChannelPtr atBob = aliceDials ? acceptor : dialler;

        QCOMPARE(atAlice->outgoing, aliceDials);
        QCOMPARE(atBob->outgoing, !aliceDials);
        QCOMPARE(atAlice->peerId, bob.id);
        QCOMPARE(atBob->peerId, alice.id);
        QCOMPARE(atBob->peerName, QStringLiteral("Alice Nguyễn"));
        QCOMPARE(atBob->peerAvatarHash, std::optional<QString>(QStringLiteral("a1b2c3")));
        QVERIFY(!atAlice->peerAvatarHash);
        QCOMPARE(atBob->peerVersion, QStringLiteral("0.14.4"));
        QCOMPARE(atBob->peerMailboxKey, std::optional<QByteArray>(alice.mailboxPublicKey));
        QCOMPARE(atAlice->peerMailboxKey, std::optional<QByteArray>(bob.mailboxPublicKey));
        QVERIFY(atBob->profileVerified);
        QVERIFY(atAlice->profileVerified);
        QCOMPARE(atBob->where(), QStringLiteral("127.0.0.1"));

        // Messages and chunks both ways, in order.
        const Json ping = {{"t", "ping"}, {"n", 1}};
        const QString fid = QStringLiteral("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
        // The coroutine lambda takes its inputs as parameters rather than captures, because
        // parameters are copied into the coroutine frame while captures live in the temporary
        // lambda object.
        auto received = runTask(
            [](ChannelPtr from, ChannelPtr to, Json ping,
               QString fid) -> QCoro::Task<std::vector<std::optional<ChannelMessage>>> {
                // All three sends start before any is awaited. The receiver must still see the
                // JSON before the chunk, and the reply travels the other way on the same link.
                auto s1 = from->sendJson(ping);
                auto s2 = from->sendChunk(fid, QByteArray(100000, 'z'));
                auto s3 = to->sendJson({{"t", "pong"}});
                co_await std::move(s1);
                co_await std::move(s2);
                co_await std::move(s3);
                std::vector<std::optional<ChannelMessage>> out;
                out.push_back(co_await to->next());
                out.push_back(co_await to->next());
                out.push_back(co_await from->next());
                co_return out;
            }(dialler, acceptor, ping, fid));
        QVERIFY(received[0] && !received[0]->isChunk());
        QCOMPARE(*received[0]->json, ping);
        QVERIFY(received[1] && received[1]->isChunk());
        QCOMPARE(received[1]->fid, fid);
        QCOMPARE(received[1]->data, QByteArray(100000, 'z'));
        QVERIFY(received[2] && received[2]->json);
        QCOMPARE(requireString(*received[2]->json, "t"), QStringLiteral("pong"));

        // Closing one end ends the other's stream without error.
        dialler->close();
        // After the peer closes, next() yields an empty result rather than throwing.
        QVERIFY(!runTask(acceptor->next()));
    }

    // Each node dials the other at the same time, which makes two separate connections. All four
    // channels must complete, and on each link the receiver must report the sender's id.
    void simultaneousDials() {
        Listener atAlice, atBob;
        auto result = runTask([](Listener &la, Listener &lb, Identity a,
                                 Identity b) -> QCoro::Task<std::vector<ChannelPtr>> {
            auto one = handshakePair(lb, Node{a, {}}, Node{b, {}});
            auto two = handshakePair(la, Node{b, {}}, Node{a, {}});
            auto [aOut, bIn] = co_await std::move(one);
            auto [bOut, aIn] = co_await std::move(two);
            co_return std::vector<ChannelPtr>{aOut, bIn, bOut, aIn};
        }(atAlice, atBob, alice, bob));
        QCOMPARE(result.size(), size_t(4));
        // Both links carry messages.
        for (auto [from, to] : {std::pair{result[0], result[1]}, std::pair{result[2], result[3]}}) {
            runTask(from->sendJson({{"t", "x"}}));
            auto m = runTask(to->next());
            QVERIFY(m && m->json);
            QCOMPARE(to->peerId, from == result[0] ? alice.id : bob.id);
        }
    }

    void connectingToSelfFails() {
        Listener listener;
        // Both ends use Alice's identity, so the handshake must refuse with "Connected to self".
        const QString error = failureOf(handshakePair(listener, Node{alice, {}}, Node{alice, {}}));
        QCOMPARE(error, QStringLiteral("Connected to self"));
    }

    // Each row names what the fake peer does in place of, or to, its valid hello. An error written
    // as "*text*" only has to appear inside the actual message.
    void handshakeFailures_data() {
        QTest::addColumn<QString>("mutation");
        QTest::addColumn<QString>("error");
        QTest::newRow("closes before hello")
            << "close" << QStringLiteral("Connection closed during handshake");
        QTest::newRow("another app") << "app=other" << QStringLiteral("Not a Quorbel peer");
        QTest::newRow("not a hello") << "t=msg" << QStringLiteral("Not a Quorbel peer");
        QTest::newRow("version 2") << "v=2" << QStringLiteral("Unsupported protocol version 2");
        QTest::newRow("no version") << "v=absent" << QStringLiteral("Unsupported protocol version null");
        QTest::newRow("short public key") << "pub=31" << QStringLiteral("Malformed keys");
        QTest::newRow("long ephemeral key") << "eph=33" << QStringLiteral("Malformed keys");
        QTest::newRow("pub not a string")
            << "pub=number" << QStringLiteral("Expected a string for \"pub\"");
        QTest::newRow("bad base64") << "sig=garbage" << QStringLiteral("Invalid Base64");
        QTest::newRow("someone else") << "identity=other" << QStringLiteral("Peer identity mismatch");
        QTest::newRow("bad signature") << "sig=other-eph" << QStringLiteral("Bad handshake signature");
        QTest::newRow("oversized frame")
            << "oversized" << QStringLiteral("Frame too large: 1048577 bytes");
        QTest::newRow("not json") << "garbage" << QStringLiteral("*parse error*");
        QTest::newRow("json array") << "array" << QStringLiteral("Expected a JSON object");
        // The handshake below is given a 300 ms limit, which the message reports as 0.3 seconds.
        QTest::newRow("silent peer") << "silent" << QStringLiteral("No hello from the peer within 0.3 seconds");
    }

    void handshakeFailures() {
        QFETCH(QString, mutation);
        QFETCH(QString, error);
        Listener listener;
        const Identity other = Identity::generate(QStringLiteral("Mallory"));
        // For the impostor the hello stays intact but is signed by Mallory, while Alice expects
        // bob.id.
        const bool impostor = mutation == QStringLiteral("identity=other");
        FakeLink link = runTask(fakeLink(listener, impostor ? other : bob));
        FakePeer &fake = *link.fake;

        auto handshake = SecureChannel::handshake(std::move(link.transport), alice, std::nullopt,
                                                  true, bob.id, 300);
        Json h = fake.hello();
        // The mutation is split into "key=value"; a mutation with no '=' gets an empty value from
        // parts.value(1).
        const auto [key, value] = [&] {
            const auto parts = mutation.split(u'=');
            return std::pair{parts[0], parts.value(1)};
        }();
        // The cases in this chain send no usable hello: a disconnect, a header announcing an
        // oversized frame, a frame that is not JSON, a JSON array, or nothing at all so the time
        // limit runs out.
        if (mutation == QStringLiteral("close")) {
            fake.socket->disconnectFromHost();
        } else if (mutation == QStringLiteral("oversized")) {
            QByteArray header(4, '\0');
            qToBigEndian(quint32(1048577), header.data());
            fake.sendRaw(header);
        } else if (mutation == QStringLiteral("garbage")) {
            fake.sendRaw(encodeFrame("not json at all"));
        } else if (mutation == QStringLiteral("array")) {
            fake.sendRaw(encodeFrame("[1]"));
        } else if (mutation == QStringLiteral("silent")) {
        } else {
            // The remaining cases change one field of an otherwise valid hello. "pub=31" or
            // "eph=33" sends that many bytes as the key; "other-eph" signs a different ephemeral
            // key than the one sent; any other value is written in as a plain string.
            if (key == QStringLiteral("v") && value == QStringLiteral("absent"))
                h.erase("v");
            else if (key == QStringLiteral("v"))
                h["v"] = value.toInt();
            else if (value == QStringLiteral("number"))
                h[key.toStdString()] = 7;
            else if (value == QStringLiteral("garbage"))
                h[key.toStdString()] = "@@@@";
            else if (value == QStringLiteral("other-eph"))
                h["sig"] = base64Encode(
                    fake.identity.sign(kHelloLabel + crypto::X25519KeyPair::generate().publicKey()));
            else if (key == QStringLiteral("pub") || key == QStringLiteral("eph"))
                h[key.toStdString()] = base64Encode(QByteArray(value.toInt(), 'k'));
            else if (!impostor)
                h[key.toStdString()] = value.toStdString();
            fake.sendHello(h);
        }

        const QString actual = failureOf(std::move(handshake));
        if (error.startsWith(u'*'))
            QVERIFY2(actual.contains(error.mid(1).chopped(1)), qPrintable(actual));
        else
            QCOMPARE(actual, error);

        // The node destroyed its end: the fake peer sees the connection go.
        if (fake.socket->state() == QAbstractSocket::ConnectedState)
            QVERIFY(QTest::qWaitFor(
                [&] { return fake.socket->state() != QAbstractSocket::ConnectedState; }, 2000));
    }

    // what() puts the class name before the text, while message() returns the text alone.
    void handshakeExceptionText() {
        const HandshakeException e(QStringLiteral("Malformed keys"));
        QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("HandshakeException: Malformed keys"));
        QCOMPARE(e.message(), QStringLiteral("Malformed keys"));
    }

    // A mailbox key is kept only when mbox has the right length and msig checks. Every row that
    // ends without a mailbox also expects an unverified profile. A name that cleans to empty, or
    // is not a string, falls back to the fingerprint of the peer id.
    void profileAndMailbox_data() {
        QTest::addColumn<QString>("mutation");
        QTest::addColumn<bool>("mailbox");
        QTest::addColumn<bool>("verified");
        QTest::addColumn<QString>("name");
        const QString bobsFingerprint = fingerprint(bob.id);
        QTest::newRow("complete hello") << "" << true << true << "Bob";
        QTest::newRow("no mbox") << "drop mbox" << false << false << "Bob";
        QTest::newRow("bad msig") << "bad msig" << false << false << "Bob";
        QTest::newRow("short mbox") << "short mbox" << false << false << "Bob";
        QTest::newRow("psig over another name") << "rename" << true << false << "Robert";
        QTest::newRow("no psig") << "drop psig" << true << false << "Bob";
        QTest::newRow("avatar not signed") << "add av" << true << false << "Bob";
        QTest::newRow("empty name") << "empty name" << true << false << bobsFingerprint;
        QTest::newRow("control-only name") << "control name" << true << false << bobsFingerprint;
        QTest::newRow("name not a string") << "numeric name" << true << false << bobsFingerprint;
    }

    void profileAndMailbox() {
        QFETCH(QString, mutation);
        QFETCH(bool, mailbox);
        QFETCH(bool, verified);
        QFETCH(QString, name);
        Listener listener;
        FakeLink link = runTask(fakeLink(listener, bob));
        auto handshake = SecureChannel::handshake(std::move(link.transport), alice, std::nullopt,
                                                  true);
        Json h = link.fake->hello();
        if (mutation == QStringLiteral("drop mbox"))
            h.erase("mbox");
        if (mutation == QStringLiteral("bad msig"))
            h["msig"] = base64Encode(bob.sign("quorbel-mailbox-v1" + QByteArray(32, 'x')));
        if (mutation == QStringLiteral("short mbox"))
            h["mbox"] = base64Encode(QByteArray(31, 'x'));
        if (mutation == QStringLiteral("rename"))
            h["name"] = "Robert";
        if (mutation == QStringLiteral("drop psig"))
            h.erase("psig");
        if (mutation == QStringLiteral("add av"))
            h["av"] = "ffff";
        if (mutation == QStringLiteral("empty name"))
            h["name"] = "";
        // Made only of control characters, this name cleans to empty and so falls back to the
        // fingerprint.
        if (mutation == QStringLiteral("control name"))
            h["name"] = "\x01\t\x1f";
        if (mutation == QStringLiteral("numeric name"))
            h["name"] = 5;
        link.fake->sendHello(h);
        ChannelPtr channel = runTask(std::move(handshake));
        QCOMPARE(channel->peerMailboxKey.has_value(), mailbox);
        QCOMPARE(channel->profileVerified, verified);
        QCOMPARE(channel->peerName, name);
    }

    void profileSignatureCoversAvatarAndName() {
        Listener listener;
        // The raw name has spaces, a tab and a newline. The hello signs that raw name, so
        // verification must use the name as sent and apply cleaning only for display.
        Identity named = Identity::generate(QStringLiteral("  Chị\tHà\n"));
        FakeLink link = runTask(fakeLink(listener, named));
        auto handshake = SecureChannel::handshake(std::move(link.transport), alice, std::nullopt,
                                                  true);
        link.fake->sendHello(link.fake->hello(QStringLiteral("abc123")));
        ChannelPtr channel = runTask(std::move(handshake));
        QVERIFY(channel->profileVerified);
        QCOMPARE(channel->peerName, QStringLiteral("Chị Hà"));
        QCOMPARE(channel->peerAvatarHash, std::optional<QString>(QStringLiteral("abc123")));
    }

    void countersStartAtZeroAndKeysMatch() {
        Listener listener;
        ForgedSession s = runTask(forgedSession(listener, alice, bob));
        // The node's first two frames decrypt under counters 0 and 1 with
        // independently derived keys.
        runTask(s.channel->sendJson({{"t", "one"}}));
        runTask(s.channel->sendJson({{"t", "two"}}));
        // A nonce is 12 bytes with the counter at the big-endian end: 0 gives all zeros, and 1
        // gives eleven zeros then 01.
        QCOMPARE(SecureChannel::_nonce(0), QByteArray(12, '\0'));
        QCOMPARE(SecureChannel::_nonce(1), QByteArray(11, '\0') + '\x01');
        // The decrypted plaintext starts with kind byte 0, then the JSON text.
        QCOMPARE(runTask(s.fake->receivePlaintext(0)), QByteArray("\x00{\"t\":\"one\"}", 12));
        QCOMPARE(runTask(s.fake->receivePlaintext(1)), QByteArray("\x00{\"t\":\"two\"}", 12));

        // Two frames arrive in one write; after them each direction has used counters 0 and 1, so
        // both counters are 2.
        s.fake->sendRaw(s.fake->sealed(0, 0, R"({"t":"a"})") + s.fake->sealed(1, 0, R"({"t":"b"})"));
        QCOMPARE(requireString(*runTask(s.channel->next())->json, "t"), QStringLiteral("a"));
        QCOMPARE(requireString(*runTask(s.channel->next())->json, "t"), QStringLiteral("b"));
        QCOMPARE(s.channel->_receiveCounter, quint64(2));
        QCOMPARE(s.channel->_sendCounter, quint64(2));
    }

    void badFramesEndTheChannel_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("error");
        // In the replay row, frame 0 arrives twice; the second copy is checked against counter 1
        // and fails. In the reorder row, counter 1 comes first, so even the valid first frame is
        // never delivered.
        QTest::newRow("replayed frame") << "replay" << QStringLiteral("Authentication failed");
        QTest::newRow("reordered frames") << "reorder" << QStringLiteral("Authentication failed");
        QTest::newRow("tampered frame") << "tamper" << QStringLiteral("Authentication failed");
        // A 16-byte frame is only as long as a tag. A kind-1 plaintext of 36 bytes is one byte
        // short of the 37 that chunkBoundaryAndSplitFrames shows is the minimum.
        QTest::newRow("16-byte frame") << "short frame" << QStringLiteral("Short frame");
        QTest::newRow("36-byte chunk") << "short chunk" << QStringLiteral("Short chunk");
        QTest::newRow("unknown kind") << "kind 7" << QStringLiteral("Unknown frame kind 7");
        QTest::newRow("json array") << "array" << QStringLiteral("Expected a JSON object");
        QTest::newRow("oversized") << "oversized" << QStringLiteral("Frame too large: 1048577 bytes");
    }

    void badFramesEndTheChannel() {
        QFETCH(QString, kind);
        QFETCH(QString, error);
        Listener listener;
        ForgedSession s = runTask(forgedSession(listener, alice, bob));
        FakePeer &f = *s.fake;
        const QByteArray first = f.sealed(0, 0, R"({"t":"first"})");
        bool firstDelivered = true;
        if (kind == QStringLiteral("replay")) {
            f.sendRaw(first + first);
        } else if (kind == QStringLiteral("reorder")) {
            f.sendRaw(f.sealed(1, 0, R"({"t":"second"})") + first);
            firstDelivered = false;
        } else if (kind == QStringLiteral("tamper")) {
            QByteArray bad = f.sealed(1, 0, R"({"t":"x"})");
            // Byte 6 lies past the 4-byte length header, inside the ciphertext, so one flipped bit
            // must fail authentication.
            bad[6] = char(bad[6] ^ 1);
            f.sendRaw(first + bad);
        } else if (kind == QStringLiteral("short frame")) {
            f.sendRaw(first + encodeFrame(QByteArray(16, 'x')));
        } else if (kind == QStringLiteral("short chunk")) {
            f.sendRaw(first + f.sealed(1, 1, QByteArray(35, 'a')));
        } else if (kind == QStringLiteral("kind 7")) {
            f.sendRaw(first + f.sealed(1, 7, "{}"));
        } else if (kind == QStringLiteral("array")) {
            f.sendRaw(first + f.sealed(1, 0, "[]"));
        } else if (kind == QStringLiteral("oversized")) {
            QByteArray header(4, '\0');
            qToBigEndian(quint32(1048577), header.data());
            f.sendRaw(first + header);
        }
        if (firstDelivered) {
            auto m = runTask(s.channel->next());
            QVERIFY(m && m->json);
            QCOMPARE(requireString(*m->json, "t"), QStringLiteral("first"));
        }
        QCOMPARE(runTask(endingError(s.channel)), error);
        // One bad frame ends the channel for good: a valid frame is not read.
        f.sendRaw(f.sealed(2, 0, R"({"t":"late"})"));
        // The late frame is correctly sealed under the next counter, yet the channel must still
        // report a failure.
        QVERIFY(!failureOf(s.channel->next()).isEmpty());
    }

    void chunkBoundaryAndSplitFrames() {
        Listener listener;
        ForgedSession s = runTask(forgedSession(listener, alice, bob));
        // A kind-1 plaintext of exactly 37 bytes: the id and no data.
        const QByteArray id = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
        const QByteArray empty = s.fake->sealed(0, 1, id);
        // A frame delivered in three pieces with pauses between them.
        const QByteArray big = s.fake->sealed(1, 1, id + QByteArray(300000, 'q'));
        // Only 2 bytes of the next header follow the first frame, so the first message must be
        // delivered while the decoder holds a partial header.
        s.fake->sendRaw(empty + big.left(2));
        auto m = runTask(s.channel->next());
        QVERIFY(m && m->isChunk());
        QCOMPARE(m->fid, QString::fromLatin1(id));
        QCOMPARE(m->data, QByteArray());
        // next() starts before the rest of the frame exists and must keep waiting through both
        // pauses until the third piece completes it.
        auto later = s.channel->next();
        runTask(delay(50));
        s.fake->sendRaw(big.mid(2, 100000));
        runTask(delay(50));
        s.fake->sendRaw(big.mid(100002));
        auto m2 = runTask(std::move(later));
        QVERIFY(m2 && m2->isChunk());
        QCOMPARE(m2->data, QByteArray(300000, 'q'));
    }

    void sendAfterClose() {
        Listener listener;
        auto [a, b] = runTask(handshakePair(listener, Node{alice, {}}, Node{bob, {}}));
        runTask(a->sendJson({{"t", "before"}}));
        a->close();
        a->close(); // a second close does nothing
        // A send after a local close fails with "Channel closed", unlike the "Connection closed"
        // seen when the peer has gone.
        QCOMPARE(failureOf(a->sendJson({{"t", "after"}})), QStringLiteral("Channel closed"));
        // What was sent before the close still arrives, then the stream ends.
        auto m = runTask(b->next());
        QVERIFY(m && m->json);
        QCOMPARE(requireString(*m->json, "t"), QStringLiteral("before"));
        QVERIFY(!runTask(b->next()));
        QVERIFY(a->closed);
    }

    void sendToAPeerThatHasGoneFails() {
        Listener listener;
        auto [a, b] = runTask(handshakePair(listener, Node{alice, {}}, Node{bob, {}}));
        b->close();
        // The end of the link must be seen first, so the send below fails because the connection
        // is gone.
        QVERIFY(!runTask(a->next())); // a has seen the end of the link
        QCOMPARE(failureOf(a->sendJson({{"t", "lost"}})), QStringLiteral("Connection closed"));
    }

    void refusedConnectionFailsWithoutWaitingOutTheLimit() {
        quint16 port = 0;
        {
            Listener probe; // a port that was free a moment ago
            port = probe.port();
        }
        // The task limit is far below the dial limit: a refusal must end the dial at once.
        const QString error = failureOf(
            SocketTransport::connect(QStringLiteral("127.0.0.1"), port, 60'000), 5000);
        QCOMPARE(error, QStringLiteral("Connection refused"));
    }

    void sendsAreOrderedAcrossConcurrentSenders() {
        Listener listener;
        auto [a, b] = runTask(handshakePair(listener, Node{alice, {}}, Node{bob, {}}));
        std::vector<QCoro::Task<>> sends;
        // 200 sends start without awaiting. Every third one is a 70000-byte chunk filled with the
        // byte i, so each message shows which send it came from. The receiver must get them in
        // start order, and the send counter must reach exactly 200, one frame per send.
        for (int i = 0; i < 200; ++i)
            sends.push_back(i % 3 == 0 ? a->sendChunk(QString::fromLatin1(QByteArray(36, 'c')),
                                                      QByteArray(70000, char(i)))
                                       : a->sendJson({{"t", "n"}, {"i", i}}));
        for (int i = 0; i < 200; ++i) {
            auto m = runTask(b->next());
            QVERIFY(m);
            if (i % 3 == 0)
                QCOMPARE(m->data, QByteArray(70000, char(i)));
            else
                QCOMPARE(requireInt(*m->json, "i"), qint64(i));
        }
        // Every send task is awaited after reading, so a failed send still fails the test.
        for (auto &s : sends)
            runTask(std::move(s));
        QCOMPARE(a->_sendCounter, quint64(200));
    }

    // An awaited send completes only once its bytes are in the socket, so a
    // receiver that stops reading holds the sender back instead of letting
    // the sender's memory grow.
    void backPressure() {
        Listener listener;
        auto [a, b] = runTask(handshakePair(listener, Node{alice, {}}, Node{bob, {}}));
        auto *sender = static_cast<SocketTransport *>(a->transport.get());
        qint64 sent = 0;
        bool stalled = false;
        const QByteArray chunk(65536, 'p');
        const QString fid = QString::fromLatin1(QByteArray(36, 'f'));
        // The receiver reads nothing; keep sending until one send stays pending.
        while (sent < (qint64(256) << 20)) {
            auto send = a->sendChunk(fid, chunk);
            try {
                runTask(std::move(send), 500);
            } catch (const TaskTimeout &) {
                stalled = true;
                break;
            }
            sent += chunk.size();
            // The socket's queue must never hold more than about two sealed chunk frames, allowing
            // 64 bytes of overhead per frame.
            QVERIFY(sender->socket()->bytesToWrite() <= 2 * (chunk.size() + 64));
        }
        QVERIFY2(stalled, "sending never waited for the reader");
        // The stall must come well before 64 MiB has been sent.
        QVERIFY2(sent < (qint64(64) << 20), qPrintable(QString::number(sent)));
        // Once the receiver reads, everything arrives.
        qint64 received = 0;
        // The send that timed out still delivers its chunk once the receiver reads, so one chunk
        // more than was counted is expected.
        const qint64 expected = sent + chunk.size();
        while (received < expected) {
            auto m = runTask(b->next());
            QVERIFY(m && m->isChunk());
            received += m->data.size();
        }
        QCOMPARE(received, expected);
    }
};

QTEST_GUILESS_MAIN(TestSecureChannel)
#include "test_secure_channel.moc"
