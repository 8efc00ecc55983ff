#include "MP3Decoder.h"
#include "UnsupportedOperation.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

// This test runs from bundle/bin, with a stand-in library in bundle/lib whose
// mpg123_new fails with a code of the test's choosing: a constructor that
// fails with that code shows the bundled copy was taken over the system's.
void ExpectBundledLibraryUsed() {
    EXPECT_TRUE(MP3Decoder::IsAvailable());
    try {
        MP3Decoder decoder(StreamRate);
        FAIL() << "the system's library was used";
    } catch (const UnsupportedOperation& error) {
        EXPECT_EQ(error.Message(), QStringLiteral("mpg123_new failed (42)"));
    }
}

TEST(MP3DecoderBundle, LibraryBesideTheProgramComesFirst) {
    void* stub = dlopen(RZ_STUB_BUNDLED, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(stub, nullptr) << dlerror();
    auto* newError = static_cast<int*>(dlsym(stub, "stub_new_error"));
    ASSERT_NE(newError, nullptr);
    *newError = 42;

    {
        SCOPED_TRACE("before the application object exists");
        ExpectBundledLibraryUsed();
    }
    int argc = 1;
    char name[] = "MP3DecoderBundleTest";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    {
        SCOPED_TRACE("with the application object");
        ExpectBundledLibraryUsed();
    }
    dlclose(stub);
}

} // namespace
