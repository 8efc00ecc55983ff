#include "PortAudioHost.h"
#include "PortAudioStream.h"
#include "support/SoundDevice.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QtEndian>

#include <chrono>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

// PortAudio itself, on the test sound device (scripts/sound-device.sh): every
// test here fails when the device is missing.

namespace {

constexpr double Rate = 44100.0;
constexpr int Stereo = 2;
constexpr unsigned long Float32 = 1; // PortAudio's numbering
constexpr int InvalidDevice = -9996; // paInvalidDevice
constexpr int Block = PortAudioStreamBuffered::SlotFrames;
constexpr auto Patience = std::chrono::seconds(30);

bool WaitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + Patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Distinct, non-zero samples that float32 holds exactly: sample n of the
// signal is +-(n + 1) / 2^18 (below 1.0 in magnitude for 2^18 samples).
std::vector<float> Signal(int first, int count) {
    std::vector<float> samples;
    for (int n = first; n < first + count; ++n)
        samples.push_back((n % 2 == 0 ? 1.0f : -1.0f) * static_cast<float>(n + 1) / 262144.0f);
    return samples;
}

QByteArray Bytes(const float* samples, int count) {
    QByteArray bytes(count * static_cast<int>(sizeof(float)), Qt::Uninitialized);
    for (int i = 0; i < count; ++i)
        qToLittleEndian(samples[i], bytes.data() + i * sizeof(float));
    return bytes;
}

// Queues the signal block by block, the same block on both channels, as fast
// as the queue takes it, and waits until it has all been played.
::testing::AssertionResult Play(PortAudioStreamBuffered& stream, const std::vector<float>& signal,
                                int capacity) {
    for (size_t at = 0; at < signal.size(); at += Block) {
        const int n = static_cast<int>(std::min<size_t>(Block, signal.size() - at));
        const QByteArray block = Bytes(signal.data() + at, n);
        if (!WaitFor([&] { return stream.FreeSpace() > 0; }))
            return ::testing::AssertionFailure() << "the queue never took block at " << at;
        if (!stream.AddFloatAudioStereo(block, block, 0, 0, false))
            return ::testing::AssertionFailure() << "block at " << at << " refused";
        if (stream.IsStreamActive() != 1 && stream.Start() != 0)
            return ::testing::AssertionFailure() << "the stream did not start";
    }
    if (!WaitFor([&] { return stream.FreeSpace() == capacity; }))
        return ::testing::AssertionFailure() << "the queue was never played empty";
    return ::testing::AssertionSuccess();
}

int DeviceIndex(PortAudioHost& host, const QString& name) {
    for (int i = 0; i < host.CountDevices(); ++i) {
        const auto info = host.DeviceInfo(i);
        if (info && info->Name == name)
            return i;
    }
    return -1;
}

std::vector<float> Slice(const std::vector<float>& stereo, size_t fromFrame, size_t toFrame) {
    return {stereo.begin() + static_cast<std::ptrdiff_t>(Stereo * fromFrame),
            stereo.begin() + static_cast<std::ptrdiff_t>(Stereo * toFrame)};
}

class PortAudioDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SoundDevice::Available()) << SoundDevice::MissingReason().toStdString();
    }
};

} // namespace

TEST_F(PortAudioDeviceTest, ListsTheTestDevicesWithTwoOutputChannels) {
    PortAudioHost host;
    QStringList names;
    for (const QString& name :
         {SoundDevice::DefaultDevice, SoundDevice::DeviceA, SoundDevice::DeviceB}) {
        const int index = DeviceIndex(host, name);
        ASSERT_GE(index, 0) << name.toStdString() << " is not listed";
        const auto info = host.DeviceInfo(index);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->maxOutputChannels, Stereo);
        EXPECT_GT(info->DefaultHighOutputLatency, 0.0);
    }
    for (int index : {-1, host.CountDevices(), std::numeric_limits<int>::max()})
        EXPECT_FALSE(host.DeviceInfo(index)) << index;
}

