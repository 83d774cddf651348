#pragma once

// Everything the node remembers between runs apart from its identity:
// contacts, group records, removed peers, chat histories (snapshot plus
// journal), relay queues and the settings file. Changes are made in memory
// by the node, marked dirty, and written in batches half a second later.

#include "async.h"
#include "groups.h"
#include "json_util.h"
#include "models.h"
#include "ordered_map.h"
#include "settings.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>
#include <map>
#include <optional>
#include <unordered_map>

namespace quorbel {

struct Contact {
    QString id;
    QString name;
    std::optional<qint64> lastSeen;
    std::optional<QString> mailboxKey;
    std::optional<QString> avatarHash;
    bool nameVerified = false;

    Json toJson() const;
    // Throws FormatException on a missing or mistyped key.
    static Contact fromJson(const Json &map);
    bool operator==(const Contact &) const = default;
};

inline constexpr int kFlushDelayMs = 500;
inline constexpr int kMaxJournalLines = 512;
inline constexpr int kMaxRetryDelayMs = 30'000;

class ChatStore {
public:
    explicit ChatStore(QString directory);
    ~ChatStore();
    ChatStore(const ChatStore &) = delete;
    ChatStore &operator=(const ChatStore &) = delete;

    QCoro::Task<> load();

    // The conversation's history, created empty if missing.
    QList<ChatItem> &chat(const QString &id);

    void markItemDirty(const QString &conversationId, const ChatItem &item);
    void markChatDirty(const QString &conversationId);
    void markContactsDirty();
    void markGroupsDirty();
    void markRemovedDirty();
    void markRelayDirty(const QString &id);

    QCoro::Task<> flush();
    QCoro::Task<> deleteChat(QString conversationId);
    QCoro::Task<> close();

    QString settingsFile() const;
    QCoro::Task<AppSettings> loadSettings();
    QCoro::Task<> saveSettings(const AppSettings &settings);

    const std::optional<QString> &storageError() const { return _storageError; }
    std::function<void()> onChanged;

    static bool isSafeId(const QString &id);
    // The back-off before the retry that follows `failures` consecutive failed flushes.
    static int retryDelayMs(int failures);

    void _schedule();

    const QString directory;
    OrderedMap<Contact> contacts;
    std::unordered_map<QString, QList<ChatItem>> chats;
    OrderedMap<Group> groups;
    QSet<QString> removed;
    std::map<QString, QList<Json>> relay;

    // For diagnostics and tests.
    int failures() const { return _failures; }
    bool flushScheduled() const { return _flushTimer.isActive(); }
    std::optional<int> retryScheduledMs() const;
    int journalLines(const QString &conversationId) const;

private:
    QString chatsDir() const;
    QString relayDir() const;

    enum class ReadResult { usable, failed };
    void _removeStaleTemporaryFiles();
    ReadResult _read(const QString &file, const std::function<void(const Json &)> &apply);
    void _quarantine(const QString &file, const QString &error);
    void _loadChat(const QString &id);
    int _readJournal(const QString &id, QList<ChatItem> &list);
    ChatItem damagedNotice(const QString &id) const;

    bool _flush();
    bool _writeSnapshot(const QString &id);
    bool _appendJournal(const QString &id, const OrderedMap<ChatItem> &items);
    void _writeAtomic(const QString &file, const Json &value);
    void _afterFlush(bool failed);
    void _setStorageError(const std::optional<QString> &text);
    void _deleteChatNow(const QString &id);

    QSet<QString> _dirtyChats;
    std::map<QString, OrderedMap<ChatItem>> _pendingItems;
    std::unordered_map<QString, int> _journalLines;
    bool _contactsDirty = false;
    bool _groupsDirty = false;
    bool _removedDirty = false;
    QSet<QString> _dirtyRelay;
    SerialChain _writeChain;
    bool _closed = false;
    quint64 _tmpCounter = 0;
    QTimer _flushTimer;
    QTimer _retryTimer;
    int _failures = 0;
    std::optional<QString> _storageError;
};

} // namespace quorbel
