#pragma once

#include <QString>

// The program's settings: a few string values under fixed keys, loaded once
// from "Preferences.txt" and rewritten whole after every change. Read and
// write failures of the file are ignored: a missing or unreadable file reads
// as an empty table. Event loop thread only.
namespace Prefs {

inline const QString MeterKey = QStringLiteral("Meter");
inline const QString StreamURLKey = QStringLiteral("StreamURL");
inline const QString StationIDFileKey = QStringLiteral("StationIDFile");
inline const QString OutputDeviceKey = QStringLiteral("OutputDevice");

// The program's folder in the per-user application-data folder (honours
// XDG_DATA_HOME). Not created here: the log file relies on PrefsFile having
// made it.
QString FolderPath();
// "Preferences.txt" in that folder; creates the folder when it is missing.
// Empty when the system offers no application-data folder.
QString PrefsFile();

// Replaces the table by the file's content.
void Load();
// Rewrites the whole file from the table.
void Save();
// The stored value, or defaultValue when the key is absent (a key present
// with an empty value gives the empty string). Loads first when needed.
QString Value(const QString& key, const QString& defaultValue);
// Stores the value and saves at once, also when nothing changed.
void SetValue(const QString& key, const QString& newValue);

} // namespace Prefs
