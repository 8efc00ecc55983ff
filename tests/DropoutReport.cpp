// Linked into the end-to-end test's copy of the program, beside its own
// main(): a thread writes the output's device underflows so far to the file
// that RZ_DROPOUT_FILE names, whenever the count changes, so that the test
// can tell a dropout of the test device from a fault of the program even
// when the program was ended by a signal.

#include "PortAudioStream.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

struct DropoutReport {
    DropoutReport() {
        const char* path = std::getenv("RZ_DROPOUT_FILE");
        if (!path)
            return;
        std::thread([file = std::string(path)] {
            int64_t written = -1;
            for (;;) {
                const int64_t now = PortAudioStreamBuffered::UnderflowsInProcess();
                if (now != written) {
                    std::ofstream(file, std::ios::trunc) << now << '\n';
                    written = now;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }).detach();
    }
};

const DropoutReport report;

} // namespace
