#pragma once

// The commands of quorbel-node. Each returns the process exit code.

#include "output.h"

#include <QCoro/QCoroTask>

#include <optional>

namespace quorbel {
class Identity;
}

namespace quorbel::cli {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kConnectTimeoutMs = 10'000;

// The profile's identity, created on first use; nullopt after printing why it failed.
std::optional<Identity> loadIdentity(const Output &out);

// Prints the own peer id, fingerprint and display name.
QCoro::Task<int> runId(Output out);
// Dials HOST:PORT, runs the handshake and prints the peer's verified identity.
QCoro::Task<int> runProbe(Output out, QString host, quint16 port);
// Accepts connections until SIGINT or SIGTERM, printing peers and their messages.
QCoro::Task<int> runListen(Output out, quint16 port);
// Runs `discover` when it is the command in `arguments` and gives its exit
// code; nullopt for any other command.
std::optional<int> runDiscover(const QStringList &arguments);

} // namespace quorbel::cli
