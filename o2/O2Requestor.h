#pragma once

#include <functional>

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QTimer>

class QHttpMultiPart;
class QNetworkAccessManager;
class O2;

// Sends one authorised request at a time: it adds the access token, when there is one (as the query
// item "access_token" and/or an "Authorization" header), applies a time-out that upload progress
// restarts, and after an HTTP 401 refreshes the token and repeats that same request once, with
// its own verb, body and time-out. A reply beyond MAX_REPLY_BYTES (ReplyLimit.h) is aborted
// and finishes with ProtocolFailure, unless its request was marked with setWithoutReplyLimit;
// such requests also keep Qt's handling of compressed replies, the others ask for none. A
// redirect is not followed and finishes with ProtocolFailure too, but for a "308 Resume
// Incomplete" that the request was marked to expect (expectResumeIncomplete in Util.h).
//
// A stored access token that holds control characters is never sent: it is refreshed first, and
// without a usable refresh token the user is signed out and the request fails unsent.
//
// A multipart body without a Qt parent is taken over by the requestor and dies with it; give it
// a parent to keep it. Either way it must live until the request has finished. A multipart body
// cannot be sent twice: after a 401 the token is refreshed, but the request ends with the 401.
class O2Requestor : public QObject {
    Q_OBJECT

public:
    // Takes a reply's body piece by piece as it arrives; false stops the reply.
    using BodySink = std::function<bool(const QByteArray& piece)>;
    // Asked once the headers of a reply are in: a sink to stream its body to, or none to have
    // it read whole when the reply ends.
    using SinkChooser = std::function<BodySink(const QNetworkReply& reply)>;

    O2Requestor(QNetworkAccessManager* manager, O2* authenticator, QObject* parent = nullptr);
    ~O2Requestor() override;

    void setAddAccessTokenInQuery(bool value);
    // "%1" stands for the access token; empty sends no "Authorization" header.
    void setAccessTokenInAuthenticationHTTPHeaderFormat(const QString& value);
    // For requests started afterwards. A body that goes to a sink is not held: Qt keeps at most
    // STREAM_BUFFER_BYTES of it, the finished signal carries none of it, and the time-out counts
    // from the last bytes that arrived. A sink that refuses a piece stops the reply, which then
    // finishes with OperationCanceledError.
    void setSinkChooser(SinkChooser chooser);

    static constexpr qint64 STREAM_BUFFER_BYTES = 262144;

    static constexpr int DEFAULT_TIMEOUT_MS = 60000;

public slots:
    // Each start returns the request id (unique within the process), or -1 while a request of
    // this requestor is still running. The result always arrives later through finished.
    int get(const QNetworkRequest& request, int timeoutMs = DEFAULT_TIMEOUT_MS);
    int post(const QNetworkRequest& request, const QByteArray& data,
             int timeoutMs = DEFAULT_TIMEOUT_MS);
    int post(const QNetworkRequest& request, QHttpMultiPart* multiPart,
             int timeoutMs = DEFAULT_TIMEOUT_MS);
    int put(const QNetworkRequest& request, const QByteArray& data,
            int timeoutMs = DEFAULT_TIMEOUT_MS);
    int put(const QNetworkRequest& request, QHttpMultiPart* multiPart,
            int timeoutMs = DEFAULT_TIMEOUT_MS);
    int customRequest(const QNetworkRequest& request, const QByteArray& verb,
                      const QByteArray& data, int timeoutMs = DEFAULT_TIMEOUT_MS);
    // Aborts the request in progress: its network reply is aborted and it finishes with
    // OperationCanceledError.
    void abort();

signals:
    void uploadProgress(int id, qint64 bytesSent, qint64 bytesTotal);
    void finished(int id, QNetworkReply::NetworkError error, QByteArray data);
    void finished(int id, QNetworkReply::NetworkError error, QByteArray data,
                  QList<QNetworkReply::RawHeaderPair> headers);

private:
    enum class Phase { Idle, Sending, Refreshing };

    int start(const QNetworkRequest& request, const QByteArray& verb, const QByteArray& data,
              QHttpMultiPart* multiPart, int timeoutMs);
    void send();
    void refreshBeforeSending();
    // Waits for the authenticator's refresh, the one this request gets, to send it again.
    void awaitRefresh();
    QNetworkRequest authorised(const QNetworkRequest& request) const;
    void onReplyFinished();
    bool isUnfollowedRedirect(const QNetworkReply* finishedReply) const;
    void onMetaDataChanged();
    void onStreamReadyRead();
    void logNoReply(QNetworkReply::NetworkError error, const QUrl& url) const;
    void onUploadProgress(qint64 sent, qint64 total);
    void onTimeout();
    void onRefreshFinished(QNetworkReply::NetworkError error);
    void finish(QNetworkReply::NetworkError error, const QByteArray& body,
                const QList<QNetworkReply::RawHeaderPair>& headers);
    void dropReply();

    QNetworkAccessManager* manager;
    QPointer<O2> authenticator;
    bool addAccessTokenInQuery = true;
    QString authorizationHeaderFormat;

    Phase phase = Phase::Idle;
    int id = -1;
    QNetworkRequest request;
    QByteArray verb;
    QByteArray data;
    QPointer<QHttpMultiPart> multiPart;
    int timeoutMs = DEFAULT_TIMEOUT_MS;
    bool retried = false;
    bool bodySent = false;  // a multipart body has been handed to a network reply
    bool timedOut = false;
    QPointer<QNetworkReply> reply;
    QTimer timer;
    QByteArray refusedBody;
    QList<QNetworkReply::RawHeaderPair> refusedHeaders;
    QMetaObject::Connection refreshConnection;
    SinkChooser sinkChooser;
    BodySink sink;             // of the reply in progress, when its body is streamed
    bool sinkChosen = false;   // the chooser has been asked about the reply in progress
    bool sinkRefused = false;  // the sink refused a piece and the reply was stopped
};
