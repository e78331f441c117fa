#pragma once

#include <QMetaType>

namespace Kaltor {
namespace Social {

// Names one operation of one service object. Each object counts its own tickets from 0.
using Ticket = long long;

// The outcome handed to every completion callback.
enum RequestResult {
    Success = 0,
    Failure = 1,
    Cancelled = 2,
};

}  // namespace Social
}  // namespace Kaltor

Q_DECLARE_METATYPE(Kaltor::Social::RequestResult)
