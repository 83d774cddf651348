// Frames, JSON control messages, identifiers and display-name cleaning.

#include "errors.h"
#include "protocol.h"

#include <QtTest>

using namespace quorbel;

namespace {
// A bare 4-byte big-endian length with no payload, so a test can announce a frame without sending
// it. For example, 10 gives 00 00 00 0A.
QByteArray frameHeader(quint32 length) {
    QByteArray h(4, '\0');
    qToBigEndian(length, h.data());
    return h;
}

// Feeds the chunks in order and collects every payload; the error text if the stream fails.
QList<QByteArray> decodeAll(const QList<QByteArray> &chunks, QString *error = nullptr) {
    // A new decoder for each call, so no leftover bytes carry over between test rows.
    FrameDecoder decoder;
    QList<QByteArray> out;
    try {
        for (const QByteArray &chunk : chunks) {
            decoder.feed(chunk);
            // One chunk can complete several frames, so next() is drained after every feed until
            // it reports no complete frame.
            while (auto frame = decoder.next())
                out.append(frame->toByteArray());
        }
    } catch (const FormatException &e) {
        if (error)
            *error = e.message();
    }
    return out;
}
} // namespace

class TestProtocol : public QObject {
    Q_OBJECT

private slots:
    // "abc" becomes 00 00 00 03 followed by "abc". A 0x010203-byte payload (66051 bytes) checks
    // that every byte of the length is written most significant first.
    void encodeFrameWritesBigEndianLength() {
        QCOMPARE(encodeFrame("abc"), QByteArray("\x00\x00\x00\x03" "abc", 7));
        QCOMPARE(encodeFrame(QByteArray()), QByteArray(4, '\0'));
        QCOMPARE(encodeFrame(QByteArray(0x010203, 'x')).left(4), QByteArray("\x00\x01\x02\x03", 4));
    }

    // The chunk boundaries fall in the middle of a header, between frames and on every byte. The
    // zero-length frame must come out as an empty payload and must not end decoding.
    void decoderSplitsAndJoins_data() {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<QList<QByteArray>>("frames");
        const QByteArray ab = encodeFrame("hello") + encodeFrame("") + encodeFrame("world!");
        QTest::newRow("several frames in one chunk")
            << QList<QByteArray>{ab} << QList<QByteArray>{"hello", "", "world!"};
        QTest::newRow("length field split 2+2")
            << QList<QByteArray>{QByteArray("\x00\x00", 2), QByteArray("\x00\x05" "hello", 7)}
            << QList<QByteArray>{"hello"};
        QTest::newRow("byte by byte") << [&] {
            QList<QByteArray> bytes;
            for (char c : ab)
                bytes.append(QByteArray(1, c));
            return bytes;
        }() << QList<QByteArray>{"hello", "", "world!"};
        // The first chunk holds the whole "one" frame plus one header byte of the next frame; the
        // second chunk supplies the other three header bytes and the payload.
        QTest::newRow("frame ends mid next header")
            << QList<QByteArray>{encodeFrame("one") + QByteArray("\x00", 1),
                                 QByteArray("\x00\x00\x03" "two", 6)}
            << QList<QByteArray>{"one", "two"};
        // The header announces 10 bytes but only 4 follow. The decoder keeps waiting, so there is
        // neither a frame nor an error.
        QTest::newRow("incomplete tail is dropped")
            << QList<QByteArray>{encodeFrame("ok") + frameHeader(10) + "part"}
            << QList<QByteArray>{"ok"};
    }

    void decoderSplitsAndJoins() {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(QList<QByteArray>, frames);
        QString error;
        QCOMPARE(decodeAll(chunks, &error), frames);
        QCOMPARE(error, QString());
    }

