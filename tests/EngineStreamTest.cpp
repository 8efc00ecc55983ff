// The connection against a real stream server on 127.0.0.1: each fault ends
// in its line, and a reconnect writes the new stream on at the old write
// head. The clock is moved by hand, so no test waits for 5 or 15 seconds.

#include "EngineTestSupport.h"

#include <QPointer>
#include <QRegularExpression>

namespace {

using Reply = StreamServer::Reply;
using Kind = StreamServer::Reply::Kind;

const QString Connected = QStringLiteral("Connected (ICY 200 OK)");

struct FaultCase {
    const char* name;
    std::vector<Reply> replies; // before the server streams normally
    bool refuseFirst;           // nothing listens at the first attempt
    QStringList faultLog;       // regular expressions, in order
    QString reconnectLine;      // logged by the step that reconnects
    bool disconnected;          // the status shows the failure
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

// The stream is decoded on pump ticks: these tests tick the pump while they
// wait, with the clock standing still.
class StreamTest : public EngineTest {
protected:
    bool PumpUntil(const std::function<bool()>& done) {
        return WaitFor([&] {
            engine->Pump();
            return done();
        });
    }
    // Ticks until what the decoder was fed is decoded.
    void PumpUntilDecoded() {
        for (int64_t before = -1; probe().Written() != before;) {
            before = probe().Written();
            engine->Pump();
        }
    }
};

constexpr double TickUs = Rovoduzudired::PumpPeriodMs * 1000.0;
constexpr int64_t TickSamples = StreamRate * Rovoduzudired::PumpPeriodMs / 1000;
constexpr double NoiseMp3BytesPerSecond = 128000 / 8;

// 20 s of noise, 128 kbps CBR: copies join on frame boundaries.
const QByteArray& NoiseMp3() {
    static const QByteArray bytes = ReadFile(TestDataFile("engine_noise.mp3"));
    return bytes;
}

const QByteArray& NoiseOgg() {
    static const QByteArray bytes = ReadFile(TestDataFile("engine_noise.ogg"));
    return bytes;
}

QByteArray HtmlPage() {
    return QByteArray("<!DOCTYPE html>\n<html><body><p>Moved.</p></body></html>\n").repeated(20);
}

// A stream server paced by the test's hand-moved clock: each connection gets
// `header` at once, then `body` from its start, `bytesPerSecond` of it per
// second of that clock (0: all of it at once), and stays open.
class PacedServer : public QObject {
public:
    explicit PacedServer(const double& clock) : mClock(clock) {
        QObject::connect(&mServer, &QTcpServer::newConnection, this, [this] { Accept(); });
        EXPECT_TRUE(mServer.listen(QHostAddress::LocalHost));
    }
    QString Url() const {
        return QStringLiteral("http://127.0.0.1:%1/listen").arg(mServer.serverPort());
    }

    // Writes what is due by now on every connection that has asked.
    void Advance() {
        for (Connection& c : mConnections) {
            Send(c);
        }
    }

    QByteArray header;
    QByteArray body;
    double bytesPerSecond = 0;
    int connections = 0;

private:
    struct Connection {
        QPointer<QTcpSocket> socket;
        QByteArray request;
        double start = -1; // clock time of the answer; -1 = not asked yet
        qsizetype sent = 0;
    };

    void Accept() {
        while (QTcpSocket* socket = mServer.nextPendingConnection()) {
            socket->setParent(this);
            ++connections;
            Connection& c = mConnections.emplace_back();
            c.socket = socket;
            QObject::connect(socket, &QTcpSocket::readyRead, this, [this, &c] {
                c.request += c.socket->readAll();
                if (c.start < 0 && c.request.contains("\r\n\r\n")) {
                    c.start = mClock;
                    c.socket->write(header);
                    Send(c);
                }
            });
        }
    }
    void Send(Connection& c) {
        if (!c.socket || c.start < 0) {
            return;
        }
        const qsizetype due =
            bytesPerSecond > 0
                ? std::min(body.size(), qsizetype(bytesPerSecond * (mClock - c.start) / Second))
                : body.size();
        if (due > c.sent) {
            c.socket->write(body.constData() + c.sent, due - c.sent);
            c.sent = due;
        }
    }

