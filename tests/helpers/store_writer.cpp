// Writes through ChatStore the way a running node does, batch after batch,
// until it is killed. It reports on stdout what each flush is about to make
// durable and when that flush has finished, so that a test that kills it at a
// random moment knows exactly what a fresh load must find.
//
// Usage: store_writer <data directory> <seed>
//
// Every run loads the directory first and carries on from what it finds; the
// choices it makes are a function of the seed and of the loaded state.
//
// Output, one JSON object per line, each written with one write(2):
//   {"loaded": <items>}                   the store was loaded
//   {"begin": n, "set": [{"k": key, "v": value}, ...]}
//                                         flush n starts; value is the record's
//                                         state after it, null for "gone"
//   {"done": n, "rolled": r}              flush n finished; r full journals
//                                         were folded into a snapshot
// Keys: "i/<conversation>/<item id>" (ChatItem JSON), "c/<peer>" (Contact
// JSON), "g/<group id>" (signed record), "r/<peer>" (true while removed),
// "q/<id>" (relay queue array).

#include "clock.h"
#include "groups.h"
#include "identity.h"
#include "json_util.h"
#include "models.h"
#include "protocol.h"
#include "store.h"

#include <QCoreApplication>
#include <QCryptographicHash>

#include <cstdio>
#include <random>
#include <set>
#include <unistd.h>

using namespace quorbel;

namespace {

// Sample message texts of varied length, including multi-line and non-ASCII ones, so item JSON
// holds more than short ASCII strings.
const char *const kTexts[] = {
    "Chào anh, chiều nay họp lúc mấy giờ ạ?",
    "Em gửi lại bản báo cáo quý ba, anh xem giúp em phần chi phí nhé.",
    "Ok",
    "Dạ vâng ạ",
    "Cảm ơn chị nhiều!",
    "Mình đang ở phòng họp tầng 5, ai cần gì cứ nhắn nhé.",
    "Máy in ở tầng 3 lại hết mực rồi, bạn nào báo bên hành chính giúp với.",
    "Hợp đồng với đối tác Hà Nội đã ký xong, bản scan em để trong thư mục chung.",
    "Tối nay team đi ăn lẩu ở quán quen, 7 giờ tối nhé mọi người 🍲",
    "Anh ơi, khách hàng bên Đà Nẵng muốn dời lịch demo sang thứ Năm tuần sau. Em đã trả lời "
    "tạm là mình sẽ xác nhận lại trong hôm nay, anh kiểm tra lịch của đội kỹ thuật giúp em được "
    "không ạ? Nếu thứ Năm không được thì thứ Sáu buổi sáng cũng ổn.",
    "Nhớ cập nhật mật khẩu wifi mới: xem bảng tin ở quầy lễ tân.",
    "👍",
    "Đã nhận, cảm ơn bạn.",
    "Chị Lan nghỉ phép đến hết thứ Tư, việc gấp liên hệ anh Minh.",
    "Biên bản cuộc họp sáng nay:\n1. Chốt ngân sách quý IV\n2. Tuyển thêm hai lập trình viên\n"
    "3. Dời buổi đào tạo an toàn thông tin sang tháng sau",
    "Sếp duyệt rồi nhé, triển khai thôi!",
};

// Display names; the first three also name the identities built in the Writer constructor.
const char *const kNames[] = {"Nguyễn Văn An", "Trần Thị Bích", "Lê Hoàng Cường", "Phạm Thu Dung",
                              "Hoàng Đức Em",  "Vũ Ngọc Giang", "Đặng Minh Hải",  "Bùi Thị Hương"};

const char *const kFileNames[] = {"bao-cao-quy-3.xlsx", "hop-dong-ky.pdf", "anh-chup-man-hinh.png",
                                  "ke-hoach-2024.docx", "video-demo.mp4",  "ghi-am-cuoc-hop.m4a"};

const char *const kGroupNames[] = {"Phòng Kỹ thuật", "Ban Giám đốc", "Hội ăn trưa",
                                   "Dự án Sen Vàng"};

// Conversation indexes 0..9 are peers and 10..12 are groups.
constexpr int kPeers = 10;
constexpr int kGroups = 3;

// Loops until the whole line is out. A partial write advances the pointer and EINTR retries. Any
// other error ends the process at once with status 3 through _Exit, so no destructors or atexit
// handlers run.
void writeLine(const Json &value) {
    const std::string line = value.dump() + '\n';
    const char *p = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            std::_Exit(3);
        }
        p += n;
        left -= size_t(n);
    }
}

