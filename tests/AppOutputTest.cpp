// The output menu on the real test sound devices (and a fake device list for
// two devices of one name, which the test device cannot offer).

#include "AppTestSupport.h"
#include "EngineProbe.h"
#include "Prefs.h"
#include "support/SoundDevice.h"

#include "Rovoduzudired.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QKeyEvent>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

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

// Picks a row as the operator does: a click opens the list, the arrow keys
// move to the row, Return takes it.
void PickFromList(QComboBox* menu, int row) {
    QTest::mouseClick(menu, Qt::LeftButton);
    QAbstractItemView* list = menu->view();
    ASSERT_TRUE(QTest::qWaitFor([list] { return list->isVisible(); }, 5000));
    const int steps = row - list->currentIndex().row();
    for (int i = 0; i < std::abs(steps); ++i)
        QTest::keyClick(list, steps > 0 ? Qt::Key_Down : Qt::Key_Up);
    ASSERT_EQ(list->currentIndex().row(), row);
    QTest::keyClick(list, Qt::Key_Return);
    EXPECT_TRUE(QTest::qWaitFor([list] { return !list->isVisible(); }, 5000));
}

// The lines about the output, of those logged since `before`: the stream's
// own lines (a connection refused, say) come and go meanwhile.
QStringList OutputLines(MainWindow* w, qsizetype before) {
    QStringList lines;
    for (const QString& m : LogMessagesFrom(w, before))
        if (m.startsWith(QLatin1String("Output: ")) || m.startsWith(QLatin1String("Audio output")))
            lines << m;
    return lines;
}

// Waits until the engine's worker has carried out a pick, which it says
// with the lines it logs then.
bool AwaitOutputLines(MainWindow* w, qsizetype before, qsizetype count) {
    return QTest::qWaitFor([&] { return OutputLines(w, before).size() >= count; }, 10000);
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

    // The devices a stand-in PortAudio lists from now on; a later call
    // stands for the list as it is after a reopen.
    void ListDevices(std::vector<PortAudioDeviceInfo> devices) {
        mDevices = std::move(devices);
        Rovoduzudired::SetHostFactoryForTesting(
            [this] { return std::make_unique<FakeHost>(mDevices); });
    }

    QStringList mNames;
    QList<int64_t> mIndexes;
    std::vector<PortAudioDeviceInfo> mDevices;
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
        PickFromList(w->OutputMenu(), w->OutputMenu()->findText(c.row));
        EXPECT_TRUE(AwaitOutputLines(w, before, 1));
        EXPECT_EQ(OutputLines(w, before), QStringList{"Output: " + c.row});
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
    PickFromList(w->OutputMenu(), 3);
    ASSERT_TRUE(AwaitOutputLines(w, before, 2));
    const QStringList logged = OutputLines(w, before);
    ASSERT_EQ(logged.size(), 2) << logged.join(" | ").toStdString();
    EXPECT_TRUE(logged[0].startsWith(QLatin1String("Audio output error ")))
        << logged[0].toStdString();
    // And no output is an outage: tried again every 5 s.
    EXPECT_EQ(logged[1], QStringLiteral("Audio output not open; trying again every 5 seconds"));
    EXPECT_EQ(w->OutputMenu()->currentText(), QStringLiteral("Broken"));
    EXPECT_EQ(Prefs::Value(Prefs::OutputDeviceKey, {}), QStringLiteral("Broken"));
}

// PortAudio numbers the devices anew whenever the output is reopened after
// a sound server restart: the list opened later shows the devices as they
// are now, with the chosen one still selected by name under its new index,
// and opening it switches nothing.
TEST_F(AppOutputTest, TheListIsReadAgainWhenItOpensKeepingTheChosenName) {
    ListDevices({{"Card A", 2, 0.1}, {"Card B", 2, 0.1}});
    MainWindow* w = Open("OutputDevice=Card B\n");
    ASSERT_EQ(MainWindowTestAccess{*w}.SelectedDeviceIndex(), 1);
    const qsizetype before = MainWindowTestAccess{*w}.LogLines().size();

    ListDevices({{"Card B", 2, 0.1}, {"Card C", 2, 0.1}, {"Card A", 2, 0.1}});
    QTest::mouseClick(w->OutputMenu(), Qt::LeftButton);
    QAbstractItemView* list = w->OutputMenu()->view();
    ASSERT_TRUE(QTest::qWaitFor([list] { return list->isVisible(); }, 5000));
    EXPECT_EQ(Rows(w->OutputMenu()), (std::vector<Row>{{"System Default", -1},
                                                       {"Card B", 0},
                                                       {"Card C", 1},
                                                       {"Card A", 2}}));
    EXPECT_EQ(w->OutputMenu()->currentText(), QStringLiteral("Card B"));
    EXPECT_EQ(MainWindowTestAccess{*w}.SelectedDeviceIndex(), 0);
    QTest::keyClick(list, Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([list] { return !list->isVisible(); }, 5000));
    EXPECT_FALSE(HasOutputLine(LogMessagesFrom(w, before)));
    EXPECT_EQ(Prefs::Value(Prefs::OutputDeviceKey, {}), QStringLiteral("Card B"));
}

