#pragma once

#include "o2/O2.h"

// Vimeo's OAuth 2.0 endpoints: "/oauth/authorize" and "/oauth/access_token" (also the refresh
// endpoint) on the library's Vimeo API host. Default scope "public".
class O2Vimeo : public O2 {
    Q_OBJECT

public:
    explicit O2Vimeo(QObject* parent = nullptr);

protected:
    QUrl defaultRequestUrl() const override;
    QUrl defaultTokenUrl() const override;
    QUrl defaultRefreshTokenUrl() const override;
};
