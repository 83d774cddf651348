/*
 * Tests the signed group record and the signed group message, from exact body text through
 * parsing, verifying and deciding whether an incoming record may replace the one held. A manual
 * clock fixed at kNow is installed before three identities are generated, so every created record
 * carries a known timestamp. Helpers build a valid body as JSON and change one field, so each data
 * row differs from a valid record in exactly one way. signRaw signs any body text with a chosen
 * tag in front, which lets the tests show that verification checks the body itself and not only
 * the signature. canApply and the convergence test then fix the rules for versions, ties and
 * membership changes.
 */
#include "clock.h"
#include "errors.h"
#include "groups.h"
#include "identity.h"
#include "protocol.h"
#include "test_util.h"

#include <QtTest>

#include <algorithm>

using namespace quorbel;

// Needed so Group can be a QTest data column in canApply_data.
Q_DECLARE_METATYPE(quorbel::Group)

namespace {

// The ids are in lower case; the data rows show that the upper-case forms are rejected.
const QString kGid = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
const QString kOtherGid = QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f90ae7");
const QString kMsgId = QStringLiteral("1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed");
const QString kRecallId = QStringLiteral("6ec0bd7f-11c0-43da-975e-2a8ad9ebae0b");
// Set as the manual clock's time, so records created with no clock change carry this ts.
constexpr qint64 kNow = 1'700'000'000'000;

// A distinct, well-formed peer id for filler members.
QString fillerId(int i) {
    // Gives a distinct id for each i without generating keys; these members cannot sign anything.
    return idFromPublicKey(QByteArray::number(i));
}

QByteArray dump(const Json &j) {
    return QByteArray::fromStdString(j.dump());
}

// An envelope with no signature or key, for tests that only parse the body.
Envelope unsignedEnvelope(const QString &body) {
    return Envelope{body, QString(), QString()};
}

// Signs arbitrary body text the way records are signed, with `tag` in front.
Envelope signRaw(const Identity &signer, const QByteArray &tag, const QString &body) {
    // Signs tag + UTF-8 body and base64-encodes signature and key, so any body text, even a
    // malformed one, can carry a correct signature.
    return Envelope{body, toQString(base64Encode(signer.sign(tag + body.toUtf8()))),
                    toQString(base64Encode(signer.publicKey))};
}

// The two tags differ, so a signature made for one kind of record must not verify as the other
// kind.
const QByteArray kGroupTag = "quorbel-group-v1\n";
const QByteArray kMessageTag = "quorbel-gmsg-v1\n";

} // namespace

class TestGroups : public QObject {
    Q_OBJECT

    ManualClock _clock{kNow};
    // Empty until initTestCase(), which generates the identities after the clock is installed; the
    // accessors assume that has run.
    std::optional<Identity> _a, _b, _c;

    const Identity &a() const { return *_a; }
    const Identity &b() const { return *_b; }
    const Identity &c() const { return *_c; }

    // A well-formed group body with members a and b, made by a.
    Json groupJson() const {
        // A valid version-1 record by a, with members a and b and ts kNow; the parse rows below
        // change one field of it.
        Json members = Json::array();
        members.push_back({{"id", toStd(a().id)}, {"name", "Alice"}});
        members.push_back({{"id", toStd(b().id)}, {"name", "Bob"}});
        Json j = Json::object();
        j["id"] = toStd(kGid);
        j["name"] = "Team";
        j["creator"] = toStd(a().id);
        j["members"] = members;
        j["version"] = 1;
        j["by"] = toStd(a().id);
        j["ts"] = kNow;
        return j;
    }

    // A valid message by a; messageParse signs rows with a, so the author and the signer match.
    Json messageJson() const {
        Json j = Json::object();
        j["gid"] = toStd(kGid);
        j["id"] = toStd(kMsgId);
        j["author"] = toStd(a().id);
        j["ts"] = kNow;
        j["text"] = "hello";
        return j;
    }

    // `base` with `key` set to the JSON text `value`, or removed when `value` is null.
    static QString withField(Json base, const char *key, const char *value) {
        // The value is parsed as JSON text, so "7" is a number and "\"7\"" a string. base is taken
        // by value, so the caller's JSON is never changed.
        if (value)
            base[key] = Json::parse(value);
        else
            base.erase(key);
        return QString::fromUtf8(dump(base));
    }

