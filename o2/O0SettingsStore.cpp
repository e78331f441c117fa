#include "o2/O0SettingsStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <glog/logging.h>

O0SettingsStore::O0SettingsStore(const QString& encryptionKey, QObject* parent)
    : O0AbstractStore(parent)
    , settings(new QSettings(this))
    , crypt(O0SimpleCrypt::keyFromPassPhrase(encryptionKey)) {}

QString O0SettingsStore::groupKey() const {
    return groupKey_;
}

void O0SettingsStore::setGroupKey(const QString& groupKey) {
    if (groupKey_ == groupKey) return;
    groupKey_ = groupKey;
    emit groupKeyChanged();
}

QString O0SettingsStore::fullKey(const QString& key) const {
    return groupKey_.isEmpty() ? key : groupKey_ + QLatin1Char('/') + key;
}

QString O0SettingsStore::value(const QString& key, const QString& defaultValue) {
    const QString path = fullKey(key);
    if (!settings->contains(path)) return defaultValue;
    return crypt.decryptToString(settings->value(path).toString());
}

bool O0SettingsStore::restrictFileToOwner() {
#ifdef Q_OS_UNIX
    const QString path = settings->fileName();
    const QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    if (!QFileInfo::exists(path)) {
        // Created here, empty, so that it holds nothing yet while others may read it.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) && !QFileInfo::exists(path)) {
            LOG(ERROR) << "Could not create the application settings file";
            return false;
        }
    }
    if (!QFile::setPermissions(path, ownerOnly)) {
        LOG(ERROR) << "Could not restrict the application settings file to its owner";
        return false;
    }
#endif
    return true;
}

void O0SettingsStore::setValue(const QString& key, const QString& value) {
    // QSettings replaces its file with a new one that takes over the old one's permissions;
    // so the file is the owner's before anything is written to it.
    if (!fileRestricted) fileRestricted = restrictFileToOwner();
    // QSettings writes its file from the event loop and when it is destroyed; the status tells
    // whether the last of those writes failed.
    settings->setValue(fullKey(key), crypt.encryptToString(value));
    if (settings->status() != QSettings::NoError) {
        LOG(ERROR) << "Could not write to the application settings, status "
                   << int(settings->status());
    }
}
