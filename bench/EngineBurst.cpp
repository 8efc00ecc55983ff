// The whole engine, as the program runs it, against a real stream server and
// on the real sound output, for what a server that sends faster than real
// time does to the event loop. Run by bench/measure_burst.sh, which starts
// the server and the test sound device and reads the device's capture file
// for silence on air:
//
//     build/bench/EngineBurst <stream url> <seconds>
//
// The engine is started with its own 20 ms pump timer on the default output.
// Beside it a 1 ms timer on the same event loop measures how long the loop
// was held: the longest interval between two of its firings is the longest
// time in which no pump tick, socket event or window event could have run.
// It prints that, how often the loop was held past 50 ms and past 250 ms
// (the output queue holds 300 ms), the peak resident memory and the engine's
// log lines with their time.

#include "Rovoduzudired.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int ProbePeriodMs = 1;
constexpr qint64 HeldMs = 50;
constexpr qint64 QueueMs = 250;

long PeakResidentKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return 0;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            return line.mid(6).trimmed().split(' ').value(0).toLong();
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <stream url> <seconds>\n", argv[0]);
        return 2;
    }
    const QString url = QString::fromLocal8Bit(argv[1]);
    const int seconds = std::max(1, std::atoi(argv[2]));

    QElapsedTimer clock;
    clock.start();
    Rovoduzudired engine;
    int lines = 0;
    QObject::connect(&engine, &Rovoduzudired::Log, [&](const QString& line) {
        ++lines;
        std::printf("  %7.3f s  %s\n", double(clock.elapsed()) / 1000.0, qPrintable(line));
    });

    qint64 last = -1;
    qint64 longest = 0;
    double longestAt = 0;
    int held = 0;
    int heldPastQueue = 0;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(ProbePeriodMs);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        if (last >= 0) {
            const qint64 gap = now - last;
            if (gap > longest) {
                longest = gap;
                longestAt = double(now) / 1000.0;
            }
            held += gap > HeldMs ? 1 : 0;
            heldPastQueue += gap > QueueMs ? 1 : 0;
        }
        last = now;
    });

    std::printf("engine log:\n");
    engine.Start(url, -1);
    probe.start();
    QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
    app.exec();
    const QString status = engine.StatusText();
    engine.Stop();

    std::printf("longest event-loop gap: %lld ms (at %.1f s)\n", static_cast<long long>(longest),
                longestAt);
    std::printf("event loop held past %lld ms: %d times; past %lld ms: %d times\n",
                static_cast<long long>(HeldMs), held, static_cast<long long>(QueueMs),
                heldPastQueue);
    std::printf("peak resident memory: %.1f MiB\n", double(PeakResidentKiB()) / 1024.0);
    std::printf("log lines: %d; status at the end: %s\n", lines, qPrintable(status));
    return 0;
}
