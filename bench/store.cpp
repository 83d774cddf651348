// Chat store figures on a realistic profile: 100 conversations of 1,000
// items each, half of them with a journal of about 300 lines on top of
// the snapshot.
//
//   store [--dir DIR] [--runs N]
//
// Prints the cold load time and the load's own peak memory (each measured in
// a fresh process, "--load DIR"), the time to merely read and parse the same
// files with nlohmann::json (also in a fresh process, "--parse DIR"), their
// ratio, the data size on disk, and the journal append rate through
// markItemDirty + flush with 1 and with 50 items per flush.

#include "store.h"
#include "clock.h"
#include "groups.h"
#include "identity.h"
#include "json_util.h"
#include "models.h"
#include "protocol.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <malloc.h>
#include <map>
#include <random>
#include <vector>

using namespace quorbel;

namespace {

// The first kGroupConversations conversations are groups. Odd-numbered conversations also get a
// journal of 200 new items and 100 status changes. Their snapshot holds 800 items, so each
// conversation still ends with 1,000.
constexpr int kConversations = 100;
constexpr int kItemsPerConversation = 1000;
constexpr int kGroupConversations = 5;
constexpr int kJournalNew = 200;     // new items in each journal
constexpr int kJournalChanged = 100; // status changes in each journal

// Message texts picked at random for items, ranging from one word to multi-line paragraphs.
const char *const kTexts[] = {
    "Ok",
    "Dạ vâng ạ",
    "Cảm ơn chị nhiều!",
    "👍",
    "Đã nhận, cảm ơn bạn.",
    "Chào anh, chiều nay họp lúc mấy giờ ạ?",
    "Sếp duyệt rồi nhé, triển khai thôi!",
    "Em gửi lại bản báo cáo quý ba, anh xem giúp em phần chi phí nhé.",
    "Mình đang ở phòng họp tầng 5, ai cần gì cứ nhắn nhé.",
    "Máy in ở tầng 3 lại hết mực rồi, bạn nào báo bên hành chính giúp với.",
    "Hợp đồng với đối tác Hà Nội đã ký xong, bản scan em để trong thư mục chung.",
    "Tối nay team đi ăn lẩu ở quán quen, 7 giờ tối nhé mọi người 🍲",
    "Chị Lan nghỉ phép đến hết thứ Tư, việc gấp liên hệ anh Minh.",
    "Nhớ cập nhật mật khẩu wifi mới: xem bảng tin ở quầy lễ tân.",
    "Anh ơi, khách hàng bên Đà Nẵng muốn dời lịch demo sang thứ Năm tuần sau. Em đã trả lời "
    "tạm là mình sẽ xác nhận lại trong hôm nay, anh kiểm tra lịch của đội kỹ thuật giúp em được "
    "không ạ? Nếu thứ Năm không được thì thứ Sáu buổi sáng cũng ổn.",
    "Biên bản cuộc họp sáng nay:\n1. Chốt ngân sách quý IV\n2. Tuyển thêm hai lập trình viên\n"
    "3. Dời buổi đào tạo an toàn thông tin sang tháng sau\n4. Rà soát lại quy trình duyệt chi "
    "cho các dự án dưới 50 triệu đồng",
    "Gửi cả nhóm: từ thứ Hai tuần sau công ty áp dụng giờ làm việc mới, buổi sáng từ 8 giờ đến "
    "12 giờ, buổi chiều từ 13 giờ 30 đến 17 giờ 30. Mọi người sắp xếp công việc cho phù hợp, có "
    "vướng mắc gì thì nhắn trực tiếp cho phòng nhân sự nhé. Cảm ơn cả nhà!",
};

const char *const kFileNames[] = {"bao-cao-quy-3.xlsx",      "hop-dong-da-ky.pdf",
                                  "anh-chup-man-hinh.png",   "ke-hoach-nam-2025.docx",
                                  "video-demo-san-pham.mp4", "ghi-am-cuoc-hop.m4a"};

double msSince(const QElapsedTimer &t) {
    return double(t.nsecsElapsed()) / 1e6;
}

// CPU time of this process: on a busy machine steadier than the wall clock.
double cpuMs() {
    // The clock counts CPU time used by all threads of this process, so waiting on I/O is not
    // included.
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Bytes the heap holds for live allocations, in KiB (RSS keeps freed pages).
qint64 heapInUseKiB() {
    // glibc figures: uordblks is bytes allocated from the heap arenas, hblkhd bytes in separately
    // mmapped blocks. Their sum covers live allocations of both kinds.
    const struct mallinfo2 m = mallinfo2();
    return qint64((m.uordblks + m.hblkhd) / 1024);
}

// A field of /proc/self/status, in KiB.
qint64 statusKiB(const char *field) {
    // field includes the colon, for example "VmRSS:". Returns -1 when the file cannot be read or
    // the field is absent.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(qstrlen(field))).trimmed().split(' ').first().toLongLong();
    return -1;
}

QString peerId(int i) {
    // The first 40 hex digits of SHA-256 of "peer-i". They are deterministic, so build, the child
    // processes and appendRate all name the same conversations.
    return QString::fromLatin1(
        QCryptographicHash::hash("peer-" + QByteArray::number(i), QCryptographicHash::Sha256)
            .toHex()
            .left(40));
}

QString groupId(int i) {
    QByteArray h =
        QCryptographicHash::hash("group-" + QByteArray::number(i), QCryptographicHash::Sha256)
            .toHex()
            .left(32);
    // Sets the version and variant digits, then formats the 32 digits as 8-4-4-4-12, the layout of
    // a version-4 UUID.
    h[12] = '4';
    h[16] = '8';
    const QString s = QString::fromLatin1(h);
    return s.left(8) + u'-' + s.mid(8, 4) + u'-' + s.mid(12, 4) + u'-' + s.mid(16, 4) + u'-' +
           s.mid(20, 12);
}

QString conversationId(int i) {
    // Group conversation ids carry a "g_" prefix; item() strips it with mid(2) before creating the
    // group message.
    return i < kGroupConversations ? QStringLiteral("g_") + groupId(i) : peerId(i);
}

class Generator {
public:
    // The fixed seed repeats the random choices across runs. Item ids come from QUuid::createUuid,
    // so the data is not identical byte for byte.
    Generator() : _rng(42) {
        for (int i = 0; i < 4; ++i)
            _members.push_back(Identity::fromSeeds(QByteArray(32, char(0x30 + i)),
                                                   QByteArray(32, char(0x50 + i)),
                                                   QStringLiteral("Thành viên %1").arg(i)));
    }

    ChatItem item(const QString &conv, qint64 ts) {
        ChatItem it;
        it.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        it.peer = conv;
        it.ts = ts;
        // Half the items are outgoing. Outgoing items take one of the first four MessageStatus
        // values; incoming ones are always delivered.
        it.out = _rng() % 2 == 0;
        it.status = it.out ? MessageStatus(_rng() % 4) : MessageStatus::delivered;
        // About one item in ten is a file; three in four of those are done, with a hash and path.
        if (_rng() % 10 == 0) {
            FileInfo f;
            f.name = QString::fromUtf8(kFileNames[_rng() % std::size(kFileNames)]);
            f.size = qint64(_rng() % 80'000'000);
            f.state = _rng() % 4 ? FileState::done : FileState::declined;
            if (f.state == FileState::done) {
                f.sha = QString::fromLatin1(
                    QCryptographicHash::hash(it.id.toLatin1(), QCryptographicHash::Sha256).toHex());
                f.path = QStringLiteral("/home/nhanvien/Tải xuống/Quorbel/") + f.name;
            }
            it.file = f;
        } else {
            it.text = QString::fromUtf8(kTexts[_rng() % std::size(kTexts)]);
        }
        // One item in fifty is recalled, and its text is dropped.
        if (_rng() % 50 == 0) {
            it.recalled = true;
            it.text.reset();
        }
        if (isGroupConversation(conv)) {
            const Identity &author = _members[_rng() % _members.size()];
            it.author = author.id;
            it.out = author.id == _members[0].id;
            // The global clock is set to the item's time only while its group envelope is created,
            // then cleared, so later code does not see the manual clock.
            _clock.setNow(ts);
            setClock(&_clock);
            it.env =
                GroupMessage::createSync(author, conv.mid(2), it.id, it.text.value_or(QString()))
                    .env;
            setClock(nullptr);
        }
        return it;
    }

    std::mt19937_64 &rng() { return _rng; }

private:
    std::mt19937_64 _rng;
    std::vector<Identity> _members;
    ManualClock _clock;
};

void build(const QString &dir) {
    ChatStore store(dir);
    QCoro::waitFor(store.load());
    Generator gen;
    const qint64 start = 1'690'000'000'000;
    for (int c = 0; c < kConversations; ++c) {
        const QString conv = conversationId(c);
        const bool journal = c % 2 == 1;
        // Journal conversations put 800 items in the snapshot; the other 200 arrive through the
        // journal.
        const int inSnapshot =
            journal ? kItemsPerConversation - kJournalNew : kItemsPerConversation;
        QList<ChatItem> &list = store.chat(conv);
        qint64 ts = start + c * 1000;
        for (int i = 0; i < inSnapshot; ++i)
            list.append(gen.item(conv, ts += 30'000 + qint64(gen.rng()() % 3'600'000)));
        store.markChatDirty(conv);
        QCoro::waitFor(store.flush());
        if (!journal)
            continue;
        // A day of traffic since the snapshot: new items and status changes,
        // flushed in small batches as the node would.
        for (int i = 0; i < kJournalNew + kJournalChanged; ++i) {
            // One iteration in three (i % 3 == 2) changes a status. Of the 300 iterations that
            // gives 100 changes and 200 new items, matching the constants.
            if (i % 3 == 2) {
                ChatItem &old = list[qsizetype(gen.rng()() % quint64(list.size()))];
                old.status = MessageStatus::delivered;
                store.markItemDirty(conv, old);
            } else {
                ChatItem it = gen.item(conv, ts += 30'000);
                list.append(it);
                store.markItemDirty(conv, it);
            }
            // Flushes every 10 marks, then once more after the loop for any remainder.
            if (i % 10 == 9)
                QCoro::waitFor(store.flush());
        }
        QCoro::waitFor(store.flush());
    }
    // Contacts are added only for one-to-one conversations: 95 of the 100.
    for (int i = 0; i < kConversations; ++i)
        if (!isGroupConversation(conversationId(i)))
            store.contacts.insert(
                peerId(i),
                Contact{peerId(i), QStringLiteral("Đồng nghiệp %1").arg(i), start, {}, {}, true});
    store.markContactsDirty();
    QCoro::waitFor(store.close());
}

struct DiskUse {
    qint64 bytes = 0;
    int files = 0;
    int journalLines = 0;
};

// Walks every file below dir, and counts newline characters in journal (.log) files as journal
// lines.
DiskUse diskUse(const QString &dir) {
    DiskUse use;
    QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        use.bytes += it.fileInfo().size();
        ++use.files;
        if (path.endsWith(QLatin1String(".log"))) {
            QFile f(path);
            if (f.open(QIODevice::ReadOnly))
                use.journalLines += int(f.readAll().count('\n'));
        }
    }
    return use;
}

// ---- child modes: one measurement in a fresh process, a JSON line on stdout ----

int childLoad(const QString &dir) {
    // Baselines are taken before the store exists, so the step's peak and retained heap can be
    // computed in the parent.
    const qint64 baseRss = statusKiB("VmRSS:");
    const qint64 baseHwm = statusKiB("VmHWM:");
    const qint64 baseHeap = heapInUseKiB();
    const double cpuStart = cpuMs();
    QElapsedTimer t;
    t.start();
    ChatStore store(dir);
    QCoro::waitFor(store.load());
    const double ms = msSince(t);
    const double cpu = cpuMs() - cpuStart;
    qint64 items = 0;
    for (const auto &[id, list] : store.chats)
        items += list.size();
    const Json out{{"ms", ms},
                   {"cpu", cpu},
                   {"items", items},
                   {"baseRss", baseRss},
                   {"baseHwm", baseHwm},
                   {"hwm", statusKiB("VmHWM:")},
                   {"rss", statusKiB("VmRSS:")},
                   {"baseHeap", baseHeap},
                   {"heap", heapInUseKiB()}};
    std::printf("%s\n", out.dump().c_str());
    return 0;
}

// What any JSON-based store has to do at least: read every file and parse it,
// keeping the parsed values as the store keeps its items. `J` is the
// store's own ordered_json or nlohmann::json with its sorted objects.
template <typename J> int childParse(const QString &dir) {
    const qint64 baseRss = statusKiB("VmRSS:");
    const qint64 baseHwm = statusKiB("VmHWM:");
    const qint64 baseHeap = heapInUseKiB();
    const double cpuStart = cpuMs();
    QElapsedTimer t;
    t.start();
    std::vector<J> kept;
    qint64 values = 0;
    // Only snapshot (.json) and journal (.log) files are parsed; other files are skipped.
    QDirIterator it(dir, {QStringLiteral("*.json"), QStringLiteral("*.log")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return 1;
        const QByteArray text = f.readAll();
        if (path.endsWith(QLatin1String(".log"))) {
            for (const QByteArray &line : text.split('\n')) {
                if (line.isEmpty())
                    continue;
                // Each journal line is parsed as its own value. Snapshots add their top-level size
                // as the value count.
                kept.push_back(J::parse(line.begin(), line.end()));
                ++values;
            }
        } else {
            kept.push_back(J::parse(text.begin(), text.end()));
            values += qint64(kept.back().size());
        }
    }
    const double ms = msSince(t);
    const double cpu = cpuMs() - cpuStart;
    const Json out{{"ms", ms},
                   {"cpu", cpu},
                   {"items", values},
                   {"baseRss", baseRss},
                   {"baseHwm", baseHwm},
                   {"hwm", statusKiB("VmHWM:")},
                   {"rss", statusKiB("VmRSS:")},
                   {"baseHeap", baseHeap},
                   {"heap", heapInUseKiB()}};
    std::printf("%s\n", out.dump().c_str());
    return 0;
}

Json runChild(const QString &mode, const QString &dir) {
    // Runs one measurement in a fresh process, so earlier runs leave no memory or caches behind in
    // the measured process. Exits the benchmark if the child fails or takes over 120 s.
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {mode, dir});
    if (!child.waitForFinished(120'000) || child.exitCode() != 0) {
        std::fprintf(stderr, "child %s failed: %s\n", qPrintable(mode),
                     child.readAllStandardError().constData());
        std::exit(1);
    }
    const QByteArray out = child.readAllStandardOutput().trimmed();
    return Json::parse(out.begin(), out.end());
}

struct Figures {
    std::vector<double> ms;
    std::vector<double> cpu;
    qint64 items = 0;
    qint64 peakKiB = 0; // the step's own peak above the process's RSS before it
    qint64 keptKiB = 0; // heap that the step's result still holds afterwards

    void add(const Json &r) {
        ms.push_back(r["ms"].get<double>());
        cpu.push_back(r["cpu"].get<double>());
        // items keeps the last run's count. The memory figures keep the largest across runs.
        items = r["items"].get<qint64>();
        // The peak before the step (start-up) may be above the step's own.
        const qint64 peak = r["hwm"].get<qint64>() - r["baseRss"].get<qint64>();
        peakKiB = std::max(peakKiB, peak);
        keptKiB = std::max(keptKiB, r["heap"].get<qint64>() - r["baseHeap"].get<qint64>());
    }
    double best() const { return *std::min_element(ms.begin(), ms.end()); }
    double bestCpu() const { return *std::min_element(cpu.begin(), cpu.end()); }
    double median() const {
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        // Upper middle for an even count: with 4 runs, index 2 of the sorted times.
        return sorted[sorted.size() / 2];
    }
};

// Items per second through markItemDirty + flush, `perFlush` new items per
// flush, spread over ten of the conversations as incoming traffic would be.
struct AppendFigures {
    double itemsPerSecond = 0;
    double msPerFlush = 0;
    int snapshots = 0; // flushes where a full journal made the store rewrite the snapshot
};

// Each flush adds perFlush new items to random conversations among indices 10 to 19. A snapshot
// rewrite is counted when a touched conversation's journal line count drops across the flush.
AppendFigures appendRate(const QString &dir, int perFlush, int flushes) {
    ChatStore store(dir);
    QCoro::waitFor(store.load());
    Generator gen;
    qint64 ts = 1'800'000'000'000;
    AppendFigures f;
    QElapsedTimer t;
    t.start();
    for (int n = 0; n < flushes; ++n) {
        QSet<QString> touched;
        for (int i = 0; i < perFlush; ++i) {
            const QString conv = conversationId(10 + int(gen.rng()() % 10));
            ChatItem it = gen.item(conv, ++ts);
            store.chat(conv).append(it);
            store.markItemDirty(conv, it);
            touched.insert(conv);
        }
        std::map<QString, int> before;
        for (const QString &conv : touched)
            before[conv] = store.journalLines(conv);
        QCoro::waitFor(store.flush());
        for (const auto &[conv, lines] : before)
            if (store.journalLines(conv) < lines)
                ++f.snapshots;
    }
    const double ms = msSince(t);
    // For example, 300 items in 600 ms give 500 items per second.
    f.itemsPerSecond = perFlush * flushes / (ms / 1000);
    f.msPerFlush = ms / flushes;
    if (store.failures() != 0) {
        std::fprintf(stderr, "flush failed\n");
        std::exit(1);
    }
    return f;
}

void copyTree(const QString &from, const QString &to) {
    QDirIterator it(from, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Rebuilds the path under `to` by replacing the `from` prefix, creating directories as
        // needed.
        const QString target = to + path.mid(from.size());
        QDir().mkpath(QFileInfo(target).absolutePath());
        QFile::copy(path, target);
    }
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // The child modes are recognized before any other argument, as runChild starts them with
    // exactly one flag and a directory.
    if (args.size() == 3 && args[1] == u"--load")
        return childLoad(args[2]);
    if (args.size() == 3 && args[1] == u"--parse")
        return childParse<Json>(args[2]);
    if (args.size() == 3 && args[1] == u"--parse-plain")
        return childParse<nlohmann::json>(args[2]);

    QString dir;
    int runs = 5;
    // Reads flag-value pairs; unknown flags are ignored, and a trailing flag without a value is
    // dropped.
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == u"--dir")
            dir = args[i + 1];
        else if (args[i] == u"--runs")
            runs = args[i + 1].toInt();
    }
    QTemporaryDir tmp;
    // The temporary directory is deleted when main returns, so without --dir the data is built
    // anew on each run.
    if (dir.isEmpty())
        dir = tmp.path();
    QDir().mkpath(dir);

    QElapsedTimer t;
    t.start();
    // contacts.json is taken as the sign of an already built dataset. In build, the contacts are
    // the last thing marked dirty before close.
    if (!QFile::exists(dir + QStringLiteral("/contacts.json")))
        build(dir);
    const DiskUse use = diskUse(dir);
    std::printf("data: %d conversations x %d items, %d journal lines; %d files, %.1f MB on disk "
                "(built in %.1f s)\n",
                kConversations, kItemsPerConversation, use.journalLines, use.files, use.bytes / 1e6,
                msSince(t) / 1000);

    // Alternate the three so that all see the same cache state.
    Figures load, parse, plain;
    for (int i = 0; i < runs; ++i) {
        load.add(runChild(QStringLiteral("--load"), dir));
        parse.add(runChild(QStringLiteral("--parse"), dir));
        plain.add(runChild(QStringLiteral("--parse-plain"), dir));
    }
    auto row = [&](const char *what, const Figures &f, const char *unit) {
        std::printf("%-28s %7.1f ms best, %7.1f ms median of %d, %7.1f ms CPU best; %lld %s; "
                    "peak +%.1f MB, result holds %.1f MB of heap\n",
                    what, f.best(), f.median(), runs, f.bestCpu(), qint64(f.items), unit,
                    f.peakKiB * 1024 / 1e6, f.keptKiB * 1024 / 1e6);
    };
    row("load()", load, "items");
    row("bare parse, ordered_json", parse, "values");
    row("bare parse, nlohmann::json", plain, "values");

    const double dataMb = use.bytes / 1e6;
    const double loadPeakMb = load.peakKiB * 1024 / 1e6;
    // Wall-clock ratio of the best runs, against the ordered_json parse.
    const double ratio = load.best() / parse.best();
    std::printf("load / bare parse (ordered_json):   %5.2f wall, %5.2f CPU  (goal <= 1.5)  %s\n",
                ratio, load.bestCpu() / parse.bestCpu(), ratio <= 1.5 ? "met" : "MISSED");
    std::printf("load / bare parse (nlohmann::json): %5.2f wall, %5.2f CPU\n",
                load.best() / plain.best(), load.bestCpu() / plain.bestCpu());
    std::printf("load time: %.1f ms wall, %.1f ms CPU for %lld items (goal < 1000 ms for "
                "100,000)  %s\n",
                load.best(), load.bestCpu(), qint64(load.items),
                load.best() < 1000 ? "met" : "MISSED");
    // The load's own peak above its starting RSS, measured against the total bytes on disk.
    std::printf("load peak / data on disk: %.1f MB / %.1f MB = %.2f  (goal <= 3)  %s\n", loadPeakMb,
                dataMb, loadPeakMb / dataMb, loadPeakMb <= 3 * dataMb ? "met" : "MISSED");

    // Appends on a copy, so that the measured data stays as built.
    QTemporaryDir work;
    copyTree(dir, work.path());
    // Both append runs use the same copy, so the 50-item run starts on journals the 1-item run has
    // already extended.
    const AppendFigures one = appendRate(work.path(), 1, 300);
    const AppendFigures fifty = appendRate(work.path(), 50, 60);
    std::printf("append, 1 item per flush:   %8.0f items/s, %.2f ms per flush, %d snapshot "
                "rewrites in 300 flushes\n",
                one.itemsPerSecond, one.msPerFlush, one.snapshots);
    std::printf("append, 50 items per flush: %8.0f items/s, %.2f ms per flush, %d snapshot "
                "rewrites in 60 flushes\n",
                fifty.itemsPerSecond, fifty.msPerFlush, fifty.snapshots);
    return 0;
}
