#pragma once

#include <QString>
#include <QUrl>

namespace Kaltor {
namespace Social {

// The library's settings, set by the host in code before it creates service objects. The
// library reads no environment variables or files of its own. Services build their URLs from
// the current values whenever they send a request, so a changed endpoint applies from the next
// request on.
class Settings {
public:
    // The endpoint hosts of the services. Each value is an origin: scheme, host and optional
    // port, without a trailing "/" (for example "https://www.googleapis.com").
    enum class Endpoint {
        GoogleAccounts,      // Google's OAuth 2.0 authorisation and token endpoints
        GoogleApi,           // Google APIs: user information, YouTube Data, Drive, uploads
        YoutubeSite,         // YouTube web site: channel and video links
        GoogleDriveSite,     // Google Drive web site: profile link
        VimeoApi,            // Vimeo API and its OAuth 2.0 endpoints
        VimeoImages,         // Vimeo image host: portraits and the default picture
        FacebookGraph,       // Facebook Graph API and its token endpoint
        FacebookGraphVideo,  // Facebook video upload host
        FacebookSite,        // Facebook web site: sign-in dialog, post, photo and video links
        FacebookProfile,     // Facebook profile host (the site's bare domain)
        KaltorCloud,         // KaltorCloud service
        SkypeSignIn,         // Skype web sign-in service
        SkypeAccount,        // Skype account service that receives login and password
        SkypeWebClient,      // Skype web client origin
        SkypeContacts,       // Skype contacts service
        SkypeMessaging,      // Skype messaging service
        UnsplashApi,         // Unsplash API
        UnsplashSite,        // Unsplash web site: root of the referral links
    };

    // The origin of an endpoint host.
    static QString endpoint(Endpoint endpoint);
    // Sets an endpoint's origin. Accepts https, and http only for a loopback host (for local
    // stand-ins); returns false and keeps the current value otherwise.
    static bool setEndpoint(Endpoint endpoint, const QString& origin);
    // The origin of an endpoint followed by the path (which starts with "/").
    static QUrl url(Endpoint endpoint, const QString& path);
    // Whether a URL from a reply lies on an endpoint's origin (scheme, host and port), so that
    // it may be sent the access token.
    static bool isOnEndpoint(Endpoint endpoint, const QUrl& url);

    // Host name of Skype's sign-in proxy (not an origin). The library never connects to it: it
    // names the proxy to the sign-in and account services, so any name serves a local stand-in.
    // Accepts a bare host name or IPv4 address (letters, digits, "." and "-"); returns false and
    // keeps the current value otherwise.
    static QString skypeSignInProxyHost();
    static bool setSkypeSignInProxyHost(const QString& host);

    // The pass phrase from which the token store derives its cipher key. Read when a service
    // object is created.
    static QString tokenStorePassPhrase();
    static void setTokenStorePassPhrase(const QString& passPhrase);

    // Back to the built-in defaults: the services' public hosts and the default pass phrase.
    static void restoreDefaults();

    static bool isLoopbackHost(const QString& host);
};

}  // namespace Social
}  // namespace Kaltor
