// An output that stops playing or never opened: noticed from what the
// device takes, said once, reopened on a worker (found again by name after
// the device list is read anew) and tried again every 5 s; a fallback that
// moves back to the chosen output once it is listed again; picks made on the
// worker; and what must not look like an outage. A stand-in output played by
// the test on a hand-moved clock.

#include "EngineTestSupport.h"

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

namespace {

const QString StoppedLine = QStringLiteral("Audio output stopped playing; reopening");
const QString FallbackLine = QStringLiteral("Falling back to the default output");
const QString NotOpenLine = QStringLiteral("Audio output not open; trying again every 5 seconds");
const QString BackLine = QStringLiteral("Chosen output is back: ");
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
        engine->SetOutputListerForTesting([this]() -> std::optional<QStringList> {
            std::lock_guard lock(listedMutex);
            ++looks;
            return listed;
        });
    }
    // What the watch's lister finds from now on.
    void List(const QStringList& names) {
        std::lock_guard lock(listedMutex);
        listed = names;
    }
    int Looks() {
        std::lock_guard lock(listedMutex);
        return looks;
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
        if (devicePlays && out->openedDevice != silentDevice) {
            owed += Tick / Second * double(StreamRate);
            const int blocks =
                std::min(out->queued, int(owed / double(Rovoduzudired::BlockSamples)));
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
        // A look for the chosen output takes no time on the hand clock,
        // however long its thread takes to come back.
        while (probe().LookingForTheChosenOutput()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            engine->Pump();
        }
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
    int silentDevice = -2; // a device that opens and takes nothing; -2 = none
    bool streamFlows = true;
    std::mutex listedMutex;
    QStringList listed;
    int looks = 0;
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
    EXPECT_GE(now - lastTakeAt, OutputKeeper::StallLimit);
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
                   {"Card A", "Card B"},
                   1,
                   {"Card B", "Card C", "Card A"},
                   0,
                   false,
                   "Card B"},
        ReopenCase{"NameComparedWithoutRegardToCase",
                   {"Card A", "Card B"},
                   1,
                   {"Card A", "CARD B"},
                   1,
                   false,
                   "CARD B"},
        ReopenCase{"ChosenOutputGoneFallsBackToTheDefault",
                   {"Card A", "Card B"},
                   1,
                   {"Card A"},
                   -1,
                   true,
                   "System Default"}),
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
    // Card A reopened and silent again: the next try is the default alone;
    // every try after it looks for Card A first, then the default.
    ASSERT_EQ(out->openedDevices.size(), size_t(2 + 1 + 2 * (tries.size() - 1)));
    EXPECT_EQ(out->openedDevices[2], -1);
    for (size_t i = 3; i < out->openedDevices.size(); i += 2)
        EXPECT_EQ(out->openedDevices[i], 0) << i;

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

// A stream that stops running once started has failed: noticed at once,
// with no wait for the queue to stand still, and not started again on the
// event loop (starting a stream of a sound server that died waits inside
// PortAudio), but reopened.
TEST_F(OutputWatch, AStreamThatStopsRunningIsReopenedAtOnce) {
    ASSERT_TRUE(engine->OpenOutput(-1));
    PlayFor(1.0);
    ASSERT_EQ(out->starts, 1);
    out->active = false;
    Step();
    EXPECT_EQ(Count(StoppedLine), 1) << Lines();
    EXPECT_EQ(out->starts, 1);
    Run(1.0);
    EXPECT_EQ(out->opens, 2);
    EXPECT_EQ(out->starts, 2);
    EXPECT_EQ(PlayingAgainLines().size(), 1) << Lines();
}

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
    std::optional<bool> picked;
    engine->OpenOutput(1, QStringLiteral("Card B"), [&picked](bool ok) { picked = ok; });

    release.set_value();
    AwaitReopen(); // the try for Card A comes back and is set aside
    AwaitReopen(); // the pick of Card B
    EXPECT_EQ(picked, std::optional<bool>(true));
    EXPECT_EQ(out->openedDevice, 1);
    devicePlays = true;
    Run(1.0);
    EXPECT_EQ(PlayingAgainLines(),
              QStringList{QStringLiteral("Audio output playing again: Card B")});
    EXPECT_TRUE(Rovoduzudired::OutputDevices(names, indexes));
    EXPECT_EQ(names, (QStringList{"Card A", "Card B"}));
}

