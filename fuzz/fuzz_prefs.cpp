// The preferences file may have been edited by hand, cut short or filled with
// anything. Whatever its bytes, loading must end and give exactly the table
// the file's lines describe, byte for byte: the key before the first "=", the
// value after it, nothing trimmed (not even a byte order mark), lines with an
// empty key skipped, the last of a key winning. A change then rewrites the
// file as one "key=value" line per key in the order the keys first appeared,
// and that file loads back to the same table.
//
// The input is the file itself, read through the real Load from a folder of
// this process's own (XDG_DATA_HOME).

#include "Prefs.h"

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringDecoder>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

const QString Absent = QStringLiteral("\x01absent");

[[noreturn]] void Finding(const char* what, const QByteArray& key) {
    std::fprintf(stderr, "%s: key \"%s\"\n", what, key.constData());
    std::abort();
}

// Keys and values in the order the keys first appeared.
struct Table {
    QList<std::pair<QByteArray, QByteArray>> entries;
    QHash<QByteArray, qsizetype> index;

    const QByteArray* Find(const QByteArray& key) const {
        const auto it = index.constFind(key);
        return it == index.constEnd() ? nullptr : &entries[*it].second;
    }
    void Set(const QByteArray& key, const QByteArray& value) {
        const auto it = index.constFind(key);
        if (it != index.constEnd()) {
            entries[*it].second = value;
            return;
        }
        index.insert(key, entries.size());
        entries.append({key, value});
    }
};

// The lines as the file describes them. A line ends at LF; a CR before it
// belongs to the line end too (files edited on Windows).
Table Expected(const QByteArray& file) {
    Table table;
    QList<QByteArray> lines = file.split('\n');
    if (file.endsWith('\n'))
        lines.removeLast();
    for (QByteArray line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
        const qsizetype eq = line.indexOf('=');
        const QByteArray key = eq < 0 ? line : line.left(eq);
        if (!key.isEmpty())
            table.Set(key, eq < 0 ? QByteArray() : line.mid(eq + 1));
    }
    return table;
}

// Text as the program holds it: every character kept, a leading byte order
// mark too.
QString Decoded(const QByteArray& bytes) {
    QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decode(bytes);
}

// A key that is UTF-8 can be asked for by name; its value must come back as
// its bytes decode. Any other key can only be checked in the parsed table.
bool IsUTF8(const QByteArray& bytes) {
    QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    const QString text = decode(bytes);
    return !decode.hasError() && text.toUtf8() == bytes;
}

void CheckLoaded(const QByteArray& file, const Table& expected) {
    const Prefs::Table parsed = Prefs::Parse(file);
    const qsizetype count = expected.entries.size();
    if (parsed.order.size() != count || parsed.values.size() != count)
        Finding("wrong number of keys", {});
    for (qsizetype i = 0; i < count; ++i) {
        const auto& [key, value] = expected.entries[i];
        if (parsed.order[i] != key)
            Finding("keys out of order", key);
        if (parsed.values.value(key) != value)
            Finding("wrong value parsed", key);
        if (IsUTF8(key) && Prefs::Value(Decoded(key), Absent) != Decoded(value))
            Finding("wrong value", key);
    }
    for (const QString& key :
         {Prefs::MeterKey, Prefs::StreamURLKey, Prefs::StationIDFileKey, Prefs::OutputDeviceKey}) {
        if (!expected.Find(key.toUtf8()) && Prefs::Value(key, Absent) != Absent)
            Finding("value for a key the file does not hold", key.toUtf8());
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
    CheckLoaded(input, expected);

    // A change rewrites the whole file, also when the value is the same. The
    // value set is the stored one when that is text, so that the bytes are
    // known; a value that is not goes in as the program would store it.
    const QByteArray* stored = expected.Find(Prefs::MeterKey.toUtf8());
    const QString meter = stored ? Decoded(*stored) : QStringLiteral("True");
    Prefs::SetValue(Prefs::MeterKey, meter);
    expected.Set(Prefs::MeterKey.toUtf8(), meter.toUtf8());
    // One line per key; a value that ends in CR needs a CR LF to keep it.
    QByteArray written;
    for (const auto& [key, value] : std::as_const(expected.entries))
        written += key + '=' + value + (value.endsWith('\r') ? "\r\n" : "\n");
    const QByteArray file = ReadFile(path);
    if (file != written)
        Finding("file written differs from the table", {});

    // What was written loads back to the same table.
    Prefs::Load();
    CheckLoaded(file, expected);
    return 0;
}
