/*
 * Declares the persisted chat records, where an item may carry text, a file and a signed envelope,
 * along with the two status enums and their name conversions. The declared enum order matters
 * because the name tables are indexed by each value's integer.
 */
#pragma once

// The persistent records shared by the node, the store and the interface.

#include "json_util.h"

#include <QString>

#include <optional>

namespace quorbel {

enum class MessageStatus { pending, sent, delivered, failed };
enum class FileState { pending, offered, transferring, done, declined, failed };

QString toString(MessageStatus status);
QString toString(FileState state);
// Throw FormatException for a name outside the list.
MessageStatus messageStatusFromString(const QString &name);
FileState fileStateFromString(const QString &name);

struct FileInfo {
    QString name;
    qint64 size = 0;
    std::optional<QString> sha;
    std::optional<QString> path;
    FileState state = FileState::pending;
    // fromJson sets this to size for a done file and to 0 for every other state.
    qint64 transferred = 0; // not stored

    Json toJson() const;
    static FileInfo fromJson(const Json &map);
    bool operator==(const FileInfo &) const = default;
};

struct Envelope {
    QString body;
    QString sig;
    QString pub;

    Json toJson() const;
    static Envelope fromJson(const Json &map);
    bool operator==(const Envelope &) const = default;
};

// isHiddenMarker treats a system item whose text starts with this prefix as a hidden marker.
inline constexpr const char *kRecallPrefix = "recall:";

struct ChatItem {
    QString id;
    QString peer;
    bool out = false;
    qint64 ts = 0; // milliseconds since the epoch
    std::optional<QString> text;
    std::optional<FileInfo> file;
    MessageStatus status = MessageStatus::pending;
    std::optional<QString> author;
    std::optional<Envelope> env;
    bool system = false;
    bool recalled = false;

    bool isGroup() const;
    Json toJson() const;
    static ChatItem fromJson(const Json &map);
    // Defaulted equality compares every member, including transferred inside a nested FileInfo.
    bool operator==(const ChatItem &) const = default;
};

bool isHiddenMarker(const ChatItem &item);

} // namespace quorbel
