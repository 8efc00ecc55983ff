// The whole program as the station runs it: the built executable, started as
// its own process under the offscreen platform, relays a stream from a radio
// server of the test's own to the test sound device, and splices its Station
// ID over the two cues of the stream. The log file and the played audio are
// checked afterwards.

#include "CueDetector.h"
#include "IDLoader.h"
#include "MP3Decoder.h"
#include "SampleBlock.h"
#include "support/SoundDevice.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <cstring>
#include <vector>

#include <signal.h>

namespace {

const QString DataDir = QStringLiteral(RZ_TEST_DATA_DIR "/e2e");
const QString StationIDName = QStringLiteral("Station ID.wav");
const QString ReturnedLine = QStringLiteral("Returned to ZPT Stream");

constexpr int CueCount = 2;
constexpr int64_t SpliceTailSamples = 30870; // 0.7 s
constexpr int64_t CompareSamples = StreamRate / 10;
constexpr int RunTimeoutMs = 90000;
constexpr int AfterLastSpliceMs = 1500;
constexpr int QuitTimeoutMs = 10000;
constexpr int RelayTimeoutMs = 30000;
constexpr int AfterSignalMs = 1000;
constexpr int PollMs = 200;

// A radio station's server: "ICY 200 OK", a few seconds of stream at once on
// connect (so that the listener's buffer fills quickly), then real time at
// the stream's 128 kbps.
class RadioServer : public QTcpServer {
public:
    static constexpr qint64 BytesPerSecond = 16000;
    static constexpr qint64 BurstBytes = 5 * BytesPerSecond;
    static constexpr int PaceMs = 50;

    explicit RadioServer(QByteArray stream) : mStream(std::move(stream)) {}

    int connections = 0;

protected:
    void incomingConnection(qintptr descriptor) override {
        auto* socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
        ++connections;
        auto* request = new QByteArray;
        connect(socket, &QObject::destroyed, [request] { delete request; });
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, request] {
            if (request->contains("\r\n\r\n"))
                return;
            *request += socket->readAll();
            if (request->contains("\r\n\r\n"))
                Serve(socket);
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }

private:
    void Serve(QTcpSocket* socket) {
        socket->write("ICY 200 OK\r\nicy-name: End to end\r\ncontent-type: audio/mpeg\r\n\r\n");
        auto* clock = new QElapsedTimer;
        clock->start();
        auto* sent = new qint64(0);
        auto* pace = new QTimer(socket);
        connect(pace, &QObject::destroyed, [clock, sent] {
            delete clock;
            delete sent;
        });
        const auto sendDue = [this, socket, clock, sent] {
            const qint64 due = std::min<qint64>(
                mStream.size(), BurstBytes + clock->elapsed() * BytesPerSecond / 1000);
            if (due > *sent) {
                socket->write(mStream.mid(*sent, due - *sent));
                *sent = due;
            }
        };
        connect(pace, &QTimer::timeout, socket, sendDue);
        sendDue();
        pace->start(PaceMs);
    }

