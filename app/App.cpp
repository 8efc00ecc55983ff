#include "App.h"

#include "AboutWindow.h"
#include "MainWindow.h"
#include "MenuBar1.h"

#include <QList>
#include <QPointer>
#include <QSocketNotifier>
#include <QWidget>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The application object, made by _NewAppInstance and deleted by _Main once
// the event loop has returned; never left to static destruction, which runs
// after Qt's own globals are gone.
App* sApp = nullptr;

const QString HelpAboutItem = QStringLiteral("HelpAbout");
constexpr char NoShmVariable[] = "QT_XCB_NO_MITSHM";

// The signal handler's way to the event loop: it writes one byte to [0],
// and a notifier on [1] quits. -1 until InstallQuitSignals.
int sQuitSignalPipe[2] = {-1, -1};

void QuitSignalHandler(int) {
    // Async-signal-safe: a write that never blocks (the socket is
    // non-blocking; a full one already holds a pending quit).
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(sQuitSignalPipe[0], &byte, 1);
    errno = saved;
}

} // namespace

App::App(int& argc, char** argv) : QApplication(argc, argv) {}

App::~App() = default;

App* App::Instance() {
    return sApp;
}

void App::Event_Opening() {
    setQuitOnLastWindowClosed(true);
}

bool App::_HelpAbout_Action() {
    ShowAbout();
    return true;
}

void App::ShowAbout() {
    AboutWindow* about = AboutWindow::Instance();
    about->show();
    about->raise();
    about->activateWindow();
}

void App::AddMenuHandler(const QString& itemName, std::function<bool()> handler) {
    mMenuHandlers.insert(itemName, std::move(handler));
}

bool App::HandleMenuCommand(const QString& itemName) {
    const auto it = mMenuHandlers.constFind(itemName);
    return it != mMenuHandlers.constEnd() && (*it)();
}

void App::Quit() {
    QApplication::closeAllWindows();
    for (const QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible())
            return;
    }
    QCoreApplication::quit();
}

void App::InstallQuitSignals() {
    App* app = Instance();
    if (!app || app->mQuitSignalNotifier)
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sQuitSignalPipe) !=
        0) {
        std::perror("Quit signals: socketpair");
        return;
    }
    app->mQuitSignalNotifier = new QSocketNotifier(sQuitSignalPipe[1], QSocketNotifier::Read, app);
    connect(app->mQuitSignalNotifier, &QSocketNotifier::activated, app, [] {
        char bytes[16];
        while (::read(sQuitSignalPipe[1], bytes, sizeof bytes) > 0) {
        }
        Quit();
    });
    struct sigaction action {};
    action.sa_handler = QuitSignalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        // Whoever started the program chose to have it ignore this one: nohup
        // for SIGHUP, so that it outlives the terminal; a shell for the SIGINT
        // of a background job. That choice stands.
        struct sigaction before {};
        if (::sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN)
            continue;
        ::sigaction(signal, &action, nullptr);
    }
}

void App::ReportUnhandled(const char* what) {
    std::fprintf(stderr, "Unhandled exception: %s\n", what);
    std::fflush(stderr);
}

bool App::notify(QObject* receiver, QEvent* event) {
    // Qt cannot carry an exception through its event loop, so this is the
    // last place to catch one that a handler let escape.
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        ReportUnhandled(e.what());
    } catch (...) {
        ReportUnhandled("an exception of unknown type");
    }
    exit(UnhandledExceptionStatus);
    return false;
}

int App::_Main(int& argc, char** argv) {
    int status = 0;
    try {
        _EarlyStartup(argc, argv);
        // Constructing the QApplication was the platform's initialisation;
        // the platform is ready now.
        _LateStartup();
        sApp->Event_Opening();
        status = exec();
    } catch (const std::exception& e) {
        ReportUnhandled(e.what());
        status = UnhandledExceptionStatus;
    } catch (...) {
        ReportUnhandled("an exception of unknown type");
        status = UnhandledExceptionStatus;
    }
    // Windows go before the application object they live in.
    if (sApp) {
        QList<QPointer<QWidget>> windows;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (!w->parentWidget())
                windows.append(w);
        for (const QPointer<QWidget>& w : std::as_const(windows))
            delete w.data();
        delete sApp;
        sApp = nullptr;
    }
    return status;
}

void App::_EarlyStartup(int& argc, char** argv) {
    // Qt 6 always supports high-resolution displays, and follows the
    // platform's light or dark palette by itself: nothing to switch on.
    _InitFileTypes();
    // The window's steady repaints are small: the meter's changed rows, 20 a
    // second. Put through X's shared memory, each brings an event back from
    // the X server and with it another wake-up of the event loop; sent over
    // the connection they cost less. Read when the platform starts, so set
    // before; a setting of the user's own stands. Meant for this program's
    // windows only: once read, it goes, or the programs that it starts (the
    // browser of the About window's link) would inherit it.
    const bool ownShmSetting = !qEnvironmentVariableIsSet(NoShmVariable);
    if (ownShmSetting)
        qputenv(NoShmVariable, "1");
    _NewAppInstance(argc, argv);
    if (ownShmSetting)
        qunsetenv(NoShmVariable);
    _ApplicationAddMenuHandlers();
    InstallQuitSignals();
}

void App::_InitFileTypes() {
    // The program opens no documents.
}

void App::_NewAppInstance(int& argc, char** argv) {
    sApp = new App(argc, argv);
    App& app = *sApp;
    app.MajorVersion = 2;
    app.MinorVersion = 0;
    app.BugVersion = 0;
    app.NonReleaseVersion = 3;
    app.StageCode = 3;
    app.LongVersion = QStringLiteral("Quilmet Rovoduzudired 2.0, \u00A9 Quilmet Radio");
    app.ShortVersion = QStringLiteral("2.0");
    app.PackageInfo = QStringLiteral("Quilmet Rovoduzudired 2.0");
    setApplicationName(QStringLiteral("Quilmet Rovoduzudired"));
    setApplicationVersion(app.ShortVersion);
    // First use builds the menus; the main window installs the same instance.
    MenuBar1::Instance();
}

void App::_ApplicationAddMenuHandlers() {
    App* app = Instance();
    app->AddMenuHandler(HelpAboutItem, [app] { return app->_HelpAbout_Action(); });
}

void App::_LateStartup() {
    _MakeDefaultView();
}

void App::_MakeDefaultView() {
    // The window keeps itself open; this routine keeps no reference.
    MainWindow::Instance();
}
