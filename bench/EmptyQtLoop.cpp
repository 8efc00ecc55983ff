// The floor for the whole-process measurement (measure_relay.sh): a Qt event
// loop that does nothing but wake for a 20 ms and a 50 ms timer, the same
// wake-ups as the program's pump and meter. Whatever it costs, no change to
// the program's own code can save.

#include <QCoreApplication>
#include <QTimer>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTimer pump;
    QTimer meter;
    QObject::connect(&pump, &QTimer::timeout, [] {});
    QObject::connect(&meter, &QTimer::timeout, [] {});
    pump.start(20);
    meter.start(50);
    return app.exec();
}
