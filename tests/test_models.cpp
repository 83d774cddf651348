// ChatItem, FileInfo and Envelope JSON forms.

#include "errors.h"
#include "models.h"

#include <QtTest>

using namespace quorbel;

namespace {
Json parse(const char *text) { return Json::parse(text); }
// A 40-character lower-case hex string, the shape isPeerId accepts; it serves as both a peer and
// an author below.
const char *kPeer = "0123456789abcdef0123456789abcdef01234567";
} // namespace

class TestModels : public QObject {
    Q_OBJECT

private slots:
    // With only the required fields set, toJson must write exactly id, peer, out, ts and status in
    // that order and leave out every unset optional. Reading that JSON back must give an item
    // equal to the original.
    void minimalItemRoundTrip() {
        ChatItem item;
        item.id = QStringLiteral("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
        item.peer = QString::fromLatin1(kPeer);
        item.out = true;
        item.ts = 1765700000123;
        item.status = MessageStatus::sent;
        const Json j = item.toJson();
        QCOMPARE(QString::fromStdString(j.dump()),
                 QStringLiteral(R"({"id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","peer":"%1",)"
                                R"("out":true,"ts":1765700000123,"status":"sent"})")
                     .arg(QLatin1String(kPeer)));
        QCOMPARE(ChatItem::fromJson(j), item);
    }

    // Every optional field is set here. The key list is compared in writing order, so Json must
    // keep insertion order rather than sort its keys.
    void fullItemRoundTripKeepsKeyOrder() {
        ChatItem item;
        item.id = QStringLiteral("a");
        item.peer = QStringLiteral("g_3f2504e0-4f89-41d3-9a0c-0305e82c3301");
        // A negative timestamp is accepted; only the range check in badRecords rejects a ts.
        item.ts = -5;
        item.text = QStringLiteral("Chào cả nhà");
        // The fields are given by position: name, size, sha, path, state, transferred. The
        // serialized form orders them name, size, path, state, sha and leaves out transferred even
        // though it is 10 here.
        item.file = FileInfo{QStringLiteral("báo cáo.pdf"), 10, QString(64, u'a'),
                             QStringLiteral("/tmp/x"), FileState::done, 10};
        item.status = MessageStatus::delivered;
        item.author = QString::fromLatin1(kPeer);
        item.env = Envelope{QStringLiteral("{}"), QStringLiteral("c2ln"), QStringLiteral("cHVi")};
        item.system = true;
        item.recalled = true;
        const Json j = item.toJson();
        QStringList keys;
        for (auto it = j.begin(); it != j.end(); ++it)
            keys << QString::fromStdString(it.key());
        QCOMPARE(keys, (QStringList{"id", "peer", "out", "ts", "text", "file", "status", "author",
                                    "env", "system", "recalled"}));
        QCOMPARE(QString::fromStdString(j["file"].dump()),
                 QStringLiteral(R"({"name":"báo cáo.pdf","size":10,"path":"/tmp/x",)"
                                R"("state":"done","sha":"%1"})")
                     .arg(QString(64, u'a')));
        QCOMPARE(ChatItem::fromJson(j), item);
        // isGroup is expected to hold for a peer of the "g_" plus uuid form.
        QVERIFY(item.isGroup());
    }

    // Loading maps a stored state to its in-memory form. An interrupted "transferring" comes back
    // as "failed" with nothing transferred. "done" counts the whole size (500) as transferred, and
    // "offered" stays as it was with 0.
    void fileInfoLoad_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("loaded");
        QTest::addColumn<qint64>("transferred");
        QTest::newRow("transferring becomes failed") << "transferring" << "failed" << 0LL;
        QTest::newRow("done is complete") << "done" << "done" << 500LL;
        QTest::newRow("offered") << "offered" << "offered" << 0LL;
    }

    void fileInfoLoad() {
        QFETCH(QString, state);
        QFETCH(QString, loaded);
        QFETCH(qint64, transferred);
        // path is an explicit null and sha is absent. Both load as empty optionals, yet toJson
        // writes path back as null and still omits sha.
        Json j = {{"name", "a.bin"}, {"size", 500}, {"path", nullptr}, {"state", state.toStdString()}};
        const FileInfo f = FileInfo::fromJson(j);
        QCOMPARE(toString(f.state), loaded);
        QCOMPARE(f.transferred, transferred);
        QVERIFY(!f.path);
        QVERIFY(!f.sha);
        QCOMPARE(QString::fromStdString(f.toJson().dump()),
                 QStringLiteral(R"({"name":"a.bin","size":500,"path":null,"state":"%1"})")
                     .arg(loaded));
    }

    // Each row breaks one rule, and fromJson must throw FormatException rather than fill in a
    // default. `base` on its own is a valid record, so each row built with item() fails only
    // because of the one key it appends.
    void badRecords_data() {
        QTest::addColumn<QByteArray>("json");
        const char *base = R"("id":"a","peer":"b","out":false,"ts":1,"status":"sent")";
        auto item = [&](const char *extra) {
            return QByteArray("{") + base + extra + "}";
        };
        QTest::newRow("missing id") << QByteArray(R"({"peer":"b","out":false,"ts":1,"status":"sent"})");
        QTest::newRow("out as string") << QByteArray(R"({"id":"a","peer":"b","out":"no","ts":1,"status":"sent"})");
        QTest::newRow("ts as float") << QByteArray(R"({"id":"a","peer":"b","out":false,"ts":1.5,"status":"sent"})");
        QTest::newRow("ts out of range") << QByteArray(R"({"id":"a","peer":"b","out":false,"ts":8640000000000001,"status":"sent"})");
        QTest::newRow("unknown status") << QByteArray(R"({"id":"a","peer":"b","out":false,"ts":1,"status":"read"})");
        QTest::newRow("text not a string") << item(R"(,"text":5)");
        QTest::newRow("file not an object") << item(R"(,"file":"x")");
        QTest::newRow("file without size") << item(R"(,"file":{"name":"x","state":"done"})");
        QTest::newRow("file with unknown state") << item(R"(,"file":{"name":"x","size":1,"state":"lost"})");
        QTest::newRow("env missing sig") << item(R"(,"env":{"body":"x","pub":"y"})");
        QTest::newRow("not an object") << QByteArray("[]");
    }

    void badRecords() {
        QFETCH(QByteArray, json);
        QVERIFY_THROWS_EXCEPTION(FormatException, ChatItem::fromJson(Json::parse(json.toStdString())));
    }

    // Flags count only for a JSON true. The string "true" and the number 1 load as false without
    // throwing, unlike a wrongly typed required field.
    void flagsAreTrueOnlyForTrue() {
        Json j = parse(R"({"id":"a","peer":"b","out":false,"ts":1,"status":"failed",)"
                       R"("system":"true","recalled":1})");
        const ChatItem item = ChatItem::fromJson(j);
        QVERIFY(!item.system);
        QVERIFY(!item.recalled);
        QVERIFY(item.status == MessageStatus::failed);
    }

    // The text is "recall:" followed by a uuid. isHiddenMarker is expected true only when the item
    // is a system item and also has text: the same text on a normal item, or a system item with no
    // text, is not hidden.
    void hiddenMarker() {
        ChatItem item;
        item.text = QStringLiteral("recall:3f2504e0-4f89-41d3-9a0c-0305e82c3301");
        QVERIFY(!isHiddenMarker(item));
        item.system = true;
        QVERIFY(isHiddenMarker(item));
        item.text.reset();
        QVERIFY(!isHiddenMarker(item));
    }
};

QTEST_GUILESS_MAIN(TestModels)
#include "test_models.moc"
