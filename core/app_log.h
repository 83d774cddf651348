#pragma once

// The program's one diagnostic log: logs/app.log in the data directory,
// rotated to logs/app.1.log past 512 KiB, plus the last 300 lines in memory.
// Process-wide; never throws and never makes its caller wait for the disk.
// Before start() and after stop() (or when the file cannot be used) lines
// only go to memory.

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <optional>

namespace quorbel {

class AppLog {
public:
    static constexpr qint64 kMaxFileSize = 524'288;
    static constexpr int kRecentLines = 300;

    // Opens logs/app.log under `dataDir` (rotating an oversized one first).
    // Never fails: on any file error the log stays in memory only.
    static QCoro::Task<> start(QString dataDir);
    // Writes out what is queued and closes the file. Never fails.
    static QCoro::Task<> stop();

    static void info(const QString &message);
    static void warn(const QString &message);
    // "message | error"; a stack trace adds a second line with its first six
    // lines joined by " / ".
    static void error(const QString &message, std::optional<QString> error = {},
                      std::optional<QString> stackTrace = {});

    // The in-memory lines, oldest first.
    static QStringList recent();
    // The file in use, if any.
    static std::optional<QString> logFilePath();

    // Closes the file at once and forgets every line, so a test starts fresh.
    // Writes still queued are dropped.
    static void resetForTesting();

private:
    static void _write(const char *level, const QString &message);
};

} // namespace quorbel
