#include <memory>

#include <QElapsedTimer>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QtTest>

#include "Kaltor/Social/Protocol/Settings.h"
#include "Kaltor/Social/Protocol/Util.h"
#include "o2/O2Google.h"
#include "o2/O2Requestor.h"
#include "support/GoogleAccountsStandIn.h"
#include "support/HostileTokens.h"
#include "support/LogCapture.h"
#include "support/MemoryStore.h"
#include "support/ScriptedHttpServer.h"
#include "support/SlowReadingServer.h"
#include "support/Wait.h"

using Kaltor::Social::Settings;
using KaltorTest::GoogleAccountsStandIn;
using KaltorTest::HttpReply;
using KaltorTest::HttpRequest;
using KaltorTest::MemoryStore;
using KaltorTest::ScriptedHttpServer;

namespace {
// Doubles as the suffix of the store's keys: tests overwrite a value with, for example, "token." +
// CLIENT_ID, and the stored() helper reads the same entry by its prefix.
const QString CLIENT_ID = QString::fromLatin1(GoogleAccountsStandIn::CLIENT_ID);
const QString RESOURCE = QStringLiteral("/resource");

// One requestor's finished signal, recorded.
struct Outcome {
    // An accepted request has an id of 0 or more, and -1 is what a busy requestor returns, so a
    // default Outcome can't be mistaken for the result of a started request.
    int id = -1;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
    QList<QNetworkReply::RawHeaderPair> headers;
};

using Start = std::function<int(O2Requestor&, const QNetworkRequest&)>;

}  // namespace

// QtTest calls the private slots by name: a slot ending in _data fills the table for the slot
// without that ending, which then runs once per row with init() and cleanup() around it. The smart
// pointers let each run replace the whole fixture.
class O2RequestorTest : public QObject {
    Q_OBJECT

    // A Google authenticator signed in with "access-1"/"refresh-1", its endpoints on the
    // stand-in, its values in a memory store of the test.
    std::unique_ptr<GoogleAccountsStandIn> accounts;
    std::unique_ptr<ScriptedHttpServer> api;
    std::unique_ptr<QNetworkAccessManager> manager;
    // The authenticator gets a pointer to this map, so it must outlive o2. Tests also write to it
    // after init() has built o2 and expect the next request to use the new value.
    MemoryStore::Backing backing;
    std::unique_ptr<O2Google> o2;

    // An empty query leaves the URL without a query part. A given one is passed to QUrl as already
    // encoded text, so "%26" stays an escape and doesn't turn into a separator.
    QNetworkRequest resourceRequest(const QString& query = QString()) const {
        QUrl url(api->origin() + RESOURCE);
        if (!query.isEmpty()) url.setQuery(query);
        return QNetworkRequest(url);
    }

    // Without a context object the lambda is called directly by the signal, so an outcome is in
    // the list as soon as finished is emitted; abortStopsTheTransfer() depends on that. The list
    // is held by pointer and must exist for as long as the requestor can emit. Outcomes are
    // appended and not overwritten, which is how a second finished for one request would show up
    // as a size of 2.
    static void record(O2Requestor& requestor, QList<Outcome>* outcomes) {
        QObject::connect(&requestor,
                         QOverload<int, QNetworkReply::NetworkError, QByteArray,
                                   QList<QNetworkReply::RawHeaderPair>>::of(&O2Requestor::finished),
                         [outcomes](int id, QNetworkReply::NetworkError error, QByteArray body,
                                    QList<QNetworkReply::RawHeaderPair> headers) {
                             outcomes->append({id, error, body, headers});
                         });
    }

    // Reads the store itself and not the authenticator's getters, so a check on it covers what was
    // really written. The prefix is the key without the client id, such as "refreshtoken".
    QString stored(const QString& prefix) const {
        return GoogleAccountsStandIn::stored(backing, prefix);
    }

    // Gives each verb one uniform way to start, which lets a single test body run for all five.
    // The map's keys also become the row names, and QMap keeps them sorted: DELETE, GET, PATCH,
    // POST, PUT. A body sent here must match what bodyOf() returns for that verb.
    static QMap<QString, Start> starts() {
        return {
            {"GET",
             [](O2Requestor& r, const QNetworkRequest& q) {
                 return r.get(q, 5000);
             }},
            {"POST",
             [](O2Requestor& r, const QNetworkRequest& q) {
                 return r.post(q, "post-body", 5000);
             }},
            {"PUT",
             [](O2Requestor& r, const QNetworkRequest& q) {
                 return r.put(q, "put-body", 5000);
             }},
            {"PATCH",
             [](O2Requestor& r, const QNetworkRequest& q) {
                 return r.customRequest(q, "PATCH", "patch-body", 5000);
             }},
            {"DELETE",
             [](O2Requestor& r, const QNetworkRequest& q) {
                 return r.customRequest(q, "DELETE", QByteArray(), 5000);
             }},
        };
    }

    // Mirrors the bodies in starts(): "PATCH" becomes "patch" + "-body", while GET and DELETE send
    // nothing. A new verb in starts() must follow the same pattern or be added to the exception.
    static QByteArray bodyOf(const QByteArray& verb) {
        if (verb == "GET" || verb == "DELETE") return QByteArray();
        return verb.toLower() + "-body";
    }

private slots:
    // The store is emptied and then filled with the signed-in values before the authenticator is
    // made from it, so no row sees tokens that an earlier one refreshed or cleared. If a QVERIFY
    // fails here, QtTest doesn't run the test function.
    void init() {
        accounts = std::make_unique<GoogleAccountsStandIn>();
        QVERIFY(accounts->start());
        api = std::make_unique<ScriptedHttpServer>();
        QVERIFY(api->listen());
        manager = std::make_unique<QNetworkAccessManager>();
        backing.clear();
        accounts->writeSignedIn(&backing);
        o2.reset(GoogleAccountsStandIn::newAuthenticator(&backing, QString()));
    }

