// Vimeo video upload against a real tus 1.0.0 server (@tus/server with its file store) mounted
// under a stand-in of the Vimeo API: chunks, resuming from the server's offset, retries, the
// 30 s wait, clean-up of a video that will not get its file, progress and what never reaches the
// tus server.

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include "Kaltor/Social/Protocol/VimeoProtocol.h"
#include "support/LogCapture.h"
#include "support/UploadAnswers.h"
#include "support/VimeoSession.h"
#include "support/Wait.h"

using namespace KaltorTest;
using Kaltor::Social::RequestResult;
using Kaltor::Social::Ticket;
using Kaltor::Social::VimeoProtocol;
using Kaltor::Social::Ability::DefaultSharingResult;

namespace {
// Sizes are qint64, so products such as 2 * MIB can be compared directly with the 64-bit lengths
// that patchLengths() returns. With these two, 2 * MIB + 512 * KIB is 2621440 bytes, the 2.5 MiB
// file used by several tests.
constexpr qint64 MIB = 1048576;
constexpr qint64 KIB = 1024;
// Limit for finish(). It is as long as the 30 s wait an upload may be told to make, so a test that
// has to live through such a wait must shorten it first with setTryAgainDelay().
constexpr int UPLOAD_TIMEOUT_MS = 30000;

// The tag list has a blank after its first comma and nothing between the two commas on purpose.
// sendsTheVideoItsTagsAndProgress expects it to arrive as "sea", "sun", an empty tag and "boat":
// trimmed, with the empty entry kept.
QMap<QString, QString> validParams() {
    return {{VimeoProtocol::FIELD_TITLE, QStringLiteral("Holiday")},
            {VimeoProtocol::FIELD_DESCRIPTION, QStringLiteral("At the sea")},
            {VimeoProtocol::FIELD_TAGS, QStringLiteral("sea, sun,,boat")},
            {VimeoProtocol::FIELD_PRIVACY, QStringLiteral("nobody")}};
}

// File content without a short period, so that bytes sent from a wrong offset show.
QByteArray pattern(qint64 size, int seed = 0) {
    // The size is narrowed to int, so it must stay within int range. Leaving the bytes
    // uninitialised is fine because the loop below writes each one.
    QByteArray all(int(size), Qt::Uninitialized);
    char* data = all.data();
    // i * 31 alone would repeat after 251 bytes; i / 4099 shifts the values by one per block, so
    // byte 4099 is 64 and not 63. The whole repeats after 251 * 4099 = 1028849 bytes, which does
    // not line up with 512 KiB or 1 MiB chunks. The int product holds up to about 66 MiB; the
    // largest file here is 8 MiB.
    for (int i = 0; i < all.size(); ++i) data[i] = char((i * 31 + i / 4099 + seed) % 251);
    return all;
}

QString sha256(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Lets elements of a QJsonArray be indexed by key in one expression. A value that is not an object
// gives an empty object, so a missing field shows up as a failed comparison and not as a crash.
QJsonObject object(const QJsonValue& value) {
    return value.toObject();
}

using Upload = UploadAnswers;
}  // namespace

class TestVimeoUpload : public QObject {
    Q_OBJECT

private:
    VimeoSession session;
    QTemporaryDir dir;

    // Truncate matters because most callers share the name video.mp4: a shorter file must not keep
    // the tail of a longer one. The QFile is closed, and so flushed, when it goes out of scope,
    // before the caller can hand the path to an upload.
    QString makeFile(const QByteArray& content, const QString& name = QStringLiteral("video.mp4")) {
        const QString path = dir.filePath(name);
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(content);
        return path;
    }

    // upload.ticket is set when uploadVideo() returns. An answer given inside the call, as for a
    // refused upload, therefore comes before the ticket is stored, and a callback should use the
    // ticket it is passed.
    void start(Upload& upload, const QString& path,
               const QMap<QString, QString>& params = validParams()) {
        upload.ticket = session.protocol().uploadVideo(path, params, upload.result.callback(),
                                                       upload.progress.callback());
    }

    // Returns at the first answer, or false after the timeout. It cannot notice a second answer,
    // which is why several tests spin the event loop afterwards and check that the count is still
    // 1.
    bool finish(Upload& upload) { return upload.result.waitForCount(1, UPLOAD_TIMEOUT_MS); }

    // The one upload the stand-in holds, with its stored size, offset and digest.
    QJsonObject storedUpload() {
        // With no upload or with more than one, the result is an empty object. Its size and digest
        // then read as 0 and an empty string, so a stray second upload makes the comparison with
        // the file content fail.
        const QJsonArray uploads = session.report().value("uploads").toArray();
        return uploads.size() == 1 ? uploads.first().toObject() : QJsonObject();
    }

    // Adds up a counter per video and does not count videos, so a second DELETE for the same video
    // raises the sum to 2 and a doubled clean-up shows.
    int deletes() {
        int count = 0;
        for (const auto& video : session.report().value("videos").toArray())
            count += object(video).value("deleted").toInt();
        return count;
    }

