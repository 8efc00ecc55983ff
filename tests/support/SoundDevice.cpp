/*
 * Sets up, once per test process and before main, a folder with an ALSA configuration whose
 * default device and two named devices each pass what they play to the JACK server's system ports
 * while writing every sample to a raw file there; tests read those files back and compare them
 * with what they sent. ProcessSetup, reached only through Setup(), makes the folder, builds the
 * process DeviceSet and points ALSA_CONFIG_PATH at it, or keeps the reason it could not. The free
 * functions forward to that set, and NewChildSet makes further sets below it for child processes,
 * handed on through Environment(). PlayedExactly lines a mono signal up against a stereo capture,
 * and PlayedDespiteDropouts repeats an attempt while its failures come with device dropouts.
 */
#include "support/SoundDevice.h"

#include <QDir>
#include <QFile>
#include <QtEndian>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include <unistd.h>

namespace SoundDevice {

namespace {

const QString ConfigFileName = QStringLiteral("asound.conf");
const QString CaptureSuffix = QStringLiteral(".raw");
constexpr int StereoChannels = 2;
// Captures are read back as interleaved stereo 32-bit little-endian floats, so one sample is four
// bytes and one frame eight.
constexpr qsizetype BytesPerSample = 4;

// Every device of a set plays through the JACK server's system ports. The
// devices have no capture ports on purpose: PortAudio's probing then fails
// their capture side at once (ALSA's complaint is silenced by the output
// layer) instead of opening and closing one more JACK client per device, and
// with many test processes probing side by side that churn now and then
// deadlocks libjack inside jack_client_close.
QByteArray ConfigText(const QString& folder) {
    QByteArray text;
    for (const QString& device : {DefaultDevice, DeviceA, DeviceB}) {
        // The leading "!" makes the entry replace ALSA's own default device instead of merging
        // with it.
        const QString key = device == DefaultDevice ? QStringLiteral("!default") : device;
        // Each device writes to <folder>/<device>.raw, the same name CaptureFile builds from
        // CaptureSuffix.
        text +=
            QStringLiteral("pcm.%1 {\n"
                           "    type file\n"
                           "    file \"%2/%3%4\"\n"
                           "    format \"raw\"\n"
                           "    slave.pcm {\n"
                           "        type jack\n"
                           "        playback_ports { 0 system:playback_1 1 system:playback_2 }\n"
                           "    }\n"
                           "}\n")
                .arg(key, folder, device, CaptureSuffix)
                .toUtf8();
    }
    return text;
}

std::string EnvText(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// This process's set, made before main() and removed at exit.
struct ProcessSetup {
    std::filesystem::path folder;
    DeviceSet set;
    QString missingReason;

    ProcessSetup() {
        // Without a JACK server nothing is made, so the set stays invalid and Available() is
        // false; missingReason tells the test why.
        if (EnvText("JACK_DEFAULT_SERVER").empty()) {
            missingReason = QStringLiteral(
                "the test sound device is not running (JACK_DEFAULT_SERVER is not set): run the "
                "tests through scripts/test.sh, or `source scripts/sound-device.sh` and call "
                "sound_device_start first");
            return;
        }
        // Below the script's folder when there is one, so that its stop removes
        // what a crashed test process left behind.
        std::string base = EnvText("RZ_SOUND_DEVICE_DIR");
        if (base.empty())
            base = EnvText("TMPDIR");
        if (base.empty())
            base = "/tmp";
        std::string pattern = base + "/rz-test.XXXXXX";
        // mkdtemp rewrites the XXXXXX of pattern in place, so pattern holds the real folder name
        // afterwards.
        if (!mkdtemp(pattern.data())) {
            missingReason = QStringLiteral("cannot create a folder below %1 for the test sound "
                                           "device")
                                .arg(QString::fromStdString(base));
            return;
        }
        folder = pattern;
        set = DeviceSet(QString::fromStdString(folder.string()));
        if (!set.IsValid()) {
            missingReason = QStringLiteral("cannot write the ALSA configuration in %1")
                                .arg(QString::fromStdString(folder.string()));
            return;
        }
        // Overwriting ALSA_CONFIG_PATH in this process's environment makes ALSA, once PortAudio
        // starts it, load this configuration.
        setenv("ALSA_CONFIG_PATH", set.AlsaConfigPath().toLocal8Bit().constData(), 1);
    }

    // remove_all also takes the child sets, which NewChildSet places inside this folder; failures
    // are ignored through the error_code.
    ~ProcessSetup() {
        if (!folder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    }
};

ProcessSetup& Setup() {
    // The function-local static is built on the first call, which SetupDone forces during static
    // initialisation whatever the order of other globals.
    static ProcessSetup setup;
    return setup;
}

// Made at static initialisation, before any test can initialise PortAudio.
[[maybe_unused]] const bool SetupDone = (Setup(), true);

float SampleAt(const QByteArray& bytes, qsizetype index) {
    return qFromLittleEndian<float>(bytes.constData() + index * BytesPerSample);
}

bool IsSilentFrame(const std::vector<float>& stereo, size_t frame) {
    return stereo[StereoChannels * frame] == 0.0f && stereo[StereoChannels * frame + 1] == 0.0f;
}

} // namespace

DeviceSet::DeviceSet(const QString& folder) {
    // mFolder stays empty on every early return, and AlsaConfigPath and CaptureFile then give
    // empty strings.
    if (folder.contains(QLatin1Char('"')) || folder.contains(QLatin1Char('\\')))
        return; // cannot be quoted in an ALSA configuration
    QFile file(QDir(folder).filePath(ConfigFileName));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    const QByteArray text = ConfigText(folder);
    if (file.write(text) != text.size())
        return;
    // The folder is kept only once the whole configuration is on disk.
    mFolder = folder;
}

QString DeviceSet::AlsaConfigPath() const {
    return mFolder.isEmpty() ? QString() : QDir(mFolder).filePath(ConfigFileName);
}

QString DeviceSet::CaptureFile(const QString& device) const {
    return mFolder.isEmpty() ? QString() : QDir(mFolder).filePath(device + CaptureSuffix);
}

// A missing capture file gives an empty vector; trailing bytes short of a whole sample are
// dropped.
std::vector<float> DeviceSet::ReadCaptureStereo(const QString& device) const {
    std::vector<float> stereo;
    QFile file(CaptureFile(device));
    if (!file.open(QIODevice::ReadOnly))
        return stereo;
    const QByteArray bytes = file.readAll();
    const qsizetype samples = bytes.size() / BytesPerSample;
    stereo.reserve(static_cast<size_t>(samples));
    for (qsizetype i = 0; i < samples; ++i)
        stereo.push_back(SampleAt(bytes, i));
    return stereo;
}

QProcessEnvironment DeviceSet::Environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ALSA_CONFIG_PATH"), AlsaConfigPath());
    return env;
}

bool Available() {
    return Setup().set.IsValid();
}

QString MissingReason() {
    return Setup().missingReason;
}

const DeviceSet& Process() {
    return Setup().set;
}

QString AlsaConfigPath() {
    return Process().AlsaConfigPath();
}

QString CaptureFile(const QString& device) {
    return Process().CaptureFile(device);
}

std::vector<float> ReadCaptureStereo(const QString& device) {
    return Process().ReadCaptureStereo(device);
}

DeviceSet NewChildSet() {
    if (!Available())
        return {};
    // Placing child sets inside the process folder lets ~ProcessSetup remove them with it.
    std::string pattern = Setup().folder.string() + "/child.XXXXXX";
    if (!mkdtemp(pattern.data()))
        return {};
    return DeviceSet(QString::fromStdString(pattern));
}

::testing::AssertionResult PlayedExactly(const std::vector<float>& captureStereo,
                                         const std::vector<float>& sent) {
    if (captureStereo.size() % StereoChannels != 0)
        return ::testing::AssertionFailure()
               << "the capture holds " << captureStereo.size() << " samples, not whole frames";
    // The signal's own leading zeros cannot be seen in the capture, so they are counted to find
    // where the signal must have started.
    size_t firstSent = 0;
    while (firstSent < sent.size() && sent[firstSent] == 0.0f)
        ++firstSent;
    if (firstSent == sent.size())
        return ::testing::AssertionFailure() << "the signal sent is all silence";

    const size_t frames = captureStereo.size() / StereoChannels;
    size_t firstHeard = 0;
    while (firstHeard < frames && IsSilentFrame(captureStereo, firstHeard))
        ++firstHeard;
    if (firstHeard == frames)
        return ::testing::AssertionFailure()
               << "the capture (" << frames << " frames) holds only silence";
    // Silence is exactly zero, so a signal starting with zeros must still leave at least that many
    // silent frames before the first sound.
    if (firstHeard < firstSent)
        return ::testing::AssertionFailure()
               << "the first sound is at frame " << firstHeard << ", before the signal can start";

    // Example: sent starts with 2 zeros and the first non-silent frame is 10, so sent[0] lines up
    // with frame 8; start never exceeds firstHeard, so frames - start below cannot wrap.
    const size_t start = firstHeard - firstSent;
    if (frames - start < sent.size())
        return ::testing::AssertionFailure()
               << "the capture ends " << sent.size() - (frames - start)
               << " frames before the end of the signal (it starts at frame " << start << ")";
    // Each mono sample must appear unchanged on both channels, with exact float equality and no
    // tolerance.
    for (size_t i = 0; i < sent.size(); ++i) {
        const float left = captureStereo[StereoChannels * (start + i)];
        const float right = captureStereo[StereoChannels * (start + i) + 1];
        if (left != sent[i] || right != sent[i])
            return ::testing::AssertionFailure()
                   << "sample " << i << " of the signal (capture frame " << start + i << "): sent "
                   << sent[i] << ", played left " << left << " right " << right;
    }
    // Silence before start is already known from the search for firstHeard; only the frames after
    // the signal remain to check.
    for (size_t frame = start + sent.size(); frame < frames; ++frame) {
        if (!IsSilentFrame(captureStereo, frame))
            return ::testing::AssertionFailure()
                   << "sound after the end of the signal at capture frame " << frame << " ("
                   << frame - start - sent.size() << " frames after it)";
    }
    return ::testing::AssertionSuccess() << "the signal starts at capture frame " << start;
}

::testing::AssertionResult PlayedDespiteDropouts(const std::function<Attempt()>& attempt) {
    // Sums the dropouts of every failed attempt, for the final message.
    int64_t earlier = 0;
    for (int round = 1;; ++round) {
        Attempt a = attempt();
        if (a.dropouts > 0)
            std::cout << "device dropouts: " << a.dropouts << " (attempt " << round << ")"
                      << std::endl;
        if (a.played)
            return a.played;
        // A failure with no dropout cannot be blamed on the device, so it ends the retries at
        // once.
        if (a.dropouts == 0)
            return a.played << " (attempt " << round << ", no device dropout during it)";
        earlier += a.dropouts;
        // After MaxAttempts rounds the last failure is returned even though dropouts came with it.
        if (round == MaxAttempts)
            return a.played << " (attempt " << round << " of " << MaxAttempts << "; "
                            << earlier << " device dropouts in all)";
        std::cout << "the comparison failed with the device dropping out; trying again: "
                  << a.played.message() << std::endl;
    }
}

} // namespace SoundDevice
