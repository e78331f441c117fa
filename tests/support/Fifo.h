#pragma once

#include <functional>

#include <QString>

namespace KaltorTest {

// A named pipe that nothing writes to or reads from. Opening it blocks until the other end is
// opened, for ever if nobody does: the path a host may hand over that must never be opened.
// returnsByItself runs a call that must not open it; should the call block, a watchdog opens the
// pipe's other ends after a grace period, so that the blocked open() returns and the test
// fails instead of hanging.
class Fifo {
public:
    explicit Fifo(const QString& path);
    ~Fifo();

    bool isValid() const { return valid; }
    QString path() const { return fifoPath; }

    // Runs the call on this thread; true when it came back without the watchdog's help.
    bool returnsByItself(const std::function<void()>& call, int graceMs = 5000);
    // Whether the path still names a named pipe (nothing has replaced it with a file).
    bool isStillAFifo() const;

private:
    QString fifoPath;
    bool valid = false;
};

}  // namespace KaltorTest
