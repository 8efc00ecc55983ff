// Finding, choosing and loading the Station ID file, and the ID Now button.

#include "AppTestSupport.h"
#include "Prefs.h"

#include "IDLoader.h"
#include "Rovoduzudired.h"
#include "support/LoadMemory.h"

#include <QDir>
#include <QEvent>
#include <QFile>
#include <QLocale>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QtEndian>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

using namespace AppTest;

namespace {

// Used both as the sample rate of every file written here and as the stream rate handed to
// IDLoader::Load, so a file of N seconds holds N * 44100 samples.
constexpr int64_t Rate = 44100;

// A quiet sine, so that every sample of the file is a real sample.
QByteArray Pcm16(int64_t samples, bool bigEndian) {
    // Two bytes per 16-bit sample; left uninitialized because the loop below writes every byte.
    QByteArray data(samples * 2, Qt::Uninitialized);
    for (int64_t i = 0; i < samples; ++i) {
        // An amplitude of 3000 stays well inside the 16-bit range of -32768 to 32767.
        const auto v = static_cast<int16_t>(3000 * std::sin(double(i) * 0.0627));
        // WAV stores samples little-endian and AIFF big-endian, so each writer asks for its own
        // order.
        if (bigEndian)
            qToBigEndian<int16_t>(v, data.data() + 2 * i);
        else
            qToLittleEndian<int16_t>(v, data.data() + 2 * i);
    }
    return data;
}

// A WAV header whose "data" chunk holds dataBytes.
QByteArray WavHeader(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits,
                     uint32_t dataBytes) {
    QByteArray f;
    // Both helpers append the value's bytes in the order the machine holds them in memory.
    auto u32 = [&f](uint32_t v) { f.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&f](uint16_t v) { f.append(reinterpret_cast<const char*>(&v), 2); };
    // Bytes per frame: one 16-bit channel gives 1 * 16 / 8 = 2.
    const auto align = uint16_t(channels * bits / 8);
    f += "RIFF";
    // The RIFF size counts everything after this field: 4 for "WAVE", 24 for the fmt chunk and 8
    // for the data chunk's header, hence 36 plus the samples. The header is 44 bytes in all.
    u32(36 + dataBytes);
    f += "WAVEfmt ";
    // A fmt chunk of 16 bytes; format 1 is integer PCM and 3 is IEEE float, as the float test
    // below uses.
    u32(16);
    u16(format);
    u16(channels);
    u32(rate);
    // Bytes per second, for example 44100 * 2 = 88200 for mono 16-bit.
    u32(rate * align);
    u16(align);
    u16(bits);
    f += "data";
    u32(dataBytes);
    return f;
}

void WriteWav(const QString& path, int64_t samples) {
    const QByteArray pcm = Pcm16(samples, false);
    WriteFile(path, WavHeader(1, 1, Rate, 16, uint32_t(pcm.size())) + pcm);
}

void WriteAiff(const QString& path, int64_t samples) {
    const QByteArray pcm = Pcm16(samples, true);
    QByteArray f;
    auto be32 = [&f](uint32_t v) {
        char b[4];
        qToBigEndian<uint32_t>(v, b);
        f.append(b, 4);
    };
    auto be16 = [&f](uint16_t v) {
        char b[2];
        qToBigEndian<uint16_t>(v, b);
        f.append(b, 2);
    };
    f += "FORM";
    // FORM size: 4 for "AIFF", 26 for the COMM chunk (8 of header plus 18), 16 for the SSND header
    // with its offset and block size, then the samples.
    be32(uint32_t(4 + 26 + 16 + pcm.size()));
    f += "AIFFCOMM";
    // COMM holds 2 bytes of channels, 4 of frames, 2 of bits and 10 of rate: 18 bytes.
    be32(18);
    be16(1);
    // Frame count, which for mono equals the sample count.
    be32(uint32_t(samples));
    be16(16);
    f.append("\x40\x0E\xAC\x44\x00\x00\x00\x00\x00\x00", 10); // 44100 as an 80-bit float
    f += "SSND";
    // SSND size counts its offset and block-size fields (8 bytes) plus the samples.
    be32(uint32_t(8 + pcm.size()));
    // Offset and block size of 0: the samples start straight after these fields.
    be32(0);
    be32(0);
    f += pcm;
    WriteFile(path, f);
}

const QString NotFoundLine = QStringLiteral(
    "Station ID file not found. Put \"Station ID.wav\" next to the app or choose one with Station "
    "ID\u2026");
const QString RetainingLine = QStringLiteral("Retaining last sound file data");

// Seconds as the lines show them: with the system's decimal separator.
QString Seconds(const char* withPoint) {
    // Expectations are written with '.', so on a system whose decimal separator is ',' they still
    // match the window's lines.
    return QString::fromLatin1(withPoint).replace(u'.', QLocale::system().decimalPoint());
}

QString LoadedLine(const QString& name, const char* seconds) {
    return QStringLiteral("Sound file located and opened: %1 (%2 s)").arg(name, Seconds(seconds));
}

QString MissingLine(const QString& name, const QString& path) {
    return QStringLiteral("The chosen Station ID file wasn't found: %1 (%2)").arg(name, path);
}

using Step = MainWindow::StationIDStep;

// Holds the Station ID worker at one step until the test lets it go on, or
// until the window asks it to stop: the stand-in for a file system that
// stops answering there.
class WorkerGate {
public:
    // Every other step passes straight through the hook; only the step given here waits.
    explicit WorkerGate(Step at) {
        // The worker keeps its own copy of the hook, and with it the state.
        MainWindow::SetStationIDWorkerHookForTesting(
            [state = mState, at](Step step, std::stop_token stop) {
                if (step != at)
                    return;
                // Set before waiting, so the test can see that the worker has reached the step.
                state->held = true;
                std::unique_lock lock(state->mutex);
                // The stop_token overload of condition_variable_any also wakes when stop is
                // requested, so a closing window ends the wait even if Open is never called.
                state->opened.wait(lock, stop, [&state] { return state->open; });
            });
    }
    // Opens first so a held worker can finish, then removes the hook so later loads are not held.
    ~WorkerGate() {
        Open();
        MainWindow::SetStationIDWorkerHookForTesting({});
    }
    bool Held() const { return mState->held; }
    void Open() {
        {
            // Set under the mutex so a waiter cannot check the predicate and miss this change
            // before it starts waiting.
            const std::lock_guard lock(mState->mutex);
            mState->open = true;
        }
        mState->opened.notify_all();
    }

private:
    struct State {
        // Atomic because the worker writes it while the test thread reads it.
        std::atomic<bool> held{false};
        std::mutex mutex;
        std::condition_variable_any opened;
        bool open = false;
    };
    std::shared_ptr<State> mState = std::make_shared<State>();
};

// While it lives, no thread can start: each would get a stack larger than
// the address space.
class NoNewThreads {
public:
    NoNewThreads() {
        // On failure nothing is replaced and Active stays false, which the test asserts.
        if (::pthread_getattr_default_np(&mSaved) != 0)
            return;
        pthread_attr_t huge;
        ::pthread_attr_init(&huge);
        // 2^50 bytes is accepted as an attribute value; the failure only comes when a thread is
        // created and its stack cannot be reserved. Active is true only when both calls succeed.
        mActive = ::pthread_attr_setstacksize(&huge, size_t(1) << 50) == 0 &&
                  ::pthread_setattr_default_np(&huge) == 0;
        ::pthread_attr_destroy(&huge);
    }
    ~NoNewThreads() {
        // Puts back the saved defaults only if they were replaced.
        if (mActive)
            ::pthread_setattr_default_np(&mSaved);
        ::pthread_attr_destroy(&mSaved);
    }
    // Not copyable, so the saved defaults are put back exactly once.
    NoNewThreads(const NoNewThreads&) = delete;
    NoNewThreads& operator=(const NoNewThreads&) = delete;
    bool Active() const { return mActive; }

private:
    pthread_attr_t mSaved{};
    bool mActive = false;
};

// A symbolic link whose own access time tells whether a path was looked up
// through it since it was last cleared. Following a link stamps that time
// whenever it is older than the link's last change, even under "relatime";
// clearing it sets it back to 1970, and is such a change.
class LookupWitness {
public:
    LookupWitness(const QString& link, const QString& target) : mLink(QFile::encodeName(link)) {
        // Creates the link at link pointing to target; the access time its creation leaves is
        // cleared straight after.
        EXPECT_TRUE(QFile::link(target, link));
        Clear();
    }
    void Clear() {
        // The access time goes to 0 (1970) while UTIME_OMIT leaves the modification time alone;
        // AT_SYMLINK_NOFOLLOW makes the change land on the link, not its target.
        const timespec times[2] = {{0, 0}, {0, UTIME_OMIT}};
        EXPECT_EQ(::utimensat(AT_FDCWD, mLink.constData(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    bool Followed() const {
        struct stat info {};
        EXPECT_EQ(::lstat(mLink.constData(), &info), 0);
        // Any time other than 0 means something followed the link since the last Clear.
        return info.st_atim.tv_sec != 0;
    }

private:
    QByteArray mLink;
};

// Takes in and clears what the witness saw as the Station ID worker's result
// reaches the window: from then on a lookup is the event loop's.
class HandOverWatch : public QObject {
public:
    HandOverWatch(LookupWitness& witness, std::function<bool()> loading)
        : mWitness(witness), mLoading(std::move(loading)) {}
    bool WorkerLooked() const { return mWorkerLooked; }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        // Queued calls reach the window as MetaCall events; one that arrives while a load is still
        // under way is taken as the worker's result, so whatever the link saw up to now was the
        // worker's doing.
        if (event->type() == QEvent::MetaCall && mLoading()) {
            // Or-ed so a later event cannot undo what an earlier one recorded.
            mWorkerLooked = mWorkerLooked || mWitness.Followed();
            mWitness.Clear();
        }
        // The event always goes on to the window unchanged.
        return false;
    }

private:
    LookupWitness& mWitness;
    std::function<bool()> mLoading;
    bool mWorkerLooked = false;
};

} // namespace

class AppStationIDTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetData();
        ASSERT_TRUE(mAppFolder.isValid());
        // Set before the window opens, so its opening load already looks in this folder.
        MainWindow::SetApplicationFolderForTesting(mAppFolder.path());
        // The stream points at a port nothing listens on.
        WritePrefs("StreamURL=http://127.0.0.1:" + QByteArray::number(DeadPort()) + "/listen\n");
        w = OpenWindow();
        ASSERT_NE(w->Engine, nullptr);
        // Loads are waited for with the event loop turning: no reconnect
        // lines of the engine's in between.
        w->Engine->Stop();
        // The opening's own load (of nothing) is done before a test starts.
        WaitForLoads();
    }
    void TearDown() override {
        // The file-choice seam is cleared before closing, and the worker hook and folder only
        // after, so the window never runs without them while open.
        MainWindow::SetFileChoiceForTesting({});
        CloseWindow();
        MainWindow::SetStationIDWorkerHookForTesting({});
        MainWindow::SetApplicationFolderForTesting({});
    }

