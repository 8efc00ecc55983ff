#include "Rovoduzudired.h"

#include "NumberFormat.h"

#include "CueDetector.h"
#include "MP3Decoder.h"
#include "OutputKeeper.h"
#include "PortAudioStream.h"
#include "StreamClient.h"
#include "UnsupportedOperation.h"

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

// Samples are copied between the ring, the decoder's blocks and the output as
// raw bytes and read as native floats for the meter: both need the
// little-endian order of a SampleBlock.
static_assert(std::endian::native == std::endian::little, "SampleBlock is little-endian float32");

namespace {

constexpr int64_t SampleBytes = 4;

} // namespace

Rovoduzudired::Rovoduzudired(QObject* parent) : QObject(parent) {
    mOutput = std::make_unique<OutputKeeper>([this](const QString& line) { emit Log(line); });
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
    mOutput->SetStreamFactory(std::move(factory));
}

void Rovoduzudired::SetHostFactoryForTesting(HostFactory factory) {
    OutputKeeper::SetHostFactory(std::move(factory));
}

void Rovoduzudired::SetOutputListerForTesting(OutputLister lister) {
    mOutput->SetLister(std::move(lister));
}

// ---------------------------------------------------------------------------
// Output side

void Rovoduzudired::Start(const QString& url, int64_t deviceIndex, const QString& chosen) {
    StreamURL = url;
    mOutput->OpenAtStart(deviceIndex, chosen, Now());
    Reconnect(QString());
    mPumpTimer->start();
}

void Rovoduzudired::Stop() {
    mPumpTimer->stop();
    DropClient();
    mOutput->Close();
}

bool Rovoduzudired::OpenOutput(int64_t deviceIndex) {
    return mOutput->Open(deviceIndex);
}

void Rovoduzudired::OpenOutput(int64_t listedIndex, const QString& name,
                               std::function<void(bool)> opened) {
    mOutput->Pick(listedIndex, name, std::move(opened), Now());
}

bool Rovoduzudired::OutputDevices(QStringList& deviceNames, QList<int64_t>& deviceIndexes) {
    return OutputKeeper::OutputDevices(deviceNames, deviceIndexes);
}

double Rovoduzudired::LookaheadSeconds() const {
    return double(mWritten - mSent) / double(StreamRate);
}

double Rovoduzudired::OutputDelaySeconds() {
    PortAudioStreamBuffered* out = mOutput->Stream();
    if (!out) {
        return 0;
    }
    const int64_t queuedSamples = (mOutput->QueueCapacity() - out->FreeSpace()) * BlockSamples;
    return double(queuedSamples) / double(StreamRate) + mOutput->OutputLatency();
}

float Rovoduzudired::TakeMeterPeak() {
    if (!mOutput->Stream()) {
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
    const QString output = mOutput->Down()
                               ? QStringLiteral(" \u00B7 output stopped")
                               : QStringLiteral(" \u00B7 output delay ") +
                                     FormatFixed(OutputDelaySeconds(), 2) + QStringLiteral(" s");
    const QString line = mStatus + QStringLiteral(" \u00B7 look-ahead ") +
                         FormatFixed(LookaheadSeconds(), 1) + QStringLiteral(" s") + output;
    // "Buffering…" alone would hide a stall (a look-ahead that does not
    // grow) and, without an output, a feed that never starts: the line after
    // it shows both. Without an output nothing is buffering for anything.
    if (mOutput->Stream() && !mPlaying &&
        mStatus.startsWith(QStringLiteral("Connected"), Qt::CaseInsensitive)) {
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

    // The output's own business first: a job finished, the next try, a move
    // back to the chosen output.
    mOutput->Tick(now);
    PortAudioStreamBuffered* const out = mOutput->Stream();
    if (!out) {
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
            mOutput->Judge(now, false);
            return;
        }
        mPlaying = true;
    }

    // The stream was started when it was opened. A stopped one is not fed:
    // what it would take is lost with it; the ring keeps it for the next.
    if (mOutput->Feedable()) {
        int64_t queued = mOutput->QueueCapacity() - out->FreeSpace();
        while (queued < MaxQueuedBlocks && mWritten - mSent >= BlockSamples) {
            const SampleBlock& block = BuildBlock(mSent, BlockSamples);
            if (!out->AddFloatAudioStereo(block, block, 0, 0, false)) {
                break; // not sent: the same position is tried again next tick
            }
            mMeterPeaks[mMeterHead] = BlockPeak(block);
            mMeterStarts[mMeterHead] = mSent;
            mMeterHead = (mMeterHead + 1) % MeterSlots;
            UpdateSpliceLog(mSent, BlockSamples);
            mSent += BlockSamples;
            ++queued;
        }
    }
    mOutput->Judge(now, true);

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
