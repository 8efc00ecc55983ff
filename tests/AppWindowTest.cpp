// Start-up, the main window's layout, opening and closing, and the log.

#include "AppTestSupport.h"
#include "EngineProbe.h"
#include "Prefs.h"

#include "AboutWindow.h"
#include "App.h"
#include "MP3Decoder.h"
#include "Rovoduzudired.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace AppTest;

namespace {

// The opening's first log message, compared after its time stamp has been removed.
const QString Launched = QStringLiteral("Launched, starting stream");

QByteArray LocalStreamPrefs(uint16_t port) {
    return "StreamURL=http://127.0.0.1:" + QByteArray::number(port) + "/listen\n";
}

// Runs the application's event loop, ended at the latest after 30 s with
// status 99.
int RunEventLoop() {
    QTimer watchdog;
    watchdog.setSingleShot(true);
    // exec then returns 99 instead of 0, so a test that expects a normal end fails rather than
    // hanging.
    QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    watchdog.start(30000);
    return QCoreApplication::exec();
}

} // namespace

class AppWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test starts as a first run. The application folder is an empty temporary folder,
        // so no Station ID sits next to the program.
        ResetData();
        ASSERT_TRUE(mAppFolder.isValid());
        MainWindow::SetApplicationFolderForTesting(mAppFolder.path());
    }
    void TearDown() override {
        CloseWindow();
        // Both overrides are reset to empty, so later tests see the defaults again.
        MainWindow::SetApplicationFolderForTesting({});
        MainWindow::SetScheduleURLForTesting({});
    }
    QTemporaryDir mAppFolder; // no Station ID next to the "program"
};

TEST_F(AppWindowTest, FirstRunStartsTheEngineOnTheBuiltInAddressAndTheDefaultOutput) {
    MainWindow* w = OpenWindow();
    // Instance hands back the window that OpenWindow waited for; no second one is created.
    EXPECT_EQ(MainWindow::Instance(), w) << "there is never a second main window";
    EXPECT_TRUE(w->isVisible());
    const QStringList log = LogMessages(w);
    ASSERT_FALSE(log.isEmpty());
    EXPECT_EQ(log[0], Launched);
    EXPECT_TRUE(w->MeterCheck()->isChecked());

    ASSERT_NE(w->Engine, nullptr);
    const QUrl url(w->Engine->StreamURL);
    EXPECT_EQ(url.scheme(), QStringLiteral("http"));
    EXPECT_EQ(url.port(), 8000);
    EXPECT_EQ(url.path(), QStringLiteral("/listen"));
    EXPECT_EQ(w->Engine->StreamURL, MainWindow::BuiltInStreamURL);
    // Started: the connection attempt is under way.
    EXPECT_TRUE(w->Engine->StatusText().startsWith(
        QStringLiteral("Connecting to %1:8000/listen").arg(url.host())))
        << w->Engine->StatusText().toStdString();
    EXPECT_EQ(w->OutputMenu()->currentText(), QStringLiteral("System Default"));
    // With no saved output, the menu shows the system default and the selected device index is -1.
    EXPECT_EQ(MainWindowTestAccess{*w}.SelectedDeviceIndex(), -1);

    EXPECT_TRUE(QFileInfo(DataFolder()).isDir());
    // The first run creates the data folder but does not write a preferences file.
    EXPECT_FALSE(QFileInfo::exists(PrefsPath()));
}

