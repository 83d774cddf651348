#pragma once

// Output of quorbel-node: readable lines, or one JSON object per line with --json.

#include "json_util.h"

#include <QString>
#include <QStringList>

namespace quorbel {
class SecureChannel;
}

namespace quorbel::cli {

class Output {
public:
    explicit Output(bool json) : _json(json) {}

    bool json() const { return _json; }
    // One line on stdout: `event` in JSON mode, `text` otherwise.
    void line(const Json &event, const QString &text) const;
    // Readable output spread over several lines.
    void line(const Json &event, const QStringList &lines) const;
    // The same on stderr.
    void errorLine(const Json &event, const QString &text) const;
    // An {"event":"error"} line on stderr.
    void error(const QString &message) const;

private:
    void write(FILE *stream, const Json &event, const QString &text) const;
    bool _json;
};

Json event(const char *name);
// The verified identity of the peer at the other end of a channel.
Json peerEvent(const SecureChannel &channel);
QString peerText(const SecureChannel &channel);

} // namespace quorbel::cli
