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
#include <QFileInfo>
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
#include <chrono>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString DataDir = QStringLiteral(RZ_TEST_DATA_DIR "/e2e");
const QString StationIDName = QStringLiteral("Station ID.wav");
const QString ReturnedLine = QStringLiteral("Returned to ZPT Stream");
// Built beside the program, which runs it to list the outputs.
const QString ListerName = QStringLiteral("QuilmetRovoduzudired-outputs");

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
        // The program runs its output lister from beside itself.
        const QString builtLister =
            QFileInfo(QStringLiteral(RZ_PROGRAM)).dir().filePath(ListerName);
        for (const auto& [from, to] :
             {std::pair{QStringLiteral(RZ_PROGRAM), program},
              std::pair{builtLister, root.filePath(QStringLiteral("app/") + ListerName)}}) {
            if (!QFile::copy(from, to))
                return failed("copying the program and its output lister");
            if (!QFile::setPermissions(to, QFile::permissions(from)))
                return failed("the permissions of the program and its output lister");
        }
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
    ~OwnJackServer() {
        // A killed server leaves its entry in the machine's registry of JACK
        // servers, which holds only eight: started once more under its name,
        // and stopped cleanly, it takes the entry back and frees it.
        if (mKilled)
            Start();
        Stop();
    }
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
        mKilled = false;
        return AwaitClients();
    }
    // A crash: no goodbye to its clients.
    void Kill() {
        if (mProcess.state() == QProcess::NotRunning)
            return;
        mProcess.kill();
        mProcess.waitForFinished();
        mKilled = true;
    }
    void Stop() {
        if (mProcess.state() == QProcess::NotRunning)
            return;
        mProcess.terminate();
        if (!mProcess.waitForFinished(5000))
            Kill();
    }

private:
    // Up once it takes a client. Looked for every 20 ms: what a test times
    // from the server's start must start with it, not up to a second later,
    // as after jack_wait, which looks once a second.
    bool AwaitClients() {
        constexpr int UpLimitMs = 10000;
        constexpr int LookEveryMs = 20;
        const QByteArray name = mName.toUtf8();
        // Each try before the server is up would print libjack's complaints.
        jack_set_error_function([](const char*) {});
        bool up = false;
        QElapsedTimer waited;
        waited.start();
        while (!up && waited.elapsed() < UpLimitMs && mProcess.state() == QProcess::Running &&
               !mProcess.waitForFinished(LookEveryMs)) {
            jack_status_t status{};
            if (jack_client_t* probe =
                    jack_client_open("rz-up", JackOptions(JackNoStartServer | JackServerName),
                                     &status, name.constData())) {
                jack_client_close(probe);
                up = true;
            }
        }
        jack_set_error_function(nullptr); // libjack's own again
        return up;
    }

    QString mName;
    QProcess mProcess;
    bool mKilled = false;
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

// A name for a JACK server of the test's own, which no other test process
// uses.
QString OwnServerName(const QString& what) {
    static int serial = 0;
    return QStringLiteral("rz-%1-%2-%3")
        .arg(what)
        .arg(QCoreApplication::applicationPid())
        .arg(++serial);
}

// The program's environment beside a JACK server of the test's own: every
// JACK client it opens (PortAudio's, ALSA's JACK plugin's) goes to `server`,
// none starts a server by itself, and its event-loop gaps are written to
// `gapFile` (DropoutReport.cpp).
QProcessEnvironment OwnServerEnvironment(const QString& server, const QString& gapFile) {
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("JACK_DEFAULT_SERVER"), server);
    environment.insert(QStringLiteral("JACK_NO_START_SERVER"), QStringLiteral("1"));
    environment.insert(QStringLiteral("RZ_LOOP_GAP_FILE"), gapFile);
    return environment;
}

// The relay goes on: sound in most of the next 5 s (a stream may have pauses
// of its own, and a Station ID ends in 0.7 s of silence).
::testing::AssertionResult SoundGoesOn(const JackListener& listener) {
    constexpr int WatchSeconds = 5;
    constexpr int64_t PeriodsPerSecond = 44100 / 1024;
    const int64_t before = listener.SoundPeriods();
    QTest::qWait(WatchSeconds * 1000);
    const int64_t heard = listener.SoundPeriods() - before;
    if (heard > WatchSeconds * PeriodsPerSecond / 2)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "sound did not go on: " << heard << " periods of "
                                         << WatchSeconds * PeriodsPerSecond << " had sound";
}

