#include <algorithm>
#include <memory>

#include <QTemporaryDir>
#include <QtTest>

#include "Kaltor/Social/Protocol/EncryptedProxyStore.h"
#include "Kaltor/Social/Protocol/FacebookProtocol.h"
#include "Kaltor/Social/Protocol/GoogleDriveProtocol.h"
#include "Kaltor/Social/Protocol/KaltorCloudProtocol.h"
#include "Kaltor/Social/Protocol/ReplyLimit.h"
#include "Kaltor/Social/Protocol/Settings.h"
#include "Kaltor/Social/Protocol/SkypeProtocol.h"
#include "Kaltor/Social/Protocol/TusChannel.h"
#include "Kaltor/Social/Protocol/UnsplashProtocol.h"
#include "Kaltor/Social/Protocol/VimeoProtocol.h"
#include "Kaltor/Social/Protocol/YoutubeProtocol.h"
#include "support/DriveSession.h"
#include "support/GoogleAccountsStandIn.h"
#include "support/Gzip.h"
#include "support/KaltorCloudStandIn.h"
#include "support/LogCapture.h"
#include "support/MemoryStore.h"
#include "support/OAuthStandIn.h"
#include "support/PeakMemory.h"
#include "support/Pictures.h"
#include "support/ScriptedBrowser.h"
#include "support/ScriptedHttpServer.h"
#include "support/SkypeStandIn.h"
#include "support/Wait.h"
#include "support/YoutubeStandIn.h"

using namespace Kaltor::Social;
using KaltorTest::CallbackRecorder;
using KaltorTest::HttpReply;
using KaltorTest::HttpRequest;
using KaltorTest::MemoryStore;
using KaltorTest::ScriptedHttpServer;

namespace {
// Well past the limit, so that a client that stops reading at the limit never gets it all,
// whatever the system buffers between the two ends of the connection.
constexpr qint64 PADDING = 64 * 1024 * 1024;
// Larger than the limit, for the downloads that must not be held to it.
constexpr qint64 LARGE_DOWNLOAD = 17 * 1024 * 1024 + 12345;
// How far a reply that ends between two progress reports goes past the limit, and how far
// before the limit the report before its end falls.
constexpr qint64 PAST_THE_LIMIT = 64 * 1024;
constexpr qint64 LAST_REPORT_BEFORE_LIMIT = 1024;
// What a small compressed reply inflates to: far beyond the limit, in a body of 256 KiB.
constexpr qint64 INFLATED_BLANKS = 256 * 1024 * 1024;
// The most a compressed reply may raise the process's peak memory: the compressed body and
// what the client makes of it, well below what the inflated body would take.
constexpr qint64 MAX_GROWTH_FOR_A_COMPRESSED_REPLY = 64 * 1024 * 1024;
constexpr int NO_ANSWER = -1;
constexpr int ANSWER_WAIT_MS = 60000;

// The kinds of reply that are read whole, one or more per service.
enum class Kind {
    YoutubeApi,
    VimeoApi,
    FacebookApi,
    DriveApi,
    TokenExchange,
    TokenRefresh,
    RefusalWithLargeBody,  // a 401 whose body goes on: no refresh, no second request
    TusPatch,
    UserPicture,
    UnsplashApi,
    UnsplashThumbnail,
    SkypeSignInPage,
    KaltorCloudToken,
    KaltorCloudApi,
    FacebookTokenExchange,  // exchanged with a GET of its own
};

// What the server makes of the reply.
enum class Shape {
    Chunked,    // beyond the limit, and no Content-Length: only the bytes that arrive show it
    Announced,  // a Content-Length beyond the limit
    Endless,    // chunked, and it never ends
    // Chunked, and just beyond the limit when it ends, before Qt's next progress report
    EndsBetweenReports,
    Compressed,  // a small gzip body ("Content-Encoding: gzip") that inflates far beyond it
    Redirected,  // a 307 to another origin, its body as it was
};

HttpReply unauthorised() {
    return HttpReply::json(401, R"({"error": {"code": 401, "message": "Invalid Credentials"}})")
        .withHeader("WWW-Authenticate", "Bearer");
}

template <typename... Args>
int resultOf(const CallbackRecorder<Args...>& answer) {
    if (!answer.waitForCount(1, ANSWER_WAIT_MS)) return NO_ANSWER;
    return std::get<1>(answer.last());
}

// A service of an OAuth provider, signed in on a host store over the backing.
template <typename Service>
std::unique_ptr<Service> signedIn(const QString& clientId, MemoryStore::Backing* backing) {
    OAuth2::AuthInfo info;
    info.clientId = clientId;
    info.clientSecret = QStringLiteral("secret");
    info.redirectUrl = QStringLiteral("http://127.0.0.1:0/");
    auto service = std::make_unique<Service>(info);
    service->setStore(new MemoryStore(backing));
    service->store()->setValue("linked." + clientId, QStringLiteral("1"));
    service->store()->setValue("token." + clientId, QStringLiteral("token-of-") + clientId);
    return service;
}

QByteArray contentOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// A download's content as a server sends it compressed.
HttpReply gzipReply(const QByteArray& content) {
    return HttpReply::text(200, KaltorTest::gzipped(content), "application/octet-stream")
        .withHeader("Content-Encoding", "gzip");
}
}  // namespace

