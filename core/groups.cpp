/*
 * Signed records for groups and for group messages. Each body is encoded as JSON once, and those
 * exact bytes are both signed, after a per-kind tag, and stored in the Envelope with the Base64
 * signature and public key. The create functions build a body, sign it and parse their own result,
 * so the creator gets exactly what a receiver would get. The verify functions parse first and then
 * check that the embedded key matches the signer the body names and that the signature holds.
 * canApply decides whether a verified group version may replace the one held.
 */
#include "groups.h"

#include "clock.h"
#include "crypto.h"
#include "errors.h"
#include "protocol.h"

#include <algorithm>
#include <limits>

namespace quorbel {

namespace {

// Each record kind signs under its own tag, so a signature over one kind can
// never be replayed as the other.
constexpr QByteArrayView kGroupTag = "quorbel-group-v1\n";
constexpr QByteArrayView kMessageTag = "quorbel-gmsg-v1\n";

// Timestamps outside ±8.64e15 ms cannot be shown or stored as a time.
constexpr qint64 kMaxTime = 8640000000000000LL;

// Returns a pointer into `object`, or null when the key is absent.
const Json *field(const Json &object, const char *key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A JSON integer that fits in 64 signed bits; 1.0, "1" and true are not integers.
std::optional<qint64> integerOf(const Json *value) {
    // An unsigned value above the signed maximum, such as 2^63, is rejected rather than wrapped.
    if (!value || !value->is_number_integer())
        return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        if (u > std::uint64_t(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(u);
    }
    return value->get<qint64>();
}

std::optional<QString> stringOf(const Json *value) {
    if (!value || !value->is_string())
        return std::nullopt;
    return toQString(value->get_ref<const std::string &>());
}

bool isPeerIdField(const Json &object, const char *key) {
    const Json *v = field(object, key);
    return v && isPeerId(*v);
}

bool isUuidField(const Json &object, const char *key) {
    const Json *v = field(object, key);
    return v && isUuid(*v);
}

// The body as a JSON object; anything else is `error`.
Json bodyObject(const Envelope &env, const QString &error) {
    try {
        return decodeJson(env.body.toUtf8());
    } catch (const FormatException &) {
        throw FormatException(error);
    }
}

// Built from the stored body text, so verification covers the exact bytes received, not a
// re-encoding.
QByteArray signedBytes(QByteArrayView tag, const QString &body) {
    QByteArray bytes = tag.toByteArray();
    bytes.append(body.toUtf8());
    return bytes;
}

Envelope sign(const Identity &identity, QByteArrayView tag, const Json &body) {
    const QByteArray bytes = encodeJson(body);
    // The same bytes that are signed become the stored body, so signedBytes reproduces them
    // exactly.
    const QByteArray sig = identity.sign(tag.toByteArray() + bytes);
    return Envelope{QString::fromUtf8(bytes), toQString(base64Encode(sig)),
                    toQString(base64Encode(identity.publicKey))};
}

// `pub` is the key of `signerId` and `sig` holds over tag + body as stored.
// Throws FormatException for bad Base64.
bool signedBy(const Envelope &env, const QString &signerId, QByteArrayView tag) {
    // base64Decode throws FormatException on bad input; the verifySync functions turn it into a
    // rejection.
    const QByteArray pub = base64Decode(env.pub);
    // The key must be the right size and must hash to the signer id named in the body, so a valid
    // signature under any other key still fails.
    if (pub.size() != crypto::kKeySize || idFromPublicKey(pub) != signerId)
        return false;
    const QByteArray sig = base64Decode(env.sig);
    if (sig.size() != crypto::kSignatureSize)
        return false;
    return Identity::verify(signedBytes(tag, env.body), sig, pub);
}

QString cleanGroupName(const Json *value) {
    QString name = value ? cleanDisplayName(*value) : QString();
    // A missing name, or one that cleans down to empty, falls back to a fixed default name.
    return name.isEmpty() ? QStringLiteral("Nhóm") : name;
}

} // namespace

// With duplicate ids, the later name wins and the first position is kept.
GroupMembers::GroupMembers(std::initializer_list<Entry> entries) {
    for (const auto &[id, name] : entries)
        insert(id, name);
}

// _index maps each id to its position in _entries. Re-inserting an id changes only its name, so
// the order of first insertion is preserved.
void GroupMembers::insert(const QString &id, const QString &name) {
    auto it = _index.constFind(id);
    if (it != _index.constEnd()) {
        _entries[std::size_t(*it)].second = name;
        return;
    }
    _index.insert(id, qsizetype(_entries.size()));
    _entries.emplace_back(id, name);
}

std::optional<QString> GroupMembers::nameOf(const QString &id) const {
    auto it = _index.constFind(id);
    if (it == _index.constEnd())
        return std::nullopt;
    return _entries[std::size_t(*it)].second;
}

// The ids come back in first-insertion order.
QStringList GroupMembers::ids() const {
    QStringList out;
    out.reserve(size());
    for (const auto &entry : _entries)
        out.append(entry.first);
    return out;
}

// ---- Group ----

QCoro::Task<Group> Group::create(Identity identity, QString creator, QString id,
                                 GroupMembers members, QString name, qint64 version) {
    co_return createSync(identity, creator, id, members, name, version);
}

Group Group::createSync(const Identity &identity, const QString &creator, const QString &id,
                        const GroupMembers &members, const QString &name, qint64 version) {
    std::vector<GroupMembers::Entry> sorted(members.begin(), members.end());
    // Sorting members by id makes the signed body independent of insertion order.
    std::sort(sorted.begin(), sorted.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    Json list = Json::array();
    for (const auto &[memberId, memberName] : sorted) {
        Json m = Json::object();
        m["id"] = toStd(memberId);
        m["name"] = toStd(memberName);
        list.push_back(std::move(m));
    }
    Json body = Json::object();
    body["id"] = toStd(id);
    body["name"] = toStd(name);
    body["creator"] = toStd(creator);
    body["members"] = std::move(list);
    body["version"] = version;
    body["by"] = toStd(identity.id);
    body["ts"] = clock().now();
    // Nothing above is checked. Parsing the signed result applies all the rules, so an invalid id
    // or version throws FormatException here.
    return parse(sign(identity, kGroupTag, body));
}

Group Group::parse(const Envelope &env) {
    const QString malformed = QStringLiteral("Malformed group");
    const Json j = bodyObject(env, malformed);

    const Json *members = field(j, "members");
    // The timestamp must be an integer but is neither range-checked nor stored.
    if (!isUuidField(j, "id") || !isPeerIdField(j, "creator") || !isPeerIdField(j, "by") ||
        !members || !members->is_array() || members->size() > std::size_t(kMaxGroupMembers) ||
        !integerOf(field(j, "ts")))
        throw FormatException(malformed);

    const std::optional<qint64> version = integerOf(field(j, "version"));
    // The version must be between 1 and kMaxGroupVersion inclusive.
    if (!version || *version < 1 || *version > kMaxGroupVersion)
        throw FormatException(QStringLiteral("Bad group version"));

    Group g;
    for (const Json &m : *members) {
        if (!m.is_object() || !isPeerIdField(m, "id"))
            throw FormatException(QStringLiteral("Bad group member"));
        const Json *name = field(m, "name");
        // The dereference relies on isPeerIdField having accepted the value. A duplicate member id
        // collapses into one entry with the later name; a missing name becomes empty.
        g.members.insert(*stringOf(field(m, "id")), name ? cleanDisplayName(*name) : QString());
    }
    g.id = *stringOf(field(j, "id"));
    g.name = cleanGroupName(field(j, "name"));
    g.creator = *stringOf(field(j, "creator"));
    g.version = *version;
    g.by = *stringOf(field(j, "by"));
    g.env = env;
    return g;
}

QCoro::Task<std::optional<Group>> Group::verify(Envelope env) {
    co_return verifySync(env);
}

std::optional<Group> Group::verifySync(const Envelope &env) {
    try {
        // Parsing comes first because the signer to check against, `by`, is taken from the body.
        Group g = parse(env);
        if (!signedBy(env, g.by, kGroupTag))
            return std::nullopt;
        return g;
    } catch (const FormatException &) {
        return std::nullopt;
    }
}

bool Group::canApply(const std::optional<Group> &current, const Group &incoming,
                     const QString &selfId) {
    // A first version is accepted only if it lists this node and its own signer.
    if (!current)
        return incoming.hasMember(selfId) && incoming.hasMember(incoming.by);
    const Group &held = *current;
    // Later versions must keep the group id and creator. Their version may stay the same or rise
    // by at most kMaxGroupVersionStep.
    if (incoming.id != held.id || incoming.creator != held.creator)
        return false;
    if (incoming.version < held.version || incoming.version > held.version + kMaxGroupVersionStep)
        return false;
    if (incoming.version == held.version) {
        // The same signature at the same version means a copy of the held record.
        if (incoming.env.sig == held.env.sig)
            return false;
        // Two versions made concurrently: every node settles on the higher signer.
        if (!(incoming.by > held.by))
            return false;
    }
    // The signer must be a member of the held version, not merely of the incoming one.
    if (!held.hasMember(incoming.by))
        return false;
    if (incoming.by == held.creator)
        return true;
    // Anyone else may only remove itself.
    for (const auto &[memberId, memberName] : held.members) {
        Q_UNUSED(memberName);
        // For a signer other than the creator, every held member except the signer must still be
        // present in the incoming version.
        if (!incoming.hasMember(memberId) && memberId != incoming.by)
            return false;
    }
    return true;
}

// ---- GroupMessage ----

QCoro::Task<GroupMessage> GroupMessage::create(Identity identity, QString gid, QString id,
                                               QString text, std::optional<Json> file,
                                               std::optional<QString> recall) {
    co_return createSync(identity, gid, id, text, file, recall);
}

GroupMessage GroupMessage::createSync(const Identity &identity, const QString &gid,
                                      const QString &id, const QString &text,
                                      const std::optional<Json> &file,
                                      const std::optional<QString> &recall) {
    Json body = Json::object();
    body["gid"] = toStd(gid);
    body["id"] = toStd(id);
    body["author"] = toStd(identity.id);
    body["ts"] = clock().now();
    body["text"] = toStd(text);
    // The optional fields are left out of the body entirely when absent.
    if (file)
        body["file"] = *file;
    if (recall)
        body["recall"] = toStd(*recall);
    // Parsing the signed result applies the same limits a receiver would, such as the text length.
    return _parse(sign(identity, kMessageTag, body));
}

GroupMessage GroupMessage::_parse(const Envelope &env) {
    const QString malformed = QStringLiteral("Malformed group message");
    const Json j = bodyObject(env, malformed);

    const std::optional<qint64> ts = integerOf(field(j, "ts"));
    const std::optional<QString> text = stringOf(field(j, "text"));
    // The timestamp must be within ±kMaxTime, and the text must be at most kMaxGroupMessageText
    // QString units.
    if (!isUuidField(j, "gid") || !isUuidField(j, "id") || !isPeerIdField(j, "author") || !ts ||
        *ts < -kMaxTime || *ts > kMaxTime || !text || text->size() > kMaxGroupMessageText)
        throw FormatException(malformed);

    GroupMessage m;
    const Json *recall = field(j, "recall");
    // A JSON null counts as absent; any other recall value must be a UUID.
    if (recall && !recall->is_null()) {
        if (!isUuid(*recall))
            throw FormatException(QStringLiteral("Malformed recall"));
        m.recall = *stringOf(recall);
    }
    const Json *file = field(j, "file");
    // `file` must be an object when present; its contents are not checked here.
    if (file && !file->is_null()) {
        if (!file->is_object())
            throw FormatException(malformed);
        m.file = *file;
    }
    m.gid = *stringOf(field(j, "gid"));
    m.id = *stringOf(field(j, "id"));
    m.author = *stringOf(field(j, "author"));
    m.ts = *ts;
    m.text = *text;
    m.env = env;
    return m;
}

QCoro::Task<std::optional<GroupMessage>> GroupMessage::verify(Envelope env) {
    co_return verifySync(env);
}

std::optional<GroupMessage> GroupMessage::verifySync(const Envelope &env) {
    try {
        // The author comes from the body, and the embedded key must derive to that author's id.
        GroupMessage m = _parse(env);
        if (!signedBy(env, m.author, kMessageTag))
            return std::nullopt;
        return m;
    } catch (const FormatException &) {
        return std::nullopt;
    }
}

} // namespace quorbel
