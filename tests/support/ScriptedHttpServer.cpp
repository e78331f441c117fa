/*
 * Serves scripted HTTP/1.1 answers over TCP to the code under test. Each accepted socket gets a
 * Connection, whose state machine gathers bytes in a buffer until one request is whole, then hands
 * it to the server. The server records it and picks the reply: a route, the next queued reply, the
 * fallback or a 404. The Connection writes that reply with the delay, pieces, padding or broken
 * end it asks for, and only then reads on, so the requests of one connection are answered strictly
 * in order. Socket signals and single-shot timers drive all of it, so nothing moves unless the
 * event loop runs.
 */
#include "support/ScriptedHttpServer.h"

#include <optional>

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

namespace KaltorTest {

namespace {
// A QByteArray and not a plain literal, so that expressions such as "0" + CRLF concatenate.
const QByteArray CRLF = "\r\n";
const QByteArray HEADER_END = "\r\n\r\n";
// Replies up to this size are written with their head in one piece.
constexpr int ONE_PIECE_REPLY_BYTES = 65536;
// Padding goes out in pieces of this size while less than PADDING_AHEAD_BYTES wait in the
// socket, so that the server never holds much of it.
constexpr qint64 PADDING_PIECE_BYTES = 65536;
// Compared before a piece is written, so the socket can hold more than this: with 262143 bytes
// waiting, another 65536 still go in.
constexpr qint64 PADDING_AHEAD_BYTES = 262144;
// The wait before the lone blank of a reply with a report gap: well beyond Qt's 100 ms between
// two progress reports, so that the lone blank is reported. The rest follows soon enough after
// it to arrive before the next report, but apart from it.
constexpr int REPORT_GAP_MS = 300;
constexpr int LONE_BLANK_MS = 10;

// A status that is not listed gets a placeholder phrase, which keeps the status line well formed;
// clients go by the number.
QByteArray reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 302:
            return "Found";
        // The meaning 308 has in resumable uploads, not the Permanent Redirect of the HTTP
        // standard.
        case 308:
            return "Resume Incomplete";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 409:
            return "Conflict";
        case 412:
            return "Precondition Failed";
        case 416:
            return "Range Not Satisfiable";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// Takes the bare list so that requests and replies can share it; header names compare without
// regard to case, as HTTP requires.
bool hasHeader(const HeaderList& headers, const QByteArray& name) {
    for (const auto& header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0) return true;
    }
    return false;
}
}  // namespace

// The first match wins when a header is repeated. A missing header and one with an empty value
// both read as empty; hasHeader tells them apart.
QByteArray HttpRequest::header(const QByteArray& name) const {
    for (const auto& pair : headers) {
        if (pair.first.compare(name, Qt::CaseInsensitive) == 0) return pair.second;
    }
    return QByteArray();
}

bool HttpRequest::hasHeader(const QByteArray& name) const {
    // Qualified because the member of the same name hides the free function here.
    return KaltorTest::hasHeader(headers, name);
}

// QUrlQuery leaves '+' alone, so it becomes a blank here, before any percent-decoding: "a+b%2Bc"
// turns into "a b%2Bc", and fully decoded into "a b+c". The other order would lose the real plus
// sign. The body itself stays as received.
QUrlQuery HttpRequest::form() const {
    QByteArray text = body;
    text.replace('+', ' ');
    return QUrlQuery(QString::fromLatin1(text));
}

// Appends without replacing: a name that is already in the list is then sent twice.
HttpReply& HttpReply::withHeader(const QByteArray& name, const QByteArray& value) {
    headers.append({name, value});
    return *this;
}

HttpReply& HttpReply::withDelay(int ms) {
    delayMs = ms;
    return *this;
}

// Sent after the body: 0 means none, a negative count means blanks without end until the
// connection closes.
HttpReply& HttpReply::withPadding(qint64 blanks) {
    padding = blanks;
    return *this;
}

