// Uploads a file through YoutubeProtocol to a resumable-upload stand-in (bench_resumable_standin)
// and reports the throughput and the resident memory of this process.
//
// Usage: bench_youtube_upload <stand-in origin> <file> [size in bytes]
//   The file is generated first (in pieces, never whole in memory) when it does not exist or has
//   another size; default size 256 MiB.
// Prints one line: "youtube-upload bytes=N seconds=S cpu_s=C ... result=X" (TransferMeter.h).

#include <cstdio>

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include "Kaltor/Social/Protocol/EncryptedProxyStore.h"
#include "Kaltor/Social/Protocol/Settings.h"
#include "Kaltor/Social/Protocol/YoutubeProtocol.h"
#include "TransferMeter.h"
#include "support/MemoryStore.h"

using namespace Kaltor::Social;

namespace {
const QString CLIENT_ID = QStringLiteral("bench-client");

bool generate(const QString& path, qint64 size) {
    if (QFileInfo(path).size() == size) return true;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    QByteArray piece(1 << 20, Qt::Uninitialized);
    for (int i = 0; i < piece.size(); ++i) piece[i] = char((i * 131 + i / 997) % 251);
    for (qint64 written = 0; written < size; written += piece.size())
        file.write(piece.constData(), qMin<qint64>(piece.size(), size - written));
    return file.size() == size;
}
}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: %s <stand-in origin> <file> [size]\n", argv[0]);
        return 2;
    }
    const QString origin = args[1];
    const QString path = args[2];
    const qint64 size = args.size() > 3 ? args[3].toLongLong() : 256LL * 1024 * 1024;
    if (!generate(path, size)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return 1;
    }
    for (auto endpoint : {Settings::Endpoint::GoogleAccounts, Settings::Endpoint::GoogleApi,
                          Settings::Endpoint::YoutubeSite})
        Settings::setEndpoint(endpoint, origin);

    OAuth2::AuthInfo info;
    info.clientId = CLIENT_ID;
    info.redirectUrl = QStringLiteral("http://127.0.0.1:0/");
    YoutubeProtocol service(info);
    service.setStore(new KaltorTest::MemoryStore());
    service.store()->setValue("linked." + CLIENT_ID, QStringLiteral("1"));
    service.store()->setValue("token." + CLIENT_ID, QStringLiteral("bench-token"));
    service.store()->setValue(QStringLiteral("loginDate"),
                              QString::number(QDateTime::currentSecsSinceEpoch()));

    const QMap<QString, QString> params{
        {YoutubeProtocol::FIELD_TITLE, QStringLiteral("bench")},
        {YoutubeProtocol::FIELD_DESCRIPTION, QString()},
        {YoutubeProtocol::FIELD_TAGS, QString()},
        {YoutubeProtocol::FIELD_CATEGORY_ID, QStringLiteral("22")},
        {YoutubeProtocol::FIELD_PRIVACY, QStringLiteral("private")}};
    TransferMeter meter;
    int exitCode = 1;
    // Idle: everything set up and the event loop running, before the upload starts.
    QTimer::singleShot(200, &app, [&] {
        meter.start();
        service.uploadVideo(
            path, params,
            [&](Ticket, RequestResult result, const Ability::DefaultSharingResult&) {
                meter.stop();
                meter.print("youtube-upload", size, result == RequestResult::Success);
                exitCode = result == RequestResult::Success ? 0 : 1;
                app.quit();
            },
            Ability::Progress());
    });
    app.exec();
    return exitCode;
}
