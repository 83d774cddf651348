#pragma once

#include <QByteArray>
#include <QString>

namespace quorbel {

// Writes `data` to `path + ".tmp"`, syncs it and renames it over `path`, so
// readers only ever see the old or the new content. Creates missing parent
// directories. With ownerOnly the file is readable and writable by its owner
// alone. Throws IoException with the system's reason on failure.
void writeFileAtomic(const QString &path, const QByteArray &data, bool ownerOnly = false);

// The whole file; throws IoException when it cannot be read.
QByteArray readFile(const QString &path);

} // namespace quorbel
