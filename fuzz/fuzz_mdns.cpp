// The mDNS packet parser and receive handler on arbitrary datagrams: format
// errors are the only failures, the limits hold, and every announcement
// obeys its rules. Also: any name the writer writes, the reader reads back.

#include "discovery_mdns.h"
#include "errors.h"
#include "mdns_message.h"

#include <QCoreApplication>

#include <cstdint>
#include <cstdlib>

using namespace quorbel;

namespace {

const QString kSelf = QStringLiteral("00112233445566778899aabbccddeeff00112233");

void checkNameRoundTrip(QByteArrayView data) {
    const QString text = QString::fromUtf8(data.first(std::min<qsizetype>(data.size(), 300)));
    const QStringList labels = text.split(u'.', Qt::SkipEmptyParts);
    int total = 0;
    for (const QString &label : labels) {
        const qsizetype bytes = label.toUtf8().size();
        if (bytes > 63)
            return; // a label length the format cannot carry
        total += int(bytes) + 1;
    }
    if (total > 255)
        return;
    _MessageWriter writer;
    writer.name(text);
    const QByteArray written = writer.take();
    _MessageReader reader(written);
    if (reader.name() != labels.join(u'.') || reader.position() != written.size())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static MdnsDiscovery mdns(kSelf, 1, {}, {});
    static const QHostAddress source(QStringLiteral("10.1.2.3"));
    const QByteArray datagram(reinterpret_cast<const char *>(data), qsizetype(size));

    try {
        const MdnsPacket packet = parseMdnsPacket(datagram);
        if (packet.instances.size() > size_t(kMdnsMaxInstances))
            std::abort();
        for (const MdnsInstanceRecords &records : packet.instances)
            if (!mdnsPeerIdOf(records.name))
                std::abort();
    } catch (const FormatException &) {
    }

    const auto connection =
        QObject::connect(&mdns, &MdnsDiscovery::announcement, [&](const Announcement &a) {
            if (a.id == kSelf || a.port < 1 || a.port > 65535 || a.address != source)
                std::abort();
            if (a.avatarHash && (a.avatarHash->isEmpty() || a.avatarHash->size() > 64))
                std::abort();
        });
    mdns._handle(datagram, source);
    QObject::disconnect(connection);
    // Scheduled answers fire here; without a socket they send nothing.
    QCoreApplication::processEvents();

    checkNameRoundTrip(datagram);
    return 0;
}
