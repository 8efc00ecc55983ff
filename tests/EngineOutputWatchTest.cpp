// An output that stops playing: noticed from what the device takes, said
// once, reopened on a worker (found again by name after the device list is
// read anew) and tried again every 5 s; and what must not look like it. A
// stand-in output played by the test on a hand-moved clock.

#include "EngineTestSupport.h"

#include <QCoreApplication>

#include <chrono>
#include <future>
#include <new>
#include <thread>
#include <utility>

namespace {

const QString StoppedLine = QStringLiteral("Audio output stopped playing; reopening");
const QString FallbackLine = QStringLiteral("Falling back to the default output");
constexpr double Tick = 20000.0; // the pump's period, microseconds

std::vector<PortAudioDeviceInfo> Devices(const std::vector<QString>& names) {
    std::vector<PortAudioDeviceInfo> list;
    for (const QString& name : names)
        list.push_back(PortAudioDeviceInfo{name, 2, 0.1});
    return list;
}

class OutputWatch : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        out->consumeAtOnce = false;
    }
    // Starts over with an engine that lists these devices as they are now.
    void StartWithDevices(const std::vector<QString>& names) {
        devices = Devices(names);
        engine = nullptr;
        SetUp();
    }

    // One pump tick `Tick` later. The device takes what it has played by
    // then unless it has stopped; the stream delivers in real time unless it
    // has stalled.
    void Step() {
        now += Tick;
        if (devicePlays) {
            owed += Tick / Second * double(StreamRate);
            const int blocks = std::min(out->queued, int(owed / double(Rovoduzudired::BlockSamples)));
            out->queued -= blocks;
            if (blocks > 0)
                lastTakeAt = now;
            owed -= blocks * double(Rovoduzudired::BlockSamples);
            if (out->queued == 0)
                owed = 0;
        }
        if (streamFlows)
            WriteStream(int64_t(Tick / Second * double(StreamRate)));
        engine->Pump();
    }
    // Steps on, and lets each try that starts come back before the next step.
    void Run(double seconds) {
        for (const double end = now + seconds * Second; now < end;) {
            Step();
            if (probe().Reopening())
                AwaitReopen();
        }
    }
    // Pumps on the same clock until the reopen's worker is back.
    void AwaitReopen() {
        ASSERT_TRUE(WaitFor([&] {
            engine->Pump();
            return !probe().Reopening();
        }));
    }
    // Keeps the pre-buffer filled and the output playing for `seconds`.
    void PlayFor(double seconds) {
        probe().Status() = QStringLiteral("Connected (ICY 200 OK)");
        WriteStream(Rovoduzudired::PrebufferSamples);
        Run(seconds);
    }
    qsizetype Count(const QString& line) const { return logs.filter(line).size(); }
    QStringList PlayingAgainLines() const {
        return logs.filter(QStringLiteral("Audio output playing again: "));
    }
    std::string Lines() const { return logs.join(u'\n').toStdString(); }

    bool devicePlays = true;
    bool streamFlows = true;
    double owed = 0;
    double lastTakeAt = 0; // when the device last took a block
};

// Noticed within 3 s of the device's last take, said once, reopened on the
// output of the same name wherever the fresh device list puts it, and the
// return said once with that name; meanwhile the status line says it.
struct ReopenCase {
    const char* name;
    std::vector<QString> before; // devices when the output was chosen
    int chosen;                  // -1 = the default output
    std::vector<QString> after;  // devices once PortAudio lists them anew
    int opened;                  // device the reopen opens; -1 = the default
    bool fallback;
    const char* playing; // the output named in the line when sound is back
};

class Reopen : public OutputWatch, public ::testing::WithParamInterface<ReopenCase> {};

