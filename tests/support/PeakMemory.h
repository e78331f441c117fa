#pragma once

#include <QtGlobal>

namespace KaltorTest {

// The process's peak resident memory (VmHWM) in bytes; -1 when it cannot be read.
qint64 peakResidentBytes();

// Sets the peak back to what is resident now, so that the next peakResidentBytes tells how high
// the process went from here on.
bool resetPeakResident();

}  // namespace KaltorTest
