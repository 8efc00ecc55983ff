/*
 * Tests a stream client in two layers: first its static helpers on their own (address parsing,
 * redirect resolution, request bytes, header parsing, content-type checks, shortened texts and
 * error texts), then whole connections against a TCP server that runs in the same process.
 * StreamServer answers each request with chunks that a per-test callback picks from the request
 * path. Listener turns the client's signals into an ordered list of event strings and pulls the
 * body on every readyRead. Its RunToFailure opens a URL and waits for exactly one StreamFailed. A
 * global test environment creates the single QCoreApplication that the sockets, timers and QTest
 * waits need before any test runs.
 */
#include "StreamClient.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <span>

namespace {

// Creates the process's QCoreApplication before the first test. The argument count, argument array
// and application are static locals because Qt requires argc and argv to stay valid for as long as
// the application exists, and the application has to outlive every test.
class CoreApplication : public ::testing::Environment {
public:
    void SetUp() override {
        // SetUp runs again on each repeat of the test run, so the instance check keeps a second
        // application from being built.
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "StreamClientTest";
            static char* argv[] = {name, nullptr};
            static QCoreApplication app(argc, argv);
        }
    }
};
// Registering the environment during static initialisation puts it in place before the tests run;
// gtest takes ownership of the new object, and the variable exists only to make that call.
[[maybe_unused]] ::testing::Environment* const gCoreApplication =
    ::testing::AddGlobalTestEnvironment(new CoreApplication);

// Upper bound for any wait on an event; a passing test moves on as soon as its condition holds, so
// only a hanging test waits this long.
constexpr int WaitMs = 10000;
// After the end, events are still processed this long to see that no second
// failure or stray event follows. Only ever makes a failing test fail.
constexpr int SettleMs = 100;
// Gap between chunks when no gate is set, long enough that each chunk normally reaches the client
// in a separate read.
constexpr int ChunkGapMs = 20;
// Poll interval of the gate: the server checks this often whether the client has finished reading
// the previous chunk.
constexpr int PollMs = 1;
// The blank line that ends an HTTP request header; the server answers only once it has seen this.
const QByteArray RequestEnd = "\r\n\r\n";

// A minimal 200 response with an MPEG content type. The body follows the blank line directly, so
// the header and the start of the body travel in a single chunk.
QByteArray Ok(const QByteArray& body = {}) {
    return "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n" + body;
}

// A stream server of the test's own on 127.0.0.1. Each request is answered
// with the chunks `reply` gives for its path, and the connection is then
// closed unless the reply keeps it open. With a `gate` (the client's count of
// reads), each chunk is written only once the client has read the one before,
// so every chunk arrives as a read of its own.
class StreamServer {
public:
    // One reply: its chunks are written one per timer tick, in order. With close set to false the
    // connection stays open after the last chunk.
    struct Reply {
        QList<QByteArray> chunks;
        bool close = true;
    };
    // Maps the request path (the second word of the request line) to a reply; when unset, each
    // request gets an empty Reply, that is, no bytes and then a close.
    std::function<Reply(const QByteArray& path)> reply;
    std::function<int()> gate;
    // Every complete request header received, in arrival order across all connections; tests clear
    // it themselves when they reuse the server.
    QList<QByteArray> requests;

    // Listens on the loopback address on a port the system picks. A failed listen is reported but
    // does not abort, so later expectations show what followed.
    StreamServer() {
        EXPECT_TRUE(mServer.listen(QHostAddress::LocalHost));
        QObject::connect(&mServer, &QTcpServer::newConnection, &mServer, [this] { Accept(); });
    }
    quint16 Port() const { return mServer.serverPort(); }
    // Host and port without a scheme, the form the client echoes in its "Connecting to" status.
    QString Address() const { return QStringLiteral("127.0.0.1:") + QString::number(Port()); }
    QString Url(const QString& path) const { return QStringLiteral("http://") + Address() + path; }

private:
    // Drains every pending connection, since one newConnection signal can stand for several. Each
    // socket gets its own buffer, held by a shared_ptr that the lambda copy keeps alive as long as
    // the connection.
    void Accept() {
        while (QTcpSocket* socket = mServer.nextPendingConnection()) {
            auto gathered = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, gathered] {
                // Checked before the new bytes are appended: when the header end was already
                // there, this request has been answered and later bytes on the same connection are
                // ignored, so each connection gets one reply.
                const bool answered = gathered->contains(RequestEnd);
                *gathered += socket->readAll();
                // Waits while the header end is still missing, for example when the client's
                // request arrives split across several reads.
                if (answered || !gathered->contains(RequestEnd))
                    return;
                requests << *gathered;
                // For "GET /hop/3 HTTP/1.0" this yields "/hop/3"; value(1) gives an empty path
                // when the line has no second word.
                const QByteArray path = gathered->split(' ').value(1);
                Send(socket, reply ? reply(path) : Reply{});
            });
        }
    }
    // Streams one reply through a timer parented to the socket, so the timer is deleted with the
    // socket. The chunk index and the read count at the last write live in shared_ptrs because the
    // lambda is copied into the connection.
    void Send(QTcpSocket* socket, const Reply& r) {
        auto* timer = new QTimer(socket);
        auto next = std::make_shared<qsizetype>(0);
        // Starts at -1 so the first chunk is written at once, without waiting on the gate.
        auto readsAtWrite = std::make_shared<int>(-1);
        QObject::connect(timer, &QTimer::timeout, socket,
                         [this, socket, timer, r, next, readsAtWrite] {
                             // With a gate, holds the next chunk until the client's read count has
                             // risen past its value at the last write. Example: chunk 0 is written
                             // while reads is 0, so readsAtWrite is 0; chunk 1 waits until reads
                             // reaches 1.
                             if (gate && *readsAtWrite >= 0 && gate() <= *readsAtWrite)
                                 return;
                             if (*next < r.chunks.size()) {
                                 // flush hands the chunk to the OS at once rather than on a later
                                 // turn of the event loop, so the gap between chunks really
                                 // separates them.
                                 socket->write(r.chunks[(*next)++]);
                                 socket->flush();
                                 *readsAtWrite = gate ? gate() : 0;
                                 return;
                             }
                             // After the last chunk the timer stops. Qt's disconnectFromHost
                             // closes only after the pending writes have gone out, so the last
                             // chunk still arrives.
                             timer->stop();
                             if (r.close)
                                 socket->disconnectFromHost();
                         });
        // Under a gate the timer polls every millisecond; otherwise it spaces chunks ChunkGapMs
        // apart.
        timer->start(gate ? PollMs : ChunkGapMs);
    }

    QTcpServer mServer;
};

