/*
 * Checks resumable uploads from a local file through to the sharing link, against a scripted
 * upload server that can be told to misbehave at a chosen PUT. An upload opens a session with a
 * POST, takes the upload address from the Location header, then sends the file in PUT requests of
 * up to 524288 bytes and continues from where the server's Range reply says it stands. Tests write
 * a sample file with predictable bytes, set any fault before starting, wait for the single result,
 * and then compare the server's record of sessions and chunks. Progress and result callbacks are
 * recorded separately, so their order and number can be checked too.
 */
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include "support/DriveSession.h"
#include "support/LogCapture.h"
#include "support/Wait.h"

using namespace Kaltor::Social;
using KaltorTest::CallbackRecorder;
using KaltorTest::DriveSession;
using KaltorTest::DriveStandIn;
using KaltorTest::HttpReply;
using KaltorTest::HttpRequest;
using KaltorTest::ResumableUploadStandIn;
using Fault = ResumableUploadStandIn::Fault;
using SharingResult = Ability::DefaultSharingResult;
using Params = QMap<QString, QString>;

// Lets Fault, and with it QList<Fault>, be stored in the QVariant that carries test columns.
Q_DECLARE_METATYPE(Fault)

namespace {
const QString UPLOAD_PATH = QString::fromLatin1(DriveSession::UPLOAD_PATH);

// Writes bytes that depend on nothing but their position, so a test can generate the same range
// again and compare it with what the server received. Returns an empty path if the file cannot be
// opened. The file is closed when the function returns, before the caller uses the path.
QString writeSample(const QTemporaryDir& dir, qint64 size, const QString& name = "sample.bin") {
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return QString();
    file.write(DriveStandIn::generatedBytes(0, size));
    return path;
}

// Bundles one upload with the recorders of its two callbacks. It has to stay alive until the
// result has come, since the callbacks report into it.
struct Upload {
    CallbackRecorder<Ticket, RequestResult, SharingResult> result;
    CallbackRecorder<Ticket, int> progress;
    Ticket ticket = -1;

    // Picks the upload method for the media type and keeps the returned ticket. Both callbacks are
    // moved into the one call that is made.
    Ticket start(GoogleDriveProtocol& drive, GoogleDriveProtocol::MEDIA_TYPE type,
                 const QString& path, const Params& params = Params()) {
        auto done = Ability::Done<const SharingResult&>(result.callback());
        auto step = Ability::Progress(progress.callback());
        switch (type) {
            case GoogleDriveProtocol::VIDEO:
                return ticket = drive.uploadVideo(path, params, std::move(done), std::move(step));
            case GoogleDriveProtocol::PHOTO:
                return ticket = drive.uploadPhoto(path, params, std::move(done), std::move(step));
            case GoogleDriveProtocol::AUDIO:
                return ticket = drive.uploadAudio(path, params, std::move(done), std::move(step));
            // FILE leaves the switch and takes the general uploadFile below, which also gives the
            // function a return after the switch.
            case GoogleDriveProtocol::FILE:
                break;
        }
        return ticket = drive.uploadFile(path, params, std::move(done), std::move(step));
    }
    // Like sharing(), reads the last recorded result, so it may be called only after waiting for
    // one.
    RequestResult outcome() const { return std::get<1>(result.last()); }
    SharingResult sharing() const { return std::get<2>(result.last()); }
};

QStringList contentRanges(const ResumableUploadStandIn& uploads) {
    QStringList ranges;
    for (const auto& chunk : uploads.sessions().value(0).chunks) {
        ranges.append(
            chunk.first < 0
                ? QStringLiteral("*/%1").arg(chunk.total)
                : QStringLiteral("%1+%2/%3").arg(chunk.first).arg(chunk.length).arg(chunk.total));
    }
    return ranges;
}

// The link a finished upload should report, built from the file id that the server gave to the
// first session.
QString linkFor(const ResumableUploadStandIn& uploads) {
    return QStringLiteral("https://drive.google.com/open?id=") + uploads.sessions().value(0).id;
}
}  // namespace

