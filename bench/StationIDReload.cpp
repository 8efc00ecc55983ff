// What a Station ID load costs the relay, measured on the whole program: the
// real main window (offscreen) with its engine, relaying a local stream in
// real time to the test sound device. Run by hand with that device up:
//
//     source scripts/sound-device.sh && sound_device_start
//     build/bench/StationIDReload [station-id-file]
//     sound_device_stop
//
// Without a file it uses a 2 GB sparse file (all holes) made in a temporary
// folder. The program opens with that file as its chosen Station ID (the
// time the opening takes is reported), relays for a while, then reloads the
// Station ID as the clock does at minute 40 of every hour.
//
// Figures:
// - the longest gap between two turns of the event loop, seen by a 1 ms
//   timer, in the seconds before the reload and in those after it;
// - the output's silent gaps (runs of exact zero of at least 10 ms in what
//   the sound device captured after the output started; the stream is
//   pink noise, which is never exactly zero for that long), with the longest.

#include "App.h"
#include "MainWindow.h"
#include "Prefs.h"
#include "support/SoundDevice.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkProxy>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

constexpr double RelaySecondsBefore = 8.0; // buffering, then steady output
constexpr double RelaySecondsAfter = 6.0;
constexpr int64_t BytesPerSecond = 128000 / 8; // the stream is 128 kbit/s CBR
constexpr int64_t BurstSeconds = 4;
constexpr int SilentGapFrames = 441; // 10 ms
constexpr int64_t SparseBytes = int64_t(2) * 1024 * 1024 * 1024;

// The measurements' stream server (bench/paced_stream_server.py) serving
// one MP3 file over and over, paced in real time after a short burst, in a
// process of its own so that a frozen event loop of the program does not
// stop it.
class StreamServer {
public:
    explicit StreamServer(const QString& mp3) {
        const QString portFile = QDir(mFolder.path()).filePath(QStringLiteral("port"));
        mProcess.setProcessChannelMode(QProcess::ForwardedChannels);
        mProcess.start(QStringLiteral("python3"),
                       {QStringLiteral(RZ_SOURCE_DIR "/bench/paced_stream_server.py"),
                        QStringLiteral("--file"), mp3, QStringLiteral("--port-file"), portFile,
                        QStringLiteral("--byte-rate"), QString::number(BytesPerSecond),
                        QStringLiteral("--burst"), QString::number(BurstSeconds * BytesPerSecond)});
        QFile port(portFile);
        for (int i = 0; i < 100 && !port.exists(); ++i)
            QThread::msleep(50);
        if (!mProcess.waitForStarted() || !port.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "the stream server did not start\n");
            mProcess.kill();
            std::exit(2);
        }
        mPort = port.readAll().trimmed().toUShort();
    }
    ~StreamServer() {
        mProcess.kill();
        mProcess.waitForFinished();
    }
    uint16_t Port() const { return mPort; }

private:
    QTemporaryDir mFolder;
    QProcess mProcess;
    uint16_t mPort = 0;
};

// The longest gap between two ticks of a 1 ms timer while `seconds` pass.
double LongestGapMs(double seconds, const std::function<void()>& atStart = {}) {
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    qint64 longest = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - last);
        last = now;
    });
    tick.start();
    if (atStart)
        QTimer::singleShot(0, atStart);
    while (clock.nsecsElapsed() < qint64(seconds * 1e9))
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    return double(longest) / 1e6;
}

void Run(const QString& stationID) {
    const QString mp3 = QStringLiteral(RZ_SOAK_DATA_DIR "/soak_programme.mp3");
    if (!QFile::exists(mp3)) {
        std::fprintf(stderr, "no stream file (build the engine_soak_data target)\n");
        std::exit(2);
    }
    StreamServer server(mp3);

    QFile prefs(Prefs::PrefsFile());
    if (!prefs.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "cannot write the preferences\n");
        std::exit(2);
    }
    prefs.write("StreamURL=http://127.0.0.1:" + QByteArray::number(server.Port()) +
                "/listen\nStationIDFile=" + stationID.toUtf8() + "\n");
    prefs.close();

    QElapsedTimer opening;
    opening.start();
    MainWindow* w = MainWindow::Instance();
    const double openingMs = double(opening.nsecsElapsed()) / 1e6;

    const double before = LongestGapMs(RelaySecondsBefore);
    const double after = LongestGapMs(RelaySecondsAfter, [w] { w->LoadStationID(); });

    std::printf("opening (with the Station ID load): %.1f ms\n", openingMs);
    std::printf("longest event-loop gap: %.1f ms before the reload, %.1f ms from the reload on\n",
                before, after);
    for (const QString& line : w->LogArea()->toPlainText().split(u'\n'))
        if (line.contains(QLatin1String("sound file")) ||
            line.contains(QLatin1String("Sound file")))
            std::printf("  log: %s\n", qPrintable(line));
    w->close();
    for (int i = 0; i < 100; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

void ReportSilence() {
    if (!SoundDevice::Available()) {
        std::printf("no capture of the test sound device (is it up?)\n");
        return;
    }
    const std::vector<float> frames = SoundDevice::ReadCaptureStereo();
    const int64_t count = int64_t(frames.size()) / 2;
    int64_t i = 0;
    while (i < count && frames[2 * i] == 0.0f)
        ++i; // before the output started
    int64_t gaps = 0;
    int64_t longest = 0;
    int64_t run = 0;
    int64_t lastSound = i;
    for (; i < count; ++i) {
        if (frames[2 * i] == 0.0f && frames[2 * i + 1] == 0.0f) {
            ++run;
            continue;
        }
        if (run >= SilentGapFrames) {
            ++gaps;
            longest = std::max(longest, run);
        }
        run = 0;
        lastSound = i;
    }
    std::printf("output: %.1f s captured, %lld silent gaps of 10 ms or more, longest %.1f ms\n",
                double(lastSound) / 44100.0, static_cast<long long>(gaps),
                double(longest) * 1000.0 / 44100.0);
}

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir data;
    qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    int appArgc = 1;
    App::_NewAppInstance(appArgc, argv);
    App::_ApplicationAddMenuHandlers();
    App::Instance()->Event_Opening();
    App::Instance()->setQuitOnLastWindowClosed(false);
    // The schedule page's placeholder host is never looked up.
    QTcpServer dead;
    dead.listen(QHostAddress::LocalHost);
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), dead.serverPort()));
    dead.close();

    QString stationID = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (stationID.isEmpty()) {
        stationID = QDir(data.path()).filePath(QStringLiteral("Station ID.wav"));
        QFile sparse(stationID);
        if (!sparse.open(QIODevice::WriteOnly) || !sparse.resize(SparseBytes)) {
            std::fprintf(stderr, "cannot make the sparse file\n");
            return 2;
        }
    }
    Run(stationID);
    ReportSilence();
    return 0;
}
