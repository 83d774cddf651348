#include "store.h"

#include "app_log.h"
#include "clock.h"
#include "errors.h"
#include "fs_util.h"
#include "protocol.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace quorbel {

namespace {

// Body of the system item that damagedNotice adds to a history whose file could not be used.
const QString kDamagedText = QStringLiteral(
    "Một phần lịch sử trò chuyện trên máy này bị hỏng. Bản hỏng vẫn được giữ trong thư mục dữ "
    "liệu, nhưng các tin nhắn cũ không hiện lại được nữa.");
const QString kStorageErrorText =
    QStringLiteral("Không lưu được tin nhắn xuống ổ đĩa. Ổ đĩa có thể đã đầy.");

QString baseName(const QString &path) { return QFileInfo(path).fileName(); }

QString systemError(int err = errno) { return QString::fromLocal8Bit(std::strerror(err)); }

// Closes the descriptor on every path out.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Deleting a file that is already gone counts as success; any other failure throws IoException
// carrying the system message.
void removeIfExists(const QString &path) {
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
        throw IoException(QStringLiteral("Cannot delete %1: %2").arg(baseName(path), systemError()));
}

// Splits on \n, \r or \r\n, keeping the empty lines between separators and a last line that has no
// end. Example: "a\r\nb\n\nc" gives "a", "b", "" and "c". The views point into text, so text must
// outlive them.
QList<QByteArrayView> splitLines(QByteArrayView text) {
    QList<QByteArrayView> lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\n' && c != '\r')
            continue;
        lines.append(text.sliced(start, i - start));
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    if (start < text.size())
        lines.append(text.sliced(start));
    return lines;
}

} // namespace

// Optional fields are written only when set, and "nv" only when true, so fromJson's defaults
// restore the same values.
Json Contact::toJson() const {
    Json j = Json::object();
    j["id"] = toStd(id);
    j["name"] = toStd(name);
    if (lastSeen)
        j["seen"] = *lastSeen;
    if (mailboxKey)
        j["mbox"] = toStd(*mailboxKey);
    if (avatarHash)
        j["av"] = toStd(*avatarHash);
    if (nameVerified)
        j["nv"] = true;
    return j;
}

Contact Contact::fromJson(const Json &map) {
    Contact c;
    c.id = requireString(map, "id");
    c.name = requireString(map, "name");
    // A null "seen" counts as absent and leaves lastSeen empty.
    if (map.contains("seen") && !map["seen"].is_null())
        c.lastSeen = requireInt(map, "seen");
    c.mailboxKey = optionalString(map, "mbox");
    c.avatarHash = optionalString(map, "av");
    auto nv = map.find("nv");
    // Only a JSON true sets the flag; a string or a number leaves it false instead of rejecting
    // the contact.
    c.nameVerified = nv != map.end() && nv->is_boolean() && nv->get<bool>();
    return c;
}

// Both timers run the same flush. The flush timer batches the marks made within kFlushDelayMs, and
// _afterFlush sets the retry timer's interval for each failure.
ChatStore::ChatStore(QString dir) : directory(std::move(dir)) {
    _flushTimer.setSingleShot(true);
    _flushTimer.setInterval(kFlushDelayMs);
    QObject::connect(&_flushTimer, &QTimer::timeout, [this] { spawn(flush()); });
    _retryTimer.setSingleShot(true);
    QObject::connect(&_retryTimer, &QTimer::timeout, [this] { spawn(flush()); });
}

ChatStore::~ChatStore() = default;

QString ChatStore::chatsDir() const { return directory + QStringLiteral("/chats"); }
QString ChatStore::relayDir() const { return directory + QStringLiteral("/relay"); }
QString ChatStore::settingsFile() const { return directory + QStringLiteral("/settings.json"); }

// Only ids that pass here are used in file names: a peer id, or "g_" followed by a UUID.
bool ChatStore::isSafeId(const QString &id) {
    return isPeerId(id) || (id.startsWith(QLatin1String("g_")) && isUuid(id.mid(2)));
}

