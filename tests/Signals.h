#pragma once

// Small, deterministic signal generators for tests and benchmarks: silence,
// sines, noise, programme-like sound and cue tones, as float samples at the
// stream rate, plus the conversion to a SampleBlock. Header only; needs Qt
// Core and the engine's SampleBlock.h, nothing else of the program.

#include "SampleBlock.h"

#include <QByteArray>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

namespace sig {

using Samples = std::vector<float>;

inline constexpr int64_t Rate = StreamRate;
inline constexpr double Pi = 3.14159265358979323846;
inline constexpr double CueHz = 50;

// Seconds at the stream rate, rounded to whole samples.
inline int64_t SampleCount(double seconds) {
    return std::llround(seconds * Rate);
}

inline Samples Silence(int64_t n) {
    return Samples(static_cast<size_t>(n), 0.0f);
}

// A sine whose phase follows the absolute position of its first sample.
inline Samples Sine(double hz, double peak, int64_t n, int64_t startPos = 0) {
    Samples out(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(startPos + i) / Rate;
        out[static_cast<size_t>(i)] = static_cast<float>(peak * std::sin(2 * Pi * hz * t));
    }
    return out;
}

// The same sequence on every platform (splitmix64), unlike <random>'s distributions.
class Random {
public:
    explicit Random(uint64_t seed) : mState(seed) {}
    uint64_t Next() {
        uint64_t z = (mState += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [-1, 1).
    double Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-52 - 1.0; }
    // Uniform integer in [lo, hi].
    int64_t Between(int64_t lo, int64_t hi) {
        return lo + static_cast<int64_t>(Next() % static_cast<uint64_t>(hi - lo + 1));
    }

private:
    uint64_t mState;
};

// White noise, uniform in [-peak, peak); its mean square is peak^2 / 3.
inline Samples Noise(double peak, int64_t n, uint64_t seed) {
    Random random(seed);
    Samples out(static_cast<size_t>(n));
    for (auto& s : out) {
        s = static_cast<float>(peak * random.Uniform());
    }
    return out;
}

inline Samples Mix(const Samples& a, const Samples& b) {
    Samples out(std::max(a.size(), b.size()), 0.0f);
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = (i < a.size() ? a[i] : 0.0f) + (i < b.size() ? b[i] : 0.0f);
    }
    return out;
}

inline Samples& Append(Samples& dst, const Samples& src) {
    dst.insert(dst.end(), src.begin(), src.end());
    return dst;
}

// Programme-like sound: notes of 65 Hz and up (a bass line, chords), bursts
// of noise as of speech, and now and then a pause of digital silence.
// Nothing in it is a 50 Hz tone.
inline Samples Programme(int64_t n, uint64_t seed) {
    Random random(seed);
    Samples out;
    out.reserve(static_cast<size_t>(n));
    while (static_cast<int64_t>(out.size()) < n) {
        const int64_t pos = static_cast<int64_t>(out.size());
        const int64_t len = std::min<int64_t>(n - pos, random.Between(Rate / 10, Rate));
        const int64_t kind = random.Between(0, 9);
        Samples part;
        if (kind == 0) {
            part = Silence(len);
        } else if (kind <= 3) {
            part = Noise(0.05 + 0.3 * (random.Uniform() + 1) / 2, len, random.Next());
        } else {
            const double root =
                65.0 * std::pow(2.0, static_cast<double>(random.Between(0, 24)) / 12);
            part = Sine(root, 0.25, len, pos);
            part = Mix(part, Sine(root * 1.5, 0.15, len, pos));
            part = Mix(part, Sine(root * 2.5, 0.1, len, pos));
            part = Mix(part, Noise(0.02, len, random.Next()));
        }
        // Short fades keep the note edges from clicking, as real programme does.
        const int64_t fade = std::min<int64_t>(len / 2, Rate / 200);
        for (int64_t i = 0; i < fade; ++i) {
            const float g = static_cast<float>(i) / static_cast<float>(fade);
            part[static_cast<size_t>(i)] *= g;
            part[static_cast<size_t>(len - 1 - i)] *= g;
        }
        Append(out, part);
    }
    return out;
}

// A cue: lead silence, a 50 Hz burst, trail silence. The burst's phase
// follows the absolute position given.
inline Samples Cue(int64_t leadSamples, int64_t toneSamples, double peak, int64_t trailSamples,
                   int64_t startPos = 0) {
    Samples out = Silence(leadSamples);
    Append(out, Sine(CueHz, peak, toneSamples, startPos + leadSamples));
    return Append(out, Silence(trailSamples));
}

// Samples as a SampleBlock: 32-bit floats, little-endian.
inline QByteArray ToBlock(const float* samples, size_t n) {
    QByteArray out(static_cast<qsizetype>(n * 4), Qt::Uninitialized);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t bits = std::bit_cast<uint32_t>(samples[i]);
        for (int b = 0; b < 4; ++b) {
            out[static_cast<qsizetype>(i * 4 + b)] = static_cast<char>((bits >> (8 * b)) & 0xFF);
        }
    }
    return out;
}

inline QByteArray ToBlock(const Samples& samples) {
    return ToBlock(samples.data(), samples.size());
}

} // namespace sig