    QString AppFile(const QString& name) const { return QDir(mAppFolder.path()).filePath(name); }
    // A file away from the program's folder.
    QString ElsewhereFile(const QString& name) const {
        return QDir(mElsewhere.path()).filePath(name);
    }

    bool Loading() const { return MainWindowTestAccess{*w}.LoadingStationID(); }
    qsizetype LogSize() const { return MainWindowTestAccess{*w}.LogLines().size(); }
    // Until the load under way, and any asked for during it, is done.
    void WaitForLoads() {
        // Twenty seconds; a load that has not ended by then fails the test rather than hanging it.
        EXPECT_TRUE(QTest::qWaitFor([this] { return !Loading(); }, 20000));
    }

    // Runs one load to its end and returns what it logged.
    QStringList Load() {
        // Only lines logged after this point are returned, so each call sees just its own load.
        const qsizetype before = LogSize();
        w->LoadStationID();
        WaitForLoads();
        return LogMessagesFrom(w, before);
    }

    QStringList Choose(std::optional<QString> choice) {
        // Stands in for the file dialog; nullopt plays the part of a cancelled dialog.
        MainWindow::SetFileChoiceForTesting([choice](QWidget*) { return choice; });
        const qsizetype before = LogSize();
        // The button asks for a file through the seam and then loads it.
        w->IDFileButton()->click();
        WaitForLoads();
        return LogMessagesFrom(w, before);
    }

