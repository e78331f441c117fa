#pragma once

#include <QList>

#include "Kaltor/Social/Protocol/SharingResult.h"
#include "Kaltor/Social/Protocol/Types.h"
#include "support/Wait.h"

namespace KaltorTest {

// What one video upload answered: its result callback's calls, its progress reports and the
// ticket the upload call returned.
struct UploadAnswers {
    CallbackRecorder<Kaltor::Social::Ticket, Kaltor::Social::RequestResult,
                     const Kaltor::Social::Ability::DefaultSharingResult&>
        result;
    CallbackRecorder<Kaltor::Social::Ticket, int> progress;
    Kaltor::Social::Ticket ticket = -1;

    Kaltor::Social::RequestResult outcome() const { return std::get<1>(result.last()); }
    Kaltor::Social::Ability::DefaultSharingResult sharing() const {
        return std::get<2>(result.last());
    }
    QList<int> percentages() const {
        QList<int> values;
        for (const auto& call : progress.calls()) values.append(std::get<1>(call));
        return values;
    }
};

}  // namespace KaltorTest
