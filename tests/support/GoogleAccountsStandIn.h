#pragma once

#include <QString>

#include "support/MemoryStore.h"
#include "support/OAuthStandIn.h"

class O2Google;

namespace KaltorTest {

// The OAuth stand-in at Google's accounts paths, and the test client that the channel, o2 and
// browser tests sign in with: its credentials, its signed-in values and authenticators for it.
class GoogleAccountsStandIn : public OAuthStandIn {
public:
    static constexpr const char* CLIENT_ID = "client-7";
    static constexpr const char* CLIENT_SECRET = "secret-9";
    static constexpr const char* AUTHORIZE_PATH = "/o/oauth2/auth";
    static constexpr const char* TOKEN_PATH = "/o/oauth2/token";

    GoogleAccountsStandIn();

    // Listens and points the library's GoogleAccounts endpoint at this stand-in.
    bool start();

    // Writes into the backing the values of the test client signed in with this stand-in's
    // access and refresh tokens.
    void writeSignedIn(MemoryStore::Backing* backing) const;
    // A new authenticator without a parent for the test client, its values kept in a store
    // over the backing.
    static O2Google* newAuthenticator(MemoryStore::Backing* backing, const QString& scope,
                                      quint16 localPort = 0);
    // What the test client has stored in the backing under the prefix ("token", ...).
    static QString stored(const MemoryStore::Backing& backing, const QString& prefix);
};

}  // namespace KaltorTest
