#include "Kaltor/Social/Protocol/BaseProtocol.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include "Kaltor/Social/Protocol/EncryptedProxyStore.h"
#include "Kaltor/Social/Protocol/ReplyLimit.h"
#include "Kaltor/Social/Protocol/Settings.h"

namespace Kaltor {
namespace Social {

namespace {
bool isHttpScheme(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}
}  // namespace

BaseProtocol::BaseProtocol(QObject* parent)
    : QObject(parent)
    , networkManager(new QNetworkAccessManager(this))
    , encryptedStore(new EncryptedProxyStore(Settings::tokenStorePassPhrase(), this)) {}

BaseProtocol::~BaseProtocol() = default;

void BaseProtocol::setStore(O0AbstractStore* store) {
    encryptedStore->setStore(store);
}

EncryptedProxyStore* BaseProtocol::store() {
    return encryptedStore;
}

void BaseProtocol::setHttpDataTimeout(int ms) {
    httpDataTimeoutMs = ms;
}

Ticket BaseProtocol::nextTicket() {
    return ticketCounter++;
}

void BaseProtocol::getHttpData(const QUrl& url,
                               const std::function<void(bool, const QByteArray&)>& callback) {
    if (!url.isValid() || !isHttpScheme(url)) {
        QTimer::singleShot(0, this, [callback] {
            if (callback) callback(false, QByteArray());
        });
        return;
    }

    QNetworkRequest request(url);
    request.setTransferTimeout(httpDataTimeoutMs);
    askForIdentityEncoding(request);
    QNetworkReply* reply = networkManager->get(request);
    limitReplySize(reply);
    connect(reply, &QNetworkReply::finished, this, [reply, callback] {
        reply->deleteLater();
        const bool ok = isSuccessfulReply(reply);
        const QByteArray data = ok ? reply->readAll() : QByteArray();
        if (callback) callback(ok, data);
    });
}

void BaseProtocol::addDelayedOperation(Ticket ticket, const std::function<void()>& operation,
                                       int delayMs) {
    auto runner = [this, ticket, operation] {
        runDelayedOperation(ticket, operation);
    };
    // Replacing an entry destroys it, which stops its timer: the earlier operation never runs.
    delayedOperations.insert(ticket, std::make_shared<DelayedOperation>(runner, delayMs));
}

bool BaseProtocol::removeDelayedOperation(Ticket ticket) {
    return delayedOperations.remove(ticket) > 0;
}

void BaseProtocol::runDelayedOperation(Ticket ticket, const std::function<void()>& operation) {
    // The entry leaves the table before the operation runs, so the operation may add or remove
    // an entry for its own ticket. The firing entry (its timer and its function are running
    // right now) is released from the event loop, never inside its own timer signal.
    std::shared_ptr<DelayedOperation> firing = delayedOperations.take(ticket);
    operation();
    if (firing) {
        QMetaObject::invokeMethod(
            this, [firing] {}, Qt::QueuedConnection);
    }
}

BaseProtocol::DelayedOperation::DelayedOperation(const std::function<void()>& operation,
                                                 int delayMs)
    : operation(operation) {
    timer.setSingleShot(true);
    QObject::connect(
        &timer, &QTimer::timeout, &timer, [this] { this->operation(); }, Qt::DirectConnection);
    timer.start(delayMs);
}

BaseProtocol::DelayedOperation::~DelayedOperation() {
    timer.stop();
}

}  // namespace Social
}  // namespace Kaltor
