// The engine's core: the ring, the pump, the meter feed, the status text and
// the output, driven tick by tick with a fake output.

#include "EngineTestSupport.h"

#include "NumberFormat.h"

#include <QRegularExpression>

#include <sys/mman.h>
#include <unistd.h>

#include <limits>

namespace {

using Core = EngineTest;

TEST_F(Core, RingWriteAndReadAcrossItsEnd) {
    const int64_t ring = probe().RingSamples();
    probe().Written() = ring - 3;
    const std::vector<float> samples = StreamPattern(0, 10);
    probe().WriteRing(ToBlock(samples));

    EXPECT_EQ(probe().Written(), ring + 7);
    EXPECT_EQ(ToSamples(probe().BuildBlock(ring - 3, 10)), samples);
    // Position `ring` lives in slot 0.
    EXPECT_EQ(ToSamples(probe().BuildBlock(2 * ring, 7)),
              std::vector<float>(samples.begin() + 3, samples.end()));
}

TEST_F(Core, BlockLongerThanTheRingKeepsItsLastRingfulInOrder) {
    const int64_t ring = probe().RingSamples();
    probe().Written() = 5;
    const std::vector<float> samples = StreamPattern(0, ring + 100);
    probe().WriteRing(ToBlock(samples));

    ASSERT_EQ(probe().Written(), 5 + ring + 100);
    const std::vector<float> back = ToSamples(probe().BuildBlock(probe().Written() - ring, ring));
    EXPECT_TRUE(std::equal(back.begin(), back.end(), samples.begin() + 100));
}

struct PumpCase {
    const char* name;
    int64_t written;
    bool playing;
    int queued;  // blocks already waiting at the output
    bool splice; // a long manual splice scheduled at the read head
    bool refuse; // the output refuses every block
    int64_t sentAfter;
    size_t blocksAdded;
    bool playingAfter;
    QStringList log;
};

void PrintTo(const PumpCase& c, std::ostream* os) {
    *os << c.name;
}

const QString Skip = QStringLiteral("Skipped ahead to keep the stream within 15 s of live");
const QString FellBehind = QStringLiteral("Audio output fell behind; skipped ahead");
const QString PlayedManual = QStringLiteral("Played Station ID (Manual)");
const QString Returned = QStringLiteral("Returned to ZPT Stream");

constexpr int64_t B = Rovoduzudired::BlockSamples;
constexpr int64_t GuardLimit = Rovoduzudired::DefaultRingSamples - Rovoduzudired::RingMargin;

// Bytes of the ring's memory that are resident.
int64_t RingResidentBytes(const RingMemory& ring) {
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> pages((ring.size() + page - 1) / page);
    if (::mincore(const_cast<char*>(ring.constData()), ring.size(), pages.data()) != 0) {
        ADD_FAILURE() << "mincore failed";
        return -1;
    }
    return int64_t(std::count_if(pages.begin(), pages.end(), [](unsigned char p) { return p & 1; })) *
           int64_t(page);
}

// Played samples give their memory back, so the ring holds about its
// look-ahead in memory; and giving it back never costs a sample still to be
// played, over several laps of the ring and across a skip ahead.
TEST_F(Core, RingKeepsItsLookAheadResidentAndPlaysEverySampleIntact) {
    const int64_t ring = probe().RingSamples();
    out->consumeAtOnce = false;
    out->capacity = int(Rovoduzudired::MaxQueuedBlocks);
    ASSERT_TRUE(engine->OpenOutput(-1));
    EXPECT_EQ(RingResidentBytes(probe().Ring()), 0);

    // Heads at an odd place, so that runs given back straddle the ring's end.
    const int64_t start = 12345;
    probe().Written() = start;
    probe().Sent() = start;
    int64_t played = start;
    int64_t bad = -1;
    const auto checkPlayed = [&] {
        for (const QByteArray& block : out->blocks) {
            const std::vector<float> s = ToSamples(block);
            if (bad < 0 && s != StreamPattern(played, int64_t(s.size())))
                bad = played;
            played += int64_t(s.size());
        }
        out->blocks.clear();
    };
    // A steady 20 s of look-ahead: each tick the device plays a block and a
    // block's worth of stream comes in.
    // Over the last lap, beyond what the ring holds, never more than a run
    // not yet given back and the two pages that it shares at its ends; and
    // right after a run goes, no more than those pages.
    const int64_t lookahead = 20 * StreamRate;
    const int64_t page = ::sysconf(_SC_PAGESIZE);
    int64_t leastExtra = ring * 4;
    int64_t mostExtra = -ring * 4;
    WriteStream(lookahead);
    for (int64_t tick = 0; probe().Written() < start + 3 * ring; ++tick) {
        engine->Pump();
        checkPlayed();
        if (probe().Written() > start + 2 * ring) {
            const int64_t extra = RingResidentBytes(probe().Ring()) -
                                  (probe().Written() - probe().Sent()) * 4;
            leastExtra = std::min(leastExtra, extra);
            mostExtra = std::max(mostExtra, extra);
        }
        out->queued = std::max(0, out->queued - 1);
        WriteStream(B);
    }
    EXPECT_EQ(bad, -1) << "first wrong sample played at position " << bad;
    EXPECT_GE(leastExtra, -2 * page);
    EXPECT_LE(leastExtra, 2 * page);
    EXPECT_LE(mostExtra, Rovoduzudired::ReleaseSamples * 4 + 2 * page);

    // 35 s ahead: the read head skips to 15 s behind live, and what it
    // skipped goes too.
    WriteStream(15 * StreamRate);
    played = probe().Written() - 15 * StreamRate;
    out->queued = 0;
    engine->Pump();
    ASSERT_EQ(logs.count(Skip), 1);
    checkPlayed();
    EXPECT_EQ(bad, -1) << "first wrong sample played at position " << bad;
    EXPECT_LE(RingResidentBytes(probe().Ring()),
              (probe().Written() - probe().Sent()) * 4 + Rovoduzudired::ReleaseSamples * 4 +
                  2 * page);
}

class Pump : public EngineTest, public ::testing::WithParamInterface<PumpCase> {};

TEST_P(Pump, OneTick) {
    const PumpCase& c = GetParam();
    out->consumeAtOnce = false;
    ASSERT_TRUE(engine->OpenOutput(-1));
    out->queued = c.queued;
    out->refuse = c.refuse;
    probe().Written() = c.written;
    probe().Playing() = c.playing;
    if (c.splice) {
        engine->IDSamples = ToBlock(Sine(1000, 0.3, 10 * StreamRate));
        engine->PlayIDNow();
    }

    engine->Pump();

    EXPECT_EQ(probe().Sent(), c.sentAfter);
    EXPECT_EQ(out->blocks.size(), c.blocksAdded);
    EXPECT_EQ(probe().Playing(), c.playingAfter);
    EXPECT_EQ(logs, c.log);
    EXPECT_EQ(probe().MeterHead(), int64_t(c.blocksAdded));
    // Started as it was opened: the pump never starts it on the event loop.
    EXPECT_EQ(out->starts, 1);
    EXPECT_FALSE(out->rightDiffered);
    EXPECT_TRUE(out->noUnderflow);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, Pump,
    ::testing::Values(
        PumpCase{"PrebufferOneShort", 110249, false, 0, false, false, 0, 0, false, {}},
        PumpCase{"PrebufferReached", 110250, false, 0, false, false, 6 * B, 6, true, {}},
        PumpCase{"LiveWindowAtLimit", 1323000, true, 0, false, false, 6 * B, 6, true, {}},
        PumpCase{"LiveWindowOneOver",
                 1323001,
                 true,
                 0,
                 false,
                 false,
                 1323001 - 661500 + 6 * B,
                 6,
                 true,
                 {Skip}},
        PumpCase{"SpliceHoldsTheLiveWindow",
                 2000000,
                 true,
                 0,
                 true,
                 false,
                 6 * B,
                 6,
                 true,
                 {PlayedManual}},
        PumpCase{"RingGuardAtLimitDuringSplice",
                 GuardLimit,
                 true,
                 0,
                 true,
                 false,
                 6 * B,
                 6,
                 true,
                 {PlayedManual}},
        // The read head lands past the whole splice: it starts and ends at once.
        PumpCase{"RingGuardOneOverDuringSplice",
                 GuardLimit + 1,
                 true,
                 0,
                 true,
                 false,
                 GuardLimit + 1 - 661500 + 6 * B,
                 6,
                 true,
                 {FellBehind, PlayedManual, Returned}},
        PumpCase{"FiveQueuedAddsOne", 100000, true, 5, false, false, B, 1, true, {}},
        PumpCase{"SixQueuedAddsNone", 100000, true, 6, false, false, 0, 0, true, {}},
        PumpCase{"Leaves2204Rebuffers", B + 2204, true, 5, false, false, B, 1, false, {}},
        PumpCase{"Leaves2205KeepsPlaying", B + 2205, true, 5, false, false, B, 1, true, {}},
        PumpCase{"RefusedBlockChangesNothing", 100000, true, 0, true, true, 0, 0, true, {}}),
    [](const ::testing::TestParamInfo<PumpCase>& info) { return std::string(info.param.name); });

TEST_F(Core, MeterReportsEachBlockOnceWhenItBecomesAudible) {
    EXPECT_EQ(engine->TakeMeterPeak(), 0.0f); // no output

    out->info = PortAudioStreamInfo{double(B) / StreamRate, 44100.0}; // one block of latency
    ASSERT_TRUE(engine->OpenOutput(-1));
    for (float peak : {0.25f, 0.5f, 0.125f}) {
        std::vector<float> block(size_t(B), peak / 2);
        block[100] = -peak;
        probe().WriteRing(ToBlock(block));
    }
    probe().Playing() = true;
    engine->Pump();
    ASSERT_EQ(probe().Sent(), 3 * B);

    // Audible now: everything but the last block.
    EXPECT_EQ(engine->TakeMeterPeak(), 0.5f);
    EXPECT_EQ(engine->TakeMeterPeak(), 0.0f);

    probe().WriteRing(ToBlock(std::vector<float>(size_t(B), 0.75f)));
    probe().Playing() = true;
    engine->Pump();
    EXPECT_EQ(engine->TakeMeterPeak(), 0.125f);
}

// The block peak is taken lane by lane; wherever the loudest sample sits
// (in a full lane group or in the tail), whatever its sign, it is the peak,
// and a NaN sample never is.
TEST(EngineBlockPeak, LargestMagnitudeWherever) {
    struct Case {
        size_t size;
        size_t at;
        float value;
        float expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const Case c : {Case{2205, 0, 0.9f, 0.9f}, Case{2205, 7, -0.9f, 0.9f},
                         Case{2205, 2199, 0.9f, 0.9f}, Case{2205, 2204, -1.5f, 1.5f},
                         Case{5, 4, -0.7f, 0.7f}, Case{16, 15, 0.0f, 0.25f},
                         Case{2205, 1000, nan, 0.25f}, Case{3, 0, nan, 0.25f}}) {
        std::vector<float> samples(c.size, -0.25f);
        samples[c.at] = c.value;
        EXPECT_EQ(EngineProbe::BlockPeak(ToBlock(samples)), c.expected)
            << c.size << " samples, " << c.value << " at " << c.at;
    }
    EXPECT_EQ(EngineProbe::BlockPeak(SampleBlock()), 0.0f);
}

struct StatusCase {
    const char* name;
    QString status;
    bool playing;
    int64_t lookahead;
    int queued;
    double latency;
    QString expected;
};

void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << c.name;
}

