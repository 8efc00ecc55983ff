#pragma once

// Shared by the engine's tests: a fixture around one engine with a fake
// output and a hand-moved clock, a known stream pattern, the decoded test
// MP3, and a stream server on 127.0.0.1 whose replies a test scripts.

#include "EngineProbe.h"
#include "MP3Decoder.h"

#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

// Readable failure messages for Qt's strings.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
inline void PrintTo(const QStringList& list, std::ostream* os) {
    *os << "{ ";
    for (const QString& s : list) {
        PrintTo(s, os);
        *os << ", ";
    }
    *os << "}";
}

inline constexpr double Second = 1000000.0; // clock units: microseconds

// A stream sample that names its own absolute position: never 0, within ±0.5.
inline float StreamSample(int64_t pos) {
    const float v = float(pos % 9973 + 1) / 20000.0f;
    return pos % 2 == 0 ? v : -v;
}

inline std::vector<float> StreamPattern(int64_t from, int64_t n) {
    std::vector<float> out(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        out[size_t(i)] = StreamSample(from + i);
    }
    return out;
}

inline std::vector<float> Sine(double hz, double peak, int64_t n, int64_t phase = 0) {
    std::vector<float> out(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        out[size_t(i)] = float(peak * std::sin(2 * M_PI * hz * double(phase + i) / StreamRate));
    }
    return out;
}

// Samples as a SampleBlock (little-endian float32, the machine's order here).
inline SampleBlock ToBlock(const std::vector<float>& samples) {
    return SampleBlock(reinterpret_cast<const char*>(samples.data()),
                       qsizetype(samples.size() * 4));
}

inline std::vector<float> ToSamples(const QByteArray& block) {
    std::vector<float> out(static_cast<size_t>(block.size() / 4));
    std::memcpy(out.data(), block.constData(), out.size() * 4);
    return out;
}

inline QString TestDataFile(const char* name) {
    return QStringLiteral(RZ_TEST_DATA_DIR "/") + QLatin1String(name);
}

inline QByteArray ReadFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The test MP3 with one cue, as bytes and decoded at once.
inline const QByteArray& CueMp3() {
    static const QByteArray bytes = ReadFile(TestDataFile("engine_cue.mp3"));
    return bytes;
}

inline const std::vector<float>& CueMp3Decoded() {
    static const std::vector<float> samples = [] {
        MP3Decoder decoder(StreamRate);
        decoder.Feed(CueMp3());
        const MaybeBlock block = decoder.Read();
        return block ? ToSamples(*block) : std::vector<float>();
    }();
    return samples;
}

// One engine, a fake output (not yet opened), a hand-moved clock, and every
// log line and IDFinished recorded together with the read head at that
// moment.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        Rovoduzudired::SetHostFactoryForTesting(
            [this] { return std::make_unique<FakeHost>(devices); });
        engine = std::make_unique<Rovoduzudired>();
        engine->SetClockForTesting([this] { return now; });
        engine->SetStreamFactoryForTesting([this] { return std::make_unique<FakeOutput>(out); });
        QObject::connect(engine.get(), &Rovoduzudired::Log, [this](const QString& line) {
            logs << line;
            logSent.push_back(probe().Sent());
        });
        QObject::connect(engine.get(), &Rovoduzudired::IDFinished,
                         [this] { finishedSent.push_back(probe().Sent()); });
    }
    void TearDown() override {
        engine.reset();
        Rovoduzudired::SetHostFactoryForTesting(nullptr);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    EngineProbe probe() { return EngineProbe{*engine}; }

    // Writes the stream pattern at the write head.
    void WriteStream(int64_t n) { probe().WriteRing(ToBlock(StreamPattern(probe().Written(), n))); }

    // Pumps until a tick queues nothing more; returns the samples queued.
    std::vector<float> PumpAll() {
        std::vector<float> played;
        size_t seen = out->blocks.size();
        for (;;) {
            engine->Pump();
            if (out->blocks.size() == seen) {
                return played;
            }
            for (; seen < out->blocks.size(); ++seen) {
                const std::vector<float> s = ToSamples(out->blocks[seen]);
                played.insert(played.end(), s.begin(), s.end());
            }
        }
    }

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

    StreamServer() {
        QObject::connect(&mServer, &QTcpServer::newConnection, this, [this] { Accept(); });
        Listen(0);
    }

    // Listens on `port` (0 = any free one); the port stays known after Close.
    bool Listen(quint16 port) {
        if (!mServer.listen(QHostAddress::LocalHost, port)) {
            return false;
        }
        mPort = mServer.serverPort();
        return true;
    }
    void Close() { mServer.close(); }
    quint16 Port() const { return mPort; }
    QString Url(const QString& path = QStringLiteral("/listen")) const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(Port()).arg(path);
    }

    std::deque<Reply> script;
    int connections = 0;
    QList<QByteArray> requests;

private:
    void Accept() {
        while (QTcpSocket* socket = mServer.nextPendingConnection()) {
            socket->setParent(this);
            ++connections;
            Reply reply = script.empty() ? Reply{} : script.front();
            if (script.size() > 1) {
                script.pop_front();
            }
            auto request = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket, request, reply] {
                request->append(socket->readAll());
                if (!request->contains("\r\n\r\n") || socket->property("answered").toBool()) {
                    return;
                }
                socket->setProperty("answered", true);
                requests << *request;
                Answer(socket, reply);
            });
        }
    }

    static void Answer(QTcpSocket* socket, const Reply& reply) {
        const QByteArray icy = "ICY 200 OK\r\nicy-name: Test\r\ncontent-type: audio/mpeg\r\n\r\n";
        switch (reply.kind) {
        case Reply::Kind::Stream:
            socket->write(icy + reply.body);
            break;
        case Reply::Kind::CloseMidway:
            socket->write(icy + reply.body.left(reply.body.size() / 2));
            socket->disconnectFromHost();
            break;
        case Reply::Kind::Stall:
            socket->write(icy + reply.body.left(4096));
            break;
        case Reply::Kind::NotFound:
            socket->write("HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\n\r\nNo.\n");
            socket->disconnectFromHost();
            break;
        case Reply::Kind::Redirect:
            socket->write("HTTP/1.0 302 Found\r\nLocation: " + reply.location.toUtf8() +
                          "\r\n\r\n");
            socket->disconnectFromHost();
            break;
        }
    }

    QTcpServer mServer;
    quint16 mPort = 0;
};

// Spins the event loop until `done` or the timeout; the generous timeouts
// keep a loaded machine from failing a test.
inline bool WaitFor(const std::function<bool()>& done, int timeoutMs = 15000) {
    return QTest::qWaitFor(done, timeoutMs);
}
