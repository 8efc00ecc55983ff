// The schedule page and the clock duties, against a page server of the test's
// own on 127.0.0.1 (plain HTTP, and once over real TLS).

#include "AppTestSupport.h"
#include "MainWindow.h"

#include <QDateTime>
#include <QFile>
#include <QNetworkReply>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

constexpr int WaitMs = 20000;
const QString ResetLine = QStringLiteral("Daily 4:59 AM local time stream reset");
// The first line LoadStationID writes when the chosen file has gone.
const QString ReloadLinePrefix = QStringLiteral("The chosen Station ID file wasn't found");

// Answers every GET with the current page, or holds the requests until told
// to answer. Plain HTTP, or TLS once given a certificate and key.
class PageServer : public QTcpServer {
public:
    int status = 200;
    QByteArray body;
    bool hold = false;
    int requests = 0;
    QSslCertificate certificate;
    QSslKey key;

    void AnswerHeld() {
        for (const QPointer<QTcpSocket>& socket : std::as_const(mHeld))
            if (socket)
                Answer(socket);
        mHeld.clear();
    }

protected:
    void incomingConnection(qintptr descriptor) override {
        QTcpSocket* socket = nullptr;
        if (certificate.isNull()) {
            socket = new QTcpSocket(this);
            socket->setSocketDescriptor(descriptor);
        } else {
            auto* tls = new QSslSocket(this);
            tls->setSocketDescriptor(descriptor);
            tls->setLocalCertificate(certificate);
            tls->setPrivateKey(key);
            tls->startServerEncryption();
            socket = tls;
        }
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            QByteArray& request = mRequests[socket];
            request += socket->readAll();
            if (!request.contains("\r\n\r\n"))
                return;
            ++requests;
            if (hold)
                mHeld.append(socket);
            else
                Answer(socket);
        });
    }

private:
    void Answer(QTcpSocket* socket) {
        socket->write("HTTP/1.1 " + QByteArray::number(status) +
                      " Whatever\r\nContent-Type: text/html\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        socket->disconnectFromHost();
    }

    QHash<QTcpSocket*, QByteArray> mRequests;
    QList<QPointer<QTcpSocket>> mHeld;
};

QByteArray Cells(std::initializer_list<const char*> texts) {
    QByteArray page = "<html><body><table><tr>";
    for (const char* text : texts)
        page += QByteArray("<td><font size=\"2\">") + text + "</font></td>";
    return page + "</tr></table></body></html>";
}

QList<QStringList> Rows(const QTreeWidget* list) {
    QList<QStringList> rows;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = list->topLevelItem(i);
        rows.append({item->text(0), item->text(1), item->text(2)});
    }
    return rows;
}

std::string Show(const QList<QStringList>& rows) {
    QString text;
    for (const QStringList& row : rows)
        text += u'[' + row.join(QStringLiteral("|")) + QStringLiteral("] ");
    return text.toStdString();
}

// Every schedule reply frees itself once handled, so none left means every
// answer has been through ScheduleReceived or ScheduleError.
qsizetype OutstandingReplies(const MainWindow* window) {
    return window->findChildren<QNetworkReply*>().size();
}

class ScheduleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        ASSERT_TRUE(folder.isValid());
        AppTest::ResetData();
        // A chosen Station ID that is missing makes every reload write one
        // known line; the stream goes nowhere.
        AppTest::WritePrefs(QStringLiteral("StreamURL=http://127.0.0.1:%1/listen\n"
                                           "StationIDFile=%2/gone.wav\n")
                                .arg(AppTest::DeadPort())
                                .arg(folder.path())
                                .toUtf8());
    }

    void TearDown() override {
        if (window) {
            EXPECT_TRUE(Close());
        }
        MainWindow::SetScheduleURLForTesting({});
        MainWindow::SetScheduleCaCertificatesForTesting({});
        MainWindow::SetLocalClockForTesting({});
    }

    // Opens the window on this test's server and waits until the opening's
    // request, and its Station ID load, have been handled.
    void Open(const QString& scheme = QStringLiteral("http")) {
        MainWindow::SetScheduleURLForTesting(QUrl(QStringLiteral("%1://127.0.0.1:%2/playlist.html")
                                                      .arg(scheme)
                                                      .arg(server.serverPort())));
        window = AppTest::OpenWindow();
        ASSERT_TRUE(WaitHandled());
        ASSERT_TRUE(WaitStationIDLoaded());
    }

    // The Station ID is looked for on a worker, whose lines come once it is done.
    bool WaitStationIDLoaded() {
        return QTest::qWaitFor([&] { return !MainWindowTestAccess{*window}.LoadingStationID(); },
                               WaitMs);
    }

    // Closes the window and waits until it is gone.
    bool Close() {
        window->close();
        return QTest::qWaitFor([&] { return window.isNull(); }, WaitMs);
    }

    bool WaitHandled() {
        return QTest::qWaitFor([&] { return OutstandingReplies(window) == 0; }, WaitMs);
    }

    void Fetch() {
        const int before = server.requests;
        window->GetSchedule();
        ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests == before + 1; }, WaitMs));
        ASSERT_TRUE(WaitHandled());
    }

    void SetOldRows() {
        window->ScheduleList()->clear();
        window->ScheduleList()->addTopLevelItem(
            new QTreeWidgetItem(QStringList{"old time", "old artist", "old title"}));
    }

    PageServer server;
    QTemporaryDir folder;
    QPointer<MainWindow> window;
};

