#include "MP3Decoder.h"
#include "UnsupportedOperation.h"

#include "support/Mpg123Stub.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <vector>

namespace {

const QString LoadFailedMessage =
    QStringLiteral("libmpg123 could not be loaded (lib/libmpg123.so.0 in the folder above the "
                   "program's, or the system's libmpg123.so.0)");
constexpr qsizetype SocketChunk = 4096;
constexpr int64_t FixtureSeconds = 2;
// Encoder delay and padding that gapless decoding may leave, at 44100 Hz.
constexpr int64_t CodecSlack = 3000;
constexpr int MPG123Err = -1;
constexpr int MPG123NeedMore = -10;
constexpr int MPG123NewFormat = -11;
constexpr int MPG123Done = -12;
const QByteArray UnconditionalLibraryLine = "Truncating stereo boundary to sideband limit.\n";

QByteArray Fixture(const QString& name) {
    QFile file(QStringLiteral(RZ_TEST_DATA_DIR "/") + name);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
    return file.readAll();
}

// Deterministic junk (splitmix64).
QByteArray Junk(qsizetype size, uint64_t seed) {
    QByteArray out(size, Qt::Uninitialized);
    for (char& c : out) {
        uint64_t z = (seed += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        c = static_cast<char>(z ^ (z >> 31));
    }
    return out;
}

// Decodes as the engine does: a Feed of each socket-sized chunk, a Read after each.
QByteArray DecodeChunked(MP3Decoder& decoder, const QByteArray& mp3,
                         qsizetype chunk = SocketChunk) {
    QByteArray out;
    for (qsizetype at = 0; at < mp3.size(); at += chunk) {
        decoder.Feed(mp3.mid(at, chunk));
        if (const MaybeBlock block = decoder.Read())
            out += *block;
    }
    return out;
}

std::vector<float> Samples(const QByteArray& block) {
    std::vector<float> out(static_cast<size_t>(block.size() / 4));
    if (!out.empty()) // an empty block may have no data pointer at all
        std::memcpy(out.data(), block.constData(), out.size() * sizeof(float));
    return out;
}

float Peak(const std::vector<float>& samples, size_t from, size_t to) {
    float peak = 0;
    for (size_t i = from; i < std::min(to, samples.size()); ++i)
        peak = std::max(peak, std::fabs(samples[i]));
    return peak;
}

// What the process writes to its standard error between construction and Take().
class StderrCapture {
public:
    StderrCapture() : mFile(std::tmpfile()) {
        std::fflush(stderr);
        mSaved = dup(STDERR_FILENO);
        dup2(fileno(mFile), STDERR_FILENO);
    }
    QByteArray Take() {
        std::fflush(stderr);
        dup2(mSaved, STDERR_FILENO);
        close(mSaved);
        QFile file;
        std::rewind(mFile);
        EXPECT_TRUE(file.open(mFile, QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        file.close();
        std::fclose(mFile);
        return text;
    }

private:
    std::FILE* mFile;
    int mSaved = -1;
};

class LibrarySeam : public ::testing::Test {
protected:
    void TearDown() override { MP3Decoder::SetLibraryCandidatesForTesting({}); }
};

// ---- The real library on real MP3s ------------------------------------------

struct FixtureCase {
    const char* file;
    float peak; // half scale for mono; a quarter for stereo with one channel silent
};

void PrintTo(const FixtureCase& c, std::ostream* os) {
    *os << c.file;
}

class MP3DecoderFixture : public ::testing::TestWithParam<FixtureCase> {};

// Every rate comes out at 44100 (so the length holds), stereo is mixed to mono,
// and one Read of the whole file (far more than one output buffer) equals the
// socket-sized decode byte for byte, so the pieces are joined in order.
TEST_P(MP3DecoderFixture, DecodesToMonoAtTheStreamRate) {
    const QByteArray mp3 = Fixture(QString::fromLatin1(GetParam().file));
    ASSERT_FALSE(mp3.isEmpty());

    MP3Decoder chunked(StreamRate);
    const QByteArray streamed = DecodeChunked(chunked, mp3);
    EXPECT_EQ(chunked.LastError, 0);
    ASSERT_EQ(streamed.size() % 4, 0);
    const std::vector<float> samples = Samples(streamed);
    EXPECT_NEAR(static_cast<double>(samples.size()), FixtureSeconds * StreamRate, CodecSlack);
    EXPECT_NEAR(Peak(samples, 0, samples.size()), GetParam().peak, 0.05);

    MP3Decoder whole(StreamRate);
    whole.Feed(mp3);
    const MaybeBlock once = whole.Read();
    ASSERT_TRUE(once.has_value());
    EXPECT_GT(once->size(), MP3Decoder::OutBufBytes);
    EXPECT_TRUE(*once == streamed);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MP3DecoderFixture,
                         ::testing::Values(FixtureCase{"stream_mono_22050_cbr.mp3", 0.5f},
                                           FixtureCase{"stream_mono_44100_vbr.mp3", 0.5f},
                                           FixtureCase{"stream_mono_48000_cbr.mp3", 0.5f},
                                           FixtureCase{"stream_stereo_22050_vbr.mp3", 0.25f},
                                           FixtureCase{"stream_stereo_44100_cbr.mp3", 0.25f},
                                           FixtureCase{"stream_stereo_48000_vbr.mp3", 0.25f}),
                         [](const auto& info) {
                             QString name = QString::fromLatin1(info.param.file);
                             name.chop(4);
                             return name.toStdString();
                         });

// Mono 22050 Hz, then stereo 48000 Hz in the same stream: both parts come
// out, both at 44100, the second mixed down.
TEST(MP3Decoder, StreamThatChangesRateAndChannelsPartWay) {
    MP3Decoder decoder(StreamRate);
    const std::vector<float> samples =
        Samples(DecodeChunked(decoder, Fixture("stream_changing.mp3")));
    EXPECT_EQ(decoder.LastError, 0);
    EXPECT_NEAR(static_cast<double>(samples.size()), 2 * FixtureSeconds * StreamRate,
                2 * CodecSlack);
    const size_t second = static_cast<size_t>(StreamRate);
    EXPECT_NEAR(Peak(samples, 0, second), 0.5, 0.05);
    EXPECT_NEAR(Peak(samples, samples.size() - second, samples.size()), 0.25, 0.05);
}

TEST(MP3Decoder, NothingToReadAndEmptyFeedsChangeNothing) {
    const QByteArray mp3 = Fixture("stream_stereo_44100_cbr.mp3");
    MP3Decoder reference(StreamRate);
    const QByteArray expected = DecodeChunked(reference, mp3);

    MP3Decoder decoder(StreamRate);
    EXPECT_FALSE(decoder.Read().has_value());
    decoder.Feed(QByteArray());
    decoder.Feed(QByteArray(""));
    EXPECT_FALSE(decoder.Read().has_value());
    EXPECT_EQ(decoder.LastError, 0);

    QByteArray out;
    for (qsizetype at = 0; at < mp3.size(); at += SocketChunk) {
        decoder.Feed(QByteArray());
        decoder.Feed(mp3.mid(at, SocketChunk));
        decoder.Feed(QByteArray(""));
        if (const MaybeBlock block = decoder.Read())
            out += *block;
    }
    EXPECT_TRUE(out == expected);
}

// Decoding in slices of any size gives what one Read gives, each slice in
// the decoder's own buffer (no allocation), no larger than asked; a slice
// short of what was asked means that what was fed is used up.
TEST(MP3Decoder, SlicesEqualOneRead) {
    const QByteArray mp3 = Fixture("stream_stereo_48000_vbr.mp3");
    MP3Decoder whole(StreamRate);
    whole.Feed(mp3);
    const MaybeBlock expected = whole.Read();
    ASSERT_TRUE(expected.has_value());

    const qsizetype slices[] = {1, 1000, 4410, MP3Decoder::OutBufBytes / 4, 1 << 20};
    for (const qsizetype slice : slices) {
        SCOPED_TRACE(slice);
        MP3Decoder decoder(StreamRate);
        const qsizetype most = std::min(slice, MP3Decoder::OutBufBytes / 4);
        QByteArray out;
        const char* buffer = nullptr;
        for (qsizetype at = 0; at < mp3.size(); at += SocketChunk) {
            decoder.Feed(mp3.mid(at, SocketChunk));
            for (;;) {
                const SampleBlock block = decoder.ReadSome(slice);
                ASSERT_LE(block.size(), most * 4);
                if (!block.isEmpty()) {
                    if (!buffer)
                        buffer = block.constData();
                    EXPECT_EQ(block.constData(), buffer);
                    out += block;
                }
                if (block.size() < most * 4)
                    break;
            }
        }
        EXPECT_EQ(decoder.LastError, 0);
        EXPECT_TRUE(out == *expected);
    }
}

// Whatever arrives, the result is decoded audio or LastError: no crash, no
// hang, output in proportion to the input, junk skipped rather than kept, and
// not a word from the library beyond the one line it prints whatever its
// flags (when junk happens to look like a Layer II header).
TEST(MP3Decoder, BadInput) {
    const QByteArray good = Fixture("stream_stereo_44100_cbr.mp3");
    const QByteArray junk = Junk(200000, 7);
    const double full = FixtureSeconds * StreamRate;
    struct Case {
        const char* name;
        QByteArray input;
        qsizetype chunk;
        std::function<void(const std::vector<float>&, int64_t lastError)> check;
    };
    const Case cases[] = {
        {"junk alone", junk, SocketChunk,
         [](const auto& s, int64_t) { EXPECT_LT(s.size(), 200000u); }},
        {"truncated mid-frame", good.left(good.size() / 2 + 7), SocketChunk,
         [&](const auto& s, int64_t e) {
             EXPECT_EQ(e, 0);
             EXPECT_NEAR(static_cast<double>(s.size()), full / 2, CodecSlack);
         }},
        {"truncated, then a whole stream", good.left(good.size() / 2 + 7) + good, SocketChunk,
         [&](const auto& s, int64_t e) {
             EXPECT_EQ(e, 0);
             EXPECT_GT(static_cast<double>(s.size()), full);
         }},
        {"junk after a stream", good + junk, SocketChunk,
         [&](const auto& s, int64_t) {
             EXPECT_GE(static_cast<double>(s.size()), full - CodecSlack);
         }},
        // The library must not keep the junk it could not sync on: a stream
        // after it comes out in time, not behind an ever longer backlog.
        {"junk between two streams", good + junk + good, SocketChunk,
         [&](const auto& s, int64_t) {
             EXPECT_GE(static_cast<double>(s.size()), 2 * full - 2 * CodecSlack);
         }},
        {"one byte at a time", good, 1,
         [&](const auto& s, int64_t e) {
             EXPECT_EQ(e, 0);
             EXPECT_NEAR(static_cast<double>(s.size()), full, CodecSlack);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StderrCapture stderrCapture;
        MP3Decoder decoder(StreamRate);
        const QByteArray out = DecodeChunked(decoder, c.input, c.chunk);
        EXPECT_EQ(stderrCapture.Take().replace(UnconditionalLibraryLine, ""), QByteArray());
        ASSERT_EQ(out.size() % 4, 0);
        EXPECT_LT(out.size(), 64 * (c.input.size() + 4096));
        c.check(Samples(out), decoder.LastError);
    }
}

// ---- Finding the library ------------------------------------------------------

TEST_F(LibrarySeam, SystemLibraryIsFound) {
    EXPECT_TRUE(MP3Decoder::IsAvailable());
}

TEST_F(LibrarySeam, MissingLibrary) {
    MP3Decoder::SetLibraryCandidatesForTesting(
        {QStringLiteral(RZ_TEST_DATA_DIR "/none/libmpg123.so.0")});
    EXPECT_FALSE(MP3Decoder::IsAvailable());
    try {
        MP3Decoder decoder(StreamRate);
        FAIL() << "constructed without a library";
    } catch (const UnsupportedOperation& error) {
        EXPECT_EQ(error.Message(), LoadFailedMessage);
        EXPECT_EQ(error.ErrorNumber(), 0);
    }
}

// ---- Stand-ins for the library --------------------------------------------

class StubLibrary : public LibrarySeam {
protected:
    void Use(const char* path) {
        mStub.emplace(path);
        ASSERT_TRUE(mStub->IsOpen()) << dlerror();
    }
    template <typename T> T& Var(const char* name) { return mStub->Var<T>(name); }
    void Script(const std::vector<std::pair<int, size_t>>& steps) { mStub->Script(steps); }
    void TearDown() override {
        mStub.reset();
        LibrarySeam::TearDown();
    }
    std::optional<Mpg123Stub> mStub;
};

// Exports mpg123_new (so it counts as available) but nothing else: refused
// with the load message before any function of it has run.
TEST_F(StubLibrary, LibraryWithoutTheOtherFunctions) {
    Use(RZ_STUB_NEW_ONLY);
    EXPECT_TRUE(MP3Decoder::IsAvailable());
    try {
        MP3Decoder decoder(StreamRate);
        FAIL() << "constructed on an incomplete library";
    } catch (const UnsupportedOperation& error) {
        EXPECT_EQ(error.Message(), LoadFailedMessage);
    }
    EXPECT_EQ(Var<int>("stub_live_handles"), 0);
}

TEST_F(StubLibrary, SetUpFailuresAndRepeatedDecoders) {
    Use(RZ_STUB_SCRIPTED);
    Var<int>("stub_new_error") = 42;
    try {
        MP3Decoder decoder(StreamRate);
        FAIL() << "mpg123_new failure ignored";
    } catch (const UnsupportedOperation& error) {
        EXPECT_EQ(error.Message(), QStringLiteral("mpg123_new failed (42)"));
    }
    Var<int>("stub_new_error") = 0;

    Var<int>("stub_open_feed_result") = MPG123Err;
    try {
        MP3Decoder decoder(StreamRate);
        FAIL() << "mpg123_open_feed failure ignored";
    } catch (const UnsupportedOperation& error) {
        EXPECT_EQ(error.Message(), QStringLiteral("mpg123_open_feed failed"));
    }
    EXPECT_EQ(Var<int>("stub_live_handles"), 0) << "handle of the failed decoder not deleted";
    Var<int>("stub_open_feed_result") = 0;

    {
        MP3Decoder a(StreamRate), b(StreamRate), c(StreamRate);
        EXPECT_EQ(Var<int>("stub_live_handles"), 3);
    }
    EXPECT_EQ(Var<int>("stub_live_handles"), 0);
    EXPECT_EQ(Var<int>("stub_init_calls"), 1);
}

// Read's handling of every kind of result code, on exact sequences.
TEST_F(StubLibrary, ReadResultCodes) {
    Use(RZ_STUB_SCRIPTED);
    constexpr size_t Full = MP3Decoder::OutBufBytes;
    struct Step {
        std::vector<std::pair<int, size_t>> script;
        std::vector<size_t> pieces; // bytes expected from each script step, in order
        bool none;
        int64_t lastError;
    };
    struct Case {
        const char* name;
        std::vector<Step> reads; // one Read each, on the same decoder
    };
    const Case cases[] = {
        {"full buffers joined in order",
         {{{{0, Full}, {0, Full}, {MPG123NeedMore, 100}}, {Full, Full, 100}, false, 0}}},
        {"new format and done",
         {{{{MPG123NewFormat, 0}, {0, 10}, {MPG123Done, 0}, {0, 5}}, {0, 10, 0}, false, 0}}},
        {"nothing", {{{{MPG123NeedMore, 0}}, {}, true, 0}}},
        {"error keeps the pieces before it and its own, and stays after a good Read",
         {{{{0, 10}, {MPG123Err, 5}, {0, 7}}, {10, 5}, false, MPG123Err},
          {{{0, 7}, {MPG123NeedMore, 0}}, {7}, false, MPG123Err}}},
        {"error without output", {{{{MPG123Err, 0}}, {}, true, MPG123Err}}},
        {"unknown code is fatal", {{{{0, 3}, {42, 0}}, {3}, false, 42}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MP3Decoder decoder(StreamRate);
        for (const Step& step : c.reads) {
            Script(step.script);
            const MaybeBlock block = decoder.Read();
            EXPECT_EQ(decoder.LastError, step.lastError);
            ASSERT_EQ(block.has_value(), !step.none);
            if (!block)
                continue;
            QByteArray expected;
            for (size_t i = 0; i < step.pieces.size(); ++i)
                expected +=
                    QByteArray(static_cast<qsizetype>(step.pieces[i]), static_cast<char>(i + 1));
            EXPECT_TRUE(*block == expected);
        }
    }
}

} // namespace
