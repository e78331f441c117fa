// Uploads a local file to, or downloads a file from, a KaltorCloud stand-in
// (bench_kaltorcloud_standin) through KaltorCloudProtocol, signed in with an SSO token.
//
//   bench_kaltorcloud_transfer --origin URL --upload FILE
//   bench_kaltorcloud_transfer --origin URL --download FILE_ID --size N --target PATH
//                                with its progress followed; it must end at 100
//   ... --download ... --bare    the same request through a bare QNetworkAccessManager, drained
//                                to the file on every arrival: the floor that Qt itself sets
//
// Output, one line: "<mode> bytes=N seconds=S cpu_s=C ... result=X" (TransferMeter.h); idle is
// measured once a first small request (the file's information) has brought the network up.

#include <cstdio>

#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include "Kaltor/Social/Protocol/KaltorCloudProtocol.h"
#include "Kaltor/Social/Protocol/Settings.h"
#include "TransferMeter.h"

using namespace Kaltor::Social;

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOptions({{"origin", "Stand-in origin.", "url"},
                       {"upload", "Local file to upload.", "path"},
                       {"download", "File id to download.", "id"},
                       {"size", "Size of the file to download.", "bytes"},
                       {"target", "Local target of the download.", "path"},
                       {"bare", "Download through a bare QNetworkAccessManager."}});
    parser.process(app);
    if (!Settings::setEndpoint(Settings::Endpoint::KaltorCloud, parser.value("origin"))) {
        std::fprintf(stderr, "bad --origin\n");
        return 2;
    }

    KaltorCloudProtocol service(
        OAuth2::AuthInfo{QStringLiteral("bench"), QStringLiteral("secret"), {}, {}, {}, {}},
        nullptr);
    const bool upload = parser.isSet("upload");
    qint64 bytes =
        upload ? QFileInfo(parser.value("upload")).size() : parser.value("size").toLongLong();
    bool success = false;
    int lastPercent = -1;
    TransferMeter meter;
    auto finish = [&](bool ok) {
        meter.stop();
        success = ok;
        app.quit();
    };
    QNetworkAccessManager manager;
    QFile bareTarget(parser.value("target"));
    auto bareDownload = [&] {
        QNetworkRequest request(QUrl(parser.value("origin") + QStringLiteral("/api/v1/file/") +
                                     parser.value("download")));
        request.setRawHeader("Authorization", "Bearer bench-sso");
        QNetworkReply* reply = manager.get(request);
        QObject::connect(reply, &QNetworkReply::readyRead, &app,
                         [&, reply] { bareTarget.write(reply->readAll()); });
        QObject::connect(reply, &QNetworkReply::finished, &app, [&, reply] {
            reply->deleteLater();
            bareTarget.write(reply->readAll());
            finish(reply->error() == QNetworkReply::NoError && bareTarget.flush() &&
                   bareTarget.size() == bytes);
        });
    };
    auto start = [&] {
        meter.start();
        if (parser.isSet("bare")) {
            if (bareTarget.open(QIODevice::WriteOnly)) bareDownload();
        } else if (upload) {
            service.uploadFile(parser.value("upload"), {},
                               [&](Ticket, RequestResult result, const KaltorCloudSharingResult&) {
                                   finish(result == Success);
                               },
                               {});
        } else {
            service.downloadFile(
                {{{KaltorCloudProtocol::ID, parser.value("download")},
                  {KaltorCloudProtocol::FILE_NAME, parser.value("target")},
                  {KaltorCloudProtocol::FILE_SIZE, QString::number(bytes)}},
                 {}},
                [&](Ticket, RequestResult result) {
                    finish(result == Success && lastPercent == 100);
                },
                // followed as a host's progress bar follows it
                [&](Ticket, int percent) { lastPercent = percent; });
        }
    };
    service.auth({{KaltorCloudProtocol::SSO_TOKEN, QStringLiteral("bench-sso")}},
                 [&](Ticket, RequestResult result) {
                     if (result != Success) return finish(false);
                     KaltorCloudProtocol::FileFieldData media;
                     media.values.insert(KaltorCloudProtocol::ID, QStringLiteral("bench-media"));
                     service.retriveFileInfo(
                         media, [&](Ticket, RequestResult, KaltorCloudProtocol::FileInfo) {
                             QTimer::singleShot(0, &app, start);
                         });
                 });
    app.exec();
    meter.print(upload                 ? "kaltorcloud-upload"
                : parser.isSet("bare") ? "bare-qt-download"
                                       : "kaltorcloud-download",
                bytes, success);
    return success ? 0 : 1;
}
