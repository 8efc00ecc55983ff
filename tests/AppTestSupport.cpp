/*
 * Gives every test process one application object, a throwaway data home and a network that cannot
 * leave the machine, and offers helpers that tests call around MainWindow. A global gtest
 * environment does the setting up once before the first test and the closing down after the last.
 * The data-path helpers all derive from the temporary folder that SetUp creates, so they can be
 * used only while that environment is up. CloseWindow is shared between the environment's TearDown
 * and the tests, and the log helpers strip the time stamp that starts every log line.
 */
#include "AppTestSupport.h"

#include "App.h"
#include "Prefs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QNetworkProxy>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// Created in SetUp and deleted in TearDown; the path helpers dereference it, so they need the
// environment to be up.
QTemporaryDir* sDataHome = nullptr;

// Kept at namespace scope because QApplication keeps references to argc and argv, which must
// outlive it.
int sArgc = 1;
char sArg0[] = "app-test";
char* sArgv[] = {sArg0, nullptr};

class AppEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // First thing: nothing may have asked QStandardPaths yet.
        sDataHome = new QTemporaryDir(QDir::tempPath() + QStringLiteral("/app-test-XXXXXX"));
        // Must come before anything asks QStandardPaths, so that the program's data folder lands
        // inside the temporary folder.
        qputenv("XDG_DATA_HOME", sDataHome->path().toLocal8Bit());
        // A platform already set in the environment is kept, so the tests can also be run on a
        // real display.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        // The order matters: the instance is created, then its menu handlers are added, and only
        // then does the opening event run.
        App::_NewAppInstance(sArgc, sArgv);
        App::_ApplicationAddMenuHandlers();
        App::Instance()->Event_Opening();
        // Tests close windows outside an event loop; only the test of quitting wants this.
        App::Instance()->setQuitOnLastWindowClosed(false);
        QNetworkProxy::setApplicationProxy(QNetworkProxy(
            QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), AppTest::DeadPort()));
    }
    void TearDown() override {
        // Any window still open is closed before the temporary folder and its contents are
        // deleted.
        AppTest::CloseWindow();
        delete sDataHome;
        sDataHome = nullptr;
    }
};

// Registering at static initialisation makes gtest run SetUp before the first test; gtest takes
// ownership of the environment, and the returned pointer goes unused.
[[maybe_unused]] const auto* sEnvironment = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

// Matches the prefix of each log line: ten characters of date, a space, eight of time and ": ", 21
// characters in all.
const QRegularExpression TimeStamp(QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}: "));

} // namespace

namespace AppTest {

QString DataFolder() {
    return QDir(sDataHome->path()).filePath(QStringLiteral("Quilmet Rovoduzudired"));
}
QString PrefsPath() {
    return QDir(DataFolder()).filePath(QStringLiteral("Preferences.txt"));
}
QString LogPath() {
    return QDir(DataFolder()).filePath(QStringLiteral("Station ID Log.txt"));
}

void ResetData() {
    // Loading with the folder gone is what empties the table; the second removal leaves the folder
    // absent whatever the load did.
    QDir(DataFolder()).removeRecursively();
    Prefs::Load();
    QDir(DataFolder()).removeRecursively();
}

void WritePrefs(const QByteArray& content) {
    QDir().mkpath(DataFolder());
    WriteFile(PrefsPath(), content);
    Prefs::Load();
}

QByteArray ReadFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

void WriteFile(const QString& path, const QByteArray& content) {
    QFile f(path);
    // A failed open is recorded with the path, but the test goes on.
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(content);
}

MainWindow* OpenWindow(bool meterTimerRunning) {
    MainWindow* w = MainWindow::Instance();
    if (!meterTimerRunning)
        w->MeterTimer()->stop();
    // The opening runs once the window is on the screen.
    EXPECT_TRUE(QTest::qWaitFor([w] { return w->Engine != nullptr; }, 10000));
    return w;
}

void CloseWindow() {
    // Closing the window deletes other top-level widgets (its menus) with it.
    QList<QPointer<MainWindow>> windows;
    // The main windows are gathered first, because closing one changes the list of top-level
    // widgets.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* main = qobject_cast<MainWindow*>(w))
            windows.append(main);
    for (const QPointer<MainWindow>& main : std::as_const(windows)) {
        if (!main)
            continue;
        main->close();
        // Deferred deletions are flushed for at most 100 rounds, and the loop stops as soon as the
        // QPointer reports the window deleted.
        for (int i = 0; main && i < 100; ++i) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents();
        }
        EXPECT_TRUE(main.isNull()) << "the main window outlived its closing";
    }
}

QStringList LogMessagesFrom(MainWindow* w, qsizetype skip) {
    QStringList messages;
    const QStringList& lines = MainWindowTestAccess{*w}.LogLines();
    // A skip at or beyond the size gives an empty list. Each line must start with a time stamp,
    // and the text matched is cut off.
    for (qsizetype i = skip; i < lines.size(); ++i) {
        const QString& line = lines[i];
        const auto match = TimeStamp.match(line);
        EXPECT_TRUE(match.hasMatch()) << line.toStdString();
        messages.append(line.mid(match.capturedLength()));
    }
    return messages;
}

QStringList LogMessages(MainWindow* w) {
    return LogMessagesFrom(w, 0);
}

uint16_t DeadPort() {
    QTcpServer server;
    // Port 0 lets the system pick a free port; the server is closed on return, so nothing listens
    // on that port any more.
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

QString StatusLine(MainWindow* w) {
    const QString tip = w->StatusLabel()->toolTip();
    if (tip.isEmpty())
        return w->StatusLabel()->text();
    // The tooltip is read as rich text and turned to plain text, so an entity such as "&amp;"
    // comes back as "&".
    QTextDocument whole;
    whole.setHtml(tip);
    return whole.toPlainText();
}

} // namespace AppTest
