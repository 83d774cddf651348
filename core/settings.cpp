/*
 * Parses, merges and writes the user's settings record. load reads the user file and the machine
 * defaults file through readObject, copies only the keys listed in kMachineKeys from the defaults,
 * lays every key of the user file over them, and hands the result to fromJson. In fromJson the
 * optionalBool, optionalInt and optionalList helpers reject wrongly typed values with
 * FormatException. When the merged record fails, load retries with the user file alone; when the
 * user file still cannot be used, quarantine renames it aside and built-in defaults are returned.
 * save writes toJson's output, which has a fixed set of fields, so any other key the file held is
 * dropped on the next save.
 */
#include "settings.h"

#include "app_log.h"
#include "clock.h"
#include "errors.h"
#include "fs_util.h"
#include "protocol.h"

#include <QFile>
#include <QFileInfo>

#include <array>
#include <limits>

namespace quorbel {

namespace {

// The keys an administrator's defaults file may set; everything else in it is ignored.
constexpr std::array<const char *, 11> kMachineKeys = {
    "bridgeEnabled",   "bridgeHost",     "bridgePort",  "bridgeToken",
    "notifications",   "startMinimised", "updateUrl",   "autoCheckUpdates",
    "autoLockMinutes", "lockWhenHidden", "reachPolicy",
};

// Function-local static, so the override is built on first use and shared by every call;
// setMachineDefaultsFileForTesting writes it and machineDefaultsFile reads it.
std::optional<QString> &machineDefaultsOverride() {
    static std::optional<QString> path;
    return path;
}

// The member, or nullptr when it is absent or null (both mean "use the default").
const Json *member(const Json &map, const char *key) {
    auto it = map.find(key);
    if (it == map.end() || it->is_null())
        return nullptr;
    return &*it;
}

// Every type check below ends here, so a wrongly typed value throws instead of falling back to the
// default; the message names the key and the expected type.
[[noreturn]] void typeError(const char *key, const char *type) {
    throw FormatException(
        QStringLiteral("Expected %1 for \"%2\"").arg(QLatin1String(type), QLatin1String(key)));
}

bool optionalBool(const Json &map, const char *key, bool fallback) {
    const Json *v = member(map, key);
    if (!v)
        return fallback;
    if (!v->is_boolean())
        typeError(key, "a boolean");
    return v->get<bool>();
}

// Only JSON integers pass, so 8080.0 or "8080" throws. The JSON library holds non-negative and
// negative integers in separate unsigned and signed forms, so each branch range-checks its own
// form: 3000000000 is unsigned, exceeds 2147483647 and throws, while -5 is signed and passes. No
// other range applies, so 0 or a negative port is accepted.
int optionalInt(const Json &map, const char *key, int fallback) {
    const Json *v = member(map, key);
    if (!v)
        return fallback;
    if (!v->is_number_integer())
        typeError(key, "an integer");
    // Ports and minutes: anything beyond int is as wrong as a string.
    if (v->is_number_unsigned()) {
        if (v->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<int>::max()))
            typeError(key, "an integer");
        return int(v->get<std::uint64_t>());
    }
    const auto n = v->get<std::int64_t>();
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
        typeError(key, "an integer");
    return int(n);
}

// One non-string element rejects the whole list; an absent or null key gives an empty list.
QStringList optionalList(const Json &map, const char *key) {
    const Json *v = member(map, key);
    if (!v)
        return {};
    if (!v->is_array())
        typeError(key, "a list of strings");
    QStringList list;
    list.reserve(qsizetype(v->size()));
    for (const Json &element : *v) {
        if (!element.is_string())
            typeError(key, "a list of strings");
        list.append(toQString(element.get_ref<const std::string &>()));
    }
    return list;
}

Json toJsonList(const QStringList &list) {
    Json array = Json::array();
    for (const QString &s : list)
        array.push_back(toStd(s));
    return array;
}

// What reading a JSON object file found. `damaged` is set when the file was
// read but its content is not a JSON object; `error` then says why.
struct ReadResult {
    std::optional<Json> object;
    bool damaged = false;
    QString error;
};

// Three outcomes. No file, or a file that cannot be read, gives an empty result that is not
// damaged, so the file is left alone. Content that fails to decode gives damaged together with the
// decoder's message.
ReadResult readObject(const QString &path) {
    if (!QFileInfo::exists(path))
        return {};
    QByteArray bytes;
    try {
        bytes = readFile(path);
    } catch (const std::exception &) {
        return {}; // unreadable, not damaged: leave it where it is
    }
    try {
        return {decodeJson(bytes), false, {}};
    } catch (const std::exception &e) {
        return {std::nullopt, true, errorText(e)};
    }
}

// Keeps a settings file that cannot be used from being overwritten by the
// next save, which always writes the whole record.
void quarantine(const QString &path, const QString &error) {
    const QString name = QFileInfo(path).fileName();
    // The suffix is the clock's current value, so failures at different moments keep separate
    // copies. If the rename fails, only a warning is logged and the file stays where the next save
    // will replace it.
    const QString aside = path + QStringLiteral(".corrupt-") + QString::number(clock().now());
    if (QFile::rename(path, aside))
        AppLog::warn(QStringLiteral("Tệp ") + name + QStringLiteral(" bị hỏng (") + error +
                     QStringLiteral("); đã giữ lại thành ") + QFileInfo(aside).fileName() +
                     QStringLiteral("."));
    else
        AppLog::warn(QStringLiteral("Tệp ") + name +
                     QStringLiteral(" bị hỏng và không chuyển đi được: ") + error);
}

} // namespace

