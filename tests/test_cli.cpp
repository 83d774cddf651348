// quorbel-node run as a real process: identities per profile, the listener,
// probes between profiles, and the failures a script has to tell apart.

#include "test_util.h"

#include "identity.h"
#include "protocol.h"
#include "secure_channel.h"
#include "transport.h"

#include <QProcess>
#include <QSysInfo>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

using namespace quorbel;
using quorbel::test::runTask;

namespace {

// Path of the built executable, from the QUORBEL_BINARY_DIR build definition; init fails every
// test if it is missing.
const QString kNodeBinary = QStringLiteral(QUORBEL_BINARY_DIR "/cli/quorbel-node");
// One limit for starting, reading from, stopping and connecting to a process.
constexpr int kWaitMs = 15'000;

QString shortHostName() {
    const QString host = QSysInfo::machineHostName();
    // Everything before the first dot, so "box.lan" gives "box"; a name without a dot is kept
    // whole. Expected node names are built from this.
    return host.left(host.indexOf(u'.') < 0 ? host.size() : host.indexOf(u'.'));
}

// One quorbel-node process with its own data folder and profile.
class Node {
public:
    Node(const QString &dataHome, const QString &profile) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Points the process at the temporary folder, so its identities are written under
        // dataHome()/Quorbel.
        env.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
        // An empty profile removes the variable, so one set in the test's own environment is not
        // inherited and the default profile is used.
        if (profile.isEmpty())
            env.remove(QStringLiteral("QUORBEL_PROFILE"));
        else
            env.insert(QStringLiteral("QUORBEL_PROFILE"), profile);
        _process.setProcessEnvironment(env);
    }

    ~Node() {
        // A test that fails early still ends its process, so no listener outlives it.
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished(kWaitMs);
        }
    }

    bool start(const QStringList &args) {
        _process.start(kNodeBinary, args);
        // True once the process is running; it may still be going when this returns.
        return _process.waitForStarted(kWaitMs);
    }

    // Runs to the end; false if it did not finish in time.
    bool run(const QStringList &args) { return start(args) && _process.waitForFinished(kWaitMs); }

    // The next line on stdout as JSON; a null value on time-out or end of output.
    Json nextEvent() {
        QDeadlineTimer deadline(kWaitMs);
        // Waits in slices of the remaining time until a whole line is buffered or the deadline
        // passes.
        while (!_process.canReadLine()) {
            // A process that has exited cannot print more, so waiting further would only run out
            // the clock.
            if (_process.state() == QProcess::NotRunning || deadline.hasExpired())
                return Json();
            // Clamped to at least 1 ms, so a deadline about to expire never passes a zero or
            // negative wait.
            _process.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
        }
        // Only this line is consumed; later lines stay buffered for the next call.
        const QByteArray line = _process.readLine().trimmed();
        try {
            return Json::parse(line.constData(), line.constData() + line.size());
        } catch (const Json::exception &) {
            // Logged so a failing comparison shows what the process printed instead.
            qWarning() << "not JSON:" << line;
            return Json();
        }
    }

    // Everything it printed after the events read so far, one JSON value per line.
    std::vector<Json> remainingEvents() {
        std::vector<Json> events;
        // Reads everything already buffered; after the process stopped, this is all that is left
        // of stdout.
        for (const QByteArray &line : _process.readAllStandardOutput().split('\n'))
            if (!line.trimmed().isEmpty())
                events.push_back(Json::parse(line.constData(), line.constData() + line.size()));
        return events;
    }

    // Sends the given signal with POSIX kill, so either SIGTERM or SIGINT can be tested, then
    // waits for the exit.
    bool stop(int signal) {
        ::kill(pid_t(_process.processId()), signal);
        return _process.waitForFinished(kWaitMs);
    }

    QProcess &process() { return _process; }
    QString stderrText() { return QString::fromUtf8(_process.readAllStandardError()); }

private:
    QProcess _process;
};

QString str(const Json &j, const char *key) {
    // Empty for a null value, a non-object, a missing key or a non-string, so a timed-out
    // nextEvent fails comparisons instead of throwing.
    return j.is_object() && j.contains(key) && j[key].is_string()
               ? toQString(j[key].get<std::string>())
               : QString();
}

} // namespace

class TestCli : public QObject {
    Q_OBJECT

private:
    // Recreated in init, so every test starts with no identities.
    std::unique_ptr<QTemporaryDir> _home;

    QString dataHome() const { return _home->path(); }

    // The id that `id --json` prints for a profile.
    QString idOf(const QString &profile) {
        Node node(dataHome(), profile);
        // Flags go before the command here and after it in idIsCreatedOnceAndKept, so both orders
        // are exercised.
        if (!node.run({QStringLiteral("--json"), QStringLiteral("id")}) ||
            node.process().exitCode() != 0)
            return {};
        // Empty if the process failed, timed out or printed no id; callers check the result with
        // isPeerId.
        return str(node.nextEvent(), "id");
    }

