#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include "support/DriveSession.h"
#include "support/Wait.h"

using namespace Kaltor::Social;
using KaltorTest::CallbackRecorder;
using KaltorTest::DriveFile;
using KaltorTest::DriveSession;
using KaltorTest::DriveStandIn;
using KaltorTest::HttpReply;
using KaltorTest::HttpRequest;
using FileFieldData = GoogleDriveProtocol::FileFieldData;

namespace {
const QByteArray PRECIOUS = "the user's own file, which must survive";

void addRemote(DriveStandIn& drive, qint64 size) {
    DriveFile f;
    f.id = QStringLiteral("media1");
    f.name = QStringLiteral("media.bin");
    f.generatedSize = size;
    drive.addFile(f);
}

FileFieldData request(const QString& target, const QString& size) {
    FileFieldData data;
    data.values.insert(GoogleDriveProtocol::FIELD_ID, "media1");
    data.values.insert(GoogleDriveProtocol::FIELD_TITLE, target);
    if (!size.isNull()) data.values.insert(GoogleDriveProtocol::FIELD_SIZE, size);
    return data;
}

QByteArray contentOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

QStringList mediaRanges(const KaltorTest::ScriptedHttpServer& server) {
    QStringList ranges;
    for (const HttpRequest& r : server.requests()) {
        if (r.query.queryItemValue("alt") == QLatin1String("media"))
            ranges.append(QString::fromLatin1(r.header("Range")));
    }
    return ranges;
}

// Answers the media requests as Drive does but leaves the second one unanswered; counts them.
void stallSecondRange(DriveStandIn& drive, int* mediaRequests) {
    drive.setInterceptor([mediaRequests](const HttpRequest& r) -> std::optional<HttpReply> {
        if (r.query.queryItemValue("alt") == QLatin1String("media") && (*mediaRequests)++ == 1)
            return HttpReply::stalled();
        return std::nullopt;
    });
}

// A reply with the whole file, as a server that ignores Range sends it: its bytes made as the
// client takes them.
HttpReply wholeFile(qint64 size,
                    std::function<QByteArray(qint64, int)> bytes = &DriveStandIn::generatedBytes) {
    return HttpReply::text(200, QByteArray(), "application/octet-stream")
        .withGeneratedPadding(size, std::move(bytes));
}

// The bytes of a file too large to hold: one 64 KiB block over and over, each copy starting with
// its own number, so that a piece that is lost, written twice or misplaced shows.
constexpr qint64 LARGE_FILE_BLOCK = 65536;
QByteArray largeFileBytes(qint64 offset, qint64 size) {
    static const QByteArray block = DriveStandIn::generatedBytes(0, LARGE_FILE_BLOCK);
    QByteArray bytes(int(size), Qt::Uninitialized);
    for (qint64 at = offset; at < offset + size;) {
        const qint64 within = at % LARGE_FILE_BLOCK;
        const qint64 count = qMin(LARGE_FILE_BLOCK - within, offset + size - at);
        char* out = bytes.data() + (at - offset);
        memcpy(out, block.constData() + within, size_t(count));
        const quint64 number = quint64(at / LARGE_FILE_BLOCK);
        for (qint64 i = within; i < qMin<qint64>(8, within + count); ++i)
            out[i - within] = char(number >> (8 * i));
        at += count;
    }
    return bytes;
}

// Where the file's bytes first differ from largeFileBytes, or -1; read a MiB at a time.
qint64 firstDifferenceFromLargeFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return 0;
    constexpr qint64 PIECE = 1048576;
    for (qint64 offset = 0;; offset += PIECE) {
        const QByteArray read = file.read(PIECE);
        if (read.isEmpty()) return -1;
        if (read != largeFileBytes(offset, read.size())) return offset;
    }
}

// The bytes in the files of a directory that the process has open. A download writes to a
// temporary file that has no name there until it replaces the target (Qt opens it with
// O_TMPFILE), so it is found among the open files.
qint64 bytesInOpenFiles(const QString& dirPath) {
    qint64 total = 0;
    const QDir open(QStringLiteral("/proc/self/fd"));
    for (const QFileInfo& fd :
         open.entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        if (fd.symLinkTarget().startsWith(dirPath + QLatin1Char('/'))) total += fd.size();
    }
    return total;
}