// The client's events, in order: "Status: ...", "Audio: <bytes>", "Failed: ...".
struct Listener {
    // The client lives in a unique_ptr, and every connection below uses it as context object, so
    // the handlers go away together with the client.
    std::unique_ptr<StreamClient> client = std::make_unique<StreamClient>();
    QStringList events;
    // The payloads of all AudioReceived signals, concatenated in order.
    QByteArray audio;
    // Count of StreamFailed signals; WaitForFailure compares it across a run.
    int failures = 0;
    // Count of readyRead signals handled to the end; StreamServer's gate reads it to pace its
    // chunks.
    int reads = 0;

    Listener() {
        // Connected after the client's own handler, which takes the header:
        // the body is then pulled, as an owner does, and the read is counted
        // once it has been handled.
        QObject::connect(client.get(), &QIODevice::readyRead, client.get(), [this] {
            // Pulls in pieces of ReadBufferBytes until a pull yields nothing, so each readyRead
            // leaves the socket empty and the body is handed on as AudioReceived.
            while (client->ReadAudio(StreamClient::ReadBufferBytes) > 0) {
            }
            // Counted only after pulling, so a gated server sends its next chunk only once this
            // one has been fully handled.
            ++reads;
        });
        QObject::connect(client.get(), &StreamClient::Status, client.get(),
                         [this](const QString& m) { events << QStringLiteral("Status: ") + m; });
        QObject::connect(client.get(), &StreamClient::AudioReceived, client.get(),
                         [this](const QByteArray& d) {
                             // Latin-1 maps each byte to one character, so binary bodies, zero
                             // bytes included, compare exactly as event text.
                             events << QStringLiteral("Audio: ") + QString::fromLatin1(d);
                             audio += d;
                         });
        QObject::connect(client.get(), &StreamClient::StreamFailed, client.get(),
                         [this](const QString& m) {
                             events << QStringLiteral("Failed: ") + m;
                             ++failures;
                         });
    }
    // Opens `url` and runs until the stream has failed, then a little longer.
    QStringList RunToFailure(const QString& url) {
        client->OpenURL(url, false);
        return WaitForFailure();
    }
    QStringList WaitForFailure() {
        // Counts from the current value, so one Listener can be reused across runs, as
        // RedirectChains does.
        const int before = failures;
        EXPECT_TRUE(QTest::qWaitFor([&] { return failures > before; }, WaitMs)) << "no failure";
        // The settle time catches a second StreamFailed or a stray event that would follow the
        // first.
        QTest::qWait(SettleMs);
        EXPECT_EQ(failures, before + 1) << "not exactly one StreamFailed";
        // Returns every event recorded so far, earlier runs included, unless the caller has
        // cleared the list.
        return events;
    }
};

QString Connecting(const StreamServer& server, const QString& path) {
    return QStringLiteral("Status: Connecting to ") + server.Address() + path;
}

// ---- Pure parts -----------------------------------------------------------

TEST(StreamClientParts, Addresses) {
    struct Case {
        QString url;
        bool https;
        QString host;
        int64_t port;
        QString path;
    };
    // A missing scheme or path becomes http and "/". The port is read up to the next colon or
    // slash, and one that is not a number gives 0. Text after a second colon in the authority is
    // dropped. ftp is not a scheme here, so "ftp" becomes the host.
    const Case cases[] = {
        {"http://radio.example", false, "radio.example", 80, "/"},
        {"HTTP://radio.example:8000/listen", false, "radio.example", 8000, "/listen"},
        {"  radio.example:8000  ", false, "radio.example", 8000, "/"},
        {"http://radio.example:80/a?b=c#d", false, "radio.example", 80, "/a?b=c#d"},
        {"/listen", false, "", 80, "/listen"},
        {"radio.example:8000:9/x:1", false, "radio.example", 8000, "/x:1"},
        {"radio.example:/", false, "radio.example", 0, "/"},
        {"radio.example:port/", false, "radio.example", 0, "/"},
        {"https://radio.example/listen", true, "", 0, ""},
        {"HTTPS://radio.example", true, "", 0, ""},
        {"ftp://radio.example/", false, "ftp", 0, "//radio.example/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        const StreamClient::Address a = StreamClient::ParseAddress(c.url);
        EXPECT_EQ(a.https, c.https);
        // For https addresses only the flag is checked; host, port and path are left unasserted.
        if (c.https)
            continue;
        EXPECT_EQ(a.host, c.host);
        EXPECT_EQ(a.port, c.port);
        EXPECT_EQ(a.path, c.path);
    }
}

// The examples of RFC 3986 section 5.4, on its base "http://a/b/c/d;p?q";
// then a server on another port, and locations that name their own address.
TEST(StreamClientParts, RedirectLocations) {
    struct Case {
        QString location;
        QString address;
    };
    const Case rfc[] = {
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g#s/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
    };
    // Resolves each location against one base given as host, port and path, the same three parts
    // the client keeps for its current request.
    const auto resolveAll = [](std::span<const Case> cases, const QString& host, int64_t port,
                               const QString& path) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.location.toStdString());
            EXPECT_EQ(StreamClient::ResolveLocation(c.location, host, port, path), c.address);
        }
    };
    resolveAll(rfc, "a", 80, "/b/c/d;p?q");
    // A base on port 8000 with a query and a fragment. "?y" replaces the query, "#s" keeps the
    // query but replaces "#top", a relative name replaces the last segment, and a location with a
    // scheme or a host:port is returned unchanged.
    const Case other[] = {
        {"/live", "http://radio.example:8000/live"},
        {"?y", "http://radio.example:8000/dir/x?y"},
        {"#s", "http://radio.example:8000/dir/x?k=v#s"},
        {"mp3", "http://radio.example:8000/dir/mp3"},
        {"http://elsewhere/x", "http://elsewhere/x"},
        {"HTTPS://elsewhere/x", "HTTPS://elsewhere/x"},
        {"elsewhere:8000/x", "elsewhere:8000/x"},
        {"127.0.0.1:8000", "127.0.0.1:8000"},
    };
    resolveAll(other, "radio.example", 8000, "/dir/x?k=v#top");
}

