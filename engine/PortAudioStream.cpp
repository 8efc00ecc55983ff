#include "PortAudioStream.h"

#include "BlockQueue.h"
#include "PortAudioHost.h"

#include <portaudio.h>

#include <atomic>

namespace {

constexpr int StereoChannels = StereoBlockQueue::Channels;
constexpr PaSampleFormat Float32Format = paFloat32;

std::atomic<int64_t> sUnderflowsInProcess{0};

} // namespace

struct PortAudioStreamBuffered::Impl {
    StereoBlockQueue queue{QueueSlots, SlotFrames};
    PaStream* stream = nullptr;
    // The open stream holds its own reference on PortAudio, so that it
    // outlives the host objects that were around when it was opened.
    bool holdsLibrary = false;
    std::atomic<bool> noUnderflow{false};
    static_assert(std::atomic<bool>::is_always_lock_free);
    // Written by the callback alone, read by the event loop.
    std::atomic<int64_t> underflows{0};
    std::atomic<int64_t> queueRunsEmpty{0};
    std::atomic<int64_t> framesTaken{0};
    static_assert(std::atomic<int64_t>::is_always_lock_free,
                  "the audio callback must never wait for a lock");
    // Callback only: the previous callback played queued audio to its end.
    bool wasPlaying = false;

    // PortAudio's audio thread. Copies queued frames out and pads with
    // silence; no lock, no allocation, no logging, no system call.
    static int Callback(const void* /*input*/, void* output, unsigned long frameCount,
                        const PaStreamCallbackTimeInfo* /*timeInfo*/,
                        PaStreamCallbackFlags statusFlags, void* userData) {
        auto* self = static_cast<Impl*>(userData);
        if (statusFlags & paOutputUnderflow) {
            self->underflows.fetch_add(1, std::memory_order_relaxed);
            sUnderflowsInProcess.fetch_add(1, std::memory_order_relaxed);
        }
        const size_t taken = self->queue.Render(static_cast<float*>(output), frameCount);
        self->framesTaken.fetch_add(static_cast<int64_t>(taken), std::memory_order_relaxed);
        if (taken < frameCount && (self->wasPlaying || taken > 0))
            self->queueRunsEmpty.fetch_add(1, std::memory_order_relaxed);
        self->wasPlaying = taken == frameCount;
        if (taken < frameCount && !self->noUnderflow.load(std::memory_order_relaxed))
            return paComplete;
        return paContinue;
    }

    // Both opens: any stream open so far is closed and its queue emptied,
    // then `open` checks its arguments and calls PortAudio with the callback.
    template <typename OpenCall> int Open(OpenCall open) {
        // Take the new reference before the old stream lets go of its own,
        // so that PortAudio is not terminated and probed all over again.
        const int acquired = PortAudioLibrary::Acquire();
        CloseStream();
        if (acquired != paNoError)
            return acquired;
        holdsLibrary = true;
        queue.Reset();
        underflows.store(0, std::memory_order_relaxed);
        queueRunsEmpty.store(0, std::memory_order_relaxed);
        framesTaken.store(0, std::memory_order_relaxed);
        wasPlaying = false;
        PaStream* opened = nullptr;
        const PaError error = open(&opened);
        if (error != paNoError) {
            ReleaseLibrary();
            return error;
        }
        stream = opened;
        return paNoError;
    }

    int CloseStream() {
        PaError error = paNoError;
        if (stream) {
            // A stream still running is stopped first, by an abort: what is
            // still queued is discarded, and the event loop does not wait
            // for the device to play out its buffer.
            if (Pa_IsStreamStopped(stream) == 0)
                Pa_AbortStream(stream);
            error = Pa_CloseStream(stream);
            stream = nullptr;
        }
        ReleaseLibrary();
        return error;
    }

    void ReleaseLibrary() {
        if (holdsLibrary) {
            holdsLibrary = false;
            PortAudioLibrary::Release();
        }
    }
};

PortAudioStreamBuffered::PortAudioStreamBuffered() : mImpl(std::make_unique<Impl>()) {}

// Out of line: the queue's type is only complete here.
PortAudioStreamBuffered::PortAudioStreamBuffered(NoInit) {}

PortAudioStreamBuffered::~PortAudioStreamBuffered() {
    if (mImpl)
        mImpl->CloseStream();
}

int PortAudioStreamBuffered::OpenDefaultStream(int numOutputChannels, double sampleRate) {
    if (!mImpl)
        return paNotInitialized;
    Impl* impl = mImpl.get();
    return impl->Open([&](PaStream** stream) {
        if (numOutputChannels != StereoChannels)
            return static_cast<PaError>(paInvalidChannelCount);
        return Pa_OpenDefaultStream(stream, 0, StereoChannels, Float32Format, sampleRate,
                                    paFramesPerBufferUnspecified, &Impl::Callback, impl);
    });
}

