/*
 * Runs a GoogleDriveProtocol against a scripted HTTP server and checks its account side: sign-in,
 * logout, user name, profile link, picture and cancelling. Each test builds its own DriveSession
 * and calls start() before it uses protocol(), then shapes the server's answers through
 * session.drive or session.server.route(). Results come back through callbacks that carry a
 * ticket, a result code and mostly a value, so the tests run the event loop until a recorder or
 * counter has seen the answer. Several tests then look in the protocol's store, because answers
 * cached there under "Cache/" keys must be gone after logout.
 */
#include <QFileInfo>
#include <QUrlQuery>
#include <QtTest>

#include "support/DriveSession.h"
#include "support/LogCapture.h"
#include "support/Pictures.h"
#include "support/Wait.h"

using namespace Kaltor::Social;
using KaltorTest::CallbackRecorder;
using KaltorTest::DriveSession;
using KaltorTest::HttpReply;
using KaltorTest::pngBytes;

// Qt Test runs each private slot as a test. A slot whose name ends in _data is not a test itself
// but supplies the rows for the slot of the same name, which runs once per row.
class GoogleDriveAccountTest : public QObject {
    Q_OBJECT

private slots:
    void serviceNameAndStoreGroup() {
        DriveSession session;
        QVERIFY(session.start());
        QCOMPARE(session.protocol().serviceName(), QStringLiteral("GoogleDrive"));
        QVERIFY(session.protocol().loggedIn());
        // Without this check the loop below would pass on an empty map and prove nothing about the
        // key prefix.
        QVERIFY(!session.hostValues.isEmpty());
        for (const QString& key : session.hostValues.keys())
            QVERIFY2(key.startsWith(QLatin1String("GoogleDrive/")), qPrintable(key));
    }

    void authWhenSignedInAndLogout() {
        DriveSession session;
        QVERIFY(session.start());
        CallbackRecorder<Ticket, RequestResult> auth;
        const Ticket ticket = session.protocol().auth({}, auth.callback());
        // The callback must not run inside auth(): the caller gets the ticket first and can match
        // it against the one the callback delivers.
        QCOMPARE(auth.count(), 0);
        QVERIFY(auth.waitForCount(1));
        QCOMPARE(std::get<0>(auth.last()), ticket);
        QCOMPARE(std::get<1>(auth.last()), Success);

        // Fetching the name first fills the cache, so the empty value found after logout shows
        // that logout removed something.
        CallbackRecorder<Ticket, RequestResult, QString> name;
        session.protocol().userName(name.callback());
        QVERIFY(name.waitForCount(1));
        QVERIFY(!session.protocol().store()->value("Cache/userName").isEmpty());
        session.protocol().logout();
        QVERIFY(!session.protocol().loggedIn());
        QVERIFY(session.protocol().store()->value("Cache/userName").isEmpty());
        // Logout has to drop the stored token as well as the cached answers. Its key is "token."
        // followed by the client ID.
        QVERIFY(session.protocol()
                    .store()
                    ->value(QStringLiteral("token.%1").arg(DriveSession::CLIENT_ID))
                    .isEmpty());
    }

    void userNameIsFetchedOnceThenCached() {
        DriveSession session;
        QVERIFY(session.start());
        CallbackRecorder<Ticket, RequestResult, QString> first;
        const Ticket ticket = session.protocol().userName(first.callback());
        QCOMPARE(first.count(), 0);
        QVERIFY(first.waitForCount(1));
        QCOMPARE(std::get<0>(first.last()), ticket);
        QCOMPARE(std::get<1>(first.last()), Success);
        QCOMPARE(std::get<2>(first.last()), QStringLiteral("Dana Drive"));

        // Taking the last request works because userName() is expected to send nothing after its
        // "about" call.
        const KaltorTest::HttpRequest about = session.server.requests().last();
        QCOMPARE(about.path, QStringLiteral("/drive/v3/about"));
        QCOMPARE(about.query.queryItemValue("fields"), QStringLiteral("user"));
        QCOMPARE(about.query.queryItemValue("access_token"),
                 QString::fromLatin1(DriveSession::TOKEN));
        // The token travels as the access_token query item checked above, and must not be sent a
        // second time as a header.
        QVERIFY(!about.hasHeader("Authorization"));

        // Snapshot taken after the first fetch. The second userName() must leave the count
        // unchanged, which shows that its answer came from the cache.
        const int sent = session.server.requestCount();
        CallbackRecorder<Ticket, RequestResult, QString> second;
        session.protocol().userName(second.callback());
        QCOMPARE(second.count(), 0);  // the cache answers from the event loop too
        QVERIFY(second.waitForCount(1));
        QCOMPARE(std::get<2>(second.last()), QStringLiteral("Dana Drive"));
        QCOMPARE(session.server.requestCount(), sent);
    }

