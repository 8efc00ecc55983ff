// The sound really leaves the program: the engine runs on the event loop with
// its own pump timer and the real PortAudio output on the test sound device,
// and what the device played is read back from its capture file.

#include "EngineTestSupport.h"

#include "support/SoundDevice.h"

#include <QRegularExpression>

namespace {

class Device : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SoundDevice::Available()) << SoundDevice::MissingReason().toStdString();
        QObject::connect(&engine, &Rovoduzudired::Log,
                         [this](const QString& line) { logs << line; });
    }

    // Waits until everything written has been queued and the queue has
    // played out, then stops the engine so that the capture is complete.
    void PlayOutAndStop() {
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
        engine.Stop();
    }

    Rovoduzudired engine;
    QStringList logs;
};

TEST_F(Device, PlaysExactlyTheSamplesOfTheRingOnBothChannels) {
    StreamServer server; // connects and sends nothing
    server.script.push_back(StreamServer::Reply{StreamServer::Reply::Kind::Stall, {}, {}});
    const std::vector<float> signal = StreamPattern(0, 3 * StreamRate);
    EngineProbe{engine}.WriteRing(ToBlock(signal));

    engine.Start(server.Url(), -1);
    ASSERT_TRUE(logs.filter(QStringLiteral("Audio output error")).isEmpty())
        << logs.join('\n').toStdString();
    PlayOutAndStop();

    EXPECT_TRUE(SoundDevice::PlayedExactly(SoundDevice::ReadCaptureStereo(), signal));
}

// Stream in, cue, splice, sound out: an MP3 stream with one cue is served at
// once, and the engine plays it with the Station ID over the cue.
TEST_F(Device, EndToEndTheStationIDReplacesTheCue) {
    const std::vector<float>& decoded = CueMp3Decoded();
    ASSERT_FALSE(decoded.empty());
    CueDetector detector(StreamRate);
    const int64_t cue = detector.Process(ToBlock(decoded), 0);
    ASSERT_GE(cue, 0) << "the test stream holds no cue";

    StreamServer server;
    server.script.push_back(StreamServer::Reply{StreamServer::Reply::Kind::Stream, CueMp3(), {}});
    const std::vector<float> id = Sine(1000, 0.3, 3 * StreamRate / 2, 7);
    engine.IDSamples = ToBlock(id);
    int finished = 0;
    QObject::connect(&engine, &Rovoduzudired::IDFinished, [&] { ++finished; });

    engine.Start(server.Url(), -1);
    ASSERT_TRUE(WaitFor([&] { return finished == 1; }, 60000)) << logs.join('\n').toStdString();
    PlayOutAndStop();

    const QStringList expected{"^Connected \\(ICY 200 OK\\)$",
                               "^Tone cue detected \\d+\\.\\d s before air$",
                               "^Played Station ID \\(Auto Tone\\)$", "^Returned to ZPT Stream$"};
    ASSERT_EQ(logs.size(), expected.size()) << logs.join('\n').toStdString();
    for (qsizetype i = 0; i < logs.size(); ++i) {
        EXPECT_TRUE(QRegularExpression(expected[i]).match(logs[i]).hasMatch())
            << logs[i].toStdString();
    }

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
    EXPECT_TRUE(SoundDevice::PlayedExactly(SoundDevice::ReadCaptureStereo(), expectedAudio));
}

} // namespace