TEST_F(AppWindowTest, MeterPreferenceChecksTheBoxOnlyForTrueInAnyCase) {
    struct Case {
        const char* file;
        bool checked;
    };
    // Only "true" in any letter case checks the box, and an empty file keeps the default, checked.
    // Any other value, including an empty one, unchecks it.
    const std::vector<Case> cases = {
        {"Meter=True\n", true},
        {"Meter=TRUE\n", true},
        {"Meter=False\n", false},
        {"Meter=1\n", false},
        {"Meter=yes\n", false},
        {"Meter=\n", false},
        {"", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // The preferences are written and reloaded before each opening, and the window is closed
        // afterwards, so each case's window reads its own file.
        WritePrefs(c.file);
        MainWindow* w = OpenWindow();
        EXPECT_EQ(w->MeterCheck()->isChecked(), c.checked);
        CloseWindow();
    }
}

TEST_F(AppWindowTest, LayoutFollowsTheTable) {
    MainWindow* w = OpenWindow();
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Quilmet Rovoduzudired 2.0"));
    // The central widget's size is fixed, and equal minimum and maximum sizes mean the window
    // cannot be resized.
    EXPECT_EQ(w->centralWidget()->size(), QSize(620, 454));
    EXPECT_EQ(w->minimumSize(), w->maximumSize()) << "not resizable";
    const Qt::WindowFlags flags = w->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowFullscreenButtonHint));

    struct Control {
        QWidget* widget;
        QRect geometry;
        QString text;
        bool large;
        QString toolTip;
    };
    // Rectangles are x, y, width and height. For example, the log area spans y 45 to 259, which is
    // why it ends above the status line at 262.
    const std::vector<Control> controls = {
        {w->IDLogLabel(), {20, 14, 417, 20}, "Station ID Log:", false, ""},
        // Ends above the status line, which would hide its newest line.
        {w->LogArea(), {20, 45, 479, 215}, "", true, ""},
        {w->IDNowButton(), {520, 43, 80, 20}, "ID Now", false, "Play the Station ID now"},
        {w->MeterCanvas(), {549, 74, 22, 180}, "", false, "Output level"},
        {w->MeterCheck(), {530, 260, 70, 20}, "Meter", false, ""},
        {w->StatusLabel(), {20, 262, 498, 20}, "", true, ""},
        {w->ScheduleList(), {20, 294, 580, 108}, "", true, ""},
        {w->OutputLabel(), {20, 416, 55, 20}, "Output:", false, ""},
        {w->OutputMenu(), {78, 416, 300, 20}, "", false, "Sound output that feeds the transmitter"},
        {w->IDFileButton(),
         {480, 416, 120, 20},
         QStringLiteral("Station ID\u2026"),
         false,
         "Choose the Station ID sound file (WAV, AIFF or MP3)"},
    };

    for (const Control& c : controls) {
        ASSERT_NE(c.widget, nullptr);
        SCOPED_TRACE(c.widget->objectName().toStdString());
        EXPECT_EQ(c.widget->geometry(), c.geometry);
        // Pixels, so that the text fits its frame at any DPI.
        EXPECT_EQ(c.widget->font().pixelSize(), c.large ? 11 : 13);
        EXPECT_EQ(c.widget->toolTip(), c.toolTip);
        EXPECT_TRUE(c.widget->isEnabled() && c.widget->isVisible());
        // Text is compared only for labels and buttons; the empty texts of the other controls go
        // unchecked.
        if (auto* label = qobject_cast<QLabel*>(c.widget)) {
            EXPECT_EQ(label->text(), c.text);
        }
        if (auto* button = qobject_cast<QAbstractButton*>(c.widget)) {
            EXPECT_EQ(button->text(), c.text);
        }
    }

    // Focus order is creation order; labels and the canvas take no focus.
    const std::vector<QWidget*> focusOrder = {w->LogArea(),    w->IDNowButton(),
                                              w->MeterCheck(), w->ScheduleList(),
                                              w->OutputMenu(), w->IDFileButton()};
    // Each step follows the focus chain past the widgets that take no focus, and the expected next
    // widget must come first; i names the failing pair.
    for (size_t i = 0; i + 1 < focusOrder.size(); ++i) {
        QWidget* next = focusOrder[i]->nextInFocusChain();
        while (next->focusPolicy() == Qt::NoFocus)
            next = next->nextInFocusChain();
        EXPECT_EQ(next, focusOrder[i + 1]) << i;
    }
    EXPECT_EQ(w->MeterCanvas()->focusPolicy(), Qt::NoFocus);

    QPlainTextEdit* log = w->LogArea();
    EXPECT_TRUE(log->isReadOnly());
    EXPECT_TRUE(log->tabChangesFocus());
    EXPECT_EQ(log->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_TRUE(log->geometry().bottom() < w->StatusLabel()->geometry().top());

    QTreeWidget* schedule = w->ScheduleList();
    EXPECT_EQ(schedule->headerItem()->text(0), QStringLiteral("Time (CT)"));
    EXPECT_EQ(schedule->headerItem()->text(1), QStringLiteral("Artist/Show"));
    EXPECT_EQ(schedule->headerItem()->text(2), QStringLiteral("Title"));
    EXPECT_EQ(schedule->columnWidth(0), 70);
    EXPECT_EQ(schedule->columnWidth(1), 200);
    EXPECT_EQ(schedule->header()->sectionResizeMode(0), QHeaderView::Fixed);
    EXPECT_EQ(schedule->selectionMode(), QAbstractItemView::SingleSelection);

    EXPECT_EQ(w->StatusLabel()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(w->MeterTimer()->isActive());
    EXPECT_EQ(w->MeterTimer()->interval(), 50);
    EXPECT_TRUE(w->ClockTimer()->isActive());
    EXPECT_EQ(w->ClockTimer()->interval(), 60000);
}

TEST_F(AppWindowTest, LogKeepsTheLast500LinesInViewAndEveryLineInTheFile) {
    MainWindow* w = OpenWindow();
    const QStringList before = LogMessages(w);
    for (int i = 1; i <= 501; ++i)
        w->AddLog(QStringLiteral("line %1").arg(i));

    const QStringList& lines = MainWindowTestAccess{*w}.LogLines();
    ASSERT_EQ(lines.size(), 500);
    EXPECT_TRUE(lines.last().endsWith(QLatin1String(": line 501")));
    EXPECT_TRUE(lines.first().endsWith(QLatin1String(": line 2")));
    QPlainTextEdit* area = w->LogArea();
    EXPECT_EQ(area->toPlainText(), lines.join('\n'));
    // characterCount includes the closing paragraph separator, so the last cursor position is one
    // less than it.
    EXPECT_EQ(area->textCursor().position(), area->document()->characterCount() - 1);
    EXPECT_EQ(area->verticalScrollBar()->value(), area->verticalScrollBar()->maximum());

    const QList<QByteArray> file = ReadFile(LogPath()).split('\n');
    // The file keeps every entry. With 2 earlier entries, for example, splitting at line ends
    // gives 2 + 501 pieces, plus an empty one after the final line end.
    ASSERT_EQ(file.size(), before.size() + 501 + 1); // ends with a line end
    EXPECT_TRUE(file.first().endsWith(": " + Launched.toUtf8()));
    EXPECT_TRUE(file[file.size() - 2].endsWith(": line 501"));
    EXPECT_TRUE(file.last().isEmpty());
}

TEST_F(AppWindowTest, EachLogLineIsOneSmallEditOfTheAreaHoweverFullItIs) {
    MainWindow* w = OpenWindow();
    // The oldest entry spans two lines of the area and goes as a whole.
    w->AddLog(QStringLiteral("two\nlines"));
    while (MainWindowTestAccess{*w}.LogLines().size() < 500)
        w->AddLog(QString(200, u'x'));
    // Filler entries are added until the two-line entry is the oldest, so the next addition must
    // remove it as a whole.
    while (!MainWindowTestAccess{*w}.LogLines().first().endsWith(QLatin1String("two\nlines")))
        w->AddLog(QString(200, u'y'));

    std::vector<std::pair<int, int>> edits; // characters removed, added
    // Every change to the document is recorded, so that the size of each edit can be checked.
    QObject::connect(w->LogArea()->document(), &QTextDocument::contentsChange,
                     [&](int, int removed, int added) { edits.emplace_back(removed, added); });
    const QString line = QStringLiteral("the newest");
    w->AddLog(line);

    const QStringList& lines = MainWindowTestAccess{*w}.LogLines();
    ASSERT_EQ(lines.size(), 500);
    EXPECT_EQ(w->LogArea()->toPlainText(), lines.join('\n'));
    // One edit adds the new line, one removes the oldest: nothing else of
    // the 500 entries is touched, laid out or copied again.
    const int entry = int(lines.last().size()) + 1;
    ASSERT_FALSE(edits.empty());
    for (const auto& [removed, added] : edits) {
        // The oldest entry is 21 characters of time stamp, 9 of message and a separator, 31 in
        // all, so 40 allows it but not any of the 200-character filler entries.
        EXPECT_LE(removed, 40) << "removed " << removed;
        EXPECT_LE(added, entry) << "added " << added;
    }
    QScrollBar* bar = w->LogArea()->verticalScrollBar();
    EXPECT_EQ(bar->value(), bar->maximum()) << "the newest line in view";
}

TEST_F(AppWindowTest, TheLogFileIsWrittenOnlyWhenItIsARegularFile) {
    MainWindow* w = OpenWindow();
    // A FIFO blocks an ordinary open until someone reads it, and a write
    // once the reader is slow; with a reader or without, it gets nothing.
    QFile::remove(LogPath());
    // Mode 0600 lets only the owner read or write the FIFO.
    ASSERT_EQ(::mkfifo(QFile::encodeName(LogPath()).constData(), 0600), 0);
    for (const bool reader : {false, true}) {
        SCOPED_TRACE(reader ? "with a reader" : "without a reader");
        // The reader opens without blocking, because an ordinary read-only open of a FIFO would
        // wait for a writer.
        const int fd =
            reader ? ::open(QFile::encodeName(LogPath()).constData(), O_RDONLY | O_NONBLOCK) : -1;
        w->AddLog(QStringLiteral("not into the FIFO"));
        EXPECT_EQ(LogMessages(w).last(), QStringLiteral("not into the FIFO"));
        if (fd >= 0) {
            char byte;
            // With no writer holding the FIFO open and nothing in it, read returns 0 at once;
            // anything written would have been returned first.
            EXPECT_EQ(::read(fd, &byte, 1), 0) << "nothing was written";
            ::close(fd);
        }
    }
    // A FIFO is not a regular file, so this shows the log never replaced it.
    EXPECT_FALSE(QFileInfo(LogPath()).isFile()) << "still the FIFO";
}

TEST_F(AppWindowTest, CtrlQAndTheQuitSignalsCloseTheWindowAndStopTheEngine) {
    // Run under nohup, the tests would find SIGHUP ignored, and the program
    // keeps a signal that it finds ignored so.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        ::signal(signal, SIG_DFL);
    // The handlers are installed only after the three signals are back at their default actions.
    App::InstallQuitSignals();
    App::Instance()->setQuitOnLastWindowClosed(true);
    struct Case {
        const char* name;
        std::function<void(MainWindow*)> quit;
    };
    // Turns a signal number into a quit action that raises that signal in this process.
    const auto raiseSignal = [](int signal) { return [signal](MainWindow*) { ::raise(signal); }; };
    const Case cases[] = {
        {"Ctrl+Q",
         [](MainWindow* w) {
             w->activateWindow();
             ASSERT_TRUE(QTest::qWaitForWindowActive(w));
             QTest::keyClick(w, Qt::Key_Q, Qt::ControlModifier);
         }},
        {"SIGTERM", raiseSignal(SIGTERM)},
        {"SIGINT", raiseSignal(SIGINT)},
        {"SIGHUP", raiseSignal(SIGHUP)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own server, preferences and window, so a connection that closes
        // belongs to that case's engine.
        QTcpServer server;
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
        WritePrefs(LocalStreamPrefs(server.serverPort()));
        QPointer<MainWindow> w = OpenWindow();
        // The engine's connection must be accepted before the quit, so that the stop can be seen
        // as a disconnect.
        ASSERT_TRUE(server.waitForNewConnection(10000));
        QTcpSocket* connection = server.nextPendingConnection();
        QSignalSpy closed(connection, &QTcpSocket::disconnected);

        // The quit is queued, so it runs inside the event loop started on the next line; w as
        // context drops the call if the window has already gone.
        QTimer::singleShot(0, w, [&] { c.quit(w); });
        // 0 means the loop ended through the quit and not through the watchdog's 99.
        EXPECT_EQ(RunEventLoop(), 0);
        EXPECT_TRUE(w.isNull() || !w->isVisible()) << "the window was closed";
        // The disconnect may already have been seen during the loop, so count is checked before
        // waiting.
        EXPECT_TRUE(closed.count() > 0 || closed.wait(10000)) << "the stream was stopped";
        CloseWindow();
    }
    // Closing the last window goes back to not quitting, for the tests that follow.
    App::Instance()->setQuitOnLastWindowClosed(false);
}

TEST_F(AppWindowTest, LogLinesCarryTheirMessageUnchanged) {
    MainWindow* w = OpenWindow();
    const qsizetype entries = MainWindowTestAccess{*w}.LogLines().size();
    const QByteArray fileBefore = ReadFile(LogPath());

    // An empty message still makes an entry holding just the 21-character time stamp prefix.
    w->AddLog(QString());
    w->AddLog(QStringLiteral("first\nsecond"));

    const QStringList& lines = MainWindowTestAccess{*w}.LogLines();
    // Two messages give two entries, even though the second contains a line break.
    ASSERT_EQ(lines.size(), entries + 2) << "a message with a line end is one entry";
    EXPECT_TRUE(lines[entries].endsWith(QLatin1String(": ")));
    EXPECT_EQ(lines[entries].size(), 21);
    EXPECT_TRUE(lines.last().endsWith(QLatin1String(": first\nsecond")));
    EXPECT_TRUE(w->LogArea()->toPlainText().endsWith(QLatin1String(": first\nsecond")));

    // Only the bytes after the earlier content are compared, so each entry must have gone to the
    // file in UTF-8 with one line end.
    const QByteArray added = ReadFile(LogPath()).mid(fileBefore.size());
    EXPECT_EQ(added, lines[entries].toUtf8() + "\n" + lines.last().toUtf8() + "\n");
}

TEST_F(AppWindowTest, AnExistingLogFileIsAppendedTo) {
    QDir().mkpath(DataFolder());
    WriteFile(LogPath(), "2020-01-01 00:00:00: an earlier run\n");
    OpenWindow();
    const QByteArray file = ReadFile(LogPath());
    EXPECT_TRUE(file.startsWith("2020-01-01 00:00:00: an earlier run\n"));
    // 36 is the length of the earlier line: 21 for the prefix, 14 for its message and 1 for the
    // line end; the opening's line must come after it.
    EXPECT_TRUE(file.mid(36).contains(": " + Launched.toUtf8() + "\n")) << file.toStdString();
}

TEST_F(AppWindowTest, ALogFileThatCannotBeWrittenCostsOnlyTheFile) {
    MainWindow* w = OpenWindow();
    // A folder in the file's place cannot be written, not even by root.
    QFile::remove(LogPath());
    // mkpath makes a folder at the file's path, so the file can no longer be opened for writing.
    ASSERT_TRUE(QDir().mkpath(LogPath()));
    w->AddLog(QStringLiteral("still shown"));
    EXPECT_EQ(LogMessages(w).last(), QStringLiteral("still shown"));

    // Without the folder the log creates neither the folder nor the file.
    ASSERT_TRUE(QDir(DataFolder()).removeRecursively());
    w->AddLog(QStringLiteral("shown again"));
    EXPECT_EQ(LogMessages(w).last(), QStringLiteral("shown again"));
    EXPECT_FALSE(QFileInfo::exists(DataFolder()));
}

TEST_F(AppWindowTest, WithoutTheMP3LibraryTheLinesComeInOrderAndTheEngineStartsAnyway) {
    // The only candidate is a file in the empty application folder, so loading the library fails.
    MP3Decoder::SetLibraryCandidatesForTesting(
        {QDir(mAppFolder.path()).filePath("libmpg123.so.0")});
    WritePrefs(LocalStreamPrefs(DeadPort()));
    MainWindow* w = OpenWindow();
    // The override is cleared once the window is open, so other tests search as usual.
    MP3Decoder::SetLibraryCandidatesForTesting({});

    // The Station ID is looked for on a worker: its lines come once that,
    // and any load asked for meanwhile, is done.
    EXPECT_TRUE(
        QTest::qWaitFor([w] { return !MainWindowTestAccess{*w}.LoadingStationID(); }, 20000));

    // Where this build looks: lib/ above the executable's folder, then the system.
    const QString bundled =
        QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../lib/libmpg123.so.0");
    const QString missingLibrary = QStringLiteral("The MP3 decoder library (%1, or the system's "
                                                  "libmpg123.so.0) wasn't found, so the stream "
                                                  "can't play")
                                       .arg(bundled);
    // The opening's own lines first; then the engine's from its start, after
    // any about the output; then the Station ID's. Each of them once.
    const QStringList log = LogMessages(w);
    const QStringList order = {Launched, missingLibrary,
                               QStringLiteral("Can't decode the stream: "),
                               QStringLiteral("Station ID file not found.")};
    QList<qsizetype> places;
    for (const QString& start : order) {
        QList<qsizetype> at;
        for (qsizetype i = 0; i < log.size(); ++i)
            if (log[i].startsWith(start))
                at.append(i);
        // Each expected start must match exactly one message, which shows that no line is
        // repeated.
        ASSERT_EQ(at.size(), 1) << start.toStdString() << " in " << log.join(" | ").toStdString();
        places.append(at[0]);
    }
    EXPECT_EQ(places[0], 0);
    EXPECT_EQ(places[1], 1);
    // The opening's line must come first and the missing-library line second, and the remaining
    // lines must follow in the order given.
    EXPECT_TRUE(std::is_sorted(places.begin(), places.end())) << log.join(" | ").toStdString();
    // The engine keeps the local URL from the preferences even though it cannot decode.
    EXPECT_EQ(w->Engine->StreamURL,
              QStringLiteral("http://127.0.0.1:%1/listen").arg(QUrl(w->Engine->StreamURL).port()));
}

TEST_F(AppWindowTest, ClosingTheWindowStopsTheEngine) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    WritePrefs(LocalStreamPrefs(server.serverPort()));
    MainWindow* w = OpenWindow();
    ASSERT_TRUE(server.waitForNewConnection(10000));
    QTcpSocket* connection = server.nextPendingConnection();
    QSignalSpy closed(connection, &QTcpSocket::disconnected);

    // The pointer is taken before closing, because the engine lives on only until its deferred
    // deletion.
    Rovoduzudired* engine = w->Engine;
    w->close();
    // Still there until its deferred deletion: stopped, not yet gone.
    EngineProbe probe{*engine};
    EXPECT_EQ(probe.Client(), nullptr);
    EXPECT_FALSE(probe.HasOutput());
    // Only direct children are checked, which is where the pump timer sits.
    for (QTimer* t : engine->findChildren<QTimer*>(Qt::FindDirectChildrenOnly)) // the pump
        EXPECT_FALSE(t->isActive());
    EXPECT_TRUE(closed.wait(10000) || closed.count() > 0) << "the stream connection was closed";
}

TEST_F(AppWindowTest, EveryFinishedStationIDAsksForTheScheduleAgain) {
    // Counts the page requests; answers none, so each stays outstanding.
    QTcpServer pages;
    ASSERT_TRUE(pages.listen(QHostAddress::LocalHost));
    int requests = 0;
    QObject::connect(&pages, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* socket = pages.nextPendingConnection()) {
            // Each socket owns a buffer that is freed when the socket is destroyed.
            auto* request = new QByteArray;
            QObject::connect(socket, &QObject::destroyed, [request] { delete request; });
            QObject::connect(socket, &QTcpSocket::readyRead, [&requests, socket, request] {
                // Complete request heads are counted across the whole buffer, so a head split
                // between two reads is counted once, when its end arrives.
                const qsizetype before = request->count("\r\n\r\n");
                *request += socket->readAll();
                requests += int(request->count("\r\n\r\n") - before);
            });
        }
    });
    MainWindow::SetScheduleURLForTesting(
        QUrl(QStringLiteral("http://127.0.0.1:%1/playlist.html").arg(pages.serverPort())));
    WritePrefs(LocalStreamPrefs(DeadPort()));
    MainWindow* w = OpenWindow();
    // With the clock stopped, any request after the first can come only from a finished Station
    // ID.
    w->ClockTimer()->stop(); // only the opening and the Station IDs ask
    ASSERT_TRUE(QTest::qWaitFor([&] { return requests == 1; }, 20000)) << requests;

    for (int finished = 1; finished <= 2; ++finished) {
        // Emitting the signal directly stands in for a Station ID that has finished playing, and
        // each must bring exactly one more request.
        emit w->Engine->IDFinished();
        EXPECT_TRUE(QTest::qWaitFor([&] { return requests == 1 + finished; }, 20000)) << requests;
    }
}

