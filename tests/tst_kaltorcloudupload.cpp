#include <memory>

#include <QtTest>

#include "Kaltor/Social/Protocol/KaltorCloudProtocol.h"
#include "support/KaltorCloudSession.h"
#include "support/LogCapture.h"
#include "support/Wait.h"

using namespace Kaltor::Social;
using KaltorTest::CallbackRecorder;
using KaltorTest::HttpReply;
using KaltorTest::KaltorCloudStandIn;
using Params = QMap<QString, QString>;

// QFETCH and addColumn store their values in a QVariant, so a column type that Qt does not know
// has to be declared here. The alias Params is needed as well as handy: the comma in QMap<QString,
// QString> would split the macro's argument in two.
Q_DECLARE_METATYPE(KaltorTest::HttpReply)
Q_DECLARE_METATYPE(Params)

namespace {
// The expected ranges below spell this size out: 524288 bytes make the first range end at 524287,
// because both ends of a Content-Range are inclusive. A change here means changing those strings
// too.
constexpr qint64 CHUNK = 524288;

using ResultRecorder = CallbackRecorder<Ticket, RequestResult, const KaltorCloudSharingResult&>;
using ProgressRecorder = CallbackRecorder<Ticket, int>;

// Fills a buffer so that misplaced bytes show. Each block of 4096 bytes is shifted by its block
// number: byte 0 is 0, byte 4096 is 28672 + 1, cut to 8 bits, so 1. Neighbouring chunks are 128
// blocks apart and differ in every byte. The pattern repeats after 1048576 bytes, so the first and
// third chunks are alike; the range checks tell those two apart.
QByteArray pattern(qint64 size) {
    QByteArray data(int(size), Qt::Uninitialized);
    for (int i = 0; i < data.size(); ++i) data[i] = char((i * 7 + i / 4096) & 0xff);
    return data;
}

// Waits for the first call only and returns false when the time runs out. A second, unwanted call
// would not be noticed here, so tests that care run the event loop once more and compare the count
// afterwards.
template <typename Recorder>
bool answered(const Recorder& recorder, int timeoutMs = 5000) {
    return KaltorTest::waitUntil([&recorder] { return recorder.count() >= 1; }, timeoutMs);
}

// Selects which of the service's three upload methods the helper upload() calls, so that one table
// can cover them all.
enum Kind { Video, Photo, Generic };
}  // namespace

// Stands after the unnamed namespace because the macro specialises a Qt template and has to be
// used at global scope.
Q_DECLARE_METATYPE(Kind)
Q_DECLARE_METATYPE(KaltorTest::KaltorCloudStandIn::FinalReply)

class KaltorCloudUploadTest : public QObject, protected KaltorTest::KaltorCloudSession {
    Q_OBJECT

    void signIn(const QString& apiVersion = QStringLiteral("1"), const QString& appId = {}) {
        // The version set here is the one chunk addresses are expected to carry: "4" turns a
        // "/v1/" into "/v4/".
        Params params{{KaltorCloudProtocol::API_VERSION, apiVersion}};
        // The key is left out when there is no id, so that rows without an application exercise
        // the parameter being absent, not being empty.
        if (!appId.isEmpty()) params.insert(KaltorCloudProtocol::APP_ID_ON_CLOUD, appId);
        // QVERIFY leaves a function with a plain return, so a helper that uses it must return
        // void. The failure is recorded for the running test, but only this helper is left early.
        QVERIFY(signInWith(params));
    }

    // Starts an upload and returns its ticket at once; the outcome reaches the recorders later.
    // Both recorders have to be alive until then, which is why tests create them before this call.
    Ticket upload(Kind kind, const QString& path, const Params& params, ResultRecorder& result,
                  ProgressRecorder& progress) {
        // Generic breaks out to the return below the switch, which gives the function a return
        // value on every path.
        switch (kind) {
            case Video:
                return service->uploadVideo(path, params, result.callback(), progress.callback());
            case Photo:
                return service->uploadPhoto(path, params, result.callback(), progress.callback());
            case Generic:
                break;
        }
        return service->uploadFile(path, params, result.callback(), progress.callback());
    }

private slots:
    // Qt Test runs this before each data row, not just once for each function, and cleanup() after
    // it. The tests rely on that: the first file announced after a fresh start gets the id "f1",
    // and request counts begin at zero.
    void init() { QVERIFY(start()); }
    void cleanup() { stop(); }

    void chunksCoverTheFile_data() {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QStringList>("ranges");
        // The smallest file: first and last byte are the same, so the range is 0-0 with a total of
        // 1.
        QTest::newRow("one byte") << qint64(1) << QStringList{"bytes 0-0/1"};
        // A size that is an exact multiple of the chunk must end with the full chunk, with no
        // empty one after it.
        QTest::newRow("one full chunk") << CHUNK << QStringList{"bytes 0-524287/524288"};
        // One byte over the limit gives a second chunk of a single byte: 524289 in all, and the
        // last range is 524288-524288.
        QTest::newRow("one byte more")
            << CHUNK + 1 << QStringList{"bytes 0-524287/524289", "bytes 524288-524288/524289"};
        // 2 * 524288 + 1000 is 1049576, so the third range holds the remaining 1000 bytes, 1048576
        // to 1049575.
        QTest::newRow("three chunks")
            << 2 * CHUNK + 1000
            << QStringList{"bytes 0-524287/1049576", "bytes 524288-1048575/1049576",
                           "bytes 1048576-1049575/1049576"};
    }

