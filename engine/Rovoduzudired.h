#pragma once

#include "RingMemory.h"
#include "SampleBlock.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class CueDetector;
class MP3Decoder;
class OutputKeeper;
class PortAudioHost;
class PortAudioStreamBuffered;
class QTimer;
class StreamClient;

// The rebroadcast engine: stream in, 60 s delay ring, cue detection, Station
// ID splice, 20 ms output pump, sound out, reconnects and watchdogs. Reports
// upward only through Log and IDFinished. Everything runs on the one event
// loop; the only thing shared with the audio callback is the output queue.
class Rovoduzudired : public QObject {
    Q_OBJECT
public:
    explicit Rovoduzudired(QObject* parent = nullptr);
    ~Rovoduzudired() override;

    bool IDPlaying() const;
    double LookaheadSeconds() const;
    // Opens the output at once, on the event loop: for start-up (Start uses
    // it) and tests. True = open and started.
    bool OpenOutput(int64_t deviceIndex);
    // The output menu's pick: the row's device index as the menu listed it
    // and its device name (empty = the default output). Closed and opened on
    // a worker, for either may wait on a sound server; `opened` is told on
    // the event loop once the open is done, after the engine's own lines.
    // A pick that fails leaves the output down: it is tried again every 5 s.
    void OpenOutput(int64_t listedIndex, const QString& name, std::function<void(bool)> opened);
    double OutputDelaySeconds();
    void PlayIDNow();
    void Reconnect(const QString& reason);
    // `chosen`: the output the operator chose, by name, when it is not
    // listed now (the engine starts on the default output, and moves to it
    // once it is there).
    void Start(const QString& url, int64_t deviceIndex, const QString& chosen = QString());
    QString StatusText();
    void Stop();
    float TakeMeterPeak();

    // Output-capable devices, in device-index order; needs no engine.
    // False, with both lists empty, while the output is being closed or
    // opened: the device list is being rebuilt then, and PortAudio is busy
    // elsewhere.
    static bool OutputDevices(QStringList& deviceNames, QList<int64_t>& deviceIndexes);

    MaybeBlock IDSamples; // nullopt = no Station ID loaded
    QString StreamURL;

    // One pump tick; the pump timer calls it every 20 ms. Tests call it directly.
    void Pump();

    // Test seams, reachable from no option or setting of the program.
    using Clock = std::function<double()>; // monotonic, microseconds
    void SetClockForTesting(Clock clock);
    using StreamFactory = std::function<std::unique_ptr<PortAudioStreamBuffered>()>;
    void SetStreamFactoryForTesting(StreamFactory factory);
    using HostFactory = std::function<std::unique_ptr<PortAudioHost>()>;
    static void SetHostFactoryForTesting(HostFactory factory);
    // Lists the outputs for the watch on a fallback, in place of the lister
    // program; called on a worker thread.
    using OutputLister = std::function<std::optional<QStringList>()>;
    void SetOutputListerForTesting(OutputLister lister);

    // Named once; the pump, the splice and the watchdogs use these.
    static constexpr int64_t BlockSamples = 2205;          // 50 ms output block
    static constexpr int64_t MaxQueuedBlocks = 6;          // 300 ms kept at the output
    static constexpr int64_t PrebufferSamples = 110250;    // 2.5 s before feeding (re)starts
    static constexpr int64_t LiveWindowLimit = 1323000;    // 30 s: pull the read head forward
    static constexpr int64_t LiveWindowTarget = 661500;    // 15 s left after either skip
    static constexpr int64_t RingMargin = 44100;           // ring guard: 1 s below the ring length
    static constexpr int64_t DefaultRingSamples = 2646000; // 60 s
    // Played samples are given back to the system in runs of at least this
    // many (256 KiB): a call every 1.5 s, not a page at a time.
    static constexpr int64_t ReleaseSamples = 65536;
    static constexpr int MeterSlots = 64;
    static constexpr int PumpPeriodMs = 20;
    static constexpr double RetryDelay = 5000000.0;   // microseconds
    static constexpr double SilenceLimit = 30.0;      // seconds, reached at 30 or more
    static constexpr double NoDataLimit = 15000000.0; // microseconds, reached only when exceeded
    static constexpr int64_t SpliceTail = 30870;      // 0.7 s of silence after the Station ID
    // The stream is decoded on the pump's ticks, a bounded slice each: five
    // times real time, which fills the pre-buffer in half a second and
    // catches up after a stall, yet keeps a tick short whatever the server
    // sends; what is not taken waits in the socket, and TCP holds the server
    // back.
    static constexpr int64_t DecodeSamplesPerTick = StreamRate * PumpPeriodMs / 1000 * 5;
    // Stream bytes taken in per pull at most: many times any MP3 bit rate,
    // and all that bytes which never decode can cost a tick.
    static constexpr int64_t StreamBytesPerPull = 16384;
    // While the look-ahead holds the pre-buffer and the output is fed, the
    // stream is pulled on every fifth tick (100 ms), with the sample budget
    // of the ticks since the last pull: the same audio for a fifth of the
    // socket reads and decoder calls. Filling up or catching up, every tick.
    static constexpr int PullTicks = 5;

signals:
    void IDFinished();
    void Log(const QString& message);

private:
    friend struct EngineProbe; // tests and benchmarks reach the private state through it

    void BeginSplice(int64_t startPos, bool manual);
    const SampleBlock& BuildBlock(int64_t startPos, int64_t count);
    static float BlockPeak(const SampleBlock& block);
    void DecodeStream();
    void HandleAudio(const QByteArray& data);
    void HandleCue(int64_t cue);
    void HandleFailed(const QString& message);
    void HandleStatus(const QString& message);
    void UpdateSpliceLog(int64_t startPos, int64_t count);
    void WriteRing(const SampleBlock& block);
    void ReleasePlayed();

    void DropClient();
    double Now() const;

    StreamClient* mClient = nullptr; // child of the engine; dropped with deleteLater
    std::unique_ptr<MP3Decoder> mDecoder;
    std::unique_ptr<CueDetector> mDetector;
    double mLastDataTime = 0; // last decoded stream audio, or the last reconnect
    int64_t mMeterHead = 0;
    int64_t mMeterHeard = 0;
    float mMeterPeaks[MeterSlots] = {};
    int64_t mMeterStarts[MeterSlots] = {};
    // The sound output: opened, watched, reopened and moved by the keeper;
    // the pump feeds the stream it gives.
    std::unique_ptr<OutputKeeper> mOutput;
    bool mPlaying = false;
    QTimer* mPumpTimer = nullptr;
    int mTicksSincePull = 0;
    double mReconnectAt = 0;
    SampleBlock mBlock; // the output block BuildBlock fills, reused every time
    std::unique_ptr<RingMemory> mRing;
    int64_t mRingSamples = 0;
    int64_t mReleasedTo =
        0; // ring memory below this position (and above a ring length back) is given back
    int64_t mSent = 0;
    bool mSpliceAnnounced = false;
    int64_t mSpliceEnd = -1;
    MaybeBlock mSpliceID;
    bool mSpliceManual = false;
    int64_t mSpliceStart = -1;
    QString mStatus;
    int64_t mWritten = 0;

    Clock mClock;
};
