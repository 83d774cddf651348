// The chat store on a disk that really is full: a 256 KiB tmpfs mounted for
// the test and filled up. Writes must fail without harming what is already
// on disk, the user must hear about it from the second failure on, and once
// space is back the next flush must write everything that piled up.

#include "app_log.h"
#include "clock.h"
#include "groups.h"
#include "identity.h"
#include "protocol.h"
#include "settings.h"
#include "store.h"
#include "test_util.h"

#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/mount.h>
#include <unistd.h>

using namespace quorbel;
using namespace quorbel::test;

namespace {

const QString kStorageError =
    QStringLiteral("Không lưu được tin nhắn xuống ổ đĩa. Ổ đĩa có thể đã đầy.");

const QString kPeerA = QStringLiteral("1111111111111111111111111111111111111111");
const QString kPeerB = QStringLiteral("2222222222222222222222222222222222222222");
const QString kPeerC = QStringLiteral("3333333333333333333333333333333333333333");
const QString kGid = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");

// A tmpfs of 256 KiB mounted over a temporary directory, unmounted on every
// path out.
class TinyDisk {
public:
    TinyDisk() {
        if (!_dir.isValid())
            return;
        if (::mount("tmpfs", QFile::encodeName(_dir.path()).constData(), "tmpfs", 0, "size=256k") ==
            0)
            _mounted = true;
        else
            _error = QString::fromLocal8Bit(std::strerror(errno));
    }
    ~TinyDisk() {
        if (_mounted)
            ::umount2(QFile::encodeName(_dir.path()).constData(), MNT_DETACH);
    }
    TinyDisk(const TinyDisk &) = delete;
    TinyDisk &operator=(const TinyDisk &) = delete;

    bool mounted() const { return _mounted; }
    QString error() const { return _error; }
    QString path() const { return _dir.path(); }
    QString filler() const { return _dir.filePath(QStringLiteral("filler")); }

    // Takes every free byte; returns how many it took.
    qint64 fill() const {
        const int fd = ::open(QFile::encodeName(filler()).constData(),
                              O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0)
            return -1;
        const QByteArray chunk(4096, 'x');
        qint64 total = 0;
        for (;;) {
            const ssize_t n = ::write(fd, chunk.constData(), size_t(chunk.size()));
            if (n <= 0)
                break;
            total += n;
        }
        // Whatever is left is smaller than a chunk.
        for (;;) {
            const ssize_t n = ::write(fd, chunk.constData(), 1);
            if (n <= 0)
                break;
            total += n;
        }
        ::close(fd);
        return total;
    }

    void release() const { QFile::remove(filler()); }

private:
    QTemporaryDir _dir;
    bool _mounted = false;
    QString _error;
};

// Every file under `dir` (relative name to content), the filler excepted.
std::map<QString, QByteArray> filesUnder(const QString &dir) {
    std::map<QString, QByteArray> files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString name = path.mid(dir.size() + 1);
        if (name == u"filler")
            continue;
        QFile f(path);
        if (f.open(QIODevice::ReadOnly))
            files[name] = f.readAll();
    }
    return files;
}

QStringList temporaryFiles(const std::map<QString, QByteArray> &files) {
    QStringList names;
    for (const auto &[name, content] : files)
        if (name.endsWith(QLatin1String(".tmp")))
            names << name;
    return names;
}

ChatItem message(const QString &conv, int n, qint64 ts, const QString &text) {
    ChatItem item;
    item.id = newUuid();
    item.peer = conv;
    item.out = n % 2 == 0;
    item.ts = ts;
    item.text = text;
    item.status = MessageStatus::sent;
    return item;
}

Json chatsJson(const ChatStore &store) {
    const std::map<QString, QList<ChatItem>> sorted(store.chats.begin(), store.chats.end());
    Json all = Json::object();
    for (const auto &[id, list] : sorted) {
        if (list.isEmpty())
            continue;
        Json items = Json::array();
        for (const ChatItem &item : list)
            items.push_back(item.toJson());
        all[toStd(id)] = items;
    }
    return all;
}

