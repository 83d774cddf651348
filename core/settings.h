#pragma once

// The user's settings record (settings.json in the data directory), seeded
// from an optional machine-wide defaults file that an administrator installs.

#include "json_util.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <optional>

namespace quorbel {

inline constexpr char kDefaultBridgeHost[] = "bridge.quorbel.local";
inline constexpr int kDefaultBridgePort = 45900;
inline constexpr char kDefaultUpdateUrl[] = "https://updates.quorbel.local/update.json";
inline constexpr int kDefaultAutoLockMinutes = 15;

// Who may reach the user over the bridge. Written as its bare name.
enum class ReachRule { everyone, contacts, nobody };

QString toString(ReachRule rule);
// Never fails: the text form of `value` is cut after its last "." (so both
// "nobody" and "ReachRule.nobody" match) and anything naming no rule, absent
// (null) included, gives ReachRule::contacts.
ReachRule reachRuleFrom(const Json &value);

// The trimmed text, or nullopt when it is absent or blank.
std::optional<QString> _nonEmpty(const std::optional<QString> &text);

struct AppSettings {
    bool bridgeEnabled = true;
    QString bridgeHost = QString::fromLatin1(kDefaultBridgeHost);
    int bridgePort = kDefaultBridgePort;
    QString bridgeToken;
    bool notifications = true;
    bool startMinimised = false;
    QString updateUrl = QString::fromLatin1(kDefaultUpdateUrl);
    bool autoCheckUpdates = true;
    bool onboarded = false;
    QString lockSalt;
    QString lockHash;
    int autoLockMinutes = kDefaultAutoLockMinutes;
    bool lockWhenHidden = true;
    QStringList pinned;
    QStringList muted;
    QStringList hidden;
    ReachRule reachPolicy = ReachRule::contacts;
    QStringList blocked;

    bool bridgeConfigured() const { return bridgeEnabled && !bridgeHost.trimmed().isEmpty(); }
    bool lockEnabled() const { return !lockHash.isEmpty() && !lockSalt.isEmpty(); }

    // All eighteen keys, always, in field order.
    Json toJson() const;
    // Missing keys (and nulls) take their defaults; a present value of the
    // wrong type throws FormatException. A blank bridge host means the
    // default host with the bridge enabled, whatever "bridgeEnabled" says; a
    // missing one means the default host with "bridgeEnabled" as given.
    static AppSettings fromJson(const Json &map);
    AppSettings copy() const { return fromJson(toJson()); }

    // Never fails. Tries the user file merged over the machine defaults, then
    // the user file alone, then the built-in defaults. A user file that exists
    // but could not be used at all is moved aside as "<file>.corrupt-<ms>" so
    // that the next save does not overwrite what the user had.
    static QCoro::Task<AppSettings> load(QString file);
    // Writes the whole record atomically (file + ".tmp", then rename), owner
    // readable only since it holds the lock hash and the bridge token. Throws
    // IoException on failure.
    QCoro::Task<> save(QString file) const;

    // /etc/quorbel/defaults.json on Linux, unless a test replaced it with
    // setMachineDefaultsFileForTesting.
    static std::optional<QString> machineDefaultsFile();
    // Points machineDefaultsFile() at `file` (a missing path means "no
    // defaults"); nullopt restores the platform path.
    static void setMachineDefaultsFileForTesting(std::optional<QString> file);

    // The JSON object in `file`; nullopt when there is no file, or it is
    // missing, unreadable, not JSON or not an object. Never fails.
    static QCoro::Task<std::optional<Json>> _readJson(std::optional<QString> file);
};

} // namespace quorbel
