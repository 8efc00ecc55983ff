#include "Rovoduzudired.h"

#include "NumberFormat.h"

#include "CueDetector.h"
#include "MP3Decoder.h"
#include "PortAudioHost.h"
#include "PortAudioStream.h"
#include "StreamClient.h"
#include "UnsupportedOperation.h"

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

// Samples are copied between the ring, the decoder's blocks and the output as
// raw bytes and read as native floats for the meter: both need the
// little-endian order of a SampleBlock.
static_assert(std::endian::native == std::endian::little, "SampleBlock is little-endian float32");

namespace {

constexpr int64_t SampleBytes = 4;
constexpr int OutputChannels = 2;
constexpr unsigned long Float32Format = 1; // PortAudio's paFloat32
constexpr double OutputRate = double(StreamRate);

Rovoduzudired::HostFactory& HostFactoryRef() {
    static Rovoduzudired::HostFactory factory;
    return factory;
}

std::unique_ptr<PortAudioHost> MakeHost() {
    if (HostFactoryRef()) {
        return HostFactoryRef()();
    }
    return std::make_unique<PortAudioHost>();
}

// Reopens under way in the process: PortAudio is not thread-safe, and while
// one runs on its worker the event loop leaves PortAudio alone.
std::atomic<int> sReopensRunning{0};

// How long a quit waits for a reopen under way. A try closes the dead
// stream (woken within a second or so when its server is gone), lists the
// devices afresh and opens one: well within this. A try still running after
// it is left to finish on its own.
constexpr auto ReopenQuitWait = std::chrono::seconds(5);

// What the output menu calls the default output.
const QString DefaultOutputName = QStringLiteral("System Default");

// Opens `stream` on a device of `host` as the engine always does: stereo
// float at the stream rate, the device's own high latency. 0 = open.
int OpenOn(PortAudioHost& host, PortAudioStreamBuffered& stream, int64_t deviceIndex) {
    stream.NoUnderflow = true;
    if (deviceIndex < 0) {
        return stream.OpenDefaultStream(OutputChannels, OutputRate);
    }
    // An index beyond int names no device; keep it one rather than let it
    // wrap onto a real one.
    const int device = int(std::min<int64_t>(deviceIndex, std::numeric_limits<int>::max()));
    PortAudioStreamParameters params;
    params.Device = device;
    params.ChannelCount = OutputChannels;
    params.SampleFormat = Float32Format;
    if (const auto info = host.DeviceInfo(device)) {
        params.SuggestedLatency = info->DefaultHighOutputLatency;
    }
    return stream.OpenStream(params, OutputRate, 0, 0);
}

// The names of `host`'s devices by device index; a device without outputs
// is an empty name, for the menu never offers it and a name must find only
// what it could have listed.
QStringList OutputNamesOf(PortAudioHost& host) {
    QStringList names;
    for (int i = 0; i < host.CountDevices(); ++i) {
        const auto info = host.DeviceInfo(i);
        names.append(info && info->maxOutputChannels > 0 ? info->Name : QString());
    }
    return names;
}

// The index of the output called `name` (letter case aside) in `names`; of
// several, the last, as the output menu selects it. -1 when there is none,
// or for an empty name (the default output).
int64_t LastNamed(const QStringList& names, const QString& name) {
    int64_t found = -1;
    if (name.isEmpty()) {
        return found;
    }
    for (qsizetype i = 0; i < names.size(); ++i) {
        if (names[i].compare(name, Qt::CaseInsensitive) == 0) {
            found = i;
        }
    }
    return found;
}

// Closes a stream on a thread of its own, and waits for it: stopped first
// (what is queued plays out), or, for one that stopped playing, aborted. When
// that takes longer than any live device could, its server is gone (a JACK
// server that was killed: PortAudio waits ten minutes for it), and
// PortAudio's JACK clients are told so until the close returns.
void CloseWithoutHanging(std::unique_ptr<PortAudioStreamBuffered> stream, bool stop) {
    if (!stream) {
        return;
    }
    std::packaged_task<void()> close([&stream, stop] {
        if (stop) {
            stream->Stop();
            stream->Close();
        }
        stream.reset(); // an open stream is aborted and closed
    });
    std::future<void> closed = close.get_future();
    std::thread closer;
    try {
        closer = std::thread([&close] { close(); });
    } catch (...) {
        // No thread to be had: closed here, then, as it always was.
        close();
        return;
    }
    constexpr auto LiveCloseLimit = std::chrono::seconds(1);
    constexpr auto WakeEvery = std::chrono::milliseconds(200);
    if (closed.wait_for(LiveCloseLimit) != std::future_status::ready) {
        while (closed.wait_for(WakeEvery) != std::future_status::ready) {
            PortAudioLibrary::WakeStuckJackClients();
        }
    }
    closer.join();
}

} // namespace

