#include "MainWindow.h"

#include "MenuBar1.h"
#include "Prefs.h"

#include "MP3Decoder.h"
#include "Rovoduzudired.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextCursor>
#include <QTimer>
#include <QTreeWidget>

namespace {

const QString WindowTitle = QStringLiteral("Quilmet Rovoduzudired 2.0");
constexpr int ContentWidth = 620;
constexpr int ContentHeight = 454;
constexpr int LargeTextPoints = 11;
constexpr int MeterTimerPeriodMs = 50;
constexpr int ClockTimerPeriodMs = 60000;
constexpr qsizetype MaxLogLines = 500;
const QString LogFileName = QStringLiteral("Station ID Log.txt");
const QString LogTimeFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");
const QString MissingMP3Library =
    QStringLiteral("The MP3 decoder library (@executable_path/../Frameworks/libmpg123.0.dylib) "
                   "wasn't found, so the stream can't play");

QPointer<MainWindow> sInstance;

void SetLargeText(QWidget* w) {
    QFont f = w->font();
    f.setPointSize(LargeTextPoints);
    w->setFont(f);
}

// Labels of this window are black on the window's own background.
QLabel* MakeLabel(QWidget* parent, const char* name, const QRect& geometry, const QString& text) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    label->setGeometry(geometry);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    label->setWordWrap(false);
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, Qt::black);
    label->setPalette(p);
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
        window->Event_Opening();
        window->show();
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
    mLogArea->setGeometry(20, 45, 479, 237);
    SetLargeText(mLogArea);
    mLogArea->setReadOnly(true);
    mLogArea->setFrameShape(QFrame::StyledPanel);
    mLogArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    mLogArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    mLogArea->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    mLogArea->setTabChangesFocus(true);
    mLogArea->setAttribute(Qt::WA_MacShowFocusRect, false);
    {
        QPalette p = mLogArea->palette();
        p.setColor(QPalette::Base, Qt::white);
        p.setColor(QPalette::Text, Qt::black);
        // The selection is hidden while the area has no focus.
        p.setColor(QPalette::Inactive, QPalette::Highlight, Qt::white);
        p.setColor(QPalette::Inactive, QPalette::HighlightedText, Qt::black);
        mLogArea->setPalette(p);
    }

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
    SetLargeText(mStatusLabel);

    mScheduleList = new QTreeWidget(content);
    mScheduleList->setObjectName(QStringLiteral("ScheduleList"));
    mScheduleList->setGeometry(20, 294, 580, 108);
    SetLargeText(mScheduleList);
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

    mOutputMenu = new QComboBox(content);
    mOutputMenu->setObjectName(QStringLiteral("OutputMenu"));
    mOutputMenu->setGeometry(78, 416, 300, 20);
    mOutputMenu->setToolTip(QStringLiteral("Sound output that feeds the transmitter"));
    connect(mOutputMenu, &QComboBox::currentIndexChanged, this,
            [this] { OutputMenu_SelectionChanged(); });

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
    Prefs::Load();
    AddLog(QStringLiteral("Launched, starting stream"));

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
        AddLog(MissingMP3Library);

    const QString url = Prefs::Value(Prefs::StreamURLKey, BuiltInStreamURL);
    Engine->Start(url, SelectedDeviceIndex());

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

void MainWindow::AddLog(const QString& message) {
    const QString line =
        QDateTime::currentDateTime().toString(LogTimeFormat) + QStringLiteral(": ") + message;
    LogLines.append(line);
    if (LogLines.size() > MaxLogLines)
        LogLines.removeFirst();

    mLogArea->setPlainText(LogLines.join(QLatin1Char('\n')));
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
    // Opened per line and never held open; QFile does not create the folder,
    // which is the preferences' to make. Failures cost the file this line only.
    QFile file(QDir(folder).filePath(LogFileName));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    file.write((line + QLatin1Char('\n')).toUtf8());
}

void MainWindow::EngineLog(const QString& message) {
    AddLog(message);
}

void MainWindow::EngineIDFinished() {
    GetSchedule();
}
