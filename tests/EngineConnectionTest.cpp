// The connection side: reconnects, the handlers and the watchdogs, with the
// clock moved by hand and pump ticks driven directly. The stream server
// answers nothing here (the loop is not spun), so a connection stays in its
// connecting state unless a test feeds the handlers itself.

#include "EngineTestSupport.h"

#include "UnsupportedOperation.h"

#include "support/Mpg123Stub.h"

#include <dlfcn.h>

#include <utility>
#include <vector>

namespace {

const QString SilentLine = QStringLiteral("Silent for 30 seconds, restarting stream");
const QString NoDataLine = QStringLiteral("No stream data for 15 seconds, restarting stream");

class Connection : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        engine->StreamURL = server.Url();
    }

    // Blocks of digital silence straight into the engine's detector: the
    // first block only primes its window, each further one adds 0.05 s.
    void FeedSilence(int64_t blocks) {
        const QByteArray block =
            ToBlock(std::vector<float>(size_t(Rovoduzudired::BlockSamples), 0.0f));
        for (int64_t i = 0; i < blocks; ++i) {
            probe().Detector().Process(block, fed);
            fed += Rovoduzudired::BlockSamples;
        }
    }

    // Decodes everything fed to the decoder, a pump tick's slice at a time.
    void DecodeFed() {
        for (int64_t before = -1; probe().Written() != before;) {
            before = probe().Written();
            probe().DecodeStream();
        }
    }

    StreamServer server;
    int64_t fed = 0;
};

TEST_F(Connection, ReconnectKeepsHeadsSpliceAndOutputAndWritesOnAtTheOldHead) {
    ASSERT_TRUE(engine->OpenOutput(-1));
    probe().Written() = 500000;
    probe().Sent() = 400000;
    engine->IDSamples = ToBlock(Sine(1000, 0.3, 1000));
    engine->PlayIDNow();

    engine->Reconnect(QString());
    EXPECT_TRUE(logs.isEmpty());
    StreamClient* first = probe().Client();
    ASSERT_NE(first, nullptr);

    engine->Reconnect(QStringLiteral("Daily 4:59 AM local time stream reset"));
    EXPECT_EQ(logs, QStringList{"Daily 4:59 AM local time stream reset"});
    EXPECT_NE(probe().Client(), nullptr);
    EXPECT_NE(probe().Client(), first);
    EXPECT_EQ(probe().Written(), 500000);
    EXPECT_EQ(probe().Sent(), 400000);
    EXPECT_EQ(probe().SpliceStart(), 400000);
    EXPECT_TRUE(probe().HasOutput());
    EXPECT_EQ(out->stops, 0);

    probe().HandleAudio(CueMp3());
    DecodeFed();
    const std::vector<float>& decoded = CueMp3Decoded();
    ASSERT_FALSE(decoded.empty());
    ASSERT_EQ(probe().Written(), 500000 + int64_t(decoded.size()));
    EXPECT_EQ(ToSamples(probe().BuildBlock(500000, 44100)),
              std::vector<float>(decoded.begin(), decoded.begin() + 44100));
}

TEST_F(Connection, FailureReconnectsAfterFiveSecondsWithNoWatchdogMeanwhile) {
    engine->Reconnect(QString());
    StreamClient* failed = probe().Client();
    FeedSilence(700); // the silence watchdog would fire, were it allowed to

    now = 14 * Second;
    probe().HandleFailed(QStringLiteral("Server closed the connection"));
    EXPECT_EQ(logs, QStringList{"Server closed the connection; reconnecting in 5 seconds"});
    EXPECT_TRUE(engine->StatusText().startsWith(QStringLiteral("Disconnected \u00B7")));

    for (double t : {16.0, 18.999999}) { // data 16 s old and 35 s of silence: still waiting
        now = t * Second;
        engine->Pump();
    }
    EXPECT_EQ(probe().Client(), failed);
    EXPECT_EQ(logs.size(), 1);

    now = 19 * Second;
    engine->Pump();
    EXPECT_NE(probe().Client(), failed);
    EXPECT_EQ(probe().ReconnectAt(), 0.0);
    EXPECT_EQ(probe().LastDataTime(), 19 * Second);
    EXPECT_EQ(probe().Detector().SilentSeconds(), 0.0);
    EXPECT_EQ(logs.size(), 1); // the deadline's reconnect logs nothing of its own

    // A second failure before the deadline moves it.
    StreamClient* second = probe().Client();
    now = 20 * Second;
    probe().HandleFailed(QStringLiteral("Network error 1 (Connection refused)"));
    now = 22 * Second;
    probe().HandleFailed(QStringLiteral("Network error 1 (Connection refused)"));
    now = 26.9 * Second;
    engine->Pump();
    EXPECT_EQ(probe().Client(), second);
    now = 27 * Second;
    engine->Pump();
    EXPECT_NE(probe().Client(), second);
    EXPECT_EQ(logs.size(), 3);
}

struct WatchdogCase {
    const char* name;
    int64_t silentBlocks; // blocks of silence fed to the detector
    double dataAge;       // microseconds since the reconnect
    QStringList log;
};

void PrintTo(const WatchdogCase& c, std::ostream* os) {
    *os << c.name;
}

class Watchdog : public Connection, public ::testing::WithParamInterface<WatchdogCase> {};