// A reopen that numbers the devices anew while the list is open: the pick
// opens the device of the picked name, not the one now at its old index.
TEST_F(AppOutputTest, APickFromRowsListedBeforeAReopenOpensTheDeviceOfItsName) {
    ListDevices({{"Card A", 2, 0.1}, {"Card B", 2, 0.1}});
    MainWindow* w = Open("OutputDevice=Card A\n");
    QComboBox* menu = w->OutputMenu();
    QTest::mouseClick(menu, Qt::LeftButton);
    QAbstractItemView* list = menu->view();
    ASSERT_TRUE(QTest::qWaitFor([list] { return list->isVisible(); }, 5000));
    ASSERT_EQ(menu->itemData(menu->findText(QStringLiteral("Card B"))).toLongLong(), 1);

    ListDevices({{"Card B", 2, 0.1}, {"Card C", 2, 0.1}, {"Card A", 2, 0.1}});
    EngineProbe{*w->Engine}.ReadDevicesAgain();
    QTest::keyClick(list, Qt::Key_Down);
    ASSERT_EQ(list->currentIndex().data().toString(), QStringLiteral("Card B"));
    QTest::keyClick(list, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([list] { return !list->isVisible(); }, 5000));
    EXPECT_EQ(EngineProbe{*w->Engine}.ChosenOutput(), QStringLiteral("Card B"));
    EXPECT_EQ(Prefs::Value(Prefs::OutputDeviceKey, {}), QStringLiteral("Card B"));
}

TEST_F(AppOutputTest, OnlyAPickFromTheOpenedListSwitchesTheOutput) {
    MainWindow* w = Open("OutputDevice=testA\n");
    QComboBox* menu = w->OutputMenu();
    const QByteArray prefs = ReadFile(PrefsPath());
    const qsizetype before = MainWindowTestAccess{*w}.LogLines().size();
    const int row = menu->currentIndex();
    ASSERT_EQ(menu->currentText(), SoundDevice::DeviceA);

    // Wheel steps over the closed menu, both ways.
    const QPointF centre = QRectF(menu->rect()).center();
    for (const int delta : {-120, -120, 120, -120}) {
        QWheelEvent wheel(centre, menu->mapToGlobal(centre), {}, {0, delta}, Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(menu, &wheel);
    }
    EXPECT_EQ(menu->currentIndex(), row);

    // Keys that step through the rows of a closed menu open its list instead;
    // Escape closes it again without a choice. Letters select nothing.
    menu->setFocus();
    for (const Qt::Key key : {Qt::Key_Down, Qt::Key_Up, Qt::Key_End, Qt::Key_Home}) {
        SCOPED_TRACE(key);
        QTest::keyClick(menu, key);
        EXPECT_EQ(menu->currentIndex(), row);
        ASSERT_TRUE(QTest::qWaitFor([menu] { return menu->view()->isVisible(); }, 5000));
        QTest::keyClick(menu->view(), Qt::Key_Escape);
        ASSERT_TRUE(QTest::qWaitFor([menu] { return !menu->view()->isVisible(); }, 5000));
    }
    QTest::keyClicks(menu, QStringLiteral("Sst"));
    EXPECT_EQ(menu->currentIndex(), row);

    // Picking the row that is already chosen changes nothing either.
    PickFromList(menu, row);

    EXPECT_EQ(OutputLines(w, before), QStringList());
    EXPECT_EQ(ReadFile(PrefsPath()), prefs);

    PickFromList(menu, menu->findText(SoundDevice::DeviceB));
    EXPECT_TRUE(AwaitOutputLines(w, before, 1));
    EXPECT_EQ(OutputLines(w, before), QStringList{"Output: " + SoundDevice::DeviceB});
}
