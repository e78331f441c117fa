/*
 * Checks free functions that parse JSON, prepare text for the log and read HTTP byte ranges. Most
 * tests come in pairs: a slot ending in _data fills a table, and the slot named like it runs once
 * per row and reads the columns by name. Tests that judge logging create a LogCapture before the
 * call and compare its whole list of lines, so a surplus line fails as much as a missing one.
 * Nothing is kept between tests except a constant JSON text, so they can run singly or in any
 * order.
 */
#include <limits>

#include <QJsonArray>
#include <QtTest>

#include "Kaltor/Social/Protocol/Util.h"
#include "support/LogCapture.h"

using namespace Kaltor::Social;

namespace {
// Holds an array inside an object, a nested object, a number and a member that is null. The null
// matters: jsonValue() must tell a member that is there but null from one that is absent.
const QByteArray SAMPLE = R"({"items":[{"id":"abc","snippet":{"title":"T"}}],
                              "nothing":null, "count":2})";

// Parse errors are not checked here: a typo in SAMPLE would give an empty object, and the
// jsonValue rows would then fail as missing keys.
QJsonObject sample() {
    return QJsonDocument::fromJson(SAMPLE).object();
}
}  // namespace

class UtilTest : public QObject {
    Q_OBJECT

private slots:
    void parseJson_data() {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("parsed");
        // The complete lines expected, in order; an empty list demands silence.
        QTest::addColumn<QStringList>("log");
        QTest::newRow("object") << QByteArray(R"({"a":1})") << true << QStringList();
        QTest::newRow("array") << QByteArray("[1,2]") << true << QStringList();
        QTest::newRow("empty body")
            << QByteArray() << false << QStringList{"Can not parse as JSON: "};
        QTest::newRow("html") << QByteArray("<html>502</html>") << false
                              << QStringList{"Can not parse as JSON: <html>502</html>"};
        // The explicit length 8 keeps the zero byte and the tail in the data; without it the array
        // would end at "bad" by itself and the row would prove nothing.
        QTest::newRow("text ends at a zero byte")
            << QByteArray("bad\0tail", 8) << false << QStringList{"Can not parse as JSON: bad"};
        // Of 1000 bytes the first 256 are logged, followed by the size of the whole body, not of
        // the part cut off.
        QTest::newRow("long body is cut")
            << QByteArray(1000, 'x') << false
            << QStringList{"Can not parse as JSON: " + QString(256, 'x') + "... (1000 bytes)"};
        QTest::newRow("line breaks cannot forge a line")
            << QByteArray("<p>\r\nE1230 12:00:00 forged.cpp:1] ok") << false
            << QStringList{"Can not parse as JSON: <p>\\r\\nE1230 12:00:00 forged.cpp:1] ok"};
    }

    void parseJson() {
        QFETCH(QByteArray, data);
        QFETCH(bool, parsed);
        QFETCH(QStringList, log);
        KaltorTest::LogCapture capture;
        // The slot has the same name as the function under test and hides it, so the call must be
        // fully qualified.
        QCOMPARE(Kaltor::Social::parseJson(data).has_value(), parsed);
        QCOMPARE(capture.lines(), log);
    }

    // While a request that got no reply is handed on, its empty body is no news; any other body
    // is, and so is an empty one afterwards.
    void anEmptyBodyOfARequestWithoutReplyIsNotComplainedAbout() {
        // Lives outside the inner block, so that it collects the lines from both during and after
        // the NoReplyCame scope.
        KaltorTest::LogCapture capture;
        {
            // Works by scope: its effect ends at the closing brace. It needs a name, since an
            // unnamed temporary would be gone before the next statement.
            const NoReplyCame handingOn(true);
            QVERIFY(!Kaltor::Social::parseJson(QByteArray()));
            QVERIFY(!Kaltor::Social::parseJson("<html>"));
        }
        QVERIFY(!Kaltor::Social::parseJson(QByteArray()));
        // Three failed parses leave two lines: the first empty body is silent, the last one is
        // reported again.
        QCOMPARE(capture.lines(),
                 (QStringList{"Can not parse as JSON: <html>", "Can not parse as JSON: "}));
    }

    void parseJsonArrayKeepsTheArray() {
        const auto document = Kaltor::Social::parseJson("[1,2,3]");
        QVERIFY(document && document->isArray());
        QCOMPARE(document->array().size(), 3);
    }

