/*
 * Drives the authorisation-code sign-in and the token refresh as two chains of asynchronous steps.
 * link() clears the old sign-in, starts the local reply server and emits the browser URL; the
 * redirect then reaches onVerificationReceived(), which posts the code, and onTokenReplyFinished()
 * stores the tokens and marks the state linked. refresh() posts the stored refresh token and
 * onRefreshReplyFinished() takes over the outcome. tokenReply and refreshReply name the request in
 * flight, awaitingRedirect covers the wait for the browser, and refreshOutdated marks a refresh
 * whose sign-in has ended meanwhile.
 */
#include "o2/O2.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrlQuery>
#include <QUuid>

#include <glog/logging.h>

#include "Kaltor/Social/Protocol/ReplyLimit.h"
#include "Kaltor/Social/Protocol/Util.h"
#include "o2/O2ReplyServer.h"

namespace {
const QString PARAM_RESPONSE_TYPE = QStringLiteral("response_type");
const QString PARAM_CLIENT_ID = QStringLiteral("client_id");
const QString PARAM_CLIENT_SECRET = QStringLiteral("client_secret");
const QString PARAM_REDIRECT_URI = QStringLiteral("redirect_uri");
const QString PARAM_SCOPE = QStringLiteral("scope");
const QString PARAM_STATE = QStringLiteral("state");
const QString PARAM_CODE = QStringLiteral("code");
const QString PARAM_ERROR = QStringLiteral("error");
const QString PARAM_GRANT_TYPE = QStringLiteral("grant_type");
// The text "refresh_token" serves three roles with a constant for each: a form field here, a
// grant_type value, and a key of the JSON reply.
const QString PARAM_REFRESH_TOKEN = QStringLiteral("refresh_token");
const QString RESPONSE_TYPE_CODE = QStringLiteral("code");
const QString GRANT_AUTHORIZATION_CODE = QStringLiteral("authorization_code");
const QString GRANT_REFRESH_TOKEN = QStringLiteral("refresh_token");
const QString REPLY_ACCESS_TOKEN = QStringLiteral("access_token");
const QString REPLY_REFRESH_TOKEN = QStringLiteral("refresh_token");
const QString REPLY_EXPIRES_IN = QStringLiteral("expires_in");
const QByteArray CONTENT_TYPE_FORM = QByteArrayLiteral("application/x-www-form-urlencoded");
const QByteArray ACCEPT_JSON = QByteArrayLiteral("application/json");
const QString LOCALHOST = QStringLiteral("localhost");

// Malformed JSON, or JSON whose top level is an array, gives an empty map. The callers then find
// an empty access token, which areUsableTokens() turns down.
QVariantMap jsonObjectMap(const QByteArray& body) {
    const QJsonDocument document = QJsonDocument::fromJson(body);
    return document.isObject() ? document.object().toVariantMap() : QVariantMap();
}

// Gives 0 when no HTTP response arrived, as after a failed connection, because the attribute is
// then an invalid variant.
int httpStatus(QNetworkReply* reply) {
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// The token endpoint turned the grant down: the stored tokens are no good any more.
bool isRefusal(QNetworkReply* reply) {
    // A status of 0 (no response) or 500 does not count as a refusal, so a network or server
    // failure leaves the sign-in in place.
    const int status = httpStatus(reply);
    return status == 400 || status == 401;
}
}  // namespace

O2::O2(QObject* parent) : O0BaseAuth(parent), manager(new QNetworkAccessManager(this)) {}

O2::~O2() = default;

QString O2::scope() const {
    return scope_;
}

void O2::setScope(const QString& value) {
    scope_ = value;
    emit scopeChanged();
}

// The virtual default is asked for on each call instead of in the constructor, where an override
// of a derived class would not be reached yet. Setting an empty URL brings the default back.
QUrl O2::requestUrl() const {
    return requestUrl_.isEmpty() ? defaultRequestUrl() : requestUrl_;
}

void O2::setRequestUrl(const QUrl& value) {
    requestUrl_ = value;
    emit requestUrlChanged();
}

QUrl O2::tokenUrl() const {
    return tokenUrl_.isEmpty() ? defaultTokenUrl() : tokenUrl_;
}

void O2::setTokenUrl(const QUrl& value) {
    tokenUrl_ = value;
    emit tokenUrlChanged();
}

QUrl O2::refreshTokenUrl() const {
    return refreshTokenUrl_.isEmpty() ? defaultRefreshTokenUrl() : refreshTokenUrl_;
}

void O2::setRefreshTokenUrl(const QUrl& value) {
    refreshTokenUrl_ = value;
    emit refreshTokenUrlChanged();
}

QString O2::localhostPolicy() const {
    return localhostPolicy_;
}

void O2::setLocalhostPolicy(const QString& value) {
    localhostPolicy_ = value;
}

QString O2::redirectUri() const {
    return redirectUri_;
}

// A stored text that is empty or not a number gives 0, the same value that link() and unlink()
// write.
qint64 O2::expires() {
    return storedValue("expires").toLongLong();
}

QUrl O2::defaultRequestUrl() const {
    return QUrl();
}

QUrl O2::defaultTokenUrl() const {
    return QUrl();
}

// While this stays empty and no URL is set, refresh() has no endpoint to ask and signs the user
// out.
QUrl O2::defaultRefreshTokenUrl() const {
    return QUrl();
}

QNetworkAccessManager* O2::networkManager() const {
    return manager;
}

void O2::link() {
    if (linked()) {
        emit linkingSucceeded();
        return;
    }
    dropTokenReply();  // an exchange of an earlier sign-in must not link this one
    // The running refresh is marked, not aborted, so that its end still emits refreshFinished for
    // whoever waits on it. Its tokens are dropped then and cannot overwrite those of the new
    // sign-in.
    if (refreshReply) refreshOutdated = true;
    setLinked(false);
    setToken(QString());
    setTokenSecret(QString());
    setExtraTokens(QVariantMap());
    setRefreshToken(QString());
    setExpires(0);

    // Each sign-in gets a fresh random value of 32 hex digits. The same value goes to the reply
    // server and into the browser URL, so both must be set from this one before openBrowser is
    // emitted.
    state = QUuid::createUuid().toString(QUuid::Id128);
    // QUrlQuery leaves a "+" as it is, so "read write" travels as "read+write", the form encoding
    // of a space. Repeating this on the next sign-in changes nothing, as no spaces are left.
    scope_.replace(QLatin1Char(' '), QLatin1Char('+'));

    if (!replyServer) {
        replyServer = new O2ReplyServer(this);
        connect(replyServer, &O2ReplyServer::verificationReceived, this,
                &O2::onVerificationReceived);
    }
    // Content and state are set on every sign-in, even when the server still listens from an
    // unfinished one. That server is then reused on its port and must expect the new state.
    replyServer->setReplyContent(replyContent());
    replyServer->setExpectedState(state);
    if (!replyServer->isListening()) {
        const bool alsoIpv6 =
            QUrl(QString(localhostPolicy_).replace(QLatin1String("%1"), QLatin1String("0")))
                .host()
                .compare(LOCALHOST, Qt::CaseInsensitive) == 0;
        if (!replyServer->listen(quint16(localPort()), alsoIpv6)) {
            awaitingRedirect = false;
            emit linkingFailed();
            return;
        }
    }
    awaitingRedirect = true;
    // The port is read back from the server because localPort() may be 0, which lets the system
    // choose. The result is kept in a member since the token exchange must repeat the redirect URI
    // exactly as the browser request had it.
    redirectUri_ = localhostPolicy_.arg(replyServer->serverPort());

    QUrlQuery query;
    query.addQueryItem(PARAM_RESPONSE_TYPE, RESPONSE_TYPE_CODE);
    query.addQueryItem(PARAM_CLIENT_ID, clientId());
    query.addQueryItem(PARAM_REDIRECT_URI, redirectUri_);
    query.addQueryItem(PARAM_SCOPE, scope_);
    query.addQueryItem(PARAM_STATE, state);
    QUrl url = requestUrl();
    // setQuery() replaces the whole query, so parameters already in the request URL are not
    // carried over.
    url.setQuery(query);
    emit openBrowser(url);
}

// Also called by refresh() and onRefreshReplyFinished() when the sign-in cannot go on.
// linkingSucceeded is emitted here too, so a listener has to ask linked() to tell a sign-in from a
// sign-out.
void O2::unlink() {
    if (refreshReply) refreshOutdated = true;
    setLinked(false);
    setToken(QString());
    setRefreshToken(QString());
    setExpires(0);
    setExtraTokens(QVariantMap());
    emit linkingSucceeded();
}

void O2::onVerificationReceived(const QMap<QString, QString>& items) {
    // One redirect is taken per sign-in; the flag falls before any signal goes out, so a repeated
    // reply starts no second exchange.
    if (!awaitingRedirect) return;
    awaitingRedirect = false;
    // The server stays up until the exchange ends, answering the browser's later requests
    // (its favicon) with 404; it takes no second sign-in reply.
    replyServer->setExpectedState(QString());
    emit closeBrowser();
    if (items.contains(PARAM_ERROR)) {
        LOG(WARNING) << "The sign-in was refused by the service";
        failLinking();
        return;
    }
    const QString code = items.value(PARAM_CODE);
    setCode(code);
    dropTokenReply();
    // The request comes from a virtual method, so a derived class may send it differently and
    // still get the size limit and the time-out. The lambda keeps its own pointer, which lets the
    // handler tell this reply from a later one.
    tokenReply = startTimed(sendTokenExchange(code));
    QNetworkReply* reply = tokenReply;
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onTokenReplyFinished(reply); });
}

