#include <QtTest>

#include "support/NodePeer.h"

using KaltorTest::NodePeer;

// The Node peers are part of the suite: when Node or the pinned npm packages are missing, the
// tests that need them fail rather than skip.
class TestNodePeer : public QObject {
    Q_OBJECT

private slots:
    void startsAndAnswersControlCommands() {
        NodePeer peer(QStringLiteral("smoke.js"));
        QVERIFY2(peer.start(), qPrintable(peer.errorString()));
        QVERIFY(peer.port() != 0);
        const QJsonDocument answer = peer.control(QStringLiteral("count"));
        QCOMPARE(answer.object().value(QStringLiteral("seen")).toInt(-1), 0);
        peer.stop();
        QCOMPARE(peer.port(), quint16(0));
    }
};

QTEST_GUILESS_MAIN(TestNodePeer)
#include "tst_nodepeer.moc"
