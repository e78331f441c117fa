#include "Kaltor/Social/Protocol/ReplyLimit.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <glog/logging.h>

#include "Kaltor/Social/Protocol/Util.h"

namespace Kaltor {
namespace Social {

namespace {
const char* const OVERSIZED_PROPERTY = "kaltorReplyTooLarge";
const QByteArray HEADER_ACCEPT_ENCODING = QByteArrayLiteral("Accept-Encoding");
const QByteArray IDENTITY_ENCODING = QByteArrayLiteral("identity");
// The library's own request attribute, well clear of the first user attributes a host may use.
constexpr QNetworkRequest::Attribute WITHOUT_LIMIT_ATTRIBUTE =
    QNetworkRequest::Attribute(QNetworkRequest::User + 717);

bool takenInWhole(const QNetworkReply* reply) {
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return status == 401 || status == 407 || reply->error() != QNetworkReply::NoError;
}

// Marks the reply even when it has finished: Qt reports the bytes received at most every so
// often, and the last report, which may be the first beyond the limit, comes as the reply ends.
void abortOversized(QNetworkReply* reply) {
    if (exceedsReplyLimit(reply)) return;
    reply->setProperty(OVERSIZED_PROPERTY, true);
    // Qt takes in the body of a 401 or 407 whole before it shows any of it: that reply is over
    // already, its error on the way, and aborting it would only make Qt warn.
    const bool abortable = reply->isRunning() && !takenInWhole(reply);
    // Host and path say which request it was; the query may carry a token or a signature.
    const QUrl url = reply->url();
    LOG(ERROR) << "Reply exceeds " << MAX_REPLY_BYTES << " bytes, "
               << (abortable ? "aborted" : "received whole and refused") << ": "
               << textForLog(url.host() + url.path());
    if (abortable) reply->abort();
}

bool withoutLimit(const QNetworkRequest& request) {
    return request.attribute(WITHOUT_LIMIT_ATTRIBUTE).toBool();
}

void checkAnnouncedLength(QNetworkReply* reply) {
    bool ok = false;
    const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
    if (ok && length > MAX_REPLY_BYTES) abortOversized(reply);
}
}  // namespace

void limitReplySize(QNetworkReply* reply) {
    if (!reply || reply->operation() == QNetworkAccessManager::HeadOperation) return;
    if (withoutLimit(reply->request())) return;
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply,
                     [reply] { checkAnnouncedLength(reply); });
    // The announced length is judged with the headers; the bytes as they come.
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received) {
        if (received > MAX_REPLY_BYTES) abortOversized(reply);
    });
}

bool exceedsReplyLimit(const QNetworkReply* reply) {
    return reply && reply->property(OVERSIZED_PROPERTY).toBool();
}

bool isSuccessfulReply(const QNetworkReply* reply) {
    return reply->error() == QNetworkReply::NoError && isSuccessStatus(reply) &&
           !exceedsReplyLimit(reply);
}

void askForIdentityEncoding(QNetworkRequest& request) {
    if (!withoutLimit(request)) request.setRawHeader(HEADER_ACCEPT_ENCODING, IDENTITY_ENCODING);
}

void setWithoutReplyLimit(QNetworkRequest& request) {
    request.setAttribute(WITHOUT_LIMIT_ATTRIBUTE, true);
    // A null value takes the header out again: Qt then asks for gzip and deflate and inflates.
    if (request.rawHeader(HEADER_ACCEPT_ENCODING) == IDENTITY_ENCODING)
        request.setRawHeader(HEADER_ACCEPT_ENCODING, QByteArray());
}

}  // namespace Social
}  // namespace Kaltor