// One reference per host and per open stream: PortAudio stays up while any
// of them lives, and an open stream outlives the hosts.
TEST_F(PortAudioDeviceTest, PortAudioLivesAsLongAsItsLastUser) {
    ASSERT_EQ(PortAudioLibrary::Users(), 0);
    auto first = std::make_unique<PortAudioHost>();
    auto second = std::make_unique<PortAudioHost>();
    EXPECT_EQ(PortAudioLibrary::Users(), 2);
    EXPECT_GE(DeviceIndex(*first, SoundDevice::DeviceA), 0);

    PortAudioStreamBuffered stream;
    ASSERT_EQ(stream.OpenDefaultStream(Stereo, Rate), 0);
    EXPECT_EQ(PortAudioLibrary::Users(), 3);
    first.reset();
    second.reset();
    EXPECT_EQ(PortAudioLibrary::Users(), 1);
    EXPECT_TRUE(stream.Info());
    EXPECT_EQ(stream.Close(), 0);
    EXPECT_EQ(PortAudioLibrary::Users(), 0);

    // JACK lists the clients of other test processes as devices too, so the
    // count may differ; the test devices must be there again.
    PortAudioHost again;
    EXPECT_GE(DeviceIndex(again, SoundDevice::DeviceA), 0)
        << "PortAudio initialises again after the last user";
}