Json everything(const ChatStore &store) {
    Json j = Json::object();
    j["chats"] = chatsJson(store);
    Json contacts = Json::array();
    for (const auto &[id, c] : store.contacts)
        contacts.push_back(c.toJson());
    j["contacts"] = contacts;
    Json groups = Json::array();
    for (const auto &[id, g] : store.groups)
        groups.push_back(g.toJson());
    j["groups"] = groups;
    QStringList removed(store.removed.begin(), store.removed.end());
    removed.sort();
    for (const QString &id : removed)
        j["removed"].push_back(toStd(id));
    for (const auto &[id, queue] : store.relay) {
        Json array = Json::array();
        for (const Json &entry : queue)
            array.push_back(entry);
        j["relay"][toStd(id)] = array;
    }
    return j;
}

} // namespace

class TestStoreFullDisk : public QObject {
    Q_OBJECT

    std::unique_ptr<TinyDisk> _disk;
    ManualClock _clock;
    std::optional<Identity> _me;

    void appendTo(ChatStore &store, const QString &conv, const ChatItem &item) {
        QList<ChatItem> &list = store.chat(conv);
        qsizetype at = list.size();
        while (at > 0 && list[at - 1].ts > item.ts)
            --at;
        list.insert(at, item);
        store.markItemDirty(conv, item);
    }

    void setGroup(ChatStore &store, qint64 version, const QString &name) {
        GroupMembers members{{_me->id, _me->name}, {kPeerA, QStringLiteral("Lan")}};
        store.groups.insert(kGid, Group::createSync(*_me, _me->id, kGid, members, name, version));
        store.markGroupsDirty();
    }

    // Whole files as they were, the journal at least as it was, no temporary
    // file left. A journal that a failed append created stays empty.
    void checkUntouched(const std::map<QString, QByteArray> &before, const QString &journal) {
        const auto now = filesUnder(_disk->path());
        QCOMPARE(temporaryFiles(now), QStringList());
        for (const auto &[name, content] : before) {
            QVERIFY2(now.contains(name), qPrintable(name + QStringLiteral(" is gone")));
            if (name == journal) // an append may stop half-way, after the old lines
                QVERIFY2(now.at(name).startsWith(content), "journal lines lost");
            else
                QVERIFY2(now.at(name) == content, qPrintable(name + QStringLiteral(" changed")));
        }
        for (const auto &[name, content] : now)
            QVERIFY2(before.contains(name) || content.isEmpty(),
                     qPrintable(QStringLiteral("new file ") + name));
    }

private slots:
    void initTestCase() {
        setClock(&_clock);
        _me = Identity::generate(QStringLiteral("Minh"));
    }

    void cleanupTestCase() { setClock(nullptr); }

    void init() {
        AppLog::resetForTesting();
        if (::geteuid() != 0)
            QSKIP("mounting a small tmpfs needs root; full-disk behaviour not tested");
        _disk = std::make_unique<TinyDisk>();
        if (!_disk->mounted())
            QSKIP(qPrintable(QStringLiteral("cannot mount a tmpfs here (") + _disk->error() +
                             QStringLiteral("); full-disk behaviour not tested")));
    }

    // Runs after a failed check too, so the mount never outlives its test.
    void cleanup() {
        _disk.reset();
        AppSettings::setMachineDefaultsFileForTesting(std::nullopt);
    }

