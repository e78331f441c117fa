// A KaltorCloud stand-in in a process of its own, for the transfer benchmarks: it takes chunked
// uploads (hashing their bytes, keeping none) and serves one file for download.
//
//   bench_kaltorcloud_standin [--address A] [--port N] [--media-file PATH | --media-size BYTES]
//                             [--quick-ack]
//
// Requests carry "Authorization: Bearer bench-sso" (the SSO sign-in needs no request).
// --media-file: the file served for download (--media-size: that many bytes of 'k' instead).
// --quick-ack: TCP_NODELAY and immediate ACKs, as production web servers (support/QuickAck.h).
// Prints "origin=<origin> media_id=<id>" once it listens, then serves until it is killed, and
// prints "digest upload <id> sha256 <hex>" for every upload that completes, once hashed
// (UploadDigests.h: on a thread of its own, a little after the last answer), and "violation
// <what>" for every request it refuses (any answer of 400 or more), so that a benchmark checks
// what arrived and never counts a broken transfer.

#include <cstdio>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <QSet>

#include "StandInReports.h"
#include "UploadDigests.h"
#include "support/KaltorCloudStandIn.h"
#include "support/QuickAck.h"

using KaltorTest::HttpRequest;
using KaltorTest::KaltorCloudStandIn;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOptions({{"address", "Loopback address to listen on.", "address", "127.0.0.1"},
                       {"port", "Port to listen on (0: any free one).", "port", "0"},
                       {"media-file", "File served for download.", "path"},
                       {"media-size", "Size of the file served for download.", "bytes",
                        QString::number(64 * 1024 * 1024)},
                       {"quick-ack", "Acknowledge received data at once."}});
    parser.process(app);

    KaltorCloudStandIn cloud(QStringLiteral("bench"), QStringLiteral("secret"));
    cloud.setSsoToken(QStringLiteral("bench-sso"));
    cloud.setKeepData(false);
    cloud.server().setRecordBodies(false);
    if (parser.isSet("quick-ack")) KaltorTest::acknowledgeAtOnce(cloud.server());

    KaltorCloudStandIn::StoredFile media;
    media.id = QStringLiteral("bench-media");
    media.name = QStringLiteral("bench.bin");
    if (parser.isSet("media-file")) {
        const std::optional<QByteArray> content = readMediaFile(parser.value("media-file"));
        if (!content) return 1;
        media.data = *content;
    } else {
        media.data = QByteArray(int(parser.value("media-size").toLongLong()), 'k');
    }
    cloud.addFile(media);

    UploadDigests digests;
    cloud.setKeptBytesObserver(
        [&digests](const QString& id, qint64 offset, const QByteArray& bytes) {
            digests.add(id, offset, bytes);
        });
    QSet<QString> finished;
    QObject::connect(&cloud.server(), &KaltorTest::ScriptedHttpServer::answered,
                     [&](const HttpRequest& request, int status) {
                         if (status >= 400) {
                             printRefusal(request, status);
                             return;
                         }
                         if (request.method != "PUT") return;
                         const QString id = request.path.section(QLatin1Char('/'), -1);
                         const KaltorCloudStandIn::StoredFile file = cloud.file(id);
                         if (file.held < file.size || finished.contains(id)) return;
                         finished.insert(id);
                         digests.finish(id, "digest upload " + id.toUtf8());
                     });

    if (!cloud.server().listen(QHostAddress(parser.value("address")),
                               quint16(parser.value("port").toUInt()))) {
        std::fprintf(stderr, "cannot listen\n");
        return 1;
    }
    std::printf("origin=%s media_id=%s\n", qPrintable(cloud.origin()), qPrintable(media.id));
    std::fflush(stdout);
    return app.exec();
}
