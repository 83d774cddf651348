// The mDNS responder on real sockets inside a private network namespace:
// answers to other hosts' questions (multicast, delayed, throttled), no answer
// after stop, and a responder that cannot get port 5353.

#include "app_log.h"
#include "clock.h"
#include "discovery.h"
#include "discovery_mdns.h"
#include "discovery_socket.h"
#include "mdns_message.h"
#include "netns.h"
#include "test_util.h"

#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QtTest>

#include <netinet/in.h>
#include <sys/socket.h>

using namespace quorbel;
using namespace quorbel::test;

namespace {

const QString kSelf = QStringLiteral("00112233445566778899aabbccddeeff00112233");
const QHostAddress kGroup(QStringLiteral("224.0.0.251"));

QByteArray anyQuery() {
    _MessageWriter w;
    for (quint16 field : {0, 0, 1, 0, 0, 0})
        w.u16(field);
    w.name(QStringLiteral("_QUORBEL._TCP.LOCAL"));
    w.u16(kDnsTypeAny);
    w.u16(kDnsClassIn);
    return w.take();
}

struct Received {
    MdnsPacket packet;
    QHostAddress destination;
    qint64 at;
};

} // namespace

class TestMdnsNetns : public QObject {
    Q_OBJECT

    std::unique_ptr<VirtualLan> _lan;
    std::unique_ptr<ScopedNetns> _inside;
    ManualClock _clock;
    QElapsedTimer _elapsed;
    // Hears everything sent to the group on port 5353, our own answers included.
    UdpSocketPtr _listener;
    std::vector<Received> _heard;

    // A socket on another host of the LAN, for asking questions from there.
    std::unique_ptr<QUdpSocket> asker(int node) {
        ScopedNetns there(_lan->ns(node));
        auto socket = std::make_unique<QUdpSocket>();
        if (!socket->bind(QHostAddress::AnyIPv4, 0))
            qFatal("cannot bind the asking socket");
        return socket;
    }

    // Answer packets from the responder under test seen since `from`.
    std::vector<Received> answers(size_t from = 0) const {
        std::vector<Received> out;
        for (size_t i = from; i < _heard.size(); ++i)
            if (!_heard[i].packet.isQuery() && _heard[i].packet.names(mdnsInstanceName(kSelf)))
                out.push_back(_heard[i]);
        return out;
    }

private slots:
    void initTestCase() {
        if (const QString why = netnsUnavailableReason(); !why.isEmpty())
            QSKIP(qPrintable(why));
        _elapsed.start();
    }

    void init() {
        _lan = std::make_unique<VirtualLan>(QStringLiteral("mnet"));
        for (int i = 0; i < 4; ++i)
            _lan->addNode(); // node 0 answers, the others ask
        _inside = std::make_unique<ScopedNetns>(_lan->ns(0));
        setClock(&_clock);
        _heard.clear();
    }

    void cleanup() {
        _listener.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        _inside.reset();
        _lan.reset();
        setClock(nullptr);
    }

    void listen() {
        _listener = openDiscoverySocket(MdnsDiscovery::kMdnsPort, 1);
        QVERIFY(_listener->joinMulticastGroup(kGroup));
        // Destination addresses, to tell multicast from unicast.
        const int on = 1;
        QCOMPARE(::setsockopt(int(_listener->socketDescriptor()), IPPROTO_IP, IP_PKTINFO, &on,
                              sizeof on),
                 0);
        connect(_listener.get(), &QUdpSocket::readyRead, this, [this] {
            while (_listener->hasPendingDatagrams()) {
                const QNetworkDatagram d = _listener->receiveDatagram();
                try {
                    _heard.push_back(
                        {parseMdnsPacket(d.data()), d.destinationAddress(), _elapsed.elapsed()});
                } catch (const std::exception &) {
                }
            }
        });
    }

