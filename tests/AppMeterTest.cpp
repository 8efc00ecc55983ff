// The level meter (painted into an image and read back) and the status line.

#include "AppTestSupport.h"
#include "Prefs.h"

#include "Rovoduzudired.h"

#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <vector>

using namespace AppTest;

namespace {

constexpr int CanvasWidth = 22;
constexpr int CanvasHeight = 180;
const QColor Background(27, 27, 27);
const QColor Bar(0, 68, 255);
const QColor Peak(63, 169, 255);

// What the canvas shows, one colour per row (every row is one colour across).
std::vector<QColor> Paint(MainWindow* w) {
    QImage image(CanvasWidth, CanvasHeight, QImage::Format_RGB32);
    image.fill(Qt::magenta);
    {
        QPainter g(&image);
        w->MeterCanvas_Paint(g);
    }
    std::vector<QColor> rows;
    for (int y = 0; y < CanvasHeight; ++y) {
        const QColor c = image.pixelColor(0, y);
        for (int x = 1; x < CanvasWidth; ++x)
            EXPECT_EQ(image.pixelColor(x, y), c) << "row " << y;
        rows.push_back(c);
    }
    return rows;
}

// Rows [from, to) are all of colour c.
::testing::AssertionResult Rows(const std::vector<QColor>& rows, int from, int to,
                                const QColor& c) {
    for (int y = from; y < to; ++y)
        if (rows[size_t(y)] != c)
            return ::testing::AssertionFailure()
                   << "row " << y << " is " << rows[size_t(y)].name().toStdString() << ", not "
                   << c.name().toStdString();
    return ::testing::AssertionSuccess();
}

} // namespace

class AppMeterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetData();
        WritePrefs("StreamURL=http://127.0.0.1:" + QByteArray::number(DeadPort()) + "/listen\n");
        // The tests tick by hand.
        w = OpenWindow(false);
    }
    void TearDown() override { CloseWindow(); }

    MainWindowTestAccess Access() { return MainWindowTestAccess{*w}; }

    MainWindow* w = nullptr;
};

TEST_F(AppMeterTest, BarAndMarkerStandWhereThePeakPutsThem) {
    struct Case {
        double peak;
        int barTop; // CanvasHeight: no bar
    };
    // -20 dBFS is two thirds of the 60 dB scale; -60 dBFS and below is nothing.
    for (const Case& c : {Case{0.1, 60}, Case{2.0, 0}, Case{0.001, CanvasHeight}}) {
        SCOPED_TRACE(c.peak);
        CloseWindow();
        w = OpenWindow(false);
        Access().MeterFollow(c.peak);
        const std::vector<QColor> rows = Paint(w);
        EXPECT_TRUE(Rows(rows, 0, std::min(c.barTop, CanvasHeight), Background));
        if (c.barTop < CanvasHeight) {
            // The marker's 2-pixel line sits on the bar's top edge.
            EXPECT_TRUE(Rows(rows, c.barTop, c.barTop + 2, Peak));
            EXPECT_TRUE(Rows(rows, c.barTop + 2, CanvasHeight, Bar));
        }
    }
}

TEST_F(AppMeterTest, BarFallsIn25TicksAndTheMarkerHolds20TicksThenFallsIn50) {
    Access().MeterFollow(1.0);
    for (int tick = 1; tick <= 25; ++tick) {
        Access().MeterFollow(0.0);
        if (tick < 25) {
            EXPECT_GT(Access().MeterLevel(), 0.0) << tick;
        }
    }
    EXPECT_NEAR(Access().MeterLevel(), 0.0, 1e-12);
    // The marker stayed at the top for 20 of those ticks, then fell 5 × 0.02.
    EXPECT_NEAR(Access().PeakLevel(), 0.9, 1e-9);
    std::vector<QColor> rows = Paint(w);
    EXPECT_TRUE(Rows(rows, 0, 18, Background));
    EXPECT_TRUE(Rows(rows, 18, 20, Peak));
    EXPECT_TRUE(Rows(rows, 20, CanvasHeight, Background));

    for (int tick = 0; tick < 45; ++tick)
        Access().MeterFollow(0.0);
    EXPECT_NEAR(Access().PeakLevel(), 0.0, 1e-9);
    rows = Paint(w);
    EXPECT_TRUE(Rows(rows, 0, CanvasHeight, Background)) << "a marker at 0 is not drawn";
}