    // Starts `listen --json` and returns its port, or 0.
    quint16 startListener(Node &node) {
        // No --port is passed, so the port is read from the listener's first event.
        if (!node.start({QStringLiteral("listen"), QStringLiteral("--json")}))
            return 0;
        const Json e = node.nextEvent();
        // The first event must announce listening with an integer port; anything else gives 0.
        if (str(e, "event") != QLatin1String("listening") || !e["port"].is_number_integer())
            return 0;
        return quint16(e["port"].get<int>());
    }

    static std::shared_ptr<SecureChannel> dial(const Identity &identity, quint16 port) {
        // Synchronous for the test: connects over TCP and completes the handshake as identity
        // before the channel is returned.
        return runTask([](Identity id, quint16 p) -> QCoro::Task<std::shared_ptr<SecureChannel>> {
            auto transport =
                co_await SocketTransport::connect(QStringLiteral("127.0.0.1"), p, kWaitMs);
            co_return co_await SecureChannel::handshake(std::move(transport), id, std::nullopt,
                                                        true);
        }(identity, port));
    }

private slots:
    void init() {
        QVERIFY2(QFile::exists(kNodeBinary), "build the quorbel-node target first");
        // A fresh folder per test; the previous one is deleted when the unique_ptr is replaced.
        _home = std::make_unique<QTemporaryDir>();
        QVERIFY(_home->isValid());
    }

    void idIsCreatedOnceAndKept_data() {
        QTest::addColumn<QString>("profile");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("name");
        // The default profile uses folder "default" and the bare host name; a named profile uses
        // "profile-" plus the name and appends it in parentheses.
        QTest::newRow("default") << QString() << QStringLiteral("default") << shortHostName();
        QTest::newRow("profile") << QStringLiteral("alice") << QStringLiteral("profile-alice")
                                 << shortHostName() + QStringLiteral(" (alice)");
    }

    void idIsCreatedOnceAndKept() {
        QFETCH(QString, profile);
        QFETCH(QString, folder);
        QFETCH(QString, name);
        const QString file =
            dataHome() + QStringLiteral("/Quorbel/") + folder + QStringLiteral("/identity.json");

        Node first(dataHome(), profile);
        QVERIFY(first.run({QStringLiteral("id"), QStringLiteral("--json")}));
        QCOMPARE(first.process().exitCode(), 0);
        const Json e = first.nextEvent();
        QCOMPARE(str(e, "event"), QStringLiteral("identity"));
        const QString id = str(e, "id");
        QVERIFY(isPeerId(id));
        QCOMPARE(str(e, "fingerprint"), fingerprint(id));
        QCOMPARE(str(e, "name"), name);

        // The printed id is the one of the keys on disk.
        QVERIFY(QFile::exists(file));
        // Loading the existing file must give the printed id, so the file on disk holds those
        // keys.
        QCOMPARE(Identity::loadOrCreate(file, QStringLiteral("unused")).id, id);
        // Neither group nor others may read the key file.
        QCOMPARE(QFile(file).permissions() & (QFile::ReadGroup | QFile::ReadOther),
                 QFile::Permissions());

        // A second run keeps the same id rather than making a new one.
        QCOMPARE(idOf(profile), id);

        Node plain(dataHome(), profile);
        // Without --json the output is plain text, but it holds the same id, fingerprint and name.
        QVERIFY(plain.run({QStringLiteral("id")}));
        const QString text = QString::fromUtf8(plain.process().readAllStandardOutput());
        QVERIFY2(text.contains(id) && text.contains(fingerprint(id)) && text.contains(name),
                 qPrintable(text));
    }

    void profilesHaveSeparateIdentities() {
        const QString a = idOf(QString());
        const QString b = idOf(QStringLiteral("bob"));
        QVERIFY(isPeerId(a));
        QVERIFY(isPeerId(b));
        QVERIFY(a != b);
    }

