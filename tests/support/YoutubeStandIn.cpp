#include "support/YoutubeStandIn.h"

#include <QDateTime>

#include "Kaltor/Social/Protocol/EncryptedProxyStore.h"
#include "Kaltor/Social/Protocol/Settings.h"

namespace KaltorTest {

using Kaltor::Social::Settings;
using Kaltor::Social::YoutubeProtocol;

const QString YoutubeStandIn::CLIENT_ID = QStringLiteral("youtube-client.apps");
const QByteArray YoutubeStandIn::ACCESS_TOKEN = "ya29.stand-in-access";
const QByteArray YoutubeStandIn::REFRESHED_TOKEN = "ya29.stand-in-refreshed";
const QByteArray YoutubeStandIn::REFRESH_TOKEN = "1//stand-in-refresh";
const QString YoutubeStandIn::UPLOAD_PATH = QStringLiteral("/upload/youtube/v3/videos");
const QString YoutubeStandIn::USER_INFO_PATH = QStringLiteral("/oauth2/v1/userinfo");
const QString YoutubeStandIn::CHANNELS_PATH = QStringLiteral("/youtube/v3/channels");
const QString YoutubeStandIn::TOKEN_PATH = QStringLiteral("/o/oauth2/token");

YoutubeStandIn::YoutubeStandIn() {
    http.listen();
    upload = std::make_unique<ResumableUploadStandIn>(&http, UPLOAD_PATH);
    upload->setAccessToken(ACCESS_TOKEN);
    upload->serveTokenEndpoint(TOKEN_PATH, REFRESHED_TOKEN);
    userInfo = HttpReply::json(200, R"({"id": "1", "name": "Ann Example", "picture": ""})");
    channels = HttpReply::json(200, R"({"items": [{"id": "UCstandin"}]})");
    // The handlers capture this and read the reply member on each request, so a reply set later
    // takes effect without a new route.
    http.route("GET", USER_INFO_PATH,
               [this](const HttpRequest& request) { return answerAccount(request, userInfo); });
    http.route("GET", CHANNELS_PATH,
               [this](const HttpRequest& request) { return answerAccount(request, channels); });
    for (auto endpoint : {Settings::Endpoint::GoogleAccounts, Settings::Endpoint::GoogleApi,
                          Settings::Endpoint::YoutubeSite})
        Settings::setEndpoint(endpoint, http.origin());
}

// Without this, later tests in the same program would still be pointed at a server that is gone.
YoutubeStandIn::~YoutubeStandIn() {
    Settings::restoreDefaults();
}

void YoutubeStandIn::setUserInfo(const HttpReply& reply) {
    userInfo = reply;
}

void YoutubeStandIn::setChannels(const HttpReply& reply) {
    channels = reply;
}

HttpReply YoutubeStandIn::answerAccount(const HttpRequest& request, const HttpReply& reply) const {
    if (request.header("Authorization") != "Bearer " + upload->accessToken())
        return HttpReply::json(401, R"({"error": {"code": 401, "message": "Invalid Credentials"}})")
            .withHeader("WWW-Authenticate", "Bearer");
    return reply;
}

Kaltor::Social::OAuth2::AuthInfo YoutubeStandIn::authInfo() const {
    Kaltor::Social::OAuth2::AuthInfo info;
    info.clientId = CLIENT_ID;
    info.clientSecret = QStringLiteral("stand-in-secret");
    info.scope = QStringLiteral("https://www.googleapis.com/auth/youtube.upload");
    // The sign-in tests never reach the reply server; a port of its own avoids clashes.
    info.redirectUrl = QStringLiteral("http://127.0.0.1:0/");
    return info;
}

std::unique_ptr<YoutubeProtocol> YoutubeStandIn::signedIn(MemoryStore::Backing* backing) {
    auto service = std::make_unique<YoutubeProtocol>(authInfo());
    // The store has to be in place before signIn(), which writes through service.store(). It works
    // on the caller's map, so that map must outlive the service.
    service->setStore(new MemoryStore(backing));
    signIn(*service);
    return service;
}

void YoutubeStandIn::signIn(YoutubeProtocol& service) {
    auto* store = service.store();
    store->setValue("linked." + CLIENT_ID, QStringLiteral("1"));
    store->setValue("token." + CLIENT_ID, QString::fromLatin1(ACCESS_TOKEN));
    store->setValue("refreshtoken." + CLIENT_ID, QString::fromLatin1(REFRESH_TOKEN));
    // The expiry is an absolute time in epoch seconds, one hour ahead: signing in at 1700000000
    // stores "1700003600".
    store->setValue("expires." + CLIENT_ID,
                    QString::number(QDateTime::currentSecsSinceEpoch() + 3600));
    store->setValue(QStringLiteral("loginDate"),
                    QString::number(QDateTime::currentSecsSinceEpoch()));
}

}  // namespace KaltorTest
