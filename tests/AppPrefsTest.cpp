// The preferences file: reading, the rules of a line, and rewriting.

#include "AppTestSupport.h"
#include "Prefs.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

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
