// The chat store's load, batching, journal and snapshot rules, and how it
// treats damaged files.

#include "app_log.h"
#include "clock.h"
#include "groups.h"
#include "identity.h"
#include "store.h"
#include "test_util.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace quorbel;
using namespace quorbel::test;

namespace {

// Forty-character lower-case ids used as peer conversations. `isSafeId` accepts them, so their
// files are written and loaded.
const QString kPeerA = QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
const QString kPeerB = QStringLiteral("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
// A group conversation id, "g_" followed by a lower-case UUID. Its `mid(2)` is passed as the
// group's own id.
const QString kGroupChat = QStringLiteral("g_3f2504e0-4f89-41d3-9a0c-0305e82c3301");

// Builds an outgoing item with status sent. Its `ts` decides where replayed journal items land in
// the list.
ChatItem message(const QString &conversation, const QString &id, qint64 ts,
                 const QString &text = QStringLiteral("Chào bạn")) {
    ChatItem item;
    item.id = id;
    item.peer = conversation;
    item.out = true;
    item.ts = ts;
    item.text = text;
    item.status = MessageStatus::sent;
    return item;
}

// Creates the parent directories first, so files can be placed in chats/ and relay/ before any
// store exists.
void writeFile(const QString &path, const QByteArray &content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}

QByteArray readFile(const QString &path) {
    QFile f(path);
    // A missing or unreadable file reads as empty bytes.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QStringList ids(const QList<ChatItem> &list) {
    QStringList out;
    for (const ChatItem &item : list)
        out << item.id;
    return out;
}

QStringList filesIn(const QString &dir) {
    return QDir(dir).entryList(QDir::Files, QDir::Name);
}

int lineCount(const QString &path) {
    // Counts newline characters, so a last line with no line end is not counted.
    return int(readFile(path).count('\n'));
}

// A store over a temporary directory, loaded, with a fixed clock.
struct Fixture {
    QTemporaryDir dir;
    // A fixed clock reading. Quarantined files are named with it, so the expected names are known
    // in advance.
    ManualClock clock{1'765'700'000'000};
    // Owned here, so `reopen` can destroy the old store and build a new one over the same
    // directory.
    std::unique_ptr<ChatStore> store;

    Fixture() {
        // Installs the clock and resets the log for this fixture; the destructor removes the clock
        // again.
        setClock(&clock);
        AppLog::resetForTesting();
    }
    ~Fixture() { setClock(nullptr); }

    QString path(const QString &relative) const { return dir.filePath(relative); }

    ChatStore &open() {
        // Replaces any previous store without closing it; `reopen` is the way to close it first.
        store = std::make_unique<ChatStore>(dir.path());
        runTask(store->load());
        return *store;
    }
    // Flushes and closes the current store and loads a fresh one over the same files.
    ChatStore &reopen() {
        // `close` writes everything still pending before `open` destroys the old store.
        if (store)
            runTask(store->close());
        return open();
    }
};

} // namespace

class TestStore : public QObject {
    Q_OBJECT

private slots:
    void emptyDirectory() {
        Fixture f;
        ChatStore &s = f.open();
        // Loading an empty directory creates the chats and relay directories, and the settings
        // file sits at the root.
        QVERIFY(QFileInfo(f.path("chats")).isDir());
        QVERIFY(QFileInfo(f.path("relay")).isDir());
        QVERIFY(s.contacts.isEmpty() && s.chats.empty() && s.groups.isEmpty() &&
                s.removed.isEmpty() && s.relay.empty());
        QVERIFY(!s.storageError());
        QCOMPARE(s.settingsFile(), f.path("settings.json"));
    }

    // Left by writes that a crash interrupted; each may be a whole history.
    void staleTemporaryFilesGo() {
        // Files ending in a number followed by `.tmp` are deleted in the root, chats and relay.
        // `notes.tmp` has no number and is kept.
        Fixture f;
        writeFile(f.path("chats/" + kPeerA + ".json.7.tmp"), "[{");
        writeFile(f.path("contacts.json.12.tmp"), "[");
        writeFile(f.path("relay/" + kPeerB + ".json.0.tmp"), "[");
        writeFile(f.path("notes.tmp"), "mine");
        ChatStore &s = f.open();
        QVERIFY(s.chats.empty() && s.contacts.isEmpty());
        QCOMPARE(filesIn(f.path("chats")), QStringList());
        QCOMPARE(filesIn(f.path("relay")), QStringList());
        QCOMPARE(filesIn(f.path(".")), QStringList{"notes.tmp"});
    }