    Group make(const Identity &signer, GroupMembers members, qint64 version,
               const QString &name = QStringLiteral("Team"), std::optional<QString> creator = {},
               const QString &id = kGid) const {
        // Synchronous create; the creator defaults to a, so make(b(), ...) is a record by b in a's
        // group.
        return Group::createSync(signer, creator.value_or(a().id), id, members, name, version);
    }

    GroupMembers ab() const { return {{a().id, "Alice"}, {b().id, "Bob"}}; }
    GroupMembers abc() const { return {{a().id, "Alice"}, {b().id, "Bob"}, {c().id, "Carol"}}; }

private slots:
    void initTestCase() {
        setClock(&_clock);
        _a.emplace(Identity::generate(QStringLiteral("Alice")));
        _b.emplace(Identity::generate(QStringLiteral("Bob")));
        _c.emplace(Identity::generate(QStringLiteral("Carol")));
    }

    void cleanupTestCase() { setClock(nullptr); }

    // Signer b and creator a differ here, so the body's "creator" and "by" fields are checked
    // separately.
    void groupRoundTrip() {
        // Members given out of order are written sorted by id.
        GroupMembers members{{c().id, "Carol"}, {b().id, "Bob"}, {a().id, "Alice"}};
        const Group g = test::runTask(Group::create(b(), a().id, kGid, members, "Team", 3));

        // The expected member array is built in the sorted order the body must use, not the order
        // given.
        QStringList sortedIds{a().id, b().id, c().id};
        std::sort(sortedIds.begin(), sortedIds.end());
        Json expectedMembers = Json::array();
        for (const QString &id : sortedIds)
            expectedMembers.push_back({{"id", toStd(id)}, {"name", toStd(*members.nameOf(id))}});
        // The body text is checked byte for byte: field order, compact JSON with no spaces, and ts
        // taken from the manual clock.
        const QString expectedBody =
            QStringLiteral("{\"id\":\"%1\",\"name\":\"Team\",\"creator\":\"%2\",\"members\":%3,"
                           "\"version\":3,\"by\":\"%4\",\"ts\":%5}")
                .arg(kGid, a().id, QString::fromUtf8(dump(expectedMembers)), b().id)
                .arg(kNow);
        QCOMPARE(g.env.body, expectedBody);
        // pub holds the signer's key, b's, not the creator's.
        QCOMPARE(g.env.pub, toQString(base64Encode(b().publicKey)));

        QCOMPARE(g.id, kGid);
        QCOMPARE(g.name, QStringLiteral("Team"));
        QCOMPARE(g.creator, a().id);
        QCOMPARE(g.members.ids(), sortedIds);
        QCOMPARE(g.members.nameOf(c().id).value_or("<none>"), QStringLiteral("Carol"));
        QCOMPARE(g.version, qint64(3));
        QCOMPARE(g.by, b().id);
        // The conversation id is "g_" followed by the group id.
        QCOMPARE(g.conversationId(), QStringLiteral("g_") + kGid);
        QVERIFY(g.hasMember(a().id));
        QVERIFY(!g.hasMember(fillerId(1)));

        // toJson() is the envelope's JSON itself, with "body" as its first key.
        const Json j = g.toJson();
        QCOMPARE(dump(j), dump(g.env.toJson()));
        QCOMPARE(QByteArray::fromStdString(j.begin().key()), QByteArray("body"));

        // parse() alone rebuilds an equal Group from the body without checking the signature;
        // verify() must give the same record.
        QVERIFY(Group::parse(g.env) == g);
        const auto verified = test::runTask(Group::verify(g.env));
        QVERIFY(verified.has_value());
        QVERIFY(*verified == g);
        // A record survives being stored and read back as its envelope.
        QVERIFY(Group::verifySync(Envelope::fromJson(Json::parse(dump(j)))) == g);
    }

    // create() refuses what parse() would refuse and gives the same messages: 513 members is one
    // over the 512 accepted by groupLimits, version 0 is a bad version, and an upper-case group id
    // is malformed.
    void groupCreateRejectsWhatWouldNotParse() {
        GroupMembers tooMany;
        for (int i = 0; i < 513; ++i)
            tooMany.insert(fillerId(i), "x");
        QCOMPARE(test::failureOf(Group::create(a(), a().id, kGid, tooMany, "T", 1)),
                 QStringLiteral("Malformed group"));
        QCOMPARE(test::failureOf(Group::create(a(), a().id, kGid, ab(), "T", 0)),
                 QStringLiteral("Bad group version"));
        QCOMPARE(test::failureOf(Group::create(a(), a().id, kGid.toUpper(), ab(), "T", 1)),
                 QStringLiteral("Malformed group"));
    }

