#include "IDLoader.h"

#include "MP3Decoder.h"
#include "RegularFile.h"
#include "UnsupportedOperation.h"

#include <QFile>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace IDLoader {
namespace {

// Both containers: "RIFF"/"FORM", a 4-byte size, the form type, then chunks
// of a 4-byte identifier, a 4-byte size, the body and a pad byte after an
// odd-sized body.
constexpr int64_t HeaderBytes = 12;
constexpr int64_t FormTypeAt = 8;
constexpr int64_t IdBytes = 4;
constexpr int64_t ChunkSizeAt = 4;
constexpr int64_t ChunkHeaderBytes = 8;

// WAV "fmt " body.
constexpr int64_t FmtTagAt = 0;
constexpr int64_t FmtChannelsAt = 2;
constexpr int64_t FmtRateAt = 4;
constexpr int64_t FmtBitsAt = 14;
constexpr int64_t FmtFieldsEnd = 16;
constexpr int64_t FmtSubFormatAt = 24;
constexpr int64_t FmtSubFormatEnd = 26;
constexpr uint32_t FmtSubFormatMinSize = 26;
constexpr int64_t FormatPCM = 1;
constexpr int64_t FormatFloat = 3;
constexpr int64_t FormatExtensible = 0xFFFE;

// AIFF "COMM" body.
constexpr int64_t CommChannelsAt = 0;
constexpr int64_t CommBitsAt = 6;
constexpr int64_t CommRateAt = 8;
constexpr int64_t CommFieldsEnd = 18;
constexpr int64_t CommCompressionAt = 18;
constexpr int64_t CommCompressionEnd = 22;
constexpr uint32_t CommCompressionMinSize = 22;

// AIFF "SSND" body: data offset, block size, then the data offset's bytes
// before the samples.
constexpr int64_t SsndOffsetEnd = 4;
constexpr int64_t SsndHeaderBytes = 8;

// Every field the readers take from a chunk lies within this many bytes of
// the chunk's start.
constexpr int64_t ChunkPeekBytes = ChunkHeaderBytes + FmtSubFormatEnd;

constexpr int64_t Extended80Bytes = 10;
constexpr int Extended80Bias = 16446; // 16383 + 63 mantissa bits below the point

// Bytes of one sample of a SampleBlock (32-bit float).
constexpr int64_t OutSampleBytes = 4;

// A file within this of the wanted rate is taken to be at that rate.
constexpr double SameRateTolerance = 0.5;

// How much of a file is read at a time: the chunk walk's window, and the
// pieces an MP3 is fed to its decoder in.
constexpr int64_t ReadPieceBytes = 65536;

const QString NoUsableWAV = QStringLiteral("the WAV file has no usable audio");
const QString NoUsableAIFF = QStringLiteral("the AIFF file has no usable audio");

bool Fits(const QByteArray& data, int64_t pos, int64_t bytes) {
    return pos >= 0 && bytes >= 0 && pos <= data.size() && bytes <= data.size() - pos;
}

const uchar* At(const QByteArray& data, int64_t pos) {
    return reinterpret_cast<const uchar*>(data.constData()) + pos;
}

uchar AsciiLower(uchar c) {
    return (c >= 'A' && c <= 'Z') ? uchar(c - 'A' + 'a') : c;
}

// Identifiers ignore the case of ASCII letters ("riff", "Fmt ", "aifc").
bool IdIs(const QByteArray& data, int64_t pos, const char* id) {
    if (!Fits(data, pos, IdBytes))
        return false;
    const uchar* p = At(data, pos);
    for (int64_t i = 0; i < IdBytes; ++i) {
        if (AsciiLower(p[i]) != AsciiLower(uchar(id[i])))
            return false;
    }
    return true;
}

// The one identifier compared exactly: "SOWT" is not "sowt".
bool IdIsExactly(const QByteArray& data, int64_t pos, const char* id) {
    return Fits(data, pos, IdBytes) && std::equal(id, id + IdBytes, data.constData() + pos);
}

QString CantRead(const QString& reason) {
    return QStringLiteral("can't read the file (") + reason + QStringLiteral(")");
}

// A whole file in memory, as the container readers see it.
class BufferBytes {
public:
    explicit BufferBytes(const QByteArray& data) : mData(data) {}
    int64_t Size() const { return mData.size(); }
    // Up to n bytes from pos, fewer at the end; no copy.
    QByteArray Peek(int64_t pos, int64_t n) const {
        return QByteArray::fromRawData(mData.constData() + pos, std::min(n, Size() - pos));
    }

private:
    const QByteArray& mData;
};

// An open file read through a window, so that a walk over many small chunks
// costs a read per window rather than one per chunk.
class FileBytes {
public:
    FileBytes(int fd, int64_t size) : mFd(fd), mSize(size) {}
    int64_t Size() const { return mSize; }
    // Up to n bytes from pos, fewer at the end of the file or after a read
    // error. No copy: the bytes are good until the next Peek.
    QByteArray Peek(int64_t pos, int64_t n) {
        n = std::min(n, mSize - pos);
        if (pos < mWindowAt || pos + n > mWindowAt + mWindow.size()) {
            mWindow = ReadAt(pos, std::min(ReadPieceBytes, mSize - pos));
            mWindowAt = pos;
        }
        return QByteArray::fromRawData(mWindow.constData() + (pos - mWindowAt),
                                       std::min<int64_t>(n, mWindow.size() - (pos - mWindowAt)));
    }
    bool Failed() const { return !mError.isEmpty(); }
    const QString& Error() const { return mError; }

