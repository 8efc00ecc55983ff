#pragma once

#include <QApplication>
#include <QHash>
#include <QString>

#include <cstdint>
#include <functional>

class QSocketNotifier;

// The application object: one instance for the life of the process, carrying
// the version data and the application-level menu handlers. The start-up
// chain (process entry to event loop and back) lives here as static members,
// in the order it runs. Main thread only.
class App : public QApplication {
    Q_OBJECT
public:
    // Empty: everything the object carries is set by _NewAppInstance.
    App(int& argc, char** argv);
    ~App() override;

    // The one application object; nullptr before _NewAppInstance has run.
    static App* Instance();

    // Version data, set once during start-up; the About window reads the five numbers.
    int64_t MajorVersion = 0;
    int64_t MinorVersion = 0;
    int64_t BugVersion = 0;
    int64_t NonReleaseVersion = 0;
    // 0 development, 1 alpha, 2 beta, 3 final release.
    int64_t StageCode = 0;
    QString LongVersion;
    QString ShortVersion;
    QString PackageInfo;

    void Event_Opening();
    bool _HelpAbout_Action();
    // Shows the one About window, not modal and without a parent window.
    void ShowAbout();

    // Application-level menu handlers, by the menu item's name (its
    // objectName). HandleMenuCommand runs the handler registered for that item
    // and returns its result; false when there is none.
    void AddMenuHandler(const QString& itemName, std::function<bool()> handler);
    bool HandleMenuCommand(const QString& itemName);

    // An exception escaping an event handler ends the program: it is written
    // to stderr and the event loop returns UnhandledExceptionStatus.
    bool notify(QObject* receiver, QEvent* event) override;

    static constexpr int UnhandledExceptionStatus = 1;
    // The windows' text sizes are pixels, as on the desktop their layouts
    // were drawn for, where the system font is this size: in points, a 96
    // or 120 dpi screen would draw text larger than its frames and clip it.
    static constexpr int SystemTextPixels = 13;

    // Quits as the operator does: every window is closed first, so the main
    // window's closing handler stops the engine; a window that refuses to
    // close stops the quit. The quit item and the quit signals come here.
    static void Quit();
    // SIGTERM, SIGINT and SIGHUP quit through Quit() on the event loop, so a
    // service manager or a terminal stops the program as closing its window
    // does. One that is ignored when this runs (the program was started with
    // nohup, or as a background job) stays ignored. Called once, after the
    // application object exists.
    static void InstallQuitSignals();

    // The start-up chain. _Main runs the steps, the event loop and the
    // clean-up, and returns the process's exit status.
    static int _Main(int& argc, char** argv);
    static void _EarlyStartup(int& argc, char** argv);
    static void _InitFileTypes();
    static void _NewAppInstance(int& argc, char** argv);
    static void _ApplicationAddMenuHandlers();
    static void _LateStartup();
    static void _MakeDefaultView();

private:
    static void ReportUnhandled(const char* what);

    QHash<QString, std::function<bool()>> mMenuHandlers;
    QSocketNotifier* mQuitSignalNotifier = nullptr;
};