// The delay doubles with each consecutive failure, starting from kFlushDelayMs, with the shift
// capped at 6 and the result capped at kMaxRetryDelayMs. Example: 1 failure gives kFlushDelayMs, 3
// failures give four times that, and 7 or more give 64 times that unless the cap is lower.
int ChatStore::retryDelayMs(int failures) {
    const int exponent = std::min(std::max(failures - 1, 0), 6);
    return std::min(kFlushDelayMs << exponent, kMaxRetryDelayMs);
}

std::optional<int> ChatStore::retryScheduledMs() const {
    if (!_retryTimer.isActive())
        return std::nullopt;
    return _retryTimer.interval();
}

int ChatStore::journalLines(const QString &conversationId) const {
    auto it = _journalLines.find(conversationId);
    return it == _journalLines.end() ? 0 : it->second;
}

// operator[] creates an empty history for an unknown id, so callers can append to it directly.
QList<ChatItem> &ChatStore::chat(const QString &id) { return chats[id]; }

// ---- loading ----

QCoro::Task<> ChatStore::load() {
    // The directories are created before anything is read, so later writes and the relay listing
    // find them.
    QDir().mkpath(chatsDir());
    QDir().mkpath(relayDir());
    _removeStaleTemporaryFiles();

    _read(directory + QStringLiteral("/contacts.json"), [this](const Json &array) {
        for (const Json &element : array) {
            try {
                Contact c = Contact::fromJson(element);
                const QString id = c.id;
                // Contacts whose id is not a peer id are dropped, and an element that fails to
                // parse is skipped instead of failing the file.
                if (isPeerId(id))
                    contacts.insert(id, std::move(c));
            } catch (const Error &) {
            }
        }
    });
    _read(directory + QStringLiteral("/groups.json"), [this](const Json &array) {
        for (const Json &element : array) {
            try {
                Group g = Group::parse(Envelope::fromJson(element));
                const QString id = g.id;
                // Elements that fail to parse are skipped one by one; the rest of the file still
                // loads.
                groups.insert(id, std::move(g));
            } catch (const Error &) {
            }
        }
    });
    _read(directory + QStringLiteral("/removed.json"), [this](const Json &array) {
        // Only elements that pass isPeerId are kept.
        for (const Json &element : array)
            if (isPeerId(element))
                removed.insert(toQString(element.get_ref<const std::string &>()));
    });

    QDirIterator relayFiles(relayDir(), {QStringLiteral("*.json")}, QDir::Files);
    while (relayFiles.hasNext()) {
        const QString file = relayFiles.next();
        // completeBaseName drops only the last suffix, so "<id>.json" gives the queue's id.
        const QString key = relayFiles.fileInfo().completeBaseName();
        QList<Json> queue;
        _read(file, [&](const Json &array) {
            for (const Json &element : array)
                if (element.is_object())
                    queue.append(element);
        });
        if (!queue.isEmpty() && isSafeId(key))
            relay[key] = std::move(queue);
    }

    // A conversation can exist as a snapshot, a journal or both, so both extensions are listed,
    // and each id is loaded once, in directory order.
    QStringList ids;
    QSet<QString> seen;
    QDirIterator chatFiles(chatsDir(), {QStringLiteral("*.json"), QStringLiteral("*.log")},
                           QDir::Files);
    while (chatFiles.hasNext()) {
        chatFiles.next();
        const QString id = chatFiles.fileInfo().completeBaseName();
        if (!seen.contains(id)) {
            seen.insert(id);
            ids.append(id);
        }
    }
    for (const QString &id : ids)
        if (isSafeId(id))
            _loadChat(id);
    co_return;
}

// Temporary files of atomic writes that a crash interrupted: each may be a
// whole copy of a history, and no write is under way while the store loads.
void ChatStore::_removeStaleTemporaryFiles() {
    // Matches only "<name>.<digits>.tmp", the form _writeAtomic gives its temporary files; other
    // .tmp files are left alone.
    static const QRegularExpression pattern(QStringLiteral("\\.[0-9]+\\.tmp$"));
    for (const QString &dir : {directory, chatsDir(), relayDir()}) {
        QDirIterator it(dir, {QStringLiteral("*.tmp")}, QDir::Files);
        while (it.hasNext()) {
            const QString file = it.next();
            if (pattern.match(file).hasMatch())
                QFile::remove(file);
        }
    }
}

