/*
 * Encrypts values on their way into the host's store and decrypts them on their way out, falling
 * back to the base class while no host store is set. One key, made from the pass phrase, serves
 * both directions, so a changed phrase makes stored values unreadable.
 */
#include "Kaltor/Social/Protocol/EncryptedProxyStore.h"

namespace Kaltor {
namespace Social {

EncryptedProxyStore::EncryptedProxyStore(const QString& passPhrase, QObject* parent)
    : O0SettingsStore(passPhrase, parent), crypt(O0SimpleCrypt::keyFromPassPhrase(passPhrase)) {}

EncryptedProxyStore::~EncryptedProxyStore() {
    // The QPointer is null when the host's store has already been destroyed, and deleting null
    // does nothing.
    delete innerStore.data();
}

void EncryptedProxyStore::setStore(O0AbstractStore* store) {
    if (store == innerStore.data()) return;
    delete innerStore.data();
    innerStore = store;
    // Held as a child so that a store with a parent of its own is not deleted twice.
    if (store) store->setParent(this);
}

QString EncryptedProxyStore::value(const QString& key, const QString& defaultValue) {
    if (!innerStore) return O0SettingsStore::value(key, defaultValue);
    const QString stored = innerStore->value(fullKey(key), defaultValue);
    // A default handed back by the inner store was never encrypted, so it must not be decrypted.
    if (!defaultValue.isEmpty() && stored == defaultValue) return defaultValue;
    return crypt.decryptToString(stored);
}

void EncryptedProxyStore::setValue(const QString& key, const QString& value) {
    if (!innerStore) {
        O0SettingsStore::setValue(key, value);
        return;
    }
    innerStore->setValue(fullKey(key), crypt.encryptToString(value));
}

}  // namespace Social
}  // namespace Kaltor
