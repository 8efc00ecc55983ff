#pragma once

#include <QByteArray>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

// The one thing the event loop shares with the audio callback: a fixed number
// of preallocated slots, each holding one stereo block (interleaved float32),
// handed over in order by a single producer to a single consumer.
//
// Producer side (the event loop): Add, FreeSpace, Queued, Reset.
// Consumer side (the audio callback): Render. It takes no lock, allocates
// nothing and makes no system call; it reads the queued blocks frame by frame
// across its own buffer boundaries, so a block may end in one callback and
// go on in the next.
// Reset only while no consumer runs.
class StereoBlockQueue {
public:
    static constexpr int Channels = 2;

    StereoBlockQueue(int slotCount, int slotFrames)
        : mSlots(static_cast<uint64_t>(std::max(slotCount, 1))),
          mSlotFrames(static_cast<size_t>(std::max(slotFrames, 1))),
          mData(std::make_unique<float[]>(mSlots * mSlotFrames * Channels)),
          mFrames(std::make_unique<size_t[]>(mSlots)) {}

    StereoBlockQueue(const StereoBlockQueue&) = delete;
    StereoBlockQueue& operator=(const StereoBlockQueue&) = delete;

    int Capacity() const { return static_cast<int>(mSlots); }
    int SlotFrames() const { return static_cast<int>(mSlotFrames); }

    // Blocks queued and not yet played to their end (a block being played
    // still holds its slot). Producer side.
    int Queued() const {
        return static_cast<int>(mHead.load(std::memory_order_relaxed) -
                                mTail.load(std::memory_order_acquire));
    }
    int FreeSpace() const { return Capacity() - Queued(); }

    // Queues the little-endian float32 samples of `left` and `right` from
    // offsetBytes on, countBytes of each (0 = up to the end), as one entry.
    // With clear set, the blocks queued before this one are dropped unplayed
    // by the consumer's next Render. False (nothing queued, nothing dropped)
    // when the range is empty, not whole samples, not inside both buffers or
    // longer than a slot, or when the queue is full.
    bool Add(const QByteArray& left, const QByteArray& right, int64_t offsetBytes,
             int64_t countBytes, bool clear) {
        constexpr int64_t SampleBytes = sizeof(float);
        const int64_t leftBytes = left.size();
        if (offsetBytes < 0 || countBytes < 0 || offsetBytes > leftBytes)
            return false;
        const int64_t bytes = countBytes == 0 ? leftBytes - offsetBytes : countBytes;
        if (bytes <= 0 || bytes % SampleBytes != 0 || bytes > leftBytes - offsetBytes ||
            bytes > static_cast<int64_t>(right.size()) - offsetBytes)
            return false;
        const size_t frames = static_cast<size_t>(bytes / SampleBytes);
        if (frames > mSlotFrames || FreeSpace() <= 0)
            return false;
        // The samples are little-endian, as is every machine this runs on; a
        // copy through memcpy keeps unaligned input legal.
        static_assert(std::endian::native == std::endian::little);
        const char* l = left.constData() + offsetBytes;
        const char* r = right.constData() + offsetBytes;
        const uint64_t head = mHead.load(std::memory_order_relaxed);
        float* slot = SlotData(head);
        for (size_t i = 0; i < frames; ++i) {
            std::memcpy(&slot[Channels * i], l + i * SampleBytes, SampleBytes);
            std::memcpy(&slot[Channels * i + 1], r + i * SampleBytes, SampleBytes);
        }
        mFrames[head % mSlots] = frames;
        if (clear)
            mDropBefore.store(head, std::memory_order_release);
        mHead.store(head + 1, std::memory_order_release);
        return true;
    }

    // Consumer side: fills `frames` interleaved stereo frames of `out` from
    // the queue and the rest with silence. Returns the frames taken from the
    // queue (less than `frames` = the queue ran empty).
    size_t Render(float* out, size_t frames) {
        uint64_t tail = mTail.load(std::memory_order_relaxed);
        const uint64_t dropBefore = mDropBefore.load(std::memory_order_acquire);
        if (dropBefore > tail) {
            tail = dropBefore;
            mOffset = 0;
            mTail.store(tail, std::memory_order_release);
        }
        const uint64_t head = mHead.load(std::memory_order_acquire);
        size_t done = 0;
        while (done < frames && tail != head) {
            const size_t blockFrames = mFrames[tail % mSlots];
            const size_t n = std::min(blockFrames - mOffset, frames - done);
            std::memcpy(out + Channels * done, SlotData(tail) + Channels * mOffset,
                        n * Channels * sizeof(float));
            done += n;
            mOffset += n;
            if (mOffset == blockFrames) {
                mOffset = 0;
                ++tail;
                mTail.store(tail, std::memory_order_release);
            }
        }
        std::fill(out + Channels * done, out + Channels * frames, 0.0f);
        return done;
    }

    // Empties the queue. Only while no consumer runs.
    void Reset() {
        const uint64_t head = mHead.load(std::memory_order_relaxed);
        mOffset = 0;
        mDropBefore.store(head, std::memory_order_relaxed);
        mTail.store(head, std::memory_order_release);
    }

private:
    float* SlotData(uint64_t position) const {
        return mData.get() + (position % mSlots) * mSlotFrames * Channels;
    }

    static_assert(std::atomic<uint64_t>::is_always_lock_free,
                  "the audio callback must never wait for a lock");

    const uint64_t mSlots;
    const size_t mSlotFrames;
    const std::unique_ptr<float[]> mData;
    const std::unique_ptr<size_t[]> mFrames; // frames of the block in each slot
    // Blocks ever queued / ever played to their end; never wrap in practice.
    alignas(64) std::atomic<uint64_t> mHead{0};
    alignas(64) std::atomic<uint64_t> mTail{0};
    // Blocks before this count are dropped unplayed (Add with clear).
    std::atomic<uint64_t> mDropBefore{0};
    // Consumer only: frames of the block at mTail already played.
    size_t mOffset = 0;
};