    // Takes things down from user to used: the authenticator goes before the network manager, and
    // both go before the servers they talk to. Restoring the settings keeps a changed value from
    // leaking into the next row.
    void cleanup() {
        o2.reset();
        manager.reset();
        api.reset();
        accounts.reset();
        Settings::restoreDefaults();
    }

    // An empty expected value means that the query item or header must be missing altogether, not
    // present and empty. In the header template "%1" is the place of the token, so "OAuth %1"
    // gives "OAuth access-1".
    void addsTokenAsConfigured_data() {
        QTest::addColumn<bool>("inQuery");
        QTest::addColumn<QString>("headerTemplate");
        QTest::addColumn<QString>("expectedQueryToken");
        QTest::addColumn<QByteArray>("expectedHeader");
        QTest::addColumn<bool>("signedOut");
        QTest::newRow("query only") << true << ""
                                    << "access-1" << QByteArray() << false;
        QTest::newRow("header only") << false << "Bearer %1"
                                     << "" << QByteArray("Bearer access-1") << false;
        QTest::newRow("both") << true << "OAuth %1"
                              << "access-1" << QByteArray("OAuth access-1") << false;
        QTest::newRow("neither") << false << ""
                                 << "" << QByteArray() << false;
        // After a refused refresh signed the user out, a running upload sends its next
        // request with no token at all, never an empty one.
        QTest::newRow("no token, query and header") << true << "Bearer %1"
                                                    << "" << QByteArray() << true;
    }

    void addsTokenAsConfigured() {
        QFETCH(bool, inQuery);
        QFETCH(QString, headerTemplate);
        QFETCH(QString, expectedQueryToken);
        QFETCH(QByteArray, expectedHeader);
        QFETCH(bool, signedOut);
        // Replaces the "access-1" that init() stored with an empty value, while the authenticator
        // already exists; this is the state of a user without an access token.
        if (signedOut) backing.insert("token." + CLIENT_ID, QString());
        api->route("GET", RESOURCE, [](const HttpRequest&) { return HttpReply::json(200, "{}"); });

        O2Requestor requestor(manager.get(), o2.get());
        requestor.setAddAccessTokenInQuery(inQuery);
        requestor.setAccessTokenInAuthenticationHTTPHeaderFormat(headerTemplate);
        QList<Outcome> outcomes;
        record(requestor, &outcomes);
        // A query that already holds escaped characters keeps them.
        QVERIFY(requestor.get(resourceRequest("q=a%26b%3Dc&part=snippet"), 5000) >= 0);
        QVERIFY(KaltorTest::waitUntil([&] { return outcomes.size() == 1; }));
        // The QVERIFY above returns from the test when the wait runs out, so first() is never
        // called on an empty list.
        QCOMPARE(outcomes.first().error, QNetworkReply::NoError);

        const HttpRequest request = api->requests().first();
        // The caller sent "a%26b%3Dc". Had the requestor decoded the query while adding the token,
        // the server would have read q as "a" and found a separate item b with the value "c".
        QCOMPARE(request.query.queryItemValue("q", QUrl::FullyDecoded), QString("a&b=c"));
        QCOMPARE(request.query.queryItemValue("part"), QString("snippet"));
        // Presence is checked apart from the value because queryItemValue() returns an empty
        // string both for a missing item and for an empty one. The pair of header checks below
        // covers the same difference.
        QCOMPARE(request.query.hasQueryItem("access_token"), !expectedQueryToken.isEmpty());
        QCOMPARE(request.query.queryItemValue("access_token"), expectedQueryToken);
        QCOMPARE(request.header("Authorization"), expectedHeader);
        QCOMPARE(request.hasHeader("Authorization"), !expectedHeader.isEmpty());
        QVERIFY(!request.hasHeader("HTTP"));
    }

    // The token comes from the token endpoint: whatever it holds reaches the server as sent,
    // not read as escapes ("%41"), a space ("+") or further query items ("&", "=").
    void tokenInQueryIsEncoded() {
        // Each special character would change the result if sent raw: "%41" would arrive as "A",
        // "&x=y" as an item of its own. The tail "~_-" holds characters that percent-encoding
        // leaves alone.
        const QString token = QStringLiteral("ya29.a+b/c%41&x=y~_-");
        backing.insert("token." + CLIENT_ID, token);
        api->route("GET", RESOURCE, [](const HttpRequest&) { return HttpReply::json(200, "{}"); });
        // No setter is called on this requestor, so the test also relies on the query being a
        // place where the token goes by default.
        O2Requestor requestor(manager.get(), o2.get());
        QList<Outcome> outcomes;
        record(requestor, &outcomes);
        QVERIFY(requestor.get(resourceRequest("part=snippet"), 5000) >= 0);
        QVERIFY(KaltorTest::waitUntil([&] { return outcomes.size() == 1; }));

        const HttpRequest request = api->requests().first();
        // The two items are "part" and "access_token"; a raw "&" in the token would make it three.
        QCOMPARE(request.query.queryItems(QUrl::FullyDecoded).size(), 2);
        QCOMPARE(request.query.queryItemValue("access_token", QUrl::FullyDecoded), token);
        // Checks the raw request line as well as the decoded value, since decoding alone would
        // accept several spellings. Here "a+b/c%41" must appear as "a%2Bb%2Fc%2541". It also fixes
        // the place of the token: after the caller's own items.
        QVERIFY2(request.target.endsWith("access_token=" + QUrl::toPercentEncoding(token)),
                 request.target.constData());
    }