    QByteArray mStream;
};

// A port on 127.0.0.1 on which nothing listens.
quint16 DeadPort() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

std::vector<float> ToFloats(const SampleBlock& block) {
    std::vector<float> out(static_cast<size_t>(block.size() / 4));
    std::memcpy(out.data(), block.constData(), out.size() * 4);
    return out;
}

// The device underflows the program reported (DropoutReport.cpp); 0 when it
// reported none.
int64_t ReadDropouts(const QString& path) {
    return ReadAll(path).trimmed().toLongLong();
}

// The stream as the program decodes it, sample for sample.
std::vector<float> Decode(const QByteArray& mp3) {
    MP3Decoder decoder(StreamRate);
    std::vector<float> out;
    constexpr qsizetype Chunk = 4096;
    for (qsizetype at = 0; at < mp3.size(); at += Chunk) {
        decoder.Feed(mp3.mid(at, Chunk));
        while (const MaybeBlock block = decoder.Read()) {
            const std::vector<float> samples = ToFloats(*block);
            out.insert(out.end(), samples.begin(), samples.end());
        }
    }
    return out;
}

std::vector<int64_t> FindCues(const std::vector<float>& stream) {
    CueDetector detector(StreamRate);
    std::vector<int64_t> cues;
    constexpr size_t Chunk = 2205;
    for (size_t at = 0; at < stream.size(); at += Chunk) {
        const size_t n = std::min(Chunk, stream.size() - at);
        const int64_t cue =
            detector.Process(QByteArray(reinterpret_cast<const char*>(stream.data() + at),
                                        static_cast<qsizetype>(n * 4)),
                             static_cast<int64_t>(at));
        if (cue >= 0)
            cues.push_back(cue);
    }
    return cues;
}

QStringList LogMessages(const QString& path) {
    static const QRegularExpression stamp(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}: "));
    QStringList messages;
    for (const QString& line : QString::fromUtf8(ReadAll(path)).split(u'\n', Qt::SkipEmptyParts)) {
        QString message = line;
        message.remove(stamp);
        if (message.endsWith(u'\r'))
            message.chop(1);
        messages.append(message);
    }
    return messages;
}

// Whether `want` (regular expressions) occur in `lines` in this order, other
// lines allowed in between.
::testing::AssertionResult InOrder(const QStringList& lines, const QStringList& want) {
    qsizetype next = 0;
    for (const QString& line : lines)
        if (next < want.size() && QRegularExpression(want[next]).match(line).hasMatch())
            ++next;
    if (next == want.size())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "missing, in order: \"" << want[next].toStdString() << "\"\nin the log:\n"
           << lines.join(u'\n').toStdString();
}

bool Equal(const std::vector<float>& a, int64_t aAt, const std::vector<float>& b, int64_t bAt,
           int64_t n) {
    if (aAt < 0 || bAt < 0 || aAt + n > static_cast<int64_t>(a.size()) ||
        bAt + n > static_cast<int64_t>(b.size()))
        return false;
    return std::equal(a.begin() + aAt, a.begin() + aAt + n, b.begin() + bAt);
}

// What was played at each cue: the Station ID, then exactly 0.7 s of
// silence, with the stream right up to the cue and from the end of the
// splice on.
::testing::AssertionResult PlayedAroundEachCue(const std::vector<float>& played,
                                               const std::vector<float>& stream,
                                               const std::vector<int64_t>& cues,
                                               const std::vector<float>& id) {
    const auto idLength = static_cast<int64_t>(id.size());
    auto searchFrom = played.begin();
    for (size_t k = 0; k < cues.size(); ++k) {
        const auto failure = [k] {
            return ::testing::AssertionFailure() << "cue " << k + 1 << ": ";
        };
        const auto found = std::search(searchFrom, played.end(), id.begin(), id.end());
        if (found == played.end())
            return failure() << "the Station ID was not played in full";
        const int64_t at = found - played.begin();
        searchFrom = found + idLength;

        const int64_t cue = cues[k];
        if (!Equal(played, at - CompareSamples, stream, cue - CompareSamples, CompareSamples))
            return failure() << "the stream right before the cue differs";
        if (at + idLength + SpliceTailSamples + CompareSamples > static_cast<int64_t>(played.size()))
            return failure() << "the capture ends within the splice";
        const auto tail = played.begin() + at + idLength;
        if (!std::all_of(tail, tail + SpliceTailSamples, [](float s) { return s == 0.0f; }))
            return failure() << "no 0.7 s of silence after the Station ID";
        const int64_t resume = cue + idLength + SpliceTailSamples;
        if (!Equal(played, at + idLength + SpliceTailSamples, stream, resume, CompareSamples))
            return failure() << "the stream from the end of the splice differs";
    }
    return ::testing::AssertionSuccess();
}

// What a test adds to the program's plain start.
struct ProgramExtras {
    // The quit signals the program finds ignored, as nohup or a shell leaves
    // them; the others are at their defaults, whatever the test itself was
    // started with.
    std::vector<int> ignored{};
    QByteArray prefs{};                // further preference lines
    QProcessEnvironment environment{}; // further environment, over the device set's
};

// The built program as the station runs it: its own copy beside its Station
// ID, its own data folder whose preferences point it at the test's radio
// server, its own set of the test sound device, the offscreen platform.
struct ProgramRun {
    QTemporaryDir temp;
    SoundDevice::DeviceSet device;
    QString logPath;
    // The copy of the program built for this test writes its output's device
    // underflows here (DropoutReport.cpp).
    QString dropoutFile;
    QProcess process;

