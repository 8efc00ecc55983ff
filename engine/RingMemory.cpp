#include "RingMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>

size_t RingMemory::PageBytes() {
    static const size_t page = [] {
        const long size = ::sysconf(_SC_PAGESIZE);
        return size > 0 ? size_t(size) : size_t(4096);
    }();
    return page;
}

RingMemory::RingMemory(size_t bytes)
    : mBytes(bytes),
      mMapped((std::max<size_t>(bytes, 1) + PageBytes() - 1) / PageBytes() * PageBytes()) {
    void* p = ::mmap(nullptr, mMapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    mData = static_cast<char*>(p);
    // Where huge pages are on for every mapping, the first write to a 2 MiB
    // stretch would make all of it resident, and the kernel would merge
    // released pages back into huge ones: the ring would stay whole.
    ::madvise(p, mMapped, MADV_NOHUGEPAGE);
}

RingMemory::~RingMemory() {
    ::munmap(mData, mMapped);
}

void RingMemory::Release(size_t from, size_t to) {
    const size_t page = PageBytes();
    to = std::min(to, mBytes);
    const size_t first = (from + page - 1) / page * page;
    // The mapping runs on to the end of its last page, which holds nothing
    // else: a range up to the end takes that page along.
    const size_t last = to == mBytes ? mMapped : to / page * page;
    if (first >= last)
        return;
    // Advice only: should the kernel refuse, the pages simply stay.
    ::madvise(mData + first, last - first, MADV_DONTNEED);
}
