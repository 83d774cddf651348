// quorbel-node discover: listens to the LAN's discovery traffic (UDP
// announcements and mDNS) without announcing anything, then lists every node
// heard and by which channel.

#include "commands.h"
#include "termination.h"

#include "async.h"
#include "discovery.h"
#include "identity.h"
#include "protocol.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <map>

namespace quorbel::cli {

namespace {

// Capped at one day, which also keeps seconds * 1000 in discover's timer (86 400 000 ms) within
// int range.
constexpr int kDefaultSeconds = 5; // two mDNS rounds, two and a half UDP ones
constexpr int kMaxSeconds = 24 * 3600;

const char *const kDiscoverUsage =
    "Usage: quorbel-node discover [--seconds N] [--json]\n"
    "\n"
    "Listens for N seconds (default 5) to the nodes announcing themselves on the\n"
    "LAN, by UDP and by mDNS, without announcing this machine, and lists every node\n"
    "heard: id, fingerprint, name, version, address, port and channel. SIGINT or\n"
    "SIGTERM ends the wait early.\n";

// One entry per peer id. The latest announcement from that id overwrites last, while udp and mdns
// only accumulate, so a node heard both ways reports both.
struct HeardNode {
    Announcement last;
    bool udp = false;
    bool mdns = false;
};

// Entries are created only by the announcement handler, which sets at least one flag, so the final
// mdns branch means udp is false and mdns true.
QString channels(const HeardNode &node) {
    return node.udp && node.mdns ? QStringLiteral("both")
           : node.udp            ? QStringLiteral("udp")
                                 : QStringLiteral("mdns");
}

// version is JSON null when the announcement carried none. left mirrors the bye flag of the last
// announcement, so a node whose final message was a goodbye is still listed.
Json nodeEvent(const HeardNode &node) {
    const Announcement &a = node.last;
    Json e = event("node");
    e["id"] = toStd(a.id);
    e["fingerprint"] = toStd(fingerprint(a.id));
    e["name"] = toStd(a.name);
    e["version"] = a.version ? Json(toStd(*a.version)) : Json(nullptr);
    e["address"] = toStd(a.address.toString());
    e["port"] = a.port;
    e["via"] = toStd(channels(node));
    e["left"] = a.bye;
    return e;
}

// The first arg call fills %1 to %5, then the port fills %6 and the channels and the left marker
// fill %7 and %8. Output::line replaces any control characters in the name.
QString nodeText(const HeardNode &node) {
    const Announcement &a = node.last;
    return QStringLiteral("%1 [%2] \"%3\" version %4 at %5:%6 via %7%8")
        .arg(a.id, fingerprint(a.id), a.name, a.version.value_or(QStringLiteral("unknown")),
             a.address.toString())
        .arg(a.port)
        .arg(channels(node), a.bye ? QStringLiteral(" (left)") : QString());
}

// Passive discovery collects announcements into heard until the timer or a termination signal
// fires. Discovery is then stopped, and one line is printed per node, followed by a summary.
QCoro::Task<int> discover(Output out, int seconds) {
    DiscoveryOptions options;
    options.passive = true;
    // No identity: a passive listener never meets itself.
    Discovery discovery(QString(), 0, {}, {}, options);
    // Keyed by peer id, so repeated announcements from one node merge. std::map iterates in id
    // order, which the stable sort below keeps among equal names.
    std::map<QString, HeardNode> heard;
    QObject::connect(&discovery, &Discovery::announcement,
                     [&heard](const Announcement &a, DiscoveryChannel via) {
                         // What a node would accept as a peer.
                         if (!isPeerId(a.id) || a.port < 1 || a.port > 65535)
                             return;
                         // operator[] creates the entry the first time an id is heard.
                         HeardNode &node = heard[a.id];
                         node.last = a;
                         // The cleaned name is stored, so sorting and printing use the same text.
                         node.last.name = cleanDisplayName(a.name);
                         (via == DiscoveryChannel::Udp ? node.udp : node.mdns) = true;
                     });
    // If listening cannot start, the command fails before any timer or signal handler is
    // installed.
    try {
        co_await discovery.start();
    } catch (const std::exception &e) {
        out.error(QStringLiteral("cannot listen for announcements: %1").arg(errorText(e)));
        co_return kExitFailure;
    }

    // Shared with the signal handler, which stays installed after we return.
    auto done = std::make_shared<WaitList>();
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [done] { done->notifyAllLater(); });
    timer.start(seconds * 1000);
    onTerminationSignal([done] { done->notifyAllLater(); });
    // Whichever fires first, the timer or a signal, ends the listening period.
    co_await done->wait();
    co_await discovery.stop();