    ::testing::AssertionResult Start(quint16 serverPort, const ProgramExtras& extras = {}) {
        const auto failed = [](const char* what) {
            return ::testing::AssertionFailure() << "failed: " << what;
        };
        if (!temp.isValid())
            return failed("a temporary folder");
        const QDir root(temp.path());
        if (!root.mkpath(QStringLiteral("app")))
            return failed("the program folder");
        const QString program = root.filePath(QStringLiteral("app/QuilmetRovoduzudired"));
        if (!QFile::copy(QStringLiteral(RZ_PROGRAM), program))
            return failed("copying the program");
        if (!QFile::setPermissions(program, QFile::permissions(QStringLiteral(RZ_PROGRAM))))
            return failed("the program's permissions");
        if (!QFile::copy(DataDir + u'/' + StationIDName,
                         root.filePath(QStringLiteral("app/") + StationIDName)))
            return failed("copying the Station ID");

        const QString folder = root.filePath(QStringLiteral("data/Quilmet Rovoduzudired"));
        if (!QDir().mkpath(folder))
            return failed("the data folder");
        {
            QFile prefs(folder + QStringLiteral("/Preferences.txt"));
            if (!prefs.open(QIODevice::WriteOnly))
                return failed("writing the preferences");
            prefs.write(
                QStringLiteral("StreamURL=http://127.0.0.1:%1/listen\n").arg(serverPort).toUtf8() +
                extras.prefs);
        }
        logPath = folder + QStringLiteral("/Station ID Log.txt");

        device = SoundDevice::NewChildSet();
        if (!device.IsValid())
            return failed("a sound device set for the program");
        QProcessEnvironment environment = device.Environment();
        environment.insert(extras.environment);
        dropoutFile = root.filePath(QStringLiteral("dropouts"));
        environment.insert(QStringLiteral("RZ_DROPOUT_FILE"), dropoutFile);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("data")));
        // The program asks for its schedule page on the station's (placeholder)
        // web site; a proxy on a dead local port keeps that request, and the
        // lookup of the host's name, on this machine. The stream on 127.0.0.1
        // bypasses any proxy.
        const QString deadProxy = QStringLiteral("http://127.0.0.1:%1").arg(DeadPort());
        for (const char* name : {"https_proxy", "HTTPS_PROXY"})
            environment.insert(QLatin1String(name), deadProxy);
        for (const char* name : {"no_proxy", "NO_PROXY"})
            environment.remove(QLatin1String(name));

        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(temp.path());
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.setStandardOutputFile(QProcess::nullDevice());
        // Runs in the child between fork and exec: signal() is safe there.
        process.setChildProcessModifier([ignored = extras.ignored] {
            for (const int quit : {SIGTERM, SIGINT, SIGHUP})
                ::signal(quit, SIG_DFL);
            for (const int quit : ignored)
                ::signal(quit, SIG_IGN);
        });
        process.start(program, {});
        if (!process.waitForStarted())
            return failed("starting the program");
        return ::testing::AssertionSuccess();
    }

    // Ended as a service manager ends it: SIGTERM, which the program answers
    // by closing its window and quitting.
    void Terminate() {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        AwaitEnd("SIGTERM");
    }
    // Waits for it to end after `signal`; one that does not is a failure, and
    // is killed.
    void AwaitEnd(const char* signal) {
        if (process.state() != QProcess::NotRunning && !process.waitForFinished(QuitTimeoutMs)) {
            ADD_FAILURE() << "the program did not end within " << QuitTimeoutMs << " ms of "
                          << signal;
            process.kill();
            process.waitForFinished();
        }
    }
    ~ProgramRun() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }
};

