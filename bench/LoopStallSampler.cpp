/*
 * Watches the thread that constructs the sampler from a second thread. About every millisecond,
 * Watch appends that thread's schedstat and stat readings to a preallocated array. Once no Beat
 * has come for mHeldMs, it also records wchan and syscall and, with stacks on, sends a real-time
 * signal whose handler writes a backtrace into a global slot. The watcher and the handler pass one
 * slot at a time through gAsked and gAnswered. Each array grows only by a count published with
 * release order, so TimesBetween, KernelWaitsBetween and Print read only finished entries.
 */
#include "LoopStallSampler.h"

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// At one sample per SampleEveryMs this holds about 41 s of held time; past it Watch stops
// signalling.
constexpr int MaxSamples = 8192;
// ReadTimes stops appending once full, so TimesBetween then returns false for any range ending
// after the last reading.
constexpr int MaxTimes = 600000;
// Filled only on passes where the thread is held, one entry per pass.
constexpr int MaxKernelWaits = 60000;
// backtrace cuts deeper stacks to this many entries, HandlerFrames of which Print drops.
constexpr int MaxFrames = 48;
// The handler's own frame and the kernel's signal trampoline come first in
// every backtrace taken in the handler.
constexpr int HandlerFrames = 2;
constexpr double SampleEveryMs = 5.0;
constexpr auto WatchEvery = std::chrono::milliseconds(1);
// A thread that does not take the signal within this long (in the kernel,
// uninterruptible) is asked again next time.
constexpr auto AnswerWithin = std::chrono::milliseconds(50);

// atMs is set by the watcher and depth by the handler; a slot is counted only once the handler has
// answered for it.
struct Sample {
    double atMs = 0;
    int depth = 0;
    void* frames[MaxFrames] = {};
};

// The handler reaches only these: no allocation, no lock.
Sample* gSamples = nullptr;
// Index of the one slot the handler may fill, or -1: a signal that lands after the watcher gives
// up finds -1 and writes nothing.
std::atomic<int> gAsked{-1};
// Last slot the handler finished; its release store makes the frames visible to the watcher's
// acquire load.
std::atomic<int> gAnswered{-1};

// Runs on the sampled thread inside the signal; errno is saved and restored so the interrupted
// code never sees a value backtrace left.
void TakeSample(int) {
    const int i = gAsked.load(std::memory_order_acquire);
    if (i < 0) {
        return;
    }
    const int saved = errno;
    gSamples[i].depth = backtrace(gSamples[i].frames, MaxFrames);
    errno = saved;
    gAnswered.store(i, std::memory_order_release);
}

// The system calls an event loop is most likely held in, by name.
std::string SyscallName(long number) {
    // Searched in order; any other number comes back as, for example, "system call 999".
    const std::pair<long, const char*> names[] = {{SYS_read, "read"},
                                                  {SYS_write, "write"},
                                                  {SYS_poll, "poll"},
                                                  {SYS_ppoll, "ppoll"},
                                                  {SYS_futex, "futex"},
                                                  {SYS_mmap, "mmap"},
                                                  {SYS_munmap, "munmap"},
                                                  {SYS_mprotect, "mprotect"},
                                                  {SYS_madvise, "madvise"},
                                                  {SYS_openat, "openat"},
                                                  {SYS_close, "close"},
                                                  {SYS_connect, "connect"},
                                                  {SYS_recvfrom, "recvfrom"},
                                                  {SYS_sendto, "sendto"},
                                                  {SYS_wait4, "wait4"},
                                                  {SYS_clock_nanosleep, "clock_nanosleep"},
                                                  {SYS_ioctl, "ioctl"},
                                                  {SYS_epoll_wait, "epoll_wait"},
                                                  {SYS_clone, "clone"},
                                                  {SYS_clone3, "clone3"},
                                                  {SYS_exit_group, "exit_group"}};
    for (const auto& [n, name] : names) {
        if (n == number) {
            return name;
        }
    }
    return "system call " + std::to_string(number);
}

// File names of this project's sources are shown from its root.
QString SourceRoot() {
    // RZ_SOURCE_DIR must be a string literal, joined with "/" at compile time; Symbolize strips
    // this prefix from addr2line's paths.
    return QStringLiteral(RZ_SOURCE_DIR "/");
}

// SIGRTMIN is not a compile-time constant on Linux, so the number is worked out on each call; the
// handler, the watcher and the destructor all use it.
int SampleSignal() {
    return SIGRTMIN + 4;
}