// The program relays to `server` as usual: sound there within 30 s of its
// start, and 3 s of relaying on.
::testing::AssertionResult RelaysTo(const ProgramRun& program, const QString& server) {
    JackListener listener;
    if (!listener.Open(server))
        return ::testing::AssertionFailure() << "cannot listen on " << server.toStdString();
    if (AwaitSound(listener, 30000) < 0)
        return ::testing::AssertionFailure()
               << "no sound on " << server.toStdString() << ":\n"
               << LogMessages(program.logPath).join(u'\n').toStdString();
    QTest::qWait(3000);
    return ::testing::AssertionSuccess();
}

struct SoundBack {
    int64_t afterMs = -1; // since the server's start; -1: none came
    int64_t at = 0;       // wall-clock ms
    int64_t endAt = 0;    // when the listening ended, wall-clock ms
};

// Sound on `server`, which started at `startedAt` (wall-clock ms), within
// `limitMs`, and the relay goes on; a late sound is waited for a while longer,
// so that the failure says how late. The program must still run, and is then
// ended by SIGTERM.
SoundBack ListenAfterStart(ProgramRun& program, const QString& server, int64_t startedAt,
                           int limitMs) {
    constexpr int LateMs = 20000;
    SoundBack back;
    JackListener listener;
    if (!listener.Open(server)) {
        ADD_FAILURE() << "cannot listen on " << server.toStdString();
    } else if (AwaitSound(listener, limitMs + LateMs) < 0) {
        ADD_FAILURE() << "no sound within " << limitMs + LateMs << " ms of the server's start:\n"
                      << LogMessages(program.logPath).join(u'\n').toStdString();
    } else {
        back.at = QDateTime::currentMSecsSinceEpoch();
        back.afterMs = back.at - startedAt;
        EXPECT_LE(back.afterMs, limitMs) << "sound came late after the server's start";
        EXPECT_TRUE(SoundGoesOn(listener));
    }
    back.endAt = QDateTime::currentMSecsSinceEpoch();
    listener.Close();
    EXPECT_EQ(program.process.state(), QProcess::Running) << "the program ended by itself";
    program.Terminate();
    return back;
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

    OwnJackServer jack(OwnServerName(QStringLiteral("restart")));
    ASSERT_TRUE(jack.Start()) << "the test's own JACK server did not come up";

    ProgramRun program;
    const QString gapFile = program.temp.filePath(QStringLiteral("loop-gaps"));
    ASSERT_TRUE(program.Start(
        radio.serverPort(),
        {.prefs = c.prefs, .environment = OwnServerEnvironment(jack.Name(), gapFile)}));

    ASSERT_TRUE(RelaysTo(program, jack.Name()));

    const int64_t killedAt = QDateTime::currentMSecsSinceEpoch();
    jack.Kill();
    QTest::qWait(ServerDownMs);
    const QStringList whileDown = LogMessages(program.logPath);
    EXPECT_EQ(whileDown.count(QStringLiteral("Audio output stopped playing; reopening")), 1)
        << whileDown.join(u'\n').toStdString();

    ASSERT_TRUE(jack.Start()) << "the test's own JACK server did not come back";
    const int64_t returnedAt = QDateTime::currentMSecsSinceEpoch();
    const SoundBack back = ListenAfterStart(program, jack.Name(), returnedAt, SoundBackLimitMs);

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
    std::cout << "sound back " << back.afterMs << " ms after the server's return; longest "
              << "event-loop gap in the 3 s before the kill "
              << LongestGap(gapFile, killedAt - 3000, killedAt) << " ms, while down "
              << LongestGap(gapFile, killedAt, returnedAt) << " ms, while reopening "
              << LongestGap(gapFile, returnedAt, back.endAt) << " ms\n";
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, ServerRestart,
    ::testing::Values(RestartCase{"DefaultOutput", {}, "System Default", 0},
                      RestartCase{"JackSystemDeviceByName", "OutputDevice=system\n", "system", 1}),
    [](const ::testing::TestParamInfo<RestartCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// An output that comes back by itself. The station's sound server may start
// after the program, or come back after a crash, with nobody at the desk: a
// program that found no output at all plays as soon as there is one, and a
// fallback to the default output lasts only while the chosen output is
// missing.

constexpr int LateServerMs = 10000;
constexpr int SoundAfterLateServerLimitMs = 20000;
constexpr int ChosenGoneMs = 10000;
constexpr int ChosenBackLimitMs = 30000;
// In a stream that never pauses, more silence than this is a gap on air.
constexpr int64_t GapLimitFrames = StreamRate / 10;
// The one gap on air that a move back to the chosen output may leave.
constexpr int64_t MoveGapLimitMs = 1000;
constexpr int StereoChannels = 2;
const QString NotOpenLine = QStringLiteral("Audio output not open; trying again every 5 seconds");

// Sound everywhere (AppEndToEndFixtures.cpp), `copies` times over: any
// silence in what was played of it is a gap.
QByteArray SteadyStream(int copies) {
    return ReadAll(DataDir + QStringLiteral("/steady.mp3")).repeated(copies);
}

// Frames of `channels` interleaved samples; a silent frame is exact zeros,
// which is what a device plays when it is given nothing.
bool SilentFrame(const std::vector<float>& samples, int channels, int64_t frame) {
    const auto first = samples.begin() + frame * channels;
    return std::all_of(first, first + channels, [](float s) { return s == 0.0f; });
}

int64_t FrameCount(const std::vector<float>& samples, int channels) {
    return static_cast<int64_t>(samples.size()) / channels;
}

// The first frame with sound from `from` on; -1 when there is none.
int64_t FirstSound(const std::vector<float>& samples, int channels, int64_t from) {
    for (int64_t frame = std::max<int64_t>(from, 0); frame < FrameCount(samples, channels); ++frame)
        if (!SilentFrame(samples, channels, frame))
            return frame;
    return -1;
}

// The last frame with sound, from `from` on; -1 when there is none.
int64_t LastSound(const std::vector<float>& samples, int channels, int64_t from = 0) {
    for (int64_t frame = FrameCount(samples, channels) - 1; frame >= from; --frame)
        if (!SilentFrame(samples, channels, frame))
            return frame;
    return -1;
}

struct Silence {
    int64_t at = 0;
    int64_t frames = 0;
};

// The longest run of silent frames within [from, to).
Silence LongestSilence(const std::vector<float>& samples, int channels, int64_t from, int64_t to) {
    Silence longest;
    int64_t runStart = -1;
    to = std::min(to, FrameCount(samples, channels));
    for (int64_t frame = std::max<int64_t>(from, 0); frame <= to; ++frame) {
        if (frame < to && SilentFrame(samples, channels, frame)) {
            if (runStart < 0)
                runStart = frame;
        } else if (runStart >= 0) {
            if (frame - runStart > longest.frames)
                longest = {runStart, frame - runStart};
            runStart = -1;
        }
    }
    return longest;
}

// A sound output of the test's own that plays in real time without any sound
// server, for a default output that must not share the fate of the JACK
// server: the default device of an ALSA configuration of its own is a file
// device over ALSA's null device, which takes anything at once, and its file
// is a FIFO that a thread here empties at the play rate, 44100 stereo float
// frames a second. The FIFO's buffer (64 KiB, about 0.19 s) stands for a
// sound card's: once it is full the writer blocks, so the program is paced as
// by the card's clock. Whatever the program has not delivered when a read is
// due is heard as silence, as a card that runs dry plays silence; what was
// read, and that silence, make the capture.
class PacedFifoOutput {
public:
    static constexpr int64_t BytesPerFrame = StereoChannels * 4;

    PacedFifoOutput() = default;
    ~PacedFifoOutput() { Close(); }
    PacedFifoOutput(const PacedFifoOutput&) = delete;
    PacedFifoOutput& operator=(const PacedFifoOutput&) = delete;

    ::testing::AssertionResult Open() {
        const auto failed = [](const char* what) {
            return ::testing::AssertionFailure() << "the paced output: " << what;
        };
        // Below the sound device's folder, which its stop removes should this
        // process crash.
        if (!SoundDevice::Available())
            return failed(SoundDevice::MissingReason().toUtf8().constData());
        mDir = std::make_unique<QTemporaryDir>(SoundDevice::Process().Folder() +
                                               QStringLiteral("/fallback.XXXXXX"));
        if (!mDir->isValid())
            return failed("no folder");
        const QString fifo = mDir->filePath(QStringLiteral("output"));
        if (fifo.contains(u'"') || fifo.contains(u'\\'))
            return failed("the folder's name cannot be quoted in an ALSA configuration");
        if (::mkfifo(QFile::encodeName(fifo).constData(), 0600) != 0)
            return failed("mkfifo");
        // Read and write: the writer's open never waits for a reader, and a
        // write never finds the reader gone (SIGPIPE would end the program).
        mFd = ::open(QFile::encodeName(fifo).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (mFd < 0)
            return failed("opening the FIFO");
        QFile config(AlsaConfigPath());
        const QByteArray text = QStringLiteral("pcm.!default {\n"
                                               "    type file\n"
                                               "    file \"%1\"\n"
                                               "    format \"raw\"\n"
                                               "    slave.pcm { type null }\n"
                                               "}\n")
                                    .arg(fifo)
                                    .toUtf8();
        if (!config.open(QIODevice::WriteOnly) || config.write(text) != text.size())
            return failed("writing the ALSA configuration");
        mReader = std::thread([this] { Read(); });
        return ::testing::AssertionSuccess();
    }

    QString AlsaConfigPath() const { return mDir->filePath(QStringLiteral("asound.conf")); }

    // Everything heard so far: interleaved stereo frames.
    std::vector<float> Capture() const {
        std::lock_guard lock(mMutex);
        return mCapture;
    }
    int64_t Frames() const {
        std::lock_guard lock(mMutex);
        return FrameCount(mCapture, StereoChannels);
    }
    // The last frame with sound so far; -1 while there was none.
    int64_t LastSoundFrame() const { return mLastSound.load(std::memory_order_relaxed); }
    // The wall-clock time (ms) at which `frame` was heard.
    int64_t HeardAt(int64_t frame) const {
        std::lock_guard lock(mMutex);
        const auto tick = TickOf(frame);
        return tick == mTicks.end() ? -1 : tick->ms;
    }
    // The bytes a second the writer delivered while frames `from` to `to`
    // were heard; real time is 44100 * BytesPerFrame.
    int64_t Pace(int64_t from, int64_t to) const {
        std::lock_guard lock(mMutex);
        const auto first = TickOf(from);
        const auto last = TickOf(to);
        if (first == mTicks.end() || last == mTicks.end() || last->ms <= first->ms)
            return -1;
        return (last->delivered - first->delivered) * 1000 / (last->ms - first->ms);
    }

    void Close() {
        if (mReader.joinable()) {
            mStop.store(true);
            mReader.join();
        }
        if (mFd >= 0)
            ::close(mFd);
        mFd = -1;
    }

private:
    struct Tick {
        int64_t ms;        // wall clock
        int64_t frames;    // heard so far
        int64_t delivered; // bytes the writer delivered so far
    };

    // The first tick that had heard `frame`.
    std::vector<Tick>::const_iterator TickOf(int64_t frame) const {
        return std::find_if(mTicks.begin(), mTicks.end(),
                            [frame](const Tick& t) { return t.frames > frame; });
    }

    void Read() {
        using Clock = std::chrono::steady_clock;
        constexpr auto ReadEvery = std::chrono::milliseconds(5);
        // A reader held up itself (a busy machine) stops the card's clock for
        // the rest of the delay rather than blame the writer for it.
        constexpr auto LongestStep = std::chrono::milliseconds(50);
        auto last = Clock::now();
        double owed = 0;    // frames due, not yet heard
        QByteArray partial; // the start of a frame, read ahead
        QByteArray buffer;
        int64_t delivered = 0;
        while (!mStop.load()) {
            std::this_thread::sleep_for(ReadEvery);
            const auto now = Clock::now();
            const auto step = std::min<Clock::duration>(now - last, LongestStep);
            owed += std::chrono::duration<double>(step).count() * StreamRate;
            last = now;
            const auto due = static_cast<int64_t>(owed);
            owed -= static_cast<double>(due);

            buffer = partial;
            const qsizetype want = due * BytesPerFrame;
            while (buffer.size() < want) {
                char chunk[16384];
                const ssize_t n = ::read(
                    mFd, chunk,
                    std::min<size_t>(sizeof chunk, static_cast<size_t>(want - buffer.size())));
                if (n <= 0)
                    break; // EAGAIN: nothing more delivered yet
                buffer.append(chunk, n);
                delivered += n;
            }
            const int64_t whole = buffer.size() / BytesPerFrame;
            partial = buffer.mid(whole * BytesPerFrame);

            std::lock_guard lock(mMutex);
            const int64_t at = FrameCount(mCapture, StereoChannels);
            mCapture.resize(static_cast<size_t>((at + due) * StereoChannels), 0.0f);
            std::memcpy(mCapture.data() + at * StereoChannels, buffer.constData(),
                        static_cast<size_t>(whole * BytesPerFrame));
            if (const int64_t sound = LastSound(mCapture, StereoChannels, at); sound >= 0)
                mLastSound.store(sound, std::memory_order_relaxed);
            mTicks.push_back({QDateTime::currentMSecsSinceEpoch(), at + due, delivered});
        }
    }

    std::unique_ptr<QTemporaryDir> mDir;
    int mFd = -1;
    std::thread mReader;
    std::atomic<bool> mStop{false};
    std::atomic<int64_t> mLastSound{-1};
    mutable std::mutex mMutex;
    std::vector<float> mCapture;
    std::vector<Tick> mTicks;
};

// Started while its sound server is not up yet (its default output is ALSA's
// JACK plugin on the test's own server, which starts 10 s later), the program
// says once that it has no output, keeps trying, and plays within 20 s of the
// server's start.
TEST(EndToEnd, PlaysOnceTheSoundServerStartsAfterIt) {
    const QByteArray steady = SteadyStream(3);
    ASSERT_FALSE(steady.isEmpty());
    RadioServer radio(steady);
    ASSERT_TRUE(radio.listen(QHostAddress::LocalHost, 0));
    OwnJackServer jack(OwnServerName(QStringLiteral("late")));

    ProgramRun program;
    const QString gapFile = program.temp.filePath(QStringLiteral("loop-gaps"));
    ASSERT_TRUE(program.Start(radio.serverPort(),
                              {.environment = OwnServerEnvironment(jack.Name(), gapFile)}));
    const int64_t startedAt = QDateTime::currentMSecsSinceEpoch();
    QTest::qWait(LateServerMs);
    const QStringList withoutServer = LogMessages(program.logPath);
    EXPECT_EQ(withoutServer.count(NotOpenLine), 1) << withoutServer.join(u'\n').toStdString();
    ASSERT_EQ(program.process.state(), QProcess::Running) << "the program ended without an output";

    ASSERT_TRUE(jack.Start()) << "the test's own JACK server did not come up";
    const int64_t serverAt = QDateTime::currentMSecsSinceEpoch();
    const SoundBack sound =
        ListenAfterStart(program, jack.Name(), serverAt, SoundAfterLateServerLimitMs);

    const QStringList log = LogMessages(program.logPath);
    const QString playingLine = QStringLiteral("Audio output playing again: System Default");
    EXPECT_TRUE(InOrder(log, {QStringLiteral("^Audio output error -?\\d+: .+$"),
                              u'^' + QRegularExpression::escape(NotOpenLine) + u'$',
                              u'^' + playingLine + u'$'}));
    EXPECT_EQ(log.count(NotOpenLine), 1) << log.join(u'\n').toStdString();
    EXPECT_EQ(log.filter(QStringLiteral("Audio output playing again")).size(), 1)
        << log.join(u'\n').toStdString();
    // For the record (a 5 ms timer's ticks, so 5 ms is no gap at all).
    std::cout << "sound " << sound.afterMs << " ms after the server's start; longest "
              << "event-loop gap without an output " << LongestGap(gapFile, startedAt, serverAt)
              << " ms, after the server's start " << LongestGap(gapFile, serverAt, sound.endAt)
              << " ms\n";
}

// The chosen output is the JACK server's "system"; the default output is the
// paced device above, which the server's crash leaves alone. The program
// falls back to it while the server is gone, and moves back to the chosen
// output within 30 s of its return, with one short gap on air. Its watch for
// the chosen output leaves the fallback undisturbed: no gap in what the
// fallback played from its first sound to the move.
TEST(EndToEnd, FallbackPlaysWithoutAGapUntilTheChosenOutputReturns) {
    const QByteArray steady = SteadyStream(3);
    ASSERT_FALSE(steady.isEmpty());
    ASSERT_TRUE(MP3Decoder::IsAvailable());
    const std::vector<float> stream = Decode(steady);
    ASSERT_LT(LongestSilence(stream, 1, FirstSound(stream, 1, 0), LastSound(stream, 1)).frames,
              GapLimitFrames / 2)
        << "the fixture pauses: a gap could not be told from it";
    RadioServer radio(steady);
    ASSERT_TRUE(radio.listen(QHostAddress::LocalHost, 0));
    OwnJackServer jack(OwnServerName(QStringLiteral("fallback")));
    ASSERT_TRUE(jack.Start()) << "the test's own JACK server did not come up";

    // Before the program, so that it outlives it: a program writing to a FIFO
    // that nobody reads would block for good.
    PacedFifoOutput fallback;
    ASSERT_TRUE(fallback.Open());
    ProgramRun program;
    const QString gapFile = program.temp.filePath(QStringLiteral("loop-gaps"));
    QProcessEnvironment environment = OwnServerEnvironment(jack.Name(), gapFile);
    environment.insert(QStringLiteral("ALSA_CONFIG_PATH"), fallback.AlsaConfigPath());
    ASSERT_TRUE(program.Start(radio.serverPort(),
                              {.prefs = "OutputDevice=system\n", .environment = environment}));

    ASSERT_TRUE(RelaysTo(program, jack.Name()));
    EXPECT_LT(fallback.LastSoundFrame(), 0) << "the default output played beside the chosen one";

    const int64_t killedFrame = fallback.Frames();
    const int64_t killedAt = QDateTime::currentMSecsSinceEpoch();
    jack.Kill();
    const bool fellBack =
        QTest::qWaitFor([&] { return fallback.LastSoundFrame() >= killedFrame; }, ChosenGoneMs);
    ASSERT_TRUE(fellBack) << "nothing played on the default output while the chosen one was gone:\n"
                          << LogMessages(program.logPath).join(u'\n').toStdString();
    QTest::qWait(static_cast<int>(
        std::max<int64_t>(0, killedAt + ChosenGoneMs - QDateTime::currentMSecsSinceEpoch())));

    ASSERT_TRUE(jack.Start()) << "the test's own JACK server did not come back";
    const int64_t returnedAt = QDateTime::currentMSecsSinceEpoch();
    const SoundBack back = ListenAfterStart(program, jack.Name(), returnedAt, ChosenBackLimitMs);

    const std::vector<float> played = fallback.Capture();
    const int64_t first = FirstSound(played, StereoChannels, killedFrame);
    const int64_t last = LastSound(played, StereoChannels);
    ASSERT_GE(first, 0);
    const int64_t firstAt = fallback.HeardAt(first);
    const int64_t lastAt = fallback.HeardAt(last);
    const Silence gap = LongestSilence(played, StereoChannels, first, last + 1);
    EXPECT_LE(gap.frames, GapLimitFrames)
        << "a gap of " << gap.frames * 1000 / StreamRate << " ms in what the default output "
        << "played, " << (fallback.HeardAt(gap.at) - firstAt) << " ms after its first sound";
    if (back.afterMs >= 0) {
        EXPECT_LE(back.at - lastAt, MoveGapLimitMs) << "the move back left a long gap on air";
        EXPECT_LE(lastAt, back.at + MoveGapLimitMs)
            << "the default output played on after the move back";
    }

    const QStringList log = LogMessages(program.logPath);
    const QString backLine = QStringLiteral("Chosen output is back: system");
    EXPECT_TRUE(InOrder(log, {QStringLiteral("^Audio output stopped playing; reopening$"),
                              QStringLiteral("^Falling back to the default output$"),
                              u'^' + backLine + u'$'}));
    for (const QString& once : {QStringLiteral("Audio output stopped playing; reopening"),
                                QStringLiteral("Falling back to the default output"), backLine})
        EXPECT_EQ(log.count(once), 1) << once.toStdString() << " in:\n"
                                      << log.join(u'\n').toStdString();
    // For the record (a 5 ms timer's ticks, so 5 ms is no gap at all).
    std::cout << "default output: first sound " << firstAt - killedAt << " ms after the kill, "
              << "played " << (lastAt - firstAt) << " ms at " << fallback.Pace(first, last)
              << " bytes/s (real time: " << StreamRate * PacedFifoOutput::BytesPerFrame
              << "), longest silence " << gap.frames * 1000 / StreamRate << " ms; chosen output "
              << "back " << back.afterMs << " ms after the server's return, "
              << (back.afterMs >= 0 ? back.at - lastAt : -1)
              << " ms after the default output's last sound; "
              << "longest event-loop gap on the default output "
              << LongestGap(gapFile, firstAt, lastAt) << " ms, after the move "
              << LongestGap(gapFile, lastAt, back.endAt) << " ms\n";
}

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