TEST_F(ScheduleTest, ScrapesPagesIntoRowsOfThree) {
    const QList<QStringList> old = {{"old time", "old artist", "old title"}};
    struct Case {
        const char* what;
        int status;
        QByteArray body;
        QList<QStringList> rows;
    };
    const Case cases[] = {
        {"seven cells give two rows; the seventh is dropped",
         200,
         Cells({"08:00", "Ann", "Song A", "09:00", "Bob", "Song B", "10:00"}),
         {{"08:00", "Ann", "Song A"}, {"09:00", "Bob", "Song B"}}},
        {"one cell empties the list", 200, Cells({"08:00"}), {}},
        {"two cells empty the list", 200, Cells({"08:00", "Ann"}), {}},
        {"a page without cells empties the list", 200, "<html>Off the air</html>", {}},
        {"blanks are trimmed; an empty cell keeps its place",
         200,
         Cells({" \t08:00  ", "", "  Night Train "}),
         {{"08:00", "", "Night Train"}}},
        {"&amp; is decoded once, in any letter case; markup and other entities stay",
         200,
         Cells({"Rock &amp;amp; Roll", "Simon &AMP; Garfunkel", "<b>Live</b> &lt;3"}),
         {{"Rock &amp; Roll", "Simon & Garfunkel", "<b>Live</b> &lt;3"}}},
        {"a cell ends at the first </font",
         200,
         "<font size=\"2\">a</font><font size=\"2\">b</font></font><font size=\"2\">c</font",
         {{"a", "b", "c"}}},
        {"valid UTF-8 is read as UTF-8",
         200,
         Cells({"Caf\xC3\xA9", "\xE2\x80\x9CQ\xE2\x80\x9D", "x"}),
         {{"Café", "“Q”", "x"}}},
        {"a lone byte E9 makes the page Windows-1252",
         200,
         Cells({"Caf\xE9", "\x93Q\x94", "x"}),
         {{"Café", "“Q”", "x"}}},
        {"a 404 keeps the old rows", 404, Cells({"08:00", "Ann", "Song A"}), old},
        {"a body past the size bound is dropped, the old rows kept", 200,
         Cells({"08:00", "Ann", "Song A"}) + QByteArray(5 * 1024 * 1024, ' '), old},
    };

    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetOldRows();
        server.status = c.status;
        server.body = c.body;
        Fetch();
        const QList<QStringList> rows = Rows(window->ScheduleList());
        EXPECT_EQ(rows, c.rows) << Show(rows);
    }
    // Nothing of it is worth a log line.
    for (const QString& message : AppTest::LogMessages(window))
        EXPECT_FALSE(message.contains(QStringLiteral("chedule"))) << message.toStdString();
}

TEST_F(ScheduleTest, FetchesOverVerifiedTLS) {
    QFile certFile(QStringLiteral(RZ_TEST_DATA_DIR "/schedule-tls/cert.pem"));
    QFile keyFile(QStringLiteral(RZ_TEST_DATA_DIR "/schedule-tls/key.pem"));
    ASSERT_TRUE(certFile.open(QIODevice::ReadOnly));
    ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly));
    const QSslCertificate certificate(&certFile, QSsl::Pem);
    const QSslKey key(&keyFile, QSsl::Rsa, QSsl::Pem);
    ASSERT_FALSE(certificate.isNull());
    ASSERT_FALSE(key.isNull());
    ASSERT_TRUE(QSslSocket::supportsSsl()) << "no TLS backend";
    server.certificate = certificate;
    server.key = key;
    server.body = Cells({"08:00", "Ann", "Song A"});

    // Not trusted: the handshake fails, no request reaches the server, and
    // the list stays empty.
    Open(QStringLiteral("https"));
    EXPECT_EQ(server.requests, 0);
    EXPECT_EQ(window->ScheduleList()->topLevelItemCount(), 0);

    // Trusted through the seam. Another server, since the network layer keeps
    // its connection to the first one with the settings it was made with.
    PageServer trusted;
    trusted.certificate = certificate;
    trusted.key = key;
    trusted.body = server.body;
    ASSERT_TRUE(trusted.listen(QHostAddress::LocalHost, 0));
    MainWindow::SetScheduleURLForTesting(
        QUrl(QStringLiteral("https://127.0.0.1:%1/playlist.html").arg(trusted.serverPort())));
    MainWindow::SetScheduleCaCertificatesForTesting({certificate});
    window->GetSchedule();
    ASSERT_TRUE(WaitHandled());
    EXPECT_EQ(trusted.requests, 1);
    EXPECT_EQ(Rows(window->ScheduleList()), (QList<QStringList>{{"08:00", "Ann", "Song A"}}));
}

