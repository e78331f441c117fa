// Uploads a local file to, or downloads a file from, a loopback Drive stand-in through
// GoogleDriveProtocol, and prints the throughput and the process's resident memory.
//
//   bench_drive_transfer --origin http://127.0.0.1:PORT --upload FILE
//   bench_drive_transfer --origin http://127.0.0.1:PORT --download FILE_ID --size N --target PATH
//   ... --download ... --bare    the same ranges through a bare QNetworkAccessManager, without
//                                the library: the floor that Qt itself sets
//
// Output, one line: "<mode> bytes=N seconds=S cpu_s=C mib_per_s=R idle_rss_kib=I peak_rss_kib=P
// result=X" (TransferMeter.h), where idle is the resident size just before the transfer, once a
// first small request has brought the network stack up.

#include <cstdio>
#include <functional>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <glog/logging.h>

#include "BenchStore.h"
#include "Kaltor/Social/Protocol/EncryptedProxyStore.h"
#include "Kaltor/Social/Protocol/GoogleDriveProtocol.h"
#include "Kaltor/Social/Protocol/Settings.h"
#include "TransferMeter.h"

using namespace Kaltor::Social;

namespace {
const QString CLIENT_ID = QStringLiteral("bench-client");
const QString TOKEN = QStringLiteral("test-token");

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    google::InitGoogleLogging(argv[0]);
    FLAGS_minloglevel = google::GLOG_WARNING;  // no line per chunk

    QCommandLineParser parser;
    parser.addOptions({{"origin", "Stand-in origin.", "url"},
                       {"upload", "Local file to upload.", "path"},
                       {"download", "Drive file id to download.", "id"},
                       {"size", "Size of the file to download.", "bytes"},
                       {"target", "Local target of the download.", "path"},
                       {"bare", "Download through a bare QNetworkAccessManager."}});
    parser.process(app);
    if (!Settings::setEndpoint(Settings::Endpoint::GoogleApi, parser.value("origin"))) {
        std::fprintf(stderr, "bad --origin\n");
        return 2;
    }

    OAuth2::AuthInfo info;
    info.clientId = CLIENT_ID;
    info.redirectUrl = QStringLiteral("http://127.0.0.1:8765/");
    GoogleDriveProtocol drive(info);
    drive.setStore(new BenchStore);
    drive.store()->setValue(QStringLiteral("linked.") + CLIENT_ID, QStringLiteral("1"));
    drive.store()->setValue(QStringLiteral("token.") + CLIENT_ID, TOKEN);

    const bool upload = parser.isSet("upload");
    const bool bare = parser.isSet("bare");
    qint64 bytes = 0;
    RequestResult outcome = Failure;
    bool done = false;
    QNetworkAccessManager manager;
    QFile bareTarget(parser.value("target"));
    std::function<void(qint64)> bareRange = [&](qint64 offset) {
        QNetworkRequest request(QUrl(parser.value("origin") + "/drive/v3/files/" +
                                     parser.value("download") + "?alt=media"));
        request.setRawHeader("Authorization", "Bearer " + TOKEN.toLatin1());
        const qint64 last = qMin(offset + 524288, bytes) - 1;
        request.setRawHeader(
            "Range", "bytes=" + QByteArray::number(offset) + '-' + QByteArray::number(last));
        QNetworkReply* reply = manager.get(request);
        QObject::connect(reply, &QNetworkReply::finished, &app, [&, reply, last] {
            reply->deleteLater();
            const QByteArray data = reply->readAll();
            if (reply->error() != QNetworkReply::NoError || bareTarget.write(data) != data.size()) {
                done = true;
                app.quit();
            } else if (last + 1 >= bytes) {
                outcome = bareTarget.flush() ? Success : Failure;
                done = true;
                app.quit();
            } else {
                bareRange(last + 1);
            }
        });
    };
    TransferMeter meter;

    auto start = [&] {
        meter.start();
        if (upload) {
            const QString path = parser.value("upload");
            bytes = QFileInfo(path).size();
            drive.uploadFile(
                path, {{GoogleDriveProtocol::FIELD_TITLE, QStringLiteral("bench.bin")}},
                [&](Ticket, RequestResult result, const Ability::DefaultSharingResult&) {
                    outcome = result;
                    done = true;
                    app.quit();
                },
                nullptr);
        } else if (bare) {
            bytes = parser.value("size").toLongLong();
            if (bareTarget.open(QIODevice::WriteOnly)) bareRange(0);
        } else {
            bytes = parser.value("size").toLongLong();
            GoogleDriveProtocol::FileFieldData data;
            data.values.insert(GoogleDriveProtocol::FIELD_ID, parser.value("download"));
            data.values.insert(GoogleDriveProtocol::FIELD_TITLE, parser.value("target"));
            data.values.insert(GoogleDriveProtocol::FIELD_SIZE, QString::number(bytes));
            drive.downloadFile(
                data,
                [&](Ticket, RequestResult result) {
                    outcome = result;
                    done = true;
                    app.quit();
                },
                nullptr);
        }
    };
    // Idle is measured with the network stack up: one small request first (the media's record).
    QTimer::singleShot(0, &app, [&] {
        GoogleDriveProtocol::FileFieldData data;
        data.values.insert(GoogleDriveProtocol::FIELD_ID, QStringLiteral("bench-media"));
        drive.retriveFileInfo(data, [&](Ticket, RequestResult, GoogleDriveProtocol::FileInfo) {
            QTimer::singleShot(0, &app, start);
        });
    });
    app.exec();

    meter.stop();
    meter.print(upload ? "drive-upload"
                : bare ? "bare-qt-download"
                       : "drive-download",
                bytes, done && outcome == Success);
    return done && outcome == Success ? 0 : 1;
}
