// Writes the sound of the end-to-end test as 16-bit mono WAV files at the
// stream rate (the stream is encoded with lame at build time):
//   e2e-stream.wav   40 s of music-like sound with two cues, the first
//                    leading silence at 4 s, the second at 13 s: far enough
//                    apart that the first Station ID has ended when the
//                    second cue is found, 5 s ahead of the output;
//   e2e-steady.wav   60 s of the same kind of sound with no cue and no pause,
//                    so that any silence in what was played of it is a gap;
//   Station ID.wav   exactly 3.0 s: a rising sweep, unlike anything in the
//                    stream, so that a test finds it in what was played.
// Usage: AppEndToEndFixtures <output folder>

#include "Signals.h"
#include "WavWriter.h"

#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>

namespace {

using sig::Rate;
using sig::SampleCount;
using sig::Samples;

// Chords over a moving bass, never silent and never near 50 Hz.
Samples Music(double seconds, int64_t startPos, uint64_t seed) {
    const int64_t n = SampleCount(seconds);
    Samples out = sig::Noise(0.02, n, seed);
    const double notes[] = {110.0, 164.8, 220.0, 277.2, 329.6};
    for (size_t k = 0; k < std::size(notes); ++k) {
        const double wobble = 0.5 + 0.5 * static_cast<double>(k) / std::size(notes);
        for (int64_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(startPos + i) / Rate;
            const double level = 0.06 * (1.2 + std::sin(2 * sig::Pi * wobble * t));
            out[static_cast<size_t>(i)] +=
                static_cast<float>(level * std::sin(2 * sig::Pi * notes[k] * t));
        }
    }
    return out;
}

void AppendCue(Samples& stream) {
    constexpr double LeadSeconds = 1.0;
    constexpr double ToneSeconds = 0.6;
    constexpr double TrailSeconds = 0.6;
    constexpr double TonePeak = 0.5;
    sig::Append(stream, sig::Cue(SampleCount(LeadSeconds), SampleCount(ToneSeconds), TonePeak,
                                 SampleCount(TrailSeconds), static_cast<int64_t>(stream.size())));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];

    Samples stream = Music(4.0, 0, 1);
    AppendCue(stream); // 4.0 .. 6.2 s
    sig::Append(stream, Music(6.8, static_cast<int64_t>(stream.size()), 2));
    AppendCue(stream); // 13.0 .. 15.2 s
    sig::Append(stream, Music(24.8, static_cast<int64_t>(stream.size()), 3));

    // A sweep from 300 Hz to 3 kHz starting at its peak, so that its first
    // sample is far from zero.
    const int64_t idSamples = 3 * Rate;
    Samples id(static_cast<size_t>(idSamples));
    double phase = sig::Pi / 2;
    for (int64_t i = 0; i < idSamples; ++i) {
        const double hz = 300.0 + 2700.0 * static_cast<double>(i) / static_cast<double>(idSamples);
        id[static_cast<size_t>(i)] = static_cast<float>(0.4 * std::sin(phase));
        phase += 2 * sig::Pi * hz / Rate;
    }

    if (!wav::WriteMono16(dir + "/e2e-stream.wav", stream) ||
        !wav::WriteMono16(dir + "/e2e-steady.wav", Music(60.0, 0, 4)) ||
        !wav::WriteMono16(dir + "/Station ID.wav", id)) {
        std::fprintf(stderr, "cannot write the fixtures into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