QNetworkReply* O2::sendTokenExchange(const QString& code) {
    QNetworkRequest request(tokenUrl());
    request.setHeader(QNetworkRequest::ContentTypeHeader, CONTENT_TYPE_FORM);
    request.setRawHeader("Accept", ACCEPT_JSON);
    Kaltor::Social::askForIdentityEncoding(request);
    const QByteArray body = formEncode({
        {PARAM_CLIENT_ID, clientId()},
        {PARAM_CLIENT_SECRET, clientSecret()},
        {PARAM_CODE, code},
        {PARAM_GRANT_TYPE, GRANT_AUTHORIZATION_CODE},
        {PARAM_REDIRECT_URI, redirectUri_},
    });
    return manager->post(request, body);
}

// Wraps both the token exchange and the refresh, and hands back the reply it was given. The timer
// is a child of the reply, so it goes away with it and cannot fire for a deleted one.
QNetworkReply* O2::startTimed(QNetworkReply* reply) {
    // A token reply is read whole: one that goes on and on is cut off at the size limit.
    Kaltor::Social::limitReplySize(reply);
    // An endpoint that never answers ends the request; the reply is aborted, not left running.
    auto* timer = new QTimer(reply);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, reply, [reply] {
        // Set before abort(), which emits finished at once: the handler runs inside that call and
        // would otherwise see just a cancelled request, not a time-out.
        reply->setProperty("kaltorTimedOut", true);
        reply->abort();
    });
    timer->start(TOKEN_REQUEST_TIMEOUT_MS);
    return reply;
}