    void answersQuestionsOncePerThrottleWindow() {
        listen();
        MdnsDiscovery mdns(
            kSelf, 4321, [] { return QStringLiteral("Lan"); }, [] { return std::nullopt; });
        runTask(mdns.start());
        QVERIFY(mdns.isOpen());
        // The start: one question and one answer.
        QTRY_COMPARE(answers().size(), size_t(1));
        QTest::qWait(150);
        QCOMPARE(answers().size(), size_t(1));

        auto a = asker(1);
        auto b = asker(2);
        size_t mark = _heard.size();
        const qint64 sentAt = _elapsed.elapsed();
        a->writeDatagram(anyQuery(), kGroup, 5353);
        QTRY_COMPARE(answers(mark).size(), size_t(1));
        const Received answer = answers(mark).front();
        // Not at once: at least 20 ms later, so that answers from several
        // responders spread out.
        QVERIFY2(answer.at - sentAt >= 20, qPrintable(QString::number(answer.at - sentAt)));
        QCOMPARE(answer.destination, kGroup);
        QCOMPARE(answer.packet.instances.at(0).port, std::optional<quint16>(4321));
        QCOMPARE(answer.packet.instances.at(0).ttl, std::optional<quint32>(120));

        // Within 5 s for the same asker, within 1 s for another: no answer.
        mark = _heard.size();
        _clock.advance(500);
        a->writeDatagram(anyQuery(), kGroup, 5353);
        b->writeDatagram(anyQuery(), kGroup, 5353);
        QTest::qWait(300);
        QCOMPARE(answers(mark).size(), size_t(0));
        _clock.advance(500);
        b->writeDatagram(anyQuery(), kGroup, 5353);
        QTRY_COMPARE(answers(mark).size(), size_t(1));
        QCOMPARE(mdns.answersScheduled(), 2);
        runTask(mdns.stop());
    }

    void answerPendingAtStopIsNotSent() {
        listen();
        MdnsDiscovery mdns(kSelf, 4321, {}, {});
        runTask(mdns.start());
        QTRY_COMPARE(answers().size(), size_t(1));
        auto c = asker(3);
        c->writeDatagram(anyQuery(), kGroup, 5353);
        QTRY_COMPARE(mdns.answersScheduled(), 1);
        const size_t mark = _heard.size();
        runTask(mdns.stop());
        QTest::qWait(250);
        // Only the goodbye.
        const std::vector<Received> after = answers(mark);
        QCOMPARE(after.size(), size_t(1));
        QCOMPARE(after[0].packet.instances.at(0).ttl, std::optional<quint32>(0));
    }

    void withoutPort5353DiscoveryGoesOnWithUdp() {
        // A socket that holds the port without sharing it.
        const int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(MdnsDiscovery::kMdnsPort);
        QCOMPARE(::bind(blocker, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        AppLog::resetForTesting();

        DiscoveryOptions options;
        options.tickMs = 3'600'000;
        Discovery discovery(kSelf, 4000, {}, {}, options);
        runTask(discovery.start());
        ::close(blocker);
        QVERIFY(discovery.isOpen());
        QVERIFY(discovery.mdns());
        QVERIFY(!discovery.mdns()->isOpen());
        const QStringList log = AppLog::recent();
        QCOMPARE(log.size(), 1);
        QVERIFY2(log[0].contains(QStringLiteral(
                     "WARN Không bật được dò tìm mDNS, vẫn dùng UDP: Cannot bind UDP port 5353")),
                 qPrintable(log[0]));
        QTRY_VERIFY(discovery.heardSelf());
        // An inert responder sends nothing, so it never hears itself.
        discovery.mdns()->announce();
        discovery.mdns()->query();
        QTest::qWait(50);
        QVERIFY(!discovery.mdns()->heardSelf());
        runTask(discovery.stop());
    }
};

QTEST_GUILESS_MAIN(TestMdnsNetns)
#include "test_mdns_netns.moc"