    void everythingSurvivesARestart() {
        // Every collection is marked dirty and nothing is flushed by hand, so the close inside
        // `reopen` must write all of it.
        Fixture f;
        ChatStore &s = f.open();
        Contact c{kPeerA, QStringLiteral("Lan"), 1765700000000, QStringLiteral("bWJveA=="),
                  QStringLiteral("abc"), true};
        s.contacts.insert(kPeerA, c);
        s.contacts.insert(kPeerB, Contact{kPeerB, QStringLiteral("Minh"), {}, {}, {}, false});
        s.markContactsDirty();
        const Identity me = Identity::generate(QStringLiteral("An"));
        const Group g = Group::createSync(me, me.id, kGroupChat.mid(2),
                                          GroupMembers{{me.id, QStringLiteral("An")}},
                                          QStringLiteral("Phòng kế toán"), 1);
        s.groups.insert(g.id, g);
        s.markGroupsDirty();
        s.removed.insert(kPeerB);
        s.markRemovedDirty();
        s.relay[kPeerA] = {Json{{"to", kPeerA.toStdString()}, {"n", 1}}};
        s.markRelayDirty(kPeerA);
        // Three items go into a peer chat and two into the group chat. Each is marked
        // individually, so they go to the journal rather than to a snapshot.
        for (const auto &[conversation, n] : {std::pair{kPeerA, 3}, std::pair{kGroupChat, 2}}) {
            for (int i = 0; i < n; ++i) {
                s.chat(conversation).append(
                    message(conversation, QStringLiteral("m%1").arg(i), 1000 + i));
                s.markItemDirty(conversation, s.chat(conversation).last());
            }
        }
        // Marking anything dirty arms a delayed flush.
        QVERIFY(s.flushScheduled());
        // A copy taken now, because references into `s` are invalid after `reopen`.
        const QList<ChatItem> groupChat = s.chat(kGroupChat);

        ChatStore &t = f.reopen(); // `s` is gone from here on
        QCOMPARE(t.contacts.size(), 2);
        QCOMPARE(*t.contacts.find(kPeerA), c);
        // Contacts are written as compact JSON. The second contact's empty fields are left out
        // entirely, so only its id and name appear.
        QCOMPARE(QString::fromUtf8(readFile(f.path("contacts.json"))),
                 QStringLiteral(R"([{"id":"%1","name":"Lan","seen":1765700000000,"mbox":"bWJveA==",)"
                                R"("av":"abc","nv":true},{"id":"%2","name":"Minh"}])")
                     .arg(kPeerA, kPeerB));
        QVERIFY(t.groups.find(g.id));
        QCOMPARE(*t.groups.find(g.id), g);
        QVERIFY(t.removed.contains(kPeerB));
        QCOMPARE(t.relay[kPeerA].size(), 1);
        QCOMPARE(ids(t.chat(kPeerA)), (QStringList{"m0", "m1", "m2"}));
        QCOMPARE(t.chat(kGroupChat), groupChat);
        // One journal line is written per marked item.
        QCOMPARE(t.journalLines(kPeerA), 3);
        // Only journals so far: no snapshot was needed.
        QVERIFY(!QFile::exists(f.path("chats/" + kPeerA + ".json")));
        // No temporary files remain at the root after the flush.
        QVERIFY(filesIn(f.path(".")).filter(".tmp").isEmpty());
    }