Q_DECLARE_METATYPE(Kind)
Q_DECLARE_METATYPE(Shape)

class ReplyLimitTest : public QObject {
    Q_OBJECT

    // What a row's request came to.
    struct Outcome {
        int result = NO_ANSWER;
        ScriptedHttpServer* server = nullptr;  // the one that sent the row's reply
        QString path;                          // of that reply's request
    };

    // Whether the request reached its server (and so got the reply of the row).
    static bool wasRequested(const Outcome& outcome) {
        const QList<HttpRequest> requests = outcome.server->requests();
        return std::any_of(
            requests.cbegin(), requests.cend(),
            [&outcome](const HttpRequest& request) { return request.path == outcome.path; });
    }

    std::unique_ptr<ScriptedHttpServer> api;
    std::unique_ptr<KaltorTest::GoogleAccountsStandIn> accounts;
    std::unique_ptr<KaltorTest::OAuthStandIn> facebookAccounts;
    // Another origin, where redirects point: nothing may ever reach it.
    std::unique_ptr<ScriptedHttpServer> elsewhere;
    MemoryStore::Backing backing;

    // Answers every request of the method and path with the reply.
    void answerAlways(const QByteArray& method, const QString& path, const HttpReply& reply) {
        api->route(method, path, [reply](const HttpRequest&) { return reply; });
    }

    HttpReply shaped(HttpReply reply, Shape shape) const {
        switch (shape) {
            case Shape::Chunked:
            case Shape::Announced:
            case Shape::Endless:
                reply.padding = shape == Shape::Endless ? -1 : PADDING;
                reply.chunked = shape != Shape::Announced;
                break;
            case Shape::EndsBetweenReports:
                reply.chunked = true;
                reply.padding = MAX_REPLY_BYTES - reply.body.size() + PAST_THE_LIMIT;
                reply.reportGapAt =
                    MAX_REPLY_BYTES - reply.body.size() - LAST_REPORT_BEFORE_LIMIT - 1;
                break;
            case Shape::Compressed:
                reply.body = KaltorTest::gzipped(reply.body, INFLATED_BLANKS);
                reply.withHeader("Content-Encoding", "gzip");
                break;
            case Shape::Redirected:
                reply.status = 307;
                reply.withHeader("Location", (elsewhere->origin() + "/moved").toLatin1());
                break;
        }
        return reply;
    }

    std::unique_ptr<YoutubeProtocol> youtube() {
        OAuth2::AuthInfo info;
        info.clientId = KaltorTest::YoutubeStandIn::CLIENT_ID;
        info.clientSecret = QStringLiteral("youtube-secret");
        info.redirectUrl = QStringLiteral("http://127.0.0.1:0/");
        auto service = std::make_unique<YoutubeProtocol>(info);
        service->setStore(new MemoryStore(&backing));
        return service;
    }

    std::unique_ptr<YoutubeProtocol> signedInYoutube() {
        auto service = youtube();
        KaltorTest::YoutubeStandIn::signIn(*service);
        return service;
    }

    Outcome youtubeApi(Shape shape) {
        answerAlways("GET", "/oauth2/v1/userinfo",
                     shaped(HttpReply::json(200, R"({"name": "Ada"})"), shape));
        auto service = signedInYoutube();
        CallbackRecorder<Ticket, RequestResult, QString> answer;
        service->userName(answer.callback());
        return {resultOf(answer), api.get(), "/oauth2/v1/userinfo"};
    }