// A main executable linked at a fixed address is looked up by address, every
// other object (a shared library, a position-independent program) by its
// offset from where it was loaded.
bool FixedAddress(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    // Only the 64-bit ELF header is read; a file that cannot be opened or is too short counts as
    // not fixed, so its offsets are used.
    const QByteArray header = file.read(sizeof(Elf64_Ehdr));
    if (header.size() < qsizetype(sizeof(Elf64_Ehdr))) {
        return false;
    }
    Elf64_Ehdr ehdr;
    std::memcpy(&ehdr, header.constData(), sizeof ehdr);
    return ehdr.e_type == ET_EXEC;
}

struct Frame {
    QString module;
    QString where; // function, and file:line where known
};

// Names every address: addr2line for the file and line (and inlined callers)
// where the object has debug information, else the nearest exported symbol.
QHash<uintptr_t, Frame> Symbolize(const std::vector<uintptr_t>& addresses) {
    // names gets an entry for every address before addr2line runs, so a module that addr2line
    // cannot name keeps the dladdr text.
    QHash<uintptr_t, Frame> names;
    // Per module, pairs of (return address as sampled, address to give addr2line), in the order
    // the addresses came.
    std::map<QString, std::vector<std::pair<uintptr_t, uintptr_t>>> byModule;
    for (const uintptr_t address : addresses) {
        Dl_info info{};
        // A return address points past its call: the call's line is one byte back.
        const uintptr_t looked = address - 1;
        // Addresses outside any loaded object are shown as raw hex and never passed to addr2line.
        if (dladdr(reinterpret_cast<void*>(looked), &info) == 0 || !info.dli_fname) {
            names.insert(address,
                         {QStringLiteral("?"), QStringLiteral("0x%1").arg(address, 0, 16)});
            continue;
        }
        const QString module = QString::fromLocal8Bit(info.dli_fname);
        const auto base = reinterpret_cast<uintptr_t>(info.dli_fbase);
        // Fallback name, the offset from the load base: looked 0x7f0000001234 with base
        // 0x7f0000000000 gives "0x1234".
        QString symbol = QStringLiteral("0x%1").arg(looked - base, 0, 16);
        if (info.dli_sname) {
            symbol = QString::fromLocal8Bit(info.dli_sname) +
                     QStringLiteral("+0x%1").arg(
                         looked - reinterpret_cast<uintptr_t>(info.dli_saddr), 0, 16);
        }
        names.insert(address, {module, symbol});
        // A position-independent object loaded at 0x555500000000 with looked 0x555500001234 is
        // queried as 0x1234; an ET_EXEC program is queried at the absolute address.
        const uintptr_t offset = FixedAddress(module) ? looked : looked - base;
        byModule[module].push_back({address, offset});
    }
    for (const auto& [module, entries] : byModule) {
        // -C demangles, -f adds function names, -i adds inlined callers and -p prints each on one
        // line.
        QStringList args{QStringLiteral("-C"), QStringLiteral("-f"), QStringLiteral("-i"),
                         QStringLiteral("-p"), QStringLiteral("-e"), module};
        for (const auto& entry : entries) {
            args << QStringLiteral("0x%1").arg(entry.second, 0, 16);
        }
        QProcess addr2line;
        addr2line.start(QStringLiteral("addr2line"), args);
        // On timeout, failure or a nonzero exit the whole module keeps its dladdr names.
        if (!addr2line.waitForFinished(30000) || addr2line.exitCode() != 0) {
            continue;
        }
        // One line per address, each followed by a line per inlined caller.
        const QStringList lines = QString::fromLocal8Bit(addr2line.readAllStandardOutput())
                                      .split(u'\n', Qt::SkipEmptyParts);
        // entry counts head lines, relying on addr2line answering each address in the order given.
        size_t entry = 0;
        QString text;
        // Writes the gathered text to the current address; text starting with "?" means addr2line
        // knew nothing, so the dladdr name stays.
        const auto flush = [&] {
            if (entry < entries.size() && !text.isEmpty() && !text.startsWith(u'?')) {
                // Without debug information addr2line names the nearest symbol,
                // which for a function of the library's own may be another one.
                if (text.contains(QStringLiteral(" at ??:"))) {
                    text = text.section(QStringLiteral(" at ??:"), 0, 0) +
                           QStringLiteral(" (nearest symbol)");
                }
                names[entries[entry].first].where = text.replace(SourceRoot(), QString());
            }
        };
        bool first = true;
        for (const QString& line : lines) {
            // Inlined-caller lines belong to the address above them and are indented beneath it.
            if (line.startsWith(QStringLiteral(" (inlined by)"))) {
                text += QStringLiteral("\n          ") + line.trimmed();
                continue;
            }
            // A new head line closes the previous address; first keeps the empty text before any
            // line from being written.
            if (!first) {
                flush();
                ++entry;
            }
            first = false;
            text = line;
        }
        // The last address has no following head line to close it.
        if (!first) {
            flush();
        }
    }
    return names;
}

} // namespace

