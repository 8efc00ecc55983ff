// The preferences file: reading, the rules of a line, and rewriting.

#include "AppTestSupport.h"
#include "Prefs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include <sys/stat.h>

using namespace AppTest;

namespace {

struct Expect {
    QString key;
    std::optional<QString> value; // nullopt: absent, reads as the default
};

struct ReadCase {
    const char* name;
    QByteArray file;
    std::vector<Expect> expected;
};

const QString Absent = QStringLiteral("<default>");

} // namespace

class AppPrefsTest : public ::testing::Test {
protected:
    void SetUp() override { ResetData(); }
};

TEST_F(AppPrefsTest, ReadsTheFileAsTheRulesOfALineSay) {
    const std::vector<ReadCase> cases = {
        {"blanks around = belong to key and value",
         "Meter = False\n",
         {{"Meter", std::nullopt}, {"Meter ", " False"}}},
        {"a line without = is a key with an empty value", "Meter\n", {{"Meter", ""}}},
        {"only the first = separates",
         "StreamURL=http://127.0.0.1:8000/listen?a=b=c\n",
         {{"StreamURL", "http://127.0.0.1:8000/listen?a=b=c"}}},
        {"the last of two lines wins",
         "OutputDevice=testA\nOutputDevice=testB\n",
         {{"OutputDevice", "testB"}}},
        {"empty lines and lines starting with = are skipped",
         "\n=False\n\nMeter=False\n",
         {{"Meter", "False"}, {"", std::nullopt}}},
        {"CR LF line ends",
         "Meter=False\r\nOutputDevice=testA\r\n",
         {{"Meter", "False"}, {"OutputDevice", "testA"}}},
        {"UTF-8 text, last line without a line end",
         "OutputDevice=Sortie \xC3\xA9\x63ho \xE2\x86\x92 \xE9\x9F\xB3",
         {{"OutputDevice", QStringLiteral("Sortie \u00E9cho \u2192 \u97F3")}}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        WritePrefs(c.file);
        for (const Expect& e : c.expected)
            EXPECT_EQ(Prefs::Value(e.key, Absent).toStdString(),
                      e.value.value_or(Absent).toStdString())
                << "key '" << e.key.toStdString() << "'";
    }
}

TEST_F(AppPrefsTest, MissingFileReadsAsDefaultsAndLoadingCreatesOnlyTheFolder) {
    Prefs::Load();
    EXPECT_TRUE(QFileInfo(DataFolder()).isDir());
    EXPECT_FALSE(QFileInfo::exists(PrefsPath()));
    EXPECT_EQ(Prefs::Value(Prefs::MeterKey, QStringLiteral("True")), QStringLiteral("True"));
}

TEST_F(AppPrefsTest, SaveWritesTheWholeTableWithUnknownKeysOnce) {
    WritePrefs("Custom=x=y\r\nOutputDevice=testA\r\nOutputDevice=testB\r\n\r\n");
    Prefs::SetValue(Prefs::MeterKey, QStringLiteral("False"));
    EXPECT_EQ(ReadFile(PrefsPath()).toStdString(), "Custom=x=y\nOutputDevice=testB\nMeter=False\n");
}

TEST_F(AppPrefsTest, EverySetValueRewritesTheFileEvenWhenNothingChanged) {
    WritePrefs("Meter=True\n");
    // An edit behind the program's back is overwritten by the next change.
    WriteFile(PrefsPath(), "Meter=True\nEdited=1\n");
    Prefs::SetValue(Prefs::MeterKey, QStringLiteral("True"));
    EXPECT_EQ(ReadFile(PrefsPath()).toStdString(), "Meter=True\n");
}

TEST_F(AppPrefsTest, FailedSaveKeepsTheNewValueInMemory) {
    WritePrefs("Meter=True\n");
    // A folder where the file should be: no user, not even root, can write it.
    QFile::remove(PrefsPath());
    ASSERT_TRUE(QDir().mkpath(PrefsPath()));
    Prefs::SetValue(Prefs::MeterKey, QStringLiteral("False"));
    EXPECT_EQ(Prefs::Value(Prefs::MeterKey, QStringLiteral("True")), QStringLiteral("False"));
    EXPECT_TRUE(QFileInfo(PrefsPath()).isDir());
}

TEST_F(AppPrefsTest, BytesThatAreNotUTF8SurviveASaveByteForByte) {
    // Latin-1 "caf\xE9" and a lone continuation byte, in a key and a value
    // the program does not know; CR LF lines come back as LF.
    const QByteArray unknown = "Caf\xE9=cr\xE8me \x80\n";
    WritePrefs(unknown + "Meter=True\r\n");
    Prefs::SetValue(Prefs::MeterKey, QStringLiteral("False"));
    EXPECT_EQ(ReadFile(PrefsPath()), unknown + "Meter=False\n");
}

TEST_F(AppPrefsTest, AFileThatCannotBeReadIsNeverWrittenOver) {
    struct Case {
        const char* name;
        std::function<void()> make; // puts something unreadable at the path
        std::function<bool()> intact;
    };
    const QByteArray path = QFile::encodeName(PrefsPath());
    const Case cases[] = {
        {"a folder", [] { ASSERT_TRUE(QDir().mkpath(PrefsPath())); },
         [] { return QFileInfo(PrefsPath()).isDir(); }},
        // An ordinary open of a FIFO would hang the opening of the window.
        {"a FIFO", [path] { ASSERT_EQ(::mkfifo(path.constData(), 0600), 0); },
         [path] {
             struct stat st {};
             return ::stat(path.constData(), &st) == 0 && S_ISFIFO(st.st_mode);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetData();
        QDir().mkpath(DataFolder());
        c.make();
        Prefs::Load();
        Prefs::SetValue(Prefs::OutputDeviceKey, QStringLiteral("testB"));
        // The running program uses the new value; the file is left alone.
        EXPECT_EQ(Prefs::Value(Prefs::OutputDeviceKey, {}), QStringLiteral("testB"));
        EXPECT_TRUE(c.intact());
        QDir(PrefsPath()).removeRecursively();
        QFile::remove(PrefsPath());
    }
}

// The run goes on with the built-in values and leaves the file alone; the
// log says so once, with the file and the reason, as the window opens. (A
// file without read permission stops no one here: the tests run as root.)
TEST_F(AppPrefsTest, AFileThatCannotBeReadIsLoggedOnceWithItsReason) {
    struct Case {
        const char* name;
        std::function<void()> make;
        QString reason; // empty: nothing to report
    };
    const QByteArray path = QFile::encodeName(PrefsPath());
    const Case cases[] = {
        {"a folder", [] { ASSERT_TRUE(QDir().mkpath(PrefsPath())); },
         QStringLiteral("Not a regular file")},
        {"a FIFO", [path] { ASSERT_EQ(::mkfifo(path.constData(), 0600), 0); },
         QStringLiteral("Not a regular file")},
        // Opens as a regular file; reading its start fails.
        {"a file that fails to read",
         [] { ASSERT_TRUE(QFile::link(QStringLiteral("/proc/self/mem"), PrefsPath())); },
         QString::fromLocal8Bit(std::strerror(EIO))},
        {"a missing file", [] {}, QString()},
        {"a readable file", [] { WriteFile(PrefsPath(), "Meter=True\n"); }, QString()},
    };
    const QString tell = QStringLiteral("Unable to read the preferences file ");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetData();
        QDir().mkpath(DataFolder());
        c.make();
        MainWindow* w = OpenWindow(false);
        const QStringList log = LogMessages(w);
        ASSERT_FALSE(log.isEmpty());
        EXPECT_EQ(log.first(), QStringLiteral("Launched, starting stream"));
        if (c.reason.isEmpty()) {
            EXPECT_TRUE(log.filter(tell).isEmpty()) << log.join(u'\n').toStdString();
        } else {
            EXPECT_EQ(log.value(1), tell + PrefsPath() + QStringLiteral(" (") + c.reason +
                                        QStringLiteral("); changes will not be saved this run"));
            EXPECT_EQ(log.filter(tell).size(), 1);
        }
        CloseWindow();
        QDir(PrefsPath()).removeRecursively();
        QFile::remove(PrefsPath());
    }
}

TEST_F(AppPrefsTest, ASaveKeepsTheFilesPermissions) {
    const QByteArray path = QFile::encodeName(PrefsPath());
    for (const mode_t mode : {mode_t(0600), mode_t(0644), mode_t(0660)}) {
        SCOPED_TRACE(mode);
        WritePrefs("Meter=True\n");
        ASSERT_EQ(::chmod(path.constData(), mode), 0);
        Prefs::SetValue(Prefs::MeterKey, QStringLiteral("False"));
        EXPECT_EQ(ReadFile(PrefsPath()), "Meter=False\n");
        struct stat st {};
        ASSERT_EQ(::stat(path.constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
    }
}

// The parser is a pure function of the file's bytes; Serialise writes what
// it reads back.
TEST(AppPrefsParse, ParsesBytesAndWritesThemBack) {
    const Prefs::Table table = Prefs::Parse("b=1\n=skipped\na=x=y\r\nb=2\nbare");
    EXPECT_EQ(table.order, (QList<QByteArray>{"b", "a", "bare"}));
    EXPECT_EQ(table.values.value("a"), "x=y");
    EXPECT_EQ(table.values.value("b"), "2");
    EXPECT_TRUE(table.values.contains("bare") && table.values.value("bare").isEmpty());
    EXPECT_EQ(Prefs::Serialise(table), "b=2\na=x=y\nbare=\n");
    EXPECT_EQ(Prefs::Parse(Prefs::Serialise(table)).values, table.values);
}

// A save must give back what it was given, whatever a value ends or starts
// with: a CR before the line end, or a byte order mark.
TEST_F(AppPrefsTest, ValuesWithACROrAByteOrderMarkSurviveASave) {
    const QString bom = QStringLiteral("\uFEFF");
    WritePrefs("Custom=v\r\r\nMeter=True\n\xEF\xBB\xBFMeter=x\n");
    EXPECT_EQ(Prefs::Value(QStringLiteral("Custom"), Absent), QStringLiteral("v\r"));
    // A mark at a line's start belongs to the key; it is not "Meter".
    EXPECT_EQ(Prefs::Value(Prefs::MeterKey, Absent), QStringLiteral("True"));
    EXPECT_EQ(Prefs::Value(bom + Prefs::MeterKey, Absent), QStringLiteral("x"));
    Prefs::SetValue(Prefs::StationIDFileKey, bom + QStringLiteral("/id.wav\r"));
    Prefs::Load();
    EXPECT_EQ(Prefs::Value(QStringLiteral("Custom"), Absent), QStringLiteral("v\r"));
    EXPECT_EQ(Prefs::Value(Prefs::StationIDFileKey, Absent), bom + QStringLiteral("/id.wav\r"));
    EXPECT_EQ(Prefs::Value(bom + Prefs::MeterKey, Absent), QStringLiteral("x"));
}