    // Also serves as the table for refreshesAndRepeatsOnce() and timesOut(), so a verb added to
    // starts() gets a row in all three tests. timesOut() picks its call by comparing verb names
    // and needs a line of its own for a new one.
    void sendsEachVerbWithItsBody_data() {
        QTest::addColumn<QByteArray>("verb");
        for (const QString& verb : starts().keys())
            QTest::newRow(qPrintable(verb)) << verb.toLatin1();
    }

    void sendsEachVerbWithItsBody() {
        QFETCH(QByteArray, verb);
        api->setFallback([](const HttpRequest&) {
            return HttpReply::json(200, "{}").withHeader("X-Answer", "yes");
        });
        O2Requestor requestor(manager.get(), o2.get());
        QList<Outcome> outcomes;
        record(requestor, &outcomes);
        // Runs the start function of this row; each goes through the public call that an
        // application would use for the verb.
        const int id = starts()[verb](requestor, resourceRequest());
        QVERIFY(id >= 0);
        QCOMPARE(outcomes.size(), 0);  // never inside the call
        QVERIFY(KaltorTest::waitUntil([&] { return outcomes.size() == 1; }));
        // Lets events that are still queued run after the first result, so that a second finished
        // signal would be caught by the size check that follows.
        KaltorTest::spinEventLoop();
        QCOMPARE(outcomes.size(), 1);
        QCOMPARE(outcomes.first().id, id);
        QCOMPARE(outcomes.first().error, QNetworkReply::NoError);
        QCOMPARE(outcomes.first().body, QByteArray("{}"));
        QVERIFY(outcomes.first().headers.contains({"X-Answer", "yes"}));
        QCOMPARE(api->requestCount(), 1);
        // The fallback answers any method alike, so only this comparison shows that the verb
        // really went out as asked, which matters most for PATCH and DELETE sent through
        // customRequest().
        QCOMPARE(api->requests().first().method, verb);
        QCOMPARE(api->requests().first().body, bodyOf(verb));
    }

    void idsAreUniqueAndBusyRequestorRefuses() {
        api->setFallback([](const HttpRequest&) { return HttpReply::json(200, "{}"); });
        O2Requestor first(manager.get(), o2.get());
        O2Requestor second(manager.get(), o2.get());
        const int a = first.get(resourceRequest(), 5000);
        const int b = second.get(resourceRequest(), 5000);
        QVERIFY(a >= 0);
        // The two requestors are separate objects, yet the second id must be larger: ids are
        // unique across requestors and not just within one, so a caller can tell results apart by
        // id alone.
        QVERIFY(b > a);
        // No event loop has run since the first get(), so that request can't have ended yet and
        // the requestor is still busy.
        QCOMPARE(first.get(resourceRequest(), 5000), -1);
    }

    // After a 401 the token is refreshed and the same request goes out once more: same verb,
    // same body, the new token; the refresh reply without a refresh token keeps the stored one.
    void refreshesAndRepeatsOnce_data() { sendsEachVerbWithItsBody_data(); }

    void refreshesAndRepeatsOnce() {
        QFETCH(QByteArray, verb);
        int calls = 0;
        api->setFallback([&calls](const HttpRequest&) {
            // The counter makes the answer depend on the order of calls: the first request is
            // refused, each later one succeeds. A request that was wrongly repeated twice would
            // thus still succeed, which is why the number of requests is compared as well.
            return ++calls == 1 ? HttpReply::json(401, R"({"error":"expired"})")
                                      .withHeader("WWW-Authenticate", "Bearer")
                                : HttpReply::json(200, R"({"ok":true})");
        });
        O2Requestor requestor(manager.get(), o2.get());
        QList<Outcome> outcomes;
        record(requestor, &outcomes);
        // The spy has to exist before the request starts, as it records only signals emitted after
        // its creation.
        QSignalSpy refreshes(o2.get(), &O2::refreshFinished);
        const int id = starts()[verb](requestor, resourceRequest());
        QVERIFY(KaltorTest::waitUntil([&] { return outcomes.size() == 1; }));
        KaltorTest::spinEventLoop();

        QCOMPARE(outcomes.size(), 1);
        // The repeat is hidden from the caller: one finished signal, with the id that the start
        // returned, carrying the second answer and not the 401.
        QCOMPARE(outcomes.first().id, id);
        QCOMPARE(outcomes.first().error, QNetworkReply::NoError);
        QCOMPARE(outcomes.first().body, QByteArray(R"({"ok":true})"));
        QCOMPARE(refreshes.size(), 1);
        QCOMPARE(refreshes.first().first().value<QNetworkReply::NetworkError>(),
                 QNetworkReply::NoError);

        const QList<HttpRequest> sent = api->requests();
        QCOMPARE(sent.size(), 2);
        for (const HttpRequest& request : sent) {
            QCOMPARE(request.method, verb);
            QCOMPARE(request.body, bodyOf(verb));
        }
        // queryItemValue() returns the first match, so an old token left in front of the new one
        // in the repeated request would fail the second comparison. The new token must replace the
        // item, not join it.
        QCOMPARE(sent.at(0).query.queryItemValue("access_token"), QString("access-1"));
        QCOMPARE(sent.at(1).query.queryItemValue("access_token"), QString("access-2"));

        const QList<HttpRequest> tokenRequests = accounts->tokenRequests();
        QCOMPARE(tokenRequests.size(), 1);
        QCOMPARE(tokenRequests.first().header("Content-Type"),
                 QByteArray("application/x-www-form-urlencoded"));
        // Compares the whole form body, so an extra field, a missing one or another order fails
        // too. A change to how the refresh request is built has to be reflected here.
        QCOMPARE(tokenRequests.first().body,
                 QByteArray("client_id=client-7&client_secret=secret-9&grant_type=refresh_token&"
                            "refresh_token=refresh-1"));
        QCOMPARE(stored("token"), QString("access-2"));
        QCOMPARE(stored("refreshtoken"), QString("refresh-1"));
        QCOMPARE(stored("linked"), QString("1"));
    }

