#pragma once

#include <QByteArray>
#include <QString>
#include <QTcpSocket>

#include <cstdint>

// Fetches the radio stream over HTTP/1.0, follows up to 5 redirects itself
// and hands the body upward byte for byte. Reports only through its three
// signals, each emitted synchronously from the client's own code.
// Event loop thread only.
class StreamClient : public QTcpSocket {
    Q_OBJECT
public:
    explicit StreamClient(QObject* parent = nullptr);

    void OpenURL(const QString& url, bool isRedirect);

signals:
    void AudioReceived(const QByteArray& data);
    void Status(const QString& message);
    void StreamFailed(const QString& message);

private:
    void Event_Connected();
    void Event_DataAvailable();
    void Event_Error(QAbstractSocket::SocketError error);
    void Fail(const QString& message);

    QByteArray mHeader;
    bool mHeaderDone = false;
    QString mHost;
    QString mPath;
    int64_t mPort = 0;
    int64_t mRedirects = 0;
};