    void credentialRepliesLogOnlyTheirLength() {
        KaltorTest::LogCapture capture;
        // The closing brace is missing, so parsing fails. The text has 24 bytes: 1 for the brace,
        // 14 for the quoted key, 1 for the colon and 8 for the quoted value.
        QVERIFY(!Kaltor::Social::parseJson(R"({"access_token":"SECRET")", JsonLog::LengthOnly));
        QCOMPARE(capture.lines(), QStringList{"Can not parse as JSON: (24 bytes)"});
        QVERIFY(!capture.anyLineContains("SECRET"));
    }

    // Text from a peer can neither flood the log nor start a line of its own.
    void textForLog_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("logged");
        QTest::newRow("plain") << "Video not found"
                               << "Video not found";
        QTest::newRow("non-Latin kept")
            << QString::fromUtf8("Видео ✓") << QString::fromUtf8("Видео ✓");
        QTest::newRow("line breaks and tab") << "a\nb\r\nc\td"
                                             << "a\\nb\\r\\nc\\td";
        QTest::newRow("terminal escape") << "\x1b[31mred"
                                         << "\\u001b[31mred";
        QTest::newRow("zero and DEL") << QString::fromLatin1("a\0b\x7f", 4) << "a\\u0000b\\u007f";
        QTest::newRow("line separators")
            << QString::fromUtf8("a\u2028b\u2029c") << "a\\u2028b\\u2029c";
        // Here the size is given in characters, whereas parseJson reports bytes.
        QTest::newRow("long text is cut")
            << QString(30000, 'x') << QString(256, 'x') + "... (30000 characters)";
        // Each emoji takes two UTF-16 units, so the text has 255 + 4 = 259. A cut at 256 would
        // split the first pair, so the result stops at 255.
        QTest::newRow("cut keeps whole characters") << QString(255, 'x') + QString::fromUtf8("😀😀")
                                                    << QString(255, 'x') + "... (259 characters)";
        // Exactly 256 characters pass unchanged; the cut and its note start at 257.
        QTest::newRow("exactly the limit") << QString(256, 'y') << QString(256, 'y');
    }

    void textForLog() {
        QFETCH(QString, text);
        QFETCH(QString, logged);
        // Reads the result back as UTF-8, which the non-Latin row depends on.
        QCOMPARE(QString::fromStdString(Kaltor::Social::textForLog(text)), logged);
    }

    void jsonValue_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QStringList>("log");
        // A path is split at slashes; a number such as 0 selects an element when the current value
        // is an array.
        QTest::newRow("array index") << "items/0/id" << QJsonValue("abc") << QStringList();
        QTest::newRow("nested") << "items/0/snippet/title" << QJsonValue("T") << QStringList();
        QTest::newRow("number") << "count" << QJsonValue(2) << QStringList();
        // A null member is a found value and logs nothing, unlike Undefined, which stands for not
        // found.
        QTest::newRow("null member") << "nothing" << QJsonValue(QJsonValue::Null) << QStringList();
        QTest::newRow("past a null") << "nothing/x" << QJsonValue(QJsonValue::Undefined)
                                     << QStringList{"Can not find value by key x in JSON object"};
        // The line names 5, the step that failed, and not id: the walk ends at the first step
        // without a value, so one failure gives one line.
        QTest::newRow("index past the end")
            << "items/5/id" << QJsonValue(QJsonValue::Undefined)
            << QStringList{"Can not find value by key 5 in JSON object"};
        QTest::newRow("missing key stops the walk")
            << "absent/deeper" << QJsonValue(QJsonValue::Undefined)
            << QStringList{"Can not find value by key absent in JSON object"};
        QTest::newRow("empty path reads index 0 of an object")
            << "" << QJsonValue(QJsonValue::Undefined)
            << QStringList{"Can not find value by key  in JSON object"};
    }

    void jsonValue() {
        QFETCH(QString, path);
        QFETCH(QJsonValue, value);
        QFETCH(QStringList, log);
        KaltorTest::LogCapture capture;
        QCOMPARE(Kaltor::Social::jsonValue(sample(), path), value);
        QCOMPARE(capture.lines(), log);
    }

    void extractErrorDescription_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("description");
        // Several messages become a list with HTML line breaks; a single one, as in the next row,
        // is returned without the dash.
        QTest::newRow("two messages")
            << QByteArray(R"({"error":{"errors":[{"message":"A"},{"message":"B"}]}})")
            << "- A<br>- B";
        QTest::newRow("one message")
            << QByteArray(R"({"error":{"errors":[{"message":"A"}],"message":"top"}})") << "A";
        // Empty messages are dropped before the form is chosen, so one of two remains and gets no
        // dash.
        QTest::newRow("empty messages skipped")
            << QByteArray(R"({"error":{"errors":[{"message":""},{"message":"B"}]}})") << "B";
        QTest::newRow("only the top message") << QByteArray(R"({"error":{"message":"top"}})") << "";
        QTest::newRow("no error") << QByteArray("{}") << "";
    }

    void extractErrorDescription() {
        QFETCH(QByteArray, json);
        QFETCH(QString, description);
        QCOMPARE(Kaltor::Social::extractErrorDescription(QJsonDocument::fromJson(json).object()),
                 description);
    }

    // Numbers from a peer never overflow: a count beyond 64 bits is more than any file.
    void keptBytes_data() {
        QTest::addColumn<QByteArray>("range");
        QTest::addColumn<qint64>("kept");  // -1: not the form
        const qint64 max = std::numeric_limits<qint64>::max();
        QTest::newRow("one byte") << QByteArray("bytes=0-0") << qint64(1);
        // The last position is inclusive, so the count is last + 1: 524287 gives 524288.
        QTest::newRow("a chunk") << QByteArray("bytes=0-524287") << qint64(524288);
        // Here last + 1 would overflow qint64, so the count stays at the maximum.
        QTest::newRow("at the 64-bit limit") << QByteArray("bytes=0-9223372036854775807") << max;
        QTest::newRow("beyond 64 bits") << QByteArray("bytes=0-99999999999999999999") << max;
        QTest::newRow("not from 0") << QByteArray("bytes=5-9") << qint64(-1);
        QTest::newRow("negative") << QByteArray("bytes=0--1") << qint64(-1);
        QTest::newRow("empty") << QByteArray() << qint64(-1);
    }

    void keptBytes() {
        QFETCH(QByteArray, range);
        QFETCH(qint64, kept);
        // No count can be negative, so -1 can stand for an empty optional.
        QCOMPARE(Kaltor::Social::keptBytes(range).value_or(-1), kept);
    }

    void parseContentRange_data() {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<qint64>("first");
        QTest::addColumn<qint64>("length");
        QTest::addColumn<qint64>("total");
        QTest::newRow("a range") << QByteArray("bytes 0-524287/1048576") << true << qint64(0)
                                 << qint64(524288) << qint64(1048576);
        // A star for the total is valid and reads as -1; 10-19 is inclusive and therefore 10 bytes
        // long.
        QTest::newRow("unknown total")
            << QByteArray("bytes 10-19/*") << true << qint64(10) << qint64(10) << qint64(-1);
        // A star for the range is valid as well: no bytes, but the total is known.
        QTest::newRow("unsatisfied")
            << QByteArray("bytes */100") << true << qint64(0) << qint64(0) << qint64(100);
        // Positions count from 0, so with a total of 10 the last one possible is 9.
        QTest::newRow("last at the total")
            << QByteArray("bytes 0-10/10") << false << qint64(0) << qint64(0) << qint64(-1);
        QTest::newRow("last before first")
            << QByteArray("bytes 9-5/10") << false << qint64(0) << qint64(0) << qint64(-1);
        // The length would be one more than qint64 can hold. This header is refused, while
        // keptBytes() caps the same number.
        QTest::newRow("last at the 64-bit limit") << QByteArray("bytes 0-9223372036854775807/*")
                                                  << false << qint64(0) << qint64(0) << qint64(-1);
        // These are 2^64 and 2^64 + 1. Wrapped to 64 bits they would read as 0-0/1, a plausible
        // range, so overflow has to be detected during parsing.
        QTest::newRow("numbers beyond 64 bits")
            << QByteArray("bytes 0-18446744073709551616/18446744073709551617") << false << qint64(0)
            << qint64(0) << qint64(-1);
        QTest::newRow("total beyond 64 bits") << QByteArray("bytes */99999999999999999999") << false
                                              << qint64(0) << qint64(0) << qint64(-1);
        QTest::newRow("not bytes")
            << QByteArray("items 0-1/2") << false << qint64(0) << qint64(0) << qint64(-1);
    }

    void parseContentRange() {
        QFETCH(QByteArray, header);
        QFETCH(bool, valid);
        QFETCH(qint64, first);
        QFETCH(qint64, length);
        QFETCH(qint64, total);
        const Kaltor::Social::ContentRange range = Kaltor::Social::parseContentRange(header);
        QCOMPARE(range.valid, valid);
        // For invalid headers the remaining columns are only fillers and are not compared.
        if (!valid) return;
        QCOMPARE(range.first, first);
        QCOMPARE(range.length(), length);
        QCOMPARE(range.total, total);
    }
};

// Creates a QCoreApplication, so no display is needed; a test using GUI classes such as QPixmap
// could not run here. The moc include below is needed because the Q_OBJECT class is defined in a
// .cpp file.
QTEST_GUILESS_MAIN(UtilTest)
#include "tst_util.moc"