// Each duty runs once for its hour or day, on the first tick at or past its
// moment, whatever the wall clock does in between.
TEST_F(ScheduleTest, ClockDutiesRunOncePerHourAndDayThroughClockSteps) {
    struct Tick {
        const char* what;
        int day; // of March 2024
        int hour;
        int minute;
        bool reload;
        bool reset;
    };
    struct Run {
        const char* name;
        QTime opened; // on 5 March
        std::vector<Tick> ticks;
    };
    const Run runs[] = {
        {"steps",
         QTime(3, 30),
         {
             {"before the minute", 5, 4, 39, false, false},
             {"the reload minute", 5, 4, 40, true, false},
             {"the next tick", 5, 4, 41, false, false},
             {"a step back into the minute", 5, 4, 40, false, false},
             {"a step forward over 04:59", 5, 5, 0, false, true},
             {"a step back into 04:59", 5, 4, 59, false, false},
             {"a step forward over :40", 5, 5, 41, true, false},
             {"a step back an hour and a half", 5, 4, 10, false, false},
             {"the next day's 04:40", 6, 4, 40, true, false},
             {"the next day's 04:59", 6, 4, 59, false, true},
             {"16:59 after 16:40 was missed", 6, 16, 59, true, false},
             {"16:59 again", 6, 16, 59, false, false},
         }},
        // Moments that had passed when the window opened wait for the next.
        {"opened at 16:50",
         QTime(16, 50),
         {
             {"16:59", 5, 16, 59, false, false},
             {"17:40", 5, 17, 40, true, false},
             {"the next day's 04:59", 6, 4, 59, true, true},
         }},
    };

    server.body = Cells({"08:00", "Ann", "Song A"});
    for (const Run& run : runs) {
        SCOPED_TRACE(run.name);
        QDateTime now(QDate(2024, 3, 5), run.opened);
        MainWindow::SetLocalClockForTesting([&now] { return now; });
        Open();
        ASSERT_EQ(window->ScheduleList()->topLevelItemCount(), 1);
        for (const Tick& t : run.ticks) {
            SCOPED_TRACE(t.what);
            now = QDateTime(QDate(2024, 3, t.day), QTime(t.hour, t.minute, 30));
            const qsizetype before = AppTest::LogMessages(window).size();
            const int requests = server.requests;

            window->ClockTimer_Action();
            ASSERT_TRUE(WaitStationIDLoaded());

            const QStringList lines = AppTest::LogMessagesFrom(window, before);
            const auto reloads = std::count_if(lines.begin(), lines.end(), [](const QString& line) {
                return line.startsWith(ReloadLinePrefix);
            });
            EXPECT_EQ(reloads, t.reload ? 1 : 0) << lines.join(u'\n').toStdString();
            EXPECT_EQ(lines.count(ResetLine), t.reset ? 1 : 0) << lines.join(u'\n').toStdString();
            // The list has a row: no new request.
            EXPECT_EQ(server.requests, requests);
        }
        ASSERT_TRUE(Close());
        MainWindow::SetLocalClockForTesting({});
    }
}

TEST_F(ScheduleTest, EmptyListAsksAgainEvenWhileARequestIsOutstanding) {
    Open();
    ASSERT_EQ(server.requests, 1);
    ASSERT_EQ(window->ScheduleList()->topLevelItemCount(), 0);
    MainWindow::SetLocalClockForTesting([] { return QDateTime(QDate(2024, 3, 5), QTime(12, 0)); });

    server.hold = true;
    window->ClockTimer_Action();
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests == 2; }, WaitMs));
    window->ClockTimer_Action();
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests == 3; }, WaitMs));
    // The replaced request was not cancelled: both still wait for their answer.
    EXPECT_EQ(OutstandingReplies(window), 2);

    server.body = Cells({"08:00", "Ann", "Song A"});
    server.AnswerHeld();
    ASSERT_TRUE(WaitHandled());
    EXPECT_EQ(Rows(window->ScheduleList()), (QList<QStringList>{{"08:00", "Ann", "Song A"}}));
}

} // namespace