    void journalThresholdRewritesTheSnapshot() {
        Fixture f;
        ChatStore &s = f.open();
        auto &list = s.chat(kPeerA);
        for (int i = 0; i < 500; ++i) {
            list.append(message(kPeerA, QStringLiteral("m%1").arg(i), i));
            s.markItemDirty(kPeerA, list.last());
            // Flushing every 100 items appends five batches to the same journal.
            if (i % 100 == 99)
                runTask(s.flush());
        }
        QCOMPARE(s.journalLines(kPeerA), 500);
        for (int i = 500; i < 512; ++i) {
            list.append(message(kPeerA, QStringLiteral("m%1").arg(i), i));
            s.markItemDirty(kPeerA, list.last());
        }
        runTask(s.flush());
        // 512 lines are still kept as a journal.
        QCOMPARE(s.journalLines(kPeerA), 512);
        QCOMPARE(lineCount(f.path("chats/" + kPeerA + ".log")), 512);

        // The 513th line passes the 512 limit, so the whole list is written as a snapshot and the
        // journal is deleted. All 513 items survive a reopen.
        list.append(message(kPeerA, QStringLiteral("m512"), 512));
        s.markItemDirty(kPeerA, list.last());
        runTask(s.flush());
        QCOMPARE(s.journalLines(kPeerA), 0);
        QVERIFY(!QFile::exists(f.path("chats/" + kPeerA + ".log")));
        QCOMPARE(f.reopen().chat(kPeerA).size(), 513);
    }

    void itemMarkedTwiceIsWrittenOnceInItsLastState() {
        Fixture f;
        ChatStore &s = f.open();
        s.chat(kPeerA).append(message(kPeerA, "m", 1));
        // The same item is marked twice before a flush. The journal gets one line, holding the
        // later status.
        s.markItemDirty(kPeerA, s.chat(kPeerA).last());
        s.chat(kPeerA).last().status = MessageStatus::delivered;
        s.markItemDirty(kPeerA, s.chat(kPeerA).last());
        runTask(s.flush());
        QCOMPARE(lineCount(f.path("chats/" + kPeerA + ".log")), 1);
        QVERIFY(f.reopen().chat(kPeerA).first().status == MessageStatus::delivered);
    }

    void journalReplay() {
        Fixture f;
        // The snapshot holds a, b and c at times 10, 20 and 30.
        QByteArray snapshot = "[";
        snapshot += QByteArray::fromStdString(message(kPeerA, "a", 10).toJson().dump()) + ",";
        snapshot += QByteArray::fromStdString(message(kPeerA, "b", 20).toJson().dump()) + ",";
        snapshot += QByteArray::fromStdString(message(kPeerA, "c", 30).toJson().dump()) + "]";
        writeFile(f.path("chats/" + kPeerA + ".json"), snapshot);
        ChatItem changed = message(kPeerA, "b", 99, QStringLiteral("đã sửa"));
        QByteArray journal;
        // Lines may end with CRLF or a lone CR. The last line has no line end at all.
        journal += QByteArray::fromStdString(changed.toJson().dump()) + "\r\n";
        journal += QByteArray::fromStdString(message(kPeerA, "older", 15).toJson().dump()) + "\r";
        // An unparseable line, a blank line, a non-object line and an id-only line are all skipped
        // without failing the load.
        journal += "{not json\n\n";
        journal += "[1,2]\n";
        journal += R"({"id":"x"})" "\n";
        journal += QByteArray::fromStdString(message(kPeerA, "tie", 30).toJson().dump());
        writeFile(f.path("chats/" + kPeerA + ".log"), journal);

        ChatStore &s = f.open();
        // "b" is replaced where it stood even though its time moved; "older"
        // goes before the newer items; "tie" after the item with the same time.
        QCOMPARE(ids(s.chat(kPeerA)), (QStringList{"a", "older", "b", "c", "tie"}));
        QCOMPARE(s.chat(kPeerA)[2].text, std::optional<QString>(QStringLiteral("đã sửa")));
        // Every non-empty line counts, readable or not.
        QCOMPARE(s.journalLines(kPeerA), 6);
        // Bad journal lines do not cause the journal to be set aside.
        QVERIFY(filesIn(f.path("chats")).filter("corrupt").isEmpty());
    }

    // A crash in the middle of an append can leave a line without its end;
    // items appended after the restart must not be glued onto it.
    void appendAfterTornLine() {
        Fixture f;
        const QByteArray whole = QByteArray::fromStdString(message(kPeerA, "a", 1).toJson().dump());
        // The second line is the first 20 bytes of a record, with no line end after it.
        writeFile(f.path("chats/" + kPeerA + ".log"), whole + "\n" + whole.left(20));
        ChatStore &s = f.open();
        QCOMPARE(ids(s.chat(kPeerA)), QStringList{"a"});
        s.chat(kPeerA).append(message(kPeerA, "b", 2));
        s.markItemDirty(kPeerA, s.chat(kPeerA).last());
        runTask(s.flush());
        // "b" must land on a line of its own after the torn one, so both "a" and "b" load.
        QCOMPARE(ids(f.reopen().chat(kPeerA)), (QStringList{"a", "b"}));
    }

