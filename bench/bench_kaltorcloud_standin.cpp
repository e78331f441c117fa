// A KaltorCloud stand-in in a process of its own, for the transfer benchmarks: it takes chunked
// uploads (counting their bytes, keeping none) and serves one generated file for download.
//
//   bench_kaltorcloud_standin [--address A] [--port N] [--media-size BYTES] [--quick-ack]
//
// Requests carry "Authorization: Bearer bench-sso" (the SSO sign-in needs no request).
// --quick-ack: TCP_NODELAY and immediate ACKs, as production web servers (support/QuickAck.h).
// Prints "origin=<origin> media_id=<id>" once it listens, then serves until it is killed.

#include <cstdio>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>

#include "support/KaltorCloudStandIn.h"
#include "support/QuickAck.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOptions({{"address", "Loopback address to listen on.", "address", "127.0.0.1"},
                       {"port", "Port to listen on (0: any free one).", "port", "0"},
                       {"media-size", "Size of the file served for download.", "bytes",
                        QString::number(64 * 1024 * 1024)},
                       {"quick-ack", "Acknowledge received data at once."}});
    parser.process(app);

    KaltorTest::KaltorCloudStandIn cloud(QStringLiteral("bench"), QStringLiteral("secret"));
    cloud.setSsoToken(QStringLiteral("bench-sso"));
    cloud.setKeepData(false);
    cloud.server().setRecordBodies(false);
    if (parser.isSet("quick-ack")) KaltorTest::acknowledgeAtOnce(cloud.server());

    KaltorTest::KaltorCloudStandIn::StoredFile media;
    media.id = QStringLiteral("bench-media");
    media.name = QStringLiteral("bench.bin");
    media.data = QByteArray(int(parser.value("media-size").toLongLong()), 'k');
    cloud.addFile(media);

    if (!cloud.server().listen(QHostAddress(parser.value("address")),
                               quint16(parser.value("port").toUInt()))) {
        std::fprintf(stderr, "cannot listen\n");
        return 1;
    }
    std::printf("origin=%s media_id=%s\n", qPrintable(cloud.origin()), qPrintable(media.id));
    std::fflush(stdout);
    return app.exec();
}