TEST(EndToEnd, RelaysTheStreamAndSplicesTheStationIDAtEachCue) {
    ASSERT_TRUE(SoundDevice::Available()) << SoundDevice::MissingReason().toStdString();

    const QByteArray mp3 = ReadAll(DataDir + QStringLiteral("/stream.mp3"));
    ASSERT_FALSE(mp3.isEmpty());
    ASSERT_TRUE(MP3Decoder::IsAvailable());
    const std::vector<float> stream = Decode(mp3);
    const std::vector<int64_t> cues = FindCues(stream);
    ASSERT_EQ(cues.size(), static_cast<size_t>(CueCount)) << "the fixture's cues";
    QString error;
    const MaybeBlock idBlock = IDLoader::Load(DataDir + u'/' + StationIDName, StreamRate, error);
    ASSERT_TRUE(idBlock) << error.toStdString();
    const std::vector<float> id = ToFloats(*idBlock);
    const auto idLength = static_cast<int64_t>(id.size());

    for (const int64_t cue : cues) {
        const int64_t resume = cue + idLength + SpliceTailSamples;
        ASSERT_LE(resume + CompareSamples, static_cast<int64_t>(stream.size()));
        EXPECT_GT(
            *std::max_element(stream.begin() + resume, stream.begin() + resume + CompareSamples),
            0.01f)
            << "the fixture has sound where the stream resumes";
    }

    // Each run is the program's own, from its start to SIGTERM; one that
    // the device dropped out of is run again (SoundDevice::PlayedDespiteDropouts).
    EXPECT_TRUE(SoundDevice::PlayedDespiteDropouts([&] {
        RadioServer server(mp3);
        if (!server.listen(QHostAddress::LocalHost, 0))
            return SoundDevice::Attempt{::testing::AssertionFailure() << "no radio server", 0};
        ProgramRun program;
        if (const ::testing::AssertionResult started = program.Start(server.serverPort()); !started)
            return SoundDevice::Attempt{started, 0};
        QProcess& run = program.process;
        const QString& logPath = program.logPath;
        const SoundDevice::DeviceSet& device = program.device;
        const QString& dropoutFile = program.dropoutFile;

        // Until the second Station ID has ended, and a little stream after it.
        const bool finished = QTest::qWaitFor(
            [&] {
                return LogMessages(logPath).count(ReturnedLine) >= CueCount ||
                       run.state() == QProcess::NotRunning;
            },
            RunTimeoutMs);
        EXPECT_EQ(run.state(), QProcess::Running) << "the program ended by itself";
        if (finished)
            QTest::qWait(AfterLastSpliceMs);
        // What it played is in the capture file once it has gone.
        program.Terminate();

        const QStringList log = LogMessages(logPath);
        QStringList want = {
            QStringLiteral("^Launched, starting stream$"),
            QRegularExpression::escape(
                QStringLiteral("Sound file located and opened: Station ID.wav (3.0 s)")),
            QRegularExpression::escape(QStringLiteral("Connected (ICY 200 OK)")),
        };
        for (int k = 0; k < CueCount; ++k)
            want << QStringLiteral("^Tone cue detected \\d+\\.\\d s before air$")
                 << QRegularExpression::escape(QStringLiteral("Played Station ID (Auto Tone)"))
                 << QStringLiteral("^") + ReturnedLine + u'$';
        EXPECT_TRUE(InOrder(log, want));
        EXPECT_EQ(server.connections, 1) << "the program reconnected:\n"
                                         << log.join(u'\n').toStdString();
        // Nothing went wrong on the way: no late or ignored cue, no reconnect.
        EXPECT_EQ(
            log.filter(QRegularExpression(QStringLiteral("late|ignored|reconnect|restart"))).size(), 0);

        const std::vector<float> stereo = device.ReadCaptureStereo(SoundDevice::DefaultDevice);
        std::vector<float> played(stereo.size() / 2);
        bool sameOnBoth = true;
        for (size_t i = 0; i < played.size(); ++i) {
            played[i] = stereo[2 * i];
            sameOnBoth = sameOnBoth && stereo[2 * i] == stereo[2 * i + 1];
        }
        EXPECT_TRUE(sameOnBoth);
        return SoundDevice::Attempt{PlayedAroundEachCue(played, stream, cues, id),
                                    ReadDropouts(dropoutFile)};
    }));
}


