#include "MainWindow.h"

#include "App.h"
#include "MenuBar1.h"
#include "Prefs.h"
#include "RegularFile.h"

#include "MP3Decoder.h"
#include "Rovoduzudired.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QTreeWidget>

#include <fcntl.h>
#include <unistd.h>

namespace {

const QString WindowTitle = QStringLiteral("Quilmet Rovoduzudired 2.0");
constexpr int ContentWidth = 620;
constexpr int ContentHeight = 454;
// Pixels, like App::SystemTextPixels.
constexpr int LargeTextPixels = 11;
constexpr int MeterTimerPeriodMs = 50;
constexpr int ClockTimerPeriodMs = 60000;
constexpr qsizetype MaxLogLines = 500;
// Marks the first text block of each log entry; an entry holding line ends
// spans several blocks.
constexpr int LogEntryStart = 1;
const QString LogFileName = QStringLiteral("Station ID Log.txt");
const QString LogTimeFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");

QPointer<MainWindow> sInstance;

void SetTextPixels(QWidget* w, int pixels) {
    QFont f = w->font();
    f.setPixelSize(pixels);
    w->setFont(f);
}

// Labels take their text colour from the palette, so a dark desktop keeps
// them readable.
QLabel* MakeLabel(QWidget* parent, const char* name, const QRect& geometry, const QString& text) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    label->setGeometry(geometry);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    label->setWordWrap(false);
    return label;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const QRect& geometry,
                        const QString& text, const QString& toolTip) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QLatin1String(name));
    button->setGeometry(geometry);
    button->setToolTip(toolTip);
    button->setAutoDefault(false);
    button->setDefault(false);
    return button;
}

// Where this build looks for the MP3 library: the copy shipped beside the
// program (lib/ in the folder above the executable's), then the system's.
QString MissingMP3LibraryLine() {
    const QString bundled = QDir::cleanPath(QCoreApplication::applicationDirPath() +
                                            QStringLiteral("/../lib/libmpg123.so.0"));
    return QStringLiteral("The MP3 decoder library (%1, or the system's libmpg123.so.0) "
                          "wasn't found, so the stream can't play")
        .arg(bundled);
}

} // namespace

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    _Layout();
    CreateControls();
    AddMenuHandlers();
}

MainWindow::~MainWindow() {
    // The engine goes first, while the log it may still write to exists.
    delete Engine;
    Engine = nullptr;
}

MainWindow* MainWindow::Instance() {
    if (!sInstance) {
        auto* window = new MainWindow();
        // Registered before opening, so that a second call during the opening
        // finds this window rather than building another.
        sInstance = window;
        window->show();
        // The window first, the work after it: the opening loads the Station
        // ID and opens the output, and PortAudio probes every device on the
        // way, which would keep the window off the screen for a third of a
        // second or more.
        QTimer::singleShot(0, window, &MainWindow::Event_Opening);
    }
    return sInstance;
}

void MainWindow::_Layout() {
    setMenuBar(MenuBar1::Instance());
    setWindowTitle(WindowTitle);
    // Close and minimise only: no maximise button, no full screen.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    // Closing the window ends it: the engine and everything else go with it.
    setAttribute(Qt::WA_DeleteOnClose);

    // The content area below the menu bar is fixed; the window follows it.
    auto* content = new QWidget(this);
    content->setObjectName(QStringLiteral("Content"));
    content->setFixedSize(ContentWidth, ContentHeight);
    SetTextPixels(content, App::SystemTextPixels);
    setCentralWidget(content);
    layout()->setSizeConstraint(QLayout::SetFixedSize);
    adjustSize();

    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.center() - QPoint(width() / 2, height() / 2));
    }
}

