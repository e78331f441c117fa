#pragma once

#include <memory>

#include <QNetworkReply>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include "o2/O0BaseAuth.h"

class QNetworkAccessManager;
class QTimer;
class O2ReplyServer;

// An OAuth 2.0 authenticator for the authorisation-code flow: it signs the user in through the
// browser and a local reply server, exchanges the code for tokens, and refreshes the access
// token when asked.
class O2 : public O0BaseAuth {
    Q_OBJECT

public:
    enum GrantFlow { GrantFlowAuthCode };

    explicit O2(QObject* parent = nullptr);
    ~O2() override;

    GrantFlow grantFlow() const { return GrantFlowAuthCode; }

    // Space-separated scopes; a sign-in turns the spaces into "+" in the stored value.
    QString scope() const;
    void setScope(const QString& value);

    // The endpoints. A value set here holds; otherwise the preset's default is read from the
    // library settings each time a sign-in or refresh starts.
    QUrl requestUrl() const;
    void setRequestUrl(const QUrl& value);
    QUrl tokenUrl() const;
    void setTokenUrl(const QUrl& value);
    QUrl refreshTokenUrl() const;
    void setRefreshTokenUrl(const QUrl& value);

    // The redirect URI template, "%1" standing for the reply server's port. A template naming
    // "localhost" makes the reply server listen on ::1 as well as on 127.0.0.1.
    QString localhostPolicy() const;
    void setLocalhostPolicy(const QString& value);
    // The redirect URI of the sign-in in progress ("" before one starts).
    QString redirectUri() const;

    // The stored expiry (seconds since the epoch; the preset may store it otherwise).
    qint64 expires();

    // Time-out of the token exchange and of a refresh.
    static constexpr int TOKEN_REQUEST_TIMEOUT_MS = 60000;
    static constexpr const char* DEFAULT_LOCALHOST_POLICY = "http://127.0.0.1:%1/";

public slots:
    // Starts a browser sign-in; emits openBrowser before it returns, or linkingFailed when the
    // reply server cannot listen.
    void link() override;
    // Forgets the sign-in and clears the stored token values.
    void unlink() override;
    // Refreshes the access token; ends with refreshFinished. A refresh already running is not
    // started twice: its end answers both callers. Without a usable refresh token (none, or one
    // holding control characters) the user is signed out at once.
    virtual void refresh();

signals:
    void refreshFinished(QNetworkReply::NetworkError error);
    void scopeChanged();
    void requestUrlChanged();
    void tokenUrlChanged();
    void refreshTokenUrlChanged();

protected:
    // The preset's endpoints, computed when they are needed. Empty by default.
    virtual QUrl defaultRequestUrl() const;
    virtual QUrl defaultTokenUrl() const;
    virtual QUrl defaultRefreshTokenUrl() const;

    // Sends the request that exchanges the code for tokens (a form POST by default).
    virtual QNetworkReply* sendTokenExchange(const QString& code);
    // Stores the tokens of a successful exchange reply; false, and nothing stored, when the
    // reply has no usable token.
    virtual bool storeTokenReply(const QByteArray& body);
    // Whether a reply's tokens can be kept: an access token, and neither token holding control
    // characters, which in the Authorization header of every later request would end it and
    // start headers of the sender's choosing.
    static bool areUsableTokens(const QString& accessToken, const QString& refreshToken);

    QNetworkAccessManager* networkManager() const;
    static QByteArray formEncode(const QList<QPair<QString, QString>>& fields);

private:
    void onVerificationReceived(const QMap<QString, QString>& items);
    void onTokenReplyFinished(QNetworkReply* reply);
    void onRefreshReplyFinished(QNetworkReply* reply);
    void finishRefresh(QNetworkReply::NetworkError error);
    void failLinking();
    void closeReplyServer();
    void dropTokenReply();
    QNetworkReply* startTimed(QNetworkReply* reply);

    QString scope_;
    QUrl requestUrl_;
    QUrl tokenUrl_;
    QUrl refreshTokenUrl_;
    QString localhostPolicy_ = QString::fromLatin1(DEFAULT_LOCALHOST_POLICY);
    QString redirectUri_;
    QString state;
    QNetworkAccessManager* manager;        // child
    O2ReplyServer* replyServer = nullptr;  // child, created by the first sign-in
    QNetworkReply* tokenReply = nullptr;
    QNetworkReply* refreshReply = nullptr;
    bool refreshOutdated = false;   // the running refresh is of a sign-in that is over
    QString refreshStartedWith;     // the refresh token the running refresh sent
    bool awaitingRedirect = false;  // a sign-in waits for the browser's reply
};
