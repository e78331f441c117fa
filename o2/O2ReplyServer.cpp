/*
 * Runs a small HTTP responder for the browser redirect that ends a sign-in. Once listen has bound
 * the sockets, each connection gathers its bytes in a property of its own socket until the blank
 * line; the head is then parsed, checked against the expected state and answered. A non-empty
 * expected state must be set before any reply can be accepted. Accepting one neither stops the
 * listeners nor clears the state: the first takes close, the second another setExpectedState.
 */
#include "o2/O2ReplyServer.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <glog/logging.h>

namespace {
const QString ITEM_STATE = QStringLiteral("state");
const QString ITEM_CODE = QStringLiteral("code");
const QString ITEM_ERROR = QStringLiteral("error");
const QByteArray HEAD_END = QByteArrayLiteral("\r\n\r\n");
const QByteArray STATUS_OK = QByteArrayLiteral("200 OK");
const QByteArray STATUS_BAD_REQUEST = QByteArrayLiteral("400 Bad Request");
const QByteArray STATUS_NOT_FOUND = QByteArrayLiteral("404 Not Found");
const QByteArray TYPE_HTML = QByteArrayLiteral("text/html; charset=\"utf-8\"");
const QByteArray TYPE_TEXT = QByteArrayLiteral("text/plain; charset=\"utf-8\"");
// Holds the bytes of one socket's unfinished head, so parallel connections do not mix. Once the
// request is dealt with it holds HEAD_END as a mark; an unfinished head never contains those
// bytes, so the two cannot be confused.
const char* const PROPERTY_BUFFER = "kaltorRequestHead";
const int MAX_LOGGED_PATH = 80;

// The query items of a request target ("/path?query"), each value decoded once.
QMap<QString, QString> queryItems(const QByteArray& target) {
    QMap<QString, QString> items;
    const int mark = target.indexOf('?');
    if (mark < 0) return items;
    const QUrlQuery query(QString::fromLatin1(target.mid(mark + 1)));
    for (const auto& item : query.queryItems(QUrl::FullyDecoded)) {
        // A repeated name keeps one value, the one inserted last: "/?code=a&code=b" gives code
        // "b".
        items.insert(item.first.trimmed(), item.second.trimmed());
    }
    return items;
}

// One of the three names is enough, even with an empty value, so "/?code=" goes on to the state
// check while "/favicon.ico" does not.
bool isSignInReply(const QMap<QString, QString>& items) {
    return items.contains(ITEM_STATE) || items.contains(ITEM_CODE) || items.contains(ITEM_ERROR);
}
}  // namespace

O2ReplyServer::O2ReplyServer(QObject* parent) : QObject(parent) {}

O2ReplyServer::~O2ReplyServer() = default;

bool O2ReplyServer::listen(quint16 port, bool alsoIpv6) {
    // Earlier listeners go first, which frees their port for binding again; if the new bind then
    // fails, nothing is listening.
    close();
    auto* ipv4 = new QTcpServer(this);
    if (!ipv4->listen(QHostAddress(QHostAddress::LocalHost), port)) {
        LOG(ERROR) << "The sign-in reply server cannot listen on 127.0.0.1 port " << port << ": "
                   << ipv4->errorString().toStdString();
        delete ipv4;
        return false;
    }
    servers.append(ipv4);
    if (alsoIpv6) {
        auto* ipv6 = new QTcpServer(this);
        // Takes the port actually bound, not the argument: with 0 the system picks one, say 50123,
        // and ::1 has to use that same number because a redirect address names a single port.
        if (ipv6->listen(QHostAddress(QHostAddress::LocalHostIPv6), ipv4->serverPort())) {
            servers.append(ipv6);
        } else {
            LOG(WARNING) << "The sign-in reply server cannot listen on ::1 port "
                         << ipv4->serverPort();
            delete ipv6;
        }
    }
    for (QTcpServer* server : servers) {
        connect(server, &QTcpServer::newConnection, this,
                [this, server] { onNewConnection(server); });
    }
    return true;
}

bool O2ReplyServer::isListening() const {
    return !servers.isEmpty();
}

// 0 while not listening. The first entry is the IPv4 server, and an IPv6 one shares its port.
quint16 O2ReplyServer::serverPort() const {
    return servers.isEmpty() ? 0 : servers.first()->serverPort();
}

void O2ReplyServer::close() {
    for (QTcpServer* server : servers) {
        server->close();
        server->deleteLater();
    }
    // An empty list is what isListening reports as stopped, so a socket that is still open gets a
    // 404 from here on.
    servers.clear();
}

void O2ReplyServer::setExpectedState(const QString& state) {
    expectedState = state;
}

