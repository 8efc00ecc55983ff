// The Station ID loader: container walks, sample codings, resampling, the file
// entry point, MP3 through the decoder, and a peer check against sox.

#include "IDLoader.h"
#include "MP3Decoder.h"
#include "support/LoadMemory.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace {

// ---- little builders for container bytes ----------------------------------

QByteArray LE16(uint16_t v) {
    // Fixed-width integers in the byte order the container asks for, whatever the host's order.
    // LE16(0x8000) is the bytes 00 80.
    QByteArray b(2, '\0');
    qToLittleEndian(v, b.data());
    return b;
}
QByteArray LE32(uint32_t v) {
    QByteArray b(4, '\0');
    qToLittleEndian(v, b.data());
    return b;
}
// Big-endian, as AIFF stores every field: BE16(0x8000) is 80 00.
QByteArray BE16(uint16_t v) {
    QByteArray b(2, '\0');
    qToBigEndian(v, b.data());
    return b;
}
QByteArray BE32(uint32_t v) {
    QByteArray b(4, '\0');
    qToBigEndian(v, b.data());
    return b;
}
// Each value keeps only its low byte, so 255 and -1 give the same byte.
QByteArray Bytes(std::initializer_list<int> values) {
    QByteArray b;
    for (int v : values)
        b.append(char(uint8_t(v)));
    return b;
}
// IEEE float bit patterns written in little-endian order, independent of the host.
QByteArray FloatsLE(std::initializer_list<float> values) {
    QByteArray b;
    for (float v : values) {
        char bytes[4];
        qToLittleEndian(v, bytes);
        b.append(bytes, 4);
    }
    return b;
}
QByteArray FloatsBE(std::initializer_list<float> values) {
    QByteArray b;
    for (float v : values) {
        char bytes[4];
        qToBigEndian(v, bytes);
        b.append(bytes, 4);
    }
    return b;
}

enum class Order { Little, Big };

// A chunk whose size field says what the body holds (or `declared`), with
// the pad byte after an odd body.
QByteArray Chunk(Order order, const char* id, const QByteArray& body,
                 std::optional<uint32_t> declared = std::nullopt) {
    // With `declared`, the size field states that value while only `body` follows, so a chunk can
    // claim 1000 bytes and hold 6, or claim 0xFFFFFFFF.
    const uint32_t size = declared.value_or(uint32_t(body.size()));
    QByteArray c(id, 4);
    c += order == Order::Little ? LE32(size) : BE32(size);
    c += body;
    // The pad byte is added only when the size is truthful. An odd chunk is then followed by one
    // byte its size does not count, which the loader must skip.
    if (!declared && body.size() % 2 == 1)
        c += '\0';
    return c;
}
// W builds a RIFF chunk (little-endian size) and A builds an AIFF chunk (big-endian size).
QByteArray W(const char* id, const QByteArray& body, std::optional<uint32_t> declared = {}) {
    return Chunk(Order::Little, id, body, declared);
}
QByteArray A(const char* id, const QByteArray& body, std::optional<uint32_t> declared = {}) {
    return Chunk(Order::Big, id, body, declared);
}

QByteArray Wav(const QByteArray& chunks, const char* form = "WAVE", const char* riff = "RIFF") {
    // The RIFF size counts the 4-byte form type plus the chunks. The `form` and `riff` arguments
    // let cases try other form types or letter cases.
    return QByteArray(riff, 4) + LE32(uint32_t(4 + chunks.size())) + QByteArray(form, 4) + chunks;
}
QByteArray FmtBody(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
    // align is the bytes per frame and the byte rate is rate * align. For 2 channels of 16 bits,
    // align is 4 and the byte rate is 176400 at 44100 Hz. With 12-bit mono the integer division
    // gives 1.
    const uint16_t align = uint16_t(channels * bits / 8);
    return LE16(tag) + LE16(channels) + LE32(rate) + LE32(rate * align) + LE16(align) + LE16(bits);
}
QByteArray Fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
    return W("fmt ", FmtBody(tag, channels, rate, bits));
}
// An extensible "fmt " of `size` bytes whose sub-format starts with `sub`.
QByteArray FmtExtensible(uint32_t size, uint16_t sub, uint16_t bits) {
    // 16 base bytes, then cbSize 22, valid bits, channel mask, the sub-format's first two bytes,
    // and 14 filler bytes for the rest of it: 40 bytes in all. Truncating to 18 ends it after
    // cbSize, 24 after the mask, and 25 one byte into the sub-format. The table expects all three
    // to be reported as format 65534.
    QByteArray body = FmtBody(0xFFFE, 1, 44100, bits) + LE16(22) + LE16(bits) + LE32(0x4) +
                      LE16(sub) + QByteArray(14, '\x11');
    body.truncate(size);
    return W("fmt ", body);
}

// 80-bit extended float as AIFF stores it.
QByteArray Ext80(double v) {
    // Zero has no normalised form, so it is all zero bytes.
    if (v == 0.0)
        return QByteArray(10, '\0');
    int e = 0;
    // For 44100, frexp gives frac of about 0.673 and e = 16. The exponent field is then 15 + 16383
    // = 0x400E, and the mantissa's top bytes are AC 44, matching the "44100" bytes checked in
    // Extended80.
    const double frac = std::frexp(std::fabs(v), &e); // v = frac * 2^e, frac in [0.5, 1)
    const auto mantissa = uint64_t(std::ldexp(frac, 64));
    // The bias is 16383 and e - 1 accounts for frac lying in [0.5, 1). A negative value also sets
    // the top bit, which lets the "-44100" case store a sign the loader must ignore.
    const uint16_t exponent = uint16_t((e - 1 + 16383) | (v < 0 ? 0x8000 : 0));
    QByteArray b = BE16(exponent);
    b += BE32(uint32_t(mantissa >> 32));
    b += BE32(uint32_t(mantissa));
    return b;
}
QByteArray Aiff(const QByteArray& chunks, const char* form = "AIFF") {
    // FORM's size counts the form type plus the chunks, as with RIFF.
    return QByteArray("FORM") + BE32(uint32_t(4 + chunks.size())) + QByteArray(form, 4) + chunks;
}
QByteArray Comm(int16_t channels, int16_t bits, const QByteArray& rate80,
                const char* compression = nullptr, const char* id = "COMM") {
    // Channels, a frame count, the sample width, and the 80-bit rate. The frame count is always 0
    // in every COMM built here. The 4-byte compression type follows only when one is given, as in
    // an AIFC file.
    QByteArray body = BE16(uint16_t(channels)) + BE32(0) + BE16(uint16_t(bits)) + rate80;
    if (compression)
        body += QByteArray(compression, 4);
    return A(id, body);
}
QByteArray Ssnd(const QByteArray& samples, uint32_t offset = 0, const char* id = "SSND") {
    // The offset and block-size fields come first, then `offset` filler bytes of 0x55 before the
    // samples. A correct reader must skip those filler bytes, so offset 4 still yields the same
    // samples.
    return A(id, BE32(offset) + BE32(0) + QByteArray(int(offset), '\x55') + samples);
}

// Reads the loader's output as little-endian float32. Trailing bytes that make no whole float are
// dropped.
std::vector<float> Floats(const SampleBlock& block) {
    std::vector<float> out(size_t(block.size() / 4));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = qFromLittleEndian<float>(block.constData() + i * 4);
    return out;
}

// An empty err means the case must load and give exactly `expected`. Otherwise it must fail with
// exactly that text.
struct Case {
    const char* name;
    QByteArray file;
    std::vector<float> expected; // when err is empty
    QString err;
};