    void newRefreshTokenReplacesStoredOne() {
        accounts->newRefreshToken = "refresh-2";
        int calls = 0;
        api->setFallback([&calls](const HttpRequest&) {
            return HttpReply::json(++calls == 1 ? 401 : 200, "{}");
        });
        O2Requestor requestor(manager.get(), o2.get());
        QList<Outcome> outcomes;
        record(requestor, &outcomes);
        requestor.get(resourceRequest(), 5000);
        QVERIFY(KaltorTest::waitUntil([&] { return outcomes.size() == 1; }));
        QCOMPARE(stored("refreshtoken"), QString("refresh-2"));
        const qint64 expires = stored("expires").toLongLong();
        // The stored expiry is an absolute time in seconds since the epoch: now plus the token's
        // 3600 seconds. Storing the bare 3600 would miss by far more than the 60 seconds allowed
        // here for the time the test itself takes.
        QVERIFY(qAbs(expires - (QDateTime::currentSecsSinceEpoch() + 3600)) < 60);
    }

    // A multipart body cannot be read twice: the token is refreshed, the request ends with
    // the 401 and the caller's body is left to the caller.
    void multipartRefusalRefreshesWithoutRepeat() {
        api->setFallback([](const HttpRequest&) { return HttpReply::json(401, R"({"n":1})"); });
        O2Requestor requestor(manager.get(), o2.get());
        QList<Outcome> outcomes;
        record(requestor, &outcomes);
        // Parent of the multipart body and thus its owner; it deletes the body when the test
        // function ends. Without a parent the last check of this test would have nothing to
        // compare.
        QObject owner;
        auto* multiPart = new QHttpMultiPart(QHttpMultiPart::FormDataType, &owner);
        QHttpPart part;
        part.setHeader(QNetworkRequest::ContentDispositionHeader, "form-data; name=\"caption\"");
        part.setBody("a caption");
        multiPart->append(part);
        requestor.post(resourceRequest(), multiPart, 5000);
        QVERIFY(KaltorTest::waitUntil([&] { return outcomes.size() == 1; }));
        QCOMPARE(outcomes.first().error, QNetworkReply::AuthenticationRequiredError);
        QCOMPARE(outcomes.first().body, QByteArray(R"({"n":1})"));
        // One resource request beside one token request shows both halves of the rule: the refresh
        // took place, so the caller's next attempt has a good token, but the body was not sent
        // again.
        QCOMPARE(api->requestCount(), 1);
        QVERIFY(api->requests().first().body.contains("a caption"));
        QCOMPARE(accounts->tokenRequests().size(), 1);
        QCOMPARE(stored("token"), QString("access-2"));
        QCOMPARE(multiPart->parent(), &owner);  // a body with a parent stays the caller's
    }

    // Guards against an endless loop of refusal and refresh. The server refuses every token, so
    // the course is: 401, refresh, repeat with the new token, 401, end. That makes two resource
    // requests but a single token request, and the caller gets the body of the last refusal.
    void secondRefusalEndsTheRequest() {
        api->setFallback([](const HttpRequest&) { return HttpReply::json(401, R"({"n":1})"); });
        O2Requestor requestor(manager.get(), o2.get());
        QList<Outcome> outcomes;
        record(requestor, &outcomes);
        requestor.get(resourceRequest(), 5000);
        QVERIFY(KaltorTest::waitUntil([&] { return outcomes.size() == 1; }));
        KaltorTest::spinEventLoop();
        QCOMPARE(outcomes.size(), 1);
        QCOMPARE(outcomes.first().error, QNetworkReply::AuthenticationRequiredError);
        QCOMPARE(outcomes.first().body, QByteArray(R"({"n":1})"));
        QCOMPARE(api->requestCount(), 2);
        QCOMPARE(accounts->tokenRequests().size(), 1);
    }

    // A refused refresh ends the sign-in; a refresh that gets no HTTP answer keeps it.
    void failedRefreshEndsRequest_data() {
        QTest::addColumn<bool>("refusal");
        QTest::addColumn<bool>("staysLinked");
        QTest::newRow("400 invalid_grant") << true << false;
        QTest::newRow("network down") << false << true;
    }

