/*
 * Exercises tickets, delayed operations and plain HTTP fetches of a service object, using
 * MinimalProtocol as the concrete class. Delayed work and fetch answers arrive from the event
 * loop, so a test starts something, pumps events, then compares what its lambdas or recorder
 * noted. The fetch tests queue one scripted reply in a local server before sending the request. Qt
 * Test pairs a _data slot with the test of the same name and runs that test once per row. Services
 * and servers are local to each test, so no state carries over.
 */
#include <memory>

#include <QtTest>

#include "support/MinimalProtocol.h"
#include "support/ScriptedHttpServer.h"
#include "support/Wait.h"

using Kaltor::Social::Ticket;
using KaltorTest::HttpReply;
using KaltorTest::MinimalProtocol;
using KaltorTest::ScriptedHttpServer;

// Lets QFETCH and addColumn carry an HttpReply inside a QVariant. The macro specialises a Qt
// template, so it has to stand at global scope, outside any namespace.
Q_DECLARE_METATYPE(KaltorTest::HttpReply)

class BaseProtocolTest : public QObject {
    Q_OBJECT

private slots:
    void ticketsCountPerObject() {
        // Both objects exist at the same time: the second still starts at 0 after the first has
        // given out 0, 1 and 2, so the counter cannot be static.
        MinimalProtocol first, second;
        QCOMPARE(first.nextTicket(), 0);
        QCOMPARE(first.nextTicket(), 1);
        QCOMPARE(first.nextTicket(), 2);
        QCOMPARE(second.nextTicket(), 0);
    }

    void delayedOperationRunsLaterOnce() {
        MinimalProtocol service;
        int runs = 0;
        service.addDelayedOperation(
            7, [&] { ++runs; }, 0);
        QCOMPARE(runs, 0);  // never inside the call
        QVERIFY(KaltorTest::waitUntil([&] { return runs == 1; }));
        // One more turn after the count has reached 1. A timer that kept repeating would fire
        // here; without this turn the next check could not notice it.
        KaltorTest::spinEventLoop();
        QCOMPARE(runs, 1);
        // Running an operation also takes its entry away, so there is nothing left to remove.
        QCOMPARE(service.removeDelayedOperation(7), false);
    }

    void laterOperationReplacesPendingOne() {
        MinimalProtocol service;
        QStringList ran;
        // Due at 0 ms, well before its replacement at 20 ms. If it were still pending it would run
        // first and end the wait below with "first" in the list.
        service.addDelayedOperation(
            1, [&] { ran << "first"; }, 0);
        service.addDelayedOperation(
            1, [&] { ran << "second"; }, 20);
        QVERIFY(KaltorTest::waitUntil([&] { return !ran.isEmpty(); }));
        // 60 ms outlasts both delays, so an operation that ran in addition would show up as a
        // second list element.
        KaltorTest::spinEventLoop(60);
        QCOMPARE(ran, QStringList{"second"});
    }

    void removedOperationNeverRuns() {
        MinimalProtocol service;
        bool ran = false;
        service.addDelayedOperation(
            3, [&] { ran = true; }, 10);
        // The return value tells whether something was pending: true for the first call, false for
        // the second, which finds the ticket already gone.
        QCOMPARE(service.removeDelayedOperation(3), true);
        QCOMPARE(service.removeDelayedOperation(3), false);
        KaltorTest::spinEventLoop(60);
        QVERIFY(!ran);
    }

    // An operation may touch its own ticket's entry while it runs.
    void operationReentersItsOwnTicket_data() {
        QTest::addColumn<bool>("readd");
        QTest::newRow("adds a new operation for its ticket") << true;
        QTest::newRow("removes its ticket") << false;
    }

    void operationReentersItsOwnTicket() {
        QFETCH(bool, readd);
        MinimalProtocol service;
        int firstRuns = 0, secondRuns = 0;
        // Starts as true so that the false expected at the end can only come from the call inside
        // the operation.
        bool removedSomething = true;
        service.addDelayedOperation(
            5,
            [&] {
                ++firstRuns;
                if (readd) {
                    service.addDelayedOperation(
                        5, [&] { ++secondRuns; }, 0);
                } else {
                    removedSomething = service.removeDelayedOperation(5);
                }
            },
            0);
        QVERIFY(KaltorTest::waitUntil([&] { return firstRuns == 1; }));
        // The operation added from within the first one has a delay of 0 but still needs a later
        // turn. It must survive the end of the run that added it, which secondRuns == 1 shows.
        KaltorTest::spinEventLoop();
        QCOMPARE(firstRuns, 1);
        if (readd) {
            QCOMPARE(secondRuns, 1);
        } else {
            QCOMPARE(removedSomething, false);  // it was no longer pending
        }
    }

