#include "Kaltor/Social/Protocol/WriteBehind.h"

#include <QFileDevice>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#endif

namespace Kaltor {
namespace Social {

namespace {
// Write-back is started in steps of this size: large enough that the calls cost nothing next
// to the data, small enough that little is left for the final flush.
constexpr qint64 WRITE_BEHIND_STEP = 8 * 1024 * 1024;
}  // namespace

WriteBehind::WriteBehind(QFileDevice& file) : file(file) {}

void WriteBehind::written(qint64 bytes) {
    end += bytes;
    if (end - started < WRITE_BEHIND_STEP) return;
#ifdef Q_OS_LINUX
    // What QFileDevice still buffers must reach the system before its write-back can start.
    if (file.flush() && file.handle() >= 0)
        sync_file_range(file.handle(), started, end - started, SYNC_FILE_RANGE_WRITE);
#endif
    started = end;
}

void WriteBehind::restart() {
    end = 0;
    started = 0;
}

}  // namespace Social
}  // namespace Kaltor