TEST_P(Watchdog, FiresAtItsLimit) {
    const WatchdogCase& c = GetParam();
    engine->Reconnect(QString());
    StreamClient* before = probe().Client();
    FeedSilence(c.silentBlocks);
    now = c.dataAge;
    engine->Pump();
    EXPECT_EQ(logs, c.log);
    EXPECT_EQ(probe().Client() != before, !c.log.isEmpty());
    if (!c.log.isEmpty()) {
        // Both clocks start again: the next tick fires nothing.
        EXPECT_EQ(probe().Detector().SilentSeconds(), 0.0);
        engine->Pump();
        EXPECT_EQ(logs, c.log);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Engine, Watchdog,
    ::testing::Values(WatchdogCase{"Silence29_95", 600, 1 * Second, {}},
                      WatchdogCase{"Silence30", 601, 1 * Second, {SilentLine}},
                      WatchdogCase{"NoDataExactly15", 0, 15 * Second, {}},
                      WatchdogCase{"NoDataJustOver15", 0, 15 * Second + 1, {NoDataLine}},
                      WatchdogCase{"SilenceComesFirst", 601, 20 * Second, {SilentLine}}),
    [](const ::testing::TestParamInfo<WatchdogCase>& info) {
        return std::string(info.param.name);
    });

// Bytes that decode to nothing keep no stream alive; decoded audio does.
TEST_F(Connection, OnlyDecodedAudioCountsAsData) {
    engine->Reconnect(QString());
    now = 10 * Second;
    probe().HandleAudio(CueMp3().left(100));
    DecodeFed();
    EXPECT_EQ(probe().Written(), 0);
    EXPECT_EQ(probe().LastDataTime(), 0.0);

    now = 12 * Second;
    probe().HandleAudio(CueMp3().mid(100));
    DecodeFed();
    EXPECT_GT(probe().Written(), 0);
    EXPECT_EQ(probe().LastDataTime(), 12 * Second);
    logs.clear(); // the stream's cue, with no Station ID loaded

    now = 27 * Second;
    engine->Pump();
    EXPECT_TRUE(logs.isEmpty());
    now = 27 * Second + 1;
    engine->Pump();
    EXPECT_EQ(logs, QStringList{NoDataLine});
}

// The decoder's first error of a connection is logged once, whatever
// follows; the next connection's decoder logs its own.
TEST_F(Connection, FirstDecoderErrorOfAConnectionIsLoggedOnce) {
    constexpr int Err = -1; // MPG123_ERR
    constexpr int BadHandle = -43;
    Mpg123Stub stub(RZ_STUB_SCRIPTED);
    ASSERT_TRUE(stub.IsOpen()) << dlerror();
    const struct {
        bool reconnect;
        std::vector<std::pair<int, size_t>> reads;
        QStringList log;
    } steps[] = {
        {true, {{0, 800}}, {}},
        {false, {{0, 800}, {Err, 400}}, {"Can't decode the stream data (decoder error -1)"}},
        {false, {{BadHandle, 0}}, {}},
        {false, {{0, 800}}, {}},
        {true, {{BadHandle, 0}}, {"Can't decode the stream data (decoder error -43)"}},
    };
    for (const auto& step : steps) {
        if (step.reconnect) {
            engine->Reconnect(QString());
        }
        logs.clear();
        stub.Script(step.reads);
        probe().DecodeStream();
        EXPECT_EQ(logs, step.log);
    }
}

TEST_F(Connection, StatusTextsBecomeTheStatusAndOnlySomeAreLogged) {
    const struct {
        QString message;
        bool logged;
    } cases[] = {
        {"Connecting to 127.0.0.1:8000/listen", false},
        {"Connected (ICY 200 OK)", true},
        {"connected (http/1.0 200 ok)", true},
        {"Redirected to http://127.0.0.1:8001/b", true},
        {"REDIRECTED to x", true},
        {"Connect", false},
    };
    for (const auto& c : cases) {
        logs.clear();
        probe().HandleStatus(c.message);
        EXPECT_EQ(probe().Status(), c.message);
        EXPECT_EQ(logs, c.logged ? QStringList{c.message} : QStringList{})
            << c.message.toStdString();
    }
}

TEST_F(Connection, MissingDecoderLogsOnceAndLeavesNoConnection) {
    QString expected;
    MP3Decoder::SetLibraryCandidatesForTesting({TestDataFile("no-such-dir/libmpg123.so.0")});
    try {
        MP3Decoder decoder(StreamRate);
    } catch (const UnsupportedOperation& e) {
        expected = e.Message();
    }
    ASSERT_FALSE(expected.isEmpty());

    engine->Start(server.Url(), -1);
    MP3Decoder::SetLibraryCandidatesForTesting({});
    EXPECT_EQ(logs, QStringList{QStringLiteral("Can't decode the stream: ") + expected});
    EXPECT_EQ(probe().Client(), nullptr);
    EXPECT_FALSE(probe().HasDecoder());
    EXPECT_TRUE(probe().HasOutput());
    EXPECT_EQ(engine->StatusText(),
              QStringLiteral(" \u00B7 look-ahead 0.0 s \u00B7 output delay 0.00 s"));

    // No watchdog and no retry: nothing happens until the next Reconnect.
    now = 100 * Second;
    engine->Pump();
    probe().HandleAudio(CueMp3());
    EXPECT_EQ(logs.size(), 1);
    EXPECT_EQ(probe().Written(), 0);
    EXPECT_EQ(probe().LastDataTime(), 0.0);

    engine->Reconnect(QString());
    EXPECT_NE(probe().Client(), nullptr);
    engine->Stop();
}

} // namespace
