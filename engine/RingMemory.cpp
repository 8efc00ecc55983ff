#include "RingMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>

namespace {

size_t PageBytes() {
    static const size_t page = [] {
        const long size = ::sysconf(_SC_PAGESIZE);
        return size > 0 ? size_t(size) : size_t(4096);
    }();
    return page;
}

} // namespace

RingMemory::RingMemory(size_t bytes) : mBytes(bytes) {
    void* p = ::mmap(nullptr, std::max<size_t>(bytes, 1), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    mData = static_cast<char*>(p);
}

RingMemory::~RingMemory() {
    ::munmap(mData, std::max<size_t>(mBytes, 1));
}

void RingMemory::Release(size_t from, size_t to) {
    const size_t page = PageBytes();
    to = std::min(to, mBytes);
    const size_t first = (from + page - 1) / page * page;
    const size_t last = to / page * page;
    if (first >= last)
        return;
    // Advice only: should the kernel refuse, the pages simply stay.
    ::madvise(mData + first, last - first, MADV_DONTNEED);
}
