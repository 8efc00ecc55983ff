// The engine's audio path without a device: the ring copies, the block peak,
// and the whole pump path as it runs in real time (stream samples arriving,
// 20 ms pump ticks, the meter poll every 50 ms and the status line every
// 500 ms) against an output that plays one block per 50 ms.

#include "EngineProbe.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

constexpr int64_t B = Rovoduzudired::BlockSamples;

SampleBlock Tone(int64_t n) {
    std::vector<float> s(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        s[size_t(i)] = float(0.3 * std::sin(double(i) * 0.0627));
    }
    return SampleBlock(reinterpret_cast<const char*>(s.data()), qsizetype(n * 4));
}

struct Bench {
    Bench() {
        Rovoduzudired::SetHostFactoryForTesting(
            [this] { return std::make_unique<FakeHost>(devices); });
        engine = std::make_unique<Rovoduzudired>();
        engine->SetStreamFactoryForTesting([this] { return std::make_unique<FakeOutput>(out); });
        engine->SetClockForTesting([this] { return now; });
        out->consumeAtOnce = false;
        out->capacity = 16;
    }
    ~Bench() {
        engine.reset();
        Rovoduzudired::SetHostFactoryForTesting(nullptr);
    }
    EngineProbe probe() { return EngineProbe{*engine}; }

    std::vector<PortAudioDeviceInfo> devices;
    std::shared_ptr<FakeOutputState> out = std::make_shared<FakeOutputState>();
    std::unique_ptr<Rovoduzudired> engine;
    double now = 0;
};

// One decoder read (one to four MP3 frames) appended to the ring, wrapping
// now and then.
void BM_WriteRing(benchmark::State& state) {
    Bench b;
    const SampleBlock block = Tone(state.range(0));
    for (auto _ : state) {
        b.probe().WriteRing(block);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
    state.SetLabel("items = samples");
}
BENCHMARK(BM_WriteRing)->Arg(1152)->Arg(4608);

// One output block read back from the ring; with range(0) = 1 a splice
// overlay covers it.
void BM_BuildBlock(benchmark::State& state) {
    Bench b;
    b.probe().WriteRing(Tone(b.probe().RingSamples()));
    if (state.range(0) == 1) {
        b.engine->IDSamples = Tone(b.probe().RingSamples());
        b.engine->PlayIDNow();
    }
    int64_t pos = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(b.probe().BuildBlock(pos, B));
        pos = (pos + B) % (b.probe().RingSamples() - B);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * B);
    state.SetLabel(state.range(0) == 1 ? "items = samples, under a splice" : "items = samples");
}
BENCHMARK(BM_BuildBlock)->Arg(0)->Arg(1);

// The peak of one output block, taken once as the pump sends it.
void BM_BlockPeak(benchmark::State& state) {
    const SampleBlock block = Tone(B);
    for (auto _ : state) {
        benchmark::DoNotOptimize(EngineProbe::BlockPeak(block));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * B);
    state.SetLabel("items = samples");
}
BENCHMARK(BM_BlockPeak);

// One second of real time: 50 ticks of 20 ms, 882 stream samples arriving
// per tick, the output playing 882 samples per tick, the meter every 50 ms
// and the status line every 500 ms. The time per iteration is the share of
// one core the engine's audio path takes (1 s = 100%).
void BM_PumpPathPerSecond(benchmark::State& state) {
    Bench b;
    b.engine->OpenOutput(-1);
    b.probe().Status() = QStringLiteral("Connected (ICY 200 OK)");
    const SampleBlock arriving = Tone(StreamRate / 50);
    b.probe().WriteRing(Tone(3 * StreamRate)); // the usual look-ahead
    int64_t playedSamples = 0;
    int64_t tick = 0;
    for (auto _ : state) {
        for (int i = 0; i < 50; ++i, ++tick) {
            b.now += 20000.0;
            b.probe().WriteRing(arriving);
            playedSamples += StreamRate / 50;
            const int played = int(playedSamples / B);
            playedSamples -= int64_t(played) * B;
            b.out->queued = std::max(0, b.out->queued - played);
            b.engine->Pump();
            if (tick % 5 == 0 || tick % 5 == 3) { // about every 50 ms
                benchmark::DoNotOptimize(b.engine->TakeMeterPeak());
            }
            if (tick % 25 == 0) {
                benchmark::DoNotOptimize(b.engine->StatusText());
                benchmark::DoNotOptimize(b.engine->IDPlaying());
            }
        }
        b.out->blocks.clear(); // the fake keeps what it was given
    }
    state.SetLabel("1 iteration = 1 s of real time: CPU time / 1 s = share of one core");
}
BENCHMARK(BM_PumpPathPerSecond)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