    // Each row is a body and the exact FormatException message expected. Together they fix the
    // checking order: structure, member count, version, then members.
    void groupParseErrors_data() {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("error");
        const Json j = groupJson();
        const QString malformed = QStringLiteral("Malformed group");
        const QString badVersion = QStringLiteral("Bad group version");
        const QString badMember = QStringLiteral("Bad group member");

        QTest::newRow("not json") << QStringLiteral("{\"id\":") << malformed;
        QTest::newRow("array") << QStringLiteral("[]") << malformed;
        // An empty body is treated like any other text that is not a JSON object.
        QTest::newRow("empty") << QString() << malformed;
        QTest::newRow("id missing") << withField(j, "id", nullptr) << malformed;
        QTest::newRow("id upper case")
            << withField(j, "id", ("\"" + kGid.toUpper().toStdString() + "\"").c_str())
            << malformed;
        QTest::newRow("id number") << withField(j, "id", "7") << malformed;
        // An id one character short is malformed, so ids are checked for exact length as well as
        // case.
        QTest::newRow("creator short")
            << withField(j, "creator", ("\"" + a().id.left(39).toStdString() + "\"").c_str())
            << malformed;
        QTest::newRow("creator upper case")
            << withField(j, "creator", ("\"" + a().id.toUpper().toStdString() + "\"").c_str())
            << malformed;
        QTest::newRow("by missing") << withField(j, "by", nullptr) << malformed;
        QTest::newRow("members missing") << withField(j, "members", nullptr) << malformed;
        QTest::newRow("members object") << withField(j, "members", "{}") << malformed;
        QTest::newRow("ts missing") << withField(j, "ts", nullptr) << malformed;
        QTest::newRow("ts fraction") << withField(j, "ts", "1.5") << malformed;
        QTest::newRow("ts string") << withField(j, "ts", "\"1\"") << malformed;
        // 2^64 - 1 does not fit a signed 64-bit ts and must be rejected, not wrapped.
        QTest::newRow("ts past 64 bits") << withField(j, "ts", "18446744073709551615") << malformed;
        {
            // 513 filler members with an otherwise valid body; the row after it adds version 0 to
            // show which check runs first.
            Json many = j;
            Json members = Json::array();
            for (int i = 0; i < 513; ++i)
                members.push_back({{"id", toStd(fillerId(i))}, {"name", "x"}});
            many["members"] = members;
            QTest::newRow("513 members") << QString::fromUtf8(dump(many)) << malformed;
            // The member count is checked before the version.
            many["version"] = 0;
            QTest::newRow("513 members, version 0") << QString::fromUtf8(dump(many)) << malformed;
        }
        QTest::newRow("version missing") << withField(j, "version", nullptr) << badVersion;
        QTest::newRow("version 0") << withField(j, "version", "0") << badVersion;
        QTest::newRow("version -1") << withField(j, "version", "-1") << badVersion;
        // 2^31 + 1 is rejected while groupLimits accepts 2^31, so 2^31 is the largest version.
        QTest::newRow("version 2^31+1") << withField(j, "version", "2147483649") << badVersion;
        QTest::newRow("version 1.5") << withField(j, "version", "1.5") << badVersion;
        // 1.0 is rejected even though its value is whole: the version must be a JSON integer.
        QTest::newRow("version 1.0") << withField(j, "version", "1.0") << badVersion;
        QTest::newRow("version string") << withField(j, "version", "\"1\"") << badVersion;
        QTest::newRow("version true") << withField(j, "version", "true") << badVersion;
        QTest::newRow("version 2^64")
            << withField(j, "version", "18446744073709551616") << badVersion;
        // "Bad group member" rows: a member that is not an object, or whose id is missing, in
        // upper case or not a string.
        QTest::newRow("member string") << withField(j, "members", "[\"x\"]") << badMember;
        QTest::newRow("member without id")
            << withField(j, "members", "[{\"name\":\"x\"}]") << badMember;
        QTest::newRow("member id upper case")
            << withField(j, "members",
                         ("[{\"id\":\"" + a().id.toUpper().toStdString() + "\"}]").c_str())
            << badMember;
        QTest::newRow("member id number") << withField(j, "members", "[{\"id\":1}]") << badMember;
        // The version is checked before the members.
        {
            // Version 0 together with a string member gives the version error.
            Json both = j;
            both["version"] = 0;
            both["members"] = Json::array({"x"});
            QTest::newRow("bad member, version 0") << QString::fromUtf8(dump(both)) << badVersion;
        }
    }

