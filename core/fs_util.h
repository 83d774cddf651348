#pragma once

#include <QByteArray>
#include <QString>

namespace quorbel {

// Writes `data` to a temporary sibling (`path + ".tmp"` unless `tmpPath` is
// given), syncs it and renames it over `path`, so readers only ever see the
// old or the new content; on failure the temporary file is removed. Creates
// missing parent directories. With ownerOnly the file is readable and
// writable by its owner alone. Throws IoException with the system's reason.
void writeFileAtomic(const QString &path, const QByteArray &data, bool ownerOnly = false,
                     const QString &tmpPath = {});

// Writes all of `data` to the descriptor, retrying short writes; throws
// IoException naming `path`.
void writeAll(int fd, QByteArrayView data, const QString &path);

// The whole file; throws IoException when it cannot be read.
QByteArray readFile(const QString &path);

} // namespace quorbel
