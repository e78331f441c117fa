#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <QObject>
#include <QTcpSocket>

#include "support/ScriptedHttpServer.h"

namespace KaltorTest {

// Makes the server acknowledge received TCP data at once instead of delaying the ACK. A client
// that leaves Nagle's algorithm on (Qt 5's HTTP client does, curl does not) can otherwise wait
// for a delayed ACK at the end of every request body. For benchmarks that want to show how much
// of a gap that accounts for; Linux only.
inline void acknowledgeAtOnce(ScriptedHttpServer& server) {
    // A connection's socket appears with its first request and is kept for the next ones.
    QObject::connect(&server, &ScriptedHttpServer::requestReceived, &server, [&server] {
        for (QTcpSocket* socket : server.findChildren<QTcpSocket*>()) {
            if (socket->property("kaltorQuickAck").toBool()) continue;
            socket->setProperty("kaltorQuickAck", true);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                const int on = 1;
                setsockopt(int(socket->socketDescriptor()), IPPROTO_TCP, TCP_QUICKACK, &on,
                           sizeof on);
            });
        }
    });
}

}  // namespace KaltorTest
