#include <memory>

#include <QBuffer>
#include <QImage>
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
#include "support/KaltorCloudStandIn.h"
#include "support/LogCapture.h"
#include "support/MemoryStore.h"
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
};

// How the reply tells its length.
enum class Length {
    Chunked,    // no Content-Length: only the bytes that arrive show the size
    Announced,  // a Content-Length beyond the limit
    Endless,    // chunked, and it never ends
};

QByteArray png() {
    QImage image(4, 3, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

HttpReply padded(HttpReply reply, Length length) {
    reply.padding = length == Length::Endless ? -1 : PADDING;
    reply.chunked = length != Length::Announced;
    return reply;
}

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
}  // namespace

Q_DECLARE_METATYPE(Kind)
Q_DECLARE_METATYPE(Length)

class ReplyLimitTest : public QObject {
    Q_OBJECT

    // What a row's request came to.
    struct Outcome {
        int result = NO_ANSWER;
        ScriptedHttpServer* server = nullptr;  // the one that sent the long reply
        QString path;                          // of that reply's request
    };

    std::unique_ptr<ScriptedHttpServer> api;
    std::unique_ptr<KaltorTest::GoogleAccountsStandIn> accounts;
    MemoryStore::Backing backing;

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

    Outcome youtubeApi(Length length) {
        api->route("GET", "/oauth2/v1/userinfo", [length](const HttpRequest&) {
            return padded(HttpReply::json(200, R"({"name": "Ada"})"), length);
        });
        auto service = signedInYoutube();
        CallbackRecorder<Ticket, RequestResult, QString> answer;
        service->userName(answer.callback());
        return {resultOf(answer), api.get(), "/oauth2/v1/userinfo"};
    }

    Outcome vimeoApi(Length length) {
        Settings::setEndpoint(Settings::Endpoint::VimeoApi, api->origin());
        api->route("GET", "/me", [length](const HttpRequest&) {
            return padded(HttpReply::json(200, R"({"name": "Ada"})"), length);
        });
        auto service = signedIn<VimeoProtocol>(QStringLiteral("vimeo-client"), &backing);
        CallbackRecorder<Ticket, RequestResult, QString> answer;
        service->userName(answer.callback());
        return {resultOf(answer), api.get(), "/me"};
    }

    Outcome facebookApi(Length length) {
        Settings::setEndpoint(Settings::Endpoint::FacebookGraph, api->origin());
        api->route("GET", "/v2.9/me", [length](const HttpRequest&) {
            return padded(HttpReply::json(200, R"({"name": "Ada", "id": "1"})"), length);
        });
        auto service = signedIn<FacebookProtocol>(QStringLiteral("facebook-client"), &backing);
        // Long enough for the whole reply to arrive without the limit.
        service->setTimeouts(ANSWER_WAIT_MS, ANSWER_WAIT_MS);
        CallbackRecorder<Ticket, RequestResult, QString> answer;
        service->userName(answer.callback());
        return {resultOf(answer), api.get(), "/v2.9/me"};
    }

    Outcome driveApi(Length length) {
        api->route("GET", "/drive/v3/about", [length](const HttpRequest&) {
            return padded(HttpReply::json(200, R"({"user": {"displayName": "Ada"}})"), length);
        });
        auto service = signedIn<GoogleDriveProtocol>(QStringLiteral("drive-client"), &backing);
        CallbackRecorder<Ticket, RequestResult, QString> answer;
        service->userName(answer.callback());
        return {resultOf(answer), api.get(), "/drive/v3/about"};
    }

    Outcome tokenExchange(Length length) {
        accounts->tokenReplyOverride = padded(
            HttpReply::json(
                200, R"({"access_token": "a-1", "refresh_token": "r-1", "expires_in": 3600})"),
            length);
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

    Outcome tokenRefresh(Length length) {
        answerWithRefreshedToken(unauthorised());
        accounts->refreshReplyOverride = padded(
            HttpReply::json(200, R"({"access_token": "ya29.refreshed", "expires_in": 3600})"),
            length);
        auto service = signedInYoutube();
        CallbackRecorder<Ticket, RequestResult, QString> answer;
        service->userName(answer.callback());
        return {resultOf(answer), &accounts->server(), accounts->tokenPath()};
    }

    Outcome refusalWithLargeBody(Length length) {
        answerWithRefreshedToken(padded(unauthorised(), length));
        auto service = signedInYoutube();
        CallbackRecorder<Ticket, RequestResult, QString> answer;
        service->userName(answer.callback());
        return {resultOf(answer), api.get(), "/oauth2/v1/userinfo"};
    }

    Outcome tusPatch(Length length) {
        api->route("PATCH", "/files/upload-1", [length](const HttpRequest&) {
            return padded(HttpReply::empty(200).withHeader("Upload-Offset", "4"), length);
        });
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

    Outcome userPicture(Length length) {
        const QByteArray info =
            "{\"name\": \"Ada\", \"picture\": \"" + api->origin().toLatin1() + "/photo/me.png\"}";
        api->route("GET", "/oauth2/v1/userinfo",
                   [info](const HttpRequest&) { return HttpReply::json(200, info); });
        api->route("GET", "/photo/me.png", [length](const HttpRequest&) {
            return padded(HttpReply::text(200, png(), "image/png"), length);
        });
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

    Outcome unsplashApi(Length length) {
        return unsplashQuery(
            padded(HttpReply::json(200, R"({"total": 0, "total_pages": 0, "results": []})"),
                   length),
            "/search/photos");
    }

    Outcome unsplashThumbnail(Length length) {
        const QByteArray photo = "{\"id\": \"p1\", \"urls\": {\"thumb\": \"" +
                                 api->origin().toLatin1() + "/thumbs/p1.png\"}}";
        api->route("GET", "/thumbs/p1.png", [length](const HttpRequest&) {
            return padded(HttpReply::text(200, png(), "image/png"), length);
        });
        return unsplashQuery(
            HttpReply::json(200, R"({"total": 1, "total_pages": 1, "results": [)" + photo + "]}"),
            "/thumbs/p1.png");
    }

    Outcome skypeSignInPage(Length length, KaltorTest::SkypeStandIn& skype) {
        skype.overrideNext(KaltorTest::SkypeStandIn::Stage::TokenPage,
                           padded(HttpReply::text(200,
                                                  R"(<html><body><form><input type="hidden" )"
                                                  R"(name="skypetoken" value="skype-token-1"/>)"
                                                  R"(</form></body></html>)",
                                                  "text/html"),
                                  length));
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

    Outcome kaltorCloudToken(Length length) {
        api->route("GET", "/api/v1/token", [length](const HttpRequest&) {
            return padded(HttpReply::json(200, R"({"access_token": "cloud-token"})"), length);
        });
        auto service = kaltorCloud();
        CallbackRecorder<Ticket, RequestResult> answer;
        service->auth({{QStringLiteral("HUID"), QStringLiteral("h-1")}}, answer.callback());
        return {resultOf(answer), api.get(), "/api/v1/token"};
    }

    Outcome kaltorCloudApi(Length length) {
        api->route("GET", "/api/v1/file/info/f1", [length](const HttpRequest&) {
            return padded(HttpReply::json(200, R"({"fileId": "f1", "fileName": "a.txt"})"), length);
        });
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

private slots:
    void init() {
        backing.clear();
        api = std::make_unique<ScriptedHttpServer>();
        QVERIFY(api->listen());
        accounts = std::make_unique<KaltorTest::GoogleAccountsStandIn>();
        QVERIFY(accounts->start());
        QVERIFY(Settings::setEndpoint(Settings::Endpoint::GoogleApi, api->origin()));
        QVERIFY(Settings::setEndpoint(Settings::Endpoint::YoutubeSite, api->origin()));
    }

    void cleanup() {
        accounts.reset();
        api.reset();
        Settings::restoreDefaults();
    }

    void repliesBeyondTheLimitFail_data() {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<Length>("length");
        const QList<QPair<const char*, Kind>> kinds{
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
        };
        for (const auto& kind : kinds) {
            QTest::addRow("%s, chunked", kind.first) << kind.second << Length::Chunked;
            QTest::addRow("%s, Content-Length", kind.first) << kind.second << Length::Announced;
        }
        // The stall time-outs never fire while bytes arrive: Skype's restarts with each of them.
        QTest::newRow("YouTube API reply, endless") << Kind::YoutubeApi << Length::Endless;
        QTest::newRow("Skype sign-in page, endless") << Kind::SkypeSignInPage << Length::Endless;
    }

    // A reply that would be read whole is cut off at the limit: the request fails with a log
    // line naming its host and path, and the client never takes in the whole body. Without the
    // limit each of these requests succeeds, its body held in memory.
    void repliesBeyondTheLimitFail() {
        QFETCH(Kind, kind);
        QFETCH(Length, length);
        KaltorTest::LogCapture log;
        KaltorTest::SkypeStandIn skype;
        Outcome outcome;
        switch (kind) {
            case Kind::YoutubeApi:
                outcome = youtubeApi(length);
                break;
            case Kind::VimeoApi:
                outcome = vimeoApi(length);
                break;
            case Kind::FacebookApi:
                outcome = facebookApi(length);
                break;
            case Kind::DriveApi:
                outcome = driveApi(length);
                break;
            case Kind::TokenExchange:
                outcome = tokenExchange(length);
                break;
            case Kind::TokenRefresh:
                outcome = tokenRefresh(length);
                break;
            case Kind::RefusalWithLargeBody:
                outcome = refusalWithLargeBody(length);
                break;
            case Kind::TusPatch:
                outcome = tusPatch(length);
                break;
            case Kind::UserPicture:
                outcome = userPicture(length);
                break;
            case Kind::UnsplashApi:
                outcome = unsplashApi(length);
                break;
            case Kind::UnsplashThumbnail:
                outcome = unsplashThumbnail(length);
                break;
            case Kind::SkypeSignInPage:
                QVERIFY(skype.listen() && skype.applySettings());
                skype.addAccount("anna@example.org", "pass");
                outcome = skypeSignInPage(length, skype);
                break;
            case Kind::KaltorCloudToken:
                outcome = kaltorCloudToken(length);
                break;
            case Kind::KaltorCloudApi:
                outcome = kaltorCloudApi(length);
                break;
        }
        QVERIFY(outcome.server);
        QCOMPARE(outcome.result, int(Failure));
        const QString line =
            QStringLiteral("Reply exceeds 16777216 bytes, aborted: 127.0.0.1") + outcome.path;
        QVERIFY2(log.contains(line), qPrintable(log.lines().join('\n')));
        QVERIFY(!log.anyLineContains("timed out"));
        QVERIFY(outcome.server->paddingWritten() > 0);
        if (kind != Kind::RefusalWithLargeBody) {
            QCOMPARE(outcome.server->completePaddedReplies(), 0);
        } else {
            // Qt reads a 401's body whole before it shows any of it: the limit can only keep
            // such a refusal from being refreshed and sent again.
            QCOMPARE(accounts->tokenRequests().size(), 0);
            QCOMPARE(api->requestsTo("GET", "/oauth2/v1/userinfo").size(), 1);
        }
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
        QTest::newRow("Drive, in ranges") << "drive" << false;
        QTest::newRow("Drive, a server that ignores the range") << "drive" << true;
        QTest::newRow("KaltorCloud, with a length") << "cloud" << false;
        QTest::newRow("KaltorCloud, chunked") << "cloud" << true;
    }

    // Downloads stream to their file: a file larger than the limit arrives whole.
    void downloadsToFilesAreNotLimited() {
        QFETCH(QString, service);
        QFETCH(bool, whole);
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
