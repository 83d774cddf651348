#pragma once

// Signed group records and signed group messages. A group's state is a record
// that every member keeps and forwards; the signature tells who made each
// version, so no forwarding peer has to be trusted.

#include "identity.h"
#include "json_util.h"
#include "models.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>

#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

namespace quorbel {

inline constexpr int kMaxGroupMembers = 512;
inline constexpr qint64 kMaxGroupVersion = qint64(1) << 31;
// How far a new version may run ahead of the one held.
inline constexpr qint64 kMaxGroupVersionStep = 16;
inline constexpr int kMaxGroupMessageText = 8192;

// Insertion-ordered map of peer id to member name.
class GroupMembers {
public:
    using Entry = std::pair<QString, QString>;

    GroupMembers() = default;
    GroupMembers(std::initializer_list<Entry> entries);

    // A known id keeps its position and takes the new name.
    void insert(const QString &id, const QString &name);
    bool contains(const QString &id) const { return _index.contains(id); }
    std::optional<QString> nameOf(const QString &id) const;
    qsizetype size() const { return qsizetype(_entries.size()); }
    bool isEmpty() const { return _entries.empty(); }
    QStringList ids() const;

    std::vector<Entry>::const_iterator begin() const { return _entries.begin(); }
    std::vector<Entry>::const_iterator end() const { return _entries.end(); }

    bool operator==(const GroupMembers &other) const { return _entries == other._entries; }

private:
    std::vector<Entry> _entries;
    QHash<QString, qsizetype> _index;
};

struct Group {
    QString id;
    QString name;
    QString creator;
    GroupMembers members;
    qint64 version = 0;
    QString by;
    Envelope env; // verbatim, for storing and forwarding

    QString conversationId() const { return QStringLiteral("g_") + id; }
    bool hasMember(const QString &peerId) const { return members.contains(peerId); }
    Json toJson() const { return env.toJson(); }

    // Signs a new version by `identity` at the current time; members are
    // written sorted by id. Throws FormatException when the result would not
    // parse (bad ids, too many members, version out of range).
    static QCoro::Task<Group> create(Identity identity, QString creator, QString id,
                                     GroupMembers members, QString name, qint64 version);
    static Group createSync(const Identity &identity, const QString &creator, const QString &id,
                            const GroupMembers &members, const QString &name, qint64 version);

    // Throws FormatException "Malformed group", "Bad group version" or
    // "Bad group member". Does not check the signature.
    static Group parse(const Envelope &env);

    // The group when it parses, was signed by "by" and the signature holds;
    // otherwise nullopt. Never throws for bad input.
    static QCoro::Task<std::optional<Group>> verify(Envelope env);
    static std::optional<Group> verifySync(const Envelope &env);

    // Whether `incoming` may replace `current` (nullopt: no version held).
    static bool canApply(const std::optional<Group> &current, const Group &incoming,
                         const QString &selfId);

    bool operator==(const Group &) const = default;
};

struct GroupMessage {
    QString gid;
    QString id;
    QString author;
    qint64 ts = 0; // milliseconds since the epoch
    QString text;
    Envelope env;
    std::optional<Json> file;
    std::optional<QString> recall;

    // Signs a message by `identity` at the current time. Throws
    // FormatException when the result would not parse (text too long, bad
    // ids, `file` not an object, `recall` not a message id).
    static QCoro::Task<GroupMessage> create(Identity identity, QString gid, QString id,
                                            QString text, std::optional<Json> file = {},
                                            std::optional<QString> recall = {});
    static GroupMessage createSync(const Identity &identity, const QString &gid, const QString &id,
                                   const QString &text, const std::optional<Json> &file = {},
                                   const std::optional<QString> &recall = {});

    // Throws FormatException "Malformed group message" or "Malformed recall".
    static GroupMessage _parse(const Envelope &env);

    // The message when it parses, was signed by its author and the signature
    // holds; otherwise nullopt. Never throws for bad input.
    static QCoro::Task<std::optional<GroupMessage>> verify(Envelope env);
    static std::optional<GroupMessage> verifySync(const Envelope &env);

    bool operator==(const GroupMessage &) const = default;
};

} // namespace quorbel
