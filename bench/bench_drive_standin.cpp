// A loopback Google Drive for the download benchmark, in a process of its own: the media
// download of one file (uploads go to bench_resumable_standin).
//
//   bench_drive_standin [--address A] [--port N] [--media-file PATH | --media-size BYTES]
//                       [--quick-ack]
//
// --media-file: the file served (--media-size: that many bytes made by DriveStandIn instead).
// --quick-ack: TCP_NODELAY and immediate ACKs, as production web servers (support/QuickAck.h).
// Prints "origin=<origin> media_id=<id>" once it listens, then serves until it is killed, and
// prints "violation <what>" for every request it refuses (any answer of 400 or more: a wrong
// token, a malformed or unsatisfiable range), so that a benchmark never counts a broken one.

#include <cstdio>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>

#include "StandInReports.h"
#include "support/DriveStandIn.h"
#include "support/QuickAck.h"
#include "support/ScriptedHttpServer.h"

using KaltorTest::HttpRequest;
using KaltorTest::ScriptedHttpServer;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOptions({{"address", "Loopback address to listen on.", "address", "127.0.0.1"},
                       {"port", "Port to listen on (0: any free one).", "port", "0"},
                       {"media-file", "File served for download.", "path"},
                       {"media-size", "Size of the file served for download.", "bytes",
                        QString::number(256 * 1024 * 1024)},
                       {"quick-ack", "Acknowledge received data at once."}});
    parser.process(app);

    ScriptedHttpServer server;
    server.setRecordBodies(false);
    KaltorTest::DriveStandIn drive(&server);
    if (parser.isSet("quick-ack")) KaltorTest::acknowledgeAtOnce(server);

    KaltorTest::DriveFile media;
    media.id = QStringLiteral("bench-media");
    media.name = QStringLiteral("bench.bin");
    if (parser.isSet("media-file")) {
        const std::optional<QByteArray> content = readMediaFile(parser.value("media-file"));
        if (!content) return 1;
        media.content = *content;
    } else {
        media.generatedSize = parser.value("media-size").toLongLong();
    }
    drive.addFile(media);

    QObject::connect(&server, &ScriptedHttpServer::answered,
                     [](const HttpRequest& request, int status) {
                         if (status >= 400) printRefusal(request, status);
                     });

    if (!server.listen(QHostAddress(parser.value("address")),
                       quint16(parser.value("port").toUInt()))) {
        std::fprintf(stderr, "cannot listen\n");
        return 1;
    }
    std::printf("origin=%s media_id=%s\n", qPrintable(server.origin()), qPrintable(media.id));
    std::fflush(stdout);
    return app.exec();
}
