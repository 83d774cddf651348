// Group records and group messages from the network: parsing, verification
// and the version rule.
//
// The first input byte picks a mode:
//   0: the rest is body, sig and pub separated by NUL bytes, as received;
//   1: the rest is a body, signed with a fixed key so that verification gets
//      past the signature and checks the body's signer fields;
//   2: the rest drives the creation of two versions of a group and a message
//      (names, texts, members, versions), which must round-trip and obey
//      the version rule's invariants.

#include "clock.h"
#include "errors.h"
#include "groups.h"
#include "identity.h"
#include "json_util.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace quorbel;

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

const Identity &signer(int i) {
    static const Identity ids[3] = {
        Identity::fromSeeds(QByteArray(32, '\x01'), QByteArray(32, '\x11'), "A"),
        Identity::fromSeeds(QByteArray(32, '\x02'), QByteArray(32, '\x12'), "B"),
        Identity::fromSeeds(QByteArray(32, '\x03'), QByteArray(32, '\x13'), "C"),
    };
    return ids[i % 3];
}

// Everything that reads outside input: it may refuse the input only with a
// FormatException, and verification never throws.
void exercise(const Envelope &env) {
    std::optional<Group> group;
    try {
        group = Group::parse(env);
    } catch (const FormatException &) {
    }
    try {
        GroupMessage::_parse(env);
    } catch (const FormatException &) {
    }
    const std::optional<Group> verified = Group::verifySync(env);
    GroupMessage::verifySync(env);
    if (verified) {
        check(group && *group == *verified);
        check(idFromPublicKey(base64Decode(env.pub)) == verified->by);
        check(!Group::canApply(verified, *verified, signer(0).id));
        check(verified->members.size() <= kMaxGroupMembers);
        check(verified->version >= 1 && verified->version <= kMaxGroupVersion);
        check(!verified->name.isEmpty() && verified->name.size() <= 60);
        Group::canApply(std::nullopt, *verified, signer(0).id);
    }
}

QByteArray signedBytes(const char *tag, const QString &body) {
    return QByteArray(tag) + body.toUtf8();
}

void signedBody(const QByteArray &data) {
    const QString body = QString::fromUtf8(data);
    const QString pub = toQString(base64Encode(signer(0).publicKey));
    for (const char *tag : {"quorbel-group-v1\n", "quorbel-gmsg-v1\n"}) {
        const QString sig = toQString(base64Encode(signer(0).sign(signedBytes(tag, body))));
        exercise(Envelope{body, sig, pub});
    }
}

void received(const QByteArray &data) {
    const QList<QByteArray> parts = data.split('\0');
    Envelope env;
    env.body = QString::fromUtf8(parts.value(0));
    env.sig = QString::fromUtf8(parts.value(1));
    env.pub = QString::fromUtf8(parts.value(2));
    exercise(env);
}

QString pickId(FuzzedDataProvider &in) {
    const int k = in.ConsumeIntegralInRange(0, 4);
    if (k < 3)
        return signer(k).id;
    if (k == 3)
        return idFromPublicKey(QByteArray(1, char(in.ConsumeIntegral<uint8_t>())));
    return QString::fromStdString(in.ConsumeRandomLengthString(48));
}

GroupMembers pickMembers(FuzzedDataProvider &in) {
    GroupMembers members;
    const int n = in.ConsumeIntegralInRange(0, 6);
    for (int i = 0; i < n; ++i)
        members.insert(pickId(in), QString::fromStdString(in.ConsumeRandomLengthString(80)));
    return members;
}

void created(const QByteArray &data) {
    FuzzedDataProvider in(reinterpret_cast<const uint8_t *>(data.constData()),
                          std::size_t(data.size()));
    const QString gid = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
    const QString creator = signer(0).id;
    std::optional<Group> versions[2];
    for (auto &version : versions) {
        const Identity &by = signer(in.ConsumeIntegralInRange(0, 2));
        const QString name = QString::fromStdString(in.ConsumeRandomLengthString(100));
        const qint64 number = in.ConsumeIntegralInRange<qint64>(-1, 40);
        try {
            version = Group::createSync(by, creator, gid, pickMembers(in), name, number);
        } catch (const FormatException &) {
            continue;
        }
        check(Group::verifySync(version->env) == version);
    }
    if (versions[0] && versions[1]) {
        const Group &held = *versions[0];
        const Group &next = *versions[1];
        if (Group::canApply(held, next, signer(0).id)) {
            check(next.version >= held.version && next.version <= held.version + 16);
            check(held.hasMember(next.by));
            // Of two different records with one number only one may win.
            if (next.version == held.version)
                check(!Group::canApply(next, held, signer(0).id));
        }
    }

    const QString text = QString::fromStdString(in.ConsumeRandomLengthString(9000));
    std::optional<QString> recall;
    if (in.ConsumeBool())
        recall = QString::fromStdString(in.ConsumeRandomLengthString(40));
    try {
        const GroupMessage m = GroupMessage::createSync(signer(1), gid, gid, text, {}, recall);
        check(GroupMessage::verifySync(m.env) == m);
        check(m.text.size() <= kMaxGroupMessageText);
    } catch (const FormatException &) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static ManualClock fixedClock;
    setClock(&fixedClock);
    if (size == 0)
        return 0;
    const QByteArray rest(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    switch (data[0] % 3) {
    case 0:
        received(rest);
        break;
    case 1:
        signedBody(rest);
        break;
    default:
        created(rest);
        break;
    }
    return 0;
}
