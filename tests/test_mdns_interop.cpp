// Our mDNS channel against an independent implementation (python3-zeroconf)
// on a virtual LAN: its browser finds our instance, and a service it
// publishes in our format becomes an announcement here.

#include "netns.h"

#include <QFile>
#include <QtTest>

using namespace quorbel;
using namespace quorbel::test;

namespace {

// Path to the discovery_node helper built next to the tests. initTestCase fails the run if it is
// missing, rather than skipping.
const QString kHelper = QStringLiteral(QUORBEL_BINARY_DIR "/tests/discovery_node");
const QString kPython = QStringLiteral("/usr/bin/python3");
// Both IDs are 40 hex digits. The browse test expects ours to become both the instance label and
// the host label: ID + "._quorbel._tcp.local." and ID + ".local.".
const QString kOurId = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
const QString kTheirId = QStringLiteral("fedcba9876543210fedcba9876543210fedcba98");

// browse ADDRESS: prints every instance of the service it resolves.
// publish ADDRESS ID PORT: publishes an instance in our format; the line
// "unregister" on stdin withdraws it.
const char *const kZeroconfScript = R"(
import json, queue, socket, sys, threading
from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf

TYPE = "_quorbel._tcp.local."

def say(event, **fields):
    fields["event"] = event
    print(json.dumps(fields), flush=True)

mode, address = sys.argv[1], sys.argv[2]
zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)

if mode == "browse":
    names = queue.Queue()
    def changed(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Added:
            names.put(name)
    ServiceBrowser(zc, TYPE, handlers=[changed])
    say("browsing")
    while True:
        name = names.get()
        info = zc.get_service_info(TYPE, name, timeout=3000)
        if info is None:
            say("unresolved", name=name)
            continue
        txt = {k.decode(): (v.decode() if v is not None else None) for k, v in info.properties.items()}
        say("found", name=info.name, port=info.port, server=info.server,
            addresses=info.parsed_addresses(), txt=txt)
else:
    peer, port = sys.argv[3], int(sys.argv[4])
    info = ServiceInfo(TYPE, peer + "." + TYPE, addresses=[socket.inet_aton(address)], port=port,
                       properties={"n": "Zed", "av": "feed01", "ver": "9.9"},
                       server="zed-host.local.")
    zc.register_service(info)
    say("registered")
    for line in sys.stdin:
        if line.strip() == "unregister":
            zc.unregister_service(info)
            say("unregistered")
zc.close()
)";

// A line without an "event" field is compared as "", so it never matches a non-empty event name.
bool isEvent(const Json &line, const char *event) {
    return line.value("event", "") == event;
}

} // namespace

// Each test builds its own two-node virtual LAN. Namespace 0 runs our node and namespace 1 runs
// the zeroconf script, so every packet crosses the virtual link.
class TestMdnsInterop : public QObject {
    Q_OBJECT

    // Our node in namespace 0: a whole Discovery, or with `mdnsOnly` the bare
    // MdnsDiscovery.
    std::unique_ptr<NetnsProcess> startOurNode(VirtualLan &lan, bool mdnsOnly) {
        // The non-ASCII name checks that UTF-8 survives the TXT round trip, since the browse test
        // compares it byte for byte with what zeroconf decodes.
        QStringList args{"--id", kOurId,   "--port", "41234", "--name", QStringLiteral("Bình An"),
                         "--av", "0a0b0c", "--tick", "500"};
        if (mdnsOnly)
            args << "--mdns-only";
        return std::make_unique<NetnsProcess>(lan, 0, kHelper, args);
    }

    // With "-c", the list after the script becomes sys.argv[1:], so args must begin with the mode
    // and then the address to bind.
    std::unique_ptr<NetnsProcess> startZeroconf(VirtualLan &lan, const QStringList &args) {
        return std::make_unique<NetnsProcess>(
            lan, 1, kPython, QStringList{"-c", QString::fromUtf8(kZeroconfScript)} + args);
    }

private slots:
    void initTestCase() {
        if (const QString why = netnsUnavailableReason(); !why.isEmpty())
            QSKIP(qPrintable(why));
        // Skips, rather than fails, when the zeroconf module cannot be imported.
        if (!runCommand(kPython, {"-c", "import zeroconf"}).ok())
            QSKIP("python3-zeroconf is not installed");
        QVERIFY2(QFile::exists(kHelper), "build the discovery_node helper first");
    }

