// Nodes in separate network namespaces on one virtual LAN, each a
// discovery_node process: they find each other by UDP and by mDNS, by mDNS
// alone behind a firewall, see each other leave, and recover from a channel
// that went silent.

#include "netns.h"

#include <QFile>
#include <QtTest>

using namespace quorbel;
using namespace quorbel::test;

namespace {

// Starts one discovery_node helper per namespace of a VirtualLan and reads the JSON lines each
// prints. These include heard events for announcements, state events with udpSelf and mdnsSelf
// flags, and stopped, silent and rebuilt events. Node i gets an id, port, name and optional avatar
// from the helpers below, so every expectation can be recomputed from the index. Checks wait on
// waitForLine with a timeout, often from a starting line index, so only output after a given step
// counts. Per-node nft rules drop UDP to 45821 or 5353 to cut one channel or both.
const QString kHelper = QStringLiteral(QUORBEL_BINARY_DIR "/tests/discovery_node");

QString nodeId(int i) {
    // Each id repeats one letter 40 times: node 0 is all a, node 1 all b, node 2 all c. A fourth
    // node would reuse node 0's id.
    return QString(40, QLatin1Char("abc"[i % 3]));
}
QString nodeName(int i) {
    return QStringLiteral("Nút %1").arg(i);
}
int nodePort(int i) {
    return 41000 + i;
}
// Nodes 0 and 1 have an avatar, node 2 has none.
std::optional<QString> nodeAvatar(int i) {
    return i < 2 ? std::optional(QStringLiteral("avatar%1").arg(i)) : std::nullopt;
}

std::string s(const QString &text) {
    return text.toStdString();
}

// The default for bye is the opposite of the wanted value, so a line without a bye field never
// matches.
bool isHeard(const Json &line, const QString &from, const char *via, bool bye = false) {
    return line.value("event", "") == "heard" && line.value("id", "") == s(from) &&
           line.value("via", "") == via && line.value("bye", !bye) == bye;
}

bool isEvent(const Json &line, const char *event) {
    return line.value("event", "") == event;
}

} // namespace

class TestDiscoveryLan : public QObject {
    Q_OBJECT

    // Starts discovery_node for node i of `lan` with the node's identity.
    std::unique_ptr<NetnsProcess> startNode(VirtualLan &lan, int i, QStringList extra = {}) {
        // Node i listens on 41000 plus i and gets --av only if it has an avatar. Extra flags
        // follow these arguments.
        QStringList args{"--id",   nodeId(i),  "--port", QString::number(nodePort(i)),
                         "--name", nodeName(i)};
        if (const auto av = nodeAvatar(i))
            args << "--av" << *av;
        return std::make_unique<NetnsProcess>(lan, i, kHelper, args + extra);
    }

    // The last state line the node printed.
    static Json lastState(const NetnsProcess &node) {
        // Scans every line and keeps the last state event, or returns an empty Json if there was
        // none.
        Json state;
        for (const Json &line : node.lines())
            if (isEvent(line, "state"))
                state = line;
        return state;
    }

private slots:
    void initTestCase() {
        if (const QString why = netnsUnavailableReason(); !why.isEmpty())
            QSKIP(qPrintable(why));
        if (const QString why = nftUnavailableReason(); !why.isEmpty())
            QSKIP(qPrintable(why));
        QVERIFY2(QFile::exists(kHelper), "build the discovery_node helper first");
    }

