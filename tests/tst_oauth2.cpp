/*
 * Runs the OAuth2 channel through sign-in, requests, uploads, token refresh, cancelling and
 * destruction against servers started by the test itself. makeChannel builds an authenticator over
 * an in-memory store and wraps it in a channel. The channel's results are collected in answers,
 * which the tests compare by ticket, result and order. Operations are started directly and then
 * finished by running the event loop, so a count checked straight after a call shows what was
 * answered inside that call. The tests lean on init and cleanup for fresh servers and for taking
 * the channel down before them.
 */
#include <memory>

#include <QHttpMultiPart>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

#include "Kaltor/Social/Protocol/OAuth2.h"
#include "Kaltor/Social/Protocol/Settings.h"
#include "Kaltor/Social/Protocol/Util.h"
#include "o2/O2Google.h"
#include "o2/O2Requestor.h"
#include "support/ChannelAnswers.h"
#include "support/GoogleAccountsStandIn.h"
#include "support/LogCapture.h"
#include "support/MemoryStore.h"
#include "support/ScriptedBrowser.h"
#include "support/ScriptedHttpServer.h"
#include "support/SlowReadingServer.h"
#include "support/Wait.h"

using Kaltor::Social::OAuth2;
using Kaltor::Social::RequestResult;
using Kaltor::Social::Settings;
using Kaltor::Social::Ticket;
using KaltorTest::ChannelAnswer;
using KaltorTest::GoogleAccountsStandIn;
using KaltorTest::HttpReply;
using KaltorTest::HttpRequest;
using KaltorTest::MemoryStore;
using KaltorTest::ScriptedBrowser;
using KaltorTest::ScriptedHttpServer;
using Headers = QList<QNetworkReply::RawHeaderPair>;

namespace {
const QString CLIENT_ID = QString::fromLatin1(GoogleAccountsStandIn::CLIENT_ID);

// The page expected in the browser, compared in full, so the tabs and spacing inside the style
// block matter too. NAME occurs twice, in the title and in the closing sentence, and the tests
// replace both with the program name.
const char EXPECTED_PAGE[] =
    "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">"
    "<title>Return to NAME</title><style>#container {margin: 6em auto 0px auto;\tmax-width: "
    "400px;\tfont-family: 'arial regular', arial, sans-serif;}#container img {width: "
    "16px;height: 16px;\tfloat: left;\tmargin-right: 0.5em;}#container h1 {margin: 0px 0px "
    "0.75em 0px;\tfont-size: 28px;}#container p {\tmargin-top: 0px;font-size: "
    "20px;}</style></head><body><div id=\"container\"><h1>Success!</h1><p>Please close your "
    "browser and return to NAME.</p></div></body></html>";
}  // namespace

// Qt Test runs the private slots as test functions, with init and cleanup around each one and
// around each row of a _data function. One object serves them all, so anything left in a member
// carries over to the next test unless it is reset.
class OAuth2Test : public QObject {
    Q_OBJECT

    std::unique_ptr<GoogleAccountsStandIn> accounts;
    std::unique_ptr<ScriptedHttpServer> api;
    // Holds the stored sign-in data outside the authenticator, which gets only a pointer to it. It
    // therefore has to outlive the channel, and tests can read it to see what a logout left in the
    // store.
    MemoryStore::Backing backing;
    // Does not own the authenticator, which goes away with the channel. The guarded pointer then
    // turns null, and destructionIsQuiet relies on that.
    QPointer<O2Google> o2;
    std::unique_ptr<OAuth2> channel;
    KaltorTest::ChannelAnswers answers;

    // Replaces any earlier channel and starts from an empty store. The signed-in data is written
    // before the authenticator is created over it, so the channel starts out logged in. A port is
    // passed only to make the authenticator's listen fail.
    void makeChannel(bool signedIn, quint16 port = 0) {
        backing.clear();
        if (signedIn) accounts->writeSignedIn(&backing);
        o2 = GoogleAccountsStandIn::newAuthenticator(&backing, "scope-a", port);
        channel = std::make_unique<OAuth2>(o2.data());
        answers.listenTo(channel.get());
    }

    QNetworkRequest apiRequest(const QString& path) const {
        return QNetworkRequest(QUrl(api->origin() + path));
    }