// One outcome check for every table: the exact samples, or nil and the text.
void ExpectOutcome(const Case& c, const MaybeBlock& result, const QString& err) {
    SCOPED_TRACE(c.name);
    // On success the error must also be empty. The callers preset it to "stale" to prove the
    // loader clears it.
    if (c.err.isEmpty()) {
        ASSERT_TRUE(result.has_value()) << err.toStdString();
        EXPECT_TRUE(err.isEmpty());
        EXPECT_EQ(Floats(*result), c.expected);
    } else {
        EXPECT_FALSE(result.has_value());
        // Compared as std::string so a mismatch prints both texts readably.
        EXPECT_EQ(err.toStdString(), c.err.toStdString());
    }
}

const QString NoUsableWAV = "the WAV file has no usable audio";
const QString NoUsableAIFF = "the AIFF file has no usable audio";
// 16-bit PCM is divided by 32768, so 0x8000 maps to exactly -1 and 0x7FFF to this value, just
// under 1.
constexpr float Max16 = 32767.0f / 32768.0f;

// ---- WAV -------------------------------------------------------------------

TEST(IDLoaderWAV, ChunkWalkAndFields) {
    // The three samples decode to -1, Max16 and 0, as listed in pcmValues.
    const QByteArray pcm = LE16(0x8000) + LE16(0x7FFF) + LE16(0);
    const std::vector<float> pcmValues{-1.0f, Max16, 0.0f};
    const QByteArray fmt = Fmt(1, 1, 44100, 16);
    // Some cases in this table need working out. At 22050 Hz, the input {0, 0.5} doubles to {0,
    // 0.25, 0.5, 0.5}. For "stereo with a partial frame", three 16-bit samples make one frame, (-1
    // + Max16) / 2, and the third is dropped. A chunk size of 0xFFFFFFFF sends the walk past the
    // end, so no fmt is seen and it reports format 0. Two samples at 4294967295 Hz resample to
    // floor(2 * 44100 / 4294967295) = 0. 600 * 44100 + 1 bytes of 8-bit mono is one sample over
    // ten minutes.
    const Case cases[] = {
        {"header only", Wav({}), {}, "only PCM WAV files are supported (format 0)"},
        {"shorter than the header", QByteArray("RIFF\0\0\0\0WAV", 11), {}, "not a WAV file"},
        {"other form type", Wav(fmt + W("data", pcm), "AVI "), {}, "not a WAV file"},
        {"16-bit mono", Wav(fmt + W("data", pcm)), pcmValues, {}},
        {"ids in other letter cases",
         Wav(W("Fmt ", FmtBody(1, 1, 44100, 16)) + W("DATA", pcm), "wave"),
         pcmValues,
         {}},
        {"format 2",
         Wav(Fmt(2, 1, 44100, 16) + W("data", pcm)),
         {},
         "only PCM WAV files are supported (format 2)"},
        {"22050 Hz resampled",
         Wav(Fmt(1, 1, 22050, 16) + W("data", LE16(0) + LE16(0x4000))),
         {0.0f, 0.25f, 0.5f, 0.5f},
         {}},
        {"extensible 40, PCM", Wav(FmtExtensible(40, 1, 16) + W("data", pcm)), pcmValues, {}},
        {"extensible 40, float",
         Wav(FmtExtensible(40, 3, 32) + W("data", FloatsLE({1.5f, -0.25f}))),
         {1.5f, -0.25f},
         {}},
        {"extensible 18",
         Wav(FmtExtensible(18, 1, 16) + W("data", pcm)),
         {},
         "only PCM WAV files are supported (format 65534)"},
        {"extensible 24",
         Wav(FmtExtensible(24, 1, 16) + W("data", pcm)),
         {},
         "only PCM WAV files are supported (format 65534)"},
        {"extensible 25",
         Wav(FmtExtensible(25, 1, 16) + W("data", pcm)),
         {},
         "only PCM WAV files are supported (format 65534)"},
        {"last fmt counts", Wav(Fmt(1, 2, 44100, 16) + W("data", pcm) + fmt), pcmValues, {}},
        {"two data chunks", Wav(fmt + W("data", LE16(0x4000)) + W("data", pcm)), pcmValues, {}},
        {"data past the end of the file", Wav(fmt + W("data", pcm, 1000)), pcmValues, {}},
        {"data size near 2^32", Wav(fmt + W("data", pcm, 0xFFFFFFFFu)), pcmValues, {}},
        {"odd chunk and its pad byte",
         Wav(W("junk", Bytes({1, 2, 3})) + fmt + W("data", pcm)),
         pcmValues,
         {}},
        {"odd 8-bit data then a chunk",
         Wav(Fmt(1, 1, 44100, 8) + W("data", Bytes({0, 128, 255})) + W("LIST", Bytes({9, 9}))),
         {-1.0f, 0.0f, 0.9921875f},
         {}},
        {"chunk size near 2^32 ends the walk",
         Wav(W("junk", Bytes({1, 2}), 0xFFFFFFFFu) + fmt + W("data", pcm)),
         {},
         "only PCM WAV files are supported (format 0)"},
        {"no data chunk", Wav(fmt), {}, NoUsableWAV},
        {"empty data chunk", Wav(fmt + W("data", {})), {}, NoUsableWAV},
        {"no channels", Wav(Fmt(1, 0, 44100, 16) + W("data", pcm)), {}, NoUsableWAV},
        {"rate 0", Wav(Fmt(1, 1, 0, 16) + W("data", pcm)), {}, NoUsableWAV},
        {"fmt cut off by the end of the file",
         Wav(W("data", pcm) + W("fmt ", LE16(1) + LE16(1) + LE32(44100), 16)),
         {},
         NoUsableWAV},
        {"extensible cut off before its sub-format",
         Wav(W("data", pcm) + W("fmt ", FmtBody(0xFFFE, 1, 44100, 16) + LE16(22), 40)),
         {},
         NoUsableWAV},
        {"12-bit", Wav(Fmt(1, 1, 44100, 12) + W("data", pcm)), {}, "12-bit audio isn't supported"},
        {"stereo with a partial frame",
         Wav(Fmt(1, 2, 44100, 16) + W("data", pcm)),
         {(-1.0f + Max16) / 2},
         {}},
        // A sound of no samples would replace a good Station ID with nothing.
        {"data shorter than one frame",
         Wav(Fmt(1, 2, 44100, 16) + W("data", LE16(0x7FFF))),
         {},
         NoUsableWAV},
        {"a channel count larger than the data",
         Wav(Fmt(1, 65535, 44100, 16) + W("data", LE16(0x7FFF) + LE16(0))),
         {},
         NoUsableWAV},
        {"a rate so high nothing is left at 44100 Hz",
         Wav(Fmt(1, 1, 0xFFFFFFFFu, 16) + W("data", LE16(0x7FFF) + LE16(0))),
         {},
         NoUsableWAV},
        {"NaN, infinities and huge values in float data",
         Wav(Fmt(3, 1, 44100, 32) +
             W("data", FloatsLE({std::numeric_limits<float>::quiet_NaN(),
                                 std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(), 1e30f, 0.5f}))),
         {0.0f, 0.0f, 0.0f, 1e30f, 0.5f},
         {}},
        {"more than ten minutes at the stream rate",
         Wav(Fmt(1, 1, 44100, 8) + W("data", QByteArray(600 * 44100 + 1, '\x80'))),
         {},
         "the sound would last more than 10 minutes at its sample rate of 44100 Hz"},
    };
    for (const Case& c : cases) {
        // Preset so that ExpectOutcome can prove a successful load empties the error.
        QString err = "stale";
        // The target rate is 44100, so files at 44100 Hz pass through without resampling.
        const MaybeBlock result = IDLoader::LoadWAV(c.file, 44100, err);
        ExpectOutcome(c, result, err);
    }
}