    void fullDiskFailsCleanlyAndCatchesUpWhenSpaceReturns() {
        const QString dir = _disk->path();
        ChatStore store(dir);
        int changes = 0;
        store.onChanged = [&] { ++changes; };
        runTask(store.load());

        // What is on disk before it fills up: every kind of file, and a
        // conversation with both a snapshot and a journal.
        const QString text = QStringLiteral(
            "Anh ơi, khách hàng bên Đà Nẵng muốn dời lịch demo sang thứ Năm tuần sau, anh "
            "kiểm tra lịch của đội kỹ thuật giúp em được không ạ?");
        qint64 ts = _clock.now();
        for (const QString &peer : {kPeerA, kPeerB})
            store.contacts.insert(peer, Contact{peer, QStringLiteral("Lan"), ts, {}, {}, true});
        store.markContactsDirty();
        setGroup(store, 1, QStringLiteral("Phòng Kỹ thuật"));
        store.removed.insert(kPeerC);
        store.markRemovedDirty();
        store.relay[kPeerB] = {Json{{"id", "r1"}, {"sealed", "AAAA"}}};
        store.markRelayDirty(kPeerB);
        for (int i = 0; i < 10; ++i)
            store.chat(kPeerA).append(message(kPeerA, i, ++ts, text));
        store.markChatDirty(kPeerA);
        for (int i = 0; i < 6; ++i)
            store.chat(kPeerB).append(message(kPeerB, i, ++ts, text));
        store.markChatDirty(kPeerB);
        runTask(store.flush());
        for (int i = 0; i < 3; ++i)
            appendTo(store, kPeerA, message(kPeerA, i, ++ts, text));
        runTask(store.flush());
        QCOMPARE(store.failures(), 0);
        QCOMPARE(store.journalLines(kPeerA), 3);

        const auto before = filesUnder(dir);
        const QString journal = QStringLiteral("chats/") + kPeerA + QStringLiteral(".log");
        QVERIFY(before.contains(journal));
        QVERIFY2(before.at(journal).size() % 4096 != 0,
                 "the journal must end inside a page so that the next append is torn");

        QVERIFY(_disk->fill() > 0);

        // Changes of every kind while the disk is full.
        store.contacts.insert(kPeerC, Contact{kPeerC, QStringLiteral("Hùng"), ts, {}, {}, false});
        store.contacts.find(kPeerA)->lastSeen = ts + 1;
        store.markContactsDirty();
        setGroup(store, 2, QStringLiteral("Phòng Kỹ thuật mở rộng"));
        store.removed.remove(kPeerC);
        store.markRemovedDirty();
        store.relay[kPeerB].append(Json{{"id", "r2"}, {"sealed", "BBBB"}});
        store.markRelayDirty(kPeerB);
        store.chat(kPeerB).removeFirst();
        store.markChatDirty(kPeerB);
        // More than the free end of the journal's last page.
        for (int i = 0; i < 40; ++i)
            appendTo(store, kPeerA, message(kPeerA, i, ++ts, text));
        ChatItem &changed = store.chat(kPeerA)[2];
        changed.status = MessageStatus::delivered;
        store.markItemDirty(kPeerA, changed);
        appendTo(store, kPeerC, message(kPeerC, 0, ++ts, text));

        // First failure: retried soon, nothing shown yet.
        runTask(store.flush());
        QCOMPARE(store.failures(), 1);
        QCOMPARE(store.storageError(), std::nullopt);
        QCOMPARE(changes, 0);
        QCOMPARE(store.retryScheduledMs(), std::optional<int>(500));

        checkUntouched(before, journal);
        if (QTest::currentTestFailed())
            return;

        // The store's own retry, half a second later: the second failure in a
        // row shows the error, tells the node and backs off further.
        QTRY_COMPARE_WITH_TIMEOUT(store.failures(), 2, 5000);
        QCOMPARE(store.storageError(), std::optional<QString>(kStorageError));
        QCOMPARE(changes, 1);
        QCOMPARE(store.retryScheduledMs(), std::optional<int>(1000));
        checkUntouched(before, journal);
        if (QTest::currentTestFailed())
            return;

        // Further failures keep the error without telling the node again, and
        // a newer change of a pending item wins over the one that failed.
        const int backOff[] = {500, 1000, 2000, 4000, 8000, 16000, 30000, 30000};
        for (int failures = 3; failures <= 8; ++failures) {
            changed.status = failures % 2 ? MessageStatus::failed : MessageStatus::delivered;
            store.markItemDirty(kPeerA, changed);
            runTask(store.flush());
            QCOMPARE(store.failures(), failures);
            QCOMPARE(store.storageError(), std::optional<QString>(kStorageError));
            QCOMPARE(changes, 1);
            // The armed retry stays as it is; a manual flush does not queue
            // another. When it fires and fails, the next one waits this long:
            QCOMPARE(store.retryScheduledMs(), std::optional<int>(1000));
            QCOMPARE(ChatStore::retryDelayMs(failures), backOff[failures - 1]);
        }
        checkUntouched(before, journal);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(AppLog::recent().filter(kStorageError).size(), 1);

        _disk->release();
        runTask(store.flush());
        QCOMPARE(store.failures(), 0);
        QCOMPARE(store.storageError(), std::nullopt);
        QCOMPARE(changes, 2);
        QCOMPARE(temporaryFiles(filesUnder(dir)), QStringList());

        // A fresh store finds exactly what the first one holds.
        const Json expected = everything(store);
        ChatStore reloaded(dir);
        runTask(reloaded.load());
        QCOMPARE(QString::fromStdString(everything(reloaded).dump(1)),
                 QString::fromStdString(expected.dump(1)));
        QCOMPARE(reloaded.chat(kPeerA).size(), 53);
        QCOMPARE(toString(reloaded.chat(kPeerA)[2].status), toString(changed.status));
        QCOMPARE(reloaded.chat(kPeerB).size(), 5);
        QVERIFY(reloaded.contacts.contains(kPeerC));
        QCOMPARE(reloaded.groups.find(kGid)->version, qint64(2));
        QVERIFY(reloaded.removed.isEmpty());
        QCOMPARE(reloaded.relay[kPeerB].size(), 2);
        QVERIFY(!reloaded.flushScheduled());
    }

