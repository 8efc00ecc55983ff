// The output menu on the real test sound devices (and a fake device list for
// two devices of one name, which the test device cannot offer).

#include "AppTestSupport.h"
#include "EngineProbe.h"
#include "Prefs.h"
#include "support/SoundDevice.h"

#include "Rovoduzudired.h"

#include <QComboBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <vector>

using namespace AppTest;

namespace {

struct Row {
    QString text;
    int64_t tag;
    bool operator==(const Row&) const = default;
};

std::vector<Row> Rows(QComboBox* menu) {
    std::vector<Row> rows;
    for (int i = 0; i < menu->count(); ++i)
        rows.push_back({menu->itemText(i), menu->itemData(i).toLongLong()});
    return rows;
}

void PrintTo(const Row& r, std::ostream* os) {
    *os << r.text.toStdString() << "=" << r.tag;
}

bool HasOutputLine(const QStringList& messages) {
    for (const QString& m : messages)
        if (m.startsWith(QLatin1String("Output: ")))
            return true;
    return false;
}

} // namespace

class AppOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SoundDevice::Available()) << SoundDevice::MissingReason().toStdString();
        Rovoduzudired::OutputDevices(mNames, mIndexes);
        ASSERT_TRUE(mNames.contains(SoundDevice::DeviceA) && mNames.contains(SoundDevice::DeviceB))
            << mNames.join(", ").toStdString();
        ResetData();
    }
    void TearDown() override {
        CloseWindow();
        Rovoduzudired::SetHostFactoryForTesting({});
    }

    // Opens the window with this preferences file.
    MainWindow* Open(const QByteArray& prefs) {
        // A silent local stream keeps the engine off the network and quiet.
        WritePrefs("StreamURL=http://127.0.0.1:" + QByteArray::number(DeadPort()) + "/listen\n" +
                   prefs);
        return OpenWindow();
    }

    int64_t IndexOf(const QString& name) const { return mIndexes[mNames.indexOf(name)]; }

    QStringList mNames;
    QList<int64_t> mIndexes;
};

TEST_F(AppOutputTest, ListsTheDefaultThenEveryDeviceTaggedWithItsIndex) {
    MainWindow* w = Open("");
    std::vector<Row> expected{{"System Default", -1}};
    for (qsizetype i = 0; i < mNames.size(); ++i)
        expected.push_back({mNames[i], mIndexes[i]});
    EXPECT_EQ(Rows(w->OutputMenu()), expected);
    EXPECT_EQ(w->OutputMenu()->currentIndex(), 0);
    EXPECT_EQ(MainWindowTestAccess{*w}.SelectedDeviceIndex(), -1);
}

TEST_F(AppOutputTest, SelectsTheSavedDeviceByName) {
    struct Case {
        const char* name;
        QByteArray saved;
        QString selected;
    };
    const std::vector<Case> cases = {
        {"other letter case", "OutputDevice=TESTB\n", SoundDevice::DeviceB},
        {"a device that is gone", "OutputDevice=Gone Device\n", "System Default"},
        {"empty", "OutputDevice=\n", "System Default"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MainWindow* w = Open(c.saved);
        EXPECT_EQ(w->OutputMenu()->currentText(), c.selected);
        const int64_t index =
            c.selected == SoundDevice::DeviceB ? IndexOf(SoundDevice::DeviceB) : -1;
        EXPECT_EQ(MainWindowTestAccess{*w}.SelectedDeviceIndex(), index);
        // The preference keeps what was saved until the operator picks a row.
        EXPECT_TRUE(ReadFile(PrefsPath()).contains(c.saved));
        CloseWindow();
    }
}

TEST_F(AppOutputTest, FillingTheMenuNeitherWritesThePreferenceNorOpensAnOutput) {
    // CR LF line ends: a rewrite of the file would turn them into LF.
    const QByteArray prefs = "OutputDevice=testA\r\n";
    MainWindow* w = Open(prefs);
    const QByteArray written = ReadFile(PrefsPath());
    EXPECT_EQ(w->OutputMenu()->currentText(), SoundDevice::DeviceA);
    EXPECT_TRUE(written.endsWith(prefs)) << written.toStdString();
    EXPECT_FALSE(HasOutputLine(LogMessages(w)));
    EXPECT_FALSE(MainWindowTestAccess{*w}.LoadingDevices());
}

TEST_F(AppOutputTest, PickingARowStoresItsNameAndReopensTheOutput) {
    MainWindow* w = Open("OutputDevice=testA\n");
    struct Case {
        QString row;
        QString stored;
    };
    for (const Case& c : {Case{SoundDevice::DeviceB, SoundDevice::DeviceB},
                          Case{QStringLiteral("System Default"), QString()}}) {
        SCOPED_TRACE(c.row.toStdString());
        const qsizetype before = MainWindowTestAccess{*w}.LogLines().size();
        w->OutputMenu()->setCurrentIndex(w->OutputMenu()->findText(c.row));
        EXPECT_EQ(LogMessagesFrom(w, before), QStringList{"Output: " + c.row});
        EXPECT_EQ(Prefs::Value(Prefs::OutputDeviceKey, QStringLiteral("<absent>")), c.stored);
        EXPECT_TRUE(ReadFile(PrefsPath()).contains("OutputDevice=" + c.stored.toUtf8() + "\n"));
        EXPECT_TRUE(EngineProbe{*w->Engine}.HasOutput());
    }
}

TEST_F(AppOutputTest, TwoDevicesOfOneNameSelectTheLaterAndAFailedOpenLogsNoOutputLine) {
    // Devices without outputs are left out, so rows and device indexes
    // differ; index 900 exists in no real PortAudio, so opening it fails.
    constexpr int BrokenIndex = 900;
    // Outlives every host made from it.
    static std::vector<PortAudioDeviceInfo> devices{
        {"Twin", 2, 0.1}, {"Microphone", 0, 0.1}, {"twin", 2, 0.1}};
    while (devices.size() < BrokenIndex)
        devices.push_back({"Input", 0, 0.1});
    devices.push_back({"Broken", 2, 0.1});
    Rovoduzudired::SetHostFactoryForTesting([] { return std::make_unique<FakeHost>(devices); });
    MainWindow* w = Open("OutputDevice=TWIN\n");
    EXPECT_EQ(Rows(w->OutputMenu()),
              (std::vector<Row>{
                  {"System Default", -1}, {"Twin", 0}, {"twin", 2}, {"Broken", BrokenIndex}}));
    EXPECT_EQ(w->OutputMenu()->currentIndex(), 2);
    EXPECT_EQ(MainWindowTestAccess{*w}.SelectedDeviceIndex(), 2);

    const qsizetype before = MainWindowTestAccess{*w}.LogLines().size();
    w->OutputMenu()->setCurrentIndex(3);
    const QStringList logged = LogMessagesFrom(w, before);
    ASSERT_EQ(logged.size(), 1) << logged.join(" | ").toStdString();
    EXPECT_TRUE(logged[0].startsWith(QLatin1String("Audio output error ")))
        << logged[0].toStdString();
    EXPECT_EQ(w->OutputMenu()->currentText(), QStringLiteral("Broken"));
    EXPECT_EQ(Prefs::Value(Prefs::OutputDeviceKey, {}), QStringLiteral("Broken"));
}