// ---- AIFF and AIFC ---------------------------------------------------------

TEST(IDLoaderAIFF, ChunkWalkAndFields) {
    const QByteArray rate = Ext80(44100);
    // 0x0100 decodes to 256 / 32768.
    const QByteArray big = BE16(0x8000) + BE16(0x7FFF) + BE16(0x0100);
    // The sowt cases below read these same bytes little-endian. 80 00 becomes 0x0080 = 128, 7F FF
    // becomes 0xFF7F = -129, and 01 00 becomes 1.
    const std::vector<float> bigValues{-1.0f, Max16, 256.0f / 32768};
    // The same bytes read little-endian.
    const std::vector<float> swappedValues{128.0f / 32768, -129.0f / 32768, 1.0f / 32768};
    const QByteArray comm = Comm(1, 16, rate);
    // In this table, "sowt" is matched only in small letters, while "fl32" and "FL32" both select
    // float. A sowt file with 8-bit samples is read as unsigned, so 0, 128 and 255 give -1, 0 and
    // 0.9921875. Once set, sowt survives a later COMM saying NONE. In "offset of size - 8" the
    // SSND body is 14 bytes, and an offset of 6 leaves no samples after its 8-byte header. Three
    // samples at 0.001 Hz would become 3 * 44100 / 0.001 samples.
    const Case cases[] = {
        {"other form type", Aiff(comm + Ssnd(big), "AIFX"), {}, "not an AIFF file"},
        {"shorter than the header", QByteArray("FORM\0\0\0\0AIF", 11), {}, "not an AIFF file"},
        {"16-bit mono", Aiff(comm + Ssnd(big)), bigValues, {}},
        {"ids in other letter cases",
         Aiff(Comm(1, 16, rate, nullptr, "comm") + Ssnd(big, 0, "ssnd"), "aifc"),
         bigValues,
         {}},
        {"22050 Hz resampled",
         Aiff(Comm(1, 16, Ext80(22050)) + Ssnd(BE16(0) + BE16(0x4000))),
         {0.0f, 0.25f, 0.5f, 0.5f},
         {}},
        {"8-bit signed",
         Aiff(Comm(1, 8, rate) + Ssnd(Bytes({0x80, 0x00, 0x7F}))),
         {-1.0f, 0.0f, 0.9921875f},
         {}},
        {"sowt", Aiff(Comm(1, 16, rate, "sowt") + Ssnd(big), "AIFC"), swappedValues, {}},
        {"SOWT is not sowt", Aiff(Comm(1, 16, rate, "SOWT") + Ssnd(big), "AIFC"), bigValues, {}},
        {"NONE", Aiff(Comm(1, 16, rate, "NONE") + Ssnd(big), "AIFC"), bigValues, {}},
        {"fl32",
         Aiff(Comm(1, 32, rate, "fl32") + Ssnd(FloatsBE({1.5f, -0.5f})), "AIFC"),
         {1.5f, -0.5f},
         {}},
        {"FL32", Aiff(Comm(1, 32, rate, "FL32") + Ssnd(FloatsBE({1.5f})), "AIFC"), {1.5f}, {}},
        {"sowt 8-bit is unsigned",
         Aiff(Comm(1, 8, rate, "sowt") + Ssnd(Bytes({0, 128, 255})), "AIFC"),
         {-1.0f, 0.0f, 0.9921875f},
         {}},
        {"compression type ignored in AIFF",
         Aiff(Comm(1, 16, rate, "sowt") + Ssnd(big)),
         bigValues,
         {}},
        {"compression type ignored in a short COMM",
         Aiff(Comm(1, 16, rate) + A("sowt", {}) + Ssnd(big), "AIFC"),
         bigValues,
         {}},
        {"setting stays set",
         Aiff(Comm(1, 16, rate, "sowt") + Comm(1, 16, rate, "NONE") + Ssnd(big), "AIFC"),
         swappedValues,
         {}},
        {"last COMM counts", Aiff(Comm(2, 16, rate) + Ssnd(big) + comm), bigValues, {}},
        {"odd chunk and its pad byte",
         Aiff(A("APPL", Bytes({1, 2, 3, 4, 5})) + comm + Ssnd(big)),
         bigValues,
         {}},
        {"SSND offset 4", Aiff(comm + Ssnd(big, 4)), bigValues, {}},
        {"SSND past the end of the file",
         Aiff(comm + A("SSND", BE32(0) + BE32(0) + big, 1000)),
         bigValues,
         {}},
        {"offset of size - 8", Aiff(comm + A("SSND", BE32(6) + BE32(0) + big)), {}, NoUsableAIFF},
        {"offset past the file",
         Aiff(comm + A("SSND", BE32(0xFFFFFFF0u) + BE32(0) + big)),
         {},
         NoUsableAIFF},
        {"SSND smaller than its header",
         Aiff(comm + A("SSND", BE32(0) + BE16(0)) + A("junk", big)),
         {},
         NoUsableAIFF},
        {"SSND cut off before its offset", Aiff(comm + A("SSND", BE16(0), 100)), {}, NoUsableAIFF},
        {"rate 0", Aiff(Comm(1, 16, QByteArray(10, '\0')) + Ssnd(big)), {}, NoUsableAIFF},
        {"rate stored as -44100", Aiff(Comm(1, 16, Ext80(-44100)) + Ssnd(big)), bigValues, {}},
        {"negative channel count", Aiff(Comm(-1, 16, rate) + Ssnd(big)), {}, NoUsableAIFF},
        {"no COMM", Aiff(Ssnd(big)), {}, NoUsableAIFF},
        {"COMM cut off by the end of the file",
         Aiff(Ssnd(big) + A("COMM", BE16(1) + BE32(0), 18)),
         {},
         NoUsableAIFF},
        {"negative width",
         Aiff(Comm(1, -16, rate) + Ssnd(big)),
         {},
         "-16-bit audio isn't supported"},
        {"a rate so small the sound would last for days",
         Aiff(Comm(1, 16, Ext80(0.001)) + Ssnd(big)),
         {},
         "the sound would last more than 10 minutes at its sample rate of 0.001 Hz"},
    };
    // Same "stale" preset and target rate as the WAV table.
    for (const Case& c : cases) {
        QString err = "stale";
        const MaybeBlock result = IDLoader::LoadAIFF(c.file, 44100, err);
        ExpectOutcome(c, result, err);
    }
}

TEST(IDLoaderAIFF, Extended80) {
    struct Ext {
        const char* name;
        QByteArray bytes;
        int64_t offset;
        double expected;
    };
    // More worked values. "at an offset": exponent 0x400B is 2^12, and mantissa 0xFA / 0x80 =
    // 1.953125, so 1.953125 * 4096 = 8000. "low mantissa half": exponent 0x403E is 2^63, and only
    // the lowest mantissa bit is set, so the value is 1. A 9-byte input or a negative offset
    // cannot hold 10 bytes and gives 0.
    const Ext cases[] = {
        {"44100", Bytes({0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}), 0, 44100.0},
        {"sign bit ignored", Bytes({0xC0, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}), 0, 44100.0},
        {"at an offset", Bytes({9, 9, 9, 0x40, 0x0B, 0xFA, 0, 0, 0, 0, 0, 0, 0}), 3, 8000.0},
        {"1.0", Bytes({0x3F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}), 0, 1.0},
        {"low mantissa half", Bytes({0x40, 0x3E, 0, 0, 0, 0, 0, 0, 0, 1}), 0, 1.0},
        {"all zero", QByteArray(10, '\0'), 0, 0.0},
        {"zero mantissa", Bytes({0x40, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0}), 0, 0.0},
        {"past the end", Bytes({0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0}), 0, 0.0},
        {"negative offset", Bytes({0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}), -1, 0.0},
    };
    for (const Ext& c : cases)
        EXPECT_EQ(IDLoader::Extended80(c.bytes, c.offset), c.expected) << c.name;
}

