// What a JACK server that dies under the engine does to its event loop. Run
// by bench/measure_server_kill.sh, one scenario a run:
//
//     build/bench/EngineServerKill <scenario> <output> [--stream FILE]
//                                  [--down-ms N] [--where]
//
// scenario, the moment the server is killed (SIGKILL, as in a crash):
//   relay      none: 10 s of plain relay, the baseline
//   prebuffer  the output open, less than the 2.5 s pre-buffer taken in
//   rebuffer   it played, then the stream stalled and the look-ahead ran out
//   playing    after 3 s of playing
//   pick       after 3 s of playing; 1 s later the output menu's pick of the
//              same output (OpenOutput with the row's index and name)
//   quit       after 3 s of playing; Stop() and the engine's destruction
//              follow at once, each timed
// output: default (ALSA's "default", here ALSA's JACK plugin) or system
// (the JACK server's own device through PortAudio's JACK host API).
//
// The program starts a JACK server of its own (dummy driver, no real-time
// scheduling) and points every JACK client of the process at it, writes an
// ALSA configuration whose default device is ALSA's JACK plugin on that
// server, and serves the stream file (a CBR MP3) on 127.0.0.1 in real time
// from a thread of its own. The engine runs with its own 20 ms pump on this
// process's event loop, as the program runs it; beside it a 5 ms timer on the
// same loop records every interval between its ticks (5 ms is no gap). After
// a kill the server is started again --down-ms later (3000), and the run ends
// 2 s after the engine says "Audio output playing again", or 30 s after the
// server's return without it. The server is started, killed, reaped and
// stopped on a thread of its own, so that none of that is the loop's wait.
//
// It prints the longest interval from 1 s before the kill to the end (for the
// relay, over its 10 s), where it fell, every interval over 50 ms, the
// engine's log with times from the kill, and one "result" line for the
// script. For each interval over 50 ms it also tells, from the kernel's
// accounts of the loop's thread (LoopStallSampler), how long the thread ran,
// waited for a CPU or was blocked, and the kernel function and system call
// it was seen in while held: a loop that waited in a call is told apart from
// one that a loaded machine did not run. With --where, the loop's stack is
// sampled whenever it is held past 30 ms, and the stacks of each such
// interval are printed with file and line (see LoopStallSampler.h: such a
// run is for the where, not the figures).

#include "EngineProbe.h"
#include "LoopStallSampler.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int ProbePeriodMs = 5;
constexpr int DriverPeriodMs = 10;
constexpr double GoalMs = 50.0;
constexpr double WindowBeforeKillMs = 1000.0;
constexpr double RelayMs = 10000.0;
constexpr double PlayBeforeKillMs = 3000.0;
constexpr double PickAfterKillMs = 1000.0;
constexpr double ResumeAfterKillMs = 1000.0;
constexpr double AfterSoundBackMs = 2000.0;
constexpr double AfterQuitMs = 3000.0;
constexpr double SoundBackWithinMs = 30000.0;
constexpr double SamplerHeldMs = 30.0;
constexpr int64_t StreamByteRate = 128000 / 8;
constexpr int64_t BurstBytes = 3 * StreamByteRate;
constexpr int JackWaitSeconds = 10;

// ---------------------------------------------------------------------------
// The JACK server of the run

// Starts, kills and stops one JACK server on a thread of its own. Its children
// are started from that thread with the parent-death signal set: should this
// program die, the server dies with it rather than run on unseen.
class JackServer {
public:
    JackServer(QString name, QString logPath)
        : mName(std::move(name)), mLogPath(QFile::encodeName(std::move(logPath))),
          mJackd(QFile::encodeName(QStandardPaths::findExecutable(QStringLiteral("jackd")))),
          mJackWait(
              QFile::encodeName(QStandardPaths::findExecutable(QStringLiteral("jack_wait")))) {
        mKeeper = std::thread([this] { Keep(); });
    }
    ~JackServer() {
        Stop();
        {
            std::lock_guard lock(mMutex);
            mQuit = true;
        }
        mWake.notify_all();
        mKeeper.join();
    }
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    bool Found() const { return !mJackd.isEmpty() && !mJackWait.isEmpty(); }

