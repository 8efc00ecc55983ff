#include "IDLoader.h"

#include "MP3Decoder.h"
#include "UnsupportedOperation.h"

#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <algorithm>
#include <cmath>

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

constexpr int64_t Extended80Bytes = 10;
constexpr int Extended80Bias = 16446; // 16383 + 63 mantissa bits below the point

// Bytes of one sample of a SampleBlock (32-bit float).
constexpr int64_t OutSampleBytes = 4;

// A file within this of the wanted rate is taken to be at that rate.
constexpr double SameRateTolerance = 0.5;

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

// The chunk walk both containers share: visit(pos, body, size) for every chunk
// whose 8-byte header lies inside the file, in file order, stepping over the
// pad byte after an odd-sized body.
template <typename Visit> void ForEachChunk(const QByteArray& data, bool bigEndian, Visit visit) {
    const int64_t fileLength = data.size();
    int64_t pos = HeaderBytes;
    while (pos + ChunkHeaderBytes <= fileLength) {
        const uchar* sizeField = At(data, pos + ChunkSizeAt);
        const uint32_t size =
            bigEndian ? qFromBigEndian<quint32>(sizeField) : qFromLittleEndian<quint32>(sizeField);
        const int64_t body = pos + ChunkHeaderBytes;
        visit(pos, body, size);
        pos = body + int64_t(size) + int64_t(size % 2);
    }
}

double ResampledLength(int64_t n, double srcRate, int64_t dstRate) {
    // n and dstRate are far below 2^53, so the double product rounds exactly
    // as the 64-bit product converted to double would, and cannot overflow.
    return std::floor(double(n) * double(dstRate) / srcRate);
}

double MaxResampledSamples(int64_t dstRate) {
    return double(MaxResampledSeconds) * double(dstRate);
}

template <typename Decode>
void MixDown(const uchar* in, int64_t frames, int64_t channels, int64_t bytesPerSample, uchar* out,
             Decode decode) {
    const int64_t frameBytes = channels * bytesPerSample;
    for (int64_t i = 0; i < frames; ++i) {
        const uchar* frame = in + i * frameBytes;
        double sum = 0.0;
        for (int64_t j = 0; j < channels; ++j)
            sum += decode(frame + j * bytesPerSample);
        qToLittleEndian<float>(float(sum / double(channels)), out + i * OutSampleBytes);
    }
}

double Signed24(int64_t v) {
    constexpr int64_t SignBit = 8388608; // 2^23
    constexpr int64_t Range = 16777216;  // 2^24
    return double(v >= SignBit ? v - Range : v) / double(SignBit);
}

} // namespace

MaybeBlock Load(const QString& file, int64_t targetRate, QString& err) {
    err.clear();
    if (file.isEmpty() || !QFileInfo::exists(file)) {
        err = QStringLiteral("file not found");
        return std::nullopt;
    }

    QByteArray data;
    {
        QFile stream(file);
        const auto cantRead = [&] {
            err = QStringLiteral("can't read the file (") + stream.errorString() +
                  QStringLiteral(")");
        };
        if (!stream.open(QIODevice::ReadOnly)) {
            cantRead();
            return std::nullopt;
        }
        // As many bytes as the file's length, not "until the end": a device
        // file would otherwise never end.
        data = stream.read(stream.size());
        if (stream.error() != QFileDevice::NoError) {
            cantRead();
            return std::nullopt;
        }
    }

    if (data.size() < HeaderBytes) {
        err = QStringLiteral("the file is empty");
        return std::nullopt;
    }
    if (IdIs(data, 0, "RIFF"))
        return LoadWAV(data, targetRate, err);
    if (IdIs(data, 0, "FORM"))
        return LoadAIFF(data, targetRate, err);
    if (file.endsWith(QStringLiteral(".mp3"), Qt::CaseInsensitive)) {
        try {
            MP3Decoder decoder(targetRate);
            decoder.Feed(data);
            MaybeBlock samples = decoder.Read();
            if (!samples) {
                err = QStringLiteral("no audio decoded from the MP3");
                return std::nullopt;
            }
            return samples;
        } catch (const UnsupportedOperation& e) {
            err = e.Message();
            return std::nullopt;
        }
    }
    err = QStringLiteral("not a WAV, AIFF or MP3 file");
    return std::nullopt;
}