// One try at reopening the output, run on a worker thread of its own: closing
// a stream of a sound server that died can block, and PortAudio lists the
// devices afresh only when it initialises, which probes every sound system
// (a tenth of a second and more). The engine hands over its stream and its
// reference on PortAudio; once every reference is gone, the next one
// initialises PortAudio anew and the device list is the machine's as it is
// now.
struct Rovoduzudired::OutputReopen {
    // Given by the engine before the worker starts.
    std::unique_ptr<PortAudioStreamBuffered> dead;
    std::unique_ptr<PortAudioHost> host;
    QString name; // empty = the default output
    StreamFactory factory;

    // Results, handed back under the mutex once done is set; `ended` is
    // told when it is.
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    bool abandoned = false;
    std::unique_ptr<PortAudioStreamBuffered> stream; // nullptr = nothing opened
    std::unique_ptr<PortAudioHost> newHost;
    QString openedName; // empty = the default output
    bool fellBack = false;

    // Joined once done is seen, so that nothing of the try outlives the
    // engine; let go only by a quit that cannot wait for it.
    std::thread worker;

    void Run() {
        std::unique_ptr<PortAudioHost> fresh;
        std::unique_ptr<PortAudioStreamBuffered> opened;
        QString openedAs;
        bool fallback = false;
        try {
            CloseWithoutHanging(std::move(dead), false);
            host.reset();
            fresh = MakeHost();
            const QStringList names = OutputNamesOf(*fresh);
            const int64_t index = LastNamed(names, name);
            opened = factory ? factory() : std::make_unique<PortAudioStreamBuffered>();
            int error = -1;
            if (index >= 0) {
                error = OpenOn(*fresh, *opened, index);
                openedAs = names[qsizetype(index)];
            }
            if (error != 0) {
                fallback = !name.isEmpty();
                openedAs.clear();
                error = OpenOn(*fresh, *opened, -1);
            }
            // Started here too: starting a stream waits for the device's next
            // period (a JACK period is 23 ms), which is no time for the event
            // loop to wait. It plays silence until the pump feeds it.
            if (error != 0 || opened->Start() != 0) {
                opened.reset();
            }
        } catch (...) {
            // Out of memory, say: an exception would end the program from
            // this thread. The try failed like any other; the next follows.
            opened.reset();
        }

        std::unique_lock lock(mutex);
        if (abandoned) {
            lock.unlock();
            opened.reset();
            fresh.reset();
            lock.lock();
        } else {
            stream = std::move(opened);
            newHost = std::move(fresh);
            openedName = openedAs;
            fellBack = fallback;
        }
        done = true;
        sReopensRunning.fetch_sub(1, std::memory_order_acq_rel);
        ended.notify_all();
    }
};

Rovoduzudired::Rovoduzudired(QObject* parent) : QObject(parent) {
    mPA = MakeHost();
    CacheDeviceNames();
    mRingSamples = DefaultRingSamples;
    mRing = std::make_unique<RingMemory>(size_t(mRingSamples * SampleBytes));
    mBlock = SampleBlock(BlockSamples * SampleBytes, Qt::Uninitialized);
    mDetector = std::make_unique<CueDetector>(StreamRate);
    mSpliceStart = -1;
    mSpliceEnd = -1;
    mPumpTimer = new QTimer(this);
    mPumpTimer->setInterval(PumpPeriodMs);
    connect(mPumpTimer, &QTimer::timeout, this, &Rovoduzudired::Pump);

    auto elapsed = std::make_shared<QElapsedTimer>();
    elapsed->start();
    mClock = [elapsed] { return double(elapsed->nsecsElapsed()) / 1000.0; };
}

Rovoduzudired::~Rovoduzudired() {
    Stop();
}

double Rovoduzudired::Now() const {
    return mClock();
}