    void unsafeIdsAreNeverUsedAsFileNames() {
        Fixture f;
        // "notes" and an upper-case 40-character name are not accepted ids, so their chat and
        // relay files are not loaded.
        writeFile(f.path("chats/notes.json"), "[]");
        writeFile(f.path("chats/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA.log"),
                  QByteArray::fromStdString(message(kPeerA, "x", 1).toJson().dump()));
        writeFile(f.path("relay/notes.json"), R"([{"a":1}])");
        ChatStore &s = f.open();
        QVERIFY(s.chats.empty());
        QVERIFY(s.relay.empty());

        // A path-like conversation id lives in memory, but the flush writes no file for it.
        // Calling deleteChat with the unsafe id "notes" leaves the file of that name in place.
        const QString evil = QStringLiteral("../../escape");
        s.chat(evil).append(message(evil, "m", 1));
        s.markItemDirty(evil, s.chat(evil).last());
        s.markChatDirty(evil);
        s.relay[evil] = {Json{{"a", 1}}};
        s.markRelayDirty(evil);
        runTask(s.flush());
        runTask(s.deleteChat(QStringLiteral("notes")));
        QVERIFY(QFile::exists(f.path("chats/notes.json")));
        QVERIFY(!QFile::exists(f.path("../escape.json")));
        QVERIFY(!QFile::exists(f.path("../escape.log")));
        // Skipping unsafe ids does not count as a storage error.
        QVERIFY(!s.storageError());

        QVERIFY(ChatStore::isSafeId(kPeerA));
        QVERIFY(ChatStore::isSafeId(kGroupChat));
        // Case matters for ids. After "g_" the UUID form is required, so a peer id there is
        // rejected.
        QVERIFY(!ChatStore::isSafeId(kGroupChat.toUpper()));
        QVERIFY(!ChatStore::isSafeId(QStringLiteral("g_") + kPeerA));
    }

    void removalsRewriteTheSnapshotAndRelayFilesGo() {
        Fixture f;
        ChatStore &s = f.open();
        for (int i = 0; i < 3; ++i) {
            s.chat(kPeerA).append(message(kPeerA, QStringLiteral("m%1").arg(i), i));
            s.markItemDirty(kPeerA, s.chat(kPeerA).last());
        }
        s.relay[kPeerB] = {Json{{"n", 1}}};
        s.markRelayDirty(kPeerB);
        runTask(s.flush());
        QVERIFY(QFile::exists(f.path("relay/" + kPeerB + ".json")));

        // Removing an item marks the whole chat dirty. The flush writes a snapshot and deletes the
        // journal, and the emptied relay list deletes its file.
        s.chat(kPeerA).removeAt(1);
        s.markChatDirty(kPeerA);
        s.relay[kPeerB].clear();
        s.markRelayDirty(kPeerB);
        runTask(s.flush());
        QVERIFY(!QFile::exists(f.path("relay/" + kPeerB + ".json")));
        QVERIFY(!QFile::exists(f.path("chats/" + kPeerA + ".log")));
        QCOMPARE(ids(f.reopen().chat(kPeerA)), (QStringList{"m0", "m2"}));
    }

    void deleteChatRemovesMemoryAndFiles() {
        Fixture f;
        ChatStore &s = f.open();
        s.chat(kPeerA).append(message(kPeerA, "m", 1));
        s.markChatDirty(kPeerA);
        runTask(s.flush());
        s.chat(kPeerA).append(message(kPeerA, "n", 2));
        s.markItemDirty(kPeerA, s.chat(kPeerA).last());
        runTask(s.flush());
        // A pending mark for an item that is not in the list. `deleteChat` must drop it, so the
        // following flush recreates no file for the chat.
        s.markItemDirty(kPeerA, message(kPeerA, "pending", 3));
        runTask(s.deleteChat(kPeerA));
        runTask(s.flush());
        QVERIFY(!s.chats.count(kPeerA));
        QVERIFY(filesIn(f.path("chats")).isEmpty());
        QVERIFY(f.reopen().chats.empty());
    }

