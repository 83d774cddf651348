/*
 * Checks the application log against a manual clock and a temporary data folder. It covers how
 * each line is formatted in local time, and when app.log is continued or rotated into app.1.log
 * around AppLog::kMaxFileSize. It also covers the in-memory list of the last 300 lines, how error
 * messages and traces become lines, falling back to memory when the log folder or file cannot be
 * made, and which lines reach the file relative to start and stop. Each test begins with reset
 * AppLog state, a fresh folder and the manual clock installed.
 */
#include "app_log.h"
#include "clock.h"
#include "test_util.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <ctime>

using namespace quorbel;
using quorbel::test::runTask;

namespace {

// The line AppLog writes at each start; tests look for it after the time stamp and level, or among
// the messages.
const QString kStartLine = QStringLiteral("--- Quorbel bắt đầu ---");

void setTimeZone(const char *tz) {
    // Setting TZ alone is not enough: tzset makes the C library reread it, so the log's local-time
    // conversion uses the new zone.
    qputenv("TZ", tz);
    ::tzset();
}

// The message part of a log line: everything after the time stamp and the level.
QString messageOf(const QString &line) {
    // Section 2 onward keeps spaces inside the message: "2023-11-14T22:13:20.123000 INFO a b"
    // gives "a b".
    return line.section(u' ', 2);
}

} // namespace

class TestAppLog : public QObject {
    Q_OBJECT

    std::optional<QTemporaryDir> _dir;
    // Installed as the log's clock in init, so a time stamp depends only on setNow and the TZ
    // zone.
    ManualClock _clock;

    QString logs() const { return _dir->filePath("logs"); }
    QString current() const { return _dir->filePath("logs/app.log"); }
    QString previous() const { return _dir->filePath("logs/app.1.log"); }

    // A missing or unreadable file reads as empty, so a file that was never written gives no lines
    // rather than an error.
    static QByteArray read(const QString &file) {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    static QStringList linesOf(const QString &file) {
        // SkipEmptyParts drops the empty piece after the final newline, and any blank line.
        return QString::fromUtf8(read(file)).split(u'\n', Qt::SkipEmptyParts);
    }
    static void write(const QString &file, const QByteArray &bytes) {
        // On failure these macros return from this helper only; the failure is still recorded, but
        // the calling test goes on.
        QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(bytes), bytes.size());
    }

private slots:
    // Tests that do not set a zone expect UTC time stamps.
    void initTestCase() { setTimeZone("UTC0"); }

    void init() {
        // A new folder per test, so no file from an earlier test is continued or rotated.
        _dir.emplace();
        QVERIFY(_dir->isValid());
        setClock(&_clock);
        // Clears what an earlier test left in AppLog, including its recent lines, before anything
        // is logged.
        AppLog::resetForTesting();
    }

    void cleanup() {
        // The zone is restored here because lineFormat changes it per row.
        AppLog::resetForTesting();
        setClock(nullptr);
        setTimeZone("UTC0");
        _dir.reset();
    }

    void lineFormat_data() {
        QTest::addColumn<QByteArray>("tz");
        QTest::addColumn<qint64>("now");
        QTest::addColumn<QString>("level");
        QTest::addColumn<QString>("line");
        // 1'700'000'000'123 ms after the epoch is 22:13:20.123 UTC; the milliseconds print with
        // six digits, as .123000.
        QTest::newRow("UTC info") << QByteArray("UTC0") << qint64(1'700'000'000'123) << "INFO"
                                  << "2023-11-14T22:13:20.123000 INFO tin nhắn";
        // Local time, not UTC: a zone seven hours east is already on the next day.
        QTest::newRow("UTC+7 warn") << QByteArray("ICT-7") << qint64(1'700'000'000'007) << "WARN"
                                    << "2023-11-15T05:13:20.007000 WARN tin nhắn";
        // A whole second still prints all six fraction digits.
        QTest::newRow("whole second error")
            << QByteArray("UTC0") << qint64(1'800'000'000'000) << "ERROR"
            << "2027-01-15T08:00:00.000000 ERROR tin nhắn";
    }

    void lineFormat() {
        QFETCH(QByteArray, tz);
        QFETCH(qint64, now);
        QFETCH(QString, level);
        QFETCH(QString, line);
        // Set before start so the zone is in force when the line's time is formatted.
        setTimeZone(tz.constData());
        runTask(AppLog::start(_dir->path()));
        _clock.setNow(now);
        const QString message = QStringLiteral("tin nhắn");
        if (level == "INFO")
            AppLog::info(message);
        else if (level == "WARN")
            AppLog::warn(message);
        else
            AppLog::error(message);
        // Checked in memory at once, and in the file only after stop.
        QCOMPARE(AppLog::recent().last(), line);
        runTask(AppLog::stop());
        QCOMPARE(linesOf(current()).last(), line);
        // The raw bytes show the line is UTF-8 and ends with one newline.
        QVERIFY(read(current()).endsWith(line.toUtf8() + '\n'));
    }