    Outcome vimeoApi(Shape shape) {
        Settings::setEndpoint(Settings::Endpoint::VimeoApi, api->origin());
        answerAlways("GET", "/me", shaped(HttpReply::json(200, R"({"name": "Ada"})"), shape));
        auto service = signedIn<VimeoProtocol>(QStringLiteral("vimeo-client"), &backing);
        CallbackRecorder<Ticket, RequestResult, QString> answer;
        service->userName(answer.callback());
        return {resultOf(answer), api.get(), "/me"};
    }

    Outcome facebookApi(Shape shape) {
        Settings::setEndpoint(Settings::Endpoint::FacebookGraph, api->origin());
        answerAlways("GET", "/v2.9/me",
                     shaped(HttpReply::json(200, R"({"name": "Ada", "id": "1"})"), shape));
        auto service = signedIn<FacebookProtocol>(QStringLiteral("facebook-client"), &backing);
        // Long enough for the whole reply to arrive without the limit.
        service->setTimeouts(ANSWER_WAIT_MS, ANSWER_WAIT_MS);
        CallbackRecorder<Ticket, RequestResult, QString> answer;
        service->userName(answer.callback());
        return {resultOf(answer), api.get(), "/v2.9/me"};
    }

    Outcome driveApi(Shape shape) {
        answerAlways("GET", "/drive/v3/about",
                     shaped(HttpReply::json(200, R"({"user": {"displayName": "Ada"}})"), shape));
        auto service = signedIn<GoogleDriveProtocol>(QStringLiteral("drive-client"), &backing);
        CallbackRecorder<Ticket, RequestResult, QString> answer;
        service->userName(answer.callback());
        return {resultOf(answer), api.get(), "/drive/v3/about"};
    }

    Outcome tokenExchange(Shape shape) {
        accounts->tokenReplyOverride = shaped(
            HttpReply::json(
                200, R"({"access_token": "a-1", "refresh_token": "r-1", "expires_in": 3600})"),
            shape);
        KaltorTest::ScriptedBrowser browser;
        auto service = youtube();
        CallbackRecorder<Ticket, RequestResult> answer;
        service->auth({}, answer.callback());
        return {resultOf(answer), &accounts->server(), accounts->tokenPath()};
    }

    // A refused access token is refreshed; the refreshed one is accepted.
    void answerWithRefreshedToken(const HttpReply& refusal) {
        accounts->refreshToken = QString::fromLatin1(KaltorTest::YoutubeStandIn::REFRESH_TOKEN);
        accounts->refreshedAccessToken = QStringLiteral("ya29.refreshed");
        api->route("GET", "/oauth2/v1/userinfo", [refusal](const HttpRequest& request) {
            if (request.header("Authorization") == "Bearer ya29.refreshed")
                return HttpReply::json(200, R"({"name": "Ada"})");
            return refusal;
        });
    }

    Outcome tokenRefresh(Shape shape) {
        answerWithRefreshedToken(unauthorised());
        accounts->refreshReplyOverride = shaped(
            HttpReply::json(200, R"({"access_token": "ya29.refreshed", "expires_in": 3600})"),
            shape);
        auto service = signedInYoutube();
        CallbackRecorder<Ticket, RequestResult, QString> answer;
        service->userName(answer.callback());
        return {resultOf(answer), &accounts->server(), accounts->tokenPath()};
    }

    Outcome refusalWithLargeBody(Shape shape) {
        answerWithRefreshedToken(shaped(unauthorised(), shape));
        auto service = signedInYoutube();
        CallbackRecorder<Ticket, RequestResult, QString> answer;
        service->userName(answer.callback());
        return {resultOf(answer), api.get(), "/oauth2/v1/userinfo"};
    }

