#pragma once

#include "SampleBlock.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <stop_token>

// Turns a Station ID sound file (WAV, AIFF/AIFC, MP3) into a mono SampleBlock
// at the wanted rate. Keeps no state. On failure the result is nullopt and
// err holds a short reason; on success err is empty.
//
// The file is outside input: whatever its bytes say, nothing is read outside
// the buffer, and a sound that would last more than MaxSoundSeconds at the
// wanted rate is refused before anything large is allocated.
//
// Memory: a load holds the finished sound, allocated once at its final
// length, and beyond it only pieces of a fixed size (PieceMemoryBytes at
// most): the samples of a WAV or AIFF file are read, mixed down and
// resampled a piece at a time straight into the finished sound. An MP3 is
// decoded a piece at a time into room for the longest sound, which takes
// memory only where it is filled and is trimmed to the sound at the end.
//
// Load may take a while on a large file, so the program calls it away from
// its event loop; it touches nothing shared, and gives up between two pieces
// once its stop token asks it to.
namespace IDLoader {

// The longest Station ID any file may give, in every format and at every
// rate. A Station ID lasts seconds; this only stops a huge file or an absurd
// declared rate (an AIFF rate can be arbitrarily small) from filling memory.
inline constexpr int64_t MaxSoundSeconds = 600;

// Larger files are refused before a byte is read. Ten minutes of stereo
// 24-bit audio at 96 kHz still fits.
inline constexpr int64_t MaxFileBytes = int64_t(512) * 1024 * 1024;

// The most a load holds beyond the finished sound: a piece of raw frames
// (64 kB, or one frame of 65535 channels of 32 bits) and its mono samples,
// or a piece of an MP3 file and the decoder's buffer.
inline constexpr int64_t PieceMemoryBytes = int64_t(1) * 1024 * 1024;

// Only a regular file is opened, without waiting on it (a FIFO or a device
// would otherwise block or never end). WAV and AIFF headers are read first,
// and the sample data only once the sound's length is known to fit; an MP3
// is read and decoded piece by piece and given up once it runs too long.
// A stop request ends the load between two pieces with the reason
// "the load was stopped".
MaybeBlock Load(const QString& file, int64_t targetRate, QString& err, std::stop_token stop = {});

// A sound of no samples is refused like any other unusable file: it would
// silently replace a good Station ID.
MaybeBlock LoadWAV(const QByteArray& data, int64_t targetRate, QString& err);
MaybeBlock LoadAIFF(const QByteArray& data, int64_t targetRate, QString& err);

// 0 when the ten bytes at offset do not lie inside data.
double Extended80(const QByteArray& data, int64_t offset);

// err is set only on failure. offset and bytes are clamped to data, so a
// caller's slip reads nothing outside it. Non-finite float samples become
// silence; finite ones are kept as they are, beyond full scale too (the
// sound output clips them like any other loud sample).
MaybeBlock ToFloatMono(const QByteArray& data, int64_t offset, int64_t bytes, int64_t channels,
                       int64_t bits, bool isFloat, bool littleEndian, double srcRate,
                       int64_t targetRate, QString& err);

// Linear interpolation. Gives an empty block for an output longer than
// MaxSoundSeconds at dstRate (ToFloatMono refuses those with an error
// before it gets here) or for rates that give no sensible length.
SampleBlock Resample(const SampleBlock& samples, double srcRate, int64_t dstRate);

} // namespace IDLoader