    void failedRefreshEndsRequest() {
        QFETCH(bool, refusal);
        QFETCH(bool, staysLinked);
        if (refusal) {
            backing.insert("refreshtoken." + CLIENT_ID, "revoked");
        } else {
            quint16 closedPort = 0;
            {
                // Listening on port 0 lets the system pick a free port. The probe is destroyed at
                // the end of this block, which closes the port again, so a connection to it is
                // refused at once and the test needs no long time-out.
                QTcpServer probe;
                QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
                closedPort = probe.serverPort();
            }
            o2->setRefreshTokenUrl(
                QUrl(QStringLiteral("http://127.0.0.1:%1/token").arg(closedPort)));
        }
        api->setFallback(
            [](const HttpRequest&) { return HttpReply::json(401, R"({"error":"expired"})"); });
        O2Requestor requestor(manager.get(), o2.get());
        QList<Outcome> outcomes;
        record(requestor, &outcomes);
        QSignalSpy linkedChanges(o2.get(), &O2::linkedChanged);
        requestor.get(resourceRequest(), 5000);
        QVERIFY(KaltorTest::waitUntil([&] { return outcomes.size() == 1; }));

        QVERIFY(outcomes.first().error != QNetworkReply::NoError);
        // The caller gets the body of the resource server's 401, not anything from the token
        // endpoint, since that is the answer to the request it made.
        QCOMPARE(outcomes.first().body, QByteArray(R"({"error":"expired"})"));
        QCOMPARE(api->requestCount(), 1);
        QCOMPARE(o2->linked(), staysLinked);
        // A sign-out is reported once; a sign-in that holds must not be reported as a change at
        // all. Both tokens follow the same rule below: cleared together or kept together.
        QCOMPARE(linkedChanges.size(), staysLinked ? 0 : 1);
        QCOMPARE(stored("token").isEmpty(), !staysLinked);
        QCOMPARE(stored("refreshtoken").isEmpty(), !staysLinked);
    }