// Each test has its own session and temporary directory, so upload counts start at zero and files
// vanish with the test.
class GoogleDriveUploadTest : public QObject {
    Q_OBJECT

private slots:
    void chunksCoverTheFile_data() {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QStringList>("ranges");  // first+length/total
        // Sizes lie around the chunk length of 524288 bytes: exactly one chunk, one byte more, and
        // 1300000, which leaves 1300000 - 2 * 524288 = 251424 bytes for the third chunk. A file of
        // exactly one chunk must not cause an empty extra PUT.
        QTest::newRow("one chunk") << qint64(524288) << QStringList{"0+524288/524288"};
        QTest::newRow("one byte more")
            << qint64(524289) << QStringList{"0+524288/524289", "524288+1/524289"};
        QTest::newRow("three chunks")
            << qint64(1300000)
            << QStringList{"0+524288/1300000", "524288+524288/1300000", "1048576+251424/1300000"};
        QTest::newRow("small") << qint64(10) << QStringList{"0+10/10"};
    }

    // Uploads a file of the given size and checks the ranges, the reassembled content, the opening
    // headers and the metadata.
    void chunksCoverTheFile() {
        QFETCH(qint64, size);
        QFETCH(QStringList, ranges);
        DriveSession session;
        QVERIFY(session.start());
        // Makes the server keep the received bytes; the content comparison below depends on it.
        session.uploads.setKeepContent(true);
        QTemporaryDir dir;
        const QString path = writeSample(dir, size);

        Upload upload;
        upload.start(session.protocol(), GoogleDriveProtocol::VIDEO, path,
                     {{"name", "clip.mp4"},
                      {"description", "a clip"},
                      {"mimeType", "video/mp4"},
                      {"parents", "folder7"}});
        QVERIFY(upload.result.waitForCount(1));
        // The server notes requests that break the upload protocol. This is checked first because
        // its messages explain more than a later mismatch.
        QVERIFY2(session.uploads.violations().isEmpty(),
                 qPrintable(session.uploads.violations().join("; ")));
        QCOMPARE(upload.outcome(), Success);
        QCOMPARE(upload.sharing().url.toString(), linkFor(session.uploads));
        QCOMPARE(contentRanges(session.uploads), ranges);
        const auto& opened = session.uploads.sessions().first();
        QCOMPARE(opened.content, DriveStandIn::generatedBytes(0, size));
        QCOMPARE(opened.opening.header("X-Upload-Content-Length"), QByteArray::number(size));
        // The content type follows from the kind of upload, not from the "mimeType" parameter,
        // which goes into the metadata body unchanged.
        QCOMPARE(opened.uploadContentType, QByteArray("video/*"));
        QCOMPARE(opened.opening.query.queryItemValue("uploadType"), QStringLiteral("resumable"));
        // The single parent id is sent as an array with one entry. The comparison is by bytes, so
        // the alphabetical key order is part of it.
        QCOMPARE(opened.opening.body,
                 QByteArray("{\"description\":\"a clip\",\"mimeType\":\"video/mp4\",\"name\":"
                            "\"clip.mp4\",\"parents\":[\"folder7\"]}"));
    }

    void mediaTypesNameTheirContent_data() {
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("contentType");
        QTest::newRow("video") << int(GoogleDriveProtocol::VIDEO) << QByteArray("video/*");
        QTest::newRow("photo") << int(GoogleDriveProtocol::PHOTO) << QByteArray("image/*");
        QTest::newRow("audio") << int(GoogleDriveProtocol::AUDIO) << QByteArray("audio/*");
        // A plain file names no content type; the empty value stands for a missing header.
        QTest::newRow("file") << int(GoogleDriveProtocol::FILE) << QByteArray();
    }