// A failed open gives PortAudio's own number and text, and leaves a stream
// that refuses blocks and reports nothing.
TEST_F(PortAudioDeviceTest, OpeningWhatCannotBeOpenedGivesPortAudiosError) {
    PortAudioHost host;
    const int count = host.CountDevices();
    struct Case {
        const char* what;
        int device;
        int channels;
        unsigned long format;
        int error; // PortAudio's number
        const char* text;
    };
    const Case cases[] = {
        {"the index after the last device", count, Stereo, Float32, InvalidDevice,
         "Invalid device"},
        {"a far index", count + 1000, Stereo, Float32, InvalidDevice, "Invalid device"},
        {"a negative index", -2, Stereo, Float32, InvalidDevice, "Invalid device"},
        {"one channel", 0, 1, Float32, -9998, "Invalid number of channels"},
        {"16-bit samples", 0, Stereo, 8, -9994, "Sample format not supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PortAudioStreamBuffered stream;
        PortAudioStreamParameters parameters;
        parameters.Device = c.device;
        parameters.ChannelCount = c.channels;
        parameters.SampleFormat = c.format;
        const int error = stream.OpenStream(parameters, Rate, 0, 0);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(host.ErrorText(error), QString::fromUtf8(c.text));
        EXPECT_EQ(stream.FreeSpace(), 0);
        EXPECT_FALSE(stream.AddFloatAudioStereo(QByteArray(16, 0), QByteArray(16, 0), 0, 0, false));
        EXPECT_NE(stream.IsStreamActive(), 1);
        EXPECT_FALSE(stream.Info());
    }
    EXPECT_EQ(PortAudioLibrary::Users(), 1) << "failed opens keep no reference";
}

// The whole road on the default output: every sample sent reaches the device
// exactly, on both channels, in order. Between two stretches of signal the
// queue runs empty: the stream plays silence, keeps running, and the later
// blocks play again.
TEST_F(PortAudioDeviceTest, DefaultOutputPlaysExactlyWhatWasQueuedAndSurvivesAnEmptyQueue) {
    const std::vector<float> first = Signal(0, 3 * static_cast<int>(Rate)); // 3 s
    const std::vector<float> second = Signal(static_cast<int>(first.size()), 20 * Block + 7);
    EXPECT_TRUE(SoundDevice::PlayedDespiteDropouts([&] {
        SoundDevice::Attempt attempt{::testing::AssertionFailure(), 0};
        PortAudioStreamBuffered stream;
        stream.NoUnderflow = true;
        if (stream.OpenDefaultStream(Stereo, Rate) != 0) {
            attempt.played << "the default output did not open";
            return attempt;
        }
        const int capacity = stream.FreeSpace();
        EXPECT_GE(capacity, 8);
        const auto info = stream.Info();
        EXPECT_TRUE(info && info->OutputLatency > 0.0 && info->SampleRate == Rate);

        const ::testing::AssertionResult firstPlayed = Play(stream, first, capacity);
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // silence from an empty queue
        EXPECT_EQ(stream.IsStreamActive(), 1);
        const ::testing::AssertionResult secondPlayed = Play(stream, second, capacity);
        EXPECT_EQ(stream.QueueRunsEmpty(), 2) << "once after each stretch";
        attempt.dropouts = stream.Underflows();
        EXPECT_EQ(stream.Stop(), 0);
        EXPECT_EQ(stream.IsStreamActive(), 0);
        EXPECT_EQ(stream.Close(), 0);
        if (!firstPlayed || !secondPlayed) {
            attempt.played = !firstPlayed ? firstPlayed : secondPlayed;
            return attempt;
        }

        const std::vector<float> played = SoundDevice::ReadCaptureStereo();
        size_t secondAt = 0;
        while (secondAt < played.size() / Stereo && played[Stereo * secondAt] != second.front())
            ++secondAt;
        if (secondAt == played.size() / Stereo) {
            attempt.played << "the second stretch was never played";
            return attempt;
        }
        // The second stretch starts after silence, so the first one ends before it.
        attempt.played = SoundDevice::PlayedExactly(Slice(played, 0, secondAt), first);
        if (!attempt.played)
            return attempt;
        size_t firstEnd = 0;
        while (firstEnd < secondAt && played[Stereo * firstEnd] != first.back())
            ++firstEnd;
        attempt.played = SoundDevice::PlayedExactly(
            Slice(played, firstEnd + 1, played.size() / Stereo), second);
        return attempt;
    }));
}

// A chosen device by its index, opened as the engine opens it; only that
// device's capture file receives the sound.
TEST_F(PortAudioDeviceTest, ChosenDevicePlaysOnlyThere) {
    const std::vector<float> signal = Signal(0, 10 * Block);
    EXPECT_TRUE(SoundDevice::PlayedDespiteDropouts([&] {
        SoundDevice::Attempt attempt{::testing::AssertionFailure(), 0};
        for (const QString& other : {SoundDevice::DefaultDevice, SoundDevice::DeviceB})
            QFile::remove(SoundDevice::CaptureFile(other));
        PortAudioHost host;
        const int index = DeviceIndex(host, SoundDevice::DeviceA);
        if (index < 0) {
            attempt.played << "testA is not listed";
            return attempt;
        }
        PortAudioStreamParameters parameters;
        parameters.Device = index;
        parameters.ChannelCount = Stereo;
        parameters.SampleFormat = Float32;
        parameters.SuggestedLatency = host.DeviceInfo(index)->DefaultHighOutputLatency;

        PortAudioStreamBuffered stream;
        stream.NoUnderflow = true;
        if (stream.OpenStream(parameters, Rate, 0, 0) != 0) {
            attempt.played << "testA did not open";
            return attempt;
        }
        attempt.played = Play(stream, signal, stream.FreeSpace());
        attempt.dropouts = stream.Underflows();
        stream.Stop();
        stream.Close();
        if (!attempt.played)
            return attempt;

        EXPECT_TRUE(SoundDevice::ReadCaptureStereo(SoundDevice::DefaultDevice).empty());
        EXPECT_TRUE(SoundDevice::ReadCaptureStereo(SoundDevice::DeviceB).empty());
        attempt.played = SoundDevice::PlayedExactly(
            SoundDevice::ReadCaptureStereo(SoundDevice::DeviceA), signal);
        return attempt;
    }));
}

// Without NoUnderflow the stream ends by itself when its queue runs empty,
// and starts again on request.
TEST_F(PortAudioDeviceTest, WithoutNoUnderflowTheStreamEndsWhenTheQueueRunsEmpty) {
    PortAudioStreamBuffered stream;
    ASSERT_EQ(stream.OpenDefaultStream(Stereo, Rate), 0);
    const std::vector<float> signal = Signal(0, Block);
    const QByteArray block = Bytes(signal.data(), Block);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(stream.AddFloatAudioStereo(block, block, 0, 0, false));
        ASSERT_EQ(stream.Start(), 0);
        EXPECT_TRUE(WaitFor([&] { return stream.IsStreamActive() == 0; }));
        EXPECT_EQ(stream.FreeSpace(), PortAudioStreamBuffered::QueueSlots);
    }
    stream.Close();
}