TEST_P(Reopen, NoticedSaidOnceAndBackOnTheOutputOfTheSameName) {
    const ReopenCase& c = GetParam();
    StartWithDevices(c.before);
    ASSERT_TRUE(engine->OpenOutput(c.chosen));
    PlayFor(1.0);
    ASSERT_GT(out->blocks.size(), 10u);

    devicePlays = false;
    const double stoppedAt = now;
    while (Count(StoppedLine) == 0 && now < stoppedAt + 5 * Second)
        Step();
    EXPECT_EQ(Count(StoppedLine), 1) << Lines();
    EXPECT_LE(now - lastTakeAt, 3 * Second);
    EXPECT_GE(now - lastTakeAt, Rovoduzudired::OutputStallLimit);
    EXPECT_TRUE(engine->StatusText().endsWith(QStringLiteral(" \u00B7 output stopped")))
        << engine->StatusText().toStdString();

    devices = Devices(c.after);
    AwaitReopen();
    EXPECT_EQ(out->opens, 2);
    EXPECT_EQ(out->openedDevice, c.opened);
    EXPECT_EQ(Count(FallbackLine), c.fallback ? 1 : 0) << Lines();
    EXPECT_TRUE(engine->StatusText().endsWith(QStringLiteral(" \u00B7 output stopped")));

    devicePlays = true;
    const size_t queuedBefore = out->blocks.size();
    Run(10.0);
    EXPECT_GT(out->blocks.size(), queuedBefore + 150); // feeding at the device's pace again
    EXPECT_EQ(PlayingAgainLines(),
              QStringList{QStringLiteral("Audio output playing again: ") + c.playing});
    EXPECT_EQ(Count(StoppedLine), 1);
    EXPECT_EQ(out->opens, 2);
    EXPECT_TRUE(engine->StatusText().contains(QStringLiteral(" \u00B7 output delay ")))
        << engine->StatusText().toStdString();
    EXPECT_TRUE(logs.filter(QStringLiteral("Audio output error")).isEmpty()) << Lines();
}

INSTANTIATE_TEST_SUITE_P(
    Engine, Reopen,
    ::testing::Values(
        ReopenCase{"DefaultOutput", {"Card A"}, -1, {"Card A"}, -1, false, "System Default"},
        ReopenCase{"ChosenOutputFoundByNameAtItsNewIndex",
                   {"Card A", "Card B"}, 1, {"Card B", "Card C", "Card A"}, 0, false, "Card B"},
        ReopenCase{"NameComparedWithoutRegardToCase",
                   {"Card A", "Card B"}, 1, {"Card A", "CARD B"}, 1, false, "CARD B"},
        ReopenCase{"ChosenOutputGoneFallsBackToTheDefault",
                   {"Card A", "Card B"}, 1, {"Card A"}, -1, true, "System Default"}),
    [](const ::testing::TestParamInfo<ReopenCase>& info) { return std::string(info.param.name); });

// Tries that fail, and a reopened output that does not play either, are
// tried again every 5 s without a line each; the lines come once, and the
// chosen output is looked for on every try.
TEST_F(OutputWatch, TriedAgainEveryFiveSecondsUntilOnePlays) {
    StartWithDevices({"Card A"});
    ASSERT_TRUE(engine->OpenOutput(0));
    PlayFor(1.0);
    devicePlays = false;
    while (Count(StoppedLine) == 0)
        Step();
    const double noticedAt = now;
    AwaitReopen(); // opens Card A again, which does not play either

    out->openError = -9999; // the server is gone: nothing opens
    out->defaultOpenError = -9999;
    std::vector<double> tries;
    while (now < noticedAt + 21 * Second) {
        Step();
        if (probe().Reopening()) {
            tries.push_back(now - noticedAt);
            AwaitReopen();
        }
    }
    // The reopened Card A is found stopped 2 s after it was started; the
    // next try waits for the 5 s to pass, and so does every one after it.
    ASSERT_GE(tries.size(), 3u);
    for (size_t i = 0; i < tries.size(); ++i)
        EXPECT_NEAR(tries[i], 5.0 * Second * double(i + 1), double(i + 2) * Tick) << i;
    EXPECT_EQ(out->opens, 2 + 2 * int(tries.size())); // Card A, then the default, on every try

    out->openError = 0;
    out->defaultOpenError = 0;
    devicePlays = true;
    Run(6.0);
    EXPECT_EQ(Count(StoppedLine), 1) << Lines();
    EXPECT_EQ(Count(FallbackLine), 1) << Lines();
    EXPECT_EQ(PlayingAgainLines(),
              QStringList{QStringLiteral("Audio output playing again: Card A")});
    EXPECT_TRUE(logs.filter(QStringLiteral("Audio output error")).isEmpty()) << Lines();
}