// pthread_self and gettid capture the calling thread, so the sampler must be built on the loop's
// thread. mBeat starts at construction, so the first hold is measured from here. A /proc file that
// fails to open stays -1, and its reader then does nothing.
LoopStallSampler::LoopStallSampler(const QElapsedTimer& clock, double heldMs, bool stacks)
    : mClock(clock), mHeldMs(heldMs), mStacks(stacks), mSampled(pthread_self()), mBeat(Now()) {
    const QByteArray task = "/proc/self/task/" + QByteArray::number(gettid()) + "/";
    mSchedstat = open((task + "schedstat").constData(), O_RDONLY | O_CLOEXEC);
    mStat = open((task + "stat").constData(), O_RDONLY | O_CLOEXEC);
    mWchan = open((task + "wchan").constData(), O_RDONLY | O_CLOEXEC);
    mSyscall = open((task + "syscall").constData(), O_RDONLY | O_CLOEXEC);
    // Room for ten minutes: the watcher never allocates while it reads.
    mTimes.resize(size_t(MaxTimes));
    mKernelWaits.resize(size_t(MaxKernelWaits));
    // The handler is set before the watcher can send its first signal; an unhandled real-time
    // signal would end the process.
    if (mStacks) {
        InstallHandler();
    }
    // Started last, so every member Watch reads is already set.
    mWatcher = std::thread([this] { Watch(); });
}

void LoopStallSampler::InstallHandler() {
    gSamples = new Sample[MaxSamples];
    // backtrace loads the unwinder on its first call, which allocates: not in
    // the handler, then.
    void* warm[4];
    // Called here, on the sampled thread, before the handler can run.
    backtrace(warm, 4);
    struct sigaction action {};
    action.sa_handler = TakeSample;
    // Calls cut short by the signal are restarted where the kernel allows.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SampleSignal(), &action, nullptr);
}

LoopStallSampler::~LoopStallSampler() {
    // The watcher sees mQuit within one pass, or after up to AnswerWithin if it is waiting for an
    // answer.
    mQuit.store(true);
    mWatcher.join();
    // Closed only after join, since the watcher preads these files.
    for (const int fd : {mSchedstat, mStat, mWchan, mSyscall}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    if (!mStacks) {
        return;
    }
    struct sigaction action {};
    // Ignored rather than reset to the default action, which for a real-time signal would end the
    // process if one still arrives.
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SampleSignal(), &action, nullptr);
    // Left allocated: a signal already on its way may still write to it.
}

// schedstat: nanoseconds on a CPU, nanoseconds waiting on a run queue, and
// the count of times it was given a CPU.
void LoopStallSampler::ReadTimes() {
    // Only the watcher writes this count, so a relaxed load is enough here.
    const size_t n = mTimesCount.load(std::memory_order_relaxed);
    if (mSchedstat < 0 || n >= mTimes.size()) {
        return;
    }
    char text[128];
    // pread at offset 0 rereads the file each time with no seek; one byte is kept for the
    // terminator.
    const ssize_t got = pread(mSchedstat, text, sizeof text - 1, 0);
    if (got <= 0) {
        return;
    }
    text[got] = '\0';
    unsigned long long running = 0;
    unsigned long long waiting = 0;
    unsigned long long slices = 0;
    if (std::sscanf(text, "%llu %llu %llu", &running, &waiting, &slices) != 3) {
        return;
    }
    // stat: "pid (name) state ..." with majflt the ninth field after the
    // name, which may itself hold spaces and parentheses.
    long majorFaults = 0;
    char stat[1024];
    const ssize_t statGot = mStat >= 0 ? pread(mStat, stat, sizeof stat - 1, 0) : -1;
    if (statGot > 0) {
        stat[statGot] = '\0';
        // The last ')' ends the name even when the name holds ')' itself; if parsing fails,
        // majorFaults stays 0.
        if (const char* end = std::strrchr(stat, ')')) {
            char state = 0;
            long ignored[6];
            std::sscanf(end + 1, " %c %ld %ld %ld %ld %ld %ld %*u %*u %*u %ld", &state, &ignored[0],
                        &ignored[1], &ignored[2], &ignored[3], &ignored[4], &ignored[5],
                        &majorFaults);
        }
    }
    // Nanoseconds to milliseconds: 123456789 ns on a CPU is stored as 123.456789. The entry is
    // filled before the count is published.
    mTimes[n] = {Now(), double(running) / 1e6, double(waiting) / 1e6, majorFaults, long(slices)};
    mTimesCount.store(n + 1, std::memory_order_release);
}

