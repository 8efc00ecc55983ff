// The Station ID file is outside input: whatever its bytes, the WAV and AIFF
// readers must stay inside the buffer, end, and keep their contract (a block
// of whole float samples and no error text, or nothing and a reason).

#include "IDLoader.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void Check(const MaybeBlock& result, const QString& err) {
    if (result.has_value() == !err.isEmpty())
        std::abort();
    if (result && result->size() % 4 != 0)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    // No copy: the fuzzer's buffer holds exactly the input, so AddressSanitizer
    // sees a read of even one byte past it.
    const QByteArray data =
        QByteArray::fromRawData(reinterpret_cast<const char*>(bytes), qsizetype(size));
    QString err;
    Check(IDLoader::LoadWAV(data, StreamRate, err), err);
    Check(IDLoader::LoadAIFF(data, StreamRate, err), err);
    return 0;
}
