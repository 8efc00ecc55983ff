// Whatever a server answers goes through the real stream client, over a real
// connection: a server on 127.0.0.1 inside this process answers each of the
// client's requests with the fuzzed bytes, cut into the reads the input
// chooses. The first two bytes of an input choose the cuts; the rest holds the
// responses, one per connection, separated by "$N" (the last one answers every
// further connection, so a redirect to itself runs into the redirect limit).
// "$S" stands for this server's address, so a location can lead back here.
// Connections to anywhere else are refused by the socket layer itself.
// Once the header is in, the body is pulled with ReadAudio on a tick of its
// own, as the engine's pump does, in amounts the same two bytes choose; the
// server sometimes closes right after its last bytes, before they are taken.
//
// Every run must end in exactly one StreamFailed with one of the client's
// texts, no body byte may arrive before "Connected" or after the failure, the
// body must arrive whole and unchanged, and every request the server receives
// must be one well-formed request, whatever location the response named.

#include "StreamClient.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

const QByteArray ServerToken = "$S";
const QByteArray NextToken = "$N";
const QByteArray RequestEnd = "\r\n\r\n";
constexpr int RequestLines = 6;
// Mostly short reads, now and then a long one.
constexpr uint32_t ShortChunk = 32;
constexpr uint32_t LongChunk = 4096;
constexpr uint32_t LongChunkOneIn = 8;
// How often the server closes at once after its last bytes.
constexpr uint32_t EarlyCloseOneIn = 4;
// The pulls of one tick, as the engine's pump makes them: up to one tick's
// worth of bytes, taken in one or more calls.
constexpr int MaxPullsPerTick = 3;
// A run is a few round trips on this machine; one that has not ended after
// this long never will (the client stopped reading or never failed).
constexpr int RunLimitMs = 20000;

[[noreturn]] void Finding(const char* what, const QString& detail = {}) {
    std::fprintf(stderr, "%s: %s\n", what, detail.toLocal8Bit().constData());
    std::abort();
}

void Check(bool condition, const char* what, const QString& detail = {}) {
    if (!condition)
        Finding(what, detail);
}

class Cuts {
public:
    explicit Cuts(uint16_t seed) : mState(seed * 2654435761u + 1) {}
    qsizetype Next() {
        const uint32_t limit = Draw() % LongChunkOneIn == 0 ? LongChunk : ShortChunk;
        return 1 + static_cast<qsizetype>(Draw() % limit);
    }
    bool OneIn(uint32_t n) { return Draw() % n == 0; }

private:
    uint32_t Draw() {
        mState = mState * 1664525u + 1013904223u;
        return mState >> 8;
    }
    uint32_t mState;
};

// Keeps the client on this machine: only this server's own address is
// connected as given; any other host or port becomes port 0, which the
// socket layer refuses with an error of its own, as it would an unreachable
// server.
class LocalClient : public StreamClient {
public:
    explicit LocalClient(quint16 allowedPort) : mAllowedPort(allowedPort) {}
    using StreamClient::connectToHost;
    void connectToHost(const QString& host, quint16 port, OpenMode mode,
                       NetworkLayerProtocol protocol) override {
        const bool here = host == QStringLiteral("127.0.0.1") && port == mAllowedPort;
        StreamClient::connectToHost(QStringLiteral("127.0.0.1"), here ? port : 0, mode, protocol);
    }

private:
    quint16 mAllowedPort;
};

// One request as the client must send it: six lines ended by CR LF, the last
// one empty, no other control character, and a request line of exactly three
// blank-separated fields.
void CheckRequest(const QByteArray& request) {
    const QString text = QString::fromLatin1(request);
    Check(request.indexOf(RequestEnd) == request.size() - RequestEnd.size(),
          "request does not end at its first empty line", text);
    // The empty line is the terminator itself; the other lines lose their LF
    // to the split and keep their CR, but for the last, whose CR LF was cut.
    const QList<QByteArray> lines = request.chopped(RequestEnd.size()).split('\n');
    Check(lines.size() == RequestLines - 1, "request has the wrong number of lines", text);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const bool last = i == lines.size() - 1;
        Check(last || lines[i].endsWith('\r'), "request line not ended by CR LF", text);
        const QByteArray content = last ? lines[i] : lines[i].chopped(1);
        Check(std::none_of(content.cbegin(), content.cend(),
                           [](char c) { return uchar(c) < ' ' || uchar(c) == 0x7F; }),
              "control character in the request", text);
    }
    Check(lines.first().startsWith("GET ") && lines.first().count(' ') == 2, "request line changed",
          text);
    Check(lines.value(1).startsWith("Host: "), "no Host line", text);
}