    void aboutWithoutTheValueFails_data() {
        // The rows lose the display name at three depths: no user object, a user without the key,
        // and a body that does not parse at all. Each must end in Failure with an empty name.
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("no user") << QByteArray("{\"kind\":\"drive#about\"}");
        QTest::newRow("user without displayName")
            << QByteArray("{\"user\":{\"emailAddress\":\"x@y\"}}");
        QTest::newRow("not JSON") << QByteArray("<html>oops</html>");
    }

    void aboutWithoutTheValueFails() {
        QFETCH(QByteArray, body);
        DriveSession session;
        QVERIFY(session.start());
        session.drive.setAboutReply(body);
        CallbackRecorder<Ticket, RequestResult, QString> recorder;
        session.protocol().userName(recorder.callback());
        QVERIFY(recorder.waitForCount(1));
        QCOMPARE(std::get<1>(recorder.last()), Failure);
        QVERIFY(std::get<2>(recorder.last()).isEmpty());
        // A failed lookup must leave the cache empty, so that it is not mistaken for a known name
        // later.
        QVERIFY(session.protocol().store()->value("Cache/userName").isEmpty());
    }

    void profileLinkCarriesTheAddressAsOneQueryValue() {
        DriveSession session;
        QVERIFY(session.start());
        const QString email = QStringLiteral("dana+drive&x=1@example.com");
        session.drive.setUser("Dana", email, QString());
        CallbackRecorder<Ticket, RequestResult, QUrl> recorder;
        session.protocol().userProfile(recorder.callback());
        QVERIFY(recorder.waitForCount(1));
        QCOMPARE(std::get<1>(recorder.last()), Success);
        const QUrl link = std::get<2>(recorder.last());
        QCOMPARE(link.host(), QStringLiteral("drive.google.com"));
        const QUrlQuery query(link);
        QCOMPARE(query.queryItems().size(), 1);
        QCOMPARE(query.queryItemValue("authuser", QUrl::FullyDecoded), email);
        // The decoded comparison cannot tell a bare "+" from "%2B", because QUrlQuery leaves "+"
        // alone, while many servers read it as a space. Checking the encoded text closes that gap.
        QVERIFY(link.toString(QUrl::FullyEncoded).contains("authuser=dana%2Bdrive%26x%3D1"));
    }