    void damagedIdentityIsReportedAndKept() {
        const QString dir = dataHome() + QStringLiteral("/Quorbel/default");
        QVERIFY(QDir().mkpath(dir));
        QFile file(dir + QStringLiteral("/identity.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Valid JSON that is not a usable identity; the error on stderr names the seed field.
        file.write("{\"seed\": 5}");
        file.close();

        Node node(dataHome(), QString());
        QVERIFY(node.run({QStringLiteral("id")}));
        // Exit code 1 for a runtime failure, unlike 2 for usage errors.
        QCOMPARE(node.process().exitCode(), 1);
        QVERIFY(node.stderrText().contains(QStringLiteral("seed")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The damaged file is left as it was, not replaced by a new identity.
        QCOMPARE(file.readAll(), QByteArray("{\"seed\": 5}"));
    }

    void probeShowsVerifiedPeersOnBothSides() {
        // Ids are made up front so both sides' events can be checked against them.
        const QString aliceId = idOf(QStringLiteral("alice"));
        const QString bobId = idOf(QStringLiteral("bob"));
        QVERIFY(isPeerId(aliceId) && isPeerId(bobId));

        Node listener(dataHome(), QStringLiteral("alice"));
        const quint16 port = startListener(listener);
        QVERIFY(port != 0);

        Node probe(dataHome(), QStringLiteral("bob"));
        // The probe from the bob profile connects, prints what it learned of the listener, and
        // exits.
        QVERIFY(probe.run({QStringLiteral("--json"), QStringLiteral("probe"),
                           QStringLiteral("127.0.0.1"), QString::number(port)}));
        QCOMPARE(probe.process().exitCode(), 0);
        const Json seen = probe.nextEvent();
        QCOMPARE(str(seen, "event"), QStringLiteral("peer"));
        QCOMPARE(str(seen, "id"), aliceId);
        QCOMPARE(str(seen, "fingerprint"), fingerprint(aliceId));
        QCOMPARE(str(seen, "name"), shortHostName() + QStringLiteral(" (alice)"));
        QCOMPARE(str(seen, "version"), QStringLiteral("0.14.4"));
        QVERIFY(seen["avatar"].is_null());
        QCOMPARE(seen["mailboxKey"], Json(true));
        QCOMPARE(seen["profileVerified"], Json(true));

        // The listener reports the bob profile as verified, then its disconnect once the probe
        // exits.
        const Json accepted = listener.nextEvent();
        QCOMPARE(str(accepted, "event"), QStringLiteral("peer"));
        QCOMPARE(str(accepted, "id"), bobId);
        QCOMPARE(str(accepted, "name"), shortHostName() + QStringLiteral(" (bob)"));
        QCOMPARE(accepted["mailboxKey"], Json(true));
        QCOMPARE(accepted["profileVerified"], Json(true));
        const Json closed = listener.nextEvent();
        QCOMPARE(str(closed, "event"), QStringLiteral("closed"));
        QCOMPARE(str(closed, "id"), bobId);

        // SIGTERM ends the listener with a normal exit and code 0.
        QVERIFY(listener.stop(SIGTERM));
        QCOMPARE(listener.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(listener.process().exitCode(), 0);
    }

    void probeFailures_data() {
        QTest::addColumn<bool>("ownListener");
        QTest::addColumn<QString>("error");
        QTest::newRow("own listener") << true << QStringLiteral("Connected to self");
        QTest::newRow("closed port") << false << QString();
    }

    void probeFailures() {
        QFETCH(bool, ownListener);
        QFETCH(QString, error);
        Node listener(dataHome(), QStringLiteral("alice"));
        quint16 port = 0;
        if (ownListener) {
            // The same profile probes its own listener, and both sides report the connection as
            // being to self.
            port = startListener(listener);
        } else {
            // The server closes at the end of this block, leaving a port on which nothing listens.
            QTcpServer server;
            QVERIFY(server.listen(QHostAddress::LocalHost));
            port = server.serverPort();
        }
        QVERIFY(port != 0);

        Node probe(dataHome(), QStringLiteral("alice"));
        QVERIFY(probe.run(
            {QStringLiteral("probe"), QStringLiteral("127.0.0.1"), QString::number(port)}));
        // Either failure exits 1 with nothing on stdout; the closed-port row's empty error only
        // requires that some message appears.
        QCOMPARE(probe.process().exitCode(), 1);
        QVERIFY(probe.process().readAllStandardOutput().isEmpty());
        const QString stderrText = probe.stderrText();
        QVERIFY2(stderrText.contains(error) && !stderrText.trimmed().isEmpty(),
                 qPrintable(stderrText));

        if (ownListener) {
            // The listener sees the same failure, and keeps running.
            const Json e = listener.nextEvent();
            QCOMPARE(str(e, "event"), QStringLiteral("error"));
            QCOMPARE(str(e, "message"), QStringLiteral("Connected to self"));
            // The error did not stop the listener.
            QCOMPARE(listener.process().state(), QProcess::Running);
        }
    }

    void listenerTalksOverTheChannel() {
        Node listener(dataHome(), QStringLiteral("alice"));
        const quint16 port = startListener(listener);
        QVERIFY(port != 0);
        const Identity me = Identity::generate(QStringLiteral("tester"));
        auto channel = dial(me, port);
        // The listener's peer event carries the identity that dial used.
        QCOMPARE(str(listener.nextEvent(), "id"), me.id);

        Json ping = Json::object();
        ping["t"] = "ping";
        runTask(channel->sendJson(ping));
        // The listener answers a ping with a pong.
        const auto pong = runTask(channel->next());
        QVERIFY(pong && !pong->isChunk());
        QCOMPARE(str(*pong->json, "t"), QStringLiteral("pong"));
        Json e = listener.nextEvent();
        QCOMPARE(str(e, "event"), QStringLiteral("message"));
        QCOMPARE(str(e, "from"), me.id);
        // Each JSON message is reported verbatim under json.
        QCOMPARE(e["json"], ping);

        Json hello = Json::parse(R"({"t":"msg","id":"x","text":"xin chào","n":[1,2]})");
        runTask(channel->sendJson(hello));
        e = listener.nextEvent();
        QCOMPARE(str(e, "event"), QStringLiteral("message"));
        QCOMPARE(e["json"], hello);

        const QString fid = newUuid();
        runTask(channel->sendChunk(fid, QByteArray(1000, 'z')));
        e = listener.nextEvent();
        QCOMPARE(str(e, "event"), QStringLiteral("chunk"));
        QCOMPARE(str(e, "fid"), fid);
        // A chunk is reported by its fid and byte count, not its contents.
        QCOMPARE(e["size"], Json(1000));

        // A frame too short to be sealed ends the channel on the listener's side.
        channel->transport->add(encodeFrame(QByteArray(16, '\0')));
        runTask(channel->transport->flush());
        e = listener.nextEvent();
        QCOMPARE(str(e, "event"), QStringLiteral("closed"));
        QCOMPARE(str(e, "id"), me.id);
        QCOMPARE(str(e, "error"), QStringLiteral("Short frame"));
        // After the listener closed, next() yields no message.
        QCOMPARE(runTask(channel->next()), std::nullopt);
        channel->close();
    }

    void listenerStopsOnSignal_data() {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }

    void listenerStopsOnSignal() {
        QFETCH(int, signal);
        Node listener(dataHome(), QStringLiteral("alice"));
        const quint16 port = startListener(listener);
        QVERIFY(port != 0);
        const Identity me = Identity::generate(QStringLiteral("tester"));
        auto channel = dial(me, port);
        QCOMPARE(str(listener.nextEvent(), "event"), QStringLiteral("peer"));

        // Both signals end the listener normally with code 0.
        QVERIFY(listener.stop(signal));
        QCOMPARE(listener.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(listener.process().exitCode(), 0);
        const std::vector<Json> events = listener.remainingEvents();
        // A closed event for the open channel, then the stopped event, and nothing else.
        QCOMPARE(events.size(), size_t(2));
        QCOMPARE(str(events[0], "event"), QStringLiteral("closed"));
        QCOMPARE(str(events[0], "id"), me.id);
        QCOMPARE(str(events[1], "event"), QStringLiteral("stopped"));
        // Our end sees the link end.
        QCOMPARE(runTask(channel->next()), std::nullopt);
        channel->close();
    }

    void usageErrors_data() {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("no command") << QStringList();
        QTest::newRow("unknown command") << QStringList{QStringLiteral("chat")};
        QTest::newRow("unknown option") << QStringList{QStringLiteral("id"), QStringLiteral("--x")};
        QTest::newRow("id with argument") << QStringList{QStringLiteral("id"), QStringLiteral("a")};
        QTest::newRow("probe without port")
            << QStringList{QStringLiteral("probe"), QStringLiteral("127.0.0.1")};
        // 65536 is one past the largest port, and port 0 is refused as well.
        QTest::newRow("probe port out of range")
            << QStringList{QStringLiteral("probe"), QStringLiteral("h"), QStringLiteral("65536")};
        QTest::newRow("probe port zero")
            << QStringList{QStringLiteral("probe"), QStringLiteral("h"), QStringLiteral("0")};
        QTest::newRow("listen bad port")
            << QStringList{QStringLiteral("listen"), QStringLiteral("--port"), QStringLiteral("x")};
        // --port belongs only to listen.
        QTest::newRow("port outside listen")
            << QStringList{QStringLiteral("id"), QStringLiteral("--port"), QStringLiteral("1")};
    }

    void usageErrors() {
        QFETCH(QStringList, args);
        Node node(dataHome(), QString());
        QVERIFY(node.run(args));
        // 2 marks a usage error.
        QCOMPARE(node.process().exitCode(), 2);
        QVERIFY(node.stderrText().contains(QStringLiteral("Usage:")));
        // Nothing was created on the way.
        QVERIFY(!QFile::exists(dataHome() + QStringLiteral("/Quorbel")));
    }
};

QTEST_GUILESS_MAIN(TestCli)
#include "test_cli.moc"