// wchan: the kernel function the thread sleeps in ("0" while it runs);
// syscall: the number of the system call it is in, "-1 ..." outside one,
// "running" while on a CPU.
void LoopStallSampler::ReadKernelWait() {
    const size_t n = mKernelWaitCount.load(std::memory_order_relaxed);
    if (mWchan < 0 || mSyscall < 0 || n >= mKernelWaits.size()) {
        return;
    }
    KernelWait& wait = mKernelWaits[n];
    // A wchan longer than 47 bytes is cut, and a failed read leaves it empty.
    const ssize_t got = pread(mWchan, wait.wchan, sizeof wait.wchan - 1, 0);
    wait.wchan[got > 0 ? got : 0] = '\0';
    char text[256];
    const ssize_t syscallGot = pread(mSyscall, text, sizeof text - 1, 0);
    text[syscallGot > 0 ? syscallGot : 0] = '\0';
    // "running" becomes -2; otherwise the leading number is read, so "-1 ..." becomes -1.
    wait.syscall = std::strncmp(text, "running", 7) == 0 ? -2 : std::strtol(text, nullptr, 10);
    wait.timeoutArg = 0;
    if (wait.syscall == SYS_poll) {
        unsigned long long args[3] = {};
        // The third argument is poll's timeout; the int cast keeps its sign, so 0xffffffff reads
        // as -1 (no timeout).
        std::sscanf(text, "%*d %llx %llx %llx", &args[0], &args[1], &args[2]);
        wait.timeoutArg = long(int(args[2]));
    }
    wait.atMs = Now();
    mKernelWaitCount.store(n + 1, std::memory_order_release);
}

std::vector<std::pair<std::string, int>> LoopStallSampler::KernelWaitsBetween(double fromMs,
                                                                              double toMs) const {
    // std::map orders the texts alphabetically, and the stable sort by count keeps that order
    // among ties.
    std::map<std::string, int> seen;
    const size_t n = mKernelWaitCount.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; ++i) {
        const KernelWait& wait = mKernelWaits[i];
        if (wait.atMs < fromMs || wait.atMs > toMs) {
            continue;
        }
        std::string what;
        if (wait.syscall == -2) {
            what = "running";
        } else {
            // With a wchan of "0" and a syscall of -1 this gives "(no wchan) in no system call".
            what = std::string(wait.wchan[0] && std::strcmp(wait.wchan, "0") != 0 ? wait.wchan
                                                                                  : "(no wchan)");
            what += wait.syscall < 0 ? " in no system call" : " in " + SyscallName(wait.syscall);
            if (wait.syscall == SYS_poll) {
                what += "(timeout " + std::to_string(wait.timeoutArg) + " ms)";
            }
        }
        ++seen[what];
    }
    std::vector<std::pair<std::string, int>> ordered(seen.begin(), seen.end());
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    return ordered;
}

bool LoopStallSampler::TimesBetween(double fromMs, double toMs, Times& times) const {
    const size_t n = mTimesCount.load(std::memory_order_acquire);
    // The last reading at or before the start, the first at or after the end.
    const TimesAt* first = nullptr;
    const TimesAt* last = nullptr;
    // Readings are in time order. With readings at 10, 11, 12 and 13 ms and a range of 11.5 to
    // 12.5, first is 11 and last is 13, so the interval is slightly widened.
    for (size_t i = 0; i < n; ++i) {
        if (mTimes[i].atMs <= fromMs) {
            first = &mTimes[i];
        }
        if (!last && mTimes[i].atMs >= toMs) {
            last = &mTimes[i];
        }
    }
    // False when the range starts before the first reading or ends after the last one taken.
    if (!first || !last) {
        return false;
    }
    times.runningMs = last->runningMs - first->runningMs;
    times.waitingForCpuMs = last->waitingForCpuMs - first->waitingForCpuMs;
    times.majorFaults = last->majorFaults - first->majorFaults;
    times.wakeUps = last->wakeUps - first->wakeUps;
    return true;
}

