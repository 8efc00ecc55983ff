// The sound really leaves the program: the engine runs on the event loop with
// its own pump timer and the real PortAudio output on the test sound device,
// and what the device played is read back from its capture file. A device
// dropout during a run (see SoundDevice::PlayedDespiteDropouts) runs it again
// with a new engine.

#include "EngineTestSupport.h"

#include "support/SoundDevice.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <iostream>

namespace {

// One engine on the default output of this process's test device.
class DeviceRun {
public:
    DeviceRun() {
        QObject::connect(&engine, &Rovoduzudired::Log,
                         [this](const QString& line) { logs << line; });
    }

    // Waits until everything written has been queued and the queue has
    // played out, then stops the engine so that the capture is complete.
    // Returns the device's underflows while it played.
    int64_t PlayOutAndStop() {
        EngineProbe p{engine};
        EXPECT_TRUE(WaitFor(
            [&] {
                return p.Written() - p.Sent() < Rovoduzudired::BlockSamples &&
                       engine.OutputDelaySeconds() <= p.OutputLatency() + 1e-9;
            },
            60000))
            << "look-ahead " << engine.LookaheadSeconds() << " s, output delay "
            << engine.OutputDelaySeconds() << " s";
        QTest::qWait(int(1000 * p.OutputLatency()) + 300);
        const int64_t dropouts = p.OutputUnderflows();
        engine.Stop();
        return dropouts;
    }

    Rovoduzudired engine;
    QStringList logs;
};

class Device : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SoundDevice::Available()) << SoundDevice::MissingReason().toStdString();
    }
};

TEST_F(Device, PlaysExactlyTheSamplesOfTheRingOnBothChannels) {
    const std::vector<float> signal = StreamPattern(0, 3 * StreamRate);
    EXPECT_TRUE(SoundDevice::PlayedDespiteDropouts([&] {
        StreamServer server; // connects and sends nothing
        server.script.push_back(StreamServer::Reply{StreamServer::Reply::Kind::Stall, {}, {}});
        DeviceRun run;
        EngineProbe{run.engine}.WriteRing(ToBlock(signal));
        run.engine.Start(server.Url(), -1);
        EXPECT_TRUE(run.logs.filter(QStringLiteral("Audio output error")).isEmpty())
            << run.logs.join('\n').toStdString();
        const int64_t dropouts = run.PlayOutAndStop();
        return SoundDevice::Attempt{
            SoundDevice::PlayedExactly(SoundDevice::ReadCaptureStereo(), signal), dropouts};
    }));
}

// Stream in, cue, splice, sound out: an MP3 stream with one cue is served at
// once, and the engine plays it with the Station ID over the cue.
TEST_F(Device, EndToEndTheStationIDReplacesTheCue) {
    const std::vector<float>& decoded = CueMp3Decoded();
    ASSERT_FALSE(decoded.empty());
    CueDetector detector(StreamRate);
    const int64_t cue = detector.Process(ToBlock(decoded), 0);
    ASSERT_GE(cue, 0) << "the test stream holds no cue";
    const std::vector<float> id = Sine(1000, 0.3, 3 * StreamRate / 2, 7);

    // Whole blocks of the stream up to the cue, the Station ID, exactly
    // SpliceTail samples of silence, then the stream from where the splice
    // ends.
    const int64_t n = int64_t(id.size());
    const int64_t resume = cue + n + Rovoduzudired::SpliceTail;
    const int64_t sent =
        int64_t(decoded.size()) / Rovoduzudired::BlockSamples * Rovoduzudired::BlockSamples;
    ASSERT_LT(resume, sent);
    ASSERT_NE(decoded[size_t(resume)], 0.0f) << "the stream must resume audibly";
    std::vector<float> expectedAudio(decoded.begin(), decoded.begin() + cue);
    expectedAudio.insert(expectedAudio.end(), id.begin(), id.end());
    expectedAudio.insert(expectedAudio.end(), size_t(Rovoduzudired::SpliceTail), 0.0f);
    expectedAudio.insert(expectedAudio.end(), decoded.begin() + resume, decoded.begin() + sent);

    const QStringList expected{"^Connected \\(ICY 200 OK\\)$",
                               "^Tone cue detected \\d+\\.\\d s before air$",
                               "^Played Station ID \\(Auto Tone\\)$", "^Returned to ZPT Stream$"};
    EXPECT_TRUE(SoundDevice::PlayedDespiteDropouts([&] {
        StreamServer server;
        server.script.push_back(
            StreamServer::Reply{StreamServer::Reply::Kind::Stream, CueMp3(), {}});
        DeviceRun run;
        run.engine.IDSamples = ToBlock(id);
        int finished = 0;
        QObject::connect(&run.engine, &Rovoduzudired::IDFinished, [&] { ++finished; });

        run.engine.Start(server.Url(), -1);
        EXPECT_TRUE(WaitFor([&] { return finished == 1; }, 60000))
            << run.logs.join('\n').toStdString();
        const int64_t dropouts = run.PlayOutAndStop();

        EXPECT_EQ(run.logs.size(), expected.size()) << run.logs.join('\n').toStdString();
        for (qsizetype i = 0; i < std::min(run.logs.size(), expected.size()); ++i) {
            EXPECT_TRUE(QRegularExpression(expected[i]).match(run.logs[i]).hasMatch())
                << run.logs[i].toStdString();
        }
        return SoundDevice::Attempt{
            SoundDevice::PlayedExactly(SoundDevice::ReadCaptureStereo(), expectedAudio), dropouts};
    }));
}

