// The chat store under real process kills: a helper writes through ChatStore
// the way the node does and reports each flush; the test kills it with
// SIGKILL at random moments, loads the directory with a fresh store and
// checks that everything reported durable is there, in its latest reported
// state, and nothing else beyond the flush that was cut short. The next run of
// the helper carries on from the same directory, so recovery is tested on
// top of earlier recoveries.

#include "app_log.h"
#include "json_util.h"
#include "store.h"
#include "test_util.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <map>
#include <random>
#include <set>
#include <unordered_map>

using namespace quorbel;
using namespace quorbel::test;

namespace {

const QString kHelper = QStringLiteral(QUORBEL_BINARY_DIR "/tests/store_writer");

constexpr int kMinKills = 60;
constexpr int kMaxKills = 200;
constexpr qint64 kTimeBudgetMs = 45'000;

// Record key ("i/<conversation>/<item>", "c/<peer>", ...) to its compact
// JSON; a key that is absent is a record that does not exist.
using State = std::unordered_map<std::string, std::string>;

struct Report {
    State done;               // what the helper reported durable
    std::optional<State> cut; // the flush that was running when it died
    int flushes = 0;
    int rolled = 0;
};

// Applies the helper's complete output lines to `report`; a line cut by the
// kill is ignored.
void readReport(const QByteArray &output, Report &report, QStringList &problems) {
    qint64 open = -1;
    State pending;
    qsizetype start = 0;
    for (qsizetype end; (end = output.indexOf('\n', start)) >= 0; start = end + 1) {
        const QByteArray line = output.mid(start, end - start);
        Json msg;
        try {
            msg = Json::parse(line.begin(), line.end());
        } catch (const Json::exception &) {
            problems << QStringLiteral("unreadable helper line: ") + QString::fromUtf8(line);
            return;
        }
        if (msg.contains("begin")) {
            open = msg["begin"].get<qint64>();
            pending.clear();
            for (const Json &change : msg["set"])
                pending[change["k"].get<std::string>()] = change["v"].dump();
        } else if (msg.contains("done")) {
            if (open < 0 || open != msg["done"].get<qint64>()) {
                problems << QStringLiteral("done without begin: ") + QString::fromUtf8(line);
                return;
            }
            for (auto &[key, value] : pending) {
                if (value == "null")
                    report.done.erase(key);
                else
                    report.done[key] = value;
            }
            open = -1;
            ++report.flushes;
            report.rolled += msg["rolled"].get<int>();
        }
    }
    if (open >= 0)
        report.cut = pending;
}

// What a fresh load finds, keyed like the helper's reports, plus every way in
// which the load itself went wrong.
State loadedState(const QString &dir, std::map<QString, int> &journals, QStringList &problems) {
    AppLog::resetForTesting();
    ChatStore store(dir);
    runTask(store.load());
    for (const QString &line : AppLog::recent())
        problems << QStringLiteral("load logged: ") + line;

    State state;
    for (const auto &[conv, list] : store.chats) {
        QSet<QString> ids;
        for (qsizetype i = 0; i < list.size(); ++i) {
            const ChatItem &item = list[i];
            if (ids.contains(item.id))
                problems << QStringLiteral("item %1 twice in %2").arg(item.id, conv);
            ids.insert(item.id);
            if (i > 0 && list[i - 1].ts > item.ts)
                problems << QStringLiteral("%1 out of order in %2").arg(item.id, conv);
            if (item.id.startsWith(QLatin1String("damaged-")))
                problems << QStringLiteral("damaged notice in ") + conv;
            state["i/" + toStd(conv) + '/' + toStd(item.id)] = item.toJson().dump();
        }
        journals[conv] = store.journalLines(conv);
        if (store.journalLines(conv) > kMaxJournalLines)
            problems << QStringLiteral("journal of %1 has %2 lines")
                            .arg(conv)
                            .arg(store.journalLines(conv));
    }
    for (const auto &[id, contact] : store.contacts)
        state["c/" + toStd(id)] = contact.toJson().dump();
    for (const auto &[id, group] : store.groups)
        state["g/" + toStd(id)] = group.toJson().dump();
    for (const QString &id : store.removed)
        state["r/" + toStd(id)] = "true";
    for (const auto &[id, queue] : store.relay) {
        Json array = Json::array();
        for (const Json &entry : queue)
            array.push_back(entry);
        state["q/" + toStd(id)] = array.dump();
    }
    if (store.flushScheduled())
        problems << QStringLiteral("the load marked something for rewriting");

    QDirIterator files(dir, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext())
        if (files.next().contains(QLatin1String(".corrupt-")))
            problems << QStringLiteral("set aside: ") + files.fileInfo().fileName();
    return state;
}

// Every record must be in its last reported state; a record that the cut
// flush was writing may instead be in the state that flush was writing.
void compare(const State &loaded, const Report &report, QStringList &problems) {
    std::set<std::string> keys;
    for (const State *s : {&loaded, &report.done})
        for (const auto &[key, value] : *s)
            keys.insert(key);
    if (report.cut)
        for (const auto &[key, value] : *report.cut)
            keys.insert(key);

    auto valueIn = [](const State &s, const std::string &key) -> std::string {
        auto it = s.find(key);
        return it == s.end() ? std::string("null") : it->second;
    };
    for (const std::string &key : keys) {
        const std::string found = valueIn(loaded, key);
        const std::string expected = valueIn(report.done, key);
        if (found == expected)
            continue;
        if (report.cut && report.cut->contains(key) && found == valueIn(*report.cut, key))
            continue;
        problems << QStringLiteral("%1: found %2, expected %3%4")
                        .arg(toQString(key), toQString(found).left(300),
                             toQString(expected).left(300),
                             report.cut && report.cut->contains(key)
                                 ? QStringLiteral(" or ") +
                                       toQString(valueIn(*report.cut, key)).left(300)
                                 : QString());
        if (problems.size() > 20)
            return;
    }
}

int countTemporaryFiles(const QString &dir) {
    int n = 0;
    QDirIterator files(dir, {QStringLiteral("*.tmp")}, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        files.next();
        ++n;
    }
    return n;
}

} // namespace

