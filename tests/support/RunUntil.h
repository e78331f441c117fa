#pragma once

#include <functional>

#include <QEventLoop>
#include <QTimer>

namespace KaltorTest {

// Runs the event loop until the condition holds; false when it did not within the time.
// Unlike waitUntil, which sleeps between its passes, it wakes at once on socket events, so a
// loopback transfer of many MiB with the server in the same thread keeps its speed.
inline bool runUntil(const std::function<bool()>& condition, int timeoutMs = 10000) {
    if (condition()) return true;
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(1);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (condition()) loop.quit();
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    poll.start();
    deadline.start(timeoutMs);
    loop.exec();
    return condition();
}

}  // namespace KaltorTest