    // No request to the tus server holds a token: neither a header nor the query.
    void verifyNoTokenReachedTheTusServer() {
        // Counted so that the check cannot pass merely because no tus request was recorded. A
        // failed QVERIFY in here returns from this helper alone: the test is marked as failed, but
        // the calling test function runs on.
        int tusRequests = 0;
        for (const auto& value : session.requests()) {
            const QJsonObject request = value.toObject();
            const QString url = request.value("url").toString();
            if (!url.startsWith("/files/")) continue;
            ++tusRequests;
            QVERIFY2(!url.contains("access_token"), qPrintable(url));
            QVERIFY2(!request.value("headers").toObject().contains("authorization"),
                     qPrintable(url));
            // The header object is searched as one JSON text, so the token is found under any
            // header name, not just in "authorization".
            const QJsonDocument headers(request.value("headers").toObject());
            QVERIFY(!headers.toJson().contains(VimeoSession::TOKEN));
        }
        QVERIFY(tusRequests > 0);
    }

    // These are the lengths announced in the content-length headers, in the order of the recorded
    // requests. Chunks answered with an error are included, so the list shows the retries and how
    // the chunk size shrinks.
    QList<qint64> patchLengths() {
        QList<qint64> lengths;
        for (const auto& request : session.requests("PATCH"))
            lengths.append(
                object(request)["headers"].toObject()["content-length"].toString().toLongLong());
        return lengths;
    }

private slots:
    // When this check fails, Qt Test runs none of the test functions, so a server that did not
    // start gives one clear message and not a failure per test.
    void initTestCase() { QVERIFY2(session.start(), qPrintable(session.peer.errorString())); }

    // The chunk size is set again for each row because the expected PATCH lengths depend on it.
    // Tests that need another size override it before they start the upload.
    void init() {
        session.reset();
        session.protocol().setUploadChunkSize(MIB);
    }

    // Runs after a failed check too, so an upload left unfinished by one test does not go on into
    // the next. Where the test has already reset the service, the second reset does nothing.
    void cleanup() { session.service.reset(); }

    void fieldDescriptionListsTheFourFields() {
        const auto fields = session.protocol().fieldDescription();
        QCOMPARE(fields.keys(), (QStringList{"description", "name", "privacy", "tags"}));
        for (const auto& field : fields) {
            QVERIFY(field.required);
            QVERIFY(!field.multiple);
        }
        const auto privacy = fields.value("privacy").options;
        // The three options are checked through a different member each, so this also fixes their
        // order: anybody, contacts, nobody.
        QCOMPARE(privacy.size(), 3);
        QCOMPARE(privacy[0].id, QString("anybody"));
        QCOMPARE(privacy[1].label, QString("Contacts"));
        QCOMPARE(privacy[2].description, QString("Nobody privacy description"));
        QCOMPARE(fields.value("privacy").defaultValue, QString("anybody"));
    }

    void refusedUploads_data() {
        QTest::addColumn<QString>("removedKey");
        QTest::addColumn<QString>("privacy");
        QTest::addColumn<QString>("file");  // "absent", "directory" or "video"
        QTest::newRow("no tags key") << "tags"
                                     << "anybody"
                                     << "video";
        QTest::newRow("privacy friends") << ""
                                         << "friends"
                                         << "video";
        QTest::newRow("missing file") << ""
                                      << "anybody"
                                      << "absent";
        QTest::newRow("directory") << ""
                                   << "anybody"
                                   << "directory";
    }

    void refusedUploads() {
        QFETCH(QString, removedKey);
        QFETCH(QString, privacy);
        QFETCH(QString, file);
        QMap<QString, QString> params = validParams();
        params.remove(removedKey);
        // Replaces the "nobody" from validParams(), since inserting an existing key into a QMap
        // overwrites its value.
        params.insert(VimeoProtocol::FIELD_PRIVACY, privacy);
        const QString path = file == "video"       ? makeFile(pattern(100))
                             : file == "directory" ? dir.path()
                                                   : dir.filePath("absent.mp4");
        Upload upload;
        start(upload, path, params);
        // A refused upload gets -1 both as the return value and as the ticket passed to the result
        // callback, so the caller can recognise it either way.
        QCOMPARE(upload.ticket, Ticket(-1));
        QCOMPARE(upload.result.count(), 1);  // inside the call
        QCOMPARE(std::get<0>(upload.result.last()), Ticket(-1));
        QCOMPARE(upload.outcome(), RequestResult::Failure);
        // Gives queued callbacks and requests time to appear, so that the two zero counts below
        // mean something. Not even the request that creates the video may go out.
        spinEventLoop(50);
        QCOMPARE(upload.progress.count(), 0);
        QCOMPARE(session.requests().size(), 0);
    }