    // A refresh reply whose access or refresh token holds control characters is a bad reply, as
    // one without a token: the stored tokens stay as they were, the sign-in holds, the refused
    // request ends with an error, and later requests carry the old token and no header the new
    // one would have added.
    void refreshedTokenWithControlCharactersIsRefused_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("token");
        // Crosses both reply keys with every hostile token, so each token is tried once as the
        // access token and once as the refresh token.
        for (const QString key : {"access_token", "refresh_token"}) {
            for (const auto& token : KaltorTest::tokensWithControlCharacters())
                QTest::addRow("%s in %s", token.first, qPrintable(key)) << key << token.second;
        }
    }

    void refreshedTokenWithControlCharactersIsRefused() {
        QFETCH(QString, key);
        QFETCH(QString, token);
        QJsonObject reply{{"access_token", "access-2"},
                          {"refresh_token", "refresh-2"},
                          {"expires_in", 3600},
                          {"token_type", "Bearer"}};
        // Replaces one of the two tokens and leaves the other valid. When only the refresh token
        // is bad, "access-2" is perfectly usable, yet it must not be stored either: the reply is
        // taken whole or not at all. The JSON writer escapes control characters, so they reach the
        // requestor's side only once the reply is parsed.
        reply.insert(key, token);
        accounts->refreshReplyOverride =
            HttpReply::json(200, QJsonDocument(reply).toJson(QJsonDocument::Compact));
        int calls = 0;
        api->setFallback([&calls](const HttpRequest&) {
            return ++calls == 1 ? HttpReply::json(401, R"({"error":"expired"})")
                                : HttpReply::json(200, "{}");
        });
        // Remembered before the request so that it can be compared afterwards: a new expiry next
        // to the old token would make the store contradict itself.
        const QString expires = stored("expires");
        KaltorTest::LogCapture log;
        QSignalSpy refreshes(o2.get(), &O2::refreshFinished);
        QSignalSpy linkedChanges(o2.get(), &O2::linkedChanged);
        QList<Outcome> outcomes;
        O2Requestor refused(manager.get(), o2.get());
        // Sends the token in the header alone, the place where a raw line break would end the
        // value and start a new header line. In a query it would merely be percent-encoded.
        refused.setAddAccessTokenInQuery(false);
        refused.setAccessTokenInAuthenticationHTTPHeaderFormat(QStringLiteral("Bearer %1"));
        record(refused, &outcomes);
        refused.get(resourceRequest(), 5000);
        QVERIFY(KaltorTest::waitUntil([&] { return outcomes.size() == 1; }));
        QVERIFY(outcomes.first().error != QNetworkReply::NoError);
        QCOMPARE(outcomes.first().body, QByteArray(R"({"error":"expired"})"));
        QCOMPARE(refreshes.size(), 1);
        QVERIFY(refreshes.first().first().value<QNetworkReply::NetworkError>() !=
                QNetworkReply::NoError);
        QCOMPARE(api->requestCount(), 1);  // not repeated with the refused token
        QVERIFY(o2->linked());
        QCOMPARE(linkedChanges.size(), 0);
        QCOMPARE(stored("token"), QString("access-1"));
        QCOMPARE(stored("refreshtoken"), QString("refresh-1"));
        QCOMPARE(stored("expires"), expires);
        QVERIFY(!log.anyLineContains("abc"));

        // A fresh requestor on the same authenticator shows that the bad reply left nothing behind
        // in it. Its result goes into the same list, hence the wait for a size of 2, and the
        // scripted counter now gives 200.
        O2Requestor later(manager.get(), o2.get());
        later.setAddAccessTokenInQuery(false);
        later.setAccessTokenInAuthenticationHTTPHeaderFormat(QStringLiteral("Bearer %1"));
        record(later, &outcomes);
        later.get(resourceRequest(), 5000);
        QVERIFY(KaltorTest::waitUntil([&] { return outcomes.size() == 2; }));
        QCOMPARE(outcomes.last().error, QNetworkReply::NoError);
        const HttpRequest sent = api->requests().last();
        QCOMPARE(sent.header("Authorization"), QByteArray("Bearer access-1"));
        QVERIFY(!sent.hasHeader("X-Injected"));
    }

    // Only the request that got the 401 is repeated; a refresh that someone else started does
    // not re-send or end requests in flight.
    // A stored access token with control characters (a damaged or planted store) is never
    // sent: where a usable refresh token is stored it is refreshed before the request goes
    // out, otherwise the user is signed out and the request fails without reaching the server.
    // The result still comes from the event loop, and the log names no token.
    void storedTokenWithControlCharactersIsNeverSent_data() {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("refreshToken");
        QTest::addColumn<bool>("refreshes");
        // Three rows for each token. In the last one the refresh token is present but damaged too,
        // which shows that a non-empty refresh token isn't enough: it has to be usable, or the
        // case is handled as if there were none.
        for (const auto& token : KaltorTest::tokensWithControlCharacters()) {
            QTest::addRow("%s, no refresh token", token.first) << token.second << "" << false;
            QTest::addRow("%s, refreshed", token.first) << token.second << "refresh-1" << true;
            QTest::addRow("%s in both tokens", token.first)
                << token.second << token.second << false;
        }
    }

    void storedTokenWithControlCharactersIsNeverSent() {
        QFETCH(QString, token);
        QFETCH(QString, refreshToken);
        QFETCH(bool, refreshes);
        backing.insert("token." + CLIENT_ID, token);
        backing.insert("refreshtoken." + CLIENT_ID, refreshToken);
        api->setFallback([](const HttpRequest&) { return HttpReply::json(200, "{}"); });
        KaltorTest::LogCapture log;
        O2Requestor requestor(manager.get(), o2.get());
        // The query stays switched on by default, so the token travels both ways here and the
        // refreshed case can check both places.
        requestor.setAccessTokenInAuthenticationHTTPHeaderFormat(QStringLiteral("Bearer %1"));
        QList<Outcome> outcomes;
        record(requestor, &outcomes);
        QVERIFY(requestor.get(resourceRequest(), 5000) >= 0);
        // Even when the request is bound to fail without any network traffic, the call returns a
        // valid id first and the result follows later. A caller can therefore store the id before
        // it has to handle the outcome.
        QCOMPARE(outcomes.size(), 0);
        QVERIFY(KaltorTest::waitUntil([&] { return outcomes.size() == 1; }));
        KaltorTest::spinEventLoop();
        QCOMPARE(outcomes.size(), 1);

        if (refreshes) {
            QCOMPARE(outcomes.first().error, QNetworkReply::NoError);
            // One token request and one resource request: the refresh came before the first send,
            // not after a 401, as the server here would have accepted anything.
            QCOMPARE(accounts->tokenRequests().size(), 1);
            QCOMPARE(api->requestCount(), 1);
            const HttpRequest sent = api->requests().first();
            QCOMPARE(sent.header("Authorization"), QByteArray("Bearer access-2"));
            QCOMPARE(sent.query.queryItemValue("access_token"), QString("access-2"));
            QVERIFY(o2->linked());
        } else {
            // The error is the same one that a real 401 gives, though no server was asked, so
            // callers need no extra case for it.
            QCOMPARE(outcomes.first().error, QNetworkReply::AuthenticationRequiredError);
            QCOMPARE(accounts->tokenRequests().size(), 0);
            QCOMPARE(api->requestCount(), 0);
            QVERIFY(!o2->linked());
            QCOMPARE(stored("token"), QString());
            QCOMPARE(stored("refreshtoken"), QString());
        }
        // Matches the wording of the warning, so a change to that log text has to be made here as
        // well.
        QVERIFY(log.anyLineContains("The stored access token holds control characters"));
        QVERIFY2(!log.anyLineContains("abc"), qPrintable(log.lines().join('\n')));
    }

    void otherRequestsAreNotTouched() {
        // Decides by the token and not by a counter: "access-1" is refused and any other token
        // accepted, so the repeat after the refresh succeeds by itself.
        api->route("GET", "/refused", [](const HttpRequest& request) {
            return HttpReply::json(
                request.query.queryItemValue("access_token") == "access-1" ? 401 : 200, "{}");
        });
        // The delay keeps this request open while the other one is refused, refreshed and
        // repeated.
        api->route("GET", "/slow",
                   [](const HttpRequest&) { return HttpReply::json(200, "slow").withDelay(600); });
        O2Requestor refused(manager.get(), o2.get());
        O2Requestor slow(manager.get(), o2.get());
        QList<Outcome> refusedOutcomes, slowOutcomes;
        record(refused, &refusedOutcomes);
        record(slow, &slowOutcomes);
        slow.get(QNetworkRequest(QUrl(api->origin() + "/slow")), 5000);
        // Waits until the server has received the slow request, so that it is truly in flight with
        // the old token when the refusal and the refresh happen.
        QVERIFY(KaltorTest::waitUntil([&] { return api->requestCount() == 1; }));
        refused.get(QNetworkRequest(QUrl(api->origin() + "/refused")), 5000);
        QVERIFY(KaltorTest::waitUntil([&] { return refusedOutcomes.size() == 1; }));
        o2->refresh();  // an unrelated refresh as well
        QVERIFY(KaltorTest::waitUntil([&] { return slowOutcomes.size() == 1; }));

        QCOMPARE(refusedOutcomes.first().error, QNetworkReply::NoError);
        QCOMPARE(slowOutcomes.first().error, QNetworkReply::NoError);
        QCOMPARE(slowOutcomes.first().body, QByteArray("slow"));
        // One request to "/slow" means that neither refresh sent it again. The two to "/refused"
        // are the 401 and its repeat.
        QCOMPARE(api->requestsTo("GET", "/slow").size(), 1);
        QCOMPARE(api->requestsTo("GET", "/refused").size(), 2);
    }

    // Every verb honours its own time-out, and the stalled reply is aborted without Qt
    // complaining that the aborted reply was read.
    void timesOut_data() { sendsEachVerbWithItsBody_data(); }

    void timesOut() {
        QFETCH(QByteArray, verb);
        // A Qt message handler is a plain function pointer, so the lambda can't capture and
        // reaches its data only through statics. They outlive a row and are therefore cleared
        // before each one.
        static QStringList qtWarnings;  // about reading a device
        static QtMessageHandler previousHandler = nullptr;
        qtWarnings.clear();
        previousHandler = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext& context, const QString& message) {
                if (message.startsWith("QIODevice")) qtWarnings.append(message);
                // Passes every message on, so QtTest still sees and prints what it would have seen
                // without this handler.
                previousHandler(type, context, message);
            });
        // Restores the handler even when a check fails and returns early. Declared before the
        // requestor, the guard runs after the requestor's destruction, so warnings from tearing it
        // down still go through the test's handler.
        const auto restoreHandler = qScopeGuard([] { qInstallMessageHandler(previousHandler); });
        api->setFallback([](const HttpRequest&) { return HttpReply::stalled(); });
        O2Requestor requestor(manager.get(), o2.get());
        QList<Outcome> outcomes;
        record(requestor, &outcomes);
        const QNetworkRequest request = resourceRequest();
        // The calls are written out because starts() has a fixed time-out of 5000 ms, while this
        // test needs a short one.
        if (verb == "GET") requestor.get(request, 300);
        if (verb == "POST") requestor.post(request, "post-body", 300);
        if (verb == "PUT") requestor.put(request, "put-body", 300);
        if (verb == "PATCH") requestor.customRequest(request, "PATCH", "patch-body", 300);
        if (verb == "DELETE") requestor.customRequest(request, "DELETE", QByteArray(), 300);
        QVERIFY(KaltorTest::waitUntil([&] { return outcomes.size() == 1; }, 3000));
        // Aborting a QNetworkReply normally reports OperationCanceledError, the result that
        // abortStopsTheTransfer() expects. A time-out has to be told apart from that.
        QCOMPARE(outcomes.first().error, QNetworkReply::TimeoutError);
        KaltorTest::spinEventLoop();
        QCOMPARE(outcomes.size(), 1);
        QVERIFY2(qtWarnings.isEmpty(), qPrintable(qtWarnings.join('\n')));
    }

    // A 308 without Location (an unfinished resumable upload) is an answer, not an error, to
    // a request that expects it.
    void resumeIncompleteIsNoError() {
        api->setFallback([](const HttpRequest&) {
            return HttpReply::empty(308).withHeader("Range", "bytes=0-99");
        });
        O2Requestor requestor(manager.get(), o2.get());
        QList<Outcome> outcomes;
        record(requestor, &outcomes);
        QNetworkRequest chunk = resourceRequest();
        // Changes the request itself, so it has to come before put(). Without it nothing would
        // tell this request apart from others, for which a 308 lacking a Location isn't expected.
        Kaltor::Social::expectResumeIncomplete(chunk);
        // The range in the answer counts from 0 and includes its end: bytes 0-99 are all 100 bytes
        // sent here.
        requestor.put(chunk, QByteArray(100, 'x'), 5000);
        QVERIFY(KaltorTest::waitUntil([&] { return outcomes.size() == 1; }));
        QCOMPARE(outcomes.first().error, QNetworkReply::NoError);
        QVERIFY(outcomes.first().headers.contains({"Range", "bytes=0-99"}));
    }

    // An upload slower than its time-out in total, but making steady progress, completes.
    void uploadProgressRestartsTimeout() {
        // The client's socket buffers hold up to 4 MiB; they drain in well under a time-out,
        // while the whole body takes several time-outs.
        const qint64 size = 24 * 1024 * 1024;
        const int timeoutMs = 1500;
        KaltorTest::SlowReadingServer slow(128 * 1024, 15);
        QVERIFY(slow.listen());
        O2Requestor requestor(manager.get(), o2.get());
        QList<Outcome> outcomes;
        record(requestor, &outcomes);
        int progressReports = 0;
        QElapsedTimer clock;
        // The lambda takes the signal's arguments but only counts the calls; that progress came
        // more than once is what matters for restarting the time-out.
        connect(&requestor, &O2Requestor::uploadProgress,
                [&](int, qint64, qint64) { ++progressReports; });
        clock.start();
        requestor.put(QNetworkRequest(QUrl(slow.origin() + "/upload")), QByteArray(size, 'u'),
                      timeoutMs);
        // This limit belongs to the test's waiting and is far above the request's own time-out, so
        // a slow but moving upload isn't cut off by the test.
        QVERIFY(KaltorTest::waitUntil([&] { return outcomes.size() == 1; }, 20000));
        QCOMPARE(outcomes.first().error, QNetworkReply::NoError);
        QCOMPARE(outcomes.first().body, QByteArray("ok"));
        QCOMPARE(slow.bodyBytesReceived(), size);
        QVERIFY(progressReports > 1);
        // The upload lasted longer than one time-out: only the restarts kept it alive.
        QVERIFY2(clock.elapsed() > timeoutMs,
                 qPrintable(QString("upload took %1 ms").arg(clock.elapsed())));
    }

    // A body that goes to a sink as it arrives is not held, and keeps its request alive while
    // it comes; one read whole when it ends has the time-out for all of it.
    void streamedBodies_data() {
        QTest::addColumn<QString>("sink");  // "none", "takes" or "refuses"
        QTest::addColumn<QNetworkReply::NetworkError>("error");
        QTest::newRow("streamed, slower in all than the time-out")
            << "takes" << QNetworkReply::NoError;
        QTest::newRow("read whole, as slow") << "none" << QNetworkReply::TimeoutError;
        QTest::newRow("refused by its sink") << "refuses" << QNetworkReply::OperationCanceledError;
    }

    void streamedBodies() {
        QFETCH(QString, sink);
        QFETCH(QNetworkReply::NetworkError, error);
        // At least 320 KiB in pieces of 8 KiB makes 40 pieces or more, so at 10 ms each the body
        // needs some 400 ms against a time-out of 250 ms. When changing these numbers, keep the
        // total above the time-out and the gap between pieces well below it; otherwise the rows no
        // longer differ.
        const int timeoutMs = 250;
        QByteArray body;
        // Counts upwards as "0,1,2,", so a lost, doubled or swapped piece changes the text. A body
        // of one repeated character would hide a swap.
        for (int i = 0; body.size() < 320 * 1024; ++i) body += QByteArray::number(i) + ',';
        // A piece every 10 ms: the whole body takes several time-outs.
        api->setFallback(
            [&](const HttpRequest&) { return HttpReply::text(200, body).inPieces(8192, 10); });
        O2Requestor requestor(manager.get(), o2.get());
        QList<Outcome> outcomes;
        record(requestor, &outcomes);
        QByteArray streamed;
        int pieces = 0;
        // The chooser is asked with a reply whose status is already known, so it can decide by it:
        // only a 200 is streamed here. Returning null means that there is no sink and the body is
        // collected as usual.
        requestor.setSinkChooser([&](const QNetworkReply& reply) -> O2Requestor::BodySink {
            if (sink == "none" ||
                reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
                return nullptr;
            // Captures the test's own variables by reference, which is fine since they live longer
            // than the request. The returned value decides on the rest: true asks for more, false
            // ends the request with OperationCanceledError.
            return [&](const QByteArray& piece) {
                ++pieces;
                streamed += piece;
                return sink == "takes";
            };
        });
        requestor.get(resourceRequest(), timeoutMs);
        QVERIFY(KaltorTest::waitUntil([&] { return outcomes.size() == 1; }, 20000));
        QCOMPARE(outcomes.first().error, error);
        // Holds in all three rows: streamed bytes aren't delivered a second time, and a body that
        // was cut off by the time-out isn't handed over in part.
        QVERIFY(outcomes.first().body.isEmpty());
        if (sink == "takes") {
            QCOMPARE(streamed, body);
            QVERIFY(pieces > 1);
        }
        // After the sink has refused once it must not be called again, although the server still
        // has many pieces to send.
        if (sink == "refuses") QCOMPARE(pieces, 1);
        KaltorTest::spinEventLoop();
        QCOMPARE(outcomes.size(), 1);
    }

    // Aborting stops the transfer: the server never gets the whole body.
    void abortStopsTheTransfer() {
        const qint64 size = 12 * 1024 * 1024;
        KaltorTest::SlowReadingServer slow(256 * 1024, 50);
        QVERIFY(slow.listen());
        O2Requestor requestor(manager.get(), o2.get());
        QList<Outcome> outcomes;
        record(requestor, &outcomes);
        requestor.put(QNetworkRequest(QUrl(slow.origin() + "/upload")), QByteArray(size, 'u'),
                      10000);
        // Waits for the first body bytes at the server, so that abort() hits a running transfer
        // and not one that is still connecting.
        QVERIFY(KaltorTest::waitUntil([&] { return slow.bodyBytesReceived() > 0; }));
        requestor.abort();
        // Checked without running the event loop: abort() delivers the result before it returns,
        // unlike the calls that start a request. Code that calls abort() must be ready for its
        // finished handler to run inside it.
        QCOMPARE(outcomes.size(), 1);
        QCOMPARE(outcomes.first().error, QNetworkReply::OperationCanceledError);
        // The outcome alone would only show that the requestor gave up. The server seeing the
        // connection go away shows that the transfer itself ended.
        QVERIFY(KaltorTest::waitUntil([&] { return slow.abandonedByClient(); }));
        QVERIFY(slow.bodyBytesReceived() < size);
        QVERIFY(!slow.answered());
        KaltorTest::spinEventLoop();
        QCOMPARE(outcomes.size(), 1);
    }

    void logsNoTokens() {
        KaltorTest::LogCapture log;
        // Refusing every request leads through the longest path: send, refresh, repeat and final
        // failure. By its end both access tokens, the refresh token and the client secret have
        // been in use, so each had a chance to show up in the log.
        api->setFallback([](const HttpRequest&) { return HttpReply::json(401, "{}"); });
        O2Requestor requestor(manager.get(), o2.get());
        QList<Outcome> outcomes;
        record(requestor, &outcomes);
        requestor.get(resourceRequest(), 5000);
        QVERIFY(KaltorTest::waitUntil([&] { return outcomes.size() == 1; }));
        for (const char* secret : {"access-1", "access-2", "refresh-1", "secret-9"}) {
            QVERIFY2(!log.anyLineContains(secret), qPrintable(log.lines().join('\n')));
        }
    }
};

// The tests need an event loop for the network but no windows, so the main function without a GUI
// is enough. The include below it brings in the moc output, which a Q_OBJECT class declared in a
// .cpp file needs in that same file.
QTEST_GUILESS_MAIN(O2RequestorTest)
#include "tst_o2requestor.moc"
