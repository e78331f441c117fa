#include "Kaltor/Social/Protocol/OAuth2.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QNetworkAccessManager>
#include <QTimer>

#include <glog/logging.h>

#include "o2/O2.h"
#include "o2/O2Requestor.h"

namespace Kaltor {
namespace Social {

namespace {
const QByteArray VERB_PATCH = QByteArrayLiteral("PATCH");
const QByteArray VERB_DELETE = QByteArrayLiteral("DELETE");
const QString LOOPBACK_IPV4 = QStringLiteral("127.0.0.1");
const QString LOCALHOST = QStringLiteral("localhost");

// The page the reply server shows after sign-in; TITLE, HEADER and TEXT are filled in.
const char REPLY_PAGE_TEMPLATE[] =
    "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">"
    "<title>TITLE</title><style>#container {margin: 6em auto 0px auto;\tmax-width: 400px;\t"
    "font-family: 'arial regular', arial, sans-serif;}#container img {width: 16px;height: "
    "16px;\tfloat: left;\tmargin-right: 0.5em;}#container h1 {margin: 0px 0px 0.75em 0px;\t"
    "font-size: 28px;}#container p {\tmargin-top: 0px;font-size: 20px;}</style></head><body>"
    "<div id=\"container\"><h1>HEADER</h1><p>TEXT</p></div></body></html>";
}  // namespace

const int OAuth2::SECOND_TIMEOUT = 1000;

// The network manager is a child of the channel, while the authenticator is held by the
// unique_ptr. The authenticator's refreshFinished is connected signal to signal, so refresh
// outcomes pass straight through without a ticket.
OAuth2::OAuth2(O2* authenticator)
    : QObject(nullptr)
    , authenticator(authenticator)
    , networkManager(new QNetworkAccessManager(this)) {
    Q_ASSERT(authenticator);
    connect(authenticator, &O2::linkedChanged, this, &OAuth2::onLinkingChanged);
    connect(authenticator, &O2::linkingFailed, this, &OAuth2::onLinkingFailed);
    connect(authenticator, &O2::openBrowser, this, &OAuth2::openBrowser);
    connect(authenticator, &O2::refreshFinished, this, &OAuth2::refreshFinished);
}

OAuth2::~OAuth2() {
    // Nothing is reported once the channel goes: no authenticator signal, no requestor result.
    authenticator->disconnect(this);
    for (const QPointer<O2Requestor>& requestor : qAsConst(requestors)) {
        if (requestor) requestor->disconnect(this);
    }
    // Requestors that have left the map but still await deleteLater are found here as children.
    // They are deleted now because they were given a raw pointer to the authenticator, and QObject
    // would delete its children only after the members are gone.
    const QList<O2Requestor*> children =
        findChildren<O2Requestor*>(QString(), Qt::FindDirectChildrenOnly);
    for (O2Requestor* requestor : children) {
        requestor->disconnect(this);
        delete requestor;
    }
    authenticator.reset();
}

void OAuth2::setAuthorizationHeaderTemplate(const QString& value) {
    authorizationHeaderTemplate = value;
}

void OAuth2::setAccessTokenInQuery(bool value) {
    accessTokenInQuery = value;
}

void OAuth2::setReplyContent(const QByteArray& content) {
    authenticator->setReplyContent(content);
}

// The replacement is case-sensitive, so TITLE is filled in while the lower-case title tags stay
// intact. For a program named Demo the title becomes "Return to Demo".
QString OAuth2::replyPage(const QString& programName) {
    QString page = QString::fromUtf8(REPLY_PAGE_TEMPLATE);
    page.replace(
        QStringLiteral("TITLE"),
        QCoreApplication::translate("Kaltor::Social::OAuth2", "Return to %1").arg(programName));
    page.replace(QStringLiteral("HEADER"),
                 QCoreApplication::translate("Kaltor::Social::OAuth2", "Success!"));
    page.replace(QStringLiteral("TEXT"),
                 QCoreApplication::translate("Kaltor::Social::OAuth2",
                                             "Please close your browser and return to %1.")
                     .arg(programName));
    return page;
}

QString OAuth2::localhostPolicy(const AuthInfo& authInfo) {
    if (!authInfo.localhostPolicy.isEmpty()) return authInfo.localhostPolicy;
    const QString& redirectUrl = authInfo.redirectUrl;
    const QUrl url(redirectUrl);
    const QString host = url.host().toLower();
    // The reply server listens on the loopback addresses only; any other host is never reached.
    if (url.scheme() != QLatin1String("http") || (host != LOOPBACK_IPV4 && host != LOCALHOST)) {
        // An empty redirect URL takes the default silently; the warning is for an address that was
        // given but cannot be used.
        if (!redirectUrl.isEmpty())
            LOG(WARNING) << "The redirect URL names no loopback host; using "
                         << LOOPBACK_IPV4.toStdString();
        return QString::fromLatin1(O2::DEFAULT_LOCALHOST_POLICY);
    }
    // An escape in the path would read as a further "%N" of the template.
    const QString path = url.path(QUrl::FullyEncoded);
    // "/a%20b" contains a percent sign and an empty path names nothing, so both end up as "/".
    const bool plainPath = !path.isEmpty() && !path.contains(QLatin1Char('%'));
    return QStringLiteral("http://") + host + QStringLiteral(":%1") +
           (plainPath ? path : QStringLiteral("/"));
}

// Replaces whatever page setReplyContent set before; the later call wins. The text is encoded as
// UTF-8 to match the charset the template declares.
void OAuth2::setProgramName(const QString& name) {
    authenticator->setReplyContent(replyPage(name).toUtf8());
}

// Counting starts at 0, which leaves -1 free to mean that no sign-in is pending.
Ticket OAuth2::nextTicket() {
    return ticketCounter++;
}

Ticket OAuth2::auth() {
    if (authenticator->linked()) {
        const Ticket ticket = nextTicket();
        // Answered on a later turn of the event loop, so that the caller has received the ticket
        // before its result arrives.
        QTimer::singleShot(0, this, [this, ticket] { emitAnswer(ticket, Success); });
        return ticket;
    }
    // One sign-in is pending at a time: the earlier one is answered Cancelled before the new
    // ticket is drawn.
    if (authTicket != -1) cancelOperation(authTicket);
    const Ticket ticket = nextTicket();
    // Set before link(), because the linking handlers read it and may run inside that call.
    authTicket = ticket;
    linking = true;
    authenticator->link();
    linking = false;
    return ticket;
}

bool OAuth2::logout() {
    if (authTicket != -1) cancelOperation(authTicket);
    // A sign-in already decided but not yet answered is withdrawn as well.
    const QList<Ticket> decided = deferredSignInAnswers.values();
    // The loop runs over a copy, since cancelOperation removes the ticket from the set.
    for (Ticket ticket : decided) cancelOperation(ticket);
    if (authenticator->linked()) authenticator->unlink();
    return true;
}

bool OAuth2::loggedIn() const {
    return authenticator->linked();
}

void OAuth2::refreshAuth() {
    authenticator->refresh();
}

void OAuth2::onLinkingChanged() {
    // A change to the unlinked state, such as after logout, answers no sign-in.
    if (!authenticator->linked()) return;
    // Reset first: a host that signs in again or out from its callback starts afresh.
    const Ticket ticket = authTicket;
    authTicket = -1;
    emitAnswer(ticket, Success);
}

void OAuth2::onLinkingFailed() {
    const Ticket ticket = authTicket;
    authTicket = -1;
    if (linking) {
        // The service records the ticket only once auth has returned.
        answerSignInLater(ticket, Failure);
        return;
    }
    emitAnswer(ticket, Failure);
}

// Membership in the set is the right to answer: the timer and cancelOperation both remove the
// ticket, and whichever comes first emits. If ticket 5 fails inside link() and is cancelled before
// the timer fires, it gets Cancelled and the timer then finds nothing to do.
void OAuth2::answerSignInLater(Ticket ticket, RequestResult result) {
    if (ticket == -1) return;
    deferredSignInAnswers.insert(ticket);
    QTimer::singleShot(0, this, [this, ticket, result] {
        if (!deferredSignInAnswers.remove(ticket)) return;  // cancelled in between
        emitAnswer(ticket, result);
    });
}

void OAuth2::emitAnswer(Ticket ticket, RequestResult result) {
    emit requestReady(ticket, result, QByteArray(), QList<QNetworkReply::RawHeaderPair>());
}

// Looks for the ticket among the running requests, then as the pending sign-in, then among the
// sign-ins decided but unanswered. A ticket already answered matches none of these, so cancelling
// it has no effect.
void OAuth2::cancelOperation(Ticket ticket) {
    // The map is keyed by request id, so the ticket is searched for by value; -1 means that no
    // request holds it.
    const int id = pendingRequests.key(ticket, -1);
    if (id != -1 && pendingRequests.contains(id)) {
        pendingRequests.remove(id);
        const QPointer<O2Requestor> requestor = requestors.take(id);
        // Stops the transfer, so that a withdrawn upload is not completed on the server; the
        // requestor's own result then finds no pending entry and is dropped.
        if (requestor) requestor->abort();
        emitAnswer(ticket, Cancelled);
        return;
    }
    // An idle authTicket is itself -1, so without the first test cancelling -1 would emit an
    // answer for no sign-in.
    if (ticket != -1 && ticket == authTicket) {
        authTicket = -1;
        emitAnswer(ticket, Cancelled);
        return;
    }
    if (deferredSignInAnswers.remove(ticket)) emitAnswer(ticket, Cancelled);
}

void OAuth2::openBrowser(const QUrl& url) {
    if (QDesktopServices::openUrl(url)) return;
    LOG(ERROR) << "The system browser could not be opened for the sign-in";
    // Nobody can complete this sign-in: answer it rather than leave it waiting for ever.
    if (authTicket == -1) return;
    const Ticket ticket = authTicket;
    authTicket = -1;
    // Deferred in every case, because this slot may run inside link(), before auth has returned
    // the ticket.
    answerSignInLater(ticket, Failure);
}

O2Requestor* OAuth2::createRequestor() {
    auto* requestor = new O2Requestor(networkManager, authenticator.get(), this);
    requestor->setAccessTokenInAuthenticationHTTPHeaderFormat(authorizationHeaderTemplate);
    requestor->setAddAccessTokenInQuery(accessTokenInQuery);
    return requestor;
}

// The id exists only once the request has been started, so connecting and recording follow the
// start. Both maps use that id: one leads to the ticket for the answer, the other to the requestor
// for an abort.
Ticket OAuth2::track(O2Requestor* requestor, int id, Ticket ticket) {
    connect(requestor,
            QOverload<int, QNetworkReply::NetworkError, QByteArray,
                      QList<QNetworkReply::RawHeaderPair>>::of(&O2Requestor::finished),
            this, &OAuth2::handleRequestResult);
    connect(requestor, &O2Requestor::uploadProgress, this, &OAuth2::handleUploadProgress);
    pendingRequests.insert(id, ticket);
    requestors.insert(id, requestor);
    return ticket;
}

Ticket OAuth2::get(const QNetworkRequest& request, int timeoutMs) {
    const Ticket ticket = nextTicket();
    O2Requestor* requestor = createRequestor();
    return track(requestor, requestor->get(request, timeoutMs), ticket);
}

Ticket OAuth2::get(const QNetworkRequest& request, int timeoutMs,
                   O2Requestor::SinkChooser sinkChooser) {
    const Ticket ticket = nextTicket();
    O2Requestor* requestor = createRequestor();
    requestor->setSinkChooser(std::move(sinkChooser));
    return track(requestor, requestor->get(request, timeoutMs), ticket);
}

Ticket OAuth2::post(const QNetworkRequest& request, const QByteArray& data, int timeoutMs) {
    const Ticket ticket = nextTicket();
    O2Requestor* requestor = createRequestor();
    return track(requestor, requestor->post(request, data, timeoutMs), ticket);
}

Ticket OAuth2::post(const QNetworkRequest& request, QHttpMultiPart* multiPart, int timeoutMs) {
    const Ticket ticket = nextTicket();
    O2Requestor* requestor = createRequestor();
    return track(requestor, requestor->post(request, multiPart, timeoutMs), ticket);
}

Ticket OAuth2::put(const QNetworkRequest& request, const QByteArray& data, int timeoutMs) {
    const Ticket ticket = nextTicket();
    O2Requestor* requestor = createRequestor();
    return track(requestor, requestor->put(request, data, timeoutMs), ticket);
}

Ticket OAuth2::put(const QNetworkRequest& request, QHttpMultiPart* multiPart, int timeoutMs) {
    const Ticket ticket = nextTicket();
    O2Requestor* requestor = createRequestor();
    return track(requestor, requestor->put(request, multiPart, timeoutMs), ticket);
}

Ticket OAuth2::patch(const QNetworkRequest& request, const QByteArray& data, int timeoutMs) {
    const Ticket ticket = nextTicket();
    O2Requestor* requestor = createRequestor();
    return track(requestor, requestor->customRequest(request, VERB_PATCH, data, timeoutMs), ticket);
}

Ticket OAuth2::del(const QNetworkRequest& request, const QByteArray& data, int timeoutMs) {
    const Ticket ticket = nextTicket();
    O2Requestor* requestor = createRequestor();
    return track(requestor, requestor->customRequest(request, VERB_DELETE, data, timeoutMs),
                 ticket);
}

void OAuth2::handleRequestResult(int id, QNetworkReply::NetworkError error, QByteArray data,
                                 QList<QNetworkReply::RawHeaderPair> headers) {
    // The requestor is still emitting its signal here, so it is deleted later rather than at once.
    if (QObject* requestor = sender()) requestor->deleteLater();
    requestors.remove(id);
    if (!pendingRequests.contains(id)) return;  // cancelled: the late result is dropped
    // Taken out before the signal goes out, so a receiver that cancels this ticket from its
    // callback causes no second answer.
    const Ticket ticket = pendingRequests.take(id);
    // The result depends on the network error alone; body and headers are passed on for a Failure
    // too, so the receiver can read the service's error reply.
    emit requestReady(ticket, error == QNetworkReply::NoError ? Success : Failure, data, headers);
}

// Progress is reported under the ticket, not the request id, and stops once the request has been
// answered or cancelled.
void OAuth2::handleUploadProgress(int id, qint64 sent, qint64 total) {
    if (!pendingRequests.contains(id)) return;
    emit uploadProgress(pendingRequests.value(id), sent, total);
}

}  // namespace Social
}  // namespace Kaltor
