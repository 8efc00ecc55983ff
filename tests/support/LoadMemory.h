#pragma once

#include <QString>

#include <cstdint>
#include <functional>

#include <sys/types.h>

// How much memory a Station ID load takes, measured as the kernel sees it:
// the peak resident size of a child process that does nothing but the load.
namespace LoadMemory {

// Runs `work` in a forked child and returns by how many bytes the child's
// peak resident size (VmHWM) rose above its resident size just before, or
// -1 when the child could not be run or measured. Call it from a thread
// that holds no lock another thread may hold: only this thread lives on in
// the child.
int64_t PeakGrowth(const std::function<void()>& work);

// Bytes this process has read through read(2) and its kin so far, on all
// its threads: how a test sees that a file was not read, or not all of it.
// -1 when the kernel does not say.
int64_t BytesReadSoFar();
// The same for one thread `tid` of this process; -1 once it has ended.
int64_t BytesReadByThread(pid_t tid);

// A WAV file of a PCM (or, at 32 bits, float) "fmt " and a "data" chunk.
struct Wav {
    const char* name;
    int channels;
    int bits;
    uint32_t rate;
    uint32_t dataBytes;
};

// The worst files the loader's limits accept: each makes the longest sound
// there may be, from the most data, the most resampling or the least data.
extern const Wav WorstWavs[4];

// Writes `wav` with samples that are all a hole: it costs no disk, and reads
// as silence. False when it could not be made.
bool WriteSparseWav(const QString& path, const Wav& wav);

} // namespace LoadMemory