// An exception on the worker (no memory for the new stream, say) fails that
// try like any other, instead of ending the program from its thread; the
// next try, 5 s on, brings the output back.
TEST_F(OutputWatch, AnExceptionOnTheWorkerFailsOnlyThatTry) {
    ASSERT_TRUE(engine->OpenOutput(-1));
    PlayFor(1.0);
    bool throwOnce = true;
    engine->SetStreamFactoryForTesting(
        [this, &throwOnce]() -> std::unique_ptr<PortAudioStreamBuffered> {
            if (std::exchange(throwOnce, false))
                throw std::bad_alloc();
            return std::make_unique<FakeOutput>(out);
        });
    devicePlays = false;
    while (Count(StoppedLine) == 0)
        Step();
    const double noticedAt = now;
    AwaitReopen();
    EXPECT_FALSE(throwOnce);
    EXPECT_EQ(out->opens, 1); // nothing opened on the failed try

    devicePlays = true;
    Run(7.0);
    EXPECT_EQ(out->opens, 2) << Lines();
    EXPECT_GE(now - noticedAt, Rovoduzudired::RetryDelay);
    EXPECT_EQ(PlayingAgainLines(),
              QStringList{QStringLiteral("Audio output playing again: System Default")});
    EXPECT_EQ(Count(StoppedLine), 1) << Lines();
}

// A stream that stops running once started, or will not start at all, has
// failed: noticed at once, with no wait for the queue to stand still, and
// not started again on the event loop (starting a stream of a sound server
// that died waits inside PortAudio), but reopened.
struct FailedCase {
    const char* name;
    bool stopsRunning; // else: its first start fails
};

class Failed : public OutputWatch, public ::testing::WithParamInterface<FailedCase> {};

TEST_P(Failed, NoticedAtOnceAndReopened) {
    ASSERT_TRUE(engine->OpenOutput(-1));
    if (GetParam().stopsRunning) {
        PlayFor(1.0);
        ASSERT_EQ(out->starts, 1);
        out->active = false;
    } else {
        out->startError = -9999;
        PlayFor(0.0);
    }
    Step();
    EXPECT_EQ(Count(StoppedLine), 1) << Lines();
    EXPECT_EQ(out->starts, 1);
    out->startError = 0;
    Run(1.0);
    EXPECT_EQ(out->opens, 2);
    EXPECT_EQ(out->starts, 2);
    EXPECT_EQ(PlayingAgainLines().size(), 1) << Lines();
}

INSTANTIATE_TEST_SUITE_P(Engine, Failed,
                         ::testing::Values(FailedCase{"StopsRunningOnceStarted", true},
                                           FailedCase{"FirstStartFails", false}),
                         [](const ::testing::TestParamInfo<FailedCase>& info) {
                             return std::string(info.param.name);
                         });

// While a try runs on its worker, PortAudio is left alone: the device list
// is not read, and a pick from the menu becomes the next try's target, made
// at once when this one is back.
TEST_F(OutputWatch, APickDuringATryIsTheNextTarget) {
    StartWithDevices({"Card A", "Card B"});
    ASSERT_TRUE(engine->OpenOutput(0));
    PlayFor(1.0);

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Rovoduzudired::SetHostFactoryForTesting([this, released] {
        released.wait(); // the worker's fresh device list
        return std::make_unique<FakeHost>(devices);
    });
    devicePlays = false;
    while (!probe().Reopening())
        Step();

    QStringList names;
    QList<int64_t> indexes;
    EXPECT_FALSE(Rovoduzudired::OutputDevices(names, indexes));
    EXPECT_TRUE(names.isEmpty());
    EXPECT_FALSE(engine->OpenOutput(1)); // Card B, as the menu listed it

    release.set_value();
    AwaitReopen(); // the try for Card A comes back and is set aside
    AwaitReopen(); // the try for Card B
    EXPECT_EQ(out->openedDevice, 1);
    devicePlays = true;
    Run(1.0);
    EXPECT_EQ(PlayingAgainLines(),
              QStringList{QStringLiteral("Audio output playing again: Card B")});
    EXPECT_TRUE(Rovoduzudired::OutputDevices(names, indexes));
    EXPECT_EQ(names, (QStringList{"Card A", "Card B"}));
}

