#pragma once

#include <QSettings>
#include <QString>

#include "o2/O0AbstractStore.h"
#include "o2/O0SimpleCrypt.h"

// A store that keeps its values encrypted in the application's QSettings, under
// "<group key>/<key>" (or the key alone when the group key is empty). The settings file is
// made readable and writable by its owner only before the first value goes into it.
class O0SettingsStore : public O0AbstractStore {
    Q_OBJECT
    Q_PROPERTY(QString groupKey READ groupKey WRITE setGroupKey NOTIFY groupKeyChanged)

public:
    explicit O0SettingsStore(const QString& encryptionKey, QObject* parent = nullptr);

    QString groupKey() const;
    void setGroupKey(const QString& groupKey);

    // A key that the settings do not hold gives the default as it was passed.
    QString value(const QString& key, const QString& defaultValue = QString()) override;
    void setValue(const QString& key, const QString& value) override;

signals:
    void groupKeyChanged();

protected:
    QString fullKey(const QString& key) const;

private:
    // Creates the settings file, empty, when it does not exist, and takes every access from
    // group and others; false when that could not be done.
    bool restrictFileToOwner();

    QString groupKey_;
    bool fileRestricted = false;
    QSettings* settings;  // child of the store
    O0SimpleCrypt crypt;
};
