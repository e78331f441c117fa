#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include "support/DriveSession.h"
#include "support/PeakMemory.h"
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
// Put at the target path before a download. It differs from the generated pattern, so a comparison
// tells an untouched target from a replaced one.
const QByteArray PRECIOUS = "the user's own file, which must survive";
// 3145733 bytes, five more than six ranges of 524288, so the file does not end on a range
// boundary. A third of it, where the cut replies stop, is 1048577 bytes.
const qint64 WHOLE_FILE_SIZE = 3 * 1048576 + 5;
// The most a download whose range replies go on may raise the process's peak memory: a few
// ranges for each of its four tries (AddressSanitizer keeps freed memory resident for a
// while), far below what a single such reply would take if it were held.
constexpr qint64 MAX_GROWTH_FOR_A_RANGE_REPLY = 48 * 1048576;

// The id must stay the one that request() puts in FIELD_ID, and the one in the paths the tests
// compare. Only a size is given: the tests expect the content to be DriveStandIn::generatedBytes
// from offset 0.
void addRemote(DriveStandIn& drive, qint64 size) {
    DriveFile f;
    f.id = QStringLiteral("media1");
    f.name = QStringLiteral("media.bin");
    f.generatedSize = size;
    drive.addFile(f);
}

// The title field carries the local path to write to. A null size leaves the size field out
// altogether, while "0" or "lots" is passed on as given, so the tests can tell a size that was not
// given from one that is of no use.
FileFieldData request(const QString& target, const QString& size) {
    FileFieldData data;
    data.values.insert(GoogleDriveProtocol::FIELD_ID, "media1");
    data.values.insert(GoogleDriveProtocol::FIELD_TITLE, target);
    if (!size.isNull()) data.values.insert(GoogleDriveProtocol::FIELD_SIZE, size);
    return data;
}

// The marker for a file that cannot be opened keeps a missing target from comparing equal to an
// empty one, which matters for the row that downloads zero bytes.
QByteArray contentOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// The QFile closes when the function returns, so the bytes are flushed to disk before the caller
// starts its download.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Gives the Range headers in the order of the server's request list, one entry for each request
// with alt=media. Requests for the file's record have no such parameter and are left out, so the
// list's size is also the number of media requests.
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
        // The count goes up only for media requests, because && stops before the increment for
        // others. The old value is compared, so the second request is the one that matches 1, and
        // the counter reads 2 from the moment that request is stalled. Tests wait for that 2.
        if (r.query.queryItemValue("alt") == QLatin1String("media") && (*mediaRequests)++ == 1)
            return HttpReply::stalled();
        return std::nullopt;
    });
}

// A reply with the whole file, as a server that ignores Range sends it: its bytes made as the
// client takes them.
HttpReply wholeFile(qint64 size,
                    std::function<QByteArray(qint64, int)> bytes = &DriveStandIn::generatedBytes) {
    // Status 200 and no Content-Range mark the body as the whole file, whatever range was asked
    // for. The body is empty and the size bytes come from the generator, so a reply of over 2 GiB
    // needs no buffer of that size.
    return HttpReply::text(200, QByteArray(), "application/octet-stream")
        .withGeneratedPadding(size, std::move(bytes));
}

