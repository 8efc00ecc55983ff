#include "MainWindow.h"

#include "Prefs.h"

#include "Rovoduzudired.h"

#include <QCheckBox>
#include <QColor>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace {

// A peak at or below this is silence: level 0 without a logarithm.
constexpr double MeterFloorPeak = 0.000001;
// The meter spans -60 dBFS (bottom) to 0 dBFS (top), linear in dB.
constexpr double MeterRangeDb = 60.0;
// Largest fall of the bar per tick: full scale in 25 ticks (1.25 s).
constexpr double MeterFallPerTick = 0.04;
// Ticks (1 s) the marker stays after the bar last reached it.
constexpr int64_t PeakHoldTicks = 20;
// Fall of the marker per tick after the hold: full scale in 50 ticks.
constexpr double PeakFallPerTick = 0.02;
// Ticks between refreshes of the status line (0.5 s).
constexpr int64_t StatusTicks = 10;
constexpr int PeakLineHeight = 2;

const QColor BackgroundColour(27, 27, 27);
const QColor BarColour(0, 68, 255);
const QColor PeakColour(63, 169, 255);

const QString PlayingPrefix = QStringLiteral("Playing Station ID \u00B7 ");

// The canvas only hands its paint events to the window's handler.
class MeterCanvasWidget : public QWidget {
public:
    MeterCanvasWidget(MainWindow* window, QWidget* parent) : QWidget(parent), mWindow(window) {
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter g(this);
        mWindow->MeterCanvas_Paint(g);
    }

private:
    MainWindow* mWindow;
};

} // namespace

QWidget* MainWindow::CreateMeterCanvas(QWidget* parent) {
    return new MeterCanvasWidget(this, parent);
}

void MainWindow::MeterFollow(double peak) {
    double level = 0;
    if (peak > MeterFloorPeak) {
        level = (20.0 * std::log(peak) / std::log(10.0) + MeterRangeDb) / MeterRangeDb;
        level = std::max(std::min(level, 1.0), 0.0);
    }

    if (level > mMeterLevel)
        mMeterLevel = level;
    else
        mMeterLevel = std::max(level, mMeterLevel - MeterFallPerTick);

    if (mMeterLevel >= mPeakLevel) {
        mPeakLevel = mMeterLevel;
        mPeakHold = PeakHoldTicks;
    } else if (mPeakHold > 0) {
        --mPeakHold;
    } else {
        mPeakLevel = std::max(mMeterLevel, mPeakLevel - PeakFallPerTick);
    }
}

void MainWindow::MeterTimer_Action() {
    if (!Engine)
        return;
    // Followed while hidden too, so switching the meter on shows the present state.
    const double shownLevel = mMeterLevel;
    const double shownPeak = mPeakLevel;
    MeterFollow(static_cast<double>(Engine->TakeMeterPeak()));
    // A still meter (silence, a held marker) would only paint the same pixels.
    if (mMeterCheck->isChecked() && (mMeterLevel != shownLevel || mPeakLevel != shownPeak))
        mMeterCanvas->update();

    ++mStatusTick;
    if (mStatusTick >= StatusTicks) {
        mStatusTick = 0;
        QString status = Engine->StatusText();
        if (Engine->IDPlaying())
            status.prepend(PlayingPrefix);
        mStatusLabel->setText(status);
    }
}

void MainWindow::MeterCanvas_Paint(QPainter& g) {
    const int w = g.device()->width();
    const int h = g.device()->height();
    g.fillRect(0, 0, w, h, BackgroundColour);
    if (!mMeterCheck->isChecked())
        return;

    const int y = static_cast<int>(std::lround(h * (1.0 - mMeterLevel)));
    g.fillRect(0, y, w, h - y, BarColour);
    if (mPeakLevel > 0) {
        const int py = static_cast<int>(std::lround(h * (1.0 - mPeakLevel)));
        g.fillRect(0, py, w, PeakLineHeight, PeakColour);
    }
}

void MainWindow::MeterCheck_ValueChanged() {
    Prefs::SetValue(Prefs::MeterKey,
                    mMeterCheck->isChecked() ? QStringLiteral("True") : QStringLiteral("False"));
    mMeterCanvas->update();
}
