#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include "support/ScriptedHttpServer.h"

namespace KaltorTest {

// Skype's sign-in chain and its contacts and messaging services on loopback, each service on
// its own address so that cookies stay apart as they do between the real hosts:
//   sign-in service   127.0.0.1   first request, then a 302 (session cookie) to the account
//                                 service; the t post answered with the skypetoken page
//   account service   127.0.0.2   authorise (cookie, 302), the form page with the PPFT, the
//                                 credentials post (checks the form, PPFT, "CkTst" and the
//                                 chain's cookie; sets a session cookie that skips the form
//                                 on the next visit, as the real service does)
//   contacts service  127.0.0.3   the contact list of the account whose Skype token arrives
//   messaging service 127.0.0.4   endpoint registration ("Set-RegistrationToken") and message
//                                 posts, deduplicated by "clientmessageid"
// The web client origin (127.0.0.5) and the sign-in proxy (127.0.0.6) are names only: no
// request goes there. Every stage can be given one scripted answer in place of its own.
class SkypeStandIn : public QObject {
public:
    enum class Stage {
        SignInStart,   // GET /login/oauth/microsoft on the sign-in service
        Authorize,     // GET /oauth20_authorize.srf on the account service
        FormPage,      // GET /login.srf on the account service
        Credentials,   // POST /ppsecure/post.srf on the account service
        TokenPage,     // POST /login/microsoft on the sign-in service
        Registration,  // GET /v1/users/ME/endpoints on the messaging service
        Contacts,      // GET /contacts/v2/users/SELF on the contacts service
        Message,       // POST /v1/users/ME/conversations/<id>/messages
    };

    struct Account {
        QString login;
        QString password;
        QString skypeToken;
        QString registrationToken;
        QByteArray contactsJson;  // the contact-list reply
    };

    // What the credentials post brought, decoded as a form.
    struct Credentials {
        QString login;
        QString password;
        bool probeCookie = false;    // "CkTst" arrived with a "G" and a millisecond time
        bool chainCookie = false;    // the cookie set on the way to the form arrived
        bool sessionCookie = false;  // a session cookie of an earlier sign-in arrived
    };

    struct Message {
        QString conversation;  // the path segment, percent-decoded
        QByteArray target;     // the request target as sent
        QString clientMessageId;
        QString content;      // as posted
        QString text;         // the RichText content read as markup: its text
        bool markup = false;  // the content held elements
        QString messageType;
        QString contentType;
        QString account;  // login of the account whose registration token came
    };

    static inline const QString WEB_CLIENT_ORIGIN = QStringLiteral("http://127.0.0.5");
    static inline const QString PROXY_HOST = QStringLiteral("127.0.0.6");

    explicit SkypeStandIn(QObject* parent = nullptr);

    bool listen();
    // Points the library's Skype settings at the stand-in.
    bool applySettings() const;

    // An account; its tokens and contacts are made up from the number of accounts.
    Account& addAccount(const QString& login, const QString& password);
    Account account(const QString& login) const;

    // The next request of the stage is answered with this reply instead of its own.
    void overrideNext(Stage stage, const HttpReply& reply);
    // Final page and registration header forms. "%1" is the token.
    void setTokenPageStatus(int status);
    void setTokenPageForm(const QByteArray& form);
    void setRegistrationHeaderForm(const QByteArray& form);

    QList<Credentials> credentials() const;
    QStringList refusals() const;     // why the stand-in refused requests, in order
    QList<Message> messages() const;  // delivered, each clientmessageid once
    int messagePosts() const;
    QStringList skypeTokensSeen() const;  // "X-Skypetoken" of the contact requests

    ScriptedHttpServer& signInServer() { return signIn; }
    ScriptedHttpServer& accountServer() { return accountService; }
    ScriptedHttpServer& contactsServer() { return contacts; }
    ScriptedHttpServer& messagingServer() { return messaging; }

private:
    HttpReply signInStart(const HttpRequest& request);
    HttpReply authorize(const HttpRequest& request);
    HttpReply formPage(const HttpRequest& request);
    HttpReply credentialsPost(const HttpRequest& request);
    HttpReply tokenPage(const HttpRequest& request);
    HttpReply registration(const HttpRequest& request);
    HttpReply contactList(const HttpRequest& request);
    HttpReply message(const HttpRequest& request);
    HttpReply tPage(const Account& account);
    bool takeOverride(Stage stage, HttpReply* reply);
    HttpReply refuse(int status, const QString& reason);
    const Account* accountWhere(const std::function<bool(const Account&)>& matches) const;

    ScriptedHttpServer signIn;
    ScriptedHttpServer accountService;
    ScriptedHttpServer contacts;
    ScriptedHttpServer messaging;
    QList<Account> accounts;
    QMap<Stage, QList<HttpReply>> overrides;
    QSet<QString> chainCookies;  // set on the way to the form
    QSet<QString> issuedPpft;
    QMap<QString, QString> issuedT;   // t value -> login
    QMap<QString, QString> sessions;  // session cookie -> login
    int tokenPageStatus = 200;
    QByteArray tokenPageForm =
        "<html><body><form><input type=\"hidden\" name=\"skypetoken\" value=\"%1\"/>"
        "<input type=\"hidden\" name=\"expires_in\" value=\"86400\"/></form></body></html>";
    QByteArray registrationHeaderForm = "registrationToken=%1; expires=1900000000";
    QList<Credentials> received;
    QStringList refused;
    QList<Message> delivered;
    QSet<QString> messageIds;
    int posts = 0;
    QStringList contactTokens;
    int counter = 0;
};

}  // namespace KaltorTest