bool IsClientFailureText(const QString& message) {
    static const QStringList prefixes = {
        QStringLiteral("https stream URLs aren't supported yet: "),
        QStringLiteral("No response header from server"),
        QStringLiteral("Bad redirect from server ("),
        QStringLiteral("Server refused stream ("),
        QStringLiteral("Stream is not MP3 ("),
        QStringLiteral("Server closed the connection"),
        QStringLiteral("Network error "),
    };
    return std::any_of(prefixes.cbegin(), prefixes.cend(),
                       [&](const QString& p) { return message.startsWith(p); });
}

// The server side. Each connection is answered once its request is complete,
// with the next response; a chunk is written only once the client has read
// the one before, so every chunk reaches the client as a read of its own.
class Server {
public:
    Server() {
        if (!mServer.listen(QHostAddress::LocalHost))
            Finding("cannot listen on 127.0.0.1");
        QObject::connect(&mServer, &QTcpServer::newConnection, &mServer, [this] { Accept(); });
    }
    quint16 Port() const { return mServer.serverPort(); }
    QByteArray Address() const { return "127.0.0.1:" + QByteArray::number(Port()); }

    void Start(QList<QByteArray> responses, uint16_t cutSeed) {
        mResponses = std::move(responses);
        mCuts = Cuts(cutSeed);
        mServed = 0;
        mLastResponse.clear();
    }
    // Writes the next chunk when the client has taken the last one, and
    // closes after the last, at once or once that too has been taken.
    void Pump(const StreamClient& client, int clientReads) {
        if (!mCurrent || mCurrent->closed ||
            mCurrent->socket->state() != QAbstractSocket::ConnectedState)
            return;
        Connection& c = *mCurrent;
        if (c.written > 0 && (clientReads <= c.readsAtWrite || client.bytesAvailable() > 0))
            return;
        if (c.written < c.response.size()) {
            const qsizetype chunk = std::min(mCuts.Next(), c.response.size() - c.written);
            c.socket->write(c.response.constData() + c.written, chunk);
            c.socket->flush();
            c.written += chunk;
            c.readsAtWrite = clientReads;
            if (c.written < c.response.size() || !mCuts.OneIn(EarlyCloseOneIn))
                return;
        }
        c.socket->disconnectFromHost();
        c.closed = true;
    }
    qsizetype Served() const { return mServed; }
    const QByteArray& LastResponse() const { return mLastResponse; }
    void DropConnections() {
        while (QTcpSocket* socket = mServer.nextPendingConnection())
            delete socket;
        mCurrent = nullptr;
        mConnections.clear();
    }

private:
    struct Connection {
        std::unique_ptr<QTcpSocket> socket;
        QByteArray request;
        QByteArray response;
        qsizetype written = 0;
        int readsAtWrite = 0;
        bool answered = false;
        bool closed = false;
    };

    void Accept() {
        while (QTcpSocket* socket = mServer.nextPendingConnection()) {
            auto connection = std::make_unique<Connection>();
            connection->socket.reset(socket);
            Connection* c = connection.get();
            QObject::connect(socket, &QIODevice::readyRead, socket, [this, c] { Read(*c); });
            mConnections.push_back(std::move(connection));
        }
    }
    void Read(Connection& c) {
        c.request += c.socket->readAll();
        if (c.answered || !c.request.contains(RequestEnd))
            return;
        CheckRequest(c.request);
        c.answered = true;
        c.response = mResponses.value(std::min(mServed, mResponses.size() - 1));
        mLastResponse = c.response;
        ++mServed;
        mCurrent = &c;
    }

    QTcpServer mServer;
    std::vector<std::unique_ptr<Connection>> mConnections;
    Connection* mCurrent = nullptr;
    QList<QByteArray> mResponses;
    Cuts mCuts{0};
    qsizetype mServed = 0;
    QByteArray mLastResponse;
};

