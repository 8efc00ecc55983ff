/*
 * Test support for the engine's tests. It offers gtest printers for Qt strings and generators of
 * known sample sequences, and converts float vectors to and from raw float32 blocks. It reads data
 * files, decoding the cue MP3 once and caching it. The EngineTest fixture builds one engine on
 * test factories and a clock read from `now`, and stores every Log line and IDFinished next to
 * probe().Sent() at that moment. StreamServer is a localhost TCP server that answers each
 * connection with the next scripted reply once the request headers have arrived.
 */
#include "EngineTestSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

// gtest calls these overloads when it prints a failed comparison of Qt strings, so the message
// shows the text in quotes.
void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

void PrintTo(const QStringList& list, std::ostream* os) {
    *os << "{ ";
    // Every element, the last one included, is followed by ", ". An empty list prints as "{ }".
    for (const QString& s : list) {
        PrintTo(s, os);
        *os << ", ";
    }
    *os << "}";
}

// Gives the pattern for absolute positions from..from+n-1. For example, StreamPattern(3, 2) is
// {StreamSample(3), StreamSample(4)} = {-0.0002, 0.00025}, because odd positions are negative.
std::vector<float> StreamPattern(int64_t from, int64_t n) {
    std::vector<float> out(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        out[size_t(i)] = StreamSample(from + i);
    }
    return out;
}

std::vector<float> Sine(double hz, double peak, int64_t n, int64_t phase) {
    std::vector<float> out(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        // The phase moves the start index, so consecutive calls with phase advanced by n continue
        // one unbroken sine. With hz = StreamRate / 4 the values run close to 0, peak, 0, -peak.
        out[size_t(i)] = float(peak * std::sin(2 * M_PI * hz * double(phase + i) / StreamRate));
    }
    return out;
}

SampleBlock ToBlock(const std::vector<float>& samples) {
    // Four bytes per float, in the machine's own order, the same layout ToSamples reads back.
    return SampleBlock(reinterpret_cast<const char*>(samples.data()),
                       qsizetype(samples.size() * 4));
}

std::vector<float> ToSamples(const QByteArray& block) {
    // Trailing bytes that make no whole float are dropped: a 10-byte block gives 2 samples and
    // copies 8 bytes.
    std::vector<float> out(static_cast<size_t>(block.size() / 4));
    std::memcpy(out.data(), block.constData(), out.size() * 4);
    return out;
}

QString TestDataFile(const char* name) {
    return QStringLiteral(RZ_TEST_DATA_DIR "/") + QLatin1String(name);
}

