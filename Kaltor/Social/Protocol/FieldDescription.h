#pragma once

#include <QList>
#include <QMap>
#include <QString>

namespace Kaltor {
namespace Social {
namespace Ability {

// One allowed value of an upload parameter, with texts for the host's sharing form.
struct FieldValue {
    QString id;           // the value passed in the parameter map and sent to the service
    QString label;        // translated display title
    QString description;  // translated explanation
};

// One upload parameter.
struct Field {
    QString name;               // the parameter key
    QList<FieldValue> options;  // allowed values; empty allows any value
    QString defaultValue;       // the value the host shows first
    bool multiple = false;      // the value is a ","-separated list of option ids
    bool required = true;       // the key must be present in the parameter map

    bool validate(const QString& value) const;
};

// The upload parameters a service accepts, by key.
class FieldDescription : public QMap<QString, Field> {
public:
    using QMap<QString, Field>::QMap;

    bool validate(const QMap<QString, QString>& values) const;
    // Adds a required parameter with a single value (one of the options, or any when there are
    // none).
    void addRequired(const QString& key, const QList<FieldValue>& options,
                     const QString& defaultValue);
};

}  // namespace Ability
}  // namespace Social
}  // namespace Kaltor