void Rovoduzudired::SetClockForTesting(Clock clock) {
    mClock = std::move(clock);
}

void Rovoduzudired::SetStreamFactoryForTesting(StreamFactory factory) {
    mStreamFactory = std::move(factory);
}

void Rovoduzudired::SetHostFactoryForTesting(HostFactory factory) {
    HostFactoryRef() = std::move(factory);
}

// ---------------------------------------------------------------------------
// Output side

void Rovoduzudired::Start(const QString& url, int64_t deviceIndex) {
    StreamURL = url;
    if (!OpenOutput(deviceIndex) && deviceIndex >= 0) {
        emit Log(QStringLiteral("Falling back to the default output"));
        // The chosen output stays the one to look for when this one stops.
        const QString chosen = mOutName;
        OpenOutput(-1);
        mOutName = chosen;
    }
    Reconnect(QString());
    mPumpTimer->start();
}

void Rovoduzudired::Stop() {
    mPumpTimer->stop();
    DropClient();
    AbandonReopen();
    // A stream of a sound server that died would hold the quit for minutes.
    CloseWithoutHanging(std::move(mOut), !mOutStalled);
    mOutDown = false;
}

bool Rovoduzudired::OpenOutput(int64_t deviceIndex) {
    if (mReopen) {
        // PortAudio is busy with the reopen: the pick becomes its target,
        // and a try for it follows as soon as this one is back.
        mOutName = NameOf(deviceIndex);
        mPickedMeanwhile = true;
        return false;
    }
    if (!mPA) {
        // A stop gave up a reopen that has not ended yet.
        if (sReopensRunning.load(std::memory_order_acquire) > 0) {
            return false;
        }
        mPA = MakeHost();
        CacheDeviceNames();
    }
    if (mOut && mOutStalled) {
        // Closing a stream that stopped playing may block: the reopen closes
        // it on its worker and opens the pick there.
        mOutName = NameOf(deviceIndex);
        BeginReopen(Now());
        return false;
    }
    if (mOut) {
        mOut->Stop();
        mOut->Close();
        mOut.reset();
    }
    mOutName = NameOf(deviceIndex);

    std::unique_ptr<PortAudioStreamBuffered> stream =
        mStreamFactory ? mStreamFactory() : std::make_unique<PortAudioStreamBuffered>();
    const int err = OpenOn(*mPA, *stream, deviceIndex);
    if (err != 0) {
        emit Log(QStringLiteral("Audio output error ") + QString::number(err) +
                 QStringLiteral(": ") + mPA->ErrorText(err));
        return false;
    }
    AdoptStream(std::move(stream));
    mOutOpenedName = mOutName;
    return true;
}

void Rovoduzudired::AdoptStream(std::unique_ptr<PortAudioStreamBuffered> stream) {
    mOut = std::move(stream);
    mQueueCapacity = mOut->FreeSpace();
    mOutputLatency = 0;
    if (const auto info = mOut->Info()) {
        mOutputLatency = info->OutputLatency;
    }
    mOutStarted = false;
    mOutStalled = false;
    mOutTaken = mOut->FramesTaken();
}

QString Rovoduzudired::NameOf(int64_t deviceIndex) const {
    return deviceIndex >= 0 && deviceIndex < mDeviceNames.size()
               ? mDeviceNames[qsizetype(deviceIndex)]
               : QString();
}

void Rovoduzudired::CacheDeviceNames() {
    mDeviceNames = mPA ? OutputNamesOf(*mPA) : QStringList();
}

int64_t Rovoduzudired::OutputIndex(int64_t listedIndex, const QString& name) const {
    if (name.isEmpty()) {
        return -1;
    }
    if (NameOf(listedIndex) == name) {
        return listedIndex;
    }
    const int64_t found = LastNamed(mDeviceNames, name);
    return found >= 0 ? found : mDeviceNames.size(); // past the list: no device
}

bool Rovoduzudired::OutputDevices(QStringList& deviceNames, QList<int64_t>& deviceIndexes) {
    deviceNames.clear();
    deviceIndexes.clear();
    if (sReopensRunning.load(std::memory_order_acquire) > 0) {
        return false;
    }
    const std::unique_ptr<PortAudioHost> host = MakeHost();
    for (int i = 0; i < host->CountDevices(); ++i) {
        const auto info = host->DeviceInfo(i);
        if (info && info->maxOutputChannels > 0) {
            deviceNames.append(info->Name);
            deviceIndexes.append(i);
        }
    }
    return true;
}

