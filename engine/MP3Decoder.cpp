#include "MP3Decoder.h"

#include "UnsupportedOperation.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>
#include <mpg123.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

// The library functions the decoder calls, looked up once per loaded library.
struct Mpg123Library {
    decltype(&mpg123_init) init = nullptr;
    decltype(&mpg123_new) create = nullptr;
    // The header maps mpg123_param to mpg123_param2, whose int parameter is
    // passed exactly like the enum of mpg123_param; the old name is the one
    // every version of the library exports.
    decltype(&mpg123_param) param = nullptr;
    decltype(&mpg123_format_none) formatNone = nullptr;
    decltype(&mpg123_format) format = nullptr;
    decltype(&mpg123_open_feed) openFeed = nullptr;
    decltype(&mpg123_feed) feed = nullptr;
    decltype(&mpg123_read) read = nullptr;
    decltype(&mpg123_delete) destroy = nullptr;
};

namespace {

const QString LoadFailedMessage =
    QStringLiteral("libmpg123 could not be loaded (lib/libmpg123.so.0 in the folder above the "
                   "program's, or the system's libmpg123.so.0)");
constexpr const char* LibraryFileName = "libmpg123.so.0";
constexpr long MonoMixQuiet = MPG123_QUIET | MPG123_MONO_MIX;
constexpr long UnlimitedResync = -1;
constexpr qsizetype SampleBytes = 4; // mono float32

std::mutex gMutex;
QStringList gCandidatesForTesting; // guarded by gMutex
// Libraries a decoder has used stay loaded for the life of the process, so
// each is initialised exactly once and a handle value always names the same
// loaded library. Keyed by dlopen handle; guarded by gMutex.
std::map<void*, std::unique_ptr<Mpg123Library>> gLoaded;

QString ExecutableFolder() {
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath())
        .absolutePath();
}

// The bundled copy beside the program first (<executable folder>/../lib),
// then whatever the system's library search finds.
QStringList Candidates() {
    {
        std::lock_guard lock(gMutex);
        if (!gCandidatesForTesting.isEmpty())
            return gCandidatesForTesting;
    }
    const QString bundled =
        QDir::cleanPath(ExecutableFolder() + QStringLiteral("/../lib/") + LibraryFileName);
    return {bundled, QString::fromLatin1(LibraryFileName)};
}

// A dlopen handle of the first candidate that loads and exports mpg123_new,
// or null. The caller owns the reference and must dlclose it.
void* OpenLibrary() {
    for (const QString& path : Candidates()) {
        void* handle = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            continue;
        if (dlsym(handle, "mpg123_new"))
            return handle;
        dlclose(handle);
    }
    return nullptr;
}

template <typename Function> bool Resolve(void* handle, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(handle, name));
    return function != nullptr;
}

std::unique_ptr<Mpg123Library> ResolveAll(void* handle) {
    auto library = std::make_unique<Mpg123Library>();
    const bool complete = Resolve(handle, "mpg123_init", library->init) &&
                          Resolve(handle, "mpg123_new", library->create) &&
                          Resolve(handle, "mpg123_param", library->param) &&
                          Resolve(handle, "mpg123_format_none", library->formatNone) &&
                          Resolve(handle, "mpg123_format", library->format) &&
                          Resolve(handle, "mpg123_open_feed", library->openFeed) &&
                          Resolve(handle, "mpg123_feed", library->feed) &&
                          Resolve(handle, "mpg123_read", library->read) &&
                          Resolve(handle, "mpg123_delete", library->destroy);
    return complete ? std::move(library) : nullptr;
}