    Outcome tusPatch(Shape shape) {
        answerAlways("PATCH", "/files/upload-1",
                     shaped(HttpReply::empty(200).withHeader("Upload-Offset", "4"), shape));
        TusChannel tus;
        QList<RequestResult> results;
        connect(&tus, &TusChannel::finished, this,
                [&results](Ticket, RequestResult result) { results.append(result); });
        QNetworkRequest request(QUrl(api->origin() + "/files/upload-1"));
        request.setRawHeader("Tus-Resumable", "1.0.0");
        request.setRawHeader("Upload-Offset", "0");
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/offset+octet-stream");
        tus.patch(7, request, "data", ANSWER_WAIT_MS);
        KaltorTest::waitUntil([&] { return !results.isEmpty(); }, ANSWER_WAIT_MS);
        return {results.isEmpty() ? NO_ANSWER : results.first(), api.get(), "/files/upload-1"};
    }

    Outcome userPicture(Shape shape) {
        const QByteArray info =
            "{\"name\": \"Ada\", \"picture\": \"" + api->origin().toLatin1() + "/photo/me.png\"}";
        api->route("GET", "/oauth2/v1/userinfo",
                   [info](const HttpRequest&) { return HttpReply::json(200, info); });
        answerAlways("GET", "/photo/me.png",
                     shaped(HttpReply::text(200, KaltorTest::pngBytes(), "image/png"), shape));
        auto service = signedInYoutube();
        CallbackRecorder<Ticket, RequestResult, QPixmap> answer;
        service->userPic(Ability::Done<QPixmap>(answer.callback()));
        return {resultOf(answer), api.get(), "/photo/me.png"};
    }

    std::unique_ptr<UnsplashProtocol> unsplash() {
        Settings::setEndpoint(Settings::Endpoint::UnsplashApi, api->origin());
        OAuth2::AuthInfo info;
        info.clientId = QStringLiteral("access-key");
        info.applicationName = QStringLiteral("Studio");
        return std::make_unique<UnsplashProtocol>(info);
    }

    Outcome unsplashQuery(const HttpReply& reply, const QString& path) {
        api->route("GET", "/search/photos", [reply](const HttpRequest&) { return reply; });
        auto service = unsplash();
        CallbackRecorder<Ticket, RequestResult, Ability::PhotoQuery::PhotoQueryInfo,
                         QList<Ability::PhotoQuery::PhotoInfo>&&>
            answer;
        service->searchPhotos({QStringLiteral("cats"), 0, 10}, answer.callback(),
                              Ability::Progress());
        return {resultOf(answer), api.get(), path};
    }

    Outcome unsplashApi(Shape shape) {
        return unsplashQuery(
            shaped(HttpReply::json(200, R"({"total": 0, "total_pages": 0, "results": []})"), shape),
            "/search/photos");
    }

    Outcome unsplashThumbnail(Shape shape) {
        const QByteArray photo = "{\"id\": \"p1\", \"urls\": {\"thumb\": \"" +
                                 api->origin().toLatin1() + "/thumbs/p1.png\"}}";
        answerAlways("GET", "/thumbs/p1.png",
                     shaped(HttpReply::text(200, KaltorTest::pngBytes(), "image/png"), shape));
        return unsplashQuery(
            HttpReply::json(200, R"({"total": 1, "total_pages": 1, "results": [)" + photo + "]}"),
            "/thumbs/p1.png");
    }

    Outcome skypeSignInPage(Shape shape, KaltorTest::SkypeStandIn& skype) {
        skype.overrideNext(KaltorTest::SkypeStandIn::Stage::TokenPage,
                           shaped(HttpReply::text(200,
                                                  R"(<html><body><form><input type="hidden" )"
                                                  R"(name="skypetoken" value="skype-token-1"/>)"
                                                  R"(</form></body></html>)",
                                                  "text/html"),
                                  shape));
        SkypeProtocol service;
        CallbackRecorder<Ticket, RequestResult> answer;
        service.auth({{SkypeProtocol::SKYPE_LOGIN, QStringLiteral("anna@example.org")},
                      {SkypeProtocol::SKYPE_PASSWORD, QStringLiteral("pass")}},
                     answer.callback());
        return {resultOf(answer), &skype.signInServer(), "/login/microsoft"};
    }

    std::unique_ptr<KaltorCloudProtocol> kaltorCloud() {
        Settings::setEndpoint(Settings::Endpoint::KaltorCloud, api->origin());
        OAuth2::AuthInfo info;
        info.clientId = QStringLiteral("cloud-client");
        info.clientSecret = QStringLiteral("cloud-secret");
        return std::make_unique<KaltorCloudProtocol>(info, nullptr);
    }

