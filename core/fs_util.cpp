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
[[noreturn]] void fail(const QString &what, const QString &path) {
    throw IoException(QStringLiteral("%1 %2: %3")
                          .arg(what, path, QString::fromLocal8Bit(std::strerror(errno))));
}
} // namespace

void writeFileAtomic(const QString &path, const QByteArray &data, bool ownerOnly) {
    const QString dir = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(dir))
        throw IoException(QStringLiteral("Cannot create directory %1").arg(dir));

    const QString tmp = path + QStringLiteral(".tmp");
    const QByteArray tmpName = QFile::encodeName(tmp);
    const mode_t mode = ownerOnly ? 0600 : 0644;
    int fd = ::open(tmpName.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        fail(QStringLiteral("Cannot write"), tmp);
    // A stale temporary file from an earlier run keeps its old mode otherwise.
    if (ownerOnly && ::fchmod(fd, 0600) != 0) {
        ::close(fd);
        fail(QStringLiteral("Cannot write"), tmp);
    }
    const char *p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int saved = errno;
            ::close(fd);
            errno = saved;
            fail(QStringLiteral("Cannot write"), tmp);
        }
        p += n;
        left -= n;
    }
    if (::fsync(fd) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        fail(QStringLiteral("Cannot write"), tmp);
    }
    if (::close(fd) != 0)
        fail(QStringLiteral("Cannot write"), tmp);
    if (::rename(tmpName.constData(), QFile::encodeName(path).constData()) != 0)
        fail(QStringLiteral("Cannot replace"), path);
}

QByteArray readFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw IoException(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    return file.readAll();
}

} // namespace quorbel
