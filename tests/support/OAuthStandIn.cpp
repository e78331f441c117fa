/*
 * Answers the authorisation and token paths of a ScriptedHttpServer from public fields that a test
 * may change between requests. authorize() sends the browser step straight back to the
 * redirect_uri, and token() then compares the code or refresh token it gets with the current
 * fields. Nothing is remembered from one request to the next apart from the server's own request
 * log, which authorizeRequests() and tokenRequests() read.
 */
#include "support/OAuthStandIn.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

namespace KaltorTest {

namespace {
HttpReply invalidGrant() {
    return HttpReply::json(400, R"({"error":"invalid_grant","error_description":"Bad grant"})");
}

// GET (form in the query) or POST (form in the body).
QUrlQuery formOf(const HttpRequest& request) {
    return request.method == "GET" ? request.query : request.form();
}
}  // namespace

OAuthStandIn::OAuthStandIn(const QString& authorizePath, const QString& tokenPath)
    : authorizePath_(authorizePath), tokenPath_(tokenPath) {
    http.route("GET", authorizePath_, [this](const HttpRequest& r) { return authorize(r); });
    http.route("POST", tokenPath_, [this](const HttpRequest& r) { return token(r); });
    // The token endpoint takes GET as well; formOf then reads the parameters from the query
    // instead of the body.
    http.route("GET", tokenPath_, [this](const HttpRequest& r) { return token(r); });
}

bool OAuthStandIn::listen() {
    return http.listen();
}

QString OAuthStandIn::origin() const {
    return http.origin();
}

QList<HttpRequest> OAuthStandIn::authorizeRequests() const {
    return http.requestsTo("GET", authorizePath_);
}

QList<HttpRequest> OAuthStandIn::tokenRequests() const {
    // POST requests come first and GET requests after them, so a mix of both is not in arrival
    // order.
    QList<HttpRequest> requests = http.requestsTo("POST", tokenPath_);
    requests += http.requestsTo("GET", tokenPath_);
    return requests;
}

HttpReply OAuthStandIn::authorize(const HttpRequest& request) const {
    const QUrlQuery& query = request.query;
    if (query.queryItemValue("response_type") != "code" || !query.hasQueryItem("client_id") ||
        !query.hasQueryItem("redirect_uri")) {
        return HttpReply::text(400, "bad authorisation request");
    }
    QUrl target(query.queryItemValue("redirect_uri", QUrl::FullyDecoded));
    QUrlQuery back;
    if (deny) {
        back.addQueryItem("error", "access_denied");
    } else {
        // QUrlQuery takes values as already percent-encoded, so the code is encoded first:
        // "code-4/xyz" goes in as "code-4%2Fxyz".
        back.addQueryItem("code", QString::fromLatin1(QUrl::toPercentEncoding(code)));
    }
    // The state goes back with a denial as well as with a code.
    back.addQueryItem("state", stateOverride.value_or(query.queryItemValue("state")));
    target.setQuery(back);
    return HttpReply::empty(302)
        .withHeader("Location", target.toString(QUrl::FullyEncoded).toLatin1())
        .withHeader("Content-Length", "0");
}

HttpReply OAuthStandIn::token(const HttpRequest& request) const {
    const QUrlQuery form = formOf(request);
    const QString grant = form.queryItemValue("grant_type", QUrl::FullyDecoded);
    const bool isRefresh = grant == "refresh_token";
    HttpReply reply;
    // Overrides are looked at before the code or refresh token is checked, so they are sent even
    // for a wrong one. Any grant type other than refresh_token, or none, counts as a code
    // exchange.
    if (isRefresh && refreshReplyOverride) {
        reply = *refreshReplyOverride;
    } else if (!isRefresh && tokenReplyOverride) {
        reply = *tokenReplyOverride;
    } else if (isRefresh) {
        if (form.queryItemValue("refresh_token", QUrl::FullyDecoded) != refreshToken) {
            reply = invalidGrant();
        } else {
            QJsonObject object{{"access_token", refreshedAccessToken},
                               {"expires_in", expiresIn},
                               {"token_type", "Bearer"}};
            // Handing out a new refresh token does not change refreshToken, so the old one stays
            // the accepted one until the test sets the field.
            if (!newRefreshToken.isEmpty()) object.insert("refresh_token", newRefreshToken);
            reply = HttpReply::json(200, QJsonDocument(object).toJson(QJsonDocument::Compact));
        }
    } else if (form.queryItemValue("code", QUrl::FullyDecoded) != code) {
        reply = invalidGrant();
    } else {
        QJsonObject object{{"access_token", accessToken},
                           {"expires_in", expiresIn},
                           {"token_type", "Bearer"},
                           {"scope", "granted"}};
        if (!refreshToken.isEmpty()) object.insert("refresh_token", refreshToken);
        reply = HttpReply::json(200, QJsonDocument(object).toJson(QJsonDocument::Compact));
    }
    // Applies to errors and overrides too; at 0 an override keeps the delay it came with.
    if (tokenDelayMs > 0) reply.delayMs = tokenDelayMs;
    return reply;
}

}  // namespace KaltorTest
