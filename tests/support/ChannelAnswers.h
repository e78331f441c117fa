#pragma once

#include <functional>

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QObject>

#include "Kaltor/Social/Protocol/Types.h"

namespace Kaltor {
namespace Social {
class OAuth2;
}
}  // namespace Kaltor

namespace KaltorTest {

// One requestReady of an OAuth 2.0 channel.
struct ChannelAnswer {
    Kaltor::Social::Ticket ticket = -1;
    Kaltor::Social::RequestResult result = Kaltor::Social::Failure;
    QByteArray data;
    QList<QNetworkReply::RawHeaderPair> headers;
};

// Records, in order, every answer of the channels it listens to.
class ChannelAnswers : public QObject {
public:
    void listenTo(Kaltor::Social::OAuth2* channel);

    const QList<ChannelAnswer>& all() const { return answers; }
    int size() const { return answers.size(); }
    bool isEmpty() const { return answers.isEmpty(); }
    const ChannelAnswer& first() const { return answers.first(); }
    const ChannelAnswer& last() const { return answers.last(); }
    const ChannelAnswer& at(int index) const { return answers.at(index); }
    void clear() { answers.clear(); }
    // How many answers the ticket got.
    int countFor(Kaltor::Social::Ticket ticket) const;

    // Called inside requestReady, once the answer is recorded.
    std::function<void(const ChannelAnswer&)> onAnswer;

private:
    QList<ChannelAnswer> answers;
};

}  // namespace KaltorTest
