/*
 * Derives every per-user path and the default display name from the platform's standard folders
 * and the optional QUORBEL_PROFILE variable, so each profile gets its own identity, data and
 * download folders.
 */
#include "profile.h"

#include "errors.h"

#include <QDir>
#include <QStandardPaths>
#include <QSysInfo>

namespace quorbel {

QString profileName() {
    return qEnvironmentVariable("QUORBEL_PROFILE");
}

QString profileDirectory() {
    // Built from the generic folder rather than AppDataLocation so that the
    // path does not depend on the organisation or application name a
    // particular executable happens to set.
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    // Without this check the result would start at the filesystem root, e.g. /Quorbel/default.
    if (base.isEmpty())
        throw IoException(QStringLiteral("No per-user data folder"));
    const QString name = profileName();
    const QString leaf =
        name.isEmpty() ? QStringLiteral("default") : QStringLiteral("profile-") + name;
    return base + u'/' + QLatin1String(kApplicationName) + u'/' + leaf;
}

QString identityFile() {
    return profileDirectory() + QStringLiteral("/identity.json");
}

QString dataDirectory() {
    return profileDirectory() + QStringLiteral("/data");
}

QString receiveDirectory() {
    QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // With no downloads folder the path falls back inside the profile, so only this branch can
    // throw, through profileDirectory.
    if (downloads.isEmpty())
        downloads = profileDirectory() + QStringLiteral("/downloads");
    const QString name = profileName();
    const QString folder =
        name.isEmpty() ? QLatin1String(kApplicationName)
                       : QLatin1String(kApplicationName) + QStringLiteral(" (") + name + u')';
    return downloads + u'/' + folder;
}

QString defaultDisplayName() {
    const QString host = QSysInfo::machineHostName();
    const qsizetype dot = host.indexOf(u'.');
    // Keeps the text before the first dot, e.g. "desk.example.lan" gives "desk"; a host with no
    // dot is used whole.
    QString name = dot < 0 ? host : host.left(dot);
    const QString profile = profileName();
    if (!profile.isEmpty())
        name += QStringLiteral(" (") + profile + u')';
    return name;
}

} // namespace quorbel