    // Counts the requestors still parented directly to the channel. Tests poll this down to zero
    // after an answer, which shows that finished and cancelled requests do not pile up while the
    // channel lives.
    int requestorCount() const {
        return channel->findChildren<O2Requestor*>(QString(), Qt::FindDirectChildrenOnly).size();
    }

private slots:
    void init() {
        accounts = std::make_unique<GoogleAccountsStandIn>();
        QVERIFY(accounts->start());
        api = std::make_unique<ScriptedHttpServer>();
        QVERIFY(api->listen());
        // The recorder is a member shared by all tests, so answers and the hook of an earlier test
        // must not leak into this one.
        answers.clear();
        answers.onAnswer = nullptr;
    }

    void cleanup() {
        // The hook may be a lambda that captured the test's locals by reference, and those are
        // gone by now. It is dropped before the channel is destroyed, so nothing reported during
        // teardown could run it.
        answers.onAnswer = nullptr;
        channel.reset();
        api.reset();
        accounts.reset();
        // Settings are restored by a static call and not by destroying the channel, so this keeps
        // one test's changes from reaching the next.
        Settings::restoreDefaults();
    }

    void authInfoKeepsFieldOrder() {
        // The fields are filled by position and are all strings, so swapping two of them in the
        // struct would still compile. Distinct values make such a swap show up here.
        const OAuth2::AuthInfo info{
            "id", "secret", "scope", "http://127.0.0.1:8080/", "app", "http://localhost:%1/"};
        QCOMPARE(info.clientId, QString("id"));
        QCOMPARE(info.clientSecret, QString("secret"));
        QCOMPARE(info.scope, QString("scope"));
        QCOMPARE(info.redirectUrl, QString("http://127.0.0.1:8080/"));
        QCOMPARE(info.applicationName, QString("app"));
        QCOMPARE(info.localhostPolicy, QString("http://localhost:%1/"));
        // Time-outs are given in milliseconds, so 2 * SECOND_TIMEOUT is the same 2000 that other
        // tests pass as a literal.
        QCOMPARE(OAuth2::SECOND_TIMEOUT, 1000);
    }

    // The whole sign-in through the system browser (a scripted one here).
    void signInThroughBrowser() {
        makeChannel(false);
        // Has to exist before auth is called, because auth opens the sign-in page during the call;
        // the count of opened pages is checked right after it.
        ScriptedBrowser browser;
        QVERIFY(!channel->loggedIn());
        const Ticket ticket = channel->auth();
        // The answer must not arrive inside auth, as the caller does not have the ticket yet and
        // could not match it.
        QCOMPARE(answers.size(), 0);
        QCOMPARE(browser.opened().size(), 1);
        QVERIFY(KaltorTest::waitUntil([&] { return answers.size() == 1; }));
        QCOMPARE(answers.first().ticket, ticket);
        QCOMPARE(answers.first().result, Kaltor::Social::Success);
        // A sign-in has no reply to hand on, unlike a request, so body and headers stay empty.
        QVERIFY(answers.first().data.isEmpty());
        QVERIFY(answers.first().headers.isEmpty());
        QVERIFY(channel->loggedIn());
        QCOMPARE(o2->token(), QString("access-1"));
    }

    // With a stored token no browser is needed, and none is set up here. The Success still comes
    // through the event loop, after the caller has received the ticket.
    void authWhenSignedInAnswersLater() {
        makeChannel(true);
        const Ticket ticket = channel->auth();
        QCOMPARE(answers.size(), 0);
        channel->cancelOperation(ticket);  // not pending: changes nothing
        QCOMPARE(answers.size(), 0);
        QVERIFY(KaltorTest::waitUntil([&] { return answers.size() == 1; }));
        QCOMPARE(answers.first().ticket, ticket);
        QCOMPARE(answers.first().result, Kaltor::Social::Success);
    }