// Exits with status 2 through _Exit, so no destructors or atexit handlers run after the failure.
[[noreturn]] void die(const QString &why) {
    std::fprintf(stderr, "store_writer: %s\n", qPrintable(why));
    std::_Exit(2);
}

// Makes random changes to the store's in-memory collections and marks each change dirty in the
// store. It records each changed key in _touched so batch() can report the state the coming flush
// must make durable. Every random choice comes from _rng, seeded from the command line, so a seed
// and a loaded state fix the sequence.
class Writer {
public:
    // The three identities are built from inputs that depend only on i, never on the run seed.
    Writer(ChatStore &store, quint64 seed) : _store(store), _rng(seed) {
        for (int i = 0; i < 3; ++i)
            _identities.push_back(Identity::fromSeeds(QByteArray(32, char(0x41 + i)),
                                                      QByteArray(32, char(0x61 + i)),
                                                      QString::fromUtf8(kNames[i])));
        for (const Identity &identity : _identities)
            _peers.append(identity.id);
        // The other seven peers are the first 40 hex digits of SHA-256 of "peer-3" through
        // "peer-9". The number used is the list size at that moment.
        while (_peers.size() < kPeers)
            _peers.append(
                hexEncode(QCryptographicHash::hash("peer-" + QByteArray::number(_peers.size()),
                                                   QCryptographicHash::Sha256))
                    .left(40));
        // Group ids are UUID-shaped strings taken from SHA-256 of "group-0" to "group-2", so they
        // do not depend on the seed.
        for (int i = 0; i < kGroups; ++i)
            _groupIds.append(uuidFromBytes(QCryptographicHash::hash(
                "group-" + QByteArray::number(i), QCryptographicHash::Sha256)));

        // The clock resumes 1000 ms after the newest loaded timestamp, or after this floor when
        // nothing is loaded. Items appended in this run therefore sort after those already on
        // disk, unless made late on purpose.
        qint64 latest = 1'700'000'000'000;
        for (const auto &[id, list] : _store.chats)
            for (const ChatItem &item : list)
                latest = std::max(latest, item.ts);
        _clock.setNow(latest + 1000);
        // Installed as the global clock. _clock must outlive every use, and it does, because the
        // Writer never leaves run().
        setClock(&_clock);
    }

    // Batches are numbered from 1 in every process, so after each kill the "begin" and "done"
    // numbers start over.
    [[noreturn]] void run() {
        for (qint64 n = 1;; ++n)
            batch(n);
    }

private:
    // ---- random choices ----

    int below(int n) { return int(_rng() % quint64(n)); }
    // below(n) needs n > 0 and yields 0..n-1. For example, chance(30) is true when a draw from
    // 0..99 is below 30.
    bool chance(int percent) { return below(100) < percent; }
    QString pick(const char *const *list, int size) { return QString::fromUtf8(list[below(size)]); }
    // Takes the count from the array type, so pick(kNames) chooses among all eight names.
    template <size_t N> QString pick(const char *const (&list)[N]) { return pick(list, int(N)); }

    // Each byte is the low eight bits of one 64-bit draw.
    QByteArray randomBytes(int n) {
        QByteArray out(n, Qt::Uninitialized);
        for (char &c : out)
            c = char(_rng());
        return out;
    }

