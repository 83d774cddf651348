// decodeJson on arbitrary bytes: a FormatException or an object that
// survives being written out and read back unchanged.

#include "errors.h"
#include "protocol.h"

#include <cstdint>
#include <cstdlib>

using namespace quorbel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Json value;
    try {
        value = decodeJson(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)));
    } catch (const FormatException &) {
        return 0;
    }
    if (!value.is_object())
        std::abort();
    // Whatever was accepted must be writable (strict UTF-8) and read back equal.
    if (decodeJson(encodeJson(value)) != value)
        std::abort();
    return 0;
}
