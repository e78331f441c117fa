#include <QtTest>

#include "support/DriveStandIn.h"

using KaltorTest::DriveQuery;
using KaltorTest::DriveStandIn;

// The stand-in's query grammar must be as strict as Drive's, or the client tests prove nothing.
class DriveStandInTest : public QObject {
    Q_OBJECT

private slots:
    void queryGrammar_data() {
        QTest::addColumn<QString>("q");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QStringList>("parents");
        QTest::newRow("the client's list query")
            << "( 'root' in parents or 'abc' in parents ) and "
               "mimeType!='application/vnd.google-apps.folder' and trashed=false"
            << true << QStringList{"root", "abc"};
        QTest::newRow("escaped quote and backslash")
            << "( 'it\\'s \\\\ here' in parents )" << true << QStringList{"it's \\ here"};
        QTest::newRow("unescaped quote") << "( 'it's' in parents )" << false << QStringList{};
        QTest::newRow("unknown escape") << "( 'a\\n' in parents )" << false << QStringList{};
        QTest::newRow("unterminated literal") << "( 'root in parents )" << false << QStringList{};
        QTest::newRow("empty group") << "(  ) and trashed=true" << false << QStringList{};
        QTest::newRow("trashed takes a boolean") << "trashed='false'" << false << QStringList{};
        QTest::newRow("unknown field") << "owner='me'" << false << QStringList{};
        QTest::newRow("missing bracket") << "( 'root' in parents" << false << QStringList{};
    }

    void queryGrammar() {
        QFETCH(QString, q);
        QFETCH(bool, valid);
        QFETCH(QStringList, parents);
        const DriveQuery query = DriveStandIn::parseQuery(q);
        QCOMPARE(query.valid, valid);
        // Parents are compared for valid queries only; the empty lists in the invalid rows just
        // fill the column.
        if (valid) QCOMPARE(query.parents, parents);
    }

    void generatedContentIsPositional() {
        // The arguments are offset and length: ten bytes from offset 1000 must equal the last ten
        // of 1010 bytes from 0. Content fetched in ranges can then be checked piece by piece.
        QCOMPARE(DriveStandIn::generatedBytes(1000, 10),
                 DriveStandIn::generatedBytes(0, 1010).mid(1000));
    }
};

QTEST_GUILESS_MAIN(DriveStandInTest)
#include "tst_drivestandin.moc"