    void chunksCoverTheFile() {
        QFETCH(qint64, size);
        QFETCH(QStringList, ranges);
        signIn(QStringLiteral("4"));
        const QByteArray data = pattern(size);
        ResultRecorder result;
        ProgressRecorder progress;
        const Ticket ticket = upload(Generic, writeFile("data.bin", data), {}, result, progress);
        QVERIFY(answered(result));
        QCOMPARE(std::get<0>(result.last()), ticket);
        QCOMPARE(std::get<1>(result.last()), Success);
        const KaltorCloudSharingResult& shared = std::get<2>(result.last());
        // Comparing the whole list checks number, order and limits of the chunks in one go, and it
        // also makes sure that the loops over versions and tokens below do not run over empty
        // lists.
        QCOMPARE(cloud->contentRanges(), ranges);
        QCOMPARE(cloud->rangeMismatches(), 0);
        QCOMPARE(cloud->file(shared.fileId).data, data);
        QCOMPARE(shared.fileName, QStringLiteral("data.bin"));
        // The id in the expected link is the one returned in the result, so the link and the id
        // have to belong to the same file.
        QCOMPARE(shared.url, QUrl(cloud->origin() + "/s/" + shared.fileId));
        // The address came with "/v1/"; the chunks go to the version in use.
        for (const QString& version : cloud->chunkVersions())
            QCOMPARE(version, QStringLiteral("v4"));
        for (const QByteArray& token : cloud->chunkTokens())
            QCOMPARE(token, cloud->accessToken().toUtf8());

        // One report of 0 before any chunk, then at least one for each chunk: three chunks need
        // four calls or more. More are allowed, since a chunk may be reported in several steps.
        QVERIFY(progress.count() >= ranges.size() + 1);
        QCOMPARE(std::get<1>(progress.at(0)), 0);
        QCOMPARE(std::get<1>(progress.last()), 100);
        int previous = 0;
        for (const auto& call : progress.calls()) {
            // Equal values may follow each other, but a percentage must not fall.
            QVERIFY(std::get<1>(call) >= previous);
            previous = std::get<1>(call);
        }
        const int calls = progress.count();
        KaltorTest::spinEventLoop();
        QCOMPARE(progress.count(), calls);  // nothing after the end
    }

    void openingRequest_data() {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QString>("name");
        QTest::addColumn<Params>("params");
        QTest::addColumn<QString>("appId");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("chunkType");

        QTest::newRow("photo") << Photo << "a.JPG" << Params{} << QString() << "/api/v1/file/create"
                               << "{\"name\":\"a.JPG\",\"size\":3,\"type\":\"image/JPG\"}"
                               << QByteArray("image/JPG") << QByteArray("image/*");
        // Everything after the first dot counts as the suffix, so "movie.final.mp4" becomes
        // "video/final.mp4". The private flag is passed but the expected body has no "private":
        // for this kind it is not sent.
        QTest::newRow("video, complete suffix")
            << Video << "movie.final.mp4" << Params{{KaltorCloudProtocol::IS_PRIVATE, "true"}}
            << QString() << "/api/v1/file/create"
            << "{\"name\":\"movie.final.mp4\",\"size\":3,\"type\":\"video/final.mp4\"}"
            << QByteArray("video/final.mp4") << QByteArray("video/*");
        // Sets every optional field that goes into the body. The lifetime arrives as text and is
        // sent as the number 30, and the chunk type given replaces the default on the PUT only.
        // The body is compared as a string, so its keys have to stand in alphabetical order, as
        // QJsonObject writes them.
        QTest::newRow("file, private for a while")
            << Generic << "doc.txt"
            << Params{{KaltorCloudProtocol::IS_PRIVATE, "true"},
                      {KaltorCloudProtocol::LIFE_TIME, "30"},
                      {KaltorCloudProtocol::MD5_HASH, "abc"},
                      {KaltorCloudProtocol::CHUNK_MIME_TYPE, "application/x-part"}}
            << QString() << "/api/v1/file/create"
            << "{\"lifetime\":30,\"md5Hash\":\"abc\",\"name\":\"doc.txt\",\"private\":true,"
               "\"size\":3,"
               "\"type\":\"application/octet-stream\"}"
            << QByteArray("application/octet-stream") << QByteArray("application/x-part");
        // Only the lower-case "true" makes a file private; "True" leaves the key out of the body.
        // The given file type is used for the announcement, while the chunks keep their own
        // default.
        QTest::newRow("private needs the exact word")
            << Generic << "doc.txt"
            << Params{{KaltorCloudProtocol::IS_PRIVATE, "True"},
                      {KaltorCloudProtocol::FILE_MIME_TYPE, "text/plain"}}
            << QString() << "/api/v1/file/create"
            << "{\"name\":\"doc.txt\",\"size\":3,\"type\":\"text/plain\"}"
            << QByteArray("text/plain") << QByteArray("application/octet-stream");
        // The id contains a space, "&" and "=", which would break the query into further items if
        // it were not encoded. The test decodes the item and expects the very same text back.
        QTest::newRow("for an application")
            << Generic << "doc.txt" << Params{} << QStringLiteral("my app&x=1")
            << "/api/v1/file/create"
            << "{\"name\":\"doc.txt\",\"size\":3,\"type\":\"application/octet-stream\"}"
            << QByteArray("application/octet-stream") << QByteArray("application/octet-stream");
        QTest::newRow("new contents")
            << Generic << "doc.txt"
            << Params{{KaltorCloudProtocol::ID, "old"}, {KaltorCloudProtocol::MD5_HASH, "h5"}}
            << QString() << "/api/v1/file/old/upload"
            << "{\"md5Hash\":\"h5\",\"size\":3}" << QByteArray("application/octet-stream")
            << QByteArray("application/octet-stream");
        // Linux file names may hold line breaks; a suffix with one names no type, so the file
        // goes out as any file of no known type would, under its full name.
        QTest::newRow("video, CR LF in the suffix")
            << Video << "clip.mp4\r\nX-Injected: 1" << Params{} << QString()
            << "/api/v1/file/create"
            << "{\"name\":\"clip.mp4\\r\\nX-Injected: 1\",\"size\":3,"
               "\"type\":\"application/octet-stream\"}"
            << QByteArray("application/octet-stream") << QByteArray("video/*");
        // A lone LF has to be treated like the CR LF above. In the body it is harmless as the JSON
        // escape \\n, so the full name can still be sent there.
        QTest::newRow("photo, LF in the suffix")
            << Photo << "a.jpg\nX-Injected: 1" << Params{} << QString() << "/api/v1/file/create"
            << "{\"name\":\"a.jpg\\nX-Injected: 1\",\"size\":3,"
               "\"type\":\"application/octet-stream\"}"
            << QByteArray("application/octet-stream") << QByteArray("image/*");
        QTest::newRow("video, CR in the suffix")
            << Video << "clip.mp4\rX-Injected: 1" << Params{} << QString() << "/api/v1/file/create"
            << "{\"name\":\"clip.mp4\\rX-Injected: 1\",\"size\":3,"
               "\"type\":\"application/octet-stream\"}"
            << QByteArray("application/octet-stream") << QByteArray("video/*");
    }

