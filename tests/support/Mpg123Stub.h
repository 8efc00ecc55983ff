#pragma once

// The stand-in for the MP3 library (MP3DecoderStubLibrary.cpp), made the
// decoder's only candidate for as long as this object lives. The stub shares
// its variables with the decoder, since dlopen of the same file gives the same
// loaded library; they are set back to their defaults at the end.

#include "MP3Decoder.h"

#include <QString>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstddef>
#include <utility>
#include <vector>

class Mpg123Stub {
public:
    // `path`: RZ_STUB_SCRIPTED or RZ_STUB_NEW_ONLY.
    explicit Mpg123Stub(const char* path) {
        MP3Decoder::SetLibraryCandidatesForTesting({QString::fromLocal8Bit(path)});
        mHandle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    }
    ~Mpg123Stub() {
        if (mHandle) {
            Var<int>("stub_new_error") = 0;
            Var<int>("stub_open_feed_result") = 0;
            Script({});
            dlclose(mHandle);
        }
        MP3Decoder::SetLibraryCandidatesForTesting({});
    }
    Mpg123Stub(const Mpg123Stub&) = delete;
    Mpg123Stub& operator=(const Mpg123Stub&) = delete;

    // False when the file did not load; dlerror() tells why.
    bool IsOpen() const { return mHandle != nullptr; }

    template <typename T> T& Var(const char* name) {
        void* symbol = dlsym(mHandle, name);
        EXPECT_NE(symbol, nullptr) << name;
        return *static_cast<T*>(symbol);
    }

    // The results of the next mpg123_read calls, one step per call: a result
    // code and the bytes it hands out.
    void Script(const std::vector<std::pair<int, size_t>>& steps) {
        ASSERT_LE(steps.size(), 16u);
        for (size_t i = 0; i < steps.size(); ++i) {
            (&Var<int>("stub_read_codes"))[i] = steps[i].first;
            (&Var<size_t>("stub_read_bytes"))[i] = steps[i].second;
        }
        Var<int>("stub_read_steps") = static_cast<int>(steps.size());
        Var<int>("stub_read_next") = 0;
    }

private:
    void* mHandle = nullptr;
};
