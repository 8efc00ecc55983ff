// Runs the program's start-up as far as the event loop, then prints two
// lines: QT_XCB_NO_MITSHM as the platform found it when it started, and as
// the environment holds it afterwards, for the programs the window starts;
// "<unset>" where it is not set. Used by AppStartupTest.

#include "App.h"

#include <QByteArray>
#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr char Variable[] = "QT_XCB_NO_MITSHM";
QByteArray sAtPlatformStart = "<not reached>";

QByteArray Current() {
    return qEnvironmentVariableIsSet(Variable) ? qgetenv(Variable) : QByteArray("<unset>");
}

// Runs inside the application object's constructor, once the platform
// plugin has been loaded and has made its connection.
void AtPlatformStart() {
    sAtPlatformStart = Current();
}

} // namespace

int main(int argc, char** argv) {
    qAddPreRoutine(AtPlatformStart);
    App::_EarlyStartup(argc, argv);
    std::printf("%s\n%s\n", sAtPlatformStart.constData(), Current().constData());
    std::fflush(stdout);
    // The probe is done; the application object need not be taken down.
    std::_Exit(0);
}
