// What MdnsDiscovery makes of received packets: announcements, hearing
// itself, and when it answers a question. No sockets: packets go straight to
// the receive handler, and time runs on a manual clock.

#include "clock.h"
#include "discovery_mdns.h"
#include "mdns_message.h"
#include "mdns_packet.h"
#include "test_util.h"

#include <QSignalSpy>
#include <QtTest>

using namespace quorbel;
using quorbel::test::nameBytes;
using quorbel::test::Packet;

namespace {

// kSelf is the id of the node under test and kPeer the id of a remote node. Both are 40 hex
// digits, the shape of a peer id.
const QString kSelf = QStringLiteral("00112233445566778899aabbccddeeff00112233");
const QString kPeer = QStringLiteral("89abcdef0123456789abcdef0123456789abcdef");
// The source address of every fed datagram. Announcements must carry this address, not any address
// found in the records.
const QHostAddress kFrom(QStringLiteral("10.0.0.7"));

// Flags 0 clears the response bit, so the packet is a query. The default name is the service in
// capitals with type ANY, which checks that matching ignores case.
QByteArray query(const QString &service = QStringLiteral("_QUORBEL._TCP.LOCAL"),
                 quint16 type = kDnsTypeAny) {
    Packet p;
    p.flags = 0;
    p.question(service, type);
    return p.bytes();
}

} // namespace

class TestMdns : public QObject {
    Q_OBJECT

    ManualClock _clock;
    // Recreated in init for every test, so heardSelf, lastHeard and the answer throttle never
    // carry over between tests.
    std::unique_ptr<MdnsDiscovery> _mdns;
    std::unique_ptr<QSignalSpy> _spy;

    // Returns the single emitted announcement, or a default Announcement when the count is not
    // exactly one. A comparison against it then fails both when nothing was emitted and when
    // something was emitted twice.
    Announcement only() {
        if (_spy->count() != 1)
            return {};
        return _spy->at(0).at(0).value<Announcement>();
    }

private slots:
    // The manual clock is installed before MdnsDiscovery is built, so every time reading the
    // object takes comes from _clock. The name callback returns "Me" and the second callback
    // returns nothing.
    void init() {
        setClock(&_clock);
        _mdns = std::make_unique<MdnsDiscovery>(
            kSelf, 4000, [] { return QStringLiteral("Me"); }, [] { return std::nullopt; });
        _spy = std::make_unique<QSignalSpy>(_mdns.get(), &MdnsDiscovery::announcement);
    }
    // Tears down in reverse order of creation and unsets the clock, so no global clock pointer
    // outlives this fixture member.
    void cleanup() {
        _spy.reset();
        _mdns.reset();
        setClock(nullptr);
    }

    // The TXT name "  Hoa\tLan " becomes "Hoa Lan": outer whitespace is trimmed and the inner tab
    // becomes one space. The trailing newline is trimmed from the version. The port comes from the
    // SRV record and the address from the datagram.
    void announcesAnInstance() {
        Packet p;
        p.peerPtr(kPeer)
            .peerSrv(kPeer, 45000)
            .peerTxt(kPeer, {"n=  Hoa\tLan ", "av=c0ffee", "ver=0.14.4\n"})
            // Addresses come from the datagram, never from A records.
            .record(kPeer + QStringLiteral(".local"), kDnsTypeA, 120,
                    QByteArray("\x0a\0\0\x63", 4));
        // _handle is the receive entry point. Calling it directly skips sockets entirely.
        _mdns->_handle(p.bytes(), kFrom);
        QCOMPARE(only(), (Announcement{kPeer, QStringLiteral("Hoa Lan"), QStringLiteral("c0ffee"),
                                       QStringLiteral("0.14.4"), kFrom, 45000, false}));
    }

