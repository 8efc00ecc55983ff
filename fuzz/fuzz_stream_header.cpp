// Whatever a server answers goes through the stream client's response
// handling exactly as the client does it: bytes gathered read by read until
// the header ends or grows too long. The first byte of an input chooses the
// read sizes; the rest is the response. A redirect's location is taken apart
// as the client would follow it, and the request it would send must stay one
// request: outside text must not add lines to it.

#include "StreamClient.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void Check(bool condition) {
    if (!condition)
        std::abort();
}

void CheckRequest(const StreamClient::Address& address) {
    if (address.https)
        return;
    const QByteArray request = StreamClient::Request(address.host, address.path, address.port);
    Check(request.indexOf("\r\n\r\n") == request.size() - 4);
    Check(request.count('\n') == 6 && request.count('\r') == 6);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size < 1)
        return 0;
    const size_t readSize = 1 + bytes[0];
    const QByteArray response(reinterpret_cast<const char*>(bytes + 1),
                              static_cast<qsizetype>(size - 1));

    using Kind = StreamClient::Response::Kind;
    QByteArray gathered;
    for (qsizetype at = 0; at < response.size(); at += static_cast<qsizetype>(readSize)) {
        gathered += response.mid(at, static_cast<qsizetype>(readSize));
        const StreamClient::Response r = StreamClient::ParseResponse(gathered);
        if (r.kind == Kind::Incomplete) {
            Check(gathered.size() <= StreamClient::MaxHeaderBytes);
            continue;
        }
        if (r.kind == Kind::TooLong) {
            Check(gathered.size() > StreamClient::MaxHeaderBytes);
            break;
        }
        Check(gathered.endsWith(r.body));
        Check(!r.statusLine.contains(u'\n') && !r.statusLine.contains(u'\r'));
        Check(!r.location.contains(u'\n') && !r.location.contains(u'\r'));
        Check(r.statusLine == r.statusLine.trimmed() && r.location == r.location.trimmed());
        if (StreamClient::IsRedirect(r.statusCode) && !r.location.isEmpty())
            CheckRequest(StreamClient::ParseAddress(r.location));
        break;
    }
    // The whole input as an address, as a stream address might be written.
    StreamClient::ParseAddress(QString::fromLatin1(response));
    return 0;
}
