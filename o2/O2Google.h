#pragma once

#include "o2/O2.h"

// Google's OAuth 2.0 endpoints: "/o/oauth2/auth" and "/o/oauth2/token" (also the refresh
// endpoint) on the library's Google accounts host.
class O2Google : public O2 {
    Q_OBJECT

public:
    explicit O2Google(QObject* parent = nullptr);

protected:
    QUrl defaultRequestUrl() const override;
    QUrl defaultTokenUrl() const override;
    QUrl defaultRefreshTokenUrl() const override;
};
