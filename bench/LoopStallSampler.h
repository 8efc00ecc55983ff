#pragma once

// Where an event loop waited. A watcher thread reads, every millisecond, how
// long the thread that made the sampler has run on a CPU and waited for one
// (the kernel's schedstat of that thread): a long gap is then told apart as
// the loop's own work, a wait for a CPU (a loaded machine), or a wait in a
// call. With stacks asked for, while that thread goes longer than a
// threshold without a Beat the watcher also samples its stack every few
// milliseconds (a signal whose handler takes a backtrace), so that a
// benchmark can print, for each long gap, the stacks the thread was held in.
// A thread that beats on time is never signalled: the figures of a run are
// not disturbed until the loop is already held.
//
// Interrupting the held thread can cut a system call short (EINTR): runs that
// take stacks are for finding a wait, not for its figures.

#include <QElapsedTimer>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>

class LoopStallSampler {
public:
    // `clock` times the beats and the samples; it must outlive the sampler.
    LoopStallSampler(const QElapsedTimer& clock, double heldMs, bool stacks);
    ~LoopStallSampler();
    LoopStallSampler(const LoopStallSampler&) = delete;
    LoopStallSampler& operator=(const LoopStallSampler&) = delete;

    // On the sampled thread, whenever it is free to run (a timer's tick).
    void Beat() { mBeat.store(Now(), std::memory_order_relaxed); }

    // The stacks sampled between `fromMs` and `toMs` (the clock's time),
    // alike ones counted together, most often first, each frame with its
    // function and, where the debug information has it, file:line.
    void Print(std::FILE* out, double fromMs, double toMs) const;
    // Samples taken so far.
    int Samples() const { return mCount.load(std::memory_order_acquire); }

    // Of the time between `fromMs` and `toMs`: how long the thread ran on a
    // CPU and how long it was ready to run but waited for one; the rest it
    // was blocked (in a call that waits, or idle). False when the kernel
    // does not tell.
    // Major page faults: code or data read back from disk, which a loaded
    // machine may have evicted.
    // Wake-ups: how often it was given a CPU (a loop that slept through
    // sleeps once; one that kept waking without getting to its timers, often).
    struct Times {
        double runningMs = 0;
        double waitingForCpuMs = 0;
        long majorFaults = 0;
        long wakeUps = 0;
    };
    bool TimesBetween(double fromMs, double toMs, Times& times) const;

    // Where the kernel held the thread, read every millisecond while it was
    // held past the threshold (no signal: nothing is disturbed): the
    // kernel function it slept in (wchan) and the system call it was in,
    // each with how often it was seen between `fromMs` and `toMs`, most
    // often first.
    std::vector<std::pair<std::string, int>> KernelWaitsBetween(double fromMs, double toMs) const;

private:
    double Now() const { return double(mClock.nsecsElapsed()) / 1e6; }
    void InstallHandler();
    void Watch();
    void ReadTimes();

    void ReadKernelWait();

    struct TimesAt {
        double atMs;
        double runningMs;
        double waitingForCpuMs;
        long majorFaults;
        long wakeUps;
    };
    struct KernelWait {
        double atMs;
        long syscall;    // -1: in no system call; -2: running
        long timeoutArg; // poll's timeout (ms), which tells a loop that slept on purpose
        char wchan[48];
    };

    const QElapsedTimer& mClock;
    const double mHeldMs;
    const bool mStacks;
    pthread_t mSampled;
    // The thread's files in /proc, kept open.
    int mSchedstat = -1;
    int mStat = -1;
    int mWchan = -1;
    int mSyscall = -1;
    std::vector<TimesAt> mTimes;
    std::atomic<size_t> mTimesCount{0};
    std::vector<KernelWait> mKernelWaits;
    std::atomic<size_t> mKernelWaitCount{0};
    std::atomic<double> mBeat;
    std::atomic<int> mCount{0};
    std::atomic<bool> mQuit{false};
    std::thread mWatcher;
};