// Returns usable for a missing file, where there is nothing to apply, or for a parsed array;
// failed means apply never ran. A read error after a successful open is logged, but the file is
// not moved.
ChatStore::ReadResult ChatStore::_read(const QString &file,
                                       const std::function<void(const Json &)> &apply) {
    QFile f(file);
    if (!f.exists())
        return ReadResult::usable;
    if (!f.open(QIODevice::ReadOnly)) {
        const QString error = f.errorString();
        AppLog::warn(QStringLiteral("Không đọc được ") + baseName(file) + QStringLiteral(": ") +
                     error);
        // Keep the unreadable original: the next write of this collection
        // would otherwise replace it for good.
        _quarantine(file, error);
        return ReadResult::failed;
    }
    const QByteArray text = f.readAll();
    if (f.error() != QFileDevice::NoError) {
        AppLog::warn(QStringLiteral("Không đọc được ") + baseName(file) + QStringLiteral(": ") +
                     f.errorString());
        return ReadResult::failed;
    }
    f.close();
    Json value;
    try {
        value = Json::parse(text.begin(), text.end());
    } catch (const Json::exception &e) {
        _quarantine(file, QString::fromUtf8(e.what()));
        return ReadResult::failed;
    }
    // Valid JSON of the wrong shape is quarantined like a parse error, since every caller expects
    // an array.
    if (!value.is_array()) {
        _quarantine(file, QStringLiteral("Expected a JSON array"));
        return ReadResult::failed;
    }
    apply(value);
    return ReadResult::usable;
}

void ChatStore::_quarantine(const QString &file, const QString &error) {
    const QString target = file + QStringLiteral(".corrupt-") + QString::number(clock().now());
    // The suffix is the clock's current value. If the rename fails, only a warning is logged and
    // the file keeps its name.
    if (::rename(QFile::encodeName(file).constData(), QFile::encodeName(target).constData()) == 0)
        AppLog::warn(QStringLiteral("Tệp ") + baseName(file) + QStringLiteral(" bị hỏng (") + error +
                     QStringLiteral("); đã giữ lại thành ") + baseName(target) + u'.');
    else
        AppLog::warn(QStringLiteral("Tệp ") + baseName(file) +
                     QStringLiteral(" bị hỏng và không chuyển đi được: ") + error);
}

// A system item stamped with the current time and marked delivered. Its id depends only on the
// conversation, so it is the same on every load.
ChatItem ChatStore::damagedNotice(const QString &id) const {
    ChatItem notice;
    notice.id = QStringLiteral("damaged-") + id;
    notice.peer = id;
    notice.out = false;
    notice.ts = clock().now();
    notice.status = MessageStatus::delivered;
    notice.system = true;
    notice.text = kDamagedText;
    return notice;
}

void ChatStore::_loadChat(const QString &id) {
    QList<ChatItem> list;
    const auto result = _read(chatsDir() + u'/' + id + QStringLiteral(".json"),
                              [&](const Json &array) {
                                  list.reserve(qsizetype(array.size()));
                                  for (const Json &element : array) {
                                      try {
                                          ChatItem item = ChatItem::fromJson(element);
                                          if (item.peer == id)
                                              item.peer = id; // one shared string
                                          list.append(std::move(item));
                                      } catch (const Error &) {
                                      }
                                  }
                              });
    // A failed snapshot read still replays the journal, so items appended since the last snapshot
    // survive next to the notice.
    const bool damaged = result == ReadResult::failed;
    if (damaged)
        list.append(damagedNotice(id));
    const int lines = _readJournal(id, list);
    // With no snapshot items and no journal items there is nothing to show, so no conversation is
    // created.
    if (list.isEmpty())
        return;
    chats[id] = std::move(list);
    _journalLines[id] = lines;
    // Marking the chat dirty writes a fresh snapshot of what survived, the notice included, and
    // that write also deletes the journal it was merged from.
    if (damaged)
        markChatDirty(id);
}