// A tick repaints the rows that change and no others, and nothing at all
// while the meter stands still: from full scale into silence (no output, so
// every peak is 0) the bar falls while the marker holds, then the marker
// falls alone, then nothing moves.
TEST_F(AppMeterTest, TicksRepaintOnlyTheRowsThatChange) {
    struct PaintLog : QObject {
        std::vector<QRegion> regions;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Paint)
                regions.push_back(static_cast<QPaintEvent*>(e)->region());
            return false;
        }
    } log;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    w->MeterCanvas()->installEventFilter(&log);
    // Whatever a tick paints, at once or by a posted request, is in the log.
    const auto settle = [&] {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    };

    Access().MeterFollow(1.0);
    log.regions.clear();
    w->MeterCheck()->setChecked(false);
    w->MeterCheck()->setChecked(true);
    settle();
    ASSERT_FALSE(log.regions.empty());
    EXPECT_EQ(log.regions.back().boundingRect(), w->MeterCanvas()->rect());

    int partial = 0;
    int still = 0;
    for (int tick = 1; tick <= 90; ++tick) {
        SCOPED_TRACE(tick);
        const std::vector<QColor> before = Paint(w);
        log.regions.clear();
        w->MeterTimer_Action();
        settle();
        const std::vector<QColor> after = Paint(w);
        QRegion painted;
        for (const QRegion& r : log.regions)
            painted += r;
        bool moved = false;
        for (int y = 0; y < CanvasHeight; ++y) {
            if (before[size_t(y)] != after[size_t(y)]) {
                moved = true;
                EXPECT_TRUE(painted.contains(QRect(0, y, CanvasWidth, 1))) << "row " << y;
            }
        }
        if (!moved) {
            EXPECT_TRUE(painted.isEmpty());
            ++still;
        } else if (painted.boundingRect().height() < CanvasHeight / 2) {
            ++partial;
        }
    }
    EXPECT_GT(partial, 40);
    EXPECT_GT(still, 10);
}

TEST_F(AppMeterTest, SteadyLevelKeepsTheMarkerOnTheBarAndRearmed) {
    for (int tick = 0; tick < 30; ++tick)
        Access().MeterFollow(0.1);
    EXPECT_DOUBLE_EQ(Access().PeakLevel(), Access().MeterLevel());
    EXPECT_EQ(Access().PeakHold(), 20);
}

TEST_F(AppMeterTest, MeterOffPaintsOnlyTheBackgroundAndStoresTheSwitch) {
    Access().MeterFollow(1.0);
    w->MeterCheck()->setChecked(false);
    EXPECT_TRUE(Rows(Paint(w), 0, CanvasHeight, Background));
    EXPECT_TRUE(ReadFile(PrefsPath()).contains("Meter=False\n"));
    w->MeterCheck()->setChecked(true);
    EXPECT_TRUE(Rows(Paint(w), 0, 2, Peak));
    EXPECT_TRUE(ReadFile(PrefsPath()).contains("Meter=True\n"));
}

TEST_F(AppMeterTest, StatusLineRefreshesEveryTenthTickWithTheSplicePrefix) {
    // The meter's state is followed whether it is shown or not.
    w->MeterCheck()->setChecked(false);
    for (int tick = 1; tick <= 9; ++tick)
        w->MeterTimer_Action();
    EXPECT_EQ(StatusLine(w), QString());
    w->MeterTimer_Action();
    EXPECT_EQ(StatusLine(w), w->Engine->StatusText());
    EXPECT_EQ(Access().StatusTick(), 0);

    w->Engine->IDSamples = SampleBlock(44100 * 4, '\0');
    w->Engine->PlayIDNow();
    ASSERT_TRUE(w->Engine->IDPlaying());
    for (int tick = 1; tick <= 10; ++tick)
        w->MeterTimer_Action();
    EXPECT_EQ(StatusLine(w),
              QStringLiteral("Playing Station ID \u00B7 ") + w->Engine->StatusText());
}

TEST_F(AppMeterTest, StatusLineShowsMarkupLiterally) {
    CloseWindow();
    // A server that accepts and stays silent keeps the connecting text, which
    // carries the address, as the engine's status.
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    WritePrefs("StreamURL=http://127.0.0.1:" + QByteArray::number(server.serverPort()) +
               "/<b>live</b>\n");
    w = OpenWindow(false);
    for (int tick = 1; tick <= 10; ++tick)
        w->MeterTimer_Action();
    const QString text = w->StatusLabel()->text();
    ASSERT_TRUE(text.contains(QLatin1String("/<b>live</b>"))) << text.toStdString();
    EXPECT_EQ(w->StatusLabel()->textFormat(), Qt::PlainText);
    // Rendered as plain text the tags take room; as rich text they would vanish.
    QLabel plain(text);
    plain.setTextFormat(Qt::PlainText);
    QLabel rich(text);
    rich.setTextFormat(Qt::RichText);
    plain.setFont(w->StatusLabel()->font());
    rich.setFont(w->StatusLabel()->font());
    EXPECT_EQ(w->StatusLabel()->sizeHint(), plain.sizeHint());
    EXPECT_NE(w->StatusLabel()->sizeHint(), rich.sizeHint());
}

TEST_F(AppMeterTest, TicksBeforeTheEngineExistsDoNothing) {
    CloseWindow();
    MainWindow bare; // built, not opened: no engine
    MainWindowTestAccess access{bare};
    for (int tick = 0; tick < 20; ++tick)
        bare.MeterTimer_Action();
    EXPECT_EQ(access.StatusTick(), 0);
    EXPECT_EQ(bare.StatusLabel()->text(), QString());
    w = nullptr;
}
