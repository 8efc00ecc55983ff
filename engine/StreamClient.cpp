#include "StreamClient.h"

#include <QStringList>

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>

namespace {

const QString HttpScheme = QStringLiteral("http://");
const QString HttpsScheme = QStringLiteral("https://");
const QString LocationField = QStringLiteral("Location:");
const QString ContentTypeField = QStringLiteral("Content-Type:");
constexpr int64_t DefaultPort = 80;
constexpr int64_t StatusOK = 200;
constexpr int64_t HighestPort = 65535;

// Value of the number the text begins with (after white space, with an
// optional sign); 0 when there is none, saturated when it is too large. Never
// fails: status and port fields are whatever the other side sent.
int64_t LeadingInteger(QStringView text) {
    qsizetype i = 0;
    while (i < text.size() && text[i].isSpace())
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    constexpr int64_t Max = std::numeric_limits<int64_t>::max();
    int64_t value = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        const int digit = text[i].unicode() - u'0';
        if (value > (Max - digit) / 10) {
            value = Max;
            break;
        }
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

bool StartsWithNoCase(const QString& text, const QString& prefix) {
    return text.startsWith(prefix, Qt::CaseInsensitive);
}

// A location goes into the next request line and Host line as it stands: a
// blank or a control character in it would change those lines or add one.
bool IsUsableLocation(const QString& location) {
    if (location.isEmpty())
        return false;
    return std::none_of(location.cbegin(), location.cend(),
                        [](QChar c) { return c.unicode() <= u' ' || c == u'\x7F'; });
}

// RFC 3986 section 5.2.4, for a path that begins with "/". Linear in the
// path's length: a location may be as long as a header.
QString RemoveDotSegments(const QString& path) {
    const QStringList segments = path.split(u'/');
    QStringList kept;
    for (qsizetype i = 1; i < segments.size(); ++i) {
        const QString& segment = segments[i];
        if (segment == u"..") {
            if (!kept.isEmpty())
                kept.removeLast();
        } else if (segment != u".") {
            kept.append(segment);
            continue;
        }
        // "/a/b/.." is the folder "/a/", not the file "/a".
        if (i + 1 == segments.size())
            kept.append(QString());
    }
    return u'/' + kept.join(u'/');
}

} // namespace

StreamClient::StreamClient(QObject* parent) : QTcpSocket(parent) {
    setReadBufferSize(ReadBufferBytes);
    connect(this, &QAbstractSocket::connected, this, &StreamClient::Event_Connected);
    connect(this, &QIODevice::readyRead, this, &StreamClient::Event_DataAvailable);
    connect(this, &QAbstractSocket::errorOccurred, this, &StreamClient::Event_Error);
}

StreamClient::Address StreamClient::ParseAddress(const QString& url) {
    Address address;
    QString u = url.trimmed();
    if (StartsWithNoCase(u, HttpScheme)) {
        u.remove(0, HttpScheme.size());
    } else if (StartsWithNoCase(u, HttpsScheme)) {
        address.https = true;
        return address;
    }

    const qsizetype slash = u.indexOf(u'/');
    const QString hostPart = slash < 0 ? u : u.left(slash);
    address.path = slash < 0 ? QString() : u.mid(slash);
    if (address.path.isEmpty())
        address.path = QStringLiteral("/");

    const qsizetype colon = hostPart.indexOf(u':');
    address.host = colon < 0 ? hostPart : hostPart.left(colon);
    address.port = DefaultPort;
    if (colon >= 0)
        address.port = LeadingInteger(hostPart.split(u':').at(1));
    return address;
}

QByteArray StreamClient::Request(const QString& host, const QString& path, int64_t port) {
    QByteArray request = "GET " + path.toUtf8() + " HTTP/1.0\r\n";
    request += "Host: " + host.toUtf8();
    if (port != DefaultPort)
        request += ':' + QByteArray::number(static_cast<qlonglong>(port));
    request += "\r\n"
               "User-Agent: QuilmetRovoduzudired/2.0\r\n"
               "Accept: */*\r\n"
               "Connection: close\r\n"
               "\r\n";
    return request;
}

QString StreamClient::ResolveLocation(const QString& location, const QString& host, int64_t port,
                                      const QString& path) {
    qsizetype firstSegmentEnd = 0;
    while (firstSegmentEnd < location.size() && location[firstSegmentEnd] != u'/' &&
           location[firstSegmentEnd] != u'?' && location[firstSegmentEnd] != u'#')
        ++firstSegmentEnd;
    if (QStringView(location).first(firstSegmentEnd).contains(u':'))
        return location;
    if (location.startsWith(QLatin1String("//")))
        return QStringLiteral("http:") + location;

    // A fragment stays with the address, as in one that names its own.
    const qsizetype hash = location.indexOf(u'#');
    const QString fragment = hash < 0 ? QString() : location.mid(hash);
    const QString reference = hash < 0 ? location : location.left(hash);
    const qsizetype question = reference.indexOf(u'?');
    const QString referencePath = question < 0 ? reference : reference.left(question);
    const QString referenceQuery = question < 0 ? QString() : reference.mid(question);

    const qsizetype baseHash = path.indexOf(u'#');
    QString basePath = baseHash < 0 ? path : path.left(baseHash);
    const qsizetype baseQuestion = basePath.indexOf(u'?');
    QString baseQuery;
    if (baseQuestion >= 0) {
        baseQuery = basePath.mid(baseQuestion);
        basePath.truncate(baseQuestion);
    }
    if (!basePath.startsWith(u'/'))
        basePath.prepend(u'/');

    QString target;
    if (referencePath.isEmpty())
        target = basePath + (question < 0 ? baseQuery : referenceQuery);
    else if (referencePath.startsWith(u'/'))
        target = RemoveDotSegments(referencePath) + referenceQuery;
    else
        target = RemoveDotSegments(basePath.left(basePath.lastIndexOf(u'/') + 1) + referencePath) +
                 referenceQuery;

    QString address = HttpScheme + host;
    if (port != DefaultPort)
        address += u':' + QString::number(port);
    return address + target + fragment;
}

StreamClient::Response StreamClient::ParseResponse(const QByteArray& gathered) {
    Response response;
    qsizetype end = gathered.indexOf("\r\n\r\n");
    qsizetype terminatorLength = 4;
    if (end < 0) {
        end = gathered.indexOf("\n\n");
        terminatorLength = 2;
    }
    if (end < 0) {
        response.kind =
            gathered.size() > MaxHeaderBytes ? Response::Kind::TooLong : Response::Kind::Incomplete;
        return response;
    }

    response.kind = Response::Kind::Complete;
    response.body = gathered.mid(end + terminatorLength);
    QString header = QString::fromLatin1(gathered.constData(), end);
    header.remove(u'\r');
    const QStringList lines = header.split(u'\n');
    const QString& statusLine = lines.first();
    response.statusLine = statusLine.trimmed();
    const QStringList fields = statusLine.split(u' ');
    response.statusCode = fields.size() > 1 ? LeadingInteger(fields.at(1)) : 0;
    for (const QString& line : lines) {
        if (StartsWithNoCase(line, LocationField))
            response.location = line.mid(LocationField.size()).trimmed();
        else if (StartsWithNoCase(line, ContentTypeField))
            response.contentType = line.mid(ContentTypeField.size()).trimmed();
    }
    return response;
}

bool StreamClient::IsRedirect(int64_t statusCode) {
    switch (statusCode) {
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
        return true;
    default:
        return false;
    }
}

bool StreamClient::IsMP3Type(const QString& contentType) {
    // Parameters (";charset=...") name no format.
    const QString type = contentType.section(u';', 0, 0).trimmed().toLower();
    if (type.isEmpty() || type == QLatin1String("application/octet-stream") ||
        type == QLatin1String("binary/octet-stream"))
        return true;
    if (!type.startsWith(QLatin1String("audio/")))
        return false;
    QStringView subtype = QStringView(type).mid(6);
    if (subtype.startsWith(QLatin1String("x-")))
        subtype = subtype.mid(2);
    static const QLatin1String MpegAudio[] = {
        QLatin1String("mpeg"), QLatin1String("mpg"), QLatin1String("mpeg3"),
        QLatin1String("mp3"),  QLatin1String("mpa"), QLatin1String("mp2"),
    };
    return std::find(std::begin(MpegAudio), std::end(MpegAudio), subtype) != std::end(MpegAudio);
}

QString StreamClient::Shown(const QString& serverText) {
    if (serverText.size() <= MaxShownChars)
        return serverText;
    qsizetype cut = MaxShownChars;
    if (serverText.at(cut - 1).isHighSurrogate())
        --cut;
    return serverText.left(cut) + QChar(0x2026);
}

int64_t StreamClient::ErrorNumber(QAbstractSocket::SocketError error) {
    if (error == QAbstractSocket::RemoteHostClosedError)
        return RemoteClosedErrorNumber;
    return static_cast<int64_t>(error);
}

QString StreamClient::ErrorText(int64_t number, const QString& socketMessage) {
    if (number == RemoteClosedErrorNumber)
        return QStringLiteral("Server closed the connection");
    QString text = QStringLiteral("Network error ") + QString::number(number);
    if (!socketMessage.isEmpty())
        text += QStringLiteral(" (") + socketMessage + u')';
    return text;
}

void StreamClient::OpenURL(const QString& url, bool isRedirect) {
    if (!isRedirect)
        mRedirects = 0;
    mHeaderDone = false;
    mEnded = false;
    mHeader.clear();

    const Address address = ParseAddress(url);
    if (address.https) {
        emit StreamFailed(QStringLiteral("https stream URLs aren't supported yet: ") + Shown(url));
        return;
    }
    mHost = address.host;
    mPath = address.path;
    mPort = address.port;

    // The status goes out before the connect: the socket reports some
    // failures (no descriptor left, a cached host on a network that is down)
    // from inside connectToHost, and the failure must be the last word, not
    // a "Connecting to" that the owner would keep showing while it waits to
    // retry.
    emit Status(QStringLiteral("Connecting to ") +
                Shown(mHost + u':' + QString::number(mPort) + mPath));
    // A port the socket layer cannot express must not wrap round to some other
    // port; port 0 makes the connection fail with the socket's own error.
    const bool portFits = mPort >= 0 && mPort <= HighestPort;
    connectToHost(mHost, portFits ? static_cast<quint16>(mPort) : 0);
}

void StreamClient::Event_Connected() {
    write(Request(mHost, mPath, mPort));
}

int64_t StreamClient::ReadAudio(int64_t maxBytes) {
    // A failed client is closed; reading it would only complain.
    if (!mHeaderDone || maxBytes <= 0 || !isOpen())
        return 0;
    const qsizetype want = qsizetype(std::min(maxBytes, ReadBufferBytes));
    mBody.resize(want); // within the room of earlier calls: no allocation
    // What the socket layer has taken in comes before what still waits in the
    // kernel.
    qint64 got = std::max<qint64>(0, read(mBody.data(), want));
    if (got < want)
        got += ReadWaiting(mBody.data() + got, want - got);
    if (got == 0)
        return 0;
    mBody.resize(qsizetype(got));
    emit AudioReceived(mBody);
    return got;
}

qint64 StreamClient::ReadWaiting(char* into, qint64 room) {
    // After an error the descriptor may be closed, or already someone else's;
    // and the kernel holds no body bytes then anyway: they come before the
    // end or the error is seen.
    if (mEnded || state() != ConnectedState)
        return 0;
    const int fd = int(socketDescriptor());
    // Only bytes that are there: a read that found none would take the end
    // or an error for itself, and the socket layer must see those to report
    // them.
    int waiting = 0;
    if (fd < 0 || ::ioctl(fd, FIONREAD, &waiting) != 0 || waiting <= 0)
        return 0;
    const ssize_t got = ::recv(fd, into, size_t(std::min<qint64>(room, waiting)), MSG_DONTWAIT);
    return got > 0 ? qint64(got) : 0;
}

void StreamClient::Event_DataAvailable() {
    // The body waits in the socket until the owner takes it (ReadAudio).
    if (mHeaderDone)
        return;
    const QByteArray data = readAll();
    if (data.isEmpty())
        return;

    mHeader += data;
    const Response response = ParseResponse(mHeader);
    if (response.kind == Response::Kind::Incomplete)
        return;
    if (response.kind == Response::Kind::TooLong) {
        Fail(QStringLiteral("No response header from server"));
        return;
    }
    mHeader.clear();

    if (response.statusCode == StatusOK) {
        // A body in another format would never decode, or decode as noise.
        if (!IsMP3Type(response.contentType)) {
            Fail(QStringLiteral("Stream is not MP3 (") + Shown(response.contentType) + u')');
            return;
        }
        mHeaderDone = true;
        if (mPulledOnTicks)
            WakeOnlyForABacklog();
        emit Status(QStringLiteral("Connected (") + Shown(response.statusLine) + u')');
        if (!response.body.isEmpty())
            emit AudioReceived(response.body);
        return;
    }

    if (IsRedirect(response.statusCode)) {
        ++mRedirects;
        if (!IsUsableLocation(response.location) || mRedirects > MaxRedirects) {
            Fail(QStringLiteral("Bad redirect from server (") + Shown(response.statusLine) + u')');
            return;
        }
        const QString target = ResolveLocation(response.location, mHost, mPort, mPath);
        emit Status(QStringLiteral("Redirected to ") + Shown(target));
        // abort(), not close(): nothing of the old connection may linger and
        // report an error of its own once the new one is under way.
        abort();
        OpenURL(target, true);
        return;
    }

    Fail(QStringLiteral("Server refused stream (") + Shown(response.statusLine) + u')');
}

void StreamClient::SetPulledOnTicks() {
    mPulledOnTicks = true;
}

// The body is read on the owner's ticks, straight from the kernel
// (ReadWaiting); the socket layer need not wake the event loop for every
// packet that arrives between them, only for the end of the stream, an error,
// or a backlog that the owner is not taking. (The kernel may cap the mark; it
// is a hint, and a descriptor that refuses it just wakes as before.)
void StreamClient::WakeOnlyForABacklog() {
    const int fd = int(socketDescriptor());
    const int mark = int(ReadBufferBytes);
    if (fd >= 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark);
}

void StreamClient::Event_Error(QAbstractSocket::SocketError error) {
    mEnded = true;
    // Whatever the server sent before the end still goes up, and first.
    while (ReadAudio(ReadBufferBytes) > 0) {
    }
    Fail(ErrorText(ErrorNumber(error), errorString()));
}

void StreamClient::Fail(const QString& message) {
    // abort() drops unsent bytes at once, so a closing socket cannot come back
    // with an error of its own and a second StreamFailed.
    abort();
    emit StreamFailed(message);
}