// A quit while a try runs waits for it: a worker left running would close,
// terminate and initialise PortAudio while the program exits. The try is
// held in its fresh device list until the engine's destruction has begun.
TEST_F(OutputWatch, AQuitWaitsForTheTryUnderWay) {
    ASSERT_TRUE(engine->OpenOutput(-1));
    PlayFor(1.0);

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Rovoduzudired::SetHostFactoryForTesting([this, released] {
        released.wait();
        return std::make_unique<FakeHost>(devices);
    });
    devicePlays = false;
    while (!probe().Reopening())
        Step();

    std::thread releaser([&release] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        release.set_value();
    });
    engine.reset();
    QStringList names;
    QList<int64_t> indexes;
    const bool tryEnded = Rovoduzudired::OutputDevices(names, indexes);
    releaser.join();
    // A worker left behind must be gone before the fixture is.
    ASSERT_TRUE(WaitFor([&] { return Rovoduzudired::OutputDevices(names, indexes); }));
    EXPECT_TRUE(tryEnded) << "the engine was gone while its try still ran";
    EXPECT_EQ(out->opens, 2); // and the try ran to its end
}

// What must not look like a stopped output, each for a minute of the hand
// clock: the device takes nothing while nothing waits for it.
struct QuietCase {
    const char* name;
    bool output = true;           // an output opens
    double streamStallSeconds = 0; // the stream stops sending, every 15 s, this long
    double dropoutSeconds = 0;     // the device takes nothing, every 5 s, this long
    bool splice = false;
};

class NoFalseNotice : public OutputWatch, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(NoFalseNotice, AMinute) {
    const QuietCase& c = GetParam();
    if (!c.output)
        out->defaultOpenError = -9999;
    EXPECT_EQ(engine->OpenOutput(-1), c.output);
    probe().Status() = QStringLiteral("Connected (ICY 200 OK)");
    if (c.splice)
        engine->IDSamples = ToBlock(Sine(1000, 0.3, 20 * StreamRate));
    const double start = now;
    bool spliced = false;
    while (now < start + 60 * Second) {
        const double t = (now - start) / Second;
        streamFlows = std::fmod(t, 15.0) >= c.streamStallSeconds;
        devicePlays = std::fmod(t, 5.0) >= c.dropoutSeconds;
        if (c.splice && !spliced && probe().Playing()) {
            engine->PlayIDNow();
            spliced = true;
        }
        Step();
    }
    EXPECT_EQ(Count(StoppedLine), 0) << Lines();
    EXPECT_EQ(out->opens, 1);
    EXPECT_FALSE(probe().Reopening());
    EXPECT_FALSE(engine->StatusText().contains(QStringLiteral("output stopped")));
    if (c.output) { // it did play all along
        EXPECT_GT(out->blocks.size(), size_t(10 * StreamRate / Rovoduzudired::BlockSamples));
    }
    if (c.splice) {
        EXPECT_EQ(finishedSent.size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Engine, NoFalseNotice,
    ::testing::Values(QuietCase{"NormalRelay"},
                      // 10 s without stream: the look-ahead runs out and the
                      // pump buffers again
                      QuietCase{"Rebuffering", true, 10.0},
                      QuietCase{"NoOutput", false},
                      QuietCase{"Splice", true, 0, 0, true},
                      // 0.3 s: a dozen periods of the device
                      QuietCase{"DeviceDropouts", true, 0, 0.3}),
    [](const ::testing::TestParamInfo<QuietCase>& info) { return std::string(info.param.name); });

} // namespace