// The generator is asked for one piece at a time, with an offset counted from the start of the
// padding and not of the body: (0, 65536), then (65536, 65536) and so on. It must return exactly
// the size asked for, since Content-Length and the counters go by that size.
HttpReply& HttpReply::withGeneratedPadding(
    qint64 bytes, std::function<QByteArray(qint64 offset, int size)> generator) {
    padding = bytes;
    paddingBytes = std::move(generator);
    return *this;
}

// Has no effect on a reply that also has padding or is dropped mid-body: write() handles those two
// first.
HttpReply& HttpReply::inPieces(int bytes, int gapMs) {
    pieceBytes = bytes;
    pieceGapMs = gapMs;
    return *this;
}

HttpReply HttpReply::json(int status, const QByteArray& body) {
    return text(status, body, "application/json; charset=UTF-8");
}

HttpReply HttpReply::text(int status, const QByteArray& body, const QByteArray& contentType) {
    HttpReply reply;
    reply.status = status;
    reply.body = body;
    reply.headers.append({"Content-Type", contentType});
    return reply;
}

HttpReply HttpReply::empty(int status) {
    HttpReply reply;
    reply.status = status;
    return reply;
}

// The request is still recorded and requestReceived emitted, but answered is not, and the
// connection stays open and silent.
HttpReply HttpReply::stalled() {
    HttpReply reply;
    reply.stall = true;
    return reply;
}

// The head announces the whole body but only half follows: of 10 bytes, Content-Length says 10 and
// 5 are sent before the connection closes.
HttpReply HttpReply::dropped(int status, const QByteArray& body) {
    HttpReply reply = text(status, body);
    reply.dropMidBody = true;
    return reply;
}

// One client connection: reads requests one after the other and writes their answers.
class Connection : public QObject {
public:
    // Takes over the socket as its child, so both go together. The server is the parent in turn,
    // and a disconnect deletes the connection earlier.
    Connection(QTcpSocket* socket, ScriptedHttpServer* server)
        : QObject(server), socket(socket), server(server) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, &Connection::readAvailable);
        connect(socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
        connect(socket, &QTcpSocket::bytesWritten, this, &Connection::feedPadding);
    }

    // Discards whatever the socket has not sent yet. Deletion is deferred because write() calls
    // this while the object is still in use; a second deleteLater from the disconnected signal
    // does no harm.
    void drop() {
        socket->abort();
        deleteLater();
    }

