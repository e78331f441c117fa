// YouTube video upload against a stand-in that speaks Google's resumable protocol: chunking,
// retries with halved chunks, the server's Range, cancellation, refusals and the result.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "Kaltor/Social/Protocol/Settings.h"
#include "Kaltor/Social/Protocol/YoutubeProtocol.h"
#include "support/LogCapture.h"
#include "support/UploadAnswers.h"
#include "support/Wait.h"
#include "support/YoutubeStandIn.h"

using namespace KaltorTest;
using Kaltor::Social::RequestResult;
using Kaltor::Social::Ticket;
using Kaltor::Social::YoutubeProtocol;
using Kaltor::Social::Ability::DefaultSharingResult;
using Fault = ResumableUploadStandIn::Fault;

// QTest stores the cells of a data table in QVariant, so Fault must be a known metatype before
// addColumn<Fault> and QFETCH compile. QList<Fault>, used by givesUpAfterFiveRetries, is covered
// through its element type. The macro has to stay at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Fault)

namespace {
// Typed as qint64 so that products such as 10 * MIB are qint64 too. QTest checks at run time that
// a value streamed into a row has exactly the column's type, so a plain int would abort a table
// with a qint64 column. That is also why small sizes are written as qint64(100).
constexpr qint64 MIB = 1048576;
constexpr qint64 KIB = 1024;

using Range = QPair<qint64, qint64>;  // first byte, length
using Ranges = QList<Range>;

// A set of fields that uploadVideo accepts. Tests change or remove single entries, so that a
// refusal can be put down to that one change.
QMap<QString, QString> validParams() {
    return {{YoutubeProtocol::FIELD_TITLE, QStringLiteral("Holiday")},
            {YoutubeProtocol::FIELD_DESCRIPTION, QStringLiteral("At the sea")},
            {YoutubeProtocol::FIELD_TAGS, QStringLiteral("sea, sun")},
            {YoutubeProtocol::FIELD_CATEGORY_ID, QStringLiteral("19")},
            {YoutubeProtocol::FIELD_PRIVACY, QStringLiteral("unlisted")}};
}

// File content without a short period, so that bytes sent from a wrong offset show.
QByteArray pattern(qint64 size) {
    // Built on the first call and shared by later ones, which take a slice. It holds 10 MiB;
    // left() returns the whole array for a larger size, so pattern(12 * MIB) would quietly give 10
    // MiB. Enlarge it before testing bigger files.
    static const QByteArray bytes = [] {
        QByteArray all(int(10 * MIB), Qt::Uninitialized);
        char* data = all.data();
        // Without i / 4099 the bytes would repeat every 251 positions; with it they repeat after
        // 251 * 4099 = 1028849. Chunk offsets used here are not multiples of that. At 4 MiB, i is
        // 4194304 and the value is (130023424 + 1023) % 251 = 172, whereas offset 0 holds 0, so
        // swapped chunks differ. The largest product, about 325 million, still fits an int.
        for (int i = 0; i < all.size(); ++i) data[i] = char((i * 31 + i / 4099) % 251);
        return all;
    }();
    return bytes.left(int(size));
}

Ranges sentRanges(const ResumableUploadStandIn::Session& session) {
    Ranges ranges;
    for (const auto& chunk : session.chunks) ranges.append({chunk.first, chunk.length});
    return ranges;
}

using Upload = UploadAnswers;
}  // namespace

class TestYoutubeUpload : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<YoutubeStandIn> standIn;
    std::unique_ptr<YoutubeProtocol> service;
    // The service receives a pointer to this in init(), so it must outlive the service. It is a
    // member rather than a local for that reason.
    MemoryStore::Backing backing;
    // Lives as long as the test object, not per test, so files stay on disk between tests.
    // makeFile() truncates, which keeps a longer leftover from leaking into a shorter file.
    QTemporaryDir dir;

    // The QFile goes out of scope on return, which flushes and closes it, so the service reads
    // complete content. A size of 0 gives an existing but empty file, a case of its own in
    // refusedUploads.
    QString makeFile(qint64 size, const QString& name = QStringLiteral("video.mp4")) {
        const QString path = dir.filePath(name);
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(pattern(size));
        return path;
    }

    // The result callback may run inside uploadVideo, before upload.ticket is assigned: that is
    // how refused uploads report. Code that needs the ticket must therefore read it after this
    // returns, or take it from the callback's arguments.
    void start(Upload& upload, const QString& path,
               const QMap<QString, QString>& params = validParams()) {
        upload.ticket = service->uploadVideo(path, params, upload.result.callback(),
                                             upload.progress.callback());
    }

    // Waits for the first result, with >= 1 so that a duplicate cannot turn a finished upload into
    // a time-out. It does not prove that the result came once; tests that care spin the event loop
    // and check the count again. A false return must fail the test, hence QVERIFY around the
    // calls.
    bool finish(Upload& upload) {
        return KaltorTest::waitUntil([&] { return upload.result.count() >= 1; });
    }

