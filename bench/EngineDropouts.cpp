// Device dropouts while the engine relays, run by hand on a sound device:
//
//     build/bench/EngineDropouts [seconds=600] [latency=0]
//
// The engine runs on its own event loop with its pump timer and the real
// output on the default device, as the program runs it; in place of a
// connection a timer writes a tone into the ring at the stream's real-time
// rate (after a 3 s head start), so that the only timing that matters is the
// pump's and the device's. latency = 0 opens the output as the engine does
// (the device's DefaultHighOutputLatency); any other value, in seconds, is
// suggested to PortAudio instead.
//
// It reports the device's underflows (the device found its buffer empty: the
// audio thread ran late) apart from the queue running empty (the pump fell
// behind), both per hour, with the latest pump-sized tick of this loop's own
// timer and the fewest blocks found queued, so that a dropout can be told to
// be the device's or the program's.

#include "EngineProbe.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <portaudio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

constexpr int TickMs = 20;
constexpr int64_t HeadStartSamples = 3 * StreamRate;

// The default output, opened with a chosen suggested latency.
class LatencyOutput : public PortAudioStreamBuffered {
public:
    explicit LatencyOutput(double latency) : mLatency(latency) {}

    int OpenDefaultStream(int numOutputChannels, double sampleRate) override {
        PortAudioStreamParameters parameters;
        parameters.Device = Pa_GetDefaultOutputDevice();
        parameters.ChannelCount = numOutputChannels;
        parameters.SampleFormat = paFloat32;
        parameters.SuggestedLatency = mLatency;
        return OpenStream(parameters, sampleRate, 0, 0);
    }

private:
    double mLatency;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 600.0;
    const double latency = argc > 2 ? std::atof(argv[2]) : 0.0;

    Rovoduzudired engine;
    QObject::connect(&engine, &Rovoduzudired::Log,
                     [](const QString& line) { std::printf("log: %s\n", qPrintable(line)); });
    if (latency > 0.0)
        engine.SetStreamFactoryForTesting([latency] { return std::make_unique<LatencyOutput>(latency); });
    EngineProbe probe{engine};

    QElapsedTimer clock;
    clock.start();
    double phase = 0.0;
    auto writeDue = [&] {
        const int64_t due = HeadStartSamples + clock.nsecsElapsed() * StreamRate / 1000000000;
        const int64_t n = due - probe.Written();
        if (n <= 0)
            return;
        SampleBlock block(qsizetype(n * 4), Qt::Uninitialized);
        auto* samples = reinterpret_cast<float*>(block.data());
        for (int64_t i = 0; i < n; ++i) {
            samples[i] = float(0.25 * std::sin(phase));
            phase += 2 * M_PI * 440.0 / StreamRate;
        }
        probe.WriteRing(block);
    };
    writeDue();
    // A port nothing listens on: the engine's reconnects stay quiet.
    engine.Start(QStringLiteral("http://127.0.0.1:9/listen"), -1);
    if (!probe.HasOutput()) {
        std::fprintf(stderr, "no output\n");
        return 1;
    }
    std::printf("output latency %.3f s\n", probe.OutputLatency());

    qint64 lastTick = clock.elapsed();
    qint64 latestTick = 0;
    int fewestQueued = 1 << 30;
    QTimer feed;
    feed.setTimerType(Qt::PreciseTimer);
    QObject::connect(&feed, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        if (probe.Playing()) {
            latestTick = std::max(latestTick, now - lastTick);
            const double queued = engine.OutputDelaySeconds() - probe.OutputLatency();
            fewestQueued = std::min(fewestQueued, int(std::lround(queued * StreamRate /
                                                                  Rovoduzudired::BlockSamples)));
        }
        lastTick = now;
        writeDue();
    });
    feed.start(TickMs);

    QTimer report;
    int64_t reported = -1;
    QObject::connect(&report, &QTimer::timeout, [&] {
        const int64_t underflows = probe.OutputUnderflows();
        if (underflows != reported) {
            std::printf("%7.1f s: %lld underflows, queue ran empty %lld times\n",
                        clock.elapsed() / 1000.0, static_cast<long long>(underflows),
                        static_cast<long long>(probe.OutputQueueRunsEmpty()));
            std::fflush(stdout);
            reported = underflows;
        }
        if (clock.elapsed() >= seconds * 1000)
            app.quit();
    });
    report.start(1000);
    app.exec();

    const double hours = clock.elapsed() / 3600000.0;
    const auto underflows = probe.OutputUnderflows();
    const auto empties = probe.OutputQueueRunsEmpty();
    std::printf("ran %.0f s, output latency %.3f s (suggested %s)\n", hours * 3600,
                probe.OutputLatency(), latency > 0 ? qPrintable(QString::number(latency)) : "the device's");
    std::printf("device underflows: %lld (%.1f per hour)\n", static_cast<long long>(underflows),
                underflows / hours);
    std::printf("queue ran empty: %lld (%.1f per hour)\n", static_cast<long long>(empties),
                empties / hours);
    std::printf("latest %d ms tick of this loop: %lld ms; fewest blocks queued: %d\n", TickMs,
                static_cast<long long>(latestTick), fewestQueued);
    engine.Stop();
    return 0;
}
