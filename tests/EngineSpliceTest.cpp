// The Station ID splice: what is played sample by sample, and the lines and
// IDFinished that go with it, with a fake output that plays at once.

#include "EngineTestSupport.h"

namespace {

// Each test writes a known stream into the ring, places the read head, schedules a splice with
// PlayIDNow or HandleCue, pumps everything out and compares it sample by sample with Expected,
// which lays the Station ID and its silent tail over the stream pattern. SpliceRun runs a table of
// cue and manual cases through one body. The Splice tests cover a second request during a splice,
// a Station ID swapped while one is scheduled, none loaded, a stall, the live-window skip and the
// ring guard. Log lines and IDFinished are checked against the sent positions kept in logSent and
// finishedSent.
constexpr int64_t B = Rovoduzudired::BlockSamples;
constexpr int64_t Tail = Rovoduzudired::SpliceTail;

const QString Manual = QStringLiteral("Played Station ID (Manual)");
const QString Auto = QStringLiteral("Played Station ID (Auto Tone)");
const QString Returned = QStringLiteral("Returned to ZPT Stream");
const QString NoID = QStringLiteral("Unable to play Station ID: no Station ID file is loaded");

// A Station ID that cannot be mistaken for the stream or for silence.
std::vector<float> IDSound(int64_t n, float scale = 1.0f) {
    std::vector<float> id(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        // Values run from 0.6 up to 0.7998 and repeat every 1000 samples, e.g. i = 1500 gives 0.7;
        // a scale of -1 makes every sample differ from an unscaled ID.
        id[size_t(i)] = scale * (0.6f + float(i % 1000) / 5000.0f);
    }
    return id;
}

// What the read head should send from `from` on: the stream, with the
// Station ID and then SpliceTail samples of silence from `start`.
std::vector<float> Expected(int64_t from, int64_t count, int64_t start,
                            const std::vector<float>& id) {
    std::vector<float> out(static_cast<size_t>(count));
    const int64_t n = int64_t(id.size());
    // With start = 50000 and n = 10000, positions 50000 to 59999 take the ID, the next Tail
    // positions are 0, and all others keep StreamSample; with n = 0 only the silent tail remains.
    for (int64_t i = 0; i < count; ++i) {
        const int64_t p = from + i;
        float v = StreamSample(p);
        if (p >= start && p < start + n) {
            v = id[size_t(p - start)];
        } else if (p >= start + n && p < start + n + Tail) {
            v = 0.0f;
        }
        out[size_t(i)] = v;
    }
    return out;
}

// Where the first difference lies, for a readable failure.
::testing::AssertionResult SameAudio(const std::vector<float>& played,
                                     const std::vector<float>& expected, int64_t from) {
    // The size check comes first so the loop below can index both vectors.
    if (played.size() != expected.size()) {
        return ::testing::AssertionFailure()
               << played.size() << " samples played, " << expected.size() << " expected";
    }
    for (size_t i = 0; i < played.size(); ++i) {
        // Exact float equality: every sample must reach the output unchanged, not mixed or scaled.
        if (played[i] != expected[i]) {
            return ::testing::AssertionFailure() << "position " << from + int64_t(i) << ": played "
                                                 << played[i] << ", expected " << expected[i];
        }
    }
    return ::testing::AssertionSuccess();
}

class Splice : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // -1 opens the default output; ASSERT stops the test if it cannot open.
        ASSERT_TRUE(engine->OpenOutput(-1));
    }
    // The stream written from 0 to `sent` + `ahead`, the read head at `sent`.
    void Stream(int64_t sent, int64_t ahead) {
        // For example, Stream(50000, 80 * B) writes positions 0 to 50000 + 80 * B - 1 and sets the
        // head at 50000 with playback on.
        WriteStream(sent + ahead);
        probe().Sent() = sent;
        probe().Playing() = true;
    }
};

struct SpliceCase {
    const char* name;
    int64_t idSamples;
    bool manual;
    // A cue at or ahead of the head starts the splice at the cue; a cue behind it starts at the
    // head, so startOffset is 0 for negative cueOffset.
    int64_t cueOffset; // cue position relative to the read head
    int64_t startOffset;
    QStringList log;
};

void PrintTo(const SpliceCase& c, std::ostream* os) {
    *os << c.name;
}

class SpliceRun : public Splice, public ::testing::WithParamInterface<SpliceCase> {};

