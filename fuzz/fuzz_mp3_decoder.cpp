// Whatever a stream server sends is fed to the MP3 decoder, cut wherever the
// socket happened to cut it. The first two bytes of an input choose the cuts
// and how often the decoder is read; the rest is the stream. The result must
// always be whole float samples, in proportion to the input.

#include "MP3Decoder.h"
#include "UnsupportedOperation.h"

#include <QByteArray>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr size_t MaxChunk = 16384;
// Output bytes per input byte stay far below this even for the lowest-rate
// streams resampled to 44100 Hz; only runaway output goes past it.
constexpr int64_t MaxGrowth = 4096;

class Cuts {
public:
    explicit Cuts(uint16_t seed) : mState(seed * 2654435761u + 1) {}
    uint32_t Next() {
        mState = mState * 1664525u + 1013904223u;
        return mState >> 8;
    }

private:
    uint32_t mState;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size < 2)
        return 0;
    Cuts cuts(static_cast<uint16_t>(bytes[0] | bytes[1] << 8));
    const char* stream = reinterpret_cast<const char*>(bytes + 2);
    const size_t streamSize = size - 2;

    try {
        MP3Decoder decoder(StreamRate);
        int64_t out = 0;
        auto read = [&] {
            if (const MaybeBlock block = decoder.Read()) {
                if (block->isEmpty() || block->size() % 4 != 0)
                    std::abort();
                out += block->size();
            }
        };
        for (size_t at = 0; at < streamSize;) {
            const size_t chunk = std::min<size_t>(streamSize - at, 1 + cuts.Next() % MaxChunk);
            decoder.Feed(QByteArray(stream + at, static_cast<qsizetype>(chunk)));
            at += chunk;
            if (cuts.Next() % 4 != 0)
                read();
        }
        read();
        if (out > MaxGrowth * static_cast<int64_t>(size) + MP3Decoder::OutBufBytes)
            std::abort();
    } catch (const UnsupportedOperation& error) {
        std::fprintf(stderr, "%s\n", error.what());
        std::abort();
    }
    return 0;
}
