// The UDP announcement: what goes into the datagram, and which datagrams
// become announcements. No sockets: datagrams go straight to the handler.

#include "discovery.h"

#include <QSignalSpy>
#include <QtTest>

using namespace quorbel;

namespace {

// Tests Discovery's UDP announcement without sockets. _payload builds the JSON datagram from the
// node id, the port and two provider callbacks. _handle parses a datagram together with its sender
// address: it emits announcement with a DiscoveryChannel, or, when the id is the node's own, only
// sets heardSelf. Tests pass one Discovery's bytes straight into another's _handle and read the
// signal through QSignalSpy. The filter rows start from one minimal valid datagram and change a
// single field by text replacement, so each row differs from the accepted one in exactly one
// respect.
const QString kSelf = QStringLiteral("00112233445566778899aabbccddeeff00112233");
const QString kPeer = QStringLiteral("89abcdef0123456789abcdef0123456789abcdef");
const QHostAddress kFrom(QStringLiteral("10.0.0.9"));

// %1 takes the id and %2 any extra members, which land after port and so must begin with a comma.
// With extra empty, the object ends at port 4100 with name "N".
QByteArray datagram(const QString &extra, const QString &id = kPeer) {
    return QStringLiteral(R"({"app":"quorbel","v":1,"id":"%1","name":"N","port":4100%2})")
        .arg(id, extra)
        .toUtf8();
}

} // namespace

class TestDiscovery : public QObject {
    Q_OBJECT

private slots:
    void payloadKeysInOrder() {
        Discovery d(
            kSelf, 40001, [] { return QStringLiteral("Lan \"A\""); },
            [] { return QStringLiteral("beef"); });
        // The exact bytes fix the key order: app, v, id, name, port, av, ver. Quotes in the name
        // come out backslash-escaped, and a goodbye appends bye:true as the last key.
        const QByteArray expected = "{\"app\":\"quorbel\",\"v\":1,\"id\":\"" + kSelf.toLatin1() +
                                    "\",\"name\":\"Lan \\\"A\\\"\",\"port\":40001,\"av\":\"beef\","
                                    "\"ver\":\"0.14.4\"";
        QCOMPARE(d._payload(false), expected + QByteArray("}"));
        QCOMPARE(d._payload(true), expected + QByteArray(",\"bye\":true}"));
    }

    void payloadAsksTheProvidersEachTime() {
        QString name = QStringLiteral("one");
        std::optional<QString> avatar;
        Discovery d(
            kSelf, 1, [&] { return name; }, [&] { return avatar; });
        // With no avatar, the av key is left out entirely.
        QVERIFY(!d._payload(false).contains("\"av\""));
        name = QStringLiteral("two");
        avatar = QStringLiteral("h2");
        QVERIFY(d._payload(false).contains(R"("name":"two","port":1,"av":"h2")"));
    }

    void ownPayloadRoundTrips() {
        Discovery sender(
            kPeer, 5555, [] { return QStringLiteral("Mai"); }, [] { return QStringLiteral("a1"); });
        // Empty providers are enough for a receiver that only handles datagrams here.
        Discovery receiver(kSelf, 1, {}, {});
        QSignalSpy spy(&receiver, &Discovery::announcement);
        // The second datagram is the same sender's goodbye. Both must arrive as announcements, the
        // second with bye set.
        receiver._handle(sender._payload(false), kFrom);
        receiver._handle(sender._payload(true), kFrom);
        QCOMPARE(spy.count(), 2);
        // The sender address comes from the _handle argument, and the version from the sender's
        // ver field.
        QCOMPARE(spy.at(0).at(0).value<Announcement>(),
                 (Announcement{kPeer, QStringLiteral("Mai"), QStringLiteral("a1"),
                               QStringLiteral("0.14.4"), kFrom, 5555, false}));
        QCOMPARE(spy.at(0).at(1).value<DiscoveryChannel>(), DiscoveryChannel::Udp);
        QVERIFY(spy.at(1).at(0).value<Announcement>().bye);
    }

