#include "BlockQueue.h"

#include <gtest/gtest.h>

#include <QtEndian>

#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr int Channels = StereoBlockQueue::Channels;

QByteArray Samples(const std::vector<float>& values) {
    QByteArray bytes(static_cast<qsizetype>(values.size() * sizeof(float)), Qt::Uninitialized);
    for (size_t i = 0; i < values.size(); ++i)
        qToLittleEndian(values[i], bytes.data() + i * sizeof(float));
    return bytes;
}

// Frames 1, 2, ... n on the left and their negatives on the right, so that a
// swapped channel or a wrong order shows.
QByteArray Ramp(int first, int n, float sign = 1.0f) {
    std::vector<float> values;
    for (int i = 0; i < n; ++i)
        values.push_back(sign * static_cast<float>(first + i));
    return Samples(values);
}

std::vector<float> Render(StereoBlockQueue& queue, size_t frames, size_t* taken = nullptr) {
    std::vector<float> out(frames * Channels, -99.0f);
    const size_t got = queue.Render(out.data(), frames);
    if (taken)
        *taken = got;
    return out;
}

std::vector<float> Interleaved(const std::vector<float>& left, const std::vector<float>& right) {
    std::vector<float> out;
    for (size_t i = 0; i < left.size(); ++i) {
        out.push_back(left[i]);
        out.push_back(right[i]);
    }
    return out;
}

} // namespace

// The producer and the consumer on their own threads, with random block and
// buffer sizes, so blocks end inside buffers and buffers end inside blocks,
// the queue runs full and runs empty. The consumer must see every frame once,
// in order, with silence only where the queue was empty.
TEST(StereoBlockQueueTest, StressKeepsEveryFrameInOrder) {
    struct Shape {
        int slotCount;
        int slotFrames;
    };
    for (const Shape shape : {Shape{2, 7}, Shape{3, 64}, Shape{8, 2205}}) {
        SCOPED_TRACE(testing::Message() << shape.slotCount << " slots of " << shape.slotFrames);
        StereoBlockQueue queue(shape.slotCount, shape.slotFrames);
        constexpr int64_t TotalFrames = 2'000'000; // floats count exactly up to 2^24
        std::atomic<bool> producerDone{false};

        std::thread producer([&] {
            std::mt19937 random(1234);
            std::uniform_int_distribution<int> size(1, shape.slotFrames);
            int64_t next = 1;
            while (next <= TotalFrames) {
                const int n =
                    static_cast<int>(std::min<int64_t>(size(random), TotalFrames - next + 1));
                const QByteArray left = Ramp(static_cast<int>(next), n);
                const QByteArray right = Ramp(static_cast<int>(next), n, -1.0f);
                while (!queue.Add(left, right, 0, 0, false))
                    std::this_thread::yield();
                next += n;
            }
            producerDone = true;
        });

        std::mt19937 random(99);
        std::uniform_int_distribution<size_t> size(1, 3 * static_cast<size_t>(shape.slotFrames));
        int64_t expected = 1;
        int64_t failures = 0;
        std::vector<float> out;
        while (expected <= TotalFrames && failures == 0) {
            const size_t frames = size(random);
            out.assign(frames * Channels, -99.0f);
            const size_t taken = queue.Render(out.data(), frames);
            for (size_t i = 0; i < frames && failures == 0; ++i) {
                const float left = out[Channels * i];
                const float right = out[Channels * i + 1];
                if (i < taken) {
                    if (left != static_cast<float>(expected) || right != -left) {
                        ADD_FAILURE()
                            << "expected frame " << expected << ", got " << left << " / " << right;
                        ++failures;
                    }
                    ++expected;
                } else if (left != 0.0f || right != 0.0f) {
                    ADD_FAILURE() << "no silence after an empty queue at frame " << expected;
                    ++failures;
                }
            }
            if (taken < frames)
                std::this_thread::yield();
        }
        if (failures != 0) {
            // Let the producer finish so the thread can be joined.
            while (!producerDone) {
                queue.Render(out.data(), out.size() / Channels);
                std::this_thread::yield();
            }
        }
        producer.join();
        EXPECT_EQ(expected, TotalFrames + 1);
        EXPECT_EQ(queue.FreeSpace(), shape.slotCount);
    }
}

