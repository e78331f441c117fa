#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>

#include "Kaltor/Social/Protocol/Types.h"

class QNetworkAccessManager;

namespace Kaltor {
namespace Social {

// The two requests of the tus 1.0.0 core protocol that a client needs once a service has handed
// it an upload address: PATCH, which appends a chunk, and HEAD, which asks for the offset the
// server holds. The address comes from a reply, so these requests carry no credentials of the
// service: they go out exactly as the caller built them, on a network manager of their own.
//
// Tickets are the caller's (so that they can share the caller's ticket space). Each request is
// answered once through finished, never inside the call that sent it; only a 2xx answer is a
// Success, so that a redirect or an error page is never taken for a confirmed chunk. A reply
// body beyond MAX_REPLY_BYTES (ReplyLimit.h) is not read: the request is aborted, a Failure.
class TusChannel : public QObject {
    Q_OBJECT

public:
    explicit TusChannel(QObject* parent = nullptr);
    ~TusChannel() override;

    // The time-out restarts whenever bytes travel, so it bounds a stall, not a transfer.
    void patch(Ticket ticket, QNetworkRequest request, const QByteArray& data, int timeoutMs);
    void head(Ticket ticket, QNetworkRequest request, int timeoutMs);

    // Aborts the request of the ticket and answers it with Cancelled, an empty body and no
    // headers before this returns. False (and nothing happens) when the ticket is not one of
    // this channel's requests in flight.
    bool cancel(Ticket ticket);

signals:
    // status is the HTTP status, 0 when no answer arrived (a lost connection, a time-out).
    void finished(Kaltor::Social::Ticket ticket, Kaltor::Social::RequestResult result, int status,
                  QByteArray data, QList<QNetworkReply::RawHeaderPair> headers);
    void uploadProgress(Kaltor::Social::Ticket ticket, qint64 bytesSent, qint64 bytesTotal);

private:
    void track(Ticket ticket, QNetworkReply* reply);
    void onFinished(QNetworkReply* reply);

    QNetworkAccessManager* manager;
    QMap<Ticket, QNetworkReply*> replies;  // in flight
};

}  // namespace Social
}  // namespace Kaltor