void O2ReplyServer::setReplyContent(const QByteArray& content) {
    replyContent = content;
}

void O2ReplyServer::onNewConnection(QTcpServer* server) {
    // One newConnection signal may stand for several waiting connections, so the queue is emptied.
    while (QTcpSocket* socket = server->nextPendingConnection()) {
        // Owned by this object rather than by the server, so that closing the server after
        // the sign-in reply does not cut the page short.
        socket->setParent(this);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        // Counts from the connection, not from the last byte, so a client that trickles data is
        // cut off as well. An answered socket is left to finish sending, and with the socket as
        // context the timer does nothing once it is deleted.
        QTimer::singleShot(CONNECTION_TIMEOUT_MS, socket, [socket] {
            if (socket->property(PROPERTY_BUFFER).toByteArray() != HEAD_END) socket->abort();
        });
    }
}

void O2ReplyServer::onReadyRead(QTcpSocket* socket) {
    QByteArray head = socket->property(PROPERTY_BUFFER).toByteArray();
    if (head == HEAD_END) {  // already answered; ignore the rest
        socket->readAll();
        return;
    }
    head += socket->readAll();
    // Searches everything gathered so far, since the blank line may be split between reads, such
    // as "\r\n\r" and then "\n".
    const int end = head.indexOf(HEAD_END);
    if (end < 0) {
        if (head.size() > MAX_REQUEST_HEAD_BYTES) {
            LOG(WARNING) << "The sign-in reply server refused an oversized request";
            socket->setProperty(PROPERTY_BUFFER, HEAD_END);
            answer(socket, STATUS_BAD_REQUEST, TYPE_TEXT, QByteArrayLiteral("Bad request"));
            return;
        }
        socket->setProperty(PROPERTY_BUFFER, head);
        return;
    }
    // Marked before handling, so that later bytes such as a body are discarded and the time-out
    // leaves the answer alone.
    socket->setProperty(PROPERTY_BUFFER, HEAD_END);
    handleRequestHead(socket, head.left(end));
}

void O2ReplyServer::handleRequestHead(QTcpSocket* socket, const QByteArray& head) {
    // A head may be the request line alone ("GET /?code=.. HTTP/1.0" and the blank line).
    const int lineEnd = head.indexOf("\r\n");
    const QByteArray requestLine = lineEnd < 0 ? head : head.left(lineEnd);
    const QList<QByteArray> parts = requestLine.split(' ');
    // "GET /?code=a&state=b HTTP/1.0" splits into three parts and the middle one is the target. A
    // line without a space gives an empty target, which ends in the 404 below.
    const QByteArray target = parts.size() >= 2 ? parts.at(1) : QByteArray();
    const QMap<QString, QString> items = queryItems(target);

    if (!isListening() || expectedState.isEmpty() || !isSignInReply(items)) {
        // A favicon, a bare "/", or anything once no sign-in waits: not the sign-in reply.
        // The path alone: a query could hold anything.
        const QByteArray path = target.split('?').first().left(MAX_LOGGED_PATH);
        // Percent-encoded so that a control byte cannot break the log line: a bare line feed is
        // written as "%0A".
        LOG(INFO) << "The sign-in reply server answered " << path.toPercentEncoding("/").constData()
                  << " with 404";
        answer(socket, STATUS_NOT_FOUND, TYPE_TEXT, QByteArrayLiteral("Not found"));
        return;
    }
    if (items.value(ITEM_STATE) != expectedState) {
        // Any page in the browser and any local process can reach this port: only the reply
        // that carries the state sent ends the sign-in, so this one changes nothing.
        LOG(WARNING) << "The sign-in reply server refused a reply that does not carry the "
                        "state of this sign-in";
        answer(socket, STATUS_BAD_REQUEST, TYPE_TEXT,
               QByteArrayLiteral("The sign-in reply does not match this sign-in."));
        return;
    }
    // The page is queued before the signal, so a slot that calls close does not lose it. A reply
    // carrying "error" with the right state takes this path too, so the receiver has to tell it
    // from a code.
    answer(socket, STATUS_OK, TYPE_HTML, replyContent);
    emit verificationReceived(items);
}

void O2ReplyServer::answer(QTcpSocket* socket, const QByteArray& status, const QByteArray& type,
                           const QByteArray& body) {
    QByteArray response = QByteArrayLiteral("HTTP/1.0 ") + status + "\r\n";
    response += "Content-Type: " + type + "\r\n";
    response += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    response += "Connection: close\r\n\r\n";
    response += body;
    socket->write(response);
    // Closes only after the queued bytes are written; the disconnected signal then deletes the
    // socket.
    socket->disconnectFromHost();
}
