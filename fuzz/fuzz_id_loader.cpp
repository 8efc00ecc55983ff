// The Station ID file is outside input: whatever its bytes and its name, the
// loader must stay inside its buffer, end, and keep its contract (a block of
// whole float samples and no error text, or nothing and a reason).
//
// The first byte of an input chooses the file name's ending; the rest is the
// file. It is loaded through Load itself, from a real file, so that reading
// the file, the choice of format by content and name, and the MP3 branch all
// run; the container readers also get the bare bytes, where AddressSanitizer
// sees a read of even one byte past them.

#include "IDLoader.h"

#include <QByteArray>
#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace {

// Both letter cases of ".mp3" count; ".txt" shows that the name alone never
// makes MP3 data of anything else.
const char* const Endings[] = {".wav", ".aif", ".aiff", ".aifc", ".mp3", ".MP3", ".txt"};

void Check(const MaybeBlock& result, const QString& err) {
    if (result.has_value() == !err.isEmpty())
        std::abort();
    if (result && result->size() % 4 != 0)
        std::abort();
}

QString gFolder;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static QTemporaryDir folder;
    if (!folder.isValid())
        std::abort();
    gFolder = folder.path();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size < 1)
        return 0;
    const char* ending = Endings[bytes[0] % std::size(Endings)];
    const char* file = reinterpret_cast<const char*>(bytes + 1);
    const size_t fileSize = size - 1;

    // No copy: the fuzzer's buffer holds exactly the file.
    const QByteArray data = QByteArray::fromRawData(file, qsizetype(fileSize));
    QString err;
    Check(IDLoader::LoadWAV(data, StreamRate, err), err);
    Check(IDLoader::LoadAIFF(data, StreamRate, err), err);

    const QString path = QDir(gFolder).filePath(QStringLiteral("id") + QLatin1String(ending));
    std::FILE* out = std::fopen(QFile::encodeName(path).constData(), "wb");
    if (!out || std::fwrite(file, 1, fileSize, out) != fileSize || std::fclose(out) != 0)
        std::abort();
    Check(IDLoader::Load(path, StreamRate, err), err);
    return 0;
}