    void destroyingTheObjectDropsPendingWork() {
        ScriptedHttpServer server;
        QVERIFY(server.listen());
        server.enqueue(HttpReply::text(200, "late").withDelay(100));
        // Declared outside the inner block so that they outlive the service. A callback that came
        // too late would set a living flag and fail the test instead of writing to a dead
        // variable.
        bool operationRan = false, callbackRan = false;
        {
            MinimalProtocol service;
            service.addDelayedOperation(
                0, [&] { operationRan = true; }, 150);
            service.getHttpData(QUrl(server.origin() + "/picture"),
                                [&](bool, const QByteArray&) { callbackRan = true; });
            // Waits until the request has arrived, so that the service is destroyed with an
            // exchange under way and not before anything was sent.
            QVERIFY(KaltorTest::waitUntil([&] { return server.requestCount() == 1; }));
        }
        // Longer than both the 100 ms reply delay and the 150 ms operation delay, so either
        // callback would have had its chance to run.
        KaltorTest::spinEventLoop(300);
        QVERIFY(!operationRan);
        QVERIFY(!callbackRan);
    }

    void getHttpData_data() {
        QTest::addColumn<HttpReply>("reply");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QByteArray>("data");
        QTest::newRow("200") << HttpReply::text(200, "picture bytes") << true
                             << QByteArray("picture bytes");
        QTest::newRow("200 chunked") << [] {
            HttpReply reply = HttpReply::text(200, QByteArray(5000, 'x'));
            reply.chunked = true;
            return reply;
        }() << true << QByteArray(5000, 'x');
        QTest::newRow("404 body is not passed on")
            << HttpReply::text(404, "missing") << false << QByteArray();
        QTest::newRow("500") << HttpReply::text(500, "oops") << false << QByteArray();
        QTest::newRow("redirect is no success")
            << HttpReply::text(302, "<html>moved</html>").withHeader("Location", "/elsewhere")
            << false << QByteArray();
        // The status line says 200, but the body breaks off: the result is false and the part
        // already received is withheld.
        QTest::newRow("connection dropped mid-body")
            << HttpReply::dropped(200, QByteArray(4000, 'p')) << false << QByteArray();
        QTest::newRow("no answer within the time-out")
            << HttpReply::stalled() << false << QByteArray();
    }

    void getHttpData() {
        QFETCH(HttpReply, reply);
        QFETCH(bool, ok);
        QFETCH(QByteArray, data);
        ScriptedHttpServer server;
        QVERIFY(server.listen());
        server.enqueue(reply);
        MinimalProtocol service;
        // Lets the stalled row end after 300 ms. The limit holds for the other rows too, so their
        // replies have to arrive within it.
        service.setHttpDataTimeout(300);
        KaltorTest::CallbackRecorder<bool, const QByteArray&> answers;
        service.getHttpData(QUrl(server.origin() + "/u/photo.jpg"), answers.callback());
        QVERIFY(answers.waitForCount(1));
        KaltorTest::spinEventLoop();
        QCOMPARE(answers.count(), 1);
        QCOMPARE(std::get<0>(answers.last()), ok);
        QCOMPARE(std::get<1>(answers.last()), data);

        // value(0) yields a default request when the list is empty, so the comparisons fail in an
        // orderly way instead of reading out of bounds.
        const KaltorTest::HttpRequest request = server.requests().value(0);
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.path, QString("/u/photo.jpg"));
        QVERIFY(!request.hasHeader("Authorization"));
    }

    void getHttpDataFetchesOnlyHttp_data() {
        QTest::addColumn<QUrl>("url");
        // This source file exists and can be read, and Qt's network classes can load file, data
        // and qrc addresses themselves. The failure expected here therefore has to come from a
        // check of the scheme.
        QTest::newRow("file") << QUrl::fromLocalFile(QFINDTESTDATA("tst_baseprotocol.cpp"));
        QTest::newRow("data") << QUrl("data:text/plain,hello");
        QTest::newRow("qrc") << QUrl("qrc:/anything");
        QTest::newRow("invalid") << QUrl();
    }

    void getHttpDataFetchesOnlyHttp() {
        QFETCH(QUrl, url);
        MinimalProtocol service;
        KaltorTest::CallbackRecorder<bool, const QByteArray&> answers;
        service.getHttpData(url, answers.callback());
        QCOMPARE(answers.count(), 0);  // answered from the event loop
        QVERIFY(answers.waitForCount(1));
        QCOMPARE(std::get<0>(answers.last()), false);
        QCOMPARE(std::get<1>(answers.last()), QByteArray());
    }
};

QTEST_GUILESS_MAIN(BaseProtocolTest)
#include "tst_baseprotocol.moc"
