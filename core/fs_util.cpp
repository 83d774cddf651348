/*
 * POSIX file helpers that throw IoException carrying strerror text. writeFileAtomic creates the
 * directory, then writes a temporary file, fixes its mode, syncs it, closes it and renames it over
 * the target. A failure at any step after open() deletes the temporary file.
 */
#include "fs_util.h"

#include "errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorbel {

namespace {
// The message reads errno when it is thrown, so callers must keep errno intact up to this point.
[[noreturn]] void fail(const QString &what, const QString &path) {
    throw IoException(QStringLiteral("%1 %2: %3")
                          .arg(what, path, QString::fromLocal8Bit(std::strerror(errno))));
}
} // namespace

void writeAll(int fd, QByteArrayView data, const QString &path) {
    const char *p = data.data();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        // A write interrupted by a signal is retried; a short write advances the pointer and
        // writes the rest.
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail(QStringLiteral("Cannot write"), path);
        }
        p += n;
        left -= n;
    }
}

void writeFileAtomic(const QString &path, const QByteArray &data, bool ownerOnly,
                     const QString &tmpPath) {
    const QString dir = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(dir))
        throw IoException(QStringLiteral("Cannot create directory %1").arg(dir));

    const QString tmp = tmpPath.isEmpty() ? path + QStringLiteral(".tmp") : tmpPath;
    const QByteArray tmpName = QFile::encodeName(tmp);
    // The mode applies only when open() creates the file; an existing temporary file is truncated
    // but keeps its mode.
    const mode_t mode = ownerOnly ? 0600 : 0644;
    int fd = ::open(tmpName.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        fail(QStringLiteral("Cannot write"), tmp);
    // On any failure the partial temporary file goes, so that it holds no
    // space on a full disk; the target is untouched.
    auto abandon = [&](const QString &what) {
        // close() and unlink() may overwrite errno, so it is saved and restored to report the
        // original failure.
        const int saved = errno;
        if (fd >= 0)
            ::close(fd);
        ::unlink(tmpName.constData());
        errno = saved;
        fail(what, tmp);
    };
    // A stale temporary file from an earlier run keeps its old mode otherwise.
    if (ownerOnly && ::fchmod(fd, 0600) != 0)
        abandon(QStringLiteral("Cannot write"));
    try {
        writeAll(fd, data, tmp);
    } catch (const IoException &) {
        abandon(QStringLiteral("Cannot write"));
    }
    if (::fsync(fd) != 0)
        abandon(QStringLiteral("Cannot write"));
    const int closed = ::close(fd);
    // Cleared before the check so that abandon does not close the descriptor a second time.
    fd = -1;
    if (closed != 0)
        abandon(QStringLiteral("Cannot write"));
    // By default the temporary file sits beside the target, so the rename stays within one
    // directory and replaces the target in one step.
    if (::rename(tmpName.constData(), QFile::encodeName(path).constData()) != 0)
        abandon(QStringLiteral("Cannot replace"));
}

QByteArray readFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw IoException(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    // The whole content is read into memory in a single call.
    return file.readAll();
}

} // namespace quorbel