struct Download {
    CallbackRecorder<Ticket, RequestResult> result;
    CallbackRecorder<Ticket, int> progress;
    Ticket ticket = -1;

    void start(GoogleDriveProtocol& drive, const FileFieldData& data) {
        ticket = drive.downloadFile(data, result.callback(), progress.callback());
    }
    RequestResult outcome() const { return std::get<1>(result.last()); }
    QList<int> percentages() const {
        QList<int> values;
        for (const auto& call : progress.calls()) values.append(std::get<1>(call));
        return values;
    }
};
}  // namespace

class GoogleDriveDownloadTest : public QObject {
    Q_OBJECT

private slots:
    void rangesFollowTheRemoteTotal_data() {
        QTest::addColumn<qint64>("remoteSize");
        QTest::addColumn<QString>("hostSize");  // null: not given
        QTest::addColumn<QStringList>("ranges");
        QTest::addColumn<QList<int>>("percentages");
        QTest::newRow("two ranges")
            << qint64(1048576) << "1048576" << QStringList{"bytes=0-524287", "bytes=524288-1048575"}
            << QList<int>{50, 100};
        QTest::newRow("one byte more")
            << qint64(524289) << "524289" << QStringList{"bytes=0-524287", "bytes=524288-524288"}
            << QList<int>{100, 100};
        QTest::newRow("host size too large")
            << qint64(1000) << "5000" << QStringList{"bytes=0-4999"} << QList<int>{100};
        QTest::newRow("host size too small")
            << qint64(600000) << "1000"
            << QStringList{"bytes=0-999", "bytes=1000-525287", "bytes=525288-599999"}
            << QList<int>{0, 88, 100};
        QTest::newRow("no size") << qint64(1000) << QString() << QStringList{"bytes=0-524287"}
                                 << QList<int>{100};
        QTest::newRow("size not a number")
            << qint64(1000) << "lots" << QStringList{"bytes=0-524287"} << QList<int>{100};
        QTest::newRow("empty remote file")
            << qint64(0) << "0" << QStringList{"bytes=0-524287"} << QList<int>{};
    }