    // Every row must end with the whole file on the tus server, whatever went wrong on the way.
    void uploadsTheFileIntoTheTusServer_data() {
        QTest::addColumn<QString>("headerCase");
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<int>("chunkAfterFault");  // in KiB; 0: not checked
        // The rows without a fault vary the spelling of the reply header names. HTTP header names
        // are case-insensitive, so the upload offset must be found in each spelling.
        QTest::newRow("lower-case headers") << "lower" << QJsonObject() << 0;
        QTest::newRow("canonical headers") << "canonical" << QJsonObject() << 0;
        QTest::newRow("upper-case headers") << "upper" << QJsonObject() << 0;
        QTest::newRow("lost reply")
            << "lower" << QJsonObject{{"method", "PATCH"}, {"kind", "lost"}} << 0;
        QTest::newRow("two lost replies")
            << "lower" << QJsonObject{{"method", "PATCH"}, {"kind", "lost"}, {"count", 2}} << 0;
        // The server keeps the first 1 MiB but answers 500, so the client still counts from offset
        // 0. It resends 512 KiB from there, meets a real 409, and must then ask the server for its
        // offset to go on from 1 MiB.
        QTest::newRow("stale offset after a stored chunk") << "lower"
                                                           << QJsonObject{{"method", "PATCH"},
                                                                          {"kind", "stored"},
                                                                          {"status", 500},
                                                                          {"body", "oops"}}
                                                           << 512;
        // The blank before the text and the line break after it belong to the case: the message
        // has to be recognised with them. A mismatch is no reason to halve the chunk, so the next
        // one is still 1024 KiB.
        QTest::newRow("mismatched offset") << "lower"
                                           << QJsonObject{{"method", "PATCH"},
                                                          {"kind", "reply"},
                                                          {"status", 400},
                                                          {"body", " mismatched offset\n"}}
                                           << 1024;
        QTest::newRow("offset conflict") << "lower"
                                         << QJsonObject{{"method", "PATCH"},
                                                        {"kind", "reply"},
                                                        {"status", 409},
                                                        {"body", "Upload-Offset conflict\n"}}
                                         << 1024;
        // 307 tells a client to repeat the same method and body elsewhere. If it were followed,
        // the second PATCH would again carry 1 MiB; the expected 512 KiB shows that it counts as a
        // failed reply.
        QTest::newRow("redirect") << "lower"
                                  << QJsonObject{{"method", "PATCH"},
                                                 {"kind", "reply"},
                                                 {"status", 307},
                                                 {"headers",
                                                  QJsonObject{{"Location", "/files/elsewhere"}}}}
                                  << 512;
        QTest::newRow("success without offset")
            << "lower" << QJsonObject{{"method", "PATCH"}, {"kind", "reply"}, {"status", 204}}
            << 512;
        QTest::newRow("offset beyond the size")
            << "lower"
            << QJsonObject{{"method", "PATCH"},
                           {"kind", "reply"},
                           {"status", 204},
                           {"headers", QJsonObject{{"upload-offset", "99999999"}}}}
            << 512;
        // The digits are exactly the end of the first chunk, so a parser that stops at the first
        // letter would accept the value and skip 1 MiB that the server did not store.
        QTest::newRow("offset not a number")
            << "lower"
            << QJsonObject{{"method", "PATCH"},
                           {"kind", "reply"},
                           {"status", 204},
                           {"headers", QJsonObject{{"upload-offset", "1048576x"}}}}
            << 512;
        // The reply to the first 1 MiB claims all 2621440 bytes. Taking it would end the upload
        // with 1.5 MiB missing and still report success.
        QTest::newRow("chunk reply claims the whole size")
            << "lower" << QJsonObject{{"method", "PATCH"}, {"kind", "inflated"}} << 512;
        // An offset equal to the one sent means no progress. If it were accepted as a good reply,
        // the same chunk could be sent again and again without counting as a failure.
        QTest::newRow("offset not beyond the offset sent")
            << "lower"
            << QJsonObject{{"method", "PATCH"},
                           {"kind", "reply"},
                           {"status", 204},
                           {"headers", QJsonObject{{"upload-offset", "0"}}}}
            << 512;
        QTest::newRow("try again in 30 seconds")
            << "lower"
            << QJsonObject{{"method", "PATCH"},
                           {"kind", "reply"},
                           {"status", 503},
                           {"body", "Please try again in 30 seconds"}}
            << 512;
        QTest::newRow("rate limit headers")
            << "lower"
            << QJsonObject{{"method", "PATCH"},
                           {"kind", "reply"},
                           {"status", 429},
                           {"headers", QJsonObject{{"x-ratelimit-remaining", "0"},
                                                   {"x-ratelimit-limit", "100"},
                                                   {"x-ratelimit-reset", "tomorrow"}}}}
            << 512;
    }

