// The engine's tests need an application object for their sockets, timers
// and deferred deletions; gtest_main brings no main of ours, so a global test
// environment makes it before the first test.

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace {

class CoreApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // The expected log and status texts write their numbers with ".",
        // while the engine follows the system's decimal separator: pin it,
        // so that a developer's own locale cannot fail them.
        qunsetenv("LC_ALL");
        qputenv("LC_NUMERIC", "C");
        if (QCoreApplication::instance() == nullptr) {
            static int argc = 1;
            static char name[] = "engine-test";
            static char* argv[] = {name, nullptr};
            static QCoreApplication app(argc, argv);
        }
    }
};

[[maybe_unused]] ::testing::Environment* const Registered =
    ::testing::AddGlobalTestEnvironment(new CoreApplicationEnvironment);

} // namespace