    // Up to n bytes from pos: fewer when the file has meanwhile grown
    // shorter, none after a read error (Error() then says why).
    QByteArray ReadAt(int64_t pos, int64_t n) {
        QByteArray bytes;
        ReadInto(bytes, pos, n);
        return bytes;
    }
    // The same into `bytes`, whose memory is reused from one piece to the next.
    void ReadInto(QByteArray& bytes, int64_t pos, int64_t n) {
        bytes.resize(qsizetype(n));
        int64_t done = 0;
        while (done < n) {
            const ssize_t got =
                ::pread(mFd, bytes.data() + done, size_t(n - done), off_t(pos + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                mError = qt_error_string(errno);
                bytes.resize(0);
                return;
            }
            if (got == 0)
                break;
            done += got;
        }
        bytes.resize(qsizetype(done));
    }

private:
    int mFd;
    int64_t mSize;
    QByteArray mWindow;
    int64_t mWindowAt = 0;
    QString mError;
};

// The chunk walk both containers share: visit(head, pos, size) for every
// chunk whose 8-byte header lies inside the file, in file order, stepping
// over the pad byte after an odd-sized body. head holds the chunk's first
// ChunkPeekBytes bytes, or fewer where the file ends; its body starts at
// ChunkHeaderBytes.
template <typename Bytes, typename Visit>
void ForEachChunk(Bytes& bytes, bool bigEndian, Visit visit) {
    const int64_t fileLength = bytes.Size();
    int64_t pos = HeaderBytes;
    while (pos + ChunkHeaderBytes <= fileLength) {
        const QByteArray head = bytes.Peek(pos, ChunkPeekBytes);
        if (head.size() < ChunkHeaderBytes)
            return; // the file ended early; a read error is the caller's to report
        const uchar* sizeField = At(head, ChunkSizeAt);
        const uint32_t size =
            bigEndian ? qFromBigEndian<quint32>(sizeField) : qFromLittleEndian<quint32>(sizeField);
        visit(head, pos, size);
        pos += ChunkHeaderBytes + int64_t(size) + int64_t(size % 2);
    }
}

// Where a container's samples lie and how they are coded; err is set when
// the header already says they cannot be used.
struct Layout {
    int64_t channels = 0;
    int64_t bits = 0;
    double rate = 0.0;
    int64_t dataStart = 0;
    int64_t dataLength = 0;
    bool isFloat = false;
    bool littleEndian = false;
};

template <typename Bytes> Layout ReadWAVHeader(Bytes& bytes, QString& err) {
    Layout l;
    l.littleEndian = true;
    if (!IdIs(bytes.Peek(0, HeaderBytes), FormTypeAt, "WAVE")) {
        err = QStringLiteral("not a WAV file");
        return l;
    }

    int64_t format = 0;
    // The last "fmt " ran past the end of the file, so its fields are unknown.
    bool fmtCutOff = false;

    const int64_t fileLength = bytes.Size();
    ForEachChunk(bytes, false, [&](const QByteArray& head, int64_t pos, uint32_t size) {
        constexpr int64_t body = ChunkHeaderBytes;
        if (IdIs(head, 0, "fmt ")) {
            // The fields are read where the layout puts them, whatever the
            // chunk size says; only the end of the file bounds them.
            fmtCutOff = !Fits(head, body, FmtFieldsEnd);
            if (!fmtCutOff) {
                int64_t tag = qFromLittleEndian<quint16>(At(head, body + FmtTagAt));
                if (tag == FormatExtensible && size >= FmtSubFormatMinSize) {
                    fmtCutOff = !Fits(head, body, FmtSubFormatEnd);
                    if (!fmtCutOff)
                        tag = qFromLittleEndian<quint16>(At(head, body + FmtSubFormatAt));
                }
                if (!fmtCutOff) {
                    format = tag;
                    l.channels = qFromLittleEndian<quint16>(At(head, body + FmtChannelsAt));
                    l.rate = double(qFromLittleEndian<quint32>(At(head, body + FmtRateAt)));
                    l.bits = qFromLittleEndian<quint16>(At(head, body + FmtBitsAt));
                }
            }
        } else if (IdIs(head, 0, "data")) {
            l.dataStart = pos + body;
            l.dataLength = std::min<int64_t>(size, fileLength - l.dataStart);
        }
    });

    if (fmtCutOff) {
        err = NoUsableWAV;
    } else if (format != FormatPCM && format != FormatFloat) {
        err = QStringLiteral("only PCM WAV files are supported (format ") +
              QString::number(format) + QStringLiteral(")");
    } else if (l.channels < 1 || l.dataLength <= 0 || l.rate <= 0.0) {
        err = NoUsableWAV;
    }
    l.isFloat = format == FormatFloat;
    return l;
}

template <typename Bytes> Layout ReadAIFFHeader(Bytes& bytes, QString& err) {
    Layout l;
    const QByteArray form = bytes.Peek(0, HeaderBytes);
    const bool aifc = IdIs(form, FormTypeAt, "AIFC");
    if (!aifc && !IdIs(form, FormTypeAt, "AIFF")) {
        err = QStringLiteral("not an AIFF file");
        return l;
    }

    const int64_t fileLength = bytes.Size();
    ForEachChunk(bytes, true, [&](const QByteArray& head, int64_t pos, uint32_t size) {
        constexpr int64_t body = ChunkHeaderBytes;
        if (IdIs(head, 0, "COMM")) {
            const bool hasCompression = aifc && size >= CommCompressionMinSize;
            const int64_t fieldsEnd = hasCompression ? CommCompressionEnd : CommFieldsEnd;
            if (Fits(head, body, fieldsEnd)) {
                l.channels = qFromBigEndian<qint16>(At(head, body + CommChannelsAt));
                l.bits = qFromBigEndian<qint16>(At(head, body + CommBitsAt));
                l.rate = Extended80(head, body + CommRateAt);
                if (hasCompression) {
                    if (IdIsExactly(head, body + CommCompressionAt, "sowt"))
                        l.littleEndian = true;
                    if (IdIs(head, body + CommCompressionAt, "fl32"))
                        l.isFloat = true;
                }
            } else {
                // Cut off by the end of the file: its fields are unknown.
                l.channels = 0;
            }
        } else if (IdIs(head, 0, "SSND")) {
            if (Fits(head, body, SsndOffsetEnd)) {
                const uint32_t offset = qFromBigEndian<quint32>(At(head, body));
                l.dataStart = pos + body + SsndHeaderBytes + int64_t(offset);
                // Negative when the offset lies beyond the chunk or the file.
                const double length =
                    std::min(double(size) - double(SsndHeaderBytes) - double(offset),
                             double(fileLength) - double(l.dataStart));
                l.dataLength = int64_t(std::trunc(length));
            } else {
                l.dataStart = pos + body;
                l.dataLength = 0;
            }
        }
    });

    if (l.channels < 1 || l.dataLength <= 0 || l.rate <= 0.0)
        err = NoUsableAIFF;
    return l;
}

double ResampledLength(int64_t n, double srcRate, int64_t dstRate) {
    // n and dstRate are far below 2^53, so the double product rounds exactly
    // as the 64-bit product converted to double would, and cannot overflow.
    return std::floor(double(n) * double(dstRate) / srcRate);
}

double MaxSamples(int64_t dstRate) {
    return double(MaxSoundSeconds) * double(dstRate);
}

bool Resamples(double srcRate, int64_t targetRate) {
    return std::abs(srcRate - double(targetRate)) > SameRateTolerance;
}

bool SupportedBits(int64_t bits, QString& err) {
    if (bits == 8 || bits == 16 || bits == 24 || bits == 32)
        return true;
    err = QString::number(bits) + QStringLiteral("-bit audio isn't supported");
    return false;
}

// Whole frames in `bytes` of sample data.
int64_t FrameCount(int64_t bytes, int64_t channels, int64_t bits) {
    // channels > bytes also keeps channels * bytesPerSample from overflowing.
    return (channels < 1 || channels > bytes) ? 0 : bytes / (channels * (bits / 8));
}

// The one length limit: frames at srcRate, as they will come out at
// targetRate, must not last longer than MaxSoundSeconds.
bool LengthFits(int64_t frames, double srcRate, int64_t targetRate, QString& err) {
    const double out = Resamples(srcRate, targetRate) ? ResampledLength(frames, srcRate, targetRate)
                                                      : double(frames);
    if (frames == 0 || out <= MaxSamples(targetRate))
        return true;
    err = QStringLiteral("the sound would last more than %1 minutes at its sample rate of %2 Hz")
              .arg(MaxSoundSeconds / 60)
              .arg(srcRate);
    return false;
}

// How a container codes its samples.
struct Coding {
    int64_t channels = 0;
    int64_t bits = 0;
    bool isFloat = false;
    bool littleEndian = false;

