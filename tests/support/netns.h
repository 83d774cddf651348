#pragma once

// Throwaway LANs of Linux network namespaces for tests and benchmarks that
// need real multicast and broadcast between hosts.
//
// A VirtualLan is one switch namespace holding a bridge, plus one namespace
// per node, joined to the bridge by a veth pair whose node end is "eth0" with
// an address in one /24 and a default route (multicast sends fail without a
// route). Nothing touches the host's own network: the bridge lives in its
// own namespace and has no uplink. Every name carries the process id, so
// tests can run in parallel, and namespaces left by a process that died are
// removed by the next VirtualLan. Needs root and iproute2; nftables for
// firewall rules and counters.

#include "json_util.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sched.h>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace quorbel::test {

struct CommandResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    bool ok() const { return exitCode == 0; }
};

inline CommandResult runCommand(const QString &program, const QStringList &args,
                                const QByteArray &input = {}, int timeoutMs = 15'000) {
    QProcess process;
    process.start(program, args);
    CommandResult result;
    if (!process.waitForStarted(timeoutMs)) {
        result.err = process.errorString().toUtf8();
        return result;
    }
    if (!input.isEmpty())
        process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(1000);
        result.err = "timed out";
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

class NetnsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Runs a command and throws NetnsError with its stderr when it fails.
inline QByteArray mustRun(const QString &program, const QStringList &args,
                          const QByteArray &input = {}) {
    const CommandResult r = runCommand(program, args, input);
    if (!r.ok())
        throw NetnsError(QStringLiteral("%1 %2 failed: %3")
                             .arg(program, args.join(u' '), QString::fromUtf8(r.err.trimmed()))
                             .toStdString());
    return r.out;
}

// Why namespaced tests cannot run on this machine, or an empty string.
inline QString netnsUnavailableReason() {
    if (::geteuid() != 0)
        return QStringLiteral("needs root to create network namespaces");
    // A namespace of our own is the only sure test.
    const QString probe = QStringLiteral("qlan%1-probe").arg(::getpid());
    const CommandResult r = runCommand(QStringLiteral("ip"), {"netns", "add", probe});
    if (!r.ok())
        return QStringLiteral("cannot create network namespaces with `ip netns`: %1")
            .arg(QString::fromUtf8(r.err.isEmpty() ? QByteArray("ip not found") : r.err.trimmed()));
    runCommand(QStringLiteral("ip"), {"netns", "del", probe});
    return {};
}

inline QString nftUnavailableReason() {
    const CommandResult r = runCommand(QStringLiteral("nft"), {QStringLiteral("--version")});
    return r.ok() ? QString() : QStringLiteral("nft (nftables) is unavailable");
}

struct NftCounter {
    qint64 packets = 0;
    qint64 bytes = 0;
};

namespace detail {

// Namespaces this process created and has not deleted yet, so that an
// exception that ends the process (Qt Test rethrows unhandled ones) still
// removes them.
inline std::vector<std::string> &liveNamespaces() {
    static std::vector<std::string> names;
    return names;
}

inline void removeLiveNamespacesAndAbort() {
    for (const std::string &ns : liveNamespaces()) {
        const std::string command = "ip netns del '" + ns + "' 2>/dev/null";
        [[maybe_unused]] const int rc = std::system(command.c_str());
    }
    liveNamespaces().clear();
    std::abort();
}

inline void forget(const QString &ns) {
    auto &names = liveNamespaces();
    names.erase(std::remove(names.begin(), names.end(), ns.toStdString()), names.end());
}

} // namespace detail

class VirtualLan {
public:
    // `tag` keeps the names of different tests apart; the nodes get
    // <subnet>.1, <subnet>.2, ... in order.
    explicit VirtualLan(const QString &tag, QString subnet = QStringLiteral("10.77.0"))
        : _prefix(QStringLiteral("qlan%1-%2").arg(::getpid()).arg(tag)),
          _subnet(std::move(subnet)) {
        removeLeftovers();
        // A previous VirtualLan of this very process with the same tag.
        removeNamespaces([this](const QString &name) { return name.startsWith(_prefix + u'-'); });
        const QString lan = switchNamespace();
        addNamespace(lan);
        ip(lan, {"link", "add", "br0", "type", "bridge", "mcast_snooping", "0"});
        ip(lan, {"link", "set", "br0", "up"});
    }

    ~VirtualLan() {
        for (auto it = _namespaces.rbegin(); it != _namespaces.rend(); ++it)
            deleteNamespace(*it);
    }

    VirtualLan(const VirtualLan &) = delete;
    VirtualLan &operator=(const VirtualLan &) = delete;

    QString switchNamespace() const { return _prefix + QStringLiteral("-lan"); }

    // A new node on the switch; returns its index.
    int addNode() {
        const int index = int(_nodes.size());
        const QString ns = QStringLiteral("%1-n%2").arg(_prefix).arg(index);
        addNamespace(ns);
        _nodes.push_back(ns);
        const QString port = QStringLiteral("v%1").arg(index);
        ip(switchNamespace(),
           {"link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", ns});
        ip(switchNamespace(), {"link", "set", port, "master", "br0", "up"});
        ip(ns, {"addr", "add", address(index).toString() + QStringLiteral("/24"), "dev", "eth0"});
        ip(ns, {"link", "set", "eth0", "up"});
        ip(ns, {"link", "set", "lo", "up"});
        ip(ns, {"route", "add", "default", "dev", "eth0"});
        return index;
    }

    QString ns(int node) const { return _nodes.at(size_t(node)); }
    int nodeCount() const { return int(_nodes.size()); }
    QHostAddress address(int node) const {
        return QHostAddress(QStringLiteral("%1.%2").arg(_subnet).arg(node + 1));
    }

    // An extra link inside a node: a veth pair `name` / "p" + `name`, both up,
    // `cidr` (for example "10.8.0.2/24") on `name`. Traffic sent through it
    // leaves the node but reaches no one.
    void addLocalLink(int node, const QString &name, const QString &cidr) {
        const QString peer = u'p' + name;
        ip(ns(node), {"link", "add", name, "type", "veth", "peer", "name", peer});
        ip(ns(node), {"addr", "add", cidr, "dev", name});
        ip(ns(node), {"link", "set", peer, "up"});
        ip(ns(node), {"link", "set", name, "up"});
    }

    // `ip -n <namespace> args...`
    static void ip(const QString &ns, const QStringList &args) {
        mustRun(QStringLiteral("ip"), QStringList{QStringLiteral("-n"), ns} + args);
    }
    void ip(int node, const QStringList &args) { ip(ns(node), args); }

    // Loads an nftables ruleset (the text of `nft -f`) inside a node.
    void nft(int node, const QString &ruleset) {
        mustRun(QStringLiteral("ip"), {"netns", "exec", ns(node), "nft", "-f", "-"},
                ruleset.toUtf8());
    }
    void nftCommand(int node, const QStringList &args) {
        mustRun(QStringLiteral("ip"), QStringList{"netns", "exec", ns(node), "nft"} + args);
    }

    // A named counter ("counter NAME {}" in an inet table).
    NftCounter counter(int node, const QString &table, const QString &name) {
        const QByteArray out =
            mustRun(QStringLiteral("ip"), {"netns", "exec", ns(node), "nft", "-j", "list",
                                           "counter", "inet", table, name});
        const Json json = Json::parse(out.toStdString());
        for (const Json &item : json.at("nftables"))
            if (item.contains("counter"))
                return {item["counter"].at("packets").get<qint64>(),
                        item["counter"].at("bytes").get<qint64>()};
        throw NetnsError("counter not found: " + name.toStdString());
    }

    // Every named counter of an inet table, by name.
    std::map<QString, NftCounter> counters(int node, const QString &table) {
        const QByteArray out =
            mustRun(QStringLiteral("ip"), {"netns", "exec", ns(node), "nft", "-j", "list",
                                           "counters", "table", "inet", table});
        std::map<QString, NftCounter> result;
        const Json json = Json::parse(out.toStdString());
        for (const Json &item : json.at("nftables"))
            if (item.contains("counter"))
                result[toQString(item["counter"].at("name").get<std::string>())] = {
                    item["counter"].at("packets").get<qint64>(),
                    item["counter"].at("bytes").get<qint64>()};
        return result;
    }

    // Program and arguments that run `program` inside a node.
    QStringList execArgs(int node, const QString &program, const QStringList &args) const {
        return QStringList{QStringLiteral("netns"), QStringLiteral("exec"), ns(node), program} +
               args;
    }

    // Removes the namespaces of every earlier VirtualLan whose process is gone.
    static void removeLeftovers() {
        static const QRegularExpression ours(QStringLiteral("^qlan(\\d+)-"));
        removeNamespaces([](const QString &name) {
            const auto m = ours.match(name);
            if (!m.hasMatch())
                return false;
            const pid_t pid = pid_t(m.captured(1).toLongLong());
            return pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH;
        });
    }

private:
    void addNamespace(const QString &ns) {
        static const bool terminateHandler = [] {
            std::set_terminate(detail::removeLiveNamespacesAndAbort);
            return true;
        }();
        Q_UNUSED(terminateHandler);
        // Recorded first, so a half-built namespace is removed too.
        _namespaces.push_back(ns);
        detail::liveNamespaces().push_back(ns.toStdString());
        mustRun(QStringLiteral("ip"), {"netns", "add", ns});
    }

    static QStringList namespaces() {
        QStringList names;
        const CommandResult r = runCommand(QStringLiteral("ip"), {"netns", "list"});
        for (const QByteArray &line : r.out.split('\n'))
            if (!line.trimmed().isEmpty())
                names.append(QString::fromUtf8(line.trimmed().split(' ').first()));
        return names;
    }

    static void removeNamespaces(const std::function<bool(const QString &)> &match) {
        for (const QString &name : namespaces())
            if (match(name))
                deleteNamespace(name);
    }

    // Ends what still runs inside (helpers the tests started there), then
    // deletes the namespace with its links.
    static void deleteNamespace(const QString &ns) {
        const CommandResult pids = runCommand(QStringLiteral("ip"), {"netns", "pids", ns});
        for (const QByteArray &pid : pids.out.split('\n'))
            if (const long long value = pid.trimmed().toLongLong();
                value > 0 && value != ::getpid())
                ::kill(pid_t(value), SIGKILL);
        runCommand(QStringLiteral("ip"), {"netns", "del", ns});
        detail::forget(ns);
    }

    QString _prefix;
    QString _subnet;
    std::vector<QString> _namespaces;
    std::vector<QString> _nodes;
};

// Moves the calling thread into a named namespace and back when destroyed.
// Sockets opened meanwhile stay in that namespace for their whole life.
class ScopedNetns {
public:
    explicit ScopedNetns(const QString &ns) {
        _home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const QByteArray path = QFile::encodeName(QStringLiteral("/run/netns/") + ns);
        const int target = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        if (_home < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
            const int error = errno;
            if (target >= 0)
                ::close(target);
            if (_home >= 0)
                ::close(_home);
            throw NetnsError("cannot enter namespace " + ns.toStdString() + ": " +
                             std::strerror(error));
        }
        ::close(target);
    }
    ~ScopedNetns() {
        ::setns(_home, CLONE_NEWNET);
        ::close(_home);
    }
    ScopedNetns(const ScopedNetns &) = delete;
    ScopedNetns &operator=(const ScopedNetns &) = delete;

private:
    int _home = -1;
};

// A program running inside a namespace that prints one JSON object per line.
// Lines are collected as they come; stdin takes commands.
class NetnsProcess {
public:
    NetnsProcess(const VirtualLan &lan, int node, const QString &program, const QStringList &args) {
        QObject::connect(&_process, &QProcess::readyReadStandardOutput, [this] { readLines(); });
        _process.start(QStringLiteral("ip"), lan.execArgs(node, program, args));
        if (!_process.waitForStarted(5000))
            throw NetnsError("cannot start " + program.toStdString());
    }
    ~NetnsProcess() {
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished(3000);
        }
    }
    NetnsProcess(const NetnsProcess &) = delete;
    NetnsProcess &operator=(const NetnsProcess &) = delete;

    void send(const QByteArray &line) { _process.write(line + '\n'); }
    bool waitForExit(int timeoutMs) {
        // waitForFinished() is false for a process whose end was already seen.
        return _process.state() == QProcess::NotRunning || _process.waitForFinished(timeoutMs);
    }
    bool running() const { return _process.state() == QProcess::Running; }
    QString errors() { return QString::fromUtf8(_process.readAllStandardError()); }

    const std::vector<Json> &lines() const { return _lines; }

    // Processes events until `predicate` holds for some line at or after
    // `from`; returns its index or -1 on time-out.
    int waitForLine(const std::function<bool(const Json &)> &predicate, int timeoutMs,
                    size_t from = 0) {
        const QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            for (size_t i = from; i < _lines.size(); ++i)
                if (predicate(_lines[i]))
                    return int(i);
            from = std::max(from, _lines.size());
            if (deadline.hasExpired() || _process.state() == QProcess::NotRunning)
                return -1;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            _process.waitForReadyRead(20);
        }
    }

    // Lets events run for `ms` while lines keep being collected.
    void pump(int ms) {
        const QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            _process.waitForReadyRead(20);
        }
    }

private:
    void readLines() {
        while (_process.canReadLine()) {
            const QByteArray line = _process.readLine().trimmed();
            if (line.isEmpty())
                continue;
            try {
                _lines.push_back(Json::parse(line.toStdString()));
            } catch (const Json::exception &) {
                _lines.push_back(Json{{"unparsed", line.toStdString()}});
            }
        }
    }

    QProcess _process;
    std::vector<Json> _lines;
};

} // namespace quorbel::test