void MainWindow::CreateControls() {
    QWidget* content = centralWidget();

    mIDLogLabel =
        MakeLabel(content, "IDLogLabel", {20, 14, 417, 20}, QStringLiteral("Station ID Log:"));

    mLogArea = new QPlainTextEdit(content);
    mLogArea->setObjectName(QStringLiteral("LogArea"));
    // Ends above the status line, which would otherwise hide the newest line.
    mLogArea->setGeometry(20, 45, 479, 215);
    SetTextPixels(mLogArea, LargeTextPixels);
    mLogArea->setReadOnly(true);
    mLogArea->setFrameShape(QFrame::StyledPanel);
    mLogArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    mLogArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    mLogArea->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    mLogArea->setTabChangesFocus(true);
    mLogArea->setAttribute(Qt::WA_MacShowFocusRect, false);
    // Lines are only ever appended and dropped: an undo history would grow
    // for as long as the program runs.
    mLogArea->setUndoRedoEnabled(false);
    ApplyLogAreaColours();

    mIDNowButton = MakeButton(content, "IDNowButton", {520, 43, 80, 20}, QStringLiteral("ID Now"),
                              QStringLiteral("Play the Station ID now"));
    connect(mIDNowButton, &QPushButton::clicked, this, [this] { IDNowButton_Pressed(); });

    mMeterCanvas = CreateMeterCanvas(content);
    mMeterCanvas->setObjectName(QStringLiteral("MeterCanvas"));
    mMeterCanvas->setGeometry(549, 74, 22, 180);
    mMeterCanvas->setToolTip(QStringLiteral("Output level"));
    mMeterCanvas->setFocusPolicy(Qt::NoFocus);

    mMeterCheck = new QCheckBox(QStringLiteral("Meter"), content);
    mMeterCheck->setObjectName(QStringLiteral("MeterCheck"));
    mMeterCheck->setGeometry(530, 260, 70, 20);
    mMeterCheck->setChecked(true);
    connect(mMeterCheck, &QCheckBox::toggled, this, [this] { MeterCheck_ValueChanged(); });

    mStatusLabel = MakeLabel(content, "StatusLabel", {20, 262, 498, 20}, QString());
    SetTextPixels(mStatusLabel, LargeTextPixels);

    mScheduleList = new QTreeWidget(content);
    mScheduleList->setObjectName(QStringLiteral("ScheduleList"));
    mScheduleList->setGeometry(20, 294, 580, 108);
    SetTextPixels(mScheduleList, LargeTextPixels);
    mScheduleList->setColumnCount(3);
    mScheduleList->setHeaderLabels(
        {QStringLiteral("Time (CT)"), QStringLiteral("Artist/Show"), QStringLiteral("Title")});
    mScheduleList->setHeaderHidden(false);
    mScheduleList->header()->setSectionResizeMode(QHeaderView::Fixed);
    mScheduleList->header()->setStretchLastSection(true);
    mScheduleList->header()->setSectionsMovable(false);
    mScheduleList->header()->setSectionsClickable(false);
    mScheduleList->setColumnWidth(0, 70);
    mScheduleList->setColumnWidth(1, 200);
    mScheduleList->setFrameShape(QFrame::StyledPanel);
    mScheduleList->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    mScheduleList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    mScheduleList->setSelectionMode(QAbstractItemView::SingleSelection);
    mScheduleList->setDragDropMode(QAbstractItemView::NoDragDrop);
    mScheduleList->setRootIsDecorated(false);
    mScheduleList->setItemsExpandable(false);
    mScheduleList->setSortingEnabled(false);
    mScheduleList->setAttribute(Qt::WA_MacShowFocusRect, false);

    mOutputLabel = MakeLabel(content, "OutputLabel", {20, 416, 55, 20}, QStringLiteral("Output:"));

    mOutputMenu = CreateOutputMenu(content);
    mOutputMenu->setObjectName(QStringLiteral("OutputMenu"));
    mOutputMenu->setGeometry(78, 416, 300, 20);
    mOutputMenu->setToolTip(QStringLiteral("Sound output that feeds the transmitter"));

    mIDFileButton =
        MakeButton(content, "IDFileButton", {480, 416, 120, 20}, QStringLiteral("Station ID\u2026"),
                   QStringLiteral("Choose the Station ID sound file (WAV, AIFF or MP3)"));
    connect(mIDFileButton, &QPushButton::clicked, this, [this] { IDFileButton_Pressed(); });

    mMeterTimer = new QTimer(this);
    mMeterTimer->setObjectName(QStringLiteral("MeterTimer"));
    mMeterTimer->setInterval(MeterTimerPeriodMs);
    connect(mMeterTimer, &QTimer::timeout, this, [this] { MeterTimer_Action(); });
    mMeterTimer->start();

    mClockTimer = new QTimer(this);
    mClockTimer->setObjectName(QStringLiteral("ClockTimer"));
    mClockTimer->setInterval(ClockTimerPeriodMs);
    connect(mClockTimer, &QTimer::timeout, this, [this] { ClockTimer_Action(); });
    mClockTimer->start();
}