class TestStoreCrash : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        if (!QFile::exists(kHelper))
            QFAIL(qPrintable(QStringLiteral("helper missing: build the store_writer target (") +
                             kHelper + u')'));
    }

    void killedWriterLosesNothingReported() {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString dir = tmp.path();

        // Temporary files of writes that a crash interrupted long ago.
        QVERIFY(QDir().mkpath(dir + QStringLiteral("/chats")));
        for (const char *stale : {"/contacts.json.0.tmp",
                                  "/chats/9c867c159a88f8f62404cd428b52885578cf948a.json.3.tmp"}) {
            QFile f(dir + QLatin1String(stale));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("[{\"id\":\"9c867c159a88f8f62404cd42");
        }

        std::mt19937 rng(20'240'611);
        std::uniform_int_distribution<int> delayMs(3, 200);
        QElapsedTimer clock;
        clock.start();

        State expected;
        int kills = 0, flushes = 0, cutFlushes = 0, rolled = 0;
        std::map<QString, int> journalsBefore;
        while (kills < kMinKills ||
               (rolled == 0 && kills < kMaxKills && clock.elapsed() < kTimeBudgetMs)) {
            const int delay = delayMs(rng);
            // Most runs die while writing; some while still starting or loading.
            const bool early = rng() % 10 == 0;
            const quint64 seed = 1000 + quint64(kills);
            QProcess helper;
            helper.start(kHelper, {dir, QString::number(seed)});
            QVERIFY2(helper.waitForStarted(), qPrintable(helper.errorString()));
            QByteArray output;
            // Drain the pipe while waiting so that the helper never blocks on it.
            auto drainFor = [&](qint64 ms, const char *until) {
                QElapsedTimer waited;
                waited.start();
                while (waited.elapsed() < ms && helper.state() == QProcess::Running &&
                       !(until && output.contains(until))) {
                    helper.waitForReadyRead(int(std::max<qint64>(1, ms - waited.elapsed())));
                    output += helper.readAllStandardOutput();
                }
            };
            if (!early) {
                drainFor(10'000, "\"loaded\"");
                QVERIFY2(output.contains("\"loaded\""),
                         qPrintable(QStringLiteral("helper did not load: ") +
                                    QString::fromLocal8Bit(helper.readAllStandardError())));
            }
            drainFor(delay, nullptr);
            const bool wasRunning = helper.state() == QProcess::Running;
            helper.kill();
            QVERIFY(helper.waitForFinished(5000));
            output += helper.readAllStandardOutput();
            QVERIFY2(wasRunning, qPrintable(QStringLiteral("helper ended by itself: ") +
                                            QString::fromLocal8Bit(helper.readAllStandardError())));
            ++kills;

            Report report;
            report.done = expected;
            QStringList problems;
            readReport(output, report, problems);
            std::map<QString, int> journals;
            const State loaded = loadedState(dir, journals, problems);
            compare(loaded, report, problems);
            QVERIFY2(problems.isEmpty(),
                     qPrintable(QStringLiteral("run %1 (seed %2, killed after %3 ms):\n")
                                    .arg(kills)
                                    .arg(seed)
                                    .arg(delay) +
                                problems.join(u'\n')));

            flushes += report.flushes;
            rolled += report.rolled;
            // A fold in the flush that the kill cut short shows as a long
            // journal that got short.
            for (const auto &[conv, lines] : journals)
                if (journalsBefore[conv] > kMaxJournalLines - 100 && lines < journalsBefore[conv])
                    ++rolled;
            journalsBefore = std::move(journals);
            if (report.cut)
                ++cutFlushes;
            // The next run starts from what is really on disk.
            expected = loaded;
        }

        qInfo("%d kills in %lld ms: %d flushes reported, %d kills inside a flush, %d full "
              "journals folded, %zu records and %d stale temporary files at the end",
              kills, qint64(clock.elapsed()), flushes, cutFlushes, rolled, expected.size(),
              countTemporaryFiles(dir));
        QVERIFY2(cutFlushes > 0, "no kill landed inside a flush");
        QVERIFY2(rolled > 0, "no journal ever reached its line limit");
    }
};

QTEST_GUILESS_MAIN(TestStoreCrash)
#include "test_store_crash.moc"
