#include "PortAudioHost.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <portaudio.h>

#include <mutex>

namespace {

std::mutex gLibraryMutex;
int gUsers = 0;

void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}
void QuietJack(const char*) {}

// ALSA and JACK print to stderr while PortAudio probes their devices: about a
// hundred lines when no sound server runs. The program logs its own failures.
void SilenceSoundSystems() {
    snd_lib_error_set_handler(QuietAlsa);
    jack_set_error_function(QuietJack);
    jack_set_info_function(QuietJack);
}

} // namespace

namespace PortAudioLibrary {

int Acquire() {
    std::lock_guard lock(gLibraryMutex);
    if (gUsers == 0) {
        SilenceSoundSystems();
        const PaError error = Pa_Initialize();
        if (error != paNoError)
            return error;
    }
    ++gUsers;
    return paNoError;
}

void Release() {
    std::lock_guard lock(gLibraryMutex);
    if (gUsers == 0)
        return;
    if (--gUsers == 0)
        Pa_Terminate();
}

int Users() {
    std::lock_guard lock(gLibraryMutex);
    return gUsers;
}

} // namespace PortAudioLibrary

PortAudioHost::PortAudioHost() : mInitialised(PortAudioLibrary::Acquire() == paNoError) {}

PortAudioHost::~PortAudioHost() {
    if (mInitialised)
        PortAudioLibrary::Release();
}

int PortAudioHost::CountDevices() {
    if (!mInitialised)
        return 0;
    const PaDeviceIndex count = Pa_GetDeviceCount();
    return count > 0 ? count : 0;
}

std::optional<PortAudioDeviceInfo> PortAudioHost::DeviceInfo(int deviceIndex) {
    if (!mInitialised || deviceIndex < 0 || deviceIndex >= CountDevices())
        return std::nullopt;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(deviceIndex);
    if (!info)
        return std::nullopt;
    PortAudioDeviceInfo result;
    result.Name = QString::fromUtf8(info->name ? info->name : "");
    result.maxOutputChannels = info->maxOutputChannels;
    result.DefaultHighOutputLatency = info->defaultHighOutputLatency;
    return result;
}

QString PortAudioHost::ErrorText(int errorNumber) {
    // Pa_GetErrorText needs no initialisation and knows every number.
    return QString::fromUtf8(Pa_GetErrorText(static_cast<PaError>(errorNumber)));
}
