#pragma once

#include <QByteArray>

#include <cstdint>
#include <optional>

// A SampleBlock is a byte buffer of 32-bit IEEE float mono samples in
// little-endian order at StreamRate; sample count = size() / 4. QByteArray is
// implicitly shared, so handing a block on passes the same block, not a copy.
using SampleBlock = QByteArray;

// Where a caller may get "no block at all" (nil) as opposed to an empty block.
using MaybeBlock = std::optional<SampleBlock>;

// Samples per second of the decoder, the cue detector, the loader, the ring
// and the output.
inline constexpr int64_t StreamRate = 44100;
