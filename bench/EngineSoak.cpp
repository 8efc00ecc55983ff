// An accelerated soak of the whole engine, run by hand:
//
//     build/bench/EngineSoak [hours=6] [seed=1]
//
// (a shorter run has proportionally fewer cues and faults)
// Hours of MP3 stream are decoded and run through the engine tick by tick on
// a hand-moved clock, against an output that plays one block per 50 ms of
// that clock. 100 cues (five of them right behind another, inside its
// splice) and 50 faults (disconnects, stalls, silent stretches) come at
// random places. The stream bytes are handed to the engine's stream handler
// directly, as its connection would; each reconnect still makes a real
// connection, to a local server that accepts and stays quiet.
//
// It checks that every cue is detected once and spliced once unless it lies
// inside another splice, that every fault ends in its line and a reconnect,
// and reports hours of audio per CPU second, memory after the first minute
// and at the end, and the peak.

#include "EngineProbe.h"
#include "MP3Decoder.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr double TickUs = 20000.0;
constexpr int64_t TickSamples = StreamRate / 50;
constexpr int64_t BytesPerSecond = 128000 / 8; // the soak MP3s are 128 kbit/s CBR
constexpr double MinEventGap = 60.0;           // seconds between two event starts
// For six hours; a shorter run scales them down.
constexpr double FullHours = 6.0;
constexpr int FullCueCount = 100;
constexpr int FullDoubleCues = 5; // of the cues: a second cue inside the first one's splice
constexpr int FullFaultCount = 50;
constexpr double StallSeconds = 16.0; // longer than the no-data limit

QByteArray ReadFile(const char* name) {
    QFile file(QStringLiteral(RZ_SOAK_DATA_DIR "/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", name);
        std::exit(2);
    }
    return file.readAll();
}

// Splits an MPEG-1 Layer III stream into its frames, so that segments can be
// joined on frame boundaries as a live stream would be.
std::vector<QByteArray> Frames(const QByteArray& mp3) {
    static const int kbps[16] = {0,   32,  40,  48,  56,  64,  80,  96,
                                 112, 128, 160, 192, 224, 256, 320, 0};
    static const int rates[4] = {44100, 48000, 32000, 0};
    std::vector<QByteArray> frames;
    qsizetype i = 0;
    while (i + 4 <= mp3.size()) {
        const auto b = [&](qsizetype k) { return uint8_t(mp3[i + k]); };
        const bool sync = b(0) == 0xFF && (b(1) & 0xFE) == 0xFA; // MPEG-1, Layer III
        const int bitrate = kbps[b(2) >> 4];
        const int rate = rates[(b(2) >> 2) & 3];
        if (!sync || bitrate == 0 || rate == 0) {
            ++i;
            continue;
        }
        const qsizetype length = 144000 * bitrate / rate + ((b(2) >> 1) & 1);
        if (i + length > mp3.size()) {
            break;
        }
        frames.push_back(mp3.mid(i, length));
        i += length;
    }
    return frames;
}

long RssKiB() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

enum class EventKind { Cue, DoubleCue, Disconnect, Stall, Silence };

struct Event {
    double at; // seconds of the hand-moved clock
    EventKind kind;
};

struct CueRecord {
    int64_t fedFrom = -1; // write head when its segment began
    int64_t fedTo = -1;   // write head when its segment ended
    int detections = 0;   // "Tone cue detected" lines that fell into it
    int ignored = 0;      // "Tone cue ignored" lines that fell into it
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const double hours = argc > 1 ? std::atof(argv[1]) : 6.0;
    const unsigned seed = argc > 2 ? unsigned(std::atoi(argv[2])) : 1u;
    const double totalSeconds = hours * 3600.0;
    const auto scaled = [&](int full) {
        return std::max(1, int(std::lround(full * hours / FullHours)));
    };
    const int CueCount = scaled(FullCueCount);
    const int DoubleCues = scaled(FullDoubleCues);
    const int FaultCount = scaled(FullFaultCount);

    const std::vector<QByteArray> programme = Frames(ReadFile("soak_programme.mp3"));
    const std::vector<QByteArray> cueFrames = Frames(ReadFile("soak_cue.mp3"));
    const std::vector<QByteArray> silenceFrames = Frames(ReadFile("soak_silence.mp3"));
    if (programme.empty() || cueFrames.empty() || silenceFrames.empty()) {
        std::fprintf(stderr, "the soak MP3s hold no frames\n");
        return 2;
    }