    // Up and answering (jack_wait), or false; waits.
    bool Start() {
        std::promise<bool> up;
        std::future<bool> result = up.get_future();
        Post([this, &up] { up.set_value(StartHere()); });
        return result.get();
    }
    // Starts it on its thread; `done` is told on the event loop.
    void StartLater(std::function<void(bool)> done) {
        Post([this, done = std::move(done)] {
            const bool up = StartHere();
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [done, up] { done(up); }, Qt::QueuedConnection);
        });
    }
    // A crash: no goodbye to its clients. The signal goes out at once; the
    // server is reaped on its thread.
    void Kill() {
        const pid_t pid = mPid.exchange(0);
        if (pid <= 0) {
            return;
        }
        mKilled.store(true);
        ::kill(pid, SIGKILL);
        Post([pid] { waitpid(pid, nullptr, 0); });
    }
    // A clean end, which takes the server out of JACK's registry of servers:
    // a killed one leaves its entry there, and the registry holds only eight,
    // for every user of the machine. A server still down since its kill is
    // started again under its name first, which takes over that entry.
    // Waits.
    void Stop() {
        std::promise<void> stopped;
        std::future<void> result = stopped.get_future();
        Post([this, &stopped] {
            StopHere();
            stopped.set_value();
        });
        result.wait();
    }

