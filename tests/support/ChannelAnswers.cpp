/*
 * Turns each requestReady signal into a stored record that tests can inspect, then runs their
 * optional hook.
 */
#include "support/ChannelAnswers.h"

#include "Kaltor/Social/Protocol/OAuth2.h"

namespace KaltorTest {

void ChannelAnswers::listenTo(Kaltor::Social::OAuth2* channel) {
    connect(channel, &Kaltor::Social::OAuth2::requestReady, this,
            [this](Kaltor::Social::Ticket ticket, Kaltor::Social::RequestResult result,
                   QByteArray data, QList<QNetworkReply::RawHeaderPair> headers) {
                answers.append({ticket, result, data, headers});
                // The hook receives a reference into the list, so it must not use that reference
                // after clearing the records.
                if (onAnswer) onAnswer(answers.last());
            });
}

int ChannelAnswers::countFor(Kaltor::Social::Ticket ticket) const {
    int count = 0;
    for (const ChannelAnswer& answer : answers) count += answer.ticket == ticket;
    return count;
}

}  // namespace KaltorTest
