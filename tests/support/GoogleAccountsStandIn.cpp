/*
 * Points the library's Google accounts endpoint at a local OAuth server and prepares
 * authenticators for it. A test calls start(), may seed a backing map with writeSignedIn(),
 * creates an authenticator over that map and reads the result with stored().
 */
#include "support/GoogleAccountsStandIn.h"

#include "Kaltor/Social/Protocol/Settings.h"
#include "o2/O2Google.h"

namespace KaltorTest {

namespace {
// Stored keys have the form prefix, dot, client id; seeding and reading both go through here so
// that they agree.
QString clientKey(const QString& prefix) {
    return prefix + "." + QString::fromLatin1(GoogleAccountsStandIn::CLIENT_ID);
}
}  // namespace

GoogleAccountsStandIn::GoogleAccountsStandIn()
    : OAuthStandIn(QString::fromLatin1(AUTHORIZE_PATH), QString::fromLatin1(TOKEN_PATH)) {}

bool GoogleAccountsStandIn::start() {
    // The origin is asked for only after listen() has succeeded.
    return listen() && Kaltor::Social::Settings::setEndpoint(
                           Kaltor::Social::Settings::Endpoint::GoogleAccounts, origin());
}

// Copies the tokens as they are now; a later change to them does not reach the map.
void GoogleAccountsStandIn::writeSignedIn(MemoryStore::Backing* backing) const {
    backing->insert(clientKey("linked"), QStringLiteral("1"));
    backing->insert(clientKey("token"), accessToken);
    backing->insert(clientKey("refreshtoken"), refreshToken);
}

O2Google* GoogleAccountsStandIn::newAuthenticator(MemoryStore::Backing* backing,
                                                  const QString& scope, quint16 localPort) {
    // Created without a parent, so the caller has to delete it.
    auto* authenticator = new O2Google;
    authenticator->setClientId(QString::fromLatin1(CLIENT_ID));
    authenticator->setClientSecret(QString::fromLatin1(CLIENT_SECRET));
    authenticator->setScope(scope);
    authenticator->setLocalPort(localPort);
    authenticator->setStore(new MemoryStore(backing));
    return authenticator;
}

QString GoogleAccountsStandIn::stored(const MemoryStore::Backing& backing, const QString& prefix) {
    return backing.value(clientKey(prefix));
}

}  // namespace KaltorTest
