// Facebook sign-in through the Login dialog and the GET code exchange, the account queries
// through the user cache, permissions, albums and posts, against the Node stand-in of Facebook.

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTest>
#include <QUrlQuery>

#include "Kaltor/Social/Protocol/FacebookProtocol.h"
#include "Kaltor/Social/Protocol/Settings.h"
#include "support/FacebookStandIn.h"
#include "support/LogCapture.h"
#include "support/RefusedConnection.h"
#include "support/ScriptedBrowser.h"
#include "support/ScriptedHttpServer.h"
#include "support/Wait.h"

using namespace KaltorTest;
using Kaltor::Social::FacebookProtocol;
using Kaltor::Social::RequestResult;
using Kaltor::Social::Ticket;
namespace Ability = Kaltor::Social::Ability;
using Album = Ability::Albums::Album;

namespace {
// The names have to be the ones the library stores under. With a wrong name the rows that expect
// nothing in the cache would pass without testing anything.
const QString KEY_USER_NAME = QStringLiteral("Facebook/Cache/userName");
const QString KEY_USER_PROFILE = QStringLiteral("Facebook/Cache/userProfile");

// Describes a reply for FacebookStandIn::answer(). The body travels as text and not as a JSON
// value, which makes replies with broken JSON such as {"name": possible.
QJsonObject rawAnswer(int status, const QByteArray& body) {
    return {{QStringLiteral("status"), status}, {QStringLiteral("raw"), QString::fromUtf8(body)}};
}

// A redirect to another origin, which the library must neither follow nor take for an answer.
QJsonObject redirectAnswer(int status, const QByteArray& body) {
    // The body is kept beside the Location header, so a test can send a redirect that also holds a
    // usable id and check that the id is ignored.
    QJsonObject answer = rawAnswer(status, body);
    answer.insert(QStringLiteral("headers"),
                  QJsonObject{{QStringLiteral("Location"),
                               QStringLiteral("http://127.0.0.2:9/v2.9/me/elsewhere")}});
    return answer;
}
}  // namespace

class TestFacebookAccount : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<FacebookStandIn> standIn;
    std::unique_ptr<FacebookProtocol> service;
    // Handed to freshSession() by address, so the tests can look into the store behind the service
    // and see what was cached without asking the service itself.
    MemoryStore::Backing backing;

    // Gives an empty object unless exactly one request was made on the route. A missing or
    // repeated request then fails the caller's comparison, and first() is never called on an empty
    // list.
    QJsonObject onlyRequest(const QString& route) {
        const QJsonArray requests = standIn->requests(route);
        return requests.size() == 1 ? requests.first().toObject() : QJsonObject();
    }

    bool cached(const QString& key) const { return backing.contains(key); }

