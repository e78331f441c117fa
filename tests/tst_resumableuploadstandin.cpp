// The shared resumable-upload stand-in answers the way Google's front end does, so that the
// upload tests of the services prove something. Driven here by a bare QNetworkAccessManager.

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTest>

#include "support/ResumableUploadStandIn.h"
#include "support/Wait.h"

using namespace KaltorTest;
using Fault = ResumableUploadStandIn::Fault;

namespace {
const QString OPEN_PATH = QStringLiteral("/upload/youtube/v3/videos");
// 256 KiB, the unit for chunk sizes: a chunk that does not end the file must be a multiple of it.
constexpr qint64 KIB256 = 262144;

// A copy of what the tests need from a reply, so the reply itself can be released. A status of 0
// means that no HTTP status came in.
struct Answer {
    int status = 0;
    QList<QNetworkReply::RawHeaderPair> headers;
    QByteArray body;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;

    QByteArray header(const QByteArray& name) const {
        for (const auto& pair : headers) {
            if (pair.first.compare(name, Qt::CaseInsensitive) == 0) return pair.second;
        }
        return QByteArray();
    }
    bool has(const QByteArray& name) const {
        for (const auto& pair : headers) {
            if (pair.first.compare(name, Qt::CaseInsensitive) == 0) return true;
        }
        return false;
    }
};

// Turns an asynchronous request into a blocking call by running the event loop until the reply has
// finished. The server lives in the same thread, so it can answer only while that loop runs.
Answer send(QNetworkAccessManager& manager, const QByteArray& verb, const QUrl& url,
            const QList<QPair<QByteArray, QByteArray>>& headers, const QByteArray& body) {
    QNetworkRequest request(url);
    for (const auto& header : headers) request.setRawHeader(header.first, header.second);
    QNetworkReply* reply = manager.sendCustomRequest(request, verb, body);
    Answer answer;
    bool done = false;
    QObject::connect(reply, &QNetworkReply::finished, [&] {
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.headers = reply->rawHeaderPairs();
        answer.body = reply->readAll();
        answer.error = reply->error();
        done = true;
    });
    // The result of the wait is not looked at: after 3000 ms without a reply the default Answer is
    // returned, and its status of 0 fails the caller's comparison.
    waitUntil([&] { return done; }, 3000);
    reply->deleteLater();
    return answer;
}

// Both ends are inclusive, as in HTTP ranges. The first chunk of a 524298-byte file gives "bytes
// 0-262143/524298".
QByteArray range(qint64 first, qint64 last, qint64 total) {
    return "bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + '/' +
           QByteArray::number(total);
}
}  // namespace

class TestResumableUploadStandIn : public QObject {
    Q_OBJECT

private:
    // Opens an upload session and returns its address from the Location header. A refused opening
    // has no such header and so gives an invalid URL, which tokenRefreshAfter401 uses as its sign
    // of refusal.
    QUrl open(QNetworkAccessManager& manager, const ScriptedHttpServer& server, qint64 size,
              Answer* answer = nullptr) {
        const Answer opened =
            send(manager, "POST", QUrl(server.origin() + OPEN_PATH + "?uploadType=resumable"),
                 {{"X-Upload-Content-Length", QByteArray::number(size)},
                  {"X-Upload-Content-Type", "video/*"},
                  {"Content-Type", "application/json"}},
                 R"({"snippet": {"title": "t"}})");
        if (answer) *answer = opened;
        return QUrl(QString::fromLatin1(opened.header("Location")));
    }

    // Sends length filler bytes from offset first. For first 262144 and length 262144 the range
    // ends at 524287. A length of 0 would put the end before the start, so status queries go
    // through send directly.
    Answer put(QNetworkAccessManager& manager, const QUrl& url, qint64 first, qint64 length,
               qint64 total) {
        return send(manager, "PUT", url,
                    {{"Content-Range", range(first, first + length - 1, total)}},
                    QByteArray(int(length), 'x'));
    }

private slots:
    void answersLikeGoogle_data() {
        QTest::addColumn<bool>("lowerCase");
        QTest::addColumn<int>("completionStatus");
        QTest::newRow("canonical names, 200") << false << 200;
        QTest::newRow("lower-case names, 201") << true << 201;
    }

