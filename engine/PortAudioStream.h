#pragma once

#include <QByteArray>

#include <cstdint>
#include <memory>
#include <optional>

struct PortAudioStreamParameters {
    int Device = -1;
    int ChannelCount = 0;
    unsigned long SampleFormat = 0; // PortAudio's numbering: 1 = 32-bit float
    double SuggestedLatency = 0.0;  // seconds
};

struct PortAudioStreamInfo {
    double OutputLatency = 0.0; // seconds
    double SampleRate = 0.0;
};

// An output stream. The virtual operations are what the engine calls; a test
// double overrides all of them and never touches PortAudio.
// One thread at a time, for PortAudio is not thread-safe: the event loop, or
// an output reopen's worker while the event loop leaves PortAudio alone. The
// audio callback lives inside the implementation.
class PortAudioStreamBase {
public:
    virtual ~PortAudioStreamBase() = default;

    // 1 while the stream runs.
    virtual int IsStreamActive() = 0;
    virtual int Start() = 0;
    virtual int Stop() = 0;
    virtual int Close() = 0;
    virtual std::optional<PortAudioStreamInfo> Info() = 0;
};

// A stereo float32 output stream fed with whole blocks through a fixed-size
// queue. With NoUnderflow set, an empty queue plays silence and the stream
// stays usable: later blocks play again.
class PortAudioStreamBuffered : public PortAudioStreamBase {
public:
    PortAudioStreamBuffered();
    ~PortAudioStreamBuffered() override;
    PortAudioStreamBuffered(const PortAudioStreamBuffered&) = delete;
    PortAudioStreamBuffered& operator=(const PortAudioStreamBuffered&) = delete;

    // Queue size: blocks of up to SlotFrames stereo frames (50 ms at 44100 Hz);
    // a longer block is refused.
    static constexpr int QueueSlots = 8;
    static constexpr int SlotFrames = 2205;

    // Read when the stream starts. Without it the stream ends (and stops
    // being active) when its queue runs empty.
    bool NoUnderflow = false;

    // 0 = opened; else PortAudio's error number. Only 2 channels of 32-bit
    // float are offered. Every open first closes the stream open so far.
    virtual int OpenDefaultStream(int numOutputChannels, double sampleRate);
    virtual int OpenStream(const PortAudioStreamParameters& outputParameters, double sampleRate,
                           unsigned long framesPerBuffer, unsigned long streamFlags);
    // How many more blocks the queue accepts now; 0 while not open.
    virtual int FreeSpace();
    // Queues one block (countBytes = 0: from offsetBytes to the end) as one
    // entry: FloatData1 to the left channel, FloatData2 to the right.
    // ClearBuffers: the blocks queued before this one are dropped unplayed.
    // False = nothing was queued: not open, queue full, or a range that is
    // empty, not whole samples, outside either buffer or longer than a slot.
    virtual bool AddFloatAudioStereo(const QByteArray& FloatData1, const QByteArray& FloatData2,
                                     int64_t offsetBytes, int64_t countBytes, bool ClearBuffers);

    int IsStreamActive() override;
    int Start() override;
    int Stop() override;
    int Close() override;
    std::optional<PortAudioStreamInfo> Info() override;

    // What the audio callback saw since the stream was opened, readable from
    // the event loop at any time. A device underflow is the device finding
    // its buffer empty because the callback ran too late (the audio thread's
    // scheduling), whatever the queue held; a queue run empty is a callback
    // that found fewer queued frames than it had to play, counted once each
    // time audio gives way to silence (our own feeding fell short, or the
    // audio simply ended). Both 0 while not open.
    int64_t Underflows() const;
    int64_t QueueRunsEmpty() const;
    // Queued frames the device has taken since the stream was opened: a
    // count that stands still while blocks wait in the queue means the
    // device has stopped playing, whatever the stream says of itself.
    // Read from the event loop; 0 while not open.
    virtual int64_t FramesTaken() const;
    // Device underflows of every stream this process has played, for a
    // watcher that cannot reach the stream itself. Any thread.
    static int64_t UnderflowsInProcess();

protected:
    // For test doubles: a stream that never touches PortAudio.
    struct NoInit {};
    explicit PortAudioStreamBuffered(NoInit);

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};
