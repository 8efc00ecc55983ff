#include "PortAudioHost.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <portaudio.h>

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <mutex>
#include <vector>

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

// PortAudio's JACK host API keeps one JACK client of its own while PortAudio
// is initialised, and relies on JACK to tell it when the server goes away.
// A server that is killed or crashes does not always tell, and then:
// - stopping or closing a stream of that server waits inside PortAudio for
//   ten minutes for a reply that never comes; its own shutdown handler is
//   what would end that wait, so the handlers registered with JACK are kept
//   here, for WakeStuckJackClients to call;
// - closing a stream and terminating PortAudio assert that unregistering the
//   stream's ports, and deactivating and closing the client, succeeded, which
//   they never do for a dead server, and the assertion would abort the whole
//   program (at the re-initialisation that finds the devices of the restarted
//   server, and at quit). So these calls are passed on, and their failure,
//   which nobody could act on, is not reported.
namespace {

template <typename Call> Call Next(const char* name) {
    return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

struct ShutdownHandler {
    jack_client_t* client;
    JackShutdownCallback callback;
    void* arg;
    ino_t socket; // the server's socket when the client opened; 0 = none seen
};

// Where a JACK 2 server of the name JACK_DEFAULT_SERVER names (every client
// of this process uses that one) takes its clients' connections.
bool JackServerSocket(sockaddr_un& address) {
    const char* server = std::getenv("JACK_DEFAULT_SERVER");
    if (!server || !*server)
        server = "default";
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    const int length = std::snprintf(address.sun_path, sizeof address.sun_path,
                                     "/dev/shm/jack_%s_%u_0", server, unsigned(getuid()));
    return length > 0 && size_t(length) < sizeof address.sun_path;
}

ino_t JackServerSocketNow() {
    sockaddr_un address;
    struct stat info {};
    return JackServerSocket(address) && stat(address.sun_path, &info) == 0 ? info.st_ino : 0;
}

// The socket there refuses connections: its server was killed.
bool JackServerSocketRefuses() {
    sockaddr_un address;
    if (!JackServerSocket(address))
        return false;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool refused =
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        errno == ECONNREFUSED;
    close(fd);
    return refused;
}

// The server that a client of socket `seen` spoke to is gone: its socket is
// no longer the one there was (a server started again under the same name
// has made a new one, or none is left), or it refuses (a killed server
// leaves it behind). A stopped server still takes the connection into its
// backlog. Without a socket seen at the start (another JACK library keeps
// it elsewhere, or not at all), nothing is known.
bool SocketServerGone(ino_t seen, ino_t now) {
    return seen != 0 && (seen != now || JackServerSocketRefuses());
}

std::mutex gHandlersMutex;
std::vector<ShutdownHandler> gHandlers;

} // namespace

extern "C" void jack_on_shutdown(jack_client_t* client, JackShutdownCallback callback, void* arg) {
    static const auto real =
        Next<void (*)(jack_client_t*, JackShutdownCallback, void*)>("jack_on_shutdown");
    {
        std::lock_guard lock(gHandlersMutex);
        gHandlers.push_back({client, callback, arg, JackServerSocketNow()});
    }
    if (real)
        real(client, callback, arg);
}

extern "C" int jack_port_unregister(jack_client_t* client, jack_port_t* port) {
    static const auto real = Next<int (*)(jack_client_t*, jack_port_t*)>("jack_port_unregister");
    if (real)
        real(client, port);
    return 0;
}

extern "C" int jack_deactivate(jack_client_t* client) {
    static const auto real = Next<int (*)(jack_client_t*)>("jack_deactivate");
    if (real)
        real(client);
    return 0;
}

extern "C" int jack_client_close(jack_client_t* client) {
    static const auto real = Next<int (*)(jack_client_t*)>("jack_client_close");
    {
        std::lock_guard lock(gHandlersMutex);
        std::erase_if(gHandlers, [client](const ShutdownHandler& h) { return h.client == client; });
    }
    if (real)
        real(client);
    return 0;
}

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

bool JackServerGone() {
    std::vector<ShutdownHandler> handlers;
    {
        std::lock_guard lock(gHandlersMutex);
        handlers = gHandlers;
    }
    const ino_t now = JackServerSocketNow();
    return std::any_of(handlers.begin(), handlers.end(),
                       [now](const ShutdownHandler& h) { return SocketServerGone(h.socket, now); });
}

void WakeStuckJackClients() {
    std::vector<ShutdownHandler> handlers;
    {
        std::lock_guard lock(gHandlersMutex);
        handlers = gHandlers;
    }
    // Only the clients of a server that is gone: a client of the server
    // that took its place is alive.
    const ino_t now = JackServerSocketNow();
    for (const ShutdownHandler& h : handlers)
        if (SocketServerGone(h.socket, now))
            h.callback(h.arg);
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
