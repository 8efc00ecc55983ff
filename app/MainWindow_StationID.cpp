#include "MainWindow.h"

#include "NumberFormat.h"

#include "Prefs.h"

#include "IDLoader.h"
#include "Rovoduzudired.h"
#include "SampleBlock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>

#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <new>
#include <thread>

#include <sys/stat.h>

namespace {

// Looked for next to the program, in this order.
const QStringList StationIDNames = {
    QStringLiteral("Station ID.wav"),
    QStringLiteral("Station ID.aiff"),
    QStringLiteral("Station ID.aif"),
    QStringLiteral("Station ID.mp3"),
};

const QString DialogTitle = QStringLiteral("Choose the Station ID sound file");

// Station IDs are cut to 3 or 8 seconds so that the stream rejoins between
// phrases; anything further off than this gets a warning.
constexpr double ShortIDSeconds = 3.0;
constexpr double LongIDSeconds = 8.0;
constexpr double LengthTolerance = 0.05;

// How long the worker waits before it tries again to hand over a result.
constexpr std::chrono::milliseconds HandOverRetry{100};

QString sApplicationFolderForTesting;
MainWindow::FileChoice sFileChoiceForTesting;

// What tells one state of a file from another without reading it: its path,
// where it lives, its size and its change times. Empty when it is not a
// regular file, which is then always loaded (and refused) anew.
QByteArray FileStamp(const QString& file) {
    const QByteArray path = QFile::encodeName(file);
    struct stat info {};
    if (::stat(path.constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return {};
    const int64_t fields[] = {int64_t(info.st_dev),          int64_t(info.st_ino),
                              int64_t(info.st_size),         int64_t(info.st_mtim.tv_sec),
                              int64_t(info.st_mtim.tv_nsec), int64_t(info.st_ctim.tv_sec),
                              int64_t(info.st_ctim.tv_nsec)};
    return path + '\0' + QByteArray(reinterpret_cast<const char*>(fields), sizeof fields);
}

MainWindow::StationIDWorkerHook sWorkerHookForTesting;

const QString NotEnoughMemory = QStringLiteral("not enough memory");
const QString UnexpectedError = QStringLiteral("an unexpected error");

QString ReasonOf(const std::exception& e) noexcept {
    try {
        return QString::fromLocal8Bit(e.what());
    } catch (...) {
        return UnexpectedError;
    }
}

} // namespace

// What the worker found and loaded, and the lines it leaves for the window
// to write; the window writes every line, so they keep their order.
struct MainWindow::StationIDResult {
    QStringList findLines;  // missing-choice and fallback lines
    QString file;           // empty: no file was found
    QByteArray stamp;       // taken before the file was read
    bool unchanged = false; // the file of the sound held: not read again
    MaybeBlock sound;
    QString err; // set when the load failed
};

void MainWindow::SetApplicationFolderForTesting(const QString& folder) {
    sApplicationFolderForTesting = folder;
}

void MainWindow::SetFileChoiceForTesting(FileChoice choice) {
    sFileChoiceForTesting = std::move(choice);
}

void MainWindow::SetStationIDWorkerHookForTesting(StationIDWorkerHook hook) {
    sWorkerHookForTesting = std::move(hook);
}

QString MainWindow::ApplicationFolder() const {
    if (!sApplicationFolderForTesting.isEmpty())
        return sApplicationFolderForTesting;
    // Without application bundles, the folder the operator sees the program
    // in is the one holding the executable.
    return QCoreApplication::applicationDirPath();
}

QString MainWindow::FindStationIDFile(const QString& chosen, const QString& appFolder,
                                      QStringList& lines) {
    QString missingName;
    if (!chosen.isEmpty()) {
        const QFileInfo file(chosen);
        if (file.exists())
            return file.filePath();
        missingName = file.fileName();
        if (missingName.isEmpty())
            missingName = chosen;
        lines << QStringLiteral("The chosen Station ID file wasn't found: ") + missingName +
                     QStringLiteral(" (") + chosen + QStringLiteral(")");
    }

    const QDir folder(appFolder);
    for (const QString& name : StationIDNames) {
        const QFileInfo entry(folder.filePath(name));
        if (entry.exists()) {
            if (!missingName.isEmpty())
                lines << QStringLiteral("Using ") + entry.fileName() +
                             QStringLiteral(" next to the app instead");
            return entry.filePath();
        }
    }
    return {};
}

void MainWindow::LoadStationID() {
    if (mIDLoading) {
        mIDLoadAgain = true;
        return;
    }

    // Everything that touches the file system (finding the file, looking at
    // it, reading it) runs on the worker: a file on a share that stops
    // answering must not hold the event loop, which feeds the output.
    const QString chosen = Prefs::Value(Prefs::StationIDFileKey, QString());
    const QString folder = ApplicationFolder();
    // The stamp of the file whose sound the engine holds, so that an
    // unchanged file is not read again.
    const QByteArray heldStamp = (Engine && Engine->IDSamples.has_value() &&
                                  Engine->IDSamples->constData() == mIDSound.constData())
                                     ? mIDStamp
                                     : QByteArray();
    const StationIDWorkerHook hook = sWorkerHookForTesting;
    auto result = std::make_shared<StationIDResult>();

    mIDLoading = true;
    mIDLoader = std::jthread([this, chosen, folder, heldStamp, hook, result](std::stop_token stop) {
        StationIDResult& r = *result;
        // Whatever goes wrong in here is a failed load like any other: the
        // engine keeps its sound, and the program its air.
        const auto fail = [&r, &chosen](const QString& reason) {
            r.unchanged = false;
            r.sound.reset();
            r.err = reason;
            if (r.file.isEmpty())
                r.file = chosen.isEmpty() ? StationIDNames.first() : chosen;
        };
        try {
            if (hook)
                hook(StationIDStep::Finding, stop);
            r.file = FindStationIDFile(chosen, folder, r.findLines);
            if (!r.file.isEmpty()) {
                if (hook)
                    hook(StationIDStep::Reading, stop);
                r.stamp = FileStamp(r.file);
                r.unchanged = !r.stamp.isEmpty() && r.stamp == heldStamp;
                if (!r.unchanged)
                    r.sound = IDLoader::Load(r.file, StreamRate, r.err, stop);
            }
        } catch (const std::bad_alloc&) {
            fail(NotEnoughMemory);
        } catch (const std::exception& e) {
            fail(ReasonOf(e));
        } catch (...) {
            fail(UnexpectedError);
        }
        // Handing the result over allocates too; the memory a failed load
        // took is free again by now, so it is tried until it goes through.
        while (!stop.stop_requested()) {
            try {
                QMetaObject::invokeMethod(
                    this, [this, result] { StationIDLoaded(*result); }, Qt::QueuedConnection);
                return;
            } catch (...) {
                std::this_thread::sleep_for(HandOverRetry);
            }
        }
    });
}

void MainWindow::StationIDLoaded(const StationIDResult& result) {
    mIDLoader.join(); // it has nothing left to do but end
    mIDLoading = false;

    for (const QString& line : result.findLines)
        AddLog(line);
    const bool holding = Engine && Engine->IDSamples.has_value();
    const QString name = QFileInfo(result.file).fileName();
    if (result.file.isEmpty()) {
        AddLog(QStringLiteral("Station ID file not found. Put \"Station ID.wav\" next to the app "
                              "or choose one with Station ID\u2026"));
        if (holding)
            AddLog(QStringLiteral("Retaining last sound file data"));
    } else if (result.unchanged) {
        // The hourly reload of a file nobody touched: only the lines of a load.
        if (Engine && (!holding || Engine->IDSamples->constData() != mIDSound.constData()))
            Engine->IDSamples = mIDSound;
        LogStationIDLoaded(name, mIDSound.size());
    } else if (!result.sound) {
        AddLog(QStringLiteral("Unable to open the sound file: ") + name + QStringLiteral(" (") +
               result.err + QStringLiteral(")"));
        if (holding)
            AddLog(QStringLiteral("Retaining last sound file data"));
    } else {
        if (Engine)
            Engine->IDSamples = result.sound;
        mIDSound = *result.sound;
        mIDStamp = result.stamp;
        LogStationIDLoaded(name, mIDSound.size());
    }

    if (mIDLoadAgain) {
        mIDLoadAgain = false;
        LoadStationID();
    }
}

void MainWindow::LogStationIDLoaded(const QString& name, qsizetype bytes) {
    const double seconds = static_cast<double>(bytes / 4) / static_cast<double>(StreamRate);
    AddLog(QStringLiteral("Sound file located and opened: ") + name + QStringLiteral(" (") +
           FormatFixed(seconds, 1) + QStringLiteral(" s)"));
    if (std::abs(seconds - ShortIDSeconds) > LengthTolerance &&
        std::abs(seconds - LongIDSeconds) > LengthTolerance)
        AddLog(QStringLiteral("Warning: ") + name + QStringLiteral(" is ") +
               FormatFixed(seconds, 3) +
               QStringLiteral(" s long. Station IDs should be exactly 3 or 8 seconds, including "
                              "silence, so the stream rejoins between phrases."));
}

void MainWindow::IDFileButton_Pressed() {
    std::optional<QString> chosen;
    if (sFileChoiceForTesting) {
        chosen = sFileChoiceForTesting(this);
    } else {
        // Modal to this window; any kind of file may be chosen.
        const QString path = QFileDialog::getOpenFileName(this, DialogTitle);
        if (!path.isEmpty())
            chosen = path;
    }
    if (!chosen)
        return;
    Prefs::SetValue(Prefs::StationIDFileKey, QDir::toNativeSeparators(*chosen));
    LoadStationID();
}

void MainWindow::IDNowButton_Pressed() {
    if (Engine)
        Engine->PlayIDNow();
}