private slots:
    // If the server cannot start, Qt Test runs none of the tests, and the message holds the
    // reason.
    void initTestCase() {
        standIn = std::make_unique<FacebookStandIn>();
        QVERIFY2(standIn->start(), qPrintable(standIn->errorString()));
    }

    // The tests query the account at once, so the session has to come signed in. They also count
    // requests from zero, so no request of an earlier test or row may carry over.
    void init() { service = standIn->freshSession(&backing); }

    // Runs after failed tests as well, hence the check for a service that was never made.
    void cleanup() {
        if (service) service->logout();  // removes the cached picture files
        service.reset();
    }

    // The server goes last, after cleanup() has released the final service that talks to it.
    void cleanupTestCase() { standIn.reset(); }

    // The log says that the connection was refused, not that an answer was no JSON.
    void aRefusedConnectionIsLoggedAsSuch() {
        using Kaltor::Social::Settings;
        const QString graph = Settings::endpoint(Settings::Endpoint::FacebookGraph);
        // The endpoint is a static setting that later tests use too. The guard puts it back on
        // each way out, also when a failed QVERIFY returns early.
        const auto restore = qScopeGuard(
            [graph] { Settings::setEndpoint(Settings::Endpoint::FacebookGraph, graph); });
        // setEndpoint() reports whether it took the address. If it did not, the request would
        // reach the working server and the test would prove nothing.
        QVERIFY(Settings::setEndpoint(Settings::Endpoint::FacebookGraph,
                                      ScriptedHttpServer::refusingOrigin()));
        // Opened just before the request, so that it covers the lines this request writes.
        LogCapture log;
        QCOMPARE(userNameResult(*service), RequestResult::Failure);
        // An empty text means that the log tells of the refusal; otherwise the text becomes the
        // failure message.
        const QString untold = untoldRefusal(log, REFUSED_WITHOUT_REPLY);
        QVERIFY2(untold.isEmpty(), qPrintable(untold));
    }

    // The dialog asks again for declined permissions; the code is exchanged with a GET whose
    // query holds client id, secret, scope, code and redirect URI, in this order.
    void signInThroughTheDialog() {
        LogCapture log;
        // The session starts signed in, so it has to be signed out before auth() can be seen to
        // sign it in.
        service->logout();
        QVERIFY(!service->loggedIn());
        // Has to exist before auth() is called, because it receives the dialog address that the
        // service opens.
        ScriptedBrowser browser;
        CallbackRecorder<Ticket, RequestResult> answer;
        const Ticket ticket = service->auth({}, answer.callback());
        QVERIFY(answer.waitForCount(1));
        // The ticket that auth() returned has to come back in the callback, which is how a caller
        // matches answers to calls.
        QCOMPARE(answer.last(), std::make_tuple(ticket, RequestResult::Success));
        QVERIFY(service->loggedIn());

        QCOMPARE(browser.opened().size(), 1);
        const QUrl dialog = browser.opened().first();
        QCOMPARE(dialog.path(), QString("/v2.9/dialog/oauth"));
        // The query is compared in its encoded form and from its first character, so the order of
        // these two parameters is tested along with their values.
        QVERIFY2(
            dialog.query(QUrl::FullyEncoded).startsWith("auth_type=rerequest&response_type=code&"),
            qPrintable(dialog.toString()));
        const QJsonObject token = onlyRequest("token");
        QCOMPARE(token.value("method").toString(), QString("GET"));
        QStringList keys;
        // The parsed query cannot show the order, because QJsonObject keeps its keys sorted. So
        // the raw text is split at each & and cut at the first =, which leaves "code" of
        // "code=fb-code-1".
        for (const QString& item : token.value("rawQuery").toString().split('&'))
            keys << item.section('=', 0, 0);
        QCOMPARE(keys,
                 QStringList({"client_id", "client_secret", "scope", "code", "redirect_uri"}));
        const QJsonObject query = token.value("query").toObject();
        QCOMPARE(query.value("client_secret").toString(), FacebookStandIn::CLIENT_SECRET);
        QCOMPARE(query.value("scope").toString(), QString("public_profile user_photos"));
        QCOMPARE(query.value("code").toString(), QString("fb-code-1"));
        // Both steps of the sign-in have to name the same redirect URI, so the expected value is
        // taken from the dialog's address instead of being written out here.
        QCOMPARE(query.value("redirect_uri").toString(),
                 QUrlQuery(dialog).queryItemValue("redirect_uri", QUrl::FullyDecoded));

        // The new token is the one the Graph requests carry.
        CallbackRecorder<Ticket, RequestResult, QString> name;
        service->userName(name.callback());
        QVERIFY(name.waitForCount(1));
        QCOMPARE(std::get<1>(name.last()), RequestResult::Success);
        // Checked at the end, so the log covers the code exchange, which sends the secret, and the
        // name query, which sends the token.
        QVERIFY(!log.anyLineContains(FacebookStandIn::CLIENT_SECRET));
        QVERIFY(!log.anyLineContains(FacebookStandIn::ACCESS_TOKEN));
    }

    void userNameIsFetchedOnceThenCached() {
        CallbackRecorder<Ticket, RequestResult, QString> first;
        const Ticket ticket = service->userName(first.callback());
        QVERIFY(first.waitForCount(1));
        QCOMPARE(first.last(),
                 std::make_tuple(ticket, RequestResult::Success, QString("Ann Example")));
        const QJsonObject request = onlyRequest("name");
        QCOMPARE(request.value("query").toObject().value("access_token").toString(),
                 FacebookStandIn::ACCESS_TOKEN);

        CallbackRecorder<Ticket, RequestResult, QString> second;
        // A cached answer takes the same path as a fetched one, with a ticket and a callback.
        // Because the callback comes later, the caller already holds the ticket when it runs.
        const Ticket cachedTicket = service->userName(second.callback());
        QCOMPARE(second.count(), 0);  // answered after the call has returned
        QVERIFY(second.waitForCount(1));
        QCOMPARE(second.last(),
                 std::make_tuple(cachedTicket, RequestResult::Success, QString("Ann Example")));
        // Still the one request of the first query, so the second answer cannot have come from the
        // server.
        QCOMPARE(standIn->requests("name").size(), 1);
    }

    // Name and profile replies: the value is passed on with the request's result, but only a
    // successful reply's value is cached.
    void accountReplies_data() {
        QTest::addColumn<QString>("route");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("cached");
        // The profile address is the server's origin with the id as its path. The server exists by
        // now, because initTestCase() runs before the data functions.
        const QString profile = standIn->origin() + "/1001";
        QTest::newRow("name") << "name" << 200 << QByteArray(R"({"name":"Bob","id":"1"})")
                              << int(RequestResult::Success) << "Bob" << true;
        QTest::newRow("name, malformed JSON") << "name" << 200 << QByteArray("{\"name\":")
                                              << int(RequestResult::Failure) << "" << false;
        QTest::newRow("name, error 190")
            << "name" << 400
            << QByteArray(R"({"error":{"message":"expired","type":"OAuthException","code":190}})")
            << int(RequestResult::Failure) << "" << false;
        // Result and value are independent: the status 500 makes this a Failure, and yet "Eve" is
        // read from the body and handed over. The cache has to stay empty, or a later call would
        // return the name as a success.
        QTest::newRow("name in a failed reply") << "name" << 500 << QByteArray(R"({"name":"Eve"})")
                                                << int(RequestResult::Failure) << "Eve" << false;
        QTest::newRow("profile") << "id" << 200 << QByteArray(R"({"id":"1001"})")
                                 << int(RequestResult::Success) << profile << true;
        // The number 1001 is not converted to text: the id has to be a JSON string, so a reply
        // with status 200 still ends as a Failure.
        QTest::newRow("profile, id is no string") << "id" << 200 << QByteArray(R"({"id":1001})")
                                                  << int(RequestResult::Failure) << "" << false;
        // The id has to stay one segment of the path. From 1/2?x the slash becomes %2F and the
        // question mark %3F; unencoded they would add a segment and start a query.
        QTest::newRow("profile id, segment encoded")
            << "id" << 200 << QByteArray(R"({"id":"1/2?x"})") << int(RequestResult::Success)
            << standIn->origin() + "/1%2F2%3Fx" << true;
        QTest::newRow("profile in a failed reply")
            << "id" << 500 << QByteArray(R"({"id":"1001"})") << int(RequestResult::Failure)
            << profile << false;
    }

    void accountReplies() {
        QFETCH(QString, route);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, result);
        QFETCH(QString, value);
        QFETCH(bool, cached);
        standIn->answer(route, rawAnswer(status, body));
        if (route == "name") {
            CallbackRecorder<Ticket, RequestResult, QString> answer;
            const Ticket ticket = service->userName(answer.callback());
            QVERIFY(answer.waitForCount(1));
            QCOMPARE(answer.last(), std::make_tuple(ticket, RequestResult(result), value));
            // QFETCH has declared a local variable with the name of the method, so the method can
            // be reached only through this->.
            QCOMPARE(this->cached(KEY_USER_NAME), cached);
        } else {
            CallbackRecorder<Ticket, RequestResult, QUrl> answer;
            const Ticket ticket = service->userProfile(answer.callback());
            QVERIFY(answer.waitForCount(1));
            // Compared piece by piece, because the address needs a conversion to text before it
            // can be matched with the row's value.
            QCOMPARE(std::get<0>(answer.last()), ticket);
            QCOMPARE(std::get<1>(answer.last()), RequestResult(result));
            // Fully encoded, as the rows write their addresses.
            QCOMPARE(std::get<2>(answer.last()).toString(QUrl::FullyEncoded), value);
            QCOMPARE(this->cached(KEY_USER_PROFILE), cached);
        }
        // A Graph error with code 190 is only a failed request: the user stays signed in.
        QVERIFY(service->loggedIn());
    }

    void pictureBothVariants() {
        CallbackRecorder<Ticket, RequestResult, QPixmap> picture;
        // Naming the Done type selects the variant: with QPixmap the callback gets the picture
        // itself, with QString the path of a picture file.
        service->userPic(Ability::Done<QPixmap>(picture.callback()));
        QVERIFY(picture.waitForCount(1));
        QCOMPARE(std::get<1>(picture.last()), RequestResult::Success);
        QCOMPARE(std::get<2>(picture.last()).size(), QSize(1, 1));

        CallbackRecorder<Ticket, RequestResult, QString> path;
        service->userPic(Ability::Done<QString>(path.callback()));
        QVERIFY(path.waitForCount(1));
        QCOMPARE(std::get<1>(path.last()), RequestResult::Success);
        // The path has to lead to a file that exists, not just to a place where the picture would
        // be stored.
        QVERIFY(QFileInfo(std::get<2>(path.last())).isFile());
        QCOMPARE(standIn->requests("pictureData").size(), 1);  // the second came from the cache
    }

    // The picture address comes from a reply: only http(s) is fetched, and only a 2xx answer
    // is a picture.
    void pictureFromABadAddressFails_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("dataNotFound");
        // Qt's network access can load file: and data: addresses too, so the scheme has to be
        // checked before anything is fetched.
        QTest::newRow("file URL")
            << QByteArray("{\"picture\":{\"data\":{\"url\":\"file:///etc/hostname\"}}}") << false;
        QTest::newRow("data URL")
            << QByteArray(R"({"picture":{"data":{"url":"data:image/png;base64,iVBORw0KGgo="}}})")
            << false;
        // An empty reply leaves the server's normal picture answer in place. The address is then
        // good, and the failure comes only with the request for the picture data.
        QTest::newRow("404") << QByteArray() << true;
        QTest::newRow("no URL") << QByteArray(R"({"picture":{"data":{}}})") << false;
    }

    void pictureFromABadAddressFails() {
        QFETCH(QByteArray, reply);
        QFETCH(bool, dataNotFound);
        if (!reply.isEmpty()) {
            // The status is 200 in each of these rows, so the failure has to come from the address
            // in the body and not from the reply's status.
            QJsonObject answer = rawAnswer(200, reply);
            answer.insert("times", 2);  // both variants
            standIn->answer("picture", answer);
        }
        if (dataNotFound) standIn->answer("pictureData", rawAnswer(404, "{}"));
        CallbackRecorder<Ticket, RequestResult, QPixmap> picture;
        service->userPic(Ability::Done<QPixmap>(picture.callback()));
        QVERIFY(picture.waitForCount(1));
        QCOMPARE(std::get<1>(picture.last()), RequestResult::Failure);
        QVERIFY(std::get<2>(picture.last()).isNull());
        CallbackRecorder<Ticket, RequestResult, QString> path;
        // A scripted answer is used up by one request unless "times" says otherwise, so the second
        // variant needs its own 404. It also shows that the first failure left nothing in the
        // cache that could be served now.
        if (dataNotFound) standIn->answer("pictureData", rawAnswer(404, "{}"));
        service->userPic(Ability::Done<QString>(path.callback()));
        QVERIFY(path.waitForCount(1));
        // The ticket is compared with itself, so this line judges only the result and the path.
        QCOMPARE(path.last(),
                 std::make_tuple(std::get<0>(path.last()), RequestResult::Failure, QString()));
    }

    void permissions_data() {
        QTest::addColumn<QJsonObject>("answer");
        QTest::addColumn<int>("result");
        QTest::addColumn<QStringList>("granted");
        // An empty object means that no answer is scripted and the server's normal list is used.
        // The result has to hold the granted permissions alone.
        QTest::newRow("granted only") << QJsonObject() << int(RequestResult::Success)
                                      << QStringList({"public_profile", "publish_actions"});
        // The status alone decides the result here: a body that cannot be read still counts as a
        // Success with an empty list. The name query differs, as it takes the same kind of body
        // for a Failure.
        QTest::newRow("malformed JSON")
            << rawAnswer(200, "{\"data\":[") << int(RequestResult::Success) << QStringList();
        QTest::newRow("data is no array") << rawAnswer(200, R"({"data":{"permission":"x"}})")
                                          << int(RequestResult::Success) << QStringList();
        QTest::newRow("error 190")
            << rawAnswer(400,
                         R"({"error":{"message":"expired","type":"OAuthException","code":190}})")
            << int(RequestResult::Failure) << QStringList();
    }

    void permissions() {
        QFETCH(QJsonObject, answer);
        QFETCH(int, result);
        QFETCH(QStringList, granted);
        if (!answer.isEmpty()) standIn->answer("permissions", answer);
        CallbackRecorder<Ticket, RequestResult, QStringList> permissions;
        const Ticket ticket = service->userPermissions(permissions.callback());
        QVERIFY(permissions.waitForCount(1));
        QCOMPARE(permissions.last(), std::make_tuple(ticket, RequestResult(result), granted));
        // The status has to be asked for along with the permission, since it tells granted
        // permissions from declined ones.
        QCOMPARE(onlyRequest("permissions").value("query").toObject().value("fields").toString(),
                 QString("permission,status"));
    }

    // A cancelled query is answered before cancelOperation returns: the name (judged by its
    // body alone) with Failure, the others with Cancelled.
    void cancelAnswersAtOnce() {
        // Stalled requests stay open, so all four are still running when the cancelling begins.
        // The routes are taken by value because each literal is converted to a new QString.
        for (const QString route : {"name", "permissions", "albums", "feed"})
            standIn->answer(route, {{"stall", true}});
        CallbackRecorder<Ticket, RequestResult, QString> name;
        CallbackRecorder<Ticket, RequestResult, QStringList> permissions;
        CallbackRecorder<Ticket, RequestResult, QList<Album>> albums;
        CallbackRecorder<Ticket, RequestResult, QUrl> post;
        const Ticket nameTicket = service->userName(name.callback());
        const Ticket permissionsTicket = service->userPermissions(permissions.callback());
        const Ticket albumsTicket = service->albums(albums.callback());
        const Ticket postTicket = service->post({}, post.callback());
        // Waits until the server has seen all four requests, so that the cancelling meets queries
        // under way and not ones still about to be sent.
        QVERIFY(waitUntil([&] { return standIn->requests().size() == 4; }));
        service->cancelOperation(nameTicket);
        // Nothing is waited for between the two lines: the count can be 1 only if the callback ran
        // inside cancelOperation().
        QCOMPARE(name.count(), 1);
        QCOMPARE(name.last(), std::make_tuple(nameTicket, RequestResult::Failure, QString()));
        service->cancelOperation(permissionsTicket);
        QCOMPARE(permissions.last(),
                 std::make_tuple(permissionsTicket, RequestResult::Cancelled, QStringList()));
        service->cancelOperation(albumsTicket);
        // Compared in parts, as the list holds Album objects; for a cancelled query it is enough
        // that the list is empty.
        QCOMPARE(std::get<1>(albums.last()), RequestResult::Cancelled);
        QVERIFY(std::get<2>(albums.last()).isEmpty());
        service->cancelOperation(postTicket);
        QCOMPARE(post.last(), std::make_tuple(postTicket, RequestResult::Cancelled, QUrl()));
        service->cancelOperation(postTicket);  // answered already: nothing more
        service->cancelOperation(4711);        // never issued
        // Leaves time for a late second answer to show up. The sum has to remain 4, one answer for
        // each query, in spite of the two extra cancellations.
        spinEventLoop(50);
        QCOMPARE(name.count() + permissions.count() + albums.count() + post.count(), 4);
    }

    // Only albums that take uploads, from the first page only.
    void albums_data() {
        QTest::addColumn<QJsonObject>("answer");
        QTest::addColumn<int>("result");
        QTest::addColumn<QStringList>("ids");
        // The server's normal answer is used here, and of its albums only the one with id 1 may
        // come through.
        QTest::newRow("can_upload only")
            << QJsonObject() << int(RequestResult::Success) << QStringList({"1"});
        // As with the permissions, a reply that arrives with status 200 but cannot be read gives a
        // Success with no albums.
        QTest::newRow("malformed JSON")
            << rawAnswer(200, "<html>") << int(RequestResult::Success) << QStringList();
        QTest::newRow("error") << rawAnswer(400, R"({"error":{"message":"no","code":190}})")
                               << int(RequestResult::Failure) << QStringList();
    }

    void albums() {
        QFETCH(QJsonObject, answer);
        QFETCH(int, result);
        QFETCH(QStringList, ids);
        if (!answer.isEmpty()) standIn->answer("albums", answer);
        CallbackRecorder<Ticket, RequestResult, QList<Album>> albums;
        const Ticket ticket = service->albums(albums.callback());
        QVERIFY(albums.waitForCount(1));
        QCOMPARE(std::get<0>(albums.last()), ticket);
        QCOMPARE(std::get<1>(albums.last()), RequestResult(result));
        // Collects the ids in the order received, so the comparison also notices an extra album or
        // a changed order.
        QStringList got;
        for (const Album& album : std::get<2>(albums.last())) got << album.id;
        QCOMPARE(got, ids);
        if (!ids.isEmpty()) QCOMPARE(std::get<2>(albums.last()).first().name, QString("A"));
        // Doubles as the check that no second page was requested: with two requests on this route
        // onlyRequest() returns an empty object and the comparison fails. Only the first parameter
        // is looked at; those behind it do not matter here.
        QCOMPARE(onlyRequest("albums").value("rawQuery").toString().section('&', 0, 0),
                 QString("fields=name,can_upload"));
    }

    void createAlbum() {
        Album album;
        // The service assigns the id, not the caller. The body is compared as a whole object
        // below, so an id that was sent along would fail the test.
        album.id = "must-not-be-sent";
        // Name and description hold characters that break when text is pasted into JSON or
        // form-encoded. The quotes need escaping, and + and %41 have to arrive as written, not as
        // a space and an A.
        album.name = "Trip \"2026\"";
        album.description = "a+b 100%41";
        album.privacy = Ability::Albums::FriendsOfFriends;
        CallbackRecorder<Ticket, RequestResult, Album> created;
        const Ticket ticket = service->createAlbum(album, created.callback());
        QVERIFY(created.waitForCount(1));
        QCOMPARE(std::get<0>(created.last()), ticket);
        QCOMPARE(std::get<1>(created.last()), RequestResult::Success);
        QCOMPARE(std::get<2>(created.last()).id, QString("777"));
        // The answer carries only the new id; the name that was sent is not copied into it.
        QVERIFY(std::get<2>(created.last()).name.isEmpty());
        const QJsonObject request = onlyRequest("createAlbum");
        QCOMPARE(request.value("contentType").toString(), QString("application/json"));
        QCOMPARE(request.value("json").toObject(),
                 QJsonObject({{"name", album.name},
                              {"message", album.description},
                              {"privacy", FacebookProtocol::PRIVACY_FRIENDS_OF_FRIENDS}}));

        // Replaces the normal answer for the next request, so the same album is now refused by the
        // server.
        standIn->answer("createAlbum", rawAnswer(500, R"({"error":{"message":"down"}})"));
        service->createAlbum(album, created.callback());
        // The recorder keeps its earlier answers, so the second call is complete at a count of 2.
        QVERIFY(created.waitForCount(2));
        QCOMPARE(std::get<1>(created.last()), RequestResult::Failure);
        QVERIFY(std::get<2>(created.last()).id.isEmpty());

        // No album the host can use: a reply without its id, and a redirect, even one with an id.
        const QList<QJsonObject> unusable{rawAnswer(200, R"({"ok":true})"),
                                          rawAnswer(200, R"({"id":""})"),
                                          redirectAnswer(302, R"({"id":"778"})")};
        for (const QJsonObject& answer : unusable) {
            // The count goes on from the calls above: it is 2 before the first pass, so the three
            // passes wait for 3, 4 and 5. Waiting for a fixed number would let a later pass read
            // the answer of an earlier one.
            const int answered = created.count();
            standIn->answer("createAlbum", answer);
            service->createAlbum(album, created.callback());
            QVERIFY(created.waitForCount(answered + 1));
            QCOMPARE(std::get<1>(created.last()), RequestResult::Failure);
            QVERIFY(std::get<2>(created.last()).id.isEmpty());
        }
    }

    void post_data() {
        QTest::addColumn<QJsonObject>("answer");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("link");
        const QString origin = standIn->origin();
        // The link is built on the server's origin, with 123 and 456 as separate parts of the
        // path.
        QTest::newRow("post id") << QJsonObject() << int(RequestResult::Success)
                                 << origin + "/123/posts/456";
        // Without the post's id nothing was posted that the host can link to.
        QTest::newRow("malformed JSON")
            << rawAnswer(200, "{\"id\"") << int(RequestResult::Failure) << "";
        // A numeric id is not accepted in place of a string, as with the profile.
        QTest::newRow("no id") << rawAnswer(200, R"({"id":5})") << int(RequestResult::Failure)
                               << "";
        QTest::newRow("empty id") << rawAnswer(200, R"({"id":""})") << int(RequestResult::Failure)
                                  << "";
        // A client that follows a 307 sends the same POST again to the address in Location. The
        // row demands a Failure although the body holds an id in the usual form.
        QTest::newRow("redirect with an id")
            << redirectAnswer(307, R"({"id":"123_456"})") << int(RequestResult::Failure) << "";
        QTest::newRow("error 190")
            << rawAnswer(400,
                         R"({"error":{"message":"expired","type":"OAuthException","code":190}})")
            << int(RequestResult::Failure) << "";
    }

    void post() {
        QFETCH(QJsonObject, answer);
        QFETCH(int, result);
        QFETCH(QString, link);
        if (!answer.isEmpty()) standIn->answer("feed", answer);
        CallbackRecorder<Ticket, RequestResult, QUrl> posted;
        // Called without parameters, so the request shows which fields are sent when the caller
        // gives none.
        const Ticket ticket = service->post({}, posted.callback());
        QVERIFY(posted.waitForCount(1));
        QCOMPARE(posted.last(), std::make_tuple(ticket, RequestResult(result), QUrl(link)));
        // No parameters: an empty message and one media item with an empty id.
        QCOMPARE(
            onlyRequest("feed").value("json").toObject(),
            QJsonObject({{"message", ""},
                         {"attached_media", QJsonArray({QJsonObject({{"media_fbid", ""}})})}}));
    }

    void postCarriesMessageAndMedia() {
        CallbackRecorder<Ticket, RequestResult, QUrl> posted;
        // The caller passes the media id as a plain value, and it has to arrive wrapped in a list
        // with one object. The & stays as it is, because the body is JSON and not a form.
        service->post({{FacebookProtocol::FIELD_MESSAGE, "hello & bye"},
                       {FacebookProtocol::FIELD_MEDIA, "42"}},
                      posted.callback());
        QVERIFY(posted.waitForCount(1));
        QCOMPARE(
            onlyRequest("feed").value("json").toObject(),
            QJsonObject({{"message", "hello & bye"},
                         {"attached_media", QJsonArray({QJsonObject({{"media_fbid", "42"}})})}}));
    }

    // Requests that create something wait for the service longer than reads do: a time-out
    // after the service acted would report a failure for something that happened.
    void creatingRequestsOutwaitReads() {
        // Neither request ever gets a reply, so what ends them is a time-out or a cancellation.
        standIn->answer("albums", {{"stall", true}});
        standIn->answer("createAlbum", {{"stall", true}});
        // The first limit applies to reads and the second to requests that create something: 300
        // ms against a minute.
        service->setTimeouts(300, 60000);
        CallbackRecorder<Ticket, RequestResult, QList<Album>> albums;
        CallbackRecorder<Ticket, RequestResult, Album> created;
        // Sent ahead of the read, so it has been open for at least as long when the read times
        // out.
        const Ticket createTicket = service->createAlbum(Album(), created.callback());
        service->albums(albums.callback());
        QVERIFY(albums.waitForCount(1));
        // A time-out counts as a Failure; Cancelled comes only with the cancelOperation() call
        // below.
        QCOMPARE(std::get<1>(albums.last()), RequestResult::Failure);
        // After another 300 ms the creating request has been open for about 600 ms, twice the
        // limit for reads, and still must not have been answered.
        spinEventLoop(300);
        QCOMPARE(created.count(), 0);
        // Ends the request that would otherwise wait for its minute. The Cancelled result also
        // proves that it was still open.
        service->cancelOperation(createTicket);
        QCOMPARE(std::get<1>(created.last()), RequestResult::Cancelled);
    }
};

// The picture tests create QPixmap objects, which need a GUI application. QTEST_MAIN provides one
// when the Qt GUI module is linked; QTEST_GUILESS_MAIN would not.
QTEST_MAIN(TestFacebookAccount)
#include "tst_facebook_account.moc"
