#include <QSaveFile>
#include <QTemporaryDir>
#include <QtTest>

#include "Kaltor/Social/Protocol/WriteBehind.h"

using namespace Kaltor::Social;

// Downloads start the write-back of what they wrote while more arrives; the file they commit
// must hold every byte in order, also what QFileDevice still buffered when write-back started.
class WriteBehindTest : public QObject {
    Q_OBJECT

private slots:
    void committedFileHoldsEveryPiece_data() {
        QTest::addColumn<int>("piece");
        QTest::addColumn<int>("pieces");
        // Small pieces stay in QFileDevice's buffer; large ones go past it.
        QTest::newRow("small pieces past several steps") << 1447 << 20000;
        QTest::newRow("large odd pieces") << 524289 << 40;
        QTest::newRow("less than one step") << 65536 << 3;
    }

    void committedFileHoldsEveryPiece() {
        QFETCH(int, piece);
        QFETCH(int, pieces);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("target.bin"));
        QSaveFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        WriteBehind writeBehind(file);
        QByteArray expected;
        for (int i = 0; i < pieces; ++i) {
            const QByteArray bytes(piece, char('a' + i % 26));
            QCOMPARE(file.write(bytes), qint64(piece));
            writeBehind.written(piece);
            expected += bytes;
        }
        QVERIFY(file.commit());
        QFile written(path);
        QVERIFY(written.open(QIODevice::ReadOnly));
        QVERIFY(written.readAll() == expected);
    }
};

QTEST_GUILESS_MAIN(WriteBehindTest)
#include "tst_writebehind.moc"
