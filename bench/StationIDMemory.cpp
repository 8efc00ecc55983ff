// How much memory a Station ID load takes for the largest sounds the loader
// accepts: each load runs in a child process of its own, whose rise in peak
// resident size (VmHWM) is reported next to the size of the finished sound.
//
//     build/bench/StationIDMemory [station-id-file ...]
//
// Without files it makes the worst cases the limits still accept (a file of
// at most 512 MB, a sound of at most ten minutes), as sparse files in a
// temporary folder: their samples are holes, read as silence at the speed
// of memory.

#include "IDLoader.h"
#include "support/LoadMemory.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>
#include <vector>

namespace {

constexpr double MB = 1024.0 * 1024.0;

void Measure(const char* name, const QString& path) {
    int64_t outBytes = -1;
    double seconds = 0;
    // Once here for the figures beside the peak, once in the child.
    {
        QElapsedTimer clock;
        clock.start();
        QString err;
        const MaybeBlock sound = IDLoader::Load(path, StreamRate, err);
        seconds = double(clock.nsecsElapsed()) / 1e9;
        if (!sound) {
            std::printf("%s: refused (%s)\n", name, qPrintable(err));
            return;
        }
        outBytes = sound->size();
    }
    const int64_t growth = LoadMemory::PeakGrowth([&path] {
        QString err;
        [[maybe_unused]] const MaybeBlock sound = IDLoader::Load(path, StreamRate, err);
    });
    std::printf("%s: sound %.1f MB, peak rise %.1f MB (%.1f MB beyond the sound), %.2f s\n", name,
                double(outBytes) / MB, double(growth) / MB, double(growth - outBytes) / MB,
                seconds);
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        for (int i = 1; i < argc; ++i)
            Measure(argv[i], QString::fromLocal8Bit(argv[i]));
        return 0;
    }
    QTemporaryDir folder;
    for (const LoadMemory::Wav& w : LoadMemory::WorstWavs) {
        const QString path = QDir(folder.path()).filePath(QStringLiteral("worst.wav"));
        if (!LoadMemory::WriteSparseWav(path, w)) {
            std::fprintf(stderr, "cannot make the sparse file\n");
            return 2;
        }
        Measure(w.name, path);
    }
    return 0;
}
