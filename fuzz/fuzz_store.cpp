// Arbitrary bytes as one of the chat store's files, loaded through the
// store's own read path. The first byte picks the file:
//   0 contacts.json, 1 groups.json, 2 removed.json, 3 a chat snapshot,
//   4 a chat journal, 5 a relay queue, 6 settings.json, 7 a snapshot and a
//   journal of one chat (the rest split at its first NUL byte).
// Bit 3 of the first byte picks a peer or a group conversation for chat files.
//
// Whatever the load accepts must survive being written back: after marking
// everything dirty and flushing, a fresh store must load exactly the same
// collections, without setting anything aside.

#include "app_log.h"
#include "clock.h"
#include "settings.h"
#include "store.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>

using namespace quorbel;

namespace {

QTemporaryDir *workDir = nullptr;
ManualClock *fixedClock = nullptr;

const QString kPeer = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
const QString kGroupChat = QStringLiteral("g_0f8fad5b-d9cb-469f-a165-70867728950e");

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_store: %s\n", what);
        std::abort();
    }
}

template <typename T> T run(QCoro::Task<T> task) {
    // load() never waits, so the task is done at once; the loop is a safety net.
    return QCoro::waitFor(std::move(task));
}

void writeFile(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        std::abort();
}

// Everything the store holds, as one comparable value.
Json contents(ChatStore &store) {
    Json j = Json::object();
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
    Json removedJson = Json::array();
    for (const QString &id : removed)
        removedJson.push_back(toStd(id));
    j["removed"] = removedJson;
    Json relay = Json::object();
    for (const auto &[id, queue] : store.relay) {
        Json array = Json::array();
        for (const Json &entry : queue)
            array.push_back(entry);
        relay[toStd(id)] = array;
    }
    j["relay"] = relay;
    const std::map<QString, QList<ChatItem>> chats(store.chats.begin(), store.chats.end());
    Json chatsJson = Json::object();
    for (const auto &[id, list] : chats) {
        Json items = Json::array();
        for (const ChatItem &item : list)
            items.push_back(item.toJson());
        chatsJson[toStd(id)] = items;
    }
    j["chats"] = chatsJson;
    return j;
}

bool anythingSetAside(const QString &dir) {
    QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        if (it.next().contains(QLatin1String(".corrupt-")))
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    // Never deleted: the store's timers and the loads need the application.
    new QCoreApplication(*argc, *argv);
    // Flushes sync every file; on a memory file system that costs nothing.
    workDir = QDir(QStringLiteral("/dev/shm")).exists()
                  ? new QTemporaryDir(QStringLiteral("/dev/shm/fuzz_store-XXXXXX"))
                  : new QTemporaryDir();
    if (!workDir->isValid())
        std::abort();
    std::atexit([] { delete workDir; });
    fixedClock = new ManualClock();
    setClock(fixedClock);
    AppSettings::setMachineDefaultsFileForTesting(workDir->filePath(QStringLiteral("none")));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const QByteArray rest(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    const int kind = data[0] % 8;
    const QString chat = data[0] & 8 ? kGroupChat : kPeer;

    const QString dir = workDir->filePath(QStringLiteral("data"));
    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
    switch (kind) {
    case 0:
        writeFile(dir + QStringLiteral("/contacts.json"), rest);
        break;
    case 1:
        writeFile(dir + QStringLiteral("/groups.json"), rest);
        break;
    case 2:
        writeFile(dir + QStringLiteral("/removed.json"), rest);
        break;
    case 3:
        writeFile(dir + QStringLiteral("/chats/") + chat + QStringLiteral(".json"), rest);
        break;
    case 4:
        writeFile(dir + QStringLiteral("/chats/") + chat + QStringLiteral(".log"), rest);
        break;
    case 5:
        writeFile(dir + QStringLiteral("/relay/") + kPeer + QStringLiteral(".json"), rest);
        break;
    case 6:
        writeFile(dir + QStringLiteral("/settings.json"), rest);
        break;
    default: {
        const qsizetype split = rest.indexOf('\0');
        writeFile(dir + QStringLiteral("/chats/") + chat + QStringLiteral(".json"),
                  split < 0 ? rest : rest.left(split));
        writeFile(dir + QStringLiteral("/chats/") + chat + QStringLiteral(".log"),
                  split < 0 ? QByteArray() : rest.mid(split + 1));
        break;
    }
    }

    AppLog::resetForTesting();
    Json loaded;
    {
        ChatStore store(dir);
        run(store.load());
        if (kind == 6) {
            const AppSettings settings = run(store.loadSettings());
            run(store.saveSettings(settings));
            check(run(store.loadSettings()).toJson() == settings.toJson(),
                  "saved settings load differently");
        }
        for (const auto &[id, list] : store.chats)
            check(!list.isEmpty(), "an empty conversation was registered");
        if (kind == 4)
            check(store.journalLines(chat) <= rest.count('\n') + rest.count('\r') + 1,
                  "more journal lines than line ends");

        loaded = contents(store);
        store.markContactsDirty();
        store.markGroupsDirty();
        store.markRemovedDirty();
        for (const auto &[id, queue] : store.relay)
            store.markRelayDirty(id);
        QStringList chats;
        for (const auto &[id, list] : store.chats)
            chats << id;
        for (const QString &id : chats)
            store.markChatDirty(id);
        run(store.flush());
        check(store.failures() == 0, "writing back failed");
    }
    // What the store wrote itself it must read back as it was, untouched.
    const bool setAsideBefore = anythingSetAside(dir);
    AppLog::resetForTesting();
    ChatStore again(dir);
    run(again.load());
    check(AppLog::recent().isEmpty(), "reloading the written files logged a problem");
    check(anythingSetAside(dir) == setAsideBefore, "a written file was set aside");
    check(contents(again) == loaded, "written back, the store loads something else");
    check(!again.flushScheduled(), "reloading the written files asked for a rewrite");
    return 0;
}
