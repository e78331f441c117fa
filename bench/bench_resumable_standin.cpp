// A stand-in for Google's resumable upload endpoints in a process of its own, for the upload
// benchmarks. It prints "origin=<origin>" and "listening <port>" once it accepts connections
// and, for every upload that completes, "session <index> bytes <size> chunks <count> seconds
// <elapsed>", the time counted from the opening request to the completing answer, then, once
// hashed (UploadDigests.h: on a thread of its own, a little later), "digest session <index>
// sha256 <hex>" of the bytes it kept (it keeps none). Every request it refuses (any answer of
// 400 or more) prints "violation <what>" at once, so a benchmark never measures a broken one.
//
// Usage: bench_resumable_standin [--address A] [port] [open path ...]
//   (default: a free port, "/upload/youtube/v3/videos" and "/upload/drive/v3/files")
//   KALTOR_BENCH_QUICK_ACK=1: TCP_NODELAY and immediate ACKs, as production web servers
//   (see support/QuickAck.h).

#include <cstdio>
#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QHostAddress>
#include <QStringList>

#include "StandInReports.h"
#include "UploadDigests.h"
#include "support/QuickAck.h"
#include "support/ResumableUploadStandIn.h"
#include "support/ScriptedHttpServer.h"

using KaltorTest::ResumableUploadStandIn;
using KaltorTest::ScriptedHttpServer;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QHostAddress address(QHostAddress::LocalHost);
    if (args.value(0) == QLatin1String("--address") && args.size() > 1) {
        address = QHostAddress(args.at(1));
        args = args.mid(2);
    }
    const quint16 port = args.isEmpty() ? 0 : quint16(args.takeFirst().toUInt());
    if (args.isEmpty())
        args = QStringList{QStringLiteral("/upload/youtube/v3/videos"),
                           QStringLiteral("/upload/drive/v3/files")};

    ScriptedHttpServer server;
    server.setRecordBodies(false);
    if (qEnvironmentVariableIsSet("KALTOR_BENCH_QUICK_ACK")) KaltorTest::acknowledgeAtOnce(server);
    if (!server.listen(address, port)) {
        std::fprintf(stderr, "cannot listen on port %u\n", unsigned(port));
        return 1;
    }
    // Any token is accepted: the benchmark measures the transfer, not the sign-in.
    server.route("POST", QStringLiteral("/o/oauth2/token"), [](const KaltorTest::HttpRequest&) {
        return KaltorTest::HttpReply::json(
            200, R"({"access_token": "bench", "expires_in": 3600, "token_type": "Bearer"})");
    });
    // The Drive client asks for a file's record before it starts measuring (to bring its network
    // up): answered like Drive does, so that only the upload's own requests can be refused.
    server.routePrefix(
        "GET", QStringLiteral("/drive/v3/files/"), [](const KaltorTest::HttpRequest&) {
            return KaltorTest::HttpReply::json(
                200, R"({"id": "bench-media", "name": "bench.bin", "trashed": false})");
        });
    UploadDigests digests;
    std::vector<std::unique_ptr<ResumableUploadStandIn>> standIns;
    for (const QString& path : args) {
        auto* standIn = new ResumableUploadStandIn(&server, path);
        standIns.emplace_back(standIn);
        QObject::connect(standIn, &ResumableUploadStandIn::bytesKept,
                         [&digests](const QString& id, qint64 offset, const QByteArray& bytes) {
                             digests.add(id, offset, bytes);
                         });
        QObject::connect(
            standIn, &ResumableUploadStandIn::sessionCompleted, [standIn, &digests](int index) {
                const auto& session = standIn->sessions().at(index);
                std::printf("session %d bytes %lld chunks %d seconds %.6f\n", index,
                            static_cast<long long>(session.total), int(session.chunks.size()),
                            session.elapsedNs / 1e9);
                std::fflush(stdout);
                digests.finish(session.id, "digest session " + QByteArray::number(index));
            });
    }
    // The checks' own words where a stand-in refused a request, else the status.
    int problemsShown = 0;
    QObject::connect(&server, &ScriptedHttpServer::answered,
                     [&](const KaltorTest::HttpRequest& request, int status) {
                         if (status < 400) return;
                         QStringList problems;
                         for (const auto& standIn : standIns) problems += standIn->violations();
                         for (int i = problemsShown; i < problems.size(); ++i)
                             std::printf("violation %s\n", qPrintable(problems.at(i)));
                         std::fflush(stdout);
                         if (problems.size() == problemsShown) printRefusal(request, status);
                         problemsShown = int(problems.size());
                     });
    std::printf("origin=%s\n", qPrintable(server.origin()));
    std::printf("listening %u\n", unsigned(server.port()));
    std::fflush(stdout);
    return app.exec();
}
