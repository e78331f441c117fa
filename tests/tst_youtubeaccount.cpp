// YouTube sign-in, the token refresh rule of setStore with "loginDate", the account queries
// through the user cache, and cancellation, against a loopback stand-in of Google's APIs.

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTcpServer>
#include <QTest>

#include "Kaltor/Social/Protocol/EncryptedProxyStore.h"
#include "Kaltor/Social/Protocol/Settings.h"
#include "Kaltor/Social/Protocol/YoutubeProtocol.h"
#include "support/LogCapture.h"
#include "support/Pictures.h"
#include "support/RefusedConnection.h"
#include "support/Wait.h"
#include "support/YoutubeStandIn.h"

using namespace KaltorTest;
using Kaltor::Social::RequestResult;
using Kaltor::Social::Settings;
using Kaltor::Social::Ticket;
using Kaltor::Social::YoutubeProtocol;
namespace Ability = Kaltor::Social::Ability;

namespace {
// The tests plant and read these store entries directly, so the keys must match the ones the
// service uses. With a different key a planted value would go unnoticed and the checks on it would
// fail.
const QString KEY_LOGIN_DATE = QStringLiteral("loginDate");
const QString KEY_USER_NAME = QStringLiteral("Cache/userName");
const QString KEY_USER_PROFILE = QStringLiteral("Cache/userProfile");
const QString KEY_USER_PIC = QStringLiteral("Cache/userPic");

// The URL goes into the JSON text by arg() without escaping, so it must not hold a quote or a
// backslash.
QString userInfoWithPicture(const QString& pictureUrl) {
    return QStringLiteral(R"({"id": "1", "name": "Ann", "picture": "%1"})").arg(pictureUrl);
}
}  // namespace

class TestYoutubeAccount : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<YoutubeStandIn> standIn;
    std::unique_ptr<YoutubeProtocol> service;
    // Content of the service's store, kept outside the service. A test can destroy the service and
    // hand the same content to a second one with new MemoryStore(&backing), which imitates a
    // restart of the program.
    MemoryStore::Backing backing;

    // Counts the GET requests for the path since init() made the server; a count that stays the
    // same proves that an answer came from the cache.
    int requestsTo(const QString& path) const {
        return standIn->server().requestsTo("GET", path).size();
    }