    void answersLikeGoogle() {
        QFETCH(bool, lowerCase);
        QFETCH(int, completionStatus);
        ScriptedHttpServer server;
        QVERIFY(server.listen());
        ResumableUploadStandIn standIn(&server, OPEN_PATH);
        standIn.setLowerCaseHeaders(lowerCase);
        standIn.setCompletionStatus(completionStatus);
        // Needed for the check of the content size at the end, which looks at the bytes the
        // session has stored.
        standIn.setKeepContent(true);
        standIn.setResource(QJsonObject{{"id", "abc"}});
        QNetworkAccessManager manager;

        // 524298 bytes: two full chunks and a tail of 10. The tail is no multiple of 256 KiB and
        // is still accepted, because it ends the file.
        const qint64 total = 2 * KIB256 + 10;
        Answer opened;
        const QUrl session = open(manager, server, total, &opened);
        QCOMPARE(opened.status, 200);
        QVERIFY(session.isValid());
        // Looks at the raw name, since header() ignores case and could not tell the two rows
        // apart.
        QCOMPARE(opened.headers.value(0).first, lowerCase ? QByteArray("location") : "Location");

        const Answer first = put(manager, session, 0, KIB256, total);
        QCOMPARE(first.status, 308);
        // A 308 without a Location leaves nothing to follow, so the client reports it as an
        // ordinary finished reply.
        QCOMPARE(first.error, QNetworkReply::NoError);
        QCOMPARE(first.header("Range"), QByteArray("bytes=0-262143"));
        QVERIFY(!first.has("Location"));
        QVERIFY(first.body.isEmpty());
        QCOMPARE(first.header("Content-Length"), QByteArray("0"));

        // The range covers everything kept since byte 0, not just the chunk that was sent: after
        // two chunks it ends at 2 * 262144 - 1 = 524287.
        QCOMPARE(put(manager, session, KIB256, KIB256, total).header("Range"),
                 QByteArray("bytes=0-524287"));
        const Answer last = put(manager, session, 2 * KIB256, 10, total);
        QCOMPARE(last.status, completionStatus);
        QCOMPARE(last.body, QByteArray(R"({"id":"abc"})"));

        QCOMPARE(standIn.sessions().size(), 1);
        QVERIFY(standIn.sessions()[0].complete);
        QCOMPARE(standIn.sessions()[0].content.size(), int(total));
        QCOMPARE(standIn.sessions()[0].metadata.value("snippet").toObject().value("title"),
                 QJsonValue("t"));
        QVERIFY2(standIn.violations().isEmpty(), qPrintable(standIn.violations().join('\n')));
    }

    void flagsWrongChunks_data() {
        QTest::addColumn<qint64>("first");
        QTest::addColumn<qint64>("length");
        QTest::addColumn<QString>("violation");
        // The session is new and has kept nothing, so a chunk starting at 262144 would leave a
        // gap.
        QTest::newRow("starts after the kept bytes") << KIB256 << KIB256 << "starts at 262144";
        // 1000 bytes of a 1048576-byte file do not end it, so the multiple of 256 KiB is required
        // here.
        QTest::newRow("not a multiple of 256 KiB") << qint64(0) << qint64(1000) << "no multiple";
    }

    void flagsWrongChunks() {
        QFETCH(qint64, first);
        QFETCH(qint64, length);
        QFETCH(QString, violation);
        ScriptedHttpServer server;
        QVERIFY(server.listen());
        ResumableUploadStandIn standIn(&server, OPEN_PATH);
        QNetworkAccessManager manager;
        const QUrl session = open(manager, server, 4 * KIB256);
        QCOMPARE(put(manager, session, first, length, 4 * KIB256).status, 400);
        // A wrong chunk is refused with 400 and also recorded once, so an upload test can find the
        // mistake even if the client recovers from the refusal.
        QCOMPARE(standIn.violations().size(), 1);
        QVERIFY(standIn.violations()[0].contains(violation));
    }

    void scriptedRangeFaults_data() {
        QTest::addColumn<int>("fault");
        QTest::addColumn<QByteArray>("range");
        QTest::addColumn<qint64>("kept");
        QTest::newRow("short range")
            << int(Fault::ShortRange) << QByteArray("bytes=0-786431") << 3 * KIB256;
        QTest::newRow("no range") << int(Fault::NoRange) << QByteArray() << qint64(0);
        QTest::newRow("rewind") << int(Fault::Rewind) << QByteArray("bytes=0-262143") << KIB256;
    }

    void scriptedRangeFaults() {
        QFETCH(int, fault);
        QFETCH(QByteArray, range);
        QFETCH(qint64, kept);
        ScriptedHttpServer server;
        QVERIFY(server.listen());
        ResumableUploadStandIn standIn(&server, OPEN_PATH);
        standIn.setPutFault(1, Fault(fault));
        standIn.setKeepContent(true);
        // What an observer rebuilds from the reported bytes and offsets (benchmarks hash it).
        QByteArray observed;
        connect(&standIn, &ResumableUploadStandIn::bytesKept,
                [&](const QString&, qint64 offset, const QByteArray& bytes) {
                    observed.truncate(int(offset));
                    observed.append(bytes);
                });
        QNetworkAccessManager manager;
        const QUrl session = open(manager, server, 8 * KIB256);
        QCOMPARE(put(manager, session, 0, 2 * KIB256, 8 * KIB256).status, 308);
        const Answer faulty = put(manager, session, 2 * KIB256, 2 * KIB256, 8 * KIB256);
        QCOMPARE(faulty.status, 308);
        QCOMPARE(faulty.header("Range"), range);
        QCOMPARE(standIn.sessions()[0].kept, kept);
        // The status query reports the same.
        const Answer status =
            send(manager, "PUT", session, {{"Content-Range", "bytes */2097152"}}, QByteArray());
        QCOMPARE(status.status, 308);
        QCOMPARE(status.header("Range"), range);
        // The rest completes the file; a cut shows in the offset of the bytes that follow it.
        QCOMPARE(put(manager, session, kept, 8 * KIB256 - kept, 8 * KIB256).status, 200);
        QCOMPARE(observed.size(), int(8 * KIB256));
        QCOMPARE(observed, standIn.sessions()[0].content);
        QVERIFY(standIn.violations().isEmpty());
    }

