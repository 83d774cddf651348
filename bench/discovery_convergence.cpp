// LAN discovery benchmark: starts N nodes' discovery (default 8), each in its
// own network namespace on one virtual LAN, all at once with the production
// intervals, and prints
//  - the time from the last node's start until every node has heard every
//    other (either channel, and each channel on its own);
//  - the discovery traffic each node sends (datagrams and bytes per minute,
//    UDP announcements and mDNS), counted by nftables over the whole run.
// Needs root, iproute2 and nftables.
//
// Usage: discovery_convergence [--nodes N] [--seconds S]

#include "netns.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

using namespace quorbel;
using namespace quorbel::test;

namespace {

QString nodeId(int i) {
    // Turns i + 1 into 40 zero-padded hex digits. For example, i = 15 gives 38 zeros followed by
    // "10".
    return QStringLiteral("%1").arg(i + 1, 40, 16, QLatin1Char('0'));
}

// The rule hooks output only, so each node counts just what it sends. The two ports are counted
// separately, under "announcements" and "mdns".
const char *const kCounters = "table inet bench {\n"
                              " counter announcements {}\n"
                              " counter mdns {}\n"
                              " chain out {\n"
                              "  type filter hook output priority 0;\n"
                              "  udp dport 45821 counter name announcements\n"
                              "  udp dport 5353 counter name mdns\n"
                              " }\n"
                              "}\n";

struct Stats {
    // min starts huge so the first add() replaces it. mean() returns 0 when nothing was added.
    double min = 1e18, max = 0, sum = 0;
    int n = 0;
    void add(double v) {
        min = std::min(min, v);
        max = std::max(max, v);
        sum += v;
        ++n;
    }
    double mean() const { return n ? sum / n : 0; }
};

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption nodesOption("nodes", "number of nodes", "N", "8");
    const QCommandLineOption secondsOption("seconds", "length of the run", "S", "30");
    parser.addOptions({nodesOption, secondsOption});
    parser.addHelpOption();
    parser.process(app);
    // Out-of-range values are clamped. For example, --nodes 100 becomes 60, and a non-number
    // parses as 0 and becomes 2.
    const int count = std::clamp(parser.value(nodesOption).toInt(), 2, 60);
    const int seconds = std::clamp(parser.value(secondsOption).toInt(), 5, 600);

    // Both prerequisites are checked before any namespace is created.
    if (const QString why = netnsUnavailableReason(); !why.isEmpty()) {
        std::fprintf(stderr, "discovery_convergence: %s\n", qPrintable(why));
        return 1;
    }
    if (const QString why = nftUnavailableReason(); !why.isEmpty()) {
        std::fprintf(stderr, "discovery_convergence: %s\n", qPrintable(why));
        return 1;
    }

    try {
        VirtualLan lan(QStringLiteral("bench"));
        for (int i = 0; i < count; ++i) {
            lan.addNode();
            // The counters are installed before any node process starts, so start-up traffic is
            // counted.
            lan.nft(i, QString::fromLatin1(kCounters));
        }

        std::vector<std::unique_ptr<NetnsProcess>> nodes;
        for (int i = 0; i < count; ++i)
            nodes.push_back(std::make_unique<NetnsProcess>(
                lan, i, QStringLiteral(DISCOVERY_NODE),
                QStringList{"--id", nodeId(i), "--port", QString::number(42000 + i), "--name",
                            QStringLiteral("Bench %1").arg(i)}));

        nodes.front()->pump(seconds * 1000);

        // When each node started, and when it first heard each other node.
        qint64 lastStart = 0;
        // Outer key is the channel ("any", "udp" or "mdns"). Inner key is "listener>speaker id",
        // and the value is the first time in ms.
        std::map<QString, std::map<std::string, qint64>> firstHeard; // "any"/"udp"/"mdns"
        bool allStarted = true;
        for (int i = 0; i < count; ++i) {
            bool started = false;
            for (const Json &line : nodes[size_t(i)]->lines()) {
                const std::string event = line.value("event", "");
                const qint64 t = line.value("t", qint64(0));
                if (event == "started") {
                    started = true;
                    lastStart = std::max(lastStart, t);
                } else if (event == "heard" && !line.value("bye", false)) {
                    // Directed pair: "3>x" (node 3 heard x) and x hearing node 3 are separate
                    // entries.
                    const std::string key = std::to_string(i) + ">" + line.value("id", "");
                    for (const QString &via :
                         {QStringLiteral("any"), toQString(line.value("via", ""))}) {
                        auto &first = firstHeard[via];
                        if (!first.count(key))
                            first[key] = t;
                    }
                }
            }
            allStarted = allStarted && started;
        }
        if (!allStarted) {
            std::fprintf(stderr, "discovery_convergence: a node did not start\n");
            return 1;
        }

        // Directed pairs among the nodes: 8 nodes give 56.
        const int pairs = count * (count - 1);
        std::printf("nodes: %d, run: %d s (production intervals: tick 2 s, mDNS every 4 s)\n",
                    count, seconds);
        for (const QString &via :
             {QStringLiteral("any"), QStringLiteral("udp"), QStringLiteral("mdns")}) {
            const auto &first = firstHeard[via];
            qint64 converged = 0;
            // The latest of the first-heard times is when the last pair became known.
            for (const auto &[key, t] : first)
                converged = std::max(converged, t);
            if (int(first.size()) < pairs)
                std::printf("convergence (%-4s): not reached, %zu of %d pairs heard\n",
                            qPrintable(via), first.size(), pairs);
            else
                std::printf("convergence (%-4s): %.3f s after the last start\n", qPrintable(via),
                            double(std::max<qint64>(0, converged - lastStart)) / 1000.0);
        }

        Stats udpPackets, udpBytes, mdnsPackets, mdnsBytes, totalRate;
        // Scales run totals to a minute. For example, a 30 s run multiplies by 2.
        const double perMinute = 60.0 / seconds;
        for (int i = 0; i < count; ++i) {
            const auto counters = lan.counters(i, QStringLiteral("bench"));
            const NftCounter udp = counters.at(QStringLiteral("announcements"));
            const NftCounter mdns = counters.at(QStringLiteral("mdns"));
            udpPackets.add(udp.packets * perMinute);
            udpBytes.add(udp.bytes * perMinute);
            mdnsPackets.add(mdns.packets * perMinute);
            mdnsBytes.add(mdns.bytes * perMinute);
            // Bytes per second over both channels for the whole run.
            totalRate.add(double(udp.bytes + mdns.bytes) / seconds);
        }
        std::printf("traffic sent per node, per minute (mean / max over nodes; IP bytes, start-up "
                    "included):\n");
        std::printf("  UDP announcements: %7.1f / %7.1f datagrams, %8.0f / %8.0f bytes\n",
                    udpPackets.mean(), udpPackets.max, udpBytes.mean(), udpBytes.max);
        std::printf("  mDNS:              %7.1f / %7.1f datagrams, %8.0f / %8.0f bytes\n",
                    mdnsPackets.mean(), mdnsPackets.max, mdnsBytes.mean(), mdnsBytes.max);
        std::printf("  both channels:     %7.1f / %7.1f bytes per second\n", totalRate.mean(),
                    totalRate.max);

        // All nodes are told to stop first, then each is given up to 3 s to exit.
        for (auto &node : nodes)
            node->send("stop");
        for (auto &node : nodes)
            node->waitForExit(3000);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "discovery_convergence: %s\n", e.what());
        return 1;
    }
    return 0;
}