int PortAudioStreamBuffered::OpenStream(const PortAudioStreamParameters& outputParameters,
                                        double sampleRate, unsigned long framesPerBuffer,
                                        unsigned long streamFlags) {
    if (!mImpl)
        return paNotInitialized;
    Impl* impl = mImpl.get();
    return impl->Open([&](PaStream** stream) {
        if (outputParameters.ChannelCount != StereoChannels)
            return static_cast<PaError>(paInvalidChannelCount);
        if (outputParameters.SampleFormat != Float32Format)
            return static_cast<PaError>(paSampleFormatNotSupported);
        // PortAudio itself takes some negative indexes as special values;
        // here every index outside the device list is simply not a device.
        if (outputParameters.Device < 0 || outputParameters.Device >= Pa_GetDeviceCount())
            return static_cast<PaError>(paInvalidDevice);
        PaStreamParameters output{};
        output.device = outputParameters.Device;
        output.channelCount = StereoChannels;
        output.sampleFormat = Float32Format;
        output.suggestedLatency = outputParameters.SuggestedLatency;
        output.hostApiSpecificStreamInfo = nullptr;
        return Pa_OpenStream(stream, nullptr, &output, sampleRate, framesPerBuffer,
                             static_cast<PaStreamFlags>(streamFlags), &Impl::Callback, impl);
    });
}

int PortAudioStreamBuffered::FreeSpace() {
    if (!mImpl || !mImpl->stream)
        return 0;
    return mImpl->queue.FreeSpace();
}

bool PortAudioStreamBuffered::AddFloatAudioStereo(const QByteArray& FloatData1,
                                                  const QByteArray& FloatData2, int64_t offsetBytes,
                                                  int64_t countBytes, bool ClearBuffers) {
    if (!mImpl || !mImpl->stream)
        return false;
    return mImpl->queue.Add(FloatData1, FloatData2, offsetBytes, countBytes, ClearBuffers);
}

int PortAudioStreamBuffered::IsStreamActive() {
    if (!mImpl || !mImpl->stream)
        return paBadStreamPtr;
    return Pa_IsStreamActive(mImpl->stream);
}

int PortAudioStreamBuffered::Start() {
    if (!mImpl || !mImpl->stream)
        return paBadStreamPtr;
    PaStream* stream = mImpl->stream;
    if (Pa_IsStreamActive(stream) == 1)
        return paNoError;
    // A stream that ended by itself (its queue ran empty without
    // NoUnderflow) must be stopped before it can start again.
    if (Pa_IsStreamStopped(stream) == 0) {
        const PaError stopped = Pa_StopStream(stream);
        if (stopped != paNoError)
            return stopped;
    }
    mImpl->noUnderflow.store(NoUnderflow, std::memory_order_relaxed);
    return Pa_StartStream(stream);
}

int PortAudioStreamBuffered::Stop() {
    if (!mImpl || !mImpl->stream)
        return paBadStreamPtr;
    return Pa_StopStream(mImpl->stream);
}

int PortAudioStreamBuffered::Close() {
    if (!mImpl || !mImpl->stream)
        return paBadStreamPtr;
    return mImpl->CloseStream();
}

int64_t PortAudioStreamBuffered::Underflows() const {
    return mImpl && mImpl->stream ? mImpl->underflows.load(std::memory_order_relaxed) : 0;
}

int64_t PortAudioStreamBuffered::UnderflowsInProcess() {
    return sUnderflowsInProcess.load(std::memory_order_relaxed);
}

int64_t PortAudioStreamBuffered::QueueRunsEmpty() const {
    return mImpl && mImpl->stream ? mImpl->queueRunsEmpty.load(std::memory_order_relaxed) : 0;
}

int64_t PortAudioStreamBuffered::FramesTaken() const {
    return mImpl && mImpl->stream ? mImpl->framesTaken.load(std::memory_order_relaxed) : 0;
}

std::optional<PortAudioStreamInfo> PortAudioStreamBuffered::Info() {
    if (!mImpl || !mImpl->stream)
        return std::nullopt;
    const PaStreamInfo* info = Pa_GetStreamInfo(mImpl->stream);
    if (!info)
        return std::nullopt;
    PortAudioStreamInfo result;
    result.OutputLatency = info->outputLatency;
    result.SampleRate = info->sampleRate;
    return result;
}
