#include "CueDetector.h"
#include "SampleBlock.h"
#include "Signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

using sig::Samples;

constexpr int64_t Block = StreamRate / 20; // 50 ms
constexpr double WindowSeconds = 0.05;     // a window is judged every block
constexpr double TonePeak = 0.5;
constexpr double ProgrammePeak = 0.3;

// Feeds samples in buffers of `chunk` samples (0: one buffer) starting at
// absolute position `startPos`, and returns every cue position reported.
// `trailingBytes` stray bytes are appended to each buffer.
std::vector<int64_t> Feed(CueDetector& detector, const Samples& samples, int64_t startPos,
                          size_t chunk = Block, int trailingBytes = 0) {
    std::vector<int64_t> cues;
    const size_t step = chunk == 0 ? samples.size() : chunk;
    for (size_t i = 0; i < samples.size(); i += step) {
        const size_t n = std::min(step, samples.size() - i);
        QByteArray buffer = sig::ToBlock(samples.data() + i, n);
        buffer.append(trailingBytes, '\x7f');
        const int64_t cue = detector.Process(buffer, startPos + static_cast<int64_t>(i));
        if (cue >= 0) {
            cues.push_back(cue);
        }
    }
    return cues;
}

// Block patterns such as "O3 S5 T7 S3": runs of blocks of programme sound
// (O), digital silence (S) or a 50 Hz tone of peak 0.5 (T). The tone's phase
// follows the absolute position, as a broadcast tone's would.
Samples Pattern(const std::string& pattern, int64_t startPos) {
    Samples out;
    std::istringstream runs(pattern);
    std::string run;
    uint64_t seed = 1;
    while (runs >> run) {
        const int64_t n = std::stoll(run.substr(1)) * Block;
        const int64_t pos = startPos + static_cast<int64_t>(out.size());
        switch (run[0]) {
        case 'S':
            sig::Append(out, sig::Silence(n));
            break;
        case 'T':
            sig::Append(out, sig::Sine(sig::CueHz, TonePeak, n, pos));
            break;
        case 'O':
            sig::Append(out, sig::Noise(ProgrammePeak, n, ++seed));
            break;
        default:
            ADD_FAILURE() << "bad run " << run;
        }
    }
    return out;
}

// No sound makes a tone window follow a silent one: the block the two share
// would have to be near silent and yet carry half of a window that is mostly
// 50 Hz. A cue thus always has at least one other window on either side of
// the tone. The rows are runs of whole blocks; each edge between two runs is
// one other window, and the comments count windows with the edges included.
struct SequenceCase {
    const char* name;
    const char* pattern;
    std::vector<int64_t> cueBlocks; // block index of each cue reported
};

void PrintTo(const SequenceCase& c, std::ostream* os) {
    *os << c.pattern;
}

class CueSequenceTest : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(CueSequenceTest, ReportsWhereTheSilenceBroke) {
    const SequenceCase& c = GetParam();
    const int64_t startPos = 123457; // neither block- nor period-aligned
    CueDetector detector(StreamRate);
    std::vector<int64_t> expected;
    for (int64_t b : c.cueBlocks) {
        expected.push_back(startPos + b * Block);
    }
    EXPECT_EQ(Feed(detector, Pattern(c.pattern, startPos), startPos), expected);
}

