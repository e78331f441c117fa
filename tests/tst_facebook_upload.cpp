// Facebook photo and chunked video uploads against the Node stand-in, which parses every form
// with busboy and assembles the video chunks at the offsets they were sent for.

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include "Kaltor/Social/Protocol/FacebookProtocol.h"
#include "support/FacebookStandIn.h"
#include "support/LogCapture.h"
#include "support/Wait.h"

using namespace KaltorTest;
using Kaltor::Social::FacebookProtocol;
using Kaltor::Social::RequestResult;
using Kaltor::Social::Ticket;
using SharingResult = Kaltor::Social::Ability::DefaultSharingResult;
using Params = QMap<QString, QString>;

namespace {
// Large enough that the upload is still reading the file when it first reports progress.
constexpr int PHOTO_SIZE = 8 * 1024 * 1024;

using Result = CallbackRecorder<Ticket, RequestResult, const SharingResult&>;
using Progress = CallbackRecorder<Ticket, int>;

// The array starts uninitialized and the loop fills each position with a value from 0 to 255.
// Random content makes a missing, doubled or misplaced chunk show up as a different digest. The
// bytes differ from run to run, so a test has to keep the array it wrote and compare against that.
QByteArray randomBytes(int size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) bytes[i] = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

QString sha256(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A complete set of video parameters that tests can alter or take entries from. The title "t"
// gives the description "about t".
Params videoParams(const QString& title, const QString& privacy) {
    return {{FacebookProtocol::FIELD_TITLE, title},
            {FacebookProtocol::FIELD_DESCRIPTION, "about " + title},
            {FacebookProtocol::FIELD_PRIVACY, privacy},
            {FacebookProtocol::FIELD_CATEGORY, "MUSIC"}};
}
}  // namespace

class TestFacebookUpload : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<FacebookStandIn> standIn;
    // Replaced in init and destroyed in cleanup, so no upload carries over from one row to the
    // next. One test destroys it early on purpose.
    std::unique_ptr<FacebookProtocol> service;
    // Handed to freshSession by address. As a member it stays in place while services come and go;
    // cleanup has reset the last service before the members are destroyed.
    MemoryStore::Backing backing;
    std::unique_ptr<QTemporaryDir> dir;

    // Returns the full path, or an empty string when the file cannot be opened or is written only
    // in part. The local QFile closes, and so flushes, before the caller goes on, which means an
    // upload started with the returned path finds all the bytes. A second call with the same name
    // overwrites the file.
    QString writeFile(const QString& name, const QByteArray& bytes) {
        const QString path = dir->filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) return QString();
        return path;
    }

    // Reads the most recent call, so a test has to know that the callback has run, usually through
    // waitForCount(1), before using this or answerOf.
    static RequestResult resultOf(const Result& result) { return std::get<1>(result.last()); }
    static SharingResult answerOf(const Result& result) { return std::get<2>(result.last()); }

