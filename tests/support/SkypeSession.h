#pragma once

#include <memory>

#include <QString>

#include "Kaltor/Social/Protocol/Settings.h"
#include "Kaltor/Social/Protocol/SkypeProtocol.h"
#include "support/SkypeStandIn.h"
#include "support/Wait.h"

namespace KaltorTest {

// A SkypeProtocol pointed at a loopback Skype stand-in that knows one account. A test class
// derives from it, calls start() in init() and stop() in cleanup().
class SkypeSession {
protected:
    static inline const QString LOGIN = QStringLiteral("anna.k@example.org");
    static inline const QString PASSWORD = QStringLiteral("c0rrect horse&battery=staple+%2");
    static constexpr int NO_ANSWER = -1;

    bool start() {
        skype = std::make_unique<SkypeStandIn>();
        if (!skype->listen() || !skype->applySettings()) return false;
        skype->addAccount(LOGIN, PASSWORD);
        service = std::make_unique<Kaltor::Social::SkypeProtocol>();
        return true;
    }

    void stop() {
        service.reset();
        skype.reset();
        Kaltor::Social::Settings::restoreDefaults();
    }

    static QMap<QString, QString> credentials(const QString& login, const QString& password) {
        return {{Kaltor::Social::SkypeProtocol::SKYPE_LOGIN, login},
                {Kaltor::Social::SkypeProtocol::SKYPE_PASSWORD, password}};
    }

    // The result of one sign-in, or NO_ANSWER when none came.
    int signIn(const QString& login = LOGIN, const QString& password = PASSWORD) {
        CallbackRecorder<Kaltor::Social::Ticket, Kaltor::Social::RequestResult> answer;
        if (service->auth(credentials(login, password), answer.callback()) < 0) return NO_ANSWER;
        if (!answer.waitForCount(1)) return NO_ANSWER;
        return std::get<1>(answer.last());
    }

    // Sends a message as soon as the registration that follows the sign-in has been answered
    // (until then SendMessage refuses without sending anything); its ticket, or -1.
    Kaltor::Social::Ticket sendOnceRegistered(const QString& contactId, const QString& text,
                                              Kaltor::Social::Ability::Done<> callback) {
        Kaltor::Social::Ticket ticket = -1;
        waitUntil([&] {
            // waitUntil asks once more at the end: only the first accepted call sends.
            if (ticket < 0)
                ticket = service->SendMessage(contactId, text,
                                              Kaltor::Social::Ability::Done<>(callback));
            return ticket >= 0;
        });
        return ticket;
    }

    std::unique_ptr<SkypeStandIn> skype;
    std::unique_ptr<Kaltor::Social::SkypeProtocol> service;
};

}  // namespace KaltorTest