private:
    // A plain request goes Head, Body, Waiting; a chunked one goes Head, then ChunkSize and
    // ChunkData in turn, then ChunkTrailer, Waiting. Waiting lasts until the answer has been
    // written; bytes that arrive meanwhile stay in the buffer.
    enum class State { Head, Body, ChunkSize, ChunkData, ChunkTrailer, Waiting };

    void readAvailable() {
        buffer.append(socket->readAll());
        parse();
    }

    // Each step returns true when it finished and the next may run, false when it needs more
    // bytes. A step may answer the request at once and put the state back to Head, in which case
    // the loop goes straight on with a request already buffered.
    void parse() {
        for (;;) {
            switch (state) {
                case State::Waiting:
                    return;
                case State::Head:
                    if (!parseHead()) return;
                    break;
                case State::Body:
                    if (!takeBody()) return;
                    break;
                case State::ChunkSize:
                    if (!parseChunkSize()) return;
                    break;
                case State::ChunkData:
                    if (!takeChunkData()) return;
                    break;
                case State::ChunkTrailer:
                    if (!parseChunkTrailer()) return;
                    break;
            }
        }
    }

    bool parseHead() {
        // Nothing is consumed before the blank line is in, so a head split over several reads is
        // simply looked at again.
        const int end = buffer.indexOf(HEADER_END);
        if (end < 0) return false;
        // The '\r' left at the end of each line goes with trimmed() below.
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        buffer.remove(0, end + HEADER_END.size());

        request = HttpRequest();
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        const QUrl url(QString::fromLatin1(request.target));
        request.path = url.path();
        // Kept encoded so that an escaped "%26" inside a value is not taken for a separator
        // between items.
        request.query = QUrlQuery(url.query(QUrl::FullyEncoded));
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const int colon = line.indexOf(':');
            if (colon <= 0) continue;
            request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }

        // Chunked encoding goes before any Content-Length, as HTTP/1.1 lays down.
        if (request.header("Transfer-Encoding").toLower().contains("chunked")) {
            state = State::ChunkSize;
        } else {
            // A missing Content-Length reads as 0: the request has no body and is answered right
            // away.
            remaining = request.header("Content-Length").toLongLong();
            state = remaining > 0 ? State::Body : State::Waiting;
            // The state must be Waiting before this call, not set after it: finishRequest may
            // write the whole reply and set Head, and overwriting that would leave the connection
            // deaf.
            if (state == State::Waiting) finishRequest();
        }
        return true;
    }

    bool takeBody() {
        if (buffer.isEmpty()) return false;
        // Never takes more than this body: with 10 bytes remaining and 14 in the buffer, the last
        // 4 stay as the start of the next request.
        const qint64 take = qMin<qint64>(remaining, buffer.size());
        appendBody(buffer.left(int(take)));
        buffer.remove(0, int(take));
        remaining -= take;
        if (remaining > 0) return false;
        state = State::Waiting;
        finishRequest();
        return true;
    }

    bool parseChunkSize() {
        const int end = buffer.indexOf(CRLF);
        if (end < 0) return false;
        bool ok = false;
        // The size is hexadecimal and may be followed by extensions after ';', which are ignored:
        // "1a;x=y" gives 26. A size of 0 ends the data.
        remaining = buffer.left(end).split(';').value(0).trimmed().toLongLong(&ok, 16);
        buffer.remove(0, end + CRLF.size());
        state = remaining > 0 ? State::ChunkData : State::ChunkTrailer;
        return true;
    }

    bool takeChunkData() {
        // Unlike takeBody, waits for the whole chunk and its closing CRLF, so both can be removed
        // in one step.
        if (buffer.size() < remaining + CRLF.size()) return false;
        appendBody(buffer.left(int(remaining)));
        buffer.remove(0, int(remaining) + CRLF.size());
        state = State::ChunkSize;
        return true;
    }

    bool parseChunkTrailer() {
        const int end = buffer.indexOf(CRLF);
        if (end < 0) return false;
        buffer.remove(0, end + CRLF.size());
        if (end > 0) return true;  // a trailer header; the empty line ends the body
        state = State::Waiting;
        finishRequest();
        return true;
    }

    void appendBody(const QByteArray& bytes) {
        // Counted apart from the body, so the size is still known in a recorded request whose body
        // was cleared.
        request.bodySize += bytes.size();
        request.body.append(bytes);
    }

    // The request is recorded and announced before the handler runs, so a handler that looks at
    // the server's requests finds its own among them. The handler gets the full body even when
    // bodies are not recorded.
    void finishRequest() {
        HttpRequest recorded = request;
        if (!server->recordBodies) recorded.body.clear();
        server->received.append(recorded);
        emit server->requestReceived(recorded);
        const HttpReply reply = server->answer(request);
        request = HttpRequest();
        if (reply.stall) return;  // stays in Waiting: nothing more is read or answered
        // Emitted when the reply is chosen, before its delay and before any byte is written.
        emit server->answered(recorded, reply.status);
        // With this object as the timer's context, a connection deleted during the delay is never
        // written to.
        if (reply.delayMs > 0) {
            QTimer::singleShot(reply.delayMs, this, [this, reply] { write(reply); });
        } else {
            write(reply);
        }
    }

    void write(const HttpReply& reply) {
        QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' +
                          reasonPhrase(reply.status) + CRLF;
        for (const auto& header : reply.headers) head += header.first + ": " + header.second + CRLF;
        // Without a length or chunks, only the closing connection can mark the end of the body;
        // hence the missing Content-Length and the "Connection: close" below.
        const bool endless = reply.padding < 0;
        if (reply.chunked) {
            head += "Transfer-Encoding: chunked" + CRLF;
        } else if (!KaltorTest::hasHeader(reply.headers, "Content-Length") && !endless &&
                   !reply.untilClose) {
            // The padding counts as body: 2 bytes and 100 blanks give 102. A Content-Length set by
            // the script stands as it is, even if it does not match.
            head +=
                "Content-Length: " + QByteArray::number(reply.body.size() + reply.padding) + CRLF;
        }
        if (reply.closeAfter || reply.untilClose || (endless && !reply.chunked))
            head += "Connection: close" + CRLF;
        head += CRLF;
        if (reply.padding != 0) {
            writePadded(head, reply);
            return;
        }
        // A small reply goes out in one piece, as web servers send it: written apart, its body
        // would wait under Nagle's algorithm for the client's delayed acknowledgement of the
        // head (tens of milliseconds per reply), a wait no real server adds.
        if (!reply.dropMidBody && !reply.chunked && reply.pieceBytes <= 0 &&
            reply.body.size() <= ONE_PIECE_REPLY_BYTES) {
            socket->write(head + reply.body);
            finishReply(reply);
            return;
        }
        socket->write(head);

        if (reply.dropMidBody) {
            socket->write(reply.body.left(reply.body.size() / 2));
            // Needed before drop(), whose abort() would throw away the half still in the write
            // buffer.
            socket->flush();
            drop();
            return;
        }
        if (reply.pieceBytes > 0) {
            // Turns off Nagle's algorithm, which could otherwise hold back small pieces and merge
            // them.
            socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            writePieces(reply, 0);
            return;
        }
        if (reply.chunked) {
            writeChunked(reply.body);
        } else {
            socket->write(reply.body);
        }
        finishReply(reply);
    }

    void finishReply(const HttpReply& reply) {
        if (reply.closeAfter || reply.untilClose) {
            // Still sends what is waiting, then closes. The state stays Waiting, so further
            // requests on this connection are not read.
            socket->disconnectFromHost();
            return;
        }
        // Bytes already in the buffer cause no new readyRead, so parsing has to be started again
        // from here; through the timer it runs after the current calls have returned.
        state = State::Head;
        // Requests that arrived while this one was being answered.
        QTimer::singleShot(0, this, [this] { parse(); });
    }

    // The head and the body now, the blanks as the socket drains (feedPadding).
    void writePadded(const QByteArray& head, const HttpReply& reply) {
        // The whole state is set before the first write, because the socket's bytesWritten signal
        // leads to feedPadding, which relies on it.
        padded = reply;
        paddingLeft = reply.padding;
        paddingSent = 0;
        paddingDone = false;
        gapWaiting = false;
        gapDone = reply.reportGapAt < 0;
        socket->write(head);
        // An empty piece must not be written: in a chunked reply its size line would be "0", the
        // mark of the end.
        if (!reply.body.isEmpty()) writePiece(reply.body);
        feedPadding();
    }

    void writePiece(const QByteArray& piece) {
        if (padded->chunked) {
            socket->write(QByteArray::number(piece.size(), 16) + CRLF + piece + CRLF);
        } else {
            socket->write(piece);
        }
    }

    // Runs again each time the socket reports written bytes, and does nothing while no padded
    // reply is under way or the report gap lasts.
    void feedPadding() {
        if (!padded || gapWaiting) return;
        while (paddingLeft != 0 && socket->bytesToWrite() < PADDING_AHEAD_BYTES) {
            qint64 size =
                paddingLeft < 0 ? PADDING_PIECE_BYTES : qMin(paddingLeft, PADDING_PIECE_BYTES);
            // Cuts the piece so that it ends exactly at the gap: with reportGapAt at 100000, the
            // pieces are 65536 and 34464, and the next size of 0 starts the wait.
            if (!gapDone) size = qMin(size, padded->reportGapAt - paddingSent);
            if (size <= 0) {
                waitForReportGap();
                return;
            }
            writePaddingPiece(size);
        }
        // Endless padding never gets past this line, since its count stays negative.
        if (paddingLeft != 0) return;
        // The closing chunk goes out once, though this point may be reached several times while
        // the socket drains.
        if (!paddingDone) {
            paddingDone = true;
            if (padded->chunked) socket->write("0" + CRLF + CRLF);
        }
        if (socket->bytesToWrite() > 0) return;  // the system has not taken all of it yet
        ++server->paddedRepliesComplete;
        // A copy, since reset() destroys the reply that finishReply still needs.
        const HttpReply reply = *padded;
        padded.reset();
        finishReply(reply);
    }

    void writePaddingPiece(qint64 size) {
        writePiece(padded->paddingBytes ? padded->paddingBytes(paddingSent, int(size))
                                        : QByteArray(int(size), ' '));
        // Counts what was handed to the socket, which may be more than the client has received.
        server->paddingBytesWritten += size;
        paddingSent += size;
        if (paddingLeft > 0) paddingLeft -= size;
    }

    // Once the system has taken every blank so far: the wait, the lone blank, and the rest.
    void waitForReportGap() {
        if (socket->bytesToWrite() > 0) return;  // called again as the socket drains
        // Set before the timers start, so that bytesWritten signals cannot slip more blanks in
        // during the wait.
        gapWaiting = true;
        QTimer::singleShot(REPORT_GAP_MS, this, [this] {
            if (!padded) return;
            writePaddingPiece(1);
            socket->flush();
            QTimer::singleShot(LONE_BLANK_MS, this, [this] {
                gapWaiting = false;
                gapDone = true;
                feedPadding();
            });
        });
    }

    // One piece of the body, then the next after the reply's gap; the answer ends with the last.
    void writePieces(const HttpReply& reply, int offset) {
        // The last piece may be shorter: 10 bytes in pieces of 4 go out as 4, 4 and 2.
        const QByteArray piece = reply.body.mid(offset, reply.pieceBytes);
        if (!piece.isEmpty())
            socket->write(reply.chunked ? QByteArray::number(piece.size(), 16) + CRLF + piece + CRLF
                                        : piece);
        socket->flush();
        const int next = offset + reply.pieceBytes;
        if (next < reply.body.size()) {
            QTimer::singleShot(reply.pieceGapMs, this,
                               [this, reply, next] { writePieces(reply, next); });
            return;
        }
        if (reply.chunked) socket->write("0" + CRLF + CRLF);
        finishReply(reply);
    }

    void writeChunked(const QByteArray& body) {
        constexpr int CHUNK = 1000;
        // A body of 2500 bytes becomes chunks of 1000, 1000 and 500, with the sizes written as
        // "3e8", "3e8" and "1f4"; an empty body is just the closing chunk.
        for (int offset = 0; offset < body.size(); offset += CHUNK) {
            const QByteArray piece = body.mid(offset, CHUNK);
            socket->write(QByteArray::number(piece.size(), 16) + CRLF + piece + CRLF);
        }
        socket->write("0" + CRLF + CRLF);
    }

    QTcpSocket* socket;
    ScriptedHttpServer* server;
    // Received but not parsed yet; may hold the start of later requests.
    QByteArray buffer;
    HttpRequest request;
    State state = State::Head;
    // Bytes still to come of a plain body, or the size of the current chunk.
    qint64 remaining = 0;
    std::optional<HttpReply> padded;  // being written
    // Negative for padding without end.
    qint64 paddingLeft = 0;
    // Also the offset passed to the padding generator.
    qint64 paddingSent = 0;
    bool paddingDone = false;
    bool gapWaiting = false;  // between the last blank before the report gap and the rest
    bool gapDone = true;
};