// ---- sample codings and resampling -----------------------------------------

TEST(IDLoaderConversion, SampleCodingsAtTheirExtremes) {
    // The fields mirror ToFloatMono's arguments, so each row is one direct call.
    struct Coding {
        const char* name;
        int64_t channels;
        int64_t bits;
        bool isFloat;
        bool littleEndian;
        QByteArray bytes;
        std::vector<float> expected;
        QString err;
    };
    // For 8 bits, littleEndian selects unsigned (value - 128) / 128, and big-endian selects
    // signed. Both map to -1, 0 and 127/128. The float flag is ignored at 16 bits. 24-bit samples
    // divide by 8388608. For "partial frame dropped", five bytes in stereo make the frames (255,
    // 255) and (0, 0), and the lone 7 is left out. Data shorter than one frame succeeds with no
    // samples and no error.
    const Coding cases[] = {
        {"8-bit unsigned", 1, 8, false, true, Bytes({0, 128, 255}), {-1.0f, 0.0f, 0.9921875f}, {}},
        {"8-bit signed", 1, 8, false, false, Bytes({0x80, 0, 0x7F}), {-1.0f, 0.0f, 0.9921875f}, {}},
        {"16-bit LE", 1, 16, false, true, Bytes({0, 0x80, 0xFF, 0x7F}), {-1.0f, Max16}, {}},
        {"16-bit BE", 1, 16, false, false, Bytes({0x80, 0, 0x7F, 0xFF}), {-1.0f, Max16}, {}},
        {"16-bit declared float", 1, 16, true, true, Bytes({0, 0x80}), {-1.0f}, {}},
        {"24-bit LE",
         1,
         24,
         false,
         true,
         Bytes({0, 0, 0x80, 0xFF, 0xFF, 0x7F, 1, 0, 0}),
         {-1.0f, float(8388607.0 / 8388608), float(1.0 / 8388608)},
         {}},
        {"24-bit BE",
         1,
         24,
         false,
         false,
         Bytes({0x80, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
         {-1.0f, float(8388607.0 / 8388608), float(-1.0 / 8388608)},
         {}},
        {"32-bit int LE",
         1,
         32,
         false,
         true,
         Bytes({0, 0, 0, 0x80, 0, 0, 0, 0x40}),
         {-1.0f, 0.5f},
         {}},
        {"32-bit int BE",
         1,
         32,
         false,
         false,
         Bytes({0x80, 0, 0, 0, 0xC0, 0, 0, 0}),
         {-1.0f, -0.5f},
         {}},
        {"32-bit float LE unclipped",
         1,
         32,
         true,
         true,
         FloatsLE({1.5f, -2.0f}),
         {1.5f, -2.0f},
         {}},
        {"32-bit float BE unclipped",
         1,
         32,
         true,
         false,
         FloatsBE({1.5f, -2.0f}),
         {1.5f, -2.0f},
         {}},
        {"stereo cancels", 2, 16, false, true, LE16(0x4000) + LE16(0xC000), {0.0f}, {}},
        {"three channels averaged",
         3,
         8,
         false,
         true,
         Bytes({0, 128, 255}),
         {float((-1.0 + 0.0 + 0.9921875) / 3)},
         {}},
        {"last frame to the very end, partial frame dropped",
         2,
         8,
         false,
         true,
         Bytes({255, 255, 0, 0, 7}),
         {0.9921875f, -1.0f},
         {}},
        {"shorter than one frame", 2, 16, false, true, Bytes({1, 2, 3}), {}, {}},
        {"0-bit", 1, 0, false, true, Bytes({1, 2}), {}, "0-bit audio isn't supported"},
        {"12-bit", 1, 12, false, true, Bytes({1, 2}), {}, "12-bit audio isn't supported"},
        {"64-bit", 1, 64, true, true, QByteArray(16, '\0'), {}, "64-bit audio isn't supported"},
    };
    for (const Coding& c : cases) {
        SCOPED_TRACE(c.name);
        // Samples start after three bytes of something else, and end before two.
        const QByteArray data = Bytes({7, 7, 7}) + c.bytes + Bytes({9, 9});
        QString err;
        const MaybeBlock result =
            IDLoader::ToFloatMono(data, 3, c.bytes.size(), c.channels, c.bits, c.isFloat,
                                  c.littleEndian, 44100, 44100, err);
        ExpectOutcome({c.name, {}, c.expected, c.err}, result, err);
    }
}

TEST(IDLoaderConversion, ResampleLengthsAndValues) {
    // Each value equals its index, so an output value shows the source position it came from.
    const auto ramp = [](int n) {
        QByteArray b;
        for (int i = 0; i < n; ++i)
            b += FloatsLE({float(i)});
        return b;
    };
    // Twice the rate: every other sample, floor(n / 2) of them.
    EXPECT_EQ(Floats(IDLoader::Resample(ramp(5), 88200, 44100)), (std::vector<float>{0, 2}));
    // Half the rate: midpoints, the last two equal to the last input sample.
    EXPECT_EQ(Floats(IDLoader::Resample(ramp(4), 22050, 44100)),
              (std::vector<float>{0, 0.5f, 1, 1.5f, 2, 2.5f, 3, 3}));
    // The output length is floor(n * target / source): 1000 * 44100 / 88200 = 500 samples, and
    // 1000 at 22050 Hz gives 2000, at 4 bytes each.
    EXPECT_EQ(IDLoader::Resample(ramp(1000), 88200, 44100).size(), 500 * 4);
    EXPECT_EQ(IDLoader::Resample(ramp(1000), 22050, 44100).size(), 2000 * 4);
    // An empty input gives an empty output, not a single repeated sample.
    EXPECT_TRUE(IDLoader::Resample(SampleBlock(), 22050, 44100).isEmpty());

    // Through ToFloatMono: within 0.5 Hz the samples pass untouched.
    const QByteArray second = QByteArray(44100, '\x80'); // 8-bit unsigned silence
    struct Rate {
        double rate;
        qsizetype samples;
    };
    // 44100.4 and 44099.6 lie within 0.5 Hz and give 44100 samples untouched. 44100.6 gives
    // floor(44100 * 44100 / 44100.6) = floor(44099.4) = 44099. 22050 gives 88200, and 48000 gives
    // floor(40516.875) = 40516.
    for (const Rate& r : {Rate{44100.4, 44100}, Rate{44099.6, 44100}, Rate{44100.6, 44099},
                          Rate{22050, 88200}, Rate{48000, 40516}}) {
        QString err;
        const MaybeBlock out =
            IDLoader::ToFloatMono(second, 0, second.size(), 1, 8, false, true, r.rate, 44100, err);
        ASSERT_TRUE(out.has_value()) << r.rate;
        EXPECT_EQ(out->size() / 4, r.samples) << r.rate;
    }
}

TEST(IDLoaderConversion, AbsurdOutputIsRefusedBeforeAllocating) {
    // Ten minutes is the most resampling may produce; one sample more is refused.
    const int64_t limit = IDLoader::MaxSoundSeconds * StreamRate;
    const QByteArray frames(4410, '\x80');
    struct Rate {
        double rate;
        bool loads;
    };
    // The rates make 4410 frames resample to exactly `limit` samples and to `limit + 1` samples.
    // At 1e-300 Hz, the count 4410 * 44100 / 1e-300 lies far outside what an int64 holds.
    for (const Rate& r : {Rate{4410.0 * 44100 / double(limit), true},
                          Rate{4410.0 * 44100 / double(limit + 1), false}, Rate{1e-300, false}}) {
        QString err;
        const MaybeBlock out =
            IDLoader::ToFloatMono(frames, 0, frames.size(), 1, 8, false, true, r.rate, 44100, err);
        EXPECT_EQ(out.has_value(), r.loads) << r.rate;
        if (r.loads)
            EXPECT_EQ(out->size() / 4, limit);
        else
            EXPECT_TRUE(err.startsWith("the sound would last more than 10 minutes")) << r.rate;
    }
    // Resample on its own gives nothing rather than gigabytes.
    EXPECT_TRUE(IDLoader::Resample(QByteArray(400, '\0'), 1e-9, 44100).isEmpty());
}

// Today's interpolation over one whole block, written out plainly: the loader
// converts a piece at a time and must give exactly this.
std::vector<float> OneBlockResample(const std::vector<float>& in, double srcRate, int64_t dstRate) {
    // Output sample i sits at x = i * src / dst, linearly between in[k] and in[k + 1], with the
    // last input repeated past the end. For n = 4 at 22050 Hz, m = 8 and the step is 0.5. At i =
    // 7, x = 3.5 and k = 3 with no k + 1, so the sample is in[3], which gives the trailing 3, 3
    // checked above.
    const auto n = int64_t(in.size());
    const auto m = int64_t(std::floor(double(n) * double(dstRate) / srcRate));
    const double step = srcRate / double(dstRate);
    // The clamp keeps a non-positive m from becoming a huge size_t.
    std::vector<float> out(size_t(std::max<int64_t>(m, 0)));
    for (int64_t i = 0; i < m; ++i) {
        const double x = double(i) * step;
        const int64_t k = std::min(int64_t(std::floor(x)), n - 1);
        const double a = in[size_t(k)];
        const double b = k + 1 < n ? in[size_t(k + 1)] : a;
        out[size_t(i)] = float(a + (b - a) * (x - double(k)));
    }
    return out;
}

// The first index where two sounds differ (in length too), or -1.
int64_t FirstDifference(const std::vector<float>& a, const std::vector<float>& b) {
    // The four-iterator mismatch stops at the shorter end. If one sound is a prefix of the other,
    // the result is the shorter length. -1 means equal length with no differing sample.
    const auto [at, _] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return at == a.end() && a.size() == b.size() ? -1 : at - a.begin();
}

TEST(IDLoaderConversion, PiecesGiveWhatOneBlockGives) {
    // Noise, so that every sample differs from its neighbours, over many of
    // the loader's pieces.
    QByteArray noise(300000, Qt::Uninitialized);
    // A linear congruential generator with a fixed seed, so every run sees the same noise. Each
    // byte takes the generator's top 8 bits.
    uint32_t seed = 12345;
    for (char& c : noise) {
        seed = seed * 1664525u + 1013904223u;
        c = char(seed >> 24);
    }
    struct Layout {
        int64_t channels;
        int64_t bits;
    };
    // Down, up, just past the tolerance, fractional, and a step longer than
    // a whole piece.
    const double rates[] = {8000,  11025.5, 22050,   44100.6,     48000,
                            96000, 192000,  1234567, 4294967295.0};
    // 300000 bytes is a whole number of frames for 1 x 8 and 2 x 16. For 3 x 24, 300000 / 9 leaves
    // a partial frame, which the size check below expects to be dropped: 33333 samples.
    for (const Layout& l : {Layout{1, 8}, Layout{2, 16}, Layout{3, 24}}) {
        QString err;
        // The mono reference, at the target rate so that nothing is resampled.
        const MaybeBlock atTarget = IDLoader::ToFloatMono(noise, 0, noise.size(), l.channels,
                                                          l.bits, false, true, 44100, 44100, err);
        ASSERT_TRUE(atTarget.has_value());
        const std::vector<float> mono = Floats(*atTarget);
        ASSERT_EQ(int64_t(mono.size()), noise.size() / (l.channels * l.bits / 8));
        for (double rate : rates) {
            SCOPED_TRACE(testing::Message()
                         << l.channels << " x " << l.bits << " bits at " << rate);
            // The reference comes from the whole mono signal at once. Both the file conversion and
            // Resample of the already-mixed block must match it sample for sample, with no
            // tolerance.
            const std::vector<float> expected = OneBlockResample(mono, rate, 44100);
            const MaybeBlock ours = IDLoader::ToFloatMono(noise, 0, noise.size(), l.channels,
                                                          l.bits, false, true, rate, 44100, err);
            ASSERT_TRUE(ours.has_value());
            EXPECT_EQ(FirstDifference(Floats(*ours), expected), -1);
            EXPECT_EQ(FirstDifference(Floats(IDLoader::Resample(*atTarget, rate, 44100)), expected),
                      -1);
        }
    }
}

// ---- the file entry point --------------------------------------------------

class IDLoaderFile : public ::testing::Test {
protected:
    // The write is checked with EXPECT because the function returns a value. The file closes when
    // the QFile goes out of scope, before the path is used.
    QString Write(const QString& name, const QByteArray& bytes) {
        const QString path = mDir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }
    // The folder and everything written into it are deleted when the fixture ends.
    QTemporaryDir mDir;
};

TEST_F(IDLoaderFile, PicksTheReaderByContentThenName) {
    // Two 16-bit samples decode to -1 and Max16, given in `values` for every loadable case.
    const QByteArray pcm = LE16(0x8000) + LE16(0x7FFF);
    const QByteArray wav = Wav(Fmt(1, 1, 44100, 16) + W("data", pcm));
    QByteArray lowerWav = wav;
    // The same file with its tag in small letters, which must still be taken for a WAV.
    lowerWav.replace(0, 4, "riff");
    const QByteArray aiff = Aiff(Comm(1, 16, Ext80(44100)) + Ssnd(BE16(0x8000) + BE16(0x7FFF)));
    QByteArray lowerAiff = aiff;
    lowerAiff.replace(0, 4, "form");
    const std::vector<float> values{-1.0f, Max16};

    struct FileCase {
        const char* name;
        QString path;
        std::vector<float> expected;
        QString err;
    };
    // Eleven bytes count as empty, while twelve are enough for the WAV reader to claim the file
    // and report format 0. The content decides before the name, so a WAV named .mp3 loads as a
    // WAV.
    const FileCase cases[] = {
        {"no file given", QString(), {}, "file not found"},
        {"missing file", mDir.filePath("gone.wav"), {}, "file not found"},
        {"11 bytes", Write("short.wav", wav.left(11)), {}, "the file is empty"},
        {"12 bytes",
         Write("header.wav", wav.left(12)),
         {},
         "only PCM WAV files are supported (format 0)"},
        {"WAV", Write("id.wav", wav), values, {}},
        {"riff in small letters", Write("lower.wav", lowerWav), values, {}},
        {"AIFF", Write("id.aiff", aiff), values, {}},
        {"form in small letters", Write("lower.aif", lowerAiff), values, {}},
        {"WAV named .mp3", Write("wav.mp3", wav), values, {}},
        {"neither", Write("notes.txt", "just some words"), {}, "not a WAV, AIFF or MP3 file"},
    };
    for (const FileCase& c : cases) {
        QString err = "stale";
        const MaybeBlock result = IDLoader::Load(c.path, 44100, err);
        ExpectOutcome({c.name, {}, c.expected, c.err}, result, err);
    }
}

TEST_F(IDLoaderFile, ReadErrorCarriesThePlatformMessage) {
    // A folder exists but cannot be read as a file.
    ASSERT_TRUE(QDir(mDir.path()).mkdir("Station ID.wav"));
    QString err;
    EXPECT_FALSE(IDLoader::Load(mDir.filePath("Station ID.wav"), 44100, err).has_value());
    EXPECT_TRUE(err.startsWith("can't read the file (")) << err.toStdString();
    EXPECT_TRUE(err.endsWith(")"));
    // Something must sit between the parentheses: the platform's own reason, whatever its wording.
    EXPECT_GT(err.size(), QString("can't read the file ()").size());
}

using LoadMemory::BytesReadByThread;
using LoadMemory::BytesReadSoFar;

// A file of `size` bytes that starts with `head`; the rest is a hole.
QString Sparse(const QString& path, const QByteArray& head, int64_t size) {
    // Writes only the head. The resize then extends the file to `size` without writing the rest,
    // so a 2 GB test file costs little disk.
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(head);
    EXPECT_TRUE(f.resize(size));
    return path;
}

// Loads r.path and checks the refusal, and that at most `mostRead` bytes
// were read on the way (reading /proc/self/io itself counts a hundred or so).
struct Refusal {
    const char* name;
    QString path;
    QString err;
    int64_t mostRead;
};
void ExpectRefused(const Refusal& r) {
    SCOPED_TRACE(r.name);
    // A negative figure means the process's I/O counters could not be read, and then the bound
    // below proves nothing.
    const int64_t before = BytesReadSoFar();
    ASSERT_GE(before, 0) << "no /proc/self/io";
    QString err;
    EXPECT_FALSE(IDLoader::Load(r.path, 44100, err).has_value());
    const int64_t read = BytesReadSoFar() - before;
    EXPECT_EQ(err.toStdString(), r.err.toStdString());
    // The bound shows the refusal came before the body was read, not after.
    EXPECT_LE(read, r.mostRead);
}

TEST_F(IDLoaderFile, OnlyARegularFileOfBoundedSizeIsRead) {
    // Neither may block the loader: nobody ever writes to the FIFO.
    const QString fifo = mDir.filePath("fifo.wav");
    // Opening a FIFO that nobody writes to can wait forever, so this case is refused by its type,
    // within a few KB of reads.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // A valid header claiming almost 2^32 data bytes in a 2 GiB file. It must be refused by its
    // size alone.
    const QString big =
        Sparse(mDir.filePath("big.wav"), Wav(Fmt(1, 2, 44100, 16) + W("data", {}, 0xFFFFFFF0u)),
               int64_t(2) * 1024 * 1024 * 1024);
    ASSERT_TRUE(QDir(mDir.path()).mkdir("folder.wav"));
    // /dev/zero never ends, so reading it until end of file would never finish.
    const Refusal cases[] = {
        {"a FIFO", fifo, "can't read the file (not a regular file)", 4096},
        {"a folder", mDir.filePath("folder.wav"), "can't read the file (not a regular file)", 4096},
        {"a 2 GB file", big, "the file is larger than 512 MB", 4096},
        {"a device", "/dev/zero", "can't read the file (not a regular file)", 4096},
    };
    for (const Refusal& r : cases)
        ExpectRefused(r);
}

// Memory figures are those of the process, which a sanitizer's own
// bookkeeping (shadow memory, a quarantine of freed blocks) would swamp.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool Sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif
#else
constexpr bool Sanitized = false;
#endif

// The longest sound the loader gives.
constexpr int64_t MaxSoundBytes = IDLoader::MaxSoundSeconds * StreamRate * 4;

// The stated bound: a load takes the finished sound and a few MB beyond it,
// whatever the file (the loader's own pieces take at most PieceMemoryBytes;
// the rest is the decoder library's state and the process's own pages).
constexpr int64_t BeyondTheSound = 4 * 1024 * 1024;

// How much a load of `path` raised the peak memory of a child doing only
// that; -1 when the load failed, which would make the figure meaningless.
int64_t LoadPeakGrowth(const QString& path) {
    // Runs in a child process. A failed load leaves with _exit(1), which skips the child's
    // destructors and exit handlers, so PeakGrowth reports -1 rather than a figure for nothing.
    return LoadMemory::PeakGrowth([&path] {
        QString err;
        if (!IDLoader::Load(path, StreamRate, err))
            ::_exit(1);
    });
}

TEST_F(IDLoaderFile, PeakMemoryIsTheSoundAndAFewPieces) {
    if (Sanitized)
        GTEST_SKIP() << "memory is not measurable under a sanitizer";
    // Each entry is written as a sparse WAV, so the test's own disk use stays small while the
    // loader sees the full data size.
    for (const LoadMemory::Wav& c : LoadMemory::WorstWavs) {
        SCOPED_TRACE(c.name);
        const QString path = mDir.filePath("worst.wav");
        ASSERT_TRUE(LoadMemory::WriteSparseWav(path, c));
        const int64_t growth = LoadPeakGrowth(path);
        ASSERT_GE(growth, 0) << "the load failed or could not be measured";
        // Each of these sounds is the longest there may be: the figure holds
        // it, and hardly anything else.
        EXPECT_GE(growth, MaxSoundBytes * 99 / 100);
        EXPECT_LE(growth, MaxSoundBytes + BeyondTheSound);
    }
}

TEST_F(IDLoaderFile, AStopEndsTheLoadBetweenPieces) {
    const QString path = mDir.filePath("big.wav");
    const LoadMemory::Wav& mostData = LoadMemory::WorstWavs[0];
    ASSERT_TRUE(LoadMemory::WriteSparseWav(path, mostData));
    const QString stopped = QStringLiteral("the load was stopped");

    // Asked before it starts: the header is all it reads.
    {
        std::stop_source stop;
        // Stopped before the call, so the bound allows only a 64 KiB header read plus the
        // counter-reading overhead.
        stop.request_stop();
        const int64_t before = BytesReadSoFar();
        QString err;
        EXPECT_FALSE(IDLoader::Load(path, StreamRate, err, stop.get_token()).has_value());
        EXPECT_EQ(err, stopped);
        EXPECT_LE(BytesReadSoFar() - before, 65536 + 4096);
    }

    // Asked once it is well under way: it ends at the next piece, long
    // before the end of the file.
    std::stop_source stop;
    const int64_t before = BytesReadSoFar();
    QString err;
    MaybeBlock result;
    // The load runs on its own thread so this thread can watch the process's read count and
    // request the stop mid-way.
    std::thread load([&] { result = IDLoader::Load(path, StreamRate, err, stop.get_token()); });
    // 16 MiB read shows the load is well into the data. The count is the whole process's, this
    // thread's reads included.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return BytesReadSoFar() - before >= 16 * 1024 * 1024; }, 20000))
        << "the load never got under way";
    stop.request_stop();
    load.join();
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(err, stopped);
    // Less than half of the data shows the stop ended the load early, not at the end of the file.
    EXPECT_LT(BytesReadSoFar() - before, int64_t(mostData.dataBytes) / 2);
}

// ---- tools: sox and lame ---------------------------------------------------

// Runs a tool to its end; fails the test with its output when it does not succeed.
bool RunTool(const QString& program, const QStringList& args) {
    QProcess p;
    // stderr merged into stdout, so a failure message shows everything the tool printed.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForStarted(30000)) {
        ADD_FAILURE() << program.toStdString() << " did not start (is it installed?)";
        return false;
    }
    // A crash, a non-zero exit or more than two minutes each count as failure.
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        ADD_FAILURE() << program.toStdString() << " " << args.join(' ').toStdString()
                      << " failed: " << p.readAll().toStdString();
        return false;
    }
    return true;
}