    // parse() must throw with exactly the row's message. QFAIL catches a body that parses. verify
    // must also reject the body when a signs it correctly, which shows that verify parses too.
    void groupParseErrors() {
        QFETCH(QString, body);
        QFETCH(QString, error);
        try {
            Group::parse(unsignedEnvelope(body));
            QFAIL("parsed");
        } catch (const FormatException &e) {
            QCOMPARE(e.message(), error);
        }
        // The same body properly signed still does not verify.
        QVERIFY(!Group::verifySync(signRaw(a(), kGroupTag, body)));
    }

    // Inclusive limits: 512 members, an empty member list and version 2^31 all parse.
    void groupLimits_data() {
        QTest::addColumn<int>("memberCount");
        QTest::addColumn<qint64>("version");
        QTest::newRow("512 members") << 512 << qint64(1);
        QTest::newRow("no members") << 0 << qint64(1);
        QTest::newRow("version 2^31") << 2 << (qint64(1) << 31);
    }

    void groupLimits() {
        QFETCH(int, memberCount);
        QFETCH(qint64, version);
        Json j = groupJson();
        Json members = Json::array();
        for (int i = 0; i < memberCount; ++i)
            members.push_back({{"id", toStd(fillerId(i))}, {"name", "x"}});
        j["members"] = members;
        j["version"] = version;
        const Group g = Group::parse(unsignedEnvelope(QString::fromUtf8(dump(j))));
        QCOMPARE(g.members.size(), qsizetype(memberCount));
        QCOMPARE(g.version, version);
    }

    // Missing, non-text or blank names fall back to the same default name. For controls, "
    // Team\tA\n" has its tab turned into a space and the edges trimmed, giving "Team A". Names are
    // cut to 60 characters: 40 a's and the first 20 b's.
    void groupNames_data() {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("name");
        const Json j = groupJson();
        QTest::newRow("missing") << withField(j, "name", nullptr) << QStringLiteral("Nhóm");
        QTest::newRow("number") << withField(j, "name", "5") << QStringLiteral("Nhóm");
        QTest::newRow("null") << withField(j, "name", "null") << QStringLiteral("Nhóm");
        QTest::newRow("blank") << withField(j, "name", "\"  \\t\\u0001\\u007f \\n\"")
                               << QStringLiteral("Nhóm");
        QTest::newRow("controls") << withField(j, "name", "\"  Team\\tA\\n\"")
                                  << QStringLiteral("Team A");
        const QString hundred = QString(40, u'a') + QString(60, u'b');
        QTest::newRow("100 characters")
            << withField(j, "name", ("\"" + hundred.toStdString() + "\"").c_str())
            << hundred.left(60);
    }

    void groupNames() {
        QFETCH(QString, body);
        QFETCH(QString, name);
        QCOMPARE(Group::parse(unsignedEnvelope(body)).name, name);
    }

    // b appears first with "First" and last with " Bob\tB \x01"; a's name is a number and c has no
    // name.
    void groupMemberNames() {
        Json j = groupJson();
        j["members"] = Json::array({
            {{"id", toStd(b().id)}, {"name", "First"}},
            {{"id", toStd(a().id)}, {"name", 42}},
            {{"id", toStd(c().id)}},
            {{"id", toStd(b().id)}, {"name", " Bob\tB \x01"}},
        });
        const Group g = Group::parse(unsignedEnvelope(QString::fromUtf8(dump(j))));
        // A repeated id keeps its first place and takes the later name; a
        // name that is not text is empty.
        QCOMPARE(g.members.ids(), (QStringList{b().id, a().id, c().id}));
        // The later name wins: " Bob\tB \x01" becomes "Bob B" once the tab is a space, the control
        // character is removed and the edges are trimmed.
        QCOMPARE(*g.members.nameOf(b().id), QStringLiteral("Bob B"));
        QCOMPARE(*g.members.nameOf(a().id), QString());
        QCOMPARE(*g.members.nameOf(c().id), QString());
    }

