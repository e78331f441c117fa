#pragma once

#include "o2/O2.h"

// Facebook Login: the dialog "/v2.9/dialog/oauth" on the library's Facebook site host, the
// token endpoint "/oauth/access_token" on its Graph host, and no refresh endpoint (so a
// refresh, and a 401, sign the user out). The code is exchanged with a GET; the expiry is
// stored as the raw "expires_in" count and the whole reply as the extra tokens.
class O2Facebook : public O2 {
    Q_OBJECT

public:
    explicit O2Facebook(QObject* parent = nullptr);

protected:
    QUrl defaultRequestUrl() const override;
    QUrl defaultTokenUrl() const override;
    QUrl defaultRefreshTokenUrl() const override;
    QNetworkReply* sendTokenExchange(const QString& code) override;
    bool storeTokenReply(const QByteArray& body) override;
};