    // "-" stands for an absent avatar or version, because a QString column cannot hold
    // std::nullopt. An empty string in those columns means present but empty.
    void emitsOnlyWhatTheRecordsSupport_data() {
        QTest::addColumn<QByteArray>("packet");
        QTest::addColumn<bool>("emitted");
        QTest::addColumn<bool>("bye");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("avatar");  // "-" for none
        QTest::addColumn<QString>("version"); // "-" for none
        // An SRV record alone is enough to emit. Without TXT the name is empty and there is no
        // avatar or version.
        QTest::newRow("SRV only") << Packet().peerSrv(kPeer, 1).bytes() << true << false << ""
                                  << "-"
                                  << "-";
        // The PTR says 120 but the SRV says 0. The SRV's TTL decides, so this is a goodbye.
        QTest::newRow("SRV with TTL 0 is a goodbye")
            << Packet().peerPtr(kPeer, 120).peerSrv(kPeer, 1, 0).bytes() << true << true << ""
            << "-"
            << "-";
        // A PTR and a TXT without an SRV give no port, so nothing is emitted, whatever the TTL.
        QTest::newRow("PTR with TTL 0 and no SRV")
            << Packet().peerPtr(kPeer, 0).peerTxt(kPeer, {"n=x"}).bytes() << false << false << ""
            << "-"
            << "-";
        // The SRV's TTL of 120 overrides the PTR's 0, so the instance is announced and is not a
        // goodbye.
        QTest::newRow("SRV TTL replaces the PTR's")
            << Packet().peerPtr(kPeer, 0).peerSrv(kPeer, 1, 120).bytes() << true << false << ""
            << "-"
            << "-";
        // Port 0 is refused outright, while the next row shows the top of the 16-bit range is
        // accepted.
        QTest::newRow("SRV port 0") << Packet().peerSrv(kPeer, 0).bytes() << false << false << ""
                                    << "-"
                                    << "-";
        QTest::newRow("port 65535") << Packet().peerSrv(kPeer, 65535).bytes() << true << false << ""
                                    << "-"
                                    << "-";
        // 64 characters is the longest avatar hash kept. The next row shows that 65 drops the
        // avatar entirely instead of cutting it.
        QTest::newRow("avatar of 64 characters")
            << Packet().peerSrv(kPeer, 1).peerTxt(kPeer, {"av=" + QByteArray(64, 'a')}).bytes()
            << true << false << "" << QString(64, u'a') << "-";
        QTest::newRow("avatar of 65 characters")
            << Packet().peerSrv(kPeer, 1).peerTxt(kPeer, {"av=" + QByteArray(65, 'a')}).bytes()
            << true << false << ""
            << "-"
            << "-";
        // An empty avatar counts as none. An empty version, two rows below, stays present as an
        // empty string.
        QTest::newRow("empty avatar")
            << Packet().peerSrv(kPeer, 1).peerTxt(kPeer, {"av="}).bytes() << true << false << ""
            << "-"
            << "-";
        // Unlike the avatar, an overlong name is cut to its first 60 characters rather than
        // dropped.
        QTest::newRow("name cut to 60")
            << Packet().peerSrv(kPeer, 1).peerTxt(kPeer, {"n=" + QByteArray(70, 'z')}).bytes()
            << true << false << QString(60, u'z') << "-"
            << "-";
        QTest::newRow("empty version is present")
            << Packet().peerSrv(kPeer, 1).peerTxt(kPeer, {"ver="}).bytes() << true << false << ""
            << "-"
            << "";
        // "n" has no "=" and "=n=x" has an empty key, so both are skipped. Only "n=ok" sets the
        // name.
        QTest::newRow("strings without = ignored")
            << Packet().peerSrv(kPeer, 1).peerTxt(kPeer, {"n", "=n=x", "n=ok"}).bytes() << true
            << false << "ok"
            << "-"
            << "-";
    }
    // The emitted count is checked first, and the field checks run only when exactly one
    // announcement was expected.
    void emitsOnlyWhatTheRecordsSupport() {
        QFETCH(QByteArray, packet);
        QFETCH(bool, emitted);
        QFETCH(bool, bye);
        QFETCH(QString, name);
        QFETCH(QString, avatar);
        QFETCH(QString, version);
        _mdns->_handle(packet, kFrom);
        QCOMPARE(_spy->count(), emitted ? 1 : 0);
        if (!emitted)
            return;
        const Announcement a = only();
        QCOMPARE(a.id, kPeer);
        QCOMPARE(a.bye, bye);
        QCOMPARE(a.name, name);
        QCOMPARE(a.avatarHash, avatar == "-" ? std::nullopt : std::optional(avatar));
        QCOMPARE(a.version, version == "-" ? std::nullopt : std::optional(version));
    }