    // Each row keeps two of body, sig and pub valid and breaks one, or pairs a valid signature
    // with the wrong tag or signer.
    void groupVerifyRejects_data() {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("sig");
        QTest::addColumn<QString>("pub");

        const Group g = make(a(), ab(), 1);
        const QString pubB = toQString(base64Encode(b().publicKey));
        QString tampered = g.env.body;
        // One changed letter in the name; the QVERIFY makes sure the replacement actually
        // happened.
        tampered.replace(QStringLiteral("\"Team\""), QStringLiteral("\"Tean\""));
        QVERIFY(tampered != g.env.body);

        QTest::newRow("tampered body") << tampered << g.env.sig << g.env.pub;
        // b's key with a's signature must fail the signature check.
        QTest::newRow("other key, same sig") << g.env.body << g.env.sig << pubB;
        // Validly signed by a, but the body names b as the signer.
        Json byB = Json::parse(g.env.body.toStdString());
        byB["by"] = toStd(b().id);
        const Envelope forged = signRaw(a(), kGroupTag, QString::fromUtf8(dump(byB)));
        // The forged body does parse and claims b as signer, so only the check that the key
        // belongs to "by" can reject it.
        QVERIFY(Group::parse(forged).by == b().id);
        QTest::newRow("key is not by") << forged.body << forged.sig << forged.pub;
        // A message signature must not pass for a group record.
        const Envelope asMessage = signRaw(a(), kMessageTag, g.env.body);
        // The same body signed under the message tag must not verify as a group record.
        QTest::newRow("message tag") << asMessage.body << asMessage.sig << asMessage.pub;
        QTest::newRow("sig bad base64") << g.env.body << QStringLiteral("!!!!") << g.env.pub;
        // Removing trailing characters strips the padding, so strict base64 decoding must fail.
        QTest::newRow("sig unpadded") << g.env.body << g.env.sig.left(86) << g.env.pub;
        QTest::newRow("pub bad base64") << g.env.body << g.env.sig << (g.env.pub + u'*');
        QTest::newRow("pub unpadded") << g.env.body << g.env.sig << g.env.pub.left(43);
        QTest::newRow("sig empty") << g.env.body << QString() << g.env.pub;
        // Well-formed base64 of a signature one byte short, and below of a key one byte short;
        // length is checked after decoding.
        QTest::newRow("sig short")
            << g.env.body << toQString(base64Encode(base64Decode(g.env.sig).left(63))) << g.env.pub;
        QTest::newRow("pub short")
            << g.env.body << g.env.sig << toQString(base64Encode(base64Decode(g.env.pub).left(31)));
    }

    void groupVerifyRejects() {
        QFETCH(QString, body);
        QFETCH(QString, sig);
        QFETCH(QString, pub);
        // Each row must verify to an empty result, never throw.
        QVERIFY(!test::runTask(Group::verify(Envelope{body, sig, pub})));
    }