    Outcome kaltorCloudToken(Shape shape) {
        answerAlways("GET", "/api/v1/token",
                     shaped(HttpReply::json(200, R"({"access_token": "cloud-token"})"), shape));
        auto service = kaltorCloud();
        CallbackRecorder<Ticket, RequestResult> answer;
        service->auth({{QStringLiteral("HUID"), QStringLiteral("h-1")}}, answer.callback());
        return {resultOf(answer), api.get(), "/api/v1/token"};
    }

    Outcome kaltorCloudApi(Shape shape) {
        answerAlways(
            "GET", "/api/v1/file/info/f1",
            shaped(HttpReply::json(200, R"({"fileId": "f1", "fileName": "a.txt"})"), shape));
        auto service = kaltorCloud();
        CallbackRecorder<Ticket, RequestResult> signIn;
        service->auth({{KaltorCloudProtocol::SSO_TOKEN, QStringLiteral("sso")}}, signIn.callback());
        if (resultOf(signIn) != Success) return {};
        CallbackRecorder<Ticket, RequestResult, Ability::File<KaltorCloudSharingResult>::FileInfo>
            answer;
        service->retriveFileInfo({{{KaltorCloudProtocol::ID, QStringLiteral("f1")}}, {}},
                                 answer.callback());
        return {resultOf(answer), api.get(), "/api/v1/file/info/f1"};
    }

    Outcome facebookTokenExchange(Shape shape) {
        facebookAccounts->tokenReplyOverride =
            shaped(HttpReply::json(200, R"({"access_token": "fb-1", "expires_in": 3600})"), shape);
        KaltorTest::ScriptedBrowser browser;
        OAuth2::AuthInfo info;
        info.clientId = QStringLiteral("facebook-client");
        info.clientSecret = QStringLiteral("secret");
        info.redirectUrl = QStringLiteral("http://127.0.0.1:0/");
        FacebookProtocol service(info);
        service.setStore(new MemoryStore(&backing));
        CallbackRecorder<Ticket, RequestResult> answer;
        service.auth({}, answer.callback());
        return {resultOf(answer), &facebookAccounts->server(), facebookAccounts->tokenPath()};
    }

    // The request of the kind, its reply in the shape; Skype's sign-in goes through the stand-in.
    Outcome outcomeOf(Kind kind, Shape shape, KaltorTest::SkypeStandIn& skype) {
        switch (kind) {
            case Kind::YoutubeApi:
                return youtubeApi(shape);
            case Kind::VimeoApi:
                return vimeoApi(shape);
            case Kind::FacebookApi:
                return facebookApi(shape);
            case Kind::DriveApi:
                return driveApi(shape);
            case Kind::TokenExchange:
                return tokenExchange(shape);
            case Kind::TokenRefresh:
                return tokenRefresh(shape);
            case Kind::RefusalWithLargeBody:
                return refusalWithLargeBody(shape);
            case Kind::TusPatch:
                return tusPatch(shape);
            case Kind::UserPicture:
                return userPicture(shape);
            case Kind::UnsplashApi:
                return unsplashApi(shape);
            case Kind::UnsplashThumbnail:
                return unsplashThumbnail(shape);
            case Kind::SkypeSignInPage:
                if (!skype.listen() || !skype.applySettings()) return {};
                skype.addAccount("anna@example.org", "pass");
                return skypeSignInPage(shape, skype);
            case Kind::KaltorCloudToken:
                return kaltorCloudToken(shape);
            case Kind::KaltorCloudApi:
                return kaltorCloudApi(shape);
            case Kind::FacebookTokenExchange:
                return facebookTokenExchange(shape);
        }
        return {};
    }