QByteArray ReadAll(const QString& path) {
    QFile f(path);
    // An unopenable file gives an empty array, which the later size checks catch.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Half a second of a different tone on each channel, well inside full scale.
QStringList Signal(int channels) {
    // sox's synth effect with one tone per channel, in the order of `tones`, then vol 0.9 to keep
    // each peak below full scale.
    QStringList synth{"synth", "0.5"};
    const char* tones[] = {"sine 440", "sine 1250", "sine 97"};
    for (int c = 0; c < channels; ++c)
        synth += QString(tones[c]).split(' ');
    synth += QStringList{"vol", "0.9"};
    return synth;
}

// sox's own reading of a file: mixed to mono, 32-bit float, at the file's rate.
std::vector<float> SoxMono(const QString& file, const QString& raw) {
    // -D turns off dither. The output is raw little-endian float32, and "remix -" mixes every
    // channel into one. No output rate is given, so sox keeps the file's rate.
    if (!RunTool("sox", {"-D", file, "-t", "raw", "-e", "floating-point", "-b", "32", "-L", raw,
                         "remix", "-"}))
        return {};
    return Floats(ReadAll(raw));
}

void ExpectNear(const std::vector<float>& ours, const std::vector<float>& peer) {
    ASSERT_EQ(ours.size(), peer.size());
    ASSERT_FALSE(ours.empty());
    // A float's rounding near full scale; any coding slip is orders larger.
    constexpr float Tolerance = 2.0f / (1 << 23);
    float worst = 0;
    float peak = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        worst = std::max(worst, std::fabs(ours[i] - peer[i]));
        peak = std::max(peak, std::fabs(peer[i]));
    }
    EXPECT_LE(worst, Tolerance);
    // Guards against both sides agreeing on silence.
    EXPECT_GT(peak, 0.25f); // the signal really is there
}