    void threeNodesHearEachOther() {
        VirtualLan lan(QStringLiteral("three"));
        std::vector<std::unique_ptr<NetnsProcess>> nodes;
        for (int i = 0; i < 3; ++i) {
            lan.addNode();
            nodes.push_back(startNode(lan, i));
        }
        // Every ordered pair of distinct nodes is checked on both channels, twelve waits in all.
        // Each wait also compares name, avatar, version, address and port against node j.
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                if (i == j)
                    continue;
                for (const char *via : {"udp", "mdns"}) {
                    const int at = nodes[i]->waitForLine(
                        [&](const Json &line) { return isHeard(line, nodeId(j), via); }, 6000);
                    QVERIFY2(at >= 0,
                             qPrintable(QStringLiteral("node %1 did not hear node %2 by %3: %4")
                                            .arg(i)
                                            .arg(j)
                                            .arg(via, nodes[i]->errors())));
                    const Json &heard = nodes[i]->lines()[size_t(at)];
                    QCOMPARE(heard.value("name", ""), s(nodeName(j)));
                    const auto av = nodeAvatar(j);
                    // For node 2, which has no avatar, av is compared with a null Json.
                    QCOMPARE(heard.at("av"), av ? Json(s(*av)) : Json());
                    QCOMPARE(heard.value("ver", ""), "0.14.4");
                    QCOMPARE(heard.value("address", ""), s(lan.address(j).toString()));
                    QCOMPARE(heard.value("port", 0), nodePort(j));
                }
            }
        }
        // Each node must also report hearing itself on both channels, and none of its lines may
        // carry its own id.
        for (int i = 0; i < 3; ++i) {
            QVERIFY(nodes[i]->waitForLine(
                        [](const Json &line) {
                            return isEvent(line, "state") && line.value("udpSelf", false) &&
                                   line.value("mdnsSelf", false);
                        },
                        3000) >= 0);
            for (const Json &line : nodes[i]->lines())
                QVERIFY2(line.value("id", "") != s(nodeId(i)), "a node announced itself to itself");
        }
    }

    void mdnsAloneWhenUdpIsFiltered() {
        VirtualLan lan(QStringLiteral("mdnsonly"));
        std::vector<std::unique_ptr<NetnsProcess>> nodes;
        for (int i = 0; i < 3; ++i) {
            lan.addNode();
            // Drops 45821 UDP in both directions on every node before any helper starts, which
            // leaves mDNS as the only path.
            lan.nft(i, QStringLiteral("table inet firewall {\n"
                                      " chain in { type filter hook input priority 0; udp dport "
                                      "45821 drop\n }\n"
                                      " chain out { type filter hook output priority 0; udp dport "
                                      "45821 drop\n }\n}\n"));
        }
        for (int i = 0; i < 3; ++i)
            nodes.push_back(startNode(lan, i, {"--tick", "500"}));
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                if (i != j)
                    QVERIFY2(
                        nodes[i]->waitForLine(
                            [&](const Json &line) { return isHeard(line, nodeId(j), "mdns"); },
                            8000) >= 0,
                        qPrintable(QStringLiteral("node %1 did not hear node %2").arg(i).arg(j)));
        // Two more ticks, in which UDP would have got through if it could.
        nodes[0]->pump(1100);
        // The last state of every node must show that UDP never heard itself while mDNS did.
        for (int i = 0; i < 3; ++i) {
            for (const Json &line : nodes[i]->lines())
                QVERIFY2(!(isEvent(line, "heard") && line.value("via", "") == "udp"),
                         "a UDP announcement passed the firewall");
            const Json state = lastState(*nodes[i]);
            QCOMPARE(state.value("udpSelf", true), false);
            QCOMPARE(state.value("mdnsSelf", false), true);
        }
    }

    void stopSaysGoodbyeOnBothChannels() {
        VirtualLan lan(QStringLiteral("bye"));
        std::vector<std::unique_ptr<NetnsProcess>> nodes;
        for (int i = 0; i < 3; ++i) {
            lan.addNode();
            nodes.push_back(startNode(lan, i));
        }
        for (int i = 1; i < 3; ++i)
            for (const char *via : {"udp", "mdns"})
                QVERIFY(nodes[i]->waitForLine(
                            [&](const Json &line) { return isHeard(line, nodeId(0), via); },
                            6000) >= 0);
        // Records where the output of nodes 1 and 2 stood before the stop, so the goodbye searches
        // skip earlier lines. Node 0's entry is never read.
        std::vector<size_t> marks{0, nodes[1]->lines().size(), nodes[2]->lines().size()};

        // After stop, node 0 must print stopped and exit. Nodes 1 and 2 must then each see a bye
        // on both channels after their marks.
        nodes[0]->send("stop");
        QVERIFY(nodes[0]->waitForLine([](const Json &line) { return isEvent(line, "stopped"); },
                                      3000) >= 0);
        QVERIFY(nodes[0]->waitForExit(3000));
        for (int i = 1; i < 3; ++i) {
            for (const char *via : {"udp", "mdns"})
                QVERIFY(nodes[i]->waitForLine(
                            [&](const Json &line) { return isHeard(line, nodeId(0), via, true); },
                            3000, marks[size_t(i)]) >= 0);
        }
        // Pumping another 800 ms lets late datagrams arrive before the byes are counted.
        nodes[1]->pump(800);
        for (int i = 1; i < 3; ++i) {
            // One leaving pass: the multicast and the /24 broadcast datagram;
            // one goodbye packet on mDNS; nothing from node 0 after that on
            // the same channel (the two channels' sockets are read in no
            // particular order).
            int udpByes = 0;
            int mdnsByes = 0;
            for (size_t k = marks[size_t(i)]; k < nodes[i]->lines().size(); ++k) {
                const Json &line = nodes[i]->lines()[k];
                if (!isEvent(line, "heard") || line.value("id", "") != s(nodeId(0)))
                    continue;
                // Counts are kept per channel, and an ordinary announcement after that channel's
                // first bye fails the test.
                int &byes = line.value("via", "") == "udp" ? udpByes : mdnsByes;
                if (line.value("bye", false))
                    ++byes;
                else
                    QVERIFY2(byes == 0, "node 0 announced itself after leaving");
            }
            // Two UDP byes match the multicast and broadcast datagrams of one leaving pass; mDNS
            // gets exactly one.
            QCOMPARE(udpByes, 2);
            QCOMPARE(mdnsByes, 1);
        }
    }

    void silentChannelCausesOneRebuild() {
        VirtualLan lan(QStringLiteral("silent"));
        lan.addNode();
        lan.addNode();
        // Shortened: tick 200 ms, silent after 1 s, checks 1.5 s apart.
        const QStringList fast{"--tick", "200", "--silence", "1000", "--gap", "1500"};
        auto a = startNode(lan, 0, fast);
        auto b = startNode(lan, 1, fast);
        for (const char *via : {"udp", "mdns"})
            QVERIFY(a->waitForLine([&](const Json &line) { return isHeard(line, nodeId(1), via); },
                                   5000) >= 0);
        QVERIFY(a->waitForLine(
                    [](const Json &line) {
                        return isEvent(line, "state") && line.value("udpSelf", false) &&
                               line.value("mdnsSelf", false);
                    },
                    3000) >= 0);

        // Node 0 stops hearing anything, itself included.
        lan.nft(0, QStringLiteral("table inet block {\n chain in {\n"
                                  "  type filter hook input priority 0;\n"
                                  "  udp dport { 45821, 5353 } drop\n }\n}\n"));
        // Lines printed before the block are skipped, so only a silent event that follows it
        // counts.
        const size_t blockedAt = a->lines().size();
        const int silentAt = a->waitForLine(
            [](const Json &line) { return isEvent(line, "silent"); }, 5000, blockedAt);
        QVERIFY2(silentAt >= 0, "no rebuild after the channels went silent");
        // The reason must match a fixed text exactly, so any change to that wording fails here.
        QCOMPARE(a->lines()[size_t(silentAt)].value("reason", ""),
                 "cả hai kênh im lặng quá 1 giây");
        QVERIFY(a->waitForLine([](const Json &line) { return isEvent(line, "rebuilt"); }, 2000,
                               size_t(silentAt)) >= 0);
        // Rebuilt sockets that never hear themselves are not rebuilt again.
        a->pump(2500);
        // The window covers more than one 1.5 s gap, yet exactly one silent event may follow the
        // block. This shows a rebuild does not repeat while both channels stay dark.
        int rebuilds = 0;
        for (size_t k = blockedAt; k < a->lines().size(); ++k)
            rebuilds += isEvent(a->lines()[k], "silent") ? 1 : 0;
        QCOMPARE(rebuilds, 1);

        // Deleting the block table reopens both channels. Node 0 must hear node 1 again on each
        // and see itself again, and node 1 must still be running.
        lan.nftCommand(0, {"delete", "table", "inet", "block"});
        const size_t unblockedAt = a->lines().size();
        for (const char *via : {"udp", "mdns"})
            QVERIFY2(a->waitForLine([&](const Json &line) { return isHeard(line, nodeId(1), via); },
                                    5000, unblockedAt) >= 0,
                     via);
        QVERIFY(a->waitForLine(
                    [](const Json &line) {
                        return isEvent(line, "state") && line.value("udpSelf", false) &&
                               line.value("mdnsSelf", false);
                    },
                    3000, unblockedAt) >= 0);
        QVERIFY(b->running());
    }
};

QTEST_GUILESS_MAIN(TestDiscoveryLan)
#include "test_discovery_lan.moc"
