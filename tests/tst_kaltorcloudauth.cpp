#include <memory>

#include <QtTest>

#include "Kaltor/Social/Protocol/KaltorCloudProtocol.h"
#include "Kaltor/Social/Protocol/Settings.h"
#include "support/KaltorCloudSession.h"
#include "support/LogCapture.h"
#include "support/Wait.h"

using namespace Kaltor::Social;
using KaltorTest::CallbackRecorder;
using KaltorTest::HttpReply;
using KaltorTest::KaltorCloudStandIn;
using Params = QMap<QString, QString>;

// Lets HttpReply be a table column, whose values are kept as QVariant.
Q_DECLARE_METATYPE(KaltorTest::HttpReply)

class KaltorCloudAuthTest : public QObject, protected KaltorTest::KaltorCloudSession {
    Q_OBJECT

    // Asks for the quota: a request that shows which token header the service sends.
    KaltorTest::HttpRequest probeRequest() {
        // The number of requests so far is the index of the next one: after one token request
        // before is 1, and entry 1 is the quota request. If that call fails, an empty request is
        // returned.
        const int before = cloud->server().requestCount();
        CallbackRecorder<Ticket, RequestResult, const QMap<QString, Ability::Quota::QuotaValue>&>
            quota;
        const Ticket ticket = service->userQuota(quota.callback());
        if (ticket < 0 || !quota.waitForCount(1)) return {};
        return cloud->server().requests().value(before);
    }

    // Returns -2 when no answer comes, which includes a call that auth() itself refuses with -1,
    // and then leaves *result alone. A test should therefore preset result to another code than
    // the one it expects.
    Ticket signIn(const Params& params, RequestResult* result) {
        CallbackRecorder<Ticket, RequestResult> answer;
        const Ticket ticket = service->auth(params, answer.callback());
        if (!answer.waitForCount(1)) return -2;
        *result = std::get<1>(answer.last());
        return ticket;
    }

private slots:
    // QtTest calls this before each test and also before each data row, so request counts and
    // tickets start anew.
    void init() { QVERIFY(start()); }
    void cleanup() { stop(); }

    void serviceBasics() {
        QCOMPARE(service->serviceName(), QStringLiteral("KaltorCloud"));
        QVERIFY(!service->loggedIn());
        CallbackRecorder<Ticket, RequestResult, QString> name;
        // Refused with -1, and a refused call must not answer later either; the event loop turn
        // below would bring out a queued answer.
        QCOMPARE(service->userName(name.callback()), -1);
        KaltorTest::spinEventLoop();
        QCOMPARE(name.count(), 0);
        QVERIFY(service->fieldDescription().isEmpty());
    }

    void singleSignOnAnswersFromTheEventLoop() {
        cloud->setSsoToken(QStringLiteral("sso-abc"));
        CallbackRecorder<Ticket, RequestResult> answer;
        // HUID is given as well, but the SSO token takes precedence, so no token request goes out.
        const Ticket ticket = service->auth(
            {{KaltorCloudProtocol::SSO_TOKEN, QStringLiteral("sso-abc")}, {"HUID", "h"}},
            answer.callback());
        QCOMPARE(ticket, 0);
        // The token is in place as soon as auth() returns; just the answer waits for the event
        // loop.
        QVERIFY(service->loggedIn());
        QCOMPARE(answer.count(), 0);  // never inside the call
        QVERIFY(answer.waitForCount(1));
        QCOMPARE(std::get<0>(answer.last()), 0);
        QCOMPARE(std::get<1>(answer.last()), Success);
        QCOMPARE(cloud->server().requestCount(), 0);  // the SSO way asks nothing

        const KaltorTest::HttpRequest probe = probeRequest();
        QCOMPARE(probe.header("Authorization"), QByteArray("Bearer sso-abc"));
        QVERIFY(!probe.hasHeader("X-AUTH-TOKEN"));
    }

    // The answer is still queued when the service is destroyed and has to vanish with it, since
    // the caller may no longer be ready for a call.
    void singleSignOnAnswerDroppedWithTheObject() {
        CallbackRecorder<Ticket, RequestResult> answer;
        service->auth({{KaltorCloudProtocol::SSO_TOKEN, QStringLiteral("x")}}, answer.callback());
        service.reset();
        KaltorTest::spinEventLoop(100);
        QCOMPARE(answer.count(), 0);
    }