MaybeBlock LoadWAV(const QByteArray& data, int64_t targetRate, QString& err) {
    err.clear();
    if (!IdIs(data, FormTypeAt, "WAVE")) {
        err = QStringLiteral("not a WAV file");
        return std::nullopt;
    }

    int64_t format = 0;
    int64_t channels = 0;
    int64_t bits = 0;
    double rate = 0.0;
    int64_t dataStart = 0;
    int64_t dataLength = 0;
    // The last "fmt " ran past the end of the file, so its fields are unknown.
    bool fmtCutOff = false;

    const int64_t fileLength = data.size();
    ForEachChunk(data, false, [&](int64_t pos, int64_t body, uint32_t size) {
        if (IdIs(data, pos, "fmt ")) {
            // The fields are read where the layout puts them, whatever the
            // chunk size says; only the end of the file bounds them.
            fmtCutOff = !Fits(data, body, FmtFieldsEnd);
            if (!fmtCutOff) {
                int64_t tag = qFromLittleEndian<quint16>(At(data, body + FmtTagAt));
                if (tag == FormatExtensible && size >= FmtSubFormatMinSize) {
                    fmtCutOff = !Fits(data, body, FmtSubFormatEnd);
                    if (!fmtCutOff)
                        tag = qFromLittleEndian<quint16>(At(data, body + FmtSubFormatAt));
                }
                if (!fmtCutOff) {
                    format = tag;
                    channels = qFromLittleEndian<quint16>(At(data, body + FmtChannelsAt));
                    rate = double(qFromLittleEndian<quint32>(At(data, body + FmtRateAt)));
                    bits = qFromLittleEndian<quint16>(At(data, body + FmtBitsAt));
                }
            }
        } else if (IdIs(data, pos, "data")) {
            dataStart = body;
            dataLength = std::min<int64_t>(size, fileLength - body);
        }
    });

    if (fmtCutOff) {
        err = NoUsableWAV;
        return std::nullopt;
    }
    if (format != FormatPCM && format != FormatFloat) {
        err = QStringLiteral("only PCM WAV files are supported (format ") +
              QString::number(format) + QStringLiteral(")");
        return std::nullopt;
    }
    if (channels < 1 || dataLength <= 0 || rate <= 0.0) {
        err = NoUsableWAV;
        return std::nullopt;
    }
    return ToFloatMono(data, dataStart, dataLength, channels, bits, format == FormatFloat, true,
                       rate, targetRate, err);
}

