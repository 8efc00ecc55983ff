#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QString>

// The program's settings: a few string values under fixed keys, loaded once
// from "Preferences.txt" and rewritten whole after every change. A missing
// file reads as an empty table. A file that is there but cannot be read
// whole is never written over: changes then live in memory for the rest of
// the run. Event loop thread only.
namespace Prefs {

inline const QString MeterKey = QStringLiteral("Meter");
inline const QString StreamURLKey = QStringLiteral("StreamURL");
inline const QString StationIDFileKey = QStringLiteral("StationIDFile");
inline const QString OutputDeviceKey = QStringLiteral("OutputDevice");

// Keys and values as the file's bytes, so that a line that is not UTF-8 (a
// key the program does not know, written by another tool) goes back into the
// file unchanged. Keys keep the order in which they first appeared.
struct Table {
    QList<QByteArray> order;
    QHash<QByteArray, QByteArray> values;

    void Set(const QByteArray& key, const QByteArray& value);
};

// The table that a file holding these bytes gives: one entry per line, key
// before the first "=", value after it; a line without "=" is a key with an
// empty value; a line with an empty key is skipped; the last of several
// lines with one key wins. Line ends are LF or CR LF. No state, no I/O.
Table Parse(QByteArrayView text);
// The file's bytes for a table: "key=value" and a line feed per entry (CR LF
// after a value that ends in CR, so that Parse gives the CR back).
QByteArray Serialise(const Table& table);

// The program's folder in the per-user application-data folder (honours
// XDG_DATA_HOME). Not created here: the log file relies on PrefsFile having
// made it.
QString FolderPath();
// "Preferences.txt" in that folder; creates the folder when it is missing.
// Empty when the system offers no application-data folder.
QString PrefsFile();

// Replaces the table by the file's content.
void Load();
// Why the last load could not read the file whole (the system's reason);
// empty when it could, or when there was no file.
QString LoadError();
// Rewrites the whole file from the table, keeping the file's permissions;
// does nothing after a load that could not read the file.
void Save();
// The stored value, or defaultValue when the key is absent (a key present
// with an empty value gives the empty string). Loads first when needed.
QString Value(const QString& key, const QString& defaultValue);
// Stores the value and saves at once, also when nothing changed.
void SetValue(const QString& key, const QString& newValue);

} // namespace Prefs
