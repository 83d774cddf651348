/*
 * Keeps the program's log lines. Each line goes into a bounded in-memory list. While a file sink
 * is open, the line is also queued on a SerialChain, so file writes run in order and never block
 * the caller. A Sink owns the file, counts its bytes and rotates it once the count passes
 * kMaxFileSize. A failed write closes the file, and the queued step then drops that sink from the
 * shared State, so later lines stay in memory. start() opens the file (rotating an oversized one
 * first); stop() waits for queued writes before closing it.
 */
#include "app_log.h"

#include "async.h"
#include "clock.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <deque>
#include <memory>

namespace quorbel {

namespace {

// One open log file and the bytes counted into it.
struct Sink {
    QFile file;
    QString path;
    QString previousPath;
    // Bytes in the file so far, seeded by start() from the existing file's size, so a reopened log
    // keeps rotating at the same limit.
    qint64 size = 0;

    bool open() {
        file.setFileName(path);
        // Unbuffered: every line reaches the file at once, so a crash does not
        // swallow the lines that explain it.
        return file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
    }

    // Leaves the file closed on any error; later lines then stay in memory.
    void append(const QByteArray &line) {
        if (!file.isOpen())
            return;
        const QByteArray bytes = line + '\n';
        if (file.write(bytes) != bytes.size()) {
            file.close();
            return;
        }
        size += bytes.size();
        // The check comes after the write, so a file can pass kMaxFileSize by one line: with size
        // 524200 and a 99-character line plus its newline, size reaches 524300 and the file
        // rotates.
        if (size > AppLog::kMaxFileSize)
            rotate();
    }

    void rotate() {
        file.close();
        QFile::remove(previousPath);
        // If the rename fails, the file stays closed; appendStep then drops this sink and logging
        // goes on in memory only. A failed reopen after a good rename ends the same way.
        if (!QFile::rename(path, previousPath))
            return;
        if (open())
            size = 0;
    }
};

struct State {
    std::deque<QString> recent;
    SerialChain writes;
    std::shared_ptr<Sink> sink; // the file in use; null while memory-only
    std::optional<QString> file;
};

State &state() {
    static State s;
    return s;
}

QCoro::Task<> appendStep(std::shared_ptr<Sink> sink, QByteArray line) {
    sink->append(line);
    State &s = state();
    // Only the current sink is dropped. A step queued before a stop() and start() pair must not
    // clear the new sink that start() installed.
    if (!sink->file.isOpen() && s.sink == sink) {
        s.sink.reset();
        s.file.reset();
    }
    co_return;
}

QString timestamp() {
    // The clock has millisecond resolution; the line format carries microseconds.
    return QDateTime::fromMSecsSinceEpoch(clock().now())
               .toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz")) +
           QStringLiteral("000");
}

} // namespace

QCoro::Task<> AppLog::start(QString dataDir) {
    // Any open sink is flushed and closed first, so two sinks never write to the same file.
    if (state().sink)
        co_await stop();
    State &s = state();
    const QString dir = QDir(dataDir).filePath(QStringLiteral("logs"));
    if (QDir().mkpath(dir)) {
        auto sink = std::make_shared<Sink>();
        sink->path = dir + QStringLiteral("/app.log");
        sink->previousPath = dir + QStringLiteral("/app.1.log");
        bool ok = true;
        const QFileInfo current(sink->path);
        if (current.exists()) {
            // A file within the limit is appended to. A larger one is moved aside to the previous
            // path before opening, so the new file starts empty.
            if (current.size() <= kMaxFileSize) {
                sink->size = current.size();
            } else {
                QFile::remove(sink->previousPath);
                ok = QFile::rename(sink->path, sink->previousPath);
            }
        }
        // If the directory, rename or open fails, no sink is installed and every line, including
        // the start line below, stays in memory.
        if (ok && sink->open()) {
            s.sink = std::move(sink);
            s.file = s.sink->path;
        }
    }
    info(QStringLiteral("--- Quorbel bắt đầu ---"));
}

QCoro::Task<> AppLog::stop() {
    State &s = state();
    // The sink is detached first, so lines logged while waiting go only to memory. Steps already
    // queued hold their own pointer and still write.
    std::shared_ptr<Sink> sink = std::exchange(s.sink, nullptr);
    s.file.reset();
    if (!sink)
        co_return;
    // An empty step finishes only after every step queued before it, so the file closes after
    // their writes land.
    co_await s.writes.run([]() -> QCoro::Task<> { co_return; });
    sink->file.close();
}

void AppLog::info(const QString &message) {
    _write("INFO", message);
}

void AppLog::warn(const QString &message) {
    _write("WARN", message);
}

void AppLog::error(const QString &message, std::optional<QString> error,
                   std::optional<QString> stackTrace) {
    _write("ERROR", error ? message + QStringLiteral(" | ") + *error : message);
    if (!stackTrace)
        return;
    QStringList lines;
    // For "at f()\r\n\r\nat g()", the first line loses its carriage return, the blank one is
    // skipped, and the second ERROR line reads "at f() / at g()".
    for (QStringView line : QStringView(*stackTrace).split(u'\n')) {
        if (line.endsWith(u'\r'))
            line.chop(1);
        if (line.trimmed().isEmpty())
            continue;
        lines.append(line.toString());
        if (lines.size() == 6)
            break;
    }
    _write("ERROR", lines.join(QStringLiteral(" / ")));
}

QStringList AppLog::recent() {
    const State &s = state();
    return QStringList(s.recent.begin(), s.recent.end());
}

std::optional<QString> AppLog::logFilePath() {
    return state().file;
}

void AppLog::resetForTesting() {
    State &s = state();
    if (s.sink)
        s.sink->file.close();
    s.sink.reset();
    s.file.reset();
    s.recent.clear();
    // Steps still queued on the old chain find their file closed and do nothing.
    s.writes = SerialChain();
}

void AppLog::_write(const char *level, const QString &message) {
    State &s = state();
    QString line = timestamp() + u' ' + QLatin1String(level) + u' ' + message;
    if (s.sink) {
        // The step captures the sink current at logging time and the line's UTF-8 bytes, so a
        // later stop or start does not change where this line goes.
        s.writes.run([sink = s.sink, bytes = line.toUtf8()] { return appendStep(sink, bytes); });
    }
    s.recent.push_back(std::move(line));
    // Oldest lines fall off the front, keeping at most kRecentLines.
    while (s.recent.size() > std::size_t(kRecentLines))
        s.recent.pop_front();
}

} // namespace quorbel