    // Each HUID would be damaged if it were put into the URL raw: "a&b=c" would start a second
    // parameter, "h#frag" would end the query, and "x%41y" would decode to "xAy". "%3%5%1" looks
    // like QString::arg placeholders, which a later arg() call would fill in.
    void signedTokenRequest_data() {
        QTest::addColumn<QString>("huid");
        QTest::newRow("plain") << QStringLiteral("user-42");
        QTest::newRow("query delimiters") << QStringLiteral("a&b=c");
        QTest::newRow("plus and blank") << QStringLiteral("p+q r");
        QTest::newRow("percent escape") << QStringLiteral("x%41y");
        QTest::newRow("fragment") << QStringLiteral("h#frag");
        QTest::newRow("placeholders") << QStringLiteral("%3%5%1");
        QTest::newRow("non-latin") << QStringLiteral("\u00fcser/\u4e2d");
    }

    void signedTokenRequest() {
        QFETCH(QString, huid);
        RequestResult result = Failure;
        const Ticket ticket =
            signIn({{"HUID", huid}, {KaltorCloudProtocol::API_VERSION, "3"}}, &result);
        QCOMPARE(ticket, 0);
        QCOMPARE(result, Success);
        QCOMPARE(cloud->acceptedTokenRequests(), 1);
        QCOMPARE(cloud->tokenRequestHuids(), QStringList{huid});
        const KaltorTest::HttpRequest request = cloud->server().requests().first();
        QCOMPARE(request.path, QStringLiteral("/api/v3/token"));
        QCOMPARE(request.query.queryItemValue("app"), CLIENT_ID);
        QVERIFY(QRegularExpression("^[0-9a-f]{32}$")
                    .match(request.query.queryItemValue("signature"))
                    .hasMatch());
        QVERIFY(service->loggedIn());

        const KaltorTest::HttpRequest probe = probeRequest();
        // The version given at sign-in also shapes later paths; without an application id the path
        // ends in a bare slash.
        QCOMPARE(probe.path, QStringLiteral("/api/v3/memory/limit/"));
        QCOMPARE(probe.header("X-AUTH-TOKEN"), cloud->accessToken().toUtf8());
    }

    void wrongSecretIsRefused() {
        // The client id is right and just the secret differs, so the refusal comes from the
        // signature made with it.
        service = std::make_unique<KaltorCloudProtocol>(
            OAuth2::AuthInfo{CLIENT_ID, QStringLiteral("wrong"), {}, {}, {}, {}}, nullptr);
        KaltorTest::LogCapture log;
        RequestResult result = Success;
        signIn({{"HUID", "h"}}, &result);
        QCOMPARE(result, Failure);
        QCOMPARE(cloud->refusedTokenRequests(), 1);
        QVERIFY(!service->loggedIn());
        QVERIFY(log.anyLineContains(QStringLiteral("Authorization denied: ")));
    }

    // A sign-in counts when the status is a success, the reply arrives whole, and access_token is
    // a non-empty string without control characters. The rows after the first break at least one
    // of these conditions.
    void tokenReply_data() {
        QTest::addColumn<HttpReply>("reply");
        QTest::addColumn<int>("expected");
        QTest::addColumn<bool>("signedIn");
        QTest::newRow("token") << HttpReply::json(200, R"({"access_token":"t-1"})") << int(Success)
                               << true;
        // It would go into the next request's header and add headers of its own.
        QTest::newRow("token with CR LF")
            << HttpReply::json(200, R"({"access_token":"abc\r\nX-Injected: yes"})") << int(Failure)
            << false;
        QTest::newRow("token with LF")
            << HttpReply::json(200, R"({"access_token":"abc\ndef"})") << int(Failure) << false;
        QTest::newRow("token with a tab")
            << HttpReply::json(200, R"({"access_token":"a\tb"})") << int(Failure) << false;
        QTest::newRow("null token")
            << HttpReply::json(200, R"({"access_token":null})") << int(Failure) << false;
        QTest::newRow("empty token")
            << HttpReply::json(200, R"({"access_token":""})") << int(Failure) << false;
        QTest::newRow("number token")
            << HttpReply::json(200, R"({"access_token":7})") << int(Failure) << false;
        // The body holds a usable token, but an error status rules it out.
        QTest::newRow("token with HTTP error")
            << HttpReply::json(500, R"({"access_token":"t-1"})") << int(Failure) << false;
        QTest::newRow("token with redirect")
            << HttpReply::json(302, R"({"access_token":"t-1"})").withHeader("Location", "/x")
            << int(Failure) << false;
        QTest::newRow("denied") << HttpReply::json(403, R"({"error":"denied"})") << int(Failure)
                                << false;
        QTest::newRow("not JSON") << HttpReply::text(200, "<html>") << int(Failure) << false;
        QTest::newRow("truncated")
            << HttpReply::dropped(200, R"({"access_token":"t-1"})") << int(Failure) << false;
    }

