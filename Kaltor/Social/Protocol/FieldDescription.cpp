/*
 * Checks an upload's parameter map against the fields a service declares. The map-level check
 * first looks for the required keys, then hands each declared field its value, or an empty string
 * for an absent key, to compare with the field's option ids.
 */
#include "Kaltor/Social/Protocol/FieldDescription.h"

#include <QStringList>

namespace Kaltor {
namespace Social {
namespace Ability {

namespace {
const QString MULTIPLE_VALUE_SEPARATOR = QStringLiteral(",");

bool isOptionId(const QList<FieldValue>& options, const QString& part) {
    for (const FieldValue& option : options) {
        if (option.id == part) return true;
    }
    return false;
}
}  // namespace

bool Field::validate(const QString& value) const {
    if (options.isEmpty()) return true;
    if (value.isEmpty() && !required) return true;

    // Parts are neither trimmed nor dropped when empty: " b" and a trailing "," do not match.
    const QStringList parts =
        multiple ? value.split(MULTIPLE_VALUE_SEPARATOR, Qt::KeepEmptyParts) : QStringList{value};
    // One unknown part refuses the whole value: with options a and b, "a,b" passes and "a,c" does
    // not.
    for (const QString& part : parts) {
        if (!isOptionId(options, part)) return false;
    }
    return true;
}

bool FieldDescription::validate(const QMap<QString, QString>& values) const {
    for (const Field& field : *this) {
        // Presence is enough here; a required key with an empty value must still match an option
        // id below if the field has options.
        if (field.required && !values.contains(field.name)) return false;
    }
    for (const Field& field : *this) {
        if (!field.validate(values.value(field.name))) return false;
    }
    return true;
}

void FieldDescription::addRequired(const QString& key, const QList<FieldValue>& options,
                                   const QString& defaultValue) {
    Field field;
    field.name = key;
    field.options = options;
    field.defaultValue = defaultValue;
    field.multiple = false;
    field.required = true;
    insert(key, field);
}

}  // namespace Ability
}  // namespace Social
}  // namespace Kaltor