    void userPicture_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("fileScheme");
        QTest::addColumn<int>("expectedResult");
        QTest::addColumn<bool>("expectPicture");
        QTest::newRow("png") << 200 << pngBytes() << false << int(Success) << true;
        // The download itself worked, so the result is Success, but the bytes do not decode and
        // the pixmap is null. Callers must test the pixmap as well as the result.
        QTest::newRow("not a picture")
            << 200 << QByteArray("hello") << false << int(Success) << false;
        QTest::newRow("404") << 404 << QByteArray("missing") << false << int(Failure) << false;
        // A redirect counts as Failure even though the reply names a Location.
        QTest::newRow("redirect") << 302 << QByteArray("moved") << false << int(Failure) << false;
        // Here the link is a file: URL, so the PNG offered at /photo is not what the protocol is
        // pointed at. The link must be refused and not read from the local disk.
        QTest::newRow("file scheme") << 200 << pngBytes() << true << int(Failure) << false;
    }

    void userPicture() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, fileScheme);
        QFETCH(int, expectedResult);
        QFETCH(bool, expectPicture);
        DriveSession session;
        QVERIFY(session.start());
        session.server.route("GET", "/photo", [status, body](const KaltorTest::HttpRequest&) {
            return HttpReply::text(status, body, "image/png").withHeader("Location", "/elsewhere");
        });
        const QString link = fileScheme ? QStringLiteral("file:///etc/hostname")
                                        : session.server.origin() + QStringLiteral("/photo");
        session.drive.setUser("Dana", "dana@example.com", link);

        CallbackRecorder<Ticket, RequestResult, QPixmap> recorder;
        // userPic() can deliver a pixmap or a path. The explicit Ability::Done type selects which
        // one is asked for.
        session.protocol().userPic(Ability::Done<QPixmap>(recorder.callback()));
        QVERIFY(recorder.waitForCount(1));
        QCOMPARE(int(std::get<1>(recorder.last())), expectedResult);
        QCOMPARE(!std::get<2>(recorder.last()).isNull(), expectPicture);
    }

    void userPicturePathNamesACachedPng() {
        DriveSession session;
        QVERIFY(session.start());
        const QByteArray png = pngBytes();
        session.server.route("GET", "/photo", [png](const KaltorTest::HttpRequest&) {
            return HttpReply::text(200, png, "image/png");
        });
        session.drive.setUser("Dana", "dana@example.com", session.server.origin() + "/photo");
        CallbackRecorder<Ticket, RequestResult, QString> recorder;
        session.protocol().userPic(Ability::Done<QString>(recorder.callback()));
        QVERIFY(recorder.waitForCount(1));
        QCOMPARE(std::get<1>(recorder.last()), Success);
        const QString path = std::get<2>(recorder.last());
        QVERIFY(path.endsWith(QLatin1String(".png")));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The cached file must hold the served bytes unchanged, not a re-encoded picture.
        QCOMPARE(file.readAll(), png);
        // Logout must also delete the picture file on disk, not just the store entry that leads to
        // it.
        session.protocol().logout();
        QVERIFY(!QFileInfo::exists(path));
    }

    void anAnswerArrivingAfterLogoutIsNotCached_data() {
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("latePicture");  // the picture download, not "about", is late
        QTest::newRow("name") << "name" << false;
        QTest::newRow("profile") << "profile" << false;
        QTest::newRow("picture, late about") << "picture" << false;
        QTest::newRow("picture, late download") << "picture" << true;
        QTest::newRow("picture path, late about") << "path" << false;
        QTest::newRow("picture path, late download") << "path" << true;
    }

    // What was asked for one account must not be served from the cache to the next one.
    void anAnswerArrivingAfterLogoutIsNotCached() {
        QFETCH(QString, query);
        QFETCH(bool, latePicture);
        DriveSession session;
        QVERIFY(session.start());
        const QByteArray png = pngBytes();
        // Only one of the two requests is slow in a row. With latePicture set, "about" answers at
        // once and /photo takes 300 ms; otherwise the interceptor below delays "about" instead.
        const int photoDelay = latePicture ? 300 : 0;
        session.server.route("GET", "/photo", [png, photoDelay](const KaltorTest::HttpRequest&) {
            HttpReply reply = HttpReply::text(200, png, "image/png");
            reply.delayMs = photoDelay;
            return reply;
        });
        const QString photo = session.server.origin() + QStringLiteral("/photo");
        session.drive.setUser("Dana", "dana@example.com", photo);
        if (!latePicture) {
            const QByteArray about =
                "{\"user\":{\"displayName\":\"Dana\",\"emailAddress\":"
                "\"dana@example.com\",\"photoLink\":\"" +
                photo.toUtf8() + "\"}}";
            session.drive.setInterceptor(
                [about](const KaltorTest::HttpRequest& r) -> std::optional<HttpReply> {
                    // For other paths the interceptor gives no reply of its own, so only "about"
                    // is held back.
                    if (r.path != QLatin1String("/drive/v3/about")) return std::nullopt;
                    HttpReply reply = HttpReply::json(200, about);
                    reply.delayMs = 300;
                    return reply;
                });
        }
        // Counts answers without looking at their result: the test demands one answer and an empty
        // cache, whether the answer reports success or failure.
        int answers = 0;
        GoogleDriveProtocol& drive = session.protocol();
        if (query == "name") {
            drive.userName([&](Ticket, RequestResult, QString) { ++answers; });
        } else if (query == "profile") {
            drive.userProfile([&](Ticket, RequestResult, QUrl) { ++answers; });
        } else if (query == "picture") {
            drive.userPic(
                Ability::Done<QPixmap>([&](Ticket, RequestResult, QPixmap) { ++answers; }));
        } else {
            drive.userPic(
                Ability::Done<QString>([&](Ticket, RequestResult, QString) { ++answers; }));
        }
        const QString late = latePicture ? QStringLiteral("/photo") : "/drive/v3/about";
        // Logout must fall between the request reaching the server and its reply 300 ms later.
        // Logging out before the request was sent would not exercise a late answer at all.
        QVERIFY(KaltorTest::waitUntil([&] {
            for (const KaltorTest::HttpRequest& r : session.server.requests())
                if (r.path == late) return true;
            return false;
        }));
        drive.logout();
        QVERIFY(KaltorTest::waitUntil([&] { return answers == 1; }));
        // All three keys are checked in every row, whichever value was asked for.
        for (const char* key : {"Cache/userName", "Cache/userProfile", "Cache/userPic"})
            QVERIFY2(drive.store()->value(key).isEmpty(), key);
    }

    void cancelAnswersInsideTheCall() {
        DriveSession session;
        QVERIFY(session.start());
        // A stalled reply keeps the operation pending, so the only thing that can answer it is the
        // cancel below.
        session.drive.setInterceptor([](const KaltorTest::HttpRequest&) {
            return std::optional<HttpReply>(HttpReply::stalled());
        });
        CallbackRecorder<Ticket, RequestResult, QString> recorder;
        const Ticket ticket = session.protocol().userName(recorder.callback());
        QVERIFY(KaltorTest::waitUntil([&] { return session.server.requestCount() == 1; }));
        session.protocol().cancelOperation(ticket);
        // No event loop runs between the cancel and this check, so the callback must have been
        // called from within cancelOperation().
        QCOMPARE(recorder.count(), 1);
        QCOMPARE(std::get<1>(recorder.last()), Failure);
        QVERIFY(std::get<2>(recorder.last()).isEmpty());
        // Cancelling a finished ticket, or one that was not handed out here, must be a quiet
        // no-op.
        session.protocol().cancelOperation(ticket);
        session.protocol().cancelOperation(ticket + 100);
        // Through the other Cancel base as well: nothing is pending, nothing happens.
        static_cast<Ability::Folder&>(session.protocol()).cancelOperation(ticket);
        // Gives a wrongly queued second callback the chance to run before the count is checked
        // again.
        KaltorTest::spinEventLoop();
        QCOMPARE(recorder.count(), 1);
    }

    void cancelThroughEitherBase() {
        DriveSession session;
        QVERIFY(session.start());
        session.drive.setInterceptor([](const KaltorTest::HttpRequest&) {
            return std::optional<HttpReply>(HttpReply::stalled());
        });
        CallbackRecorder<Ticket, RequestResult, QList<GoogleDriveProtocol::FolderInfo>> recorder;
        const Ticket ticket = session.protocol().retriveFolderList(
            session.protocol().folderFieldDescription(), recorder.callback());
        // The ticket came from the protocol object but is cancelled through its Folder base, which
        // must find the same pending operation.
        Ability::Folder& folder = session.protocol();
        folder.cancelOperation(ticket);
        QCOMPARE(recorder.count(), 1);
        // A cancelled folder listing reports Cancelled, whereas a cancelled userName() reports
        // Failure.
        QCOMPARE(std::get<1>(recorder.last()), Cancelled);
    }

    void destroyingWithPendingOperationsCallsNothing() {
        DriveSession session;
        QVERIFY(session.start());
        session.drive.setInterceptor([](const KaltorTest::HttpRequest&) {
            return std::optional<HttpReply>(HttpReply::empty(200).withDelay(100));
        });
        CallbackRecorder<Ticket, RequestResult, QString> recorder;
        session.protocol().userName(recorder.callback());
        // Destroys the protocol while its request is open, so session.protocol() must not be used
        // from here on. The reply is due after 100 ms, and the 200 ms spin below covers the moment
        // when a stray callback would show.
        session.service.reset();
        KaltorTest::spinEventLoop(200);
        QCOMPARE(recorder.count(), 0);
    }

    void destroyingDuringThePictureDownloadCallsNothing() {
        DriveSession session;
        QVERIFY(session.start());
        const QByteArray png = pngBytes();
        int photoRequests = 0;
        session.server.route("GET", "/photo", [&](const KaltorTest::HttpRequest&) {
            ++photoRequests;
            return HttpReply::text(200, png, "image/png").withDelay(100);
        });
        session.drive.setUser("Dana", "dana@example.com", session.server.origin() + "/photo");
        CallbackRecorder<Ticket, RequestResult, QPixmap> picture;
        CallbackRecorder<Ticket, RequestResult, QString> path;
        session.protocol().userPic(Ability::Done<QPixmap>(picture.callback()));
        session.protocol().userPic(Ability::Done<QString>(path.callback()));
        // Each userPic() call makes its own download. Waiting for both requests ensures that the
        // two operations are past "about" and in the picture stage when the service is destroyed.
        QVERIFY(KaltorTest::waitUntil([&] { return photoRequests == 2; }));
        session.service.reset();
        KaltorTest::spinEventLoop(200);
        QCOMPARE(picture.count(), 0);
        QCOMPARE(path.count(), 0);
    }
};

// QPixmap needs a GUI application object, which QTEST_MAIN creates when the GUI or widgets module
// is linked. The .moc include is needed because the Q_OBJECT class is defined in a source file,
// not a header.
QTEST_MAIN(GoogleDriveAccountTest)
#include "tst_googledrive_account.moc"
