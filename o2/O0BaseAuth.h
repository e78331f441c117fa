#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantMap>

class O0AbstractStore;

// The state every authenticator shares: client credentials, the local port of the reply
// server, the reply page, and the values kept in a store. Every value is read from the store on
// each call and written to it at once, so two objects over one store agree.
class O0BaseAuth : public QObject {
    Q_OBJECT

public:
    explicit O0BaseAuth(QObject* parent = nullptr);
    ~O0BaseAuth() override;

    // Whether a sign-in is in force ("linked.<client id>" is not empty).
    virtual bool linked();
    // The current access token ("" when none).
    virtual QString token();
    virtual QString refreshToken();
    // The values of the last token reply that are not the token, the refresh token or the
    // expiry.
    QVariantMap extraTokens();

    QString clientId() const;
    void setClientId(const QString& value);
    QString clientSecret() const;
    void setClientSecret(const QString& value);

    // The port the reply server listens on; 0 lets the system choose a free one.
    int localPort() const;
    void setLocalPort(int value);

    // The bytes the reply server sends the browser after the sign-in reply arrived.
    QByteArray replyContent() const;
    void setReplyContent(const QByteArray& value);

    // Hands the values over to the store, which becomes a Qt child of the authenticator and
    // dies with it. The store held so far is released; null sets a fresh default store.
    void setStore(O0AbstractStore* store);
    O0AbstractStore* store() const;

    // The default port of the reply server.
    static constexpr int DEFAULT_LOCAL_PORT = 1965;

public slots:
    virtual void link() = 0;
    virtual void unlink() = 0;

signals:
    // The sign-in URL that the host opens in the system browser.
    void openBrowser(const QUrl& url);
    void closeBrowser();
    void linkedChanged();
    void linkingFailed();
    void linkingSucceeded();
    void clientIdChanged();
    void clientSecretChanged();
    void localPortChanged();

protected:
    // Writes "1" or "" and emits linkedChanged when the state changes.
    void setLinked(bool value);
    void setToken(const QString& value);
    void setTokenSecret(const QString& value);
    void setRefreshToken(const QString& value);
    void setExpires(qint64 value);
    void setCode(const QString& value);
    void setExtraTokens(const QVariantMap& value);

    QString storeKey(const char* prefix) const;
    QString storedValue(const char* prefix);
    void storeValue(const char* prefix, const QString& value);

    // Encodes a map the way the store keeps it: QDataStream bytes in standard base64.
    static QString encodeExtraTokens(const QVariantMap& map);
    static QVariantMap decodeExtraTokens(const QString& text);

private:
    O0AbstractStore* createDefaultStore();

    QString clientId_;
    QString clientSecret_;
    int localPort_ = DEFAULT_LOCAL_PORT;
    QByteArray replyContent_;
    O0AbstractStore* store_ = nullptr;  // child of the authenticator
};