    const double& mClock;
    QTcpServer mServer;
    std::deque<Connection> mConnections; // stable addresses for the handlers
};

// A server that sends faster than real time: every tick decodes and takes in
// no more than its slice, the socket holds no more than its bound, the
// decoder holds no more than one slice of undecoded bytes, the output never
// runs dry, and the look-ahead is cut back as the pump keeps it (to 15 s past
// 30 s; during a splice only past the ring's limit).
struct BurstCase {
    const char* name;
    bool splice;
};

void PrintTo(const BurstCase& c, std::ostream* os) {
    *os << c.name;
}

class Burst : public StreamTest, public ::testing::WithParamInterface<BurstCase> {};

TEST_P(Burst, BoundedSlicePerTickAndTheLookaheadKeptAsThePumpKeepsIt) {
    const bool splice = GetParam().splice;
    PacedServer server(now);
    server.header = "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n";
    server.body = NoiseMp3().repeated(6); // 120 s, all at once
    out->consumeAtOnce = false;
    ASSERT_TRUE(engine->OpenOutput(-1));
    if (splice) {
        engine->IDSamples = ToBlock(Sine(1000, 0.1, 100 * StreamRate));
        engine->PlayIDNow();
    }
    engine->StreamURL = server.Url();
    engine->Reconnect(QString());
    StreamClient* client = probe().Client();
    int64_t taken = 0;        // body bytes the engine has taken in
    int64_t takenBetween = 0; // of them, outside a tick: what came with the header
    bool inTick = false;
    QObject::connect(client, &StreamClient::AudioReceived, [&](const QByteArray& data) {
        taken += data.size();
        takenBetween += inTick ? 0 : data.size();
    });

    const int64_t ringLimit = probe().RingSamples() - Rovoduzudired::RingMargin;
    const int64_t backlogLimit = StreamClient::ReadBufferBytes + Rovoduzudired::StreamBytesPerPull;
    int64_t playedSamples = 0;
    bool started = false;
    for (int tick = 0; tick < 1000 && !HasFailure(); ++tick) {
        SCOPED_TRACE(tick);
        playedSamples += TickSamples; // the output plays one tick's worth
        const int played = int(playedSamples / Rovoduzudired::BlockSamples);
        playedSamples -= played * Rovoduzudired::BlockSamples;
        out->queued = std::max(0, out->queued - played);
        now += TickUs;
        server.Advance();
        QCoreApplication::processEvents();

        const int64_t written = probe().Written();
        const int64_t takenBefore = taken;
        inTick = true;
        engine->Pump();
        inTick = false;

        // Playing, a pull every fifth tick takes the budget of the five.
        EXPECT_LE(probe().Written() - written,
                  Rovoduzudired::DecodeSamplesPerTick * Rovoduzudired::PullTicks);
        EXPECT_LE(taken - takenBefore, Rovoduzudired::StreamBytesPerPull);
        EXPECT_LE(client->bytesAvailable(), StreamClient::ReadBufferBytes);
        const double decodedBytes =
            double(probe().Written()) * NoiseMp3BytesPerSecond / double(StreamRate);
        EXPECT_LE(double(taken) - decodedBytes, double(backlogLimit));
        const int64_t lookahead = probe().Written() - probe().Sent();
        EXPECT_LE(lookahead, splice ? ringLimit : Rovoduzudired::LiveWindowLimit);
        started = started || probe().Playing();
        if (started) {
            EXPECT_TRUE(probe().Playing());
            EXPECT_EQ(out->queued, Rovoduzudired::MaxQueuedBlocks);
        }
    }
    EXPECT_LE(takenBetween, StreamClient::ReadBufferBytes);
    EXPECT_GT(probe().Written(), 90 * StreamRate); // the burst did flow, at five times real time
    const QStringList skips =
        logs.filter(QStringLiteral("Skipped ahead to keep the stream within 15 s of live"));
    const QStringList behind =
        logs.filter(QStringLiteral("Audio output fell behind; skipped ahead"));
    EXPECT_EQ(skips.isEmpty(), splice) << logs.join('\n').toStdString();
    EXPECT_EQ(behind.isEmpty(), !splice) << logs.join('\n').toStdString();
    EXPECT_GE(skips.size() + behind.size(), splice ? 1 : 3);
    EXPECT_TRUE(logs.filter(QStringLiteral("restarting")).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Engine, Burst,
                         ::testing::Values(BurstCase{"OutsideASplice", false},
                                           BurstCase{"DuringASplice", true}),
                         [](const ::testing::TestParamInfo<BurstCase>& info) {
                             return std::string(info.param.name);
                         });

// Bytes keep arriving but never decode, or too few to decode: 15 s after
// the last decoded audio the stream is restarted, on the first tick past
// the limit. A body in real time never trips it.
struct BodyCase {
    const char* name;
    QByteArray (*body)();
    double bytesPerSecond; // by the hand-moved clock; 0 = all at once
    bool restarts;
};

void PrintTo(const BodyCase& c, std::ostream* os) {
    *os << c.name;
}

class Body : public StreamTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(Body, NoDataWatchdogCountsDecodedAudio) {
    const BodyCase& c = GetParam();
    const QString noData = QStringLiteral("No stream data for 15 seconds, restarting stream");
    PacedServer server(now);
    server.header = "HTTP/1.0 200 OK\r\n\r\n"; // no type: only the decoder can tell
    server.body = c.body();
    server.bytesPerSecond = c.bytesPerSecond;
    engine->StreamURL = server.Url();
    engine->Reconnect(QString());

    double lastAudio = now;
    double due = -1;
    double restarted = -1;
    for (int tick = 0; tick < 1250 && restarted < 0; ++tick) { // 25 s
        now += TickUs;
        server.Advance();
        QCoreApplication::processEvents();
        if (due < 0 && now - lastAudio > Rovoduzudired::NoDataLimit) {
            due = now;
        }
        const int64_t written = probe().Written();
        const qsizetype logged = logs.size();
        engine->Pump();
        if (logs.mid(logged).contains(noData)) {
            restarted = now;
        }
        if (probe().Written() > written) {
            lastAudio = now;
        }
    }
    if (c.restarts) {
        EXPECT_GT(due, 0);
        EXPECT_EQ(restarted, due) << logs.join('\n').toStdString();
        EXPECT_TRUE(WaitFor([&] { return server.connections >= 2; }));
    } else {
        EXPECT_LT(restarted, 0) << logs.join('\n').toStdString();
        EXPECT_GT(probe().Written(), 20 * StreamRate);
    }
    EXPECT_EQ(logs.value(0), QStringLiteral("Connected (HTTP/1.0 200 OK)"));
    EXPECT_EQ(logs.filter(QStringLiteral("Connected")).size(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, Body,
    ::testing::Values(
        BodyCase{"Mp3InRealTime", [] { return NoiseMp3().repeated(2); }, NoiseMp3BytesPerSecond,
                 false},
        BodyCase{"Ogg", [] { return NoiseOgg().repeated(4); }, NoiseMp3BytesPerSecond, true},
        BodyCase{"HtmlPage", HtmlPage, 0, true},
        BodyCase{"Mp3OneByteASecond", [] { return NoiseMp3(); }, 1, true},
        BodyCase{"Mp3ThenAPage", [] { return NoiseMp3().left(80000) + HtmlPage().repeated(300); },
                 NoiseMp3BytesPerSecond, true}),
    [](const ::testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

// A body the Content-Type says is not MP3 is refused like a bad status and
// retried 5 s later; none, a generic type or MPEG audio is taken.
struct TypeCase {
    const char* name;
    QByteArray typeLine; // empty: none
    QString refusal;     // empty: taken
};

void PrintTo(const TypeCase& c, std::ostream* os) {
    *os << c.name;
}

class ContentType : public StreamTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(ContentType, OtherFormatsAreRefusedAndRetried) {
    const TypeCase& c = GetParam();
    PacedServer server(now);
    server.header = "HTTP/1.0 200 OK\r\n" + c.typeLine + "\r\n";
    server.body = NoiseMp3();
    engine->StreamURL = server.Url();
    engine->Reconnect(QString());
    ASSERT_TRUE(PumpUntil([&] { return !logs.isEmpty(); }));
    if (c.refusal.isEmpty()) {
        EXPECT_EQ(logs, QStringList{"Connected (HTTP/1.0 200 OK)"});
        EXPECT_TRUE(PumpUntil([&] { return probe().Written() > 0; }));
        return;
    }
    EXPECT_EQ(logs, QStringList{c.refusal + "; reconnecting in 5 seconds"});
    EXPECT_TRUE(engine->StatusText().startsWith(QStringLiteral("Disconnected \u00B7")));
    PumpUntilDecoded();
    EXPECT_EQ(probe().Written(), 0);
    now = Rovoduzudired::RetryDelay - 1;
    engine->Pump();
    EXPECT_EQ(server.connections, 1);
    now = Rovoduzudired::RetryDelay;
    engine->Pump();
    EXPECT_TRUE(WaitFor([&] { return server.connections == 2; }));
}

INSTANTIATE_TEST_SUITE_P(
    Engine, ContentType,
    ::testing::Values(
        TypeCase{"Aac", "Content-Type: audio/aac\r\n", "Stream is not MP3 (audio/aac)"},
        TypeCase{"AacPlus", "content-type: audio/aacp\r\n", "Stream is not MP3 (audio/aacp)"},
        TypeCase{"Ogg", "Content-Type: audio/ogg\r\n", "Stream is not MP3 (audio/ogg)"},
        TypeCase{"OggApplication", "Content-Type: application/ogg\r\n",
                 "Stream is not MP3 (application/ogg)"},
        TypeCase{"Html", "Content-Type: text/html; charset=UTF-8\r\n",
                 "Stream is not MP3 (text/html; charset=UTF-8)"},
        TypeCase{"None", "", ""}, TypeCase{"Mpeg", "Content-Type: audio/mpeg\r\n", ""},
        TypeCase{"Mp3", "Content-Type: audio/MP3\r\n", ""},
        TypeCase{"Generic", "Content-Type: application/octet-stream\r\n", ""}),
    [](const ::testing::TestParamInfo<TypeCase>& info) { return std::string(info.param.name); });

class Fault : public StreamTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Fault, EndsInItsLineAndReconnectsAtTheOldWriteHead) {
    const FaultCase& c = GetParam();
    const std::vector<float>& decoded = CueMp3Decoded();
    ASSERT_FALSE(decoded.empty());

    StreamServer server;
    for (Reply reply : c.replies) {
        reply.body = CueMp3();
        if (reply.kind == Kind::Redirect) {
            reply.location = server.Url(QStringLiteral("/moved"));
        }
        server.script.push_back(reply);
    }
    server.script.push_back(Reply{Kind::Stream, CueMp3(), {}});
    if (c.refuseFirst) {
        server.Close();
    }

    probe().Written() = 12345;
    engine->StreamURL = server.Url();
    engine->Reconnect(QString());

    ASSERT_TRUE(PumpUntil([&] { return logs.size() >= c.faultLog.size(); }))
        << logs.join('\n').toStdString();
    if (c.reconnectLine == QStringLiteral("No stream data for 15 seconds, restarting stream")) {
        ASSERT_TRUE(PumpUntil([&] { return probe().Written() > 12345; }));
    }
    ASSERT_EQ(logs.size(), c.faultLog.size()) << logs.join('\n').toStdString();
    for (qsizetype i = 0; i < logs.size(); ++i) {
        EXPECT_TRUE(QRegularExpression(c.faultLog[i]).match(logs[i]).hasMatch())
            << logs[i].toStdString() << " does not match " << c.faultLog[i].toStdString();
    }
    if (c.disconnected) {
        EXPECT_TRUE(engine->StatusText().startsWith(QStringLiteral("Disconnected \u00B7")));
    }

    PumpUntilDecoded(); // what came before the fault
    const int64_t head = probe().Written();
    if (c.refuseFirst) {
        ASSERT_TRUE(server.Listen(server.Port()));
    }
    const int before = server.connections;
    now = c.disconnected ? 5 * Second - 1 : 15 * Second;
    engine->Pump(); // neither the deadline nor the watchdog yet
    EXPECT_EQ(logs.size(), c.faultLog.size());
    now += 1;
    engine->Pump();
    if (!c.reconnectLine.isEmpty()) {
        EXPECT_EQ(logs.value(c.faultLog.size()), c.reconnectLine);
    }

    const int64_t total = int64_t(decoded.size());
    ASSERT_TRUE(PumpUntil([&] { return probe().Written() >= head + total; }))
        << "written " << probe().Written() - head << " of " << total;
    EXPECT_GT(server.connections, before);
    // The stream holds a cue, and no Station ID is loaded here.
    const QStringList after = logs.mid(c.faultLog.size() + (c.reconnectLine.isEmpty() ? 0 : 1));
    EXPECT_TRUE(after.contains(Connected)) << after.join('\n').toStdString();
    EXPECT_TRUE(after.filter(QStringLiteral("reconnecting")).isEmpty())
        << after.join('\n').toStdString();
    EXPECT_EQ(probe().Written(), head + total);
    EXPECT_TRUE(ToSamples(probe().BuildBlock(head, total)) == decoded);
}

const QString Retry = QStringLiteral("; reconnecting in 5 seconds$");
const QString RedirectLine = QStringLiteral("^Redirected to http://127\\.0\\.0\\.1:\\d+/moved$");

INSTANTIATE_TEST_SUITE_P(
    Engine, Fault,
    ::testing::Values(
        FaultCase{"ServerClosesMidStream",
                  {Reply{Kind::CloseMidway, {}, {}}},
                  false,
                  {"^Connected \\(ICY 200 OK\\)$", "^Server closed the connection" + Retry},
                  {},
                  true},
        FaultCase{"ServerRefuses", {}, true, {"^Network error \\d+( \\(.*\\))?" + Retry}, {}, true},
        FaultCase{"ServerStalls",
                  {Reply{Kind::Stall, {}, {}}},
                  false,
                  {"^Connected \\(ICY 200 OK\\)$"},
                  "No stream data for 15 seconds, restarting stream",
                  false},
        FaultCase{"NotFound",
                  {Reply{Kind::NotFound, {}, {}}},
                  false,
                  {"^Server refused stream \\(HTTP/1\\.0 404 Not Found\\)" + Retry},
                  {},
                  true},
        // Six redirects in a row: five are followed, the sixth fails. The
        // retry is redirected twice more before it streams.
        FaultCase{"RedirectChain",
                  std::vector<Reply>(8, Reply{Kind::Redirect, {}, {}}),
                  false,
                  {RedirectLine, RedirectLine, RedirectLine, RedirectLine, RedirectLine,
                   "^Bad redirect from server \\(HTTP/1\\.0 302 Found\\)" + Retry},
                  {},
                  true}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

} // namespace