    void serverFaults_data() {
        QTest::addColumn<int>("fault");
        QTest::addColumn<int>("status");
        QTest::addColumn<QNetworkReply::NetworkError>("error");
        QTest::newRow("503") << int(Fault::ServerError) << 503
                             << QNetworkReply::ServiceUnavailableError;
        QTest::newRow("401") << int(Fault::Unauthorized) << 401
                             << QNetworkReply::AuthenticationRequiredError;
        QTest::newRow("404") << int(Fault::SessionGone) << 404
                             << QNetworkReply::ContentNotFoundError;
        // The status line arrives before the connection breaks, so 200 comes together with a
        // network error. A client that looks at the status alone would take this chunk for
        // delivered.
        QTest::newRow("dropped") << int(Fault::DropConnection) << 200
                                 << QNetworkReply::RemoteHostClosedError;
    }

    void serverFaults() {
        QFETCH(int, fault);
        QFETCH(int, status);
        QFETCH(QNetworkReply::NetworkError, error);
        ScriptedHttpServer server;
        QVERIFY(server.listen());
        ResumableUploadStandIn standIn(&server, OPEN_PATH);
        standIn.setPutFault(0, Fault(fault));
        QNetworkAccessManager manager;
        const QUrl session = open(manager, server, 2 * KIB256);
        const Answer answer = put(manager, session, 0, KIB256, 2 * KIB256);
        QCOMPARE(answer.status, status);
        QCOMPARE(answer.error, error);
        // A chunk that met one of these faults counts as not received, so the client has to send
        // the same bytes again.
        QCOMPARE(standIn.sessions()[0].kept, qint64(0));
        if (status >= 500) QVERIFY(answer.body.contains("\"message\":\"Backend Error\""));
    }

    void tokenRefreshAfter401() {
        ScriptedHttpServer server;
        QVERIFY(server.listen());
        ResumableUploadStandIn standIn(&server, OPEN_PATH);
        standIn.setAccessToken("old");
        standIn.serveTokenEndpoint("/token", "new");
        QNetworkAccessManager manager;
        const QUrl session = open(manager, server, 2 * KIB256);
        QVERIFY(!session.isValid());  // no token at all: refused
        QUrl withOld(server.origin() + OPEN_PATH + "?uploadType=resumable&access_token=old");
        // The opening above carried no token at all. From here on the request does carry one,
        // which covers a token the server knows but no longer accepts.
        standIn.setAccessToken("old");
        const Answer refused = send(manager, "POST", withOld, {}, QByteArray());
        QCOMPARE(refused.status, 401);  // refused until the token endpoint issued a new one
        const Answer refreshed = send(manager, "POST", QUrl(server.origin() + "/token"),
                                      {{"Content-Type", "application/x-www-form-urlencoded"}},
                                      "grant_type=refresh_token&refresh_token=r");
        QVERIFY(refreshed.body.contains("\"access_token\":\"new\""));
        QCOMPARE(standIn.tokenRefreshCount(), 1);
        QCOMPARE(standIn.accessToken(), QByteArray("new"));
    }

    void emptySessionIsFinalisedByAStatusQuery() {
        ScriptedHttpServer server;
        QVERIFY(server.listen());
        ResumableUploadStandIn standIn(&server, "/upload/drive/v3/files");
        QNetworkAccessManager manager;
        const Answer opened = send(
            manager, "POST", QUrl(server.origin() + "/upload/drive/v3/files?uploadType=resumable"),
            {{"X-Upload-Content-Length", "0"}}, QByteArray());
        const QUrl session(QString::fromLatin1(opened.header("Location")));
        const Answer done =
            send(manager, "PUT", session, {{"Content-Range", "bytes */0"}}, QByteArray());
        QCOMPARE(done.status, 200);
        QVERIFY(standIn.sessions()[0].complete);
    }
};

// The tests need an event loop and the network but no windows, so the application object without
// GUI support is enough.
QTEST_GUILESS_MAIN(TestResumableUploadStandIn)
#include "tst_resumableuploadstandin.moc"