// ---------------------------------------------------------------------------
// A sound server that restarts under the relay: a JACK server of the test's
// own (the shared test server is never touched) is killed during a relay and
// started again 5 s later, as after a crash or an update, and the program
// must notice it, say so once, and play again on its own.

constexpr int ServerDownMs = 5000;
constexpr int SoundBackLimitMs = 10000;

// A JACK server with the dummy driver: it plays in real time into nothing.
class OwnJackServer {
public:
    explicit OwnJackServer(QString name) : mName(std::move(name)) {}
    ~OwnJackServer() { Stop(); }
    OwnJackServer(const OwnJackServer&) = delete;
    OwnJackServer& operator=(const OwnJackServer&) = delete;

    const QString& Name() const { return mName; }

    bool Start() {
        mProcess.setStandardOutputFile(QProcess::nullDevice());
        mProcess.setStandardErrorFile(QProcess::nullDevice());
        mProcess.start(QStringLiteral("jackd"),
                       {QStringLiteral("-n"), mName, QStringLiteral("--no-realtime"),
                        QStringLiteral("-d"), QStringLiteral("dummy"), QStringLiteral("-r"),
                        QStringLiteral("44100"), QStringLiteral("-p"), QStringLiteral("1024")});
        if (!mProcess.waitForStarted())
            return false;
        QProcess wait;
        wait.start(QStringLiteral("jack_wait"), {QStringLiteral("-s"), mName, QStringLiteral("-w"),
                                                 QStringLiteral("-t"), QStringLiteral("10")});
        return wait.waitForFinished(15000) && wait.exitCode() == 0 &&
               mProcess.state() == QProcess::Running;
    }
    // A crash: no goodbye to its clients.
    void Kill() {
        if (mProcess.state() == QProcess::NotRunning)
            return;
        mProcess.kill();
        mProcess.waitForFinished();
    }
    void Stop() {
        if (mProcess.state() == QProcess::NotRunning)
            return;
        mProcess.terminate();
        if (!mProcess.waitForFinished(5000))
            Kill();
    }

private:
    QString mName;
    QProcess mProcess;
};

// A JACK client of the test that hears what is played to the system's first
// playback port: it connects itself to every port connected there, and counts
// the periods that carried sound.
class JackListener {
public:
    bool Open(const QString& server) {
        jack_status_t status{};
        const QByteArray name = server.toUtf8();
        mClient = jack_client_open("rz-listener", JackOptions(JackNoStartServer | JackServerName),
                                   &status, name.constData());
        if (!mClient)
            return false;
        mPort = jack_port_register(mClient, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        return mPort && jack_set_process_callback(mClient, &JackListener::Process, this) == 0 &&
               jack_activate(mClient) == 0;
    }
    void Follow() {
        if (!mClient)
            return;
        jack_port_t* system = jack_port_by_name(mClient, "system:playback_1");
        if (!system)
            return;
        const char** players = jack_port_get_all_connections(mClient, system);
        for (const char** p = players; p && *p; ++p)
            jack_connect(mClient, *p, jack_port_name(mPort)); // EEXIST once connected
        jack_free(players);
    }
    // Before the server goes: libjack cannot close a client of a dead server
    // cleanly.
    void Close() {
        if (mClient)
            jack_client_close(mClient);
        mClient = nullptr;
        mPort = nullptr;
    }
    ~JackListener() { Close(); }

    int64_t SoundPeriods() const { return mSoundPeriods.load(std::memory_order_relaxed); }

private:
    static int Process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<JackListener*>(arg);
        const auto* in = static_cast<const float*>(jack_port_get_buffer(self->mPort, frames));
        if (std::any_of(in, in + frames, [](float s) { return s != 0.0f; }))
            self->mSoundPeriods.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }

    jack_client_t* mClient = nullptr;
    jack_port_t* mPort = nullptr;
    std::atomic<int64_t> mSoundPeriods{0};
};

// Waits, serving the event loop, until the listener hears sound; the time it
// took in ms, or -1.
int64_t AwaitSound(JackListener& listener, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    const int64_t before = listener.SoundPeriods();
    const bool heard = QTest::qWaitFor(
        [&] {
            listener.Follow();
            return listener.SoundPeriods() > before;
        },
        timeoutMs);
    return heard ? clock.elapsed() : -1;
}