void LoopStallSampler::Watch() {
    // Zero lets the first held pass sample at once.
    double lastSample = 0;
    while (!mQuit.load(std::memory_order_relaxed)) {
        std::this_thread::sleep_for(WatchEvery);
        ReadTimes();
        // With mHeldMs 50 and a beat at 1000 ms, the thread counts as held from 1050 ms.
        const bool held = Now() - mBeat.load(std::memory_order_relaxed) >= mHeldMs;
        if (held) {
            ReadKernelWait();
        }
        if (!mStacks || !held) {
            continue;
        }
        const double now = Now();
        const int count = mCount.load(std::memory_order_relaxed);
        // Held is checked again with a fresh time, so a Beat that came since does not trigger a
        // signal.
        if (count >= MaxSamples || now - mBeat.load(std::memory_order_relaxed) < mHeldMs ||
            now - lastSample < SampleEveryMs) {
            continue;
        }
        lastSample = now;
        // The slot is reset before its index is published, so the handler is the only writer once
        // asked.
        gSamples[count].atMs = now;
        gSamples[count].depth = 0;
        gAsked.store(count, std::memory_order_release);
        // pthread_kill signals only the sampled thread, not the whole process.
        pthread_kill(mSampled, SampleSignal());
        const auto deadline = std::chrono::steady_clock::now() + AnswerWithin;
        // Polls every 100 µs, for up to AnswerWithin.
        while (gAnswered.load(std::memory_order_acquire) != count &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        // An unanswered slot is not counted and is reused by the next sample.
        gAsked.store(-1, std::memory_order_release);
        if (gAnswered.load(std::memory_order_acquire) == count) {
            mCount.store(count + 1, std::memory_order_release);
        }
    }
}

void LoopStallSampler::Print(std::FILE* out, double fromMs, double toMs) const {
    // The acquire load pairs with the release at mCount's store, so counted slots' frames are
    // visible. Without stacks the count is 0 and gSamples is never read.
    const int count = Samples();
    std::map<std::vector<uintptr_t>, std::vector<double>> stacks;
    std::vector<uintptr_t> addresses;
    for (int i = 0; i < count; ++i) {
        const Sample& s = gSamples[i];
        // Samples holding only the handler's frames carry no stack of the loop.
        if (s.atMs < fromMs || s.atMs > toMs || s.depth <= HandlerFrames) {
            continue;
        }
        std::vector<uintptr_t> stack;
        for (int f = HandlerFrames; f < s.depth; ++f) {
            stack.push_back(reinterpret_cast<uintptr_t>(s.frames[f]));
        }
        addresses.insert(addresses.end(), stack.begin(), stack.end());
        // Equal address vectors share one entry; times are added in slot order, which is time
        // order, so front and back are the first and last seen.
        stacks[stack].push_back(s.atMs);
    }
    if (stacks.empty()) {
        std::fprintf(out, "    (no stack sampled)\n");
        return;
    }
    // Each distinct address is named once, however many stacks hold it.
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    const QHash<uintptr_t, Frame> names = Symbolize(addresses);

    std::vector<std::pair<std::vector<uintptr_t>, std::vector<double>>> ordered(stacks.begin(),
                                                                                stacks.end());
    // Ties keep the map's order, which compares the address vectors.
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
        return a.second.size() > b.second.size();
    });
    for (const auto& [stack, times] : ordered) {
        std::fprintf(out, "    %zu sample(s), from %.1f to %.1f ms of the run:\n", times.size(),
                     times.front(), times.back());
        int depth = 0;
        for (const uintptr_t address : stack) {
            const Frame frame = names.value(address);
            // Only the file name of the module is printed.
            const QString module = frame.module.section(u'/', -1);
            std::fprintf(out, "      #%-2d %s  [%s]\n", depth++, qPrintable(frame.where),
                         qPrintable(module));
        }
    }
}