    // The kinds of reply read whole, each with the name of its rows.
    static QList<QPair<const char*, Kind>> wholeReplies() {
        return {
            {"YouTube API reply", Kind::YoutubeApi},
            {"Vimeo API reply", Kind::VimeoApi},
            {"Facebook API reply", Kind::FacebookApi},
            {"Drive API reply", Kind::DriveApi},
            {"token exchange reply", Kind::TokenExchange},
            {"token refresh reply", Kind::TokenRefresh},
            {"refusal (401) with a body that goes on", Kind::RefusalWithLargeBody},
            {"tus PATCH reply", Kind::TusPatch},
            {"user picture", Kind::UserPicture},
            {"Unsplash API reply", Kind::UnsplashApi},
            {"Unsplash thumbnail", Kind::UnsplashThumbnail},
            {"Skype sign-in page", Kind::SkypeSignInPage},
            {"KaltorCloud token reply", Kind::KaltorCloudToken},
            {"KaltorCloud API reply", Kind::KaltorCloudApi},
            {"Facebook token exchange reply", Kind::FacebookTokenExchange},
        };
    }

private slots:
    void init() {
        backing.clear();
        api = std::make_unique<ScriptedHttpServer>();
        QVERIFY(api->listen());
        accounts = std::make_unique<KaltorTest::GoogleAccountsStandIn>();
        QVERIFY(accounts->start());
        facebookAccounts = std::make_unique<KaltorTest::OAuthStandIn>(
            QStringLiteral("/v2.9/dialog/oauth"), QStringLiteral("/oauth/access_token"));
        QVERIFY(facebookAccounts->listen());
        elsewhere = std::make_unique<ScriptedHttpServer>();
        QVERIFY(elsewhere->listen(QHostAddress(QStringLiteral("127.0.0.2"))));
        QVERIFY(Settings::setEndpoint(Settings::Endpoint::GoogleApi, api->origin()));
        QVERIFY(Settings::setEndpoint(Settings::Endpoint::YoutubeSite, api->origin()));
        QVERIFY(
            Settings::setEndpoint(Settings::Endpoint::FacebookSite, facebookAccounts->origin()));
        QVERIFY(
            Settings::setEndpoint(Settings::Endpoint::FacebookGraph, facebookAccounts->origin()));
    }

    void cleanup() {
        elsewhere.reset();
        facebookAccounts.reset();
        accounts.reset();
        api.reset();
        Settings::restoreDefaults();
    }

    void repliesBeyondTheLimitFail_data() {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<Shape>("shape");
        for (const auto& kind : wholeReplies()) {
            QTest::addRow("%s, chunked", kind.first) << kind.second << Shape::Chunked;
            QTest::addRow("%s, Content-Length", kind.first) << kind.second << Shape::Announced;
            // Qt reads a 401 whole in any case.
            if (kind.second == Kind::RefusalWithLargeBody) continue;
            QTest::addRow("%s, ends between progress reports", kind.first)
                << kind.second << Shape::EndsBetweenReports;
        }
        // The stall time-outs never fire while bytes arrive: Skype's restarts with each of them.
        QTest::newRow("YouTube API reply, endless") << Kind::YoutubeApi << Shape::Endless;
        QTest::newRow("Skype sign-in page, endless") << Kind::SkypeSignInPage << Shape::Endless;
    }

    // A reply that would be read whole is cut off at the limit: the request fails with a log
    // line naming its host and path, and the client never takes in the whole body. Without the
    // limit each of these requests succeeds, its body held in memory. A reply that passes the
    // limit only as it ends, between two of Qt's progress reports, has come whole: it fails too.
    void repliesBeyondTheLimitFail() {
        QFETCH(Kind, kind);
        QFETCH(Shape, shape);
        KaltorTest::LogCapture log;
        KaltorTest::SkypeStandIn skype;
        const Outcome outcome = outcomeOf(kind, shape, skype);
        QVERIFY(outcome.server);
        QCOMPARE(outcome.result, int(Failure));
        const QString where = QStringLiteral(": 127.0.0.1") + outcome.path;
        const QString aborted = QStringLiteral("Reply exceeds 16777216 bytes, aborted") + where;
        const QString refused =
            QStringLiteral("Reply exceeds 16777216 bytes, received whole and refused") + where;
        QVERIFY(!log.anyLineContains("timed out"));
        QVERIFY(outcome.server->paddingWritten() > 0);
        if (kind == Kind::RefusalWithLargeBody) {
            // Qt reads a 401's body whole before it shows any of it: the limit can only keep
            // such a refusal from being refreshed and sent again.
            QVERIFY2(log.contains(refused), qPrintable(log.lines().join('\n')));
            QCOMPARE(accounts->tokenRequests().size(), 0);
            QCOMPARE(api->requestsTo("GET", "/oauth2/v1/userinfo").size(), 1);
        } else if (shape == Shape::EndsBetweenReports) {
            // Ended before the limit could stop it, as a rule; on a machine slow enough for a
            // progress report to come between, aborted.
            QVERIFY2(log.contains(refused) || log.contains(aborted),
                     qPrintable(log.lines().join('\n')));
        } else {
            QVERIFY2(log.contains(aborted), qPrintable(log.lines().join('\n')));
            QCOMPARE(outcome.server->completePaddedReplies(), 0);
        }
    }

