// Uploads a file through VimeoProtocol to the Vimeo stand-in (tests/peers/vimeo-standin.js, a
// real tus server in a process of its own) and reports this process's CPU time and memory.
//
// Usage: bench_vimeo_upload <stand-in origin> <file> [access token]
//   The origin may be any address the stand-in listens on (loopback, or a link emulated between
//   network namespaces); the file must exist. The stand-in times the upload itself.
// Prints two lines over the same span, from the upload call to its answer:
//   client bytes <n> seconds <t> user_s <u> sys_s <s> idle_rss_kib <a> peak_rss_kib <b>
//   result <link or "failed">
//   vimeo-upload bytes=N seconds=S cpu_s=C ... result=X     (TransferMeter.h, for
//   run_link_transfers.sh)
//
// Usage: bench_vimeo_upload <stand-in origin> <file> <access token> bare
//   The same requests (create, tags, PATCHes of 32 MiB) through a bare QNetworkAccessManager, the
//   floor of any Qt 5 client; prints "bare-qt-vimeo-upload bytes=N seconds=S ..."
//   (TransferMeter.h).
//
// Usage: bench_vimeo_upload measure <program> [arguments...]
//   Runs the program and prints its CPU seconds and peak resident memory once it has ended:
//   usage user_s <u> sys_s <s> peak_rss_kib <b> status <exit status>

#include <cstdio>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include "Kaltor/Social/Protocol/EncryptedProxyStore.h"
#include "Kaltor/Social/Protocol/Settings.h"
#include "Kaltor/Social/Protocol/VimeoProtocol.h"
#include "TransferMeter.h"
#include "support/MemoryStore.h"

using namespace Kaltor::Social;

namespace {
const QString CLIENT_ID = QStringLiteral("bench-client");

double seconds(const timeval& time) {
    return double(time.tv_sec) + double(time.tv_usec) / 1e6;
}

int measure(char** command) {
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        execvp(command[0], command);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child) return 1;
    std::printf("usage user_s %.3f sys_s %.3f peak_rss_kib %ld status %d\n",
                seconds(usage.ru_utime), seconds(usage.ru_stime), usage.ru_maxrss,
                WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return 0;
}

// The upload with nothing but Qt: the video is created, tagged, then filled in PATCHes.
class BareUpload : public QObject {
public:
    BareUpload(const QString& origin, const QString& path, const QString& token)
        : origin(origin), token(token.toUtf8()), file(path) {}

    bool run() {
        if (!file.open(QIODevice::ReadOnly)) return false;
        const QJsonObject video{
            {"name", "bench"},
            {"description", ""},
            {"privacy", QJsonObject{{"view", "nobody"}}},
            {"upload", QJsonObject{{"approach", "tus"}, {"size", QString::number(file.size())}}}};
        QNetworkReply* reply = manager.post(
            apiRequest(QStringLiteral("/me/videos?fields=upload.upload_link,link,uri")),
            QJsonDocument(video).toJson(QJsonDocument::Compact));
        connect(reply, &QNetworkReply::finished, this, [this, reply] { created(reply); });
        QCoreApplication::exec();
        return ok;
    }

private:
    QNetworkRequest apiRequest(const QString& path) const {
        QNetworkRequest request(QUrl(origin + path));
        request.setRawHeader("Accept", "application/vnd.vimeo.*+json;version=3.4");
        request.setRawHeader("Authorization", "bearer " + token);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        return request;
    }

    void created(QNetworkReply* reply) {
        reply->deleteLater();
        const QJsonObject video = QJsonDocument::fromJson(reply->readAll()).object();
        link = video.value("upload").toObject().value("upload_link").toString();
        if (reply->error() != QNetworkReply::NoError || link.isEmpty()) return finish(false);
        const QJsonArray tags{QJsonObject{{"name", "bench"}}};
        QNetworkReply* tagged = manager.put(apiRequest(video.value("uri").toString() + "/tags"),
                                            QJsonDocument(tags).toJson(QJsonDocument::Compact));
        connect(tagged, &QNetworkReply::finished, this, [this, tagged] {
            tagged->deleteLater();
            if (tagged->error() != QNetworkReply::NoError) return finish(false);
            patch();
        });
    }

