/*
 * Reads and resets the process's peak resident memory through Linux's /proc/self files.
 */
#include "support/PeakMemory.h"

#include <QByteArray>
#include <QFile>
#include <QList>

namespace KaltorTest {

qint64 peakResidentBytes() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        // The kernel counts in kB: "VmHWM:   2048 kB" gives 2097152.
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

bool resetPeakResident() {
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    // Unbuffered, so that a refusal by the kernel shows in the result of write.
    return clearRefs.open(QIODevice::WriteOnly | QIODevice::Unbuffered) &&
           clearRefs.write("5") == 1;
}

}  // namespace KaltorTest