    void compressedRepliesStayWithinTheLimit_data() {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<int>("result");
        for (const auto& kind : wholeReplies()) {
            if (kind.second == Kind::RefusalWithLargeBody) continue;  // Qt reads a 401 whole
            // The compressed bytes are the reply: no answer, but for a tus reply, whose body
            // nobody reads, and a thumbnail, whose bytes that are no image leave a null preview.
            const bool taken =
                kind.second == Kind::TusPatch || kind.second == Kind::UnsplashThumbnail;
            QTest::newRow(kind.first) << kind.second << int(taken ? Success : Failure);
        }
    }

    // Qt asks for gzip by itself and inflates the body before the limit sees a byte of it: a
    // small compressed reply would take hundreds of megabytes before it failed. Every reply
    // read whole asks for none; one that comes compressed all the same is taken as it came, is
    // no answer, and costs no more memory than its size.
    void compressedRepliesStayWithinTheLimit() {
        QFETCH(Kind, kind);
        QFETCH(int, result);
        KaltorTest::LogCapture log;
        KaltorTest::SkypeStandIn skype;
        QVERIFY(KaltorTest::resetPeakResident());
        const qint64 before = KaltorTest::peakResidentBytes();
        QVERIFY(before > 0);
        const Outcome outcome = outcomeOf(kind, Shape::Compressed, skype);
        const qint64 growth = KaltorTest::peakResidentBytes() - before;
        QVERIFY(outcome.server);
        QCOMPARE(outcome.result, result);
        QVERIFY2(growth < MAX_GROWTH_FOR_A_COMPRESSED_REPLY,
                 qPrintable(QStringLiteral("peak memory rose by %1 MiB").arg(growth >> 20)));
        QVERIFY2(!log.anyLineContains("Reply exceeds"), qPrintable(log.lines().join('\n')));
        QVERIFY(wasRequested(outcome));
    }

    void redirectsFailAndAreNotFollowed_data() {
        QTest::addColumn<Kind>("kind");
        for (const auto& kind : wholeReplies()) {
            if (kind.second != Kind::RefusalWithLargeBody) QTest::newRow(kind.first) << kind.second;
        }
    }

    // Qt follows no redirect here, and none is followed by hand: a token, a cookie, a password
    // or a file would go wherever the server pointed. A redirect is no answer on any path.
    void redirectsFailAndAreNotFollowed() {
        QFETCH(Kind, kind);
        KaltorTest::SkypeStandIn skype;
        const Outcome outcome = outcomeOf(kind, Shape::Redirected, skype);
        QVERIFY(outcome.server);
        QCOMPARE(outcome.result, int(Failure));
        QVERIFY(wasRequested(outcome));
        QCOMPARE(elsewhere->requestCount(), 0);
        // A failed thumbnail, fetched again as other failures are: once and three times more.
        if (kind == Kind::UnsplashThumbnail)
            QCOMPARE(api->requestsTo("GET", "/thumbs/p1.png").size(), 4);
    }

    // The limit is on memory: a reply of the limit's size is read.
    void aReplyOfTheLimitsSizeIsRead() {
        const QByteArray json = R"({"name": "Ada"})";
        api->route("GET", "/oauth2/v1/userinfo", [json](const HttpRequest&) {
            return HttpReply::json(200, json).withPadding(MAX_REPLY_BYTES - json.size());
        });
        auto service = signedInYoutube();
        CallbackRecorder<Ticket, RequestResult, QString> answer;
        service->userName(answer.callback());
        QCOMPARE(resultOf(answer), int(Success));
        QCOMPARE(std::get<2>(answer.last()), QStringLiteral("Ada"));
        QCOMPARE(api->completePaddedReplies(), 1);
    }