TEST(StreamClientParts, RequestNamesThePortUnlessItIs80) {
    const QByteArray tail = "\r\nUser-Agent: QuilmetRovoduzudired/2.0\r\n"
                            "Accept: */*\r\n"
                            "Connection: close\r\n\r\n";
    // Port 80 is left out of the Host line, while 8000 is written as "radio.example:8000".
    EXPECT_EQ(StreamClient::Request("radio.example", "/", 80),
              "GET / HTTP/1.0\r\nHost: radio.example" + tail);
    EXPECT_EQ(StreamClient::Request("radio.example", "/listen", 8000),
              "GET /listen HTTP/1.0\r\nHost: radio.example:8000" + tail);
}

// The header limit counts only while no end has been seen.
TEST(StreamClientParts, HeaderLimit) {
    using Kind = StreamClient::Response::Kind;
    const QByteArray status = "HTTP/1.0 200 OK\r\n";
    // The status line padded with 'x' to exactly `size` bytes, with no line end, so no header end
    // can be found.
    auto filled = [&](qsizetype size) { return status + QByteArray(size - status.size(), 'x'); };
    // Exactly MaxHeaderBytes without an end still waits; one byte more is TooLong.
    EXPECT_EQ(StreamClient::ParseResponse(filled(StreamClient::MaxHeaderBytes)).kind,
              Kind::Incomplete);
    EXPECT_EQ(StreamClient::ParseResponse(filled(StreamClient::MaxHeaderBytes + 1)).kind,
              Kind::TooLong);
    // 20000 bytes is past the limit, yet the LF LF end makes it Complete, with the body "ab" that
    // follows it.
    const StreamClient::Response longer = StreamClient::ParseResponse(filled(20000) + "\n\nab");
    EXPECT_EQ(longer.kind, Kind::Complete);
    EXPECT_EQ(longer.statusCode, 200);
    EXPECT_EQ(longer.body, "ab");
}