// Judged on the pump's ticks from what the audio callback counted: an
// output that failed to run (`failed`, from the feed), or that holds blocks
// and takes none of them for OutputStallLimit, has stopped. An empty queue
// (buffering, the look-ahead run out) takes nothing and is no sign of
// anything. The first take after a stop says that sound is back.
void Rovoduzudired::WatchOutput(double now, bool failed) {
    if (!mOut || !mOutStarted || mOutStalled) {
        return;
    }
    const int64_t taken = mOut->FramesTaken();
    if (taken != mOutTaken) {
        mOutTaken = taken;
        mOutTakenAt = now;
        if (mOutDown) {
            mOutDown = false;
            mFallbackSaid = false;
            emit Log(QStringLiteral("Audio output playing again: ") +
                     (mOutOpenedName.isEmpty() ? DefaultOutputName : mOutOpenedName));
        }
    } else if (mQueueCapacity - mOut->FreeSpace() <= 0) {
        mOutTakenAt = now;
    }
    if (!failed && now - mOutTakenAt < OutputStallLimit) {
        return;
    }
    mOutStalled = true;
    if (!mOutDown) {
        mOutDown = true;
        mReopenAt = now;
        emit Log(QStringLiteral("Audio output stopped playing; reopening"));
    }
}

void Rovoduzudired::BeginReopen(double now) {
    mReopenAt = now + RetryDelay;
    mPickedMeanwhile = false;
    std::shared_ptr<OutputReopen> job;
    try {
        job = std::make_shared<OutputReopen>();
    } catch (...) {
        return; // no memory for a try now: the next comes after RetryDelay
    }
    job->dead = std::move(mOut);
    job->host = std::move(mPA);
    job->name = mOutName;
    job->factory = mStreamFactory;
    sReopensRunning.fetch_add(1, std::memory_order_acq_rel);
    try {
        job->worker = std::thread([job] { job->Run(); });
    } catch (...) {
        // No thread to be had: an exception here would end the program. The
        // engine takes its stream and host back, and tries again later.
        sReopensRunning.fetch_sub(1, std::memory_order_acq_rel);
        mOut = std::move(job->dead);
        mPA = std::move(job->host);
        return;
    }
    mReopen = std::move(job);
}

void Rovoduzudired::FinishReopen(double now) {
    std::unique_lock lock(mReopen->mutex);
    if (!mReopen->done) {
        return;
    }
    const std::shared_ptr<OutputReopen> job = std::move(mReopen);
    lock.unlock();
    job->worker.join(); // it has only to return
    // None when the try failed before it had one; OpenOutput makes one then.
    mPA = std::move(job->newHost);
    CacheDeviceNames();
    if (mPickedMeanwhile) {
        // The operator chose another output meanwhile: try that one at once.
        // This stream has not played; closing it does not wait for a device.
        job->stream.reset();
        mReopenAt = now;
        return;
    }
    if (job->fellBack && !mFallbackSaid) {
        mFallbackSaid = true;
        emit Log(QStringLiteral("Falling back to the default output"));
    }
    if (job->stream) {
        AdoptStream(std::move(job->stream));
        mOutOpenedName = job->openedName;
    }
}

// A quit waits for a try under way: a worker still closing, terminating or
// initialising PortAudio while the program exits would have it torn down
// under its feet, and a clean quit would end in a crash.
void Rovoduzudired::AbandonReopen() {
    if (!mReopen) {
        return;
    }
    const std::shared_ptr<OutputReopen> job = std::move(mReopen);
    std::unique_lock lock(job->mutex);
    if (!job->ended.wait_for(lock, ReopenQuitWait, [&job] { return job->done; })) {
        // Stuck: it cleans up after itself, and the engine stays without a
        // host, for PortAudio is the worker's until it ends (OpenOutput).
        job->abandoned = true;
        lock.unlock();
        job->worker.detach();
        return;
    }
    lock.unlock();
    job->worker.join();
    // What it opened has not been fed; its host comes back.
    CloseWithoutHanging(std::move(job->stream), false);
    mPA = std::move(job->newHost);
}

