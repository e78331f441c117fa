/*
 * Makes a named pipe and detects whether a piece of code opens it. The call under test runs on the
 * caller's thread while a second thread waits; past the grace period that thread opens the pipe's
 * ends again and again until the call returns. The two share a done flag under a mutex.
 */
#include "support/Fifo.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

namespace KaltorTest {

namespace {
constexpr std::chrono::milliseconds UNBLOCK_INTERVAL{50};

// Lets every open() blocked on the pipe return: a reader sees a writer come and go (and then
// the end of the data), a writer sees a reader, which drains whatever it writes.
void unblockOpeners(const QByteArray& path, int readEnd) {
    const int writeEnd = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writeEnd >= 0) ::close(writeEnd);
    char buffer[65536];
    while (readEnd >= 0 && ::read(readEnd, buffer, sizeof buffer) > 0) {
    }
}
}  // namespace

Fifo::Fifo(const QString& path) : fifoPath(path) {
    valid = ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
}

Fifo::~Fifo() {
    // A path that already existed made mkfifo fail, so whatever stands there is left in place.
    if (valid) ::unlink(QFile::encodeName(fifoPath).constData());
}

bool Fifo::returnsByItself(const std::function<void()>& call, int graceMs) {
    std::mutex mutex;
    std::condition_variable returned;
    bool done = false;
    bool blocked = false;
    const QByteArray path = QFile::encodeName(fifoPath);
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (returned.wait_for(lock, std::chrono::milliseconds(graceMs), [&] { return done; }))
            return;
        blocked = true;
        const int readEnd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // Repeats because the call may open the pipe more than once; done is read with the mutex
        // held.
        while (!done) {
            lock.unlock();
            unblockOpeners(path, readEnd);
            lock.lock();
            returned.wait_for(lock, UNBLOCK_INTERVAL, [&] { return done; });
        }
        if (readEnd >= 0) ::close(readEnd);
    });
    call();
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    returned.notify_all();
    watchdog.join();
    // Reading blocked needs no lock: join() has ended the one thread that writes it.
    return !blocked;
}

bool Fifo::isStillAFifo() const {
    struct stat status {};
    // lstat does not follow links, so a symbolic link to a pipe gives false.
    return ::lstat(QFile::encodeName(fifoPath).constData(), &status) == 0 &&
           S_ISFIFO(status.st_mode);
}

}  // namespace KaltorTest
