#pragma once

#include <QMap>
#include <QString>

#include "o2/O0AbstractStore.h"

namespace KaltorTest {

// A host store kept in memory. Several MemoryStore objects can share one backing map, the way
// two store objects of a host can sit on one settings file.
class MemoryStore : public O0AbstractStore {
public:
    using Backing = QMap<QString, QString>;

    explicit MemoryStore(Backing* backing = nullptr, QObject* parent = nullptr)
        : O0AbstractStore(parent), backing(backing ? backing : &own) {}

    QString value(const QString& key, const QString& defaultValue = QString()) override {
        return backing->value(key, defaultValue);
    }
    void setValue(const QString& key, const QString& value) override {
        backing->insert(key, value);
    }

    const Backing& values() const { return *backing; }

private:
    Backing own;
    Backing* backing;
};

}  // namespace KaltorTest