    // Events at random places, at least MinEventGap apart.
    std::mt19937_64 random(seed);
    std::vector<EventKind> kinds;
    for (int i = 0; i < CueCount - DoubleCues; ++i) {
        kinds.push_back(i < DoubleCues ? EventKind::DoubleCue : EventKind::Cue);
    }
    for (int i = 0; i < FaultCount; ++i) {
        kinds.push_back(i % 3 == 0   ? EventKind::Disconnect
                        : i % 3 == 1 ? EventKind::Stall
                                     : EventKind::Silence);
    }
    std::vector<Event> events;
    std::uniform_real_distribution<double> place(MinEventGap, totalSeconds - 2 * MinEventGap);
    for (EventKind kind : kinds) {
        for (int attempt = 0;; ++attempt) {
            const double at = place(random);
            const bool clear = std::all_of(events.begin(), events.end(), [&](const Event& e) {
                return std::fabs(e.at - at) >= MinEventGap;
            });
            if (clear) {
                events.push_back({at, kind});
                break;
            }
            if (attempt > 100000) {
                std::fprintf(stderr, "too many events for %.2f hours\n", hours);
                return 2;
            }
        }
    }
    std::sort(events.begin(), events.end(),
              [](const Event& a, const Event& b) { return a.at < b.at; });