ScriptedHttpServer::ScriptedHttpServer(QObject* parent) : QObject(parent) {
    connect(&server, &QTcpServer::newConnection, this, &ScriptedHttpServer::acceptConnections);
}

ScriptedHttpServer::~ScriptedHttpServer() = default;

// Reachable from this machine only. Port 0 lets the system choose a free one, which port() then
// tells.
bool ScriptedHttpServer::listen(quint16 port) {
    return listen(QHostAddress(QHostAddress::LocalHost), port);
}

bool ScriptedHttpServer::listen(const QHostAddress& address, quint16 port) {
    return server.listen(address, port);
}

quint16 ScriptedHttpServer::port() const {
    return server.serverPort();
}

// Meaningful once listen() has succeeded; before that the port is 0.
QString ScriptedHttpServer::origin() const {
    const QHostAddress address =
        server.isListening() ? server.serverAddress() : QHostAddress(QHostAddress::LocalHost);
    return QStringLiteral("http://%1:%2").arg(address.toString()).arg(port());
}

// Listens for a moment to get a free port from the system. The socket closes on return, so nothing
// accepts there and a connection is refused.
QString ScriptedHttpServer::refusingOrigin() {
    QTcpServer closed;
    closed.listen(QHostAddress(QHostAddress::LocalHost));
    return QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
}