void O2::onTokenReplyFinished(QNetworkReply* reply) {
    reply->deleteLater();
    if (reply != tokenReply) return;
    tokenReply = nullptr;
    if (!Kaltor::Social::isSuccessfulReply(reply)) {
        LOG(ERROR) << "The token exchange failed: HTTP status " << httpStatus(reply)
                   << ", network error " << int(reply->error());
        setToken(QString());
        setRefreshToken(QString());
        failLinking();
        return;
    }
    if (!storeTokenReply(reply->readAll())) {
        LOG(ERROR) << "The token exchange reply holds no usable access token";
        failLinking();
        return;
    }
    closeReplyServer();
    // Set after storeTokenReply(), so that a slot on linkedChanged already finds the new token in
    // the store.
    setLinked(true);
    emit linkingSucceeded();
}

bool O2::storeTokenReply(const QByteArray& body) {
    QVariantMap reply = jsonObjectMap(body);
    // take() removes what it reads, so the rest becomes the extra tokens: a reply with
    // access_token, expires_in 3600 and token_type leaves just token_type.
    const QString accessToken = reply.take(REPLY_ACCESS_TOKEN).toString();
    const QString newRefreshToken = reply.take(REPLY_REFRESH_TOKEN).toString();
    if (!areUsableTokens(accessToken, newRefreshToken)) return false;
    setToken(accessToken);
    bool ok = false;
    const int expiresIn = reply.value(REPLY_EXPIRES_IN).toInt(&ok);
    // The lifetime becomes a point in time: 3600 received at 1700000000 is stored as 1700003600.
    // Without a number in the reply nothing is written, and the 0 from link() stays.
    if (ok) setExpires(QDateTime::currentSecsSinceEpoch() + expiresIn);
    reply.remove(REPLY_EXPIRES_IN);
    setRefreshToken(newRefreshToken);
    setExtraTokens(reply);
    return true;
}

bool O2::areUsableTokens(const QString& accessToken, const QString& refreshToken) {
    return !accessToken.isEmpty() && !Kaltor::Social::hasControlCharacters(accessToken) &&
           !Kaltor::Social::hasControlCharacters(refreshToken);
}

void O2::dropTokenReply() {
    if (!tokenReply) return;
    // Disconnected first, because abort() emits finished at once and onTokenReplyFinished() would
    // report a failed sign-in. That handler no longer runs, so the reply is released here.
    tokenReply->disconnect(this);
    tokenReply->abort();
    tokenReply->deleteLater();
    tokenReply = nullptr;
}

void O2::failLinking() {
    closeReplyServer();
    emit linkingFailed();
}

void O2::closeReplyServer() {
    if (awaitingRedirect) return;  // a newer sign-in waits for its reply
    if (replyServer) replyServer->close();
}