    // The type must appear both in the header of the opening request and on the chunks.
    void mediaTypesNameTheirContent() {
        QFETCH(int, type);
        QFETCH(QByteArray, contentType);
        DriveSession session;
        QVERIFY(session.start());
        QTemporaryDir dir;
        Upload upload;
        upload.start(session.protocol(), GoogleDriveProtocol::MEDIA_TYPE(type),
                     writeSample(dir, 100));
        QVERIFY(upload.result.waitForCount(1));
        QCOMPARE(upload.outcome(), Success);
        const auto& opened = session.uploads.sessions().first();
        QCOMPARE(opened.opening.hasHeader("X-Upload-Content-Type"), !contentType.isEmpty());
        QCOMPARE(opened.uploadContentType, contentType);
        QCOMPARE(opened.chunks.first().contentType, contentType);
        // Absent parameters go out empty, and the file lands in the root.
        QCOMPARE(opened.metadata, QJsonObject({{"description", ""},
                                               {"mimeType", ""},
                                               {"name", ""},
                                               {"parents", QJsonArray{"root"}}}));
    }

    // Uses two full chunks, so the first confirmation falls at exactly 524288 / 1048576 = 50
    // percent.
    void progressFollowsTheConfirmedBytes() {
        DriveSession session;
        QVERIFY(session.start());
        QTemporaryDir dir;
        Upload upload;
        // Holds the result and, after it, how many progress calls had been made at that moment.
        // The last check compares that number again after the event loop has run.
        QList<int> atResult;
        GoogleDriveProtocol& drive = session.protocol();
        upload.ticket = drive.uploadFile(
            writeSample(dir, 1048576), {},
            [&](Ticket, RequestResult r, const SharingResult&) {
                atResult.append(int(r));
                atResult.append(upload.progress.count());
            },
            upload.progress.callback());
        QVERIFY(KaltorTest::waitUntil([&] { return !atResult.isEmpty(); }));
        QCOMPARE(atResult.first(), int(Success));
        QList<int> values;
        for (const auto& call : upload.progress.calls()) values.append(std::get<1>(call));
        // At least 0, 50 and 100 must be reported. More values may lie between them, but they must
        // not go down.
        QVERIFY(values.size() >= 3);
        QCOMPARE(values.first(), 0);
        QVERIFY(values.contains(50));
        QCOMPARE(values.last(), 100);
        for (int i = 1; i < values.size(); ++i) QVERIFY(values[i] >= values[i - 1]);
        KaltorTest::spinEventLoop();
        QCOMPARE(upload.progress.count(), atResult.last());  // nothing after the result
    }

