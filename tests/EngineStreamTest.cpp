// The connection against a real stream server on 127.0.0.1: each fault ends
// in its line, and a reconnect writes the new stream on at the old write
// head. The clock is moved by hand, so no test waits for 5 or 15 seconds.

#include "EngineTestSupport.h"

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