// A body whose type names another format is refused; none, a generic type
// or any name of MPEG audio is taken. The last Content-Type line counts.
TEST(StreamClientParts, ContentTypes) {
    const struct {
        QString type;
        bool mp3;
    } cases[] = {
        {"", true},
        {"audio/mpeg", true},
        {"Audio/MPEG", true},
        {"audio/mpeg; charset=binary", true},
        {"audio/mp3", true},
        {"audio/mpg", true},
        {"audio/x-mpeg", true},
        {"audio/x-mp3", true},
        {"audio/mpeg3", true},
        {"application/octet-stream", true},
        {"audio/aac", false},
        {"audio/aacp", false},
        {"audio/ogg", false},
        {"application/ogg", false},
        {"text/html", false},
        {"text/html; charset=utf-8", false},
        {"audio/x-mpegurl", false},
        {"audio/mpeg-ish", false},
        {"audio/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type.toStdString());
        EXPECT_EQ(StreamClient::IsMP3Type(c.type), c.mp3);
        // Two Content-Type lines in different case: the last one is taken, header names match
        // without regard to case, and blanks around the value are trimmed, so contentType equals
        // the bare case value.
        const StreamClient::Response r = StreamClient::ParseResponse(
            "HTTP/1.0 200 OK\r\ncontent-type: text/html\r\nContent-Type:  " + c.type.toLatin1() +
            " \r\n\r\n");
        EXPECT_EQ(r.contentType, c.type);
    }
}

TEST(StreamClientParts, ShownServerTextIsCut) {
    // U+2026, the ellipsis put after text that was cut.
    const QString ellipsis(QChar(0x2026));
    const qsizetype max = StreamClient::MaxShownChars;
    EXPECT_EQ(StreamClient::Shown(QString()), QString());
    // Text of exactly MaxShownChars is kept whole with no ellipsis; one character more is cut back
    // to the limit.
    EXPECT_EQ(StreamClient::Shown(QString(max, u'a')), QString(max, u'a'));
    EXPECT_EQ(StreamClient::Shown(QString(max + 1, u'a')), QString(max, u'a') + ellipsis);
    EXPECT_EQ(StreamClient::Shown(QString(16384, u'b')), QString(max, u'b') + ellipsis);
    // A pair of surrogates is never cut in two.
    const QString pairs = QString(max - 1, u'c') + QString::fromUcs4(U"\U0001F4FB\U0001F4FB");
    // The first emoji's surrogate pair would occupy positions max-1 and max, one past the limit,
    // so both halves go and the cut falls after the max-1 letters.
    EXPECT_EQ(StreamClient::Shown(pairs), QString(max - 1, u'c') + ellipsis);
}

TEST(StreamClientParts, ErrorTexts) {
    // A closed remote host maps to 102; other socket errors keep their enum value.
    EXPECT_EQ(StreamClient::ErrorNumber(QAbstractSocket::RemoteHostClosedError), 102);
    EXPECT_EQ(StreamClient::ErrorNumber(QAbstractSocket::ConnectionRefusedError),
              static_cast<int64_t>(QAbstractSocket::ConnectionRefusedError));
    // Error 102 has a fixed text whatever the socket said; others read "Network error N" with the
    // socket's text in parentheses, left out when empty.
    EXPECT_EQ(StreamClient::ErrorText(102, "whatever"), "Server closed the connection");
    EXPECT_EQ(StreamClient::ErrorText(0, "Connection refused"),
              "Network error 0 (Connection refused)");
    EXPECT_EQ(StreamClient::ErrorText(7, ""), "Network error 7");
}

// ---- Against a real server ------------------------------------------------

// Each response is sent by the server, which then closes the connection.
TEST(StreamClient, Responses) {
    // 16384 bytes in all, its 17-byte status line included, with no header end. The cases expect
    // the client to keep waiting at this size and to fail one byte later.
    const QByteArray noEnd16384 = "HTTP/1.0 200 OK\r\n" + QByteArray(16384 - 17, 'x');
    struct Case {
        const char* name;
        QList<QByteArray> chunks;
        QStringList expected; // after "Connecting to"
    };
    // Each case's events after "Connecting to". Refusals and type failures come before any
    // Connected status. Body bytes that look like a header end are passed on unchanged. Long texts
    // are cut to 200 characters: "HTTP/1.0 404 " is 13 characters plus 187 letters, and "text/" is
    // 5 plus 195.
    const Case cases[] = {
        {"ICY status line; header and body in one read",
         {"ICY 200 OK\r\nicy-name: Test\r\n\r\nabc"},
         {"Status: Connected (ICY 200 OK)", "Audio: abc", "Failed: Server closed the connection"}},
        {"HTTP/1.1 ended by LF LF",
         {"HTTP/1.1 200 OK\nServer: x\n\nabc"},
         {"Status: Connected (HTTP/1.1 200 OK)", "Audio: abc",
          "Failed: Server closed the connection"}},
        {"CR LF CR LF is looked for first, anywhere",
         {"HTTP/1.0 200 OK\n\nnot yet\r\n\r\nabc"},
         {"Status: Connected (HTTP/1.0 200 OK)", "Audio: abc",
          "Failed: Server closed the connection"}},
        {"read ends at the header end; body later, unchanged",
         {Ok(), QByteArray("\0\r\n\r\nx\n\n", 8), "yz"},
         {"Status: Connected (HTTP/1.0 200 OK)",
          QStringLiteral("Audio: ") + QString::fromLatin1(QByteArray("\0\r\n\r\nx\n\n", 8)),
          "Audio: yz", "Failed: Server closed the connection"}},
        {"header in pieces, terminator split",
         {"HTTP/1.0 20", "0 OK\r\n", "\r", "\nabc"},
         {"Status: Connected (HTTP/1.0 200 OK)", "Audio: abc",
          "Failed: Server closed the connection"}},
        {"refused",
         {"HTTP/1.0 404 Not Found\r\n\r\nabc"},
         {"Failed: Server refused stream (HTTP/1.0 404 Not Found)"}},
        {"status line without a number",
         {" HTTP/1.0 OK \r\n\r\n"},
         {"Failed: Server refused stream (HTTP/1.0 OK)"}},
        {"binary junk",
         {QByteArray("\x01\xfe\x00 junk\r\n\r\n", 12)},
         {QStringLiteral("Failed: Server refused stream (") +
          QString::fromLatin1(QByteArray("\x01\xfe\x00 junk", 8)) + u')'}},
        {"16384 header bytes without an end wait",
         {noEnd16384},
         {"Failed: Server closed the connection"}},
        {"16385 fail", {noEnd16384 + 'x'}, {"Failed: No response header from server"}},
        {"nothing at all", {}, {"Failed: Server closed the connection"}},
        {"redirect without a location",
         {"HTTP/1.0 302 Found\r\nServer: x\r\n\r\n"},
         {"Failed: Bad redirect from server (HTTP/1.0 302 Found)"}},
        {"redirect with an empty location",
         {"HTTP/1.0 301 Moved\r\nLocation:  \t \r\n\r\n"},
         {"Failed: Bad redirect from server (HTTP/1.0 301 Moved)"}},
        {"blank before the colon is no location",
         {"HTTP/1.0 302 Found\r\nLocation : http://127.0.0.1:1/\r\n\r\n"},
         {"Failed: Bad redirect from server (HTTP/1.0 302 Found)"}},
        {"blank before the word is no location",
         {"HTTP/1.0 302 Found\r\n Location: http://127.0.0.1:1/\r\n\r\n"},
         {"Failed: Bad redirect from server (HTTP/1.0 302 Found)"}},
        {"another format is refused before Connected",
         {"ICY 200 OK\r\nContent-Type: audio/aacp\r\n\r\nabc"},
         {"Failed: Stream is not MP3 (audio/aacp)"}},
        {"a page is refused, named with its parameters",
         {"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html>"},
         {"Failed: Stream is not MP3 (text/html; charset=utf-8)"}},
        {"a generic type is taken",
         {"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\nabc"},
         {"Status: Connected (HTTP/1.0 200 OK)", "Audio: abc",
          "Failed: Server closed the connection"}},
        {"a long status line is cut",
         {"HTTP/1.0 404 " + QByteArray(16000, 'n') + "\r\n\r\n"},
         {"Failed: Server refused stream (HTTP/1.0 404 " + QString(187, u'n') + QChar(0x2026) +
          ")"}},
        {"a long type is cut",
         {"HTTP/1.0 200 OK\r\nContent-Type: text/" + QByteArray(16000, 't') + "\r\n\r\n"},
         {"Failed: Stream is not MP3 (text/" + QString(195, u't') + QChar(0x2026) + ")"}},
        {"redirect to https",
         {"HTTP/1.0 302 Found\r\nLocation: https://secure.example/x\r\n\r\n"},
         {"Status: Redirected to https://secure.example/x",
          "Failed: https stream URLs aren't supported yet: https://secure.example/x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamServer server;
        // The lambda holds c by reference, which is valid because the server lives only for this
        // iteration.
        server.reply = [&](const QByteArray&) { return StreamServer::Reply{c.chunks}; };
        Listener listener;
        // Gating on the listener's reads makes every chunk arrive as a separate read, so the split
        // header cases really exercise reassembly.
        server.gate = [&] { return listener.reads; };
        const QStringList events = listener.RunToFailure(server.Url("/listen"));
        EXPECT_EQ(events, QStringList{Connecting(server, "/listen")} + c.expected);
        // After the failure the socket must have returned to the unconnected state.
        EXPECT_EQ(listener.client->state(), QAbstractSocket::UnconnectedState);
    }
}

// Exactly the request bytes, however the address is written.
TEST(StreamClient, Request) {
    // A function of the server, because the port is known only once the server is listening;
    // captureless lambdas convert to this pointer.
    struct Case {
        QString (*url)(const StreamServer&);
        QString path;
        QString host;
    };
    // Blanks around the address are trimmed, the scheme's case is ignored, a missing path becomes
    // "/", and the host is sent as written ("localhost" is not replaced by an address).
    const Case cases[] = {
        {[](const StreamServer& s) { return "  HTTP://" + s.Address() + "/listen?a=b#c \t"; },
         "/listen?a=b#c", "127.0.0.1"},
        {[](const StreamServer& s) { return s.Address(); }, "/", "127.0.0.1"},
        {[](const StreamServer& s) { return "http://localhost:" + QString::number(s.Port()); }, "/",
         "localhost"},
    };
    for (const Case& c : cases) {
        StreamServer server;
        server.reply = [](const QByteArray&) { return StreamServer::Reply{{Ok("a")}}; };
        Listener listener;
        const QString url = c.url(server);
        SCOPED_TRACE(url.toStdString());
        listener.RunToFailure(url);
        const QString port = QString::number(server.Port());
        EXPECT_EQ(listener.events.value(0),
                  "Status: Connecting to " + c.host + ':' + port + c.path);
        ASSERT_EQ(server.requests.size(), 1);
        // The whole request, byte for byte; the Host line names the port because it is never 80
        // here.
        EXPECT_EQ(server.requests[0], "GET " + c.path.toUtf8() + " HTTP/1.0\r\n" +
                                          "Host: " + c.host.toUtf8() + ':' + port.toUtf8() +
                                          "\r\n"
                                          "User-Agent: QuilmetRovoduzudired/2.0\r\n"
                                          "Accept: */*\r\n"
                                          "Connection: close\r\n"
                                          "\r\n");
        EXPECT_EQ(listener.audio, "a");
    }
}

TEST(StreamClient, HostAloneMeansPort80AndRoot) {
    Listener listener;
    // No server listens here; only the first status is checked, which is emitted during OpenURL
    // itself, before any connect result.
    listener.client->OpenURL(QStringLiteral("http://127.0.0.1"), false);
    EXPECT_EQ(listener.events.value(0), "Status: Connecting to 127.0.0.1:80/");
}

TEST(StreamClient, HttpsIsRefusedWithoutConnecting) {
    for (const QString& url : {QStringLiteral(" https://radio.example/listen "),
                               QStringLiteral("HTTPS://RADIO.EXAMPLE")}) {
        Listener listener;
        listener.client->OpenURL(url, false);
        // The failure comes from OpenURL itself, echoes the URL as given with its blanks, and no
        // "Connecting to" precedes it.
        EXPECT_EQ(listener.events,
                  QStringList{"Failed: https stream URLs aren't supported yet: " + url});
        EXPECT_EQ(listener.client->state(), QAbstractSocket::UnconnectedState);
    }
}

// The body arrives byte for byte and in order, the status first.
TEST(StreamClient, LongBinaryBodyUnchanged) {
    // One MiB in a pattern that varies byte to byte, so a lost, doubled or reordered piece shows.
    QByteArray body(1 << 20, Qt::Uninitialized);
    for (qsizetype i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>((i * 7919) >> 3);
    // The first chunk carries the header plus the first 1000 body bytes; the rest goes in pieces
    // of 100000 bytes, the last one shorter.
    QList<QByteArray> chunks{Ok(body.left(1000))};
    for (qsizetype at = 1000; at < body.size(); at += 100000)
        chunks << body.mid(at, 100000);
    StreamServer server;
    server.reply = [&](const QByteArray&) { return StreamServer::Reply{chunks}; };
    Listener listener;
    const QStringList events = listener.RunToFailure(server.Url("/"));
    EXPECT_EQ(events.value(1), "Status: Connected (HTTP/1.0 200 OK)");
    EXPECT_EQ(events.last(), "Failed: Server closed the connection");
    // Compared with EXPECT_TRUE so that a mismatch does not print a megabyte of bytes.
    EXPECT_TRUE(listener.audio == body);
}

// A server faster than the body is taken: the socket holds no more than its
// bound and leaves the rest with TCP, which holds the server back; taken at
// the owner's pace, in pulls of any size, all of it still arrives in order,
// and the end of the stream comes after the last byte.
TEST(StreamClient, BodyWaitsInABoundedSocketBuffer) {
    QByteArray body(8 << 20, Qt::Uninitialized);
    for (qsizetype i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>((i * 7919) >> 5);
    StreamServer server;
    // The whole 8 MiB body is handed over in a single write, far more than the client's socket
    // buffer can hold.
    server.reply = [&](const QByteArray&) { return StreamServer::Reply{{Ok(body)}}; };
    StreamClient client;
    QByteArray audio;
    QStringList ends;
    // Once a pull of the largest size has been made, every pull reads into
    // the same buffer: no allocation per read.
    bool largest = false;
    // Data pointers of the AudioReceived payloads once the largest pull has been made; a single
    // entry means the same buffer was reused each time.
    QSet<const char*> buffers;
    QObject::connect(&client, &StreamClient::AudioReceived, [&](const QByteArray& d) {
        audio += d;
        if (largest)
            buffers.insert(d.constData());
    });
    QObject::connect(&client, &StreamClient::StreamFailed, [&](const QString& m) { ends << m; });
    // The socket's read buffer is bounded at ReadBufferBytes, which is what holds the rest of the
    // body back in TCP.
    EXPECT_EQ(client.readBufferSize(), StreamClient::ReadBufferBytes);

    client.OpenURL(server.Url("/"), false);
    // Nothing pulls yet, so the socket fills up to its bound and then has to stop.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return client.bytesAvailable() >= StreamClient::ReadBufferBytes; }, WaitMs));
    QTest::qWait(SettleMs);
    // After the settle time it holds exactly the bound and has not grown past it.
    EXPECT_EQ(client.bytesAvailable(), StreamClient::ReadBufferBytes);
    EXPECT_LE(audio.size(), StreamClient::ReadBufferBytes); // what came with the header

    // Pull sizes cycle through one byte, a small piece, exactly the bound and more than the bound.
    const int64_t pulls[] = {1, 1000, StreamClient::ReadBufferBytes, 1 << 20};
    qint64 most = 0;
    // Runs until the end of the stream is reported; the 100000-iteration cap only keeps a broken
    // client from looping forever.
    for (size_t i = 0; ends.isEmpty() && i < 100000; ++i) {
        const int64_t asked = pulls[i % std::size(pulls)];
        const int64_t got = client.ReadAudio(asked);
        // A pull returns at most what was asked and never more than the socket's bound.
        EXPECT_LE(got, std::min(asked, StreamClient::ReadBufferBytes));
        largest = largest || asked >= StreamClient::ReadBufferBytes;
        most = std::max(most, client.bytesAvailable());
        // With nothing available it sleeps a millisecond; after a successful pull it processes
        // events so the socket can refill from TCP.
        if (got == 0)
            QTest::qWait(1);
        else
            QCoreApplication::processEvents();
    }
    EXPECT_LE(most, StreamClient::ReadBufferBytes);
    EXPECT_EQ(buffers.size(), 1);
    // The end is reported once, and only after the last byte has been pulled.
    EXPECT_EQ(ends, QStringList{"Server closed the connection"});
    EXPECT_EQ(audio.size(), body.size());
    EXPECT_TRUE(audio == body);
}

// For an owner that pulls on a tick of its own, body bytes that arrive
// between its pulls wait for the pull: they do not wake the event loop packet
// by packet.
TEST(StreamClient, BodyBetweenPullsWakesNothing) {
    const QList<QByteArray> body{"one", "two", "three", "four", "five"};
    StreamServer server;
    server.reply = [&](const QByteArray&) {
        // close is false, so the connection stays open and the end of the stream plays no part.
        return StreamServer::Reply{QList<QByteArray>{Ok()} + body, false};
    };
    StreamClient client;
    // In this mode body bytes wait for the owner's pull instead of raising readyRead.
    client.SetPulledOnTicks();
    int wakes = 0;
    bool connected = false;
    QByteArray audio;
    QObject::connect(&client, &QIODevice::readyRead, [&] { ++wakes; });
    QObject::connect(&client, &StreamClient::Status,
                     [&](const QString& m) { connected = m.startsWith("Connected"); });
    QObject::connect(&client, &StreamClient::AudioReceived,
                     [&](const QByteArray& d) { audio += d; });
    client.OpenURL(server.Url("/"), false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return connected; }, WaitMs));
    // The readyRead signals spent on the header are allowed; the check below is only that the body
    // adds none.
    const int headerWakes = wakes;
    // Five chunks at 20 ms intervals need about 100 ms; (5 + 2) * 20 + 100 = 240 ms leaves room
    // for all of them to arrive.
    QTest::qWait(int(body.size() + 2) * ChunkGapMs + SettleMs);
    EXPECT_EQ(wakes, headerWakes);
    // Pulls until all of "onetwothreefourfive", 19 bytes, has come through in order.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            client.ReadAudio(StreamClient::ReadBufferBytes);
            return audio.size() >= body.join().size();
        },
        WaitMs));
    EXPECT_EQ(audio, body.join());
}