    // Sets byte 6's high nibble to 4 and byte 8's top bits to 10, the RFC 4122 version-4 and
    // variant fields. It then formats the first 16 bytes as 8-4-4-4-12 hex digits, so a 32-byte
    // hash is cut to its first half.
    static QString uuidFromBytes(QByteArray b) {
        b[6] = char((b[6] & 0x0f) | 0x40);
        b[8] = char((b[8] & 0x3f) | 0x80);
        const QString hex = hexEncode(b.left(16));
        return hex.left(8) + u'-' + hex.mid(8, 4) + u'-' + hex.mid(12, 4) + u'-' + hex.mid(16, 4) +
               u'-' + hex.mid(20, 12);
    }
    QString newId() { return uuidFromBytes(randomBytes(16)); }

    // Index 0 is the busy peer _peers[0]; indexes 10..12 give "g_" plus a group id.
    QString conversation(int index) const {
        return index < kPeers ? _peers[index] : QStringLiteral("g_") + _groupIds[index - kPeers];
    }

    // Conversations deleted in this batch take no more changes in it.
    std::optional<QString> pickConversation(bool mustHaveItems, bool busyToo = true) {
        // Gives up after 20 draws that all hit a conversation being deleted, or an empty one when
        // items are required; callers then skip the operation. Without busyToo only the uniform
        // draw over indexes 1..12 is used.
        for (int attempt = 0; attempt < 20; ++attempt) {
            // One busy conversation gets a large share, so that its journal fills up.
            const QString id = busyToo && chance(70)
                                   ? conversation(0)
                                   : conversation(1 + below(kPeers + kGroups - 1));
            if (_deleting.contains(id))
                continue;
            if (mustHaveItems && _store.chat(id).isEmpty())
                continue;
            return id;
        }
        return std::nullopt;
    }

    // ---- operations, each on the in-memory collections plus its mark ----