// The longest event-loop gap (ms) the program reported (DropoutReport.cpp)
// between two wall-clock times.
int64_t LongestGap(const QString& path, int64_t fromMs, int64_t toMs) {
    int64_t longest = 0;
    for (const QByteArray& line : ReadAll(path).split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() == 2 && fields[0].toLongLong() >= fromMs &&
            fields[0].toLongLong() <= toMs)
            longest = std::max<int64_t>(longest, fields[1].toLongLong());
    }
    return longest;
}

struct RestartCase {
    const char* name;
    QByteArray prefs;        // the output chosen in the preferences
    const char* playingLine; // how the log names it when it plays again
    // While the server is down its own devices are not listed: the first
    // try falls back to the default output, which is down too.
    int fallbackLines;
};

class ServerRestart : public ::testing::TestWithParam<RestartCase> {};

TEST_P(ServerRestart, TheOutputIsReopenedAndPlaysAgain) {
    const RestartCase& c = GetParam();
    const QByteArray mp3 = ReadAll(DataDir + QStringLiteral("/stream.mp3"));
    ASSERT_FALSE(mp3.isEmpty());
    // Twelve copies: two minutes of stream, more than the run needs.
    RadioServer radio(mp3.repeated(12));
    ASSERT_TRUE(radio.listen(QHostAddress::LocalHost, 0));

    static int serial = 0;
    OwnJackServer jack(QStringLiteral("rz-restart-%1-%2").arg(QCoreApplication::applicationPid()).arg(++serial));
    ASSERT_TRUE(jack.Start()) << "the test's own JACK server did not come up";

    ProgramRun program;
    const QString gapFile = program.temp.filePath(QStringLiteral("loop-gaps"));
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("JACK_DEFAULT_SERVER"), jack.Name());
    environment.insert(QStringLiteral("JACK_NO_START_SERVER"), QStringLiteral("1"));
    environment.insert(QStringLiteral("RZ_LOOP_GAP_FILE"), gapFile);
    ASSERT_TRUE(program.Start(radio.serverPort(), {.prefs = c.prefs, .environment = environment}));

    JackListener listener;
    ASSERT_TRUE(listener.Open(jack.Name()));
    ASSERT_GE(AwaitSound(listener, 30000), 0) << "no sound before the restart:\n"
                                              << LogMessages(program.logPath).join(u'\n').toStdString();
    QTest::qWait(3000); // relaying as usual
    listener.Close();

    const int64_t killedAt = QDateTime::currentMSecsSinceEpoch();
    jack.Kill();
    QTest::qWait(ServerDownMs);
    const QStringList whileDown = LogMessages(program.logPath);
    EXPECT_EQ(whileDown.count(QStringLiteral("Audio output stopped playing; reopening")), 1)
        << whileDown.join(u'\n').toStdString();

    ASSERT_TRUE(jack.Start()) << "the test's own JACK server did not come back";
    const int64_t returnedAt = QDateTime::currentMSecsSinceEpoch();
    ASSERT_TRUE(listener.Open(jack.Name()));
    const int64_t soundBackMs = AwaitSound(listener, 3 * SoundBackLimitMs);
    EXPECT_GE(soundBackMs, 0) << "no sound after the server came back";
    EXPECT_LE(soundBackMs, SoundBackLimitMs);
    // And it goes on relaying: sound in most of the next 5 s (the stream has
    // its own pauses, and a Station ID ends in 0.7 s of silence).
    const int64_t heard = listener.SoundPeriods();
    QTest::qWait(5000);
    EXPECT_GT(listener.SoundPeriods(), heard + 5 * 44100 / 1024 / 2) << "sound did not go on";
    const int64_t endAt = QDateTime::currentMSecsSinceEpoch();
    listener.Close();
    EXPECT_EQ(program.process.state(), QProcess::Running) << "the program ended by itself";
    program.Terminate();

    const QStringList log = LogMessages(program.logPath);
    EXPECT_TRUE(InOrder(log, {QStringLiteral("^Audio output stopped playing; reopening$"),
                              QStringLiteral("^Audio output playing again: ") + c.playingLine + u'$'}));
    EXPECT_EQ(log.count(QStringLiteral("Audio output stopped playing; reopening")), 1)
        << log.join(u'\n').toStdString();
    EXPECT_EQ(log.filter(QStringLiteral("Audio output playing again")).size(), 1);
    EXPECT_EQ(log.filter(QStringLiteral("Falling back to the default output")).size(),
              c.fallbackLines)
        << log.join(u'\n').toStdString();
    // For the record (a 5 ms timer's ticks, so 5 ms is no gap at all).
    std::cout << "sound back " << soundBackMs << " ms after the server's return; longest "
              << "event-loop gap in the 3 s before the kill "
              << LongestGap(gapFile, killedAt - 3000, killedAt) << " ms, while down "
              << LongestGap(gapFile, killedAt, returnedAt) << " ms, while reopening "
              << LongestGap(gapFile, returnedAt, endAt) << " ms\n";
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, ServerRestart,
    ::testing::Values(RestartCase{"DefaultOutput", {}, "System Default", 0},
                      RestartCase{"JackSystemDeviceByName", "OutputDevice=system\n", "system", 1}),
    [](const ::testing::TestParamInfo<RestartCase>& info) { return std::string(info.param.name); });