double Rovoduzudired::LookaheadSeconds() const {
    return double(mWritten - mSent) / double(StreamRate);
}

double Rovoduzudired::OutputDelaySeconds() {
    if (!mOut) {
        return 0;
    }
    const int64_t queuedSamples = (mQueueCapacity - mOut->FreeSpace()) * BlockSamples;
    return double(queuedSamples) / double(StreamRate) + mOutputLatency;
}

float Rovoduzudired::TakeMeterPeak() {
    if (!mOut) {
        return 0;
    }
    const auto heard = int64_t(double(mSent) - std::round(OutputDelaySeconds() * StreamRate));
    if (heard <= mMeterHeard) {
        return 0;
    }
    float peak = 0;
    for (int i = 0; i < MeterSlots; ++i) {
        if (mMeterHeard <= mMeterStarts[i] && mMeterStarts[i] < heard && mMeterPeaks[i] > peak) {
            peak = mMeterPeaks[i];
        }
    }
    mMeterHeard = heard;
    return peak;
}

QString Rovoduzudired::StatusText() {
    const QString output = mOutDown ? QStringLiteral(" \u00B7 output stopped")
                                    : QStringLiteral(" \u00B7 output delay ") +
                                          FormatFixed(OutputDelaySeconds(), 2) +
                                          QStringLiteral(" s");
    const QString line = mStatus + QStringLiteral(" \u00B7 look-ahead ") +
                         FormatFixed(LookaheadSeconds(), 1) + QStringLiteral(" s") + output;
    // "Buffering…" alone would hide a stall (a look-ahead that does not
    // grow) and, without an output, a feed that never starts: the line after
    // it shows both. Without an output nothing is buffering for anything.
    if (mOut && !mPlaying && mStatus.startsWith(QStringLiteral("Connected"), Qt::CaseInsensitive)) {
        return QStringLiteral("Buffering\u2026 \u00B7 ") + line;
    }
    return line;
}

void Rovoduzudired::WriteRing(const SampleBlock& block) {
    const int64_t count = block.size() / SampleBytes;
    if (count <= 0) {
        return;
    }
    const int64_t ringBytes = mRingSamples * SampleBytes;
    // A block longer than the ring (a huge burst decoded at once) would write
    // past its end; only its last ring's worth can ever be read, so keep that.
    const int64_t skip = std::max<int64_t>(0, count - mRingSamples);
    const char* src = block.constData() + skip * SampleBytes;
    const int64_t bytes = (count - skip) * SampleBytes;

    char* ring = mRing->data();
    const int64_t slot = (mWritten + skip) % mRingSamples;
    const int64_t first = std::min(bytes, ringBytes - slot * SampleBytes);
    std::memcpy(ring + slot * SampleBytes, src, size_t(first));
    if (first < bytes) {
        std::memcpy(ring, src + first, size_t(bytes - first));
    }
    mWritten += count;
}

// The largest absolute sample of a block. Eight running maxima, one per
// lane, let the compiler keep them in one vector register: the block is read
// once, at memory speed. A maximum is the same whatever the order in which it
// is taken, and a NaN sample never wins, as in a plain loop.
float Rovoduzudired::BlockPeak(const SampleBlock& block) {
    constexpr qsizetype Lanes = 8;
    const auto* samples = reinterpret_cast<const float*>(block.constData());
    const qsizetype n = block.size() / SampleBytes;
    float lane[Lanes] = {};
    qsizetype i = 0;
    for (; i + Lanes <= n; i += Lanes) {
        for (qsizetype k = 0; k < Lanes; ++k) {
            lane[k] = std::max(lane[k], std::fabs(samples[i + k]));
        }
    }
    float peak = 0.0f;
    for (; i < n; ++i) {
        peak = std::max(peak, std::fabs(samples[i]));
    }
    for (const float m : lane) {
        peak = std::max(peak, m);
    }
    return peak;
}