TEST(IDLoaderPeer, MatchesSoxInEveryCoding) {
    struct Peer {
        const char* name;
        const char* type;
        QStringList coding;
        int channels;
        int rate;
    };
    const Peer cases[] = {
        {"WAV 8-bit", "wav", {"-e", "unsigned", "-b", "8"}, 2, 44100},
        {"WAV 16-bit mono", "wav", {"-e", "signed", "-b", "16"}, 1, 44100},
        {"WAV 16-bit", "wav", {"-e", "signed", "-b", "16"}, 2, 22050},
        {"WAV 16-bit, 3 channels (extensible)", "wav", {"-e", "signed", "-b", "16"}, 3, 44100},
        {"WAV 24-bit (extensible)", "wav", {"-e", "signed", "-b", "24"}, 2, 44100},
        {"WAV 32-bit (extensible)", "wav", {"-e", "signed", "-b", "32"}, 2, 48000},
        {"WAV float", "wav", {"-e", "floating-point", "-b", "32"}, 2, 44100},
        {"AIFF 8-bit", "aiff", {"-e", "signed", "-b", "8"}, 2, 44100},
        {"AIFF 16-bit", "aiff", {"-e", "signed", "-b", "16"}, 2, 8000},
        {"AIFF 24-bit", "aiff", {"-e", "signed", "-b", "24"}, 2, 44100},
        {"AIFF 32-bit", "aiff", {"-e", "signed", "-b", "32"}, 1, 44100},
        {"AIFC NONE", "aifc", {"-e", "signed", "-b", "16"}, 2, 44100},
        {"AIFC fl32", "aifc", {"-e", "floating-point", "-b", "32"}, 2, 44100},
    };
    QTemporaryDir dir;
    for (const Peer& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = dir.filePath(QString("signal.") + c.type);
        // -n is sox's null input. The rate, channels and coding given before "-t type file" apply
        // to the file being written.
        QStringList make{
            "-D", "-n", "-r", QString::number(c.rate), "-c", QString::number(c.channels)};
        make += c.coding;
        make += QStringList{"-t", c.type, file};
        make += Signal(c.channels);
        ASSERT_TRUE(RunTool("sox", make));

        QString err;
        // The target rate is the file's own rate, so nothing is resampled and sox's samples line
        // up one for one.
        const MaybeBlock ours = IDLoader::Load(file, c.rate, err);
        ASSERT_TRUE(ours.has_value()) << err.toStdString();
        ExpectNear(Floats(*ours), SoxMono(file, dir.filePath("peer.raw")));
    }
}