    QTemporaryDir mAppFolder;
    QTemporaryDir mElsewhere;
    MainWindow* w = nullptr;
};

TEST_F(AppStationIDTest, FindsTheFileAsTheTableSays) {
    // Never written, so it is always missing.
    const QString gone = ElsewhereFile(QStringLiteral("Old ID.wav"));
    struct Case {
        const char* name;
        QStringList nextToApp; // written before the load, removed after it
        QString chosen;        // StationIDFile preference
        QStringList expected;
    };
    const std::vector<Case> cases = {
        {"no preference, a WAV of exactly 3 s",
         {"Station ID.wav"},
         {},
         {LoadedLine("Station ID.wav", "3.0")}},
        {"WAV before MP3",
         {"Station ID.mp3", "Station ID.wav"},
         {},
         {LoadedLine("Station ID.wav", "3.0")}},
        {"chosen file deleted, AIF next to the app",
         {"Station ID.aif"},
         gone,
         {MissingLine("Old ID.wav", gone), "Using Station ID.aif next to the app instead",
          LoadedLine("Station ID.aif", "3.0")}},
        {"chosen file deleted, nothing next to the app, nothing loaded yet",
         {},
         gone,
         {MissingLine("Old ID.wav", gone), NotFoundLine}},
        {"nothing at all", {}, {}, {NotFoundLine}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with nothing loaded, which the "nothing loaded yet" case needs: with a
        // sound held the failure would add the retaining line.
        w->Engine->IDSamples.reset();
        for (const QString& name : c.nextToApp) {
            // The extension chooses the writer: AIFF, a text file posing as MP3, or WAV.
            if (name.endsWith(QLatin1String(".aif")))
                WriteAiff(AppFile(name), 3 * Rate);
            else if (name.endsWith(QLatin1String(".mp3")))
                WriteFile(AppFile(name), "not an MP3 at all");
            else
                WriteWav(AppFile(name), 3 * Rate);
        }
        // An empty string stands for no preference.
        Prefs::SetValue(Prefs::StationIDFileKey, c.chosen);

        EXPECT_EQ(Load(), c.expected);
        // The case loaded something exactly when its last expected line is the loaded line.
        const bool loaded = c.expected.last().startsWith(QLatin1String("Sound file located"));
        ASSERT_EQ(w->Engine->IDSamples.has_value(), loaded);
        if (loaded) {
            // 3 s * 44100 * 4 bytes = 529200: the engine holds four bytes per sample.
            EXPECT_EQ(w->Engine->IDSamples->size(), 3 * Rate * 4);
        }

        // Removed so the next case starts with an empty app folder.
        for (const QString& name : c.nextToApp)
            QFile::remove(AppFile(name));
    }
}

TEST_F(AppStationIDTest, AFailedLaterLoadRetainsTheLastGoodSound) {
    WriteWav(AppFile("Station ID.wav"), 8 * Rate);
    ASSERT_EQ(Load(), QStringList{LoadedLine("Station ID.wav", "8.0")});
    QFile::remove(AppFile("Station ID.wav"));

    const QString gone = ElsewhereFile(QStringLiteral("gone.wav"));
    Prefs::SetValue(Prefs::StationIDFileKey, gone);
    // The chosen file is gone and nothing is next to the app, yet the 8 s sound from before stays
    // and the retaining line says so.
    EXPECT_EQ(Load(), (QStringList{MissingLine("gone.wav", gone), NotFoundLine, RetainingLine}));
    ASSERT_TRUE(w->Engine->IDSamples.has_value());
    // 8 * 44100 * 4 = 1411200 bytes, the earlier file's samples.
    EXPECT_EQ(w->Engine->IDSamples->size(), 8 * Rate * 4);
}

TEST_F(AppStationIDTest, WarnsOnlyWhenTheLengthIsNeither3Nor8Seconds) {
    struct Case {
        int64_t samples;
        const char* shown;
        const char* warned; // nullptr: no warning
    };
    const std::vector<Case> cases = {
        {132300, "3.0", nullptr}, {352800, "8.0", nullptr}, {127890, "2.9", "2.900"},
        {220500, "5.0", "5.000"}, {134505, "3.0", nullptr}, // 3.05 s lies just within
        {134506, "3.1", "3.050"},                           // one sample more does not
        {355005, "8.1", "8.050"},                           // 8.05 s lies just outside
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        WriteWav(AppFile("Station ID.wav"), c.samples);
        QStringList expected{LoadedLine("Station ID.wav", c.shown)};
        // The warning follows the loaded line, never replacing it.
        if (c.warned)
            expected << QStringLiteral(
                            "Warning: Station ID.wav is %1 s long. Station IDs should be "
                            "exactly 3 or 8 seconds, including silence, so the stream "
                            "rejoins between phrases.")
                            .arg(Seconds(c.warned));
        EXPECT_EQ(Load(), expected);
    }
}

TEST_F(AppStationIDTest, ChoosingAFileStoresItAndLoadsIt) {
    const QString chosen = ElsewhereFile(QStringLiteral("My ID.aif"));
    WriteAiff(chosen, 8 * Rate);
    EXPECT_EQ(Choose(chosen), QStringList{LoadedLine("My ID.aif", "8.0")});
    // The stored value uses native separators; on a system using '/' that is the path as chosen.
    EXPECT_EQ(Prefs::Value(Prefs::StationIDFileKey, {}), QDir::toNativeSeparators(chosen));
    // The preference also reaches the prefs file as a UTF-8 line.
    EXPECT_TRUE(ReadFile(PrefsPath()).contains("StationIDFile=" + chosen.toUtf8() + "\n"));
}

TEST_F(AppStationIDTest, AFileTheLoaderCannotReadIsStoredAndFailsAtEveryLoad) {
    WriteWav(AppFile("Station ID.wav"), 3 * Rate);
    // One line: a good 3 s sound is held before the bad choices.
    ASSERT_EQ(Load().size(), 1);

    struct Case {
        const char* name;
        QString path;
    };
    const QString text = ElsewhereFile(QStringLiteral("notes.txt"));
    WriteFile(text, "These are not the samples you are looking for.\n");
    const QString folder = ElsewhereFile(QStringLiteral("A folder"));
    ASSERT_TRUE(QDir().mkpath(folder));

    for (const Case& c : {Case{"a text file", text}, Case{"a folder", folder}}) {
        SCOPED_TRACE(c.name);
        QString err;
        // The loader's own error text is asked for directly, so the expected line can quote it
        // word for word.
        ASSERT_FALSE(IDLoader::Load(c.path, Rate, err).has_value());
        ASSERT_FALSE(err.isEmpty());
        const QStringList expected{QStringLiteral("Unable to open the sound file: %1 (%2)")
                                       .arg(QFileInfo(c.path).fileName(), err),
                                   RetainingLine};
        EXPECT_EQ(Choose(c.path), expected);
        // The choice is stored even though it cannot be loaded.
        EXPECT_EQ(Prefs::Value(Prefs::StationIDFileKey, {}), c.path);
        // Every later reload fails the same way and keeps the last good sound.
        EXPECT_EQ(Load(), expected) << "the hourly reload";
        ASSERT_TRUE(w->Engine->IDSamples.has_value());
        EXPECT_EQ(w->Engine->IDSamples->size(), 3 * Rate * 4);
    }
}

TEST_F(AppStationIDTest, CancellingTheDialogChangesNothing) {
    Prefs::SetValue(Prefs::StationIDFileKey, QStringLiteral("/nowhere/kept.wav"));
    const QByteArray prefsBefore = ReadFile(PrefsPath());
    // Cancelling logs nothing and leaves the prefs file byte for byte as it was.
    EXPECT_EQ(Choose(std::nullopt), QStringList{});
    EXPECT_EQ(ReadFile(PrefsPath()), prefsBefore);
}

TEST_F(AppStationIDTest, IDNowPlaysOnlyALoadedSoundAndOnlyOnce) {
    const qsizetype before = MainWindowTestAccess{*w}.LogLines().size();
    w->IDNowButton()->click();
    // With no sound loaded the button logs one line and plays nothing.
    EXPECT_EQ(LogMessagesFrom(w, before),
              QStringList{"Unable to play Station ID: no Station ID file is loaded"});
    EXPECT_FALSE(w->Engine->IDPlaying());

    WriteWav(AppFile("Station ID.wav"), 3 * Rate);
    ASSERT_EQ(Load().size(), 1);
    // Lines up to here include the load; the clicks below must add none.
    const qsizetype loaded = LogSize();
    w->IDNowButton()->click();
    EXPECT_TRUE(w->Engine->IDPlaying());
    w->IDNowButton()->click(); // a splice is scheduled: nothing more happens
    EXPECT_TRUE(w->Engine->IDPlaying());
    EXPECT_EQ(LogMessagesFrom(w, loaded), QStringList{});
}

TEST_F(AppStationIDTest, TheFileIsLoadedOffTheEventLoopOneLoadAtATime) {
    WriteWav(AppFile("Station ID.wav"), 8 * Rate);
    const qsizetype before = LogSize();

    // The call returns with the load under way: nothing read into the
    // engine, nothing logged yet.
    w->LoadStationID();
    EXPECT_TRUE(Loading());
    EXPECT_FALSE(w->Engine->IDSamples.has_value());
    EXPECT_EQ(LogSize(), before);

    // The hourly reload comes during it: it waits for the first one, and its
    // lines follow the first one's.
    w->LoadStationID();
    EXPECT_EQ(LogSize(), before);

    WaitForLoads();
    // Each call logs its own loaded line, in the order the calls were made.
    EXPECT_EQ(LogMessagesFrom(w, before), (QStringList{LoadedLine("Station ID.wav", "8.0"),
                                                       LoadedLine("Station ID.wav", "8.0")}));
    ASSERT_TRUE(w->Engine->IDSamples.has_value());
    EXPECT_EQ(w->Engine->IDSamples->size(), 8 * Rate * 4);
}

TEST_F(AppStationIDTest, AnUnchangedFileIsNotReadAgain) {
    WriteWav(AppFile("Station ID.wav"), 5 * Rate);
    const QStringList lines = Load();
    ASSERT_EQ(lines.size(), 2) << lines.join(" | ").toStdString(); // loaded line and warning
    // The buffer's address, to tell a kept sound from a freshly read one.
    const char* held = w->Engine->IDSamples->constData();

    // Nothing changed: the same lines, and the same sound.
    EXPECT_EQ(Load(), lines);
    // The same address: the kept buffer was reused, not read again.
    EXPECT_EQ(w->Engine->IDSamples->constData(), held);

    // Rewritten in place, even at the same size: read again.
    WriteWav(AppFile("Station ID.wav"), 5 * Rate);
    w->LoadStationID();
    // The reload is under way again, since the rewrite counts as a change.
    EXPECT_TRUE(Loading());
    WaitForLoads();
    EXPECT_NE(w->Engine->IDSamples->constData(), held);
}

TEST_F(AppStationIDTest, AnUnusableFileLeavesTheLastGoodSound) {
    WriteWav(AppFile("Station ID.wav"), 3 * Rate);
    ASSERT_EQ(Load().size(), 1);
    const QByteArray good = *w->Engine->IDSamples;

    const QString fifo = ElsewhereFile(QStringLiteral("fifo.wav"));
    // A FIFO is not a regular file, so the loader turns it down by type.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Writes the head, then grows the file with resize; the extension is a hole that takes no disk
    // space.
    const auto sparse = [this](const char* name, const QByteArray& head, int64_t size) {
        const QString path = ElsewhereFile(QLatin1String(name));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(head);
        EXPECT_TRUE(f.resize(size));
        return path;
    };
    // 2 GiB, past the 512 MB bound.
    const QString huge = sparse("huge.wav", {}, int64_t(2) * 1024 * 1024 * 1024);
    // 15 minutes of mono 8-bit samples, all of them a hole.
    const uint32_t longBytes = 15 * 60 * Rate;
    // 44 header bytes plus the samples, so the header's sizes agree with the file's.
    const QString tooLong = sparse("long.wav", WavHeader(1, 1, Rate, 8, longBytes), 44 + longBytes);
    // Sounds of no samples at all at the stream rate.
    const QString fastRate = ElsewhereFile(QStringLiteral("fast.wav"));
    // Two samples at a rate of 0xFFFFFFFF Hz come to no sample at all at 44100 Hz.
    WriteFile(fastRate, WavHeader(1, 1, 0xFFFFFFFFu, 16, 4) + QByteArray(4, '\x11'));
    const QString manyChannels = ElsewhereFile(QStringLiteral("wide.wav"));
    // 65535 channels of 16 bits need 131070 bytes per frame; 4 data bytes do not hold one.
    WriteFile(manyChannels, WavHeader(1, 65535, Rate, 16, 4) + QByteArray(4, '\x11'));

    struct Case {
        QString path;
        QString err;
    };
    const std::vector<Case> cases = {
        {fifo, "can't read the file (not a regular file)"},
        {huge, "the file is larger than 512 MB"},
        {tooLong, "the sound would last more than 10 minutes at its sample rate of 44100 Hz"},
        {fastRate, "the WAV file has no usable audio"},
        {manyChannels, "the WAV file has no usable audio"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        // Each refusal logs its reason and the retaining line.
        EXPECT_EQ(Choose(c.path),
                  (QStringList{QStringLiteral("Unable to open the sound file: %1 (%2)")
                                   .arg(QFileInfo(c.path).fileName(), c.err),
                               RetainingLine}));
        ASSERT_TRUE(w->Engine->IDSamples.has_value());
        // The sound from before is still held, byte for byte.
        EXPECT_EQ(*w->Engine->IDSamples, good);
    }
}

TEST_F(AppStationIDTest, NonFiniteSamplesAreSilenceOnAir) {
    // Float samples: NaN, both infinities, then a real sample; over 3 s.
    const float odd[] = {std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), 0.25f};
    QByteArray samples;
    // 3 s of mono float samples cycling through the four values above.
    for (int64_t i = 0; i < 3 * Rate; ++i)
        samples.append(reinterpret_cast<const char*>(&odd[i % 4]), 4);
    // Format 3 with 32 bits: IEEE float samples.
    WriteFile(AppFile("Station ID.wav"),
              WavHeader(3, 1, Rate, 32, uint32_t(samples.size())) + samples);

    ASSERT_EQ(Load(), QStringList{LoadedLine("Station ID.wav", "3.0")});
    const auto* loaded = reinterpret_cast<const float*>(w->Engine->IDSamples->constData());
    // NaN and both infinities arrive as 0.0; the real sample 0.25 is kept as it is.
    for (int64_t i = 0; i < 3 * Rate; ++i)
        ASSERT_EQ(loaded[i], i % 4 == 3 ? 0.25f : 0.0f) << i;
}

TEST_F(AppStationIDTest, ClosingTheWindowDuringALoadEndsCleanly) {
    // 9 minutes is under the 10-minute bound, and 9 * 60 * 44100 * 2 = 47628000 bytes keeps the
    // load busy while the window closes.
    WriteWav(AppFile("Station ID.wav"), 9 * 60 * Rate);
    w->LoadStationID();
    ASSERT_TRUE(Loading());
    // Passing means this returns with the load still under way, with no hang or crash.
    CloseWindow();
    // Cleared because the window is gone.
    w = nullptr;
}

TEST_F(AppStationIDTest, TheEventLoopLooksAtNoFileForAReload) {
    WriteWav(AppFile("Station ID.wav"), 3 * Rate);
    // Every path the reload may look up runs through the link.
    const QString folder = ElsewhereFile(QStringLiteral("Station ID folder"));
    // The app folder is reached only through this link, so any lookup of a Station ID path follows
    // it and stamps its access time.
    LookupWitness witness(folder, mAppFolder.path());
    MainWindow::SetApplicationFolderForTesting(folder);
    // Lies behind the link and is never written.
    const QString gone = QDir(folder).filePath(QStringLiteral("gone.wav"));
    struct Case {
        const char* name;
        QString chosen;
        QStringList expected;
    };
    const Case cases[] = {
        {"the chosen file gone, one next to the app",
         gone,
         {MissingLine("gone.wav", gone), "Using Station ID.wav next to the app instead",
          LoadedLine("Station ID.wav", "3.0")}},
        {"the same file, unchanged", {}, {LoadedLine("Station ID.wav", "3.0")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Prefs::SetValue(Prefs::StationIDFileKey, c.chosen);
        // The current buffer's address, or nullptr when nothing is loaded yet.
        const char* held = w->Engine->IDSamples ? w->Engine->IDSamples->constData() : nullptr;
        const qsizetype before = LogSize();
        // Cleared so only this case's lookups count.
        witness.Clear();
        // A new filter for each case; it goes out of scope at the end of the iteration and Qt
        // removes a destroyed filter from the window.
        HandOverWatch handOver(witness, [this] { return Loading(); });
        w->installEventFilter(&handOver);
        {
            // Held before it even looks for the file: the reload has looked
            // at nothing and said nothing, and the event loop goes on turning.
            WorkerGate gate(Step::Finding);
            w->LoadStationID();
            int ticks = 0;
            QTimer tick;
            QObject::connect(&tick, &QTimer::timeout, [&ticks] { ++ticks; });
            // A 1 ms timer; twenty of its ticks show the event loop kept turning while the worker
            // was held.
            tick.start(1);
            EXPECT_TRUE(QTest::qWaitFor([&] { return gate.Held() && ticks >= 20; }, 10000));
            EXPECT_TRUE(Loading());
            EXPECT_EQ(LogSize(), before);
            EXPECT_FALSE(witness.Followed()) << "the event loop looked before the worker";
        }
        // The gate opened when it went out of scope, so the worker goes on from here.
        WaitForLoads();
        EXPECT_TRUE(handOver.WorkerLooked())
            << "the worker's lookups left no access time on the link (mounted noatime?)";
        // Any access after the hand-over would be the event loop looking at the file itself.
        EXPECT_FALSE(witness.Followed()) << "the event loop looked at the worker's result";
        EXPECT_EQ(LogMessagesFrom(w, before), c.expected);
        ASSERT_TRUE(w->Engine->IDSamples.has_value());
        // The unchanged file keeps the same buffer.
        if (c.chosen.isEmpty()) {
            EXPECT_EQ(w->Engine->IDSamples->constData(), held) << "read again";
        }
    }
}

TEST_F(AppStationIDTest, AnExceptionOnTheWorkerIsAFailedLoad) {
    WriteWav(AppFile("Station ID.wav"), 3 * Rate);
    ASSERT_EQ(Load().size(), 1);
    const QByteArray good = *w->Engine->IDSamples;
    WriteWav(AppFile("Station ID.wav"), 8 * Rate); // changed, so read again

    struct Case {
        const char* name;
        Step at;
        std::function<void()> raise;
        QString chosen;
        QString expected;
    };
    const QString chosen = ElsewhereFile(QStringLiteral("My ID.wav"));
    // bad_alloc is reported as "not enough memory", a standard exception by its message, anything
    // else as "an unexpected error".
    const Case cases[] = {
        {"out of memory",
         Step::Reading,
         [] { throw std::bad_alloc(); },
         {},
         "Station ID.wav (not enough memory)"},
        {"a standard exception",
         Step::Reading,
         [] { throw std::runtime_error("disk on fire"); },
         {},
         "Station ID.wav (disk on fire)"},
        // Before a file was found, the line names the one it was looking for.
        {"anything else, while looking", Step::Finding, [] { throw 7; }, chosen,
         "My ID.wav (an unexpected error)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Prefs::SetValue(Prefs::StationIDFileKey, c.chosen);
        // c is captured by reference; Load waits for the worker to finish before the next case
        // replaces it.
        MainWindow::SetStationIDWorkerHookForTesting([&c](Step step, std::stop_token) {
            if (step == c.at)
                c.raise();
        });
        // The hook throws on the worker; the window reports a failed load and keeps the last good
        // sound.
        EXPECT_EQ(Load(),
                  (QStringList{"Unable to open the sound file: " + c.expected, RetainingLine}));
        ASSERT_TRUE(w->Engine->IDSamples.has_value());
        EXPECT_EQ(*w->Engine->IDSamples, good);
    }

    // The worker is free for the next load.
    MainWindow::SetStationIDWorkerHookForTesting({});
    Prefs::SetValue(Prefs::StationIDFileKey, QString());
    // 8.0 s shows the changed file was read, so the throwing loads left nothing stuck.
    EXPECT_EQ(Load(), QStringList{LoadedLine("Station ID.wav", "8.0")});
}

TEST_F(AppStationIDTest, AWorkerThatCannotStartIsAFailedLoad) {
    WriteWav(AppFile("Station ID.wav"), 3 * Rate);
    ASSERT_EQ(Load().size(), 1);
    const QByteArray good = *w->Engine->IDSamples;
    WriteWav(AppFile("Station ID.wav"), 8 * Rate); // changed, so read again

    const qsizetype before = LogSize();
    {
        // Only LoadStationID runs inside this scope, so creating its worker fails there and the
        // defaults come back before anything else starts a thread.
        NoNewThreads none;
        ASSERT_TRUE(none.Active());
        w->LoadStationID();
    }
    // The failure is handled within the call: nothing is left loading, and its lines are already
    // logged.
    EXPECT_FALSE(Loading());
    const QStringList lines = LogMessagesFrom(w, before);
    ASSERT_EQ(lines.size(), 2) << lines.join(" | ").toStdString();
    // The reason comes from the failed thread start and is not fixed text, so only its frame is
    // checked.
    EXPECT_TRUE(lines[0].startsWith("Unable to open the sound file: Station ID.wav (") &&
                lines[0].endsWith(")"))
        << lines[0].toStdString();
    EXPECT_EQ(lines[1], RetainingLine);
    ASSERT_TRUE(w->Engine->IDSamples.has_value());
    EXPECT_EQ(*w->Engine->IDSamples, good);

    // The next load has its worker again.
    EXPECT_EQ(Load(), QStringList{LoadedLine("Station ID.wav", "8.0")});
}

TEST_F(AppStationIDTest, ClosingTheWindowStopsALoadBetweenPieces) {
    // The largest file the limits accept, held just before it is read until
    // the window asks the worker to stop.
    const LoadMemory::Wav& big = LoadMemory::WorstWavs[0];
    ASSERT_TRUE(LoadMemory::WriteSparseWav(AppFile("Station ID.wav"), big));
    // Holds the worker at Reading until the window asks it to stop.
    WorkerGate gate(Step::Reading);
    w->LoadStationID();
    // The worker has reached Reading before the window closes.
    ASSERT_TRUE(QTest::qWaitFor([&gate] { return gate.Held(); }, 10000));

    // LoadMemory's running count of bytes read, taken before the close.
    const int64_t before = LoadMemory::BytesReadSoFar();
    CloseWindow();
    w = nullptr;
    // Less than an eighth of the data read after the close means the stop was taken between pieces
    // rather than after the whole file.
    EXPECT_LT(LoadMemory::BytesReadSoFar() - before, int64_t(big.dataBytes) / 8)
        << "the window waited for the whole file";
}