    void writesAreBatched() {
        Fixture f;
        ChatStore &s = f.open();
        for (int i = 0; i < 20; ++i) {
            s.chat(kPeerA).append(message(kPeerA, QStringLiteral("m%1").arg(i), i));
            s.markItemDirty(kPeerA, s.chat(kPeerA).last());
        }
        QVERIFY(s.flushScheduled());
        // Nothing is written until the scheduled flush fires. QTRY keeps the event loop running
        // while it waits.
        QVERIFY(!QFile::exists(f.path("chats/" + kPeerA + ".log")));
        // Twenty marks, one flush half a second later: one append of 20 lines.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(f.path("chats/" + kPeerA + ".log")), 2000);
        QCOMPARE(lineCount(f.path("chats/" + kPeerA + ".log")), 20);
        // The timer is disarmed once it has fired.
        QVERIFY(!s.flushScheduled());
    }

    void closeFlushesAndArmsNothingAfterwards() {
        Fixture f;
        ChatStore &s = f.open();
        s.contacts.insert(kPeerA, Contact{kPeerA, QStringLiteral("Lan"), {}, {}, {}, false});
        s.markContactsDirty();
        runTask(s.close());
        QVERIFY(QFile::exists(f.path("contacts.json")));
        // After `close`, marking something dirty arms no flush.
        s.markContactsDirty();
        QVERIFY(!s.flushScheduled());
    }

    void settingsAreCopiedWhenQueued() {
        Fixture f;
        ChatStore &s = f.open();
        AppSettings settings;
        settings.pinned = {kPeerA};
        // The returned task runs only later, so the loaded result shows which state of `settings`
        // was written.
        auto saving = s.saveSettings(settings);
        settings.pinned.append(kPeerB); // too late for the queued write
        runTask(std::move(saving));
        QCOMPARE(runTask(s.loadSettings()).pinned, QStringList{kPeerA});
    }

    // Items whose write failed go back as pending, but never over a newer mark.
    void failedItemsReturnWithoutHidingNewerMarks() {
        Fixture f;
        ChatStore &s = f.open();
        int changes = 0;
        s.onChanged = [&] { ++changes; };
        // A plain file replaces the chats directory, so no chat file can be created.
        QVERIFY(QDir(f.path("chats")).removeRecursively());
        writeFile(f.path("chats"), "not a directory"); // every chat write now fails

        s.chat(kPeerA).append(message(kPeerA, "m", 1, QStringLiteral("v1")));
        s.markItemDirty(kPeerA, s.chat(kPeerA).last());
        s.chat(kPeerA).append(message(kPeerA, "n", 2));
        s.markItemDirty(kPeerA, s.chat(kPeerA).last());
        runTask(s.flush());
        // After the first failed flush, one failure is counted, no user-visible error is set yet,
        // and a retry is armed for 500 ms.
        QCOMPARE(s.failures(), 1);
        QVERIFY(!s.storageError());
        QCOMPARE(s.retryScheduledMs(), std::optional<int>(500));

        // "m" is changed again while its failed write is pending. The second failed flush sets
        // storageError, fires onChanged once and logs the same text.
        s.chat(kPeerA).first().text = QStringLiteral("v2");
        s.markItemDirty(kPeerA, s.chat(kPeerA).first());
        runTask(s.flush());
        QCOMPARE(s.storageError(),
                 std::optional<QString>(
                     QStringLiteral("Không lưu được tin nhắn xuống ổ đĩa. Ổ đĩa có thể đã đầy.")));
        QCOMPARE(changes, 1);
        QVERIFY(AppLog::recent().last().endsWith(*s.storageError()));

        // With the directory restored, the next flush succeeds. It clears the error, fires
        // onChanged again, resets failures to zero and writes two lines, with "m" in its v2 state.
        QFile::remove(f.path("chats"));
        QDir().mkpath(f.path("chats"));
        runTask(s.flush());
        QVERIFY(!s.storageError());
        QCOMPARE(changes, 2);
        QCOMPARE(s.failures(), 0);
        QCOMPARE(lineCount(f.path("chats/" + kPeerA + ".log")), 2);
        const auto &list = f.reopen().chat(kPeerA);
        QCOMPARE(ids(list), (QStringList{"m", "n"}));
        QCOMPARE(list.first().text, std::optional<QString>(QStringLiteral("v2")));
    }

