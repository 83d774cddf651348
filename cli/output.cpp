/*
 * Writes each line either as readable text or as an encoded JSON event, chosen by one flag fixed
 * at construction, and flushes after every line. Readable text has control characters replaced
 * first. The file also builds the event objects and the peer line that probe and listen share.
 */
#include "output.h"

#include "identity.h"
#include "protocol.h"
#include "secure_channel.h"

#include <cstdio>

namespace quorbel::cli {

namespace {
// Peers choose much of what is printed (names, errors quoting their hello);
// keep terminal control sequences out of readable output.
QString printable(QString text) {
    // Replaces the C0 controls (below 0x20, including newline and tab) and DEL through the end of
    // the C1 range with ?. It works per UTF-16 unit, and other characters pass unchanged.
    for (QChar &c : text)
        if (c.unicode() < 0x20 || (c.unicode() >= 0x7F && c.unicode() <= 0x9F))
            c = u'?';
    return text;
}
} // namespace

void Output::write(FILE *stream, const Json &event, const QString &text) const {
    // Only readable text is filtered; in JSON mode the event is encoded as is.
    const QByteArray bytes = _json ? encodeJson(event) : printable(text).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fputc('\n', stream);
    // Scripts read these lines while the program runs.
    std::fflush(stream);
}

void Output::line(const Json &event, const QString &text) const {
    write(stdout, event, text);
}

// In JSON mode, the list collapses to a single event line and its texts are ignored.
void Output::line(const Json &event, const QStringList &lines) const {
    if (_json) {
        write(stdout, event, QString());
        return;
    }
    for (const QString &text : lines)
        write(stdout, event, text);
}

void Output::errorLine(const Json &event, const QString &text) const {
    write(stderr, event, text);
}

void Output::error(const QString &message) const {
    Json e = event("error");
    e["message"] = toStd(message);
    errorLine(e, QStringLiteral("Error: ") + message);
}

// Every event object starts with an event field naming it, for example {"event":"done"}.
Json event(const char *name) {
    Json e = Json::object();
    e["event"] = name;
    return e;
}

Json peerEvent(const SecureChannel &channel) {
    Json e = event("peer");
    e["id"] = toStd(channel.peerId);
    e["fingerprint"] = toStd(fingerprint(channel.peerId));
    e["name"] = toStd(channel.peerName);
    e["version"] = toStd(channel.peerVersion);
    // avatar is null when the peer sent no hash, and mailboxKey reports only whether a key is
    // present, not the key itself.
    e["avatar"] = channel.peerAvatarHash ? Json(toStd(*channel.peerAvatarHash)) : Json(nullptr);
    e["mailboxKey"] = channel.peerMailboxKey.has_value();
    e["profileVerified"] = channel.profileVerified;
    e["where"] = toStd(channel.where());
    return e;
}

QString peerText(const SecureChannel &channel) {
    // An empty peer version prints as unknown, and a missing avatar hash prints as none.
    return QStringLiteral("Peer %1 \"%2\" [%3] at %4: version %5, avatar %6, mailbox key %7, "
                          "profile %8")
        .arg(channel.peerId, channel.peerName, fingerprint(channel.peerId), channel.where(),
             channel.peerVersion.isEmpty() ? QStringLiteral("unknown") : channel.peerVersion,
             channel.peerAvatarHash.value_or(QStringLiteral("none")),
             channel.peerMailboxKey ? QStringLiteral("verified") : QStringLiteral("absent"),
             channel.profileVerified ? QStringLiteral("verified") : QStringLiteral("not verified"));
}

} // namespace quorbel::cli
