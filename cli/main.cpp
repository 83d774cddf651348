// quorbel-node: a headless node for scripts, servers and end-to-end tests.

#include "commands.h"

#include "async.h"
#include "profile.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

using namespace quorbel;
using namespace quorbel::cli;

namespace {

const char *const kUsage =
    "Usage: quorbel-node [--json] COMMAND\n"
    "\n"
    "Commands:\n"
    "  id                    print this profile's peer id, fingerprint and display name\n"
    "                        (the identity is created on first use)\n"
    "  probe HOST PORT       connect to a node, run the handshake and print the\n"
    "                        peer's verified identity\n"
    "  listen [--port P]     accept connections (on port P, default: any free port),\n"
    "                        print every peer and message; answers ping with pong;\n"
    "                        runs until SIGINT or SIGTERM\n"
    "  discover [--seconds N] listen N seconds (default 5) and list every node heard\n"
    "                        on the LAN, by udp, mdns or both; sends nothing\n"
    "\n"
    "Options:\n"
    "  --json                print every output line as one JSON object\n"
    "  --port P              listening port for listen\n"
    "  -h, --help            show this help\n"
    "\n"
    "Environment:\n"
    "  QUORBEL_PROFILE       run as the named profile instead of the default one\n";

// Prints the message and the full help to stderr and gives exit code 2.
int usageError(const QString &message) {
    std::fprintf(stderr, "quorbel-node: %s\n\n%s", qPrintable(message), kUsage);
    return kExitUsage;
}

// toUInt rejects signs and non-digits. For example, 70000 parses but exceeds 65535 and gives
// nullopt. 0 is accepted only when allowZero is set, which listen uses to mean any free port.
std::optional<quint16> parsePort(const QString &text, bool allowZero) {
    bool ok = false;
    const uint port = text.toUInt(&ok);
    if (!ok || port > 65535 || (port == 0 && !allowZero))
        return std::nullopt;
    return quint16(port);
}

} // namespace

int main(int argc, char *argv[]) {
    // Every usage error returns before the event loop starts; only a valid command reaches exec.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QLatin1String(kApplicationName));
    // discover reads its own options (--seconds).
    if (const std::optional<int> code = runDiscover(app.arguments()))
        return *code;

    // discover was handled above, so this parser knows only the other commands' options and
    // rejects --seconds.
    QCommandLineParser parser;
    const QCommandLineOption jsonOption(QStringLiteral("json"));
    const QCommandLineOption portOption(QStringLiteral("port"), QString(), QStringLiteral("P"));
    const QCommandLineOption helpOption(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    parser.addOption(jsonOption);
    parser.addOption(portOption);
    parser.addOption(helpOption);
    if (!parser.parse(app.arguments()))
        return usageError(parser.errorText());
    if (parser.isSet(helpOption)) {
        std::fputs(kUsage, stdout);
        return 0;
    }

    const QStringList args = parser.positionalArguments();
    // The command word comes first; for probe, HOST and PORT follow it.
    if (args.isEmpty())
        return usageError(QStringLiteral("no command given"));
    const QString command = args.first();
    const Output out(parser.isSet(jsonOption));
    // --port is refused with every command but listen. listen without it uses 0, so the system
    // chooses the port.
    if (parser.isSet(portOption) && command != QLatin1String("listen"))
        return usageError(QStringLiteral("--port only applies to listen"));

    // Each branch only validates and captures its arguments; the command itself starts once the
    // event loop runs.
    std::function<QCoro::Task<int>()> run;
    if (command == QLatin1String("id")) {
        if (args.size() != 1)
            return usageError(QStringLiteral("id takes no arguments"));
        run = [out] { return runId(out); };
    } else if (command == QLatin1String("probe")) {
        if (args.size() != 3)
            return usageError(QStringLiteral("probe needs HOST and PORT"));
        const auto port = parsePort(args[2], false);
        if (!port)
            return usageError(QStringLiteral("invalid port: %1").arg(args[2]));
        run = [out, host = args[1], port = *port] { return runProbe(out, host, port); };
    } else if (command == QLatin1String("listen")) {
        if (args.size() != 1)
            return usageError(QStringLiteral("listen takes no arguments besides --port"));
        // Starts at 0. An invalid --port turns it into nullopt, and the error quotes the text as
        // given.
        std::optional<quint16> port = quint16(0);
        if (parser.isSet(portOption))
            port = parsePort(parser.value(portOption), true);
        if (!port)
            return usageError(QStringLiteral("invalid port: %1").arg(parser.value(portOption)));
        run = [out, port = *port] { return runListen(out, port); };
    } else {
        return usageError(QStringLiteral("unknown command: %1").arg(command));
    }

    // The command runs as a coroutine on the event loop; its result is the exit code.
    QTimer::singleShot(0, &app, [run] {
        spawn(
            [](std::function<QCoro::Task<int>()> command) -> QCoro::Task<> {
                // The command's own exit code, such as 1 when the identity cannot be loaded, ends
                // the loop.
                const int code = co_await command();
                QCoreApplication::exit(code);
            }(run),
            [](const QString &error) {
                std::fprintf(stderr, "quorbel-node: %s\n", qPrintable(error));
                QCoreApplication::exit(kExitFailure);
            });
    });
    // Returns the code passed to QCoreApplication::exit, either by the command or by the error
    // callback.
    return app.exec();
}
