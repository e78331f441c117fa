#pragma once

#include <optional>

#include <QString>
#include <QUrl>

#include "support/ScriptedHttpServer.h"

namespace KaltorTest {

// A loopback stand-in of an OAuth 2.0 authorisation server: its authorisation page answers at
// once with a redirect to the client's redirect_uri carrying a code and the state, and its token
// endpoint exchanges that code and refreshes tokens like a strict server (unknown codes and
// refresh tokens get 400 "invalid_grant").
class OAuthStandIn {
public:
    OAuthStandIn(const QString& authorizePath, const QString& tokenPath);

    bool listen();
    QString origin() const;
    ScriptedHttpServer& server() { return http; }

    QString authorizePath() const { return authorizePath_; }
    QString tokenPath() const { return tokenPath_; }

    // What the next sign-in and exchanges give.
    QString code = QStringLiteral("code-4/xyz");
    QString accessToken = QStringLiteral("access-1");
    QString refreshToken = QStringLiteral("refresh-1");
    int expiresIn = 3600;
    // The access token a refresh hands out, and whether it comes with a new refresh token.
    QString refreshedAccessToken = QStringLiteral("access-2");
    QString newRefreshToken;  // empty: the refresh reply carries none
    // Sends this state back instead of the one received.
    std::optional<QString> stateOverride;
    // Sends "error=access_denied" instead of a code.
    bool deny = false;
    // Answers the token endpoint with this instead of the normal reply.
    std::optional<HttpReply> tokenReplyOverride;
    std::optional<HttpReply> refreshReplyOverride;
    // Delay of the token endpoint's answers.
    int tokenDelayMs = 0;

    QList<HttpRequest> authorizeRequests() const;
    QList<HttpRequest> tokenRequests() const;

private:
    HttpReply authorize(const HttpRequest& request) const;
    HttpReply token(const HttpRequest& request) const;

    QString authorizePath_;
    QString tokenPath_;
    ScriptedHttpServer http;
};

}  // namespace KaltorTest
