// Discovery on real sockets inside a private network namespace: what one
// announcement pass puts on which interface (counted by nftables), joins and
// their retry, and the health check on a manual clock.

#include "clock.h"
#include "discovery.h"
#include "discovery_mdns.h"
#include "netns.h"
#include "test_util.h"

#include <QSignalSpy>
#include <QtTest>

using namespace quorbel;
using namespace quorbel::test;

namespace {

// Passed to Discovery as the node's own id in every test.
const QString kSelf = QStringLiteral("00112233445566778899aabbccddeeff00112233");

// Output counters by interface and destination, in table "probe".
const char *const kCounters = R"(
table inet probe {
  counter mc_eth {}
  counter mc_tun {}
  counter mc_any {}
  counter bc_eth {}
  counter bc_tun {}
  counter to_peer {}
  counter udp_all {}
  counter mdns_eth {}
  counter mdns_tun {}
  counter mdns_any {}
  chain out {
    type filter hook output priority 0; policy accept;
    udp dport 45821 counter name udp_all
    oifname "eth0" ip daddr 239.255.43.21 udp dport 45821 counter name mc_eth
    oifname "utun3" ip daddr 239.255.43.21 udp dport 45821 counter name mc_tun
    ip daddr 239.255.43.21 udp dport 45821 counter name mc_any
    ip daddr 10.77.0.255 udp dport 45821 counter name bc_eth
    ip daddr 10.8.0.255 udp dport 45821 counter name bc_tun
    ip daddr 10.77.0.2 udp dport 45821 counter name to_peer
    oifname "eth0" ip daddr 224.0.0.251 udp dport 5353 counter name mdns_eth
    oifname "utun3" udp dport 5353 counter name mdns_tun
    ip daddr 224.0.0.251 udp dport 5353 counter name mdns_any
  }
}
)";

// Drops what arrives on the given ports, looped-back traffic included.
QString dropInput(const QStringList &ports) {
    // The ports are joined with commas into one nftables set, e.g. {"45821", "5353"} gives "udp
    // dport { 45821,5353 } drop". The chain hooks input on node 0, so a blocked channel's own
    // looped-back packets never arrive and its heardSelf() stays false.
    return QStringLiteral("table inet block {\n chain in {\n"
                          "  type filter hook input priority 0; policy accept;\n"
                          "  udp dport { %1 } drop\n }\n}\n")
        .arg(ports.join(u','));
}

} // namespace

// Each test function gets a new two-node LAN from init(), with output counters on node 0 only.
// Tests compare exact counter deltas, so every packet node 0 sends during a step has to be
// accounted for.
class TestDiscoveryNetns : public QObject {
    Q_OBJECT

    std::unique_ptr<VirtualLan> _lan;
    // Keeps the thread inside node 0's namespace while Discovery exists; cleanup() releases it
    // only after Discovery is destroyed.
    std::unique_ptr<ScopedNetns> _inside;
    // Created by startDiscovery() and reset first in cleanup(), before the namespace and the LAN
    // go away.
    std::unique_ptr<Discovery> _discovery;
    // Installed with setClock() in init(), so Discovery's lastHeard(), lastRebuild() and health
    // thresholds follow advance() and not real time; real waits such as QTRY do not move it.
    ManualClock _clock;

    // Enters node 0 and starts a Discovery there whose timer never fires by
    // itself: the tests drive ticks and health checks.
    Discovery &startDiscovery() {
        // The namespace must be entered before construction so that Discovery's sockets are
        // created inside node 0.
        _inside = std::make_unique<ScopedNetns>(_lan->ns(0));
        DiscoveryOptions options;
        // One hour is far longer than any test, so only explicit _tick() calls advance the tick
        // count.
        options.tickMs = 3'600'000;
        _discovery = std::make_unique<Discovery>(
            kSelf, 4000, [] { return QStringLiteral("Tester"); }, [] { return std::nullopt; },
            options);
        // runTask waits for start() to finish, so its first announcement pass is already counted
        // when startDiscovery() returns.
        runTask(_discovery->start());
        return *_discovery;
    }

