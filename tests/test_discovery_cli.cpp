// `quorbel-node discover` on a virtual LAN: it lists the nodes it hears with
// the channel each came by, and sends nothing itself.

#include "identity.h"
#include "netns.h"

#include <QFile>
#include <QtTest>

using namespace quorbel;
using namespace quorbel::test;

namespace {

// Runs the built quorbel-node discover command in namespace 0 of a three-node VirtualLan, with
// discovery_node helpers in namespaces 1 and 2 as the nodes it should find. Node 0 gets an
// nftables counter on its outgoing UDP to 45821 and 5353. Node 2 drops its own outgoing 45821
// datagrams, so it can only be heard over mDNS. The command prints JSON lines; the test waits for
// the done line, collects node lines by id, and checks their fields and the packet counter.
const QString kNode = QStringLiteral(QUORBEL_BINARY_DIR "/cli/quorbel-node");
const QString kHelper = QStringLiteral(QUORBEL_BINARY_DIR "/tests/discovery_node");
// Each id is 40 repeated digits. kBoth can reach the listener on both channels, kMdnsOnly only on
// mDNS.
const QString kBoth = QStringLiteral("1111111111111111111111111111111111111111");
const QString kMdnsOnly = QStringLiteral("2222222222222222222222222222222222222222");

} // namespace

class TestDiscoveryCli : public QObject {
    Q_OBJECT

private slots:
    // Skips rather than fails when namespaces or nft are unavailable, or when the binary's
    // discover help lacks the expected usage line.
    void initTestCase() {
        if (const QString why = netnsUnavailableReason(); !why.isEmpty())
            QSKIP(qPrintable(why));
        if (const QString why = nftUnavailableReason(); !why.isEmpty())
            QSKIP(qPrintable(why));
        QVERIFY2(QFile::exists(kHelper), "build the discovery_node helper first");
        QVERIFY2(QFile::exists(kNode), "build quorbel-node first");
        if (!runCommand(kNode, {"discover", "--help"})
                 .out.startsWith("Usage: quorbel-node discover"))
            QSKIP("this quorbel-node has no discover command");
    }

    void listsNodesWithTheirChannelsAndStaysSilent() {
        VirtualLan lan(QStringLiteral("cli"));
        for (int i = 0; i < 3; ++i)
            lan.addNode();
        // Counts every outgoing UDP packet to 45821 or 5353 from node 0, so the final check can
        // show the command sent nothing on either channel.
        lan.nft(0, QStringLiteral("table inet probe {\n counter sent {}\n chain out {\n"
                                  "  type filter hook output priority 0;\n"
                                  "  udp dport { 45821, 5353 } counter name sent\n }\n}\n"));
        lan.nft(2, QStringLiteral("table inet firewall {\n chain out {\n"
                                  "  type filter hook output priority 0;\n"
                                  "  udp dport 45821 drop\n }\n}\n"));

        // The listener runs for 3 seconds, and the helpers tick every 500 ms, so several rounds
        // fall inside that window.
        NetnsProcess discover(lan, 0, kNode, {"discover", "--seconds", "3", "--json"});
        NetnsProcess both(lan, 1, kHelper,
                          {"--id", kBoth, "--port", "4001", "--name", "Hai kênh", "--tick", "500"});
        NetnsProcess mdnsOnly(
            lan, 2, kHelper,
            {"--id", kMdnsOnly, "--port", "4002", "--name", "Chỉ mDNS", "--tick", "500"});
        // waitForLine returns the index of the first matching line, or a negative value if none
        // appears within 8 seconds.
        const int done = discover.waitForLine(
            [](const Json &line) { return line.value("event", "") == "done"; }, 8000);
        QVERIFY2(done >= 0, qPrintable(discover.errors()));
        QVERIFY(discover.waitForExit(3000));

        // Keying by id folds repeated node lines for one helper into a single entry, keeping the
        // last one seen.
        std::map<std::string, Json> nodes;
        for (const Json &line : discover.lines())
            if (line.value("event", "") == "node")
                nodes[line.value("id", "")] = line;
        QCOMPARE(nodes.size(), size_t(2));
        // The done line's nodes count must agree with the two distinct ids collected.
        QCOMPARE(discover.lines()[size_t(done)].value("nodes", 0), 2);

        const Json &a = nodes[kBoth.toStdString()];
        QCOMPARE(a.value("via", ""), "both");
        QCOMPARE(a.value("name", ""), "Hai kênh");
        QCOMPARE(a.value("fingerprint", ""), fingerprint(kBoth).toStdString());
        QCOMPARE(a.value("version", ""), "0.14.4");
        QCOMPARE(a.value("address", ""), "10.77.0.2");
        QCOMPARE(a.value("port", 0), 4001);
        // The default is true, so a line with no left field fails this check.
        QCOMPARE(a.value("left", true), false);

        const Json &b = nodes[kMdnsOnly.toStdString()];
        QCOMPARE(b.value("via", ""), "mdns");
        QCOMPARE(b.value("name", ""), "Chỉ mDNS");
        QCOMPARE(b.value("address", ""), "10.77.0.3");
        QCOMPARE(b.value("port", 0), 4002);

        // Passive: no announcement, question, answer or goodbye left node 0.
        QCOMPARE(lan.counters(0, QStringLiteral("probe")).at(QStringLiteral("sent")).packets, 0);
    }
};

QTEST_GUILESS_MAIN(TestDiscoveryCli)
#include "test_discovery_cli.moc"