    // The other peer is named first, by its TXT record, so it is emitted first, even though
    // kPeer's SRV comes before the other peer's SRV. Emission follows the order in which instances
    // are first mentioned in the packet.
    void emitsInstancesInTheOrderFirstNamed() {
        const QString other = QStringLiteral("ffffffffffffffffffffffffffffffffffffffff");
        Packet p;
        p.peerTxt(other, {"n=second"})
            .peerSrv(kPeer, 2)
            .peerSrv(other, 1)
            .peerTxt(kPeer, {"n=first"});
        _mdns->_handle(p.bytes(), kFrom);
        QCOMPARE(_spy->count(), 2);
        QCOMPARE(_spy->at(0).at(0).value<Announcement>().name, QStringLiteral("second"));
        QCOMPARE(_spy->at(1).at(0).value<Announcement>().name, QStringLiteral("first"));
    }

    // Chopping one byte makes the trailing A record overrun. The earlier SRV record parsed fine,
    // yet nothing is announced: the whole datagram is discarded.
    void dropsTheWholeDatagramOnAFormatError() {
        Packet p;
        p.peerSrv(kPeer, 1).record(QStringLiteral("x.local"), kDnsTypeA, 1, QByteArray(4, '\0'));
        QByteArray bytes = p.bytes();
        bytes.chop(1); // the last record overruns
        // Advancing the clock first makes lastHeard equal to the current time only if this bad
        // datagram updated it.
        _clock.advance(5000);
        _mdns->_handle(bytes, kFrom);
        QCOMPARE(_spy->count(), 0);
        // Any datagram counts as traffic for the health check, even a bad one.
        QCOMPARE(_mdns->lastHeard(), _clock.monotonic());
    }

    // 9000 bytes is the largest datagram handled: the padded packet of exactly 9000 bytes
    // announces, and 9001 bytes does not.
    void ignoresOversizedDatagrams() {
        Packet p;
        p.peerSrv(kPeer, 1);
        QByteArray bytes = p.bytes();
        // Trailing bytes do not disturb parsing; only the size matters.
        _mdns->_handle(bytes + QByteArray(9000 - bytes.size(), '\0'), kFrom);
        QCOMPARE(_spy->count(), 1);
        // The 10 ms step lets the final check prove that the refused 9001-byte datagram still
        // updated lastHeard.
        _clock.advance(10);
        _mdns->_handle(bytes + QByteArray(9001 - bytes.size(), '\0'), kFrom);
        QCOMPARE(_spy->count(), 1);
        QCOMPARE(_mdns->lastHeard(), _clock.monotonic());
    }

    // The node's own question, looped back, proves its multicast reaches itself. It must not
    // trigger an answer or an announcement of itself.
    void ownQueryLoopedBackSetsHeardSelfAndIsNotAnswered() {
        QVERIFY(!_mdns->heardSelf());
        _mdns->_handle(_mdns->_questionPacket(), kFrom);
        QVERIFY(_mdns->heardSelf());
        QCOMPARE(_mdns->answersScheduled(), 0);
        QCOMPARE(_spy->count(), 0);
    }

    // The node's own answer packet also sets heardSelf. Its self-describing records must not come
    // out as a peer announcement.
    void ownAnswerSetsHeardSelfWithoutAnnouncement() {
        _mdns->_handle(_mdns->_answerPacket(false), kFrom);
        QVERIFY(_mdns->heardSelf());
        QCOMPARE(_spy->count(), 0);
    }

    // answersScheduled counts the answers queued in response to queries. Only questions for the
    // service, of type PTR or ANY and in any letter case, qualify.
    void answersOnlyQueriesForTheService_data() {
        QTest::addColumn<QByteArray>("packet");
        QTest::addColumn<int>("answers");
        QTest::newRow("PTR query")
            << query(QStringLiteral("_quorbel._tcp.local"), kDnsTypePtr) << 1;
        QTest::newRow("ANY query in capitals") << query() << 1;
        QTest::newRow("other service") << query(QStringLiteral("_ssh._tcp.local")) << 0;
        QTest::newRow("TXT query") << query(mdnsServiceName(), kDnsTypeTxt) << 0;
        // This packet keeps Packet's default flags instead of 0. The row shows those flags mark a
        // response, and a response is never answered even when it carries a question.
        Packet response;
        response.question(mdnsServiceName(), kDnsTypePtr);
        QTest::newRow("a response carrying a question") << response.bytes() << 0;
        Packet knowsUs;
        knowsUs.flags = 0;
        knowsUs.question(mdnsServiceName(), kDnsTypePtr).peerPtr(kSelf);
        // When the asker lists our own PTR as a known answer, the answer is suppressed. Listing
        // only another peer, in the next row, does not suppress it.
        QTest::newRow("asker lists us as known answer") << knowsUs.bytes() << 0;
        Packet knowsOther;
        knowsOther.flags = 0;
        knowsOther.question(mdnsServiceName(), kDnsTypePtr).peerPtr(kPeer);
        QTest::newRow("asker lists someone else") << knowsOther.bytes() << 1;
    }
    void answersOnlyQueriesForTheService() {
        QFETCH(QByteArray, packet);
        QFETCH(int, answers);
        _mdns->_handle(packet, kFrom);
        QCOMPARE(_mdns->answersScheduled(), answers);
    }

