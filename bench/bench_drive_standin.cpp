// A loopback Google Drive for the transfer benchmark, in a process of its own: the resumable
// upload on "/upload/drive/v3/files" and the media download of one generated file.
//
//   bench_drive_standin [--port N] [--media-size BYTES] [--quick-ack]
//
// --quick-ack acknowledges received data at once instead of delaying the ACK. Qt 5's HTTP client
// leaves Nagle's algorithm on (curl turns it off), so the last segment of each request body can
// wait for a delayed ACK; this option shows how much of a gap that accounts for.
// Prints "origin=<origin> media_id=<id>" once it listens, then serves until it is killed.

#include <cstdio>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QPointer>
#include <QSet>
#include <QTcpSocket>

#include "support/DriveStandIn.h"
#include "support/ResumableUploadStandIn.h"
#include "support/ScriptedHttpServer.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOptions({{"port", "Port to listen on (0: any free one).", "port", "0"},
                       {"media-size", "Size of the file served for download.", "bytes",
                        QString::number(256 * 1024 * 1024)},
                       {"quick-ack", "Acknowledge received data at once."}});
    parser.process(app);

    KaltorTest::ScriptedHttpServer server;
    server.setRecordBodies(false);
    KaltorTest::DriveStandIn drive(&server);
    KaltorTest::ResumableUploadStandIn uploads(&server, QStringLiteral("/upload/drive/v3/files"));
    uploads.setAccessToken("test-token");

    KaltorTest::DriveFile media;
    media.id = QStringLiteral("bench-media");
    media.name = QStringLiteral("bench.bin");
    media.generatedSize = parser.value("media-size").toLongLong();
    drive.addFile(media);

    QSet<QTcpSocket*> acknowledging;
    if (parser.isSet("quick-ack")) {
        // Sockets appear with their first request; the connection is kept for the next ones.
        QObject::connect(&server, &KaltorTest::ScriptedHttpServer::requestReceived, &server, [&] {
            for (QTcpSocket* socket : server.findChildren<QTcpSocket*>()) {
                if (acknowledging.contains(socket)) continue;
                acknowledging.insert(socket);
                QObject::connect(socket, &QObject::destroyed, &server,
                                 [&acknowledging, socket] { acknowledging.remove(socket); });
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                    const int on = 1;
                    setsockopt(int(socket->socketDescriptor()), IPPROTO_TCP, TCP_QUICKACK, &on,
                               sizeof on);
                });
            }
        });
    }

    if (!server.listen(quint16(parser.value("port").toUInt()))) {
        std::fprintf(stderr, "cannot listen\n");
        return 1;
    }
    std::printf("origin=%s media_id=%s\n", qPrintable(server.origin()), qPrintable(media.id));
    std::fflush(stdout);
    return app.exec();
}
