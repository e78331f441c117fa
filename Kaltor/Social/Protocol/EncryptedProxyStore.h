#pragma once

#include <QPointer>

#include "o2/O0SettingsStore.h"
#include "o2/O0SimpleCrypt.h"

namespace Kaltor {
namespace Social {

// The token store of one service object. Every value is encrypted before it leaves the store:
// into the host's store under "<group>/<key>" once the host lends one, else into the
// application's QSettings through the base class.
class EncryptedProxyStore : public O0SettingsStore {
public:
    EncryptedProxyStore(const QString& passPhrase, QObject* parent);
    ~EncryptedProxyStore() override;

    // Takes ownership of the host's store (it becomes a Qt child of this store) and deletes
    // the one set before. Setting the current store again does nothing.
    void setStore(O0AbstractStore* store);

    QString value(const QString& key, const QString& defaultValue = QString()) override;
    void setValue(const QString& key, const QString& value) override;

private:
    QPointer<O0AbstractStore> innerStore;
    O0SimpleCrypt crypt;
};

}  // namespace Social
}  // namespace Kaltor
