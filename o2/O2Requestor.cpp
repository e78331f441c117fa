#include "o2/O2Requestor.h"

#include <QHttpMultiPart>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QUrlQuery>

#include <glog/logging.h>

#include "Kaltor/Social/Protocol/ReplyLimit.h"
#include "Kaltor/Social/Protocol/Util.h"
#include "o2/O2.h"

namespace {
const QString QUERY_ACCESS_TOKEN = QStringLiteral("access_token");
const QByteArray HEADER_AUTHORIZATION = QByteArrayLiteral("Authorization");
const QByteArray VERB_GET = QByteArrayLiteral("GET");
const QByteArray VERB_POST = QByteArrayLiteral("POST");
const QByteArray VERB_PUT = QByteArrayLiteral("PUT");
// A streamed body is read once this much of it waits, half of what Qt holds, so that Qt never
// stops for it: with Qt's buffer limited, every read wakes its network thread to fill the
// buffer again, and reads at each arriving packet would cost more than the transfer.
constexpr qint64 STREAM_READ_THRESHOLD = O2Requestor::STREAM_BUFFER_BYTES / 2;

// Request ids are unique within the process, across all requestors.
int nextRequestId() {
    static int counter = 0;
    return counter++;
}
}  // namespace

O2Requestor::O2Requestor(QNetworkAccessManager* manager, O2* authenticator, QObject* parent)
    : QObject(parent), manager(manager), authenticator(authenticator) {
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, &O2Requestor::onTimeout);
}

O2Requestor::~O2Requestor() {
    QObject::disconnect(refreshConnection);
    // At once, not later: the reply may read from a multipart body that dies with this object.
    QNetworkReply* current = reply.data();
    dropReply();
    delete current;
}

void O2Requestor::setAddAccessTokenInQuery(bool value) {
    addAccessTokenInQuery = value;
}

void O2Requestor::setAccessTokenInAuthenticationHTTPHeaderFormat(const QString& value) {
    authorizationHeaderFormat = value;
}

void O2Requestor::setSinkChooser(SinkChooser chooser) {
    sinkChooser = std::move(chooser);
}

int O2Requestor::get(const QNetworkRequest& request, int timeoutMs) {
    return start(request, VERB_GET, QByteArray(), nullptr, timeoutMs);
}

int O2Requestor::post(const QNetworkRequest& request, const QByteArray& data, int timeoutMs) {
    return start(request, VERB_POST, data, nullptr, timeoutMs);
}

int O2Requestor::post(const QNetworkRequest& request, QHttpMultiPart* multiPart, int timeoutMs) {
    return start(request, VERB_POST, QByteArray(), multiPart, timeoutMs);
}

int O2Requestor::put(const QNetworkRequest& request, const QByteArray& data, int timeoutMs) {
    return start(request, VERB_PUT, data, nullptr, timeoutMs);
}

int O2Requestor::put(const QNetworkRequest& request, QHttpMultiPart* multiPart, int timeoutMs) {
    return start(request, VERB_PUT, QByteArray(), multiPart, timeoutMs);
}

int O2Requestor::customRequest(const QNetworkRequest& request, const QByteArray& verb,
                               const QByteArray& data, int timeoutMs) {
    return start(request, verb, data, nullptr, timeoutMs);
}

int O2Requestor::start(const QNetworkRequest& request, const QByteArray& verb,
                       const QByteArray& data, QHttpMultiPart* multiPart, int timeoutMs) {
    if (phase != Phase::Idle) return -1;
    id = nextRequestId();
    this->request = request;
    // The reply is read whole: a compressed one must not grow past the limit as Qt inflates it.
    Kaltor::Social::askForIdentityEncoding(this->request);
    this->verb = verb;
    this->data = data;
    this->multiPart = multiPart;
    if (multiPart && !multiPart->parent()) multiPart->setParent(this);
    this->timeoutMs = timeoutMs;
    retried = false;
    bodySent = false;
    phase = Phase::Sending;
    send();
    return id;
}