Server* gServer = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // Qt gets only the program name: the fuzzer's own flags are not for it.
    static int qtArgc = 1;
    static char* qtArgv[] = {(*argv)[0], nullptr};
    static QCoreApplication app(qtArgc, qtArgv);
    (void)argc;
    gServer = new Server;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size < 2)
        return 0;
    QByteArray input(reinterpret_cast<const char*>(bytes + 2), qsizetype(size - 2));
    // The whole input as an address, as a stream address might be written.
    StreamClient::ParseAddress(QString::fromLatin1(input));

    input.replace(ServerToken, gServer->Address());
    QList<QByteArray> responses;
    for (qsizetype at = 0;;) {
        const qsizetype next = input.indexOf(NextToken, at);
        responses << input.mid(at, next < 0 ? -1 : next - at);
        if (next < 0)
            break;
        at = next + NextToken.size();
    }
    const uint16_t seed = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    gServer->DropConnections();
    gServer->Start(responses, seed);
    Cuts pulls(static_cast<uint16_t>(~seed));

    LocalClient client(gServer->Port());
    int reads = 0;
    int failures = 0;
    QStringList events;
    QByteArray audio;
    bool connected = false;
    // Connected after the client's own handler: counts reads it has handled.
    QObject::connect(&client, &QIODevice::readyRead, &client, [&] { ++reads; });
    QObject::connect(&client, &StreamClient::Status, &client, [&](const QString& message) {
        Check(failures == 0, "status after the failure", message);
        if (message.startsWith(QStringLiteral("Connected (")))
            connected = true;
        events << message;
    });
    QObject::connect(&client, &StreamClient::AudioReceived, &client, [&](const QByteArray& data) {
        Check(failures == 0, "audio after the failure");
        Check(connected, "audio before the header was accepted");
        Check(!data.isEmpty(), "empty audio");
        audio += data;
    });
    QObject::connect(&client, &StreamClient::StreamFailed, &client, [&](const QString& message) {
        Check(IsClientFailureText(message), "unknown failure text", message);
        Check(client.state() == QAbstractSocket::UnconnectedState,
              "socket still open at the failure", message);
        ++failures;
    });

    client.OpenURL(QStringLiteral("http://") + QString::fromLatin1(gServer->Address()) +
                       QStringLiteral("/"),
                   false);
    // Ends the wait for events of a run that would otherwise never end.
    bool overdue = false;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &limit, [&] { overdue = true; });
    limit.start(RunLimitMs);
    while (failures == 0) {
        // A body waiting in the socket is the pump's work, not an event's.
        const bool bodyWaiting = connected && client.bytesAvailable() > 0;
        QCoreApplication::processEvents(bodyWaiting ? QEventLoop::AllEvents
                                                    : QEventLoop::WaitForMoreEvents);
        Check(!overdue, "the stream never ended");
        if (failures == 0 && connected) {
            qsizetype tick = pulls.Next();
            for (int i = 0; i < MaxPullsPerTick && tick > 0 && failures == 0; ++i) {
                const int64_t got = client.ReadAudio(tick);
                Check(got >= 0 && got <= tick, "ReadAudio gave more than asked");
                if (got == 0)
                    break;
                tick -= got;
            }
        }
        gServer->Pump(client, reads);
    }
    // Whatever is still queued must not bring a second failure, nor can a
    // failed client give more body.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    Check(failures == 1, "more than one StreamFailed");
    Check(client.ReadAudio(StreamClient::ReadBufferBytes) == 0, "body after the failure");

    const qsizetype redirects = events.filter(QStringLiteral("Redirected to ")).size();
    Check(redirects <= StreamClient::MaxRedirects, "too many redirects followed");
    Check(gServer->Served() <= redirects + 1, "more requests than connections opened");
    // The last response is the one the client was connected to, if any. The
    // header ends where the client found its end in the bytes it had then (a
    // CR LF CR LF in a later read does not move it), so the body is checked
    // as the rest of the response after a complete header that ends exactly
    // there: nothing of it lost, nothing changed.
    if (connected) {
        const QByteArray& last = gServer->LastResponse();
        const StreamClient::Response header = StreamClient::ParseResponse(
            last.first(last.size() - std::min(audio.size(), last.size())));
        Check(last.endsWith(audio) && header.kind == StreamClient::Response::Kind::Complete &&
                  header.body.isEmpty(),
              "audio differs from the body sent");
    } else {
        Check(audio.isEmpty(), "audio without a header");
    }

    gServer->DropConnections();
    return 0;
}
