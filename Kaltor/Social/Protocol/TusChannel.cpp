/*
 * Sends PATCH and HEAD requests and turns each reply into one finished signal. Both requests pass
 * through prepared and then track, which files the reply in replies under its ticket. Whichever of
 * onFinished and cancel takes that entry out gives the answer, so a ticket cannot be answered
 * twice.
 */
#include "Kaltor/Social/Protocol/TusChannel.h"

#include <QNetworkAccessManager>

#include "Kaltor/Social/Protocol/ReplyLimit.h"

namespace Kaltor {
namespace Social {

namespace {
const QByteArray VERB_PATCH = QByteArrayLiteral("PATCH");

QNetworkRequest prepared(QNetworkRequest request, int timeoutMs) {
    // A redirect is answered as it is (a failure), never followed with the chunk.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(timeoutMs);
    askForIdentityEncoding(request);
    return request;
}
}  // namespace

TusChannel::TusChannel(QObject* parent)
    : QObject(parent), manager(new QNetworkAccessManager(this)) {}

TusChannel::~TusChannel() {
    // abort emits finished synchronously, so without the disconnect onFinished would remove
    // entries from the map under this loop and emit from an object being destroyed.
    for (QNetworkReply* reply : qAsConst(replies)) {
        reply->disconnect(this);
        reply->abort();
        delete reply;
    }
}

void TusChannel::patch(Ticket ticket, QNetworkRequest request, const QByteArray& data,
                       int timeoutMs) {
    track(ticket, manager->sendCustomRequest(prepared(request, timeoutMs), VERB_PATCH, data));
}

void TusChannel::head(Ticket ticket, QNetworkRequest request, int timeoutMs) {
    track(ticket, manager->head(prepared(request, timeoutMs)));
}

void TusChannel::track(Ticket ticket, QNetworkReply* reply) {
    // The ticket must not be in flight already: insert would replace its entry, and the earlier
    // reply would then end unanswered.
    replies.insert(ticket, reply);
    limitReplySize(reply);
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onFinished(reply); });
    connect(reply, &QNetworkReply::uploadProgress, this, [this, ticket](qint64 sent, qint64 total) {
        emit uploadProgress(ticket, sent, total);
    });
}

bool TusChannel::cancel(Ticket ticket) {
    QNetworkReply* reply = replies.take(ticket);
    if (!reply) return false;
    reply->disconnect(this);
    reply->abort();
    reply->deleteLater();
    emit finished(ticket, Cancelled, 0, QByteArray(), {});
    return true;
}

void TusChannel::onFinished(QNetworkReply* reply) {
    reply->deleteLater();
    // A search by value; -1 can stand for "not found" because tickets count from 0.
    const Ticket ticket = replies.key(reply, -1);
    if (ticket == -1) return;
    // Removed before the signal, so a slot that cancels this ticket gets false.
    replies.remove(ticket);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool ok = isSuccessfulReply(reply);
    // An aborted reply (one beyond the size limit) is closed: it has nothing to read.
    emit finished(ticket, ok ? Success : Failure, status,
                  reply->isOpen() ? reply->readAll() : QByteArray(), reply->rawHeaderPairs());
}

}  // namespace Social
}  // namespace Kaltor