// A quit while a try runs waits for it, and the try opens nothing more: a
// worker left running would close, terminate and initialise PortAudio while
// the program exits. The try is held in its fresh device list until the
// engine's destruction has begun.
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
    EXPECT_EQ(out->opens, 1); // and the try, told of the quit, opened nothing
}

// What must not look like a stopped output, each for a minute of the hand
// clock: the device takes nothing while nothing waits for it.
struct QuietCase {
    const char* name;
    double streamStallSeconds = 0; // the stream stops sending, every 15 s, this long
    double dropoutSeconds = 0;     // the device takes nothing, every 5 s, this long
    bool splice = false;
};

class NoFalseNotice : public OutputWatch, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(NoFalseNotice, AMinute) {
    const QuietCase& c = GetParam();
    ASSERT_TRUE(engine->OpenOutput(-1));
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
    // It did play all along.
    EXPECT_GT(out->blocks.size(), size_t(10 * StreamRate / Rovoduzudired::BlockSamples));
    if (c.splice) {
        EXPECT_EQ(finishedSent.size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Engine, NoFalseNotice,
                         ::testing::Values(QuietCase{"NormalRelay"},
                                           // 10 s without stream: the look-ahead runs out and the
                                           // pump buffers again
                                           QuietCase{"Rebuffering", 10.0},
                                           QuietCase{"Splice", 0, 0, true},
                                           // 0.3 s: a dozen periods of the device
                                           QuietCase{"DeviceDropouts", 0, 0.3}),
                         [](const ::testing::TestParamInfo<QuietCase>& info) {
                             return std::string(info.param.name);
                         });

// No output at all is an outage like a stopped one: at start-up when neither
// the chosen nor the default output opens, or after a pick that fails. Said
// once, with the open's own error line, tried every 5 s without a line per
// try, shown in the status line, and said again once sound goes out.
struct NotOpenCase {
    const char* name;
    bool atStart;      // else: a pick that fails while the default plays
    bool startFails;   // the device opens but will not start
    QStringList lines; // the first lines of the outage
    QStringList tries; // what the tries say, all of them together
};

class NotOpen : public OutputWatch, public ::testing::WithParamInterface<NotOpenCase> {};

TEST_P(NotOpen, SaidOnceTriedEveryFiveSecondsUntilOnePlays) {
    const NotOpenCase& c = GetParam();
    StartWithDevices({"Card A"});
    const auto fail = [&](bool failing) {
        if (c.startFails) {
            out->startError = failing ? -9999 : 0;
        } else {
            out->openError = failing ? -9985 : 0;
            out->defaultOpenError = failing ? -9985 : 0;
        }
    };
    std::optional<bool> picked;
    if (c.atStart) {
        fail(true);
        probe().OpenAtStart(0);
    } else {
        ASSERT_TRUE(engine->OpenOutput(-1));
        PlayFor(1.0);
        logs.clear();
        fail(true);
        engine->OpenOutput(0, QStringLiteral("Card A"), [&picked](bool ok) { picked = ok; });
        AwaitReopen();
        EXPECT_EQ(picked, std::optional<bool>(false));
    }
    EXPECT_EQ(logs, c.lines);
    EXPECT_FALSE(probe().HasOutput());
    probe().Status() = QStringLiteral("Connected (ICY 200 OK)");
    EXPECT_TRUE(engine->StatusText().endsWith(QStringLiteral(" \u00B7 output stopped")))
        << engine->StatusText().toStdString();

    const double downAt = now;
    const int opensBefore = out->opens;
    std::vector<double> tries;
    while (now < downAt + 16 * Second) {
        Step();
        if (probe().Reopening()) {
            tries.push_back(now - downAt);
            AwaitReopen();
        }
    }
    ASSERT_EQ(tries.size(), 3u);
    for (size_t i = 0; i < tries.size(); ++i)
        EXPECT_NEAR(tries[i], 5.0 * Second * double(i + 1), Tick) << i;
    EXPECT_EQ(out->opens, opensBefore + 2 * 3); // Card A, then the default, on every try
    EXPECT_EQ(logs, c.lines + c.tries) << "a line per try";

    fail(false);
    PlayFor(6.0);
    EXPECT_EQ(out->openedDevice, 0);
    EXPECT_EQ(PlayingAgainLines(),
              QStringList{QStringLiteral("Audio output playing again: Card A")});
    EXPECT_EQ(Count(NotOpenLine), 1) << Lines();
    EXPECT_EQ(Count(StoppedLine), 0) << Lines();
    EXPECT_TRUE(engine->StatusText().contains(QStringLiteral(" \u00B7 output delay ")));
}

INSTANTIATE_TEST_SUITE_P(
    Engine, NotOpen,
    ::testing::Values(NotOpenCase{"AtStart",
                                  true,
                                  false,
                                  {"Audio output error -9985: Fake error -9985", FallbackLine,
                                   "Audio output error -9985: Fake error -9985", NotOpenLine},
                                  {}},
                      NotOpenCase{"AtStartTheDeviceWillNotStart",
                                  true,
                                  true,
                                  {"Audio output error -9999: Fake error -9999", FallbackLine,
                                   "Audio output error -9999: Fake error -9999", NotOpenLine},
                                  {}},
                      NotOpenCase{"AfterAFailedPick",
                                  false,
                                  false,
                                  {"Audio output error -9985: Fake error -9985", NotOpenLine},
                                  {FallbackLine}}),
    [](const ::testing::TestParamInfo<NotOpenCase>& info) { return std::string(info.param.name); });

// On the default output for want of the chosen one (gone in an outage, or
// missing at start-up), the watch looks for the chosen output without
// touching the stream that plays, and moves back to it once it is listed.
struct MoveBackCase {
    const char* name;
    bool missingAtStart; // else: gone when a stopped Card B was reopened
};

class MoveBack : public OutputWatch, public ::testing::WithParamInterface<MoveBackCase> {
protected:
    // Plays on the default output for want of Card B.
    void FallBack() {
        if (GetParam().missingAtStart) {
            StartWithDevices({"Card A"});
            probe().OpenAtStart(-1, QStringLiteral("Card B"));
            PlayFor(1.0);
        } else {
            StartWithDevices({"Card A", "Card B"});
            probe().OpenAtStart(1);
            PlayFor(1.0);
            devicePlays = false;
            devices = Devices({"Card A"});
            while (Count(FallbackLine) == 0 && now < 10 * Second)
                Step();
            devicePlays = true;
            Run(1.0);
        }
        ASSERT_EQ(out->openedDevice, -1) << Lines();
        ASSERT_EQ(probe().ChosenOutput(), QStringLiteral("Card B"));
    }
};

TEST_P(MoveBack, WithinSecondsOfItsReturnAndNotBefore) {
    FallBack();
    List({"Card A"});
    const int opens = out->opens;
    const int released = out->released;
    const int looksBefore = Looks();
    // A minute on the fallback: looked for, not found, and the fallback fed
    // on every tick it had room, as if nothing watched.
    const double from = now;
    size_t blocks = out->blocks.size();
    double lastFedAt = now;
    double longestUnfed = 0;
    while (now < from + 60 * Second) {
        Step();
        if (out->blocks.size() != blocks) {
            blocks = out->blocks.size();
            longestUnfed = std::max(longestUnfed, now - lastFedAt);
            lastFedAt = now;
        }
        ASSERT_FALSE(probe().Reopening()) << Lines();
    }
    EXPECT_GE(Looks() - looksBefore, 5);
    EXPECT_EQ(out->opens, opens);
    EXPECT_EQ(out->released, released);
    EXPECT_LE(longestUnfed, 3 * Tick);

    // Listed again: back within a look's period.
    devices = Devices({"Card A", "Card B"});
    List({"Card A", "Card B"});
    const double listedAt = now;
    while (Count(BackLine) == 0 && now < listedAt + 30 * Second) {
        Step();
        if (probe().Reopening())
            AwaitReopen();
    }
    EXPECT_LE(now - listedAt, OutputKeeper::LookEvery + Second) << Lines();
    EXPECT_EQ(logs.filter(BackLine), QStringList{BackLine + "Card B"});
    EXPECT_EQ(out->openedDevice, 1);
    EXPECT_EQ(out->released, released + 1); // the fallback, aborted and closed
    EXPECT_EQ(Count(StoppedLine), GetParam().missingAtStart ? 0 : 1) << Lines();

    // And it stays there.
    const int opensOnCardB = out->opens;
    Run(30.0);
    EXPECT_EQ(out->opens, opensOnCardB);
    EXPECT_EQ(Count(BackLine), 1);
}

// An operator's pick ends the fallback: the pick is the chosen output.
TEST_P(MoveBack, APickIsTheChosenOutputFromThenOn) {
    FallBack();
    std::optional<bool> picked;
    engine->OpenOutput(0, QStringLiteral("Card A"), [&picked](bool ok) { picked = ok; });
    AwaitReopen();
    EXPECT_EQ(picked, std::optional<bool>(true));
    EXPECT_EQ(out->openedDevice, 0);
    devices = Devices({"Card A", "Card B"});
    List({"Card A", "Card B"});
    const int opens = out->opens;
    Run(40.0);
    EXPECT_EQ(out->opens, opens) << Lines();
    EXPECT_EQ(Count(BackLine), 0);
}

INSTANTIATE_TEST_SUITE_P(Engine, MoveBack,
                         ::testing::Values(MoveBackCase{"AfterAnOutage", false},
                                           MoveBackCase{"MissingAtStart", true}),
                         [](const ::testing::TestParamInfo<MoveBackCase>& info) {
                             return std::string(info.param.name);
                         });

// Listed, but it does not open, or opens and takes nothing: back on the
// default at once, said once, and the next move no sooner than 30 s later.
struct FailedMoveCase {
    const char* name;
    bool opens; // else: its open fails
};

class FailedMove : public OutputWatch, public ::testing::WithParamInterface<FailedMoveCase> {};

TEST_P(FailedMove, BackOnTheDefaultAtOnceAndTriedAgainAfterThirtySeconds) {
    StartWithDevices({"Card A"});
    probe().OpenAtStart(-1, QStringLiteral("Card B"));
    PlayFor(1.0);
    devices = Devices({"Card A", "Card B"});
    List({"Card A", "Card B"});
    if (GetParam().opens)
        silentDevice = 1;
    else
        out->openError = -9985;

    // Each move closes the default and opens Card B (or tries to): the
    // times at which Card B was tried.
    std::vector<double> moves;
    size_t seen = out->openedDevices.size();
    const double from = now;
    while (now < from + 100 * Second) {
        Step();
        if (probe().Reopening())
            AwaitReopen();
        for (; seen < out->openedDevices.size(); ++seen) {
            if (out->openedDevices[seen] == 1)
                moves.push_back(now);
        }
    }
    ASSERT_GE(moves.size(), 2u) << Lines();
    for (size_t i = 1; i < moves.size(); ++i)
        EXPECT_GE(moves[i] - moves[i - 1], OutputKeeper::LookAfterFailedMove) << i;
    EXPECT_LE(moves[0] - from, OutputKeeper::LookEvery + Second);
    EXPECT_EQ(logs.filter(QStringLiteral("Chosen output did not play")),
              QStringList{"Chosen output did not play: Card B; staying on the default output"});
    EXPECT_EQ(Count(BackLine), 0);
    EXPECT_EQ(Count(StoppedLine), 0) << Lines();
    EXPECT_EQ(out->openedDevice, -1);
    // Back on the default within the stall limit of the move, and fed.
    const size_t blocks = out->blocks.size();
    Run(2.0);
    EXPECT_GT(out->blocks.size(), blocks + 30);
}

INSTANTIATE_TEST_SUITE_P(Engine, FailedMove,
                         ::testing::Values(FailedMoveCase{"DoesNotOpen", false},
                                           FailedMoveCase{"OpensAndTakesNothing", true}),
                         [](const ::testing::TestParamInfo<FailedMoveCase>& info) {
                             return std::string(info.param.name);
                         });

// A pick whose old stream does not close (its sound server does not
// answer): the event loop goes on turning while the worker waits, and the
// pick completes once the close returns.
TEST_F(OutputWatch, APickDoesNotWaitOnTheEventLoopForTheOldStream) {
    StartWithDevices({"Card A", "Card B"});
    ASSERT_TRUE(engine->OpenOutput(0));
    PlayFor(1.0);
    std::promise<void> release;
    out->closeGate = release.get_future().share();
    // Should the event loop wait for the close, this lets it go on, late,
    // so that the test fails rather than hangs.
    std::atomic<bool> ticked{false};
    std::atomic<bool> letGoLate{false};
    std::thread safety([&] {
        for (int i = 0; i < 100 && !ticked; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!ticked) {
            letGoLate = true;
            release.set_value();
        }
    });

    std::optional<bool> picked;
    engine->OpenOutput(1, QStringLiteral("Card B"), [&picked](bool ok) { picked = ok; });
    for (int i = 0; i < 50; ++i) { // every tick returns while the close waits
        Step();
        QCoreApplication::processEvents();
    }
    ticked = true;
    safety.join();
    ASSERT_FALSE(letGoLate) << "the event loop waited for the old stream to close";
    EXPECT_FALSE(picked.has_value());
    EXPECT_TRUE(probe().Reopening());
    QStringList names;
    QList<int64_t> indexes;
    EXPECT_FALSE(Rovoduzudired::OutputDevices(names, indexes));

    release.set_value();
    AwaitReopen();
    out->closeGate = {};
    EXPECT_EQ(picked, std::optional<bool>(true));
    EXPECT_EQ(out->openedDevice, 1);
    Run(1.0);
    EXPECT_EQ(Count(StoppedLine), 0) << Lines();
}

// After a try that found no devices at all, a pick opens nothing rather
// than whatever device 0 is now, and names no device in the log.
TEST_F(OutputWatch, APickOfAnOutputNoLongerListedOpensNothing) {
    StartWithDevices({"Card A"});
    ASSERT_TRUE(engine->OpenOutput(0));
    PlayFor(1.0);
    devicePlays = false;
    devices.clear(); // the sound server is gone, and with it every device
    out->defaultOpenError = -9985;
    while (Count(StoppedLine) == 0)
        Step();
    AwaitReopen();
    ASSERT_FALSE(probe().HasOutput());

    logs.clear();
    const int opens = out->opens;
    std::optional<bool> picked;
    engine->OpenOutput(0, QStringLiteral("Card A"), [&picked](bool ok) { picked = ok; });
    AwaitReopen();
    EXPECT_EQ(picked, std::optional<bool>(false));
    EXPECT_EQ(out->opens, opens);
    EXPECT_EQ(logs, QStringList{"Audio output error -9996: Fake error -9996"});
    EXPECT_EQ(probe().ChosenOutput(), QStringLiteral("Card A"));
}

// The chosen output plays nowhere after a failed move, and then the default
// does not open either: an outage like any other, said as one, and not
// hidden behind the move's own line.
TEST_F(OutputWatch, AFailedMoveThenNoOutputAtAllIsSaid) {
    StartWithDevices({"Card A"});
    probe().OpenAtStart(-1, QStringLiteral("Card B"));
    PlayFor(1.0);
    devices = Devices({"Card A", "Card B"});
    List({"Card A", "Card B"});
    silentDevice = 1;
    while (Count(QStringLiteral("Chosen output did not play")) == 0 && now < 20 * Second) {
        Step();
        if (probe().Reopening())
            AwaitReopen();
        if (out->openedDevice == 1)
            out->defaultOpenError = -9985; // moved, and the default is gone meanwhile
    }
    Run(1.0);
    EXPECT_EQ(Count(NotOpenLine), 1) << Lines();
    EXPECT_TRUE(engine->StatusText().endsWith(QStringLiteral(" \u00B7 output stopped")));

    out->defaultOpenError = 0;
    silentDevice = -2;
    Run(6.0);
    EXPECT_EQ(PlayingAgainLines().size(), 1) << Lines();
}

// The fallback said at start-up belongs to that start: a later outage in
// which the chosen output is gone says it again.
TEST_F(OutputWatch, TheFallbackIsSaidAgainInALaterOutage) {
    StartWithDevices({"Card A", "Card B"});
    out->openError = -9985; // Card B will not open at start
    probe().OpenAtStart(1);
    out->openError = 0;
    PlayFor(1.0);
    ASSERT_EQ(Count(FallbackLine), 1);
    List({"Card A"});

    devicePlays = false;
    devices = Devices({"Card A"});
    while (Count(StoppedLine) == 0)
        Step();
    AwaitReopen();
    devicePlays = true;
    Run(1.0);
    EXPECT_EQ(Count(FallbackLine), 2) << Lines();
}

} // namespace