    void tokenReply() {
        QFETCH(HttpReply, reply);
        QFETCH(int, expected);
        QFETCH(bool, signedIn);
        cloud->setNextTokenReply(reply);
        // Preset to a code that no row expects, so a missing answer cannot pass.
        RequestResult result = Cancelled;
        signIn({{"HUID", "h"}}, &result);
        QCOMPARE(int(result), expected);
        QCOMPARE(service->loggedIn(), signedIn);
        if (signedIn) QVERIFY(!probeRequest().hasHeader("X-Injected"));
    }

    // A token reply may hold credentials under any name: the log gets its length only.
    void tokenRepliesAreLoggedByLengthOnly_data() {
        QTest::addColumn<HttpReply>("reply");
        // The service does not look for this name, so the sign-in fails, and the reply's text
        // still has to stay out of the log.
        QTest::newRow("token under another name")
            << HttpReply::json(200, R"({"accessToken":"secret-in-reply"})");
        QTest::newRow("not JSON") << HttpReply::text(200, "token=secret-in-reply");
        QTest::newRow("refused") << HttpReply::json(403, R"({"error":"secret-in-reply"})");
    }

    void tokenRepliesAreLoggedByLengthOnly() {
        QFETCH(HttpReply, reply);
        cloud->setNextTokenReply(reply);
        KaltorTest::LogCapture log;
        RequestResult result = Success;
        signIn({{"HUID", "h"}}, &result);
        QCOMPARE(result, Failure);
        // Shows that something was logged; on an empty log the next check would prove nothing.
        QVERIFY(!log.lines().isEmpty());
        QVERIFY2(!log.anyLineContains(QStringLiteral("secret-in-reply")),
                 qPrintable(log.lines().join('\n')));
    }

    // The held token is replaced when a new sign-in succeeds, not when it starts, so a failed one
    // leaves the service signed in as before.
    void failedSignInKeepsTheEarlierToken() {
        RequestResult result = Failure;
        signIn({{KaltorCloudProtocol::SSO_TOKEN, "sso-1"}}, &result);
        cloud->setNextTokenReply(HttpReply::json(200, R"({"access_token":""})"));
        signIn({{"HUID", "h"}}, &result);
        QCOMPARE(result, Failure);
        QVERIFY(service->loggedIn());
        cloud->setSsoToken("sso-1");
        QCOMPARE(probeRequest().header("Authorization"), QByteArray("Bearer sso-1"));
    }

    // A line break in the token would start another header in later requests. The refusal comes as
    // a Failure answer through the callback, unlike the -1 for a call without credentials.
    void ssoTokenWithALineBreakIsRefused() {
        RequestResult result = Success;
        signIn({{KaltorCloudProtocol::SSO_TOKEN, "sso\r\nX-Injected: yes"}}, &result);
        QCOMPARE(result, Failure);
        QVERIFY(!service->loggedIn());
    }

    // The later sign-in replaces the earlier one together with its kind, so the Bearer header has
    // to give way to X-AUTH-TOKEN.
    void eachWaySetsItsTokenHeader() {
        RequestResult result = Failure;
        signIn({{KaltorCloudProtocol::SSO_TOKEN, "sso-1"}}, &result);
        signIn({{"HUID", "h"}}, &result);
        QCOMPARE(result, Success);
        const KaltorTest::HttpRequest probe = probeRequest();
        QCOMPARE(probe.header("X-AUTH-TOKEN"), cloud->accessToken().toUtf8());
        QVERIFY(!probe.hasHeader("Authorization"));
    }