    void retrySchedule() {
        // The delay is 500 ms for zero or one failure. It then doubles per failure and is capped
        // at 30000, so seven failures give 30000, not 32000.
        const QList<int> expected{500, 500, 1000, 2000, 4000, 8000, 16000, 30000, 30000};
        for (int failures = 0; failures < expected.size(); ++failures)
            QCOMPARE(ChatStore::retryDelayMs(failures), expected[failures]);
    }

    void damagedFiles_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("error"); // empty: elements skipped, file kept
        // In the error column, "*" accepts any parse error text; any other non-empty value must
        // appear exactly in the warning.
        const QByteArray goodContact = "{\"id\":\"" + kPeerA.toUtf8() + "\",\"name\":\"Lan\"}";
        const QString contacts = QStringLiteral("contacts.json");
        QTest::newRow("contacts: object") << contacts << QByteArray("{}") << "Expected a JSON array";
        QTest::newRow("contacts: bad json") << contacts << QByteArray("[{") << "*";
        // Only the first contact loads. "nope" is not an accepted id, the second object has no
        // name, and 5 is not an object.
        QTest::newRow("contacts: bad elements")
            << contacts
            << "[" + goodContact + ",{\"id\":\"nope\",\"name\":\"x\"},{\"id\":\"" + kPeerB.toUtf8() + "\"},5]"
            << "";
        const QString groups = QStringLiteral("groups.json");
        QTest::newRow("groups: string") << groups << QByteArray("\"x\"") << "Expected a JSON array";
        // Neither element yields a group, yet the file is kept.
        QTest::newRow("groups: bad elements")
            << groups << QByteArray(R"([{"body":"{}","sig":"","pub":""},7])") << "";
        const QString removed = QStringLiteral("removed.json");
        // Invalid UTF-8 is a parse failure, so the file is set aside.
        QTest::newRow("removed: bad utf8") << removed << QByteArray("[\"\xff\"]") << "*";
        QTest::newRow("removed: bad elements")
            << removed << QByteArray("[\"" + kPeerB.toUtf8() + "\",\"short\",3,null]") << "";
        const QString relay = QStringLiteral("relay/") + kPeerA + QStringLiteral(".json");
        QTest::newRow("relay: number") << relay << QByteArray("42") << "Expected a JSON array";
        // The relay elements are not objects and are dropped, leaving no relay entry.
        QTest::newRow("relay: bad elements") << relay << QByteArray(R"([1,"x",[]])") << "";
        const QString snapshot = QStringLiteral("chats/") + kPeerA + QStringLiteral(".json");
        QTest::newRow("chat snapshot: truncated") << snapshot << QByteArray("[{\"id\":") << "*";
        QTest::newRow("chat snapshot: object") << snapshot << QByteArray("{}") << "Expected a JSON array";
        QTest::newRow("chat snapshot: bad elements")
            << snapshot << QByteArray(R"([{"id":"x"},"y"])") << "";
        // A journal full of garbage bytes is never set aside.
        QTest::newRow("journal: garbage")
            << QStringLiteral("chats/") + kPeerA + QStringLiteral(".log")
            << QByteArray("\x00\x01garbage\n{\n") << "";
    }

