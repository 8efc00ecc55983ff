#include "MainWindow.h"

#include "NumberFormat.h"

#include "Prefs.h"

#include "IDLoader.h"
#include "Rovoduzudired.h"
#include "SampleBlock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

#include <cmath>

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

} // namespace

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
    const bool retaining = Engine && Engine->IDSamples.has_value();
    const QString file = FindStationIDFile();
    if (file.isEmpty()) {
        AddLog(QStringLiteral("Station ID file not found. Put \"Station ID.wav\" next to the app "
                              "or choose one with Station ID\u2026"));
        if (retaining)
            AddLog(QStringLiteral("Retaining last sound file data"));
        return;
    }

    const QString name = QFileInfo(file).fileName();
    QString err;
    MaybeBlock sound = IDLoader::Load(file, StreamRate, err);
    if (!sound) {
        AddLog(QStringLiteral("Unable to open the sound file: ") + name + QStringLiteral(" (") +
               err + QStringLiteral(")"));
        if (retaining)
            AddLog(QStringLiteral("Retaining last sound file data"));
        return;
    }

    const double seconds = static_cast<double>(sound->size() / 4) / static_cast<double>(StreamRate);
    if (Engine)
        Engine->IDSamples = std::move(sound);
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