    // Without a HUID or an SSO token auth() returns -1, with no callback and no request. It still
    // keeps the version and application id, so the next sign-in, which names neither, leads to
    // /api/v2/memory/limit/app-9.
    void refusedSignInKeepsVersionAndApplication() {
        CallbackRecorder<Ticket, RequestResult> answer;
        QCOMPARE(service->auth({{KaltorCloudProtocol::API_VERSION, "2"},
                                {KaltorCloudProtocol::APP_ID_ON_CLOUD, "app-9"}},
                               answer.callback()),
                 -1);
        KaltorTest::spinEventLoop();
        QCOMPARE(answer.count(), 0);
        QCOMPARE(cloud->server().requestCount(), 0);
        RequestResult result = Failure;
        signIn({{"HUID", "h"}}, &result);
        QCOMPARE(probeRequest().path, QStringLiteral("/api/v2/memory/limit/app-9"));
    }

    // Signing out while the token request is on its way must leave the object signed out.
    void logoutDuringTheTokenRequestEndsIt() {
        HttpReply late = HttpReply::json(200, R"({"access_token":"late-token"})");
        // 300 ms lies after the logout but within the 500 ms waited below, so a late token would
        // have time to be taken over if the request were still alive.
        late.delayMs = 300;
        cloud->setNextTokenReply(late);
        CallbackRecorder<Ticket, RequestResult> answer;
        service->auth({{"HUID", "h"}}, answer.callback());
        QVERIFY(KaltorTest::waitUntil([&] { return cloud->server().requestCount() == 1; }));
        service->logout();
        QCOMPARE(answer.count(), 1);  // inside the call
        QCOMPARE(std::get<1>(answer.last()), Cancelled);
        KaltorTest::spinEventLoop(500);
        QCOMPARE(answer.count(), 1);
        QVERIFY(!service->loggedIn());
    }

    void cancelTokenRequest() {
        cloud->server().enqueue(HttpReply::stalled());
        CallbackRecorder<Ticket, RequestResult> answer;
        const Ticket ticket = service->auth({{"HUID", "h"}}, answer.callback());
        QVERIFY(KaltorTest::waitUntil([&] { return cloud->server().requestCount() == 1; }));
        // Created after the request went out, so the error found below stems from the abort.
        KaltorTest::LogCapture log;
        service->cancelOperation(ticket);
        QCOMPARE(answer.count(), 1);  // inside the call
        QCOMPARE(std::get<1>(answer.last()), Cancelled);
        service->cancelOperation(ticket);
        KaltorTest::spinEventLoop(100);
        QCOMPARE(answer.count(), 1);
        QVERIFY(!service->loggedIn());
        QVERIFY(!log.lines(google::GLOG_ERROR).isEmpty());  // the aborted request is logged
    }

