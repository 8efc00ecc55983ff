#pragma once

#include <QByteArray>
#include <QString>
#include <QTcpSocket>

#include <cstdint>

// Fetches the radio stream over HTTP/1.0, follows up to 5 redirects itself
// and hands the body upward byte for byte. Reports only through its three
// signals, each emitted synchronously from the client's own code; every
// failure ends in exactly one StreamFailed, with the socket already closed.
// An owner that wants rid of the client from inside one of its handlers must
// use deleteLater(): the client goes on running after the signal returns.
//
// The body is taken at the owner's pace, not the server's: once the header is
// in, the owner pulls it with ReadAudio. The socket buffers at most
// ReadBufferBytes; past that TCP itself holds the server back, so a server
// that sends faster than real time can neither flood memory nor hold the
// event loop. Event loop thread only.
class StreamClient : public QTcpSocket {
    Q_OBJECT
public:
    explicit StreamClient(QObject* parent = nullptr);

    void OpenURL(const QString& url, bool isRedirect);

    // Raises AudioReceived with up to `maxBytes` body bytes that have arrived
    // (at most ReadBufferBytes a call) and returns how many; 0, raising
    // nothing, before the header is in or when nothing is waiting.
    int64_t ReadAudio(int64_t maxBytes);

    // For an owner that calls ReadAudio on a timer of its own rather than on
    // readyRead: from the next response on, body bytes that arrive between
    // its calls wait in the kernel and wake nothing; the event loop is woken
    // only for the end of the stream, an error, or a backlog of
    // ReadBufferBytes that the owner is not taking.
    void SetPulledOnTicks();

    // Body bytes the socket holds for ReadAudio before it stops reading; also
    // the backlog in the kernel at which an owner that pulls on ticks is
    // woken.
    static constexpr int64_t ReadBufferBytes = 65536;

    // The pure parts of the protocol, public so that they can be checked
    // without a socket (tests, fuzzing). The client itself uses exactly these.

    // Gives up on a header that has not ended after this many bytes.
    static constexpr int64_t MaxHeaderBytes = 16384;
    static constexpr int64_t MaxRedirects = 5;
    // The socket layer's number for "the server closed the connection".
    static constexpr int64_t RemoteClosedErrorNumber = 102;
    // Server text (a status line, a location) longer than this is cut in log
    // and status lines.
    static constexpr qsizetype MaxShownChars = 200;

    struct Address {
        bool https = false; // refused; the other fields are then unset
        QString host;
        QString path;
        int64_t port = 0;
    };
    static Address ParseAddress(const QString& url);

    static QByteArray Request(const QString& host, const QString& path, int64_t port);

    // The address a redirect leads to, from its location and the address of
    // the request that got it (host, port, path as ParseAddress gives them).
    // A location whose first segment holds a ":" names an address of its own
    // ("http://host/x", "host:8000/x") and is taken as it is. Any other is a
    // reference relative to the request's address, resolved as RFC 3986
    // section 5.2 says: "/live" keeps the server, "live" and "../x" the
    // folder too, "?q" the path, "//host/x" only the scheme.
    static QString ResolveLocation(const QString& location, const QString& host, int64_t port,
                                   const QString& path);

    struct Response {
        enum class Kind {
            Incomplete, // no header end yet; wait for more bytes
            TooLong,    // no header end within MaxHeaderBytes
            Complete,
        };
        Kind kind = Kind::Incomplete;
        QString statusLine; // trimmed
        int64_t statusCode = 0;
        QString location;    // of the last "Location:" line, trimmed; empty when none
        QString contentType; // of the last "Content-Type:" line, trimmed; empty when none
        QByteArray body;     // bytes after the header end
    };
    // `gathered`: every response byte received so far.
    static Response ParseResponse(const QByteArray& gathered);
    static bool IsRedirect(int64_t statusCode);
    // Whether a body of this Content-Type can be MP3: MPEG audio, or a type
    // that names no format (none at all, or a generic binary one).
    static bool IsMP3Type(const QString& contentType);
    // Server text as it is shown: whole up to MaxShownChars, else cut there
    // and ended with "…".
    static QString Shown(const QString& serverText);

    static int64_t ErrorNumber(QAbstractSocket::SocketError error);
    static QString ErrorText(int64_t number, const QString& socketMessage);

signals:
    void AudioReceived(const QByteArray& data);
    void Status(const QString& message);
    void StreamFailed(const QString& message);

private:
    void Event_Connected();
    void Event_DataAvailable();
    void Event_Error(QAbstractSocket::SocketError error);
    void Fail(const QString& message);
    qint64 ReadWaiting(char* into, qint64 room);
    void WakeOnlyForABacklog();

    QByteArray mBody; // the bytes of one ReadAudio; its room is kept between calls
    QByteArray mHeader;
    bool mEnded = false; // an error has been seen on this connection
    bool mHeaderDone = false;
    bool mPulledOnTicks = false;
    QString mHost;
    QString mPath;
    int64_t mPort = 0;
    int64_t mRedirects = 0;
};
