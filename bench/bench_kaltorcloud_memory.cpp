// Peak memory of a KaltorCloud upload and download, against the stand-in in a second process.
//
//   bench_kaltorcloud_memory [MiB...]      (default: 16 64)
//
// For each size the client uploads a file of that many MiB and downloads it again, and prints
// the growth of its peak resident set (VmHWM) over the state before the transfer. If the
// upload holds one chunk and the download one buffer, the growth does not depend on the file
// size. Build without sanitizers for meaningful figures.

#include <cstdio>
#include <memory>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include "Kaltor/Social/Protocol/KaltorCloudProtocol.h"
#include "Kaltor/Social/Protocol/Settings.h"
#include "support/KaltorCloudStandIn.h"

using namespace Kaltor::Social;

namespace {
const QString SSO = QStringLiteral("bench-sso");

// Runs the event loop without pauses (as a host's loop does) until the condition holds.
void runUntil(const std::function<bool()>& condition) {
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (condition()) loop.quit();
    });
    check.start(1);
    if (!condition()) loop.exec();
}

// The peak resident set of this process so far, in KiB.
long peakResidentKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

long residentKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

// Peak figures are only comparable from a reset high-water mark.
void resetPeak() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly)) clear.write("5");
}

int serve() {
    KaltorTest::KaltorCloudStandIn cloud(QStringLiteral("bench"), QStringLiteral("secret"));
    cloud.setSsoToken(SSO);
    cloud.server().setRecordBodies(false);
    if (!cloud.listen()) return 1;
    std::printf("%s\n", qPrintable(cloud.origin()));
    std::fflush(stdout);
    return QCoreApplication::exec();
}

bool writeFile(const QString& path, qint64 size) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    QByteArray block(1 << 20, 'k');
    for (qint64 written = 0; written < size; written += block.size())
        if (file.write(block) != block.size()) return false;
    return true;
}

int measure(const QStringList& sizes) {
    QProcess server;
    server.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--serve")});
    if (!server.waitForReadyRead(10000)) return 1;
    const QString origin = QString::fromLatin1(server.readLine()).trimmed();
    Settings::setEndpoint(Settings::Endpoint::KaltorCloud, origin);

    KaltorCloudProtocol service(
        OAuth2::AuthInfo{QStringLiteral("bench"), QStringLiteral("secret"), {}, {}, {}, {}},
        nullptr);
    bool signedIn = false;
    service.auth({{KaltorCloudProtocol::SSO_TOKEN, SSO}},
                 [&](Ticket, RequestResult) { signedIn = true; });
    runUntil([&] { return signedIn; });

    QTemporaryDir dir;
    std::printf("%8s %14s %14s %14s %10s %10s\n", "MiB", "base RSS KiB", "upload +KiB",
                "download +KiB", "up ms", "down ms");
    for (const QString& text : sizes) {
        const qint64 size = text.toLongLong() << 20;
        const QString source = dir.filePath(QStringLiteral("up-%1.bin").arg(text));
        const QString target = dir.filePath(QStringLiteral("down-%1.bin").arg(text));
        if (!writeFile(source, size)) return 1;

        resetPeak();
        const long base = residentKiB();
        QElapsedTimer clock;
        clock.start();
        RequestResult uploaded = Cancelled;
        QString fileId;
        bool done = false;
        service.uploadFile(
            source, {},
            [&](Ticket, RequestResult result, const KaltorCloudSharingResult& shared) {
                uploaded = result;
                fileId = shared.fileId;
                done = true;
            },
            {});
        runUntil([&] { return done; });
        const long uploadPeak = peakResidentKiB() - base;
        const qint64 uploadMs = clock.restart();

        resetPeak();
        const long downloadBase = residentKiB();
        RequestResult downloaded = Cancelled;
        done = false;
        service.downloadFile({{{KaltorCloudProtocol::ID, fileId},
                               {KaltorCloudProtocol::FILE_NAME, target},
                               {KaltorCloudProtocol::FILE_SIZE, QString::number(size)}},
                              {}},
                             [&](Ticket, RequestResult result) {
                                 downloaded = result;
                                 done = true;
                             },
                             {});
        runUntil([&] { return done; });
        const long downloadPeak = peakResidentKiB() - downloadBase;
        const qint64 downloadMs = clock.elapsed();
        if (uploaded != Success || downloaded != Success || QFileInfo(target).size() != size) {
            std::printf("%8s transfer failed\n", qPrintable(text));
            continue;
        }
        std::printf("%8s %14ld %14ld %14ld %10lld %10lld\n", qPrintable(text), base, uploadPeak,
                    downloadPeak, uploadMs, downloadMs);
        QFile::remove(source);
        QFile::remove(target);
    }
    server.kill();
    server.waitForFinished();
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.value(0) == QLatin1String("--serve")) return serve();
    if (args.isEmpty()) args = QStringList{QStringLiteral("16"), QStringLiteral("64")};
    return measure(args);
}