// Fills the engine's one output block, so that the pump allocates nothing:
// the output queue copies each block as it takes it. A new buffer is made only
// for a count other than the pump's, or when someone still holds the last
// block (it is shared data, and is not to change under its holder).
const SampleBlock& Rovoduzudired::BuildBlock(int64_t startPos, int64_t count) {
    const int64_t bytes = count * SampleBytes;
    const int64_t ringBytes = mRingSamples * SampleBytes;
    if (mBlock.size() != bytes || !mBlock.isDetached()) {
        mBlock = SampleBlock(bytes, Qt::Uninitialized);
    }
    char* dst = mBlock.data();
    const char* ring = mRing->constData();
    const int64_t slot = startPos % mRingSamples;
    const int64_t first = std::min(bytes, ringBytes - slot * SampleBytes);
    std::memcpy(dst, ring + slot * SampleBytes, size_t(first));
    if (first < bytes) {
        std::memcpy(dst + first, ring, size_t(bytes - first));
    }

    // The splice overlay: sample-exact, reading the Station ID in place.
    if (mSpliceStart >= 0 && mSpliceStart < startPos + count && startPos < mSpliceEnd) {
        const int64_t n = mSpliceID ? mSpliceID->size() / SampleBytes : 0;
        const int64_t from = std::max(startPos, mSpliceStart);
        const int64_t to = std::min(startPos + count, mSpliceEnd);
        const int64_t idTo = std::min(to, mSpliceStart + n);
        if (from < idTo) {
            std::memcpy(dst + (from - startPos) * SampleBytes,
                        mSpliceID->constData() + (from - mSpliceStart) * SampleBytes,
                        size_t((idTo - from) * SampleBytes));
        }
        const int64_t silenceFrom = std::max(from, idTo);
        if (silenceFrom < to) {
            std::fill_n(reinterpret_cast<float*>(dst) + (silenceFrom - startPos),
                        size_t(to - silenceFrom), 0.0f);
        }
    }
    return mBlock;
}

void Rovoduzudired::Pump() {
    // Reconnect deadline and watchdogs; the tick goes on whatever they do.
    const double now = Now();
    if (mReconnectAt > 0 && now >= mReconnectAt) {
        mReconnectAt = 0;
        Reconnect(QString());
    } else if (mClient && mReconnectAt == 0) {
        if (mDetector->SilentSeconds() >= SilenceLimit) {
            Reconnect(QStringLiteral("Silent for 30 seconds, restarting stream"));
        } else if (now - mLastDataTime > NoDataLimit) {
            Reconnect(QStringLiteral("No stream data for 15 seconds, restarting stream"));
        }
    }

    DecodeStream();

    // A stopped output is reopened on a worker, one try at a time, a try
    // every RetryDelay; while a try runs there is no output.
    if (mReopen) {
        FinishReopen(now);
    } else if (mOutDown && (!mOut || mOutStalled) && now >= mReopenAt) {
        BeginReopen(now);
    }
    if (!mOut) {
        return;
    }

    if (mWritten - mSent > LiveWindowLimit && mSpliceStart < 0) {
        mSent = mWritten - LiveWindowTarget;
        emit Log(QStringLiteral("Skipped ahead to keep the stream within ") +
                 FormatFixed(double(LiveWindowTarget / StreamRate), 0) +
                 QStringLiteral(" s of live"));
    }
    if (mWritten - mSent > mRingSamples - RingMargin) {
        mSent = mWritten - LiveWindowTarget;
        emit Log(QStringLiteral("Audio output fell behind; skipped ahead"));
    }

    if (!mPlaying) {
        if (mWritten - mSent < PrebufferSamples) {
            return;
        }
        mPlaying = true;
        // Nothing was fed while buffering: the device had nothing to take.
        mOutTakenAt = now;
    }

    bool failed = false;
    // The stream starts with its first block. One that stops running after
    // that has failed: with NoUnderflow it never ends by itself, and starting
    // a stream of a sound server that died waits inside PortAudio, on the
    // event loop; the reopen replaces it instead.
    const auto startIfStopped = [&] {
        if (!mOutStarted) {
            mOutStarted = true;
            mOutTakenAt = now;
            if (mOut->IsStreamActive() != 1) {
                failed = mOut->Start() != 0;
            }
        } else if (mOut->IsStreamActive() != 1) {
            failed = true;
        }
    };
    int64_t queued = mQueueCapacity - mOut->FreeSpace();
    while (!mOutStalled && queued < MaxQueuedBlocks && mWritten - mSent >= BlockSamples) {
        const SampleBlock& block = BuildBlock(mSent, BlockSamples);
        if (!mOut->AddFloatAudioStereo(block, block, 0, 0, false)) {
            break; // not sent: the same position is tried again next tick
        }
        startIfStopped();
        mMeterPeaks[mMeterHead] = BlockPeak(block);
        mMeterStarts[mMeterHead] = mSent;
        mMeterHead = (mMeterHead + 1) % MeterSlots;
        UpdateSpliceLog(mSent, BlockSamples);
        mSent += BlockSamples;
        ++queued;
    }
    // A stream that stopped with its queue full never drains, so no block
    // would reach the check above again: check it here too.
    if (!mOutStalled && mOutStarted && queued >= MaxQueuedBlocks) {
        startIfStopped();
    }
    WatchOutput(now, failed);

    ReleasePlayed();

    if (mWritten - mSent < BlockSamples) {
        mPlaying = false;
    }
}

