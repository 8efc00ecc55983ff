// Prints the names of the sound outputs as PortAudio lists them now, by
// device index, each ended by a NUL (an empty name for a device without
// outputs). The program runs it to look for an output that came back
// without touching its own PortAudio, which plays meanwhile: PortAudio
// lists the devices only when it initialises, and initialising it again
// would close every stream it plays.

#include "OutputKeeper.h"
#include "PortAudioHost.h"

#include <cstdio>

int main() {
    PortAudioHost host;
    for (const QString& name : OutputKeeper::OutputNames(host)) {
        const QByteArray bytes = name.toUtf8();
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
        std::fputc('\0', stdout);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