    // hasCurrent says whether a record is held; when false the current column is a placeholder
    // Group(). self is whose node decides.
    void canApply_data() {
        QTest::addColumn<bool>("hasCurrent");
        QTest::addColumn<Group>("current");
        QTest::addColumn<Group>("incoming");
        QTest::addColumn<QString>("self");
        QTest::addColumn<bool>("accept");

        const Group v1 = make(a(), ab(), 1);
        // c is the deciding node, so "self not member" cases leave c out.
        const QString self = c().id;

        // With nothing held, a record is accepted only when both self and the signer are members.
        QTest::newRow("new: self and signer members")
            << false << Group() << make(a(), abc(), 1) << self << true;
        QTest::newRow("new: self not member") << false << Group() << v1 << self << false;
        QTest::newRow("new: signer not member")
            << false << Group() << make(a(), {{b().id, "B"}, {c().id, "C"}}, 1) << self << false;

        // Version 5 with members a, b and c is the held record for the rows that follow.
        const Group base = make(a(), abc(), 5);
        // A record for another group id or with another creator never replaces the held one, even
        // with a higher version.
        QTest::newRow("other id") << true << base << make(a(), abc(), 6, "Team", {}, kOtherGid)
                                  << self << false;
        QTest::newRow("other creator")
            << true << base << make(a(), abc(), 6, "Team", b().id) << self << false;
        QTest::newRow("lower version") << true << base << make(a(), abc(), 4) << self << false;
        QTest::newRow("one step") << true << base << make(b(), abc(), 6, "New") << self << true;
        // A record may be at most 16 versions ahead: 5 + 16 = 21 is accepted, 22 is rejected.
        QTest::newRow("16 steps") << true << base << make(b(), abc(), 21) << self << true;
        QTest::newRow("17 steps") << true << base << make(b(), abc(), 22) << self << false;
        // A record equal to the held one is not applied again.
        QTest::newRow("same record") << true << base << base << self << false;

        // Concurrent versions with the same number: the higher signer wins.
        const Identity &hi = a().id > b().id ? a() : b();
        // hi and lo are picked by comparing ids as strings, the same order that breaks ties.
        const Identity &lo = a().id > b().id ? b() : a();
        const Group fromLo = make(lo, abc(), 6, "Low");
        const Group fromHi = make(hi, abc(), 6, "High");
        // At the same version the record whose "by" is higher replaces the lower, but not the
        // other way round.
        QTest::newRow("tie: higher by") << true << fromLo << fromHi << self << true;
        QTest::newRow("tie: lower by") << true << fromHi << fromLo << self << false;
        // Same version and same signer but different content: the held record stays.
        QTest::newRow("tie: same by, other record")
            << true << fromLo << make(lo, abc(), 6, "Other") << self << false;
        // Winning the tie does not lift the other rules.
        const Group hiRemovesOther = make(hi, ab(), 6, "High");
        // Which branch runs depends on the generated ids. If hi is b, it is not the creator and
        // may not remove c. If hi is a, the creator's right to remove decides the row.
        if (hi.id != a().id) {
            QTest::newRow("tie: higher by, removes another")
                << true << fromLo << hiRemovesOther << self << false;
        } else {
            // a is the creator and may remove c; then b is lo and cannot.
            QTest::newRow("tie: higher by, creator removes")
                << true << fromLo << hiRemovesOther << self << true;
        }

        // The signer must be a member of the held record: c is absent from abOnly, so c's version
        // 6 is rejected even though it lists c.
        const Group abOnly = make(a(), ab(), 5);
        QTest::newRow("signer not member of held")
            << true << abOnly << make(c(), abc(), 6) << self << false;
        QTest::newRow("member adds and renames")
            << true << abOnly << make(b(), abc(), 6, "Renamed") << self << true;
        // A member other than the creator may add people and rename the group, but may not remove
        // anyone else.
        QTest::newRow("member removes another")
            << true << base << make(b(), ab(), 6) << self << false;
        // A member may remove only themself; leaving while also removing or swapping out another
        // is rejected.
        QTest::newRow("member leaves")
            << true << base << make(b(), {{a().id, "A"}, {c().id, "C"}}, 6) << self << true;
        QTest::newRow("member leaves and removes another")
            << true << base << make(b(), {{a().id, "A"}}, 6) << self << false;
        QTest::newRow("member leaves, replaces another")
            << true << base << make(b(), {{a().id, "A"}, {fillerId(1), "F"}}, 6) << self << false;
        // The creator may remove any member, even everyone but itself.
        QTest::newRow("creator removes another")
            << true << base << make(a(), ab(), 6) << self << true;
        QTest::newRow("creator removes everyone else")
            << true << base << make(a(), {{a().id, "A"}}, 6) << self << true;
    }

    void canApply() {
        QFETCH(bool, hasCurrent);
        QFETCH(Group, current);
        QFETCH(Group, incoming);
        QFETCH(QString, self);
        QFETCH(bool, accept);
        // The placeholder current is replaced by nullopt when no record is held.
        const std::optional<Group> held = hasCurrent ? std::optional(current) : std::nullopt;
        QCOMPARE(Group::canApply(held, incoming, self), accept);
    }

    // Node a holds version 1 and receives two version-2 records, from b and from c, in both
    // orders. Applied first, either is accepted as one step. The second is accepted only if it
    // wins the tie on "by", so both orders end with the record from the higher id.
    void concurrentVersionsConverge() {
        // Two members change version 1 at once; whichever arrives first, both
        // nodes end with the same record.
        const Group v1 = make(a(), abc(), 1);
        const Group fromB = make(b(), abc(), 2, "By B");
        const Group fromC = make(c(), abc(), 2, "By C");
        // Applies the records in the given order to a copy of v1, keeping each one canApply
        // accepts.
        auto settle = [&](const Group &first, const Group &second) {
            Group held = v1;
            for (const Group *g : {&first, &second})
                if (Group::canApply(held, *g, a().id))
                    held = *g;
            return held;
        };
        const Group one = settle(fromB, fromC);
        const Group two = settle(fromC, fromB);
        QVERIFY(one == two);
        QCOMPARE(one.by, std::max(b().id, c().id));
    }

