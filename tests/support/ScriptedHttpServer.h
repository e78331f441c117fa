#pragma once

#include <functional>

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTcpServer>
#include <QUrlQuery>
#include <QVector>

namespace KaltorTest {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// One request the server received.
struct HttpRequest {
    QByteArray method;
    QString path;        // decoded path
    QUrlQuery query;     // decoded query
    QByteArray target;   // the request target as sent
    HeaderList headers;  // as sent
    QByteArray body;
    qint64 bodySize = 0;  // kept even when bodies are not recorded

    // Case-insensitive lookup; empty when absent.
    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
    // The body read as an application/x-www-form-urlencoded form ("+" is a blank).
    QUrlQuery form() const;
};

// One scripted answer.
struct HttpReply {
    int status = 200;
    HeaderList headers;  // written in the letter case given
    QByteArray body;     // Content-Length is added unless a header gives one or chunked is set
    int delayMs = 0;     // answer after a delay
    bool stall = false;  // never answer
    bool dropMidBody = false;  // send the headers and half the body, then close the connection
    bool chunked = false;      // Transfer-Encoding: chunked
    bool closeAfter = false;   // close the connection after the answer
    // Neither Content-Length nor chunked: the body ends when the connection closes after it, as
    // an HTTP/1.0 server or proxy sends it, so a cut looks like its end.
    bool untilClose = false;
    // Blanks after the body (a negative count never ends), written only as fast as the client
    // takes them, so that a reply of any size costs the server no memory. A JSON, HTML or
    // picture body stays what it was. Content-Length counts them unless chunked is set; an
    // endless reply without chunked has no length and never ends.
    qint64 padding = 0;
    // With padding: after this many blanks the server waits until the system has taken them
    // and a while more, then sends one blank alone and, a moment later, the rest and the end.
    // A client that reports its progress at most every so often (Qt: every 100 ms) makes a
    // report on the lone blank, and the rest and the end arrive before its next one.
    qint64 reportGapAt = -1;
    // Makes the padding's bytes instead of blanks, piece by piece as the client takes them: the
    // offset of a piece within the padding and its size give its bytes. A body of any size and
    // pattern then costs the server no memory.
    std::function<QByteArray(qint64 offset, int size)> paddingBytes;
    // > 0: the body goes out in pieces of this many bytes, one every pieceGapMs, each sent at
    // once (TCP_NODELAY), the way a slow link delivers it: the client sees many small arrivals.
    int pieceBytes = 0;
    int pieceGapMs = 1;

    HttpReply& withHeader(const QByteArray& name, const QByteArray& value);
    HttpReply& withDelay(int ms);
    HttpReply& withPadding(qint64 blanks);
    HttpReply& withGeneratedPadding(qint64 bytes,
                                    std::function<QByteArray(qint64 offset, int size)> generator);
    HttpReply& inPieces(int bytes, int gapMs = 1);

    static HttpReply json(int status, const QByteArray& body);
    static HttpReply text(int status, const QByteArray& body,
                          const QByteArray& contentType = "text/plain");
    static HttpReply empty(int status);
    static HttpReply stalled();
    static HttpReply dropped(int status, const QByteArray& body);
};

using Handler = std::function<HttpReply(const HttpRequest&)>;

class Connection;

// An HTTP/1.1 server on 127.0.0.1 (or another loopback address) that answers from a script:
// routes by method and path, then a queue of replies in order, then a fallback (404 by
// default). It records every request.
class ScriptedHttpServer : public QObject {
    Q_OBJECT

public:
    explicit ScriptedHttpServer(QObject* parent = nullptr);
    ~ScriptedHttpServer() override;

    bool listen(quint16 port = 0);
    // Listens on another address, such as 127.0.0.2: cookies are kept per host and ignore the
    // port, so stand-ins of services on different hosts listen on different addresses.
    bool listen(const QHostAddress& address, quint16 port = 0);
    quint16 port() const;
    QString origin() const;  // "http://127.0.0.1:<port>", or the address listened on
    // A loopback origin that nothing listens on: a connection to it is refused.
    static QString refusingOrigin();

    void enqueue(const HttpReply& reply);
    void route(const QByteArray& method, const QString& path, Handler handler);
    void routePrefix(const QByteArray& method, const QString& pathPrefix, Handler handler);
    void setFallback(Handler handler);

    QList<HttpRequest> requests() const;
    int requestCount() const;
    // Requests of one method and path, in order.
    QList<HttpRequest> requestsTo(const QByteArray& method, const QString& path) const;
    void clearRequests();
    void setRecordBodies(bool record);

    // Closes every open connection at once.
    void dropConnections();

    // Padded replies whose every byte the system took from the server (a client that stops
    // reading in time never gets a whole one), and the blanks written of all of them so far.
    int completePaddedReplies() const { return paddedRepliesComplete; }
    qint64 paddingWritten() const { return paddingBytesWritten; }

signals:
    void requestReceived(const KaltorTest::HttpRequest& request);
    // The status a request is answered with, once the answer is chosen (before it is written).
    void answered(const KaltorTest::HttpRequest& request, int status);

private:
    struct Route {
        QByteArray method;
        QString path;
        bool prefix;
        Handler handler;
    };

    void acceptConnections();
    HttpReply answer(const HttpRequest& request);
    friend class Connection;

    QTcpServer server;
    QVector<Route> routes;
    QList<HttpReply> queue;
    Handler fallback;
    QList<HttpRequest> received;
    bool recordBodies = true;
    int paddedRepliesComplete = 0;
    qint64 paddingBytesWritten = 0;
};

}  // namespace KaltorTest