TEST_F(AppWindowTest, TheProgramRunsUntilItsLastWindowHasClosed) {
    MainWindow* w = OpenWindow();
    App::Instance()->setQuitOnLastWindowClosed(true);
    QPointer<AboutWindow> about;
    QTimer::singleShot(0, w, [&] {
        // The About command is run twice; the check below requires that only one About window is
        // shown.
        ASSERT_TRUE(App::Instance()->HandleMenuCommand(QStringLiteral("HelpAbout")));
        ASSERT_TRUE(App::Instance()->HandleMenuCommand(QStringLiteral("HelpAbout")));
        about = AboutWindow::Instance();
        int shown = 0;
        for (QWidget* top : QApplication::topLevelWidgets())
            shown += qobject_cast<AboutWindow*>(top) && top->isVisible() ? 1 : 0;
        EXPECT_EQ(shown, 1) << "one About window, shown again";
        w->close();
    });
    // Once the main window has gone, the program still runs for the About window.
    bool aboutClosed = false;
    QTimer poll;
    // Every 50 ms the poll looks for the main window; once it has gone, the About window is closed
    // once, and that ends the loop.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const auto tops = QApplication::topLevelWidgets();
        const bool mainGone = std::none_of(tops.begin(), tops.end(), [](QWidget* top) {
            return qobject_cast<MainWindow*>(top) != nullptr;
        });
        if (mainGone && about && !aboutClosed) {
            aboutClosed = true;
            about->close();
        }
    });
    poll.start(50);
    EXPECT_EQ(RunEventLoop(), 0);
    // aboutClosed shows the loop kept running after the main window had closed.
    EXPECT_TRUE(aboutClosed) << "the loop ended before the About window was closed";
    App::Instance()->setQuitOnLastWindowClosed(false);
}

TEST_F(AppWindowTest, AnExceptionEscapingAHandlerEndsTheEventLoopWithAFailure) {
    QTimer::singleShot(0, [] { throw std::runtime_error("out of cheese"); });
    ::testing::internal::CaptureStderr();
    const int status = RunEventLoop();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The loop must end with the application's status for unhandled exceptions instead of the
    // watchdog's 99.
    EXPECT_EQ(status, App::UnhandledExceptionStatus);
    EXPECT_NE(err.find("out of cheese"), std::string::npos) << err;
}