    // Packet counts of table "probe" on node 0, keyed by counter name; byte counts are not used.
    QMap<QString, qint64> counters() {
        QMap<QString, qint64> packets;
        for (const auto &[name, counter] : _lan->counters(0, QStringLiteral("probe")))
            packets[name] = counter.packets;
        return packets;
    }

    // Counter changes since `before`, zeros left out.
    QMap<QString, qint64> sent(const QMap<QString, qint64> &before) {
        QMap<QString, qint64> delta;
        const QMap<QString, qint64> now = counters();
        // before.value() yields 0 for a missing key, and unchanged counters are left out, so
        // comparing the result to an exact map also proves that no other counter moved.
        for (auto it = now.cbegin(); it != now.cend(); ++it)
            if (it.value() != before.value(it.key()))
                delta[it.key()] = it.value() - before.value(it.key());
        return delta;
    }

private slots:
    // Without network namespaces or nft the whole test case is skipped, not failed.
    void initTestCase() {
        if (const QString why = netnsUnavailableReason(); !why.isEmpty())
            QSKIP(qPrintable(why));
        if (const QString why = nftUnavailableReason(); !why.isEmpty())
            QSKIP(qPrintable(why));
    }

    void init() {
        _lan = std::make_unique<VirtualLan>(QStringLiteral("dnet"));
        _lan->addNode();
        _lan->addNode(); // a silent second host at 10.77.0.2
        // Only output on node 0 is counted, so the counters measure what this Discovery sends and
        // nothing it receives.
        _lan->nft(0, QString::fromLatin1(kCounters));
        // The same ManualClock stays installed for every test function, and setClock(nullptr) in
        // cleanup() detaches it.
        setClock(&_clock);
    }

    // Order matters: Discovery goes first, pending deleteLater objects are deleted while still
    // inside the namespace, then the namespace and LAN are torn down, and the clock is detached
    // last.
    void cleanup() {
        _discovery.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        _inside.reset();
        _lan.reset();
        setClock(nullptr);
    }

    void tunnelGetsMulticastButNoBroadcastOrMdns() {
        _lan->addLocalLink(0, QStringLiteral("utun3"), QStringLiteral("10.8.0.2/24"));
        const QMap<QString, qint64> before = counters();
        Discovery &d = startDiscovery();
        // start(): one pass, plus the responder's question and answer.
        QCOMPARE(sent(before), (QMap<QString, qint64>{{"mc_eth", 1},
                                                      {"mc_tun", 1},
                                                      {"mc_any", 2},
                                                      {"bc_eth", 1},
                                                      {"udp_all", 3},
                                                      {"mdns_eth", 2},
                                                      {"mdns_any", 2}}));
        // Entries are "interface:address", one per interface joined to the group.
        QCOMPARE(d.joined(), (QSet<QString>{"eth0:10.77.0.1", "utun3:10.8.0.2"}));
        QCOMPARE(d.multicastSources(),
                 (QList<QHostAddress>{QHostAddress("10.77.0.1"), QHostAddress("10.8.0.2")}));
        QCOMPARE(d.broadcastSources(), QList<QHostAddress>{QHostAddress("10.77.0.1")});
        QVERIFY(d.mdns());
        // The mDNS responder joined only eth0, matching the zero mdns_tun count above.
        QCOMPARE(d.mdns()->joined(), QSet<QString>{"eth0:10.77.0.1"});
        QCOMPARE(d.mdns()->addresses(), QList<QHostAddress>{QHostAddress("10.77.0.1")});
        // Multicast loopback: the node hears itself on both channels.
        QTRY_VERIFY(d.heardSelf());
        QTRY_VERIFY(d.mdns()->heardSelf());

        // A plain announce() repeats the UDP part of the start pass exactly and sends no mDNS.
        QMap<QString, qint64> mark = counters();
        d.announce();
        QCOMPARE(sent(mark),
                 (QMap<QString, qint64>{
                     {"mc_eth", 1}, {"mc_tun", 1}, {"mc_any", 2}, {"bc_eth", 1}, {"udp_all", 3}}));
        mark = counters();
        // The responder's own announce() is one packet, again on eth0 only.
        d.mdns()->announce();
        QCOMPARE(sent(mark), (QMap<QString, qint64>{{"mdns_eth", 1}, {"mdns_any", 1}}));
    }

