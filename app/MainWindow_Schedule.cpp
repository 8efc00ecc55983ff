// The programme schedule scraped from the radio's web site, and the duties
// the clock timer runs once a minute.

#include "MainWindow.h"

#include "Rovoduzudired.h"
#include "SchedulePage.h"

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTreeWidget>
#include <QUrl>

namespace {

const QString ScheduleAddress = QStringLiteral("https://www.example.org/playlist.html");
constexpr int ScheduleTimeoutMs = 60000;
constexpr int HttpOK = 200;
constexpr int ScheduleColumns = 3;
// A schedule page is a few kilobytes. A body that runs past this (a server
// answering with a stream, say) is abandoned as a failed request, rather than
// held in memory for as long as it flows: the program runs unattended.
constexpr qint64 MaxSchedulePageBytes = 4 * 1024 * 1024;

const QString DailyResetReason = QStringLiteral("Daily 4:59 AM local time stream reset");
constexpr int StationIDReloadMinute = 40;
constexpr int DailyResetHour = 4;
constexpr int DailyResetMinute = 59;

QUrl gScheduleURLForTesting;
QList<QSslCertificate> gScheduleAuthoritiesForTesting;
MainWindow::LocalClock gLocalClockForTesting;

QDateTime LocalNow() {
    return gLocalClockForTesting ? gLocalClockForTesting() : QDateTime::currentDateTime();
}

bool ReloadMomentPassed(const QTime& t) {
    return t.minute() >= StationIDReloadMinute;
}

bool ResetMomentPassed(const QTime& t) {
    return t >= QTime(DailyResetHour, DailyResetMinute);
}

} // namespace

void MainWindow::SetScheduleURLForTesting(const QUrl& url) {
    gScheduleURLForTesting = url;
}

void MainWindow::SetScheduleCaCertificatesForTesting(const QList<QSslCertificate>& authorities) {
    gScheduleAuthoritiesForTesting = authorities;
}

void MainWindow::SetLocalClockForTesting(LocalClock clock) {
    gLocalClockForTesting = std::move(clock);
}

void MainWindow::GetSchedule() {
    if (!mNetwork)
        mNetwork = new QNetworkAccessManager(this);

    QNetworkRequest request(gScheduleURLForTesting.isEmpty() ? QUrl(ScheduleAddress)
                                                             : gScheduleURLForTesting);
    request.setTransferTimeout(ScheduleTimeoutMs);
    if (!gScheduleAuthoritiesForTesting.isEmpty()) {
        QSslConfiguration tls = request.sslConfiguration();
        tls.addCaCertificates(gScheduleAuthoritiesForTesting);
        request.setSslConfiguration(tls);
    }

    // The request this one replaces is left to finish (or time out) on its
    // own; whichever answer arrives fills the list, and each reply frees
    // itself once it has been handled.
    QNetworkReply* reply = mNetwork->get(request);
    mSchedule = reply;
    connect(reply, &QNetworkReply::readyRead, this, [reply] {
        if (reply->bytesAvailable() > MaxSchedulePageBytes)
            reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        // A complete answer with any status is content received; an HTTP
        // error status (404, say) also lands here as an error, and is dropped
        // either way, as ScheduleReceived would drop it.
        if (reply->error() == QNetworkReply::NoError)
            ScheduleReceived(reply);
        else
            ScheduleError(reply);
        reply->deleteLater();
    });
}

void MainWindow::ScheduleReceived(QNetworkReply* reply) {
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != HttpOK)
        return;
    const QStringList cells = ScrapeScheduleCells(DecodeSchedulePage(reply->readAll()));

    mScheduleList->clear();
    for (qsizetype k = 0; k + ScheduleColumns <= cells.size(); k += ScheduleColumns)
        mScheduleList->addTopLevelItem(new QTreeWidgetItem(cells.mid(k, ScheduleColumns)));
}

void MainWindow::ScheduleError(QNetworkReply* reply) {
    // A failed request is not worth a log line: the clock asks again every
    // minute while the list is empty.
    Q_UNUSED(reply);
}

// A duty whose moment had passed when the window opened waits for the next
// one: a start at 10:45 reloads at 11:40, a start at noon resets tomorrow.
void MainWindow::StartClockDuties() {
    const QDateTime now = LocalNow();
    if (ReloadMomentPassed(now.time())) {
        mReloadServedDate = now.date();
        mReloadServedHour = now.time().hour();
    }
    if (ResetMomentPassed(now.time()))
        mResetServedDate = now.date();
}

void MainWindow::ClockTimer_Action() {
    if (!Engine)
        return;
    const QDateTime now = LocalNow();
    const QDate today = now.date();
    const int hour = now.time().hour();

    // Each duty runs once for its hour or its day, on the first tick at or
    // past its moment. The wall clock can step (time sync, suspend and
    // resume, a hand change): a step forward over the minute must not skip
    // the duty, and a step back into it must not run it twice.
    if (ReloadMomentPassed(now.time()) &&
        (today != mReloadServedDate || hour != mReloadServedHour)) {
        mReloadServedDate = today;
        mReloadServedHour = hour;
        LoadStationID();
    }
    if (ResetMomentPassed(now.time()) && today != mResetServedDate) {
        mResetServedDate = today;
        Engine->Reconnect(DailyResetReason);
    }
    if (mScheduleList->topLevelItemCount() == 0)
        GetSchedule();
}
