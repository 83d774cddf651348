#pragma once

// Where a node keeps its state. Several profiles can run side by side for one
// user, each picked by the QUORBEL_PROFILE environment variable.

#include <QString>

namespace quorbel {

// The per-user data folder is named after the program. Programs that use
// QStandardPaths for anything else should set this as their application name.
inline constexpr const char *kApplicationName = "Quorbel";

// The value of QUORBEL_PROFILE, or empty when it is unset.
QString profileName();
// <per-user data folder>/Quorbel/default, or .../profile-<name> when a profile is set.
// Throws IoException when the platform reports no per-user data folder.
QString profileDirectory();
// identity.json in the profile directory.
QString identityFile();
// data in the profile directory: store, settings, avatars and log.
QString dataDirectory();
// The folder received files go to: "Quorbel" or "Quorbel (<profile>)" in the
// downloads folder, or in the profile's "downloads" folder when there is none.
QString receiveDirectory();
// The short host name, plus " (<profile>)" when a profile is set.
QString defaultDisplayName();

} // namespace quorbel