    // Each step is "advance-ms address expected". The last field says whether this step adds a
    // scheduled answer, and the expected count accumulates across steps.
    void throttlesAnswers_data() {
        QTest::addColumn<QStringList>("steps"); // "advance-ms address expected(0/1)"
        QTest::newRow("first query right after start") << QStringList{"0 10.0.0.1 1"};
        // Cumulative times are 0, 1500, 4999 and 5000 ms for one address. It is refused until a
        // full 5000 ms have passed since its last answer.
        QTest::newRow("same address within 5 s")
            << QStringList{"0 10.0.0.1 1", "1500 10.0.0.1 0", "3499 10.0.0.1 0", "1 10.0.0.1 1"};
        // Any two answers need at least 1000 ms between them. A new address is refused at 999 ms
        // and answered at 1000 ms.
        QTest::newRow("another address within 1 s")
            << QStringList{"0 10.0.0.1 1", "999 10.0.0.2 0", "1 10.0.0.2 1"};
        // Times are 0, 500, 1000 and 2000 ms. The refusal of .2 at 500 ms starts no 5-second
        // window for it, so .2 is answered at 2000 ms, which is also 1000 ms after .3's answer.
        QTest::newRow("a refused query does not count as an answer")
            << QStringList{"0 10.0.0.1 1", "500 10.0.0.2 0", "500 10.0.0.3 1", "1000 10.0.0.2 1"};
        // Times are 0, 4500, 5000 and 5500 ms. At 5000 ms .1's own 5-second window has passed, but
        // only 500 ms have gone by since .2's answer, so it waits until 5500 ms.
        QTest::newRow("per-address window needs the global gap too")
            << QStringList{"0 10.0.0.1 1", "4500 10.0.0.2 1", "500 10.0.0.1 0", "500 10.0.0.1 1"};
    }
    void throttlesAnswers() {
        QFETCH(QStringList, steps);
        int expected = 0;
        for (const QString &step : steps) {
            const QStringList f = step.split(u' ');
            // The clock moves before each query, so every step's delay is measured from the
            // previous step.
            _clock.advance(f[0].toLongLong());
            _mdns->_handle(query(), QHostAddress(f[1]));
            expected += f[2].toInt();
            // The failing step's text goes into the message, so the log shows which step broke.
            QVERIFY2(_mdns->answersScheduled() == expected, qPrintable(step));
        }
    }

    // 5000 draws are taken from what the bounds show is a range of 100 values, 20 to 119. Both
    // ends are very likely to turn up, so the extremes pin the range.
    void answerDelayIsTwentyTo119Ms() {
        int low = 1000;
        int high = 0;
        for (int i = 0; i < 5000; ++i) {
            const int d = MdnsDiscovery::_answerDelay();
            low = std::min(low, d);
            high = std::max(high, d);
        }
        QCOMPARE(low, 20);
        QCOMPARE(high, 119);
    }

    void passiveResponderNeverAnswers() {
        // The fifth argument makes the responder passive, and the name and avatar callbacks are
        // left empty. A passive responder schedules no answers, yet it still announces peers it
        // hears.
        MdnsDiscovery passive(kSelf, 4000, {}, {}, true);
        QSignalSpy spy(&passive, &MdnsDiscovery::announcement);
        passive._handle(query(), kFrom);
        QCOMPARE(passive.answersScheduled(), 0);
        passive._handle(Packet().peerSrv(kPeer, 9).bytes(), kFrom);
        QCOMPARE(spy.count(), 1);
    }

    void stoppedResponderStaysQuiet() {
        // stop() without start(): no socket, so nothing goes out.
        QVERIFY(!_mdns->isOpen());
        // The task returned by stop() is driven to completion. After that, received packets
        // announce nothing.
        test::runTask(_mdns->stop());
        _mdns->_handle(Packet().peerSrv(kPeer, 9).bytes(), kFrom);
        QCOMPARE(_spy->count(), 0);
    }
};

QTEST_GUILESS_MAIN(TestMdns)
#include "test_mdns.moc"