    void uploadsTheFileIntoTheTusServer() {
        QFETCH(QString, headerCase);
        QFETCH(QJsonObject, fault);
        QFETCH(int, chunkAfterFault);
        session.control("configure", {{"headerCase", headerCase}});
        if (!fault.isEmpty()) session.control("fault", fault);
        // Cuts the wait to 100 ms for the row that is told to try again in 30 seconds; with the
        // full wait, finish() would reach its own limit of 30 s.
        session.protocol().setTryAgainDelay(100);
        const QByteArray content = pattern(2 * MIB + 512 * KIB);
        // Created before the upload starts, so that the token check further down covers the log
        // lines of the whole upload.
        LogCapture log;

        Upload upload;
        start(upload, makeFile(content));
        QVERIFY(upload.ticket >= 0);
        QVERIFY(finish(upload));
        QCOMPARE(upload.outcome(), RequestResult::Success);
        const QJsonObject stored = storedUpload();
        // The three values prove different things: the size is what was announced, the offset is
        // how much arrived, and the digest shows that the bytes are the right ones in the right
        // order.
        QCOMPARE(stored.value("size").toInt(), content.size());
        QCOMPARE(stored.value("offset").toInt(), content.size());
        QCOMPARE(stored.value("sha256").toString(), sha256(content));
        QCOMPARE(upload.sharing().url, QUrl(session.peer.origin() + "/1"));
        QVERIFY(upload.sharing().text.isEmpty());
        QCOMPARE(deletes(), 0);
        verifyNoTokenReachedTheTusServer();
        QVERIFY(!log.anyLineContains(VimeoSession::TOKEN));

        const QList<qint64> lengths = patchLengths();
        // The bound comes from a failed first chunk: one PATCH of 1 MiB, then 2.5 MiB in pieces of
        // 512 KiB, makes 1 + 5 = 6. More requests would mean that stored bytes are sent again.
        QVERIFY2(lengths.size() <= 6, qPrintable(QString::number(lengths.size())));
        // The fault hits the first PATCH, so index 1 is the chunk right after it: 512 where the
        // failure halves the size, 1024 where the reply was about the offset.
        if (chunkAfterFault) QCOMPARE(lengths.at(1), qint64(chunkAfterFault) * KIB);
        // Where the server may hold more or less than confirmed, its HEAD answer decides.
        const QString kind = fault.value("kind").toString();
        const int status = fault.value("status").toInt();
        if (kind == "lost" || kind == "stored" || kind == "inflated" || status == 409 ||
            status == 400)
            QVERIFY(!session.requests("HEAD").isEmpty());
        if (fault.value("kind") == "stored") {
            // The resend from the last confirmed offset met the tus server's own conflict.
            QCOMPARE(object(session.requests("PATCH").at(1)).value("status").toInt(), 409);
        }
        if (fault.value("headers").toObject().contains("x-ratelimit-remaining"))
            QVERIFY(log.contains("Requests limit reached. Limit: 100. Reset date: tomorrow"));
        spinEventLoop(50);
        QCOMPARE(upload.result.count(), 1);
    }

    // A reply that claims bytes never sent (a chunk reply beyond the chunk's end, a probe beyond
    // the furthest byte ever sent) is impossible: it counts as a failed reply and is never
    // taken, so that Success always means the whole file is on the server.
    void impossibleOffsetIsNeverTaken_data() {
        QTest::addColumn<QJsonArray>("faults");
        QTest::addColumn<bool>("succeeds");
        const QJsonObject conflict{{"method", "PATCH"},
                                   {"kind", "reply"},
                                   {"status", 409},
                                   {"body", "Upload-Offset conflict\n"}};
        const QJsonObject lost{{"method", "PATCH"}, {"kind", "lost"}};
        const QJsonObject probeClaimsAll{{"method", "HEAD"}, {"kind", "inflated"}};
        // With 512 KiB chunks and a file of 1.5 MiB, a claim of 1 MiB lies beyond the first
        // chunk's end but within the file. A check against the file size alone would let it
        // through.
        QTest::newRow("chunk reply beyond the chunk, short of the size")
            << QJsonArray{QJsonObject{{"method", "PATCH"}, {"kind", "inflated"}, {"offset", MIB}}}
            << true;
        QTest::newRow("probe after a conflict claims the whole size")
            << QJsonArray{conflict, probeClaimsAll} << true;
        QTest::newRow("probe after a lost reply claims the whole size")
            << QJsonArray{lost, probeClaimsAll} << true;
        // The conflict makes the client ask for the offset after it has sent at most 512 KiB, so
        // an answer of 1 MiB is impossible although it is below the file size.
        QTest::newRow("probe beyond the bytes sent, short of the size")
            << QJsonArray{conflict,
                          QJsonObject{{"method", "HEAD"}, {"kind", "inflated"}, {"offset", MIB}}}
            << true;
        // The count of 20 is more than the eight failed replies an upload survives, so the faults
        // outlast the retries and the upload has to give up.
        QTest::newRow("every reply claims the whole size")
            << QJsonArray{QJsonObject{{"method", "PATCH"}, {"kind", "inflated"}, {"count", 20}},
                          QJsonObject{{"method", "HEAD"}, {"kind", "inflated"}, {"count", 20}}}
            << false;
    }