// A location of any length is followed whole; the texts show its start.
TEST(StreamClient, LongLocationIsCutInTheTextsAndFollowedWhole) {
    StreamServer server;
    // A redirect target on the same server whose path is 16000 letters, far longer than any shown
    // text.
    const QString target = server.Url("/" + QString(16000, u'l'));
    server.reply = [&](const QByteArray& path) {
        if (path == "/start")
            return StreamServer::Reply{
                {"HTTP/1.0 302 Found\r\nLocation: " + target.toLatin1() + "\r\n\r\n"}};
        return StreamServer::Reply{{Ok("x")}};
    };
    Listener listener;
    const QStringList events = listener.RunToFailure(server.Url("/start"));
    // The second request carries the full 16000-letter path.
    ASSERT_EQ(server.requests.size(), 2);
    EXPECT_TRUE(server.requests[1].startsWith("GET /" + QByteArray(16000, 'l') + " HTTP/1.0\r\n"));
    const QString ellipsis(QChar(0x2026));
    const QString address = server.Address() + "/" + QString(16000, u'l');
    // The Redirected and Connecting statuses, events 1 and 2, each show the first 200 characters
    // followed by an ellipsis.
    EXPECT_EQ(events.mid(1, 2),
              (QStringList{"Status: Redirected to " + target.left(200) + ellipsis,
                           "Status: Connecting to " + address.left(200) + ellipsis}));
    EXPECT_EQ(listener.audio, "x");
}

