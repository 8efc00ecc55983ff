#include "Prefs.h"

#include "RegularFile.h"

#include <QDir>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringDecoder>

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

namespace {

const QString FolderName = QStringLiteral("Quilmet Rovoduzudired");
const QString FileName = QStringLiteral("Preferences.txt");

// The loaded preferences; nullopt until the first load.
std::optional<Prefs::Table> mValues;
// Why the last load could not read the file whole; empty when it could.
// Saving after such a load would replace the station's settings with the
// few values set since, so it is not done.
QString mLoadError;

// Never empty, so that a failed load is never taken for a good one.
QString ErrorReason(int error) {
    const QString reason = qt_error_string(error);
    return reason.isEmpty() ? QStringLiteral("unknown error") : reason;
}

QString OpenErrorReason(int error) {
    // RegularFile's word for something at the path that is not a plain file;
    // from a read, EINVAL keeps its own meaning.
    if (error == EINVAL)
        return QStringLiteral("Not a regular file");
    return ErrorReason(error);
}

} // namespace

namespace Prefs {

void Table::Set(const QByteArray& key, const QByteArray& value) {
    if (!values.contains(key))
        order.append(key);
    values.insert(key, value);
}

Table Parse(QByteArrayView text) {
    Table table;
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = text.indexOf('\n', start);
        const qsizetype next = end < 0 ? text.size() : end + 1;
        if (end < 0)
            end = text.size();
        QByteArrayView line = text.sliced(start, end - start);
        // Files edited on Windows end their lines with CR LF.
        if (line.endsWith('\r'))
            line.chop(1);
        // "=" is one byte that never occurs inside a UTF-8 sequence, so
        // cutting the bytes here never splits a character.
        const qsizetype eq = line.indexOf('=');
        const QByteArrayView key = eq < 0 ? line : line.first(eq);
        const QByteArrayView value = eq < 0 ? QByteArrayView() : line.sliced(eq + 1);
        if (!key.isEmpty())
            table.Set(key.toByteArray(), value.toByteArray());
        start = next;
    }
    return table;
}

QByteArray Serialise(const Table& table) {
    QByteArray text;
    for (const QByteArray& key : table.order) {
        text += key;
        text += '=';
        const QByteArray value = table.values.value(key);
        text += value;
        // The reader takes a CR before the LF as part of the line end; a
        // value that itself ends in CR keeps it only behind a CR LF.
        text += value.endsWith('\r') ? "\r\n" : "\n";
    }
    return text;
}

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
    mLoadError.clear();
    const QString path = PrefsFile();
    if (path.isEmpty())
        return;
    // Never blocks: a FIFO at the path would hang the opening of the window.
    const int fd = RegularFile::Open(path, O_RDONLY);
    if (fd < 0) {
        if (errno != ENOENT)
            mLoadError = OpenErrorReason(errno);
        return;
    }
    QByteArray text;
    const bool complete = RegularFile::ReadAll(fd, text);
    const int readError = errno;
    ::close(fd);
    // What was read is used either way; only a whole file may be rewritten.
    *mValues = Parse(text);
    if (!complete)
        mLoadError = ErrorReason(readError);
}

QString LoadError() {
    return mLoadError;
}

void Save() {
    if (!mValues || !mLoadError.isEmpty())
        return;
    const QString path = PrefsFile();
    if (path.isEmpty())
        return;
    const QByteArray text = Serialise(*mValues);
    // Written beside the old file and renamed over it, so a failed write
    // (disk full) leaves the previous preferences intact. QSaveFile gives
    // the new file the old one's permissions.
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
    const auto it = mValues->values.constFind(key.toUtf8());
    if (it == mValues->values.constEnd())
        return defaultValue;
    // QString::fromUtf8 would drop a byte order mark at the value's start;
    // nothing of a value is trimmed.
    QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decode(*it);
}

void SetValue(const QString& key, const QString& newValue) {
    if (!mValues)
        Load();
    mValues->Set(key.toUtf8(), newValue.toUtf8());
    Save();
}

} // namespace Prefs
