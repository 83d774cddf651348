/*
 * Converts the chat records to and from JSON objects and maps the two status enums to and from
 * their lowercase names. An enum value indexes its name array directly, so each array must list
 * names in the same order as its enum, and parsing turns the matching array position back into the
 * enum. ChatItem::fromJson calls FileInfo::fromJson and Envelope::fromJson for its optional nested
 * objects.
 */
#include "models.h"

#include "errors.h"
#include "protocol.h"

#include <array>

namespace quorbel {

namespace {
// Position i holds the name of enum value i, so reordering either this array or MessageStatus
// changes what is written and read back.
constexpr std::array kStatusNames{"pending", "sent", "delivered", "failed"};
constexpr std::array kFileStateNames{"pending",  "offered", "transferring",
                                     "done",     "declined", "failed"};

// The index of the first exact, case-sensitive match is cast to E, e.g. "delivered" sits at index
// 2 and yields MessageStatus::delivered, while "Sent" throws.
template <typename E, std::size_t N>
E fromName(const std::array<const char *, N> &names, const QString &name, const char *what) {
    for (std::size_t i = 0; i < N; ++i)
        if (name == QLatin1String(names[i]))
            return E(i);
    throw FormatException(QStringLiteral("Unknown %1: %2").arg(QLatin1String(what), name));
}

// The JS Date range: ±8.64e15 ms around the epoch.
constexpr qint64 kMaxTime = 8640000000000000LL;
} // namespace

QString toString(MessageStatus status) { return QLatin1String(kStatusNames[int(status)]); }
QString toString(FileState state) { return QLatin1String(kFileStateNames[int(state)]); }

MessageStatus messageStatusFromString(const QString &name) {
    return fromName<MessageStatus>(kStatusNames, name, "message status");
}

FileState fileStateFromString(const QString &name) {
    return fromName<FileState>(kFileStateNames, name, "file state");
}

Json FileInfo::toJson() const {
    Json j = Json::object();
    j["name"] = toStd(name);
    j["size"] = size;
    j["path"] = path ? Json(toStd(*path)) : Json(nullptr);
    j["state"] = toStd(toString(state));
    if (sha)
        j["sha"] = toStd(*sha);
    return j;
}

FileInfo FileInfo::fromJson(const Json &map) {
    FileInfo f;
    f.state = fileStateFromString(requireString(map, "state"));
    f.name = requireString(map, "name");
    f.size = requireInt(map, "size");
    f.path = optionalString(map, "path");
    f.sha = optionalString(map, "sha");
    // A record saved mid-transfer is loaded as failed, so no item comes back in the transferring
    // state.
    if (f.state == FileState::transferring)
        f.state = FileState::failed;
    // transferred is never read from JSON; it is rebuilt as the full size for a done file and 0
    // otherwise, e.g. a done 5000-byte file reports 5000.
    f.transferred = f.state == FileState::done ? f.size : 0;
    return f;
}

Json Envelope::toJson() const {
    Json j = Json::object();
    j["body"] = toStd(body);
    j["sig"] = toStd(sig);
    j["pub"] = toStd(pub);
    return j;
}

Envelope Envelope::fromJson(const Json &map) {
    return Envelope{requireString(map, "body"), requireString(map, "sig"),
                    requireString(map, "pub")};
}

bool ChatItem::isGroup() const { return isGroupConversation(peer); }

Json ChatItem::toJson() const {
    Json j = Json::object();
    j["id"] = toStd(id);
    j["peer"] = toStd(peer);
    j["out"] = out;
    j["ts"] = ts;
    if (text)
        j["text"] = toStd(*text);
    if (file)
        j["file"] = file->toJson();
    j["status"] = toStd(toString(status));
    if (author)
        j["author"] = toStd(*author);
    if (env)
        j["env"] = env->toJson();
    if (system)
        j["system"] = true;
    if (recalled)
        j["recalled"] = true;
    return j;
}

ChatItem ChatItem::fromJson(const Json &map) {
    if (!map.is_object())
        throw FormatException(QStringLiteral("Expected a JSON object"));
    ChatItem item;
    item.id = requireString(map, "id");
    item.peer = requireString(map, "peer");
    item.out = requireBool(map, "out");
    item.ts = requireInt(map, "ts");
    // Timestamps outside the JS Date range are rejected: 8640000000000001 throws, 8640000000000000
    // passes.
    if (item.ts > kMaxTime || item.ts < -kMaxTime)
        throw FormatException(QStringLiteral("Time out of range: %1").arg(item.ts));
    item.status = messageStatusFromString(requireString(map, "status"));
    item.text = optionalString(map, "text");
    item.author = optionalString(map, "author");
    if (map.contains("file") && !map["file"].is_null())
        item.file = FileInfo::fromJson(requireObject(map, "file"));
    if (map.contains("env") && !map["env"].is_null())
        item.env = Envelope::fromJson(requireObject(map, "env"));
    // A flag is set only when the key exists and holds boolean true; a string "true" or the number
    // 1 reads as false rather than throwing.
    auto flag = [&](const char *key) {
        auto it = map.find(key);
        return it != map.end() && it->is_boolean() && it->get<bool>();
    };
    item.system = flag("system");
    item.recalled = flag("recalled");
    return item;
}

bool isHiddenMarker(const ChatItem &item) {
    // Missing text counts as empty, so a system item without text is never a marker.
    return item.system && item.text.value_or(QString()).startsWith(QLatin1String(kRecallPrefix));
}

} // namespace quorbel