QNetworkRequest O2Requestor::authorised(const QNetworkRequest& original) const {
    QNetworkRequest authorisedRequest(original);
    const QString token = authenticator ? authenticator->token() : QString();
    // Signed out (a refused refresh ends the sign-in while requests run): an empty token
    // would only tell the server and its logs that this client has none.
    if (token.isEmpty()) return authorisedRequest;
    if (addAccessTokenInQuery) {
        QUrl url = original.url();
        QUrlQuery query(url);
        // Encoded: the token comes from the server, and QUrlQuery would read a "%" in it as
        // an escape and send a "+" raw, which the server takes for a space.
        query.addQueryItem(QUERY_ACCESS_TOKEN, QString::fromLatin1(QUrl::toPercentEncoding(token)));
        url.setQuery(query);
        authorisedRequest.setUrl(url);
    }
    if (!authorizationHeaderFormat.isEmpty()) {
        authorisedRequest.setRawHeader(HEADER_AUTHORIZATION,
                                       authorizationHeaderFormat.arg(token).toLatin1());
    }
    return authorisedRequest;
}

void O2Requestor::send() {
    // A stored token that fails the check token replies pass (a damaged or planted store) is
    // never sent.
    if (authenticator && Kaltor::Social::hasControlCharacters(authenticator->token())) {
        refreshBeforeSending();
        return;
    }
    const QNetworkRequest wire = authorised(request);
    timedOut = false;
    bodySent = !multiPart.isNull();
    if (multiPart && verb == VERB_POST) {
        reply = manager->post(wire, multiPart.data());
    } else if (multiPart && verb == VERB_PUT) {
        reply = manager->put(wire, multiPart.data());
    } else if (verb == VERB_GET) {
        reply = manager->get(wire);
    } else if (verb == VERB_POST) {
        reply = manager->post(wire, data);
    } else if (verb == VERB_PUT) {
        reply = manager->put(wire, data);
    } else {
        reply = manager->sendCustomRequest(wire, verb, data);
    }
    connect(reply, &QNetworkReply::finished, this, &O2Requestor::onReplyFinished);
    connect(reply, &QNetworkReply::uploadProgress, this, &O2Requestor::onUploadProgress);
    sink = nullptr;
    sinkChosen = false;
    sinkRefused = false;
    if (sinkChooser)
        connect(reply, &QNetworkReply::metaDataChanged, this, &O2Requestor::onMetaDataChanged);
    Kaltor::Social::limitReplySize(reply);
    timer.start(timeoutMs);
}

bool O2Requestor::isUnfollowedRedirect(const QNetworkReply* finishedReply) const {
    // Qt follows no redirect here, and none is followed by hand: the token, and a body, would
    // go wherever the server pointed. A 3xx is no answer to the request, unless it is the 308
    // that the request's protocol expects.
    if (finishedReply->error() != QNetworkReply::NoError ||
        Kaltor::Social::isSuccessStatus(finishedReply))
        return false;
    LOG(ERROR) << "Request " << id << " answered with HTTP status "
               << finishedReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt()
               << ", a redirect that is not followed";
    return true;
}

void O2Requestor::refreshBeforeSending() {
    // In a header the token would end it and start headers of its own (a damaged or planted
    // store); the token itself stays out of the log.
    LOG(WARNING) << "The stored access token holds control characters: request " << id
                 << " is not sent with it";
    if (retried) {
        // Refreshed tokens are checked before they are stored, so another store write put
        // this one there; one refresh per request is all it gets.
        finish(QNetworkReply::AuthenticationRequiredError, QByteArray(), {});
        return;
    }
    awaitRefresh();
    // From the event loop: a refresh that cannot start ends at once, and a request's result
    // never comes before its start has returned.
    QTimer::singleShot(0, this, [this] {
        if (phase == Phase::Refreshing && authenticator) authenticator->refresh();
    });
}

void O2Requestor::awaitRefresh() {
    retried = true;
    phase = Phase::Refreshing;
    refreshConnection =
        connect(authenticator.data(), &O2::refreshFinished, this, &O2Requestor::onRefreshFinished);
}

void O2Requestor::onMetaDataChanged() {
    if (sinkChosen || !reply || phase != Phase::Sending) return;
    sinkChosen = true;
    sink = sinkChooser(*reply);
    if (!sink) return;
    reply->setReadBufferSize(STREAM_BUFFER_BYTES);
    connect(reply, &QNetworkReply::readyRead, this, &O2Requestor::onStreamReadyRead);
}

void O2Requestor::onStreamReadyRead() {
    if (!reply || !sink) return;
    // A reply whose bytes keep coming is alive: its time-out counts from the last of them.
    timer.start(timeoutMs);
    if (reply->bytesAvailable() < STREAM_READ_THRESHOLD) return;
    if (sink(reply->readAll())) return;
    sinkRefused = true;
    reply->abort();  // finishes the reply, and so this request, with OperationCanceledError
}