MaybeBlock LoadAIFF(const QByteArray& data, int64_t targetRate, QString& err) {
    err.clear();
    const bool aifc = IdIs(data, FormTypeAt, "AIFC");
    if (!aifc && !IdIs(data, FormTypeAt, "AIFF")) {
        err = QStringLiteral("not an AIFF file");
        return std::nullopt;
    }

    int64_t channels = 0;
    int64_t bits = 0;
    double rate = 0.0;
    int64_t dataStart = 0;
    int64_t dataLength = 0;
    bool isFloat = false;
    bool littleEndian = false;

    const int64_t fileLength = data.size();
    ForEachChunk(data, true, [&](int64_t pos, int64_t body, uint32_t size) {
        if (IdIs(data, pos, "COMM")) {
            const bool hasCompression = aifc && size >= CommCompressionMinSize;
            const int64_t fieldsEnd = hasCompression ? CommCompressionEnd : CommFieldsEnd;
            if (Fits(data, body, fieldsEnd)) {
                channels = qFromBigEndian<qint16>(At(data, body + CommChannelsAt));
                bits = qFromBigEndian<qint16>(At(data, body + CommBitsAt));
                rate = Extended80(data, body + CommRateAt);
                if (hasCompression) {
                    if (IdIsExactly(data, body + CommCompressionAt, "sowt"))
                        littleEndian = true;
                    if (IdIs(data, body + CommCompressionAt, "fl32"))
                        isFloat = true;
                }
            } else {
                // Cut off by the end of the file: its fields are unknown.
                channels = 0;
            }
        } else if (IdIs(data, pos, "SSND")) {
            if (Fits(data, body, SsndOffsetEnd)) {
                const uint32_t offset = qFromBigEndian<quint32>(At(data, body));
                dataStart = body + SsndHeaderBytes + int64_t(offset);
                // Negative when the offset lies beyond the chunk or the file.
                const double length =
                    std::min(double(size) - double(SsndHeaderBytes) - double(offset),
                             double(fileLength) - double(dataStart));
                dataLength = int64_t(std::trunc(length));
            } else {
                dataStart = body;
                dataLength = 0;
            }
        }
    });

    if (channels < 1 || dataLength <= 0 || rate <= 0.0) {
        err = NoUsableAIFF;
        return std::nullopt;
    }
    return ToFloatMono(data, dataStart, dataLength, channels, bits, isFloat, littleEndian, rate,
                       targetRate, err);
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
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32) {
        err = QString::number(bits) + QStringLiteral("-bit audio isn't supported");
        return std::nullopt;
    }

    offset = std::clamp<int64_t>(offset, 0, data.size());
    bytes = std::clamp<int64_t>(bytes, 0, data.size() - offset);
    const int64_t bytesPerSample = bits / 8;
    // channels > bytes also keeps channels * bytesPerSample from overflowing.
    const int64_t frames =
        (channels < 1 || channels > bytes) ? 0 : bytes / (channels * bytesPerSample);

    const bool resample = std::abs(srcRate - double(targetRate)) > SameRateTolerance;
    if (resample && frames > 0 &&
        !(ResampledLength(frames, srcRate, targetRate) <= MaxResampledSamples(targetRate))) {
        err =
            QStringLiteral("the sound would last more than %1 minutes at its sample rate of %2 Hz")
                .arg(MaxResampledSeconds / 60)
                .arg(srcRate);
        return std::nullopt;
    }

    SampleBlock out(frames * OutSampleBytes, Qt::Uninitialized);
    const uchar* in = At(data, offset);
    auto* dst = reinterpret_cast<uchar*>(out.data());
    const auto mix = [&](auto decode) {
        MixDown(in, frames, channels, bytesPerSample, dst, decode);
    };
    switch (bits) {
    case 8:
        // WAV (and AIFC "sowt") 8-bit samples are unsigned, AIFF ones signed.
        if (littleEndian)
            mix([](const uchar* p) { return (double(p[0]) - 128.0) / 128.0; });
        else
            mix([](const uchar* p) { return double(qint8(p[0])) / 128.0; });
        break;
    case 16:
        if (littleEndian)
            mix([](const uchar* p) { return double(qFromLittleEndian<qint16>(p)) / 32768.0; });
        else
            mix([](const uchar* p) { return double(qFromBigEndian<qint16>(p)) / 32768.0; });
        break;
    case 24:
        if (littleEndian)
            mix([](const uchar* p) { return Signed24(p[0] + 256 * p[1] + 65536 * p[2]); });
        else
            mix([](const uchar* p) { return Signed24(p[2] + 256 * p[1] + 65536 * p[0]); });
        break;
    case 32:
        if (isFloat && littleEndian)
            mix([](const uchar* p) { return double(qFromLittleEndian<float>(p)); });
        else if (isFloat)
            mix([](const uchar* p) { return double(qFromBigEndian<float>(p)); });
        else if (littleEndian)
            mix([](const uchar* p) { return double(qFromLittleEndian<qint32>(p)) / 2147483648.0; });
        else
            mix([](const uchar* p) { return double(qFromBigEndian<qint32>(p)) / 2147483648.0; });
        break;
    }

    if (resample)
        return Resample(out, srcRate, targetRate);
    return out;
}

SampleBlock Resample(const SampleBlock& samples, double srcRate, int64_t dstRate) {
    const int64_t n = samples.size() / OutSampleBytes;
    const double length = ResampledLength(n, srcRate, dstRate);
    if (n == 0 || !(length >= 0.0 && length <= MaxResampledSamples(dstRate)))
        return SampleBlock();
    const auto m = int64_t(length);

    const auto* in = reinterpret_cast<const uchar*>(samples.constData());
    const auto sample = [in](int64_t k) {
        return double(qFromLittleEndian<float>(in + k * OutSampleBytes));
    };
    SampleBlock out(m * OutSampleBytes, Qt::Uninitialized);
    auto* dst = reinterpret_cast<uchar*>(out.data());
    const double step = srcRate / double(dstRate);
    for (int64_t i = 0; i < m; ++i) {
        const double x = double(i) * step;
        // Rounding in i * step may land on n itself; hold the last sample there.
        const int64_t k = std::min(int64_t(std::floor(x)), n - 1);
        const double frac = x - double(k);
        const double a = sample(k);
        const double b = k + 1 < n ? sample(k + 1) : a;
        qToLittleEndian<float>(float(a + (b - a) * frac), dst + i * OutSampleBytes);
    }
    return out;
}

} // namespace IDLoader