private slots:
    void init() {
        backing.clear();
        standIn = std::make_unique<YoutubeStandIn>();
        // Needed for the comparisons of session.content with pattern(); they prove that the bytes,
        // not just the ranges, arrived in the right places.
        standIn->uploads().setKeepContent(true);
        service = standIn->signedIn(&backing);
    }

    // Runs after each row, also when a check failed. The service goes first, so that it drops its
    // open requests while the server it talks to still exists. The settings are reset through a
    // static call because they belong to neither object and would otherwise carry over into the
    // next test.
    void cleanup() {
        service.reset();
        standIn.reset();
        Kaltor::Social::Settings::restoreDefaults();
    }

    void fieldDescriptionListsTheFiveFields() {
        const auto fields = service->fieldDescription();
        QCOMPARE(fields.keys(),
                 (QStringList{"categoryId", "description", "privacyStatus", "tags", "title"}));
        for (const auto& field : fields) {
            QVERIFY(field.required);
            QVERIFY(!field.multiple);
        }
        // The checks rely on the order of the options as well as their content: first() and last()
        // pin categories 1 and 29, and the privacy options are read by index as private, public,
        // unlisted.
        const auto categories = fields.value("categoryId").options;
        QCOMPARE(categories.size(), 15);
        QCOMPARE(categories.first().id, QString("1"));
        QCOMPARE(categories.first().label, QString("Film & Animation"));
        QCOMPARE(categories.last().id, QString("29"));
        QCOMPARE(categories.last().label, QString("Nonprofits & Activism"));
        QCOMPARE(fields.value("categoryId").defaultValue, QString("1"));
        const auto privacy = fields.value("privacyStatus").options;
        QCOMPARE(privacy.size(), 3);
        QCOMPARE(privacy[0].id, QString("private"));
        QCOMPARE(privacy[1].label, QString("Public"));
        QCOMPARE(privacy[2].description, QString("Unlisted privacy description"));
        QCOMPARE(fields.value("privacyStatus").defaultValue, QString("public"));
        QVERIFY(fields.value("title").options.isEmpty());
    }

    // A row breaks one thing by removing a field, overwriting a field or changing the file. Cells
    // a row does not need are left blank.
    void refusedUploads_data() {
        QTest::addColumn<QString>("removedKey");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<qint64>("fileSize");  // -1: no file at all
        // A missing tags key is refused, while a key with empty text is accepted, as the "empty
        // tags" row of sendsTheVideoMetadata shows. The service must therefore tell an absent key
        // from an empty value.
        QTest::newRow("no tags key") << "tags"
                                     << ""
                                     << "" << qint64(100);
        QTest::newRow("category 3") << ""
                                    << "categoryId"
                                    << "3" << qint64(100);
        QTest::newRow("empty category") << ""
                                        << "categoryId"
                                        << "" << qint64(100);
        QTest::newRow("privacy friends") << ""
                                         << "privacyStatus"
                                         << "friends" << qint64(100);
        QTest::newRow("missing file") << ""
                                      << ""
                                      << "" << qint64(-1);
        QTest::newRow("empty file") << ""
                                    << ""
                                    << "" << qint64(0);
    }

    // Checks that bad input is refused before any network traffic. The caller gets ticket -1
    // twice, as the return value and in the callback, and the callback has already run when
    // uploadVideo returns.
    void refusedUploads() {
        QFETCH(QString, removedKey);
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(qint64, fileSize);
        QMap<QString, QString> params = validParams();
        params.remove(removedKey);
        if (!key.isEmpty()) params.insert(key, value);
        // A negative size picks a name that no test creates. Size 0 must go through makeFile(),
        // since an empty file and a missing one are separate cases.
        const QString path = fileSize < 0 ? dir.filePath("absent.mp4") : makeFile(fileSize);

        Upload upload;
        start(upload, path, params);
        QCOMPARE(upload.ticket, Ticket(-1));
        QCOMPARE(upload.result.count(), 1);  // inside the call
        QCOMPARE(std::get<0>(upload.result.last()), Ticket(-1));
        QCOMPARE(upload.outcome(), RequestResult::Failure);
        QVERIFY(upload.sharing().url.isEmpty());
        QVERIFY(upload.sharing().text.isEmpty());
        // Gives a late request or a second callback time to appear. Without this pause the zero
        // counts below would hold even if the service had queued something for the event loop.
        spinEventLoop(50);
        QCOMPARE(standIn->server().requestCount(), 0);
        QCOMPARE(upload.progress.count(), 0);
        QCOMPARE(upload.result.count(), 1);
    }

    // A directory exists and has a path, so a check for mere existence would let it through. The
    // refusal has the same form as for a missing file: ticket -1 and a failure inside the call.
    void directoryIsRefused() {
        Upload upload;
        start(upload, dir.path());
        QCOMPARE(upload.ticket, Ticket(-1));
        QCOMPARE(upload.outcome(), RequestResult::Failure);
    }

    // Shows how the texts are changed on the way out. Only the characters < and > are dropped, so
    // "<b>" leaves "b". Tags are split at commas and trimmed, and empty parts stay: "a, b,,c"
    // becomes four entries, and an empty text becomes a list with one empty entry. An empty title
    // is accepted.
    void sendsTheVideoMetadata_data() {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("tags");
        QTest::addColumn<QString>("sentTitle");
        QTest::addColumn<QStringList>("sentTags");
        QTest::newRow("angle brackets removed")
            << "Hello <b>World</b>"
            << "a, b,,c"
            << "Hello bWorld/b" << QStringList{"a", "b", "", "c"};
        QTest::newRow("empty tags") << ""
                                    << ""
                                    << "" << QStringList{""};
    }

    void sendsTheVideoMetadata() {
        QFETCH(QString, title);
        QFETCH(QString, tags);
        QFETCH(QString, sentTitle);
        QFETCH(QStringList, sentTags);
        QMap<QString, QString> params = validParams();
        params[YoutubeProtocol::FIELD_TITLE] = title;
        params[YoutubeProtocol::FIELD_TAGS] = tags;
        params[YoutubeProtocol::FIELD_DESCRIPTION] = "<i>x</i>";
        params[YoutubeProtocol::FIELD_CATEGORY_ID] = "22";
        Upload upload;
        start(upload, makeFile(1000), params);
        QVERIFY(finish(upload));
        QCOMPARE(upload.outcome(), RequestResult::Success);

        // value(0) returns a default session if none was recorded, so a missing upload fails the
        // comparisons instead of reading past the end of the list. The const reference keeps the
        // returned copy alive to the end of the function.
        const auto& session = standIn->uploads().sessions().value(0);
        const QJsonObject snippet = session.metadata.value("snippet").toObject();
        QCOMPARE(snippet.value("title").toString(), sentTitle);
        QCOMPARE(snippet.value("description").toString(), QString("ix/i"));
        QCOMPARE(snippet.value("tags").toVariant().toStringList(), sentTags);
        // The field arrives as the text "22" but has to leave as a JSON number. The type is
        // checked on its own because toInt() would give 0 for a JSON string, which says less about
        // the cause.
        QVERIFY(snippet.value("categoryId").isDouble());
        QCOMPARE(snippet.value("categoryId").toInt(), 22);
        QCOMPARE(session.metadata.value("status").toObject().value("privacyStatus").toString(),
                 QString("unlisted"));
        const HttpRequest& opening = session.opening;
        QCOMPARE(opening.query.queryItemValue("part"), QString("snippet,status"));
        QCOMPARE(opening.header("Authorization"), "Bearer " + YoutubeStandIn::ACCESS_TOKEN);
        QCOMPARE(opening.header("X-Upload-Content-Type"), QByteArray("video/*"));
        // The total size is announced when the session is opened, before a chunk goes out, and
        // must equal the file size of 1000 bytes.
        QCOMPARE(opening.header("X-Upload-Content-Length"), QByteArray("1000"));
        QVERIFY(opening.header("Content-Type").startsWith("application/json"));
    }

    // The expected ranges follow from a chunk size of 4 MiB with the rest in the last chunk. 10
    // MiB gives 4 + 4 + 2 MiB; 5000000 bytes give 4194304 and 805696. An exact 4 MiB file must not
    // cause an extra empty chunk.
    void uploadsInChunks_data() {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("lowerCase");
        QTest::addColumn<int>("completionStatus");
        QTest::addColumn<Ranges>("chunks");
        QTest::newRow("one chunk of 4 MiB") << 4 * MIB << false << 200 << Ranges{{0, 4 * MIB}};
        QTest::newRow("three chunks, lower-case headers, 201")
            << 10 * MIB << true << 201
            << Ranges{{0, 4 * MIB}, {4 * MIB, 4 * MIB}, {8 * MIB, 2 * MIB}};
        QTest::newRow("odd size") << qint64(5000000) << false << 200
                                  << Ranges{{0, 4 * MIB}, {4 * MIB, 5000000 - 4 * MIB}};
        QTest::newRow("one byte") << qint64(1) << true << 200 << Ranges{{0, 1}};
    }

    // Covers the undisturbed path from opening to link. The header case and the completion status
    // vary by row, because header names are case-insensitive and both 200 and 201 must count as
    // completion.
    void uploadsInChunks() {
        QFETCH(qint64, size);
        QFETCH(bool, lowerCase);
        QFETCH(int, completionStatus);
        QFETCH(Ranges, chunks);
        standIn->uploads().setLowerCaseHeaders(lowerCase);
        standIn->uploads().setCompletionStatus(completionStatus);
        standIn->uploads().setResource(QJsonObject{{"kind", "youtube#video"}, {"id", "vid_42-x"}});
        LogCapture log;
        Upload upload;
        start(upload, makeFile(size));
        QCOMPARE(upload.ticket, Ticket(0));
        QVERIFY(finish(upload));

        QCOMPARE(upload.outcome(), RequestResult::Success);
        QCOMPARE(upload.sharing().url, QUrl(standIn->server().origin() + "/watch?v=vid_42-x"));
        QVERIFY(upload.sharing().text.isEmpty());
        const auto& session = standIn->uploads().sessions().value(0);
        QCOMPARE(sentRanges(session), chunks);
        QVERIFY(session.content == pattern(size));
        QVERIFY2(standIn->uploads().violations().isEmpty(),
                 qPrintable(standIn->uploads().violations().join('\n')));
        for (const auto& chunk : session.chunks) {
            QCOMPARE(chunk.contentType, QByteArray("video/*"));
            QCOMPARE(chunk.accessToken, YoutubeStandIn::ACCESS_TOKEN);
        }
        // In the header only: URLs end up in server and proxy logs.
        for (const HttpRequest& request : standIn->server().requests()) {
            QVERIFY2(!request.query.hasQueryItem("access_token"), request.target.constData());
            QCOMPARE(request.header("Authorization"), "Bearer " + YoutubeStandIn::ACCESS_TOKEN);
        }
        // The logged end is the index of the last byte, not the length: a 10 MiB file logs "0 -
        // 4194303 from 10485760", and the one-byte file "0 - 0 from 1".
        QVERIFY(log.contains(
            QString("Uploading file: 0 - %1 from %2").arg(chunks[0].second - 1).arg(size)));

        // Progress: 0 after the opening reply, each chunk's start after its reply, 100 last.
        const QList<int> percentages = upload.percentages();
        QCOMPARE(percentages.first(), 0);
        QCOMPARE(percentages.last(), 100);
        for (int i = 1; i < percentages.size(); ++i) QVERIFY(percentages[i - 1] <= percentages[i]);
        // 40 and 80 are the starts of the second and third chunks, 4 and 8 of 10 MiB. The other
        // sizes do not have these boundaries.
        if (size == 10 * MIB) {
            QVERIFY(percentages.contains(40));
            QVERIFY(percentages.contains(80));
        }
        spinEventLoop(50);
        QCOMPARE(upload.result.count(), 1);
    }

    // Four ways for a chunk to fail, from an answer with an error body to no answer at all. They
    // must lead to the same retry, so the rows share one list of expected ranges.
    void retriesAFailedChunkWithHalfTheSize_data() {
        QTest::addColumn<Fault>("fault");
        QTest::newRow("503 with an error JSON") << Fault::ServerError;
        QTest::newRow("dropped connection") << Fault::DropConnection;
        QTest::newRow("stall until the time-out") << Fault::Stall;
        QTest::newRow("expired session (404)") << Fault::SessionGone;
    }

    void retriesAFailedChunkWithHalfTheSize() {
        QFETCH(Fault, fault);
        // The stall row ends only through a time-out, so a shorter limit is set to let that chunk
        // fail and be retried while the test is still waiting.
        service->setUploadTimeouts(5000, 700);
        standIn->uploads().setPutFault(1, fault);
        LogCapture log;
        Upload upload;
        start(upload, makeFile(10 * MIB));
        QVERIFY(finish(upload));
        QCOMPARE(upload.outcome(), RequestResult::Success);
        const auto& session = standIn->uploads().sessions().value(0);
        // PUT 1 fails at 4 MiB, so the same offset is tried again with 2 MiB. The smaller size
        // stays in force after the retry succeeds: the rest goes out as 4-6, 6-8 and 8-10 MiB
        // instead of returning to 4 MiB chunks.
        QCOMPARE(sentRanges(session), (Ranges{{0, 4 * MIB},
                                              {4 * MIB, 4 * MIB},
                                              {4 * MIB, 2 * MIB},
                                              {6 * MIB, 2 * MIB},
                                              {8 * MIB, 2 * MIB}}));
        QVERIFY(session.content == pattern(10 * MIB));
        // The log names the size that failed, 4194304, and not the halved one used for the next
        // attempt.
        QVERIFY(log.contains("Upload task with ticket 0 failed, chunk size = 4194304"));
        QVERIFY(log.contains("Trying again, retry 1 of 5"));
        QVERIFY(standIn->uploads().violations().isEmpty());
    }

    // An expired token is handled apart from other failures: one refresh, then the refused chunk
    // again at its old size.
    void refreshesAnExpiredTokenAndResendsTheChunk() {
        standIn->uploads().setPutFault(1, Fault::Unauthorized);
        LogCapture log;
        Upload upload;
        start(upload, makeFile(10 * MIB));
        QVERIFY(finish(upload));
        QCOMPARE(upload.outcome(), RequestResult::Success);
        QCOMPARE(standIn->uploads().tokenRefreshCount(), 1);
        const auto& session = standIn->uploads().sessions().value(0);
        // Four requests: 0, then 4 MiB refused, 4 MiB again, then 8 MiB. Had the 401 halved the
        // chunk size, there would be five, as in the test above.
        QCOMPARE(session.chunks.size(), 4);
        QCOMPARE(session.chunks[1].status, 401);
        // The same chunk again, as a PUT, with the new token.
        QCOMPARE(session.chunks[2].first, 4 * MIB);
        QCOMPARE(session.chunks[2].accessToken, YoutubeStandIn::REFRESHED_TOKEN);
        QCOMPARE(session.chunks[3].accessToken, YoutubeStandIn::REFRESHED_TOKEN);
        // Tokens must not reach the log, neither the two access tokens nor the refresh token, even
        // though this path handles all three.
        for (const QByteArray& secret :
             {YoutubeStandIn::ACCESS_TOKEN, YoutubeStandIn::REFRESHED_TOKEN,
              YoutubeStandIn::REFRESH_TOKEN})
            QVERIFY(!log.anyLineContains(QString::fromLatin1(secret)));
        QVERIFY(session.content == pattern(10 * MIB));
        QVERIFY(standIn->uploads().violations().isEmpty());
    }

    // The next chunk starts where the server's Range ends, not where the sent chunk ended. With a
    // short Range, 4-8 MiB is sent, 2 MiB of it is kept and the next chunk covers 6-10 MiB at full
    // size. Without a Range nothing counts as kept, so sending restarts at 0. In the last row the
    // whole file was sent, yet 2-4 MiB must follow.
    void resumesWhereTheServerRangeEnds_data() {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<int>("putNumber");
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<Ranges>("chunks");
        QTest::newRow("short Range")
            << 10 * MIB << 1 << Fault::ShortRange
            << Ranges{{0, 4 * MIB}, {4 * MIB, 4 * MIB}, {6 * MIB, 4 * MIB}};
        QTest::newRow("no Range: nothing kept") << 10 * MIB << 1 << Fault::NoRange
                                                << Ranges{{0, 4 * MIB},
                                                          {4 * MIB, 4 * MIB},
                                                          {0, 4 * MIB},
                                                          {4 * MIB, 4 * MIB},
                                                          {8 * MIB, 2 * MIB}};
        QTest::newRow("last chunk only partly kept")
            << 4 * MIB << 0 << Fault::ShortRange << Ranges{{0, 4 * MIB}, {2 * MIB, 2 * MIB}};
    }

    void resumesWhereTheServerRangeEnds() {
        QFETCH(qint64, size);
        QFETCH(int, putNumber);
        QFETCH(Fault, fault);
        QFETCH(Ranges, chunks);
        standIn->uploads().setPutFault(putNumber, fault);
        Upload upload;
        start(upload, makeFile(size));
        QVERIFY(finish(upload));
        QCOMPARE(upload.outcome(), RequestResult::Success);
        QVERIFY(!upload.sharing().url.isEmpty());
        const auto& session = standIn->uploads().sessions().value(0);
        QCOMPARE(sentRanges(session), chunks);
        QVERIFY(session.content == pattern(size));
        QVERIFY(standIn->uploads().violations().isEmpty());
    }

    // The server has the whole file but its answer lacks the video resource, so there is no id for
    // a link yet. The service must then send a PUT without data to ask for the outcome, instead of
    // resending or giving up.
    void asksForTheResourceWhenEverythingIsKept() {
        standIn->uploads().setPutFault(0, Fault::KeptWithoutResource);
        Upload upload;
        start(upload, makeFile(1000));
        QVERIFY(finish(upload));
        QCOMPARE(upload.outcome(), RequestResult::Success);
        QVERIFY(!upload.sharing().url.isEmpty());
        const auto& session = standIn->uploads().sessions().value(0);
        QCOMPARE(sentRanges(session), (Ranges{{0, 1000}, {-1, 0}}));  // then "bytes */1000"
        QCOMPARE(session.chunks[1].total, qint64(1000));
        QVERIFY(standIn->uploads().violations().isEmpty());
    }

    // The first chunk succeeds and the faults begin with PUT 1. One attempt plus five retries
    // makes six failures, so seven PUTs in total. In the first row the sizes fall from 4 MiB to 2
    // MiB, 1 MiB and 512 KiB and then stay there, since 512 KiB is the lower limit. The text of
    // the server's error reaches the caller.
    void givesUpAfterFiveRetries_data() {
        QTest::addColumn<QList<Fault>>("faults");  // of the chunks after the first
        QTest::addColumn<Ranges>("chunks");
        QTest::addColumn<QString>("text");
        QTest::newRow("six failures in a row")
            << QVector<Fault>(6, Fault::ServerError).toList()
            << Ranges{{0, 4 * MIB},        {4 * MIB, 4 * MIB},   {4 * MIB, 2 * MIB},
                      {4 * MIB, MIB},      {4 * MIB, 512 * KIB}, {4 * MIB, 512 * KIB},
                      {4 * MIB, 512 * KIB}}
            << "Backend Error";
        // The server loses half of what it kept, takes it again, loses it again, and so on:
        // it never gets beyond the first chunk.
        QList<Fault> backAndForth;
        // Rewind takes the position from 4 back to 2 MiB and ShortRange brings it up to 4 again.
        // Half the answers thus gain on the one before, yet none passes 4 MiB, so the retry count
        // must not be reset by them. Forty faults are far more than the six used, so the limit
        // ends the test and not the end of the list.
        for (int i = 0; i < 20; ++i) backAndForth << Fault::Rewind << Fault::ShortRange;
        QTest::newRow("back and forth")
            << backAndForth << Ranges{{0, 4 * MIB},       {4 * MIB, 4 * MIB}, {2 * MIB, 4 * MIB},
                                      {4 * MIB, 4 * MIB}, {2 * MIB, 4 * MIB}, {4 * MIB, 4 * MIB},
                                      {2 * MIB, 4 * MIB}}
            << "";
    }

    void givesUpAfterFiveRetries() {
        QFETCH(QList<Fault>, faults);
        QFETCH(Ranges, chunks);
        QFETCH(QString, text);
        // i + 1 leaves PUT 0 free of faults, so that the first chunk is accepted.
        for (int i = 0; i < faults.size(); ++i) standIn->uploads().setPutFault(i + 1, faults[i]);
        LogCapture log;
        Upload upload;
        start(upload, makeFile(10 * MIB));
        QVERIFY(finish(upload));
        const auto& session = standIn->uploads().sessions().value(0);
        QCOMPARE(sentRanges(session), chunks);
        QCOMPARE(upload.outcome(), RequestResult::Failure);
        QVERIFY(upload.sharing().url.isEmpty());
        QCOMPARE(upload.sharing().text, text);
        QVERIFY(log.contains("Retry limit exceeded"));
        QVERIFY(log.contains("Trying again, retry 5 of 5"));
        spinEventLoop(50);
        // The count is read after the extra spin, so a seventh attempt sent after the failure was
        // reported would show here.
        QCOMPARE(standIn->uploads().putCount(), chunks.size());
        QVERIFY(standIn->uploads().violations().isEmpty());
    }

    // The rows cover an opening that fails outright and one that succeeds but names an address the
    // service must not use. Only the 503 row has an error body, so it is the only one with a text
    // for the caller.
    void failedOpening_data() {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<QByteArray>("location");
        QTest::addColumn<QString>("text");
        QTest::newRow("no Location") << Fault::NoLocation << QByteArray() << "";
        QTest::newRow("503") << Fault::ServerError << QByteArray() << "Backend Error";
        // The token would travel to this address in the clear.
        QTest::newRow("plain http elsewhere")
            << Fault::None << QByteArray("http://upload.example.com/v?upload_id=1") << "";
        QTest::newRow("relative Location") << Fault::None << QByteArray("/v?upload_id=1") << "";
        // Only the Google API origin gets the token, be it over TLS or on loopback.
        QTest::newRow("https elsewhere")
            << Fault::None << QByteArray("https://upload.example.com/v?upload_id=1") << "";
        QTest::newRow("another loopback port") << Fault::None << QByteArray("OTHER") << "";
        QTest::newRow("stalled until the time-out") << Fault::Stall << QByteArray() << "";
    }

    // An opening failure comes after the upload was accepted, so it is reported later through the
    // callback for ticket 0 and not inside the call with ticket -1.
    void failedOpening() {
        QFETCH(Fault, fault);
        QFETCH(QByteArray, location);
        QFETCH(QString, text);
        ScriptedHttpServer other;
        // A second server really listens, so a chunk sent to the wrong port would be counted at
        // the end instead of failing unnoticed as a refused connection.
        QVERIFY(other.listen());
        // The port is known only once the server listens, too late for the data table. The row
        // therefore holds a marker that is replaced here. The path matches the real upload path,
        // so the origin is what sets this address apart.
        if (location == "OTHER")
            location = (other.origin() + YoutubeStandIn::UPLOAD_PATH + "?upload_id=1").toLatin1();
        standIn->uploads().setOpeningFault(fault);
        standIn->uploads().setNextLocation(location);
        service->setUploadTimeouts(500, 500);
        LogCapture log;
        Upload upload;
        start(upload, makeFile(1000));
        QVERIFY(finish(upload));
        QCOMPARE(upload.outcome(), RequestResult::Failure);
        QVERIFY(upload.sharing().url.isEmpty());
        QCOMPARE(upload.sharing().text, text);
        QVERIFY(log.contains("Failed to retrieve upload URL"));
        QVERIFY(log.contains("Upload task with ticket 0 failed"));
        // The first progress call, 0 percent, belongs to an accepted opening reply, so a failed
        // opening must not report progress at all.
        QCOMPARE(upload.progress.count(), 0);
        QCOMPARE(standIn->uploads().putCount(), 0);
        spinEventLoop(50);
        QCOMPARE(other.requestCount(), 0);
    }

    // A chunk answer that cannot be true ends the upload with Failure: the video resource
    // before the whole file was sent, or a Range beyond anything a file can hold.
    void impossibleChunkAnswersFail_data() {
        QTest::addColumn<Fault>("fault");
        QTest::newRow("resource after the first of three chunks") << Fault::EarlyResource;
        QTest::newRow("Range at the 64-bit limit") << Fault::RangeBeyondLimit;
    }

    // Such answers must not enter the retry path. The fault hits PUT 0, and the count of 1 after
    // the pause shows that neither a retry nor a next chunk followed.
    void impossibleChunkAnswersFail() {
        QFETCH(Fault, fault);
        standIn->uploads().setPutFault(0, fault);
        Upload upload;
        start(upload, makeFile(10 * MIB));
        QVERIFY(finish(upload));
        QCOMPARE(upload.outcome(), RequestResult::Failure);
        QVERIFY(upload.sharing().url.isEmpty());
        spinEventLoop(50);
        QCOMPARE(standIn->uploads().putCount(), 1);
    }

    void completionWithoutAnIdIsAFailure_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("no JSON") << QByteArray("<html>done</html>");
        QTest::newRow("JSON without id") << QByteArray("{\"kind\": \"youtube#video\"}");
    }

    // The bytes have arrived, but without an id no link can be built, so the upload counts as
    // failed rather than as a success with an empty URL.
    void completionWithoutAnIdIsAFailure() {
        QFETCH(QByteArray, body);
        standIn->uploads().setRawCompletionBody(body);
        Upload upload;
        start(upload, makeFile(1000));
        QVERIFY(finish(upload));
        QCOMPARE(upload.outcome(), RequestResult::Failure);
        QVERIFY(upload.sharing().url.isEmpty());
    }

    // Placed raw in the query, this id would fall apart: & would end v after "a", and # would
    // start a fragment. The empty fragment and the decoded value together show that the id was
    // encoded once and comes back whole.
    void encodesTheVideoIdInTheLink() {
        standIn->uploads().setResource(QJsonObject{{"id", "a&b#c/d"}});
        Upload upload;
        start(upload, makeFile(1000));
        QVERIFY(finish(upload));
        QCOMPARE(upload.outcome(), RequestResult::Success);
        const QUrl link = upload.sharing().url;
        QCOMPARE(link.path(), QString("/watch"));
        QCOMPARE(link.fragment(), QString());
        QCOMPARE(QUrlQuery(link).queryItemValue("v", QUrl::FullyDecoded), QString("a&b#c/d"));
    }

    // The stalled PUT keeps the upload in the middle of a chunk for as long as the test needs.
    // Cancelling reports inside the call, and a second cancel for the same ticket must do nothing.
    void cancelDuringAChunk() {
        standIn->uploads().setPutFault(0, Fault::Stall);
        Upload upload;
        start(upload, makeFile(10 * MIB));
        QVERIFY(KaltorTest::waitUntil([&] { return standIn->uploads().putCount() == 1; }));
        // Waiting for the first progress call as well gives the count taken below a settled start,
        // so that later calls can be told from earlier ones.
        QVERIFY(KaltorTest::waitUntil([&] { return upload.progress.count() > 0; }));
        const int progressCalls = upload.progress.count();
        service->cancelOperation(upload.ticket);
        QCOMPARE(upload.result.count(), 1);  // inside the call
        QCOMPARE(upload.outcome(), RequestResult::Cancelled);
        QVERIFY(upload.sharing().url.isEmpty());
        QVERIFY(upload.sharing().text.isEmpty());
        service->cancelOperation(upload.ticket);
        spinEventLoop(100);
        QCOMPARE(upload.result.count(), 1);
        QCOMPARE(upload.progress.count(), progressCalls);
        QCOMPARE(standIn->uploads().putCount(), 1);
    }

    // 0 matches the first progress call, before a chunk is sent. The second chunk starts at 40
    // percent, so 41 is reached only once bytes of that chunk are reported.
    void cancelFromInsideTheProgressCallback_data() {
        QTest::addColumn<int>("threshold");
        QTest::newRow("after the opening reply") << 0;
        QTest::newRow("while the second chunk goes") << 41;
    }

    // The service is re-entered from its own callback: cancelOperation ends the upload while the
    // code that reports progress is still on the stack. It must not touch the ended upload after
    // the callback returns.
    void cancelFromInsideTheProgressCallback() {
        QFETCH(int, threshold);
        Upload upload;
        YoutubeProtocol* target = service.get();
        auto record = upload.progress.callback();
        const qint64 size = 10 * MIB;
        // Declared before the call and captured by reference, because the callback needs the value
        // that uploadVideo returns. This works as long as no progress comes inside the call;
        // otherwise the callback would cancel ticket -1.
        Ticket ticket = -1;
        int percentAtCancel = -1;
        ticket = service->uploadVideo(makeFile(size), validParams(), upload.result.callback(),
                                      [&, record](Ticket t, int percent) {
                                          record(t, percent);
                                          if (percentAtCancel < 0 && percent >= threshold) {
                                              percentAtCancel = percent;
                                              target->cancelOperation(ticket);
                                          }
                                      });
        QVERIFY(finish(upload));
        QCOMPARE(upload.outcome(), RequestResult::Cancelled);
        const int putsAtCancel = standIn->uploads().putCount();
        const int progressAtCancel = upload.progress.count();
        spinEventLoop(200);
        QCOMPARE(upload.result.count(), 1);
        QCOMPARE(upload.progress.count(), progressAtCancel);
        if (threshold == 0) QCOMPARE(standIn->uploads().putCount(), 0);
        // The chunk on its way when the cancel came may have left the socket whole before the
        // abort and still reach the server; no chunk may start after it.
        QVERIFY(standIn->uploads().putCount() <= putsAtCancel + 1);
        // Turns the percentage back into a byte position. At 41 percent it is 4299161, so the
        // chunk starting at 4194304 is allowed and one starting at 8388608 is not. The product is
        // computed in 64 bits.
        const qint64 positionAtCancel = size * percentAtCancel / 100;
        for (const auto& session : standIn->uploads().sessions())
            for (const auto& chunk : session.chunks) QVERIFY(chunk.first <= positionAtCancel);
    }

    // Both callbacks are optional. The service must test for an empty one before calling it, and a
    // missing listener must not stop the upload.
    void emptyCallbacksStillUploadEverything() {
        const QString path = makeFile(10 * MIB);
        const Ticket ticket = service->uploadVideo(
            path, validParams(), Kaltor::Social::Ability::Done<const DefaultSharingResult&>(),
            Kaltor::Social::Ability::Progress());
        QCOMPARE(ticket, Ticket(0));
        // With no result callback to wait for, the server's record is the sign of completion. The
        // emptiness test must come first, because indexing an empty list is invalid.
        QVERIFY(KaltorTest::waitUntil([&] {
            return !standIn->uploads().sessions().isEmpty() &&
                   standIn->uploads().sessions()[0].complete;
        }));
        QCOMPARE(standIn->uploads().sessions()[0].chunks.size(), 3);

        // An empty progress callback with a real result callback.
        Upload upload;
        service->uploadVideo(path, validParams(), upload.result.callback(),
                             Kaltor::Social::Ability::Progress());
        QVERIFY(finish(upload));
        QCOMPARE(upload.outcome(), RequestResult::Success);
        QCOMPARE(standIn->uploads().sessions()[1].chunks.size(), 3);
    }

    // The file is cut to 5000000 bytes when 40 percent is reported, so the chunk from 4 to 8 MiB
    // cannot be read in full. Even if that chunk was already read, the next one starts beyond the
    // new end. The upload must fail without sending a chunk shorter than announced.
    void aShortReadFailsTheUpload() {
        const QString path = makeFile(10 * MIB);
        Upload upload;
        auto record = upload.progress.callback();
        bool truncated = false;
        service->uploadVideo(path, validParams(), upload.result.callback(),
                             [&, record](Ticket t, int percent) {
                                 record(t, percent);
                                 if (!truncated && percent >= 40) {
                                     // Set before the file is resized, so the cut happens once
                                     // however many progress calls follow.
                                     truncated = true;
                                     QFile::resize(path, 5000000);
                                 }
                             });
        QVERIFY(finish(upload));
        QCOMPARE(upload.outcome(), RequestResult::Failure);
        QVERIFY(upload.sharing().url.isEmpty());
        QVERIFY(standIn->uploads().violations().isEmpty());
        QVERIFY(!standIn->uploads().sessions()[0].complete);
    }

    // A file that grows during the upload goes up as it was when the upload started.
    void aFileThatGrowsIsSentAsItWas() {
        standIn->uploads().setKeepContent(true);
        const QString path = makeFile(10 * MIB);
        Upload upload;
        bool grown = false;
        service->uploadVideo(path, validParams(), upload.result.callback(),
                             [&](Ticket, int percent) {
                                 // grown takes the result of the resize, so a failed attempt is
                                 // repeated at the next call. The check after the upload then
                                 // proves that the file really grew while it was being sent.
                                 if (!grown && percent >= 40) grown = QFile::resize(path, 12 * MIB);
                             });
        QVERIFY(finish(upload));
        QVERIFY(grown);
        QCOMPARE(upload.outcome(), RequestResult::Success);
        QVERIFY(standIn->uploads().violations().isEmpty());
        const auto session = standIn->uploads().sessions().value(0);
        // The total given with the chunks must still be the 10 MiB announced at the opening.
        // Reading the size again for a later chunk would give 12 MiB and contradict the session.
        QCOMPARE(session.total, 10 * MIB);
        QCOMPARE(session.content, pattern(10 * MIB));
    }

    // Unlike cancelOperation, destroying the service reports nothing. Callers may tear down the
    // objects their callbacks refer to along with it, so a late call would be harmful. The stalled
    // second chunk ensures that a request is open at that moment.
    void destroyingTheServiceDropsTheUpload() {
        standIn->uploads().setPutFault(1, Fault::Stall);
        Upload upload;
        start(upload, makeFile(10 * MIB));
        QVERIFY(KaltorTest::waitUntil([&] { return standIn->uploads().putCount() == 2; }));
        service.reset();
        spinEventLoop(100);
        QCOMPARE(upload.result.count(), 0);
    }
};

// Supplies main() with an application object, which the sockets and timers need for their event
// loop, and runs the private slots as tests. The moc file is included below because the Q_OBJECT
// class is defined in this source file and not in a header.
QTEST_MAIN(TestYoutubeUpload)
#include "tst_youtubeupload.moc"