int ChatStore::_readJournal(const QString &id, QList<ChatItem> &list) {
    const QString path = chatsDir() + u'/' + id + QStringLiteral(".log");
    QFile f(path);
    if (!f.exists())
        return 0;
    // An unreadable journal is logged and ignored, not moved aside, and counts as zero lines.
    if (!f.open(QIODevice::ReadOnly)) {
        AppLog::warn(QStringLiteral("Không đọc được nhật ký ") + baseName(path) +
                     QStringLiteral(": ") + f.errorString());
        return 0;
    }
    const QByteArray text = f.readAll();
    if (f.error() != QFileDevice::NoError) {
        AppLog::warn(QStringLiteral("Không đọc được nhật ký ") + baseName(path) +
                     QStringLiteral(": ") + f.errorString());
        return 0;
    }
    // Positions by id, so that replaying a long journal onto a long history
    // does not scan the whole list for every line.
    QHash<QString, qsizetype> positions;
    positions.reserve(list.size());
    // Filled from the end, so for an id listed twice the earlier position is the one kept.
    for (qsizetype i = list.size() - 1; i >= 0; --i)
        positions.insert(list[i].id, i);
    int count = 0;
    for (QByteArrayView line : splitLines(text)) {
        if (line.isEmpty())
            continue;
        // Every nonblank line is counted, even one that fails to parse, so the count matches the
        // lines in the file that _flush weighs against kMaxJournalLines.
        ++count;
        try {
            // A line that is not JSON or not a valid item throws and is skipped by the catch
            // below; a line that is JSON but not an object is skipped too.
            const Json value = Json::parse(line.begin(), line.end());
            if (!value.is_object())
                continue;
            ChatItem item = ChatItem::fromJson(value);
            if (item.peer == id)
                item.peer = id; // share one string per conversation
            // A known id is an update: the new item replaces the old one and keeps its position.
            if (auto known = positions.constFind(item.id); known != positions.cend()) {
                list[*known] = std::move(item);
                continue;
            }
            // A new item goes after the last item whose ts is equal or earlier. Example: with
            // timestamps 10, 20, 30, a new item at 20 gives at = 2, after the existing 20, and
            // every stored position from 2 upward moves up by one.
            qsizetype at = list.size();
            while (at > 0 && list[at - 1].ts > item.ts)
                --at;
            if (at < list.size())
                for (auto it = positions.begin(); it != positions.end(); ++it)
                    if (*it >= at)
                        ++*it;
            positions.insert(item.id, at);
            list.insert(at, std::move(item));
        } catch (const std::exception &) {
        }
    }
    return count;
}

// ---- marks ----

void ChatStore::markItemDirty(const QString &conversationId, const ChatItem &item) {
    // Pending items are kept per conversation and by item id; _flush writes them to the journal
    // unless the chat is also marked dirty.
    _pendingItems[conversationId].insert(item.id, item);
    _schedule();
}

void ChatStore::markChatDirty(const QString &conversationId) {
    _dirtyChats.insert(conversationId);
    _schedule();
}

void ChatStore::markContactsDirty() {
    _contactsDirty = true;
    _schedule();
}

void ChatStore::markGroupsDirty() {
    _groupsDirty = true;
    _schedule();
}

void ChatStore::markRemovedDirty() {
    _removedDirty = true;
    _schedule();
}

void ChatStore::markRelayDirty(const QString &id) {
    _dirtyRelay.insert(id);
    _schedule();
}

// After close no new flush is timed; while the timer runs, further marks join the batch it will
// write.
void ChatStore::_schedule() {
    if (!_closed && !_flushTimer.isActive())
        _flushTimer.start();
}

// ---- writing ----

QCoro::Task<> ChatStore::flush() {
    return _writeChain.run([this]() -> QCoro::Task<> {
        _flush();
        co_return;
    });
}