    void startContinuesSmallFile() {
        write(current(), "old line\n");
        runTask(AppLog::start(_dir->path()));
        QCOMPARE(AppLog::logFilePath(), std::optional<QString>(current()));
        AppLog::info("một");
        AppLog::warn("hai");
        runTask(AppLog::stop());
        QCOMPARE(AppLog::logFilePath(), std::optional<QString>());

        const QStringList lines = linesOf(current());
        // The old line, the start line, and the two messages.
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines[0], "old line");
        QVERIFY(lines[1].endsWith(" INFO " + kStartLine));
        QVERIFY(lines[2].endsWith(" INFO một"));
        QVERIFY(lines[3].endsWith(" WARN hai"));
        QVERIFY(!QFile::exists(previous()));
    }

    void startWithOversizedFile() {
        // 600'000 bytes is over the limit, so start moves this file to app.1.log, replacing the
        // older one, and begins a new app.log.
        write(current(), QByteArray(600'000, 'a'));
        write(previous(), "older\n");
        runTask(AppLog::start(_dir->path()));
        runTask(AppLog::stop());

        QCOMPARE(QDir(logs()).entryList(QDir::Files), QStringList({"app.1.log", "app.log"}));
        QCOMPARE(QFileInfo(previous()).size(), 600'000);
        const QStringList lines = linesOf(current());
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines[0].endsWith(kStartLine));
    }

    void fileAtTheLimitIsContinued() {
        // Exactly kMaxFileSize bytes: equal to the limit is not over it.
        write(current(), QByteArray(AppLog::kMaxFileSize - 1, 'a') + '\n');
        runTask(AppLog::start(_dir->path()));
        runTask(AppLog::stop());
        // Continued, not rotated at start; its own start line then took it past the limit.
        const QByteArray rotated = read(previous());
        QVERIFY(rotated.startsWith(QByteArray(AppLog::kMaxFileSize - 1, 'a') + '\n'));
        QVERIFY(rotated.endsWith(kStartLine.toUtf8() + '\n'));
        // Only the filler's newline and the start line's.
        QCOMPARE(rotated.count('\n'), 2);
        QCOMPARE(QFileInfo(current()).size(), 0);
    }

    void rotationKeepsTwoFiles() {
        runTask(AppLog::start(_dir->path()));
        // Each message is its number plus 1000 characters, about 1 KB a line with the time stamp
        // and level.
        const QString filler(1000, u'x');
        QStringList written;
        // Enough for two rotations, so that app.1.log is replaced once.
        for (int i = 0; i < 1200; ++i) {
            written << QString::number(i) + filler;
            AppLog::info(written.last());
        }
        runTask(AppLog::stop());

        QCOMPARE(QDir(logs()).entryList(QDir::Files), QStringList({"app.1.log", "app.log"}));
        const qint64 previousSize = QFileInfo(previous()).size();
        // Rotation comes once a line takes the file past the limit, so app.1.log exceeds it by at
        // most one line, under 1100 bytes.
        QVERIFY(previousSize > AppLog::kMaxFileSize);
        QVERIFY(previousSize < AppLog::kMaxFileSize + 1100);
        QVERIFY(QFileInfo(current()).size() <= AppLog::kMaxFileSize);

        // Together the two files hold the newest lines, in order and without a gap.
        QStringList kept;
        // app.1.log comes first, so the joined lines read oldest first.
        for (const QString &line : linesOf(previous()) + linesOf(current()))
            kept << messageOf(line);
        QVERIFY(kept.size() > 500);
        // The kept lines must equal the last kept.size() written messages; a line lost at a
        // rotation would break the match.
        QCOMPARE(kept, written.mid(written.size() - kept.size()));
        // The start line went out with the first app.1.log when it was replaced.
        QVERIFY(!kept.contains(kStartLine));
    }

    void recentKeepsLast300() {
        // 301 lines, 0 to 300, without start: recent works with no file; the oldest, "0", is
        // dropped.
        for (int i = 0; i <= 300; ++i)
            AppLog::info(QString::number(i));
        const QStringList recent = AppLog::recent();
        QCOMPARE(recent.size(), 300);
        QCOMPARE(messageOf(recent.first()), "1");
        QCOMPARE(messageOf(recent.last()), "300");
    }

    void errorLines_data() {
        QTest::addColumn<std::optional<QString>>("error");
        QTest::addColumn<std::optional<QString>>("trace");
        QTest::addColumn<QStringList>("lines");

        QString longTrace;
        // Twenty frames, of which only the first six appear, joined by " / " on one line.
        for (int i = 0; i < 20; ++i)
            longTrace += QStringLiteral("#%1 frame%1\n").arg(i);

        QTest::newRow("message only")
            << std::optional<QString>() << std::optional<QString>() << QStringList{"ERROR Lỗi"};
        QTest::newRow("with error") << std::optional<QString>("hỏng") << std::optional<QString>()
                                    << QStringList{"ERROR Lỗi | hỏng"};
        QTest::newRow("20-line trace")
            << std::optional<QString>("hỏng") << std::optional<QString>(longTrace)
            << QStringList{"ERROR Lỗi | hỏng", "ERROR #0 frame0 / #1 frame1 / #2 frame2 / "
                                               "#3 frame3 / #4 frame4 / #5 frame5"};
        // Carriage returns and blank trace lines are dropped; with no error the first line is the
        // message alone.
        QTest::newRow("short trace, CRLF and blank lines")
            << std::optional<QString>() << std::optional<QString>("a\r\n\r\nb\r\n")
            << QStringList{"ERROR Lỗi", "ERROR a / b"};
    }

    void errorLines() {
        QFETCH(std::optional<QString>, error);
        QFETCH(std::optional<QString>, trace);
        QFETCH(QStringList, lines);
        runTask(AppLog::start(_dir->path()));
        AppLog::error("Lỗi", error, trace);
        runTask(AppLog::stop());

        QStringList tail;
        // mid(1) skips the start line; section from 1 drops the time stamp but keeps the level.
        for (const QString &line : linesOf(current()).mid(1))
            tail << line.section(u' ', 1);
        QCOMPARE(tail, lines);
        // In memory: the start line plus the same error lines.
        QCOMPARE(AppLog::recent().size(), 1 + lines.size());
    }

    void memoryOnlyWhenLogsCannotBeCreated() {
        // A plain file named "plain" makes any folder below it impossible to create.
        write(_dir->filePath("plain"), "x");
        const QString dataDir = _dir->filePath("plain/data");
        runTask(AppLog::start(dataDir));
        QCOMPARE(AppLog::logFilePath(), std::optional<QString>());
        AppLog::warn("vẫn ghi");
        AppLog::error("lỗi", QString("e"), QString("t"));
        runTask(AppLog::stop());

        const QStringList recent = AppLog::recent();
        // Start line, warning, error line and trace line.
        QCOMPARE(recent.size(), 4);
        QVERIFY(recent[0].endsWith(kStartLine));
        QVERIFY(recent[1].endsWith(" WARN vẫn ghi"));
        QVERIFY(recent[3].endsWith(" ERROR t"));
        QVERIFY(!QFileInfo::exists(dataDir));
    }

    void memoryOnlyWhenLogFileCannotBeOpened() {
        // app.log exists as a folder, so the logs folder is fine but the file cannot be opened.
        QVERIFY(QDir().mkpath(current())); // a directory where the file should be
        runTask(AppLog::start(_dir->path()));
        QCOMPARE(AppLog::logFilePath(), std::optional<QString>());
        AppLog::info("vẫn ghi");
        runTask(AppLog::stop());
        QCOMPARE(AppLog::recent().size(), 2);
    }

    void onlyLinesBetweenStartAndStopReachTheFile() {
        AppLog::info("trước");
        runTask(AppLog::start(_dir->path()));
        AppLog::info("trong");
        runTask(AppLog::stop());
        AppLog::info("sau");

        QStringList inFile;
        for (const QString &line : linesOf(current()))
            inFile << messageOf(line);
        QCOMPARE(inFile, QStringList({kStartLine, "trong"}));
        QStringList inMemory;
        for (const QString &line : AppLog::recent())
            inMemory << messageOf(line);
        // Memory keeps lines from before start and after stop as well.
        QCOMPARE(inMemory, QStringList({"trước", kStartLine, "trong", "sau"}));
    }

    void restartAppendsToTheSameFile() {
        runTask(AppLog::start(_dir->path()));
        AppLog::info("một");
        // A second start closes the first file before reopening it.
        runTask(AppLog::start(_dir->path()));
        AppLog::info("hai");
        runTask(AppLog::stop());
        QStringList inFile;
        for (const QString &line : linesOf(current()))
            inFile << messageOf(line);
        // Each start writes its own start line into the same app.log.
        QCOMPARE(inFile, QStringList({kStartLine, "một", kStartLine, "hai"}));
    }
};

QTEST_GUILESS_MAIN(TestAppLog)
#include "test_app_log.moc"
