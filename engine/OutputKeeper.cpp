#include "OutputKeeper.h"

#include "PortAudioHost.h"
#include "PortAudioStream.h"
#include "SampleBlock.h"

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

const QString OutputKeeper::DefaultName = QStringLiteral("System Default");

namespace {

constexpr int OutputChannels = 2;
constexpr unsigned long Float32Format = 1; // PortAudio's paFloat32
constexpr double OutputRate = double(StreamRate);
constexpr int InvalidDevice = -9996; // PortAudio's paInvalidDevice
// Stands for "no device": an index that names none, whatever the list.
constexpr int64_t NoDevice = std::numeric_limits<int64_t>::max();

OutputKeeper::HostFactory& HostFactoryRef() {
    static OutputKeeper::HostFactory factory;
    return factory;
}

std::unique_ptr<PortAudioHost> MakeHost() {
    if (HostFactoryRef()) {
        return HostFactoryRef()();
    }
    return std::make_unique<PortAudioHost>();
}

// Jobs under way in the process: PortAudio is not thread-safe, and while one
// runs on its worker the event loop leaves PortAudio alone.
std::atomic<int> sJobsRunning{0};

// How long a quit waits for a job under way. A job closes a stream (woken
// within a fraction of a second when its server is known to be gone), lists
// the devices afresh and opens one: well within this. A job still running
// after it is left to finish on its own.
constexpr auto QuitWait = std::chrono::seconds(5);

// The program that lists the outputs for the watch, beside the program.
const char* const ListerName = "QuilmetRovoduzudired-outputs";
// A lister that takes longer hangs on a sound server that does not answer.
constexpr int ListerTimeoutMs = 5000;

// Opens `stream` on a device of `host` as the engine always does: stereo
// float at the stream rate, the device's own high latency. 0 = open.
int OpenOn(PortAudioHost& host, PortAudioStreamBuffered& stream, int64_t deviceIndex) {
    stream.NoUnderflow = true;
    if (deviceIndex < 0) {
        return stream.OpenDefaultStream(OutputChannels, OutputRate);
    }
    // An index beyond int names no device; keep it one rather than let it
    // wrap onto a real one.
    const int device = int(std::min<int64_t>(deviceIndex, std::numeric_limits<int>::max()));
    PortAudioStreamParameters params;
    params.Device = device;
    params.ChannelCount = OutputChannels;
    params.SampleFormat = Float32Format;
    if (const auto info = host.DeviceInfo(device)) {
        params.SuggestedLatency = info->DefaultHighOutputLatency;
    }
    return stream.OpenStream(params, OutputRate, 0, 0);
}

// Opens and starts: a stream is started as soon as it is open, on the
// thread that opened it, for starting one waits for the device's next
// period (and, on a sound server that died meanwhile, far longer). With
// NoUnderflow it plays silence until it is fed. 0 = playing.
int OpenAndStart(PortAudioHost& host, PortAudioStreamBuffered& stream, int64_t deviceIndex) {
    const int error = OpenOn(host, stream, deviceIndex);
    return error != 0 ? error : stream.Start();
}

// The index of the output called `name` (letter case aside) in `names`; of
// several, the last, as the output menu selects it. -1 when there is none,
// or for an empty name (the default output).
int64_t LastNamed(const QStringList& names, const QString& name) {
    int64_t found = -1;
    if (name.isEmpty()) {
        return found;
    }
    for (qsizetype i = 0; i < names.size(); ++i) {
        if (names[i].compare(name, Qt::CaseInsensitive) == 0) {
            found = i;
        }
    }
    return found;
}

// Closes a stream on a thread of its own, and waits for it. Always by an
// abort, never a drain: a drain waits for the device to play out what it
// holds, and a device whose sound server died (ALSA's JACK plugin, say)
// never does. A stream of a JACK server that was killed waits inside
// PortAudio for ten minutes even so: once the server is known to be gone,
// PortAudio's JACK clients are told so, as JACK itself would have. A server
// that is only slow (stopped, swapping) is left alone: telling its clients
// would free a stream under JACK's own thread.
void CloseWithoutHanging(std::unique_ptr<PortAudioStreamBuffered> stream) {
    if (!stream) {
        return;
    }
    std::packaged_task<void()> close([&stream] {
        stream.reset(); // an open stream is aborted and closed
    });
    std::future<void> closed = close.get_future();
    std::thread closer;
    try {
        closer = std::thread([&close] { close(); });
    } catch (...) {
        // No thread to be had: closed here, then, as it always was.
        close();
        return;
    }
    constexpr auto FirstLook = std::chrono::milliseconds(100);
    constexpr auto LookEvery = std::chrono::milliseconds(200);
    if (closed.wait_for(FirstLook) != std::future_status::ready) {
        while (closed.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            if (PortAudioLibrary::JackServerGone()) {
                PortAudioLibrary::WakeStuckJackClients();
            }
            closed.wait_for(LookEvery);
        }
    }
    closer.join();
}

// Runs the lister program and reads the names it prints, each ended by a NUL.
// posix_spawn, not QProcess: this runs on a plain worker thread, without the
// event loop that QProcess needs.
std::optional<QStringList> ListInChildProcess(const QByteArray& path) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(path.constData()), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, path.constData(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return std::nullopt;
    }

