/*
 * Drains one upload at a fixed rate: accept() takes a connection and starts the timer, and each
 * tick reads at most bytesPerTick until head and body are complete, then replies and closes. The
 * head, counters and flags are not reset, so one object serves one request.
 */
#include "support/SlowReadingServer.h"

#include <QHostAddress>

namespace KaltorTest {

namespace {
const QByteArray HEAD_END = "\r\n\r\n";
const qint64 SOCKET_BUFFER_BYTES = 64 * 1024;

// Without a Content-Length header the result is 0, and the request is answered as soon as its head
// is complete. trimmed() also drops the "\r" left by splitting at "\n".
qint64 contentLengthOf(const QByteArray& head) {
    for (const QByteArray& line : head.split('\n')) {
        const int colon = line.indexOf(':');
        if (colon < 0) continue;
        if (line.left(colon).trimmed().toLower() == "content-length") {
            return line.mid(colon + 1).trimmed().toLongLong();
        }
    }
    return 0;
}
}  // namespace

SlowReadingServer::SlowReadingServer(qint64 bytesPerTick, int tickMs) : bytesPerTick(bytesPerTick) {
    timer.setInterval(tickMs);
    connect(&timer, &QTimer::timeout, this, &SlowReadingServer::tick);
    connect(&server, &QTcpServer::newConnection, this, &SlowReadingServer::accept);
}

bool SlowReadingServer::listen() {
    return server.listen(QHostAddress::LocalHost, 0);
}

QString SlowReadingServer::origin() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort());
}

void SlowReadingServer::accept() {
    while (QTcpSocket* next = server.nextPendingConnection()) {
        // While one connection is open, further ones are dropped at once.
        if (socket) {
            next->abort();
            next->deleteLater();
            continue;
        }
        socket = next;
        socket->setParent(this);
        // Keep the kernel's and Qt's buffers small, so the client can only send as fast as
        // the ticks take the bytes.
        socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption,
                                int(qMax(SOCKET_BUFFER_BYTES, 4 * bytesPerTick)));
        socket->setReadBufferSize(bytesPerTick);
        connect(socket, &QTcpSocket::disconnected, this, [this] {
            // Closing after the reply ends up here as well; only a close before it counts as
            // abandoned.
            if (!replied) abandoned = true;
            timer.stop();
            socket->deleteLater();
            socket = nullptr;
        });
        timer.start();
    }
}

void SlowReadingServer::tick() {
    if (!socket || replied) return;
    qint64 budget = bytesPerTick;
    while (budget > 0 && socket->bytesAvailable() > 0) {
        const QByteArray piece = socket->read(qMin(budget, socket->bytesAvailable()));
        budget -= piece.size();
        if (!headDone) {
            head += piece;
            const int end = head.indexOf(HEAD_END);
            if (end < 0) continue;
            headDone = true;
            contentLength = contentLengthOf(head.left(end));
            // The piece that ends the head may already hold body bytes: with 120 bytes read and
            // the blank line found at 100, 120 - 100 - 4 = 16 belong to the body.
            bodyBytes += head.size() - end - HEAD_END.size();
        } else {
            bodyBytes += piece.size();
        }
    }
    if (headDone && bodyBytes >= contentLength) {
        replied = true;
        socket->write(
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\nok");
        socket->disconnectFromHost();
    }
}

}  // namespace KaltorTest
