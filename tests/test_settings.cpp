/*
 * Tests how AppSettings loads, validates and saves its JSON record. A user settings file is
 * layered over an optional machine defaults file and built-in defaults, and damaged user files are
 * set aside under a `.corrupt-` name. Each slot runs between `init` and `cleanup`, so every test
 * starts with a new temporary directory and the manual clock installed. The machine defaults path
 * is redirected into that directory, so no system file is read. Data-driven tests pair a `_data`
 * method that adds rows with a body that fetches the columns. Asynchronous operations are driven
 * to completion with `runTask`, and `failureOf` returns a failed task's message.
 */
#include "app_log.h"
#include "clock.h"
#include "errors.h"
#include "settings.h"
#include "test_util.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace quorbel;
using quorbel::test::failureOf;
using quorbel::test::runTask;

namespace {

// Every key that `toJson` writes, in the order `saveThenLoad` expects to find them in a saved
// file. `machineDefaultsTakeOnlyTheirKeys` walks this list to check where each of the 18 keys took
// its value from.
const QStringList kAllKeys = {"bridgeEnabled",  "bridgeHost",     "bridgePort", "bridgeToken",
                              "notifications",  "startMinimised", "updateUrl",  "autoCheckUpdates",
                              "onboarded",      "lockSalt",       "lockHash",   "autoLockMinutes",
                              "lockWhenHidden", "pinned",         "muted",      "hidden",
                              "reachPolicy",    "blocked"};

// Turns expected and input rows written as text into Json values that can be compared or passed to
// `fromJson`.
Json parse(const QByteArray &text) {
    return Json::parse(text.constData());
}

// The serialised built-in defaults, used as the expected value in rows where loading must fall all
// the way back. Because `compareSubset` checks every key of `expected`, such a row checks the
// whole record.
QByteArray defaultsText() {
    return QByteArray::fromStdString(AppSettings{}.toJson().dump());
}

// A record with no field at its default value.
AppSettings unusual() {
    // Each field differs from `AppSettings{}`, so a round trip shows that every field was written
    // and read, and a filtering test can tell which source each value came from.
    AppSettings s;
    s.bridgeEnabled = false;
    s.bridgeHost = "relay.example.org";
    s.bridgePort = 1234;
    s.bridgeToken = "tok";
    s.notifications = false;
    s.startMinimised = true;
    s.updateUrl = "https://example.org/update.json";
    s.autoCheckUpdates = false;
    s.onboarded = true;
    s.lockSalt = "c2FsdA==";
    s.lockHash = "aGFzaA==";
    s.autoLockMinutes = 3;
    s.lockWhenHidden = false;
    s.pinned = {"p1", "p2"};
    s.muted = {"m1"};
    s.hidden = {"h1"};
    s.reachPolicy = ReachRule::nobody;
    s.blocked = {"b1"};
    return s;
}

// Every key of `expected` has that value in `actual`.
void compareSubset(const AppSettings &actual, const Json &expected) {
    const Json json = actual.toJson();
    for (const auto &[key, value] : expected.items()) {
        QVERIFY2(json.contains(key), key.c_str());
        // Values are compared as dumped text converted to QString, so QCOMPARE can print both
        // sides on failure. Keys present in `actual` but absent from `expected` are not checked.
        QCOMPARE(toQString(json.at(key).dump()), toQString(value.dump()));
    }
}

} // namespace

// Test cases run one at a time, and each sees only the files it writes itself into the current
// temporary directory.
class TestSettings : public QObject {
    Q_OBJECT

    std::optional<QTemporaryDir> _dir;
    // Installed as the process clock in `init`. The fixed corrupt-file name expected in
    // `loadStages` depends on the clock not moving between runs.
    ManualClock _clock;

    // Builds a path inside the current temporary directory. It is only usable between `init` and
    // `cleanup`, because `_dir` is empty outside that span.
    QString path(const QString &name) const { return _dir->filePath(name); }
    QString settingsFile() const { return path("settings.json"); }
    QString machineFile() const { return path("machine.json"); }

