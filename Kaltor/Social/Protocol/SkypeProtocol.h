#pragma once

#include <memory>

#include <QString>
#include <QUrl>

#include "Kaltor/Social/Protocol/Abilities.h"
#include "Kaltor/Social/Protocol/BaseProtocol.h"
#include "Kaltor/Social/Protocol/Protocol.h"

namespace Kaltor {
namespace Social {

// Skype. Signs the user in with a login and a password by walking Skype's web sign-in pages
// itself (no browser, no OAuth 2.0), registers a messaging endpoint, then lists the contacts and
// sends them messages. Nothing of a sign-in outlives the object: the tokens live in memory only,
// and the store handed to setStore is never read.
//
// One sign-in runs at a time: a second auth ends the first with Failure. logout and every auth
// start a new web session (a new cookie jar), so one account's session never signs in the next.
// Cancelling a ticket forgets its callback without calling it; a message post already on its way
// still reaches the service.
class SkypeProtocol : public BaseProtocol,
                      public Protocol<Ability::Auth>,
                      public Protocol<Ability::Contacts>,
                      public Protocol<Ability::Messages> {
public:
    // The keys of the sign-in parameter map; each holds its own name.
    static const QString SKYPE_LOGIN;
    static const QString SKYPE_PASSWORD;

    // A request that transfers no byte for this long is abandoned and answered as failed.
    static constexpr int DEFAULT_TRANSFER_TIMEOUT_MS = 60000;

    explicit SkypeProtocol(QObject* parent = nullptr);
    ~SkypeProtocol() override;

    QString serviceName() const override;
    void setReplyContent(const QByteArray& content) override;
    void setProgramName(const QString& name) override;

    // Needs both SKYPE_LOGIN and SKYPE_PASSWORD (empty values are sent as they are).
    Ticket auth(const QMap<QString, QString>& params, Ability::Done<>&& callback) override;
    void logout() override;
    bool loggedIn() override;
    // Skype tells nothing of the user: these return -1 and never call the callback.
    Ticket userName(Ability::Done<QString>&& callback) override;
    Ticket userProfile(Ability::Done<QUrl>&& callback) override;
    Ticket userPic(Ability::Done<QPixmap>&& callback) override;
    Ticket userPic(Ability::Done<QString>&& callback) override;

    // The contacts in the order of the service's reply; -1 while not signed in.
    Ticket GetContacts(Ability::Done<QVector<Ability::Contact>>&& callback) override;
    // Posts a text message to the conversation with one contact (a Contact::personId). -1 until
    // the messaging registration that follows a sign-in has been answered, and for an id that
    // cannot name one conversation (empty, "." or "..").
    Ticket SendMessage(const QString& contactId, const QString& text,
                       Ability::Done<>&& callback) override;
    void cancelOperation(Ticket ticket) override;

    // The transfer time-out of the requests that start afterwards.
    void setTransferTimeout(int milliseconds);

private:
    class Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace Social
}  // namespace Kaltor