    int64_t BytesPerSample() const { return bits / 8; }
    int64_t FrameBytes() const { return channels * BytesPerSample(); }
};

template <typename Decode>
void MixDown(const uchar* in, int64_t frames, int64_t channels, int64_t bytesPerSample, float* out,
             Decode decode) {
    const int64_t frameBytes = channels * bytesPerSample;
    for (int64_t i = 0; i < frames; ++i) {
        const uchar* frame = in + i * frameBytes;
        double sum = 0.0;
        for (int64_t j = 0; j < channels; ++j)
            sum += decode(frame + j * bytesPerSample);
        out[i] = float(sum / double(channels));
    }
}

double Signed24(int64_t v) {
    constexpr int64_t SignBit = 8388608; // 2^23
    constexpr int64_t Range = 16777216;  // 2^24
    return double(v >= SignBit ? v - Range : v) / double(SignBit);
}

// A NaN or an infinity has no place in a sound: it is silence.
double Finite(float v) {
    return std::isfinite(v) ? double(v) : 0.0;
}

// `frames` whole frames at `in` to one mono sample each at `out`.
void MixPiece(const uchar* in, int64_t frames, const Coding& c, float* out) {
    const auto mix = [&](auto decode) {
        MixDown(in, frames, c.channels, c.BytesPerSample(), out, decode);
    };
    switch (c.bits) {
    case 8:
        // WAV (and AIFC "sowt") 8-bit samples are unsigned, AIFF ones signed.
        if (c.littleEndian)
            mix([](const uchar* p) { return (double(p[0]) - 128.0) / 128.0; });
        else
            mix([](const uchar* p) { return double(qint8(p[0])) / 128.0; });
        break;
    case 16:
        if (c.littleEndian)
            mix([](const uchar* p) { return double(qFromLittleEndian<qint16>(p)) / 32768.0; });
        else
            mix([](const uchar* p) { return double(qFromBigEndian<qint16>(p)) / 32768.0; });
        break;
    case 24:
        if (c.littleEndian)
            mix([](const uchar* p) { return Signed24(p[0] + 256 * p[1] + 65536 * p[2]); });
        else
            mix([](const uchar* p) { return Signed24(p[2] + 256 * p[1] + 65536 * p[0]); });
        break;
    case 32:
        if (c.isFloat && c.littleEndian)
            mix([](const uchar* p) { return Finite(qFromLittleEndian<float>(p)); });
        else if (c.isFloat)
            mix([](const uchar* p) { return Finite(qFromBigEndian<float>(p)); });
        else if (c.littleEndian)
            mix([](const uchar* p) { return double(qFromLittleEndian<qint32>(p)) / 2147483648.0; });
        else
            mix([](const uchar* p) { return double(qFromBigEndian<qint32>(p)) / 2147483648.0; });
        break;
    }
}

// Fills the finished sound, allocated once at its final length, from mono
// samples that arrive a piece at a time. Output sample i is the linear
// interpolation at x = i * step between input samples k = floor(x) and k + 1
// (the last one held), computed exactly as over one whole block; only the
// last sample of the previous piece is kept, because k never goes back.
class SoundWriter {
public:
    // n mono samples at srcRate will arrive. Without `resample` they are the
    // finished sound as they are. The sound is empty when it would last
    // longer than the limit, or its rates give it no sensible length.
    SoundWriter(int64_t n, double srcRate, int64_t dstRate, bool resample)
        : mN(n), mResample(resample), mStep(srcRate / double(dstRate)) {
        const double length = resample ? ResampledLength(n, srcRate, dstRate) : double(n);
        if (n > 0 && length >= 0.0 && length <= MaxSamples(dstRate)) {
            mM = int64_t(length);
            mOut = SampleBlock(qsizetype(mM * OutSampleBytes), Qt::Uninitialized);
        }
    }