    void appendItem() {
        const auto conv = pickConversation(false);
        if (!conv)
            return;
        // Time moves forward 0..1999 ms per appended item.
        _clock.advance(below(2000));
        ChatItem item;
        item.id = newId();
        item.peer = *conv;
        item.ts = _clock.now();
        if (chance(10))
            item.ts -= below(120'000); // arrives late, lands among older items
        else if (chance(10) && _lastTs > 0)
            item.ts = _lastTs; // same millisecond as the previous one
        // _lastTs keeps even a late timestamp, so the next item may repeat it.
        _lastTs = item.ts;
        item.status = MessageStatus(below(4));
        if (chance(15)) {
            FileInfo f;
            f.name = pick(kFileNames);
            // File sizes range from 1000 to 50,000,999 bytes.
            f.size = 1000 + below(50'000'000);
            const FileState states[] = {FileState::pending, FileState::offered, FileState::done,
                                        FileState::declined, FileState::failed};
            f.state = states[below(5)];
            if (f.state == FileState::done) {
                f.sha = hexEncode(randomBytes(32));
                f.path = QStringLiteral("/home/nv/Tải xuống/Quorbel/") + f.name;
            }
            item.file = f;
        } else {
            item.text = pick(kTexts);
        }
        // In a group the author is one of the three identities, and the item is outgoing only when
        // that author is identity 0. The envelope is made for the group id without its "g_"
        // prefix, and file items pass an empty text.
        if (isGroupConversation(*conv)) {
            const Identity &author = _identities[size_t(below(3))];
            item.out = author.id == _identities[0].id;
            item.author = author.id;
            item.env = GroupMessage::createSync(author, conv->mid(2), item.id,
                                                item.text.value_or(QString()))
                           .env;
        } else {
            item.out = chance(50);
        }
        QList<ChatItem> &list = _store.chat(*conv);
        // Walks back past items with a later timestamp, so the list stays ordered by ts and an
        // equal ts lands after the existing ones. For example, with ts [10, 20, 20, 30] a new 20
        // goes in at index 3.
        qsizetype at = list.size();
        while (at > 0 && list[at - 1].ts > item.ts)
            --at;
        list.insert(at, item);
        // Only this item is marked, not the whole chat, and it is touched so the batch reports its
        // JSON.
        _store.markItemDirty(*conv, item);
        touchItem(*conv, item.id);
    }

    void changeItem() {
        const auto conv = pickConversation(true);
        if (!conv)
            return;
        QList<ChatItem> &list = _store.chat(*conv);
        // Recent items change most often.
        const qsizetype at =
            chance(70) ? list.size() - 1 - below(int(std::min<qsizetype>(list.size(), 20)))
                       : below(int(list.size()));
        ChatItem &item = list[at];
        // Recall clears text and file, and happens at most once per item.
        if (chance(15) && !item.recalled) {
            item.recalled = true;
            item.text.reset();
            item.file.reset();
        } else if (item.file && chance(50)) {
            item.file->state =
                item.file->state == FileState::done ? FileState::failed : FileState::done;
        } else {
            // Adds 1..3 modulo 4, so the status always changes; from 3 it becomes 0, 1 or 2.
            item.status = MessageStatus((int(item.status) + 1 + below(3)) % 4);
        }
        _store.markItemDirty(*conv, item);
        touchItem(*conv, item.id);
    }

    void removeItems() {
        // Never the busy conversation: a removal rewrites its snapshot and
        // empties its journal, and that one's journal is meant to fill up.
        const auto conv = pickConversation(true, false);
        if (!conv)
            return;
        QList<ChatItem> &list = _store.chat(*conv);
        // Removes one to three items at random positions and stops early if the list empties. Each
        // item is touched before removeAt while its id is still reachable.
        for (int n = 1 + below(3); n > 0 && !list.isEmpty(); --n) {
            const qsizetype at = below(int(list.size()));
            touchItem(*conv, list[at].id);
            list.removeAt(at);
        }
        _store.markChatDirty(*conv);
        // Listed in _snapshotted, so its journal dropping to zero lines is not counted as a roll.
        _snapshotted.insert(*conv);
    }

    void deleteConversation() {
        // Never the busy one, so that its journal keeps growing.
        const QString id = conversation(1 + below(kPeers - 1));
        if (_deleting.contains(id))
            return;
        // Every item is touched so the report lists each one. current() answers null for all items
        // of a conversation in _deleting.
        for (const ChatItem &item : _store.chat(id))
            touchItem(id, item.id);
        // The chat is only dropped later in batch(), through deleteChat() before the flush; until
        // then its items stay in memory.
        _deleting.insert(id);
        _snapshotted.insert(id);
        // What the node does around it: the peer goes to `removed`, its contact
        // and relay queue go away.
        _store.removed.insert(id);
        _store.markRemovedDirty();
        _touched.insert("r/" + toStd(id));
        _store.contacts.remove(id);
        _store.markContactsDirty();
        _touched.insert("c/" + toStd(id));
        // Erasing and marking the queue makes the flush record it as gone.
        _store.relay.erase(id);
        _store.markRelayDirty(id);
        _touched.insert("q/" + toStd(id));
    }

    void changeContact() {
        const QString id = _peers[below(kPeers)];
        // A removal still marks contacts dirty, so the contact's absence is written too.
        if (chance(10)) {
            _store.contacts.remove(id);
        } else {
            Contact c;
            if (const Contact *known = _store.contacts.find(id))
                c = *known;
            c.id = id;
            if (c.name.isEmpty() || chance(20))
                c.name = pick(kNames);
            c.lastSeen = _clock.now();
            // A mailbox key is made once and then renewed 10% of the time.
            if (!c.mailboxKey || chance(10))
                c.mailboxKey = toQString(base64Encode(randomBytes(32)));
            if (chance(30))
                c.avatarHash = hexEncode(randomBytes(8));
            c.nameVerified = chance(70);
            _store.contacts.insert(id, c);
        }
        _store.markContactsDirty();
        _touched.insert("c/" + toStd(id));
    }

    void changeGroup() {
        const QString gid = _groupIds[below(kGroups)];
        if (chance(10)) {
            _store.groups.remove(gid);
        } else {
            // held is read before the insert below replaces it.
            const Group *held = _store.groups.find(gid);
            GroupMembers members;
            for (const Identity &identity : _identities)
                members.insert(identity.id, identity.name);
            // The three identities are always members; each of peers 3..9 joins with a 40% chance.
            for (int i = 3; i < kPeers; ++i)
                if (chance(40))
                    members.insert(_peers[i], pick(kNames));
            const Identity &by = _identities[size_t(below(2))];
            // Versions climb by one per change and stop at kMaxGroupVersion. A group removed
            // earlier starts again at 1.
            const qint64 version = held ? std::min(held->version + 1, kMaxGroupVersion) : 1;
            _clock.advance(1);
            _store.groups.insert(gid, Group::createSync(by, _identities[0].id, gid, members,
                                                        pick(kGroupNames), version));
        }
        _store.markGroupsDirty();
        _touched.insert("g/" + toStd(gid));
    }

    void changeRemoved() {
        const QString id = _peers[below(kPeers)];
        // Toggles membership, so the reported value alternates between true and null.
        if (_store.removed.contains(id))
            _store.removed.remove(id);
        else
            _store.removed.insert(id);
        _store.markRemovedDirty();
        _touched.insert("r/" + toStd(id));
    }

    void changeRelay() {
        const QString id = _peers[below(kPeers)];
        // operator[] creates an empty queue for an unknown peer. If the queue is still empty
        // afterwards it is erased below, so no empty queue stays in the map.
        QList<Json> &queue = _store.relay[id];
        const int roll = below(10);
        // Rolls 0..5, or any roll on an empty queue, append an entry, so removeFirst() never sees
        // an empty list. Rolls 6..8 drop the oldest entry and 9 clears the queue.
        if (roll < 6 || queue.isEmpty()) {
            Json entry = Json::object();
            entry["id"] = toStd(newId());
            entry["to"] = toStd(id);
            entry["ts"] = _clock.now();
            // Sealed payloads are 40..239 random bytes.
            entry["sealed"] = base64Encode(randomBytes(40 + below(200)));
            queue.append(std::move(entry));
        } else if (roll < 9) {
            queue.removeFirst();
        } else {
            queue.clear();
        }
        if (queue.isEmpty())
            _store.relay.erase(id);
        _store.markRelayDirty(id);
        _touched.insert("q/" + toStd(id));
    }

    // ---- one batch: changes, the report, the flush, the confirmation ----

    void touchItem(const QString &conv, const QString &id) {
        // Keys live in an ordered set, so a key touched many times is reported once and the "set"
        // array comes out sorted.
        _touched.insert("i/" + toStd(conv) + '/' + toStd(id));
    }

    // The state that `key` has in memory now (null: gone), which is what the
    // coming flush must make durable.
    Json current(const std::string &key) {
        // section() splits "i/<conv>/<item>" into kind, conversation and item id; the other kinds
        // have two parts.
        const QString k = toQString(key);
        const QString kind = k.section(u'/', 0, 0);
        const QString id = k.section(u'/', 1, 1);
        if (kind == u"i") {
            // Items of a conversation being deleted report null although they are still in memory
            // until deleteChat() runs.
            if (_deleting.contains(id))
                return nullptr;
            const QString itemId = k.section(u'/', 2, 2);
            for (const ChatItem &item : _store.chat(id))
                if (item.id == itemId)
                    return item.toJson();
            return nullptr;
        }
        if (kind == u"c") {
            const Contact *c = _store.contacts.find(id);
            return c ? c->toJson() : Json(nullptr);
        }
        if (kind == u"g") {
            const Group *g = _store.groups.find(id);
            return g ? g->toJson() : Json(nullptr);
        }
        if (kind == u"r")
            return _store.removed.contains(id) ? Json(true) : Json(nullptr);
        // Every other kind is "q". A missing or empty queue reports null, matching the erase in
        // changeRelay().
        auto it = _store.relay.find(id);
        if (it == _store.relay.end() || it->second.isEmpty())
            return nullptr;
        Json array = Json::array();
        for (const Json &entry : it->second)
            array.push_back(entry);
        return array;
    }

    // The "begin" line goes out before any deletion or flush, and "done" only after a flush with
    // no failures. A kill between them leaves that batch unconfirmed, while its target state is
    // already on record.
    void batch(qint64 n) {
        _touched.clear();
        _deleting.clear();
        _snapshotted.clear();
        // Usually 1..8 operations; 40% of batches draw 1..150 instead.
        const int ops = 1 + (chance(40) ? below(150) : below(8));
        for (int i = 0; i < ops; ++i) {
            // Shares per thousand: 600 append, 200 change an item, 30 remove items, 5 delete a
            // conversation, 65 contact, 30 group, 20 removed list, 50 relay.
            const int roll = below(1000);
            if (roll < 600)
                appendItem();
            else if (roll < 800)
                changeItem();
            else if (roll < 830)
                removeItems();
            else if (roll < 835)
                deleteConversation();
            else if (roll < 900)
                changeContact();
            else if (roll < 930)
                changeGroup();
            else if (roll < 950)
                changeRemoved();
            else
                changeRelay();
        }

        Json set = Json::array();
        for (const std::string &key : _touched)
            set.push_back(Json{{"k", key}, {"v", current(key)}});
        // Journal lengths are taken before the flush, so afterwards the code can tell which
        // journals the flush emptied.
        std::map<QString, int> journalBefore;
        for (int i = 0; i < kPeers + kGroups; ++i)
            journalBefore[conversation(i)] = _store.journalLines(conversation(i));
        writeLine(Json{{"begin", n}, {"set", std::move(set)}});

        // Deletions run before the flush that confirms the batch.
        for (const QString &id : _deleting)
            QCoro::waitFor(_store.deleteChat(id));
        QCoro::waitFor(_store.flush());
        // A write failure stops the process before the "done" line, so that batch is never
        // confirmed.
        if (_store.failures() != 0)
            die(QStringLiteral("flush %1 failed").arg(n));

        // A conversation counts as rolled when its journal had lines before and has none after the
        // flush, and this batch neither removed items from it nor deleted it.
        int rolled = 0;
        for (const auto &[id, before] : journalBefore)
            if (before > 0 && _store.journalLines(id) == 0 && !_snapshotted.contains(id))
                ++rolled;
        writeLine(Json{{"done", n}, {"rolled", rolled}});
    }

    ChatStore &_store;
    std::mt19937_64 _rng;
    ManualClock _clock;
    // Timestamp of the previously appended item, 0 before the first.
    qint64 _lastTs = 0;
    std::vector<Identity> _identities;
    QStringList _peers;
    QStringList _groupIds;
    // _touched, _deleting and _snapshotted hold only the current batch; batch() clears them first.
    std::set<std::string> _touched;
    QSet<QString> _deleting;
    QSet<QString> _snapshotted;
};

} // namespace

// Exits with status 2 on bad usage or a bad seed; otherwise it runs until killed or until a write
// fails.
int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3)
        die(QStringLiteral("usage: store_writer <data directory> <seed>"));
    bool ok = false;
    // The seed must parse as an unsigned 64-bit number.
    const quint64 seed = QByteArray(argv[2]).toULongLong(&ok);
    if (!ok)
        die(QStringLiteral("bad seed"));

    ChatStore store(QString::fromLocal8Bit(argv[1]));
    // Loading first lets this run carry on from whatever a killed predecessor made durable.
    QCoro::waitFor(store.load());
    qint64 items = 0;
    for (const auto &[id, list] : store.chats)
        items += list.size();
    // The total item count over all loaded conversations.
    writeLine(Json{{"loaded", items}});

    // run() never returns; the process ends by a signal or by one of the _Exit calls.
    Writer(store, seed).run();
}
