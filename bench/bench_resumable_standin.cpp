// A stand-in for Google's resumable upload endpoints in a process of its own, for the upload
// benchmarks. It prints "origin=<origin>" and "listening <port>" once it accepts connections
// and, for every upload that completes, "session <index> bytes <size> chunks <count> seconds
// <elapsed>", the time counted from the opening request to the completing answer.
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
    std::vector<std::unique_ptr<ResumableUploadStandIn>> standIns;
    for (const QString& path : args) {
        auto* standIn = new ResumableUploadStandIn(&server, path);
        standIns.emplace_back(standIn);
        QObject::connect(standIn, &ResumableUploadStandIn::sessionCompleted, [standIn](int index) {
            const auto& session = standIn->sessions().at(index);
            std::printf("session %d bytes %lld chunks %d seconds %.6f\n", index,
                        static_cast<long long>(session.total), int(session.chunks.size()),
                        session.elapsedNs / 1e9);
            std::fflush(stdout);
            // Problems found by the checks, so a benchmark never measures a broken upload.
            for (const QString& problem : standIn->violations())
                std::printf("violation %s\n", qPrintable(problem));
            std::fflush(stdout);
        });
    }
    std::printf("origin=%s\n", qPrintable(server.origin()));
    std::printf("listening %u\n", unsigned(server.port()));
    std::fflush(stdout);
    return app.exec();
}
