// Writes the sound fixtures of the codec tests as 16-bit mono WAV files at
// the stream rate, to be encoded with lame at build time:
//   cue-programme.wav  programme sound with cues, and cue-programme.txt with
//                      the position of each cue's first sound, one per line;
//   programme-10min.wav  ten minutes of programme sound without cues.
// Usage: CueDetectorFixtures <output folder>

#include "Signals.h"
#include "WavWriter.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using sig::Rate;
using sig::SampleCount;
using sig::Samples;

struct CueSpec {
    double leadSeconds;
    double clickSeconds; // a little other sound right before the tone
    double toneSeconds;
    double peak;
    double trailSeconds;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];

    // Tone lengths from 0.45 s to 0.9 s: 7 to 17 full tone windows, so every
    // cue stays inside 6 to 20 tone windows wherever the block grid falls.
    // Most cues start off the block grid.
    const CueSpec cues[] = {
        {1.0, 0.0, 0.45, 0.5, 0.5},
        {1.2173, 0.0, 0.6, 0.3, 0.7},
        {1.0311, 0.01, 0.75, 0.9, 0.6},
        {1.5047, 0.0, 0.9, 0.1, 0.5},
    };
    Samples withCues = sig::Programme(5 * Rate, 100);
    std::ofstream onsets(dir + "/cue-programme.txt");
    uint64_t seed = 200;
    for (const CueSpec& c : cues) {
        sig::Append(withCues, sig::Silence(SampleCount(c.leadSeconds)));
        onsets << withCues.size() << '\n';
        sig::Append(withCues, sig::Noise(0.3, SampleCount(c.clickSeconds), ++seed));
        sig::Append(withCues, sig::Sine(sig::CueHz, c.peak, SampleCount(c.toneSeconds),
                                        static_cast<int64_t>(withCues.size())));
        sig::Append(withCues, sig::Silence(SampleCount(c.trailSeconds)));
        sig::Append(withCues, sig::Programme(7 * Rate, ++seed));
    }
    onsets.close();

    const bool ok = onsets && wav::WriteMono16(dir + "/cue-programme.wav", withCues) &&
                    wav::WriteMono16(dir + "/programme-10min.wav", sig::Programme(600 * Rate, 300));
    if (!ok) {
        std::fprintf(stderr, "cannot write the fixtures into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
