#pragma once

#include <QObject>
#include <QString>

// The key-value store through which the authenticator and the services keep their values.
// A host lends its own store by implementing these two operations.
class O0AbstractStore : public QObject {
public:
    explicit O0AbstractStore(QObject* parent = nullptr) : QObject(parent) {}
    ~O0AbstractStore() override = default;

    virtual QString value(const QString& key, const QString& defaultValue = QString()) = 0;
    virtual void setValue(const QString& key, const QString& value) = 0;
};
