// Linked into the end-to-end test's copy of the program, beside its own
// main(): a thread writes the output's device underflows so far to the file
// that RZ_DROPOUT_FILE names, whenever the count changes, so that the test
// can tell a dropout of the test device from a fault of the program even
// when the program was ended by a signal.

#include "PortAudioStream.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

struct DropoutReport {
    DropoutReport() {
        const char* path = std::getenv("RZ_DROPOUT_FILE");
        if (!path)
            return;
        std::thread([file = std::string(path)] {
            int64_t written = -1;
            for (;;) {
                const int64_t now = PortAudioStreamBuffered::UnderflowsInProcess();
                if (now != written) {
                    std::ofstream(file, std::ios::trunc) << now << '\n';
                    written = now;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }).detach();
    }
};

const DropoutReport report;

// With RZ_LOOP_GAP_FILE set, a 5 ms timer on the program's event loop
// measures how late it runs, and a thread appends "<wall-clock ms> <longest
// gap ms>" to the file every 100 ms: the longest time the event loop was held
// in that slice.
struct LoopGapReport {
    LoopGapReport() {
        const char* path = std::getenv("RZ_LOOP_GAP_FILE");
        if (!path)
            return;
        std::thread([file = std::string(path)] {
            static std::atomic<int64_t> longest{0};
            while (!QCoreApplication::instance())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [] {
                    auto* timer = new QTimer(QCoreApplication::instance());
                    auto* clock = new QElapsedTimer;
                    clock->start();
                    QObject::connect(timer, &QTimer::timeout, [clock] {
                        const int64_t gap = clock->restart();
                        int64_t seen = longest.load(std::memory_order_relaxed);
                        while (gap > seen && !longest.compare_exchange_weak(seen, gap)) {
                        }
                    });
                    timer->start(5);
                },
                Qt::QueuedConnection);
            std::ofstream out(file, std::ios::app);
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                out << QDateTime::currentMSecsSinceEpoch() << ' ' << longest.exchange(0) << '\n'
                    << std::flush;
            }
        }).detach();
    }
};

const LoopGapReport loopGaps;

} // namespace
