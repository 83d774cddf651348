// FrameDecoder fed arbitrary bytes in arbitrary chunks must yield exactly the
// frames a one-shot reading of the same bytes gives, and never read out of bounds.

#include "errors.h"
#include "protocol.h"

#include <QtEndian>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

using namespace quorbel;

namespace {

struct Outcome {
    std::vector<QByteArray> frames;
    bool tooLarge = false;
    qsizetype pending = 0;
};

// The frames of the whole input read straight through.
Outcome reference(const QByteArray &input) {
    Outcome out;
    qsizetype pos = 0;
    while (input.size() - pos >= 4) {
        const quint32 length = qFromBigEndian<quint32>(input.constData() + pos);
        if (length > kMaxFramePayload) {
            out.tooLarge = true;
            return out;
        }
        if (input.size() - pos - 4 < qsizetype(length))
            break;
        out.frames.push_back(input.mid(pos + 4, length));
        pos += 4 + length;
    }
    out.pending = input.size() - pos;
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    // The first byte seeds the chunk sizes; the rest is the stream.
    const quint8 seed = data[0];
    const QByteArray input(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const Outcome expected = reference(input);

    Outcome got;
    FrameDecoder decoder;
    qsizetype pos = 0;
    quint32 state = seed;
    try {
        while (pos < input.size()) {
            state = state * 1103515245u + 12345u;
            // Mostly small pieces, sometimes large ones, sometimes single bytes.
            const qsizetype piece =
                (state >> 16) % 4 == 0 ? 1 + (state >> 8) % 4096 : 1 + (state >> 8) % 7;
            const qsizetype n = std::min(piece, input.size() - pos);
            decoder.feed(input.mid(pos, n));
            pos += n;
            while (std::optional<QByteArrayView> frame = decoder.next())
                got.frames.push_back(frame->toByteArray());
        }
    } catch (const FormatException &) {
        got.tooLarge = true;
    }
    got.pending = decoder.pendingBytes();

    if (got.tooLarge != expected.tooLarge || got.frames != expected.frames)
        std::abort();
    if (!got.tooLarge && got.pending != expected.pending)
        std::abort();
    return 0;
}