    void downloadsToFilesAreNotLimited_data() {
        QTest::addColumn<QString>("service");
        QTest::addColumn<bool>("whole");  // Drive: one 200 with everything; KaltorCloud: chunked
        QTest::addColumn<bool>("compressed");  // served with "Content-Encoding: gzip"
        QTest::newRow("Drive, in ranges") << "drive" << false << false;
        QTest::newRow("Drive, a server that ignores the range") << "drive" << true << false;
        QTest::newRow("Drive, whole and compressed") << "drive" << true << true;
        QTest::newRow("KaltorCloud, with a length") << "cloud" << false << false;
        QTest::newRow("KaltorCloud, chunked") << "cloud" << true << false;
        QTest::newRow("KaltorCloud, compressed") << "cloud" << false << true;
    }

    // Downloads stream to their file: a file larger than the limit arrives whole. A download
    // served compressed writes the file's own bytes.
    void downloadsToFilesAreNotLimited() {
        QFETCH(QString, service);
        QFETCH(bool, whole);
        QFETCH(bool, compressed);
        QTemporaryDir dir;
        const QString target = dir.filePath("large.bin");
        CallbackRecorder<Ticket, RequestResult> answer;
        QByteArray expected;
        if (service == "drive") {
            KaltorTest::DriveSession session;
            QVERIFY(session.start());
            KaltorTest::DriveFile file;
            file.id = QStringLiteral("large1");
            file.name = QStringLiteral("large.bin");
            file.generatedSize = LARGE_DOWNLOAD;
            session.drive.addFile(file);
            if (whole) session.drive.setMediaMode(KaltorTest::DriveStandIn::MediaMode::IgnoreRange);
            expected = KaltorTest::DriveStandIn::generatedBytes(0, LARGE_DOWNLOAD);
            if (compressed) {
                const HttpReply reply = gzipReply(expected);
                session.drive.setInterceptor([reply](const HttpRequest& request) {
                    return request.query.queryItemValue("alt") == QLatin1String("media")
                               ? std::optional<HttpReply>(reply)
                               : std::nullopt;
                });
            }
            GoogleDriveProtocol::FileFieldData data;
            data.values.insert(GoogleDriveProtocol::FIELD_ID, file.id);
            data.values.insert(GoogleDriveProtocol::FIELD_TITLE, target);
            data.values.insert(GoogleDriveProtocol::FIELD_SIZE, QString::number(LARGE_DOWNLOAD));
            session.protocol().downloadFile(data, answer.callback(), Ability::Progress());
            QCOMPARE(resultOf(answer), int(Success));
        } else {
            const QString clientId = QStringLiteral("cloud-client");
            const QString secret = QStringLiteral("cloud-secret");
            KaltorTest::KaltorCloudStandIn cloud(clientId, secret);
            QVERIFY(cloud.listen());
            QVERIFY(Settings::setEndpoint(Settings::Endpoint::KaltorCloud, cloud.origin()));
            KaltorTest::KaltorCloudStandIn::StoredFile file;
            file.id = QStringLiteral("large1");
            file.name = QStringLiteral("large.bin");
            expected = QByteArray(int(LARGE_DOWNLOAD), 'k');
            for (int i = 0; i < expected.size(); i += 4096) expected[i] = char('a' + i % 26);
            file.data = expected;
            cloud.addFile(file);
            cloud.setChunkedDownloads(whole);
            OAuth2::AuthInfo info;
            info.clientId = clientId;
            info.clientSecret = secret;
            KaltorCloudProtocol protocol(info, nullptr);
            CallbackRecorder<Ticket, RequestResult> signIn;
            protocol.auth({{QStringLiteral("HUID"), QStringLiteral("h-1")}}, signIn.callback());
            QCOMPARE(resultOf(signIn), int(Success));
            if (compressed) cloud.server().enqueue(gzipReply(expected));
            KaltorCloudProtocol::FileFieldData data{
                {{KaltorCloudProtocol::ID, file.id}, {KaltorCloudProtocol::FILE_NAME, target}}, {}};
            protocol.downloadFile(data, answer.callback(), Ability::Progress());
            QCOMPARE(resultOf(answer), int(Success));
        }
        QCOMPARE(QFileInfo(target).size(), LARGE_DOWNLOAD);
        QVERIFY(contentOf(target) == expected);
    }
};

QTEST_MAIN(ReplyLimitTest)
#include "tst_replylimit.moc"