    void decoderSizeLimit() {
        // A payload of exactly kMaxFramePayload bytes must still pass.
        const QByteArray max(int(kMaxFramePayload), 'm');
        QString error;
        const auto frames = decodeAll({encodeFrame(max)}, &error);
        QCOMPARE(frames.size(), 1);
        QCOMPARE(frames[0].size(), qsizetype(kMaxFramePayload));
        QCOMPARE(error, QString());

        // Oversize is detected from the length alone, before any payload arrives.
        QCOMPARE(decodeAll({encodeFrame("fine") + frameHeader(1048577)}, &error),
                 QList<QByteArray>{"fine"});
        QCOMPARE(error, QStringLiteral("Frame too large: 1048577 bytes"));
        // The largest 32-bit length is reported as an unsigned number, with no negative wrap.
        decodeAll({frameHeader(0xFFFFFFFF)}, &error);
        QCOMPARE(error, QStringLiteral("Frame too large: 4294967295 bytes"));
    }

    void decodeJson_data() {
        QTest::addColumn<QByteArray>("input");
        // A value of "*" means any error text is accepted.
        QTest::addColumn<QString>("error"); // empty: accepted
        QTest::newRow("object") << QByteArray(R"({"t":"ping","n":1})") << QString();
        QTest::newRow("utf8 text") << QByteArray("{\"t\":\"Xin ch\xc3\xa0o\"}") << QString();
        QTest::newRow("array") << QByteArray("[1,2]") << QStringLiteral("Expected a JSON object");
        QTest::newRow("string") << QByteArray("\"x\"") << QStringLiteral("Expected a JSON object");
        QTest::newRow("null") << QByteArray("null") << QStringLiteral("Expected a JSON object");
        QTest::newRow("malformed") << QByteArray("{\"t\":") << QStringLiteral("*");
        // The three rows below carry malformed UTF-8: an invalid byte, an overlong form and an
        // encoded surrogate. Each must be rejected as an error, not passed through into the
        // string.
        QTest::newRow("bad utf8") << QByteArray("{\"t\":\"\xff\"}") << QStringLiteral("*");
        QTest::newRow("overlong utf8") << QByteArray("{\"t\":\"\xc0\xaf\"}") << QStringLiteral("*");
        QTest::newRow("encoded surrogate")
            << QByteArray("{\"t\":\"\xed\xa0\x80\"}") << QStringLiteral("*");
        QTest::newRow("empty") << QByteArray() << QStringLiteral("*");
    }

    void decodeJson() {
        QFETCH(QByteArray, input);
        QFETCH(QString, error);
        try {
            const Json j = quorbel::decodeJson(input);
            QVERIFY2(error.isEmpty(), "should have failed");
            QVERIFY(j.is_object());
            // Whatever decodes must survive encodeJson and decode back to an equal value.
            QCOMPARE(quorbel::decodeJson(encodeJson(j)), j);
        } catch (const FormatException &e) {
            QVERIFY2(!error.isEmpty(), qPrintable(e.message()));
            if (error != QStringLiteral("*"))
                QCOMPARE(e.message(), error);
        }
    }

    void encodeJsonKeepsKeyOrder() {
        Json j = Json::object();
        j["t"] = "msg";
        j["id"] = "x";
        j["a"] = 1;
        // Keys come out in insertion order ("t" first), not sorted.
        QCOMPARE(encodeJson(j), QByteArray(R"({"t":"msg","id":"x","a":1})"));
    }

    // A peer id is exactly 40 lower-case hex characters. A uuid is lower-case and dashed in groups
    // of 8-4-4-4-12. Upper case, a wrong length, a missing dash, a moved dash and the empty string
    // are all rejected.
    void identifiers_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("peerId");
        QTest::addColumn<bool>("uuid");
        const QString id40 = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
        QTest::newRow("peer id") << id40 << true << false;
        QTest::newRow("upper-case peer id") << id40.toUpper() << false << false;
        QTest::newRow("39 digits") << id40.left(39) << false << false;
        QTest::newRow("41 digits") << id40 + u'8' << false << false;
        QTest::newRow("non-hex") << QString(id40).replace(0, 1, u'g') << false << false;
        const QString uuid = QStringLiteral("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
        QTest::newRow("uuid") << uuid << false << true;
        QTest::newRow("upper-case uuid") << uuid.toUpper() << false << false;
        QTest::newRow("uuid without dashes") << QString(uuid).remove(u'-') << false << false;
        QTest::newRow("uuid dash moved")
            << QStringLiteral("3f2504e04-f89-41d3-9a0c-0305e82c3301") << false << false;
        QTest::newRow("empty") << QString() << false << false;
    }

