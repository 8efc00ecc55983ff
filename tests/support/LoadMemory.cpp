#include "LoadMemory.h"

#include "IDLoader.h"

#include <QByteArray>
#include <QFile>
#include <QtEndian>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace LoadMemory {
namespace {

// A field of /proc/self/status, in bytes; -1 when it is not there.
int64_t StatusBytes(const char* field) {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status)
        return -1;
    char line[256];
    int64_t bytes = -1;
    const size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, status)) {
        long long kB = 0;
        if (std::strncmp(line, field, length) == 0 && line[length] == ':' &&
            std::sscanf(line + length + 1, "%lld", &kB) == 1) {
            bytes = int64_t(kB) * 1024;
            break;
        }
    }
    std::fclose(status);
    return bytes;
}

// Sets the peak resident size back to the present one, so that the parent's
// history does not count.
void ResetPeak() {
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    [[maybe_unused]] const ssize_t written = ::write(fd, "5", 1);
    ::close(fd);
}

} // namespace

int64_t PeakGrowth(const std::function<void()>& work) {
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return -1;
    }
    if (child == 0) {
        ::close(fds[0]);
        ResetPeak();
        const int64_t before = StatusBytes("VmRSS");
        work();
        const int64_t peak = StatusBytes("VmHWM");
        const int64_t growth = (before < 0 || peak < 0) ? -1 : peak - before;
        [[maybe_unused]] const ssize_t written = ::write(fds[1], &growth, sizeof growth);
        ::_exit(0);
    }
    ::close(fds[1]);
    int64_t growth = -1;
    if (::read(fds[0], &growth, sizeof growth) != ssize_t(sizeof growth))
        growth = -1;
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? growth : -1;
}

namespace {

// The longest sound, in samples at the stream rate, and the largest data
// chunk of a file within the size limit.
constexpr int64_t MaxSamples = IDLoader::MaxSoundSeconds * StreamRate;
constexpr uint32_t MaxData = uint32_t(IDLoader::MaxFileBytes - 44);

} // namespace

const Wav WorstWavs[4] = {
    // Every byte a sample, at the lowest rate that still fits ten minutes.
    {"512 MB of 8-bit mono at a very high rate", 1, 8,
     uint32_t((int64_t(MaxData) * StreamRate + MaxSamples - 1) / MaxSamples), MaxData},
    {"ten minutes of 16-bit stereo at 192 kHz", 2, 16, 192000,
     uint32_t(IDLoader::MaxSoundSeconds * 192000 * 4)},
    {"ten minutes of 32-bit float mono at 44.1 kHz", 1, 32, 44100, uint32_t(MaxSamples * 4)},
    {"600 bytes of 8-bit mono at 1 Hz", 1, 8, 1, 600},
};

namespace {

// The "rchar" count of one of the kernel's io files; -1 when it says none.
int64_t ReadChars(const QString& ioFile) {
    QFile io(ioFile);
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : io.readAll().split('\n'))
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toLongLong();
    return -1;
}

} // namespace

int64_t BytesReadSoFar() {
    return ReadChars(QStringLiteral("/proc/self/io"));
}

int64_t BytesReadByThread(pid_t tid) {
    return ReadChars(QStringLiteral("/proc/self/task/%1/io").arg(tid));
}

bool WriteSparseWav(const QString& path, const Wav& wav) {
    const int channels = wav.channels;
    const int bits = wav.bits;
    const uint32_t rate = wav.rate;
    const uint32_t dataBytes = wav.dataBytes;
    QByteArray header;
    const auto u32 = [&header](uint32_t v) {
        char b[4];
        qToLittleEndian(v, b);
        header.append(b, 4);
    };
    const auto u16 = [&header](uint16_t v) {
        char b[2];
        qToLittleEndian(v, b);
        header.append(b, 2);
    };
    const auto align = uint16_t(channels * bits / 8);
    header += "RIFF";
    u32(36 + dataBytes);
    header += "WAVEfmt ";
    u32(16);
    u16(bits == 32 ? 3 : 1);
    u16(uint16_t(channels));
    u32(rate);
    u32(rate * align);
    u16(align);
    u16(uint16_t(bits));
    header += "data";
    u32(dataBytes);
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(header) == header.size() &&
           f.resize(header.size() + int64_t(dataBytes));
}

} // namespace LoadMemory
