#pragma once

#include "SampleBlock.h"

#include <QStringList>

#include <cstdint>

struct mpg123_handle_struct;
struct Mpg123Library;

// Feed-mode wrapper over libmpg123, which is loaded at run time: the program
// runs without it. Output: mono float32 at the rate given to the constructor.
// Event loop thread only; one owner at a time.
class MP3Decoder {
public:
    // Throws UnsupportedOperation when the library is missing, lacks one of the
    // functions the decoder calls, or cannot be set up.
    explicit MP3Decoder(int64_t rate);
    ~MP3Decoder();
    MP3Decoder(const MP3Decoder&) = delete;
    MP3Decoder& operator=(const MP3Decoder&) = delete;

    // Whether the library can be loaded and exports mpg123_new; asks anew each call.
    static bool IsAvailable();

    // Hands bytes to the library; nothing happens for empty data.
    void Feed(const QByteArray& data);
    // Everything decodable so far as one block; nullopt when nothing was decoded.
    MaybeBlock Read();
    // At most `maxSamples` more samples (at most OutBufBytes / 4 a call),
    // decoded into the decoder's own buffer and returned as a view of it: no
    // allocation, and the view is valid only until the next call. Fewer than
    // asked means that the bytes fed so far are used up, or that an error
    // ended the read (LastError).
    SampleBlock ReadSome(qsizetype maxSamples);

    // The last mpg123 code that ended a Read as an error; never reset.
    int64_t LastError = 0;

    // Bytes of the buffer every mpg123_read call writes into.
    static constexpr qsizetype OutBufBytes = 65536;

    // Test seam only: the library files tried, in order (empty = the
    // program's own search). Not reachable from any option or setting.
    static void SetLibraryCandidatesForTesting(const QStringList& paths);

private:
    mpg123_handle_struct* mHandle = nullptr;
    QByteArray mOutBuf;
    const Mpg123Library* mLibrary = nullptr; // stays loaded for the process
};
