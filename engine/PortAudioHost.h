#pragma once

#include <QString>

#include <optional>

// What the engine needs to know of an output device.
struct PortAudioDeviceInfo {
    QString Name; // UTF-8 from PortAudio
    int maxOutputChannels = 0;
    double DefaultHighOutputLatency = 0.0; // seconds
};

// The process-wide PortAudio initialisation, counted: the first Acquire
// initialises PortAudio (after silencing ALSA's and JACK's own messages, which
// would otherwise flood the terminal), the Release of the last user
// terminates it. One thread at a time: the event loop, or an output
// reopen's worker while the event loop leaves PortAudio alone.
namespace PortAudioLibrary {
// 0 = the caller now holds one reference; else PortAudio's error number and
// the caller holds none.
int Acquire();
void Release();
// References held now.
int Users();
// Tells every JACK client in the process that its server has gone, as JACK
// itself does when it notices: a stream of a JACK server that was killed
// otherwise waits inside PortAudio for ten minutes when it is stopped or
// closed. Only for clients known to be dead (JackServerGone): a live one
// would be torn down under its own audio thread. Any thread.
void WakeStuckJackClients();
// The JACK server that this process's clients spoke to is gone: its socket
// refuses connections, or another server's has taken its place. False while
// it takes connections, however slowly it answers, and when no JACK client
// of this process is open. Any thread; never waits.
bool JackServerGone();
} // namespace PortAudioLibrary

// Device queries and error texts. Every live PortAudioHost (and every open
// stream) holds one reference on the process-wide PortAudio initialisation:
// the first initialises PortAudio, the last terminates it.
// One thread at a time, as above.
class PortAudioHost {
public:
    PortAudioHost();
    virtual ~PortAudioHost();
    PortAudioHost(const PortAudioHost&) = delete;
    PortAudioHost& operator=(const PortAudioHost&) = delete;

    // Devices are numbered 0 .. CountDevices() - 1.
    virtual int CountDevices();
    // nullopt when there is no device of that index.
    virtual std::optional<PortAudioDeviceInfo> DeviceInfo(int deviceIndex);
    // PortAudio's text for an error number returned by an open call.
    virtual QString ErrorText(int errorNumber);

protected:
    // For test doubles: a host that never touches PortAudio.
    struct NoInit {};
    explicit PortAudioHost(NoInit) : mInitialised(false) {}

private:
    bool mInitialised;
};