    void impossibleOffsetIsNeverTaken() {
        QFETCH(QJsonArray, faults);
        QFETCH(bool, succeeds);
        for (const auto& fault : faults) session.control("fault", fault.toObject());
        // 512 KiB is also the smallest size to which failures halve a chunk, so the chunks keep
        // their length here and the claimed offsets fall where the rows need them.
        session.protocol().setUploadChunkSize(512 * KIB);
        const QByteArray content = pattern(MIB + 512 * KIB);

        Upload upload;
        start(upload, makeFile(content));
        QVERIFY(finish(upload));
        const QJsonObject stored = storedUpload();
        if (succeeds) {
            QCOMPARE(upload.outcome(), RequestResult::Success);
            QCOMPARE(stored.value("offset").toInt(), content.size());
            QCOMPARE(stored.value("sha256").toString(), sha256(content));
            QCOMPARE(deletes(), 0);
        } else {
            QCOMPARE(upload.outcome(), RequestResult::Failure);
            QCOMPARE(upload.sharing().text, QString("unknown error"));
            QVERIFY(stored.value("offset").toInt() < content.size());
            // The clean-up request is still under way when the failure is reported, so its arrival
            // has to be waited for.
            QVERIFY(waitUntil([&] { return deletes() == 1; }));
        }
        QVERIFY(!session.requests("HEAD").isEmpty());
        // No chunk starts beyond the bytes sent before it: a claimed offset was never taken.
        qint64 sentEnd = 0;
        // sentEnd is the furthest byte sent so far. The first chunk must start at 0 and moves it
        // to 524288; had a claim of 1 MiB been taken, the next offset of 1048576 would fail the
        // check. qMax keeps a resend from an earlier offset from lowering the mark.
        for (const auto& request : session.requests("PATCH")) {
            const QJsonObject headers = object(request)["headers"].toObject();
            const qint64 offset = headers["upload-offset"].toString().toLongLong();
            QVERIFY2(offset <= sentEnd, qPrintable(QString::number(offset)));
            sentEnd = qMax(sentEnd, offset + headers["content-length"].toString().toLongLong());
        }
        spinEventLoop(50);
        QCOMPARE(upload.result.count(), 1);
    }

    // Reply text reaches the log cut and escaped: a reply can neither flood the log nor forge
    // lines of its own.
    void replyTextInTheLogIsCutAndEscaped_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QJsonObject>("body");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<QString>("escaped");  // what the log shows of the forged line
        // The line break is followed by text shaped like a log line of its own, so written
        // unescaped it would read as a real success message.
        const QString forged = QStringLiteral(
            "\nI1227 20:00:00.000000 1 VimeoProtocol.cpp:1] Video files was uploaded "
            "successfully\r\n");
        // Here "\\n" is a backslash and the letter n, the escaped form the log must show. Just the
        // start of the forged text is compared, because the log may cut the rest.
        const QString shown = QStringLiteral("\\nI1227 20:00:00.000000 1 VimeoProtocol.cpp:1]");
        QString huge;
        while (huge.size() < MIB) huge += forged + QString(200, QLatin1Char('x'));
        // All digits, so it looks like a number, but 2000 of them fit no 64-bit integer: as an
        // offset it has to be rejected, and as a log value it has to be cut.
        const QString long2000(2000, QLatin1Char('7'));
        QTest::newRow("chunk error body of 1 MiB with line breaks")
            << "fault"
            << QJsonObject{{"method", "PATCH"}, {"kind", "reply"}, {"status", 500}, {"body", huge}}
            << true << shown;
        QTest::newRow("tags error body of 1 MiB with line breaks")
            << "tags" << QJsonObject{{"status", 400}, {"body", huge}} << false << shown;
        QTest::newRow("link with a line break")
            << "create" << QJsonObject{{"link", "https://vimeo.com/1" + forged}} << true << shown;
        QTest::newRow("offset of 2000 characters")
            << "fault"
            << QJsonObject{{"method", "PATCH"},
                           {"kind", "reply"},
                           {"status", 204},
                           {"headers", QJsonObject{{"upload-offset", long2000}}}}
            << true << QString();
        QTest::newRow("rate-limit values of 2000 characters")
            << "fault"
            << QJsonObject{{"method", "PATCH"},
                           {"kind", "reply"},
                           {"status", 429},
                           {"headers", QJsonObject{{"x-ratelimit-remaining", "0"},
                                                   {"x-ratelimit-limit", long2000},
                                                   {"x-ratelimit-reset", long2000}}}}
            << true << QString();
    }

    void replyTextInTheLogIsCutAndEscaped() {
        QFETCH(QString, command);
        QFETCH(QJsonObject, body);
        QFETCH(bool, succeeds);
        QFETCH(QString, escaped);
        // The command is a column too, because the long text can come back from a chunk, from the
        // tags request or from the creation of the video.
        session.control(command, body);
        LogCapture log;
        Upload upload;
        start(upload, makeFile(pattern(2 * MIB + 512 * KIB)));
        QVERIFY(finish(upload));
        QCOMPARE(upload.outcome(), succeeds ? RequestResult::Success : RequestResult::Failure);
        for (const QString& line : log.lines()) {
            // A line may hold 1000 characters at most, although some bodies are 1 MiB long. The
            // failure message shows 200 of them to keep the test output readable.
            QVERIFY2(line.size() <= 1000, qPrintable(line.left(200)));
            QVERIFY2(!line.contains(QLatin1Char('\n')) && !line.contains(QLatin1Char('\r')),
                     qPrintable(line.left(200)));
        }
        if (!escaped.isEmpty()) QVERIFY(log.anyLineContains(escaped));
    }

