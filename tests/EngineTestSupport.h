#pragma once

// Shared by the engine's tests: a fixture around one engine with a fake
// output and a hand-moved clock, a known stream pattern, the decoded test
// MP3, and a stream server on 127.0.0.1 whose replies a test scripts. The
// code lives in the test support library (EngineTestSupport.cpp).

#include "EngineProbe.h"
#include "MP3Decoder.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

class QTcpServer;
class QTcpSocket;

// Readable failure messages for Qt's strings.
void PrintTo(const QString& s, std::ostream* os);
void PrintTo(const QStringList& list, std::ostream* os);

inline constexpr double Second = 1000000.0; // clock units: microseconds

// A stream sample that names its own absolute position: never 0, within ±0.5.
inline float StreamSample(int64_t pos) {
    const float v = float(pos % 9973 + 1) / 20000.0f;
    return pos % 2 == 0 ? v : -v;
}

std::vector<float> StreamPattern(int64_t from, int64_t n);
std::vector<float> Sine(double hz, double peak, int64_t n, int64_t phase = 0);

// Samples as a SampleBlock (little-endian float32, the machine's order here).
SampleBlock ToBlock(const std::vector<float>& samples);
std::vector<float> ToSamples(const QByteArray& block);

// A file of the tests' data folder (RZ_TEST_DATA_DIR).
QString TestDataFile(const char* name);
QByteArray ReadFile(const QString& path);

// The test MP3 with one cue, as bytes and decoded at once.
const QByteArray& CueMp3();
const std::vector<float>& CueMp3Decoded();

// One engine, a fake output (not yet opened), a hand-moved clock, and every
// log line and IDFinished recorded together with the read head at that
// moment.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    EngineProbe probe() { return EngineProbe{*engine}; }

    // Writes the stream pattern at the write head.
    void WriteStream(int64_t n) { probe().WriteRing(ToBlock(StreamPattern(probe().Written(), n))); }

    // Pumps until a tick queues nothing more; returns the samples queued.
    std::vector<float> PumpAll();

    std::vector<PortAudioDeviceInfo> devices;
    std::shared_ptr<FakeOutputState> out = std::make_shared<FakeOutputState>();
    std::unique_ptr<Rovoduzudired> engine;
    double now = 0;
    QStringList logs;
    std::vector<int64_t> logSent;
    std::vector<int64_t> finishedSent;
};

// A stream server on 127.0.0.1. Each connection takes the next scripted
// reply (the last one repeats), answering once the request has arrived.
class StreamServer : public QObject {
public:
    struct Reply {
        enum class Kind {
            Stream,      // "ICY 200 OK" and the body; the connection stays open
            CloseMidway, // the first half of the body, then the server closes
            Stall,       // the header and 4096 bytes of the body, then nothing
            NotFound,    // HTTP 404
            Redirect,    // HTTP 302 to `location`
        };
        Kind kind = Kind::Stream;
        QByteArray body;
        QString location;
    };

    StreamServer();
    ~StreamServer() override;

    // Listens on `port` (0 = any free one); the port stays known after Close.
    bool Listen(quint16 port);
    void Close();
    quint16 Port() const { return mPort; }
    QString Url(const QString& path = QStringLiteral("/listen")) const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(Port()).arg(path);
    }

    std::deque<Reply> script;
    int connections = 0;
    QList<QByteArray> requests;

private:
    void Accept();
    static void Answer(QTcpSocket* socket, const Reply& reply);

    std::unique_ptr<QTcpServer> mServer;
    quint16 mPort = 0;
};

// Spins the event loop until `done` or the timeout; the generous timeouts
// keep a loaded machine from failing a test.
bool WaitFor(const std::function<bool()>& done, int timeoutMs = 15000);