    void messageRoundTrip() {
        // The clock is moved only for this create, so ts must come from the clock: kNow + 5. It is
        // set back at once because later tests share the same clock.
        _clock.setNow(kNow + 5);
        const Json file = {{"name", "a.txt"}, {"size", 3}, {"sha256", std::string(64, '0')}};
        const GroupMessage m = test::runTask(
            GroupMessage::create(b(), kGid, kMsgId, QStringLiteral("xin chào"), file, kRecallId));
        _clock.setNow(kNow);
        // Field order is fixed: gid, id, author, ts, text, then the optional file and recall. The
        // non-ASCII text appears in the body unescaped.
        const QString expectedBody =
            QStringLiteral("{\"gid\":\"%1\",\"id\":\"%2\",\"author\":\"%3\",\"ts\":%4,"
                           "\"text\":\"xin chào\",\"file\":%5,\"recall\":\"%6\"}")
                .arg(kGid, kMsgId, b().id)
                .arg(kNow + 5)
                .arg(QString::fromUtf8(dump(file)), kRecallId);
        QCOMPARE(m.env.body, expectedBody);
        QCOMPARE(m.gid, kGid);
        QCOMPARE(m.id, kMsgId);
        QCOMPARE(m.author, b().id);
        QCOMPARE(m.ts, kNow + 5);
        QCOMPARE(m.text, QStringLiteral("xin chào"));
        // The file object comes back as given.
        QVERIFY(m.file == file);
        QCOMPARE(m.recall.value_or("<none>"), kRecallId);

        const auto verified = test::runTask(GroupMessage::verify(m.env));
        QVERIFY(verified.has_value());
        QVERIFY(*verified == m);

        // Without the optional parts the keys are left out.
        const GroupMessage plain = test::runTask(GroupMessage::create(a(), kGid, kMsgId, ""));
        // Simple substring checks work here because the empty text and the other fields cannot
        // contain "file" or "recall".
        QVERIFY(!plain.env.body.contains(QLatin1String("file")));
        QVERIFY(!plain.env.body.contains(QLatin1String("recall")));
        QVERIFY(!plain.file && !plain.recall);
        QVERIFY(GroupMessage::verifySync(plain.env) == plain);
    }

    // 8193 characters is one over the text limit. A recall that is not a UUID has its own message,
    // "Malformed recall".
    void messageCreateRejectsLongText() {
        QCOMPARE(test::failureOf(GroupMessage::create(a(), kGid, kMsgId, QString(8193, u'x'))),
                 QStringLiteral("Malformed group message"));
        QCOMPARE(test::failureOf(
                     GroupMessage::create(a(), kGid, kMsgId, "", {}, QStringLiteral("nope"))),
                 QStringLiteral("Malformed recall"));
    }

