#pragma once

#include <QString>

#include "Kaltor/Social/Protocol/Types.h"
#include "support/LogCapture.h"
#include "support/Wait.h"

namespace KaltorTest {

// What the o2 channel logs for a request whose connection was refused.
inline const QString REFUSED_WITHOUT_REPLY = QStringLiteral("got no reply: ConnectionRefusedError");

// Empty when the log tells a refused connection for what it is: a line names the network error
// and none complains of a body that never came; else the log, for the failure message.
inline QString untoldRefusal(const LogCapture& log, const QString& networkError) {
    if (log.anyLineContains(networkError) && !log.anyLineContains("Can not parse as JSON"))
        return QString();
    return QStringLiteral("log:\n") + log.lines().join('\n');
}

// The result a signed-in service answers a query of the user's name with.
template <typename Service>
Kaltor::Social::RequestResult userNameResult(Service& service) {
    CallbackRecorder<Kaltor::Social::Ticket, Kaltor::Social::RequestResult, QString> answer;
    service.userName(answer.callback());
    if (!answer.waitForCount(1)) return Kaltor::Social::Cancelled;  // never answered
    return std::get<1>(answer.last());
}

}  // namespace KaltorTest
