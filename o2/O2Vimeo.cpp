/*
 * Supplies the O2 base class with Vimeo's addresses, built on every call, and with a starting
 * scope.
 */
#include "o2/O2Vimeo.h"

#include "Kaltor/Social/Protocol/Settings.h"

namespace {
using Kaltor::Social::Settings;
const QString PATH_AUTHORIZE = QStringLiteral("/oauth/authorize");
const QString PATH_TOKEN = QStringLiteral("/oauth/access_token");
const QString DEFAULT_SCOPE = QStringLiteral("public");
}  // namespace

O2Vimeo::O2Vimeo(QObject* parent) : O2(parent) {
    // Set during construction, so a caller that wants another scope has to set it afterwards.
    setScope(DEFAULT_SCOPE);
}

QUrl O2Vimeo::defaultRequestUrl() const {
    return Settings::url(Settings::Endpoint::VimeoApi, PATH_AUTHORIZE);
}

QUrl O2Vimeo::defaultTokenUrl() const {
    return Settings::url(Settings::Endpoint::VimeoApi, PATH_TOKEN);
}

QUrl O2Vimeo::defaultRefreshTokenUrl() const {
    return defaultTokenUrl();
}