    void damagedFiles() {
        QFETCH(QString, file);
        QFETCH(QByteArray, content);
        QFETCH(QString, error);
        Fixture f;
        // A healthy collection beside the damaged one must load regardless.
        const QString healthy = file.startsWith(QLatin1String("chats/"))
                                    ? QStringLiteral("removed.json")
                                    : QStringLiteral("chats/") + kPeerB + QStringLiteral(".json");
        const QByteArray healthyContent =
            healthy == QLatin1String("removed.json")
                ? QByteArray("[\"" + kPeerB.toUtf8() + "\"]")
                : "[" + QByteArray::fromStdString(message(kPeerB, "ok", 1).toJson().dump()) + "]";
        writeFile(f.path(healthy), healthyContent);
        writeFile(f.path(file), content);
        // For chat files a journal is also written: the garbage itself when the damaged file is
        // the journal, or else one valid item "j".
        if (file.startsWith(QLatin1String("chats/")))
            writeFile(f.path("chats/" + kPeerA + ".log"),
                      file.endsWith(QLatin1String(".log"))
                          ? content
                          : QByteArray::fromStdString(message(kPeerA, "j", 5).toJson().dump()));

        ChatStore &s = f.open();
        if (healthy == QLatin1String("removed.json"))
            QVERIFY(s.removed.contains(kPeerB));
        else
            QCOMPARE(ids(s.chat(kPeerB)), QStringList{"ok"});

        // The quarantine name is the original path followed by `.corrupt-` and the clock reading.
        const QString quarantined =
            file + QStringLiteral(".corrupt-") + QString::number(f.clock.now());
        // For damage to elements only, the file stays in place, nothing is quarantined, and
        // unusable elements are skipped.
        if (error.isEmpty()) {
            QVERIFY(QFile::exists(f.path(file)));
            QVERIFY(!QFile::exists(f.path(quarantined)));
            if (file == QLatin1String("contacts.json"))
                QCOMPARE(s.contacts.size(), 1);
            if (file == QLatin1String("groups.json"))
                QVERIFY(s.groups.isEmpty());
            if (file == QLatin1String("removed.json"))
                QCOMPARE(s.removed, QSet<QString>{kPeerB});
            if (file.startsWith(QLatin1String("relay/")))
                QVERIFY(s.relay.empty()); // nothing usable left
            if (file.startsWith(QLatin1String("chats/")))
                QVERIFY(!ids(s.chat(kPeerA)).contains("damaged-" + kPeerA));
            return;
        }

        // Set aside under its name plus the time, never deleted, and logged.
        QVERIFY(!QFile::exists(f.path(file)));
        QCOMPARE(readFile(f.path(quarantined)), content);
        const QString base = QFileInfo(file).fileName();
        const QString prefix = QStringLiteral("Tệp ") + base + QStringLiteral(" bị hỏng (");
        const QString suffix = QStringLiteral("); đã giữ lại thành ") +
                               QFileInfo(quarantined).fileName() + u'.';
        // Exactly one warning names the file. It is logged at WARN level, with the error text
        // between the prefix and the suffix.
        QStringList warnings = AppLog::recent().filter(prefix);
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings[0].contains(" WARN " + prefix), qPrintable(warnings[0]));
        QVERIFY2(warnings[0].endsWith(suffix), qPrintable(warnings[0]));
        if (error != QLatin1String("*"))
            QVERIFY(warnings[0].contains(prefix + error + suffix));

        if (file.startsWith(QLatin1String("chats/"))) {
            // The conversation keeps its journal items and gains the notice;
            // a clean snapshot replaces the damaged file at the next flush.
            QCOMPARE(ids(s.chat(kPeerA)), (QStringList{"j", "damaged-" + kPeerA}));
            const ChatItem &notice = s.chat(kPeerA).last();
            QVERIFY(notice.system && !notice.out && notice.status == MessageStatus::delivered);
            // Only the opening of the notice text is compared.
            QCOMPARE(notice.text->left(38), QStringLiteral("Một phần lịch sử trò chuyện trên máy n"));
            // After the flush, the clean snapshot and the notice reload identically.
            runTask(s.flush());
            QCOMPARE(ids(f.reopen().chat(kPeerA)), (QStringList{"j", "damaged-" + kPeerA}));
        }
    }

    void damagedSettingsFallBack() {
        Fixture f;
        // A wrongly typed port makes loading through the store fall back to built-in defaults, so
        // the pinned list from the same file is dropped too.
        writeFile(f.path("settings.json"), R"({"bridgePort":"x","pinned":["a"]})");
        ChatStore &s = f.open();
        const AppSettings settings = runTask(s.loadSettings());
        QCOMPARE(settings.bridgePort, 45900);
        QVERIFY(settings.pinned.isEmpty());
    }
};

// QTEST_GUILESS_MAIN runs the tests without a GUI application. The moc include is needed because
// the Q_OBJECT class is declared in this `.cpp` file.
QTEST_GUILESS_MAIN(TestStore)
#include "test_store.moc"