// Started with nohup, or as a background job of a script, the program finds
// SIGHUP or SIGINT ignored and keeps it so: the terminal that closes, or a
// Ctrl+C meant for the script, leaves the station on the air. A quit signal
// that was not ignored ends it cleanly, with status 0.
TEST(EndToEnd, QuitSignalsIgnoredAtStartStayIgnored) {
    ASSERT_TRUE(SoundDevice::Available()) << SoundDevice::MissingReason().toStdString();
    const QByteArray mp3 = ReadAll(DataDir + QStringLiteral("/stream.mp3"));
    ASSERT_FALSE(mp3.isEmpty());

    struct Case {
        const char* name;
        std::vector<int> ignored;
        int quit;
    };
    const Case cases[] = {
        {"HUP and INT ignored", {SIGHUP, SIGINT}, SIGTERM},
        {"none ignored", {}, SIGHUP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RadioServer server(mp3);
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        ProgramRun program;
        ASSERT_TRUE(program.Start(server.serverPort(), {.ignored = c.ignored}));
        QProcess& run = program.process;
        // Frames played up to the last sound, as the device captured them.
        const auto soundUpTo = [&] {
            const std::vector<float> stereo =
                program.device.ReadCaptureStereo(SoundDevice::DefaultDevice);
            const auto last =
                std::find_if(stereo.rbegin(), stereo.rend(), [](float s) { return s != 0.0f; });
            return static_cast<int64_t>(stereo.rend() - last) / 2;
        };
        const auto waitForSoundBeyond = [&](int64_t frames) {
            QElapsedTimer waited;
            waited.start();
            while (waited.elapsed() < RelayTimeoutMs && run.state() == QProcess::Running) {
                if (soundUpTo() > frames)
                    return true;
                QTest::qWait(PollMs);
            }
            return false;
        };
        // Taken while it surely runs: once the program has ended, processId()
        // is 0, and a kill of 0 would hit this test's whole process group.
        const auto pid = static_cast<pid_t>(run.processId());
        ASSERT_GT(pid, 0);
        const auto send = [&](int signal) {
            ASSERT_EQ(run.state(), QProcess::Running) << "the program ended early";
            ASSERT_EQ(::kill(pid, signal), 0);
        };
        ASSERT_TRUE(waitForSoundBeyond(0)) << "the stream never went on air";

        for (const int signal : c.ignored) {
            send(signal);
            QTest::qWait(AfterSignalMs);
        }
        EXPECT_EQ(run.state(), QProcess::Running) << "an ignored signal ended the program";
        EXPECT_TRUE(waitForSoundBeyond(soundUpTo() + StreamRate / 2))
            << "the stream stopped playing";
        EXPECT_EQ(server.connections, 1) << "the program reconnected";

        send(c.quit);
        program.AwaitEnd("its quit signal");
        EXPECT_EQ(run.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(run.exitCode(), 0);
    }
}

} // namespace