    // The next `count` (at least one) of the n input samples, in order.
    void Take(const float* in, int64_t count) {
        auto* dst = reinterpret_cast<uchar*>(mOut.data());
        const int64_t end = mBase + count;
        if (!mResample) {
            for (int64_t i = 0; i < count && mBase + i < mM; ++i)
                qToLittleEndian<float>(in[i], dst + (mBase + i) * OutSampleBytes);
        } else {
            const auto sample = [&](int64_t k) {
                return double(k < mBase ? mCarry : in[k - mBase]);
            };
            for (; mNext < mM; ++mNext) {
                const double x = double(mNext) * mStep;
                // Rounding in i * step may land on n itself; hold the last sample there.
                const int64_t k = std::min(int64_t(std::floor(x)), mN - 1);
                const bool held = k + 1 >= mN;
                if ((held ? k : k + 1) >= end)
                    break; // it needs samples of a later piece
                const double frac = x - double(k);
                const double a = sample(k);
                const double b = held ? a : sample(k + 1);
                qToLittleEndian<float>(float(a + (b - a) * frac), dst + mNext * OutSampleBytes);
            }
        }
        mCarry = in[count - 1];
        mBase = end;
    }

    int64_t Length() const { return mM; }
    SampleBlock Finish() { return std::move(mOut); }

private:
    int64_t mN;
    bool mResample;
    double mStep;
    int64_t mM = 0;
    SampleBlock mOut;
    int64_t mNext = 0;   // the next output sample to write
    int64_t mBase = 0;   // the index of the first sample of the piece Take gets
    float mCarry = 0.0f; // the sample before it
};

// Samples are converted this many frames at a time (at least one frame):
// the memory a conversion needs beyond the finished sound.
int64_t PieceFrames(const Coding& c) {
    return std::max<int64_t>(1, ReadPieceBytes / c.FrameBytes());
}

// A piece of raw frames (at most ReadPieceBytes, or one frame of the most
// channels at the widest samples) and its mono samples.
static_assert(std::max<int64_t>(ReadPieceBytes, 65535 * 4) + ReadPieceBytes * 4 <=
              PieceMemoryBytes);

const QString StoppedReason = QStringLiteral("the load was stopped");

// frames whole frames, which frameSource(first, count) hands over a piece
// at a time as a pointer to their bytes (nullptr when they cannot be
// had, with err set), mixed down and brought to targetRate. Given up between
// two pieces once `stop` is requested.
template <typename FrameSource>
MaybeBlock Convert(FrameSource frameSource, int64_t frames, const Coding& c, double srcRate,
                   int64_t targetRate, const std::stop_token& stop, QString& err) {
    if (!LengthFits(frames, srcRate, targetRate, err))
        return std::nullopt;
    if (frames == 0)
        return SampleBlock();
    SoundWriter writer(frames, srcRate, targetRate, Resamples(srcRate, targetRate));
    const int64_t pieceFrames = PieceFrames(c);
    std::vector<float> mono(size_t(std::min(pieceFrames, frames)));
    for (int64_t first = 0; first < frames; first += pieceFrames) {
        if (stop.stop_requested()) {
            err = StoppedReason;
            return std::nullopt;
        }
        const int64_t count = std::min(pieceFrames, frames - first);
        const uchar* in = frameSource(first, count);
        if (!in)
            return std::nullopt;
        MixPiece(in, count, c, mono.data());
        writer.Take(mono.data(), count);
    }
    return writer.Finish();
}

Coding CodingOf(const Layout& l) {
    return {l.channels, l.bits, l.isFloat, l.littleEndian};
}

MaybeBlock RefuseEmpty(MaybeBlock out, const QString& noUsable, QString& err) {
    if (out && out->isEmpty()) {
        err = noUsable;
        return std::nullopt;
    }
    return out;
}

template <typename Read>
MaybeBlock LoadContainer(Read readHeader, const QByteArray& data, int64_t targetRate,
                         const QString& noUsable, QString& err) {
    err.clear();
    BufferBytes bytes(data);
    const Layout l = readHeader(bytes, err);
    if (!err.isEmpty())
        return std::nullopt;
    return RefuseEmpty(ToFloatMono(data, l.dataStart, l.dataLength, l.channels, l.bits, l.isFloat,
                                   l.littleEndian, l.rate, targetRate, err),
                       noUsable, err);
}

// The file side of LoadWAV and LoadAIFF: the header through the window, then
// the whole frames of the sample data a piece at a time, once their length
// is known to fit, straight into the finished sound.
template <typename Read>
MaybeBlock LoadContainerFile(Read readHeader, FileBytes& bytes, int64_t targetRate,
                             const QString& noUsable, const std::stop_token& stop, QString& err) {
    const Layout l = readHeader(bytes, err);
    if (bytes.Failed()) {
        err = CantRead(bytes.Error());
        return std::nullopt;
    }
    if (!err.isEmpty() || !SupportedBits(l.bits, err))
        return std::nullopt;
    const Coding c = CodingOf(l);
    QByteArray piece;
    const auto read = [&](int64_t first, int64_t count) -> const uchar* {
        const int64_t want = count * c.FrameBytes();
        bytes.ReadInto(piece, l.dataStart + first * c.FrameBytes(), want);
        if (bytes.Failed()) {
            err = CantRead(bytes.Error());
            return nullptr;
        }
        // The finished sound's length was set by the file's length before.
        if (piece.size() < want) {
            err = CantRead(QStringLiteral("it grew shorter while it was read"));
            return nullptr;
        }
        return At(piece, 0);
    };
    return RefuseEmpty(Convert(read, FrameCount(l.dataLength, l.channels, l.bits), c, l.rate,
                               targetRate, stop, err),
                       noUsable, err);
}

// Fed piece by piece, so that a file far longer than the limit is given up
// after the limit, not after decoding all of it. Its length is known only
// once it is decoded, so the sound gets room for the longest one up front:
// only the pages it fills take memory, and none is copied as it grows.
MaybeBlock LoadMP3(FileBytes& bytes, int64_t targetRate, const std::stop_token& stop,
                   QString& err) {
    try {
        MP3Decoder decoder(targetRate);
        const double maxSamples = MaxSamples(targetRate);
        SampleBlock sound;
        sound.reserve(qsizetype(maxSamples) * OutSampleBytes);
        QByteArray piece;
        for (int64_t pos = 0; pos < bytes.Size(); pos += ReadPieceBytes) {
            if (stop.stop_requested()) {
                err = StoppedReason;
                return std::nullopt;
            }
            bytes.ReadInto(piece, pos, ReadPieceBytes);
            if (bytes.Failed()) {
                err = CantRead(bytes.Error());
                return std::nullopt;
            }
            if (piece.isEmpty())
                break;
            decoder.Feed(piece);
            // Everything the piece made decodable, a buffer of the
            // decoder's at a time, straight into the sound.
            for (;;) {
                const SampleBlock some = decoder.ReadSome(MP3Decoder::OutBufBytes / OutSampleBytes);
                const int64_t samples = (sound.size() + some.size()) / OutSampleBytes;
                if (double(samples) > maxSamples) {
                    LengthFits(samples, double(targetRate), targetRate, err);
                    return std::nullopt;
                }
                sound.append(QByteArrayView(some));
                if (some.size() < MP3Decoder::OutBufBytes)
                    break;
            }
        }
        if (sound.isEmpty()) {
            err = QStringLiteral("no audio decoded from the MP3");
            return std::nullopt;
        }
        sound.squeeze(); // gives back the room it did not fill
        return sound;
    } catch (const UnsupportedOperation& e) {
        err = e.Message();
        return std::nullopt;
    }
}

// Closes the descriptor on every way out of Load.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

MaybeBlock Load(const QString& file, int64_t targetRate, QString& err, std::stop_token stop) {
    err.clear();
    const QByteArray path = QFile::encodeName(file);
    struct stat info {};
    if (file.isEmpty() || ::stat(path.constData(), &info) != 0) {
        err = QStringLiteral("file not found");
        return std::nullopt;
    }
    // Looked at before opening too: opening a device may already do something.
    if (!S_ISREG(info.st_mode)) {
        err = CantRead(QStringLiteral("not a regular file"));
        return std::nullopt;
    }
    // Whatever took the file's place since cannot hold the open, and is
    // refused once the descriptor shows it.
    const Descriptor d{RegularFile::Open(file, O_RDONLY, &info)};
    if (d.fd < 0) {
        err = CantRead(errno == EINVAL ? QStringLiteral("not a regular file")
                                       : qt_error_string(errno));
        return std::nullopt;
    }
    if (info.st_size > MaxFileBytes) {
        err = QStringLiteral("the file is larger than %1 MB").arg(MaxFileBytes / (1024 * 1024));
        return std::nullopt;
    }

    FileBytes bytes(d.fd, info.st_size);
    const QByteArray header = bytes.ReadAt(0, HeaderBytes);
    if (bytes.Failed()) {
        err = CantRead(bytes.Error());
        return std::nullopt;
    }
    if (header.size() < HeaderBytes) {
        err = QStringLiteral("the file is empty");
        return std::nullopt;
    }
    if (IdIs(header, 0, "RIFF"))
        return LoadContainerFile(ReadWAVHeader<FileBytes>, bytes, targetRate, NoUsableWAV, stop,
                                 err);
    if (IdIs(header, 0, "FORM"))
        return LoadContainerFile(ReadAIFFHeader<FileBytes>, bytes, targetRate, NoUsableAIFF, stop,
                                 err);
    if (file.endsWith(QStringLiteral(".mp3"), Qt::CaseInsensitive))
        return LoadMP3(bytes, targetRate, stop, err);
    err = QStringLiteral("not a WAV, AIFF or MP3 file");
    return std::nullopt;
}

MaybeBlock LoadWAV(const QByteArray& data, int64_t targetRate, QString& err) {
    return LoadContainer(ReadWAVHeader<BufferBytes>, data, targetRate, NoUsableWAV, err);
}

MaybeBlock LoadAIFF(const QByteArray& data, int64_t targetRate, QString& err) {
    return LoadContainer(ReadAIFFHeader<BufferBytes>, data, targetRate, NoUsableAIFF, err);
}

double Extended80(const QByteArray& data, int64_t offset) {
    if (!Fits(data, offset, Extended80Bytes))
        return 0.0;
    const uchar* p = At(data, offset);
    // The sign bit is dropped: a rate is never negative.
    const int exponent = (p[0] & 0x7F) * 256 + p[1];
    const quint32 high = qFromBigEndian<quint32>(p + 2);
    const quint32 low = qFromBigEndian<quint32>(p + 6);
    if (exponent == 0 && high == 0 && low == 0)
        return 0.0;
    const double mantissa = double(high) * 4294967296.0 + double(low);
    return std::ldexp(mantissa, exponent - Extended80Bias);
}

MaybeBlock ToFloatMono(const QByteArray& data, int64_t offset, int64_t bytes, int64_t channels,
                       int64_t bits, bool isFloat, bool littleEndian, double srcRate,
                       int64_t targetRate, QString& err) {
    if (!SupportedBits(bits, err))
        return std::nullopt;

    offset = std::clamp<int64_t>(offset, 0, data.size());
    bytes = std::clamp<int64_t>(bytes, 0, data.size() - offset);
    const Coding c{channels, bits, isFloat, littleEndian};
    const int64_t frames = FrameCount(bytes, channels, bits);
    const uchar* in = At(data, offset);
    const auto frameSource = [&](int64_t first, int64_t) { return in + first * c.FrameBytes(); };
    // Nothing here is ever stopped; an empty block is the callers' to refuse.
    return Convert(frameSource, frames, c, srcRate, targetRate, {}, err);
}

SampleBlock Resample(const SampleBlock& samples, double srcRate, int64_t dstRate) {
    const int64_t n = samples.size() / OutSampleBytes;
    SoundWriter writer(n, srcRate, dstRate, true);
    if (writer.Length() == 0)
        return SampleBlock();
    // In pieces, as the loader converts.
    constexpr int64_t PieceSamples = ReadPieceBytes / OutSampleBytes;
    std::vector<float> in(size_t(std::min(PieceSamples, n)));
    for (int64_t first = 0; first < n; first += PieceSamples) {
        const int64_t count = std::min(PieceSamples, n - first);
        for (int64_t k = 0; k < count; ++k)
            in[size_t(k)] =
                qFromLittleEndian<float>(samples.constData() + (first + k) * OutSampleBytes);
        writer.Take(in.data(), count);
    }
    return writer.Finish();
}

} // namespace IDLoader