private slots:
    void initTestCase() {
        standIn = std::make_unique<FacebookStandIn>();
        QVERIFY2(standIn->start(), qPrintable(standIn->errorString()));
    }

    // Runs before every row, not just every test function. A failed check here keeps the row's
    // test from running.
    void init() {
        service = standIn->freshSession(&backing);
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
    }

    // Runs after failed rows too. The service goes first, because its uploads read files from the
    // directory that is removed next.
    void cleanup() {
        service.reset();
        dir.reset();
    }

    void cleanupTestCase() { standIn.reset(); }

    // busboy sees exactly one file part, named by the file's base name with the quote and line
    // breaks escaped; query values arrive exactly as given; the target is one path segment.
    void photoForm_data() {
        // name is what the file is called on disk, sentName what the parsed form must report. They
        // differ only in rows with a quote or a line break.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("sentName");
        // Captions travel in the query string, so the rows use characters that have a meaning
        // there: a bare & would start a new parameter, a bare + may be read as a space, and %41
        // would decode to A unless its percent sign is escaped.
        QTest::addColumn<QString>("caption");
        // Empty means that no album parameter is passed, and the photo then goes to "me".
        QTest::addColumn<QString>("album");
        QTest::addColumn<QString>("path");
        QTest::newRow("plain") << "plain.jpg"
                               << "plain.jpg"
                               << "&=#"
                               << ""
                               << "/v2.9/me/photos";
        QTest::newRow("quote") << "say \"cheese\".jpg"
                               << "say %22cheese%22.jpg"
                               << "a+b"
                               << "12345"
                               << "/v2.9/12345/photos";
        // The album holds a slash, a question mark and an equals sign. Escaped as
        // 1%2F2%3Ffields%3Dx it stays one path segment; unescaped, the slash would add a segment
        // and the question mark would start the query too early.
        QTest::newRow("CR LF") << "two\r\nlines.jpg"
                               << "two%0D%0Alines.jpg"
                               << "100%41"
                               << "1/2?fields=x"
                               << "/v2.9/1%2F2%3Ffields%3Dx/photos";
        // A raw line feed in the file name would end the header line of the form part, and the
        // rest of the name would be read as a header of its own. Escaped as %0A it stays inside
        // the name. The next row checks the same for a lone carriage return.
        QTest::newRow("LF") << "a.jpg\nX-Injected: 1.jpg"
                            << "a.jpg%0AX-Injected: 1.jpg"
                            << ""
                            << ""
                            << "/v2.9/me/photos";
        QTest::newRow("CR") << "a.jpg\rX-Injected: 1.jpg"
                            << "a.jpg%0DX-Injected: 1.jpg"
                            << ""
                            << ""
                            << "/v2.9/me/photos";
        // Letters outside Latin-1 and the space in the name arrive unchanged; only quotes and line
        // breaks are escaped. The caption combines the special characters of the other rows.
        QTest::newRow("non-Latin") << QString::fromUtf8("Фото 東京.jpg")
                                   << QString::fromUtf8("Фото 東京.jpg") << "a+b 100%41 &=#"
                                   << ""
                                   << "/v2.9/me/photos";
    }

    void photoForm() {
        QFETCH(QString, name);
        QFETCH(QString, sentName);
        QFETCH(QString, caption);
        QFETCH(QString, album);
        QFETCH(QString, path);
        const QByteArray bytes = randomBytes(20000);
        const QString file = writeFile(name, bytes);
        // Some names hold quotes or line breaks, which a file system may refuse. Stopping here
        // keeps such a refusal from looking like a failed upload.
        QVERIFY(!file.isEmpty());
        Params params{{FacebookProtocol::FIELD_CAPTION, caption},
                      {FacebookProtocol::FIELD_PRIVACY, FacebookProtocol::PRIVACY_ME}};
        // The parameter is left out rather than passed empty, so the rows without an album cover
        // the case where the key is absent.
        if (!album.isEmpty()) params.insert(FacebookProtocol::FIELD_ALBUM, album);
        Result result;
        const Ticket ticket = service->uploadPhoto(file, params, result.callback(), {});
        QVERIFY(result.waitForCount(1));
        QCOMPARE(std::get<0>(result.last()), ticket);
        QCOMPARE(resultOf(result), RequestResult::Success);
        QCOMPARE(answerOf(result).url, QUrl(standIn->origin() + "/20/posts/10"));

        const QJsonArray requests = standIn->requests("photos");
        QCOMPARE(requests.size(), 1);
        const QJsonObject request = requests.first().toObject();
        QCOMPARE(request.value("path").toString(), path);
        const QJsonArray files = request.value("files").toArray();
        QCOMPARE(files.size(), 1);
        const QJsonObject part = files.first().toObject();
        QCOMPARE(part.value("field").toString(), QString("source"));
        QCOMPARE(part.value("filename").toString(), sentName);
        QCOMPARE(part.value("mimeType").toString(), QString("image/jpeg"));
        QCOMPARE(part.value("sha256").toString(), sha256(bytes));
        // The form carries the file and nothing else. The caption and the other values belong in
        // the query, where the next checks look for them.
        QVERIFY(request.value("fields").toObject().isEmpty());
        const QJsonObject query = request.value("query").toObject();
        QCOMPARE(query.value("caption").toString(), caption);
        QCOMPARE(query.value("privacy").toString(), FacebookProtocol::PRIVACY_ME);
        QCOMPARE(query.value("published").toString(), QString("true"));
        // The names are taken from the undecoded query, each being the text before the first
        // equals sign of an item. An unescaped & in a caption would add an item here. The
        // comparison also fixes the order, and it expects the caption key even in the rows whose
        // caption is empty.
        QStringList keys;
        for (const QString& item : request.value("rawQuery").toString().split('&'))
            keys << item.section('=', 0, 0);
        QCOMPARE(keys, QStringList({"caption", "privacy", "published", "access_token"}));
    }

    // Only a successful request answers Success; a failed one carries the service's message.
    void photoReplies_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        // The enum value is stored as an int, so the column needs no registered meta type; the
        // test converts it back before comparing.
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("text");
        QTest::newRow("photo id only")
            << 200 << R"({"id":"10"})" << int(RequestResult::Success) << "/photo.php?fbid=10"
            << "";
        // The id alone would be enough for a link, so this row shows that the failed status and
        // the error decide, not the id.
        QTest::newRow("error with an id")
            << 400 << R"({"id":"10","error":{"message":"Bad album","code":100}})"
            << int(RequestResult::Failure) << ""
            << "Bad album";
        QTest::newRow("error 190")
            << 400 << R"({"error":{"message":"expired","type":"OAuthException","code":190}})"
            << int(RequestResult::Failure) << ""
            << "expired";
        // The body is no JSON, so there is no message to pass on and the text stays empty.
        QTest::newRow("error page") << 500 << "<html>oops" << int(RequestResult::Failure) << ""
                                    << "";
        // Without an id the reply names nothing the host can link to.
        QTest::newRow("no ids") << 200 << R"({"ok":1})" << int(RequestResult::Failure) << ""
                                << "";
        // Keys that are present but empty count as no id. Otherwise the answer would be Success
        // with a link that leads nowhere.
        QTest::newRow("empty ids")
            << 200 << R"({"post_id":"","id":""})" << int(RequestResult::Failure) << ""
            << "";
        // Not followed, and no answer, whatever its body holds.
        QTest::newRow("redirect with an id")
            << 307 << R"({"id":"10"})" << int(RequestResult::Failure) << ""
            << "";
    }

    void photoReplies() {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(int, result);
        QFETCH(QString, link);
        QFETCH(QString, text);
        QJsonObject reply{{"status", status}, {"raw", body}};
        // The integer division picks out the redirect statuses: 307 / 100 is 3. The header gives
        // the client a real target, without which not following it would prove nothing.
        if (status / 100 == 3)
            reply.insert("headers", QJsonObject{{"Location", "http://127.0.0.2:9/photos"}});
        standIn->answer("photos", reply);
        Result answer;
        service->uploadPhoto(writeFile("a.jpg", randomBytes(100)), {}, answer.callback(), {});
        QVERIFY(answer.waitForCount(1));
        // Gives a second answer time to arrive, so that the count below shows the callback ran
        // exactly once.
        spinEventLoop(20);
        QCOMPARE(answer.count(), 1);
        QCOMPARE(resultOf(answer), RequestResult(result));
        // An empty link is compared with an empty QUrl, because the origin with nothing appended
        // would still be a valid URL.
        QCOMPARE(answerOf(answer).url, link.isEmpty() ? QUrl() : QUrl(standIn->origin() + link));
        QCOMPARE(answerOf(answer).text, text);
    }

    void photoProgressCountsTheWholeForm() {
        Result result;
        Progress progress;
        const QString file = writeFile("big.jpg", randomBytes(300000));
        service->uploadPhoto(file, {}, result.callback(), progress.callback());
        QVERIFY(result.waitForCount(1));
        QCOMPARE(resultOf(result), RequestResult::Success);
        QVERIFY(progress.count() > 0);
        // Values may repeat but must not go back. Starting from 0 also rules out a negative first
        // value.
        int last = 0;
        for (const auto& call : progress.calls()) {
            QVERIFY(std::get<1>(call) >= last);
            last = std::get<1>(call);
        }
        QVERIFY2(last >= 100, qPrintable(QString::number(last)));  // the form's bytes count too
    }

    // A photo that changes while it is sent never takes the host down: one that shrinks ends
    // in Failure, one that grows goes up as it was when the upload started.
    void photoThatChangesWhileSent_data() {
        QTest::addColumn<qint64>("newSize");
        QTest::addColumn<int>("expected");
        // The file is cut from 8388608 bytes to 100 while most of it is still to be read, so the
        // announced form can no longer be completed.
        QTest::newRow("shrinks") << qint64(100) << int(RequestResult::Failure);
        // The file grows to 25165824 bytes, three times its size. The upload has to stop at the
        // length it started with.
        QTest::newRow("grows") << qint64(3 * PHOTO_SIZE) << int(RequestResult::Success);
    }

    void photoThatChangesWhileSent() {
        QFETCH(qint64, newSize);
        QFETCH(int, expected);
        const QByteArray bytes = randomBytes(PHOTO_SIZE);
        const QString file = writeFile("big.jpg", bytes);
        Result answer;
        // The first progress call changes the file, and the flag keeps later calls from doing it
        // again. If resizing fails the flag stays false and the next call tries once more.
        bool changed = false;
        service->uploadPhoto(file, {}, answer.callback(), [&](Ticket, int) {
            if (!changed) changed = QFile::resize(file, newSize);
        });
        QVERIFY(answer.waitForCount(1, 30000));
        // If no progress came, or the file could not be resized, the upload ran on an unchanged
        // file and its result would say nothing about this case.
        QVERIFY(changed);
        QCOMPARE(resultOf(answer), RequestResult(expected));
        if (expected != int(RequestResult::Success)) return;
        const QJsonArray files =
            standIn->requests("photos").first().toObject().value("files").toArray();
        QCOMPARE(files.size(), 1);
        // The digest is that of the bytes written before the file grew, so none of the added ones
        // may be in the upload.
        QCOMPARE(files.first().toObject().value("sha256").toString(), sha256(bytes));
    }

    // A file that cannot be opened is answered from the event loop, and nothing is sent.
    void fileThatCannotBeOpened_data() {
        QTest::addColumn<QString>("photoName");
        // An empty name stands for the temporary directory itself, which exists but cannot be read
        // as a file.
        QTest::addColumn<QString>("videoName");
        QTest::newRow("missing, a folder") << "missing.mp4"
                                           << "";
        // No file name holds a zero; the path must not be cut there to the file before it.
        QTest::newRow("NUL in the name") << QString("a.jpg") + QChar(0) + "X-Injected: 1"
                                         << QString("v.mp4") + QChar(0) + "X-Injected: 1";
    }

    void fileThatCannotBeOpened() {
        QFETCH(QString, photoName);
        QFETCH(QString, videoName);
        // These are the files that a path cut at the zero character would lead to. They have to
        // exist, since otherwise a cut path would fail as well and the row would pass for the
        // wrong reason.
        QVERIFY(!writeFile("a.jpg", "abc").isEmpty());
        QVERIFY(!writeFile("v.mp4", "abc").isEmpty());
        Result photo;
        service->uploadPhoto(dir->filePath(photoName), {}, photo.callback(), {});
        Result video;
        service->uploadVideo(videoName.isEmpty() ? dir->path() : dir->filePath(videoName),
                             videoParams("t", FacebookProtocol::PRIVACY_ME), video.callback(), {});
        // Neither call has answered by the time it returns, so a caller gets its ticket before the
        // callback runs. Refused video parameters behave differently: they are answered inside the
        // call.
        QCOMPARE(photo.count() + video.count(), 0);
        QVERIFY(photo.waitForCount(1));
        QVERIFY(video.waitForCount(1));
        QCOMPARE(resultOf(photo), RequestResult::Failure);
        QCOMPARE(resultOf(video), RequestResult::Failure);
        // Counts requests of every kind, so not even a start request for the video may have gone
        // out.
        QCOMPARE(standIn->requests().size(), 0);
    }

    void videoParametersAreValidated_data() {
        // Names the parameter to take out of an otherwise complete set. It is empty in the second
        // row, where the privacy value alone is the reason for the refusal.
        QTest::addColumn<QString>("dropKey");
        QTest::addColumn<QString>("privacy");
        QTest::newRow("no content_category")
            << FacebookProtocol::FIELD_CATEGORY << FacebookProtocol::PRIVACY_ALL;
        QTest::newRow("friends of friends") << "" << FacebookProtocol::PRIVACY_FRIENDS_OF_FRIENDS;
    }

    void videoParametersAreValidated() {
        QFETCH(QString, dropKey);
        QFETCH(QString, privacy);
        Params params = videoParams("t", privacy);
        params.remove(dropKey);
        Result result;
        // The file is valid and can be read, which leaves the parameters as the only cause of
        // failure. The callback runs before uploadVideo returns, so it gets -1 as its ticket as
        // well, and there is no operation to cancel.
        const Ticket ticket = service->uploadVideo(writeFile("v.mp4", randomBytes(10)), params,
                                                   result.callback(), {});
        QCOMPARE(ticket, Ticket(-1));
        QCOMPARE(result.count(), 1);  // inside the call
        QCOMPARE(std::get<0>(result.last()), Ticket(-1));
        QCOMPARE(resultOf(result), RequestResult::Failure);
    }

    // The server asks for ranges that overlap the last one; the bytes sent are those it named,
    // and the assembled file equals the local one. Every chunk's file part is named by the base
    // name, escaped as the photo's is.
    void videoIsAssembledFromTheRangesTheServerNames_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("sentName");
        QTest::newRow("quote") << "my \"clip\".mp4"
                               << "my %22clip%22.mp4";
        QTest::newRow("CR LF") << "clip.mp4\r\nX-Injected: 1"
                               << "clip.mp4%0D%0AX-Injected: 1";
        QTest::newRow("LF") << "clip.mp4\nX-Injected: 1"
                            << "clip.mp4%0AX-Injected: 1";
        QTest::newRow("CR") << "clip.mp4\rX-Injected: 1"
                            << "clip.mp4%0DX-Injected: 1";
    }

    void videoIsAssembledFromTheRangesTheServerNames() {
        QFETCH(QString, name);
        QFETCH(QString, sentName);
        // If each range starts 300 bytes before the end of the last one, the 4321 bytes go as
        // 0-1000, 700-1700, 1400-2400, 2100-3100, 2800-3800 and 3500-4321. A client that worked
        // out its own offsets from the bytes sent so far would miss these ranges.
        standIn->configure({{"chunkSize", 1000}, {"shiftBack", 300}});
        const QByteArray bytes = randomBytes(4321);
        const QString file = writeFile(name, bytes);
        Params params = videoParams("a+b 100%41", FacebookProtocol::PRIVACY_FRIENDS);
        params[FacebookProtocol::FIELD_DESCRIPTION] = "&=# line\nbreak";
        Result result;
        Progress progress;
        const Ticket ticket =
            service->uploadVideo(file, params, result.callback(), progress.callback());
        QVERIFY(result.waitForCount(1));
        QCOMPARE(std::get<0>(result.last()), ticket);
        QCOMPARE(resultOf(result), RequestResult::Success);
        QCOMPARE(answerOf(result).url, QUrl(standIn->origin() + "/me/videos/video-1"));

        const QJsonObject session = standIn->session("session-1");
        QCOMPARE(session.value("sha256").toString(), sha256(bytes));
        QVERIFY(session.value("received").toInt() > bytes.size());  // the overlaps
        const QJsonObject finish = session.value("finishQuery").toObject();
        QCOMPARE(finish.value("title").toString(), params[FacebookProtocol::FIELD_TITLE]);
        QCOMPARE(finish.value("description").toString(),
                 params[FacebookProtocol::FIELD_DESCRIPTION]);
        QCOMPARE(finish.value("privacy").toString(), FacebookProtocol::PRIVACY_FRIENDS);
        QCOMPARE(finish.value("content_category").toString(), QString("MUSIC"));

        const QJsonArray transfers = standIn->requests("transfer");
        // Without overlap five chunks would do, as 4321 bytes at 1000 each need four full ones and
        // a rest of 321. Six or more show that the ranges named by the server were used.
        QVERIFY(transfers.size() >= 6);
        for (const QJsonValue& transfer : transfers) {
            const QJsonArray files = transfer.toObject().value("files").toArray();
            QCOMPARE(files.size(), 1);
            QCOMPARE(files.first().toObject().value("filename").toString(), sentName);
            QCOMPARE(files.first().toObject().value("mimeType").toString(), QString("video/*"));
        }
        QCOMPARE(standIn->requests("start").first().toObject().value("path").toString(),
                 QString("/v2.9/me/videos"));
        QCOMPARE(std::get<1>(progress.last()), 100);
        // Progress is reported once at 0 before it climbs, and the last report is exactly 100.
        QCOMPARE(std::get<1>(progress.at(0)), 0);
    }

    // A file of size 0 has no range with start < end, so the range rule that fails other uploads
    // cannot apply here. The upload goes from the start reply to the finish request, and the only
    // progress reported is 0, never 100.
    void emptyVideoGoesStraightToFinish() {
        Result result;
        Progress progress;
        service->uploadVideo(writeFile("empty.mp4", QByteArray()),
                             videoParams("e", FacebookProtocol::PRIVACY_ME), result.callback(),
                             progress.callback());
        QVERIFY(result.waitForCount(1));
        QCOMPARE(resultOf(result), RequestResult::Success);
        QCOMPARE(standIn->requests("transfer").size(), 0);
        QCOMPARE(progress.count(), 1);
        QCOMPARE(std::get<1>(progress.last()), 0);
    }

    // Each upload finishes with its own parameters: a video meant for "SELF" stays private.
    void overlappingUploadsKeepTheirOwnParameters() {
        // Small chunks make both uploads take several round trips, five for 9000 bytes and four
        // for 7000, so they are under way together. State kept once per service instead of once
        // per upload would get mixed up. The sizes also have to differ, because the sessions are
        // told apart by them below.
        standIn->configure({{"chunkSize", 2000}});
        Result first;
        Result second;
        const QByteArray firstBytes = randomBytes(9000);
        const QByteArray secondBytes = randomBytes(7000);
        service->uploadVideo(writeFile("first.mp4", firstBytes),
                             videoParams("private one", FacebookProtocol::PRIVACY_ME),
                             first.callback(), {});
        service->uploadVideo(writeFile("second.mp4", secondBytes),
                             videoParams("public one", FacebookProtocol::PRIVACY_ALL),
                             second.callback(), {});
        QVERIFY(first.waitForCount(1));
        QVERIFY(second.waitForCount(1));
        QCOMPARE(resultOf(first), RequestResult::Success);
        QCOMPARE(resultOf(second), RequestResult::Success);
        // The two start requests may reach the service in either order: tell the sessions
        // apart by their sizes.
        QJsonObject one = standIn->session("session-1");
        QJsonObject two = standIn->session("session-2");
        if (one.value("size").toInt() != firstBytes.size()) std::swap(one, two);
        QCOMPARE(one.value("size").toInt(), firstBytes.size());
        // A chunk sent to the wrong session, or read from the wrong file, would change one of
        // these two digests.
        QCOMPARE(one.value("sha256").toString(), sha256(firstBytes));
        QCOMPARE(two.value("sha256").toString(), sha256(secondBytes));
        // The privacy value goes out with the finish request, long after uploadVideo has returned.
        // The second call must not have replaced the value stored for the first.
        QCOMPARE(one.value("finishQuery").toObject().value("privacy").toString(),
                 FacebookProtocol::PRIVACY_ME);
        QCOMPARE(one.value("finishQuery").toObject().value("title").toString(),
                 QString("private one"));
        QCOMPARE(two.value("finishQuery").toObject().value("privacy").toString(),
                 FacebookProtocol::PRIVACY_ALL);
        QCOMPARE(two.value("finishQuery").toObject().value("title").toString(),
                 QString("public one"));
    }

    // Every finish reply that does not say success ends the upload with Failure. The service's
    // message is logged on one line, escaped and cut, however it is made.
    void finishReplyThatIsNoSuccess_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("text");
        // Part of a log line that has to appear. Empty means that the row asks for no particular
        // line; the limits on length and line breaks still hold for it.
        QTest::addColumn<QString>("logged");
        const QString huge(200000, QLatin1Char('x'));
        QTest::newRow("error 190")
            << 400 << R"({"error":{"message":"expired","type":"OAuthException","code":190}})"
            << "expired"
            << "the service says expired";
        // The status is 200 and the body is valid JSON, so only the value of success can tell that
        // the upload failed.
        QTest::newRow("success false") << 200 << R"({"success":false})"
                                       << ""
                                       << "";
        // The message of an error object is passed on even though the status reports no error.
        QTest::newRow("error object with 200")
            << 200 << R"({"error":{"message":"Video processing failed"}})"
            << "Video processing failed"
            << "";
        QTest::newRow("not JSON") << 200 << "<html>"
                                  << ""
                                  << "";
        // The body holds JSON escapes, not raw line breaks; parsing turns them into a line feed, a
        // carriage return and U+2028. The caller gets those characters as they are, while the log
        // has to show them as escapes, or the text after the first break would look like a log
        // entry of its own.
        QTest::newRow("message with line breaks")
            << 400 << "{\"error\":{\"message\":\"first\\nE0101 forged line\\r\\u2028\"}}"
            << "first\nE0101 forged line\r\u2028"
            << "first\\nE0101 forged line\\r\\u2028";
        // The caller gets all 200000 characters. The log line is cut and ends with the full
        // length.
        QTest::newRow("huge message") << 400 << "{\"error\":{\"message\":\"" + huge + "\"}}" << huge
                                      << "... (200000 characters)";
        // Here the body itself is logged, because it cannot be parsed. It holds a raw line feed,
        // which must appear in the log as a backslash and an n.
        QTest::newRow("huge error page") << 500 << "<html>\n" + huge << ""
                                         << "Can not parse as JSON: <html>\\nxxx";
    }

    void finishReplyThatIsNoSuccess() {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(QString, text);
        QFETCH(QString, logged);
        // Created before the upload starts, so that it sees everything logged on the way to the
        // finish reply.
        LogCapture log;
        standIn->answer("finish", {{"status", status}, {"raw", body}});
        Result result;
        service->uploadVideo(writeFile("v.mp4", randomBytes(2500)),
                             videoParams("t", FacebookProtocol::PRIVACY_ME), result.callback(), {});
        QVERIFY(result.waitForCount(1));
        spinEventLoop(20);
        QCOMPARE(result.count(), 1);
        QCOMPARE(resultOf(result), RequestResult::Failure);
        QCOMPARE(answerOf(result).text, text);
        QVERIFY(answerOf(result).url.isEmpty());
        if (!logged.isEmpty())
            QVERIFY2(log.anyLineContains(logged), qPrintable(log.lines().join('\n').left(5000)));
        // Goes through all captured lines, not just the one looked for above, so any other message
        // that repeats the service's text has to keep to the limits too.
        for (const QString& line : log.lines()) {
            QVERIFY2(line.size() <= 1000, qPrintable(line.left(100)));
            QVERIFY(!line.contains('\n') && !line.contains('\r') && !line.contains(QChar(0x2028)));
        }
    }

    // The last transfer reply does not settle the upload, even when it is no JSON: only the
    // finish reply does.
    void lastTransferReplyDoesNotAnswer() {
        // The 1000 bytes fit in one chunk, so this reply is both the first and the last. It names
        // no next range, and the upload has to go on to the finish request all the same.
        standIn->answer("transfer", {{"raw", "ok"}});
        // With the finish reply held back, an answer seen before the cancel could only have come
        // from the transfer reply.
        standIn->answer("finish", {{"stall", true}});
        Result answer;
        const Ticket ticket = service->uploadVideo(writeFile("v.mp4", randomBytes(1000)),
                                                   videoParams("t", FacebookProtocol::PRIVACY_ME),
                                                   answer.callback(), {});
        QVERIFY(waitUntil([&] { return standIn->requests("finish").size() == 1; }));
        // Gives a wrong early answer time to show up before the count is checked.
        spinEventLoop(100);
        QCOMPARE(answer.count(), 0);
        service->cancelOperation(ticket);
        QCOMPARE(answer.count(), 1);
        QCOMPARE(resultOf(answer), RequestResult::Cancelled);
    }

    // A failed chunk is sent again, with the same offset and the same bytes, up to three times
    // in a row; the fourth failure in a row ends the upload.
    void chunkRetries_data() {
        QTest::addColumn<int>("failures");       // of the first chunk, in a row
        QTest::addColumn<int>("laterFailures");  // of the second chunk, after a success
        QTest::addColumn<int>("result");
        QTest::newRow("three failures") << 3 << 0 << int(RequestResult::Success);
        QTest::newRow("four failures") << 4 << 0 << int(RequestResult::Failure);
        // Five failures in all, which is more than the limit, but never more than three in a row.
        // The upload completes only if the chunk that got through set the count back to zero.
        QTest::newRow("a success resets the count") << 2 << 3 << int(RequestResult::Success);
    }

    void chunkRetries() {
        QFETCH(int, failures);
        QFETCH(int, laterFailures);
        QFETCH(int, result);
        LogCapture log;
        const QByteArray bytes = randomBytes(3000);  // three chunks of at most 1024 bytes
        const QString message = QStringLiteral("Service temporarily unavailable");
        // The answers are used up in the order they are queued: first the failures of the first
        // chunk, then a pass that lets one transfer be handled normally, then the failures of the
        // second chunk. Queued in another order they would hit other chunks.
        standIn->answerError("transfer", 500, message, 2, failures);
        if (laterFailures > 0) {
            standIn->answer("transfer", {{"pass", true}});
            standIn->answerError("transfer", 500, message, 2, laterFailures);
        }
        Result answer;
        service->uploadVideo(writeFile("v.mp4", bytes),
                             videoParams("t", FacebookProtocol::PRIVACY_ME), answer.callback(), {});
        QVERIFY(answer.waitForCount(1));
        QCOMPARE(resultOf(answer), RequestResult(result));
        const QJsonArray transfers = standIn->requests("transfer");
        // Each failure costs one transfer on top of the three that succeed: 3 + 0 + 3 = 6 in the
        // first row and 2 + 3 + 3 = 8 in the third. With four failures the upload ends at the
        // fourth transfer, before any chunk got through.
        QCOMPARE(transfers.size(), failures > 3 ? 4 : failures + laterFailures + 3);
        // Every resend carries the offset and the bytes of the chunk that failed.
        const auto sentChunk = [&](int i) {
            const QJsonObject sent = transfers.at(i).toObject();
            return qMakePair(
                sent.value("fields").toObject().value("start_offset").toString(),
                sent.value("files").toArray().first().toObject().value("sha256").toString());
        };
        // Covers the failed sends of the first chunk and the one that got through. With four
        // failures there are only the transfers 0 to 3, all of them failed, so the index is capped
        // at 3 to stay inside the array.
        for (int i = 0; i <= qMin(failures, 3); ++i)
            QCOMPARE(sentChunk(i), qMakePair(QString("0"), sha256(bytes.left(1024))));
        // Runs only for the row with later failures. There the first chunk used transfers 0 to 2,
        // so the second one has 3 to 6: three failures and the send that got through.
        for (int i = failures + 1; i <= failures + 1 + laterFailures && laterFailures > 0; ++i)
            QCOMPARE(sentChunk(i), qMakePair(QString("1024"), sha256(bytes.mid(1024, 1024))));
        QCOMPARE(log.contains("Retry limit exceeded"), failures > 3);
        if (failures > 3) {
            // The answer carries the service's message from the failed reply; that the retry limit
            // was passed is found only in the log.
            QCOMPARE(answerOf(answer).text, message);
            QCOMPARE(standIn->requests("finish").size(), 0);
        } else {
            QCOMPARE(standIn->session("session-1").value("sha256").toString(), sha256(bytes));
        }
    }

    // A reply whose range starts no further than a chunk already sent counts against the chunk
    // retry limit: a service that keeps naming the same range, or goes back and forth, ends the
    // upload after a few transfers; one that goes back once and then on still completes, as long
    // as its climb back fits in the retries.
    void rangesThatDoNotMoveOn_data() {
        QTest::addColumn<QString>("ranges");
        QTest::addColumn<int>("backAfter");  // the transfer after which "backOnce" goes back
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("transfers");
        // Every reply names 0-1024 again. The first three are followed by another send of that
        // chunk, and the fourth passes the limit, which makes four transfers, as with four failed
        // replies.
        QTest::newRow("the same range") << "repeat" << 2 << int(RequestResult::Failure) << 4;
        // The first reply moves on to 1024. After that the ranges go 0, 1024, 0, 1024, none beyond
        // the furthest offset, so the replies to transfers 2 to 5 count as one to four and the
        // fifth ends the upload.
        QTest::newRow("back and forth") << "seesaw" << 2 << int(RequestResult::Failure) << 5;
        // Transfer 2 is answered with offset 0 and transfer 3 with 1024, which counts two retries.
        // Transfer 4 is answered with 2048, a new furthest offset, and the count starts again. Two
        // transfers before the step back and five for the whole file make seven.
        QTest::newRow("back once") << "backOnce" << 2 << int(RequestResult::Success) << 7;
        // Only a range beyond the furthest offset confirmed resets the retries: the climb back
        // from 0 takes one reply more than the chunks lost, within the three retries after
        // three chunks, beyond them after four.
        QTest::newRow("back to 0 after three chunks")
            << "backOnce" << 3 << int(RequestResult::Success) << 8;
        // The furthest offset is 3072 when the reply to transfer 4 goes back to 0. The replies
        // naming 0, 1024, 2048 and 3072 count as one to four, because reaching 3072 again is not
        // going beyond it, so the upload ends at transfer 7. After three chunks the furthest is
        // 2048 and the reply naming 3072 comes in time.
        QTest::newRow("back to 0 after four chunks")
            << "backOnce" << 4 << int(RequestResult::Failure) << 7;
    }

    void rangesThatDoNotMoveOn() {
        QFETCH(QString, ranges);
        QFETCH(int, backAfter);
        QFETCH(int, result);
        QFETCH(int, transfers);
        LogCapture log;
        standIn->configure({{"ranges", ranges}, {"backAfter", backAfter}});
        // Four full chunks make 4096 bytes and the fifth holds the remaining 904.
        const QByteArray bytes = randomBytes(5000);  // five chunks of at most 1024 bytes
        Result answer;
        service->uploadVideo(writeFile("v.mp4", bytes),
                             videoParams("t", FacebookProtocol::PRIVACY_ME), answer.callback(), {});
        QVERIFY(answer.waitForCount(1));
        // Leaves time for a stray transfer or a second answer, so that the counts below are final.
        spinEventLoop(50);
        QCOMPARE(answer.count(), 1);
        QCOMPARE(resultOf(answer), RequestResult(result));
        QCOMPARE(standIn->requests("transfer").size(), transfers);
        const bool failed = RequestResult(result) == RequestResult::Failure;
        QCOMPARE(log.contains("Retry limit exceeded"), failed);
        // An upload that was given up must not be finished, as the service would then publish a
        // video with bytes missing.
        QCOMPARE(standIn->requests("finish").size(), failed ? 0 : 1);
        if (!failed)
            QCOMPARE(standIn->session("session-1").value("sha256").toString(), sha256(bytes));
    }

    // A dropped connection or a stalled reply is a failed chunk, sent again; the upload goes
    // on and the service gets every byte once in place. (Qt resends a request by itself once
    // when the connection closes before any answer, so the drop comes twice.)
    void lostTransferIsSentAgain_data() {
        QTest::addColumn<QJsonObject>("fault");
        QTest::newRow("dropped") << QJsonObject{{"drop", true}, {"times", 2}};
        QTest::newRow("stalled") << QJsonObject{{"stall", true}};
    }

    void lostTransferIsSentAgain() {
        QFETCH(QJsonObject, fault);
        // Has to come before the upload. The stalled reply never ends by itself, so only a timeout
        // turns it into a failed chunk, and these limits are short enough for that to happen well
        // within the 20 seconds waited below.
        service->setTimeouts(2000, 1500);
        standIn->answer("transfer", fault);
        const QByteArray bytes = randomBytes(2500);
        Result answer;
        service->uploadVideo(writeFile("v.mp4", bytes),
                             videoParams("t", FacebookProtocol::PRIVACY_ME), answer.callback(), {});
        QVERIFY(answer.waitForCount(1, 20000));
        QCOMPARE(resultOf(answer), RequestResult::Success);
        // A chunk that was lost, or put in the wrong place when it was sent again, would change
        // the digest of the assembled file.
        QCOMPARE(standIn->session("session-1").value("sha256").toString(), sha256(bytes));
    }

    // A service destroyed while its uploads are on their way calls nothing afterwards.
    void destroyingTheServiceCallsNothing() {
        // With both replies held back neither upload can end by itself, so both are still open
        // when the service is destroyed.
        standIn->answer("transfer", {{"stall", true}});
        standIn->answer("photos", {{"stall", true}});
        Result video;
        Result photo;
        Progress progress;
        service->uploadVideo(writeFile("v.mp4", randomBytes(3000)),
                             videoParams("t", FacebookProtocol::PRIVACY_ME), video.callback(),
                             progress.callback());
        service->uploadPhoto(writeFile("p.jpg", randomBytes(300000)), {}, photo.callback(),
                             progress.callback());
        QVERIFY(waitUntil([&] {
            return standIn->requests("transfer").size() == 1 &&
                   standIn->requests("photos").size() == 1;
        }));
        // Progress made up to here is allowed. Only calls after the reset would raise the count.
        const int progressCalls = progress.count();
        service.reset();
        spinEventLoop(100);
        // Not even Cancelled is reported. That answer belongs to cancelOperation, while destroying
        // the service leaves the callbacks uncalled.
        QCOMPARE(video.count() + photo.count(), 0);
        QCOMPARE(progress.count(), progressCalls);
    }

    // Offsets outside 0 <= start < end <= size are a failed reply; the start reply has no chunk
    // to send again, so the upload fails without sending one.
    void startReplyWithARangeOutsideTheFile_data() {
        QTest::addColumn<QString>("body");
        // The file has 4000 bytes, so an end of 5000 asks for 1000 that do not exist.
        QTest::newRow("end past the file")
            << R"({"upload_session_id":"s","video_id":"v","start_offset":"0","end_offset":"5000"})";
        QTest::newRow("empty range")
            << R"({"upload_session_id":"s","video_id":"v","start_offset":"7","end_offset":"7"})";
        QTest::newRow("negative start")
            << R"({"upload_session_id":"s","video_id":"v","start_offset":"-5","end_offset":"10"})";
        QTest::newRow("no offsets") << R"({"upload_session_id":"s","video_id":"v"})";
        // 0 to 10 would be a valid range, but offsets count only when they are sent as strings.
        QTest::newRow("numbers, not strings")
            << R"({"upload_session_id":"s","video_id":"v","start_offset":0,"end_offset":10})";
        QTest::newRow("no session") << R"({"video_id":"v","start_offset":"0","end_offset":"10"})";
        // Session, video and range are all valid here, so the failed status and the error object
        // are the only reasons not to start sending.
        QTest::newRow("failed reply with a session")
            << R"({"upload_session_id":"s","video_id":"v","start_offset":"0","end_offset":"10",)"
               R"("error":{"message":"busy"}})";
    }

    void startReplyWithARangeOutsideTheFile() {
        QFETCH(QString, body);
        // Only the last row has "error" in its body, and only that row is answered with status
        // 500. The others come with 200, so their content alone has to fail the upload.
        const bool failed = body.contains("error");
        standIn->answer("start", {{"status", failed ? 500 : 200}, {"raw", body}});
        Result answer;
        service->uploadVideo(writeFile("v.mp4", randomBytes(4000)),
                             videoParams("t", FacebookProtocol::PRIVACY_ME), answer.callback(), {});
        QVERIFY(answer.waitForCount(1));
        QCOMPARE(resultOf(answer), RequestResult::Failure);
        QCOMPARE(standIn->requests("transfer").size(), 0);
        QCOMPARE(standIn->requests("finish").size(), 0);
    }

    // A video that changes after the start request announced 5000 bytes: one that shrinks ends
    // the upload with Failure rather than send other bytes; one that grows goes up as it was.
    void videoThatChangesUnderTheUpload_data() {
        QTest::addColumn<qint64>("newSize");
        QTest::newRow("shrinks") << qint64(100);
        QTest::newRow("grows") << qint64(50000);
    }

    void videoThatChangesUnderTheUpload() {
        QFETCH(qint64, newSize);
        const QByteArray bytes = randomBytes(5000);
        const QString file = writeFile("v.mp4", bytes);
        Result answer;
        service->uploadVideo(file, videoParams("t", FacebookProtocol::PRIVACY_ME),
                             answer.callback(), {});
        // Runs before the event loop gets its turn, so no reply has been handled and no chunk sent
        // yet. The size announced to the service must therefore have been taken inside
        // uploadVideo.
        QVERIFY(QFile::resize(file, newSize));
        QVERIFY(answer.waitForCount(1));
        if (newSize < bytes.size()) {
            QCOMPARE(resultOf(answer), RequestResult::Failure);
            // The first chunk already reaches past the 100 bytes left, so the change is noticed
            // before anything is transferred.
            QCOMPARE(standIn->requests("transfer").size(), 0);
            return;
        }
        QCOMPARE(resultOf(answer), RequestResult::Success);
        const QJsonObject session = standIn->session("session-1");
        // The announced size stays 5000 although the file now has 50000 bytes, and the digest
        // shows that only the first 5000 were sent.
        QCOMPARE(session.value("size").toInt(), 5000);
        QCOMPARE(session.value("sha256").toString(), sha256(bytes));
    }

    // Cancelling answers Cancelled before cancelOperation returns, in every phase, and nothing
    // is sent afterwards.
    void cancelInEachPhase_data() {
        QTest::addColumn<QString>("phase");
        QTest::newRow("start") << "start";
        QTest::newRow("transfer") << "transfer";
        QTest::newRow("finish") << "finish";
    }

    void cancelInEachPhase() {
        QFETCH(QString, phase);
        standIn->answer(phase, {{"stall", true}});
        Result answer;
        Progress progress;
        const Ticket ticket = service->uploadVideo(writeFile("v.mp4", randomBytes(1500)),
                                                   videoParams("t", FacebookProtocol::PRIVACY_ME),
                                                   answer.callback(), progress.callback());
        // Once the request of this phase has arrived and its reply is held back, the upload cannot
        // move on to the next phase before the cancel.
        QVERIFY(waitUntil([&] { return standIn->requests(phase).size() == 1; }));
        const int requestsBefore = standIn->requests().size();
        service->cancelOperation(ticket);
        // No event loop runs between the cancel and this check, so the answer must have been given
        // inside cancelOperation.
        QCOMPARE(answer.count(), 1);
        QCOMPARE(std::get<0>(answer.last()), ticket);
        QCOMPARE(resultOf(answer), RequestResult::Cancelled);
        QVERIFY(answerOf(answer).url.isEmpty());
        const int progressCalls = progress.count();
        // Lets anything still queued be delivered. The answer, the progress and the requests must
        // all stay at the counts taken around the cancel.
        spinEventLoop(100);
        QCOMPARE(answer.count(), 1);
        QCOMPARE(progress.count(), progressCalls);
        QCOMPARE(standIn->requests().size(), requestsBefore);
    }

    void cancelPhotoAnswersAtOnce() {
        standIn->answer("photos", {{"stall", true}});
        Result answer;
        const Ticket ticket =
            service->uploadPhoto(writeFile("p.jpg", randomBytes(100)), {}, answer.callback(), {});
        // Waits for the request to arrive, so the cancel meets a photo that is on its way and not
        // one that is still to be sent.
        QVERIFY(waitUntil([&] { return standIn->requests("photos").size() == 1; }));
        service->cancelOperation(ticket);
        QCOMPARE(answer.count(), 1);
        QCOMPARE(resultOf(answer), RequestResult::Cancelled);
    }

    // The progress callback may cancel the upload; nothing more is sent then.
    void cancelFromTheProgressCallback() {
        Result answer;
        // Assigned only when uploadVideo returns, so the callback below uses the ticket it is
        // given and does not depend on whether the first progress call comes before or after that.
        Ticket ticket = -1;
        int calls = 0;
        ticket = service->uploadVideo(writeFile("v.mp4", randomBytes(3000)),
                                      videoParams("t", FacebookProtocol::PRIVACY_ME),
                                      answer.callback(), [&](Ticket t, int) {
                                          // Only the first call cancels. The counter keeps a later
                                          // progress call from cancelling the same ticket again.
                                          if (++calls == 1) service->cancelOperation(t);
                                      });
        QVERIFY(answer.waitForCount(1));
        QCOMPARE(std::get<0>(answer.last()), ticket);
        QCOMPARE(resultOf(answer), RequestResult::Cancelled);
        spinEventLoop(100);
        QCOMPARE(answer.count(), 1);
    }
};

// Supplies main with an application object, whose event loop the network requests need. The
// generated .moc file is included after it because the class with Q_OBJECT is defined in a source
// file and not in a header.
QTEST_MAIN(TestFacebookUpload)
#include "tst_facebook_upload.moc"
