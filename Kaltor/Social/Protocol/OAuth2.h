#pragma once

#include <QString>

namespace Kaltor {
namespace Social {

// The sign-in channel of the OAuth 2.0 services. Only the client settings that every service
// constructor takes are declared here.
class OAuth2 {
public:
    // The client settings of one service, filled by the host.
    struct AuthInfo {
        QString clientId;
        QString clientSecret;
        QString scope;
        QString redirectUrl;
        QString applicationName;
        QString localhostPolicy;
    };
};

}  // namespace Social
}  // namespace Kaltor
