#pragma once

#include <memory>

#include <QByteArray>
#include <QJsonObject>

#include "Kaltor/Social/Protocol/OAuth2.h"
#include "Kaltor/Social/Protocol/YoutubeProtocol.h"
#include "support/MemoryStore.h"
#include "support/ResumableUploadStandIn.h"
#include "support/ScriptedHttpServer.h"

namespace KaltorTest {

// Google's accounts host, the Google APIs (user information, YouTube Data, resumable video
// upload) and the YouTube site on one loopback server. The library's endpoints point at it
// while it lives.
class YoutubeStandIn {
public:
    static const QString CLIENT_ID;
    static const QByteArray ACCESS_TOKEN;
    static const QByteArray REFRESHED_TOKEN;
    static const QByteArray REFRESH_TOKEN;
    static const QString UPLOAD_PATH;  // "/upload/youtube/v3/videos"
    static const QString USER_INFO_PATH;
    static const QString CHANNELS_PATH;
    static const QString TOKEN_PATH;

    YoutubeStandIn();
    ~YoutubeStandIn();

    ScriptedHttpServer& server() { return http; }
    ResumableUploadStandIn& uploads() { return *upload; }

    // Answers of the account queries (requests must carry the current token as a Bearer header,
    // else 401).
    void setUserInfo(const HttpReply& reply);
    void setChannels(const HttpReply& reply);

    Kaltor::Social::OAuth2::AuthInfo authInfo() const;
    // A service on a host store over the backing map, signed in with ACCESS_TOKEN.
    std::unique_ptr<Kaltor::Social::YoutubeProtocol> signedIn(MemoryStore::Backing* backing);
    // Writes the values of a signed-in user through the service's token store.
    static void signIn(Kaltor::Social::YoutubeProtocol& service);

private:
    HttpReply answerAccount(const HttpRequest& request, const HttpReply& reply) const;

    ScriptedHttpServer http;
    std::unique_ptr<ResumableUploadStandIn> upload;
    HttpReply userInfo;
    HttpReply channels;
};

}  // namespace KaltorTest
