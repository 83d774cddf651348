// The DNS message codec of the mDNS channel: names with compression pointers
// and their limits, record parsing and the two packets the node sends.

#include "errors.h"
#include "mdns_message.h"
#include "mdns_packet.h"

#include <QtTest>

using namespace quorbel;
using quorbel::test::nameBytes;
using quorbel::test::Packet;

namespace {

// Fixed peer ids of 40 hex digits, used to build instance names under the service.
const QString kPeerA = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
const QString kPeerB = QStringLiteral("89abcdef0123456789abcdef0123456789abcdef");

QString instanceOf(const QString &peer) {
    return mdnsInstanceName(peer);
}

// 40 hex digits made from a number, for filler instances.
QString peerNumber(int i) {
    // Base 16, zero-padded to 40 digits. For example 255 gives 38 zeros followed by "ff", which
    // yields many distinct ids with the peer-id shape.
    return QStringLiteral("%1").arg(i, 40, 16, QLatin1Char('0'));
}

// Returns the FormatException message, or an empty string when parsing succeeds. Exceptions of
// other types are not caught here.
QString parseError(const QByteArray &packet) {
    try {
        parseMdnsPacket(packet);
    } catch (const FormatException &e) {
        return e.message();
    }
    return {};
}

} // namespace

class TestMdnsCodec : public QObject {
    Q_OBJECT

private slots:
    void writesNames_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        // Each label is written as a length byte followed by its bytes, ending in a zero byte: 1+8
        // + 1+4 + 1+5 + 1 = 21 bytes.
        QTest::newRow("service") << QStringLiteral("_quorbel._tcp.local")
                                 << QByteArray("\x08_quorbel\x04_tcp\x05local\x00", 21);
        // The leading, doubled and trailing dots produce empty labels, which are dropped. Only "a"
        // and "bc" are written, 6 bytes in all.
        QTest::newRow("empty labels skipped") << QStringLiteral(".a..bc.")
                                              << QByteArray("\x01"
                                                            "a"
                                                            "\x02"
                                                            "bc"
                                                            "\x00",
                                                            6);
        // An empty name is the root: a single zero byte.
        QTest::newRow("root") << QString() << QByteArray(1, '\0');
        // U+00F1 is two UTF-8 bytes, C3 B1, so the length byte is 2, not the character count 1.
        QTest::newRow("UTF-8 label counts bytes")
            << QStringLiteral("\u00f1") << QByteArray("\x02\xc3\xb1\x00", 4);
    }
    void writesNames() {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QCOMPARE(nameBytes(name), bytes);
    }

    // Multi-byte values go most significant byte first, so 0x1234 becomes 12 34. take() returns
    // the buffer and empties it, which is why the second take is empty.
    void writerIsBigEndian() {
        _MessageWriter w;
        w.u8(0xAB);
        w.u16(0x1234);
        w.u32(0x89ABCDEF);
        w.bytes("xy");
        QCOMPARE(w.take(), QByteArray("\xAB\x12\x34\x89\xAB\xCD\xEF"
                                      "xy",
                                      9));
        QCOMPARE(w.take(), QByteArray());
    }

    // "after" is the reader's position once the name is read. Error rows compare only the message,
    // and their name and after columns are unused.
    void readsNames_data() {
        QTest::addColumn<QByteArray>("packet");
        QTest::addColumn<int>("start");
        QTest::addColumn<QString>("name"); // expected name, or empty with an error
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("after");

        // Labels are joined with dots, and the position ends just past the zero byte, at 9.
        QTest::newRow("plain") << QByteArray("\x03"
                                             "abc"
                                             "\x03"
                                             "def"
                                             "\x00",
                                             9)
                               << 0 << "abc.def"
                               << "" << 9;
        QTest::newRow("root") << QByteArray(1, '\0') << 0 << ""
                              << "" << 1;
        // The reader keeps letter case. Lowercasing happens later, when packets are parsed, as
        // namesAreComparedInLowerCase checks.
        QTest::newRow("case kept") << QByteArray("\x02"
                                                 "Ab"
                                                 "\x00",
                                                 4)
                                   << 0 << "Ab"
                                   << "" << 4;
        // Layout: "abc" at 0, its zero byte at 4, "xyz" at 5, pointer C0 00 at 9 and a spare byte
        // at 11. Starting at 5 reads "xyz", then follows the pointer to "abc". The position is 11,
        // just after the pointer, not after the name it points to.
        QTest::newRow("pointer back, position after pointer") << QByteArray("\x03"
                                                                            "abc"
                                                                            "\x00"
                                                                            "\x03"
                                                                            "xyz"
                                                                            "\xC0\x00"
                                                                            "\x07",
                                                                            12)
                                                              << 5 << "xyz.abc"
                                                              << "" << 11;
        // Layout: "a" at 0, its zero byte at 2, "b" at 3, C0 00 at 5 and C0 03 at 7. Starting at
        // 7, the first pointer jumps to 3 for "b", whose own pointer jumps to 0 for "a". Each hop
        // goes further back, and the position is 9, after the first pointer.
        QTest::newRow("pointer to a pointer further back") << QByteArray("\x01"
                                                                         "a"
                                                                         "\x00"
                                                                         "\x01"
                                                                         "b"
                                                                         "\xC0\x00"
                                                                         "\xC0\x03",
                                                                         9)
                                                           << 7 << "b.a"
                                                           << "" << 9;
        // A pointer at 3 to offset 0 is allowed: the target only has to lie before the pointer.
        QTest::newRow("pointer to the start") << QByteArray("\x01"
                                                            "q"
                                                            "\x00"
                                                            "\xC0\x00",
                                                            5)
                                              << 3 << "q"
                                              << "" << 5;
        // Each invalid byte becomes U+FFFD instead of failing the name.
        QTest::newRow("malformed UTF-8 accepted")
            << QByteArray("\x02\xff\xfe\x00", 4) << 0 << "\ufffd\ufffd"
            << "" << 4;
        // A pointer at offset 2 that targets offset 2 is refused like a forward one. Pointers must
        // go strictly backward, which rules out loops.
        QTest::newRow("pointer to itself") << QByteArray("\x01"
                                                         "a"
                                                         "\xC0\x02",
                                                         4)
                                           << 0 << ""
                                           << "Name points forward" << 0;
        // The first byte is already a pointer to offset 2, ahead of itself.
        QTest::newRow("pointer forward") << QByteArray("\xC0\x02\x01"
                                                       "a"
                                                       "\x00",
                                                       5)
                                         << 0 << ""
                                         << "Name points forward" << 0;
        // The two high bits mark a pointer, and the other 14 bits give offset 0x100 = 256. That
        // lies past the 5-byte packet and ahead of the pointer at 3, so it is reported as pointing
        // forward.
        QTest::newRow("pointer past the packet") << QByteArray("\x01"
                                                               "a"
                                                               "\x00"
                                                               "\xC1\x00",
                                                               5)
                                                 << 3 << ""
                                                 << "Name points forward" << 0;
        // The first pointer byte is present but its second byte is missing.
        QTest::newRow("pointer missing second byte") << QByteArray("\x01"
                                                                   "a"
                                                                   "\xC0",
                                                                   3)
                                                     << 0 << ""
                                                     << "Truncated name" << 0;
        // The length byte promises 5 bytes but only 2 follow.
        QTest::newRow("label runs past the end") << QByteArray("\x05"
                                                               "ab",
                                                               3)
                                                 << 0 << ""
                                                 << "Truncated name" << 0;
        // The label is complete, but the terminating zero byte never comes.
        QTest::newRow("no zero byte") << QByteArray("\x01"
                                                    "a",
                                                    2)
                                      << 0 << ""
                                      << "Truncated name" << 0;
        // Even an empty buffer fails as a name, not as a message, because the reader is reading a
        // name.
        QTest::newRow("empty input") << QByteArray() << 0 << ""
                                     << "Truncated name" << 0;

        // Three 63-byte labels and one of 62: 3 * 64 + 63 = 255 bytes of labels.
        const QByteArray l63 = char(63) + QByteArray(63, 'x');
        const QByteArray l62 = char(62) + QByteArray(62, 'y');
        const QString n255 =
            QStringList{QString(63, u'x'), QString(63, u'x'), QString(63, u'x'), QString(62, u'y')}
                .join(u'.');
        // The reader stops at 256, past the terminating zero. The zero byte is read but not
        // counted toward the 255-byte limit.
        QTest::newRow("255 bytes of labels")
            << l63 + l63 + l63 + l62 + '\0' << 0 << n255 << "" << 256;
        // Four 63-byte labels make 4 × 64 = 256 bytes, one over the limit.
        QTest::newRow("256 bytes of labels") << l63 + l63 + l63 + l63 + '\0' << 0 << ""
                                             << "Name too long" << 0;
        // Too long is found before the missing bytes of the last label.
        QTest::newRow("too long before truncated") << l63 + l63 + l63 + char(63) + "zz" << 0 << ""
                                                   << "Name too long" << 0;
        // Long only through pointers: the running total covers every label visited.
        QByteArray viaPointers = l63 + l63 + '\0'; // 0..128
        // The first name, two labels plus a zero, fills offsets 0 to 128, so this second name
        // starts at 129. Its two labels, 128 bytes, plus the 128 bytes reached through the pointer
        // to 0 make 256, even though each name alone is only 128.
        viaPointers += l63 + l63 + char(0xC0) + char(0x00);
        QTest::newRow("too long through a pointer") << viaPointers << 129 << ""
                                                    << "Name too long" << 0;
        // 127 labels of two bytes each make 254 bytes, within the limit. Adding the zero byte puts
        // the position at 255.
        QTest::newRow("127 one-byte labels")
            << QByteArray("\x01"
                          "a")
                       .repeated(127) +
                   '\0'
            << 0 << QStringList(127, QStringLiteral("a")).join(u'.') << "" << 255;
        // 128 labels of two bytes each make 256 bytes, one over the limit.
        QTest::newRow("128 one-byte labels") << QByteArray("\x01"
                                                           "a")
                                                        .repeated(128) +
                                                    '\0'
                                             << 0 << ""
                                             << "Name too long" << 0;
    }
    // When a row expects an error but the read succeeds, QVERIFY2 fails and reports the expected
    // message. When it expects success, any exception fails the message comparison.
    void readsNames() {
        QFETCH(QByteArray, packet);
        QFETCH(int, start);
        QFETCH(QString, name);
        QFETCH(QString, error);
        QFETCH(int, after);
        _MessageReader reader(packet);
        reader.seek(start);
        try {
            const QString read = reader.name();
            QVERIFY2(error.isEmpty(), qPrintable("expected " + error));
            QCOMPARE(read, name);
            QCOMPARE(reader.position(), qsizetype(after));
        } catch (const FormatException &e) {
            QCOMPARE(e.message(), error);
        }
    }

    // Three bytes allow one big-endian u16 (0x0102), and the single byte left cannot fill another.
    // A read past the end reports "Truncated message", unlike the "Truncated name" of name reads.
    void readerFailsPastTheEnd() {
        const QByteArray bytes("\x01\x02\x03", 3);
        _MessageReader reader(bytes);
        QCOMPARE(reader.u16(), quint16(0x0102));
        QVERIFY_THROWS_EXCEPTION(FormatException, reader.u16());
        _MessageReader empty{QByteArray()};
        try {
            empty.u8();
            QFAIL("no exception");
        } catch (const FormatException &e) {
            QCOMPARE(e.message(), QStringLiteral("Truncated message"));
        }
    }

    // Writing an instance name and reading it back must give the same string.
    void namesRoundTrip() {
        const QString instance = instanceOf(kPeerA);
        _MessageReader reader(nameBytes(instance));
        QCOMPARE(reader.name(), instance);
    }

    void answerPacketLayout() {
        MdnsSelf self{kPeerA,
                      40123,
                      QStringLiteral("Lan"),
                      QStringLiteral("ab12"),
                      QStringLiteral("0.14.4"),
                      {QHostAddress(QStringLiteral("10.1.2.3")),
                       QHostAddress(QStringLiteral("::1")),
                       QHostAddress(QStringLiteral("10.1.2.4"))}};
        // Header: id 0, flags 0x8400 (response and authoritative), no questions, one answer, no
        // authority records. The answer is the PTR, and the rest go in the additional section.
        const QByteArray packet = mdnsAnswerPacket(self, 120);
        _MessageReader r(packet);
        QCOMPARE(r.u16(), quint16(0));
        QCOMPARE(r.u16(), quint16(0x8400));
        QCOMPARE(r.u16(), quint16(0));
        QCOMPARE(r.u16(), quint16(1));
        QCOMPARE(r.u16(), quint16(0));
        QCOMPARE(r.u16(), quint16(4)); // SRV, TXT and the two IPv4 addresses

        quint16 length = 0;
        // Checks one record header, requiring a TTL of 120 on every record, and keeps its data
        // length for the checks that follow.
        auto header = [&](const QString &name, quint16 type, quint16 cls) {
            QCOMPARE(r.name(), name);
            QCOMPARE(r.u16(), type);
            QCOMPARE(r.u16(), cls);
            QCOMPARE(r.u32(), 120u);
            length = r.u16();
        };
        // The PTR uses plain class IN and the instance records use the cache-flush class. Several
        // responders share the service PTR, while the SRV, TXT and A records belong to this node
        // alone.
        header(mdnsServiceName(), kDnsTypePtr, kDnsClassIn);
        QCOMPARE(r.name(), instanceOf(kPeerA));
        header(instanceOf(kPeerA), kDnsTypeSrv, kDnsClassInFlush);
        // SRV data is priority 0, weight 0, the port, then the target host "<peer>.local".
        QCOMPARE(r.u16(), quint16(0));
        QCOMPARE(r.u16(), quint16(0));
        QCOMPARE(r.u16(), quint16(40123));
        QCOMPARE(r.name(), kPeerA + QStringLiteral(".local"));
        header(instanceOf(kPeerA), kDnsTypeTxt, kDnsClassInFlush);
        // TXT data is a series of length-prefixed strings: 5 "n=Lan", 7 "av=ab12", then 10
        // "ver=0.14.4".
        QCOMPARE(packet.mid(r.position(), length), QByteArray("\x05n=Lan\x07"
                                                              "av=ab12\x0a"
                                                              "ver=0.14.4"));
        // The reader is moved past the TXT data by its length, because the TXT strings are not
        // read as fields.
        r.seek(r.position() + length);
        for (quint32 address : {0x0A010203u, 0x0A010204u}) {
            header(kPeerA + QStringLiteral(".local"), kDnsTypeA, kDnsClassInFlush);
            QCOMPARE(length, quint16(4));
            QCOMPARE(r.u32(), address);
        }
        // Nothing may follow the last A record.
        QCOMPARE(r.position(), packet.size());

        // A goodbye is the same packet with every TTL at zero.
        const MdnsPacket bye = parseMdnsPacket(mdnsAnswerPacket(self, 0));
        QCOMPARE(bye.instances.size(), size_t(1));
        QCOMPARE(bye.instances[0].ttl, std::optional<quint32>(0));
    }

    void txtData_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("avatar"); // "-" for none
        QTest::addColumn<QByteArray>("data");
        // Strings come in the order n, av, ver. The version is always written, while an empty name
        // or an empty or absent avatar is left out.
        QTest::newRow("all three") << "A"
                                   << "h"
                                   << QByteArray("\x03n=A\x04"
                                                 "av=h\x07"
                                                 "ver=1.2");
        QTest::newRow("empty name, no avatar: ver only") << ""
                                                         << "-" << QByteArray("\x07ver=1.2");
        QTest::newRow("empty avatar left out") << "A"
                                               << "" << QByteArray("\x03n=A\x07ver=1.2");
        // "n=" plus 253 characters makes 255 bytes, the most a single length byte can describe, so
        // it is kept.
        QTest::newRow("string of 255 bytes kept")
            << QString(253, u'x') << "-"
            << QByteArray(1, char(255)) + "n=" + QByteArray(253, 'x') + "\x07ver=1.2";
        // 256 bytes cannot fit behind one length byte. The string is left out, not shortened.
        QTest::newRow("string of 256 bytes left out")
            << QString(254, u'x') << "-" << QByteArray("\x07ver=1.2");
        // é takes two UTF-8 bytes, so "n=" plus 127 of them makes 256 bytes and the string is left
        // out, although it has only 129 characters.
        QTest::newRow("bytes, not characters, count")
            << QString(127, QChar(0x00e9)) << "-" << QByteArray("\x07ver=1.2");
    }
    void txtData() {
        QFETCH(QString, name);
        QFETCH(QString, avatar);
        QFETCH(QByteArray, data);
        const std::optional<QString> av = avatar == "-" ? std::nullopt : std::optional(avatar);
        QCOMPARE(mdnsTxtData(name, av, QStringLiteral("1.2")), data);
    }

    void txtDataIsOneZeroByteWhenEmpty() {
        // With the version empty as well, no string is written at all. An empty TXT still holds
        // one zero-length string, the single zero byte.
        QCOMPARE(mdnsTxtData(QString(), std::nullopt, QString()), QByteArray(1, '\0'));
    }

    void questionPacketCarriesOwnPtrAsKnownAnswer() {
        const QByteArray packet = mdnsQuestionPacket(kPeerA);
        // Header: id 0, flags 0 (a query), one question, one answer, no authority or additional
        // records. The answer is the node's own PTR, sent as a known answer.
        QCOMPARE(packet.left(12), QByteArray("\0\0\0\0\0\x01\0\x01\0\0\0\0", 12));
        const MdnsPacket parsed = parseMdnsPacket(packet);
        QVERIFY(parsed.isQuery());
        QVERIFY(parsed.asksForService);
        QVERIFY(parsed.names(instanceOf(kPeerA)));
        // The known-answer PTR carries a TTL of 120.
        QCOMPARE(parsed.instances[0].ttl, std::optional<quint32>(120));
    }

    void parsesQuestions_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("cls");
        QTest::addColumn<bool>("asks");
        QTest::newRow("PTR") << "_quorbel._tcp.local" << 12 << 1 << true;
        QTest::newRow("ANY in capitals") << "_QUORBEL._TCP.LOCAL" << 255 << 1 << true;
        // 0x8001 is class IN with the top bit set. The top bit asks for a unicast reply and is
        // masked off before the class is compared.
        QTest::newRow("unicast-response bit ignored")
            << "_quorbel._tcp.local" << 12 << 0x8001 << true;
        QTest::newRow("TXT") << "_quorbel._tcp.local" << 16 << 1 << false;
        QTest::newRow("other service") << "_http._tcp.local" << 12 << 1 << false;
        QTest::newRow("an instance") << instanceOf(kPeerA) << 255 << 1 << false;
    }
    void parsesQuestions() {
        QFETCH(QString, name);
        QFETCH(int, type);
        QFETCH(int, cls);
        QFETCH(bool, asks);
        Packet p;
        p.flags = 0;
        // An unrelated question comes first, so the match must be found in a later question, not
        // only the first.
        p.question(QStringLiteral("other.local"), kDnsTypeA)
            .question(name, quint16(type), quint16(cls));
        const MdnsPacket parsed = parseMdnsPacket(p.bytes());
        QCOMPARE(parsed.asksForService, asks);
        QVERIFY(parsed.isQuery());
    }

    // Type 12 is PTR, 255 is ANY and 16 is TXT. Only PTR or ANY for the service name itself count
    // as asking for it.
    void collectsInstances() {
        Packet p;
        // kPeerA's PTR TTL of 4500 is later replaced by its SRV's 120. The "not-a-peer" label
        // lacks the peer-id shape and is ignored. kPeerB keeps its first PTR TTL of 77 over the
        // later 88. The other-service PTR and SRV and the A record add nothing.
        p.ptr(instanceOf(kPeerA), 4500)
            .txt(instanceOf(kPeerB), {"n=Bee"})
            .srv(instanceOf(kPeerA), 1234, 120)
            .ptr(QStringLiteral("not-a-peer._quorbel._tcp.local"))
            .ptr(instanceOf(kPeerB), 77)
            .ptr(instanceOf(kPeerB), 88)
            .srv(QStringLiteral("x._other._tcp.local"), 1)
            .record(QStringLiteral("_other._tcp.local"), kDnsTypePtr, 1,
                    nameBytes(instanceOf(kPeerA)))
            .record(instanceOf(kPeerA), kDnsTypeA, 120, QByteArray(4, '\1'));
        const MdnsPacket parsed = parseMdnsPacket(p.bytes());
        QVERIFY(!parsed.isQuery());
        // kPeerA comes first because its PTR is the first record, and kPeerB follows from its TXT.
        QCOMPARE(parsed.instances.size(), size_t(2));
        QCOMPARE(parsed.instances[0].name, instanceOf(kPeerA));
        QCOMPARE(parsed.instances[0].port, std::optional<quint16>(1234));
        QCOMPARE(parsed.instances[0].ttl, std::optional<quint32>(120)); // SRV replaces PTR's
        QCOMPARE(parsed.instances[1].name, instanceOf(kPeerB));
        QCOMPARE(parsed.instances[1].port, std::nullopt);
        QCOMPARE(parsed.instances[1].ttl, std::optional<quint32>(77)); // first PTR's kept
        QCOMPARE(parsed.instances[1].txt.value("n"), QStringLiteral("Bee"));
    }

    void namesAreComparedInLowerCase() {
        Packet p;
        // Both the service name and the instance name are written partly or fully in capitals.
        // They still match, and the instance comes back lowercased.
        p.record(QStringLiteral("_Quorbel._TCP.local"), kDnsTypePtr, 120,
                 nameBytes(instanceOf(kPeerA).toUpper()))
            .srv(instanceOf(kPeerA).toUpper(), 9);
        const MdnsPacket parsed = parseMdnsPacket(p.bytes());
        QCOMPARE(parsed.instances.size(), size_t(1));
        QCOMPARE(parsed.instances[0].name, instanceOf(kPeerA));
        QCOMPARE(parsed.instances[0].port, std::optional<quint16>(9));
    }

    void followsCompressionInRecords() {
        // As other responders write it: the instance and SRV names point into
        // the PTR record's data.
        _MessageWriter w;
        // Header: id 0, flags 0x8400, no questions, two answers.
        w.u16(0);
        w.u16(0x8400);
        w.u16(0);
        w.u16(2);
        w.u16(0);
        w.u16(0);
        // The service name starts right after the 12-byte header, so the pointers can target it.
        const int serviceAt = 12;
        w.name(mdnsServiceName());
        w.u16(kDnsTypePtr);
        w.u16(1);
        w.u32(4500);
        // The label's length byte and 40 digits, plus a 2-byte pointer to the service name, make 1
        // + 40 + 2 = 43.
        w.u16(43); // 40-digit label + pointer
        // The instance name starts at 12 + 21 (service name) + 10 (type, class, TTL, length) = 43
        // bytes into the packet.
        const int instanceAt = int(w.size());
        w.u8(40);
        w.bytes(kPeerA.toLatin1());
        w.u16(quint16(0xC000 | serviceAt));
        w.u16(quint16(0xC000 | instanceAt)); // SRV name
        w.u16(kDnsTypeSrv);
        w.u16(kDnsClassInFlush);
        w.u32(120);
        // Priority, weight and port take 6 bytes, and the compressed target is a 2-byte pointer: 8
        // in all.
        w.u16(8);
        w.u16(0);
        w.u16(0);
        w.u16(5353);
        w.u16(quint16(0xC000 | serviceAt)); // any target will do
        const MdnsPacket parsed = parseMdnsPacket(w.take());
        QCOMPARE(parsed.instances.size(), size_t(1));
        QCOMPARE(parsed.instances[0].name, instanceOf(kPeerA));
        QCOMPARE(parsed.instances[0].port, std::optional<quint16>(5353));
    }

    // With 5 bytes of SRV data the port is incomplete, so no instance is made. 6 bytes give port
    // 0x1001 with no target name at all, so the target is not required.
    void srvNeedsMoreThanFiveBytes() {
        Packet p;
        p.record(instanceOf(kPeerA), kDnsTypeSrv, 120, QByteArray("\0\0\0\0\x10", 5));
        QVERIFY(parseMdnsPacket(p.bytes()).instances.empty());
        Packet q;
        q.record(instanceOf(kPeerA), kDnsTypeSrv, 120, QByteArray("\0\0\0\0\x10\x01", 6));
        QCOMPARE(parseMdnsPacket(q.bytes()).instances.at(0).port, std::optional<quint16>(0x1001));
    }

    void readsTxtStrings_data() {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QStringList>("pairs"); // "key=value", sorted by key
        // Prefixes each string with its byte length, as in TXT record data.
        auto strings = [](const QList<QByteArray> &list) {
            QByteArray out;
            for (const QByteArray &s : list)
                out += char(s.size()) + s;
            return out;
        };
        // The pairs come back sorted by key because the test iterates the txt map in key order,
        // not in packet order.
        QTest::newRow("plain") << strings({"n=Ann", "av=12", "ver=1"})
                               << QStringList{"av=12", "n=Ann", "ver=1"};
        // Only the first "=" splits the string, so the value keeps any later "=".
        QTest::newRow("split at the first =") << strings({"n=a=b"}) << QStringList{"n=a=b"};
        QTest::newRow("empty value kept") << strings({"n="}) << QStringList{"n="};
        QTest::newRow("no = or = first skipped")
            << strings({"flag", "=x", "n=ok"}) << QStringList{"n=ok"};
        QTest::newRow("later key replaces") << strings({"n=a", "n=b"}) << QStringList{"n=b"};
        // Only the first eight key-value pairs are kept, and "i=9" is dropped.
        QTest::newRow("eight pairs at most")
            << strings({"a=1", "b=2", "c=3", "d=4", "e=5", "f=6", "g=7", "h=8", "i=9"})
            << QStringList{"a=1", "b=2", "c=3", "d=4", "e=5", "f=6", "g=7", "h=8"};
        // Strings that yield no pair, like "x" and "y", do not use up any of the eight places.
        QTest::newRow("skipped strings do not count")
            << strings({"x", "y", "a=1", "b=2", "c=3", "d=4", "e=5", "f=6", "g=7", "h=8"})
            << QStringList{"a=1", "b=2", "c=3", "d=4", "e=5", "f=6", "g=7", "h=8"};
        // The second string claims 9 bytes, but only 4 remain in the record data. Reading stops
        // there without an error, keeping "n=A".
        QTest::newRow("string past the data end stops reading") << QByteArray("\x03n=A\x09"
                                                                              "av=1",
                                                                              9)
                                                                << QStringList{"n=A"};
        QTest::newRow("malformed UTF-8 accepted")
            << QByteArray("\x03n=\xff", 4) << QStringList{"n=\ufffd"};
        // A single zero byte is one empty string and yields no pairs.
        QTest::newRow("zero byte only") << QByteArray(1, '\0') << QStringList{};
    }
    void readsTxtStrings() {
        QFETCH(QByteArray, data);
        QFETCH(QStringList, pairs);
        Packet p;
        // A trailing record shows that reading resumes at the data end.
        p.record(instanceOf(kPeerA), kDnsTypeTxt, 120, data).srv(instanceOf(kPeerA), 7);
        const MdnsPacket parsed = parseMdnsPacket(p.bytes());
        QCOMPARE(parsed.instances.size(), size_t(1));
        QStringList got;
        for (auto it = parsed.instances[0].txt.cbegin(); it != parsed.instances[0].txt.cend(); ++it)
            got.append(it.key() + u'=' + it.value());
        QCOMPARE(got, pairs);
        QCOMPARE(parsed.instances[0].port, std::optional<quint16>(7));
    }

    void capsInstancesAtSixteen() {
        Packet p;
        for (int i = 0; i < 17; ++i)
            p.ptr(instanceOf(peerNumber(i)));
        // Held instances are skipped too once the cap is reached.
        p.srv(instanceOf(peerNumber(0)), 1000);
        const MdnsPacket parsed = parseMdnsPacket(p.bytes());
        // kMdnsMaxInstances caps the list. The 17th instance, peerNumber(16), is dropped, leaving
        // peerNumber(15) last.
        QCOMPARE(parsed.instances.size(), size_t(kMdnsMaxInstances));
        QCOMPARE(parsed.instances.back().name, instanceOf(peerNumber(15)));
        // The SRV for instance 0 arrives after the cap is reached and is ignored, even though that
        // instance is already held.
        QCOMPARE(parsed.instances.front().port, std::nullopt);

        Packet q;
        for (int i = 0; i < 15; ++i)
            q.ptr(instanceOf(peerNumber(i)));
        // With 15 instances the cap is not yet reached, so the SRV for an instance already held
        // still fills in its port.
        q.srv(instanceOf(peerNumber(3)), 1000); // below the cap: used
        QCOMPARE(parseMdnsPacket(q.bytes()).instances.at(3).port, std::optional<quint16>(1000));
    }

    void rejectsMalformedPackets_data() {
        QTest::addColumn<QByteArray>("packet");
        QTest::addColumn<QString>("error");
        // Eleven bytes cannot hold the 12-byte header.
        QTest::newRow("short header") << QByteArray(11, '\0') << "Truncated message";
        {
            Packet p;
            p.srv(instanceOf(kPeerA), 1);
            QByteArray bytes = p.bytes();
            // Removing the last byte leaves the SRV's declared data length one byte longer than
            // what remains.
            bytes.chop(1);
            QTest::newRow("record overruns by one") << bytes << "Record overruns";
        }
        {
            Packet p;
            p.record(QStringLiteral("x.local"), kDnsTypeA, 1, QByteArray(4, '\0'));
            QByteArray bytes = p.bytes();
            // The record's 16-bit data length sits just before its 4 data bytes. Setting its low
            // byte makes the length 255, and the overrun is caught even for a type the parser does
            // not interpret.
            bytes[bytes.size() - 5] = char(0xff); // length 0x00ff
            QTest::newRow("unknown type overruns too") << bytes << "Record overruns";
        }
        {
            Packet p;
            p.ptr(instanceOf(kPeerA));
            QByteArray bytes = p.bytes();
            // Byte 7 is the low byte of the answer count. The reader then looks for a second
            // record name at the end of the packet.
            bytes[7] = 2; // two answers announced, one present
            QTest::newRow("fewer records than counted") << bytes << "Truncated name";
        }
        {
            Packet p;
            // PTR data C0 30 points to offset 48, past its own position, and the name inside a
            // PTR's data is checked like any other name.
            p.record(mdnsServiceName(), kDnsTypePtr, 1, QByteArray("\xC0\x30", 2));
            QTest::newRow("PTR data points forward") << p.bytes() << "Name points forward";
        }
        {
            Packet p;
            p.question(QStringLiteral("a.local"), 1);
            QByteArray bytes = p.bytes();
            // Dropping the last two bytes removes the question's class, which is read as a plain
            // u16.
            bytes.chop(2);
            QTest::newRow("question without class") << bytes << "Truncated message";
        }
    }
    void rejectsMalformedPackets() {
        QFETCH(QByteArray, packet);
        QFETCH(QString, error);
        QCOMPARE(parseError(packet), error);
    }

    // A record that ends exactly at the last byte is accepted. This is the boundary next to the
    // "overruns by one" row.
    void recordExactlyFillingThePacketIsFine() {
        Packet p;
        p.srv(instanceOf(kPeerA), 1);
        QCOMPARE(parseError(p.bytes()), QString());
    }
};

QTEST_GUILESS_MAIN(TestMdnsCodec)
#include "test_mdns_codec.moc"