    void rangesFollowTheRemoteTotal() {
        QFETCH(qint64, remoteSize);
        QFETCH(QString, hostSize);
        QFETCH(QStringList, ranges);
        QFETCH(QList<int>, percentages);
        DriveSession session;
        QVERIFY(session.start());
        addRemote(session.drive, remoteSize);
        QTemporaryDir dir;
        const QString target = dir.filePath("out.bin");
        writeFile(target, PRECIOUS);

        Download download;
        download.start(session.protocol(), request(target, hostSize));
        QVERIFY(download.result.waitForCount(1));
        QCOMPARE(download.outcome(), Success);
        QCOMPARE(mediaRanges(session.server), ranges);
        QCOMPARE(download.percentages(), percentages);
        QCOMPARE(contentOf(target), DriveStandIn::generatedBytes(0, remoteSize));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"out.bin"});
        const HttpRequest first = session.server.requests().first();
        QCOMPARE(first.path, QStringLiteral("/drive/v3/files/media1"));
        QCOMPARE(first.header("Authorization"), QByteArray("Bearer test-token"));
        QVERIFY(!first.query.hasQueryItem("access_token"));
    }

    void aServerThatIgnoresRangeGivesTheWholeFileOnce() {
        DriveSession session;
        QVERIFY(session.start());
        addRemote(session.drive, 1048576);
        session.drive.setMediaMode(DriveStandIn::MediaMode::IgnoreRange);
        QTemporaryDir dir;
        const QString target = dir.filePath("out.bin");
        Download download;
        download.start(session.protocol(), request(target, "1048576"));
        QVERIFY(download.result.waitForCount(1));
        QCOMPARE(download.outcome(), Success);
        QCOMPARE(mediaRanges(session.server).size(), 1);
        QCOMPARE(contentOf(target), DriveStandIn::generatedBytes(0, 1048576));
    }

    // Beyond what one QByteArray of Qt 5 holds: the reply goes to the file as it arrives, and
    // what the client holds at any time stays far below the file.
    void aWholeReplyBeyondTwoGibibytesStreamsToTheTarget() {
        const qint64 size = (qint64(2) << 30) + 1048576 + 3;
        DriveSession session;
        QVERIFY(session.start());
        addRemote(session.drive, size);
        QTemporaryDir dir;
        const QString target = dir.filePath("out.bin");
        qint64 mostAhead = 0;  // bytes sent but not yet in the download's file, at most
        session.drive.setInterceptor([&](const HttpRequest& r) -> std::optional<HttpReply> {
            if (r.query.queryItemValue("alt") != QLatin1String("media")) return std::nullopt;
            return wholeFile(size, [&](qint64 offset, int bytes) {
                if (offset % (16 * LARGE_FILE_BLOCK) == 0)
                    mostAhead = qMax(mostAhead, offset - bytesInOpenFiles(dir.path()));
                return largeFileBytes(offset, bytes);
            });
        });
        Download download;
        download.start(session.protocol(), request(target, QString()));
        QVERIFY(download.result.waitForCount(1, 240000));
        QCOMPARE(download.outcome(), Success);
        QCOMPARE(mediaRanges(session.server).size(), 1);
        QCOMPARE(download.percentages(), QList<int>{100});
        QCOMPARE(QFileInfo(target).size(), size);
        QCOMPARE(firstDifferenceFromLargeFile(target), qint64(-1));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"out.bin"});
        QVERIFY2(mostAhead < 64 * 1048576, qPrintable(QString::number(mostAhead)));
        QFile::remove(target);
    }

    void wholeRepliesAreCheckedAsTheyArrive_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("expectedResult");
        QTest::addColumn<int>("mediaRequests");
        QTest::newRow("cut short of its Content-Length") << "cut short" << int(Failure) << 4;
        QTest::newRow("cut short once, then whole") << "cut short once" << int(Success) << 2;
        QTest::newRow("chunked, without a length") << "chunked" << int(Success) << 1;
    }

    void wholeRepliesAreCheckedAsTheyArrive() {
        QFETCH(QString, fault);
        QFETCH(int, expectedResult);
        QFETCH(int, mediaRequests);
        const qint64 size = 3 * 1048576 + 5;
        DriveSession session;
        QVERIFY(session.start());
        addRemote(session.drive, size);
        int media = 0;
        session.drive.setInterceptor([&](const HttpRequest& r) -> std::optional<HttpReply> {
            if (r.query.queryItemValue("alt") != QLatin1String("media")) return std::nullopt;
            HttpReply reply = wholeFile(size);
            if (fault == "cut short" || (fault == "cut short once" && media == 0)) {
                // The length of the whole file, then a third of it and the connection closes.
                reply.padding = size / 3;
                reply.headers.append({"Content-Length", QByteArray::number(size)});
                reply.closeAfter = true;
            }
            reply.chunked = fault == "chunked";
            ++media;
            return reply;
        });
        QTemporaryDir dir;
        const QString target = dir.filePath("out.bin");
        writeFile(target, PRECIOUS);
        Download download;
        download.start(session.protocol(), request(target, QString()));
        QVERIFY(download.result.waitForCount(1));
        QCOMPARE(int(download.outcome()), expectedResult);
        QCOMPARE(media, mediaRequests);
        QCOMPARE(contentOf(target),
                 expectedResult == Success ? DriveStandIn::generatedBytes(0, size) : PRECIOUS);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"out.bin"});
    }

    void repliesThatAreNotTheRangeFailAndKeepTheTarget_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("hostSize");  // null: not given
        const QString size = QStringLiteral("1048576");
        QTest::newRow("206 at the wrong offset") << "wrong start" << size;
        QTest::newRow("206 shorter than it says") << "short body" << size;
        QTest::newRow("200 for a later range") << "whole later" << size;
        QTest::newRow("302 to a content host") << "redirect" << size;
        QTest::newRow("204 without content") << "no content" << size;
        QTest::newRow("retries exhausted") << "always 503" << size;
        // Only one total, named by the server and kept by every range, makes a download whole.
        QTest::newRow("total unknown") << "total *" << QString();
        QTest::newRow("total smaller than the range") << "total 10" << QString();
        QTest::newRow("total changes between ranges") << "total changes" << size;
        QTest::newRow("numbers beyond 64 bits") << "beyond 64 bits" << QString();
        QTest::newRow("last byte at the 64-bit limit") << "at the limit" << QString();
    }

    void repliesThatAreNotTheRangeFailAndKeepTheTarget() {
        QFETCH(QString, fault);
        QFETCH(QString, hostSize);
        DriveSession session;
        QVERIFY(session.start());
        addRemote(session.drive, 1048576);
        int media = 0;
        session.drive.setInterceptor([&](const HttpRequest& r) -> std::optional<HttpReply> {
            if (r.query.queryItemValue("alt") != QLatin1String("media")) return std::nullopt;
            const int number = media++;
            if (fault == "wrong start" && number == 1) {
                return HttpReply::text(206, DriveStandIn::generatedBytes(0, 524288))
                    .withHeader("Content-Range", "bytes 0-524287/1048576");
            }
            if (fault == "short body" && number == 0) {
                return HttpReply::text(206, DriveStandIn::generatedBytes(0, 1000))
                    .withHeader("Content-Range", "bytes 0-524287/1048576");
            }
            if (fault == "whole later" && number == 1)
                return HttpReply::text(200, DriveStandIn::generatedBytes(0, 1048576));
            const QByteArray firstRange = DriveStandIn::generatedBytes(0, 524288);
            if (fault == "total *")
                return HttpReply::text(206, firstRange)
                    .withHeader("Content-Range", "bytes 0-524287/*");
            if (fault == "total 10")
                return HttpReply::text(206, firstRange)
                    .withHeader("Content-Range", "bytes 0-524287/10");
            if (fault == "total changes" && number == 1) {
                return HttpReply::text(206, DriveStandIn::generatedBytes(524288, 524288))
                    .withHeader("Content-Range", "bytes 524288-1048575/1048577");
            }
            if (fault == "beyond 64 bits") {
                return HttpReply::text(206, "x").withHeader(
                    "Content-Range", "bytes 0-18446744073709551616/18446744073709551617");
            }
            if (fault == "at the limit") {
                return HttpReply::text(206, "x").withHeader("Content-Range",
                                                            "bytes 0-9223372036854775807/*");
            }
            if (fault == "no content") return HttpReply::empty(204);
            if (fault == "always 503") return HttpReply::json(503, "{\"error\":{\"code\":503}}");
            return std::nullopt;
        });
        if (fault == "redirect") session.drive.setMediaMode(DriveStandIn::MediaMode::Redirect);
        QTemporaryDir dir;
        const QString target = dir.filePath("out.bin");
        writeFile(target, PRECIOUS);

        Download download;
        download.start(session.protocol(), request(target, hostSize));
        QVERIFY(download.result.waitForCount(1));
        QCOMPARE(download.outcome(), Failure);
        QCOMPARE(contentOf(target), PRECIOUS);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"out.bin"});
        if (fault == "always 503") QCOMPARE(media, 4);  // the first try and 3 retries
    }

    void retriesCountOverTheWholeDownload_data() {
        QTest::addColumn<QList<bool>>("failures");  // per media request, in order
        QTest::addColumn<int>("expectedResult");
        QTest::newRow("three failures, then success")
            << QList<bool>{true, true, true, false, false} << int(Success);
        QTest::newRow("failures spread over the ranges")
            << QList<bool>{true, false, true, true} << int(Success);
        QTest::newRow("a fourth failure after a success")
            << QList<bool>{true, true, false, true, true} << int(Failure);
    }

    void retriesCountOverTheWholeDownload() {
        QFETCH(QList<bool>, failures);
        QFETCH(int, expectedResult);
        DriveSession session;
        QVERIFY(session.start());
        addRemote(session.drive, 1048576);
        int media = 0;
        session.drive.setInterceptor([&](const HttpRequest& r) -> std::optional<HttpReply> {
            if (r.query.queryItemValue("alt") != QLatin1String("media")) return std::nullopt;
            if (failures.value(media++, false)) return HttpReply::json(500, "{}");
            return std::nullopt;
        });
        QTemporaryDir dir;
        const QString target = dir.filePath("out.bin");
        Download download;
        download.start(session.protocol(), request(target, "1048576"));
        QVERIFY(download.result.waitForCount(1));
        QCOMPARE(int(download.outcome()), expectedResult);
        if (expectedResult == Success)
            QCOMPARE(contentOf(target), DriveStandIn::generatedBytes(0, 1048576));
        else
            QVERIFY(!QFile::exists(target));
    }

    void cancelDuringTheTransferKeepsTheTarget() {
        DriveSession session;
        QVERIFY(session.start());
        addRemote(session.drive, 1048576);
        int media = 0;
        stallSecondRange(session.drive, &media);
        QTemporaryDir dir;
        const QString target = dir.filePath("out.bin");
        writeFile(target, PRECIOUS);
        Download download;
        download.start(session.protocol(), request(target, "1048576"));
        QVERIFY(KaltorTest::waitUntil([&] { return media == 2; }));
        session.protocol().cancelOperation(download.ticket);
        QCOMPARE(download.result.count(), 1);  // inside the call
        QCOMPARE(download.outcome(), Cancelled);
        QCOMPARE(download.percentages(), QList<int>{50});
        QCOMPARE(contentOf(target), PRECIOUS);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"out.bin"});
        session.protocol().cancelOperation(download.ticket);
        QCOMPARE(download.result.count(), 1);
    }

    void cancelFromTheProgressCallbackIsHonoured() {
        DriveSession session;
        QVERIFY(session.start());
        addRemote(session.drive, 1048576);
        QTemporaryDir dir;
        const QString target = dir.filePath("out.bin");
        CallbackRecorder<Ticket, RequestResult> result;
        QList<int> percentages;
        GoogleDriveProtocol& drive = session.protocol();
        drive.downloadFile(request(target, "1048576"), result.callback(),
                           [&](Ticket ticket, int percent) {
                               percentages.append(percent);
                               drive.cancelOperation(ticket);
                           });
        QVERIFY(result.waitForCount(1));
        QCOMPARE(std::get<1>(result.last()), Cancelled);
        QCOMPARE(percentages, QList<int>{50});
        KaltorTest::spinEventLoop();
        QCOMPARE(mediaRanges(session.server).size(), 1);
        QCOMPARE(result.count(), 1);
        QVERIFY(!QFile::exists(target));
    }

    void aTargetThatCannotBeOpenedFailsFromTheEventLoop() {
        DriveSession session;
        QVERIFY(session.start());
        addRemote(session.drive, 10);
        QTemporaryDir dir;
        Download download;
        download.start(session.protocol(), request(dir.filePath("missing/dir/out.bin"), "10"));
        QVERIFY(download.ticket >= 0);
        QCOMPARE(download.result.count(), 0);
        QVERIFY(download.result.waitForCount(1));
        QCOMPARE(std::get<0>(download.result.last()), download.ticket);
        QCOMPARE(download.outcome(), Failure);
        QCOMPARE(session.server.requestCount(), 0);
    }

    void destroyingTheServiceDropsThePartialFile() {
        QTemporaryDir dir;
        const QString target = dir.filePath("out.bin");
        writeFile(target, PRECIOUS);
        CallbackRecorder<Ticket, RequestResult> result;
        {
            DriveSession session;
            QVERIFY(session.start());
            addRemote(session.drive, 1048576);
            int media = 0;
            stallSecondRange(session.drive, &media);
            session.protocol().downloadFile(request(target, "1048576"), result.callback(), nullptr);
            QVERIFY(KaltorTest::waitUntil([&] { return media == 2; }));
        }
        QCOMPARE(result.count(), 0);
        QCOMPARE(contentOf(target), PRECIOUS);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"out.bin"});
    }
};

QTEST_MAIN(GoogleDriveDownloadTest)
#include "tst_googledrive_download.moc"