void MainWindow::Event_Opening() {
    StartClockDuties();
    Prefs::Load();
    AddLog(QStringLiteral("Launched, starting stream"));
    // The run goes on with the defaults, and the file is left as it is for
    // whoever can mend it.
    if (const QString reason = Prefs::LoadError(); !reason.isEmpty())
        AddLog(QStringLiteral("Unable to read the preferences file ") + Prefs::PrefsFile() +
               QStringLiteral(" (") + reason +
               QStringLiteral("); changes will not be saved this run"));

    Engine = new Rovoduzudired(this);
    connect(Engine, &Rovoduzudired::Log, this, [this](const QString& m) { EngineLog(m); });
    connect(Engine, &Rovoduzudired::IDFinished, this, [this] { EngineIDFinished(); });

    {
        // Restoring the box is not an operator's change: the stored value stays as it is.
        const QSignalBlocker quiet(mMeterCheck);
        const QString meter = Prefs::Value(Prefs::MeterKey, QStringLiteral("True"));
        mMeterCheck->setChecked(meter.compare(QLatin1String("True"), Qt::CaseInsensitive) == 0);
    }

    LoadDevices();
    LoadStationID();

    if (!MP3Decoder::IsAvailable())
        AddLog(MissingMP3LibraryLine());

    const QString url = Prefs::Value(Prefs::StreamURLKey, BuiltInStreamURL);
    // A saved output that is not listed now is still the one chosen: the
    // engine starts on the default output and moves to it once it is there.
    Engine->Start(url, SelectedDeviceIndex(), Prefs::Value(Prefs::OutputDeviceKey, QString()));

    GetSchedule();
}

void MainWindow::Event_Closing() {
    if (Engine)
        Engine->Stop();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    Event_Closing();
    event->accept();
}

void MainWindow::ApplyLogAreaColours() {
    // The selection is hidden while the area has no focus: drawn in the
    // area's own colours, taken from the palette so that a dark one stays dark.
    // The window's palette: on a change it is new before the area's is.
    const QPalette source = palette();
    QPalette p = mLogArea->palette();
    p.setColor(QPalette::Inactive, QPalette::Highlight,
               source.color(QPalette::Active, QPalette::Base));
    p.setColor(QPalette::Inactive, QPalette::HighlightedText,
               source.color(QPalette::Active, QPalette::Text));
    mLogArea->setPalette(p);
}

void MainWindow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange && mLogArea)
        ApplyLogAreaColours();
    QMainWindow::changeEvent(event);
}

void MainWindow::AddLog(const QString& message) {
    const QString line =
        QDateTime::currentDateTime().toString(LogTimeFormat) + QStringLiteral(": ") + message;
    LogLines.append(line);

    // The area gains the new entry and loses the oldest, each as its own
    // small edit, so a line costs the same however full the log is. (Setting
    // the whole text, or one edit spanning both ends, lays out all 500.)
    QTextDocument* doc = mLogArea->document();
    QTextCursor end(doc);
    end.movePosition(QTextCursor::End);
    if (LogLines.size() > 1)
        end.insertBlock();
    end.block().setUserState(LogEntryStart);
    end.insertText(line);

    if (LogLines.size() > MaxLogLines) {
        LogLines.removeFirst();
        QTextBlock next = doc->firstBlock().next();
        while (next.isValid() && next.userState() != LogEntryStart)
            next = next.next();
        QTextCursor oldest(doc);
        oldest.setPosition(next.position(), QTextCursor::KeepAnchor);
        oldest.removeSelectedText();
    }

    QTextCursor cursor = mLogArea->textCursor();
    cursor.movePosition(QTextCursor::End);
    mLogArea->setTextCursor(cursor);
    QScrollBar* bar = mLogArea->verticalScrollBar();
    bar->setValue(bar->maximum());

    AppendToLogFile(line);
}

void MainWindow::AppendToLogFile(const QString& line) {
    const QString folder = Prefs::FolderPath();
    if (folder.isEmpty())
        return;
    // Opened per line and never held open; the folder is not created here,
    // it is the preferences' to make. Only a regular file is written: a FIFO
    // or a device at this path must not hold up the event loop. Failures cost
    // the file this line only.
    const int fd =
        RegularFile::Open(QDir(folder).filePath(LogFileName), O_WRONLY | O_APPEND | O_CREAT);
    if (fd < 0)
        return;
    RegularFile::WriteAll(fd, (line + QLatin1Char('\n')).toUtf8());
    ::close(fd);
}

void MainWindow::EngineLog(const QString& message) {
    AddLog(message);
}

void MainWindow::EngineIDFinished() {
    GetSchedule();
}