private:
    void Post(std::function<void()> task) {
        {
            std::lock_guard lock(mMutex);
            mTasks.push_back(std::move(task));
        }
        mWake.notify_all();
    }

    void Keep() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mMutex);
                mWake.wait(lock, [this] { return mQuit || !mTasks.empty(); });
                if (mTasks.empty()) {
                    return;
                }
                task = std::move(mTasks.front());
                mTasks.pop_front();
            }
            task();
        }
    }

    // vfork: the child shares this process's memory until it execs, so no
    // page table is copied under the event loop's feet.
    pid_t Spawn(const std::vector<QByteArray>& args, int outFd) const {
        std::vector<char*> argv;
        for (const QByteArray& arg : args) {
            argv.push_back(const_cast<char*>(arg.constData()));
        }
        argv.push_back(nullptr);
        char* const* const argValues = argv.data();
        const pid_t pid = vfork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (outFd >= 0) {
                dup2(outFd, STDOUT_FILENO);
                dup2(outFd, STDERR_FILENO);
            }
            execv(argValues[0], argValues);
            _exit(127);
        }
        return pid;
    }

    bool StartHere() {
        if (mPid.load() > 0) {
            return true;
        }
        const QByteArray name = mName.toUtf8();
        const int log = open(mLogPath.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        const pid_t server = Spawn(
            {mJackd, "-n", name, "--no-realtime", "-d", "dummy", "-r", "44100", "-p", "1024"}, log);
        const pid_t waiter =
            server > 0
                ? Spawn({mJackWait, "-s", name, "-w", "-t", QByteArray::number(JackWaitSeconds)},
                        log)
                : -1;
        if (log >= 0) {
            close(log);
        }
        int status = 0;
        const bool answered = waiter > 0 && waitpid(waiter, &status, 0) == waiter &&
                              WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (server > 0 && answered && waitpid(server, nullptr, WNOHANG) == 0) {
            mPid.store(server);
            mKilled.store(false);
            return true;
        }
        if (server > 0) {
            ::kill(server, SIGKILL);
            waitpid(server, nullptr, 0);
        }
        return false;
    }

    void StopHere() {
        if (mPid.load() <= 0 && mKilled.load()) {
            StartHere();
        }
        const pid_t pid = mPid.exchange(0);
        if (pid <= 0) {
            return;
        }
        ::kill(pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

    const QString mName;
    const QByteArray mLogPath;
    const QByteArray mJackd;
    const QByteArray mJackWait;
    std::atomic<pid_t> mPid{0};
    std::atomic<bool> mKilled{false}; // down since a kill: its registry entry is left
    std::mutex mMutex;
    std::condition_variable mWake;
    std::deque<std::function<void()>> mTasks;
    bool mQuit = false;
    std::thread mKeeper;
};

// ---------------------------------------------------------------------------
// The stream

// An MP3 stream on 127.0.0.1 sent as a station sends it, from a thread of its
// own so that none of its work lands on the measured loop: each connection
// gets `burst` bytes at once, then the file over and over in real time. A
// stall holds the stream back (the connection stays open) and the real-time
// clock with it: on its end the stream goes on at real time, with no burst.
class PacedStream {
public:
    PacedStream(QByteArray mp3, int64_t byteRate, int64_t burst)
        : mMp3(std::move(mp3)), mByteRate(byteRate), mBurst(burst) {}
    ~PacedStream() {
        mQuit.store(true);
        if (mThread.joinable()) {
            mThread.join();
        }
        if (mListen >= 0) {
            close(mListen);
        }
    }
    PacedStream(const PacedStream&) = delete;
    PacedStream& operator=(const PacedStream&) = delete;

    bool Listen() {
        if (mMp3.isEmpty()) {
            return false;
        }
        mListen = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (mListen < 0 || bind(mListen, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(mListen, 8) != 0 ||
            getsockname(mListen, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return false;
        }
        mPort = ntohs(address.sin_port);
        mThread = std::thread([this] { Run(); });
        return true;
    }
    QString Url() const { return QStringLiteral("http://127.0.0.1:%1/listen").arg(mPort); }
    void Stall(bool stalled) { mStalled.store(stalled); }
    int Connections() const { return mConnections.load(); }

private:
    void Run() {
        constexpr int PaceMs = 10;
        int client = -1;
        QByteArray pending;
        int64_t queued = 0;   // body bytes taken from the file for this connection
        qsizetype offset = 0; // where the file goes on
        double flowedMs = 0;  // time the stream flowed on this connection
        auto last = std::chrono::steady_clock::now();
        while (!mQuit.load()) {
            pollfd fds[2] = {{mListen, POLLIN, 0},
                             {client, short(pending.isEmpty() ? POLLIN : POLLIN | POLLOUT), 0}};
            poll(fds, client >= 0 ? 2 : 1, PaceMs);
            if (fds[0].revents & POLLIN) {
                const int fd = accept4(mListen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd >= 0) {
                    if (client >= 0) {
                        close(client);
                    }
                    client = fd;
                    ++mConnections;
                    pending =
                        "ICY 200 OK\r\nicy-name: Measurement\r\ncontent-type: audio/mpeg\r\n\r\n";
                    queued = 0;
                    flowedMs = 0;
                }
            }
            const auto now = std::chrono::steady_clock::now();
            if (!mStalled.load()) {
                flowedMs += std::chrono::duration<double, std::milli>(now - last).count();
            }
            last = now;
            if (client < 0) {
                continue;
            }
            char request[4096];
            ssize_t got = 0;
            while ((got = recv(client, request, sizeof request, MSG_DONTWAIT)) > 0) {
            }
            if (got == 0) {
                close(client); // the engine hung up
                client = -1;
                continue;
            }
            const int64_t due = mBurst + int64_t(flowedMs * double(mByteRate) / 1000.0);
            while (queued < due) {
                const qsizetype take =
                    qsizetype(std::min<int64_t>(due - queued, mMp3.size() - offset));
                pending.append(mMp3.constData() + offset, take);
                offset = (offset + take) % mMp3.size();
                queued += take;
            }
            if (pending.isEmpty()) {
                continue;
            }
            const ssize_t sent = send(client, pending.constData(), size_t(pending.size()),
                                      MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                pending.remove(0, qsizetype(sent));
            } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                close(client);
                client = -1;
            }
        }
        if (client >= 0) {
            close(client);
        }
    }

    const QByteArray mMp3;
    const int64_t mByteRate;
    const int64_t mBurst;
    int mListen = -1;
    quint16 mPort = 0;
    std::atomic<bool> mStalled{false};
    std::atomic<bool> mQuit{false};
    std::atomic<int> mConnections{0};
    std::thread mThread;
};

// ---------------------------------------------------------------------------
// The measurement

// Every interval between two ticks of the probe timer, by the time it ended.
struct Interval {
    double endMs;
    double lengthMs;
};

struct Longest {
    double lengthMs = 0;
    double endMs = 0;
};

// The longest interval that overlaps [fromMs, toMs].
Longest LongestIn(const std::vector<Interval>& intervals, double fromMs, double toMs) {
    Longest longest;
    for (const Interval& i : intervals) {
        if (i.endMs > fromMs && i.endMs - i.lengthMs < toMs && i.lengthMs > longest.lengthMs) {
            longest = {i.lengthMs, i.endMs};
        }
    }
    return longest;
}

enum class Scenario { Relay, Prebuffer, Rebuffer, Playing, Pick, Quit };

std::optional<Scenario> ScenarioNamed(const QString& name) {
    const std::pair<const char*, Scenario> names[] = {
        {"relay", Scenario::Relay},       {"prebuffer", Scenario::Prebuffer},
        {"rebuffer", Scenario::Rebuffer}, {"playing", Scenario::Playing},
        {"pick", Scenario::Pick},         {"quit", Scenario::Quit}};
    for (const auto& [text, scenario] : names) {
        if (name == QLatin1String(text)) {
            return scenario;
        }
    }
    return std::nullopt;
}

// The run's timeline, in ms of the run's clock; -1 = did not happen.
struct Timeline {
    double startReturned = -1;
    double playingSince = -1;
    double stalledAt = -1;
    double ranOutAt = -1;
    double killedAt = -1;
    double resumedAt = -1;
    double pickedAt = -1;
    double pickToldAt = -1;
    bool pickOpened = false;
    double serverBackAt = -1;
    double soundBackAt = -1;
    double stopMs = -1;
    double destroyMs = -1;
    double endAt = -1;
};

struct LogLine {
    double atMs;
    QString text;
};

void Usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s relay|prebuffer|rebuffer|playing|pick|quit default|system "
                 "[--stream FILE] [--down-ms N] [--where]\n",
                 program);
}

// The clients of a server that was killed leave their semaphores and sockets
// in shared memory, named after the server: this run's own name.
void RemoveClientLeftovers(const QString& serverName) {
    QDir shm(QStringLiteral("/dev/shm"));
    const QStringList leftovers =
        shm.entryList({QStringLiteral("jack_sem.*_") + serverName + QStringLiteral("_*"),
                       QStringLiteral("jack_") + serverName + QStringLiteral("_*")},
                      QDir::Files | QDir::System);
    for (const QString& name : leftovers) {
        shm.remove(name);
    }
}

QByteArray ReadFileText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString Ms(double ms) {
    return ms < 0 ? QStringLiteral("-") : QString::number(ms, 'f', 1);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3) {
        Usage(argv[0]);
        return 2;
    }
    const std::optional<Scenario> scenario = ScenarioNamed(args[1]);
    const bool onSystem = args[2] == QLatin1String("system");
    if (!scenario || (!onSystem && args[2] != QLatin1String("default"))) {
        Usage(argv[0]);
        return 2;
    }
    QString streamFile = QStringLiteral(RZ_SERVER_KILL_STREAM);
    double downMs = 3000;
    bool where = false;
    for (qsizetype i = 3; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--stream") && i + 1 < args.size()) {
            streamFile = args[++i];
        } else if (args[i] == QLatin1String("--down-ms") && i + 1 < args.size()) {
            downMs = args[++i].toDouble();
        } else if (args[i] == QLatin1String("--where")) {
            where = true;
        } else {
            Usage(argv[0]);
            return 2;
        }
    }

    // Everything of the run in one folder, gone with it: the ALSA
    // configuration and the server's output.
    QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/rz-server-kill.XXXXXX"));
    if (!folder.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    const QString serverName = QStringLiteral("rz-kill-%1").arg(QCoreApplication::applicationPid());
    // Before anything initialises PortAudio: ALSA reads its configuration,
    // and every JACK client its server's name, once.
    const QString alsaConfig = folder.filePath(QStringLiteral("asound.conf"));
    {
        QFile config(alsaConfig);
        const QByteArray text = "pcm.!default {\n"
                                "    type jack\n"
                                "    playback_ports { 0 system:playback_1 1 system:playback_2 }\n"
                                "}\n";
        if (!config.open(QIODevice::WriteOnly) || config.write(text) != text.size()) {
            std::fprintf(stderr, "cannot write the ALSA configuration\n");
            return 1;
        }
    }
    qputenv("ALSA_CONFIG_PATH", QFile::encodeName(alsaConfig));
    qputenv("JACK_DEFAULT_SERVER", serverName.toUtf8());
    qputenv("JACK_NO_START_SERVER", "1");

    // Early and whole: should the run die, its caller can still clear the
    // server's entry out of JACK's registry by this name.
    std::printf("JACK server: %s\n", qPrintable(serverName));
    std::fflush(stdout);
    JackServer jack(serverName, folder.filePath(QStringLiteral("jackd.log")));
    if (!jack.Found()) {
        std::fprintf(stderr, "jackd or jack_wait is missing\n");
        return 1;
    }
    if (!jack.Start()) {
        std::fprintf(stderr, "the JACK server did not come up:\n%s\n",
                     ReadFileText(folder.filePath(QStringLiteral("jackd.log"))).constData());
        return 1;
    }

    QFile mp3File(streamFile);
    PacedStream stream(mp3File.open(QIODevice::ReadOnly) ? mp3File.readAll() : QByteArray(),
                       StreamByteRate, *scenario == Scenario::Prebuffer ? 0 : BurstBytes);
    if (!stream.Listen()) {
        std::fprintf(stderr, "cannot serve the stream file %s\n", qPrintable(streamFile));
        return 1;
    }

    // The output as the menu lists it, before the engine opens anything.
    QStringList names;
    QList<int64_t> indexes;
    Rovoduzudired::OutputDevices(names, indexes);
    int64_t listed = -1;
    QString listedName;
    if (onSystem) {
        const qsizetype row = names.lastIndexOf(QStringLiteral("system"));
        if (row < 0) {
            std::fprintf(stderr, "the JACK server's \"system\" is not listed; outputs: %s\n",
                         qPrintable(names.join(QStringLiteral(", "))));
            return 1;
        }
        listed = indexes[row];
        listedName = names[row];
    }

    QElapsedTimer clock;
    clock.start();
    const auto now = [&clock] { return double(clock.nsecsElapsed()) / 1e6; };
    Timeline t;
    std::vector<LogLine> log;
    log.reserve(1024);
    std::vector<Interval> intervals;
    intervals.reserve(size_t(600000 / ProbePeriodMs));
    LoopStallSampler sampler(clock, SamplerHeldMs, where);

    auto engine = std::make_unique<Rovoduzudired>();
    QObject::connect(engine.get(), &Rovoduzudired::Log, [&](const QString& line) {
        log.push_back({now(), line});
        if (t.killedAt >= 0 && t.soundBackAt < 0 &&
            line.startsWith(QStringLiteral("Audio output playing again"))) {
            t.soundBackAt = now();
        }
    });

    double last = now();
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const double at = now();
        intervals.push_back({at, at - last});
        last = at;
        sampler.Beat();
    });
    probe.start(ProbePeriodMs);

    const double startCalled = now();
    engine->Start(stream.Url(), listed);
    t.startReturned = now();
    last = t.startReturned; // Start's own open, on the loop by design, is not a gap here

    const auto finish = [&] {
        t.endAt = now();
        app.quit();
    };
    const auto restartLater = [&] {
        QTimer::singleShot(int(downMs), &app, [&] {
            jack.StartLater([&](bool up) {
                if (up) {
                    t.serverBackAt = now();
                } else {
                    std::printf("the JACK server did not come back\n");
                    finish();
                }
            });
        });
    };
    const auto kill = [&] {
        jack.Kill();
        t.killedAt = now();
        switch (*scenario) {
        case Scenario::Rebuffer:
            QTimer::singleShot(int(ResumeAfterKillMs), &app, [&] {
                stream.Stall(false);
                t.resumedAt = now();
            });
            restartLater();
            break;
        case Scenario::Pick:
            QTimer::singleShot(int(PickAfterKillMs), &app, [&] {
                t.pickedAt = now();
                engine->OpenOutput(listed, listedName, [&](bool opened) {
                    t.pickToldAt = now();
                    t.pickOpened = opened;
                });
            });
            restartLater();
            break;
        case Scenario::Quit: {
            const double stopCalled = now();
            engine->Stop();
            const double stopReturned = now();
            engine.reset();
            const double destroyed = now();
            t.stopMs = stopReturned - stopCalled;
            t.destroyMs = destroyed - stopReturned;
            QTimer::singleShot(int(AfterQuitMs), &app, finish);
            break;
        }
        default:
            restartLater();
            break;
        }
    };

    // The scenario, checked every 10 ms: wait for its moment, kill, then wait
    // for the sound to come back.
    bool failed = false;
    QString failure;
    const auto fail = [&](const QString& why) {
        failed = true;
        failure = why;
        finish();
    };
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
        const double at = now();
        if (t.endAt >= 0) {
            return;
        }
        if (t.killedAt < 0) {
            EngineProbe p{*engine};
            const bool playing = p.Playing();
            if (playing && t.playingSince < 0) {
                t.playingSince = at;
            } else if (!playing && t.stalledAt < 0) {
                t.playingSince = -1;
            }
            const double played = t.playingSince < 0 ? 0 : at - t.playingSince;
            switch (*scenario) {
            case Scenario::Relay:
                if (at - t.startReturned >= RelayMs) {
                    finish();
                }
                return;
            case Scenario::Prebuffer: {
                const double ahead = engine->LookaheadSeconds();
                if (p.HasOutput() && !playing && at - t.startReturned >= 1000 && ahead >= 1.0 &&
                    ahead <= 2.0) {
                    kill();
                } else if (playing || at - t.startReturned > 10000) {
                    fail(QStringLiteral("missed the pre-buffer (look-ahead %1 s)").arg(ahead));
                }
                return;
            }
            case Scenario::Rebuffer:
                if (t.stalledAt < 0) {
                    if (played >= PlayBeforeKillMs) {
                        stream.Stall(true);
                        t.stalledAt = at;
                    }
                } else if (t.ranOutAt < 0) {
                    if (!playing && p.HasOutput()) {
                        t.ranOutAt = at;
                    }
                } else if (at - t.ranOutAt >= WindowBeforeKillMs) {
                    if (playing || !p.HasOutput()) {
                        fail(QStringLiteral("not re-buffering at the kill"));
                    } else {
                        kill();
                    }
                }
                break;
            default:
                if (played >= PlayBeforeKillMs) {
                    kill();
                }
                break;
            }
            if (t.killedAt < 0 && at - t.startReturned > 30000) {
                fail(QStringLiteral("never reached the moment of the kill"));
            }
            return;
        }
        if (t.soundBackAt >= 0 && at - t.soundBackAt >= AfterSoundBackMs) {
            finish();
        } else if (t.soundBackAt < 0 && t.serverBackAt >= 0 &&
                   at - t.serverBackAt >= SoundBackWithinMs) {
            finish();
        }
    });
    driver.start(DriverPeriodMs);
    app.exec();
    probe.stop();
    driver.stop();

    // Out of the measurement: the engine goes, then the server, cleanly.
    double teardownMs = -1;
    if (engine) {
        const double before = now();
        engine->Stop();
        engine.reset();
        teardownMs = now() - before;
    }
    jack.Stop();
    RemoveClientLeftovers(serverName);

    const QByteArray scenarioText = args[1].toUtf8();
    const char* const scenarioName = scenarioText.constData();
    const char* const outputName = onSystem ? "system" : "default";
    std::printf("== %s, output %s%s\n", scenarioName, outputName,
                onSystem ? " (PortAudio's JACK host API)" : " (ALSA's default over JACK)");
    std::printf("Start() on the event loop (its synchronous open): %.1f ms\n",
                t.startReturned - startCalled);
    if (failed) {
        std::printf("FAILED: %s\n", qPrintable(failure));
    }
    const double origin = t.killedAt >= 0 ? t.killedAt : t.startReturned;
    const auto rel = [origin](double at) {
        return at < 0 ? QStringLiteral("-")
                      : QStringLiteral("%1%2 s")
                            .arg(at >= origin ? QStringLiteral("+") : QString())
                            .arg((at - origin) / 1000.0, 0, 'f', 3);
    };
    const double from =
        *scenario == Scenario::Relay ? t.startReturned : origin - WindowBeforeKillMs;
    const double to = t.endAt;
    const Longest longest = LongestIn(intervals, from, to);
    const Longest before = LongestIn(intervals, t.startReturned, from);
    std::printf(
        "times from %s: started %s, playing %s, stream stalled %s, look-ahead ran out %s, "
        "killed %s, stream resumed %s, pick %s (told %s: %s), server back %s, "
        "sound back %s, end %s\n",
        t.killedAt >= 0 ? "the kill" : "Start", qPrintable(rel(t.startReturned)),
        qPrintable(rel(t.playingSince)), qPrintable(rel(t.stalledAt)), qPrintable(rel(t.ranOutAt)),
        qPrintable(rel(t.killedAt)), qPrintable(rel(t.resumedAt)), qPrintable(rel(t.pickedAt)),
        qPrintable(rel(t.pickToldAt)),
        t.pickToldAt < 0 ? "-" : (t.pickOpened ? "opened" : "not opened"),
        qPrintable(rel(t.serverBackAt)), qPrintable(rel(t.soundBackAt)), qPrintable(rel(t.endAt)));
    // More than one: the engine reconnected, and the stream started over.
    std::printf("stream connections: %d\n", stream.Connections());
    if (*scenario == Scenario::Quit) {
        std::printf("Stop(): %.1f ms; destructor: %.1f ms\n", t.stopMs, t.destroyMs);
    } else {
        std::printf("teardown after the run (not measured): %.1f ms\n", teardownMs);
    }
    std::printf("longest event-loop gap %s: %.1f ms, ending at %s\n",
                *scenario == Scenario::Relay ? "over the 10 s relay"
                                             : "from 1 s before the kill to the end",
                longest.lengthMs, qPrintable(rel(longest.endMs)));
    if (*scenario != Scenario::Relay) {
        std::printf("longest gap before that (from Start on, for reference): %.1f ms\n",
                    before.lengthMs);
    }
    // Taking stacks, every gap sampled is shown: one under the goal may
    // still show where the loop waits, and by how little it got away.
    int over = 0;
    const double shownOver = where ? SamplerHeldMs : GoalMs;
    for (const Interval& i : intervals) {
        if (i.endMs <= from || i.endMs - i.lengthMs >= to || i.lengthMs <= shownOver) {
            continue;
        }
        over += i.lengthMs > GoalMs ? 1 : 0;
        // The system's monotonic clock too, to set the gap beside what
        // other processes saw at that moment.
        std::printf("  gap %s %.0f ms: %.1f ms, from %s to %s (monotonic clock %.0f ms)\n",
                    i.lengthMs > GoalMs ? "over" : "under", GoalMs, i.lengthMs,
                    qPrintable(rel(i.endMs - i.lengthMs)), qPrintable(rel(i.endMs)),
                    double(clock.msecsSinceReference()) + i.endMs - i.lengthMs);
        LoopStallSampler::Times times;
        if (sampler.TimesBetween(i.endMs - i.lengthMs, i.endMs, times)) {
            std::printf("    the loop's thread: %.1f ms on a CPU, %.1f ms ready but waiting for "
                        "a CPU, the rest blocked or idle; given a CPU %ld times; %ld major page "
                        "faults\n",
                        times.runningMs, times.waitingForCpuMs, times.wakeUps, times.majorFaults);
        }
        const auto waits = sampler.KernelWaitsBetween(i.endMs - i.lengthMs, i.endMs);
        if (!waits.empty()) {
            std::printf("    in the kernel, read every ms once held past %.0f ms:", SamplerHeldMs);
            for (const auto& [what, count] : waits) {
                std::printf(" %s x%d;", what.c_str(), count);
            }
            std::printf("\n");
        }
        if (where) {
            sampler.Print(stdout, i.endMs - i.lengthMs, i.endMs);
        }
    }
    std::printf("engine log:\n");
    for (const LogLine& line : log) {
        std::printf("  %9s  %s\n", qPrintable(rel(line.atMs)), qPrintable(line.text));
    }
    const bool recovers = *scenario != Scenario::Relay && *scenario != Scenario::Quit;
    const QString back = !recovers            ? QStringLiteral("-")
                         : t.soundBackAt >= 0 ? QStringLiteral("yes")
                                              : QStringLiteral("no");
    // From the kill; the server answers a little before jack_wait says so,
    // and an output may open in between.
    const auto fromKill = [&t](double at) {
        return at < 0 || t.killedAt < 0 ? QStringLiteral("-")
                                        : QString::number((at - t.killedAt) / 1000.0, 'f', 1);
    };
    std::printf("result scenario=%s output=%s gap_ms=%s gap_at_s=%s gap_from_monotonic_ms=%.0f "
                "over_goal=%d stop_ms=%s destroy_ms=%s sound_back=%s server_back_s=%s "
                "sound_back_s=%s failed=%s\n",
                scenarioName, outputName, qPrintable(Ms(longest.lengthMs)),
                qPrintable(t.killedAt >= 0
                               ? QString::number((longest.endMs - t.killedAt) / 1000.0, 'f', 3)
                               : QStringLiteral("-")),
                double(clock.msecsSinceReference()) + longest.endMs - longest.lengthMs, over,
                qPrintable(Ms(t.stopMs)), qPrintable(Ms(t.destroyMs)), qPrintable(back),
                qPrintable(fromKill(t.serverBackAt)), qPrintable(fromKill(t.soundBackAt)),
                failed ? "yes" : "no");
    std::fflush(stdout);
    return failed ? 1 : 0;
}