// Each queued reply serves one request, in order, and only requests that no route matches use them
// up.
void ScriptedHttpServer::enqueue(const HttpReply& reply) {
    queue.append(reply);
}

void ScriptedHttpServer::route(const QByteArray& method, const QString& path, Handler handler) {
    routes.append({method, path, false, std::move(handler)});
}

// The prefix is compared as plain text, not by path segments: "/a/b" also matches "/a/bc".
void ScriptedHttpServer::routePrefix(const QByteArray& method, const QString& pathPrefix,
                                     Handler handler) {
    routes.append({method, pathPrefix, true, std::move(handler)});
}

void ScriptedHttpServer::setFallback(Handler handler) {
    fallback = std::move(handler);
}

QList<HttpRequest> ScriptedHttpServer::requests() const {
    return received;
}

int ScriptedHttpServer::requestCount() const {
    return received.size();
}

QList<HttpRequest> ScriptedHttpServer::requestsTo(const QByteArray& method,
                                                  const QString& path) const {
    QList<HttpRequest> matching;
    for (const HttpRequest& request : received) {
        if (request.method == method && request.path == path) matching.append(request);
    }
    return matching;
}

// Forgets the recorded requests only; routes, queued replies and the padding counters stay.
void ScriptedHttpServer::clearRequests() {
    received.clear();
}