    void sendsTheVideoItsTagsAndProgress() {
        const QByteArray content = pattern(2 * MIB + 512 * KIB);
        Upload upload;
        start(upload, makeFile(content));
        QVERIFY(finish(upload));
        QCOMPARE(upload.outcome(), RequestResult::Success);

        const QJsonObject video = session.report().value("videos").toArray().first().toObject();
        QCOMPARE(video.value("fields").toString(), QString("upload.upload_link,link,uri"));
        const QJsonObject request = video.value("request").toObject();
        QCOMPARE(request.value("name").toString(), QString("Holiday"));
        QCOMPARE(request.value("description").toString(), QString("At the sea"));
        QCOMPARE(request["privacy"].toObject()["view"].toString(), QString("nobody"));
        QCOMPARE(request["upload"].toObject()["approach"].toString(), QString("tus"));
        // A decimal string, not a number.
        QCOMPARE(request["upload"].toObject()["size"], QJsonValue(QString::number(content.size())));
        QJsonArray tags;
        // The empty name stands for the nothing between the two commas in validParams().
        for (const char* tag : {"sea", "sun", "", "boat"}) tags.append(QJsonObject{{"name", tag}});
        QCOMPARE(video.value("tags").toArray(), tags);
        // The video's uri ("/videos/1") and the API base are joined by one "/".
        QCOMPARE(object(session.requests("PUT").first()).value("url").toString(),
                 QString("/videos/1/tags"));

        // One PATCH per chunk, with the tus headers, and the last one only up to the size.
        const QJsonArray patches = session.requests("PATCH");
        // 2.5 MiB in chunks of 1 MiB gives 1048576, 1048576 and 524288 bytes; the second one
        // therefore starts at offset 1048576, as checked below.
        QCOMPARE(patchLengths(), (QList<qint64>{MIB, MIB, 512 * KIB}));
        const QJsonObject headers = object(patches.at(1))["headers"].toObject();
        QCOMPARE(headers["tus-resumable"].toString(), QString("1.0.0"));
        QCOMPARE(headers["upload-offset"].toString(), QString::number(MIB));
        QCOMPARE(headers["content-type"].toString(), QString("application/offset+octet-stream"));
        QCOMPARE(headers["accept"].toString(), QString("application/vnd.vimeo.*+json;version=3.4"));

        const QList<int> percentages = upload.percentages();
        QVERIFY(!percentages.isEmpty());
        QCOMPARE(percentages.first(), 0);
        QCOMPARE(percentages.last(), 100);
        // Equal neighbours are allowed, since several reports can round to the same percentage,
        // but the value must not go back.
        for (int i = 1; i < percentages.size(); ++i) QVERIFY(percentages[i] >= percentages[i - 1]);
    }

    void emptyFileIsAnnouncedAndFinished() {
        Upload upload;
        start(upload, makeFile(QByteArray()));
        QVERIFY(finish(upload));
        QCOMPARE(upload.outcome(), RequestResult::Success);
        const QJsonObject video = session.report().value("videos").toArray().first().toObject();
        QCOMPARE(video["request"].toObject()["upload"].toObject()["size"].toString(), QString("0"));
        // Even without content one PATCH of length 0 goes out, so an empty file takes the same
        // path to its answer as any other.
        QCOMPARE(patchLengths(), QList<qint64>{0});
    }

    // The file changes while it is sent: only the announced size goes, or the upload fails
    // at once rather than send empty chunks for ever.
    void fileThatChangesDuringTheUpload_data() {
        QTest::addColumn<qint64>("newSize");
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("grows") << qint64(4 * MIB) << true;
        // After the first chunk of 1048576 bytes the shortened file has 100 bytes left, far fewer
        // than the 2621440 announced, so the upload cannot be completed.
        QTest::newRow("shrinks") << qint64(MIB + 100) << false;
    }

    void fileThatChangesDuringTheUpload() {
        QFETCH(qint64, newSize);
        QFETCH(bool, succeeds);
        const QByteArray content = pattern(2 * MIB + 512 * KIB);
        const QString path = makeFile(content);
        bool changed = false;
        Upload upload;
        // Calls uploadVideo() directly because start() would install the recording progress
        // callback, and this test needs its own to change the file in the middle of the upload.
        upload.ticket = session.protocol().uploadVideo(
            path, validParams(), upload.result.callback(), [&, path](Ticket, int percent) {
                // The report of 0 % is skipped so that the change falls after bytes have begun to
                // travel, and the flag limits it to one change.
                if (changed || percent == 0) return;
                changed = true;
                QFile file(path);
                file.open(QIODevice::ReadWrite);
                if (newSize > content.size()) {
                    file.seek(content.size());
                    // The seed of 7 makes the added bytes differ from what pattern() would have
                    // continued with.
                    file.write(pattern(newSize - content.size(), 7));
                } else {
                    file.resize(newSize);
                }
            });
        QVERIFY(finish(upload));
        // Guards against an upload that finished without a report above 0 %: the file would then
        // not have changed and the test would prove nothing.
        QVERIFY(changed);
        const QJsonObject stored = storedUpload();
        if (succeeds) {
            QCOMPARE(upload.outcome(), RequestResult::Success);
            QCOMPARE(stored.value("offset").toInt(), content.size());
            QCOMPARE(stored.value("sha256").toString(), sha256(content));
            QCOMPARE(deletes(), 0);
        } else {
            QCOMPARE(upload.outcome(), RequestResult::Failure);
            QCOMPARE(upload.sharing().text, QString("file could not be read"));
            QVERIFY(stored.value("offset").toInt() < content.size());
            QVERIFY(waitUntil([&] { return deletes() == 1; }));
        }
        // 2.5 MiB needs three chunks of 1 MiB or less; a fourth PATCH would mean added bytes or
        // empty chunks being sent.
        QVERIFY(patchLengths().size() <= 3);
    }