    // Faults are listed by PUT number, and PUTs past the end of the list are answered normally.
    // Undisturbed, the 1300000 bytes need three PUTs, so a higher count shows what a fault cost.
    void serverFaults_data() {
        QTest::addColumn<QList<Fault>>("putFaults");  // by PUT number
        QTest::addColumn<int>("expectedResult");
        QTest::addColumn<int>("expectedPuts");
        // Costs no extra PUT: three full chunks could carry 1572864 bytes, 272864 more than
        // needed, and the last PUT takes up what the server did not keep.
        QTest::newRow("short range resends what was not kept")
            << QList<Fault>{Fault::ShortRange} << int(Success) << 3;
        // Without a Range header nothing counts as kept, so the upload starts again at byte 0: two
        // PUTs so far plus three for the whole file make five.
        QTest::newRow("no range resends everything")
            << QList<Fault>{Fault::None, Fault::NoRange} << int(Success) << 5;
        // Three failures in a row are tolerated: three good PUTs and three failed ones make six.
        QTest::newRow("three failures of one chunk")
            << QList<Fault>{Fault::None, Fault::ServerError, Fault::ServerError, Fault::ServerError}
            << int(Success) << 6;
        // Six failures in total, but never more than two in a row. Success after 3 + 6 = 9 PUTs
        // shows that progress resets the count.
        QTest::newRow("failures spread over chunks")
            << QList<Fault>{Fault::ServerError, Fault::ServerError, Fault::None,
                            Fault::ServerError, Fault::ServerError, Fault::None,
                            Fault::ServerError, Fault::ServerError}
            << int(Success) << 9;
        // One good PUT and four failed ones: the fourth failure in a row ends the upload after
        // five PUTs.
        QTest::newRow("a fourth failure in a row")
            << QList<Fault>{Fault::None, Fault::ServerError, Fault::ServerError, Fault::ServerError,
                            Fault::ServerError}
            << int(Failure) << 5;
        QTest::newRow("dropped connection")
            << QList<Fault>{Fault::DropConnection} << int(Success) << 4;
        // More than a file can hold: confirmed bytes that were never sent.
        QTest::newRow("a Range at the 64-bit limit")
            << QList<Fault>{Fault::RangeBeyondLimit} << int(Failure) << 1;
        // The replies are not errors, but nothing moves forward, and that is counted like a
        // failure: the fourth such reply ends the upload.
        QTest::newRow("a server that never keeps anything")
            << QList<Fault>{Fault::NoRange, Fault::NoRange, Fault::NoRange, Fault::NoRange}
            << int(Failure) << 4;
        // It loses half of the second chunk's bytes with the last one, then takes them again.
        QTest::newRow("a server that loses bytes and takes them again")
            << QList<Fault>{Fault::None, Fault::None, Fault::Rewind} << int(Success) << 5;
        // Back to half the first chunk, then up to its end again, over and over: it never
        // gets beyond the first chunk.
        QList<Fault> backAndForth{Fault::None};
        // Builds far more faults than are used. One good PUT reaches 524288, and the next four
        // replies never get beyond that point, so the upload ends after five. Progress is thus
        // measured against the furthest position reached, not the previous one; otherwise each
        // step forward would reset the count and the loop would go on.
        for (int i = 0; i < 20; ++i) backAndForth << Fault::Rewind << Fault::ShortRange;
        QTest::newRow("a server that keeps going back") << backAndForth << int(Failure) << 5;
    }

    // Runs an upload against the listed faults and checks the outcome, the number of PUTs and, on
    // success, that the server holds exactly the original bytes.
    void serverFaults() {
        QFETCH(QList<Fault>, putFaults);
        QFETCH(int, expectedResult);
        QFETCH(int, expectedPuts);
        DriveSession session;
        QVERIFY(session.start());
        session.uploads.setKeepContent(true);
        // The list index is the PUT number, so None entries hold the place of PUTs that should
        // succeed.
        for (int i = 0; i < putFaults.size(); ++i) session.uploads.setPutFault(i, putFaults[i]);
        QTemporaryDir dir;
        const qint64 size = 1300000;  // three chunks
        Upload upload;
        upload.start(session.protocol(), GoogleDriveProtocol::PHOTO, writeSample(dir, size));
        QVERIFY(upload.result.waitForCount(1, 10000));
        QVERIFY2(session.uploads.violations().isEmpty(),
                 qPrintable(session.uploads.violations().join("; ")));
        QCOMPARE(int(upload.outcome()), expectedResult);
        QCOMPARE(session.uploads.putCount(), expectedPuts);
        // Comparing content matters as much as the result: a resend from the wrong offset could
        // finish and still leave a damaged file.
        if (expectedResult == Success) {
            QCOMPARE(session.uploads.sessions().first().content,
                     DriveStandIn::generatedBytes(0, size));
            QCOMPARE(upload.sharing().url.toString(), linkFor(session.uploads));
        } else {
            // A failed upload must not offer a link.
            QVERIFY(upload.sharing().url.isEmpty());
        }
    }