// "/hop/N" redirects to "/hop/N+1" until N reaches `last`, then streams. The
// server closes each redirecting connection at once, as servers do.
TEST(StreamClient, RedirectChains) {
    StreamServer server;
    int last = 0;
    server.reply = [&](const QByteArray& path) {
        // mid(5) drops "/hop/", so "/hop/3" gives 3.
        const int n = path.mid(5).toInt();
        if (n >= last)
            return StreamServer::Reply{{Ok("end")}};
        return StreamServer::Reply{{"HTTP/1.0 302 Found\r\nLocation: " +
                                    server.Url("/hop/" + QString::number(n + 1)).toUtf8() +
                                    "\r\n\r\n"}};
    };
    Listener listener;
    // The third run repeats the first on the same client, so exceeding the limit must leave no
    // state behind that changes a later stream.
    for (const int redirects : {5, 6, 5}) {
        SCOPED_TRACE(redirects);
        last = redirects;
        server.requests.clear();
        listener.events.clear();
        listener.audio.clear();
        const QStringList events = listener.RunToFailure(server.Url("/hop/0"));
        if (redirects <= StreamClient::MaxRedirects) {
            EXPECT_EQ(server.requests.size(), redirects + 1);
            EXPECT_EQ(events.filter("Status: Redirected to ").size(), redirects);
            // Connected is third from the end, followed by "Audio: end" and the failure.
            EXPECT_EQ(events.value(events.size() - 3), "Status: Connected (HTTP/1.0 200 OK)");
            EXPECT_EQ(listener.audio, "end");
            EXPECT_EQ(events.last(), "Failed: Server closed the connection");
        } else {
            // The client stops after MaxRedirects + 1 requests and reports the last 302 as a bad
            // redirect.
            EXPECT_EQ(server.requests.size(), StreamClient::MaxRedirects + 1);
            EXPECT_EQ(events.last(), "Failed: Bad redirect from server (HTTP/1.0 302 Found)");
        }
    }
}

