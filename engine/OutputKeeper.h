#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class PortAudioHost;
class PortAudioStreamBuffered;

// Keeps a sound output open and playing for the engine: opens the chosen
// output (falling back to the default one), watches what the device takes,
// reopens an output that stopped or never opened, moves back to the chosen
// output once it is listed again after a fallback, and carries out the
// operator's picks. The engine only feeds the stream it is given.
//
// Event loop only. Whatever can wait on a sound server (open, start, stop,
// abort, close, and PortAudio's initialisation that lists the devices anew)
// runs on a worker thread, one job at a time, while the event loop leaves
// PortAudio alone; the only exception is the open at start-up (Open).
// Lines for the log go out through `log`, on the event loop.
class OutputKeeper {
public:
    using Log = std::function<void(const QString&)>;
    using StreamFactory = std::function<std::unique_ptr<PortAudioStreamBuffered>()>;
    using HostFactory = std::function<std::unique_ptr<PortAudioHost>()>;
    // The names of the output devices as a fresh PortAudio would list them
    // now, by device index (a device without outputs is an empty name);
    // nullopt when they could not be had. Called on a worker thread; must
    // not touch this process's PortAudio, which plays the fallback.
    using Lister = std::function<std::optional<QStringList>()>;

    explicit OutputKeeper(Log log);
    ~OutputKeeper();
    OutputKeeper(const OutputKeeper&) = delete;
    OutputKeeper& operator=(const OutputKeeper&) = delete;

    // Opens and starts the output of `deviceIndex` at once, on the calling
    // thread: closes the open one first, logs "Audio output error" on
    // failure. For start-up, before the pump runs, and for tests.
    bool Open(int64_t deviceIndex);
    // Start-up: `deviceIndex`, or the default output when that fails, as
    // the engine's Start does it; none at all is an output that is down.
    // `chosen` is the name the operator chose, even when it is not listed
    // now (empty = the default output): it is looked for from then on.
    void OpenAtStart(int64_t deviceIndex, const QString& chosen, double now);
    // The operator's pick of a row of the output menu: `listedIndex` as the
    // menu listed it, `name` the row's device name (empty = the default).
    // Closed and opened on the worker; `opened` is told the outcome on the
    // event loop once the open is done, after the open's own lines.
    void Pick(int64_t listedIndex, const QString& name, std::function<void(bool)> opened,
              double now);
    // Stop: no output from here on; a close that may wait runs on a worker
    // that the destructor waits for.
    void Close();

    // Each pump tick, before feeding: takes back a finished job, starts the
    // next try, the watch for the chosen output or a move back to it.
    void Tick(double now);
    // After the feed of a tick that fed or held the pre-buffer (`feeding`),
    // or that waits for it: judges whether the device plays.
    void Judge(double now, bool feeding);

    // The stream to feed; nullptr while there is none, or while it has
    // stopped playing and waits to be replaced.
    PortAudioStreamBuffered* Feedable() const;
    // The open stream, also one that stopped playing; nullptr = none.
    PortAudioStreamBuffered* Stream() const { return mOut.get(); }
    bool HasStream() const { return mOut != nullptr; }
    int64_t QueueCapacity() const { return mQueueCapacity; }
    double OutputLatency() const { return mOutputLatency; }
    // No output plays now, and one is being tried every RetryDelay.
    bool Down() const { return mDown; }
    // A job runs on the worker.
    bool Busy() const { return mJob != nullptr; }
    // A look for the chosen output runs.
    bool Looking() const { return mLook != nullptr; }
    // The output looked for: empty = the default.
    const QString& Chosen() const { return mChosen; }

    // Output-capable devices, as the menu lists them. False, with both lists
    // empty, while a job owns PortAudio.
    static bool OutputDevices(QStringList& deviceNames, QList<int64_t>& deviceIndexes);

    // The device names by index as PortAudio lists them in this process now
    // (empty names for devices without outputs). For the watch's child.
    static QStringList OutputNames(PortAudioHost& host);

    // Test seams, reachable from no option or setting of the program.
    void SetStreamFactory(StreamFactory factory) { mStreamFactory = std::move(factory); }
    void SetLister(Lister lister) { mLister = std::move(lister); }
    static void SetHostFactory(HostFactory factory);
    // What a job does once PortAudio has listed the devices anew.
    void ReadDevicesAgain();

    static constexpr double RetryDelay = 5000000.0; // microseconds
    // Blocks wait at the output and the device takes none of them for this
    // long: it has stopped playing. Far above a dropout of a few periods.
    static constexpr double StallLimit = 2000000.0; // microseconds
    // On the default output for want of the chosen one: how often to look
    // whether the chosen one is listed again. Each look costs a PortAudio
    // initialisation in a child process (tens of milliseconds of one core).
    static constexpr double LookEvery = 10000000.0; // microseconds
    // The chosen output was listed, yet did not open or play: the next move
    // back waits this long.
    static constexpr double LookAfterFailedMove = 30000000.0; // microseconds
    // What the output menu calls the default output.
    static const QString DefaultName;

private:
    struct Job;
    struct Look;
    enum class Kind { Reopen, Move, Pick };

    void Begin(Kind kind, double now);
    void Finish(double now);
    void StartLook(double now);
    void FinishLook(double now);
    void Adopt(std::unique_ptr<PortAudioStreamBuffered> stream, const QString& name);
    void GoDown(double now);
    void Stalled(double now);
    QString NameOf(int64_t deviceIndex) const;
    bool OnFallback() const;
    std::unique_ptr<PortAudioStreamBuffered> MakeStream() const;

    Log mLog;
    StreamFactory mStreamFactory;
    Lister mLister;

    // Declared before mOut: an open stream must go before the host.
    std::unique_ptr<PortAudioHost> mPA;
    std::unique_ptr<PortAudioStreamBuffered> mOut;
    int64_t mQueueCapacity = 0;
    double mOutputLatency = 0;
    QStringList mDeviceNames; // names by device index, as mPA lists them

    QString mChosen;       // the output looked for; empty = the default
    QString mOpenedName;   // the output open now; empty = the default
    bool mFed = false;     // blocks have gone to the open stream: it is judged
    int64_t mTaken = 0;    // its FramesTaken when last seen moving
    double mTakenAt = 0;   // when it last moved (or when nothing waited)
    bool mStalled = false; // the open stream has stopped playing
    bool mDown = false;    // no output plays; tried every RetryDelay
    bool mSayBack = false; // say "playing again" when one plays
    bool mFallbackSaid = false;
    bool mMoving = false;        // the open stream is the chosen one, moved back to
    bool mMoveFailSaid = false;  // a move back failed, and was said
    bool mBackToDefault = false; // the next try opens the default output only
    bool mLookFailSaid = false;  // a look that could not list the outputs was said
    double mRetryAt = 0;         // the next try may start from here on
    double mLookAt = 0;          // the next look for the chosen output
    struct PendingPick {
        int64_t listedIndex = -1;
        QString name;
        std::function<void(bool)> opened;
    };
    std::optional<PendingPick> mPick; // picked while a job ran: the next job
    std::shared_ptr<Job> mJob;
    std::shared_ptr<Look> mLook;
    std::shared_ptr<Job> mClosing; // Close's job, waited for by the destructor
};