QString toString(ReachRule rule) {
    switch (rule) {
    case ReachRule::everyone:
        return QStringLiteral("everyone");
    case ReachRule::contacts:
        return QStringLiteral("contacts");
    case ReachRule::nobody:
        return QStringLiteral("nobody");
    }
    // Reached only for a value outside the three enumerators; it gives the same rule as a missing
    // policy.
    return QStringLiteral("contacts");
}

ReachRule reachRuleFrom(const Json &value) {
    const QString text = describeJson(value);
    // lastIndexOf returns -1 when there is no dot, so mid(0) keeps the whole text: "nobody" stays
    // "nobody", and "ReachRule.nobody" becomes "nobody".
    const QString name = text.mid(text.lastIndexOf(u'.') + 1);
    for (ReachRule rule : {ReachRule::everyone, ReachRule::contacts, ReachRule::nobody}) {
        if (name == toString(rule))
            return rule;
    }
    return ReachRule::contacts;
}

std::optional<QString> _nonEmpty(const std::optional<QString> &text) {
    if (!text)
        return std::nullopt;
    QString trimmed = text->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

Json AppSettings::toJson() const {
    Json map = Json::object();
    map["bridgeEnabled"] = bridgeEnabled;
    map["bridgeHost"] = toStd(bridgeHost);
    map["bridgePort"] = bridgePort;
    map["bridgeToken"] = toStd(bridgeToken);
    map["notifications"] = notifications;
    map["startMinimised"] = startMinimised;
    map["updateUrl"] = toStd(updateUrl);
    map["autoCheckUpdates"] = autoCheckUpdates;
    map["onboarded"] = onboarded;
    map["lockSalt"] = toStd(lockSalt);
    map["lockHash"] = toStd(lockHash);
    map["autoLockMinutes"] = autoLockMinutes;
    map["lockWhenHidden"] = lockWhenHidden;
    map["pinned"] = toJsonList(pinned);
    map["muted"] = toJsonList(muted);
    map["hidden"] = toJsonList(hidden);
    map["reachPolicy"] = toStd(toString(reachPolicy));
    map["blocked"] = toJsonList(blocked);
    return map;
}

AppSettings AppSettings::fromJson(const Json &map) {
    if (!map.is_object())
        throw FormatException(QStringLiteral("Expected a JSON object"));
    AppSettings s;
    // Read first so that a wrongly typed value fails even when it is overruled below.
    const bool enabled = optionalBool(map, "bridgeEnabled", true);
    const std::optional<QString> host = optionalString(map, "bridgeHost");
    if (!host) {
        // A defaults file may switch the bridge off without naming a host.
        s.bridgeEnabled = enabled;
    } else if (const QString trimmed = host->trimmed(); trimmed.isEmpty()) {
        // A blank host means the default server, switched on, whatever
        // "bridgeEnabled" says.
        s.bridgeEnabled = true;
    } else {
        s.bridgeHost = trimmed;
        s.bridgeEnabled = enabled;
    }
    s.bridgePort = optionalInt(map, "bridgePort", kDefaultBridgePort);
    s.bridgeToken = optionalString(map, "bridgeToken").value_or(QString());
    s.notifications = optionalBool(map, "notifications", true);
    // Strict equality with true: a missing key, null, a number or a string all give false without
    // throwing, unlike the fields read through optionalBool.
    s.startMinimised = map.value("startMinimised", Json()) == Json(true);
    // A blank or whitespace-only URL falls back to the built-in update address, so reading never
    // yields an empty one.
    s.updateUrl = _nonEmpty(optionalString(map, "updateUrl"))
                      .value_or(QString::fromLatin1(kDefaultUpdateUrl));
    s.autoCheckUpdates = optionalBool(map, "autoCheckUpdates", true);
    // Same strict test as startMinimised: any value other than JSON true leaves onboarded false.
    s.onboarded = map.value("onboarded", Json()) == Json(true);
    s.lockSalt = optionalString(map, "lockSalt").value_or(QString());
    s.lockHash = optionalString(map, "lockHash").value_or(QString());
    s.autoLockMinutes = optionalInt(map, "autoLockMinutes", kDefaultAutoLockMinutes);
    s.lockWhenHidden = optionalBool(map, "lockWhenHidden", true);
    s.pinned = optionalList(map, "pinned");
    s.muted = optionalList(map, "muted");
    s.hidden = optionalList(map, "hidden");
    // reachRuleFrom never throws, so an unknown policy name does not reject the rest of the
    // record.
    s.reachPolicy = reachRuleFrom(map.value("reachPolicy", Json()));
    s.blocked = optionalList(map, "blocked");
    return s;
}

QCoro::Task<AppSettings> AppSettings::load(QString file) {
    // A file that fails to decode sets user.damaged and user.error here; both later decide whether
    // the file is quarantined.
    const ReadResult user = readObject(file);
    const std::optional<Json> machine = co_await _readJson(machineDefaultsFile());

    Json merged = Json::object();
    // Only the listed keys are taken from the machine file, so it cannot preset the lock salt, the
    // lock hash or the lists.
    if (machine) {
        for (const char *key : kMachineKeys) {
            if (auto it = machine->find(key); it != machine->end())
                merged[key] = *it;
        }
    }
    if (user.object) {
        // Every user key overrides, including keys that fromJson never reads.
        for (const auto &[key, value] : user.object->items())
            merged[key] = value;
    }

    std::optional<AppSettings> settings;
    QString error = user.error;
    try {
        // Example: a machine file with "bridgePort": "x" makes this parse throw. The user file
        // alone then parses, and all machine defaults, not only the bad one, are left out of this
        // load.
        settings = fromJson(merged);
    } catch (const std::exception &) {
        // A bad machine default must not cost the user their own file: try it alone.
    }
    if (!settings && user.object) {
        try {
            settings = fromJson(*user.object);
        } catch (const std::exception &e) {
            error = errorText(e);
        }
    }
    // The file is moved aside when it failed to decode, or when it decoded but failed fromJson
    // even on its own; error then holds the matching message. A missing or unreadable file has no
    // object and is never moved.
    if (user.damaged || (user.object && !settings))
        quarantine(file, error);
    co_return settings.value_or(AppSettings{});
}

QCoro::Task<> AppSettings::save(QString file) const {
    // dump(2) gives indented text, and the appended newline ends the file with a line break.
    const QByteArray text = QByteArray::fromStdString(toJson().dump(2)) + '\n';
    writeFileAtomic(file, text, true);
    co_return;
}

std::optional<QString> AppSettings::machineDefaultsFile() {
    if (const auto &path = machineDefaultsOverride())
        return path;
#if defined(Q_OS_MACOS)
    return QStringLiteral("/Library/Application Support/Quorbel/defaults.json");
#elif defined(Q_OS_WIN)
    // Without ProgramData there is no machine file, and load uses the user file alone.
    const QString programData = qEnvironmentVariable("ProgramData");
    if (programData.isEmpty())
        return std::nullopt;
    return programData + QStringLiteral("/Quorbel/defaults.json");
#else
    return QStringLiteral("/etc/quorbel/defaults.json");
#endif
}

void AppSettings::setMachineDefaultsFileForTesting(std::optional<QString> file) {
    machineDefaultsOverride() = std::move(file);
}

QCoro::Task<std::optional<Json>> AppSettings::_readJson(std::optional<QString> file) {
    if (!file)
        co_return std::nullopt;
    // A damaged machine file yields nullopt here and, unlike the user file, is never moved aside.
    co_return readObject(*file).object;
}

} // namespace quorbel
