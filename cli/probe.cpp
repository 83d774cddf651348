/*
 * Holds the identity loader that the commands share, plus the id and probe commands. Both commands
 * load the profile's identity first and exit with code 1 if that fails, after loadIdentity has
 * printed why. probe dials the host with a time limit, runs the handshake over the resulting
 * transport, prints the peer's details and closes the channel.
 */
#include "commands.h"
#include "termination.h"

#include "identity.h"
#include "profile.h"
#include "secure_channel.h"
#include "transport.h"

namespace quorbel::cli {

// Any exception from loading or creating the identity becomes an error line on stderr and nullopt,
// so callers only need to check for a value.
std::optional<Identity> loadIdentity(const Output &out) {
    try {
        return Identity::loadOrCreate(identityFile(), defaultDisplayName());
    } catch (const std::exception &e) {
        out.error(QStringLiteral("Cannot load the identity: ") + errorText(e));
        return std::nullopt;
    }
}

QCoro::Task<int> runId(Output out) {
    const std::optional<Identity> identity = loadIdentity(out);
    if (!identity)
        co_return kExitFailure;
    Json e = event("identity");
    e["id"] = toStd(identity->id);
    e["fingerprint"] = toStd(fingerprint(identity->id));
    e["name"] = toStd(identity->name);
    // Readable mode prints three lines, while JSON mode prints one identity event.
    out.line(e, QStringList{QStringLiteral("Peer id: ") + identity->id,
                            QStringLiteral("Fingerprint: ") + fingerprint(identity->id),
                            QStringLiteral("Name: ") + identity->name});
    co_return 0;
}

QCoro::Task<int> runProbe(Output out, QString host, quint16 port) {
    const std::optional<Identity> identity = loadIdentity(out);
    if (!identity)
        co_return kExitFailure;
    std::optional<QString> failure;
    std::shared_ptr<SecureChannel> channel;
    {
        // Kept until after the hop below: a failed handshake task still owns
        // its transport, which must not go away inside the socket's signal.
        std::optional<QCoro::Task<std::shared_ptr<SecureChannel>>> handshake;
        // An exception from connecting or from the handshake lands in the same catch and is
        // reported the same way.
        try {
            std::unique_ptr<SocketTransport> transport =
                co_await SocketTransport::connect(host, port, kConnectTimeoutMs);
            handshake.emplace(
                SecureChannel::handshake(std::move(transport), *identity, std::nullopt, true));
            channel = co_await *handshake;
        } catch (const std::exception &e) {
            failure = errorText(e);
        }
    }
    // channel is dereferenced only when no failure was recorded.
    if (failure) {
        out.error(*failure);
        co_return kExitFailure;
    }
    out.line(peerEvent(*channel), peerText(*channel));
    // The probe only reads the peer's identity, so the channel is closed right after printing.
    channel->close();
    co_return 0;
}

} // namespace quorbel::cli