    void patch() {
        file.seek(offset);
        const QByteArray chunk =
            file.read(qMin(VimeoProtocol::DEFAULT_CHUNK_SIZE, file.size() - offset));
        QNetworkRequest request{QUrl(link)};
        request.setRawHeader("Accept", "application/vnd.vimeo.*+json;version=3.4");
        request.setRawHeader("Tus-Resumable", "1.0.0");
        request.setRawHeader("Upload-Offset", QByteArray::number(offset));
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          QByteArray("application/offset+octet-stream"));
        QNetworkReply* reply = manager.sendCustomRequest(request, "PATCH", chunk);
        connect(reply, &QNetworkReply::finished, this, [this, reply] {
            reply->deleteLater();
            const qint64 confirmed = reply->rawHeader("Upload-Offset").toLongLong();
            if (reply->error() != QNetworkReply::NoError || confirmed <= offset)
                return finish(false);
            offset = confirmed;
            if (offset >= file.size()) return finish(true);
            // From the event loop, as the library does: the sent chunk is released first.
            QTimer::singleShot(0, this, [this] { patch(); });
        });
    }

    void finish(bool success) {
        ok = success;
        QCoreApplication::quit();
    }

    QString origin;
    QByteArray token;
    QFile file;
    QString link;
    qint64 offset = 0;
    QNetworkAccessManager manager;
    bool ok = false;
};

int bareUpload(const QString& origin, const QString& path, const QString& token) {
    BareUpload upload(origin, path, token);
    TransferMeter meter;
    meter.start();
    const bool ok = upload.run();
    meter.stop();
    meter.print("bare-qt-vimeo-upload", QFileInfo(path).size(), ok);
    return ok ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && qstrcmp(argv[1], "measure") == 0) return measure(argv + 2);

    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: %s <stand-in origin> <file> [access token [bare]]\n", argv[0]);
        return 2;
    }
    if (args.size() > 4 && args[4] == QLatin1String("bare"))
        return bareUpload(args[1], args[2], args[3]);
    const QString origin = args[1];
    const QString path = args[2];
    const QString token = args.size() > 3 ? args[3] : QStringLiteral("bench-token");
    const qint64 size = QFileInfo(path).size();
    if (!Settings::setEndpoint(Settings::Endpoint::VimeoApi, origin) ||
        !Settings::setEndpoint(Settings::Endpoint::VimeoImages, origin)) {
        std::fprintf(stderr, "the origin must be https, or http on a loopback host\n");
        return 2;
    }

    OAuth2::AuthInfo info;
    info.clientId = CLIENT_ID;
    info.redirectUrl = QStringLiteral("http://127.0.0.1:0/");
    VimeoProtocol service(info);
    service.setStore(new KaltorTest::MemoryStore());
    service.store()->setValue("linked." + CLIENT_ID, QStringLiteral("1"));
    service.store()->setValue("token." + CLIENT_ID, token);

    const QMap<QString, QString> params{{VimeoProtocol::FIELD_TITLE, QStringLiteral("bench")},
                                        {VimeoProtocol::FIELD_DESCRIPTION, QString()},
                                        {VimeoProtocol::FIELD_TAGS, QStringLiteral("bench")},
                                        {VimeoProtocol::FIELD_PRIVACY, QStringLiteral("nobody")}};
    long long idleKib = 0;
    rusage before{};
    QElapsedTimer clock;
    TransferMeter meter;
    int exitCode = 1;
    // Idle: everything set up and the event loop running, before the upload starts.
    QTimer::singleShot(200, &app, [&] {
        idleKib = TransferMeter::statusKib("VmRSS:");
        getrusage(RUSAGE_SELF, &before);
        meter.start();
        clock.start();
        service.uploadVideo(
            path, params,
            [&](Ticket, RequestResult result, const Ability::DefaultSharingResult& sharing) {
                const double elapsed = clock.nsecsElapsed() / 1e9;
                meter.stop();
                rusage after{};
                getrusage(RUSAGE_SELF, &after);
                std::printf(
                    "client bytes %lld seconds %.6f user_s %.3f sys_s %.3f idle_rss_kib %lld "
                    "peak_rss_kib %lld result %s\n",
                    static_cast<long long>(size), elapsed,
                    seconds(after.ru_utime) - seconds(before.ru_utime),
                    seconds(after.ru_stime) - seconds(before.ru_stime), idleKib,
                    TransferMeter::statusKib("VmHWM:"),
                    result == RequestResult::Success ? qPrintable(sharing.url.toString())
                                                     : "failed");
                std::fflush(stdout);
                meter.print("vimeo-upload", size, result == RequestResult::Success);
                exitCode = result == RequestResult::Success ? 0 : 1;
                app.quit();
            },
            Ability::Progress());
    });
    app.exec();
    return exitCode;
}