// Nothing reads a position below the read head again, and its slot is written
// over only a ring length later: its pages go back to the system meanwhile,
// so that the ring keeps about as much memory resident as it holds
// look-ahead, not its whole 60 s. Slots of positions more than a ring length
// back hold newer samples and are left alone; so are the pages that a range
// shares with live samples at either end.
void Rovoduzudired::ReleasePlayed() {
    const int64_t from = std::max(mReleasedTo, mWritten - mRingSamples);
    if (mSent - from < ReleaseSamples) {
        return;
    }
    const int64_t first = from % mRingSamples;
    const int64_t end = mSent % mRingSamples;
    if (first < end) {
        mRing->Release(size_t(first * SampleBytes), size_t(end * SampleBytes));
    } else {
        mRing->Release(size_t(first * SampleBytes), size_t(mRingSamples * SampleBytes));
        mRing->Release(0, size_t(end * SampleBytes));
    }
    // The page that holds the read head goes with the next run, once it is
    // played out; ending the run at the head itself would keep that page for
    // a whole lap.
    const int64_t pageSamples = int64_t(RingMemory::PageBytes()) / SampleBytes;
    mReleasedTo = mSent - end % pageSamples;
}

// ---------------------------------------------------------------------------
// Connection side

void Rovoduzudired::DropClient() {
    if (!mClient) {
        return;
    }
    // Unsubscribe first so no event of the old connection reaches us, and
    // let the event loop delete it: we may be inside one of its own signals.
    disconnect(mClient, nullptr, this, nullptr);
    mClient->close();
    mClient->deleteLater();
    mClient = nullptr;
}

void Rovoduzudired::Reconnect(const QString& reason) {
    if (!reason.isEmpty()) {
        emit Log(reason);
    }
    DropClient();

    mDecoder.reset();
    try {
        mDecoder = std::make_unique<MP3Decoder>(StreamRate);
    } catch (const UnsupportedOperation& e) {
        emit Log(QStringLiteral("Can't decode the stream: ") + e.Message());
        return;
    }

    mDetector->ResetState();
    mLastDataTime = Now();
    mReconnectAt = 0;

    mClient = new StreamClient(this);
    mClient->SetPulledOnTicks(); // DecodeStream pulls the body on the pump's ticks
    connect(mClient, &StreamClient::AudioReceived, this, &Rovoduzudired::HandleAudio);
    connect(mClient, &StreamClient::Status, this, &Rovoduzudired::HandleStatus);
    connect(mClient, &StreamClient::StreamFailed, this, &Rovoduzudired::HandleFailed);
    mClient->OpenURL(StreamURL, false);
}

// Bytes of the stream go to the decoder as they are taken in; DecodeStream
// decodes them on the pump's ticks.
void Rovoduzudired::HandleAudio(const QByteArray& data) {
    if (mDecoder) {
        mDecoder->Feed(data);
    }
}