TEST_P(SpliceRun, PlaysTheIDThenSilenceThenTheStream) {
    const SpliceCase& c = GetParam();
    const int64_t sent = 50000;
    // 80 blocks sent after the head: more than any case's ID plus Tail, so each splice ends within
    // the pumped audio.
    const int64_t played = 80 * B;
    Stream(sent, played);
    const std::vector<float> id = IDSound(c.idSamples);
    engine->IDSamples = ToBlock(id);

    if (c.manual) {
        engine->PlayIDNow();
    } else {
        probe().HandleCue(sent + c.cueOffset);
    }
    const int64_t start = sent + c.startOffset;
    // end is exclusive: the last silent sample is at end - 1.
    const int64_t end = start + c.idSamples + Tail;
    EXPECT_EQ(probe().SpliceStart(), start);
    EXPECT_EQ(probe().SpliceEnd(), end);
    EXPECT_TRUE(engine->IDPlaying());

    EXPECT_TRUE(SameAudio(PumpAll(), Expected(sent, played, start, id), sent));
    EXPECT_EQ(logs, c.log);
    EXPECT_FALSE(engine->IDPlaying());

    // The start line comes with the block that reaches the start, the end line
    // and IDFinished (once) with the block holding the last silent sample.
    const int64_t announced = logSent[size_t(logs.indexOf(c.manual ? Manual : Auto))];
    EXPECT_LE(announced, start);
    // Together these put start inside the block announced, between announced and announced + B -
    // 1.
    EXPECT_GT(announced + B, start);
    ASSERT_EQ(finishedSent.size(), 1u);
    EXPECT_LE(finishedSent[0], end - 1);
    // Same rule for the block holding end - 1.
    EXPECT_GT(finishedSent[0] + B, end - 1);
    // The Returned line is logged at the same sent position as IDFinished.
    EXPECT_EQ(logSent[size_t(logs.indexOf(Returned))], finishedSent[0]);
}

// The seconds in the lines follow the offset: 44100 samples read as 1.0 s, 777 as 0.0 s, and 47000
// late as 1.1 s.
INSTANTIATE_TEST_SUITE_P(
    Engine, SpliceRun,
    ::testing::Values(SpliceCase{"ManualAtTheReadHead", 10000, true, 0, 0, {Manual, Returned}},
                      SpliceCase{"EmptyStationIDIsSilenceOnly", 0, true, 0, 0, {Manual, Returned}},
                      SpliceCase{"CueMidBlock",
                                 12345,
                                 false,
                                 777,
                                 777,
                                 {"Tone cue detected 0.0 s before air", Auto, Returned}},
                      SpliceCase{"CueOneSecondAhead",
                                 10000,
                                 false,
                                 44100,
                                 44100,
                                 {"Tone cue detected 1.0 s before air", Auto, Returned}},
                      SpliceCase{"CueAtTheReadHead",
                                 10000,
                                 false,
                                 0,
                                 0,
                                 {"Tone cue detected 0.0 s before air", Auto, Returned}},
                      SpliceCase{"CueOneSampleLate",
                                 10000,
                                 false,
                                 -1,
                                 0,
                                 {"Tone cue detected 0.0 s late; muting from now", Auto, Returned}},
                      SpliceCase{
                          "CueWellLate",
                          10000,
                          false,
                          -47000,
                          0,
                          {"Tone cue detected 1.1 s late; muting from now", Auto, Returned}}),
    [](const ::testing::TestParamInfo<SpliceCase>& info) { return std::string(info.param.name); });

TEST_F(Splice, OneSpliceAtATime) {
    Stream(0, 200000);
    engine->IDSamples = ToBlock(IDSound(5000));
    engine->PlayIDNow();
    const int64_t start = probe().SpliceStart();
    const int64_t end = probe().SpliceEnd();
    // A second manual request during a splice logs nothing, while a cue is logged as ignored;
    // neither moves the splice bounds.
    engine->PlayIDNow();
    EXPECT_TRUE(logs.isEmpty());
    probe().HandleCue(20000);
    EXPECT_EQ(logs, QStringList{"Tone cue ignored, Station ID already playing"});
    EXPECT_EQ(probe().SpliceStart(), start);
    EXPECT_EQ(probe().SpliceEnd(), end);
    PumpAll();
    EXPECT_EQ(finishedSent.size(), 1u);
}