    // A failed QVERIFY or QCOMPARE here returns from this helper only, not from the calling test.
    // The failure is still recorded for the test.
    void write(const QString &file, const QByteArray &bytes) {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(bytes), bytes.size());
    }

    // Lists top-level files whose names contain `.corrupt-`, which is how a set-aside user file is
    // named.
    QStringList corruptFiles() const {
        return QDir(_dir->path()).entryList({"*.corrupt-*"}, QDir::Files);
    }

private slots:
    // A fresh QTemporaryDir is made per test. The machine defaults path points into it, so a test
    // that writes no machine file has none. AppLog is reset so that `recent()` holds only this
    // test's lines.
    void init() {
        _dir.emplace();
        QVERIFY(_dir->isValid());
        setClock(&_clock);
        AppSettings::setMachineDefaultsFileForTesting(machineFile());
        AppLog::resetForTesting();
    }

    // Restores the real machine defaults path and clears the clock before the directory, and every
    // file in it, is deleted.
    void cleanup() {
        AppSettings::setMachineDefaultsFileForTesting(std::nullopt);
        setClock(nullptr);
        _dir.reset();
    }

    // With neither file present, load returns plain built-in defaults and does not create a
    // settings file.
    void builtInDefaultsWithoutFiles() {
        const AppSettings s = runTask(AppSettings::load(settingsFile()));
        QCOMPARE(s.toJson(), AppSettings{}.toJson());
        QCOMPARE(s.bridgeHost, QString(kDefaultBridgeHost));
        QCOMPARE(s.bridgePort, 45900);
        QCOMPARE(s.updateUrl, QString(kDefaultUpdateUrl));
        QVERIFY(s.updateUrl.endsWith("/update.json"));
        QCOMPARE(s.autoLockMinutes, 15);
        QCOMPARE(toString(s.reachPolicy), "contacts");
        // The bridge counts as configured by default because it is enabled and has a non-blank
        // host. `lockEnabled` is false because the default salt and hash are not both set.
        QVERIFY(s.bridgeConfigured());
        QVERIFY(!s.lockEnabled());
        QVERIFY(!QFile::exists(settingsFile()));
    }

    // While the override is set it is returned as is. Once it is cleared, the built-in system path
    // is reported.
    void machineDefaultsPath() {
        QCOMPARE(AppSettings::machineDefaultsFile(), std::optional<QString>(machineFile()));
        AppSettings::setMachineDefaultsFileForTesting(std::nullopt);
        QCOMPARE(AppSettings::machineDefaultsFile(),
                 std::optional<QString>("/etc/quorbel/defaults.json"));
    }

    // user / machine: file content, or a null QByteArray for no file.
    void loadStages_data() {
        // `expected` is a JSON object whose keys are checked with `compareSubset`. `setAside` says
        // whether the user file must have been moved to a `.corrupt-` name.
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QByteArray>("machine");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<bool>("setAside");

        // With no user file, the machine values apply and every key they do not name keeps its
        // built-in value.
        QTest::newRow("machine defaults shape a new profile")
            << QByteArray() << QByteArray(R"({"reachPolicy": "nobody", "bridgeEnabled": false})")
            << QByteArray(R"({"reachPolicy": "nobody", "bridgeEnabled": false,
                              "bridgeHost": "bridge.quorbel.local"})")
            << false;
        // A key present in the user file wins over the machine file. An explicit null also counts
        // as present: reachPolicy becomes the built-in "contacts", not the machine's "nobody".
        QTest::newRow("user values win, explicit null included")
            << QByteArray(R"({"bridgePort": 5555, "reachPolicy": null, "onboarded": true})")
            << QByteArray(R"({"bridgeHost": "corp.lan", "bridgePort": 1234,
                              "reachPolicy": "nobody", "notifications": false})")
            << QByteArray(R"({"bridgeHost": "corp.lan", "bridgePort": 5555,
                              "reachPolicy": "contacts", "notifications": false,
                              "onboarded": true})")
            << false;
        // One wrongly typed machine value drops the whole machine file. Its valid reachPolicy is
        // not applied either, while the user file is kept and not set aside.
        QTest::newRow("bad machine value: user alone")
            << QByteArray(R"({"pinned": ["a"], "autoLockMinutes": 5})")
            << QByteArray(R"({"bridgePort": "x", "reachPolicy": "nobody"})")
            << QByteArray(R"({"pinned": ["a"], "autoLockMinutes": 5, "bridgePort": 45900,
                              "reachPolicy": "contacts"})")
            << false;
        // A wrongly typed user value discards the user file and also skips the machine file,
        // giving plain built-in defaults. The user file is then set aside.
        QTest::newRow("bad user value: built-in defaults, machine ignored")
            << QByteArray(R"({"bridgePort": "45900", "pinned": ["a"]})")
            << QByteArray(R"({"reachPolicy": "nobody", "notifications": false})") << defaultsText()
            << true;
        // Unlike a type error, user text that does not parse is set aside while the machine
        // defaults still apply. Here pinned comes back empty and reachPolicy is "everyone".
        QTest::newRow("user file not JSON: machine defaults")
            << QByteArray(R"({"pinned": [)") << QByteArray(R"({"reachPolicy": "everyone"})")
            << QByteArray(R"({"reachPolicy": "everyone", "pinned": []})") << true;
        // A top-level array and bytes that are invalid UTF-8 are both treated as a damaged user
        // file and set aside. No machine file is written in these rows.
        QTest::newRow("user file not an object")
            << QByteArray(R"(["pinned"])") << QByteArray() << defaultsText() << true;
        QTest::newRow("user file invalid UTF-8")
            << QByteArray("{\"bridgeToken\": \"\xff\"}") << QByteArray() << defaultsText() << true;
        // A machine file that does not parse is ignored. The user value stays and every other key
        // takes its built-in value.
        QTest::newRow("machine file not JSON")
            << QByteArray(R"({"onboarded": true})") << QByteArray("reachPolicy=nobody")
            << QByteArray(R"({"onboarded": true, "reachPolicy": "contacts"})") << false;
        // A machine file that parses to a JSON string rather than an object is also ignored.
        QTest::newRow("machine file not an object")
            << QByteArray() << QByteArray(R"("nobody")") << defaultsText() << false;
    }

    void loadStages() {
        QFETCH(QByteArray, user);
        QFETCH(QByteArray, machine);
        QFETCH(QByteArray, expected);
        QFETCH(bool, setAside);
        // A null QByteArray means no file is written. An empty but non-null array would still
        // create an empty file.
        if (!user.isNull())
            write(settingsFile(), user);
        if (!machine.isNull())
            write(machineFile(), machine);

        const AppSettings s = runTask(AppSettings::load(settingsFile()));
        compareSubset(s, parse(expected));

        if (setAside) {
            // The damaged file is kept, not left to be overwritten by the next save.
            QCOMPARE(corruptFiles(), QStringList{"settings.json.corrupt-1700000000000"});
            QVERIFY(!QFile::exists(settingsFile()));
            // The set-aside file must hold the original bytes unchanged, and the last log line
            // must name it.
            QFile kept(path(corruptFiles().first()));
            QVERIFY(kept.open(QIODevice::ReadOnly));
            QCOMPARE(kept.readAll(), user);
            QVERIFY(AppLog::recent().last().contains("settings.json.corrupt-1700000000000"));
        } else {
            // In every other row nothing is set aside, and after load the user file exists exactly
            // when the row wrote one.
            QCOMPARE(corruptFiles(), QStringList());
            QCOMPARE(QFile::exists(settingsFile()), !user.isNull());
        }
    }

    void unreadableUserFileIsLeftAlone() {
        // Puts a directory where the settings file should be, so the path exists but cannot be
        // read as a file.
        QVERIFY(QDir().mkpath(settingsFile()));
        const AppSettings s = runTask(AppSettings::load(settingsFile()));
        // Load falls back to defaults, and the directory is neither renamed as corrupt nor
        // removed.
        QCOMPARE(s.toJson(), AppSettings{}.toJson());
        QCOMPARE(corruptFiles(), QStringList());
        QVERIFY(QFileInfo(settingsFile()).isDir());
    }

    void machineDefaultsTakeOnlyTheirKeys() {
        // Every key set to a non-default value: only the eleven machine keys may pass.
        const Json full = unusual().toJson();
        write(machineFile(), QByteArray::fromStdString(full.dump()));
        const AppSettings s = runTask(AppSettings::load(settingsFile()));
        const Json loaded = s.toJson();
        const Json defaults = AppSettings{}.toJson();
        // The seven keys missing from this list (onboarded, lockSalt, lockHash, pinned, muted,
        // hidden, blocked) must keep their built-in values, even though the machine file sets all
        // of them.
        const QStringList machineKeys = {"bridgeEnabled",  "bridgeHost",       "bridgePort",
                                         "bridgeToken",    "notifications",    "startMinimised",
                                         "updateUrl",      "autoCheckUpdates", "autoLockMinutes",
                                         "lockWhenHidden", "reachPolicy"};
        for (const QString &key : kAllKeys) {
            const std::string k = toStd(key);
            // The expected value is the machine file's value for a machine key and the built-in
            // default for any other key.
            const Json &want = machineKeys.contains(key) ? full.at(k) : defaults.at(k);
            QVERIFY2(loaded.at(k) == want, qPrintable(key));
        }
    }

    void fromJson_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");

        // An empty object gives the default for every key.
        QTest::newRow("empty object") << QByteArray("{}") << defaultsText();
        // A null for any of the 18 keys is treated like an absent key and gives that key's
        // default.
        QTest::newRow("nulls take defaults")
            << QByteArray(R"({"bridgeEnabled": null, "bridgeHost": null, "bridgePort": null,
                              "bridgeToken": null, "notifications": null,
                              "startMinimised": null, "updateUrl": null,
                              "autoCheckUpdates": null, "onboarded": null, "lockSalt": null,
                              "lockHash": null, "autoLockMinutes": null,
                              "lockWhenHidden": null, "pinned": null, "muted": null,
                              "hidden": null, "reachPolicy": null, "blocked": null})")
            << defaultsText();
        // An empty host overrides a false bridgeEnabled: the host becomes the default and the
        // bridge is switched back on.
        QTest::newRow("disabled with empty host: default host, enabled")
            << QByteArray(R"({"bridgeEnabled": false, "bridgeHost": ""})")
            << QByteArray(R"({"bridgeEnabled": true, "bridgeHost": "bridge.quorbel.local"})");
        // A host made only of spaces is treated the same as an empty one.
        QTest::newRow("disabled with blank host: default host, enabled")
            << QByteArray(R"({"bridgeEnabled": false, "bridgeHost": "   "})")
            << QByteArray(R"({"bridgeEnabled": true, "bridgeHost": "bridge.quorbel.local"})");
        // With no host key at all, the false flag is kept. Only a blank host that is present turns
        // the bridge back on.
        QTest::newRow("disabled without host: default host, disabled")
            << QByteArray(R"({"bridgeEnabled": false})")
            << QByteArray(R"({"bridgeEnabled": false, "bridgeHost": "bridge.quorbel.local"})");
        // A non-blank host is trimmed and the disabled flag stands.
        QTest::newRow("host trimmed, disabled kept")
            << QByteArray(R"({"bridgeEnabled": false, "bridgeHost": "  corp.lan "})")
            << QByteArray(R"({"bridgeEnabled": false, "bridgeHost": "corp.lan"})");
        // An update URL made only of whitespace falls back to the default URL.
        QTest::newRow("blank update URL")
            << QByteArray(R"({"updateUrl": "   "})") << defaultsText();
        // "\/" keeps a double slash out of the source text, which moc would read as a comment.
        QTest::newRow("update URL trimmed")
            << QByteArray(R"({"updateUrl": " https:\/\/x.example/update.json "})")
            << QByteArray(R"({"updateUrl": "https:\/\/x.example/update.json"})");
        // For startMinimised and onboarded, anything other than JSON true reads as false rather
        // than failing. Compare `notifications`, where a string value throws.
        QTest::newRow("exactly true only")
            << QByteArray(R"({"startMinimised": "true", "onboarded": 1})")
            << QByteArray(R"({"startMinimised": false, "onboarded": false})");
        QTest::newRow("exactly true")
            << QByteArray(R"({"startMinimised": true, "onboarded": true})")
            << QByteArray(R"({"startMinimised": true, "onboarded": true})");
        // Only the text after the last dot of the reach policy is used. A value of another type
        // falls back to "contacts" instead of throwing.
        QTest::newRow("reach policy with prefix")
            << QByteArray(R"({"reachPolicy": "ReachRule.everyone"})")
            << QByteArray(R"({"reachPolicy": "everyone"})");
        QTest::newRow("reach policy of another type")
            << QByteArray(R"({"reachPolicy": 7})") << QByteArray(R"({"reachPolicy": "contacts"})");
        // Empty lists, short lock strings and an autoLockMinutes of 0 are all kept as given, not
        // replaced by defaults.
        QTest::newRow("lists and lock")
            << QByteArray(R"({"pinned": ["a", "b"], "blocked": [], "lockSalt": "s",
                              "lockHash": "h", "autoLockMinutes": 0})")
            << QByteArray(R"({"pinned": ["a", "b"], "blocked": [], "lockSalt": "s",
                              "lockHash": "h", "autoLockMinutes": 0})");
    }

    void fromJson() {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, expected);
        // Only the keys named in `expected` are checked, so each row pins down just the fields it
        // is about.
        compareSubset(AppSettings::fromJson(parse(input)), parse(expected));
    }

    void fromJsonRejectsWrongTypes_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("key");

        // Each row must throw a FormatException whose message names the offending key in double
        // quotes.
        QTest::newRow("string port") << QByteArray(R"({"bridgePort": "45900"})") << "bridgePort";
        QTest::newRow("fractional port")
            << QByteArray(R"({"bridgePort": 45900.5})") << "bridgePort";
        // A port outside the range of int is rejected rather than narrowed.
        QTest::newRow("port beyond int")
            << QByteArray(R"({"bridgePort": 4294967296})") << "bridgePort";
        QTest::newRow("string boolean")
            << QByteArray(R"({"notifications": "yes"})") << "notifications";
        QTest::newRow("boolean minutes")
            << QByteArray(R"({"autoLockMinutes": true})") << "autoLockMinutes";
        QTest::newRow("number token") << QByteArray(R"({"bridgeToken": 5})") << "bridgeToken";
        QTest::newRow("number host") << QByteArray(R"({"bridgeHost": 5})") << "bridgeHost";
        QTest::newRow("list as string") << QByteArray(R"({"pinned": "a"})") << "pinned";
        QTest::newRow("list with a number") << QByteArray(R"({"blocked": ["a", 1]})") << "blocked";
        QTest::newRow("list with null") << QByteArray(R"({"muted": [null]})") << "muted";
        // bridgeEnabled must still be a boolean, even though the empty host would override its
        // value.
        QTest::newRow("overruled flag still typed")
            << QByteArray(R"({"bridgeEnabled": "no", "bridgeHost": ""})") << "bridgeEnabled";
        // An empty key means only that the exception is thrown; its message is not checked.
        QTest::newRow("not an object") << QByteArray("[]") << "";
    }

    void fromJsonRejectsWrongTypes() {
        QFETCH(QByteArray, input);
        QFETCH(QString, key);
        try {
            // If `fromJson` returns normally, QFAIL fails the row. Only FormatException is caught
            // here.
            AppSettings::fromJson(parse(input));
            QFAIL("no exception");
        } catch (const FormatException &e) {
            if (!key.isEmpty())
                QVERIFY2(e.message().contains('"' + key + '"'), qPrintable(e.message()));
        }
    }

    void reachRuleFrom_data() {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<ReachRule>("rule");

        // Exact lower-case names map to their rule.
        QTest::newRow("everyone") << QByteArray(R"("everyone")") << ReachRule::everyone;
        QTest::newRow("nobody") << QByteArray(R"("nobody")") << ReachRule::nobody;
        QTest::newRow("contacts") << QByteArray(R"("contacts")") << ReachRule::contacts;
        QTest::newRow("enum prefix") << QByteArray(R"("ReachRule.nobody")") << ReachRule::nobody;
        // Only the part after the last dot counts, however many dots come before it.
        QTest::newRow("last dot wins") << QByteArray(R"("a.b.everyone")") << ReachRule::everyone;
        // A trailing dot leaves an empty name, which falls back to "contacts". Wrong case,
        // padding, an unknown name and non-string JSON all fall back the same way.
        QTest::newRow("trailing dot") << QByteArray(R"("everyone.")") << ReachRule::contacts;
        QTest::newRow("wrong case") << QByteArray(R"("Nobody")") << ReachRule::contacts;
        QTest::newRow("padded") << QByteArray(R"(" nobody")") << ReachRule::contacts;
        QTest::newRow("unknown") << QByteArray(R"("friends")") << ReachRule::contacts;
        QTest::newRow("empty") << QByteArray(R"("")") << ReachRule::contacts;
        QTest::newRow("null") << QByteArray("null") << ReachRule::contacts;
        QTest::newRow("number") << QByteArray("2") << ReachRule::contacts;
        QTest::newRow("object") << QByteArray(R"({"a": "nobody"})") << ReachRule::contacts;
    }

    void reachRuleFrom() {
        QFETCH(QByteArray, value);
        QFETCH(ReachRule, rule);
        // Compared by name: QCOMPARE cannot print the enum itself.
        QCOMPARE(toString(quorbel::reachRuleFrom(parse(value))), toString(rule));
        // Every rule reads back from its own name.
        QCOMPARE(toString(quorbel::reachRuleFrom(Json(toStd(toString(rule))))), toString(rule));
    }

    void nonEmpty_data() {
        QTest::addColumn<std::optional<QString>>("text");
        QTest::addColumn<std::optional<QString>>("result");
        // `_nonEmpty` passes an absent value through as absent, and maps empty or all-whitespace
        // text to absent too.
        QTest::newRow("absent") << std::optional<QString>() << std::optional<QString>();
        QTest::newRow("empty") << std::optional<QString>("") << std::optional<QString>();
        QTest::newRow("blank") << std::optional<QString>(" \t\n") << std::optional<QString>();
        // Other text is trimmed at both ends, keeping inner spaces.
        QTest::newRow("trimmed") << std::optional<QString>("  a b ")
                                 << std::optional<QString>("a b");
    }

    void nonEmpty() {
        QFETCH(std::optional<QString>, text);
        QFETCH(std::optional<QString>, result);
        QCOMPARE(_nonEmpty(text), result);
    }

    void getters_data() {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("salt");
        QTest::addColumn<QString>("hash");
        QTest::addColumn<bool>("bridgeConfigured");
        QTest::addColumn<bool>("lockEnabled");
        // Adds one row from plain values, in the order of the columns declared above.
        const auto row = [](const char *name, bool enabled, const char *host, const char *salt,
                            const char *hash, bool configured, bool lock) {
            QTest::newRow(name) << enabled << QString(host) << QString(salt) << QString(hash)
                                << configured << lock;
        };
        // bridgeConfigured needs the bridge enabled and a non-blank host. lockEnabled needs both
        // salt and hash to be non-empty: a salt alone or a hash alone is not enough.
        row("enabled with host", true, "h", "", "", true, false);
        row("disabled", false, "h", "s", "", false, false);
        row("blank host", true, " \t", "", "h", false, false);
        row("lock set", true, "h", "s", "h", true, true);
    }

    void getters() {
        QFETCH(bool, enabled);
        QFETCH(QString, host);
        QFETCH(QString, salt);
        QFETCH(QString, hash);
        AppSettings s;
        s.bridgeEnabled = enabled;
        s.bridgeHost = host;
        s.lockSalt = salt;
        s.lockHash = hash;
        // QTEST compares the value against the named column of the current row.
        QTEST(s.bridgeConfigured(), "bridgeConfigured");
        QTEST(s.lockEnabled(), "lockEnabled");
    }

    void saveThenLoad() {
        // The parent directories do not exist yet, so `save` must create them.
        const QString file = path("profile/data/settings.json");
        const AppSettings original = unusual();
        runTask(original.save(file));

        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        const Json json = parse(text);
        QStringList keys;
        for (const auto &[key, value] : json.items())
            keys << toQString(key);
        // Keys come back in kAllKeys order, which is not alphabetical. So the saved file lists
        // keys in this fixed order, and the parser keeps that order.
        QCOMPARE(keys, kAllKeys);
        // The reach policy is saved as its plain name.
        QCOMPARE(json.at("reachPolicy"), Json("nobody"));
        // One key per line, so that a person can delete the lock line by hand.
        QVERIFY(text.contains("\n  \"lockHash\": \"aGFzaA==\",\n"));
        // The saved file must give no read permission to group or others.
        QCOMPARE(f.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
        // The temporary file used while writing must be gone after a successful save.
        QVERIFY(!QFile::exists(file + ".tmp"));

        // A machine file installed after the first save no longer shapes this profile.
        write(machineFile(), R"({"reachPolicy": "everyone", "bridgePort": 9})");
        const AppSettings loaded = runTask(AppSettings::load(file));
        QCOMPARE(loaded.toJson(), original.toJson());
        // `copy()` gives a record equal to the loaded one.
        QCOMPARE(loaded.copy().toJson(), original.toJson());
    }

    // Once a user file exists, even one holding only defaults, machine defaults no longer shape
    // the profile, so reachPolicy stays "contacts".
    void saveDefaultsThenLoad() {
        runTask(AppSettings{}.save(settingsFile()));
        write(machineFile(), R"({"reachPolicy": "nobody"})");
        QCOMPARE(toString(runTask(AppSettings::load(settingsFile())).reachPolicy), "contacts");
    }

    void saveFailurePropagates() {
        // A regular file stands where a directory is needed, so save cannot create the parent
        // directory and must fail.
        write(path("plain"), "x");
        const QString message = failureOf(AppSettings{}.save(path("plain/settings.json")));
        QVERIFY2(!message.isEmpty(), "save under a regular file succeeded");
    }

    void readJson_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("found");
        // `_readJson` gives a value only for a file that parses to a JSON object. A missing,
        // empty, unparseable or non-object file gives nullopt.
        QTest::newRow("missing") << "none.json" << QByteArray() << false;
        QTest::newRow("empty") << "f.json" << QByteArray("") << false;
        QTest::newRow("not JSON") << "f.json" << QByteArray("{") << false;
        QTest::newRow("number") << "f.json" << QByteArray("3") << false;
        QTest::newRow("object") << "f.json" << QByteArray(R"({"a": [1]})") << true;
    }

    void readJson() {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(bool, found);
        if (!content.isNull())
            write(path(name), content);
        const auto json = runTask(AppSettings::_readJson(path(name)));
        QCOMPARE(json.has_value(), found);
        // A found value must equal the file's parsed content.
        if (found)
            QCOMPARE(*json, parse(content));
        // A null path also gives nullopt, whatever the row is.
        QVERIFY(!runTask(AppSettings::_readJson(std::nullopt)));
    }
};

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication. The moc include is needed because
// the Q_OBJECT class is declared in this `.cpp` file.
QTEST_GUILESS_MAIN(TestSettings)
#include "test_settings.moc"
