// A stand-in for libmpg123, built as a loadable module named like the real
// one, for the cases the real library cannot be made to show on demand: a
// library that lacks functions, mpg123_new or mpg123_open_feed failing, and
// exact sequences of mpg123_read results. Tests set the stub_* variables
// through dlsym on the same file. Built with STUB_NEW_ONLY it exports
// mpg123_new and nothing else.
//
// The real header is not included: it renames mpg123_param, and the stub
// must export the names the decoder looks up.

#include <cstddef>
#include <cstring>

extern "C" {

struct StubHandle {
    int unused;
};

__attribute__((visibility("default"))) int stub_new_error = 0;
__attribute__((visibility("default"))) int stub_open_feed_result = 0;
__attribute__((visibility("default"))) int stub_init_calls = 0;
__attribute__((visibility("default"))) int stub_live_handles = 0;

// mpg123_read results, one step per call; after the last: no bytes, NEED_MORE.
// Bytes written by step i all have the value i + 1.
constexpr int StubMaxSteps = 16;
__attribute__((visibility("default"))) int stub_read_codes[StubMaxSteps] = {};
__attribute__((visibility("default"))) size_t stub_read_bytes[StubMaxSteps] = {};
__attribute__((visibility("default"))) int stub_read_steps = 0;
__attribute__((visibility("default"))) int stub_read_next = 0;

__attribute__((visibility("default"))) StubHandle* mpg123_new(const char*, int* error) {
    if (stub_new_error != 0) {
        if (error)
            *error = stub_new_error;
        return nullptr;
    }
    ++stub_live_handles;
    return new StubHandle{};
}

#ifndef STUB_NEW_ONLY

constexpr int NeedMore = -10;

__attribute__((visibility("default"))) int mpg123_init() {
    ++stub_init_calls;
    return 0;
}

__attribute__((visibility("default"))) int mpg123_param(StubHandle*, int, long, double) {
    return 0;
}

__attribute__((visibility("default"))) int mpg123_format_none(StubHandle*) {
    return 0;
}

__attribute__((visibility("default"))) int mpg123_format(StubHandle*, long, int, int) {
    return 0;
}

__attribute__((visibility("default"))) int mpg123_open_feed(StubHandle*) {
    return stub_open_feed_result;
}

__attribute__((visibility("default"))) int mpg123_feed(StubHandle*, const unsigned char*, size_t) {
    return 0;
}

__attribute__((visibility("default"))) int mpg123_read(StubHandle*, void* out, size_t size,
                                                       size_t* done) {
    if (stub_read_next >= stub_read_steps) {
        *done = 0;
        return NeedMore;
    }
    const int step = stub_read_next++;
    const size_t bytes = stub_read_bytes[step] < size ? stub_read_bytes[step] : size;
    std::memset(out, step + 1, bytes);
    *done = bytes;
    return stub_read_codes[step];
}

__attribute__((visibility("default"))) void mpg123_delete(StubHandle* handle) {
    --stub_live_handles;
    delete handle;
}

#endif
}