// Which redirect codes are followed, and which location counts.
TEST(StreamClient, RedirectLocations) {
    struct Case {
        QByteArray status;
        QList<QByteArray> locationLines; // "%1" = the server's address
        QString followedPath;
    };
    // Codes 301, 303, 307 and 308 are followed, under HTTP and ICY alike. The header name may be
    // in any case and need not have a blank after its colon, the location may lack a scheme, and
    // of two Location lines the last, trimmed, is used.
    const Case cases[] = {
        {"HTTP/1.0 301 Moved Permanently", {"Location: http://%1/a"}, "/a"},
        {"HTTP/1.1 303 See Other", {"LOCATION:http://%1/b"}, "/b"},
        {"HTTP/1.1 307 Temporary Redirect", {"location: %1/c"}, "/c"},
        {"ICY 308 Permanent Redirect",
         {"Location: http://%1/wrong", "location:  http://%1/d  "},
         "/d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status.toStdString());
        StreamServer server;
        server.reply = [&](const QByteArray& path) {
            if (path != "/start")
                return StreamServer::Reply{{Ok("x")}};
            QByteArray header = c.status + "\r\nServer: x\r\n";
            for (const QByteArray& line : c.locationLines)
                header += QString::fromLatin1(line).arg(server.Address()).toLatin1() + "\r\n";
            return StreamServer::Reply{{header + "\r\n"}};
        };
        Listener listener;
        const QStringList events = listener.RunToFailure(server.Url("/start"));
        ASSERT_EQ(server.requests.size(), 2);
        EXPECT_TRUE(server.requests[1].startsWith("GET " + c.followedPath.toUtf8() + " "));
        EXPECT_EQ(events.filter("Status: Redirected to ").size(), 1);
        EXPECT_EQ(listener.audio, "x");
    }
}

// A relative location leads to the same server: a path of its own, or one
// relative to the folder of the request that got it.
TEST(StreamClient, RelativeLocationsAreResolvedAgainstTheRequest) {
    struct Case {
        QByteArray location;
        QString followed;
    };
    // The request is "/radio/start": "live" replaces its last segment, "../" climbs out of
    // "/radio", and "./low/../mp3/" comes out as "/radio/mp3/".
    const Case cases[] = {
        {"/live", "/live"},
        {"live", "/radio/live"},
        {"../live?x=1", "/live?x=1"},
        {"./low/../mp3/", "/radio/mp3/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location.toStdString());
        StreamServer server;
        server.reply = [&](const QByteArray& path) {
            if (path == "/radio/start")
                return StreamServer::Reply{
                    {"HTTP/1.0 302 Found\r\nLocation: " + c.location + "\r\n\r\n"}};
            return StreamServer::Reply{{Ok("x")}};
        };
        Listener listener;
        const QStringList events = listener.RunToFailure(server.Url("/radio/start"));
        ASSERT_EQ(server.requests.size(), 2) << events.join(" | ").toStdString();
        // The followed request goes to the same server, with the Host line naming its port.
        EXPECT_TRUE(server.requests[1].startsWith("GET " + c.followed.toUtf8() + " HTTP/1.0\r\n" +
                                                  "Host: " + server.Address().toUtf8() + "\r\n"))
            << server.requests[1].toStdString();
        EXPECT_EQ(events.mid(1, 2), (QStringList{"Status: Redirected to " + server.Url(c.followed),
                                                 Connecting(server, c.followed)}));
        EXPECT_EQ(listener.audio, "x");
    }
}

TEST(StreamClient, RefusedConnection) {
    // The probe takes a free port and releases it when it goes out of scope, leaving a port that
    // was just in use and now has no listener.
    quint16 port = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        port = probe.serverPort();
    }
    Listener listener;
    const QString address = QStringLiteral("127.0.0.1:") + QString::number(port);
    const QStringList events = listener.RunToFailure(address);
    // Exactly two events: Connecting, then the failure.
    ASSERT_EQ(events.size(), 2);
    EXPECT_EQ(events[0], "Status: Connecting to " + address + "/");
    // The failure must name the refused-connection error number and carry some text in
    // parentheses.
    const QString expected = QStringLiteral("^Failed: Network error %1 \\(.+\\)$")
                                 .arg(static_cast<int>(QAbstractSocket::ConnectionRefusedError));
    EXPECT_TRUE(QRegularExpression(expected).match(events[1]).hasMatch())
        << events[1].toStdString();
}

// Some failures the socket reports from inside the connect call itself (here:
// no file descriptor left for it). The failure must still be the last word,
// or the owner would show "Connecting to" while it waits to retry.
TEST(StreamClient, FailureInsideTheConnectCallComesLast) {
    // A sanitizer build checks the client's calls on the way, and the check
    // needs descriptors of its own the first time it meets a call; one
    // connect beforehand, with descriptors to spare, makes it known.
    {
        StreamClient earlier;
        earlier.OpenURL(QStringLiteral("127.0.0.1:1/"), false);
        earlier.abort();
    }
    Listener listener;
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    // A current limit of 0 lets no new descriptor be opened, so creating the socket fails inside
    // OpenURL.
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    listener.client->OpenURL(QStringLiteral("127.0.0.1:1/"), false);
    // The limit is restored straight after OpenURL, so the rest of the test and the test framework
    // have descriptors again.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    // Queued events still get their turn, to see that no status follows the failure.
    QTest::qWait(SettleMs);
    EXPECT_EQ(listener.failures, 1);
    const QStringList& events = listener.events;
    ASSERT_EQ(events.size(), 2) << events.join(" | ").toStdString();
    EXPECT_EQ(events[0].toStdString(), "Status: Connecting to 127.0.0.1:1/");
    EXPECT_TRUE(events[1].startsWith("Failed: Network error ")) << events[1].toStdString();
    EXPECT_EQ(listener.client->state(), QAbstractSocket::UnconnectedState);
}

// A port the socket cannot express must not wrap round to another port.
TEST(StreamClient, PortOutOfRangeDoesNotWrap) {
    StreamServer server;
    server.reply = [](const QByteArray&) { return StreamServer::Reply{{Ok("x")}}; };
    Listener listener;
    // The server's port plus 65536; cut to 16 bits it would be the server's own port, so any
    // request the server received would show a wrap. For example, 40000 becomes 105536.
    const QString address =
        QStringLiteral("127.0.0.1:") + QString::number(server.Port() + 65536) + "/";
    const QStringList events = listener.RunToFailure(address);
    EXPECT_EQ(events.value(0), "Status: Connecting to " + address);
    EXPECT_TRUE(events.value(1).startsWith("Failed: Network error "))
        << events.value(1).toStdString();
    EXPECT_TRUE(server.requests.isEmpty());
}

// A location is sent on in the next request line and Host line: one that
// holds a blank or a control character is refused like a missing one, and
// nothing is requested with it. Blanks around it are trimmed, not refused.
TEST(StreamClient, LocationThatWouldChangeTheRequestIsRefused) {
    const QByteArray bad[] = {
        "http://%1/a b",
        "http://%1 /a",
        "http://%1/a\tb",
        QByteArray("http://%1/a\0b", 13),
        "http://%1/a\x01" "b",
        "http://%1/a\x0B" "b",
        "http://%1/a\x1F" "b",
        "http://%1/a\x7F" "b",
        "http://%1/a\x1B[2J",
    };
    for (const QByteArray& location : bad) {
        SCOPED_TRACE(location.toPercentEncoding().toStdString());
        StreamServer server;
        server.reply = [&](const QByteArray& path) {
            if (path != "/start")
                return StreamServer::Reply{{Ok("x")}};
            QByteArray filled = location;
            // The server address replaces "%1" in the raw bytes.
            filled.replace("%1", server.Address().toLatin1());
            return StreamServer::Reply{{"HTTP/1.0 302 Found\r\nLocation: " + filled + "\r\n\r\n"}};
        };
        Listener listener;
        const QStringList events = listener.RunToFailure(server.Url("/start"));
        // Two events only, Connecting and the failure: no Redirected status is shown for a refused
        // location.
        EXPECT_EQ(events.size(), 2) << events.join(" | ").toStdString();
        EXPECT_EQ(events.last(), "Failed: Bad redirect from server (HTTP/1.0 302 Found)");
        // Only the first request reached the server; nothing was requested with the bad location.
        EXPECT_EQ(server.requests.size(), 1);
    }
}

} // namespace
