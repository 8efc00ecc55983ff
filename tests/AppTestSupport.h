#pragma once

// Shared by the application shell's tests: every test process gets a
// temporary XDG_DATA_HOME (set before anything asks QStandardPaths), the
// application object under the offscreen platform, and a SOCKS proxy on a
// dead local port so that the built-in stream and schedule hosts are never
// looked up on the network (loopback addresses bypass the proxy).

#include "MainWindow.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>

// Reaches the window's private members for the tests.
struct MainWindowTestAccess {
    MainWindow& w;

    const QStringList& LogLines() const { return w.LogLines; }
    double MeterLevel() const { return w.mMeterLevel; }
    double PeakLevel() const { return w.mPeakLevel; }
    int64_t PeakHold() const { return w.mPeakHold; }
    int64_t StatusTick() const { return w.mStatusTick; }
    bool LoadingDevices() const { return w.mLoadingDevices; }
    bool LoadingStationID() const { return w.mIDLoading; }
    void MeterFollow(double peak) { w.MeterFollow(peak); }
    void ShowStatus(const QString& status) { w.ShowStatus(status); }
    int64_t SelectedDeviceIndex() { return w.SelectedDeviceIndex(); }
};

namespace AppTest {

// <XDG_DATA_HOME>/Quilmet Rovoduzudired and the two files in it.
QString DataFolder();
QString PrefsPath();
QString LogPath();

// Removes the program's data folder and forgets the loaded preferences, so
// that the next window opens as on a first run.
void ResetData();
// Writes Preferences.txt (creating the folder) and reloads the table.
void WritePrefs(const QByteArray& content);
QByteArray ReadFile(const QString& path);
void WriteFile(const QString& path, const QByteArray& content);

// MainWindow::Instance(), once its opening (which follows the first
// showing) has run.
// A test that ticks the meter by hand stops its timer before the opening,
// so that no tick is counted while it waits.
MainWindow* OpenWindow(bool meterTimerRunning = true);
// Closes the open main window, if any, and waits until it is destroyed.
void CloseWindow();

// The messages of the window's log entries, without their time stamps.
QStringList LogMessages(MainWindow* w);
// Log messages after the first `skip` entries.
QStringList LogMessagesFrom(MainWindow* w, qsizetype skip);

// The whole status line: the label's text, or its tooltip when the line is
// too long for the label and shown elided.
QString StatusLine(MainWindow* w);

// A port on 127.0.0.1 on which nothing listens.
uint16_t DeadPort();

} // namespace AppTest