// The loaded library, initialised once; throws when it is missing or lacks a
// function the decoder calls. Every function is looked up before the first
// call, so an incomplete library is refused before anything in it has run.
const Mpg123Library& LoadMpg123() {
    void* handle = OpenLibrary();
    if (!handle)
        throw UnsupportedOperation(LoadFailedMessage);

    std::lock_guard lock(gMutex);
    if (const auto found = gLoaded.find(handle); found != gLoaded.end()) {
        dlclose(handle); // the pinned reference keeps it loaded
        return *found->second;
    }
    std::unique_ptr<Mpg123Library> library = ResolveAll(handle);
    if (!library) {
        dlclose(handle);
        throw UnsupportedOperation(LoadFailedMessage);
    }
    library->init();
    return *gLoaded.emplace(handle, std::move(library)).first->second;
}

} // namespace

MP3Decoder::MP3Decoder(int64_t rate) {
    const Mpg123Library& library = LoadMpg123();
    mLibrary = &library;

    int error = 0;
    mHandle = library.create(nullptr, &error);
    if (!mHandle)
        throw UnsupportedOperation(QStringLiteral("mpg123_new failed (") + QString::number(error) +
                                   u')');

    library.param(mHandle, MPG123_ADD_FLAGS, MonoMixQuiet, 0.0);
    library.param(mHandle, MPG123_FORCE_RATE, static_cast<long>(rate), 0.0);
    // Bytes that are not MP3 must be skipped, however many: with the
    // library's default limit a resync gives up after 1 KiB and Read stops at
    // that error, so a junk body piles up inside the library faster than it
    // is read, without bound, and the stream after it falls ever further
    // behind.
    library.param(mHandle, MPG123_RESYNC_LIMIT, UnlimitedResync, 0.0);
    library.formatNone(mHandle);
    library.format(mHandle, static_cast<long>(rate), MPG123_MONO, MPG123_ENC_FLOAT_32);
    if (library.openFeed(mHandle) != MPG123_OK) {
        // The destructor does not run for a constructor that throws.
        library.destroy(mHandle);
        mHandle = nullptr;
        throw UnsupportedOperation(QStringLiteral("mpg123_open_feed failed"));
    }
    mOutBuf = QByteArray(OutBufBytes, Qt::Uninitialized);
}

MP3Decoder::~MP3Decoder() {
    if (mHandle) {
        mLibrary->destroy(mHandle);
        mHandle = nullptr;
    }
}

bool MP3Decoder::IsAvailable() {
    void* handle = OpenLibrary();
    if (!handle)
        return false;
    dlclose(handle);
    return true;
}

void MP3Decoder::Feed(const QByteArray& data) {
    if (!mHandle || data.isEmpty())
        return;
    mLibrary->feed(mHandle, reinterpret_cast<const unsigned char*>(data.constData()),
                   static_cast<size_t>(data.size()));
}

MaybeBlock MP3Decoder::Read() {
    constexpr qsizetype BufferSamples = OutBufBytes / SampleBytes;
    MaybeBlock joined;
    for (;;) {
        const SampleBlock piece = ReadSome(BufferSamples);
        if (!piece.isEmpty()) {
            if (!joined)
                joined.emplace();
            joined->append(QByteArrayView(piece)); // a copy, growing geometrically
        }
        if (piece.size() < OutBufBytes)
            return joined;
    }
}

SampleBlock MP3Decoder::ReadSome(qsizetype maxSamples) {
    if (!mHandle || maxSamples <= 0)
        return {};
    const size_t want = size_t(std::min(maxSamples * SampleBytes, OutBufBytes));
    auto* out = reinterpret_cast<unsigned char*>(mOutBuf.data());
    size_t filled = 0;
    while (filled < want) {
        size_t done = 0;
        const int code = mLibrary->read(mHandle, out + filled, want - filled, &done);
        filled += done;
        if (code == MPG123_OK || code == MPG123_NEW_FORMAT)
            continue;
        if (code != MPG123_NEED_MORE && code != MPG123_DONE)
            LastError = code;
        break;
    }
    return SampleBlock::fromRawData(mOutBuf.constData(), qsizetype(filled));
}

void MP3Decoder::SetLibraryCandidatesForTesting(const QStringList& paths) {
    std::lock_guard lock(gMutex);
    gCandidatesForTesting = paths;
}
