// Runs one Discovery (or a bare MdnsDiscovery) for tests and benchmarks that
// put nodes in separate network namespaces, and prints what it hears and how
// its state changes as JSON lines on stdout. Every line has "event" and "t"
// (CLOCK_MONOTONIC milliseconds, comparable across processes).
//
// Usage: discovery_node --id ID --port P [--name N] [--av HASH] [--mdns-only]
//                       [--tick MS] [--silence MS] [--gap MS] [--passive]
// Commands on stdin, one per line: stop, restart, announce, query.
// End of stdin ends the process without goodbye.

#include "async.h"
#include "discovery.h"
#include "discovery_mdns.h"
#include "json_util.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <sys/prctl.h>
#include <unistd.h>

using namespace quorbel;

namespace {

// Whole milliseconds of CLOCK_MONOTONIC, with the nanoseconds truncated. For example, 12 s and
// 345,678,901 ns give 12,345.
qint64 monotonicMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// Takes the event by value, so stamping "t" leaves the caller's copy untouched. Each line goes out
// in one fwrite and is then flushed. A test reading the pipe therefore sees every event as it
// happens, not when the stdio buffer fills.
void print(Json event) {
    event["t"] = monotonicMs();
    const std::string line = event.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// Every printed object starts from this, so each line carries "event".
Json event(const char *name) {
    Json e = Json::object();
    e["event"] = name;
    return e;
}

// Works on any list whose items have toString(), such as addresses. Sorting makes the same set
// always print as the same array. The poll below then never reports a change that is only a
// different order.
Json strings(const auto &list) {
    Json out = Json::array();
    for (const auto &item : list)
        out.push_back(toStd(item.toString()));
    std::sort(out.begin(), out.end());
    return out;
}

// QSet iteration has no defined order, so the keys are sorted for the same reason as in strings().
Json keys(const QSet<QString> &set) {
    Json out = Json::array();
    for (const QString &key : set)
        out.push_back(toStd(key));
    std::sort(out.begin(), out.end());
    return out;
}

// A missing avatar hash or version prints as null, so every "heard" line has the same keys.
void printHeard(const Announcement &a, const char *via) {
    Json e = event("heard");
    e["via"] = via;
    e["id"] = toStd(a.id);
    e["name"] = toStd(a.name);
    e["av"] = a.avatarHash ? Json(toStd(*a.avatarHash)) : Json();
    e["ver"] = a.version ? Json(toStd(*a.version)) : Json();
    e["address"] = toStd(a.address.toString());
    e["port"] = a.port;
    e["bye"] = a.bye;
    print(e);
}

// Accepts null and then reports closed, not self-heard and empty lists. A Discovery without an
// mDNS part still yields a state with every key.
Json mdnsState(const MdnsDiscovery *mdns) {
    Json e = Json::object();
    e["mdnsOpen"] = mdns && mdns->isOpen();
    e["mdnsSelf"] = mdns && mdns->heardSelf();
    e["mdnsJoined"] = mdns ? keys(mdns->joined()) : Json::array();
    e["mdnsAddresses"] = mdns ? strings(mdns->addresses()) : Json::array();
    return e;
}

} // namespace

// Exit codes: 2 for bad arguments, 1 when start fails, 0 after stop or end of stdin.
int main(int argc, char *argv[]) {
    // Never outlive the test that started us.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    QCoreApplication app(argc, argv);

    QCommandLineParser parser;
    const QCommandLineOption idOption("id", "", "ID");
    const QCommandLineOption portOption("port", "", "P");
    const QCommandLineOption nameOption("name", "", "N");
    const QCommandLineOption avOption("av", "", "HASH");
    const QCommandLineOption tickOption("tick", "", "MS");
    const QCommandLineOption silenceOption("silence", "", "MS");
    const QCommandLineOption gapOption("gap", "", "MS");
    const QCommandLineOption mdnsOnlyOption("mdns-only");
    const QCommandLineOption passiveOption("passive");
    parser.addOptions({idOption, portOption, nameOption, avOption, tickOption, silenceOption,
                       gapOption, mdnsOnlyOption, passiveOption});
    // Only --port is required; --id and --name default to empty strings.
    if (!parser.parse(app.arguments()) || !parser.isSet(portOption)) {
        std::fprintf(stderr, "discovery_node: %s\n", qPrintable(parser.errorText()));
        return 2;
    }
    const QString id = parser.value(idOption);
    const quint16 port = quint16(parser.value(portOption).toUInt());
    const QString name = parser.value(nameOption);
    const std::optional<QString> av =
        parser.isSet(avOption) ? std::optional(parser.value(avOption)) : std::nullopt;
    // Only options given on the command line replace the DiscoveryOptions defaults.
    DiscoveryOptions options;
    if (parser.isSet(tickOption))
        options.tickMs = parser.value(tickOption).toInt();
    if (parser.isSet(silenceOption))
        options.silenceMs = parser.value(silenceOption).toLongLong();
    if (parser.isSet(gapOption))
        options.rebuildGapMs = parser.value(gapOption).toLongLong();
    options.passive = parser.isSet(passiveOption);

    // Both providers return the fixed command-line values, so the node's name and avatar hash stay
    // the same for its whole life.
    auto nameProvider = [name] { return name; };
    auto avatarProvider = [av] { return av; };

    std::unique_ptr<Discovery> discovery;
    std::unique_ptr<MdnsDiscovery> mdnsOnly;
    // The bare MdnsDiscovery takes the passive flag directly and only reports announcements. In
    // this mode "silent" and "rebuilt" lines are never printed, and every "heard" line says
    // "mdns".
    if (parser.isSet(mdnsOnlyOption)) {
        mdnsOnly = std::make_unique<MdnsDiscovery>(id, port, nameProvider, avatarProvider,
                                                   options.passive);
        QObject::connect(mdnsOnly.get(), &MdnsDiscovery::announcement,
                         [](const Announcement &a) { printHeard(a, "mdns"); });
    } else {
        discovery = std::make_unique<Discovery>(id, port, nameProvider, avatarProvider, options);
        QObject::connect(discovery.get(), &Discovery::announcement,
                         [](const Announcement &a, DiscoveryChannel channel) {
                             printHeard(a, channel == DiscoveryChannel::Udp ? "udp" : "mdns");
                         });
        QObject::connect(discovery.get(), &Discovery::channelSilent, [](const QString &reason) {
            Json e = event("silent");
            e["reason"] = toStd(reason);
            print(e);
        });
        QObject::connect(discovery.get(), &Discovery::rebuilt, [] { print(event("rebuilt")); });
    }

    // State changes, polled: self-hearing, joins and source addresses.
    Json lastState;
    // Every 20 ms the whole state is rebuilt and compared with the last one printed, and a line
    // goes out only when something differs. lastState starts as null, so the first tick after
    // start always prints.
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        Json state;
        if (discovery) {
            state = mdnsState(discovery->mdns());
            state["udpOpen"] = discovery->isOpen();
            state["udpSelf"] = discovery->heardSelf();
            state["joined"] = keys(discovery->joined());
            state["multicast"] = strings(discovery->multicastSources());
            state["broadcast"] = strings(discovery->broadcastSources());
        } else {
            state = mdnsState(mdnsOnly.get());
        }
        if (state != lastState) {
            lastState = state;
            Json e = event("state");
            // update() copies the state keys into the event next to "event"; print adds "t".
            e.update(state);
            print(e);
        }
    });

    // Stopping the poll first means no state line can follow "stopped". The process exits only
    // once the stop has completed.
    auto stop = [&]() -> QCoro::Task<> {
        poll.stop();
        if (discovery)
            co_await discovery->stop();
        else
            co_await mdnsOnly->stop();
        print(event("stopped"));
        QCoreApplication::exit(0);
    };

    // Reads stdin with raw read(2), at most 256 bytes per wake-up, and keeps the bytes in pending.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // End of input or a read error. The notifier is disabled so it does not keep firing on the
        // dead descriptor. The loop then ends without stop(), which is why no goodbye goes out.
        if (n <= 0) {
            input.setEnabled(false);
            QCoreApplication::exit(0);
            return;
        }
        pending.append(buffer, n);
        qsizetype eol;
        // Only complete lines are handled; a trailing fragment waits in pending for the next read.
        // trimmed() also strips a carriage return. Unknown commands are ignored, as are restart in
        // mdns-only mode and query with a full Discovery.
        while ((eol = pending.indexOf('\n')) >= 0) {
            const QByteArray command = pending.left(eol).trimmed();
            pending.remove(0, eol + 1);
            if (command == "stop")
                spawn(stop());
            else if (command == "restart" && discovery)
                spawn(discovery->restart());
            else if (command == "announce")
                discovery ? discovery->announce() : mdnsOnly->announce();
            else if (command == "query" && mdnsOnly)
                mdnsOnly->query();
        }
    });

    // The poll starts only after a successful start, so no state line comes before "started".
    auto start = [&]() -> QCoro::Task<> {
        if (discovery)
            co_await discovery->start();
        else
            co_await mdnsOnly->start();
        print(event("started"));
        poll.start();
    };
    // Deferred to the first pass of the event loop that app.exec() starts. A failed start prints
    // an "error" event and exits with 1.
    QTimer::singleShot(0, [&] {
        spawn(start(), [](const QString &error) {
            Json e = event("error");
            e["message"] = toStd(error);
            print(e);
            QCoreApplication::exit(1);
        });
    });
    return app.exec();
}