    void zeroconfBrowserFindsOurInstance() {
        VirtualLan lan(QStringLiteral("zcbrowse"));
        lan.addNode();
        lan.addNode();
        auto browser = startZeroconf(lan, {"browse", lan.address(1).toString()});
        // The browser must be running before our node starts, so that our start announcement
        // reaches a listening browser.
        QVERIFY2(
            browser->waitForLine([](const Json &l) { return isEvent(l, "browsing"); }, 10000) >= 0,
            qPrintable(browser->errors()));
        auto node = startOurNode(lan, false);
        const int at =
            browser->waitForLine([](const Json &l) { return isEvent(l, "found"); }, 10000);
        QVERIFY2(at >= 0, qPrintable(browser->errors()));
        // waitForLine returns an index into lines(), or a negative value on timeout; that case is
        // already rejected above.
        const Json found = browser->lines()[size_t(at)];
        QCOMPARE(found.value("name", ""), kOurId.toStdString() + "._quorbel._tcp.local.");
        QCOMPARE(found.value("port", 0), 41234);
        QCOMPARE(found.value("server", ""), kOurId.toStdString() + ".local.");
        // Our node is in namespace 0, and the publish test shows namespace 1 at 10.77.0.2. The one
        // advertised address must therefore be namespace 0's own.
        QCOMPARE(found.at("addresses"), Json::array({"10.77.0.1"}));
        // Comparing whole objects means the TXT record must hold exactly these three keys, with no
        // extras.
        QCOMPARE(found.at("txt"), (Json{{"n", "Bình An"}, {"av", "0a0b0c"}, {"ver", "0.14.4"}}));
    }

    void zeroconfServiceBecomesAnAnnouncement() {
        VirtualLan lan(QStringLiteral("zcpublish"));
        lan.addNode();
        lan.addNode();
        // The bare MdnsDiscovery is used so that any "heard" line can only come from mDNS. We wait
        // for "started" so the publisher's first announcement is not missed.
        auto node = startOurNode(lan, true);
        QVERIFY(node->waitForLine([](const Json &l) { return isEvent(l, "started"); }, 5000) >= 0);
        auto publisher =
            startZeroconf(lan, {"publish", lan.address(1).toString(), kTheirId, "4242"});
        QVERIFY2(publisher->waitForLine([](const Json &l) { return isEvent(l, "registered"); },
                                        10000) >= 0,
                 qPrintable(publisher->errors()));
        // When "bye" is absent, the default !bye never equals bye, so only lines that carry the
        // field explicitly match. For example, fromThem(false) needs "bye": false.
        auto fromThem = [](bool bye) {
            return [bye](const Json &l) {
                return isEvent(l, "heard") && l.value("id", "") == kTheirId.toStdString() &&
                       l.value("bye", !bye) == bye;
            };
        };
        const int at = node->waitForLine(fromThem(false), 10000);
        QVERIFY2(at >= 0, qPrintable(node->errors()));
        const Json heard = node->lines()[size_t(at)];
        QCOMPARE(heard.value("via", ""), "mdns");
        QCOMPARE(heard.value("name", ""), "Zed");
        QCOMPARE(heard.value("av", ""), "feed01");
        QCOMPARE(heard.value("ver", ""), "9.9");
        // The announcement must carry the publisher's own address, lan.address(1), not a default.
        QCOMPARE(heard.value("address", ""), "10.77.0.2");
        QCOMPARE(heard.value("port", 0), 4242);

        // Its goodbye (TTL 0) says the node left.
        const size_t mark = node->lines().size();
        publisher->send("unregister");
        // Searching from mark ignores the earlier announcement, so only a line heard after
        // "unregister" can satisfy the goodbye check.
        QVERIFY2(node->waitForLine(fromThem(true), 10000, mark) >= 0,
                 qPrintable(publisher->errors()));
    }
};

// No GUI is needed, only a core event loop for the process I/O and timers.
QTEST_GUILESS_MAIN(TestMdnsInterop)
#include "test_mdns_interop.moc"