    void secondAuthCancelsFirst() {
        makeChannel(false);
        ScriptedBrowser browser;
        browser.requestFavicon = false;
        // Keeps the token exchange open for 200 ms. The wait of 300 ms further down is longer, so
        // a late second result for either ticket would still be counted.
        accounts->tokenDelayMs = 200;
        const Ticket first = channel->auth();
        const Ticket second = channel->auth();
        QCOMPARE(answers.size(), 1);  // inside the call
        QCOMPARE(answers.first().ticket, first);
        QCOMPARE(answers.first().result, Kaltor::Social::Cancelled);
        QVERIFY(KaltorTest::waitUntil([&] { return answers.size() == 2; }));
        QCOMPARE(answers.at(1).ticket, second);
        QCOMPARE(answers.at(1).result, Kaltor::Social::Success);
        KaltorTest::spinEventLoop(300);
        QCOMPARE(answers.size(), 2);
        // The first browser's reply carried the first state: it was not taken.
        QCOMPARE(accounts->tokenRequests().size(), 1);
    }

    // A failed listen is answered after auth has returned; a second auth in between gets its
    // own answer, and a cancel in between withdraws the first.
    void listenFailureIsAnsweredLater() {
        // Occupies a loopback port for the whole test, so the authenticator that is told to use
        // the same port cannot listen on it.
        QTcpServer occupant;
        QVERIFY(occupant.listen(QHostAddress::LocalHost, 0));
        makeChannel(false, occupant.serverPort());
        const Ticket first = channel->auth();
        QCOMPARE(answers.size(), 0);
        const Ticket second = channel->auth();
        const Ticket third = channel->auth();
        // The third sign-in is still waiting for its Failure, so cancelling it answers at once
        // with Cancelled. The other two are untouched, which is why exactly one answer exists at
        // this point.
        channel->cancelOperation(third);
        QCOMPARE(answers.size(), 1);
        QCOMPARE(answers.first().ticket, third);
        QCOMPARE(answers.first().result, Kaltor::Social::Cancelled);
        QVERIFY(KaltorTest::waitUntil([&] { return answers.size() == 3; }));
        KaltorTest::spinEventLoop();
        QCOMPARE(answers.size(), 3);
        QCOMPARE(answers.countFor(first), 1);
        QCOMPARE(answers.countFor(second), 1);
        QCOMPARE(answers.countFor(third), 1);
        // Index 0 is the Cancelled answer of the third ticket. The remaining two must be Failures,
        // and their order is left open.
        for (const ChannelAnswer& answer : answers.all().mid(1))
            QCOMPARE(answer.result, Kaltor::Social::Failure);
    }

    // A host that signs in again from inside a failed sign-in's answer gets that one answered.
    void authAgainInsideFailureAnswer() {
        makeChannel(false);
        ScriptedBrowser browser;
        browser.requestFavicon = false;
        accounts->deny = true;
        // Tickets start at 0, so -1 can stand for "not retried yet".
        Ticket retry = -1;
        // Runs while the first Failure is being delivered. The server is switched back to
        // accepting before the retry, and the check on retry limits it to one. The finished
        // sign-in must no longer be pending here: the nested auth would otherwise cancel it,
        // giving the first ticket a second answer and three in total.
        answers.onAnswer = [&](const ChannelAnswer& answer) {
            if (answer.result != Kaltor::Social::Failure || retry != -1) return;
            accounts->deny = false;
            retry = channel->auth();
        };
        const Ticket first = channel->auth();
        QVERIFY(KaltorTest::waitUntil([&] { return answers.size() == 2; }));
        KaltorTest::spinEventLoop();
        QCOMPARE(answers.size(), 2);
        QCOMPARE(answers.at(0).ticket, first);
        QCOMPARE(answers.at(0).result, Kaltor::Social::Failure);
        QCOMPARE(answers.at(1).ticket, retry);
        QCOMPARE(answers.at(1).result, Kaltor::Social::Success);
    }

    // A host that signs out from inside the sign-in's answer gets no second answer.
    void logoutInsideSuccessAnswer() {
        makeChannel(false);
        ScriptedBrowser browser;
        browser.requestFavicon = false;
        // Logging out cancels a pending sign-in, as the next test shows. The sign-in being
        // answered must already count as finished, or this call would add a Cancelled to its
        // Success.
        answers.onAnswer = [&](const ChannelAnswer&) {
            QVERIFY(channel->logout());
        };
        const Ticket ticket = channel->auth();
        QVERIFY(KaltorTest::waitUntil([&] { return answers.size() == 1; }));
        KaltorTest::spinEventLoop();
        QCOMPARE(answers.size(), 1);
        QCOMPARE(answers.first().ticket, ticket);
        QCOMPARE(answers.first().result, Kaltor::Social::Success);
        QVERIFY(!channel->loggedIn());
    }

