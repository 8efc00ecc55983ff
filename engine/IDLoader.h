#pragma once

#include "SampleBlock.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

// Turns a Station ID sound file (WAV, AIFF/AIFC, MP3) into a mono SampleBlock
// at the wanted rate. Keeps no state. On failure the result is nullopt and
// err holds a short reason; on success err is empty.
//
// The file is outside input: whatever its bytes say, nothing is read outside
// the buffer, and a file whose declared rate would resample it to more than
// MaxResampledSeconds at the wanted rate is refused before anything large is
// allocated.
namespace IDLoader {

// The longest Station ID resampling may produce. A Station ID lasts seconds;
// this only stops an absurd declared rate (an AIFF rate can be arbitrarily
// small) from asking for gigabytes.
inline constexpr int64_t MaxResampledSeconds = 600;

MaybeBlock Load(const QString& file, int64_t targetRate, QString& err);
MaybeBlock LoadWAV(const QByteArray& data, int64_t targetRate, QString& err);
MaybeBlock LoadAIFF(const QByteArray& data, int64_t targetRate, QString& err);

// 0 when the ten bytes at offset do not lie inside data.
double Extended80(const QByteArray& data, int64_t offset);

// err is set only on failure. offset and bytes are clamped to data, so a
// caller's slip reads nothing outside it.
MaybeBlock ToFloatMono(const QByteArray& data, int64_t offset, int64_t bytes, int64_t channels,
                       int64_t bits, bool isFloat, bool littleEndian, double srcRate,
                       int64_t targetRate, QString& err);

// Linear interpolation. Gives an empty block for an output longer than
// MaxResampledSeconds at dstRate (ToFloatMono refuses those with an error
// before it gets here) or for rates that give no sensible length.
SampleBlock Resample(const SampleBlock& samples, double srcRate, int64_t dstRate);

} // namespace IDLoader