void O2Requestor::onUploadProgress(qint64 sent, qint64 total) {
    if (phase != Phase::Sending) return;
    // A request that is still sending is alive: its time-out counts from the last progress.
    if (timer.isActive()) timer.start(timeoutMs);
    emit uploadProgress(id, sent, total);
}

void O2Requestor::onTimeout() {
    if (phase != Phase::Sending || !reply) return;
    LOG(WARNING) << "Request " << id << " timed out after " << timeoutMs << " ms";
    timedOut = true;
    reply->abort();  // finishes the reply, and so this request, with TimeoutError
}

void O2Requestor::onReplyFinished() {
    auto* finishedReply = qobject_cast<QNetworkReply*>(sender());
    if (!finishedReply || finishedReply != reply || phase != Phase::Sending) return;
    timer.stop();
    // A reply beyond the size limit is an unusable answer, not a cancel; whatever its status
    // (a 401 too), it is not sent again.
    const bool oversized = Kaltor::Social::exceedsReplyLimit(finishedReply);
    const bool redirected = !timedOut && !oversized && isUnfollowedRedirect(finishedReply);
    QNetworkReply::NetworkError error = timedOut                  ? QNetworkReply::TimeoutError
                                        : oversized || redirected ? QNetworkReply::ProtocolFailure
                                                                  : finishedReply->error();
    // An aborted reply is closed: reading it gives nothing but a warning from Qt.
    QByteArray body =
        timedOut || oversized || sinkRefused ? QByteArray() : finishedReply->readAll();
    if (sink) {
        // The rest of a streamed body goes where the rest of it went.
        if (error == QNetworkReply::NoError && !body.isEmpty() && !sink(body))
            error = QNetworkReply::OperationCanceledError;
        body.clear();
    }
    const QList<QNetworkReply::RawHeaderPair> headers = finishedReply->rawHeaderPairs();
    // Nothing came back, not even a status: nothing else can tell what happened.
    const bool noReply = !oversized && !sinkRefused && Kaltor::Social::gotNoReply(finishedReply);
    if (noReply && !timedOut) logNoReply(error, finishedReply->url());
    dropReply();

    if (error == QNetworkReply::AuthenticationRequiredError && !retried && authenticator) {
        // The token was refused: refresh it, then send this same request once more.
        LOG(INFO) << "Request " << id << " was refused with HTTP 401; refreshing the token";
        refusedBody = body;
        refusedHeaders = headers;
        awaitRefresh();
        authenticator->refresh();
        return;
    }
    const Kaltor::Social::NoReplyCame handingOn(noReply);
    finish(error, body, headers);
}

void O2Requestor::logNoReply(QNetworkReply::NetworkError error, const QUrl& url) const {
    const char* name = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error);
    // Host and path say which request it was; the query may carry the token.
    LOG(ERROR) << "Request " << id << " got no reply: " << (name ? name : "network error") << " ("
               << int(error) << "): " << Kaltor::Social::textForLog(url.host() + url.path());
}

void O2Requestor::onRefreshFinished(QNetworkReply::NetworkError error) {
    if (phase != Phase::Refreshing) return;
    QObject::disconnect(refreshConnection);
    if (error != QNetworkReply::NoError) {
        finish(error, refusedBody, refusedHeaders);
        return;
    }
    if (bodySent) {
        // A multipart body cannot be read a second time; the caller repeats it with the new
        // token if it wants to.
        finish(QNetworkReply::AuthenticationRequiredError, refusedBody, refusedHeaders);
        return;
    }
    refusedBody.clear();
    refusedHeaders.clear();
    phase = Phase::Sending;
    send();
}

void O2Requestor::abort() {
    if (phase == Phase::Idle) return;
    QObject::disconnect(refreshConnection);
    timer.stop();
    QByteArray body;
    QList<QNetworkReply::RawHeaderPair> headers;
    if (reply) headers = reply->rawHeaderPairs();
    dropReply();
    finish(QNetworkReply::OperationCanceledError, body, headers);
}

void O2Requestor::dropReply() {
    if (!reply) return;
    QNetworkReply* current = reply.data();
    reply = nullptr;
    current->disconnect(this);
    // Aborting stops a transfer that is still running, so a dropped upload is not completed.
    if (current->isRunning()) current->abort();
    current->deleteLater();
}

void O2Requestor::finish(QNetworkReply::NetworkError error, const QByteArray& body,
                         const QList<QNetworkReply::RawHeaderPair>& headers) {
    phase = Phase::Idle;
    timer.stop();
    sink = nullptr;
    emit finished(id, error, body);
    emit finished(id, error, body, headers);
}
