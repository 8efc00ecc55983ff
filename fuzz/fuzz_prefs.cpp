// The preferences file may have been edited by hand, cut short or filled with
// anything. Whatever its bytes, loading must end and give exactly the table
// the file's lines describe: the key before the first "=", the value after it,
// nothing trimmed, lines with an empty key skipped, the last of a key winning.
// A change then rewrites the file as one "key=value" line per key in the
// order the keys first appeared, and that file loads back to the same table.
//
// The input is the file itself, read through the real Load from a folder of
// this process's own (XDG_DATA_HOME).

#include "Prefs.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

const QString Absent = QStringLiteral("\x01absent");

[[noreturn]] void Finding(const char* what, const QString& key) {
    std::fprintf(stderr, "%s: key \"%s\"\n", what, key.toUtf8().constData());
    std::abort();
}

// Keys and values in the order the keys first appeared; a file holds a few
// thousand bytes here, so a plain list is quick enough.
using Table = QList<std::pair<QString, QString>>;

const QString* Find(const Table& table, const QString& key) {
    for (const auto& [k, v] : table) {
        if (k == key)
            return &v;
    }
    return nullptr;
}

void Set(Table& table, const QString& key, const QString& value) {
    for (auto& entry : table) {
        if (entry.first == key) {
            entry.second = value;
            return;
        }
    }
    table.append({key, value});
}

// The lines as the file describes them. A line ends at LF; a CR before it
// belongs to the line end too (files edited on Windows).
Table Expected(const QByteArray& file) {
    Table table;
    QList<QByteArray> lines = file.split('\n');
    if (file.endsWith('\n'))
        lines.removeLast();
    for (QByteArray raw : lines) {
        if (raw.endsWith('\r'))
            raw.chop(1);
        const QString line = QString::fromUtf8(raw);
        const qsizetype eq = line.indexOf(u'=');
        const QString key = eq < 0 ? line : line.left(eq);
        if (!key.isEmpty())
            Set(table, key, eq < 0 ? QString() : line.mid(eq + 1));
    }
    return table;
}

void CheckLoaded(const Table& expected) {
    for (const auto& [key, value] : expected) {
        if (Prefs::Value(key, Absent) != value)
            Finding("wrong value", key);
    }
    for (const QString& key :
         {Prefs::MeterKey, Prefs::StreamURLKey, Prefs::StationIDFileKey, Prefs::OutputDeviceKey}) {
        if (!Find(expected, key) && Prefs::Value(key, Absent) != Absent)
            Finding("value for a key the file does not hold", key);
    }
}

QByteArray ReadFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        std::abort();
    return file.readAll();
}

void WriteFile(const QString& path, const char* bytes, size_t size) {
    std::FILE* out = std::fopen(QFile::encodeName(path).constData(), "wb");
    if (!out || std::fwrite(bytes, 1, size, out) != size || std::fclose(out) != 0)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static QTemporaryDir folder;
    if (!folder.isValid())
        std::abort();
    qputenv("XDG_DATA_HOME", QFile::encodeName(folder.path()));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const QString path = Prefs::PrefsFile();
    if (path.isEmpty())
        std::abort();
    const QByteArray input(reinterpret_cast<const char*>(bytes), qsizetype(size));
    WriteFile(path, input.constData(), size);

    Prefs::Load();
    Table expected = Expected(input);
    CheckLoaded(expected);

    // A change rewrites the whole file, also when the value is the same.
    const QString* stored = Find(expected, Prefs::MeterKey);
    const QString meter = stored ? *stored : QStringLiteral("True");
    Prefs::SetValue(Prefs::MeterKey, meter);
    Set(expected, Prefs::MeterKey, meter);
    QByteArray written;
    for (const auto& [key, value] : std::as_const(expected))
        written += key.toUtf8() + '=' + value.toUtf8() + '\n';
    if (ReadFile(path) != written)
        Finding("file written differs from the table", {});

    // What was written loads back, but for a CR at the end of a value, which
    // the next load takes as part of a Windows line end.
    Prefs::Load();
    for (auto& entry : expected) {
        if (entry.second.endsWith(u'\r'))
            entry.second.chop(1);
    }
    CheckLoaded(expected);
    return 0;
}