bool ChatStore::_flush() {
    // Stopped first because this pass writes everything currently marked, and a pending timeout
    // would only repeat it.
    _flushTimer.stop();
    bool failed = false;

    auto writeWhole = [&](bool &dirty, const QString &name, auto build) {
        if (!dirty)
            return;
        // The flag is cleared before the write and set again on failure, so a failed collection is
        // rewritten whole on the retry.
        dirty = false;
        try {
            _writeAtomic(directory + u'/' + name, build());
        } catch (const std::exception &) {
            dirty = true;
            failed = true;
        }
    };
    writeWhole(_contactsDirty, QStringLiteral("contacts.json"), [this] {
        Json array = Json::array();
        for (const auto &[id, contact] : contacts)
            array.push_back(contact.toJson());
        return array;
    });
    writeWhole(_groupsDirty, QStringLiteral("groups.json"), [this] {
        Json array = Json::array();
        for (const auto &[id, group] : groups)
            array.push_back(group.toJson());
        return array;
    });
    writeWhole(_removedDirty, QStringLiteral("removed.json"), [this] {
        // Sorted so the file content does not depend on the set's iteration order.
        QStringList ids(removed.begin(), removed.end());
        ids.sort();
        Json array = Json::array();
        for (const QString &id : ids)
            array.push_back(toStd(id));
        return array;
    });

    // The ids are taken out of the set, and ids whose write fails go back in for the retry. An id
    // with no queue, or an empty one, has its file deleted instead.
    const QSet<QString> relayIds = std::exchange(_dirtyRelay, {});
    for (const QString &id : relayIds) {
        if (!isSafeId(id))
            continue;
        const QString path = relayDir() + u'/' + id + QStringLiteral(".json");
        try {
            auto it = relay.find(id);
            if (it != relay.end() && !it->second.isEmpty()) {
                Json array = Json::array();
                for (const Json &entry : it->second)
                    array.push_back(entry);
                _writeAtomic(path, array);
            } else {
                removeIfExists(path);
            }
        } catch (const std::exception &) {
            _dirtyRelay.insert(id);
            failed = true;
        }
    }

    const QSet<QString> chatIds = std::exchange(_dirtyChats, {});
    for (const QString &id : chatIds) {
        // A full snapshot already holds every item, so pending journal entries for the same chat
        // are dropped.
        _pendingItems.erase(id);
        if (!isSafeId(id))
            continue;
        if (!_writeSnapshot(id)) {
            _dirtyChats.insert(id);
            failed = true;
        }
    }

    QStringList pendingIds;
    for (const auto &[id, items] : _pendingItems)
        pendingIds.append(id);
    for (const QString &id : pendingIds) {
        // The ids are copied first because extract changes the map being walked; extracted items
        // are put back only on failure.
        auto node = _pendingItems.extract(id);
        if (node.empty() || !isSafeId(id))
            continue;
        OrderedMap<ChatItem> &items = node.mapped();
        // Items go to the journal while its line count plus the new items stays within
        // kMaxJournalLines; otherwise a snapshot replaces the journal and resets the count to
        // zero. Example: two lines short of the limit, three new items take the snapshot path.
        const bool ok = journalLines(id) + items.size() <= kMaxJournalLines
                            ? _appendJournal(id, items)
                            : _writeSnapshot(id);
        if (!ok) {
            // Failed items go back under their id; an entry already present there is kept over the
            // failed one.
            OrderedMap<ChatItem> &again = _pendingItems[id];
            for (auto &[itemId, item] : items)
                if (!again.contains(itemId))
                    again.insert(itemId, std::move(item));
            failed = true;
        }
    }

    _afterFlush(failed);
    return !failed;
}

