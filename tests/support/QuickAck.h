#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <QObject>
#include <QTcpSocket>

#include "support/ScriptedHttpServer.h"

namespace KaltorTest {

// Makes the server's connections behave like a production web server's on the wire: answers go
// out without Nagle's delay (TCP_NODELAY, as nginx and most front ends set it) and received data
// is acknowledged at once instead of after the delayed-ACK timer. Without this, a client that
// leaves Nagle's algorithm on (Qt 5's HTTP client does, curl does not) waits for a delayed ACK at
// the end of many request bodies, and ranged replies wait on the server's own Nagle delay. For
// benchmarks that want to show how much of a gap that accounts for; Linux only.
inline void acknowledgeAtOnce(ScriptedHttpServer& server) {
    // A connection's socket appears with its first request and is kept for the next ones.
    QObject::connect(&server, &ScriptedHttpServer::requestReceived, &server, [&server] {
        for (QTcpSocket* socket : server.findChildren<QTcpSocket*>()) {
            if (socket->property("kaltorQuickAck").toBool()) continue;
            socket->setProperty("kaltorQuickAck", true);
            // Web servers answer without Nagle's delay too (nginx's tcp_nodelay is on by default).
            socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                const int on = 1;
                setsockopt(int(socket->socketDescriptor()), IPPROTO_TCP, TCP_QUICKACK, &on,
                           sizeof on);
            });
        }
    });
}

}  // namespace KaltorTest