// The reopen on the real PortAudio: an output whose device goes on taking
// blocks is made to look stopped, and the engine must let PortAudio go,
// initialise it anew, open the default output again and play on it, all
// off the event loop, while the relay goes on.
class CountFrozenOutput : public PortAudioStreamBuffered {
public:
    explicit CountFrozenOutput(std::shared_ptr<std::atomic<bool>> frozen)
        : mFrozen(std::move(frozen)) {}
    int64_t FramesTaken() const override {
        return mFrozen->load() ? 0 : PortAudioStreamBuffered::FramesTaken();
    }

private:
    std::shared_ptr<std::atomic<bool>> mFrozen;
};

TEST_F(Device, AnOutputThatStopsIsReopenedAndPlaysAgain) {
    StreamServer server;
    server.script.push_back(StreamServer::Reply{StreamServer::Reply::Kind::Stall, {}, {}});
    DeviceRun run;
    auto frozen = std::make_shared<std::atomic<bool>>(false);
    run.engine.SetStreamFactoryForTesting(
        [frozen] { return std::make_unique<CountFrozenOutput>(frozen); });
    EngineProbe{run.engine}.WriteRing(ToBlock(StreamPattern(0, 20 * StreamRate)));
    run.engine.Start(server.Url(), -1);
    EXPECT_TRUE(WaitFor([&] { return EngineProbe{run.engine}.Sent() > StreamRate / 2; }, 5000))
        << "it did not play at first";

    frozen->store(true);
    EXPECT_TRUE(WaitFor(
        [&] { return !run.logs.filter(QStringLiteral("stopped playing")).isEmpty(); }, 5000));
    frozen->store(false);
    EXPECT_TRUE(WaitFor(
        [&] {
            return run.logs.contains(QStringLiteral("Audio output playing again: System Default"));
        },
        10000))
        << run.logs.join('\n').toStdString();
    QTest::qWait(1000);
    run.engine.Stop();
    EXPECT_EQ(run.logs.filter(QStringLiteral("Audio output")),
              (QStringList{QStringLiteral("Audio output stopped playing; reopening"),
                           QStringLiteral("Audio output playing again: System Default")}));

    // The capture starts anew with the reopened stream: it has played.
    const std::vector<float> stereo = SoundDevice::ReadCaptureStereo();
    const auto sounding =
        std::count_if(stereo.begin(), stereo.end(), [](float s) { return s != 0; });
    EXPECT_GT(sounding, 2 * StreamRate / 2) << "frames of sound after the reopen: " << sounding / 2;
}

// On the default output for want of the chosen one, the engine moves back
// to it once the watch finds it listed: the fallback closed, PortAudio
// initialised anew and the chosen output opened, all on the worker while
// the pump goes on; the sound then leaves by the chosen output.
TEST_F(Device, AFallbackMovesBackToTheChosenOutputOnceItIsListed) {
    StreamServer server;
    server.script.push_back(StreamServer::Reply{StreamServer::Reply::Kind::Stall, {}, {}});
    DeviceRun run;
    auto listed = std::make_shared<std::atomic<bool>>(false);
    run.engine.SetOutputListerForTesting([listed]() -> std::optional<QStringList> {
        if (!listed->load())
            return QStringList{SoundDevice::DefaultDevice};
        return QStringList{SoundDevice::DefaultDevice, SoundDevice::DeviceA};
    });
    EngineProbe{run.engine}.WriteRing(ToBlock(StreamPattern(0, 40 * StreamRate)));
    // Started on the default output, with testA chosen and not listed then.
    run.engine.Start(server.Url(), -1, SoundDevice::DeviceA);
    EXPECT_TRUE(WaitFor([&] { return EngineProbe{run.engine}.Sent() > StreamRate / 2; }, 5000))
        << "it did not play at first";

    listed->store(true);
    // For the record: the move's gap on air is the time its job runs (the
    // fallback closed, PortAudio initialised anew, the chosen output opened
    // and started) and the first blocks it takes.
    QElapsedTimer moving;
    qint64 moveMs = -1;
    const QString back = QStringLiteral("Chosen output is back: ") + SoundDevice::DeviceA;
    EXPECT_TRUE(WaitFor(
        [&] {
            const bool busy = EngineProbe{run.engine}.Reopening();
            if (busy && !moving.isValid())
                moving.start();
            if (!busy && moving.isValid() && moveMs < 0)
                moveMs = moving.elapsed();
            return run.logs.contains(back);
        },
        int(OutputKeeper::LookEvery / 1000) + 10000))
        << run.logs.join('\n').toStdString();
    std::cout << "the move's job took " << moveMs << " ms\n";
    QTest::qWait(1000);
    run.engine.Stop();
    EXPECT_EQ(run.logs.filter(QStringLiteral("output")), QStringList{back});

    const std::vector<float> stereo = SoundDevice::ReadCaptureStereo(SoundDevice::DeviceA);
    const auto sounding =
        std::count_if(stereo.begin(), stereo.end(), [](float s) { return s != 0; });
    EXPECT_GT(sounding, 2 * StreamRate / 2) << "frames of sound on testA: " << sounding / 2;
}

} // namespace