    void filtersDatagrams_data() {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("minimal") << datagram("") << true;
        // v must be the number 1. 1.0 is accepted, while 2, 1.5, the string "1" and true are all
        // refused.
        QTest::newRow("v 2") << QByteArray(datagram("").replace("\"v\":1", "\"v\":2")) << false;
        QTest::newRow("v as string")
            << QByteArray(datagram("").replace("\"v\":1", "\"v\":\"1\"")) << false;
        QTest::newRow("v 1.0") << QByteArray(datagram("").replace("\"v\":1", "\"v\":1.0")) << true;
        QTest::newRow("v 1.5") << QByteArray(datagram("").replace("\"v\":1", "\"v\":1.5")) << false;
        QTest::newRow("v true") << QByteArray(datagram("").replace("\"v\":1", "\"v\":true"))
                                << false;
        QTest::newRow("other app")
            << QByteArray(datagram("").replace("quorbel", "quorbelx")) << false;
        QTest::newRow("app missing")
            << QByteArray(datagram("").replace("\"app\":\"quorbel\",", "")) << false;
        // The id must be exactly 40 characters long; 39 and 41 are both refused.
        QTest::newRow("id of 39") << datagram("", kPeer.left(39)) << false;
        QTest::newRow("id of 41") << datagram("", kPeer + u'0') << false;
        // Only the length is checked here; the node checks the pattern.
        QTest::newRow("id of 40 non-hex") << datagram("", QString(40, u'Z')) << true;
        QTest::newRow("id as number")
            << QByteArray(R"({"app":"quorbel","v":1,"id":1234,"port":1})") << false;
        QTest::newRow("port as string")
            << QByteArray(datagram("").replace("4100", "\"4100\"")) << false;
        QTest::newRow("port 1.5") << QByteArray(datagram("").replace("4100", "1.5")) << false;
        // This datagram ends right after id, and a missing port is enough to drop it.
        QTest::newRow("port missing")
            << QByteArray(R"({"app":"quorbel","v":1,"id":")" + kPeer.toLatin1() + R"("})") << false;
        // Range checks are the node's job too.
        QTest::newRow("port out of range")
            << QByteArray(datagram("").replace("4100", "700000")) << true;
        // A raw 0xff byte inside the name makes the datagram invalid UTF-8, and the whole datagram
        // is dropped.
        QTest::newRow("not UTF-8")
            << QByteArray(datagram("").replace("\"N\"", "\"\xff\"")) << false;
        QTest::newRow("not JSON") << QByteArray("quorbel") << false;
        QTest::newRow("JSON array") << QByteArray(R"([{"app":"quorbel"}])") << false;
        QTest::newRow("empty") << QByteArray() << false;
        // One byte after the closing brace rejects the datagram, so the whole input must parse as
        // a single object.
        QTest::newRow("trailing garbage") << datagram("") + "x" << false;
    }
    void filtersDatagrams() {
        QFETCH(QByteArray, payload);
        QFETCH(bool, accepted);
        Discovery d(kSelf, 1, {}, {});
        QSignalSpy spy(&d, &Discovery::announcement);
        d._handle(payload, kFrom);
        QCOMPARE(spy.count(), accepted ? 1 : 0);
        // No row carries kSelf, so heardSelf must stay false whatever the outcome.
        QVERIFY(!d.heardSelf());
    }

    void readsOptionalFields_data() {
        QTest::addColumn<QString>("extra");
        QTest::addColumn<QString>("name");
        // "-" marks an expected absent value; the test body maps it to std::nullopt.
        QTest::addColumn<QString>("avatar");  // "-" for none
        QTest::addColumn<QString>("version"); // "-" for none
        QTest::addColumn<bool>("bye");
        QTest::newRow("none") << ""
                              << "N"
                              << "-"
                              << "-" << false;
        QTest::newRow("all") << R"(,"av":"ab","ver":"1.2","bye":true)"
                             << "N"
                             << "ab"
                             << "1.2" << true;
        QTest::newRow("av not a string") << R"(,"av":12)"
                                         << "N"
                                         << "-"
                                         << "-" << false;
        // The version arrives with a leading space, a trailing escaped BEL control character and a
        // trailing space. All of these must be stripped to leave 1.2.
        QTest::newRow("version cleaned") << ",\"ver\":\" 1.2\\u0007 \""
                                         << "N"
                                         << "-"
                                         << "1.2" << false;
        QTest::newRow("version not a string") << R"(,"ver":1.2)"
                                              << "N"
                                              << "-"
                                              << "-" << false;
        // Only the JSON value true counts as leaving; the string "true", false and the number 1
        // all read as not leaving.
        QTest::newRow("bye as string") << R"(,"bye":"true")"
                                       << "N"
                                       << "-"
                                       << "-" << false;
        QTest::newRow("bye false") << R"(,"bye":false)"
                                   << "N"
                                   << "-"
                                   << "-" << false;
        QTest::newRow("bye 1") << R"(,"bye":1)"
                               << "N"
                               << "-"
                               << "-" << false;
    }
    void readsOptionalFields() {
        QFETCH(QString, extra);
        QFETCH(QString, name);
        QFETCH(QString, avatar);
        QFETCH(QString, version);
        QFETCH(bool, bye);
        Discovery d(kSelf, 1, {}, {});
        QSignalSpy spy(&d, &Discovery::announcement);
        d._handle(datagram(extra), kFrom);
        QCOMPARE(spy.count(), 1);
        const Announcement a = spy.at(0).at(0).value<Announcement>();
        QCOMPARE(a.name, name);
        QCOMPARE(a.avatarHash, avatar == "-" ? std::nullopt : std::optional(avatar));
        QCOMPARE(a.version, version == "-" ? std::nullopt : std::optional(version));
        QCOMPARE(a.bye, bye);
        QCOMPARE(a.address, kFrom);
        // Every row shares the helper's port 4100 and the spy's sender address, so those two
        // fields are checked in each row too.
        QCOMPARE(a.port, 4100);
    }

    void nameIsPassedAsSent() {
        // Names are cleaned by the node, which also shows them; only a
        // non-string becomes "".
        Discovery d(kSelf, 1, {}, {});
        QSignalSpy spy(&d, &Discovery::announcement);
        // Surrounding spaces survive in the emitted name. A numeric name gives an empty QString
        // but the announcement is still emitted.
        d._handle(QByteArray(datagram("").replace("\"N\"", "\" x \"")), kFrom);
        d._handle(QByteArray(datagram("").replace("\"N\"", "7")), kFrom);
        QCOMPARE(spy.count(), 2);
        QCOMPARE(spy.at(0).at(0).value<Announcement>().name, QStringLiteral(" x "));
        QCOMPARE(spy.at(1).at(0).value<Announcement>().name, QString());
    }

    void ownAnnouncementSetsHeardSelfOnly() {
        Discovery d(kSelf, 1, {}, {});
        QSignalSpy spy(&d, &Discovery::announcement);
        // A datagram carrying the receiver's own id sets heardSelf and emits nothing.
        d._handle(datagram("", kSelf), kFrom);
        QVERIFY(d.heardSelf());
        QCOMPARE(spy.count(), 0);
    }
};

QTEST_GUILESS_MAIN(TestDiscovery)
#include "test_discovery.moc"
