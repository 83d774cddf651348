// The UDP announcement handler on arbitrary datagrams: it never throws, and
// what it lets through satisfies the announcement's own rules.

#include "discovery.h"
#include "protocol.h"

#include <QCoreApplication>

#include <cstdint>
#include <cstdlib>

using namespace quorbel;

namespace {
const QString kSelf = QStringLiteral("00112233445566778899aabbccddeeff00112233");
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Discovery discovery(kSelf, 1, {}, {});
    static const QHostAddress source(QStringLiteral("10.1.2.3"));
    const QByteArray payload(reinterpret_cast<const char *>(data), qsizetype(size));

    int emitted = 0;
    const auto connection = QObject::connect(
        &discovery, &Discovery::announcement, [&](const Announcement &a, DiscoveryChannel via) {
            ++emitted;
            if (via != DiscoveryChannel::Udp || a.id.size() != 40 || a.id == kSelf ||
                a.address != source)
                std::abort();
            if (a.version && cleanDisplayName(*a.version) != *a.version)
                std::abort();
        });
    discovery._handle(payload, source);
    QObject::disconnect(connection);
    // A datagram that carried an announcement parses as JSON with our marks.
    if (emitted > 1)
        std::abort();
    if (emitted == 1) {
        const Json json = decodeJson(payload);
        if (json.at("app") != "quorbel" || json.at("v") != 1 ||
            !json.at("port").is_number_integer())
            std::abort();
    }
    return 0;
}