    void logoutWithdrawsSignInAndUnlinks() {
        makeChannel(false);
        ScriptedBrowser browser;  // loads the page only once the event loop runs
        browser.requestFavicon = false;
        const Ticket ticket = channel->auth();
        // The event loop has not run since auth, so the sign-in is still pending and logout
        // answers it with Cancelled before returning.
        QVERIFY(channel->logout());
        QCOMPARE(answers.size(), 1);
        QCOMPARE(answers.first().ticket, ticket);
        QCOMPARE(answers.first().result, Kaltor::Social::Cancelled);

        makeChannel(true);
        // Drops the Cancelled answer of the first half, so the count at the end covers only the
        // logout of a signed-in user, which reports nothing through answers.
        answers.clear();
        QVERIFY(channel->loggedIn());
        QVERIFY(channel->logout());
        QVERIFY(!channel->loggedIn());
        QCOMPARE(backing.value("token." + CLIENT_ID), QString());
        QCOMPARE(answers.size(), 0);
    }

    // Without any browser the sign-in cannot go on: it is answered rather than left waiting.
    void noBrowserFailsSignIn() {
        makeChannel(false);
        // Must be in place before auth, so that a message logged during the call is captured too.
        KaltorTest::LogCapture log;
        const Ticket ticket = channel->auth();
        QCOMPARE(answers.size(), 0);
        QVERIFY(KaltorTest::waitUntil([&] { return answers.size() == 1; }));
        QCOMPARE(answers.first().ticket, ticket);
        QCOMPARE(answers.first().result, Kaltor::Social::Failure);
        QVERIFY(log.contains("The system browser could not be opened for the sign-in"));
    }

    void replyPage_data() {
        QTest::addColumn<QString>("name");
        // The text expected after "Return to " in the page title, once all replacements have run.
        QTest::addColumn<QString>("title");
        QTest::newRow("plain") << "Kaltor Studio"
                               << "Kaltor Studio";
        // The replacements run one after the other over the whole page.
        QTest::newRow("name with HEADER") << "My HEADER app"
                                          << "My Success! app";
        // The name lands in the title first, giving "Return to TEXT". The later replacement of
        // TEXT then puts the whole sentence there, and the TEXT at the end of that sentence, again
        // the name, is not replaced a second time.
        QTest::newRow("name with TEXT") << "TEXT"
                                        << "Please close your browser and return to TEXT.";
    }

    void replyPage() {
        QFETCH(QString, name);
        QFETCH(QString, title);
        const QString page = OAuth2::replyPage(name);
        QVERIFY(page.contains("<title>Return to " + title + "</title>"));
        QVERIFY(page.contains("content=\"text/html; charset=UTF-8\""));
        // Only the plain name gives a page equal to a simple substitution of NAME. In the other
        // rows part of the name is itself replaced, so just the title is compared.
        if (name == "Kaltor Studio") {
            QCOMPARE(page, QString(EXPECTED_PAGE).replace("NAME", name));
        }
    }

    // The page reaches the browser as UTF-8.
    void programNamePageIsServed() {
        makeChannel(false);
        // The ü takes two bytes in UTF-8, so a page sent in a single-byte encoding would fail the
        // comparison below. The name is set before auth, in time for the page served at the end of
        // the sign-in.
        channel->setProgramName(QStringLiteral("Kaltor Stüdio"));
        ScriptedBrowser browser;
        browser.requestFavicon = false;
        channel->auth();
        QVERIFY(KaltorTest::waitUntil([&] { return browser.pages().size() == 1; }));
        QCOMPARE(QString::fromUtf8(browser.pages().first().body),
                 QString(EXPECTED_PAGE).replace("NAME", QStringLiteral("Kaltor Stüdio")));
        // Content set directly reaches the authenticator byte for byte, without going through the
        // page template.
        channel->setReplyContent("plain bytes");
        QCOMPARE(o2->replyContent(), QByteArray("plain bytes"));
    }