    // HTTP header names are case-insensitive, so Location and Range must be found in lower case
    // too. The short range on the second PUT brings a partial Range reply into play, and the
    // completion status 201 must count as a finished upload.
    void lowerCaseHeadersAreRead() {
        DriveSession session;
        QVERIFY(session.start());
        session.uploads.setLowerCaseHeaders(true);
        session.uploads.setKeepContent(true);
        session.uploads.setCompletionStatus(201);
        session.uploads.setPutFault(1, Fault::ShortRange);
        QTemporaryDir dir;
        Upload upload;
        upload.start(session.protocol(), GoogleDriveProtocol::AUDIO, writeSample(dir, 1300000));
        QVERIFY(upload.result.waitForCount(1));
        QCOMPARE(upload.outcome(), Success);
        QCOMPARE(session.uploads.sessions().first().content,
                 DriveStandIn::generatedBytes(0, 1300000));
    }

    // The final reply has to name the file, since the link is built from its id. A reply without
    // an id is a Failure even though every byte was sent.
    void completionNeedsTheFileId_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("text");
        QTest::newRow("not JSON") << QByteArray("done!") << QString();
        QTest::newRow("no id") << QByteArray("{\"kind\":\"drive#file\"}") << QString();
        // A single error message is passed on as it is, without a dash in front.
        QTest::newRow("an error")
            << QByteArray("{\"error\":{\"errors\":[{\"message\":\"Quota exceeded\"}]}}")
            << QStringLiteral("Quota exceeded");
    }

    // Replaces the final reply with the row's body and expects Failure, no link, and the server's
    // message as text where there is one.
    void completionNeedsTheFileId() {
        QFETCH(QByteArray, body);
        QFETCH(QString, text);
        DriveSession session;
        QVERIFY(session.start());
        session.uploads.setRawCompletionBody(body);
        QTemporaryDir dir;
        Upload upload;
        upload.start(session.protocol(), GoogleDriveProtocol::FILE, writeSample(dir, 1000));
        QVERIFY(upload.result.waitForCount(1));
        QCOMPARE(upload.outcome(), Failure);
        QVERIFY(upload.sharing().url.isEmpty());
        QCOMPARE(upload.sharing().text, text);
    }

    void anEmptyFileIsFinalised() {
        DriveSession session;
        QVERIFY(session.start());
        QTemporaryDir dir;
        Upload upload;
        upload.start(session.protocol(), GoogleDriveProtocol::FILE, writeSample(dir, 0));
        QVERIFY(upload.result.waitForCount(1));
        QVERIFY2(session.uploads.violations().isEmpty(),
                 qPrintable(session.uploads.violations().join("; ")));
        QCOMPARE(upload.outcome(), Success);
        QCOMPARE(contentRanges(session.uploads), QStringList{"*/0"});
        QVERIFY(session.uploads.sessions().first().complete);
        QCOMPARE(upload.sharing().url.toString(), linkFor(session.uploads));
        QCOMPARE(std::get<1>(upload.progress.last()), 100);
    }

    void aFileThatCannotBeReadSendsNothing_data() {
        QTest::addColumn<QString>("which");
        QTest::newRow("missing") << "missing";
        QTest::newRow("a directory") << "directory";
    }

    // The call itself still returns a valid ticket. The Failure follows from the event loop, with
    // no request sent and no progress reported, not even 0.
    void aFileThatCannotBeReadSendsNothing() {
        QFETCH(QString, which);
        DriveSession session;
        QVERIFY(session.start());
        QTemporaryDir dir;
        // A directory exists but cannot be opened for reading as a file, so a mere check for
        // existence would let it through.
        const QString path = which == "missing" ? dir.filePath("nothing-here.bin") : dir.path();
        Upload upload;
        const Ticket ticket = upload.start(session.protocol(), GoogleDriveProtocol::VIDEO, path);
        QVERIFY(ticket >= 0);
        QCOMPARE(upload.result.count(), 0);
        QVERIFY(upload.result.waitForCount(1));
        QCOMPARE(upload.outcome(), Failure);
        QCOMPARE(session.server.requestCount(), 0);
        QCOMPARE(upload.progress.count(), 0);
    }

    // The file shrinks from 1048576 to 600000 bytes at the first progress report. The first chunk
    // still fits, but just 75712 bytes remain for the second, which was to carry 524288. The
    // upload must fail there, after one PUT, instead of sending a short or padded chunk.
    void aShortReadFailsInsteadOfSendingWrongBytes() {
        DriveSession session;
        QVERIFY(session.start());
        QTemporaryDir dir;
        const QString path = writeSample(dir, 1048576);
        Upload upload;
        GoogleDriveProtocol& drive = session.protocol();
        upload.ticket =
            drive.uploadFile(path, {}, upload.result.callback(), [&](Ticket, int percent) {
                if (percent == 0) QFile::resize(path, 600000);  // the host rewrites the file
            });
        QVERIFY(upload.result.waitForCount(1));
        QCOMPARE(upload.outcome(), Failure);
        QCOMPARE(session.uploads.putCount(), 1);
        QVERIFY(session.uploads.violations().isEmpty());
    }

    // A file that grows during the upload goes up as it was when the upload started.
    void aFileThatGrowsIsSentAsItWas() {
        DriveSession session;
        QVERIFY(session.start());
        session.uploads.setKeepContent(true);
        QTemporaryDir dir;
        const QString path = writeSample(dir, 1048576);
        Upload upload;
        bool grown = false;
        upload.ticket =
            session.protocol().uploadFile(path, {}, upload.result.callback(), [&](Ticket, int) {
                // Grows the file once, at the first progress report. If the resize fails, it is
                // tried again at the next one, and the QVERIFY below notices if it never worked.
                if (!grown) grown = QFile::resize(path, 3 * 1048576);
            });
        QVERIFY(upload.result.waitForCount(1));
        QVERIFY(grown);
        QCOMPARE(upload.outcome(), Success);
        QVERIFY(session.uploads.violations().isEmpty());
        const auto& opened = session.uploads.sessions().first();
        // The size announced at the start stays the limit for everything sent afterwards, so the
        // added bytes are not uploaded.
        QCOMPARE(opened.opening.header("X-Upload-Content-Length"), QByteArray("1048576"));
        QCOMPARE(opened.content, DriveStandIn::generatedBytes(0, 1048576));
    }

    // The opening reply sends the client to another origin. Chunks carry the access token, so the
    // upload must end in Failure rather than follow that address.
    void theTokenGoesOnlyToTheUploadHost() {
        DriveSession session;
        QVERIFY(session.start());
        KaltorTest::ScriptedHttpServer api;
        QVERIFY(api.listen());
        api.route("POST", UPLOAD_PATH, [&](const HttpRequest&) {
            // Path and upload_id look like those of a normal session; the origin is the one thing
            // that differs.
            return HttpReply::empty(200).withHeader(
                "Location", (session.server.origin() + UPLOAD_PATH + "?upload_id=x").toLatin1());
        });
        Settings::setEndpoint(Settings::Endpoint::GoogleApi, api.origin());
        QTemporaryDir dir;
        Upload upload;
        upload.start(session.protocol(), GoogleDriveProtocol::FILE, writeSample(dir, 100));
        QVERIFY(upload.result.waitForCount(1));
        QCOMPARE(upload.outcome(), Failure);
        // The other server must not see a single request, and the API server just the opening one.
        QCOMPARE(session.server.requestCount(), 0);
        QCOMPARE(api.requestCount(), 1);
    }

    // The second PUT is answered as unauthorised. The client must fetch a new token once, repeat
    // the chunk with it and finish the file without gaps.
    void anExpiredTokenIsRefreshedAndTheChunkSentAgain() {
        DriveSession session;
        QVERIFY(session.start());
        // Stored under a key that contains the client id. It is set before the upload starts, so
        // that it is there when the renewal needs it.
        session.protocol().store()->setValue(
            QStringLiteral("refreshtoken.%1").arg(DriveSession::CLIENT_ID), "refresh-me");
        session.uploads.serveTokenEndpoint("/o/oauth2/token", "fresh-token");
        session.uploads.setKeepContent(true);
        session.uploads.setPutFault(1, Fault::Unauthorized);
        QTemporaryDir dir;
        Upload upload;
        upload.start(session.protocol(), GoogleDriveProtocol::VIDEO, writeSample(dir, 1300000));
        QVERIFY(upload.result.waitForCount(1, 10000));
        QCOMPARE(upload.outcome(), Success);
        QCOMPARE(session.uploads.tokenRefreshCount(), 1);
        QCOMPARE(session.uploads.sessions().first().content,
                 DriveStandIn::generatedBytes(0, 1300000));
        for (const HttpRequest& request : session.server.requests()) {
            // The upload_id tells chunk requests from the opening POST, which uses the same path.
            if (request.path == UPLOAD_PATH && request.query.hasQueryItem("upload_id"))
                QCOMPARE(request.method, QByteArray("PUT"));  // a repeated chunk stays a PUT
        }
        // The last chunk went out after the renewal, so it must carry the new token.
        QCOMPARE(session.uploads.sessions().first().chunks.last().accessToken,
                 QByteArray("fresh-token"));
    }

    // Without a Location header there is no address for the chunks, so the upload fails before the
    // first PUT and says so in the log.
    void anOpeningWithoutLocationFails() {
        DriveSession session;
        QVERIFY(session.start());
        session.uploads.setOpeningFault(Fault::NoLocation);
        KaltorTest::LogCapture log;
        QTemporaryDir dir;
        Upload upload;
        upload.start(session.protocol(), GoogleDriveProtocol::FILE, writeSample(dir, 100));
        QVERIFY(upload.result.waitForCount(1));
        QCOMPARE(upload.outcome(), Failure);
        QCOMPARE(session.uploads.putCount(), 0);
        QVERIFY(log.contains("Failed to retrieve upload id"));
    }

    // Four moments to cancel: two from outside while the server stalls, and two from within the
    // upload's own progress callback.
    void cancel_data() {
        QTest::addColumn<QString>("when");
        QTest::newRow("while opening") << "opening";
        QTest::newRow("during a chunk") << "chunk";
        QTest::newRow("from the progress callback") << "callback";
        QTest::newRow("from the byte progress of a chunk") << "bytes";
    }

    void cancel() {
        QFETCH(QString, when);
        DriveSession session;
        QVERIFY(session.start());
        if (when == "opening") session.uploads.setOpeningFault(Fault::Stall);
        // PUT numbers start at 0, so this stalls the second chunk, after the first has been
        // accepted.
        if (when == "chunk") session.uploads.setPutFault(1, Fault::Stall);
        KaltorTest::LogCapture log;
        QTemporaryDir dir;
        const QString path = writeSample(dir, 1300000);
        GoogleDriveProtocol& drive = session.protocol();
        CallbackRecorder<Ticket, RequestResult, SharingResult> result;
        QList<int> percentages;
        Ticket ticket = -1;
        // The callback cancels through the ticket it is handed, so it does not rely on the outer
        // variable having been assigned yet.
        ticket = drive.uploadVideo(path, {}, result.callback(), [&](Ticket t, int percent) {
            percentages.append(percent);
            if (when == "callback" && percent == 0) drive.cancelOperation(t);
            // The first chunk ends at 524288 / 1300000, about 40 percent. A value between 0 and 40
            // can therefore only come from bytes still under way within that chunk.
            if (when == "bytes" && percent > 0 && percent < 40) drive.cancelOperation(t);
        });
        if (when == "opening") {
            QVERIFY(KaltorTest::waitUntil([&] { return session.server.requestCount() == 1; }));
            drive.cancelOperation(ticket);
            // Checked without running the event loop: a cancel from outside is answered before
            // cancelOperation returns.
            QCOMPARE(result.count(), 1);
            QVERIFY(log.contains("Failed to retrieve upload id"));
        } else if (when == "chunk") {
            QVERIFY(KaltorTest::waitUntil([&] { return session.uploads.putCount() == 2; }));
            drive.cancelOperation(ticket);
            QCOMPARE(result.count(), 1);
        } else {
            QVERIFY(result.waitForCount(1));
        }
        QCOMPARE(std::get<1>(result.last()), Cancelled);
        QVERIFY(std::get<2>(result.last()).url.isEmpty());
        // Takes the counts right after the result and compares them once the loop has run: a
        // cancelled upload must send no further chunk and report no further progress.
        const int puts = session.uploads.putCount();
        const int steps = percentages.size();
        KaltorTest::spinEventLoop(100);
        QCOMPARE(result.count(), 1);
        QCOMPARE(session.uploads.putCount(), puts);
        QCOMPARE(percentages.size(), steps);
        // Progress 0 is reported before the first chunk, so cancelling there leaves the server
        // without any PUT.
        if (when == "callback") QCOMPARE(puts, 0);
        // A second cancel of the finished ticket must not produce a second result.
        drive.cancelOperation(ticket);
        QCOMPARE(result.count(), 1);
    }

    // Runs four uploads side by side on one protocol object. Mixed-up tickets, callbacks or file
    // positions would show as a wrong ticket, link or size.
    void fourKindsAtOnceReportToTheirOwnCallbacks() {
        DriveSession session;
        QVERIFY(session.start());
        session.uploads.setKeepContent(true);
        QTemporaryDir dir;
        // Shared pointers keep each Upload at a fixed place while the list grows, since its
        // recorders are already in use by a running upload.
        QList<std::shared_ptr<Upload>> uploads;
        const QList<GoogleDriveProtocol::MEDIA_TYPE> types{
            GoogleDriveProtocol::VIDEO, GoogleDriveProtocol::PHOTO, GoogleDriveProtocol::AUDIO,
            GoogleDriveProtocol::FILE};
        for (int i = 0; i < types.size(); ++i) {
            auto upload = std::make_shared<Upload>();
            upload->start(session.protocol(), types[i],
                          writeSample(dir, 600000 + i, QStringLiteral("f%1.bin").arg(i)),
                          {{"name", QStringLiteral("file %1").arg(i)}});
            uploads.append(upload);
        }
        QVERIFY(KaltorTest::waitUntil([&] {
            for (const auto& u : uploads)
                if (u->result.count() == 0) return false;
            return true;
        }));
        for (int i = 0; i < uploads.size(); ++i) {
            const Upload& u = *uploads[i];
            QCOMPARE(u.result.count(), 1);
            QCOMPARE(std::get<0>(u.result.last()), u.ticket);
            QCOMPARE(u.outcome(), Success);
            for (const auto& call : u.progress.calls()) QCOMPARE(std::get<0>(call), u.ticket);
            // Each link names the session that carried this file's name.
            for (const auto& s : session.uploads.sessions()) {
                // Sessions may open in any order, so they are matched by the name in their
                // metadata and not by position.
                if (s.metadata.value("name").toString() == QStringLiteral("file %1").arg(i)) {
                    QCOMPARE(u.sharing().url.toString(),
                             QStringLiteral("https://drive.google.com/open?id=") + s.id);
                    QCOMPARE(s.content.size(), 600000 + i);
                }
            }
        }
    }

    // "parents" is not among the described fields, although uploads accept it as a parameter.
    void fieldDescriptionHasTheThreeKeys() {
        DriveSession session;
        QVERIFY(session.start());
        const auto description = session.protocol().fieldDescription();
        // The extra brackets around the list keep the preprocessor from splitting it at its commas
        // into further macro arguments.
        QCOMPARE(description.keys(), (QStringList{"description", "mimeType", "name"}));
        for (const auto& field : description) {
            QVERIFY(field.required);
            QVERIFY(!field.multiple);
            QVERIFY(field.options.isEmpty());
        }
    }
};

// Generates main() for this test program; the moc include below is needed because the Q_OBJECT
// class lives in a .cpp.
QTEST_MAIN(GoogleDriveUploadTest)
#include "tst_googledrive_upload.moc"
