// The floor that Qt sets: the same resumable upload as bench_youtube_upload (opening POST, then
// 4 MiB chunk PUTs read from the file), sent with a bare QNetworkAccessManager, without the
// library. Comparing the two shows what the library itself costs.
//
// Usage: bench_qnam_upload <stand-in origin> <file> [chunk size, default 4 MiB]
// Prints one line: "bare-qt-upload bytes=N seconds=S cpu_s=C ... result=X" (TransferMeter.h).

#include <cstdio>
#include <functional>

#include <QCoreApplication>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include "TransferMeter.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <stand-in origin> <file> [chunk size]\n", argv[0]);
        return 2;
    }
    const QString origin = QString::fromLocal8Bit(argv[1]);
    QFile file(QString::fromLocal8Bit(argv[2]));
    if (!file.open(QIODevice::ReadOnly)) return 1;
    const qint64 size = file.size();
    const qint64 CHUNK = argc > 3 ? QByteArray(argv[3]).toLongLong() : 4194304;

    QNetworkAccessManager manager;
    QNetworkRequest opening(
        QUrl(origin + "/upload/youtube/v3/videos?uploadType=resumable&part=snippet,status"));
    opening.setRawHeader("X-Upload-Content-Type", "video/*");
    opening.setRawHeader("X-Upload-Content-Length", QByteArray::number(size));
    opening.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");

    TransferMeter meter;
    QUrl session;
    qint64 offset = 0;
    int exitCode = 1;
    std::function<void()> sendChunk = [&] {
        const QByteArray bytes = file.read(qMin(CHUNK, size - offset));
        QNetworkRequest request(session);
        request.setHeader(QNetworkRequest::ContentTypeHeader, "video/*");
        request.setHeader(QNetworkRequest::ContentLengthHeader, bytes.size());
        request.setRawHeader("Content-Range", "bytes " + QByteArray::number(offset) + '-' +
                                                  QByteArray::number(offset + bytes.size() - 1) +
                                                  '/' + QByteArray::number(size));
        QNetworkReply* reply = manager.put(request, bytes);
        offset += bytes.size();
        QObject::connect(reply, &QNetworkReply::finished, &app, [&, reply] {
            reply->deleteLater();
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (offset < size && status == 308) {
                sendChunk();
                return;
            }
            meter.stop();
            meter.print("bare-qt-upload", size, status == 200);
            exitCode = status == 200 ? 0 : 1;
            app.quit();
        });
    };
    meter.start();
    QNetworkReply* opened = manager.post(opening, QByteArray("{}"));
    QObject::connect(opened, &QNetworkReply::finished, &app, [&] {
        opened->deleteLater();
        session = QUrl(QString::fromLatin1(opened->rawHeader("Location")));
        sendChunk();
    });
    app.exec();
    return exitCode;
}
