#pragma once

#include <QtGlobal>

class QFileDevice;

namespace Kaltor {
namespace Social {

// Starts the system's write-back of a download's bytes while the rest is still arriving, so
// that the flush to disk a QSaveFile makes when it commits finds little left to write (without
// it, a large download waits at its end for the whole file to reach the disk: about 0.5 s for
// 256 MiB here). Only starts writing; never waits. A no-op where the system has no such call.
class WriteBehind {
public:
    explicit WriteBehind(QFileDevice& file);

    // Reports bytes just written to the file, at its end.
    void written(qint64 bytes);
    // Reports that the file was emptied, to be written again from its start.
    void restart();

private:
    QFileDevice& file;
    qint64 end = 0;      // bytes written so far
    qint64 started = 0;  // bytes whose write-back has been started
};

}  // namespace Social
}  // namespace Kaltor