TEST(IDLoaderPeer, MatchesSoxOnSowt) {
    // sox reads AIFC "sowt" but does not write it: wrap its raw little-endian
    // samples in a container of our own.
    QTemporaryDir dir;
    const QString raw = dir.filePath("signal.raw");
    // -L writes the raw samples little-endian, which is exactly what a sowt SSND holds.
    QStringList make = QString("-D -n -r 44100 -c 2 -e signed -b 16 -L -t raw").split(' ');
    make += raw;
    make += Signal(2);
    ASSERT_TRUE(RunTool("sox", make));
    const QByteArray samples = ReadAll(raw);
    // A 16-bit stereo frame is 4 bytes, so the frame count is bytes / 4. The compression name is
    // an empty Pascal string, one zero length byte, padded with a second zero to an even size.
    const QByteArray body = BE16(2) + BE32(uint32_t(samples.size() / 4)) + BE16(16) + Ext80(44100) +
                            QByteArray("sowt") + Bytes({0, 0}); // empty name, padded
    // The AIFC form type is needed, because sowt is ignored in a plain AIFF.
    const QByteArray file = Aiff(A("COMM", body) + Ssnd(samples), "AIFC");
    const QString path = dir.filePath("sowt.aifc");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(file);
    f.close();

    QString err;
    const MaybeBlock ours = IDLoader::Load(path, 44100, err);
    ASSERT_TRUE(ours.has_value()) << err.toStdString();
    ExpectNear(Floats(*ours), SoxMono(path, dir.filePath("peer.raw")));
}

// ---- MP3 -------------------------------------------------------------------

class IDLoaderMP3 : public IDLoaderFile {
protected:
    void SetUp() override {
        const QString wav = mDir.filePath("tone.wav");
        const QString mp3 = mDir.filePath("tone.mp3");
        // One second of 440 Hz at half scale, 16-bit mono, then encoded by lame at 128 kbit/s.
        // Every MP3 test needs both tools installed.
        ASSERT_TRUE(RunTool("sox", {"-D", "-n", "-r", "44100", "-c", "1", "-b", "16", wav, "synth",
                                    QString::number(Seconds), "sine", "440", "vol", "0.5"}));
        ASSERT_TRUE(RunTool("lame", {"--quiet", "-b", "128", wav, mp3}));
        mMP3 = ReadAll(mp3);
        ASSERT_FALSE(mMP3.isEmpty());
    }
    // Clears whatever library list a test set, so a broken list cannot reach the tests that
    // follow.
    void TearDown() override { MP3Decoder::SetLibraryCandidatesForTesting({}); }

    static constexpr double Seconds = 1.0;
    QByteArray mMP3;
};