void O2::refresh() {
    if (refreshReply) return;  // the running refresh answers this caller too
    const QString storedRefreshToken = refreshToken();
    const QUrl url = refreshTokenUrl();
    // A stored refresh token that fails the check of token replies is never sent either.
    const bool unusable = Kaltor::Social::hasControlCharacters(storedRefreshToken);
    if (storedRefreshToken.isEmpty() || unusable || url.isEmpty()) {
        LOG(WARNING) << "The access token cannot be refreshed, signing out: "
                     << (url.isEmpty() ? "the service offers no refresh"
                         : unusable    ? "the stored refresh token holds control characters"
                                       : "no refresh token");
        // On this path linkingSucceeded and then refreshFinished are emitted before refresh()
        // returns, so a caller must be connected before calling it.
        unlink();
        emit refreshFinished(QNetworkReply::AuthenticationRequiredError);
        return;
    }
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, CONTENT_TYPE_FORM);
    Kaltor::Social::askForIdentityEncoding(request);
    const QByteArray body = formEncode({
        {PARAM_CLIENT_ID, clientId()},
        {PARAM_CLIENT_SECRET, clientSecret()},
        {PARAM_GRANT_TYPE, GRANT_REFRESH_TOKEN},
        {PARAM_REFRESH_TOKEN, storedRefreshToken},
    });
    refreshOutdated = false;
    // Compared with the store when the reply arrives: if "r1" was sent and the store now holds ""
    // or "r2", the sign-in has changed and the result is dropped.
    refreshStartedWith = storedRefreshToken;
    refreshReply = startTimed(manager->post(request, body));
    QNetworkReply* reply = refreshReply;
    connect(reply, &QNetworkReply::finished, this,
            [this, reply] { onRefreshReplyFinished(reply); });
}

void O2::onRefreshReplyFinished(QNetworkReply* reply) {
    reply->deleteLater();
    if (reply != refreshReply) return;
    // Cleared before any signal goes out, so a slot on refreshFinished can start the next refresh.
    // It also keeps the unlink() below from marking a finished refresh as outdated.
    refreshReply = nullptr;
    // Another object on the store (every object of the client id shares the default one)
    // signs out or in without this one knowing: the store then no longer holds the refresh
    // token that was sent.
    if (refreshOutdated || refreshToken() != refreshStartedWith) {
        // The user signed out or began a new sign-in while the refresh ran: its outcome,
        // tokens or refusal, belongs to a sign-in that is over.
        LOG(WARNING) << "The token refresh ended after the sign-in it was for; it is dropped";
        emit refreshFinished(QNetworkReply::AuthenticationRequiredError);
        return;
    }
    if (!Kaltor::Social::isSuccessfulReply(reply)) {
        LOG(ERROR) << "The token refresh failed: HTTP status " << httpStatus(reply)
                   << ", network error " << int(reply->error());
        // Only a refusal of the grant ends the sign-in; without network the tokens are kept
        // for the next attempt.
        if (isRefusal(reply)) unlink();
        const bool timedOut = reply->property("kaltorTimedOut").toBool();
        // Beyond the limit, or a redirect (which has no error of its own): a bad reply.
        const bool unusable =
            Kaltor::Social::exceedsReplyLimit(reply) || reply->error() == QNetworkReply::NoError;
        // The time-out is tested first, since an aborted reply carries a cancellation error of its
        // own. NoError is never passed on from here, because listeners take it as success.
        emit refreshFinished(timedOut   ? QNetworkReply::TimeoutError
                             : unusable ? QNetworkReply::ProtocolFailure
                                        : reply->error());
        return;
    }
    QVariantMap values = jsonObjectMap(reply->readAll());
    const QString accessToken = values.value(REPLY_ACCESS_TOKEN).toString();
    const QString newRefreshToken = values.value(REPLY_REFRESH_TOKEN).toString();
    if (!areUsableTokens(accessToken, newRefreshToken)) {
        // A bad reply, not a refusal of the grant: the stored tokens stay for the next attempt.
        LOG(ERROR) << "The token refresh reply holds no usable access token";
        emit refreshFinished(QNetworkReply::ProtocolFailure);
        return;
    }
    setToken(accessToken);
    setExpires(QDateTime::currentSecsSinceEpoch() + values.value(REPLY_EXPIRES_IN).toInt());
    // A service may leave the refresh token out when the old one stays valid; storing the empty
    // text would make the next refresh sign the user out.
    if (!newRefreshToken.isEmpty()) setRefreshToken(newRefreshToken);
    setLinked(true);
    emit linkingSucceeded();
    emit refreshFinished(QNetworkReply::NoError);
}

// Joins the fields in the order given and keeps those with an empty value. Both sides are
// percent-encoded, so a code "a+b/c" is sent as "code=a%2Bb%2Fc"; a bare "+" would be read as a
// space.
QByteArray O2::formEncode(const QList<QPair<QString, QString>>& fields) {
    QByteArray body;
    for (const auto& field : fields) {
        if (!body.isEmpty()) body += '&';
        body += QUrl::toPercentEncoding(field.first) + '=' + QUrl::toPercentEncoding(field.second);
    }
    return body;
}
