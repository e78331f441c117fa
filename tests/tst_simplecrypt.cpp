/*
 * Checks that the string encryption keeps reading what was stored before, reverses its own output
 * and keeps its byte layout. Known ciphertexts come from a JSON file, while the other inputs are
 * built in the tests. Each test creates its own O0SimpleCrypt from a key, so the tests share no
 * state and can run in any order.
 */
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include "o2/O0SimpleCrypt.h"

class SimpleCryptTest : public QObject {
    Q_OBJECT

private slots:
    // Values stored by earlier builds and by o2 itself must stay readable.
    void decryptsStoredVectors_data() {
        QTest::addColumn<quint64>("key");
        QTest::addColumn<QString>("ciphertext");
        QTest::addColumn<QString>("plaintext");

        QFile file(QStringLiteral(KALTOR_TEST_DATA_DIR "/simplecrypt-vectors.json"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonArray vectors = QJsonDocument::fromJson(file.readAll()).array();
        // A file that does not parse gives an empty array, and without this check the test would
        // lose its vectors unnoticed.
        QVERIFY(vectors.size() >= 13);
        int index = 0;
        for (const QJsonValue& vector : vectors) {
            const QJsonObject entry = vector.toObject();
            // The key is kept as a decimal string because a JSON number read as a double is exact
            // only up to 53 bits, and keys use 64.
            QTest::addRow("vector %d", index++)
                << entry.value("key").toString().toULongLong()
                << entry.value("ciphertext").toString() << entry.value("plaintext").toString();
        }
    }

    void decryptsStoredVectors() {
        QFETCH(quint64, key);
        QFETCH(QString, ciphertext);
        QFETCH(QString, plaintext);
        QCOMPARE(O0SimpleCrypt(key).decryptToString(ciphertext), plaintext);
    }

    void roundTrips_data() {
        QTest::addColumn<quint64>("key");
        QTest::addColumn<QString>("plaintext");
        // 35 characters repeated 20 times make 700, repetitive enough for compression to pay off.
        const QString longText = QString("The same sentence again and again. ").repeated(20);
        for (quint64 key : {quint64(0), quint64(0x0123456789ABCDEFULL)}) {
            QTest::addRow("empty, key %llu", key) << key << QString();
            QTest::addRow("token, key %llu", key) << key << QString("ya29.a0AfH6SMB-token");
            QTest::addRow("unicode, key %llu", key) << key << QString::fromUtf8("Grüße – 東京");
            QTest::addRow("compressible, key %llu", key) << key << longText;
        }
    }

    void roundTrips() {
        QFETCH(quint64, key);
        QFETCH(QString, plaintext);
        const O0SimpleCrypt crypt(key);
        const QString encrypted = crypt.encryptToString(plaintext);
        QVERIFY(!encrypted.isEmpty());
        // Every string contains the empty string, so this check would fail for the empty row.
        if (!plaintext.isEmpty()) QVERIFY(!encrypted.contains(plaintext));
        QCOMPARE(crypt.decryptToString(encrypted), plaintext);
    }

    // The sizes show a fixed overhead of 5 bytes: "hello" adds its own 5 and makes 10. The second
    // byte holds flags, where 2 stands for the checksum and 3 for checksum plus compression.
    // Changing this layout would break values already stored.
    void formatMatchesStoredValues() {
        const O0SimpleCrypt crypt(0);
        // Version 3, checksum flag; "" gives 5 raw bytes and "hello" 10.
        const QByteArray empty = QByteArray::fromBase64(crypt.encryptToString("").toLatin1());
        QCOMPARE(empty.size(), 5);
        QCOMPARE(int(empty[0]), 3);
        QCOMPARE(int(empty[1]), 2);
        QCOMPARE(QByteArray::fromBase64(crypt.encryptToString("hello").toLatin1()).size(), 10);
        // Compressed only when that is shorter.
        const QByteArray compressed =
            QByteArray::fromBase64(crypt.encryptToString(QString("abc").repeated(100)).toLatin1());
        QCOMPARE(int(compressed[1]), 3);
    }

    // A wrong key, malformed text and no text all end in an empty string, with no exception. The
    // result alone therefore can't be told from a stored empty string, which also decrypts to one.
    void otherKeyOrDamageReadsEmpty() {
        const QString encrypted = O0SimpleCrypt(0x0123456789ABCDEFULL).encryptToString("secret");
        QCOMPARE(O0SimpleCrypt(0).decryptToString(encrypted), QString());
        QCOMPARE(O0SimpleCrypt(0).decryptToString("not a stored value"), QString());
        QCOMPARE(O0SimpleCrypt(0).decryptToString(QString()), QString());
    }

    void passPhraseKeyRule_data() {
        QTest::addColumn<QString>("passPhrase");
        QTest::addColumn<quint64>("key");
        // The digest's first byte is no digit, so the conversion fails and gives 0.
        QTest::newRow("default pass phrase")
            << QString("Kiwi lantern fudge moor stop") << quint64(0);
        QTest::newRow("another phrase") << QString("some other phrase") << quint64(0);
    }

    // A value reads empty under any key but its own, so a change to this derivation would lose
    // what was stored under a derived key.
    void passPhraseKeyRule() {
        QFETCH(QString, passPhrase);
        QFETCH(quint64, key);
        QCOMPARE(O0SimpleCrypt::keyFromPassPhrase(passPhrase), key);
    }
};

// Nothing here needs a GUI, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(SimpleCryptTest)
#include "tst_simplecrypt.moc"