    QByteArray out;
    bool complete = false;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(ListerTimeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int ready = poll(&p, 1, int(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        char buffer[4096];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            complete = n == 0;
            break;
        }
        out.append(buffer, n);
    }
    close(fds[0]);
    if (!complete) {
        kill(pid, SIGKILL);
    }
    // A child stuck in a driver may not die even of SIGKILL at once: it is
    // waited for a while, then left.
    int status = 0;
    bool reaped = false;
    for (int i = 0; i < 100 && !reaped; ++i) {
        const pid_t waited = waitpid(pid, &status, WNOHANG);
        reaped = waited == pid || (waited < 0 && errno != EINTR);
        if (!reaped) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (!complete || !reaped || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    QStringList names;
    for (const QByteArray& name : out.split('\0')) {
        names.append(QString::fromUtf8(name));
    }
    names.removeLast(); // behind the last NUL
    return names;
}

} // namespace

// One job on the output, run on a worker thread of its own: closing a stream
// of a sound server that died can block, and PortAudio lists the devices
// afresh only when it initialises, which probes every sound system (a tenth
// of a second and more). The keeper hands over its stream and its reference
// on PortAudio; once every reference is gone, the next one initialises
// PortAudio anew and the device list is the machine's as it is now.
struct OutputKeeper::Job {
    struct Cancelled {};

    enum class What { Reopen, Move, Pick, Close };
    What what = What::Close;

    // Given by the keeper before the worker starts.
    std::unique_ptr<PortAudioStreamBuffered> dead;
    std::unique_ptr<PortAudioHost> host;
    bool fresh = false;         // list the devices anew first
    QString name;               // the output to open; empty = the default
    int64_t listedIndex = -1;   // a pick's row, as the menu listed it
    bool fallback = false;      // the default output when `name` does not open
    bool backToDefault = false; // a move back failed: this try opens the default only
    // Set by a quit: close what was handed over, open nothing.
    std::atomic<bool> cancel{false};
    StreamFactory factory;
    std::function<void(bool)> opened; // a pick's caller

    // Results, handed back under the mutex once done is set; `ended` is
    // told when it is.
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    bool abandoned = false;
    std::unique_ptr<PortAudioStreamBuffered> stream; // nullptr = nothing opened
    QString openedName;                              // empty = the default output
    bool fellBack = false;
    int error = 0; // the first open's, when it failed
    QString errorText;

    // Joined once done is seen, so that nothing of the job outlives the
    // keeper; let go only by a quit that cannot wait for it.
    std::thread worker;

    // For a quit: waits up to QuitWait for the job to end. One still stuck
    // then is left to finish on its own, and to clean up after itself.
    // True = it ended, and its results are the caller's.
    bool AwaitEnd() {
        std::unique_lock lock(mutex);
        if (!ended.wait_for(lock, QuitWait, [this] { return done; })) {
            abandoned = true;
            lock.unlock();
            worker.detach();
            return false;
        }
        lock.unlock();
        worker.join();
        return true;
    }

    void Run() {
        std::unique_ptr<PortAudioStreamBuffered> opened;
        QString openedAs;
        bool fellBackHere = false;
        int firstError = 0;
        QString firstErrorText;
        try {
            CloseWithoutHanging(std::move(dead));
            if (fresh) {
                host.reset();
            }
            if (what != What::Close && !cancel.load(std::memory_order_acquire)) {
                if (!host) {
                    host = MakeHost();
                }
                const QStringList names = OutputNames(*host);
                int64_t index = -1;
                if (!name.isEmpty()) {
                    // A pick's row may be older than the last reopen, which
                    // numbered the devices anew: the row's index while it
                    // still names that device, else wherever the name is now.
                    const bool listed = listedIndex >= 0 && listedIndex < names.size() &&
                                        names[qsizetype(listedIndex)] == name;
                    index = listed ? listedIndex : LastNamed(names, name);
                    if (index < 0) {
                        index = NoDevice;
                    }
                }
                if (cancel.load(std::memory_order_acquire)) {
                    throw Cancelled{}; // the list took long, and the program quits meanwhile
                }
                opened = factory ? factory() : std::make_unique<PortAudioStreamBuffered>();
                firstError =
                    index == NoDevice ? InvalidDevice : OpenAndStart(*host, *opened, index);
                if (firstError == 0) {
                    openedAs = index >= 0 ? names[qsizetype(index)] : QString();
                } else {
                    firstErrorText = host->ErrorText(firstError);
                    opened.reset();
                    if (fallback && !name.isEmpty()) {
                        fellBackHere = true;
                        opened = factory ? factory() : std::make_unique<PortAudioStreamBuffered>();
                        if (OpenAndStart(*host, *opened, -1) != 0) {
                            opened.reset();
                        }
                    }
                }
            }
        } catch (const Cancelled&) {
            opened.reset();
        } catch (...) {
            // Out of memory, say: an exception would end the program from
            // this thread. The job failed like a failed open; the next try
            // follows.
            opened.reset();
            if (firstError == 0) {
                firstError = -1;
            }
        }

        std::unique_lock lock(mutex);
        if (abandoned) {
            lock.unlock();
            opened.reset();
            host.reset();
            lock.lock();
        } else {
            stream = std::move(opened);
            openedName = openedAs;
            fellBack = fellBackHere;
            error = firstError;
            errorText = firstErrorText;
        }
        done = true;
        sJobsRunning.fetch_sub(1, std::memory_order_acq_rel);
        ended.notify_all();
    }
};

// One look for the chosen output, on a worker of its own: the lister runs a
// PortAudio of its own in a child process, so that this process's PortAudio,
// which plays the fallback, is left alone.
struct OutputKeeper::Look {
    Lister lister;
    QByteArray program; // the lister program, when `lister` is empty
    std::mutex mutex;
    bool done = false;
    std::optional<QStringList> names;
    std::thread worker;

    void Run() {
        std::optional<QStringList> found;
        try {
            found = lister ? lister() : ListInChildProcess(program);
        } catch (...) {
            found.reset();
        }
        std::lock_guard lock(mutex);
        names = std::move(found);
        done = true;
    }
};

OutputKeeper::OutputKeeper(Log log) : mLog(std::move(log)) {
    mPA = MakeHost();
    ReadDevicesAgain();
}

OutputKeeper::~OutputKeeper() {
    Close();
    if (mLook) {
        // A look ends within the lister's timeout.
        mLook->worker.join();
    }
    if (!mJob) {
        return;
    }
    const std::shared_ptr<Job> job = std::move(mJob);
    job->AwaitEnd();
}

void OutputKeeper::SetHostFactory(HostFactory factory) {
    HostFactoryRef() = std::move(factory);
}

void OutputKeeper::ReadDevicesAgain() {
    mDeviceNames = mPA ? OutputNames(*mPA) : QStringList();
}

QStringList OutputKeeper::OutputNames(PortAudioHost& host) {
    // A device without outputs is an empty name: the menu never offers it,
    // and a name must find only what it could have listed.
    QStringList names;
    for (int i = 0; i < host.CountDevices(); ++i) {
        const auto info = host.DeviceInfo(i);
        names.append(info && info->maxOutputChannels > 0 ? info->Name : QString());
    }
    return names;
}

bool OutputKeeper::OutputDevices(QStringList& deviceNames, QList<int64_t>& deviceIndexes) {
    deviceNames.clear();
    deviceIndexes.clear();
    if (sJobsRunning.load(std::memory_order_acquire) > 0) {
        return false;
    }
    const std::unique_ptr<PortAudioHost> host = MakeHost();
    for (int i = 0; i < host->CountDevices(); ++i) {
        const auto info = host->DeviceInfo(i);
        if (info && info->maxOutputChannels > 0) {
            deviceNames.append(info->Name);
            deviceIndexes.append(i);
        }
    }
    return true;
}

QString OutputKeeper::NameOf(int64_t deviceIndex) const {
    return deviceIndex >= 0 && deviceIndex < mDeviceNames.size()
               ? mDeviceNames[qsizetype(deviceIndex)]
               : QString();
}

std::unique_ptr<PortAudioStreamBuffered> OutputKeeper::MakeStream() const {
    return mStreamFactory ? mStreamFactory() : std::make_unique<PortAudioStreamBuffered>();
}

PortAudioStreamBuffered* OutputKeeper::Feedable() const {
    return mStalled ? nullptr : mOut.get();
}

bool OutputKeeper::OnFallback() const {
    return mOut && !mStalled && !mDown && !mChosen.isEmpty() && mOpenedName.isEmpty();
}

bool OutputKeeper::Open(int64_t deviceIndex) {
    if (mJob || sJobsRunning.load(std::memory_order_acquire) > 0) {
        return false; // PortAudio is a job's now
    }
    if (!mPA) {
        mPA = MakeHost();
        ReadDevicesAgain();
    }
    if (mOut) {
        mOut->Stop();
        mOut->Close();
        mOut.reset();
    }
    mChosen = NameOf(deviceIndex);
    std::unique_ptr<PortAudioStreamBuffered> stream = MakeStream();
    const int err = OpenAndStart(*mPA, *stream, deviceIndex);
    if (err != 0) {
        mLog(QStringLiteral("Audio output error ") + QString::number(err) + QStringLiteral(": ") +
             mPA->ErrorText(err));
        return false;
    }
    Adopt(std::move(stream), mChosen);
    mDown = false;
    mSayBack = false;
    return true;
}

void OutputKeeper::OpenAtStart(int64_t deviceIndex, const QString& chosen, double now) {
    const bool opened = Open(deviceIndex);
    const QString wanted = deviceIndex >= 0 ? mChosen : chosen;
    if (!opened && deviceIndex >= 0) {
        mLog(QStringLiteral("Falling back to the default output"));
        Open(-1);
    }
    mChosen = wanted;
    mLookAt = now + LookEvery;
    if (!mOut) {
        // Said already for this outage.
        mFallbackSaid = !opened && deviceIndex >= 0;
        GoDown(now);
    }
}

void OutputKeeper::Pick(int64_t listedIndex, const QString& name, std::function<void(bool)> opened,
                        double now) {
    if (mPick && mPick->opened) {
        mPick->opened(false); // overtaken before it was tried
    }
    mPick = PendingPick{listedIndex, name, std::move(opened)};
    mChosen = name;
    mMoveFailSaid = false;
    mBackToDefault = false;
    if (!mJob) {
        Begin(Kind::Pick, now);
    }
}

void OutputKeeper::Close() {
    mPick.reset();
    if (mJob) {
        // A quit waits for a job under way: a worker still closing,
        // terminating or initialising PortAudio while the program exits
        // would have it torn down under its feet.
        const std::shared_ptr<Job> job = std::move(mJob);
        job->cancel.store(true, std::memory_order_release);
        if (!job->AwaitEnd()) {
            mDown = false;
            return; // PortAudio stays the stuck job's
        }
        if (job->host) {
            mPA = std::move(job->host);
        }
        if (job->stream) {
            mOut = std::move(job->stream);
            mStalled = false;
        }
    }
    mDown = false;
    mMoving = false;
    if (!mOut) {
        return;
    }
    // The close runs on a worker: a stream of a sound server that died would
    // hold the event loop. The destructor waits for it.
    auto job = std::make_shared<Job>();
    job->what = Job::What::Close;
    job->dead = std::move(mOut);
    sJobsRunning.fetch_add(1, std::memory_order_acq_rel);
    try {
        job->worker = std::thread([job] { job->Run(); });
    } catch (...) {
        sJobsRunning.fetch_sub(1, std::memory_order_acq_rel);
        CloseWithoutHanging(std::move(job->dead));
        return;
    }
    mJob = std::move(job);
}

void OutputKeeper::Adopt(std::unique_ptr<PortAudioStreamBuffered> stream, const QString& name) {
    mOut = std::move(stream);
    mOpenedName = name;
    mQueueCapacity = mOut->FreeSpace();
    mOutputLatency = 0;
    if (const auto info = mOut->Info()) {
        mOutputLatency = info->OutputLatency;
    }
    mFed = false;
    mStalled = false;
    mMoving = false;
    mTaken = mOut->FramesTaken();
}

// Nothing opened: tried again every RetryDelay, said once.
void OutputKeeper::GoDown(double now) {
    if (!mDown || !mSayBack) {
        mLog(QStringLiteral("Audio output not open; trying again every 5 seconds"));
    }
    mDown = true;
    mSayBack = true;
    mRetryAt = now + RetryDelay;
}

void OutputKeeper::Tick(double now) {
    if (mJob) {
        Finish(now);
    }
    if (mLook) {
        FinishLook(now);
    }
    if (mJob) {
        return;
    }
    if (mPick) {
        Begin(Kind::Pick, now);
    } else if (mDown && (!mOut || mStalled) && now >= mRetryAt) {
        Begin(Kind::Reopen, now);
    } else if (!mLook && OnFallback() && now >= mLookAt) {
        StartLook(now);
    }
}

void OutputKeeper::Begin(Kind kind, double now) {
    auto job = std::make_shared<Job>();
    job->factory = mStreamFactory;
    job->dead = std::move(mOut);
    job->host = std::move(mPA);
    switch (kind) {
    case Kind::Reopen:
        job->what = Job::What::Reopen;
        job->fresh = true;
        job->backToDefault = std::exchange(mBackToDefault, false);
        job->name = job->backToDefault ? QString() : mChosen;
        job->fallback = true;
        mRetryAt = now + RetryDelay;
        break;
    case Kind::Move:
        job->what = Job::What::Move;
        job->fresh = true;
        job->name = mChosen;
        job->fallback = true;
        break;
    case Kind::Pick:
        job->what = Job::What::Pick;
        // Anew here too: opening a device of a JACK server that died while
        // PortAudio still holds a client of that server ruins libjack's
        // state for that client, and PortAudio's end would then crash.
        job->fresh = true;
        job->name = mPick->name;
        job->listedIndex = mPick->listedIndex;
        job->opened = std::move(mPick->opened);
        mPick.reset();
        break;
    }
    sJobsRunning.fetch_add(1, std::memory_order_acq_rel);
    try {
        job->worker = std::thread([job] { job->Run(); });
    } catch (...) {
        // No thread to be had: an exception here would end the program. The
        // keeper takes its stream and host back, and tries again later.
        sJobsRunning.fetch_sub(1, std::memory_order_acq_rel);
        mOut = std::move(job->dead);
        mPA = std::move(job->host);
        if (kind == Kind::Pick) {
            mPick = PendingPick{job->listedIndex, job->name, std::move(job->opened)};
        }
        return;
    }
    mJob = std::move(job);
}

void OutputKeeper::Finish(double now) {
    std::unique_lock lock(mJob->mutex);
    if (!mJob->done) {
        return;
    }
    const std::shared_ptr<Job> job = std::move(mJob);
    lock.unlock();
    job->worker.join(); // it has only to return
    // None when the job failed before it had one; the next makes one then.
    if (job->host) {
        mPA = std::move(job->host);
    }
    ReadDevicesAgain();

    if (mPick && job->what != Job::What::Pick) {
        // The operator chose another output meanwhile: the pick's job,
        // next, closes what this one opened and opens the pick.
        if (job->stream) {
            Adopt(std::move(job->stream), job->openedName);
        }
        return;
    }
    switch (job->what) {
    case Job::What::Pick:
        if (job->stream) {
            // An output that was down is said to play again once it does.
            Adopt(std::move(job->stream), job->openedName);
            if (job->opened) {
                job->opened(true);
            }
        } else {
            mLog(QStringLiteral("Audio output error ") + QString::number(job->error) +
                 QStringLiteral(": ") + job->errorText);
            if (job->opened) {
                job->opened(false);
            }
            GoDown(now);
        }
        break;
    case Job::What::Reopen:
        if (job->fellBack && !mFallbackSaid) {
            mFallbackSaid = true;
            mLog(QStringLiteral("Falling back to the default output"));
        }
        if (job->stream) {
            Adopt(std::move(job->stream), job->openedName);
            mLookAt = now + (job->backToDefault ? LookAfterFailedMove : LookEvery);
        } else if (!mSayBack) {
            // Back to the default after a failed move, and that did not open
            // either: an outage like any other from here on.
            GoDown(now);
        }
        break;
    case Job::What::Move:
        if (job->stream && !job->fellBack) {
            Adopt(std::move(job->stream), job->openedName);
            mMoving = true; // said once it plays
        } else if (job->stream) {
            Adopt(std::move(job->stream), job->openedName);
            if (!mMoveFailSaid) {
                mMoveFailSaid = true;
                mLog(QStringLiteral("Chosen output did not play: ") + mChosen +
                     QStringLiteral("; staying on the default output"));
            }
            mLookAt = now + LookAfterFailedMove;
        } else {
            GoDown(now);
        }
        break;
    case Job::What::Close:
        break;
    }
}

void OutputKeeper::StartLook(double now) {
    mLookAt = now + LookEvery;
    auto look = std::make_shared<Look>();
    look->lister = mLister;
    if (!mLister) {
        look->program = (QCoreApplication::applicationDirPath() + u'/' + QLatin1String(ListerName))
                            .toLocal8Bit();
    }
    try {
        look->worker = std::thread([look] { look->Run(); });
    } catch (...) {
        return; // the next look comes after LookEvery
    }
    mLook = std::move(look);
}

void OutputKeeper::FinishLook(double now) {
    {
        std::lock_guard lock(mLook->mutex);
        if (!mLook->done) {
            return;
        }
    }
    const std::shared_ptr<Look> look = std::move(mLook);
    look->worker.join();
    if (!look->names && !mLookFailSaid) {
        mLookFailSaid = true; // and looked for again all the same
        mLog(QStringLiteral("Unable to list the outputs to look for the chosen output"));
    }
    if (!mJob && !mPick && OnFallback() && look->names && LastNamed(*look->names, mChosen) >= 0) {
        Begin(Kind::Move, now);
    }
}

// Judged on the pump's ticks from what the audio callback counted: an
// output that is not running once fed, or that holds blocks and takes none
// of them for StallLimit, has stopped. An empty queue (buffering, the
// look-ahead run out) takes nothing and is no sign of anything. The first
// take after a stop, or after a move back, says that sound is out.
void OutputKeeper::Judge(double now, bool feeding) {
    if (!mOut || mStalled) {
        return;
    }
    if (!feeding || !mFed) {
        // Nothing was fed while buffering: the device had nothing to take.
        mFed = feeding;
        mTakenAt = now;
        mTaken = mOut->FramesTaken();
        if (!feeding) {
            return;
        }
    }
    // A stream that stops running has failed: with NoUnderflow it never
    // ends by itself, and starting it again waits inside PortAudio on a
    // sound server that died; a job replaces it instead.
    const bool failed = mOut->IsStreamActive() != 1;
    const int64_t taken = mOut->FramesTaken();
    if (taken != mTaken) {
        mTaken = taken;
        mTakenAt = now;
        if (mMoving) {
            mMoving = false;
            mMoveFailSaid = false;
            mLog(QStringLiteral("Chosen output is back: ") + mOpenedName);
        }
        if (mDown) {
            mDown = false;
            mFallbackSaid = false;
            if (std::exchange(mSayBack, false)) {
                mLog(QStringLiteral("Audio output playing again: ") +
                     (mOpenedName.isEmpty() ? DefaultName : mOpenedName));
            }
        }
    } else if (mQueueCapacity - mOut->FreeSpace() <= 0) {
        mTakenAt = now;
    }
    if (!failed && now - mTakenAt < StallLimit) {
        return;
    }
    Stalled(now);
}

void OutputKeeper::Stalled(double now) {
    mStalled = true;
    if (mMoving) {
        // Listed, opened, and yet silent: back to the default at once, and
        // the next move back no sooner than LookAfterFailedMove.
        mMoving = false;
        if (!mMoveFailSaid) {
            mMoveFailSaid = true;
            mLog(QStringLiteral("Chosen output did not play: ") + mOpenedName +
                 QStringLiteral("; staying on the default output"));
        }
        mBackToDefault = true;
        mDown = true;
        mSayBack = false;
        mRetryAt = now;
        return;
    }
    if (!mDown || !mSayBack) {
        mDown = true;
        mSayBack = true;
        mRetryAt = now;
        mLog(QStringLiteral("Audio output stopped playing; reopening"));
    } else if (!mOpenedName.isEmpty()) {
        // Reopened by its name and silent again (a device whose clock
        // stopped, say): the next try is the default output, and the watch
        // moves back once the chosen one plays.
        mBackToDefault = true;
    }
}
