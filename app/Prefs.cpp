#include "Prefs.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>

#include <optional>

namespace {

const QString FolderName = QStringLiteral("Quilmet Rovoduzudired");
const QString FileName = QStringLiteral("Preferences.txt");

// The loaded preferences; nullopt until the first load. Keys keep the order in
// which they first appeared, so a save writes the file back in its own order.
struct Table {
    QStringList order;
    QHash<QString, QString> values;

    void Set(const QString& key, const QString& value) {
        if (!values.contains(key))
            order.append(key);
        values.insert(key, value);
    }
};

std::optional<Table> mValues;

} // namespace

namespace Prefs {

QString FolderPath() {
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        return {};
    return QDir(base).filePath(FolderName);
}

QString PrefsFile() {
    const QString folder = FolderPath();
    if (folder.isEmpty())
        return {};
    QDir().mkpath(folder); // a failure shows up as a failed open later
    return QDir(folder).filePath(FileName);
}

void Load() {
    mValues.emplace();
    const QString path = PrefsFile();
    if (path.isEmpty())
        return;
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return;
    while (!file.atEnd()) {
        QByteArray raw = file.readLine();
        // A line read holds at least one byte; nothing before the end is a
        // read error, which ends the load rather than retrying it forever.
        if (raw.isEmpty())
            break;
        if (raw.endsWith('\n'))
            raw.chop(1);
        // Files edited on Windows end their lines with CR LF.
        if (raw.endsWith('\r'))
            raw.chop(1);
        const QString line = QString::fromUtf8(raw);
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        const QString key = eq < 0 ? line : line.left(eq);
        const QString value = eq < 0 ? QString() : line.mid(eq + 1);
        if (!key.isEmpty())
            mValues->Set(key, value);
    }
}

void Save() {
    if (!mValues)
        return;
    const QString path = PrefsFile();
    if (path.isEmpty())
        return;
    QByteArray text;
    for (const QString& key : std::as_const(mValues->order)) {
        text += key.toUtf8();
        text += '=';
        text += mValues->values.value(key).toUtf8();
        text += '\n';
    }
    // Written beside the old file and renamed over it, so a failed write
    // (disk full) leaves the previous preferences intact.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    if (file.write(text) != text.size()) {
        file.cancelWriting();
        return;
    }
    file.commit();
}

QString Value(const QString& key, const QString& defaultValue) {
    if (!mValues)
        Load();
    const auto it = mValues->values.constFind(key);
    return it == mValues->values.constEnd() ? defaultValue : *it;
}

void SetValue(const QString& key, const QString& newValue) {
    if (!mValues)
        Load();
    mValues->Set(key, newValue);
    Save();
}

} // namespace Prefs