class Status : public EngineTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(Status, Text) {
    const StatusCase& c = GetParam();
    out->consumeAtOnce = false;
    out->info = PortAudioStreamInfo{c.latency, 44100.0};
    ASSERT_TRUE(engine->OpenOutput(-1));
    out->queued = c.queued;
    probe().Status() = c.status;
    probe().Playing() = c.playing;
    probe().Written() = c.lookahead;
    EXPECT_EQ(engine->StatusText(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, Status,
    ::testing::Values(
        StatusCase{"ConnectedWhileBuffering", "Connected (ICY 200 OK)", false, 5000, 0, 0,
                   QStringLiteral("Buffering\u2026 \u00B7 Connected (ICY 200 OK) \u00B7 "
                                  "look-ahead 0.1 s \u00B7 output delay 0.00 s")},
        StatusCase{"LowerCaseConnected", "connected (http/1.0 200 ok)", false, 0, 0, 0,
                   QStringLiteral("Buffering\u2026 \u00B7 connected (http/1.0 200 ok) \u00B7 "
                                  "look-ahead 0.0 s \u00B7 output delay 0.00 s")},
        StatusCase{"DisconnectedWhileBuffering", "Disconnected", false, 544194, 0, 0.351,
                   QStringLiteral("Disconnected \u00B7 look-ahead 12.3 s \u00B7 output delay "
                                  "0.35 s")},
        StatusCase{"ConnectedWhilePlaying", "Connected (ICY 200 OK)", true, 110250, 2, 0.0231,
                   QStringLiteral("Connected (ICY 200 OK) \u00B7 look-ahead 2.5 s \u00B7 "
                                  "output delay 0.12 s")}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

TEST_F(Core, StatusWithoutOutputOrStatus) {
    EXPECT_EQ(engine->StatusText(),
              QStringLiteral(" \u00B7 look-ahead 0.0 s \u00B7 output delay 0.00 s"));
}

// Without an output nothing is fed: the status shows the connection and the
// look-ahead growing, not "Buffering…".
TEST_F(Core, ConnectedWithoutOutputShowsTheGrowingLookAhead) {
    probe().Status() = QStringLiteral("Connected (ICY 200 OK)");
    probe().Written() = 441000;
    EXPECT_EQ(engine->StatusText(), QStringLiteral("Connected (ICY 200 OK) \u00B7 look-ahead "
                                                   "10.0 s \u00B7 output delay 0.00 s"));
}

// The system's decimal separator, the digits 0-9 and no grouping, whatever
// the locale's own digits and group separator.
TEST(EngineNumberFormat, SeparatorFromTheLocaleDigitsFromThePattern) {
    const struct {
        QLocale locale;
        double value;
        int decimals;
        QString expected;
    } cases[] = {
        {QLocale::c(), 1234.56, 1, "1234.6"},
        {QLocale(QLocale::German, QLocale::Germany), 1234.5, 1, "1234,5"},
        {QLocale(QLocale::German, QLocale::Germany), 15, 0, "15"},
        {QLocale(QLocale::English, QLocale::UnitedStates), 12345.351, 2, "12345.35"},
        {QLocale(QLocale::Arabic, QLocale::Egypt), 1234.5, 1,
         "1234" + QLocale(QLocale::Arabic, QLocale::Egypt).decimalPoint() + "5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatFixed(c.value, c.decimals, c.locale), c.expected)
            << c.locale.name().toStdString();
    }
}

TEST_F(Core, OutputDevicesListsOutputsByDeviceIndex) {
    devices = {{"In only", 0, 0.1}, {"Speakers", 2, 0.1}, {"Mic", 0, 0.1}, {"Line Out", 8, 0.1}};
    QStringList names{"stale"};
    QList<int64_t> indexes{42};
    Rovoduzudired::OutputDevices(names, indexes);
    EXPECT_EQ(names, (QStringList{"Speakers", "Line Out"}));
    EXPECT_EQ(indexes, (QList<int64_t>{1, 3}));

    devices.clear();
    Rovoduzudired::OutputDevices(names, indexes);
    EXPECT_TRUE(names.isEmpty());
    EXPECT_TRUE(indexes.isEmpty());
}

TEST_F(Core, OpenOutputOnAChosenDevice) {
    devices = {{"A", 2, 0.1}, {"B", 2, 0.08}};
    out->info = PortAudioStreamInfo{0.023, 44100.0};
    ASSERT_TRUE(engine->OpenOutput(1));
    EXPECT_EQ(out->openedDevice, 1);
    EXPECT_DOUBLE_EQ(out->suggestedLatency, 0.08);
    EXPECT_TRUE(out->noUnderflow);
    EXPECT_DOUBLE_EQ(engine->OutputDelaySeconds(), 0.023);
    EXPECT_EQ(out->starts, 1); // started as it opens, to play silence until fed

    // An index beyond the audio layer's range names no device; it must not
    // wrap onto a real one.
    engine->OpenOutput((int64_t(1) << 32) + 1);
    EXPECT_EQ(out->openedDevice, std::numeric_limits<int>::max());
}

TEST_F(Core, FailedOpenLeavesNoOutputEvenIfOneWasOpen) {
    ASSERT_TRUE(engine->OpenOutput(-1));
    const std::shared_ptr<FakeOutputState> first = out;
    out = std::make_shared<FakeOutputState>();
    out->openError = -9996;

    EXPECT_FALSE(engine->OpenOutput(7));
    EXPECT_EQ(logs, QStringList{"Audio output error -9996: Fake error -9996"});
    EXPECT_EQ(first->stops, 1);
    EXPECT_EQ(first->closes, 1);
    EXPECT_FALSE(probe().HasOutput());
    EXPECT_EQ(engine->OutputDelaySeconds(), 0.0);
    probe().Written() = 200000;
    engine->Pump();
    EXPECT_EQ(probe().Sent(), 0);
}

TEST_F(Core, StartFallsBackToTheDefaultOutput) {
    StreamServer server; // answers nothing while the test does not spin the loop
    out->openError = -9996;
    out->defaultOpenError = 0;
    engine->Start(server.Url(), 3);
    ASSERT_GE(logs.size(), 2);
    EXPECT_EQ(logs.mid(0, 2), (QStringList{"Audio output error -9996: Fake error -9996",
                                           "Falling back to the default output"}));
    EXPECT_EQ(out->openedDevice, -1);
    EXPECT_TRUE(probe().HasOutput());
    EXPECT_EQ(engine->StreamURL, server.Url());
    engine->Stop();
    EXPECT_FALSE(probe().HasOutput());
    EXPECT_EQ(probe().Client(), nullptr);
}

// The real PortAudio's own error number and text for a device it lacks.
TEST(EngineRealOutput, OpenOutputOfAMissingDeviceLogsPortAudiosError) {
    Rovoduzudired engine;
    QStringList logs;
    QObject::connect(&engine, &Rovoduzudired::Log, [&](const QString& line) { logs << line; });
    EXPECT_FALSE(engine.OpenOutput(100000));
    ASSERT_EQ(logs.size(), 1);
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("^Audio output error (-?\\d+): (.+)$")).match(logs[0]);
    ASSERT_TRUE(m.hasMatch()) << logs[0].toStdString();
    const int code = m.captured(1).toInt();
    EXPECT_NE(code, 0);
    PortAudioHost host;
    EXPECT_EQ(m.captured(2), host.ErrorText(code));
    EXPECT_EQ(engine.OutputDelaySeconds(), 0.0);
}

} // namespace