    void identifiers() {
        QFETCH(QString, value);
        QFETCH(bool, peerId);
        QFETCH(bool, uuid);
        QCOMPARE(isPeerId(value), peerId);
        QCOMPARE(isUuid(value), uuid);
        // The Json overloads must agree with the QString ones on the same text.
        QCOMPARE(isPeerId(Json(value.toStdString())), peerId);
        QCOMPARE(isUuid(Json(value.toStdString())), uuid);
    }

    // A Json value that is not a string gives false instead of throwing. Each newUuid result
    // passes isUuid, and two calls give different values.
    void identifiersRejectNonStrings() {
        QVERIFY(!isPeerId(Json(42)));
        QVERIFY(!isUuid(Json(nullptr)));
        QVERIFY(isUuid(newUuid()));
        QVERIFY(newUuid() != newUuid());
    }

    // Controls such as tab, newline and DEL become spaces, then the ends are trimmed: "
    // An\tBình\n" gives "An Bình". Input made only of controls cleans to empty. The result is at
    // most 60 UTF-16 units.
    void cleanDisplayName_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("control characters")
            << QStringLiteral("  An\tBình\n") << QStringLiteral("An Bình");
        QTest::newRow("delete character") << QStringLiteral("a\x7f" "b") << QStringLiteral("a b");
        QTest::newRow("61 characters cut to 60") << QString(61, u'x') << QString(60, u'x');
        QTest::newRow("only controls") << QStringLiteral("\x01\x02\x1f") << QString();
        // 59 characters then an emoji (two UTF-16 units): the cut would split the pair.
        QTest::newRow("surrogate pair at the cut")
            << QString(59, u'a') + QStringLiteral("\U0001F600") << QString(59, u'a');
        // 58 units, the emoji and "b" is 61 units. The cut at 60 falls after the pair, so only "b"
        // is lost.
        QTest::newRow("surrogate pair before the cut")
            << QString(58, u'a') + QStringLiteral("\U0001F600b")
            << QString(58, u'a') + QStringLiteral("\U0001F600");
    }

    void cleanDisplayName() {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(quorbel::cleanDisplayName(input), expected);
        QCOMPARE(quorbel::cleanDisplayName(Json(input.toStdString())), expected);
    }

    // Any Json value that is not a string cleans to the empty string.
    void cleanDisplayNameOfNonString() {
        QCOMPARE(quorbel::cleanDisplayName(Json(123)), QString());
        QCOMPARE(quorbel::cleanDisplayName(Json(nullptr)), QString());
    }

    void tunnelInterfaces_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("tunnel");
        // Tunnel names are recognised by their prefix, and the test expects the upper-case "TAP1"
        // to count as well.
        for (const char *n : {"utun3", "tun0", "TAP1", "ppp0", "ipsec0", "wg0", "gif0", "stf0"})
            QTest::newRow(n) << QString::fromLatin1(n) << true;
        // "mytun0" contains "tun" but does not start with it, so the match must be at the start of
        // the name.
        for (const char *n : {"eth0", "en0", "wlan0", "br0", "veth1", "lo", "mytun0"})
            QTest::newRow(n) << QString::fromLatin1(n) << false;
    }

    void tunnelInterfaces() {
        QFETCH(QString, name);
        QFETCH(bool, tunnel);
        QCOMPARE(isTunnelInterface(name), tunnel);
    }

    void groupConversation() {
        // A group conversation id is "g_" followed by a uuid; a plain peer id is not one.
        QVERIFY(isGroupConversation(QStringLiteral("g_3f2504e0-4f89-41d3-9a0c-0305e82c3301")));
        QVERIFY(!isGroupConversation(QStringLiteral("0123456789abcdef0123456789abcdef01234567")));
    }
};

QTEST_GUILESS_MAIN(TestProtocol)
#include "test_protocol.moc"
