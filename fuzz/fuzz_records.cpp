// The shared records read from arbitrary JSON: either an Error, or a record
// whose JSON form reads back as the same record.

#include "errors.h"
#include "models.h"
#include "protocol.h"

#include <cstdint>
#include <cstdlib>

using namespace quorbel;

namespace {

template <typename Record> void roundTrip(const Json &json) {
    Record record;
    try {
        record = Record::fromJson(json);
    } catch (const Error &) {
        return;
    }
    const Json written = record.toJson();
    Record again;
    try {
        again = Record::fromJson(written);
    } catch (const Error &) {
        std::abort(); // its own output must be readable
    }
    if (!(again == record) || again.toJson() != written)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Json json;
    try {
        json = decodeJson(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)));
    } catch (const FormatException &) {
        return 0;
    }
    roundTrip<ChatItem>(json);
    roundTrip<FileInfo>(json);
    roundTrip<Envelope>(json);
    // Records nested one level down, as a stored conversation holds them.
    for (const auto &member : json)
        if (member.is_object()) {
            roundTrip<ChatItem>(member);
            roundTrip<FileInfo>(member);
        }
    return 0;
}