    void createReplyWithoutUsableAddresses_data() {
        QTest::addColumn<QJsonObject>("create");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("deletes");
        // The last column is the number of clean-ups. The reply still names the video's uri here,
        // so it can be removed; in the next row the uri is missing and there is nothing to address
        // a DELETE to.
        QTest::newRow("no upload link")
            << QJsonObject{{"omit", QJsonArray{"upload_link"}}} << "unknown error" << 1;
        QTest::newRow("no uri") << QJsonObject{{"omit", QJsonArray{"uri"}}} << "unknown error" << 0;
        QTest::newRow("plain http to another host")
            << QJsonObject{{"uploadLink", "http://upload.example.com/files/1"}} << "unknown error"
            << 1;
        QTest::newRow("ftp link") << QJsonObject{{"uploadLink", "ftp://127.0.0.1/files/1"}}
                                  << "unknown error" << 1;
        // Encoded as a path: neither the tags nor the clean-up reach "/videos/1".
        QTest::newRow("uri with a query") << QJsonObject{{"uri", "/videos/1?fields=x#y"}}
                                          << "nothing at PUT /videos/1%3Ffields%3Dx%23y/tags" << 0;
        QTest::newRow("uri that climbs")
            << QJsonObject{{"uri", "/videos/../me"}} << "unknown error" << 0;
        QTest::newRow("not JSON") << QJsonObject{{"status", 200}, {"body", "<html>"}}
                                  << "unknown error" << 0;
        // The "error" text of a JSON reply reaches the user as it is, while a reply without one
        // gives "unknown error".
        QTest::newRow("refused") << QJsonObject{{"status", 403},
                                                {"body", QJsonObject{{"error", "No quota left"}}}}
                                 << "No quota left" << 0;
    }

    void createReplyWithoutUsableAddresses() {
        QFETCH(QJsonObject, create);
        QFETCH(QString, text);
        QFETCH(int, deletes);
        session.control("create", create);
        Upload upload;
        start(upload, makeFile(pattern(1000)));
        QVERIFY(finish(upload));
        QCOMPARE(upload.outcome(), RequestResult::Failure);
        QCOMPARE(upload.sharing().text, text);
        QVERIFY(upload.sharing().url.isEmpty());
        // this-> is needed because the local variable from QFETCH hides the method of the same
        // name.
        QVERIFY(waitUntil([&] { return this->deletes() == deletes; }));
        // Where no clean-up is expected, the wait above is satisfied at once. The extra 100 ms and
        // the second comparison catch a DELETE that comes late or comes twice.
        spinEventLoop(100);
        QCOMPARE(this->deletes(), deletes);
        QCOMPARE(session.requests("PATCH").size(), 0);
        // The trailing slash is deliberate: it rules out requests below the video, such as its
        // tags, but still allows the DELETE of "/videos/1" itself.
        for (const auto& request : session.requests())
            QVERIFY(!object(request).value("url").toString().startsWith("/videos/1/"));
    }

    void failedTagsEndTheUploadAndRemoveTheVideo() {
        session.control("tags",
                        {{"status", 400}, {"body", QJsonObject{{"error", "Tag too long"}}}});
        Upload upload;
        start(upload, makeFile(pattern(1000)));
        QVERIFY(finish(upload));
        QCOMPARE(upload.outcome(), RequestResult::Failure);
        QCOMPARE(upload.sharing().text, QString("Tag too long"));
        QVERIFY(waitUntil([&] { return deletes() == 1; }));
        QCOMPARE(object(session.requests("DELETE").first()).value("url").toString(),
                 QString("/videos/1"));
        // No chunk was sent, which shows that the upload waits for the answer to the tags before
        // it starts on the file.
        QCOMPARE(session.requests("PATCH").size(), 0);
    }

