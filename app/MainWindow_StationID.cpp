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

#include <cmath>
#include <memory>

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

} // namespace

struct MainWindow::StationIDResult {
    QString file;
    QByteArray stamp; // taken before the file was read
    MaybeBlock sound;
    QString err;
};

void MainWindow::SetApplicationFolderForTesting(const QString& folder) {
    sApplicationFolderForTesting = folder;
}

void MainWindow::SetFileChoiceForTesting(FileChoice choice) {
    sFileChoiceForTesting = std::move(choice);
}

QString MainWindow::ApplicationFolder() const {
    if (!sApplicationFolderForTesting.isEmpty())
        return sApplicationFolderForTesting;
    // Without application bundles, the folder the operator sees the program
    // in is the one holding the executable.
    return QCoreApplication::applicationDirPath();
}

QString MainWindow::FindStationIDFile() {
    const QString path = Prefs::Value(Prefs::StationIDFileKey, QString());
    QString missingName;
    if (!path.isEmpty()) {
        const QFileInfo chosen(path);
        if (chosen.exists())
            return chosen.filePath();
        missingName = chosen.fileName();
        if (missingName.isEmpty())
            missingName = path;
        AddLog(QStringLiteral("The chosen Station ID file wasn't found: ") + missingName +
               QStringLiteral(" (") + path + QStringLiteral(")"));
    }

    const QDir folder(ApplicationFolder());
    for (const QString& name : StationIDNames) {
        const QFileInfo entry(folder.filePath(name));
        if (entry.exists()) {
            if (!missingName.isEmpty())
                AddLog(QStringLiteral("Using ") + entry.fileName() +
                       QStringLiteral(" next to the app instead"));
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

    const QString file = FindStationIDFile();
    if (file.isEmpty()) {
        AddLog(QStringLiteral("Station ID file not found. Put \"Station ID.wav\" next to the app "
                              "or choose one with Station ID\u2026"));
        if (Engine && Engine->IDSamples.has_value())
            AddLog(QStringLiteral("Retaining last sound file data"));
        return;
    }

    // The hourly reload of a file nobody touched: the engine already holds
    // its sound, so only the lines of a load are written.
    const QByteArray stamp = FileStamp(file);
    if (!stamp.isEmpty() && stamp == mIDStamp && Engine && Engine->IDSamples.has_value() &&
        Engine->IDSamples->constData() == mIDSound.constData()) {
        LogStationIDLoaded(QFileInfo(file).fileName(), mIDSound.size());
        return;
    }

    // Reading and converting a file takes as long as the file makes it
    // take; the event loop feeds the output meanwhile.
    mIDLoading = true;
    mIDLoader = std::jthread([this, file, stamp](std::stop_token stop) {
        auto result = std::make_shared<StationIDResult>();
        result->file = file;
        result->stamp = stamp;
        result->sound = IDLoader::Load(file, StreamRate, result->err);
        if (!stop.stop_requested())
            QMetaObject::invokeMethod(
                this, [this, result] { StationIDLoaded(*result); }, Qt::QueuedConnection);
    });
}

void MainWindow::StationIDLoaded(const StationIDResult& result) {
    mIDLoader.join(); // it has nothing left to do but end
    mIDLoading = false;

    const QString name = QFileInfo(result.file).fileName();
    if (!result.sound) {
        AddLog(QStringLiteral("Unable to open the sound file: ") + name + QStringLiteral(" (") +
               result.err + QStringLiteral(")"));
        if (Engine && Engine->IDSamples.has_value())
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
