/*
 * Supplies the O2 base class with Google's addresses, building each one from the Settings host on
 * every call instead of storing it.
 */
#include "o2/O2Google.h"

#include "Kaltor/Social/Protocol/Settings.h"

namespace {
using Kaltor::Social::Settings;
const QString PATH_AUTHORIZE = QStringLiteral("/o/oauth2/auth");
const QString PATH_TOKEN = QStringLiteral("/o/oauth2/token");
}  // namespace

O2Google::O2Google(QObject* parent) : O2(parent) {}

QUrl O2Google::defaultRequestUrl() const {
    return Settings::url(Settings::Endpoint::GoogleAccounts, PATH_AUTHORIZE);
}

QUrl O2Google::defaultTokenUrl() const {
    return Settings::url(Settings::Endpoint::GoogleAccounts, PATH_TOKEN);
}

// Goes through defaultTokenUrl, so changing the token path moves refreshes too.
QUrl O2Google::defaultRefreshTokenUrl() const {
    return defaultTokenUrl();
}
