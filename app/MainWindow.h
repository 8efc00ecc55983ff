#pragma once

#include <QDate>
#include <QByteArray>
#include <QMainWindow>
#include <QPointer>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>

class QAction;
class QCheckBox;
class QComboBox;
class QDateTime;
class QLabel;
class QMenu;
class QNetworkAccessManager;
class QNetworkReply;
class QPainter;
class QPlainTextEdit;
class QPushButton;
class QSslCertificate;
class QTimer;
class QTreeWidget;
class QUrl;
class QWidget;
class Rovoduzudired;

// The program's working window: log, meter, status line, schedule, output
// menu and the Station ID buttons. It owns the engine for its whole life.
// Everything here runs on the one event loop.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // The single instance: the open one, or a new one built and opened.
    static MainWindow* Instance();

    Rovoduzudired* Engine = nullptr;

    // The stream address the engine starts on when the preferences name none.
    static inline const QString BuiltInStreamURL =
        QStringLiteral("http://stream.example.org:8000/listen");

    // Controls, in creation (and focus) order.
    QLabel* IDLogLabel() const { return mIDLogLabel; }
    QPlainTextEdit* LogArea() const { return mLogArea; }
    QPushButton* IDNowButton() const { return mIDNowButton; }
    QWidget* MeterCanvas() const { return mMeterCanvas; }
    QCheckBox* MeterCheck() const { return mMeterCheck; }
    QLabel* StatusLabel() const { return mStatusLabel; }
    QTreeWidget* ScheduleList() const { return mScheduleList; }
    QLabel* OutputLabel() const { return mOutputLabel; }
    QComboBox* OutputMenu() const { return mOutputMenu; }
    QPushButton* IDFileButton() const { return mIDFileButton; }
    QTimer* MeterTimer() const { return mMeterTimer; }
    QTimer* ClockTimer() const { return mClockTimer; }

    // Handlers and operations (log, Station ID file, output menu, meter).
    void AddLog(const QString& message);
    void IDNowButton_Pressed();
    void IDFileButton_Pressed();
    void LoadStationID();
    void MeterCanvas_Paint(QPainter& g);
    void MeterCheck_ValueChanged();
    void OutputMenu_SelectionChanged();
    void MeterTimer_Action();

    // Schedule and clock duties (MainWindow_Schedule.cpp).
    void GetSchedule();
    void ClockTimer_Action();

    // Test seams for the schedule and the clock, reachable from no option or
    // setting of the program: another page address, extra certificate
    // authorities to trust for it, and the local date and time. An empty
    // address, list or clock restores the program's own.
    static void SetScheduleURLForTesting(const QUrl& url);
    static void SetScheduleCaCertificatesForTesting(const QList<QSslCertificate>& authorities);
    using LocalClock = std::function<QDateTime()>;
    static void SetLocalClockForTesting(LocalClock clock);

    // Menu items of the window's menu bar, found by name (MainWindow_Menu.cpp).
    QMenu* HelpMenu() const;
    QAction* HelpAbout() const;
    QMenu* EditMenu() const;
    QAction* EditSelectAll() const;
    QAction* EditSeparator2() const;
    QAction* EditClear() const;
    QAction* EditPaste() const;
    QAction* EditCopy() const;
    QAction* EditCut() const;
    QAction* EditSeparator1() const;
    QAction* EditUndo() const;
    QMenu* FileMenu() const;
    QAction* FileQuit() const;
    void AddMenuHandlers();
    bool _HelpAbout_Action();

    void Event_Opening();
    void Event_Closing();

    // Test seams, reachable from no option, setting or environment variable.
    // The folder searched for "Station ID.wav" and friends (empty = the
    // executable's folder).
    static void SetApplicationFolderForTesting(const QString& folder);
    // Stands in for the open-file dialog: returns the chosen path, or
    // nullopt for cancel (an empty function = the real dialog).
    using FileChoice = std::function<std::optional<QString>(QWidget* parent)>;
    static void SetFileChoiceForTesting(FileChoice choice);
    // Called on the Station ID worker before it looks for the file and
    // before it looks at the file found, with the worker's stop token: it may
    // hold the worker there, or throw (an empty function = nothing).
    enum class StationIDStep { Finding, Reading };
    using StationIDWorkerHook = std::function<void(StationIDStep, std::stop_token)>;
    static void SetStationIDWorkerHookForTesting(StationIDWorkerHook hook);

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void _Layout();
    void CreateControls();
    void EngineLog(const QString& message);
    void EngineIDFinished();
    // On the Station ID worker: the file to load, or empty; the lines it
    // has to say on the way are added to `lines`.
    static QString FindStationIDFile(const QString& chosen, const QString& appFolder,
                                     QStringList& lines);
    struct StationIDResult;
    void StartStationIDWorker(const QString& chosen, const QString& folder,
                              const QByteArray& heldStamp, const StationIDWorkerHook& hook);
    void StationIDLoaded(const StationIDResult& result);
    void LogStationIDLoaded(const QString& name, qsizetype bytes);
    void LoadDevices();
    // Selects the row of `saved` (empty: System Default).
    void LoadDevices(const QString& saved);
    int64_t SelectedDeviceIndex();
    void ScheduleReceived(QNetworkReply* reply);
    void ScheduleError(QNetworkReply* reply);

    // Counts the clock duties whose moment had passed before the window
    // opened as served (MainWindow_Schedule.cpp).
    void StartClockDuties();
    // The log area's colours, taken from the palette: called again when the
    // palette changes.
    void ApplyLogAreaColours();

    QString ApplicationFolder() const;
    void AppendToLogFile(const QString& line);
    QWidget* CreateMeterCanvas(QWidget* parent);
    QComboBox* CreateOutputMenu(QWidget* parent);
    // Steps of a meter tick that move the bar and the marker towards a peak.
    void MeterFollow(double peak);
    // Puts a status line into the label: whole when it fits, else elided,
    // with the whole line as the label's tooltip.
    void ShowStatus(const QString& status);

    friend struct MainWindowTestAccess;

    QLabel* mIDLogLabel = nullptr;
    QPlainTextEdit* mLogArea = nullptr;
    QPushButton* mIDNowButton = nullptr;
    QWidget* mMeterCanvas = nullptr;
    QCheckBox* mMeterCheck = nullptr;
    QLabel* mStatusLabel = nullptr;
    QTreeWidget* mScheduleList = nullptr;
    QLabel* mOutputLabel = nullptr;
    QComboBox* mOutputMenu = nullptr;
    QPushButton* mIDFileButton = nullptr;
    QTimer* mMeterTimer = nullptr;
    QTimer* mClockTimer = nullptr;

    QStringList LogLines;
    bool mLoadingDevices = false;
    double mMeterLevel = 0;
    int64_t mPeakHold = 0;
    double mPeakLevel = 0;
    QNetworkAccessManager* mNetwork = nullptr;
    QPointer<QNetworkReply> mSchedule;
    int64_t mStatusTick = 0;
    // The hour (date and hour) whose Station ID reload has run, and the date
    // whose stream reset has run.
    QDate mReloadServedDate;
    int mReloadServedHour = -1;
    QDate mResetServedDate;

    // The Station ID is found and loaded on a thread of its own, one load at
    // a time; a request during a load runs once it is done. mIDSound and
    // mIDStamp are the last sound loaded and what its file looked like then,
    // so that an unchanged file is not read again.
    bool mIDLoading = false;
    bool mIDLoadAgain = false;
    QByteArray mIDSound;
    QByteArray mIDStamp;
    // Last, so that it is the first member to go: it asks a load still
    // running to stop, and waits for it (until its next piece at most)
    // before anything it reports to is destroyed.
    std::jthread mIDLoader;
};