// The snapshot is written before the journal is deleted. If the deletion fails, the journal stays
// and is later replayed onto a snapshot that already holds its items, and replay replaces those by
// id without duplicating them.
bool ChatStore::_writeSnapshot(const QString &id) {
    try {
        Json array = Json::array();
        for (const ChatItem &item : chat(id))
            array.push_back(item.toJson());
        _writeAtomic(chatsDir() + u'/' + id + QStringLiteral(".json"), array);
        removeIfExists(chatsDir() + u'/' + id + QStringLiteral(".log"));
        _journalLines[id] = 0;
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

bool ChatStore::_appendJournal(const QString &id, const OrderedMap<ChatItem> &items) {
    const QString path = chatsDir() + u'/' + id + QStringLiteral(".log");
    QByteArray text;
    for (const auto &[itemId, item] : items) {
        text += QByteArray::fromStdString(item.toJson().dump());
        text += '\n';
    }
    // O_APPEND puts every write at the end, and Fd closes the descriptor on every return.
    Fd fd{::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC,
                 0644)};
    if (fd.fd < 0)
        return false;
    // The size before appending is kept so that a failed append can be cut back to it.
    const off_t size = ::lseek(fd.fd, 0, SEEK_END);
    if (size < 0)
        return false;
    try {
        // A crash in the middle of an earlier append can leave a line without
        // its end; start on a fresh line so that the new items stay readable.
        if (size > 0) {
            char last = '\n';
            if (::pread(fd.fd, &last, 1, size - 1) == 1 && last != '\n' && last != '\r')
                text.prepend('\n');
        }
        writeAll(fd.fd, text, path);
        if (::fsync(fd.fd) != 0)
            throw IoException(QStringLiteral("Cannot write %1: %2").arg(baseName(path), systemError()));
    } catch (const std::exception &) {
        // Take back a partly written append (a full disk): the retry writes
        // the same items again, and the line count stays true.
        if (::ftruncate(fd.fd, size) == 0)
            ::fsync(fd.fd);
        return false;
    }
    // Counts items, not bytes; a prepended line break adds no item.
    _journalLines[id] = journalLines(id) + int(items.size());
    return true;
}

void ChatStore::_writeAtomic(const QString &file, const Json &value) {
    writeFileAtomic(file, QByteArray::fromStdString(value.dump()), false,
                    file + u'.' + QString::number(_tmpCounter++) + QStringLiteral(".tmp"));
}

void ChatStore::_afterFlush(bool failed) {
    if (!failed) {
        _failures = 0;
        _setStorageError(std::nullopt);
        return;
    }
    // A single failure only schedules a retry; the storage error appears from the second
    // consecutive failure and is cleared by the next success.
    ++_failures;
    if (_failures >= 2)
        _setStorageError(kStorageErrorText);
    // After close no retry is started; a retry that is already pending keeps its earlier delay.
    if (!_closed && !_retryTimer.isActive())
        _retryTimer.start(retryDelayMs(_failures));
}

void ChatStore::_setStorageError(const std::optional<QString> &text) {
    // Only a change notifies, so repeated failures log the error and call onChanged once.
    if (text == _storageError)
        return;
    _storageError = text;
    if (text)
        AppLog::warn(*text);
    if (onChanged)
        onChanged();
}

QCoro::Task<> ChatStore::deleteChat(QString conversationId) {
    return _writeChain.run([this, conversationId]() -> QCoro::Task<> {
        _deleteChatNow(conversationId);
        co_return;
    });
}

void ChatStore::_deleteChatNow(const QString &id) {
    // The in-memory state is cleared even for an unsafe id; only safe ids reach the file
    // deletions, which throw IoException on any failure other than a missing file.
    chats.erase(id);
    _dirtyChats.remove(id);
    _pendingItems.erase(id);
    _journalLines.erase(id);
    if (!isSafeId(id))
        return;
    removeIfExists(chatsDir() + u'/' + id + QStringLiteral(".json"));
    removeIfExists(chatsDir() + u'/' + id + QStringLiteral(".log"));
}

QCoro::Task<> ChatStore::close() {
    // Set first so that the mark methods and _afterFlush start no timers, which makes the final
    // flush the last write this store schedules.
    _closed = true;
    _flushTimer.stop();
    _retryTimer.stop();
    co_await flush();
}

QCoro::Task<AppSettings> ChatStore::loadSettings() { return AppSettings::load(settingsFile()); }

QCoro::Task<> ChatStore::saveSettings(const AppSettings &settings) {
    // The settings are copied when this is called, so changes the caller makes before the chained
    // save runs are not written.
    return _writeChain.run([copy = settings.copy(), file = settingsFile()]() -> QCoro::Task<> {
        co_await copy.save(file);
    });
}

} // namespace quorbel