    std::vector<const HeardNode *> nodes;
    for (const auto &[id, node] : heard)
        nodes.push_back(&node);
    // Sorted by the locale-aware name, and stable, so nodes with equal names stay in peer-id
    // order.
    std::stable_sort(nodes.begin(), nodes.end(), [](const HeardNode *a, const HeardNode *b) {
        return a->last.name.localeAwareCompare(b->last.name) < 0;
    });
    for (const HeardNode *node : nodes)
        out.line(nodeEvent(*node), nodeText(*node));
    Json summary = event("done");
    summary["nodes"] = nodes.size();
    summary["seconds"] = seconds;
    // The count includes nodes whose last announcement was a goodbye.
    out.line(summary, QStringLiteral("%1 node(s) heard in %2 s").arg(nodes.size()).arg(seconds));
    co_return 0;
}

// The command word: the first argument that is not an option or the value
// of one.
QString commandOf(const QStringList &arguments) {
    // Starts at 1 to skip the program path. For example, with quorbel-node --seconds 3 discover,
    // the 3 is skipped as the value of --seconds and discover is returned.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &arg = arguments[i];
        // Only the options that take a value are listed here; --port is included so that main's
        // commands are recognised the same way.
        if (arg == QLatin1String("--port") || arg == QLatin1String("--seconds")) {
            ++i;
            continue;
        }
        if (!arg.startsWith(u'-'))
            return arg;
    }
    return {};
}

int usage(const QString &message) {
    std::fprintf(stderr, "quorbel-node: %s\n\n%s", qPrintable(message), kDiscoverUsage);
    return kExitUsage;
}

} // namespace

// Decided before main's parser runs, because that parser does not know --seconds and would reject
// it.
std::optional<int> runDiscover(const QStringList &arguments) {
    if (commandOf(arguments) != QLatin1String("discover"))
        return std::nullopt;

    QCommandLineParser parser;
    const QCommandLineOption jsonOption(QStringLiteral("json"));
    const QCommandLineOption secondsOption(QStringLiteral("seconds"), QString(),
                                           QStringLiteral("N"));
    const QCommandLineOption helpOption(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    parser.addOptions({jsonOption, secondsOption, helpOption});
    // parse fails on options this parser does not know, so discover --port 1 is a usage error.
    if (!parser.parse(arguments))
        return usage(parser.errorText());
    if (parser.isSet(helpOption)) {
        std::fputs(kDiscoverUsage, stdout);
        return 0;
    }
    // Also rejects extra words after discover.
    if (parser.positionalArguments() != QStringList{QStringLiteral("discover")})
        return usage(QStringLiteral("discover takes no arguments besides its options"));
    int seconds = kDefaultSeconds;
    if (parser.isSet(secondsOption)) {
        bool ok = false;
        seconds = parser.value(secondsOption).toInt(&ok);
        // toInt fails on empty or non-numeric text, and 0 and negative values are out of range.
        if (!ok || seconds < 1 || seconds > kMaxSeconds)
            return usage(
                QStringLiteral("invalid number of seconds: %1").arg(parser.value(secondsOption)));
    }

    const Output out(parser.isSet(jsonOption));
    // Deferred to the event loop so that the coroutine starts once exec is running. Its result
    // reaches exec's return value through QCoreApplication::exit.
    QTimer::singleShot(0, QCoreApplication::instance(), [out, seconds] {
        spawn(
            [](Output o, int s) -> QCoro::Task<> {
                QCoreApplication::exit(co_await discover(o, s));
            }(out, seconds),
            [](const QString &error) {
                std::fprintf(stderr, "quorbel-node: %s\n", qPrintable(error));
                QCoreApplication::exit(kExitFailure);
            });
    });
    return QCoreApplication::exec();
}

} // namespace quorbel::cli