    void requestResults_data() {
        QTest::addColumn<int>("status");
        // An empty value means that the reply is sent without a Location header.
        QTest::addColumn<QByteArray>("location");
        QTest::addColumn<bool>("resumable");  // a request of a resumable upload
        QTest::addColumn<int>("result");
        const int success = Kaltor::Social::Success;
        const int failure = Kaltor::Social::Failure;
        QTest::newRow("200") << 200 << QByteArray() << false << success;
        QTest::newRow("201") << 201 << QByteArray() << false << success;
        QTest::newRow("308 without Location") << 308 << QByteArray() << true << success;
        // Qt follows no redirect: one that is not a resumable upload's 308 is no answer.
        QTest::newRow("308 without Location, to another request")
            << 308 << QByteArray() << false << failure;
        QTest::newRow("302") << 302 << QByteArray("http://127.0.0.2:9/v1/thing") << false
                             << failure;
        QTest::newRow("307 of a resumable upload")
            << 307 << QByteArray("http://127.0.0.2:9/v1/thing") << true << failure;
        QTest::newRow("400") << 400 << QByteArray() << false << failure;
        QTest::newRow("403") << 403 << QByteArray() << false << failure;
        QTest::newRow("404") << 404 << QByteArray() << false << failure;
        QTest::newRow("500") << 500 << QByteArray() << false << failure;
    }

    // Every outcome comes with the body and the headers of the reply.
    void requestResults() {
        QFETCH(int, status);
        QFETCH(QByteArray, location);
        QFETCH(bool, resumable);
        QFETCH(int, result);
        makeChannel(true);
        api->setFallback([status, location](const HttpRequest&) {
            HttpReply reply =
                HttpReply::json(status, R"({"error":{"message":"m"}})").withHeader("X-Trace", "t1");
            if (!location.isEmpty()) reply.withHeader("Location", location);
            return reply;
        });
        QNetworkRequest request = apiRequest("/v1/thing");
        // Marks the request as part of a resumable upload, which makes a 308 without Location a
        // Success. The same 308 on an unmarked request is a Failure, and the mark does not help a
        // 307 that carries a Location.
        if (resumable) Kaltor::Social::expectResumeIncomplete(request);
        const Ticket ticket = channel->get(request, 2 * OAuth2::SECOND_TIMEOUT);
        QVERIFY(KaltorTest::waitUntil([&] { return answers.size() == 1; }));
        QCOMPARE(answers.first().ticket, ticket);
        QCOMPARE(int(answers.first().result), result);
        // The body is the one sent with the status under test. For the redirect rows this also
        // shows that the Location was not followed.
        QCOMPARE(answers.first().data, QByteArray(R"({"error":{"message":"m"}})"));
        QVERIFY(answers.first().headers.contains({"X-Trace", "t1"}));
        QVERIFY(KaltorTest::waitUntil([&] { return requestorCount() == 0; }));
    }

    void eachOperationUsesItsVerb_data() {
        QTest::addColumn<QByteArray>("verb");
        for (const char* verb : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
            QTest::newRow(verb) << QByteArray(verb);
        }
    }

    void eachOperationUsesItsVerb() {
        QFETCH(QByteArray, verb);
        makeChannel(true);
        api->setFallback([](const HttpRequest&) { return HttpReply::json(200, "{}"); });
        const QNetworkRequest request = apiRequest("/v1/item");
        // Stays -1 if no branch below matches the verb, and no ticket of the channel equals that,
        // so a misspelt verb cannot pass unnoticed.
        Ticket ticket = -1;
        if (verb == "GET") ticket = channel->get(request, 2000);
        if (verb == "POST") ticket = channel->post(request, "body", 2000);
        if (verb == "PUT") ticket = channel->put(request, "body", 2000);
        if (verb == "PATCH") ticket = channel->patch(request, "body", 2000);
        if (verb == "DELETE") ticket = channel->del(request, QByteArray(), 2000);
        QVERIFY(KaltorTest::waitUntil([&] { return answers.size() == 1; }));
        QCOMPARE(answers.first().ticket, ticket);
        QCOMPARE(api->requests().first().method, verb);
        // GET takes no body and DELETE is given an empty one, so the server must see an empty body
        // for both.
        QCOMPARE(api->requests().first().body,
                 verb == "GET" || verb == "DELETE" ? QByteArray() : QByteArray("body"));
    }

