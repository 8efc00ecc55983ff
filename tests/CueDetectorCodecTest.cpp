// The detector behind the codec: programme sound with cues, encoded by lame
// at 128 kbps and decoded by MP3Decoder as the stream would be, in the
// buffer sizes the decoder gives.

#include "CueDetector.h"
#include "MP3Decoder.h"
#include "SampleBlock.h"

#include <QFile>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int64_t Block = StreamRate / 20; // 50 ms
// The encoder's delay (576 samples plus the decoder's 529) when the decoder
// does not trim it; the decoded sound lies late by this much or by nothing.
constexpr int64_t CodecDelay = 1105;
constexpr qsizetype FeedBytes = 4096; // about what a socket read hands on

std::string DataFile(const char* name) {
    return std::string(RZ_TEST_DATA_DIR "/").append(name);
}

struct Detected {
    std::vector<int64_t> cues;
    int64_t samples = 0;
};

Detected DecodeAndDetect(const char* mp3) {
    QFile file(QString::fromStdString(DataFile(mp3)));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << DataFile(mp3);
    MP3Decoder decoder(StreamRate);
    CueDetector detector(StreamRate);
    Detected out;
    while (!file.atEnd()) {
        decoder.Feed(file.read(FeedBytes));
        if (const MaybeBlock block = decoder.Read()) {
            const int64_t cue = detector.Process(*block, out.samples);
            if (cue >= 0) {
                out.cues.push_back(cue);
            }
            out.samples += block->size() / 4;
        }
    }
    EXPECT_EQ(decoder.LastError, 0);
    return out;
}

class CueDetectorCodecTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!MP3Decoder::IsAvailable()) {
            GTEST_SKIP() << "libmpg123 is not installed";
        }
    }
};

TEST_F(CueDetectorCodecTest, FindsEveryCueNearItsPlace) {
    std::vector<int64_t> onsets;
    std::ifstream list(DataFile("cue-programme.txt"));
    for (int64_t onset; list >> onset;) {
        onsets.push_back(onset);
    }
    ASSERT_EQ(onsets.size(), 4u);

    const Detected d = DecodeAndDetect("cue-programme.mp3");
    ASSERT_EQ(d.cues.size(), onsets.size());
    for (size_t i = 0; i < onsets.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "cue " << i << " placed at " << onsets[i]);
        EXPECT_GE(d.cues[i], onsets[i] - Block);
        EXPECT_LE(d.cues[i], onsets[i] + CodecDelay + Block);
    }
}

TEST_F(CueDetectorCodecTest, TenMinutesOfProgrammeGiveNoCue) {
    const Detected d = DecodeAndDetect("programme-10min.mp3");
    EXPECT_GE(d.samples, 600 * StreamRate);
    EXPECT_TRUE(d.cues.empty()) << "first false cue at " << d.cues.front();
}

} // namespace