// The bytes of a file too large to hold: one 64 KiB block over and over, each copy starting with
// its own number, so that a piece that is lost, written twice or misplaced shows.
constexpr qint64 LARGE_FILE_BLOCK = 65536;
// Works for any offset, aligned or not, because the pieces asked for need not match the blocks.
// Offset 131070 with size 4 takes two passes: the first copies the last 2 bytes of block 1, the
// second copies 2 bytes of block 2 and overwrites them with the low bytes of its number, 2 and 0.
// The size must fit in an int.
QByteArray largeFileBytes(qint64 offset, qint64 size) {
    static const QByteArray block = DriveStandIn::generatedBytes(0, LARGE_FILE_BLOCK);
    QByteArray bytes(int(size), Qt::Uninitialized);
    for (qint64 at = offset; at < offset + size;) {
        const qint64 within = at % LARGE_FILE_BLOCK;
        // Stops at the end of the block or of the request, whichever comes first, so that one pass
        // never crosses into the next block and its different number.
        const qint64 count = qMin(LARGE_FILE_BLOCK - within, offset + size - at);
        char* out = bytes.data() + (at - offset);
        memcpy(out, block.constData() + within, size_t(count));
        const quint64 number = quint64(at / LARGE_FILE_BLOCK);
        // The number takes the first 8 bytes of a block, lowest byte first. Starting at within and
        // ending at within + count writes just the part of it that lies inside this piece, so a
        // request that begins or ends in the middle of a number still gives the right bytes.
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
        // The expected bytes are made for the length actually read, as the last piece is usually
        // shorter than a MiB.
        if (read != largeFileBytes(offset, read.size())) return offset;
    }
}

// The bytes in the files of a directory that the process has open. A download writes to a
// temporary file that has no name there until it replaces the target (Qt opens it with
// O_TMPFILE), so it is found among the open files.
qint64 bytesInOpenFiles(const QString& dirPath) {
    qint64 total = 0;
    const QDir open(QStringLiteral("/proc/self/fd"));
    // The entries are links named by descriptor number. QDir::System is needed to list links whose
    // target text names no existing path, which is how Linux shows a file without a name.
    for (const QFileInfo& fd :
         open.entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        // The slash keeps a sibling directory whose name merely begins the same way from matching.
        // size() follows the link to the open file itself, so it works although the file has no
        // name in the directory.
        if (fd.symLinkTarget().startsWith(dirPath + QLatin1Char('/'))) total += fd.size();
    }
    return total;
}

// Records the callbacks of one download along with its ticket. The ticket stays -1 until
// downloadFile returns, so a result delivered from inside that call would arrive before the ticket
// is known here. outcome() reads the last recorded result, so a test has to wait for one first.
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