// Applies to requests completed from now on; bodies already recorded are kept.
void ScriptedHttpServer::setRecordBodies(bool record) {
    recordBodies = record;
}

void ScriptedHttpServer::dropConnections() {
    for (Connection* connection : findChildren<Connection*>(QString(), Qt::FindDirectChildrenOnly))
        connection->drop();
}

// Takes every connection that is waiting, each with a Connection that deletes itself when its
// client leaves.
void ScriptedHttpServer::acceptConnections() {
    while (QTcpSocket* socket = server.nextPendingConnection()) new Connection(socket, this);
}

HttpReply ScriptedHttpServer::answer(const HttpRequest& request) {
    // Exact routes first, then the longest matching prefix.
    for (const Route& route : routes) {
        if (!route.prefix && route.method == request.method && route.path == request.path)
            return route.handler(request);
    }
    const Route* best = nullptr;
    for (const Route& route : routes) {
        // Only a longer path replaces the best so far, so of two equal prefixes the one registered
        // first wins.
        if (route.prefix && route.method == request.method && request.path.startsWith(route.path) &&
            (!best || route.path.size() > best->path.size()))
            best = &route;
    }
    if (best) return best->handler(request);
    if (!queue.isEmpty()) return queue.takeFirst();
    if (fallback) return fallback(request);
    // Names the method and target, so a test that forgot a route can see which request went
    // unanswered.
    return HttpReply::text(404, "no script for " + request.method + ' ' + request.target);
}

}  // namespace KaltorTest
