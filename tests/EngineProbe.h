#pragma once

// Reaches the engine's private state for its tests and benchmarks, and the
// test doubles they share: an output that consumes at once, counts, refuses
// or reports a chosen latency, and a device list of the test's choosing.

#include "CueDetector.h"
#include "OutputKeeper.h"
#include "PortAudioHost.h"
#include "PortAudioStream.h"
#include "Rovoduzudired.h"
#include "StreamClient.h"

#include <QStringList>

#include <future>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

struct EngineProbe {
    Rovoduzudired& e;

    int64_t& Written() { return e.mWritten; }
    int64_t& Sent() { return e.mSent; }
    bool& Playing() { return e.mPlaying; }
    QString& Status() { return e.mStatus; }
    int64_t RingSamples() const { return e.mRingSamples; }
    const RingMemory& Ring() const { return *e.mRing; }
    int64_t SpliceStart() const { return e.mSpliceStart; }
    int64_t SpliceEnd() const { return e.mSpliceEnd; }
    double LastDataTime() const { return e.mLastDataTime; }
    double ReconnectAt() const { return e.mReconnectAt; }
    bool HasOutput() const { return e.mOutput->HasStream(); }
    // A job on the output (close, reopen, move, pick) runs on its worker.
    bool Reopening() const { return e.mOutput->Busy(); }
    bool LookingForTheChosenOutput() const { return e.mOutput->Looking(); }
    // The output looked for when this one stops; empty = the default.
    QString ChosenOutput() const { return e.mOutput->Chosen(); }
    // What a job does once PortAudio has listed the devices anew.
    void ReadDevicesAgain() { e.mOutput->ReadDevicesAgain(); }
    double OutputLatency() const { return e.mOutput->OutputLatency(); }
    // Device underflows of the open output so far; 0 without one.
    int64_t OutputUnderflows() const {
        return e.mOutput->Stream() ? e.mOutput->Stream()->Underflows() : 0;
    }
    int64_t OutputQueueRunsEmpty() const {
        return e.mOutput->Stream() ? e.mOutput->Stream()->QueueRunsEmpty() : 0;
    }
    // Start's output half: the device of `deviceIndex`, else the default
    // output; `chosen` is the saved output when it is not listed.
    void OpenAtStart(int64_t deviceIndex, const QString& chosen = QString()) {
        e.mOutput->OpenAtStart(deviceIndex, chosen, e.Now());
    }
    bool HasDecoder() const { return e.mDecoder != nullptr; }
    StreamClient* Client() const { return e.mClient; }
    CueDetector& Detector() { return *e.mDetector; }
    const float* MeterPeaks() const { return e.mMeterPeaks; }
    int64_t MeterHead() const { return e.mMeterHead; }

    void WriteRing(const SampleBlock& block) { e.WriteRing(block); }
    const SampleBlock& BuildBlock(int64_t startPos, int64_t count) {
        return e.BuildBlock(startPos, count);
    }
    static float BlockPeak(const SampleBlock& block) { return Rovoduzudired::BlockPeak(block); }
    void HandleAudio(const QByteArray& data) { e.HandleAudio(data); }
    void DecodeStream() { e.DecodeStream(); }
    void HandleStatus(const QString& message) { e.HandleStatus(message); }
    void HandleFailed(const QString& message) { e.HandleFailed(message); }
    void HandleCue(int64_t cue) { e.HandleCue(cue); }
};

// What a FakeOutput saw and how it behaves; shared with the test, since the
// engine owns the stream itself.
struct FakeOutputState {
    // Behaviour
    int openError = 0;         // returned by OpenStream
    int defaultOpenError = 0;  // returned by OpenDefaultStream
    int capacity = 8;          // queue slots
    bool consumeAtOnce = true; // a queued block is played at once
    bool refuse = false;       // AddFloatAudioStereo returns false
    int startError = 0;        // returned by Start
    std::optional<PortAudioStreamInfo> info = PortAudioStreamInfo{0.0, 44100.0};
    // When valid, Stop, Close and dropping the stream (an abort) wait for
    // it: a stream of a sound server that does not answer.
    std::shared_future<void> closeGate;