    // Custom verbs honour the time-out they are given, and it ends the request as a Failure.
    void timeOutIsHonoured_data() { eachOperationUsesItsVerb_data(); }

    void timeOutIsHonoured() {
        QFETCH(QByteArray, verb);
        makeChannel(true);
        // The server does not finish its reply, so the time-out has to end the request. With 300
        // ms asked for and 3000 ms to wait, a time-out that was ignored in favour of a much longer
        // one fails the test.
        api->setFallback([](const HttpRequest&) { return HttpReply::stalled(); });
        const QNetworkRequest request = apiRequest("/v1/item");
        const int timeoutMs = 300;
        if (verb == "GET") channel->get(request, timeoutMs);
        if (verb == "POST") channel->post(request, "body", timeoutMs);
        if (verb == "PUT") channel->put(request, "body", timeoutMs);
        if (verb == "PATCH") channel->patch(request, "body", timeoutMs);
        if (verb == "DELETE") channel->del(request, QByteArray(), timeoutMs);
        QVERIFY(KaltorTest::waitUntil([&] { return answers.size() == 1; }, 3000));
        QCOMPARE(answers.first().result, Kaltor::Social::Failure);
    }

    // Tickets of sign-ins and requests come from one counter.
    void ticketsAreShared() {
        makeChannel(true);
        api->setFallback([](const HttpRequest&) { return HttpReply::json(200, "{}"); });
        QCOMPARE(channel->auth(), 0);
        QCOMPARE(channel->get(apiRequest("/a"), 2000), 1);
        // Asking for the next ticket uses it up: auth took 0, get took 1, this call takes 2, and
        // the following post therefore gets 3.
        QCOMPARE(channel->nextTicket(), 2);
        QCOMPARE(channel->post(apiRequest("/b"), "x", 2000), 3);
    }

    // A 401 is refreshed and repeated as the same PUT; the host sees one Success.
    void refusedTokenIsRefreshedOnce() {
        makeChannel(true);
        api->setFallback([](const HttpRequest& request) {
            // The stored token is access-1, so the first PUT is refused with 401. The refresh
            // brings access-2, and the repeated PUT gets 200.
            return HttpReply::json(request.header("Authorization") == "Bearer access-2" ? 200 : 401,
                                   "{}");
        });
        channel->setAuthorizationHeaderTemplate("Bearer %1");
        channel->setAccessTokenInQuery(false);
        QSignalSpy refreshed(channel.get(), &OAuth2::refreshFinished);
        const Ticket ticket = channel->put(apiRequest("/upload"), "chunk", 2000);
        QVERIFY(KaltorTest::waitUntil([&] { return answers.size() == 1; }));
        QCOMPARE(answers.first().ticket, ticket);
        QCOMPARE(answers.first().result, Kaltor::Social::Success);
        QCOMPARE(refreshed.size(), 1);
        const QList<HttpRequest> sent = api->requests();
        // One refused and one repeated request. The second must carry the verb, the body and the
        // header-only token setting of the first, or the upload would be changed by the refresh.
        QCOMPARE(sent.size(), 2);
        QCOMPARE(sent.at(1).method, QByteArray("PUT"));
        QCOMPARE(sent.at(1).body, QByteArray("chunk"));
        QVERIFY(!sent.at(1).query.hasQueryItem("access_token"));
    }

    // The token settings apply to the requests started afterwards only.
    void tokenSettingsApplyToLaterRequests() {
        makeChannel(true);
        api->setFallback(
            [](const HttpRequest&) { return HttpReply::json(200, "{}").withDelay(100); });
        channel->get(apiRequest("/first"), 2000);
        channel->setAccessTokenInQuery(false);
        channel->setAuthorizationHeaderTemplate("Bearer %1");
        channel->get(apiRequest("/second"), 2000);
        QVERIFY(KaltorTest::waitUntil([&] { return answers.size() == 2; }));
        // Looked up by path, so the test does not depend on which request reaches the server
        // first.
        const HttpRequest first = api->requestsTo("GET", "/first").first();
        const HttpRequest second = api->requestsTo("GET", "/second").first();
        QCOMPARE(first.query.queryItemValue("access_token"), QString("access-1"));
        QVERIFY(!first.hasHeader("Authorization"));
        QVERIFY(!second.query.hasQueryItem("access_token"));
        QCOMPARE(second.header("Authorization"), QByteArray("Bearer access-1"));
    }

