// The wrapper's cost on top of the library: a 10-minute 128 kbps stereo MP3
// decoded through MP3Decoder fed in 4 KiB chunks with a Read after each (as
// the engine does with socket reads), against the same libmpg123 decoding the
// whole file in one piece into one buffer. The wrapper must stay within 5%.
// Run: build/bench/mp3_decoder_bench; audio_s is seconds of audio decoded
// per second (the real-time factor).

#include "MP3Decoder.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <mpg123.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int Seconds = 600;
constexpr qsizetype SocketChunk = 4096;
const QString Mp3Path = QStringLiteral(RZ_BENCH_DATA_DIR "/bench_10min_128k_stereo.mp3");

[[noreturn]] void Die(const char* why) {
    std::fprintf(stderr, "mp3_decoder_bench: %s\n", why);
    std::exit(1);
}

// Busy stereo (pink noise on the left, a sweeping tone on the right), so that
// every frame carries its full 128 kbps.
const QByteArray& Mp3() {
    static const QByteArray data = [] {
        if (!QFile::exists(Mp3Path)) {
            QDir().mkpath(QStringLiteral(RZ_BENCH_DATA_DIR));
            QProcess sox;
            QProcess lame;
            sox.setStandardOutputProcess(&lame);
            sox.start(QStringLiteral(RZ_SOX),
                      {"-n", "-r", "44100", "-c", "2", "-b", "16", "-t", "wav", "-", "synth",
                       QString::number(Seconds), "pinknoise", "sine", "200-2000", "vol", "0.4"});
            const QString partial = Mp3Path + QStringLiteral(".part");
            lame.start(QStringLiteral(RZ_LAME), {"--quiet", "-b", "128", "-", partial});
            if (!sox.waitForFinished(-1) || !lame.waitForFinished(-1) || sox.exitCode() != 0 ||
                lame.exitCode() != 0 || !QFile::rename(partial, Mp3Path))
                Die("could not make the test MP3 with sox and lame");
        }
        QFile file(Mp3Path);
        if (!file.open(QIODevice::ReadOnly))
            Die("could not read the test MP3");
        return file.readAll();
    }();
    return data;
}

void BM_MP3DecoderFedIn4KiB(benchmark::State& state) {
    const QByteArray& mp3 = Mp3();
    int64_t samples = 0;
    for (auto _ : state) {
        MP3Decoder decoder(StreamRate);
        samples = 0;
        for (qsizetype at = 0; at < mp3.size(); at += SocketChunk) {
            decoder.Feed(mp3.mid(at, SocketChunk));
            if (const MaybeBlock block = decoder.Read())
                samples += block->size() / 4;
        }
    }
    state.counters["audio_s"] =
        benchmark::Counter(static_cast<double>(samples) / StreamRate * state.iterations(),
                           benchmark::Counter::kIsRate);
    state.SetBytesProcessed(mp3.size() * state.iterations());
}

// The library alone, set up exactly as the decoder sets it up.
void BM_LibraryWholeFile(benchmark::State& state) {
    const QByteArray& mp3 = Mp3();
    void* library = dlopen("libmpg123.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library)
        Die("libmpg123.so.0 not found");
    auto init = reinterpret_cast<decltype(&mpg123_init)>(dlsym(library, "mpg123_init"));
    auto create = reinterpret_cast<decltype(&mpg123_new)>(dlsym(library, "mpg123_new"));
    auto param = reinterpret_cast<decltype(&mpg123_param)>(dlsym(library, "mpg123_param"));
    auto formatNone =
        reinterpret_cast<decltype(&mpg123_format_none)>(dlsym(library, "mpg123_format_none"));
    auto format = reinterpret_cast<decltype(&mpg123_format)>(dlsym(library, "mpg123_format"));
    auto openFeed =
        reinterpret_cast<decltype(&mpg123_open_feed)>(dlsym(library, "mpg123_open_feed"));
    auto feed = reinterpret_cast<decltype(&mpg123_feed)>(dlsym(library, "mpg123_feed"));
    auto read = reinterpret_cast<decltype(&mpg123_read)>(dlsym(library, "mpg123_read"));
    auto destroy = reinterpret_cast<decltype(&mpg123_delete)>(dlsym(library, "mpg123_delete"));
    if (!init || !create || !param || !formatNone || !format || !openFeed || !feed || !read ||
        !destroy)
        Die("libmpg123.so.0 lacks a function");
    init();

    // Room for all of it and then some: mono float at 44100 Hz.
    std::vector<unsigned char> out(static_cast<size_t>(Seconds + 10) * StreamRate * 4);
    int64_t samples = 0;
    for (auto _ : state) {
        mpg123_handle* handle = create(nullptr, nullptr);
        param(handle, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_MONO_MIX, 0.0);
        param(handle, MPG123_FORCE_RATE, StreamRate, 0.0);
        formatNone(handle);
        format(handle, StreamRate, MPG123_MONO, MPG123_ENC_FLOAT_32);
        openFeed(handle);
        feed(handle, reinterpret_cast<const unsigned char*>(mp3.constData()),
             static_cast<size_t>(mp3.size()));
        size_t total = 0;
        for (;;) {
            size_t done = 0;
            const int code = read(handle, out.data() + total, out.size() - total, &done);
            total += done;
            if ((code != MPG123_OK && code != MPG123_NEW_FORMAT) || total == out.size())
                break;
        }
        benchmark::DoNotOptimize(out.data());
        samples = static_cast<int64_t>(total / 4);
        destroy(handle);
    }
    state.counters["audio_s"] =
        benchmark::Counter(static_cast<double>(samples) / StreamRate * state.iterations(),
                           benchmark::Counter::kIsRate);
    state.SetBytesProcessed(mp3.size() * state.iterations());
    dlclose(library);
}

BENCHMARK(BM_MP3DecoderFedIn4KiB)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_LibraryWholeFile)->Unit(benchmark::kMillisecond)->Repetitions(5);

} // namespace

BENCHMARK_MAIN();