    void announceToOneAddressSendsOneDatagram() {
        Discovery &d = startDiscovery();
        const QMap<QString, qint64> mark = counters();
        d.announce({.bye = false, .to = QHostAddress(QStringLiteral("10.77.0.2"))});
        QCOMPARE(sent(mark), (QMap<QString, qint64>{{"to_peer", 1}, {"udp_all", 1}}));
    }

    // Without the tunnel, the leaving pass is one multicast and one broadcast on eth0 (udp_all 2),
    // plus one mDNS goodbye.
    void stopSendsOneLeavingPassAndTheGoodbye() {
        Discovery &d = startDiscovery();
        // Created before stop(), so the final count of 0 means no announcement signal was emitted
        // from then on, not even for looped-back goodbyes.
        QSignalSpy heard(&d, &Discovery::announcement);
        const QMap<QString, qint64> mark = counters();
        runTask(d.stop());
        QCOMPARE(sent(mark), (QMap<QString, qint64>{{"mc_eth", 1},
                                                    {"mc_any", 1},
                                                    {"bc_eth", 1},
                                                    {"udp_all", 2},
                                                    {"mdns_eth", 1},
                                                    {"mdns_any", 1}}));
        QVERIFY(!d.isOpen());
        QVERIFY(!d.mdns());
        // Stopped for good: the tick and a restart do nothing.
        const QMap<QString, qint64> after = counters();
        // After stop(), a tick, a restart and an announce must all leave every counter unchanged
        // and the discovery closed.
        runTask(d._tick());
        runTask(d.restart());
        d.announce();
        QCOMPARE(sent(after), (QMap<QString, qint64>{}));
        QVERIFY(!d.isOpen());
        QCOMPARE(heard.count(), 0);
    }

    // With eth0's addresses flushed but a default route kept, no interface has a usable IPv4
    // address. Discovery then joins once on the default interface, with empty source lists.
    void withoutUsableInterfaceUsesTheDefault() {
        _lan->ip(0, {"addr", "flush", "dev", "eth0"});
        _lan->ip(0, {"route", "replace", "default", "dev", "eth0"});
        const QMap<QString, qint64> before = counters();
        Discovery &d = startDiscovery();
        QCOMPARE(d.joined(), QSet<QString>{"default"});
        QVERIFY(d.multicastSources().isEmpty());
        QVERIFY(d.broadcastSources().isEmpty());
        QCOMPARE(d.mdns()->joined(), QSet<QString>{"default"});
        // The default join still sends multicast out eth0 through the route (mc_eth 1). With no
        // address there is no subnet broadcast, and mDNS still sends its question and answer.
        QCOMPARE(
            sent(before),
            (QMap<QString, qint64>{
                {"mc_eth", 1}, {"mc_any", 1}, {"udp_all", 1}, {"mdns_eth", 2}, {"mdns_any", 2}}));
    }

    // With a membership limit of 0 every group join fails. Discovery still opens with an empty
    // joined() set and retries the joins on the fifth tick.
    void failedJoinIsRetriedOnTheFifthTick() {
        // No group memberships allowed: every join fails, even the default one.
        mustRun("ip", _lan->execArgs(0, "sysctl", {"-qw", "net.ipv4.igmp_max_memberships=0"}));
        Discovery &d = startDiscovery();
        QVERIFY(d.isOpen());
        QVERIFY(d.joined().isEmpty());
        // Restores the limit before ticking, so only the retry schedule keeps joined() empty on
        // ticks 1 to 4.
        mustRun("ip", _lan->execArgs(0, "sysctl", {"-qw", "net.ipv4.igmp_max_memberships=20"}));
        for (int tick = 1; tick < 5; ++tick) {
            runTask(d._tick());
            QVERIFY2(d.joined().isEmpty(), qPrintable(QString::number(tick)));
        }
        // Fifth tick: the retry succeeds and joins eth0.
        runTask(d._tick());
        QCOMPARE(d.joined(), QSet<QString>{"eth0:10.77.0.1"});
    }