    // Answered inside the call, once; the body alone decides a delete and a file list.
    void cancelledOperationsAnswerOnce_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<int>("expected");
        // A cancelled request has no reply body. Operations judged by their body therefore report
        // Failure, while the others report Cancelled.
        QTest::newRow("delete") << "delete" << int(Failure);
        QTest::newRow("history") << "history" << int(Cancelled);
        QTest::newRow("file information") << "info" << int(Cancelled);
        QTest::newRow("file list (judged by its body)") << "list" << int(Failure);
        QTest::newRow("quota") << "quota" << int(Cancelled);
        QTest::newRow("preview") << "preview" << int(Cancelled);
    }

    void cancelledOperationsAnswerOnce() {
        QFETCH(QString, operation);
        QFETCH(int, expected);
        RequestResult result = Failure;
        signIn({{"HUID", "h"}}, &result);
        cloud->addFile({QStringLiteral("keep"), QStringLiteral("k.txt")});
        int answers = 0;
        int answer = -1;
        // The operations hand over different further arguments; the parameter pack lets one
        // handler fit each of them, and the counter catches a second answer.
        auto done = [&](Ticket, RequestResult r, auto&&...) {
            ++answers;
            answer = r;
        };
        const Ability::File<KaltorCloudSharingResult>::FileFieldData keep{
            {{KaltorCloudProtocol::ID, "keep"}}, {}};
        Ticket ticket = -1;
        if (operation == "delete") ticket = service->deleteFile(keep, done);
        if (operation == "history") ticket = service->getLatestHistory(done);
        if (operation == "info") ticket = service->retriveFileInfo(keep, done);
        if (operation == "list") ticket = service->retriveFileList({}, done);
        if (operation == "quota") ticket = service->userQuota(done);
        if (operation == "preview") {
            ticket = service->retrievePreview({{KaltorCloudProtocol::ID, "keep"},
                                               {KaltorCloudProtocol::FILE_PREVIEW_WIDTH, "1"},
                                               {KaltorCloudProtocol::FILE_PREVIEW_HEIGHT, "1"}},
                                              done);
        }
        QVERIFY(ticket >= 0);
        // No event loop turn lies between start and cancel, so the answer has to come from the
        // cancel call itself.
        service->cancelOperation(ticket);
        QCOMPARE(answers, 1);  // inside the call
        QCOMPARE(answer, expected);
        KaltorTest::spinEventLoop(200);
        QCOMPARE(answers, 1);
    }

    // Running out of time is reported as Failure, which keeps it apart from a cancel by the
    // caller. The wait of 3000 ms leaves ample room for the 300 ms limit.
    void stalledRequestTimesOut() {
        service->setTransferTimeout(300);
        cloud->server().enqueue(HttpReply::stalled());
        CallbackRecorder<Ticket, RequestResult> answer;
        service->auth({{"HUID", "h"}}, answer.callback());
        QVERIFY(answer.waitForCount(1, 3000));
        QCOMPARE(std::get<1>(answer.last()), Failure);
    }

    void defaultAddressReadForEveryRequest() {
        Settings::restoreDefaults();
        service = std::make_unique<KaltorCloudProtocol>(authInfo(), nullptr);
        QVERIFY(Settings::setEndpoint(Settings::Endpoint::KaltorCloud, cloud->origin()));
        RequestResult result = Failure;
        signIn({{"HUID", "h"}}, &result);
        QCOMPARE(result, Success);
    }

    void ownTemplateIsUsed() {
        const std::string form = (cloud->origin() + QStringLiteral("/%1")).toStdString();
        Settings::restoreDefaults();  // the setting must not matter
        service = std::make_unique<KaltorCloudProtocol>(authInfo(), form, nullptr);
        RequestResult result = Failure;
        signIn({{"HUID", "h"}}, &result);
        QCOMPARE(result, Success);
    }

    // One log covers a refused sign-in, an accepted one, single sign-on and a failing file
    // request, so each kind of secret has had its chance to appear.
    void secretsNeverLogged() {
        KaltorTest::LogCapture log;
        // A refused token request logs its URL; a refused file request its own.
        cloud->setNextTokenReply(HttpReply::json(500, R"({"access_token":"leaked-token"})"));
        RequestResult result = Success;
        signIn({{"HUID", "h"}}, &result);
        // Read now, while the refused request is still the last one; the next sign-in adds
        // another.
        const QString signature =
            cloud->server().requests().last().query.queryItemValue("signature");
        signIn({{"HUID", "h"}}, &result);
        signIn({{KaltorCloudProtocol::SSO_TOKEN, "sso-secret"}}, &result);
        CallbackRecorder<Ticket, RequestResult, Ability::File<KaltorCloudSharingResult>::FileInfo>
            info;
        service->retriveFileInfo({{{KaltorCloudProtocol::ID, "missing"}}, {}}, info.callback());
        QVERIFY(info.waitForCount(1));
        QVERIFY(log.anyLineContains(QStringLiteral("token")));  // the lines are there ...
        QVERIFY(!log.anyLineContains(signature));               // ... but hold no secret
        QVERIFY(!log.anyLineContains(CLIENT_SECRET));
        QVERIFY(!log.anyLineContains(QStringLiteral("leaked-token")));
        QVERIFY(!log.anyLineContains(cloud->accessToken()));
        QVERIFY(!log.anyLineContains(QStringLiteral("sso-secret")));
    }
};

// The moc output has to follow the class, because the Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(KaltorCloudAuthTest)
#include "tst_kaltorcloudauth.moc"
