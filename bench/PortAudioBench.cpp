#include "BlockQueue.h"
#include "PortAudioStream.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

// The output queue exactly as PortAudioStreamBuffered sizes it; the callback
// does nothing but StereoBlockQueue::Render, so driving Render here measures
// the callback without a device.

namespace {

constexpr int Block = PortAudioStreamBuffered::SlotFrames;
constexpr int Slots = PortAudioStreamBuffered::QueueSlots;
constexpr int Channels = StereoBlockQueue::Channels;

QByteArray TestBlock() {
    QByteArray bytes(Block * static_cast<int>(sizeof(float)), Qt::Uninitialized);
    auto* samples = reinterpret_cast<float*>(bytes.data());
    for (int i = 0; i < Block; ++i)
        samples[i] = static_cast<float>(i % 200 - 100) / 100.0f;
    return bytes;
}

// The callback's work for whole 2205-frame blocks, in buffers of the given
// size (the test server's period is 1024 frames; 256 stands for a small one),
// so that blocks end inside buffers. The queue is refilled untimed; the
// counter "block" is the time per block.
void BM_CallbackPerBlock(benchmark::State& state) {
    const auto bufferFrames = static_cast<size_t>(state.range(0));
    StereoBlockQueue queue(Slots, Block);
    const QByteArray block = TestBlock();
    std::vector<float> out(bufferFrames * Channels);
    constexpr size_t FramesPerRound = static_cast<size_t>(Slots) * Block;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < Slots; ++i)
            queue.Add(block, block, 0, 0, false);
        state.ResumeTiming();
        for (size_t done = 0; done < FramesPerRound; done += bufferFrames)
            queue.Render(out.data(), std::min(bufferFrames, FramesPerRound - done));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(FramesPerRound));
    state.counters["block"] = benchmark::Counter(
        Slots, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CallbackPerBlock)->Arg(1024)->Arg(256);

// Render alone: an empty queue played as silence, per 2205 frames.
void BM_CallbackSilencePerBlock(benchmark::State& state) {
    StereoBlockQueue queue(Slots, Block);
    std::vector<float> out(static_cast<size_t>(Block) * Channels);
    for (auto _ : state) {
        queue.Render(out.data(), Block);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * Block);
}
BENCHMARK(BM_CallbackSilencePerBlock);

// AddFloatAudioStereo's work: checks and the interleaving copy of one block
// into its slot. The queue is emptied between rounds, untimed (one pause per
// 8 blocks adds a little to the figure).
void BM_AddFloatAudioStereo(benchmark::State& state) {
    StereoBlockQueue queue(Slots, Block);
    const QByteArray block = TestBlock();
    int added = 0;
    for (auto _ : state) {
        if (added == Slots) {
            state.PauseTiming();
            queue.Reset();
            added = 0;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(queue.Add(block, block, 0, 0, false));
        ++added;
    }
    state.SetItemsProcessed(state.iterations() * Block);
}
BENCHMARK(BM_AddFloatAudioStereo);

} // namespace

BENCHMARK_MAIN();