    // Observations
    // Blocks queued and not yet played (when !consumeAtOnce): a test plays
    // them by taking from this count, and a stream whose count nobody takes
    // from has stopped playing. A new stream starts with an empty queue.
    int queued = 0;
    std::vector<QByteArray> blocks; // every accepted left-channel block
    bool rightDiffered = false;     // a right channel that was not the same block
    int starts = 0;
    int stops = 0;
    int closes = 0;
    int released = 0; // streams dropped: aborted and closed
    bool active = false;
    int openedDevice = -2; // -1 = default
    int opens = 0;
    std::vector<int> openedDevices; // every open's device, in order
    double suggestedLatency = -1;
    bool noUnderflow = false;
};

class FakeOutput : public PortAudioStreamBuffered {
public:
    explicit FakeOutput(std::shared_ptr<FakeOutputState> state)
        : PortAudioStreamBuffered(NoInit{}), mState(std::move(state)) {}
    ~FakeOutput() override {
        if (mState->closeGate.valid()) {
            mState->closeGate.wait();
        }
        ++mState->released;
    }

    int OpenDefaultStream(int, double) override {
        ++mState->opens;
        mState->queued = 0;
        mState->openedDevice = -1;
        mState->openedDevices.push_back(-1);
        mState->noUnderflow = NoUnderflow;
        return mState->defaultOpenError;
    }
    int OpenStream(const PortAudioStreamParameters& p, double, unsigned long,
                   unsigned long) override {
        ++mState->opens;
        mState->queued = 0;
        mState->openedDevice = p.Device;
        mState->openedDevices.push_back(p.Device);
        mState->suggestedLatency = p.SuggestedLatency;
        mState->noUnderflow = NoUnderflow;
        return mState->openError;
    }
    int FreeSpace() override { return mState->capacity - mState->queued; }
    bool AddFloatAudioStereo(const QByteArray& left, const QByteArray& right, int64_t, int64_t,
                             bool) override {
        if (mState->refuse || mState->queued >= mState->capacity) {
            return false;
        }
        if (!left.isSharedWith(right) && left != right) {
            mState->rightDiffered = true;
        }
        mState->blocks.push_back(left);
        if (!mState->consumeAtOnce) {
            ++mState->queued;
        }
        return true;
    }
    int IsStreamActive() override { return mState->active ? 1 : 0; }
    int Start() override {
        ++mState->starts;
        mState->active = mState->startError == 0;
        return mState->startError;
    }
    int Stop() override {
        if (mState->closeGate.valid()) {
            mState->closeGate.wait();
        }
        ++mState->stops;
        mState->active = false;
        return 0;
    }
    int Close() override {
        if (mState->closeGate.valid()) {
            mState->closeGate.wait();
        }
        ++mState->closes;
        return 0;
    }
    std::optional<PortAudioStreamInfo> Info() override { return mState->info; }
    // Every accepted block that is no longer queued has been taken whole.
    int64_t FramesTaken() const override {
        return int64_t(mState->blocks.size() - size_t(mState->queued)) *
               PortAudioStreamBuffered::SlotFrames;
    }

private:
    std::shared_ptr<FakeOutputState> mState;
};

// Lists the devices of a vector the test owns and may change at any time.
class FakeHost : public PortAudioHost {
public:
    explicit FakeHost(const std::vector<PortAudioDeviceInfo>& devices)
        : PortAudioHost(NoInit{}), mDevices(devices) {}

    int CountDevices() override { return int(mDevices.size()); }
    std::optional<PortAudioDeviceInfo> DeviceInfo(int i) override {
        if (i < 0 || i >= int(mDevices.size())) {
            return std::nullopt;
        }
        return mDevices[size_t(i)];
    }
    QString ErrorText(int errorNumber) override {
        return QStringLiteral("Fake error %1").arg(errorNumber);
    }

private:
    const std::vector<PortAudioDeviceInfo>& mDevices;
};
