#include "MainWindow.h"

#include "Prefs.h"

#include "Rovoduzudired.h"

#include <QCheckBox>
#include <QColor>
#include <QFontMetrics>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QRect>
#include <QRegion>
#include <QTextDocument>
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

// The rows that the bar and the marker cover on a canvas of height h.
struct MeterRows {
    int h = -1;       // -1: nothing known to be shown yet
    int barTop = 0;   // the bar fills [barTop, h)
    int peakTop = -1; // the marker fills [peakTop, peakTop + PeakLineHeight); -1 = none
    bool operator==(const MeterRows&) const = default;
};

MeterRows RowsFor(double meterLevel, double peakLevel, int h) {
    MeterRows rows;
    rows.h = h;
    rows.barTop = static_cast<int>(std::lround(h * (1.0 - meterLevel)));
    if (peakLevel > 0)
        rows.peakTop = static_cast<int>(std::lround(h * (1.0 - peakLevel)));
    return rows;
}

// The canvas hands its paint events to the window's handler. It remembers
// the rows it was last asked to show, so that a tick repaints only the rows
// that change (and nothing while the meter stands still): the handler draws
// the whole canvas, and Qt keeps that to the rows asked for.
class MeterCanvasWidget : public QWidget {
public:
    MeterCanvasWidget(MainWindow* window, QWidget* parent) : QWidget(parent), mWindow(window) {
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

    // The whole canvas, as it is to be shown from now on.
    void RepaintAll(double meterLevel, double peakLevel) {
        mShown = RowsFor(meterLevel, peakLevel, height());
        update();
    }

    // Only the rows whose colour differs between the state shown and this one.
    void RepaintChanges(double meterLevel, double peakLevel) {
        const MeterRows rows = RowsFor(meterLevel, peakLevel, height());
        if (rows == mShown)
            return;
        if (rows.h != mShown.h) {
            RepaintAll(meterLevel, peakLevel);
            return;
        }
        QRegion changed;
        if (rows.barTop != mShown.barTop)
            changed += RowSpan(std::min(rows.barTop, mShown.barTop),
                               std::max(rows.barTop, mShown.barTop));
        if (rows.peakTop != mShown.peakTop) {
            // The marker's old rows show the bar or the background again.
            if (mShown.peakTop >= 0)
                changed += RowSpan(mShown.peakTop, mShown.peakTop + PeakLineHeight);
            if (rows.peakTop >= 0)
                changed += RowSpan(rows.peakTop, rows.peakTop + PeakLineHeight);
        }
        mShown = rows;
        // Painted at once: a posted update request would wake the event loop
        // a second time on each of the meter's twenty ticks a second.
        repaint(changed);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter g(this);
        mWindow->MeterCanvas_Paint(g);
    }

private:
    QRect RowSpan(int from, int to) const { return QRect(0, from, width(), to - from); }

    MainWindow* mWindow;
    MeterRows mShown;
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
    MeterFollow(static_cast<double>(Engine->TakeMeterPeak()));
    if (mMeterCheck->isChecked())
        static_cast<MeterCanvasWidget*>(mMeterCanvas)->RepaintChanges(mMeterLevel, mPeakLevel);

    ++mStatusTick;
    if (mStatusTick >= StatusTicks) {
        mStatusTick = 0;
        QString status = Engine->StatusText();
        if (Engine->IDPlaying())
            status.prepend(PlayingPrefix);
        ShowStatus(status);
    }
}

void MainWindow::ShowStatus(const QString& status) {
    // A long server status makes the line wider than its label. Its middle
    // goes, where the server's text stands, so that what the line begins and
    // ends with (Station ID, buffering; look-ahead, output) stays in view;
    // the whole line is the label's tooltip then.
    const QString shown =
        QFontMetrics(mStatusLabel->font())
            .elidedText(status, Qt::ElideMiddle, mStatusLabel->contentsRect().width());
    mStatusLabel->setText(shown);
    // A tooltip that looks like markup would be taken as rich text; the
    // server's words are shown as they came.
    mStatusLabel->setToolTip(
        shown == status ? QString() : Qt::convertFromPlainText(status, Qt::WhiteSpaceNormal));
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
    static_cast<MeterCanvasWidget*>(mMeterCanvas)->RepaintAll(mMeterLevel, mPeakLevel);
}