INSTANTIATE_TEST_SUITE_P(Windows, CueSequenceTest,
                         ::testing::Values(
                             // windows: 4 silent, 1 other, 6 tone, 1 other, 2 silent
                             SequenceCase{"Shortest", "O3 S5 T7 S3", {8}},
                             // 4 silent, 2 other, 20 tone, 2 other, 2 silent: the position is the
                             // start of the sound before the tone, 100 ms before the tone
                             SequenceCase{"LongestWithSoundAround", "O3 S5 O1 T21 O1 S3", {8}},
                             SequenceCase{"OnlyThreeSilentBefore", "O3 S4 T7 S3", {}},
                             // the half-silent windows at the tone's edges are other
                             SequenceCase{"FiveToneWindows", "O3 S5 T6 S3", {}},
                             SequenceCase{"TwentyOneToneWindows", "O3 S5 T22 S3", {}},
                             SequenceCase{"ThreeOtherBefore", "O3 S5 O2 T7 S3", {}},
                             SequenceCase{"ThreeOtherAfter", "O3 S5 T7 O2 S3", {}},
                             SequenceCase{"OneSilentAfterThenSound", "O3 S5 T7 S2 O3", {}},
                             // The trailing silence of a cue does not lead the next one ...
                             SequenceCase{"TrailIsNoLead", "O3 S5 T7 S6 T7 S3", {8}},
                             // ... 4 further silent windows do.
                             SequenceCase{"BackToBack", "O3 S5 T7 S7 T7 S3", {8, 22}},
                             SequenceCase{"BrokenMatchThenCue", "O3 S5 T3 S5 T7 S3", {16}},
                             // The silent window that breaks a match starts the next lead.
                             SequenceCase{"ClickInTheLead", "O3 S5 O1 S5 T7 S3", {14}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each candidate fills 8 blocks between 5 silent blocks and 3 silent blocks:
// as a tone it makes a cue, as other sound it ends the silent run, as
// silence it extends it.
enum class Expect { Tone, Other, Silent };

struct KindCase {
    const char* name;
    Samples (*make)(int64_t n, int64_t startPos);
    Expect kind;
};

Samples ToneWithNoise(double noisePeak, int64_t n, int64_t pos) {
    return sig::Mix(sig::Sine(sig::CueHz, TonePeak, n, pos), sig::Noise(noisePeak, n, 99));
}

Samples SilenceWithNaN(int64_t n, int64_t) {
    Samples s = sig::Silence(n);
    for (int64_t i = Block / 2; i < n; i += Block) {
        s[static_cast<size_t>(i)] = std::numeric_limits<float>::quiet_NaN();
    }
    return s;
}

void PrintTo(const KindCase& c, std::ostream* os) {
    *os << c.name;
}

class CueKindTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(CueKindTest, JudgesTheWindow) {
    const KindCase& c = GetParam();
    const int64_t startPos = 1000;
    CueDetector detector(StreamRate);
    std::vector<int64_t> cues = Feed(detector, Pattern("O3 S5", startPos), startPos);
    const int64_t candidatePos = startPos + 8 * Block;
    for (int64_t cue : Feed(detector, c.make(8 * Block, candidatePos), candidatePos)) {
        cues.push_back(cue);
    }
    const double silentAfterCandidate = detector.SilentSeconds();
    const int64_t tailPos = candidatePos + 8 * Block;
    for (int64_t cue : Feed(detector, sig::Silence(3 * Block), tailPos)) {
        cues.push_back(cue);
    }

    switch (c.kind) {
    case Expect::Tone:
        EXPECT_EQ(cues, std::vector<int64_t>{candidatePos});
        break;
    case Expect::Other:
        EXPECT_TRUE(cues.empty());
        EXPECT_EQ(silentAfterCandidate, 0.0);
        break;
    case Expect::Silent:
        EXPECT_TRUE(cues.empty());
        EXPECT_DOUBLE_EQ(silentAfterCandidate, (4 + 8) * WindowSeconds);
        break;
    }
    // Whatever the candidate was, silence after it is silence again.
    EXPECT_GT(detector.SilentSeconds(), 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, CueKindTest,
    ::testing::Values(
        KindCase{"Tone", [](int64_t n, int64_t p) { return sig::Sine(50, 0.5, n, p); },
                 Expect::Tone},
        // amp 0.025 is above 0.02
        KindCase{"QuietTone", [](int64_t n, int64_t p) { return sig::Sine(50, 0.025, n, p); },
                 Expect::Tone},
        // amp 0.015 is not above 0.02, mean square 1.125e-4 is not silent
        KindCase{"ToneTooQuiet", [](int64_t n, int64_t p) { return sig::Sine(50, 0.015, n, p); },
                 Expect::Other},
        // mean square 3.125e-6, below 3.24e-6
        KindCase{"ToneBelowSilence",
                 [](int64_t n, int64_t p) { return sig::Sine(50, 0.0025, n, p); }, Expect::Silent},
        KindCase{"OtherFrequency", [](int64_t n, int64_t p) { return sig::Sine(60, 0.5, n, p); },
                 Expect::Other},
        // noise power 0.0139 against the tone's 0.125: 90% at 50 Hz
        KindCase{"ToneOverLightNoise",
                 [](int64_t n, int64_t p) { return ToneWithNoise(0.204, n, p); }, Expect::Tone},
        // noise power 0.0675: 65% at 50 Hz
        KindCase{"ToneInNoise", [](int64_t n, int64_t p) { return ToneWithNoise(0.45, n, p); },
                 Expect::Other},
        KindCase{"NotANumber", SilenceWithNaN, Expect::Other}),
    [](const auto& info) { return std::string(info.param.name); });

// A block of samples m * 2^-30 whose squares sum exactly to k * 2^-60: every
// square and every partial sum is a multiple of 2^-60 below 2^-7, so the
// detector's running sum has no rounding and the window's mean square can be
// placed on a chosen double.
Samples BlockWithEnergy(int64_t k) {
    Samples s(Block, 0.0f);
    constexpr int64_t Spare = 32;
    const auto isqrt = [](int64_t v) {
        auto r = static_cast<int64_t>(std::sqrt(static_cast<double>(v)));
        while (r * r > v) {
            --r;
        }
        while ((r + 1) * (r + 1) <= v) {
            ++r;
        }
        return r;
    };
    const int64_t m = isqrt(k / (Block - Spare));
    int64_t rest = k - m * m * (Block - Spare);
    for (int64_t i = 0; i < Block; ++i) {
        int64_t v = 0;
        if (i < Block - Spare) {
            v = m;
        } else if (rest > 0) {
            v = isqrt(rest);
            rest -= v * v;
        }
        s[static_cast<size_t>(i)] = std::ldexp(static_cast<float>(v), -30);
    }
    EXPECT_EQ(rest, 0) << "the spare samples could not take the rest";
    return s;
}

double MeanSquareOf(int64_t k) {
    const double blockEnergy = std::ldexp(static_cast<double>(k), -60);
    return (blockEnergy + blockEnergy) / static_cast<double>(2 * Block);
}

TEST(CueDetectorTest, MeanSquareAtTheThresholdIsNotSilent) {
    constexpr double Threshold = 3.24e-6;
    auto k = static_cast<int64_t>(std::ldexp(Threshold * Block, 60));
    while (MeanSquareOf(k) > Threshold) {
        --k;
    }
    while (MeanSquareOf(k) < Threshold) {
        ++k;
    }
    ASSERT_EQ(MeanSquareOf(k), Threshold);
    int64_t below = k;
    while (MeanSquareOf(below) >= Threshold) {
        --below;
    }

    for (const auto& [energy, silent] : {std::pair{k, false}, std::pair{below, true}}) {
        SCOPED_TRACE(silent ? "just below" : "exactly at");
        CueDetector detector(StreamRate);
        Feed(detector, sig::Silence(3 * Block), 0);
        const Samples b = BlockWithEnergy(energy);
        Feed(detector, b, 3 * Block);
        // the window half of silence, half of b: silent either way
        EXPECT_DOUBLE_EQ(detector.SilentSeconds(), 3 * WindowSeconds);
        Feed(detector, b, 4 * Block);
        EXPECT_DOUBLE_EQ(detector.SilentSeconds(), silent ? 4 * WindowSeconds : 0.0);
    }
}

TEST(CueDetectorTest, SilentSecondsCountsJudgedWindows) {
    CueDetector detector(StreamRate);
    EXPECT_EQ(detector.SilentSeconds(), 0.0);
    Feed(detector, sig::Silence(Block), 0);
    EXPECT_EQ(detector.SilentSeconds(), 0.0) << "the first block only primes the window";
    Feed(detector, sig::Silence(sig::Rate - Block), Block);
    EXPECT_DOUBLE_EQ(detector.SilentSeconds(), 19 * WindowSeconds);
    // Half a block of sound does not finish a window; the block end does.
    Feed(detector, sig::Noise(ProgrammePeak, Block / 2, 5), sig::Rate);
    EXPECT_DOUBLE_EQ(detector.SilentSeconds(), 19 * WindowSeconds);
    Feed(detector, sig::Silence(Block - Block / 2), sig::Rate + Block / 2);
    EXPECT_EQ(detector.SilentSeconds(), 0.0);
}

// Programme sound with three cues, two of them starting inside a block, fed in
// many ways: blocks and windows must run across buffer boundaries and the
// reference phase must follow the absolute position.
TEST(CueDetectorTest, BufferSizesDoNotChangeTheCues) {
    const int64_t startPos = 987654321;
    Samples s = sig::Programme(3 * sig::Rate, 7);
    std::vector<int64_t> expected;
    const int64_t leads[] = {sig::Rate, sig::Rate + 1000, sig::Rate / 2};
    const int64_t tones[] = {sig::Rate / 2, 18 * Block, 8 * Block};
    for (int i = 0; i < 3; ++i) {
        const auto onset = static_cast<int64_t>(s.size()) + leads[i];
        expected.push_back(startPos + onset / Block * Block);
        sig::Append(s, sig::Cue(leads[i], tones[i], 0.7, sig::Rate / 2,
                                startPos + static_cast<int64_t>(s.size())));
        sig::Append(s, sig::Programme(2 * sig::Rate, 8 + i));
    }

    // Three cues in one buffer: the last one is reported.
    CueDetector whole(StreamRate);
    EXPECT_EQ(Feed(whole, s, startPos, 0), std::vector<int64_t>{expected.back()});

    struct Way {
        size_t chunk;
        int trailingBytes; // 1 to 3 stray bytes end a buffer without a sample
    };
    for (const Way way : {Way{1, 0}, Way{7, 0}, Way{Block, 0}, Way{4096, 0}, Way{4096, 3}}) {
        SCOPED_TRACE(testing::Message() << "chunk " << way.chunk << " +" << way.trailingBytes);
        CueDetector detector(StreamRate);
        EXPECT_EQ(Feed(detector, s, startPos, way.chunk, way.trailingBytes), expected);
        EXPECT_EQ(detector.SilentSeconds(), whole.SilentSeconds());
    }

    // Neither a null nor an empty buffer changes anything.
    const auto end = startPos + static_cast<int64_t>(s.size());
    const double silent = whole.SilentSeconds();
    EXPECT_EQ(whole.Process(QByteArray(), end), -1);
    EXPECT_EQ(whole.Process(QByteArray(""), end), -1);
    EXPECT_EQ(whole.SilentSeconds(), silent);
    const Samples more = sig::Cue(sig::Rate, Block * 10, 0.7, sig::Rate / 2, end);
    const auto onset = static_cast<int64_t>(s.size()) + sig::Rate;
    EXPECT_EQ(Feed(whole, more, end), std::vector<int64_t>{startPos + onset / Block * Block});
}

// A reset in the middle of a cue abandons it; block boundaries start again at
// the reset (here 1000 samples off the old grid), and the next cue needs 4
// silent windows counted from the second block after the reset.
TEST(CueDetectorTest, ResetStateAbandonsThePartialCue) {
    for (const auto& [lead, cue] : {std::pair{"S5", true}, std::pair{"S4", false}}) {
        SCOPED_TRACE(lead);
        const int64_t startPos = 5000;
        CueDetector detector(StreamRate);
        Samples before = Pattern("O3 S5 T7", startPos);
        sig::Append(before, sig::Sine(sig::CueHz, TonePeak, 1000,
                                      startPos + static_cast<int64_t>(before.size())));
        EXPECT_TRUE(Feed(detector, before, startPos).empty());

        detector.ResetState();
        const int64_t resetPos = startPos + static_cast<int64_t>(before.size());
        EXPECT_EQ(detector.SilentSeconds(), 0.0);
        const Samples after = Pattern(std::string(lead) + " T7 S3", resetPos);
        const std::vector<int64_t> cues = Feed(detector, after, resetPos);
        const int64_t leadBlocks = lead[1] - '0';
        EXPECT_EQ(cues, cue ? std::vector<int64_t>{resetPos + leadBlocks * Block}
                            : std::vector<int64_t>{});
    }
}

} // namespace