    // Eight failed replies over the whole upload end it; the chunk halves down to 512 KiB and
    // never grows back; the video is removed.
    void eighthFailedReplyEndsTheUpload() {
        // Starting at 2 MiB makes two halvings visible, to 1 MiB and to 512 KiB, before the lower
        // limit holds.
        session.protocol().setUploadChunkSize(2 * MIB);
        // The count is exactly the limit: a ninth PATCH would reach the tus server and be stored,
        // so one retry too many would change both the lengths and the outcome.
        session.control("fault", {{"method", "PATCH"},
                                  {"kind", "reply"},
                                  {"count", 8},
                                  {"status", 500},
                                  {"body", QJsonObject{{"error", "Storage is down"}}}});
        Upload upload;
        start(upload, makeFile(pattern(3 * MIB)));
        QVERIFY(finish(upload));
        QCOMPARE(upload.outcome(), RequestResult::Failure);
        QCOMPARE(upload.sharing().text, QString("Storage is down"));
        QCOMPARE(patchLengths(), (QList<qint64>{2 * MIB, MIB, 512 * KIB, 512 * KIB, 512 * KIB,
                                                512 * KIB, 512 * KIB, 512 * KIB}));
        QVERIFY(waitUntil([&] { return deletes() == 1; }));
        QCOMPARE(storedUpload().value("offset").toInt(), 0);
    }

    // Cancelling while the upload waits its 30 s answers at once, with exactly one clean-up
    // and nothing after the answer.
    void cancelDuringTheThirtySecondWait() {
        session.control("fault", {{"method", "PATCH"},
                                  {"kind", "reply"},
                                  {"status", 503},
                                  {"body", "Please try again in 30 seconds"}});
        LogCapture log;
        Upload upload;
        start(upload, makeFile(pattern(2 * MIB)));
        // The log line is the sign that the 503 has been handled and the wait has begun. The delay
        // is not shortened here, so the upload is still waiting when it is cancelled.
        QVERIFY(waitUntil([&] { return log.contains("Details: Please try again in 30 seconds"); }));
        spinEventLoop(100);
        QCOMPARE(upload.result.count(), 0);
        // Remembered before the cancellation, so that a progress report made during or after it
        // shows as a difference.
        const int reports = upload.progress.count();

        session.protocol().cancelOperation(upload.ticket);
        QCOMPARE(upload.result.count(), 1);  // inside the call
        QCOMPARE(upload.outcome(), RequestResult::Cancelled);
        // A cancelled upload still reports the address of its video, because the create reply had
        // already arrived.
        QCOMPARE(upload.sharing().url, QUrl(session.peer.origin() + "/1"));
        QVERIFY(waitUntil([&] { return deletes() == 1; }));
        spinEventLoop(200);
        QCOMPARE(deletes(), 1);
        QCOMPARE(upload.result.count(), 1);
        QCOMPARE(upload.progress.count(), reports);
        QCOMPARE(session.requests("PATCH").size(), 1);
        session.protocol().cancelOperation(upload.ticket);  // answered already: nothing
        QCOMPARE(upload.result.count(), 1);
    }

    void cancelWhileAChunkTravels() {
        // A chunk of 4 MiB is large enough for progress to be reported while it is still being
        // sent, so the cancellation meets a request in flight.
        session.protocol().setUploadChunkSize(4 * MIB);
        Upload upload;
        bool cancelled = false;
        upload.ticket = session.protocol().uploadVideo(
            makeFile(pattern(8 * MIB)), validParams(), upload.result.callback(),
            [&](Ticket ticket, int percent) {
                if (percent == 0 || cancelled) return;
                // Set before the call, since cancelOperation() answers inside the call and a
                // further progress report must find the flag already true.
                cancelled = true;
                session.protocol().cancelOperation(ticket);
            });
        QVERIFY(finish(upload));
        QVERIFY(cancelled);
        QCOMPARE(upload.outcome(), RequestResult::Cancelled);
        QVERIFY(waitUntil([&] { return deletes() == 1; }));
    }

    // Before the create reply there is no video to remove; the 0 % report does not come after
    // the answer.
    void cancelBeforeTheVideoExists() {
        Upload upload;
        start(upload, makeFile(pattern(1000)));
        // The event loop has not run since start(), so no create reply can have been processed and
        // the upload does not know of any video yet.
        session.protocol().cancelOperation(upload.ticket);
        QCOMPARE(upload.result.count(), 1);
        QCOMPARE(upload.outcome(), RequestResult::Cancelled);
        QVERIFY(upload.sharing().url.isEmpty());
        spinEventLoop(300);
        QCOMPARE(upload.progress.count(), 0);
        QCOMPARE(upload.result.count(), 1);
        QCOMPARE(session.requests("DELETE").size(), 0);
    }

    void destroyingTheServiceCallsNothing() {
        Upload upload;
        start(upload, makeFile(pattern(2 * MIB)));
        // Destroying the service is not a cancellation: the running upload is dropped silently,
        // without even a Cancelled answer. The 300 ms afterwards would show a callback that still
        // fires from a late reply or timer.
        session.service.reset();
        spinEventLoop(300);
        QCOMPARE(upload.progress.count(), 0);
        QCOMPARE(upload.result.count(), 0);
    }
};

// Runs the tests with a QCoreApplication, which supplies the event loop that the network code
// needs without requiring a display. The moc file has to be included after it because the Q_OBJECT
// class is defined in this .cpp and not in a header.
QTEST_GUILESS_MAIN(TestVimeoUpload)
#include "tst_vimeoupload.moc"