    // Port 45821 is the UDP announcement channel and 5353 is mDNS, as in the probe counters.
    // Blocking a port keeps that channel from ever hearing itself. A channel that was never heard
    // does not count as silent, so blocking both gives no rebuild.
    void healthCheckRebuildsASilentChannel_data() {
        QTest::addColumn<QStringList>("blocked");
        QTest::addColumn<QString>("reason"); // empty: no rebuild
        // Both channels heard themselves at the start and nothing more by 30 s, so both count as
        // silent; the string is the exact reason the signal must carry.
        QTest::newRow("both channels heard themselves")
            << QStringList{} << QStringLiteral("cả hai kênh im lặng quá 20 giây");
        QTest::newRow("only UDP heard itself")
            << QStringList{"5353"} << QStringLiteral("kênh quảng bá im lặng quá 20 giây");
        QTest::newRow("only mDNS heard itself")
            << QStringList{"45821"} << QStringLiteral("kênh Bonjour im lặng quá 20 giây");
        QTest::newRow("neither ever heard itself") << QStringList{"45821", "5353"} << QString();
    }
    // Checks 1 ms before and exactly at the 30 s mark, then checks the reason, the new responder
    // and, for rows that rebuild, that the new sockets hear themselves again.
    void healthCheckRebuildsASilentChannel() {
        QFETCH(QStringList, blocked);
        QFETCH(QString, reason);
        if (!blocked.isEmpty())
            _lan->nft(0, dropInput(blocked));
        Discovery &d = startDiscovery();
        QSignalSpy silent(&d, &Discovery::channelSilent);
        QSignalSpy rebuilt(&d, &Discovery::rebuilt);
        // Only unblocked channels are waited for; a blocked one would never pass.
        if (!blocked.contains("45821"))
            QTRY_VERIFY(d.heardSelf());
        if (!blocked.contains("5353"))
            QTRY_VERIFY(d.mdns()->heardSelf());
        // Without this wait, a blocked channel could still read false only because its packet had
        // not arrived yet.
        QTest::qWait(100); // time for blocked traffic to have arrived, were it not dropped
        QCOMPARE(d.heardSelf(), !blocked.contains("45821"));
        QCOMPARE(d.mdns()->heardSelf(), !blocked.contains("5353"));

        // Thirty seconds must pass since the construction (the first "rebuild").
        _clock.advance(29'999);
        // At 29.999 s no rebuild may happen, even though the channels have been silent for more
        // than 20 s.
        runTask(d._checkHealth());
        QCOMPARE(rebuilt.count(), 0);
        _clock.advance(1);
        // Saved so the check below can prove that the rebuild created a new mDNS responder.
        MdnsDiscovery *oldMdns = d.mdns();
        // At exactly 30 s the 30 s limit is reached.
        runTask(d._checkHealth());
        // The "neither ever heard itself" row: no signal and no rebuild even at 30 s.
        if (reason.isEmpty()) {
            QCOMPARE(silent.count(), 0);
            QCOMPARE(rebuilt.count(), 0);
            return;
        }
        QCOMPARE(silent.count(), 1);
        // The reason is the first argument of channelSilent.
        QCOMPARE(silent.at(0).at(0).toString(), reason);
        QCOMPARE(rebuilt.count(), 1);
        QVERIFY(d.isOpen());
        QVERIFY(d.mdns() && d.mdns() != oldMdns);
        // lastRebuild() is the manual time of this check, the start of the next 30 s interval.
        QCOMPARE(d.lastRebuild(), _clock.monotonic());
        // The rebuilt sockets work: the node hears itself again.
        if (!blocked.contains("45821"))
            QTRY_VERIFY(d.heardSelf());
        if (!blocked.contains("5353"))
            QTRY_VERIFY(d.mdns()->heardSelf());
    }

    // Both channels are heard, at the time the clock shows, just after the first rebuild at
    // 30'000. After 29'999 more they have been silent long enough, but the last rebuild is also
    // only 29.999 s old, so the second rebuild waits for the next millisecond.
    void rebuildsAtMostEveryThirtySeconds() {
        Discovery &d = startDiscovery();
        QSignalSpy rebuilt(&d, &Discovery::rebuilt);
        QTRY_VERIFY(d.heardSelf() && d.mdns()->heardSelf());
        _clock.advance(30'000);
        runTask(d._checkHealth());
        QCOMPARE(rebuilt.count(), 1);
        QTRY_VERIFY(d.heardSelf() && d.mdns()->heardSelf());
        // Silent for 29.999 s again, but the last rebuild is as recent.
        _clock.advance(29'999);
        runTask(d._checkHealth());
        QCOMPARE(rebuilt.count(), 1);
        _clock.advance(1);
        runTask(d._checkHealth());
        QCOMPARE(rebuilt.count(), 2);
    }

    // mDNS is blocked, so only the UDP channel counts. The announce at 25 s moves lastHeard() to
    // the current time. A check 19.999 s later does nothing, and one at exactly 20 s rebuilds. The
    // 30 s limit passed long before, at 45 s after start.
    void channelIsSilentAfterTwentySecondsWithoutTraffic() {
        _lan->nft(0, dropInput({"5353"}));
        Discovery &d = startDiscovery();
        QSignalSpy rebuilt(&d, &Discovery::rebuilt);
        QTRY_VERIFY(d.heardSelf());
        _clock.advance(25'000);
        d.announce();
        // QTRY waits for the looped-back announcement; the manual clock does not move meanwhile,
        // so lastHeard() must equal it exactly.
        QTRY_COMPARE(d.lastHeard(), _clock.monotonic());
        _clock.advance(19'999);
        runTask(d._checkHealth());
        QCOMPARE(rebuilt.count(), 0);
        _clock.advance(1);
        runTask(d._checkHealth());
        QCOMPARE(rebuilt.count(), 1);
    }

    // restart() rebuilds at once, without the health check's thresholds, and emits rebuilt once.
    void restartReopensBothChannels() {
        Discovery &d = startDiscovery();
        QSignalSpy rebuilt(&d, &Discovery::rebuilt);
        QTRY_VERIFY(d.heardSelf());
        const MdnsDiscovery *oldMdns = d.mdns();
        const QMap<QString, qint64> mark = counters();
        runTask(d.restart());
        QCOMPARE(rebuilt.count(), 1);
        QVERIFY(d.isOpen());
        QVERIFY(d.mdns() != oldMdns);
        // The heard state either restarts empty or is already refreshed at the unmoving manual
        // time; either is accepted.
        QVERIFY(!d.heardSelf() || d.lastHeard() == _clock.monotonic());
        QCOMPARE(d.joined(), QSet<QString>{"eth0:10.77.0.1"});
        // Goodbye of the old responder, question and answer of the new one,
        // and one announcement pass.
        QCOMPARE(sent(mark), (QMap<QString, qint64>{{"mc_eth", 1},
                                                    {"mc_any", 1},
                                                    {"bc_eth", 1},
                                                    {"udp_all", 2},
                                                    {"mdns_eth", 3},
                                                    {"mdns_any", 3}}));
        QTRY_VERIFY(d.heardSelf());
    }
};

// A QCoreApplication without GUI is enough for the signal spies and the event processing done by
// QTRY and qWait.
QTEST_GUILESS_MAIN(TestDiscoveryNetns)
#include "test_discovery_netns.moc"
