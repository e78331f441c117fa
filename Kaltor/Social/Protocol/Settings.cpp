/*
 * Keeps one process-wide set of service origins, the proxy name for Skype sign-in and the token
 * store's pass phrase, starting from built-in defaults. The setters for origins and the proxy name
 * check their input before storing it, so the getters and URL building can join stored text
 * without checking again. The getters return copies, so a later change does not alter a value
 * already read. No call takes a lock: a host with several threads must not change settings while
 * others read them.
 */
#include "Kaltor/Social/Protocol/Settings.h"

#include <QHostAddress>
#include <QMap>

namespace Kaltor {
namespace Social {

namespace {
using Endpoint = Settings::Endpoint;

const QString DEFAULT_TOKEN_STORE_PASS_PHRASE = QStringLiteral("Kiwi lantern fudge moor stop");
const QString DEFAULT_SKYPE_SIGN_IN_PROXY_HOST = QStringLiteral("lw.skype.com");

// The public hosts of the services.
QMap<Endpoint, QString> defaultEndpoints() {
    return {
        {Endpoint::GoogleAccounts, QStringLiteral("https://accounts.google.com")},
        {Endpoint::GoogleApi, QStringLiteral("https://www.googleapis.com")},
        {Endpoint::YoutubeSite, QStringLiteral("https://www.youtube.com")},
        {Endpoint::GoogleDriveSite, QStringLiteral("https://drive.google.com")},
        {Endpoint::VimeoApi, QStringLiteral("https://api.vimeo.com")},
        {Endpoint::VimeoImages, QStringLiteral("https://i.vimeocdn.com")},
        {Endpoint::FacebookGraph, QStringLiteral("https://graph.facebook.com")},
        {Endpoint::FacebookGraphVideo, QStringLiteral("https://graph-video.facebook.com")},
        {Endpoint::FacebookSite, QStringLiteral("https://www.facebook.com")},
        {Endpoint::FacebookProfile, QStringLiteral("http://facebook.com")},
        {Endpoint::KaltorCloud, QStringLiteral("https://cloud.kaltor.com")},
        {Endpoint::SkypeSignIn, QStringLiteral("https://login.skype.com")},
        {Endpoint::SkypeAccount, QStringLiteral("https://login.live.com")},
        {Endpoint::SkypeWebClient, QStringLiteral("https://web.skype.com")},
        {Endpoint::SkypeContacts, QStringLiteral("https://contacts.skype.com")},
        {Endpoint::SkypeMessaging, QStringLiteral("https://client-s.gateway.messenger.live.com")},
        {Endpoint::UnsplashApi, QStringLiteral("https://api.unsplash.com")},
        {Endpoint::UnsplashSite, QStringLiteral("https://unsplash.com")},
    };
}

// The member initialisers are the defaults, so a freshly built object is all that restoreDefaults
// needs.
struct Values {
    QMap<Endpoint, QString> endpoints = defaultEndpoints();
    QString skypeSignInProxyHost = DEFAULT_SKYPE_SIGN_IN_PROXY_HOST;
    QString tokenStorePassPhrase = DEFAULT_TOKEN_STORE_PASS_PHRASE;
};

// Built on the first call, so it does not depend on the order in which static objects are set up.
Values& values() {
    static Values current;
    return current;
}

QString withoutTrailingSlash(QString origin) {
    while (origin.endsWith(QLatin1Char('/'))) origin.chop(1);
    return origin;
}
}  // namespace

QString Settings::endpoint(Endpoint endpoint) {
    // value() gives an empty string for a key the map lacks and, unlike operator[], adds no entry.
    return values().endpoints.value(endpoint);
}

bool Settings::setEndpoint(Endpoint endpoint, const QString& origin) {
    // Strict mode reports malformed text as invalid, where the default mode would try to repair
    // it.
    const QUrl url(origin, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    // Tokens and media travel over these hosts: plain http is for local stand-ins only.
    const bool secure = scheme == QLatin1String("https");
    const bool loopbackHttp = scheme == QLatin1String("http") && isLoopbackHost(url.host());
    if (!secure && !loopbackHttp) return false;
    if (!url.path().isEmpty() && url.path() != QLatin1String("/")) return false;
    if (url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty()) return false;
    values().endpoints[endpoint] = withoutTrailingSlash(url.toString());
    return true;
}

QUrl Settings::url(Endpoint endpoint, const QString& path) {
    // The path may carry a query: the joined text is parsed as a whole.
    return QUrl(Settings::endpoint(endpoint) + path);
}

QString Settings::skypeSignInProxyHost() {
    return values().skypeSignInProxyHost;
}

bool Settings::setSkypeSignInProxyHost(const QString& host) {
    // The name goes as it stands into a query and a form: nothing in it may end or add a field.
    if (host.isEmpty()) return false;
    // The ranges are ASCII, so accented letters, "_" and the ":" of a port are refused too.
    for (const QChar c : host) {
        const bool allowed = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                             (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                             (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                             c == QLatin1Char('.') || c == QLatin1Char('-');
        if (!allowed) return false;
    }
    values().skypeSignInProxyHost = host;
    return true;
}

QString Settings::tokenStorePassPhrase() {
    return values().tokenStorePassPhrase;
}

void Settings::setTokenStorePassPhrase(const QString& passPhrase) {
    values().tokenStorePassPhrase = passPhrase;
}

void Settings::restoreDefaults() {
    values() = Values();
}

bool Settings::isOnEndpoint(Endpoint endpoint, const QUrl& url) {
    const QUrl origin(Settings::endpoint(endpoint));
    const int defaultPort = origin.scheme() == QLatin1String("https") ? 443 : 80;
    return url.isValid() && !url.host().isEmpty() && url.scheme() == origin.scheme() &&
           url.host() == origin.host() && url.port(defaultPort) == origin.port(defaultPort);
}

bool Settings::isLoopbackHost(const QString& host) {
    // A name is no IP address and is not looked up here, so this one is matched as text.
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

}  // namespace Social
}  // namespace Kaltor
