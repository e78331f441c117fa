// A loopback Google Drive for the download benchmark, in a process of its own: the media
// download of one generated file (uploads go to bench_resumable_standin).
//
//   bench_drive_standin [--address A] [--port N] [--media-size BYTES] [--quick-ack]
//
// --quick-ack: TCP_NODELAY and immediate ACKs, as production web servers (support/QuickAck.h).
// Prints "origin=<origin> media_id=<id>" once it listens, then serves until it is killed.

#include <cstdio>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>

#include "support/DriveStandIn.h"
#include "support/QuickAck.h"
#include "support/ScriptedHttpServer.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOptions({{"address", "Loopback address to listen on.", "address", "127.0.0.1"},
                       {"port", "Port to listen on (0: any free one).", "port", "0"},
                       {"media-size", "Size of the file served for download.", "bytes",
                        QString::number(256 * 1024 * 1024)},
                       {"quick-ack", "Acknowledge received data at once."}});
    parser.process(app);

    KaltorTest::ScriptedHttpServer server;
    server.setRecordBodies(false);
    KaltorTest::DriveStandIn drive(&server);
    if (parser.isSet("quick-ack")) KaltorTest::acknowledgeAtOnce(server);

    KaltorTest::DriveFile media;
    media.id = QStringLiteral("bench-media");
    media.name = QStringLiteral("bench.bin");
    media.generatedSize = parser.value("media-size").toLongLong();
    drive.addFile(media);

    if (!server.listen(QHostAddress(parser.value("address")),
                       quint16(parser.value("port").toUInt()))) {
        std::fprintf(stderr, "cannot listen\n");
        return 1;
    }
    std::printf("origin=%s media_id=%s\n", qPrintable(server.origin()), qPrintable(media.id));
    std::fflush(stdout);
    return app.exec();
}