    // A server that accepts every connection and sends nothing.
    QTcpServer quiet;
    quiet.listen(QHostAddress::LocalHost);
    std::deque<QTcpSocket*> accepted;
    QObject::connect(&quiet, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* s = quiet.nextPendingConnection()) {
            accepted.push_back(s);
            while (accepted.size() > 2) {
                accepted.front()->deleteLater();
                accepted.pop_front();
            }
        }
    });

    std::vector<PortAudioDeviceInfo> devices;
    Rovoduzudired::SetHostFactoryForTesting([&] { return std::make_unique<FakeHost>(devices); });
    auto out = std::make_shared<FakeOutputState>();
    out->consumeAtOnce = false;
    double now = 0;
    Rovoduzudired engine;
    EngineProbe probe{engine};
    engine.SetClockForTesting([&] { return now; });
    engine.SetStreamFactoryForTesting([&] { return std::make_unique<FakeOutput>(out); });

    std::vector<float> id(size_t(10 * StreamRate));
    for (size_t i = 0; i < id.size(); ++i) {
        id[i] = float(0.3 * std::sin(2 * M_PI * 1000.0 * double(i) / StreamRate));
    }
    engine.IDSamples =
        SampleBlock(reinterpret_cast<const char*>(id.data()), qsizetype(id.size() * 4));

    int failedLines = 0, noDataLines = 0, silentLines = 0, otherLines = 0;
    int detected = 0, ignored = 0, late = 0, played = 0, returned = 0, finished = 0;
    std::vector<CueRecord> cues;
    QObject::connect(&engine, &Rovoduzudired::Log, [&](const QString& line) {
        const auto intoCue = [&](bool isIgnored) {
            const int64_t w = probe.Written();
            for (CueRecord& c : cues) {
                // The cue completes with its trailing silence: within its segment,
                // or in the decoder read that ends it.
                if (w > c.fedFrom && (c.fedTo < 0 || w <= c.fedTo + StreamRate)) {
                    (isIgnored ? c.ignored : c.detections)++;
                    return;
                }
            }
            ++otherLines;
            std::printf("stray: %s at %lld\n", qPrintable(line), (long long)w);
        };
        if (line == QLatin1String("Server closed the connection; reconnecting in 5 seconds")) {
            ++failedLines;
        } else if (line == QLatin1String("No stream data for 15 seconds, restarting stream")) {
            ++noDataLines;
        } else if (line == QLatin1String("Silent for 30 seconds, restarting stream")) {
            ++silentLines;
        } else if (line.startsWith(QLatin1String("Tone cue detected "))) {
            ++detected;
            late += line.endsWith(QLatin1String(" s late; muting from now")) ? 1 : 0;
            intoCue(false);
        } else if (line == QLatin1String("Tone cue ignored, Station ID already playing")) {
            ++ignored;
            intoCue(true);
        } else if (line == QLatin1String("Played Station ID (Auto Tone)")) {
            ++played;
        } else if (line == QLatin1String("Returned to ZPT Stream")) {
            ++returned;
        } else if (!line.startsWith(QLatin1String("Skipped ahead"))) {
            ++otherLines;
            std::printf("unexpected: %s\n", qPrintable(line));
        }
    });
    QObject::connect(&engine, &Rovoduzudired::IDFinished, [&] { ++finished; });

    // Not Start: the hand-moved clock drives the pump, not the timer.
    engine.StreamURL = QStringLiteral("http://127.0.0.1:%1/listen").arg(quiet.serverPort());
    if (!engine.OpenOutput(-1)) {
        return 2;
    }
    engine.Reconnect(QString());

    // The stream: frames queued for sending; programme frames whenever empty.
    std::deque<QByteArray> queue;
    size_t programmeAt = 0;
    double byteCredit = 0;
    bool paused = false; // no bytes flow: the connection is down or stalled
    StreamClient* pausedClient = nullptr;
    int reconnects = 0;
    StreamClient* lastClient = probe.Client();
    size_t nextEvent = 0;
    int pendingCueFrames = 0;
    int expectedDisconnects = 0, expectedStalls = 0, expectedSilences = 0;
    int64_t playedSamples = 0;
    long rssAfterMinute = 0;
    const double cpuStart = CpuSeconds();
    const int64_t ticks = int64_t(totalSeconds * 1e6 / TickUs);

    for (int64_t tick = 0; tick < ticks; ++tick) {
        now += TickUs;
        const double seconds = now / 1e6;

        while (nextEvent < events.size() && events[nextEvent].at <= seconds) {
            const EventKind kind = events[nextEvent++].kind;
            switch (kind) {
            case EventKind::Cue:
            case EventKind::DoubleCue:
                queue.clear();
                for (int k = 0; k < (kind == EventKind::DoubleCue ? 2 : 1); ++k) {
                    queue.insert(queue.end(), cueFrames.begin(), cueFrames.end());
                }
                cues.push_back({probe.Written(), -1, 0, 0});
                pendingCueFrames = int(queue.size());
                break;
            case EventKind::Disconnect:
                ++expectedDisconnects;
                probe.HandleFailed(QStringLiteral("Server closed the connection"));
                paused = true;
                pausedClient = probe.Client();
                break;
            case EventKind::Stall:
                ++expectedStalls;
                paused = true;
                pausedClient = probe.Client();
                break;
            case EventKind::Silence:
                ++expectedSilences;
                queue.clear();
                queue.insert(queue.end(), silenceFrames.begin(), silenceFrames.end());
                break;
            }
        }

        if (paused && probe.Client() != pausedClient) {
            paused = false; // the engine has reconnected: the stream flows again
        }
        if (!paused) {
            byteCredit += double(BytesPerSecond) * TickUs / 1e6;
            QByteArray chunk;
            bool cueEnds = false;
            while (byteCredit > 0) {
                if (queue.empty()) {
                    for (int k = 0; k < 40; ++k) {
                        queue.push_back(programme[programmeAt]);
                        programmeAt = (programmeAt + 1) % programme.size();
                    }
                }
                byteCredit -= double(queue.front().size());
                chunk += queue.front();
                queue.pop_front();
                if (pendingCueFrames > 0 && --pendingCueFrames == 0) {
                    cueEnds = true;
                }
            }
            probe.HandleAudio(chunk);
            if (cueEnds) {
                cues.back().fedTo = probe.Written();
            }
        }

        // The output plays one tick's worth of samples.
        playedSamples += TickSamples;
        const int done = int(playedSamples / Rovoduzudired::BlockSamples);
        playedSamples -= int64_t(done) * Rovoduzudired::BlockSamples;
        out->queued = std::max(0, out->queued - done);
        engine.Pump();
        out->blocks.clear();
        if (tick % 5 == 0) {
            engine.TakeMeterPeak();
        }
        if (tick % 25 == 0) {
            engine.StatusText();
        }

        if (probe.Client() != lastClient) {
            ++reconnects;
            lastClient = probe.Client();
        }
        if (tick % 50 == 0) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        if (tick == int64_t(60e6 / TickUs)) {
            rssAfterMinute = RssKiB();
        }
    }
    const double cpu = CpuSeconds() - cpuStart;

    int cuesOnce = 0, cuesIgnoredOnce = 0, cuesWrong = 0;
    for (const CueRecord& c : cues) {
        // A double cue: the first is spliced, the second falls inside that splice.
        if (c.detections == 1 && c.ignored == 0) {
            ++cuesOnce;
        } else if (c.detections == 1 && c.ignored == 1) {
            ++cuesOnce;
            ++cuesIgnoredOnce;
        } else {
            ++cuesWrong;
        }
    }
    const int expectedCues = CueCount;
    const int cuesFound = detected + ignored;

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("stream: %.2f h in %.1f CPU s: %.1f h of audio per CPU second (%.0fx real time)\n",
                hours, cpu, hours / cpu, totalSeconds / cpu);
    std::printf("cues: %d inserted, %d found (%d spliced, %d of them late, %d inside a splice "
                "and ignored); splice lines: %d started, %d returned, %d IDFinished\n",
                expectedCues, cuesFound, detected, late, ignored, played, returned, finished);
    std::printf(
        "cue segments: %d detected once (%d of them with their second cue ignored), %d wrong\n",
        cuesOnce, cuesIgnoredOnce, cuesWrong);
    std::printf("faults: disconnects %d/%d, stalls %d/%d, silences %d/%d; reconnects %d; "
                "other lines %d\n",
                failedLines, expectedDisconnects, noDataLines, expectedStalls, silentLines,
                expectedSilences, reconnects, otherLines);
    std::printf("memory: %ld KiB after the first minute, %ld KiB at the end, peak %ld KiB\n",
                rssAfterMinute, RssKiB(), long(usage.ru_maxrss));

    const bool ok = cuesFound == expectedCues && ignored == DoubleCues &&
                    detected == CueCount - DoubleCues && played == detected && returned == played &&
                    finished == returned && cuesWrong == 0 && failedLines == expectedDisconnects &&
                    noDataLines == expectedStalls && silentLines == expectedSilences &&
                    reconnects == expectedDisconnects + expectedStalls + expectedSilences &&
                    otherLines == 0;
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    Rovoduzudired::SetHostFactoryForTesting(nullptr);
    return ok ? 0 : 1;
}
