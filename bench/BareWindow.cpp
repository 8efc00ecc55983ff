// The memory floor for the whole-process measurement (measure_relay.sh): the
// libraries and the window that the program cannot do without, and nothing
// of its own. A Qt Widgets main window of the program's size with a menu bar,
// a full 500-line log and a status line, shown on the same display; PortAudio
// initialised, which probes ALSA and JACK as the program's output menu does;
// and one request for an https address, which loads the TLS stack as the
// program's schedule request does (measure_relay.sh points it at a dead local
// proxy). Whatever it keeps resident, no change to the program's own code can
// save.

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPlainTextEdit>
#include <QUrl>

#include <portaudio.h>

int main(int argc, char** argv) {
    // As the program does: see app/App.cpp.
    if (qEnvironmentVariableIsEmpty("QT_XCB_NO_MITSHM"))
        qputenv("QT_XCB_NO_MITSHM", "1");
    QApplication app(argc, argv);
    const bool portAudio = Pa_Initialize() == paNoError;

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Bare window"));
    window.menuBar()->addMenu(QStringLiteral("File"))->addAction(QStringLiteral("Quit"));
    window.menuBar()->addMenu(QStringLiteral("Edit"))->addAction(QStringLiteral("Copy"));
    auto* central = new QWidget(&window);
    central->setFixedSize(620, 454); // the program's content area
    window.setCentralWidget(central);
    auto* log = new QPlainTextEdit(central);
    log->setReadOnly(true);
    log->setGeometry(20, 45, 580, 215);
    for (int i = 0; i < 500; ++i)
        log->appendPlainText(QStringLiteral("12/12/2026 23:%1 Skipped ahead to keep the stream "
                                            "within 15 s of live")
                                 .arg(i % 60, 2, 10, QLatin1Char('0')));
    auto* status = new QLabel(QStringLiteral("Connected (HTTP/1.0 200 OK) \u00B7 look-ahead 4.1 s "
                                             "\u00B7 output delay 0.32 s"),
                              central);
    status->setGeometry(20, 265, 580, 16);
    window.show();

    QNetworkAccessManager network;
    QNetworkReply* reply = network.get(QNetworkRequest(QUrl(QStringLiteral("https://localhost/"))));
    QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);

    const int code = app.exec();
    if (portAudio)
        Pa_Terminate();
    return code;
}
