#pragma once

#include "SampleBlock.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

// Turns a Station ID sound file (WAV, AIFF/AIFC, MP3) into a mono SampleBlock
// at the wanted rate. Keeps no state. On failure the result is nullopt and
// err holds a short reason; on success err is empty.
namespace IDLoader {

MaybeBlock Load(const QString& file, int64_t targetRate, QString& err);
MaybeBlock LoadWAV(const QByteArray& data, int64_t targetRate, QString& err);
MaybeBlock LoadAIFF(const QByteArray& data, int64_t targetRate, QString& err);
double Extended80(const QByteArray& data, int64_t offset);
MaybeBlock ToFloatMono(const QByteArray& data, int64_t offset, int64_t bytes, int64_t channels,
                       int64_t bits, bool isFloat, bool littleEndian, double srcRate,
                       int64_t targetRate, QString& err);
SampleBlock Resample(const SampleBlock& samples, double srcRate, int64_t dstRate);

} // namespace IDLoader