    void cancelAnswersAtOnceAndDropsLateResult() {
        makeChannel(true);
        api->setFallback(
            [](const HttpRequest&) { return HttpReply::json(200, "{}").withDelay(200); });
        const Ticket kept = channel->get(apiRequest("/kept"), 2000);
        const Ticket ticket = channel->get(apiRequest("/cancelled"), 2000);
        // Both requests have reached the server before the cancel, so a reply to the cancelled one
        // may already be on its way. The 200 ms delay leaves time to cancel before it arrives.
        QVERIFY(KaltorTest::waitUntil([&] { return api->requestCount() == 2; }));
        channel->cancelOperation(ticket);
        QCOMPARE(answers.size(), 1);
        QCOMPARE(answers.first().ticket, ticket);
        QCOMPARE(answers.first().result, Kaltor::Social::Cancelled);
        QVERIFY(answers.first().data.isEmpty());
        channel->cancelOperation(ticket);  // a second cancel changes nothing
        // A ticket that was never given out is ignored in the same way as one already answered.
        channel->cancelOperation(999);
        QCOMPARE(answers.size(), 1);
        QVERIFY(KaltorTest::waitUntil([&] { return answers.size() == 2; }));
        QCOMPARE(answers.at(1).ticket, kept);
        QCOMPARE(answers.at(1).result, Kaltor::Social::Success);
        // Waits for twice the reply delay, so a late result of the cancelled request would have
        // arrived and been counted.
        KaltorTest::spinEventLoop(400);
        QCOMPARE(answers.size(), 2);
        QVERIFY(KaltorTest::waitUntil([&] { return requestorCount() == 0; }));
    }

    // Cancelling an upload stops it, so the server never completes it.
    void cancelStopsUpload() {
        makeChannel(true);
        KaltorTest::SlowReadingServer slow(256 * 1024, 50);
        QVERIFY(slow.listen());
        // 12 MiB, far more than the server takes in before the cancel, so the upload is still
        // under way at that moment.
        const qint64 size = 12 * 1024 * 1024;
        QList<QPair<Ticket, qint64>> progress;
        connect(channel.get(), &OAuth2::uploadProgress, this,
                [&](Ticket ticket, qint64 sent, qint64) {
                    progress.append({ticket, sent});
                });
        const Ticket ticket = channel->put(QNetworkRequest(QUrl(slow.origin() + "/upload")),
                                           QByteArray(size, 'v'), 10000);
        // The first progress report shows that sending has begun. Cancelling earlier would only
        // test a request that had not sent anything.
        QVERIFY(KaltorTest::waitUntil([&] { return !progress.isEmpty(); }));
        QCOMPARE(progress.first().first, ticket);
        channel->cancelOperation(ticket);
        QCOMPARE(answers.size(), 1);
        QCOMPARE(answers.first().result, Kaltor::Social::Cancelled);
        // Progress must stop together with the upload: the count is compared again after the
        // server has seen the connection close and the event loop has run on.
        const int reportsAtCancel = progress.size();
        QVERIFY(KaltorTest::waitUntil([&] { return slow.abandonedByClient(); }));
        QVERIFY(slow.bodyBytesReceived() < size);
        QVERIFY(!slow.answered());
        KaltorTest::spinEventLoop(200);
        QCOMPARE(progress.size(), reportsAtCancel);
        QCOMPARE(answers.size(), 1);
    }

    // A multipart form reports its upload progress on the channel ticket; one without a Qt
    // parent is released after the result, one with a parent stays the caller's.
    void multipartUpload_data() {
        QTest::addColumn<bool>("withParent");
        QTest::newRow("caller's body") << true;
        QTest::newRow("body taken over") << false;
    }