    // Each row is a body and its expected parse error, or empty when it must parse.
    void messageParse_data() {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("error"); // empty: parses
        const Json j = messageJson();
        const QString malformed = QStringLiteral("Malformed group message");
        const QString badRecall = QStringLiteral("Malformed recall");
        const std::string emoji = "\xF0\x9F\x98\x80"; // two UTF-16 code units
        auto text = [&](const std::string &t) { return "\"" + t + "\""; };
        // 4096 emoji are 8192 UTF-16 units but 16384 UTF-8 bytes and only 4096 code points. That
        // row parses and one more character fails, so the 8192 limit counts UTF-16 units.
        std::string emojis;
        for (int i = 0; i < 4096; ++i)
            emojis += emoji;

        QTest::newRow("valid") << withField(j, "text", "\"hi\"") << QString();
        QTest::newRow("text 8192")
            << withField(j, "text", text(std::string(8192, 'x')).c_str()) << QString();
        QTest::newRow("text 8193")
            << withField(j, "text", text(std::string(8193, 'x')).c_str()) << malformed;
        QTest::newRow("text 4096 emoji") << withField(j, "text", text(emojis).c_str()) << QString();
        QTest::newRow("text 4096 emoji + 1")
            << withField(j, "text", text(emojis + "x").c_str()) << malformed;
        QTest::newRow("text empty") << withField(j, "text", "\"\"") << QString();
        QTest::newRow("text missing") << withField(j, "text", nullptr) << malformed;
        QTest::newRow("text number") << withField(j, "text", "1") << malformed;
        QTest::newRow("not json") << QStringLiteral("nope") << malformed;
        QTest::newRow("array") << QStringLiteral("[1]") << malformed;
        QTest::newRow("gid missing") << withField(j, "gid", nullptr) << malformed;
        QTest::newRow("gid upper case")
            << withField(j, "gid", text(kGid.toUpper().toStdString()).c_str()) << malformed;
        QTest::newRow("id not uuid") << withField(j, "id", "\"abc\"") << malformed;
        QTest::newRow("author not peer id") << withField(j, "author", "\"abc\"") << malformed;
        QTest::newRow("ts missing") << withField(j, "ts", nullptr) << malformed;
        QTest::newRow("ts fraction") << withField(j, "ts", "1.5") << malformed;
        QTest::newRow("ts string") << withField(j, "ts", "\"1\"") << malformed;
        // The ts range is inclusive at ±8640000000000000; one past either end is malformed.
        QTest::newRow("ts max time") << withField(j, "ts", "8640000000000000") << QString();
        QTest::newRow("ts past max time") << withField(j, "ts", "8640000000000001") << malformed;
        QTest::newRow("ts before min time") << withField(j, "ts", "-8640000000000001") << malformed;
        // A null recall is accepted like a missing one; any other value must be a lower-case UUID.
        QTest::newRow("recall null") << withField(j, "recall", "null") << QString();
        QTest::newRow("recall not uuid") << withField(j, "recall", "\"abc\"") << badRecall;
        QTest::newRow("recall number") << withField(j, "recall", "1") << badRecall;
        QTest::newRow("recall upper case")
            << withField(j, "recall", text(kRecallId.toUpper().toStdString()).c_str()) << badRecall;
        {
            // Bad text and bad recall together give the general message, so the text is checked
            // before the recall.
            Json both = j;
            both["text"] = 1;
            both["recall"] = "abc";
            QTest::newRow("bad text before bad recall")
                << QString::fromUtf8(dump(both)) << malformed;
        }
        // file may be any JSON object, even an incomplete one, or null; any other type is
        // malformed.
        QTest::newRow("file object") << withField(j, "file", "{\"name\":\"a\"}") << QString();
        QTest::newRow("file null") << withField(j, "file", "null") << QString();
        QTest::newRow("file string") << withField(j, "file", "\"a.txt\"") << malformed;
        QTest::newRow("file array") << withField(j, "file", "[]") << malformed;
        QTest::newRow("file number") << withField(j, "file", "5") << malformed;
    }

    // actual stays empty when _parse succeeds, so it is compared directly with the row's expected
    // error.
    void messageParse() {
        QFETCH(QString, body);
        QFETCH(QString, error);
        QString actual;
        try {
            GroupMessage::_parse(unsignedEnvelope(body));
        } catch (const FormatException &e) {
            actual = e.message();
        }
        QCOMPARE(actual, error);
        // Properly signed by its author, it verifies exactly when it parses.
        QCOMPARE(GroupMessage::verifySync(signRaw(a(), kMessageTag, body)).has_value(),
                 error.isEmpty());
    }

    void messageVerifyRejects() {
        // The untouched message verifies; each check below breaks one thing.
        const GroupMessage m = GroupMessage::createSync(a(), kGid, kMsgId, "hello");
        QVERIFY(GroupMessage::verifySync(m.env));

        QString tampered = m.env.body;
        tampered.replace(QStringLiteral("hello"), QStringLiteral("hellp"));
        QVERIFY(!GroupMessage::verifySync(Envelope{tampered, m.env.sig, m.env.pub}));
        // Signed by b, but the body says a wrote it.
        QVERIFY(!GroupMessage::verifySync(signRaw(b(), kMessageTag, m.env.body)));
        // A group-record signature over the same bytes does not count.
        QVERIFY(!GroupMessage::verifySync(signRaw(a(), kGroupTag, m.env.body)));
        // Neither text is a valid signature or public key for this message, so both fail.
        QVERIFY(!GroupMessage::verifySync(Envelope{m.env.body, "@@@@", m.env.pub}));
        QVERIFY(!GroupMessage::verifySync(Envelope{m.env.body, m.env.sig, "QUJD"}));
    }
};

// QCoreApplication without GUI is enough to run these QTest slots.
QTEST_GUILESS_MAIN(TestGroups)
#include "test_groups.moc"
