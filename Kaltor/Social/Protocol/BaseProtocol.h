#pragma once

#include <functional>
#include <memory>

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include "Kaltor/Social/Protocol/Types.h"

class O0AbstractStore;
class QNetworkAccessManager;

namespace Kaltor {
namespace Social {

class EncryptedProxyStore;

// The base of every service class: tickets counted per object, a network manager for plain
// downloads, the object's token store and a table of delayed operations.
class BaseProtocol : public QObject {
public:
    explicit BaseProtocol(QObject* parent);
    ~BaseProtocol() override;

    // Hands the host's store to the token store, which takes ownership of it.
    virtual void setStore(O0AbstractStore* store);
    virtual QString serviceName() const = 0;
    // The page (or the program name filling the built-in page) that the local reply server
    // shows the browser after an OAuth 2.0 sign-in.
    virtual void setReplyContent(const QByteArray& content) = 0;
    virtual void setProgramName(const QString& name) = 0;

    EncryptedProxyStore* store();

    // Fetches an http or https URL without authorisation. The callback is called once, from
    // the event loop, with true and the body for a 2xx answer, otherwise with false and no
    // data (an error, a redirect, any other status, another scheme, no answer within
    // HTTP_DATA_TIMEOUT_MS, or a body beyond MAX_REPLY_BYTES). It is never called after the
    // object is gone.
    void getHttpData(const QUrl& url,
                     const std::function<void(bool ok, const QByteArray& data)>& callback);

    static constexpr int HTTP_DATA_TIMEOUT_MS = 60000;
    // Overrides HTTP_DATA_TIMEOUT_MS for the requests that start afterwards.
    void setHttpDataTimeout(int ms);

    // The next ticket of this object: 0, 1, 2, ... in call order.
    Ticket nextTicket();

    // Runs the operation once, delayMs later, from the event loop; replaces a pending
    // operation of the same ticket.
    void addDelayedOperation(Ticket ticket, const std::function<void()>& operation, int delayMs);
    // Withdraws the pending operation of the ticket; returns whether one was pending.
    bool removeDelayedOperation(Ticket ticket);

private:
    class DelayedOperation {
    public:
        DelayedOperation(const std::function<void()>& operation, int delayMs);
        ~DelayedOperation();

    private:
        QTimer timer;
        std::function<void()> operation;
    };

    void runDelayedOperation(Ticket ticket, const std::function<void()>& operation);

    Ticket ticketCounter = 0;
    int httpDataTimeoutMs = HTTP_DATA_TIMEOUT_MS;
    QNetworkAccessManager* networkManager;
    EncryptedProxyStore* encryptedStore;
    QMap<Ticket, std::shared_ptr<DelayedOperation>> delayedOperations;
};

}  // namespace Social
}  // namespace Kaltor
