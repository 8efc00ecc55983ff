#pragma once

#include <cstddef>

// The delay ring's memory: one anonymous private mapping. The kernel hands
// its pages over zeroed and only when they are first written, and Release
// gives whole pages back, which read as zero until written again. So the ring
// keeps resident only what it holds, not its whole length.
class RingMemory {
public:
    explicit RingMemory(size_t bytes); // throws std::bad_alloc when there is no room
    ~RingMemory();
    RingMemory(const RingMemory&) = delete;
    RingMemory& operator=(const RingMemory&) = delete;

    char* data() { return mData; }
    const char* constData() const { return mData; }
    size_t size() const { return mBytes; }

    // Gives back the pages that lie wholly within bytes [from, to).
    void Release(size_t from, size_t to);
    static size_t PageBytes();

private:
    char* mData = nullptr;
    size_t mBytes = 0;
    size_t mMapped = 0; // mBytes rounded up to whole pages; at least one
};
