#pragma once

// Writes float samples as a 16-bit mono PCM WAV file at the stream rate, for
// the fixture generators whose files are then encoded with lame or loaded as
// a Station ID. Samples beyond full scale are clipped. Header only.

#include "SampleBlock.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace wav {

inline void PutLE(std::ofstream& out, uint32_t v, int bytes) {
    for (int b = 0; b < bytes; ++b) {
        out.put(static_cast<char>((v >> (8 * b)) & 0xFF));
    }
}

// True when every byte was written.
inline bool WriteMono16(const std::string& path, const std::vector<float>& s) {
    std::ofstream out(path, std::ios::binary);
    const auto dataBytes = static_cast<uint32_t>(s.size() * 2);
    out.write("RIFF", 4);
    PutLE(out, 36 + dataBytes, 4);
    out.write("WAVEfmt ", 8);
    PutLE(out, 16, 4);
    PutLE(out, 1, 2); // PCM
    PutLE(out, 1, 2); // mono
    PutLE(out, StreamRate, 4);
    PutLE(out, StreamRate * 2, 4);
    PutLE(out, 2, 2);
    PutLE(out, 16, 2);
    out.write("data", 4);
    PutLE(out, dataBytes, 4);
    for (const float f : s) {
        const double v = std::clamp(static_cast<double>(f), -1.0, 1.0) * 32767.0;
        PutLE(out, static_cast<uint32_t>(static_cast<int16_t>(std::lround(v))), 2);
    }
    return static_cast<bool>(out);
}

} // namespace wav