    void openingRequest() {
        QFETCH(Kind, kind);
        QFETCH(QString, name);
        QFETCH(Params, params);
        QFETCH(QString, appId);
        QFETCH(QString, path);
        QFETCH(QString, body);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, chunkType);
        signIn(QStringLiteral("1"), appId);
        // Only the row "new contents" refers to this file; for the others it is merely there.
        cloud->addFile({QStringLiteral("old"), QStringLiteral("doc.txt")});
        ResultRecorder result;
        ProgressRecorder progress;
        upload(kind, writeFile(name, "abc"), params, result, progress);
        QVERIFY(answered(result));
        QCOMPARE(std::get<1>(result.last()), Success);

        // Looks at all requests, chunks included, since the type of a chunk is a header of its
        // own. The path is shown on failure to tell which request it was.
        for (const KaltorTest::HttpRequest& request : cloud->server().requests())
            QVERIFY2(!request.hasHeader("X-Injected"), request.path.toUtf8());
        // value(0) yields a default-made request when no POST arrived, so the comparisons below
        // fail with a message instead of reading past the list.
        const KaltorTest::HttpRequest opening = requestsOf("POST").value(0);
        QCOMPARE(opening.path, path);
        // A missing item reads as an empty string, which equals the empty id of rows without an
        // application.
        QCOMPARE(opening.query.queryItemValue("app", QUrl::FullyDecoded), appId);
        QCOMPARE(QString::fromUtf8(opening.body), body);
        QCOMPARE(opening.header("Content-Type"), contentType);
        QCOMPARE(opening.header("X-AUTH-TOKEN"), cloud->accessToken().toUtf8());
        QCOMPARE(requestsOf("PUT").value(0).header("Content-Type"), chunkType);
        const KaltorCloudSharingResult& shared = std::get<2>(result.last());
        QCOMPARE(cloud->file(shared.fileId).data, QByteArray("abc"));
    }

    void retryLimit_data() {
        QTest::addColumn<int>("failures");
        QTest::addColumn<int>("expected");
        QTest::newRow("three failures are retried") << 3 << int(Success);
        // The limit counts retries, not attempts: one first try and three retries make four
        // failures, and the fourth finds no retry left.
        QTest::newRow("the fourth in a row ends it") << 4 << int(Failure);
    }

    void retryLimit() {
        QFETCH(int, failures);
        QFETCH(int, expected);
        signIn();
        // Three chunks, the last of 5 bytes, so that a success also shows the upload moving on
        // after the retried chunk.
        const QByteArray data = pattern(2 * CHUNK + 5);
        // The first chunk fails twice, which must not use up the retries of the second.
        cloud->failChunkAt(0, HttpReply::json(503, "{\"error\":\"busy\"}"), 2);
        // In the succeeding row five requests fail in all, 2 + 3, which is more than the limit. It
        // passes only if a chunk that gets through sets the count back.
        cloud->failChunkAt(CHUNK, HttpReply::json(500, "{\"error\":\"chunk lost\"}"), failures);
        ResultRecorder result;
        ProgressRecorder progress;
        upload(Generic, writeFile("r.bin", data), {}, result, progress);
        QVERIFY(answered(result, 10000));
        QCOMPARE(int(std::get<1>(result.last())), expected);
        const KaltorCloudSharingResult& shared = std::get<2>(result.last());
        if (expected == Success) {
            QCOMPARE(cloud->file(shared.fileId).data, data);
        } else {
            // The text handed to the caller is the body of the last failing reply, unchanged.
            QCOMPARE(shared.text, QStringLiteral("{\"error\":\"chunk lost\"}"));
            QCOMPARE(shared.fileId, QStringLiteral("f1"));  // the last segment of the address
            QVERIFY(shared.url.isEmpty());
            // Two failures and one success for the first chunk, then four failures for the second:
            // 7 requests. The third chunk is never sent.
            QCOMPARE(requestsOf("PUT").size(), 2 + 1 + 4);
        }
        QCOMPARE(cloud->rangeMismatches(), 0);
    }

    void confirmedPartCorrection_data() {
        QTest::addColumn<qint64>("at");  // the chunk that fails
        QTest::addColumn<QString>("error");
        QTest::addColumn<qint64>("hold");
        QTest::addColumn<QString>("resumed");
        QTest::addColumn<bool>("corrected");
        // The total of three chunks, 3 * 524288.
        const QString tail = QStringLiteral("/1572864");
        // The third chunk fails while 1048576 bytes were confirmed; the message takes that back to
        // 524288, so the upload goes on with the second chunk.
        QTest::newRow("service lost a chunk") << 2 * CHUNK << "Last loaded part is 524288" << CHUNK
                                              << "bytes 524288-1048575" + tail << true;
        // Zero is a valid claim and not the same as no number: the upload starts over from the
        // first byte.
        QTest::newRow("service holds nothing")
            << 2 * CHUNK << "Last loaded part is 0" << qint64(0) << "bytes 0-524287" + tail << true;
        // 99999999 is more than the 1572864 bytes of the file, so the claim is ignored and the
        // failed chunk is repeated.
        QTest::newRow("beyond the file") << 2 * CHUNK << "Last loaded part is 99999999"
                                         << qint64(-1) << "bytes 1048576-1572863" + tail << false;
        QTest::newRow("negative") << 2 * CHUNK << "Last loaded part is -5" << qint64(-1)
                                  << "bytes 1048576-1572863" + tail << false;
        // The number itself would be acceptable here. It is the text after it that keeps the
        // message from being taken as a claim.
        QTest::newRow("unit after the number")
            << 2 * CHUNK << "Last loaded part is 524288 bytes" << qint64(-1)
            << "bytes 1048576-1572863" + tail << false;
        QTest::newRow("other error")
            << 2 * CHUNK << "Disk full" << qint64(-1) << "bytes 1048576-1572863" + tail << false;
        // Bytes never sent cannot be held: the failed chunk goes again.
        QTest::newRow("beyond the bytes sent") << qint64(0) << "Last loaded part is 1048576"
                                               << qint64(-1) << "bytes 0-524287" + tail << false;
        // The tightest case of the limit: when the second chunk fails, 1048576 bytes have been
        // sent, and the claim is one more than that.
        QTest::newRow("one byte beyond the chunk")
            << CHUNK << "Last loaded part is 1048577" << qint64(-1) << "bytes 524288-1048575" + tail
            << false;
    }

    void confirmedPartCorrection() {
        QFETCH(qint64, at);
        QFETCH(QString, error);
        QFETCH(qint64, hold);
        QFETCH(QString, resumed);
        QFETCH(bool, corrected);
        signIn();
        const QByteArray data = pattern(3 * CHUNK);
        // Built through QJsonDocument so that the message is quoted correctly whatever a row
        // contains.
        const QByteArray reply = QJsonDocument(QJsonObject{{"error", error}}).toJson();
        cloud->failChunkAt(at, HttpReply::json(500, reply), 1, hold);
        // What an observer rebuilds from the reported bytes and offsets (benchmarks hash it).
        QByteArray observed;
        cloud->setKeptBytesObserver([&](const QString&, qint64 offset, const QByteArray& bytes) {
            // A chunk taken again starts before the end of what was observed. After a step back
            // from 1048576 to 524288, the buffer is first cut to 524288 bytes and then extended,
            // so the repeated bytes replace the old ones instead of doubling.
            observed.truncate(int(offset));
            observed.append(bytes);
        });
        KaltorTest::LogCapture log;
        ResultRecorder result;
        ProgressRecorder progress;
        upload(Generic, writeFile("c.bin", data), {}, result, progress);
        QVERIFY(answered(result, 10000));
        QCOMPARE(std::get<1>(result.last()), Success);
        QCOMPARE(cloud->file("f1").data, data);
        QCOMPARE(observed, data);
        QCOMPARE(cloud->rangeMismatches(), 0);
        // The request after the failure.
        QCOMPARE(cloud->contentRanges().value(int(at / CHUNK) + 1), resumed);
        QCOMPARE(log.anyLineContains("Confirmed file part corrected to " + QString::number(hold)),
                 corrected);
    }

    void lostReplyIsResumedWhereTheServiceStands() {
        signIn();
        const QByteArray data = pattern(2 * CHUNK);
        // The service has the chunk although its reply is an error. Sending the chunk again would
        // be wrong, so the expected list below has the first range once and goes straight on from
        // 524288.
        cloud->storeThenFailChunkAt(0, 502);
        ResultRecorder result;
        ProgressRecorder progress;
        upload(Generic, writeFile("l.bin", data), {}, result, progress);
        QVERIFY(answered(result, 10000));
        QCOMPARE(std::get<1>(result.last()), Success);
        QCOMPARE(cloud->contentRanges(),
                 (QStringList{"bytes 0-524287/1048576", "bytes 524288-1048575/1048576"}));
        QCOMPARE(cloud->file("f1").data, data);
    }

    // A file beyond 2 GiB is announced in full, and a claim of 2 GiB is read in full. Made
    // after the first chunk, it names bytes that were never sent: it is not taken, and as the
    // service sticks to it, the upload ends in Failure, not in Success without those bytes.
    void offsetsBeyond32Bits() {
        signIn();
        // 2147483648 + 524288 + 10 is 2148007946, the total in the expected range. It does not fit
        // into a signed 32-bit integer, so a size cut anywhere on the way would show there.
        const qint64 size = (qint64(1) << 31) + CHUNK + 10;
        const QString path = dir->filePath("large.bin");
        {
            QFile file(path);  // sparse: nothing is written but the last byte
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.resize(size));
        }
        // Neither the stored data nor the request bodies are kept; this test compares ranges,
        // sizes and log lines only.
        cloud->setKeepData(false);
        cloud->server().setRecordBodies(false);
        // One more than the largest signed 32-bit value. Read into an int it would overflow, and
        // the log line checked below could not name it correctly.
        const qint64 held = qint64(1) << 31;
        cloud->failChunkAt(
            0, HttpReply::json(500, "{\"error\":\"Last loaded part is 2147483648\"}"), 1, held);
        KaltorTest::LogCapture log;
        ResultRecorder result;
        ProgressRecorder progress;
        upload(Video, path, {}, result, progress);
        QVERIFY(answered(result, 10000));
        const QString first = QStringLiteral("bytes 0-524287/2148007946");
        // The first attempt and three retries, all for the first chunk, since no bytes beyond it
        // were ever confirmed.
        QCOMPARE(cloud->contentRanges(), (QStringList{first, first, first, first}));
        QCOMPARE(std::get<1>(result.last()), Failure);
        QVERIFY(log.anyLineContains("claims 2147483648 bytes, more than the 524288 sent"));
        QVERIFY(!log.anyLineContains("Confirmed file part corrected"));
        QVERIFY(log.anyLineContains("Retry limit exceeded"));
        QCOMPARE(cloud->file("f1").size, size);  // announced in full
    }

    // A service that takes a chunk again after going back has not moved on: only bytes beyond
    // the most it ever held reset the retries, so a service that keeps losing the last chunk
    // it took ends the upload instead of keeping it going.
    void serviceThatKeepsGoingBackEndsTheUpload() {
        signIn();
        const QByteArray reply = "{\"error\":\"Last loaded part is 524288\"}";
        cloud->failChunkAt(2 * CHUNK, HttpReply::json(500, reply), 40, CHUNK);
        KaltorTest::LogCapture log;
        ResultRecorder result;
        ProgressRecorder progress;
        upload(Generic, writeFile("b.bin", pattern(3 * CHUNK)), {}, result, progress);
        QVERIFY(answered(result, 10000));
        const QString tail = QStringLiteral("/1572864");
        // After two requests the service has held 1048576 bytes. The next four, third chunk and
        // second chunk in turn, bring it no further than that, and the fourth of them ends the
        // upload. The second chunk being accepted again counts towards the limit just as the
        // failures do.
        QCOMPARE(cloud->contentRanges(),
                 (QStringList{"bytes 0-524287" + tail, "bytes 524288-1048575" + tail,
                              "bytes 1048576-1572863" + tail, "bytes 524288-1048575" + tail,
                              "bytes 1048576-1572863" + tail, "bytes 524288-1048575" + tail}));
        QCOMPARE(std::get<1>(result.last()), Failure);
        QVERIFY(log.anyLineContains("Retry limit exceeded"));
        QCOMPARE(cloud->rangeMismatches(), 0);
    }

    void redirectedChunkIsNotConfirmed() {
        signIn();
        const QByteArray data = pattern(CHUNK + 3);
        // Qt does not report a redirect as a network error, so the status has to be looked at: 302
        // must count as a failed chunk, not as one that was stored.
        cloud->failChunkAt(0, HttpReply::empty(302).withHeader("Location", "/elsewhere"));
        ResultRecorder result;
        ProgressRecorder progress;
        upload(Generic, writeFile("x.bin", data), {}, result, progress);
        QVERIFY(answered(result, 10000));
        QCOMPARE(std::get<1>(result.last()), Success);
        // The first range has to come twice. Only these two entries matter here; the 3 bytes of
        // the second chunk are covered by comparing the stored data.
        QCOMPARE(cloud->contentRanges().mid(0, 2),
                 (QStringList{"bytes 0-524287/524291", "bytes 0-524287/524291"}));
        QCOMPARE(cloud->file("f1").data, data);
    }

    void fileShrinkingDuringTheUploadFails() {
        signIn();
        const QString path = writeFile("s.bin", pattern(3 * CHUNK));
        ResultRecorder result;
        bool shrunk = false;
        auto progress = [&](Ticket, int percent) {
            // Waits for a percentage above 0, since 0 is reported before any chunk has gone out.
            // The flag takes the result of resize(), so the file is cut once and a failed attempt
            // is made again at the next report. What remains is 524388 bytes: only 100 of the
            // second chunk can still be read.
            if (percent > 0 && !shrunk) shrunk = QFile::resize(path, CHUNK + 100);
        };
        service->uploadFile(path, {}, result.callback(), progress);
        QVERIFY(answered(result, 10000));
        QVERIFY(shrunk);
        QCOMPARE(std::get<1>(result.last()), Failure);
        QCOMPARE(std::get<2>(result.last()).text, QStringLiteral("Can't read shared file"));
        QCOMPARE(requestsOf("PUT").size(), 1);  // nothing short or shifted went out
        // The service keeps the first chunk and nothing more, so the short read was noticed before
        // a second request was made.
        QCOMPARE(cloud->file("f1").held, CHUNK);
        QCOMPARE(cloud->rangeMismatches(), 0);
    }

    // A file that grows during the upload goes up as it was when the upload started.
    void fileGrowingDuringTheUploadIsSentAsItWas() {
        signIn();
        const QByteArray data = pattern(3 * CHUNK);
        const QString path = writeFile("g.bin", data);
        ResultRecorder result;
        bool grown = false;
        auto progress = [&](Ticket, int percent) {
            // The file grows to five chunks after the first progress above 0; size and data below
            // must still be those of the three chunks that were announced.
            if (percent > 0 && !grown) grown = QFile::resize(path, 5 * CHUNK);
        };
        service->uploadFile(path, {}, result.callback(), progress);
        QVERIFY(answered(result, 10000));
        QVERIFY(grown);
        QCOMPARE(std::get<1>(result.last()), Success);
        QCOMPARE(cloud->file("f1").size, 3 * CHUNK);
        QCOMPARE(cloud->file("f1").data, data);
        QCOMPARE(cloud->rangeMismatches(), 0);
    }

    void refusedUploads_data() {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QString>("name");
        QTest::addColumn<Params>("params");
        QTest::addColumn<QString>("text");
        QTest::newRow("no token") << Video << false << "v.mp4" << Params{}
                                  << "No token for Kaltor Cloud sharing";
        QTest::newRow("missing photo")
            << Photo << true << "none.jpg" << Params{} << "Can't open shared file";
        QTest::newRow("missing file")
            << Generic << true << "none.bin" << Params{} << "Can't open shared file";
        // An empty name stands for the test directory itself, which exists but cannot be read as a
        // file.
        QTest::newRow("directory") << Video << true << "" << Params{} << "Can't open shared file";
        // No file name holds a zero; the path must not be cut there to the file v.mp4.
        QTest::newRow("NUL in the name")
            << Video << true << QString("v.mp4") + QChar(0) + "X-Injected: 1" << Params{}
            << "Can't open shared file";
        // The types go into headers as given, where a line break would start headers of its own.
        const QList<QPair<const char*, QString>> types = {
            {"file", KaltorCloudProtocol::FILE_MIME_TYPE},
            {"chunk", KaltorCloudProtocol::CHUNK_MIME_TYPE}};
        // The zero is added as a QChar because a text converted from a plain C string would end
        // there and lose the rest.
        const QList<QPair<const char*, QString>> hostileTypes = {
            {"CR LF", QStringLiteral("text/plain\r\nX-Injected: 1")},
            {"LF", QStringLiteral("text/plain\nX-Injected: 1")},
            {"NUL", QStringLiteral("text/plain") + QChar(0) + QStringLiteral("x")}};
        // Two types and three texts make six rows. Both types need the check, as one goes into the
        // POST and the other into the PUT.
        for (const auto& type : types) {
            for (const auto& hostile : hostileTypes) {
                QTest::addRow("%s in the %s type", hostile.first, type.first)
                    << Generic << true << "v.mp4" << Params{{type.second, hostile.second}}
                    << "Invalid content type";
            }
        }
    }

    void refusedUploads() {
        QFETCH(Kind, kind);
        QFETCH(bool, signedIn);
        QFETCH(QString, name);
        QFETCH(Params, params);
        QFETCH(QString, text);
        if (signedIn) signIn();
        // Written for every row, so that the path with the NUL would find a file to open if it
        // were cut short, and so that the rows with a bad type fail for their type and not for a
        // missing file.
        writeFile("v.mp4", "abc");
        const QString path = name.isEmpty() ? dir->path() : dir->filePath(name);
        KaltorTest::LogCapture log;
        ResultRecorder result;
        ProgressRecorder progress;
        const Ticket ticket = upload(kind, path, params, result, progress);
        // A refused upload still gets a valid ticket, so the caller can match the later failure to
        // its call.
        QVERIFY(ticket >= 0);
        QCOMPARE(result.count(), 0);  // from the event loop, not inside the call
        QVERIFY(answered(result));
        QCOMPARE(std::get<0>(result.last()), ticket);
        QCOMPARE(std::get<1>(result.last()), Failure);
        QCOMPARE(std::get<2>(result.last()).text, text);
        QVERIFY(log.contains(text));
        service->cancelOperation(ticket);  // nothing is left to cancel
        KaltorTest::spinEventLoop();
        QCOMPARE(result.count(), 1);
        // Refusal happens before anything is sent: no progress, not even 0, and no request on the
        // server.
        QCOMPARE(progress.count(), 0);
        QCOMPARE(cloud->server().requestCount(), 0);
    }

    void finalReply_data() {
        QTest::addColumn<KaltorCloudStandIn::FinalReply>("reply");
        QTest::addColumn<bool>("isPrivate");
        QTest::addColumn<int>("expected");
        QTest::addColumn<QString>("logged");
        using Final = KaltorCloudStandIn::FinalReply;
        QTest::newRow("public") << Final::Complete << false << int(Success) << QString();
        QTest::newRow("private") << Final::Complete << true << int(Success) << QString();
        // The service can take all bytes and still say that the file is not complete. That is a
        // failure, although the reply describes the file.
        QTest::newRow("not complete")
            << Final::NotComplete << false << int(Failure)
            << "File upload complete. But status on server \"not complete\"";
        QTest::newRow("no word on completion")
            << Final::WithoutComplete << false << int(Failure) << "Unknown server reply";
    }

    void finalReply() {
        QFETCH(KaltorCloudStandIn::FinalReply, reply);
        QFETCH(bool, isPrivate);
        QFETCH(int, expected);
        QFETCH(QString, logged);
        signIn();
        // Changes the reply to the last chunk, from which the result is filled.
        cloud->setFinalReply(reply);
        KaltorTest::LogCapture log;
        ResultRecorder result;
        ProgressRecorder progress;
        upload(Generic, writeFile("p.txt", "12345"),
               {{KaltorCloudProtocol::IS_PRIVATE, isPrivate ? "true" : "false"},
                {KaltorCloudProtocol::LIFE_TIME, "7"}},
               result, progress);
        QVERIFY(answered(result));
        QCOMPARE(int(std::get<1>(result.last())), expected);
        const KaltorCloudSharingResult& shared = std::get<2>(result.last());
        const KaltorCloudStandIn::StoredFile stored = cloud->file("f1");
        // Checked before the early return below, so that the rows without a completion mark have
        // their log line verified too.
        if (!logged.isEmpty()) QVERIFY(log.contains(logged));
        if (reply == KaltorCloudStandIn::FinalReply::WithoutComplete) {
            // Not a final reply: nothing of it is taken for the file.
            QVERIFY(log.anyLineContains("Failed to share file: "));
            QVERIFY(shared.fileId.isEmpty());
            QVERIFY(shared.text.contains("\"fileId\":\"f1\""));
            return;
        }
        // Reached for the "not complete" reply as well: the result is a failure there, yet id,
        // name and addresses are filled in as for a success.
        QCOMPARE(shared.isPrivate, isPrivate);
        QCOMPARE(shared.fileId, QStringLiteral("f1"));
        QCOMPARE(shared.fileName, QStringLiteral("p.txt"));
        QCOMPARE(shared.fileUrl, QUrl(cloud->origin() + "/f/f1"));
        QVERIFY(shared.text.contains("\"fileId\":\"f1\""));
        if (isPrivate) {
            QVERIFY(shared.url.isEmpty());
            QVERIFY(shared.downloadUrl.isEmpty());
            QVERIFY(!shared.createdAt.isValid());
            // A lifetime of 7 was sent with the upload, but a private file reports 0, along with
            // no link, no download address and no dates.
            QCOMPARE(shared.lifetime, 0);
        } else {
            QCOMPARE(shared.url, QUrl(cloud->origin() + "/s/f1"));
            QCOMPARE(shared.downloadUrl, QUrl(cloud->origin() + "/d/f1"));
            QCOMPARE(shared.createdAt, stored.createdAt);
            QCOMPARE(shared.updatedAt, stored.updatedAt);
            // Makes the two comparisons above meaningful: with equal times, swapped fields would
            // go unnoticed.
            QVERIFY(shared.createdAt != shared.updatedAt);
            QCOMPARE(shared.lifetime, 7);
        }
        if (!logged.isEmpty()) QVERIFY(log.contains(logged));
    }

    void openingReplyProblems_data() {
        QTest::addColumn<HttpReply>("reply");
        QTest::addColumn<QString>("logged");
        QTest::newRow("refused") << HttpReply::json(403, "{\"error\":\"quota exceeded\"}")
                                 << "Failed reading URL for upload file";
        QTest::newRow("not JSON") << HttpReply::text(200, "<html>")
                                  << "Can not parse as JSON: <html>";
        // The reply is valid JSON with the expected key, but an empty address must be treated like
        // a missing one.
        QTest::newRow("empty address")
            << HttpReply::json(200, "{\"uploadUrl\":\"\"}") << "Failed reading URL for upload file";
        // An address is not enough; its scheme matters too. A local file named by the service must
        // not become the target of the upload.
        QTest::newRow("file scheme") << HttpReply::json(200, "{\"uploadUrl\":\"file:///etc/v1/x\"}")
                                     << "Failed reading URL for upload file";
    }

    void openingReplyProblems() {
        QFETCH(HttpReply, reply);
        QFETCH(QString, logged);
        signIn();
        cloud->server().enqueue(reply);
        KaltorTest::LogCapture log;
        ResultRecorder result;
        ProgressRecorder progress;
        upload(Photo, writeFile("o.png", "abc"), {}, result, progress);
        QVERIFY(answered(result));
        QCOMPARE(std::get<1>(result.last()), Failure);
        QVERIFY(std::get<2>(result.last()).fileId.isEmpty());
        QCOMPARE(std::get<2>(result.last()).text, QString::fromUtf8(reply.body));
        QVERIFY(log.contains(logged));
        // Gives a chunk that was wrongly scheduled the chance to arrive before the requests are
        // counted.
        KaltorTest::spinEventLoop();
        QCOMPARE(requestsOf("PUT").size(), 0);
    }

    void emptyFileSendsNoChunk() {
        signIn();
        ResultRecorder result;
        ProgressRecorder progress;
        // With a size of 0 there is no first and last byte to put into a range, so the upload ends
        // with the opening reply, which is then judged as the final one.
        upload(Generic, writeFile("empty.txt", QByteArray()), {}, result, progress);
        QVERIFY(answered(result));
        QCOMPARE(std::get<1>(result.last()), Failure);  // the opening reply says no "complete"
        QCOMPARE(requestsOf("PUT").size(), 0);
    }

    void uploadAddressVersion_data() {
        QTest::addColumn<QString>("form");
        QTest::addColumn<QString>("path");
        QTest::newRow("one version segment") << "%1/upload/v1/%2"
                                             << "/upload/v5/f1";
        // Only the last version segment is replaced: "/v9/" further to the front belongs to the
        // rest of the path and stays.
        QTest::newRow("two version segments") << "%1/v9/store/v1/%2"
                                              << "/v9/store/v5/f1";
        // Without a version segment the address is used as it came, and none is added.
        QTest::newRow("none") << "%1/store/%2"
                              << "/store/f1";
    }

    void uploadAddressVersion() {
        QFETCH(QString, form);
        QFETCH(QString, path);
        signIn(QStringLiteral("5"));
        cloud->setUploadUrlForm(form);
        ResultRecorder result;
        ProgressRecorder progress;
        upload(Generic, writeFile("u.txt", "abc"), {}, result, progress);
        QVERIFY(answered(result));
        QCOMPARE(std::get<1>(result.last()), Success);
        QCOMPARE(requestsOf("PUT").value(0).path, path);
    }

    void tokenOnlyGoesToTheServiceHost() {
        signIn();
        // arg() fills the lowest-numbered marker, so the port takes the place of %1 while %2 is
        // left for the file id. The chunks reach the same server, but under a different host name
        // from that of the service.
        cloud->setUploadUrlForm(QStringLiteral("http://localhost:%1/upload/v1/%2")
                                    .arg(cloud->server().port())
                                    .replace(QStringLiteral("%2"), QStringLiteral("%2")));
        ResultRecorder result;
        ProgressRecorder progress;
        upload(Generic, writeFile("t.txt", "abc"), {}, result, progress);
        QVERIFY(answered(result, 10000));
        QCOMPARE(std::get<1>(result.last()), Failure);  // the stand-in wants its token
        // The loop below would pass on an empty list, so at least one chunk must have arrived for
        // the check to mean something.
        QVERIFY(!cloud->chunkTokens().isEmpty());
        for (const QByteArray& token : cloud->chunkTokens()) QVERIFY(token.isEmpty());
    }

    void cancel_data() {
        QTest::addColumn<bool>("duringChunk");
        QTest::addColumn<int>("expected");
        // Cancelling during the opening request is reported as Failure, and only a cancelled chunk
        // gives Cancelled. Callers that need to tell the two apart can look at the text, which is
        // the same for both.
        QTest::newRow("opening request") << false << int(Failure);
        QTest::newRow("chunk") << true << int(Cancelled);
    }

    void cancel() {
        QFETCH(bool, duringChunk);
        QFETCH(int, expected);
        signIn();
        // A stalled reply keeps the request open, so the cancel surely meets it in flight. For the
        // opening request the reply is queued on the server, for a chunk it is tied to offset 0.
        if (duringChunk)
            cloud->failChunkAt(0, HttpReply::stalled());
        else
            cloud->server().enqueue(HttpReply::stalled());
        ResultRecorder result;
        ProgressRecorder progress;
        const Ticket ticket =
            upload(Generic, writeFile("k.bin", pattern(100)), {}, result, progress);
        const QByteArray method = duringChunk ? "PUT" : "POST";
        // The request must have reached the server first; cancelling earlier could hit a different
        // stage from the one the row names.
        QVERIFY(KaltorTest::waitUntil([&] { return requestsOf(method).size() == 1; }));
        KaltorTest::LogCapture log;
        service->cancelOperation(ticket);
        QCOMPARE(result.count(), 1);  // inside the call
        QCOMPARE(int(std::get<1>(result.last())), expected);
        const KaltorCloudSharingResult& shared = std::get<2>(result.last());
        QCOMPARE(shared.text, QStringLiteral("Ticket was canceled"));
        // The id comes from the upload address, which is known only after the opening reply.
        QCOMPARE(shared.fileId, duringChunk ? QStringLiteral("f1") : QString());
        if (duringChunk) QVERIFY(log.contains("Upload was aborted. Error:Ticket was canceled"));
        const int requests = cloud->server().requestCount();
        const int calls = progress.count();
        // The ticket is finished, so a second cancel must change nothing: no further result,
        // request or progress.
        service->cancelOperation(ticket);
        KaltorTest::spinEventLoop(200);
        QCOMPARE(result.count(), 1);
        QCOMPARE(cloud->server().requestCount(), requests);
        QCOMPARE(progress.count(), calls);
    }

    void cancelFromTheProgressCallback_data() {
        QTest::addColumn<int>("threshold");
        QTest::newRow("after the opening reply") << 0;
        QTest::newRow("while chunks go up") << 1;
        QTest::newRow("late in the upload") << 60;
    }

    // Cancels an upload from inside its own progress callback, where the service is still busy
    // with that upload.
    void cancelFromTheProgressCallback() {
        QFETCH(int, threshold);
        signIn();
        ResultRecorder result;
        // The callback reads this variable by reference, and it is set only when uploadFile()
        // returns. That works because the callbacks come from the event loop and not from inside
        // the call.
        Ticket ticket = -1;
        int putsAtCancel = -1;
        int callsAfterCancel = 0;
        auto progress = [&](Ticket, int percent) {
            // The value -1 means that nothing was cancelled yet; any call after that is counted as
            // one too many.
            if (putsAtCancel >= 0) {
                ++callsAfterCancel;
                return;
            }
            if (percent < threshold) return;
            // Set before cancelOperation(), so that a progress call made during the cancel would
            // already be counted.
            putsAtCancel = requestsOf("PUT").size();
            service->cancelOperation(ticket);
        };
        ticket = service->uploadFile(writeFile("c.bin", pattern(3 * CHUNK)), {}, result.callback(),
                                     progress);
        QVERIFY(answered(result, 10000));
        QCOMPARE(std::get<1>(result.last()), Cancelled);
        KaltorTest::spinEventLoop(200);
        QCOMPARE(result.count(), 1);
        QCOMPARE(callsAfterCancel, 0);
        // One more PUT is allowed, since a chunk may have been sent but not yet seen by the server
        // when the count was taken. At threshold 0 the cancel comes before the first chunk, so
        // none may follow.
        QVERIFY(requestsOf("PUT").size() <= putsAtCancel + 1);
        if (threshold == 0) QCOMPARE(requestsOf("PUT").size(), 0);
    }

    void stalledChunkTimesOutAndIsRetried() {
        // Short enough for the stalled request to time out and be repeated well within the wait
        // below.
        service->setTransferTimeout(300);
        signIn();
        const QByteArray data = pattern(1000);
        cloud->failChunkAt(0, HttpReply::stalled());
        ResultRecorder result;
        ProgressRecorder progress;
        upload(Generic, writeFile("t.bin", data), {}, result, progress);
        QVERIFY(answered(result, 5000));
        QCOMPARE(std::get<1>(result.last()), Success);
        // The same range twice: a timeout counts as a failed chunk, and the upload goes on by
        // itself without a report of failure.
        QCOMPARE(cloud->contentRanges(), (QStringList{"bytes 0-999/1000", "bytes 0-999/1000"}));
        QCOMPARE(cloud->file("f1").data, data);
    }

    void destroyedDuringAnUpload() {
        signIn();
        cloud->failChunkAt(0, HttpReply::stalled());
        ResultRecorder result;
        ProgressRecorder progress;
        upload(Generic, writeFile("d.bin", pattern(100)), {}, result, progress);
        QVERIFY(KaltorTest::waitUntil([&] { return requestsOf("PUT").size() == 1; }));
        const int calls = progress.count();
        // Destroys the service while its request is still open. No callback may run after this,
        // neither a failure nor progress, since the owner may be gone as well. cleanup() then
        // calls stop() with the pointer already empty.
        service.reset();
        KaltorTest::spinEventLoop(200);
        QCOMPARE(result.count(), 0);
        QCOMPARE(progress.count(), calls);
    }
};

// Provides main() with an application object, whose event loop the waits depend on. The moc file
// has to be included below because the class with Q_OBJECT is defined in this source file and not
// in a header.
QTEST_MAIN(KaltorCloudUploadTest)
#include "tst_kaltorcloudupload.moc"
