#pragma once

#include <QMap>
#include <QString>

#include "o2/O0AbstractStore.h"

// The token store the benchmark clients lend their service: values in memory only.
class BenchStore : public O0AbstractStore {
public:
    QString value(const QString& key, const QString& defaultValue) override {
        return values.value(key, defaultValue);
    }
    void setValue(const QString& key, const QString& value) override { values.insert(key, value); }

private:
    QMap<QString, QString> values;
};