TEST_F(Splice, NewStationIDWhileScheduledPlaysTheOldOneFirst) {
    Stream(0, 40 * B);
    const std::vector<float> oldID = IDSound(3000);
    const std::vector<float> newID = IDSound(4000, -1.0f);
    engine->IDSamples = ToBlock(oldID);
    engine->PlayIDNow();
    // The ID is taken when the splice is scheduled: changing IDSamples afterwards still plays the
    // old one.
    engine->IDSamples = ToBlock(newID);
    EXPECT_TRUE(SameAudio(PumpAll(), Expected(0, 40 * B, 0, oldID), 0));

    // Another 60 blocks are written and pumped from 40 * B, where the second splice, now with the
    // negated ID, starts.
    WriteStream(60 * B);
    probe().Playing() = true;
    engine->PlayIDNow();
    EXPECT_TRUE(SameAudio(PumpAll(), Expected(40 * B, 60 * B, 40 * B, newID), 40 * B));
    EXPECT_EQ(finishedSent.size(), 2u);
}

TEST_F(Splice, NoStationIDLoaded) {
    Stream(0, 100000);
    probe().HandleCue(44100);
    engine->PlayIDNow();
    // Both the cue and the manual request log NoID, the cue's detection line first, and the stream
    // plays untouched.
    EXPECT_EQ(logs, (QStringList{"Tone cue detected 1.0 s before air", NoID, NoID}));
    EXPECT_FALSE(engine->IDPlaying());
    EXPECT_TRUE(SameAudio(PumpAll(), StreamPattern(0, 45 * B), 0));
}

// The pump sends a splice position only once the stream has delivered it.
TEST_F(Splice, StallDuringASpliceDelaysTheRest) {
    // One second of stream against a three-second ID: the pump stops at whole blocks and leaves
    // playback off with the splice still running.
    Stream(0, StreamRate);
    const std::vector<float> id = IDSound(3 * StreamRate);
    engine->IDSamples = ToBlock(id);
    engine->PlayIDNow();

    std::vector<float> played = PumpAll();
    EXPECT_EQ(int64_t(played.size()), StreamRate / B * B);
    EXPECT_FALSE(probe().Playing());
    EXPECT_TRUE(engine->IDPlaying());
    EXPECT_EQ(logs, QStringList{Manual});

    WriteStream(5 * StreamRate); // enough to leave buffering again
    const std::vector<float> rest = PumpAll();
    played.insert(played.end(), rest.begin(), rest.end());
    // One second plus the five written afterwards, cut down to whole blocks.
    const int64_t total = 6 * StreamRate / B * B;
    EXPECT_TRUE(SameAudio(played, Expected(0, total, 0, id), 0));
    EXPECT_EQ(logs, (QStringList{Manual, Returned}));
}

TEST_F(Splice, LiveWindowSkipWaitsForTheSpliceToEnd) {
    Stream(0, 2000000);
    engine->IDSamples = ToBlock(IDSound(StreamRate));
    engine->PlayIDNow();
    // The live-window skip must not happen while the splice runs; the first Pump after IDFinished
    // performs it.
    while (finishedSent.empty()) {
        engine->Pump();
        ASSERT_FALSE(
            logs.contains(QStringLiteral("Skipped ahead to keep the stream within 15 s of live")));
    }
    engine->Pump();
    EXPECT_EQ(logs, (QStringList{Manual, Returned,
                                 "Skipped ahead to keep the stream within 15 s of live"}));
}

// The ring guard lands the read head inside the splice: the splice is
// announced there and plays on from that point of the Station ID.
TEST_F(Splice, RingGuardIntoASplice) {
    // One sample past the ring's limit, so the first Pump's guard moves the head to written -
    // LiveWindowTarget.
    const int64_t written = Rovoduzudired::DefaultRingSamples - Rovoduzudired::RingMargin + 1;
    probe().Written() = written; // the ring's contents do not matter here
    probe().Playing() = true;
    const std::vector<float> id = IDSound(50 * StreamRate);
    engine->IDSamples = ToBlock(id);
    // A cue 100000 samples ahead (logged as 2.3 s) with a 50-second ID, long enough to cover the
    // landing point.
    probe().HandleCue(100000);

    engine->Pump();
    const int64_t landed = written - Rovoduzudired::LiveWindowTarget;
    EXPECT_EQ(logs, (QStringList{"Tone cue detected 2.3 s before air",
                                 "Audio output fell behind; skipped ahead", Auto}));
    ASSERT_FALSE(out->blocks.empty());
    const std::vector<float> first = ToSamples(out->blocks[0]);
    // The first block sent is the ID from the landing point's offset into the splice.
    EXPECT_TRUE(std::equal(first.begin(), first.end(), id.begin() + (landed - 100000)));
    // No IDFinished yet: most of the 50-second ID is still to play.
    EXPECT_TRUE(finishedSent.empty());
}

} // namespace
