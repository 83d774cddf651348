// identity.json: creation, reload, upgrade of old files, refusal of damaged ones.

#include "errors.h"
#include "identity.h"
#include "json_util.h"
#include "protocol.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace quorbel;

namespace {
// Parses the whole file as JSON. A file that cannot be opened gives a default-constructed Json, so
// the key checks that follow fail instead of this helper stopping the test.
Json readJson(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return Json::parse(f.readAll().toStdString());
}

// Truncates and replaces the file's bytes. The tests use it to plant hand-written or damaged
// identity files before loadOrCreate reads them.
void writeText(const QString &path, const QByteArray &text) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}
} // namespace

class TestIdentity : public QObject {
    Q_OBJECT

private slots:
    // The target path sits under directories that do not exist yet. readJson would return an empty
    // Json if loadOrCreate had not created them, and the key comparison would then fail.
    void createThenReload() {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("profile/default/identity.json"));
        const Identity first = Identity::loadOrCreate(file, QStringLiteral("Máy An"));
        QVERIFY(isPeerId(first.id));
        QCOMPARE(first.name, QStringLiteral("Máy An"));

        const Json stored = readJson(file);
        QStringList keys;
        for (auto it = stored.begin(); it != stored.end(); ++it)
            keys << QString::fromStdString(it.key());
        // Only the two seeds and the name are stored. The id and both public keys must therefore
        // be rebuilt from the seeds on load. The list comparison is order-sensitive, so it also
        // pins the order in which the Json type iterates the stored keys.
        QCOMPARE(keys, (QStringList{"seed", "mseed", "name"}));
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(file).constData(), &st), 0);
        // Only the permission bits are compared. The file holds secret seeds, so it must be
        // readable and writable by the owner alone.
        QCOMPARE(st.st_mode & 0777, mode_t(0600));

        // The stored name wins over a new default.
        const Identity again = Identity::loadOrCreate(file, QStringLiteral("other"));
        // A second load with a different default name returns the same identity, so nothing is
        // regenerated when the file exists.
        QCOMPARE(again.id, first.id);
        QCOMPARE(again.publicKey, first.publicKey);
        QCOMPARE(again.mailboxPublicKey, first.mailboxPublicKey);
        QCOMPARE(again.name, QStringLiteral("Máy An"));
        // Signing with the reloaded identity and verifying under the first public key shows the
        // secret half survived the round trip, not just the public key.
        QVERIFY(Identity::verify("m", again.sign("m"), first.publicKey));
    }

    // A file from before mailbox keys holds only seed and name. Loading it must keep the peer id,
    // add an mseed to the file, and return the same mailbox key on the next load, so the new key
    // is generated once and then persisted.
    void oldFileGainsMailboxKey() {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("identity.json"));
        const Identity original = Identity::generate(QStringLiteral("An"));
        Json old = Json::object();
        // The seed is stored as base64 of the raw key-pair seed bytes, which is the same form
        // loadOrCreate reads back.
        old["seed"] = base64Encode(original.signingKeyPair.seed());
        old["name"] = "An";
        writeText(file, QByteArray::fromStdString(old.dump()));

        const Identity upgraded = Identity::loadOrCreate(file, QStringLiteral("x"));
        QCOMPARE(upgraded.id, original.id);
        QVERIFY(readJson(file).contains("mseed"));
        const Identity reloaded = Identity::loadOrCreate(file, QStringLiteral("x"));
        QCOMPARE(reloaded.mailboxPublicKey, upgraded.mailboxPublicKey);
    }

    // Each row is one defect loadOrCreate must refuse. "array" is valid JSON but not an object,
    // "@" is outside the base64 alphabet, 31 bytes is one short of the 32-byte seed, and "AAAA"
    // decodes to only three bytes of mailbox seed.
    void damagedFileIsAnErrorAndKept_data() {
        QTest::addColumn<QByteArray>("content");
        // A base64 seed of valid length, shared by the rows below so that only the named defect is
        // wrong.
        const QByteArray seed = QByteArray(32, 'k').toBase64();
        QTest::newRow("not json") << QByteArray("{seed");
        QTest::newRow("array") << QByteArray("[]");
        QTest::newRow("missing seed") << QByteArray(R"({"name":"a"})");
        QTest::newRow("missing name") << QByteArray(R"({"seed":")" + seed + R"("})");
        QTest::newRow("bad base64") << QByteArray(R"({"seed":"@@@@","name":"a"})");
        QTest::newRow("short seed")
            << QByteArray(R"({"seed":")" + QByteArray(31, 'k').toBase64() + R"(","name":"a"})");
        QTest::newRow("short mseed")
            << QByteArray(R"({"seed":")" + seed + R"(","mseed":"AAAA","name":"a"})");
    }

    void damagedFileIsAnErrorAndKept() {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("identity.json"));
        writeText(file, content);
        // The failure must surface as an Error exception rather than as a freshly generated
        // identity.
        QVERIFY_THROWS_EXCEPTION(Error, Identity::loadOrCreate(file, QStringLiteral("x")));
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // The damaged file must be left byte-for-byte as it was. Overwriting it would replace the
        // stored identity with a new one.
        QCOMPARE(f.readAll(), content);
    }

    // A stale identity.json.tmp with looser 0644 permissions must neither block creation nor pass
    // its mode on. Afterwards the .tmp is gone and the real file is 0600.
    void staleTemporaryFileIsReplaced() {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("identity.json"));
        writeText(file + QStringLiteral(".tmp"), "garbage from a crash");
        ::chmod(QFile::encodeName(file + QStringLiteral(".tmp")).constData(), 0644);
        const Identity id = Identity::loadOrCreate(file, QStringLiteral("An"));
        QVERIFY(!QFile::exists(file + QStringLiteral(".tmp")));
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(file).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, mode_t(0600));
        // A reload with an empty default name must find the same id, so the file written despite
        // the stale temporary is complete.
        QCOMPARE(Identity::loadOrCreate(file, QString()).id, id.id);
    }

    // Twenty random identities check the fingerprint shape: 14 characters, three groups of four
    // separated by dashes at positions 4 and 9, all in capitals.
    void derivedForms() {
        for (int i = 0; i < 20; ++i) {
            const Identity id = Identity::generate(QString());
            QVERIFY(isPeerId(id.id));
            const QString fp = fingerprint(id.id);
            QCOMPARE(fp.size(), 14);
            QCOMPARE(fp[4], u'-');
            QCOMPARE(fp[9], u'-');
            QCOMPARE(fp, fp.toUpper());
        }
        // Worked example: the first twelve hex digits "0123456789ab" are uppercased and grouped by
        // four, giving 0123-4567-89AB. The rest of the id is ignored.
        QCOMPARE(fingerprint(QStringLiteral("0123456789abcdef0123456789abcdef01234567")),
                 QStringLiteral("0123-4567-89AB"));
        // hexEncode writes two lowercase digits per byte, keeping leading zeros: 0x00→"00",
        // 0xff→"ff", 0x10→"10".
        QCOMPARE(hexEncode(QByteArray("\x00\xff\x10", 3)), QStringLiteral("00ff10"));
    }

    // Key agreement must be symmetric: a's secret with b's mailbox public key equals b's secret
    // with a's.
    void mailboxSecretAgreesBothWays() {
        const Identity a = Identity::generate(QStringLiteral("a"));
        const Identity b = Identity::generate(QStringLiteral("b"));
        QCOMPARE(a.mailboxSecret(b.mailboxPublicKey), b.mailboxSecret(a.mailboxPublicKey));
    }
};

QTEST_GUILESS_MAIN(TestIdentity)
#include "test_identity.moc"