// Qt Test runs each private slot as a test, and a slot named like another plus _data supplies its
// rows: the test runs once per row, and QFETCH reads the columns by name and type. Renaming a test
// therefore means renaming its _data slot, and a column's type must match its QFETCH.
class GoogleDriveDownloadTest : public QObject {
    Q_OBJECT

private slots:
    // The first range comes from the host's size, capped at 524288 bytes, or is that long when the
    // size is missing or of no use. From the first reply on, the server's total decides what is
    // left to ask for. Percentages are rounded to the nearest: 524288 of 524289 already gives 100,
    // so that row reports 100 twice.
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
        // The first range ends at the host's 1000 bytes, but the reply names a total of 600000, so
        // full ranges follow. 1000 of 600000 rounds to 0, 525288 of 600000 is 87.5 and a little
        // more, so 88, and the last range is cut to the 74712 bytes left.
        QTest::newRow("host size too small")
            << qint64(600000) << "1000"
            << QStringList{"bytes=0-999", "bytes=1000-525287", "bytes=525288-599999"}
            << QList<int>{0, 88, 100};
        QTest::newRow("no size") << qint64(1000) << QString() << QStringList{"bytes=0-524287"}
                                 << QList<int>{100};
        QTest::newRow("size not a number")
            << qint64(1000) << "lots" << QStringList{"bytes=0-524287"} << QList<int>{100};
        // With no bytes to receive there is no percentage to report, yet the download succeeds and
        // replaces the old target with an empty file.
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
        // Lists the directory to show that the download left no second file beside the target.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"out.bin"});
        // The token has to travel in the Authorization header. In the query it would become part
        // of the URL, so its absence there is checked too.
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
        // One media request must be enough: the 200 reply already brought both ranges' worth of
        // bytes, and asking for the second range would append or fetch data twice.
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
                // Samples once per MiB, as listing the open files for every piece would be slow.
                // The offset is how far the server has got, and the open file's size is how far
                // the client has written, so the difference is what is still held between the two.
                if (offset % (16 * LARGE_FILE_BLOCK) == 0)
                    mostAhead = qMax(mostAhead, offset - bytesInOpenFiles(dir.path()));
                return largeFileBytes(offset, bytes);
            });
        });
        Download download;
        download.start(session.protocol(), request(target, QString()));
        // The limit is raised far above the one other tests use by default, as more than 2 GiB are
        // generated, sent and written.
        QVERIFY(download.result.waitForCount(1, 240000));
        QCOMPARE(download.outcome(), Success);
        QCOMPARE(mediaRanges(session.server).size(), 1);
        QCOMPARE(download.percentages(), QList<int>{100});
        // The size is compared before the content, because firstDifferenceFromLargeFile accepts a
        // file that ends too early.
        QCOMPARE(QFileInfo(target).size(), size);
        QCOMPARE(firstDifferenceFromLargeFile(target), qint64(-1));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"out.bin"});
        QVERIFY2(mostAhead < 64 * 1048576, qPrintable(QString::number(mostAhead)));
        QFile::remove(target);
    }

    void wholeRepliesAreCheckedAsTheyArrive_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("hostSize");  // null: not given
        QTest::addColumn<int>("expectedResult");
        QTest::addColumn<int>("mediaRequests");
        QTest::addColumn<int>("sizeQueries");  // of the file's record, for its size
        const QString size = QString::number(WHOLE_FILE_SIZE);
        // The last two columns count tries and record queries. A failed reply is retried until 4
        // media requests are spent. The record is asked for only when neither the reply nor the
        // host gives a length, and just once: its size is kept for the retries, so the row cut
        // short each time has 4 media requests but 1 query.
        QTest::newRow("cut short of its Content-Length")
            << "cut short" << QString() << int(Failure) << 4 << 0;
        QTest::newRow("cut short once, then whole")
            << "cut short once" << QString() << int(Success) << 2 << 0;
        QTest::newRow("chunked, without a length")
            << "chunked" << QString() << int(Success) << 1 << 0;
        // Without a length the reply ends when the connection closes, so a cut looks like its
        // end: the host's size, or else the one the file's record names, tells them apart.
        QTest::newRow("until close, whole, host size")
            << "until close" << size << int(Success) << 1 << 0;
        QTest::newRow("until close, whole, the record's size")
            << "until close" << QString() << int(Success) << 1 << 1;
        QTest::newRow("until close, cut short, host size")
            << "until close, cut short" << size << int(Failure) << 4 << 0;
        QTest::newRow("until close, cut short, the record's size")
            << "until close, cut short" << QString() << int(Failure) << 4 << 1;
        QTest::newRow("until close, cut short once, then whole")
            << "until close, cut short once" << QString() << int(Success) << 2 << 1;
        // The host's size is one byte below the real one, so the reply brings more than was
        // announced. That fails just as too few bytes would.
        QTest::newRow("until close, longer than the host's size")
            << "until close" << QString::number(WHOLE_FILE_SIZE - 1) << int(Failure) << 4 << 0;
        // Without any size to compare with, a complete reply cannot be told from a cut one, so the
        // download fails after a single media request. Trying again would not settle it.
        QTest::newRow("until close, a record without a size")
            << "until close, no size in the record" << QString() << int(Failure) << 1 << 1;
        QTest::newRow("until close, the record cannot be read")
            << "until close, record fails" << QString() << int(Failure) << 1 << 1;
    }

    void wholeRepliesAreCheckedAsTheyArrive() {
        QFETCH(QString, fault);
        QFETCH(QString, hostSize);
        QFETCH(int, expectedResult);
        QFETCH(int, mediaRequests);
        QFETCH(int, sizeQueries);
        const qint64 size = WHOLE_FILE_SIZE;
        DriveSession session;
        QVERIFY(session.start());
        addRemote(session.drive, size);
        int media = 0;
        int queries = 0;
        session.drive.setInterceptor([&](const HttpRequest& r) -> std::optional<HttpReply> {
            if (r.query.queryItemValue("alt") != QLatin1String("media")) {
                if (r.path != QLatin1String("/drive/v3/files/media1")) return std::nullopt;
                ++queries;
                if (fault.endsWith("no size in the record"))
                    return HttpReply::json(200, "{\"id\":\"media1\"}");
                if (fault.endsWith("record fails"))
                    return HttpReply::json(500, "{\"error\":{\"code\":500}}");
                return std::nullopt;
            }
            HttpReply reply = wholeFile(size);
            // media still holds the number of earlier requests here, as it is raised further down.
            // So "cut short once" cuts the first reply and lets the second one through whole.
            const bool cut =
                fault.endsWith("cut short") || (fault.endsWith("cut short once") && media == 0);
            reply.untilClose = fault.startsWith("until close");
            if (cut) {
                // A third of the file, then the connection closes.
                reply.padding = size / 3;
                // A full Content-Length over a third of the bytes lets the client see the cut from
                // the reply alone. An until-close reply gets no such header, which leaves the cut
                // looking like a normal end.
                if (!reply.untilClose) {
                    reply.headers.append({"Content-Length", QByteArray::number(size)});
                    reply.closeAfter = true;
                }
            }
            reply.chunked = fault == "chunked";
            ++media;
            return reply;
        });
        QTemporaryDir dir;
        const QString target = dir.filePath("out.bin");
        writeFile(target, PRECIOUS);
        Download download;
        download.start(session.protocol(), request(target, hostSize));
        QVERIFY(download.result.waitForCount(1));
        QCOMPARE(int(download.outcome()), expectedResult);
        QCOMPARE(media, mediaRequests);
        QCOMPARE(queries, sizeQueries);
        QCOMPARE(contentOf(target),
                 expectedResult == Success ? DriveStandIn::generatedBytes(0, size) : PRECIOUS);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"out.bin"});
        if (expectedResult == Success) QCOMPARE(download.percentages(), QList<int>{100});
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
        // The reply's last byte is 524287, which cannot lie in a file of 10 bytes.
        QTest::newRow("total smaller than the range") << "total 10" << QString();
        QTest::newRow("total changes between ranges") << "total changes" << size;
        // The numbers sent are 2^64 and one more, which do not fit in a 64-bit integer, so the
        // header cannot be read as a range.
        QTest::newRow("numbers beyond 64 bits") << "beyond 64 bits" << QString();
        // The last byte is the largest value of a qint64, so working out a length as last + 1
        // would overflow.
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
            // This fault, like the others tied to one request number, is sent only once: the next
            // request would get a proper answer. The expected Failure therefore also shows that a
            // reply with the wrong content is not retried, unlike a 503.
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
            // Both ranges have the right offsets and lengths, and only the total differs: the
            // first reply said 1048576, this one 1048577.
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

    void rangeRepliesThatBringMoreAreStopped_data() {
        QTest::addColumn<QString>("fault");
        QTest::newRow("206 that never ends") << "endless";
        QTest::newRow("206 with 64 MiB for its range") << "64 MiB";
        QTest::newRow("206 that passes its own Content-Range") << "past its Content-Range";
        QTest::newRow("206 that names more than was asked") << "more than asked";
        QTest::newRow("503 that never ends") << "endless 503";
        QTest::newRow("200 with a Content-Range that never ends") << "endless 200";
    }

    // A range reply is held to the range it answers, at most the one asked for: one that goes
    // on is stopped there, counts as a failed reply, and costs no more than a few ranges.
    void rangeRepliesThatBringMoreAreStopped() {
        QFETCH(QString, fault);
        DriveSession session;
        QVERIFY(session.start());
        addRemote(session.drive, 1048576);
        int media = 0;
        session.drive.setInterceptor([&](const HttpRequest& r) -> std::optional<HttpReply> {
            if (r.query.queryItemValue("alt") != QLatin1String("media")) return std::nullopt;
            ++media;
            QByteArray contentRange = "bytes 0-524287/1048576";
            // -1 makes the padding go on without end. Only the 64 MiB fault has a finite length,
            // itself above the limit on memory growth, so holding that reply whole would fail the
            // test.
            qint64 padding = -1;
            int status = 206;
            if (fault == "64 MiB") padding = 64 * 1048576;
            if (fault == "past its Content-Range") contentRange = "bytes 0-999/1048576";
            // The header agrees with itself, so it takes a comparison with the range asked for to
            // see that it promises too much.
            if (fault == "more than asked")
                contentRange = "bytes 0-9223372036854775806/9223372036854775807";
            if (fault == "endless 503") {
                status = 503;
                contentRange.clear();
            }
            if (fault == "endless 200") status = 200;
            HttpReply reply = HttpReply::text(status, QByteArray(), "application/octet-stream")
                                  .withGeneratedPadding(padding, &DriveStandIn::generatedBytes);
            if (!contentRange.isEmpty()) reply.withHeader("Content-Range", contentRange);
            return reply;
        });
        QTemporaryDir dir;
        const QString target = dir.filePath("out.bin");
        writeFile(target, PRECIOUS);

        // The peak is reset after the session is set up, so that the growth measured belongs to
        // the download. The server runs in the same process and its memory counts as well, which
        // is why its replies are generated piece by piece.
        QVERIFY(KaltorTest::resetPeakResident());
        const qint64 before = KaltorTest::peakResidentBytes();
        QVERIFY(before > 0);
        Download download;
        download.start(session.protocol(), request(target, "1048576"));
        QVERIFY(download.result.waitForCount(1, 30000));
        const qint64 growth = KaltorTest::peakResidentBytes() - before;
        QCOMPARE(download.outcome(), Failure);
        QVERIFY2(growth < MAX_GROWTH_FOR_A_RANGE_REPLY,
                 qPrintable(QStringLiteral("peak memory rose by %1 MiB").arg(growth >> 20)));
        QCOMPARE(media, 4);  // the first try and 3 retries
        QCOMPARE(contentOf(target), PRECIOUS);
    }

    void aFileThatChangesBetweenRangesStartsOverOnce_data() {
        QTest::addColumn<QString>("validators");   // what each range reply names its version by
        QTest::addColumn<QList<int>>("versions");  // of the file, for each media request
        QTest::addColumn<int>("expectedResult");
        // In the order of the requests: version 1 answers the first range, version 2 the second,
        // the mismatch starts the download over, and version 2 answers both ranges again. That
        // makes 4 media requests. In the row ending in 3, the second pass meets another change and
        // the download fails.
        QTest::newRow("ETag, changed once") << "ETag" << QList<int>{1, 2, 2, 2} << int(Success);
        QTest::newRow("Last-Modified, changed once")
            << "Last-Modified" << QList<int>{1, 2, 2, 2} << int(Success);
        QTest::newRow("both, changed once") << "both" << QList<int>{1, 2, 2, 2} << int(Success);
        QTest::newRow("ETag, changed again after starting over")
            << "ETag" << QList<int>{1, 2, 2, 3} << int(Failure);
        // While the ETag stays the same a different Last-Modified does not count as a change, so
        // two requests are enough.
        QTest::newRow("the same ETag, another Last-Modified")
            << "same ETag" << QList<int>{1, 1} << int(Success);
    }

    // Ranges of two versions of a file make neither. The replies' validator (the ETag, else the
    // Last-Modified) tells them apart: a change starts the download over once.
    void aFileThatChangesBetweenRangesStartsOverOnce() {
        QFETCH(QString, validators);
        QFETCH(QList<int>, versions);
        QFETCH(int, expectedResult);
        const qint64 size = 1048576;
        DriveSession session;
        QVERIFY(session.start());
        addRemote(session.drive, size);
        // Version v of the file: the pattern shifted by v - 1 bytes, the same size.
        const auto versionBytes = [](int version, qint64 offset, qint64 length) {
            return DriveStandIn::generatedBytes(offset + version - 1, length);
        };
        int media = 0;
        session.drive.setInterceptor([&](const HttpRequest& r) -> std::optional<HttpReply> {
            if (r.query.queryItemValue("alt") != QLatin1String("media")) return std::nullopt;
            // Requests past the end of the list get the last version, so a download that asks too
            // often still gets answers and is caught by the comparison of media with the list's
            // size.
            const int version = versions.value(media++, versions.last());
            // mid(6) drops "bytes=", so "bytes=524288-1048575" splits into 524288 and 1048575. The
            // end is capped at the last byte of the file, as a range may ask beyond it.
            const QList<QByteArray> range = r.header("Range").mid(6).split('-');
            const qint64 first = range.value(0).toLongLong();
            const qint64 last = qMin(range.value(1).toLongLong(), size - 1);
            HttpReply reply =
                HttpReply::text(206, versionBytes(version, first, last - first + 1))
                    .withHeader("Content-Range", "bytes " + QByteArray::number(first) + '-' +
                                                     QByteArray::number(last) + "/1048576");
            const QByteArray number = QByteArray::number(version);
            if (validators == "ETag" || validators == "both")
                reply.withHeader("ETag", "\"v" + number + '"');
            // The same version, but a Last-Modified of each reply's own.
            const QByteArray day = validators == "same ETag" ? QByteArray::number(media) : number;
            if (validators == "same ETag") reply.withHeader("ETag", "\"v1\"");
            if (validators != "ETag")
                reply.withHeader("Last-Modified", "Mon, 0" + day + " Feb 2026 04:05:06 GMT");
            return reply;
        });
        QTemporaryDir dir;
        const QString target = dir.filePath("out.bin");
        writeFile(target, PRECIOUS);
        Download download;
        download.start(session.protocol(), request(target, QString::number(size)));
        QVERIFY(download.result.waitForCount(1));
        QCOMPARE(int(download.outcome()), expectedResult);
        QCOMPARE(media, versions.size());
        QCOMPARE(contentOf(target),
                 expectedResult == Success ? versionBytes(versions.last(), 0, size) : PRECIOUS);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"out.bin"});
    }

    // Three retries are shared by all ranges. The last row shows it: two failures before the first
    // range and two before the second would pass if the count began anew after a success, but the
    // fourth failure overall ends the download. In the row before it, the fifth request is past
    // the list and succeeds.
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
        // A second media request means that the first range is complete and its 50 percent
        // reported, while the stalled reply keeps the download running. The cancel is thus sure to
        // fall in the middle of the transfer.
        QVERIFY(KaltorTest::waitUntil([&] { return media == 2; }));
        session.protocol().cancelOperation(download.ticket);
        QCOMPARE(download.result.count(), 1);  // inside the call
        QCOMPARE(download.outcome(), Cancelled);
        QCOMPARE(download.percentages(), QList<int>{50});
        QCOMPARE(contentOf(target), PRECIOUS);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"out.bin"});
        // Cancelling a ticket that has already ended must do nothing, above all not report a
        // second result.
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
        // Cancels from inside the protocol's own callback, while it is still handling the first
        // range. The code after the callback must notice this and not ask for the second range.
        drive.downloadFile(request(target, "1048576"), result.callback(),
                           [&](Ticket ticket, int percent) {
                               percentages.append(percent);
                               drive.cancelOperation(ticket);
                           });
        QVERIFY(result.waitForCount(1));
        QCOMPARE(std::get<1>(result.last()), Cancelled);
        QCOMPARE(percentages, QList<int>{50});
        // Gives a late request or a second result the chance to turn up before the counts are
        // compared.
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
        // The download gets a valid ticket even though it cannot begin, and the failure comes
        // later through the event loop. The caller so knows the ticket before its callback names
        // it. The target is opened before anything is sent, hence no request reaches the server.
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
        // Declared outside the inner block, as it must outlive the session to show whether
        // destroying it calls back.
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
        // Destroying the session with a download under way reports no result, not even Cancelled,
        // and leaves the old target in place.
        QCOMPARE(result.count(), 0);
        QCOMPARE(contentOf(target), PRECIOUS);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"out.bin"});
    }
};

QTEST_MAIN(GoogleDriveDownloadTest)
#include "tst_googledrive_download.moc"