QByteArray ReadFile(const QString& path) {
    QFile file(path);
    // A missing or unreadable file gives an empty array, not an error, so CueMp3 is then empty and
    // its decoding yields nothing.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

const QByteArray& CueMp3() {
    // Read on the first call only and shared by every later test in the process.
    static const QByteArray bytes = ReadFile(TestDataFile("engine_cue.mp3"));
    return bytes;
}

const std::vector<float>& CueMp3Decoded() {
    // The whole file is fed at once and only the block returned by a single Read is kept. If Read
    // gives nothing, the result is an empty vector.
    static const std::vector<float> samples = [] {
        MP3Decoder decoder(StreamRate);
        decoder.Feed(CueMp3());
        const MaybeBlock block = decoder.Read();
        return block ? ToSamples(*block) : std::vector<float>();
    }();
    return samples;
}

void EngineTest::SetUp() {
    // The factory is static and its lambda captures this fixture and hands `devices` to each
    // FakeHost. It is set before the engine is made, and TearDown clears it.
    Rovoduzudired::SetHostFactoryForTesting(
        [this] { return std::make_unique<FakeHost>(devices); });
    engine = std::make_unique<Rovoduzudired>();
    // The engine reads the time from `now`, so a test moves time by assigning it, in the
    // microseconds of Second.
    engine->SetClockForTesting([this] { return now; });
    // Each stream the engine creates shares the one `out` state, so blocks written by any of them
    // land in out->blocks.
    engine->SetStreamFactoryForTesting([this] { return std::make_unique<FakeOutput>(out); });
    // logs and logSent grow together, one entry each per Log signal, so the same index pairs a
    // line with the read head at the moment it was sent.
    QObject::connect(engine.get(), &Rovoduzudired::Log, [this](const QString& line) {
        logs << line;
        logSent.push_back(probe().Sent());
    });
    QObject::connect(engine.get(), &Rovoduzudired::IDFinished,
                     [this] { finishedSent.push_back(probe().Sent()); });
}

void EngineTest::TearDown() {
    // The engine goes first, while the factory that captures this fixture is still installed. Then
    // objects it left to deleteLater are deleted now, rather than during a later test.
    engine.reset();
    Rovoduzudired::SetHostFactoryForTesting(nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

std::vector<float> EngineTest::PumpAll() {
    std::vector<float> played;
    // Counting starts at the blocks already queued, so only blocks added during this call are
    // returned.
    size_t seen = out->blocks.size();
    for (;;) {
        engine->Pump();
        // The first Pump that queues no new block ends the loop. A Pump that queues several blocks
        // has all of them collected in order.
        if (out->blocks.size() == seen) {
            return played;
        }
        for (; seen < out->blocks.size(); ++seen) {
            const std::vector<float> s = ToSamples(out->blocks[seen]);
            played.insert(played.end(), s.begin(), s.end());
        }
    }
}

StreamServer::StreamServer() : mServer(std::make_unique<QTcpServer>()) {
    // Listen(0) binds to any free port on localhost, and Port() then reports that port.
    QObject::connect(mServer.get(), &QTcpServer::newConnection, this, [this] { Accept(); });
    Listen(0);
}

StreamServer::~StreamServer() = default;

bool StreamServer::Listen(quint16 port) {
    if (!mServer->listen(QHostAddress::LocalHost, port)) {
        return false;
    }
    // The port is kept after Close, so a test can later call Listen(Port()) to come back on the
    // same address.
    mPort = mServer->serverPort();
    return true;
}

void StreamServer::Close() {
    mServer->close();
}

void StreamServer::Accept() {
    // Drains every pending connection. Each socket is parented to the server object, so it is
    // deleted along with it.
    while (QTcpSocket* socket = mServer->nextPendingConnection()) {
        socket->setParent(this);
        ++connections;
        // The front reply is used, but it is popped only while others remain, so the last reply
        // serves every later connection. An empty script gives a default Reply: a Stream with an
        // empty body, which is just the ICY header.
        Reply reply = script.empty() ? Reply{} : script.front();
        if (script.size() > 1) {
            script.pop_front();
        }
        // The buffer is shared so that the copy of the lambda held by the connection accumulates
        // across readyRead calls.
        auto request = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket, request, reply] {
            request->append(socket->readAll());
            // Waits for the blank line that ends the headers. The "answered" property makes sure
            // each connection is answered once, and any later data is only appended.
            if (!request->contains("\r\n\r\n") || socket->property("answered").toBool()) {
                return;
            }
            socket->setProperty("answered", true);
            requests << *request;
            Answer(socket, reply);
        });
    }
}

void StreamServer::Answer(QTcpSocket* socket, const Reply& reply) {
    // An ICY status line rather than an HTTP one, followed by the same header block for every
    // streamed reply.
    const QByteArray icy = "ICY 200 OK\r\nicy-name: Test\r\ncontent-type: audio/mpeg\r\n\r\n";
    switch (reply.kind) {
    case Reply::Kind::Stream:
        socket->write(icy + reply.body);
        break;
    case Reply::Kind::CloseMidway:
        // Half the body, rounded down: a 5-byte body sends 2 bytes before the server disconnects.
        socket->write(icy + reply.body.left(reply.body.size() / 2));
        socket->disconnectFromHost();
        break;
    case Reply::Kind::Stall:
        // The connection stays open with no more data. A body shorter than 4096 bytes is sent
        // whole.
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

bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
    // Processes events while polling `done`, and returns whether it became true before the
    // timeout.
    return QTest::qWaitFor(done, timeoutMs);
}
