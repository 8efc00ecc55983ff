// Process runs on the event loop over every decoded sample, so it must keep
// far ahead of real time: at least 100 million samples per second.
// Run: build/bench/cue_detector_bench (reports items_per_second = samples/s).

#include "CueDetector.h"
#include "SampleBlock.h"
#include "Signals.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// Buffers of one MP3 frame (1152 samples) and of four, cut from programme
// sound with cues so that every branch of the window test is taken.
void BM_Process(benchmark::State& state) {
    const auto bufferSamples = static_cast<size_t>(state.range(0));
    sig::Samples sound = sig::Programme(5 * sig::Rate, 1);
    sig::Append(sound, sig::Cue(sig::Rate, sig::Rate / 2, 0.5, sig::Rate / 2,
                                static_cast<int64_t>(sound.size())));
    std::vector<QByteArray> buffers;
    for (size_t i = 0; i + bufferSamples <= sound.size(); i += bufferSamples) {
        buffers.push_back(sig::ToBlock(sound.data() + i, bufferSamples));
    }

    CueDetector detector(StreamRate);
    int64_t pos = 0;
    size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(detector.Process(buffers[next], pos));
        pos += static_cast<int64_t>(bufferSamples);
        next = next + 1 == buffers.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(bufferSamples));
}

BENCHMARK(BM_Process)->Arg(1152)->Arg(4608);

} // namespace

BENCHMARK_MAIN();
