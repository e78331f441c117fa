#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>

#include <QEventLoop>
#include <QList>
#include <QTest>
#include <QTimer>

namespace KaltorTest {

// Runs the event loop until the condition holds; false when it did not within the time.
// Unlike QtTest's waits it never sleeps between passes: Qt feeds an upload body from this
// thread to its network thread one piece per pass, and a sleeping wait makes a loopback upload
// of a few MiB crawl.
inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 10000) {
    if (condition()) return true;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (condition()) loop.quit();
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    poll.start(1);
    deadline.start(timeoutMs);
    loop.exec();
    return condition();
}

// Lets the event loop run for a while, for checks that something does NOT happen.
inline void spinEventLoop(int ms = 50) {
    QTest::qWait(ms);
}

// Makes callbacks that record every call, so a test can wait for answers and check them.
// The records outlive the recorder, so a late call after the test is harmless.
template <typename... Args>
class CallbackRecorder {
public:
    using Call = std::tuple<std::decay_t<Args>...>;

    std::function<void(Args...)> callback() {
        auto store = calls_;
        return [store](Args... args) {
            store->append(Call(std::forward<Args>(args)...));
        };
    }

    const QList<Call>& calls() const { return *calls_; }
    int count() const { return calls_->size(); }
    const Call& last() const { return calls_->last(); }
    const Call& at(int i) const { return calls_->at(i); }
    // One argument of every call, in call order (the percentages of a progress callback).
    template <std::size_t I>
    QList<std::tuple_element_t<I, Call>> column() const {
        QList<std::tuple_element_t<I, Call>> values;
        for (const Call& call : *calls_) values.append(std::get<I>(call));
        return values;
    }
    bool waitForCount(int n, int timeoutMs = 10000) const {
        return waitUntil([this, n] { return count() >= n; }, timeoutMs);
    }
    void clear() { calls_->clear(); }

private:
    std::shared_ptr<QList<Call>> calls_ = std::make_shared<QList<Call>>();
};

}  // namespace KaltorTest