TEST_F(IDLoaderMP3, DecodesByNameInAnyCase) {
    QString err = "stale";
    // The content is neither RIFF nor FORM, so the name decides, and ".MP3" in capitals still
    // selects the decoder.
    const MaybeBlock id = IDLoader::Load(Write("Station ID.MP3", mMP3), 44100, err);
    ASSERT_TRUE(id.has_value()) << err.toStdString();
    EXPECT_TRUE(err.isEmpty());

    // About a second of a 0.5 sine (the encoder adds some padding).
    const std::vector<float> samples = Floats(*id);
    // Within 5% of 44100 samples, since the encoder's padding lengthens the sound.
    EXPECT_NEAR(double(samples.size()), Seconds * 44100, 0.05 * 44100);
    double energy = 0;
    for (float s : samples)
        energy += double(s) * s;
    // The RMS of a sine of peak 0.5 is 0.5 / √2, about 0.354. A wrong scale or a garbled decode
    // would fall well outside 0.03.
    EXPECT_NEAR(std::sqrt(energy / double(samples.size())), 0.5 / std::sqrt(2.0), 0.03);
}

TEST_F(IDLoaderMP3, ContentOrNameDecides) {
    struct MP3Case {
        const char* name;
        QString file;
        QString err;
    };
    // MP3 bytes under a .wav name reach no reader, because only the name selects MP3. 4096 zero
    // bytes named .mp3 reach the decoder but yield no audio.
    const MP3Case cases[] = {
        {"MP3 bytes named .wav", Write("Station ID.wav", mMP3), "not a WAV, AIFF or MP3 file"},
        {"no MP3 in an .mp3", Write("silence.mp3", QByteArray(4096, '\0')),
         "no audio decoded from the MP3"},
    };
    for (const MP3Case& c : cases) {
        QString err;
        EXPECT_FALSE(IDLoader::Load(c.file, 44100, err).has_value()) << c.name;
        EXPECT_EQ(err.toStdString(), c.err.toStdString()) << c.name;
    }
}

TEST_F(IDLoaderMP3, OneLengthLimitCheckedBeforeReadingItAll) {
    // 20 minutes, mostly holes: the headers alone show the length, so the
    // samples are never read.
    constexpr int64_t TwentyMinutes = 20 * 60 * 44100;
    // The 44-byte head is 12 bytes of RIFF, 24 of fmt and 8 of data header. The AIFF's 54 is 12 of
    // FORM, 26 of COMM and 16 of SSND header.
    const QString wav = Sparse(mDir.filePath("long.wav"),
                               Wav(Fmt(1, 1, 44100, 8) + W("data", {}, uint32_t(TwentyMinutes))),
                               44 + TwentyMinutes);
    const QString aiff = Sparse(
        mDir.filePath("long.aiff"),
        Aiff(Comm(1, 8, Ext80(44100)) + A("SSND", BE32(0) + BE32(0), uint32_t(8 + TwentyMinutes))),
        54 + TwentyMinutes);
    // An MP3 has no trustworthy length in its header: it is decoded until
    // it runs past the limit, and the rest of the file is left unread.
    QByteArray longMP3;
    // 1300 copies of about a second each run past ten minutes. The limit must be hit with at least
    // a third of the file still unread.
    for (int i = 0; i < 1300; ++i)
        longMP3 += mMP3;
    const QString mp3 = Write("long.mp3", longMP3);

    const QString tooLong =
        "the sound would last more than 10 minutes at its sample rate of 44100 Hz";
    const Refusal cases[] = {
        {"WAV", wav, tooLong, 65536 + 4096},
        {"AIFF", aiff, tooLong, 65536 + 4096},
        {"MP3", mp3, tooLong, longMP3.size() * 2 / 3},
    };
    for (const Refusal& r : cases)
        ExpectRefused(r);

    // Ten minutes exactly still load.
    QString err;
    // Exactly 600 * 44100 samples is the limit itself and must load, at 4 bytes per sample.
    const MaybeBlock tenMinutes = IDLoader::Load(
        Write("ten.wav", Wav(Fmt(1, 1, 44100, 8) + W("data", QByteArray(600 * 44100, '\x80')))),
        44100, err);
    ASSERT_TRUE(tenMinutes.has_value()) << err.toStdString();
    EXPECT_EQ(tenMinutes->size(), 600 * 44100 * 4);
}


TEST_F(IDLoaderMP3, AStopEndsTheDecodingBetweenPieces) {
    // Nearly ten minutes: well over a hundred pieces to decode.
    const QByteArray longMP3 = mMP3.repeated(560);
    const QString path = Write("id.mp3", longMP3);
    // What the loader reads and decodes at a time.
    constexpr int64_t Piece = 65536;

    // On a thread of its own, which reads nothing but the file (and the
    // decoder library): its count of bytes read is the load's.
    std::stop_source stop;
    // The loader thread publishes its own thread id here, so its read count can be polled from
    // this thread.
    std::atomic<pid_t> loader{0};
    std::atomic<bool> ended{false};
    MaybeBlock result;
    QString err;
    int64_t readByLoad = -1;
    std::thread load([&] {
        loader = ::gettid();
        result = IDLoader::Load(path, StreamRate, err, stop.get_token());
        // Read on the loader's own thread once Load returns, so it covers the whole load.
        readByLoad = BytesReadByThread(loader);
        ended = true;
    });
    // The header and the library come to less than a piece: once the count
    // reaches one, the first piece is read, and is decoded before the loader
    // looks at the stop again.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return ended || (loader != 0 && BytesReadByThread(loader) >= Piece); }, 20000));
    // -1 when the load finished first, which makes the assertion below fail.
    const int64_t readAtStop = ended ? -1 : BytesReadByThread(loader);
    stop.request_stop();
    load.join();

    ASSERT_GE(readAtStop, Piece) << "the load ended before the stop";
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(err.toStdString(), "the load was stopped");
    // The piece under way when the stop came, if any, and no other.
    EXPECT_LE(readByLoad, readAtStop + Piece);
    EXPECT_LT(readByLoad, longMP3.size() / 2);
}

TEST_F(IDLoaderMP3, PeakMemoryIsTheSoundAndAFewMB) {
    if (Sanitized)
        GTEST_SKIP() << "memory is not measurable under a sanitizer";
    // Nearly ten minutes: its length shows only as it is decoded, so its
    // sound cannot be allocated at its final length first.
    const QByteArray nearlyTen = mMP3.repeated(560);
    const QString path = Write("long.mp3", nearlyTen);
    QString err;
    const MaybeBlock sound = IDLoader::Load(path, StreamRate, err);
    ASSERT_TRUE(sound.has_value()) << err.toStdString();
    // Close to the longest sound, so its size dominates the memory figure.
    ASSERT_GT(sound->size(), MaxSoundBytes * 9 / 10);

    const int64_t growth = LoadPeakGrowth(path);
    ASSERT_GE(growth, 0) << "the load failed or could not be measured";
    EXPECT_GE(growth, sound->size());
    // The decoded length is unknown until the end, so the sound grows as it decodes. Even briefly,
    // a second copy of it would break the upper bound.
    EXPECT_LE(growth, sound->size() + BeyondTheSound);
}

TEST_F(IDLoaderMP3, DecoderFailureBecomesTheError) {
    // Only a path that does not exist is offered, so the library fails to load.
    MP3Decoder::SetLibraryCandidatesForTesting({mDir.filePath("no-such-libmpg123.so")});
    QString err;
    EXPECT_FALSE(IDLoader::Load(Write("id.mp3", mMP3), 44100, err).has_value());
    EXPECT_EQ(err.toStdString(),
              "libmpg123 could not be loaded (lib/libmpg123.so.0 in the folder above the "
              "program's, or the system's libmpg123.so.0)");
}

} // namespace