private slots:
    // The test object and its backing live through the whole run, so the content is cleared first.
    // Otherwise a login date or cached name of the previous test would decide what the new service
    // does.
    void init() {
        backing.clear();
        standIn = std::make_unique<YoutubeStandIn>();
        service = standIn->signedIn(&backing);
    }

    // Some tests have already destroyed the service, hence the null check. The endpoints in
    // Settings are global, so they are restored here or a later test would talk to a server that
    // is gone.
    void cleanup() {
        if (service) service->logout();  // removes the cached picture files
        service.reset();
        standIn.reset();
        Settings::restoreDefaults();
    }

    void serviceName() { QCOMPARE(service->serviceName(), QString("YouTube")); }

    // The log says that the connection was refused, not that an answer was no JSON.
    void aRefusedConnectionIsLoggedAsSuch() {
        QVERIFY(Settings::setEndpoint(Settings::Endpoint::GoogleApi,
                                      ScriptedHttpServer::refusingOrigin()));
        LogCapture log;
        QCOMPARE(userNameResult(*service), RequestResult::Failure);
        const QString untold = untoldRefusal(log, REFUSED_WITHOUT_REPLY);
        QVERIFY2(untold.isEmpty(), qPrintable(untold));
    }

    void userNameIsFetchedOnceThenCached() {
        CallbackRecorder<Ticket, RequestResult, QString> first;
        const Ticket ticket = service->userName(first.callback());
        QVERIFY(first.waitForCount(1));
        QCOMPARE(first.last(),
                 std::make_tuple(ticket, RequestResult::Success, QString("Ann Example")));
        const auto requests = standIn->server().requestsTo("GET", YoutubeStandIn::USER_INFO_PATH);
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].query.queryItemValue("alt"), QString("json"));
        // The token travels in the header only, never in a URL that logs keep.
        QCOMPARE(requests[0].header("Authorization"), "Bearer " + YoutubeStandIn::ACCESS_TOKEN);
        QVERIFY(!requests[0].query.hasQueryItem("access_token"));

        CallbackRecorder<Ticket, RequestResult, QString> second;
        const Ticket cached = service->userName(second.callback());
        QCOMPARE(second.count(), 0);  // answered after the call has returned
        QVERIFY(second.waitForCount(1));
        QCOMPARE(second.last(),
                 std::make_tuple(cached, RequestResult::Success, QString("Ann Example")));
        // Still one request after two queries: the second answer did not touch the network.
        QCOMPARE(requestsTo(YoutubeStandIn::USER_INFO_PATH), 1);
        service->cancelOperation(cached);  // answered from the cache: nothing to cancel
        // A second answer would come through the event loop, so the loop must run for a while
        // before the count can show that there was none.
        spinEventLoop(50);
        QCOMPARE(second.count(), 1);
    }

    void userNameFailures_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        // Carried as int and cast back in the test, which spares RequestResult a meta type
        // declaration.
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("cached");
        QTest::newRow("no JSON") << 200 << QByteArray("<html>") << int(RequestResult::Failure) << ""
                                 << false;
        QTest::newRow("name is no string")
            << 200 << QByteArray(R"({"name": 5})") << int(RequestResult::Failure) << "" << false;
        // Result and name are independent here: status 500 makes the result Failure, yet the name
        // found in the body is still handed to the callback and cached.
        QTest::newRow("failed reply with a name") << 500 << QByteArray(R"({"name": "Bob"})")
                                                  << int(RequestResult::Failure) << "Bob" << true;
    }

    void userNameFailures() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, result);
        QFETCH(QString, name);
        QFETCH(bool, cached);
        standIn->setUserInfo(HttpReply::json(status, body));
        CallbackRecorder<Ticket, RequestResult, QString> answer;
        const Ticket ticket = service->userName(answer.callback());
        QVERIFY(answer.waitForCount(1));
        QCOMPARE(answer.last(), std::make_tuple(ticket, RequestResult(result), name));
        // A missing entry reads as an empty string, so the rows without a cached name compare with
        // QString().
        QCOMPARE(service->store()->value(KEY_USER_NAME), cached ? name : QString());
    }

    void userProfileLinksTheChannel_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("path");  // of the link; empty for none
        QTest::newRow("channel id") << QByteArray(R"({"items": [{"id": "UCabc_-1"}]})")
                                    << int(RequestResult::Success) << "/channel/UCabc_-1";
        // Each of the three characters would change the link if it went in raw: the slash would
        // add a path segment, the question mark start a query and the hash a fragment. Encoded
        // they stay within one segment, a%2Fb%3Fc%23d.
        QTest::newRow("id with URL characters")
            << QByteArray("{\"items\": [{\"id\": \"a/b?c#d\"}]}") << int(RequestResult::Success)
            << "/channel/a%2Fb%3Fc%23d";
        QTest::newRow("no items") << QByteArray(R"({"items": []})") << int(RequestResult::Failure)
                                  << "";
    }

    void userProfileLinksTheChannel() {
        QFETCH(QByteArray, body);
        QFETCH(int, result);
        QFETCH(QString, path);
        standIn->setChannels(HttpReply::json(200, body));
        CallbackRecorder<Ticket, RequestResult, QUrl> answer;
        const Ticket ticket = service->userProfile(answer.callback());
        QVERIFY(answer.waitForCount(1));
        const auto requests = standIn->server().requestsTo("GET", YoutubeStandIn::CHANNELS_PATH);
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].query.queryItemValue("part"), QString("id"));
        QCOMPARE(requests[0].query.queryItemValue("mine"), QString("true"));
        QCOMPARE(std::get<0>(answer.last()), ticket);
        QCOMPARE(std::get<1>(answer.last()), RequestResult(result));
        const QUrl link = std::get<2>(answer.last());
        // Without a channel there is neither a link nor a cache entry; a stored empty result would
        // not count as a cached profile here.
        if (path.isEmpty()) {
            QVERIFY(link.isEmpty());
            QVERIFY(service->store()->value(KEY_USER_PROFILE).isEmpty());
            return;
        }
        // Compared fully encoded, so that the percent escapes of the channel id are visible in the
        // comparison.
        QCOMPARE(link.toString(QUrl::FullyEncoded), standIn->server().origin() + path);
        QCOMPARE(link.host(), QString("127.0.0.1"));
        QVERIFY(link.fragment().isEmpty());
        QVERIFY(link.query().isEmpty());
        // The cache holds the default text form of the link, not the fully encoded form compared
        // above.
        QCOMPARE(service->store()->value(KEY_USER_PROFILE), link.toString());
    }

    void userPicture_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("picture");
        QTest::addColumn<bool>("success");
        QTest::newRow("PNG") << 200 << pngBytes() << true;
        // Separates download from decoding: with status 200 the retrieval is logged as succeeded,
        // but the bytes are no picture, so the result is still Failure.
        QTest::newRow("no picture data") << 200 << QByteArray("<html>moved</html>") << false;
        QTest::newRow("404") << 404 << QByteArray() << false;
    }

    void userPicture() {
        QFETCH(int, status);
        QFETCH(QByteArray, picture);
        QFETCH(bool, success);
        // The handler runs later, from the event loop, and so keeps copies of the row's values.
        // The content type says PNG in all rows, which leaves only status and bytes to tell them
        // apart.
        standIn->server().route("GET", "/photo.jpg", [=](const HttpRequest&) {
            return HttpReply::text(status, picture, "image/png");
        });
        standIn->setUserInfo(HttpReply::json(
            200, userInfoWithPicture(standIn->server().origin() + "/photo.jpg").toUtf8()));
        LogCapture log;

        CallbackRecorder<Ticket, RequestResult, QPixmap> pixmap;
        // The argument type picks the overload: Done<QPixmap> is answered with the decoded
        // picture, Done<QString> further down with the path of a cached file.
        service->userPic(Ability::Done<QPixmap>(pixmap.callback()));
        QVERIFY(pixmap.waitForCount(1));
        QCOMPARE(std::get<1>(pixmap.last()),
                 success ? RequestResult::Success : RequestResult::Failure);
        QCOMPARE(std::get<2>(pixmap.last()).isNull(), !success);
        QCOMPARE(std::get<2>(pixmap.last()).width(), success ? 4 : 0);
        QVERIFY(log.contains("Loading user picture from URL: " + standIn->server().origin() +
                             "/photo.jpg"));
        // The log line follows the HTTP status alone, unlike the result, which also needs data
        // that can be decoded.
        QVERIFY(log.contains(QString("User picture data retrieving ") +
                             (status == 200 ? "succeeded" : "failed")));
        // Only a picture is cached.
        QCOMPARE(service->store()->value(KEY_USER_PIC).isEmpty(), !success);
        // Signing out empties the cache and signing in again makes the service usable, so the path
        // query below starts from nothing instead of reusing what the pixmap query stored.
        service->logout();
        YoutubeStandIn::signIn(*service);

        CallbackRecorder<Ticket, RequestResult, QString> path;
        service->userPic(Ability::Done<QString>(path.callback()));
        QVERIFY(path.waitForCount(1));
        QCOMPARE(std::get<1>(path.last()),
                 success ? RequestResult::Success : RequestResult::Failure);
        const QString file = std::get<2>(path.last());
        QCOMPARE(file.isEmpty(), !success);
        QVERIFY(
            log.contains(success ? "User picture cached succeeded" : "User picture cached failed"));
        if (success) {
            QFile cachedFile(file);
            QVERIFY(cachedFile.open(QIODevice::ReadOnly));
            // The file holds the served bytes unchanged; decoding and saving the picture again
            // could alter them.
            QCOMPARE(cachedFile.readAll(), picture);
            // The name ends in .jpg although both the bytes and the content type are PNG, so
            // readers of the file must not rely on the suffix for its format.
            QVERIFY(file.endsWith(".jpg"));
        }
    }

    void pictureQueryWithoutPicture() {
        // The user info itself is valid and only lacks the picture address, so the query fails
        // without a download.
        standIn->setUserInfo(HttpReply::json(200, R"({"name": "Ann"})"));
        CallbackRecorder<Ticket, RequestResult, QString> path;
        service->userPic(Ability::Done<QString>(path.callback()));
        QVERIFY(path.waitForCount(1));
        QCOMPARE(std::get<1>(path.last()), RequestResult::Failure);
        QVERIFY(std::get<2>(path.last()).isEmpty());
    }

    void cancelAPendingQuery() {
        standIn->setUserInfo(HttpReply::stalled());
        CallbackRecorder<Ticket, RequestResult, QString> answer;
        const Ticket ticket = service->userName(answer.callback());
        // Cancelling before the request has arrived would test a query that is still being sent;
        // waiting for it guarantees one that is open at the server.
        QVERIFY(waitUntil([&] { return requestsTo(YoutubeStandIn::USER_INFO_PATH) == 1; }));
        service->cancelOperation(ticket);
        QCOMPARE(answer.count(), 1);  // inside the call
        // A cancelled account query reports Failure, whereas a cancelled upload reports Cancelled.
        QCOMPARE(answer.last(), std::make_tuple(ticket, RequestResult::Failure, QString()));
        // Neither a finished ticket nor one that was never given out may cause another answer.
        service->cancelOperation(ticket);
        service->cancelOperation(ticket + 100);
        spinEventLoop(50);
        QCOMPARE(answer.count(), 1);
    }

    void twoPendingQueriesAreAnsweredApart() {
        standIn->setUserInfo(HttpReply::json(200, R"({"name": "Ann"})").withDelay(50));
        CallbackRecorder<Ticket, RequestResult, QString> answers;
        const Ticket first = service->userName(answers.callback());
        const Ticket second = service->userName(answers.callback());
        QCOMPARE(second, first + 1);
        QVERIFY(answers.waitForCount(2));
        // The order of the two answers is not fixed, so the tickets are compared as a set. If one
        // ticket were answered twice the set would hold a single element and the comparison would
        // fail.
        QSet<Ticket> tickets{std::get<0>(answers.at(0)), std::get<0>(answers.at(1))};
        QCOMPARE(tickets, (QSet<Ticket>{first, second}));
        // Nothing was cached when the second query was made, and pending queries are not merged,
        // so each sends its own request.
        QCOMPARE(requestsTo(YoutubeStandIn::USER_INFO_PATH), 2);
    }

    void emptyCallbacksAreHarmless() {
        service->userName(Ability::Done<QString>());
        service->userProfile(Ability::Done<QUrl>());
        service->auth({}, Ability::Done<>());
        // No callback can report here, so the cache entries serve as the sign that both queries
        // ran to their end.
        QVERIFY(waitUntil([&] {
            return !service->store()->value(KEY_USER_NAME).isEmpty() &&
                   !service->store()->value(KEY_USER_PROFILE).isEmpty();
        }));
    }

    void signInWhenLinkedAnswersLaterAndStampsTheDate() {
        // An ancient date, five seconds after the epoch, so that the new stamp cannot be confused
        // with the value that was there before.
        service->store()->setValue(KEY_LOGIN_DATE, "5");
        CallbackRecorder<Ticket, RequestResult> answer;
        const Ticket ticket = service->auth({}, answer.callback());
        // The answer must not come from inside auth(): the caller learns the ticket only when the
        // call returns.
        QCOMPARE(answer.count(), 0);
        QVERIFY(answer.waitForCount(1));
        QCOMPARE(answer.last(), std::make_tuple(ticket, RequestResult::Success));
        const qint64 stamped = service->store()->value(KEY_LOGIN_DATE).toLongLong();
        QVERIFY(qAbs(stamped - QDateTime::currentSecsSinceEpoch()) < 5);
        QVERIFY(service->loggedIn());
    }

    void failedSignInStampsTheDate() {
        // The reply server cannot listen on a port that is taken: the sign-in fails.
        QTcpServer taken;
        // Port 0 is implied, so the system picks a free port. The socket has to stay open until
        // the sign-in has failed, or the reply server could take the port.
        QVERIFY(taken.listen(QHostAddress::Any));
        auto info = standIn->authInfo();
        info.redirectUrl = QStringLiteral("http://127.0.0.1:%1/").arg(taken.serverPort());
        YoutubeProtocol signedOut(info);
        signedOut.setStore(new MemoryStore());
        signedOut.store()->setValue(KEY_LOGIN_DATE, "5");
        CallbackRecorder<Ticket, RequestResult> answer;
        const Ticket ticket = signedOut.auth({}, answer.callback());
        QVERIFY(answer.waitForCount(1));
        QCOMPARE(answer.last(), std::make_tuple(ticket, RequestResult::Failure));
        // The date is stamped even though the sign-in failed; it records the attempt, not a
        // success.
        QVERIFY(signedOut.store()->value(KEY_LOGIN_DATE).toLongLong() > 5);
        QVERIFY(!signedOut.loggedIn());
    }

    // The rows enclose two limits without fixing them exactly. A refresh becomes due at an age
    // between 27 and 29 days, and also when the date lies ahead by something between 1800 and 7200
    // seconds, as after a clock change. When it is due but nobody is signed in, there is nothing
    // to refresh and the cache is cleared instead.
    void setStoreRefreshRule_data() {
        QTest::addColumn<QString>("loginDate");  // seconds from now, or "none"
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("refresh");
        QTest::addColumn<bool>("cacheCleared");
        QTest::newRow("no date, signed in") << "none" << true << true << false;
        QTest::newRow("no date, signed out") << "none" << false << false << true;
        QTest::newRow("29 days old") << QString::number(-29 * 86400) << true << true << false;
        QTest::newRow("27 days old") << QString::number(-27 * 86400) << true << false << false;
        QTest::newRow("two hours old") << "-7200" << true << false << false;
        QTest::newRow("two hours ahead") << "7200" << true << true << false;
        QTest::newRow("half an hour ahead") << "1800" << true << false << false;
        QTest::newRow("29 days old, signed out")
            << QString::number(-29 * 86400) << false << false << true;
    }

    void setStoreRefreshRule() {
        QFETCH(QString, loginDate);
        QFETCH(bool, signedIn);
        QFETCH(bool, refresh);
        QFETCH(bool, cacheCleared);
        const QString clientId = YoutubeStandIn::CLIENT_ID;
        service->store()->setValue(
            KEY_LOGIN_DATE,
            loginDate == "none"
                ? QString()
                : QString::number(QDateTime::currentSecsSinceEpoch() + loginDate.toLongLong()));
        // The signed-in state is read from this store entry, so writing it decides whether the
        // second service starts signed in.
        service->store()->setValue("linked." + clientId, signedIn ? "1" : "");
        service->store()->setValue(KEY_USER_NAME, "Cached Ann");
        // The first service goes before the second takes over the same backing, so only one of
        // them works on the content.
        service.reset();

        // Must exist before setStore(), which logs the start of the refresh during the call.
        LogCapture log;
        YoutubeProtocol second(standIn->authInfo());
        second.setStore(new MemoryStore(&backing));
        if (refresh) {
            QVERIFY(
                waitUntil([&] { return log.contains("YoutubeProtocol refresh auth successful"); }));
            QVERIFY(log.contains("YoutubeProtocol start refresh auth"));
            QCOMPARE(standIn->uploads().tokenRefreshCount(), 1);
            const auto refreshRequest =
                standIn->server().requestsTo("POST", YoutubeStandIn::TOKEN_PATH);
            // value(0) gives an empty request when there is none, so a missing refresh shows as a
            // failed comparison and not as a crash.
            QCOMPARE(refreshRequest.value(0)
                         .form()
                         .queryItemValue("refresh_token", QUrl::FullyDecoded)
                         .toLatin1(),
                     YoutubeStandIn::REFRESH_TOKEN);
            // A successful refresh stamps the date anew, which starts the next period.
            QVERIFY(qAbs(second.store()->value(KEY_LOGIN_DATE).toLongLong() -
                         QDateTime::currentSecsSinceEpoch()) < 5);
        } else {
            // That nothing happens can only be seen by letting the event loop run; the count then
            // covers requests of all kinds, not just refreshes.
            spinEventLoop(100);
            QCOMPARE(standIn->server().requestCount(), 0);
            QVERIFY(!log.contains("YoutubeProtocol start refresh auth"));
        }
        QCOMPARE(second.store()->value(KEY_USER_NAME).isEmpty(), cacheCleared);
    }

    void setStoreWithNullStoreOnlyForwards() {
        // No date while signed in would start a refresh with a real store, as the first row of
        // setStoreRefreshRule() shows. Zero requests therefore mean that the rule is skipped for a
        // null store.
        service->store()->setValue(KEY_LOGIN_DATE, QString());
        service->store()->setValue(KEY_USER_NAME, "Cached Ann");
        service->setStore(nullptr);
        spinEventLoop(50);
        QCOMPARE(standIn->server().requestCount(), 0);
    }

    void failedRefreshClearsTheCache() {
        ScriptedHttpServer accounts;
        QVERIFY(accounts.listen());
        accounts.setFallback([](const HttpRequest&) {
            return HttpReply::json(400, R"({"error": "invalid_grant"})");
        });
        // Set before the second service gets its store, because that call starts the refresh. The
        // user's state is otherwise the same as in the refresh rows that succeed.
        Settings::setEndpoint(Settings::Endpoint::GoogleAccounts, accounts.origin());
        service->store()->setValue(KEY_LOGIN_DATE, QString());
        service->store()->setValue(KEY_USER_NAME, "Cached Ann");
        service.reset();

        LogCapture log;
        YoutubeProtocol second(standIn->authInfo());
        second.setStore(new MemoryStore(&backing));
        QVERIFY(waitUntil([&] {
            return !log.lines(google::GLOG_WARNING)
                        .filter("YoutubeProtocol refresh auth failed: ")
                        .isEmpty();
        }));
        const QString line =
            log.lines(google::GLOG_WARNING).filter("YoutubeProtocol refresh auth failed: ").first();
        // The reason must be a bare error name made of letters and ending in Error. Text from the
        // server's reply, such as invalid_grant, would not match and so cannot slip into this line
        // unnoticed.
        QVERIFY2(QRegularExpression("^YoutubeProtocol refresh auth failed: [A-Za-z]+Error, "
                                    "cleanup auth cache$")
                     .match(line)
                     .hasMatch(),
                 qPrintable(line));
        QVERIFY(second.store()->value(KEY_USER_NAME).isEmpty());
        // A refused refresh is not tried again.
        QCOMPARE(accounts.requestCount(), 1);
    }

    // Signing out while the start-up refresh runs keeps the user signed out: the late
    // refresh answer does not sign them in again.
    void logoutDuringTheStartupRefresh() {
        ScriptedHttpServer accounts;
        QVERIFY(accounts.listen());
        // The delay keeps the refresh open long enough for logout() to run before the answer
        // arrives.
        accounts.setFallback([](const HttpRequest&) {
            return HttpReply::json(200, R"({"access_token": "ya29.late", "expires_in": 3600})")
                .withDelay(300);
        });
        Settings::setEndpoint(Settings::Endpoint::GoogleAccounts, accounts.origin());
        service->store()->setValue(KEY_LOGIN_DATE, QString());
        service.reset();

        LogCapture log;
        YoutubeProtocol second(standIn->authInfo());
        second.setStore(new MemoryStore(&backing));
        // Checked without running the event loop in between: the refresh starts inside setStore(),
        // so the logout below does meet it in progress.
        QVERIFY(log.contains("YoutubeProtocol start refresh auth"));
        second.logout();
        // The refresh ends either way; its outcome is what counts.
        QVERIFY(waitUntil([&] { return log.anyLineContains("YoutubeProtocol refresh auth "); }));
        QVERIFY(!log.contains("YoutubeProtocol refresh auth successful"));
        QVERIFY(!log.lines(google::GLOG_WARNING)
                     .filter("YoutubeProtocol refresh auth failed: ")
                     .isEmpty());
        QCOMPARE(accounts.requestCount(), 1);
        QVERIFY(!second.loggedIn());
        // The token in the late answer must not be stored either, or the next start would find it.
        QCOMPARE(second.store()->value("token." + YoutubeStandIn::CLIENT_ID), QString());
    }

    void logoutKeepsTheDateAndClearsTheCache() {
        CallbackRecorder<Ticket, RequestResult, QString> name;
        service->userName(name.callback());
        QVERIFY(name.waitForCount(1));
        CallbackRecorder<Ticket, RequestResult, QUrl> profile;
        service->userProfile(profile.callback());
        QVERIFY(profile.waitForCount(1));
        const QString date = service->store()->value(KEY_LOGIN_DATE);
        // Makes sure there is something to clear, so that the empty entry after logout() means
        // something.
        QVERIFY(!service->store()->value(KEY_USER_NAME).isEmpty());

        service->logout();
        QVERIFY(!service->loggedIn());
        // The date survives the logout, while the cached user data does not.
        QCOMPARE(service->store()->value(KEY_LOGIN_DATE), date);
        QVERIFY(service->store()->value(KEY_USER_NAME).isEmpty());
        QVERIFY(service->store()->value(KEY_USER_PROFILE).isEmpty());
        QVERIFY(service->store()->value(KEY_USER_PIC).isEmpty());
    }
};

// QPixmap needs a GUI application object, which the guiless variant of this macro would not
// create.
QTEST_MAIN(TestYoutubeAccount)
#include "tst_youtubeaccount.moc"