// FreeSpace counts a block as queued until its last frame has been played;
// an empty queue plays silence and later blocks play again.
TEST(StereoBlockQueueTest, FreeSpaceIsExactAndEmptyQueuePlaysSilence) {
    StereoBlockQueue queue(2, 4);
    EXPECT_EQ(queue.FreeSpace(), 2);

    size_t taken = 0;
    EXPECT_EQ(Render(queue, 3, &taken), std::vector<float>(6, 0.0f));
    EXPECT_EQ(taken, 0u);

    ASSERT_TRUE(queue.Add(Ramp(1, 3), Ramp(1, 3, -1.0f), 0, 0, false));
    ASSERT_TRUE(queue.Add(Ramp(4, 2), Ramp(4, 2, -1.0f), 0, 0, false));
    EXPECT_EQ(queue.FreeSpace(), 0);
    EXPECT_FALSE(queue.Add(Ramp(9, 1), Ramp(9, 1), 0, 0, false)) << "full";

    EXPECT_EQ(Render(queue, 2, &taken), Interleaved({1, 2}, {-1, -2}));
    EXPECT_EQ(queue.FreeSpace(), 0) << "the first block is only half played";
    EXPECT_EQ(Render(queue, 2, &taken), Interleaved({3, 4}, {-3, -4}));
    EXPECT_EQ(queue.FreeSpace(), 1);
    EXPECT_EQ(Render(queue, 3, &taken), Interleaved({5, 0, 0}, {-5, 0, 0}));
    EXPECT_EQ(taken, 1u);
    EXPECT_EQ(queue.FreeSpace(), 2);

    ASSERT_TRUE(queue.Add(Ramp(6, 1), Ramp(6, 1, -1.0f), 0, 0, false));
    EXPECT_EQ(Render(queue, 1, &taken), Interleaved({6}, {-6}));
}

// The byte range of Add: what is accepted plays exactly that range; what is
// refused queues nothing.
TEST(StereoBlockQueueTest, AddTakesTheByteRangeOrRefusesIt) {
    const QByteArray left = Ramp(1, 8);
    const QByteArray right = Ramp(1, 8, -1.0f);
    constexpr int SlotFrames = 6;
    struct Case {
        const char* what;
        int64_t offset;
        int64_t count;
        QByteArray right;
        std::vector<float> played; // empty = refused
    };
    const Case cases[] = {
        {"from an offset to the end", 8, 0, right, {3, 4, 5, 6, 7, 8}},
        {"a middle range", 4, 8, right, {2, 3}},
        {"a whole buffer longer than a slot", 0, 0, right, {}},
        {"the offset at the end", 32, 0, right, {}},
        {"an offset past the end", 36, 0, right, {}},
        {"a negative offset", -4, 4, right, {}},
        {"a negative count", 0, -4, right, {}},
        {"a count past the end", 8, 28, right, {}},
        {"a huge count", 8, INT64_MAX, right, {}},
        {"part of a sample", 0, 6, right, {}},
        {"a right channel shorter than the range", 0, 16, right.left(12), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StereoBlockQueue queue(2, SlotFrames);
        const bool added = queue.Add(left, c.right, c.offset, c.count, false);
        EXPECT_EQ(added, !c.played.empty());
        EXPECT_EQ(queue.FreeSpace(), added ? 1 : 2);
        std::vector<float> negated;
        for (float v : c.played)
            negated.push_back(-v);
        std::vector<float> expected = Interleaved(c.played, negated);
        expected.resize(SlotFrames * Channels, 0.0f);
        EXPECT_EQ(Render(queue, SlotFrames), expected);
    }
}

// ClearBuffers drops what is queued before the new block, even a block
// that is half played; a refused clearing Add drops nothing.
TEST(StereoBlockQueueTest, ClearDropsEarlierBlocks) {
    StereoBlockQueue queue(3, 4);
    ASSERT_TRUE(queue.Add(Ramp(1, 4), Ramp(1, 4), 0, 0, false));
    ASSERT_TRUE(queue.Add(Ramp(5, 4), Ramp(5, 4), 0, 0, false));
    EXPECT_EQ(Render(queue, 2), Interleaved({1, 2}, {1, 2}));
    ASSERT_TRUE(queue.Add(Ramp(9, 2), Ramp(9, 2), 0, 0, true));
    EXPECT_FALSE(queue.Add(Ramp(20, 1), Ramp(20, 1), 0, 0, true)) << "still full until played";
    EXPECT_EQ(Render(queue, 3), Interleaved({9, 10, 0}, {9, 10, 0}));
    EXPECT_EQ(queue.FreeSpace(), 3);
}