// One tick's slice of the stream: decode what the decoder holds, and take in
// more bytes only when it is used up, so that it never holds more than one
// tick's intake. Only decoded audio counts as stream data for the watchdog:
// bytes that never decode (another format, a page of text, a trickle) must
// not keep a dead stream "Connected".
void Rovoduzudired::DecodeStream() {
    if (!mDecoder) {
        return;
    }
    ++mTicksSincePull;
    if (mTicksSincePull < PullTicks && mPlaying && mWritten - mSent >= PrebufferSamples) {
        return;
    }
    const bool hadError = mDecoder->LastError != 0;
    int64_t samplesLeft = DecodeSamplesPerTick * mTicksSincePull;
    int64_t bytesLeft = StreamBytesPerPull;
    mTicksSincePull = 0;
    while (mDecoder) {
        const int64_t asked = std::min<int64_t>(samplesLeft, MP3Decoder::OutBufBytes / SampleBytes);
        const SampleBlock block = mDecoder->ReadSome(asked);
        const int64_t count = block.size() / SampleBytes;
        if (count > 0) {
            mLastDataTime = Now();
            const int64_t startPos = mWritten;
            WriteRing(block);
            const int64_t cue = mDetector->Process(block, startPos);
            if (cue >= 0) {
                HandleCue(cue);
            }
        }
        samplesLeft -= count;
        if (samplesLeft == 0 || !mClient || bytesLeft <= 0) {
            break;
        }
        // As many as asked: the decoder's buffer was the limit, and it may
        // hold more. Fewer: what was fed is used up.
        if (count == asked) {
            continue;
        }
        const int64_t got = mClient->ReadAudio(bytesLeft);
        if (got <= 0) {
            break;
        }
        bytesLeft -= got;
    }
    if (!hadError && mDecoder && mDecoder->LastError != 0) {
        emit Log(QStringLiteral("Can't decode the stream data (decoder error ") +
                 QString::number(mDecoder->LastError) + u')');
    }
}

// A cue found in the stream: measured against the read head, not against
// what is audible, which trails it by the output delay.
void Rovoduzudired::HandleCue(int64_t cue) {
    if (mSpliceStart >= 0) {
        emit Log(QStringLiteral("Tone cue ignored, Station ID already playing"));
        return;
    }
    const double ahead = double(cue - mSent) / double(StreamRate);
    if (ahead < 0) {
        emit Log(QStringLiteral("Tone cue detected ") + FormatFixed(-ahead, 1) +
                 QStringLiteral(" s late; muting from now"));
        BeginSplice(mSent, false);
    } else {
        emit Log(QStringLiteral("Tone cue detected ") + FormatFixed(ahead, 1) +
                 QStringLiteral(" s before air"));
        BeginSplice(cue, false);
    }
}

void Rovoduzudired::HandleStatus(const QString& message) {
    mStatus = message;
    if (message.startsWith(QStringLiteral("Connected"), Qt::CaseInsensitive) ||
        message.startsWith(QStringLiteral("Redirected"), Qt::CaseInsensitive)) {
        emit Log(message);
    }
}

void Rovoduzudired::HandleFailed(const QString& message) {
    emit Log(message + QStringLiteral("; reconnecting in 5 seconds"));
    mStatus = QStringLiteral("Disconnected");
    mReconnectAt = Now() + RetryDelay;
}

// ---------------------------------------------------------------------------
// Station ID splice

bool Rovoduzudired::IDPlaying() const {
    return mSpliceStart >= 0;
}

void Rovoduzudired::PlayIDNow() {
    if (mSpliceStart < 0) {
        BeginSplice(mSent, true);
    }
}

void Rovoduzudired::BeginSplice(int64_t startPos, bool manual) {
    if (!IDSamples) {
        emit Log(QStringLiteral("Unable to play Station ID: no Station ID file is loaded"));
        return;
    }
    mSpliceID = IDSamples; // the same block: a later reload does not touch this splice
    mSpliceStart = std::max(startPos, mSent);
    mSpliceEnd = mSpliceStart + IDSamples->size() / SampleBytes + SpliceTail;
    mSpliceManual = manual;
    mSpliceAnnounced = false;
}

void Rovoduzudired::UpdateSpliceLog(int64_t startPos, int64_t count) {
    if (mSpliceStart < 0) {
        return;
    }
    if (!mSpliceAnnounced && mSpliceStart < startPos + count) {
        mSpliceAnnounced = true;
        emit Log(QStringLiteral("Played Station ID (") +
                 (mSpliceManual ? QStringLiteral("Manual") : QStringLiteral("Auto Tone")) +
                 QStringLiteral(")"));
    }
    if (startPos + count >= mSpliceEnd) {
        mSpliceStart = -1;
        mSpliceEnd = -1;
        mSpliceID.reset();
        emit Log(QStringLiteral("Returned to ZPT Stream"));
        emit IDFinished();
    }
}
