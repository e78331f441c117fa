#pragma once

#include <memory>

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>

#include "Kaltor/Social/Protocol/Types.h"
#include "o2/O2Requestor.h"

class QHttpMultiPart;
class QNetworkAccessManager;
class O2;

namespace Kaltor {
namespace Social {

// The sign-in and request channel of one OAuth 2.0 service object. It owns an o2
// authenticator, signs the user in through the system browser and sends authorised requests,
// one requestor per request. Every sign-in and request gets a channel ticket at once; its one
// outcome arrives through requestReady.
class OAuth2 : public QObject {
    Q_OBJECT

public:
    // The client settings a host hands to a service constructor.
    struct AuthInfo {
        QString clientId;  // also the "%1" of the store keys
        QString clientSecret;
        QString scope;
        QString redirectUrl;  // its port (80 when it names none) is the reply server's
        QString applicationName;
        QString localhostPolicy;  // the form of the redirect URI, "%1" for the port
    };

    static const int SECOND_TIMEOUT;

    // Takes ownership of the authenticator, which must not be null.
    explicit OAuth2(O2* authenticator);
    ~OAuth2() override;

    // For requests started afterwards: the "Authorization" header ("%1" for the access token;
    // empty sends none) and whether the token goes into the query as "access_token".
    void setAuthorizationHeaderTemplate(const QString& value);
    void setAccessTokenInQuery(bool value);

    // The page the local reply server shows the browser after sign-in.
    void setReplyContent(const QByteArray& content);
    // Builds that page from the built-in template, naming the program.
    void setProgramName(const QString& name);
    // The page setProgramName builds, as text.
    static QString replyPage(const QString& programName);
    // The redirect URI template ("%1" for the reply server's port) of the host's client
    // settings: their localhostPolicy when given, else the redirect URL with its host
    // ("127.0.0.1" or "localhost") and path kept and the port left to the reply server.
    static QString localhostPolicy(const AuthInfo& authInfo);

    // Starts a sign-in, or confirms the current one; answered with Success or Failure.
    Ticket auth();
    // Withdraws a sign-in in progress and forgets the current sign-in.
    bool logout();
    bool loggedIn() const;
    // Refreshes the access token; the outcome arrives as refreshFinished.
    void refreshAuth();

    Ticket get(const QNetworkRequest& request, int timeoutMs);
    // A reply for which the chooser gives a sink streams its body there (O2Requestor).
    Ticket get(const QNetworkRequest& request, int timeoutMs, O2Requestor::SinkChooser sinkChooser);
    Ticket post(const QNetworkRequest& request, const QByteArray& data, int timeoutMs);
    // A multipart body without a Qt parent is taken over and released after the result; one
    // with a parent stays the caller's. Either way it must live until the result has arrived.
    Ticket post(const QNetworkRequest& request, QHttpMultiPart* multiPart, int timeoutMs);
    Ticket put(const QNetworkRequest& request, const QByteArray& data, int timeoutMs);
    Ticket put(const QNetworkRequest& request, QHttpMultiPart* multiPart, int timeoutMs);
    Ticket patch(const QNetworkRequest& request, const QByteArray& data, int timeoutMs);
    Ticket del(const QNetworkRequest& request, const QByteArray& data, int timeoutMs);

    // Withdraws a request (its network reply is aborted) or the sign-in in progress; the
    // Cancelled answer is emitted before this returns. Other tickets are ignored.
    void cancelOperation(Ticket ticket);

    // The next channel ticket.
    Ticket nextTicket();

public slots:
    // Opens the sign-in page in the system browser. Override to decide how it is opened.
    virtual void openBrowser(const QUrl& url);

signals:
    void requestReady(Kaltor::Social::Ticket ticket, Kaltor::Social::RequestResult result,
                      QByteArray data, QList<QNetworkReply::RawHeaderPair> headers);
    void uploadProgress(Kaltor::Social::Ticket ticket, qint64 bytesSent, qint64 bytesTotal);
    void refreshFinished(QNetworkReply::NetworkError error);

private slots:
    void handleRequestResult(int id, QNetworkReply::NetworkError error, QByteArray data,
                             QList<QNetworkReply::RawHeaderPair> headers);
    void handleUploadProgress(int id, qint64 sent, qint64 total);

private:
    void onLinkingChanged();
    void onLinkingFailed();
    O2Requestor* createRequestor();
    Ticket track(O2Requestor* requestor, int id, Ticket ticket);
    void answerSignInLater(Ticket ticket, RequestResult result);
    void emitAnswer(Ticket ticket, RequestResult result);

    std::unique_ptr<O2> authenticator;
    QNetworkAccessManager* networkManager;
    QMap<int, Ticket> pendingRequests;
    Ticket authTicket = -1;
    Ticket ticketCounter = 0;
    QString authorizationHeaderTemplate;
    bool accessTokenInQuery = true;

    QMap<int, QPointer<O2Requestor>> requestors;  // by request id, while pending
    QSet<Ticket> deferredSignInAnswers;           // sign-in tickets decided but not yet answered
    bool linking = false;                         // inside O2::link
};

}  // namespace Social
}  // namespace Kaltor
