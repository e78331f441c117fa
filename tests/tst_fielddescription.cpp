/*
 * Checks FieldDescription::validate against a table of value maps. Each row of validate_data pairs
 * a description, built by the two helpers, with a map of values and the verdict expected, and
 * validate runs once per row. Together the rows fix the rules: a required field needs its key, a
 * field with options accepts their ids alone, and a multiple field takes ids joined by commas.
 */
#include <QtTest>

#include "Kaltor/Social/Protocol/FieldDescription.h"

using namespace Kaltor::Social::Ability;

namespace {
// The id fills the first two members of each FieldValue, so a row names ids only. An empty
// optionIds gives a free field.
Field field(const QString& name, const QStringList& optionIds, bool required, bool multiple) {
    Field result;
    result.name = name;
    result.required = required;
    result.multiple = multiple;
    for (const QString& id : optionIds) result.options.append(FieldValue{id, id, QString()});
    return result;
}

FieldDescription describe(const QList<Field>& fields) {
    FieldDescription description;
    for (const Field& f : fields) description.insert(f.name, f);
    return description;
}

using Params = QMap<QString, QString>;
}  // namespace

// addColumn and QFETCH need both types known to the meta-type system. The macro has to stand at
// global scope, hence after the unnamed namespace closes.
Q_DECLARE_METATYPE(FieldDescription)
Q_DECLARE_METATYPE(Params)

class FieldDescriptionTest : public QObject {
    Q_OBJECT

private slots:
    void validate_data() {
        QTest::addColumn<FieldDescription>("description");
        QTest::addColumn<Params>("values");
        QTest::addColumn<bool>("valid");

        const FieldDescription empty;
        QTest::newRow("empty description, empty map") << empty << Params{} << true;
        QTest::newRow("empty description, any map") << empty << Params{{"x", "y"}} << true;

        // With no options to match, required asks for the key alone: an empty title passes, an
        // absent one fails.
        const auto anyTitle = describe({field("title", {}, true, false)});
        QTest::newRow("required free field, empty value")
            << anyTitle << Params{{"title", ""}} << true;
        QTest::newRow("required free field, missing key") << anyTitle << Params{} << false;

        const auto privacy = describe({field("privacy", {"public", "private"}, true, false)});
        QTest::newRow("required options, empty value")
            << privacy << Params{{"privacy", ""}} << false;
        QTest::newRow("required options, option id")
            << privacy << Params{{"privacy", "public"}} << true;
        QTest::newRow("case-sensitive") << privacy << Params{{"privacy", "Public"}} << false;
        QTest::newRow("unknown keys ignored")
            << privacy << Params{{"privacy", "private"}, {"other", "?"}} << true;

        // The empty string is itself an option id here, so the value refused for privacy above is
        // accepted.
        const auto emptyOption = describe({field("privacy", {"", "public"}, true, false)});
        QTest::newRow("required options with an empty id")
            << emptyOption << Params{{"privacy", ""}} << true;

        const auto optional = describe({field("category", {"1", "2"}, false, false)});
        QTest::newRow("optional, absent") << optional << Params{} << true;
        QTest::newRow("optional, empty") << optional << Params{{"category", ""}} << true;
        QTest::newRow("optional, option id") << optional << Params{{"category", "2"}} << true;
        QTest::newRow("optional, other value") << optional << Params{{"category", "3"}} << false;

        const auto tags = describe({field("tags", {"a", "b"}, true, true)});
        QTest::newRow("multiple, both") << tags << Params{{"tags", "a,b"}} << true;
        QTest::newRow("multiple, one") << tags << Params{{"tags", "b"}} << true;
        // Parts are compared untrimmed: "a, b" gives "a" and " b", and the latter is no id.
        // Likewise "a," ends in an empty part.
        QTest::newRow("multiple, blank after comma") << tags << Params{{"tags", "a, b"}} << false;
        QTest::newRow("multiple, trailing comma") << tags << Params{{"tags", "a,"}} << false;
        QTest::newRow("single-valued takes no list")
            << describe({field("tags", {"a", "b"}, true, false)}) << Params{{"tags", "a,b"}}
            << false;

        const auto two =
            describe({field("privacy", {"public"}, true, false), field("title", {}, true, false)});
        QTest::newRow("every field must pass")
            << two << Params{{"privacy", "public"}, {"title", "x"}} << true;
        QTest::newRow("a missing required key fails")
            << two << Params{{"privacy", "public"}} << false;
    }

    void validate() {
        QFETCH(FieldDescription, description);
        QFETCH(Params, values);
        QFETCH(bool, valid);
        QCOMPARE(description.validate(values), valid);
    }
};

QTEST_GUILESS_MAIN(FieldDescriptionTest)
#include "tst_fielddescription.moc"