    void multipartUpload() {
        QFETCH(bool, withParent);
        makeChannel(true);
        // The body is about 2 MiB and only its size is checked, so its bytes are not kept.
        api->setRecordBodies(false);
        api->setFallback([](const HttpRequest&) { return HttpReply::json(200, R"({"id":"p1"})"); });
        QObject owner;
        // The guarded pointer turns null when the form is deleted, which is how the two rows are
        // told apart. With a parent the form stays with owner, which deletes it at the end of the
        // test.
        QPointer<QHttpMultiPart> multiPart =
            new QHttpMultiPart(QHttpMultiPart::FormDataType, withParent ? &owner : nullptr);
        QHttpPart part;
        part.setHeader(QNetworkRequest::ContentDispositionHeader,
                       "form-data; name=\"source\"; filename=\"a.jpg\"");
        part.setBody(QByteArray(2 * 1024 * 1024, 'j'));
        multiPart->append(part);
        QList<QPair<Ticket, qint64>> progress;
        connect(channel.get(), &OAuth2::uploadProgress, this,
                [&](Ticket ticket, qint64 sent, qint64) {
                    progress.append({ticket, sent});
                });
        const Ticket ticket =
            channel->post(apiRequest("/me/photos"), multiPart.data(), 10 * OAuth2::SECOND_TIMEOUT);
        QVERIFY(KaltorTest::waitUntil([&] { return answers.size() == 1; }));
        QCOMPARE(answers.first().ticket, ticket);
        QCOMPARE(answers.first().result, Kaltor::Social::Success);
        QVERIFY(!progress.isEmpty());
        QCOMPARE(progress.last().first, ticket);
        QCOMPARE(api->requests().first().method, QByteArray("POST"));
        QVERIFY(api->requests().first().header("Content-Type").startsWith("multipart/form-data"));
        // The part alone is 2,097,152 bytes. The body has to be strictly larger, since the
        // boundaries and the part's headers are sent with it.
        QVERIFY(api->requests().first().bodySize > 2 * 1024 * 1024);
        if (withParent) {
            // Gives a deferred deletion the chance to run first; checking straight after the
            // answer could miss one that was still queued.
            KaltorTest::spinEventLoop();
            QVERIFY(!multiPart.isNull());
        } else {
            QVERIFY(KaltorTest::waitUntil([&] { return multiPart.isNull(); }));
        }
    }

    void refreshAuthForwardsOutcome() {
        makeChannel(true);
        QSignalSpy refreshed(channel.get(), &OAuth2::refreshFinished);
        channel->refreshAuth();
        QVERIFY(refreshed.wait(5000));
        // The signal carries the network error of the refresh as its first argument, and NoError
        // stands for success.
        QCOMPARE(refreshed.first().first().value<QNetworkReply::NetworkError>(),
                 QNetworkReply::NoError);
        QCOMPARE(o2->token(), QString("access-2"));
        // Only the access token is renewed. The refresh token has to survive, or the next refresh
        // would have nothing to send.
        QCOMPARE(o2->refreshToken(), QString("refresh-1"));
    }

    // Destroying the channel with work in flight reports nothing and takes the authenticator
    // and its store with it.
    void destructionIsQuiet() {
        makeChannel(true);
        api->setFallback(
            [](const HttpRequest&) { return HttpReply::json(200, "{}").withDelay(100); });
        // Fetched before the channel is destroyed, because the authenticator that leads to the
        // store is gone afterwards.
        QPointer<O0AbstractStore> store = o2->store();
        channel->get(apiRequest("/a"), 2000);
        channel->auth();  // answered later for a signed-in user
        channel.reset();
        QVERIFY(o2.isNull());
        QVERIFY(store.isNull());
        // Longer than the reply delay of 100 ms, so both the late reply and the queued sign-in
        // answer would have had time to appear. Neither operation gets even a Cancelled.
        KaltorTest::spinEventLoop(300);
        QCOMPARE(answers.size(), 0);
    }
};

// Supplies main and runs the slots of the class. As the Q_OBJECT class is defined in this source
// file and not in a header, the generated moc code has to be included after it.
QTEST_MAIN(OAuth2Test)
#include "tst_oauth2.moc"