    // The count of failures is consecutive: a success in between starts over.
    void singleFailuresBetweenSuccessesShowNothing() {
        ChatStore store(_disk->path());
        int changes = 0;
        store.onChanged = [&] { ++changes; };
        runTask(store.load());
        QVERIFY(_disk->fill() > 0);

        for (int round = 0; round < 3; ++round) {
            store.contacts.insert(
                kPeerA,
                Contact{kPeerA, QStringLiteral("Lan %1").arg(round), _clock.now(), {}, {}, false});
            store.markContactsDirty();
            runTask(store.flush());
            QCOMPARE(store.failures(), 1);
            _disk->release();
            runTask(store.flush());
            QCOMPARE(store.failures(), 0);
            QVERIFY(_disk->fill() > 0);
        }
        QCOMPARE(store.storageError(), std::nullopt);
        QCOMPARE(changes, 0);
    }

    // Saving settings goes through the same chain and must not hurt the
    // saved file either.
    void settingsSaveOnFullDiskKeepsTheSavedFile() {
        AppSettings::setMachineDefaultsFileForTesting(_disk->path() + QStringLiteral("/none"));
        ChatStore store(_disk->path());
        runTask(store.load());
        AppSettings settings;
        settings.bridgeHost = QStringLiteral("cau-noi.congty.vn");
        runTask(store.saveSettings(settings));
        QFile file(store.settingsFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray saved = file.readAll();
        file.close();

        QVERIFY(_disk->fill() > 0);
        settings.bridgeHost = QStringLiteral("cau-noi-moi.congty.vn");
        settings.pinned = QStringList(200, kPeerA);
        QVERIFY(!failureOf(store.saveSettings(settings)).isEmpty());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), saved);
        file.close();
        QCOMPARE(runTask(store.loadSettings()).bridgeHost, QStringLiteral("cau-noi.congty.vn"));
        const QStringList left = temporaryFiles(filesUnder(_disk->path()));
        QVERIFY2(left.isEmpty(), qPrintable(QStringLiteral("left behind: ") + left.join(u' ')));
    }
};

QTEST_GUILESS_MAIN(TestStoreFullDisk)
#include "test_store_full_disk.moc"
