#pragma once

#include <QProcessEnvironment>
#include <QString>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

// The test sound device: a JACK server with its dummy driver (started by
// scripts/sound-device.sh) and, over it, ALSA devices "default", "testA" and
// "testB" that write everything played on them to a capture file.
//
// A type-file device truncates its capture file whenever a stream is opened on
// it, and ctest runs test processes side by side. So every test process gets
// its own ALSA configuration and capture files: a static initialiser writes
// them into a private folder and points ALSA_CONFIG_PATH at them before
// anything initialises PortAudio, and removes the folder at exit. Without the
// server's environment (JACK_DEFAULT_SERVER) it does nothing, so a test binary
// still lists its tests; a test that needs the device then fails:
//
//     ASSERT_TRUE(SoundDevice::Available()) << SoundDevice::MissingReason();
namespace SoundDevice {

// The three device names of every set.
inline const QString DefaultDevice = QStringLiteral("default");
inline const QString DeviceA = QStringLiteral("testA");
inline const QString DeviceB = QStringLiteral("testB");

// One ALSA configuration with its own capture files, all in one folder.
class DeviceSet {
public:
    DeviceSet() = default;
    // Writes <folder>/asound.conf; the folder must exist.
    explicit DeviceSet(const QString& folder);

    bool IsValid() const { return !mFolder.isEmpty(); }
    QString Folder() const { return mFolder; }
    QString AlsaConfigPath() const;
    // device: "default", "testA" or "testB".
    QString CaptureFile(const QString& device) const;
    // Interleaved float32 stereo frames (left, right, left, ...) played on the
    // device since its last stream was opened; complete once that stream is
    // closed. Empty when nothing was played.
    std::vector<float> ReadCaptureStereo(const QString& device) const;
    // The environment of a child process that must play on this set: the
    // current environment with ALSA_CONFIG_PATH pointing at this set.
    QProcessEnvironment Environment() const;

private:
    QString mFolder;
};

// The server's environment is present and this process's set is written.
bool Available();
// Why Available() is false, for the failure message.
QString MissingReason();

// This process's own set (the one ALSA_CONFIG_PATH names).
const DeviceSet& Process();
QString AlsaConfigPath();
QString CaptureFile(const QString& device = DefaultDevice);
std::vector<float> ReadCaptureStereo(const QString& device = DefaultDevice);

// A further, independent set for a child process, in a new sub-folder of this
// process's folder (removed with it). Invalid when !Available().
DeviceSet NewChildSet();

// Checks a capture against what was sent: the mono samples `sent`, exactly
// and in order, on both channels, with only silence (zero frames) before and
// after them. The first sample of `sent` should not be 0, or leading silence
// in `sent` cannot be told from the device's own.
::testing::AssertionResult PlayedExactly(const std::vector<float>& captureStereo,
                                         const std::vector<float>& sent);

// A dropout of the test device: the JACK server runs without real-time
// scheduling, and on a busy machine the device now and then finds its buffer
// empty while the stream's queue still holds audio, and plays silence that
// the program never sent. The output layer counts these underflows
// (PortAudioStreamBuffered::Underflows). A comparison of what was played is
// tried again only when the device dropped out during it, at most
// MaxAttempts times in all; one that fails without a dropout fails at once.
struct Attempt {
    ::testing::AssertionResult played;
    int64_t dropouts = 0; // device underflows while it played
};
inline constexpr int MaxAttempts = 3;
// Runs `attempt` until it plays right, it fails without a dropout, or
// MaxAttempts have failed. Each attempt with dropouts is reported on the
// test's output as "device dropouts: <n>".
::testing::AssertionResult PlayedDespiteDropouts(const std::function<Attempt()>& attempt);

} // namespace SoundDevice
