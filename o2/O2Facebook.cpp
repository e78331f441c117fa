/*
 * Fills in the steps that O2 lets a provider override: the endpoint addresses, the request that
 * trades a sign-in code for a token, and the reading of the answer. Settings builds each address
 * from a host and one of the paths below. The exchange goes to tokenUrl() and returns its running
 * reply without waiting for it. The answer's body is checked before the first setter runs, so a
 * refused one stores nothing here.
 */
#include "o2/O2Facebook.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QUrlQuery>

#include "Kaltor/Social/Protocol/ReplyLimit.h"
#include "Kaltor/Social/Protocol/Settings.h"

namespace {
using Kaltor::Social::Settings;
const QString PATH_DIALOG = QStringLiteral("/v2.9/dialog/oauth");
const QString PATH_TOKEN = QStringLiteral("/oauth/access_token");
const QString PARAM_CLIENT_ID = QStringLiteral("client_id");
const QString PARAM_CLIENT_SECRET = QStringLiteral("client_secret");
const QString PARAM_SCOPE = QStringLiteral("scope");
const QString PARAM_CODE = QStringLiteral("code");
const QString PARAM_REDIRECT_URI = QStringLiteral("redirect_uri");
const QString REPLY_ACCESS_TOKEN = QStringLiteral("access_token");
const QString REPLY_REFRESH_TOKEN = QStringLiteral("refresh_token");
const QString REPLY_EXPIRES_IN = QStringLiteral("expires_in");

// A query value sent exactly: QUrlQuery alone would read a "%" in it as an escape and send a
// "+" raw, which the server takes for a space.
QString encoded(const QString& value) {
    // The encoded form is pure ASCII, so Latin-1 loses nothing: "a+b%" becomes "a%2Bb%25".
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}
}  // namespace

O2Facebook::O2Facebook(QObject* parent) : O2(parent) {}

QUrl O2Facebook::defaultRequestUrl() const {
    return Settings::url(Settings::Endpoint::FacebookSite, PATH_DIALOG);
}

QUrl O2Facebook::defaultTokenUrl() const {
    return Settings::url(Settings::Endpoint::FacebookGraph, PATH_TOKEN);
}

QUrl O2Facebook::defaultRefreshTokenUrl() const {
    return QUrl();
}

QNetworkReply* O2Facebook::sendTokenExchange(const QString& code) {
    QUrlQuery query;
    query.addQueryItem(PARAM_CLIENT_ID, encoded(clientId()));
    query.addQueryItem(PARAM_CLIENT_SECRET, encoded(clientSecret()));
    // In its "+" form, which the server reads as spaces.
    query.addQueryItem(PARAM_SCOPE, scope());
    query.addQueryItem(PARAM_CODE, encoded(code));
    query.addQueryItem(PARAM_REDIRECT_URI, encoded(redirectUri()));
    QUrl url = tokenUrl();
    // This replaces any query that tokenUrl() already carried.
    url.setQuery(query);
    QNetworkRequest request(url);
    Kaltor::Social::askForIdentityEncoding(request);
    return networkManager()->get(request);
}

bool O2Facebook::storeTokenReply(const QByteArray& body) {
    const QJsonDocument document = QJsonDocument::fromJson(body);
    // A body that is not a JSON object, broken JSON included, gives an empty map, so both tokens
    // below come out as empty strings.
    const QVariantMap reply =
        document.isObject() ? document.object().toVariantMap() : QVariantMap();
    const QString accessToken = reply.value(REPLY_ACCESS_TOKEN).toString();
    const QString newRefreshToken = reply.value(REPLY_REFRESH_TOKEN).toString();
    // A reply without a usable token is no sign-in, whatever its status said.
    if (!areUsableTokens(accessToken, newRefreshToken)) return false;
    setToken(accessToken);
    // A missing or non-numeric value becomes 0, while both 3600 and "3600" give 3600.
    setExpires(reply.value(REPLY_EXPIRES_IN).toInt());
    setRefreshToken(newRefreshToken);
    setExtraTokens(reply);
    return true;
}
