/*
 * Tests a store that encrypts values before handing them to a host store, or to QSettings when no
 * host store is set. The tests write through the store and then look straight into the Backing map
 * or the settings to see what was really kept. A group key, where used, is set before any value is
 * touched, since it becomes part of the host key. Tests without a host store share one settings
 * file, which initTestCase names and empties first.
 */
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSettings>
#include <QtTest>

#include "Kaltor/Social/Protocol/EncryptedProxyStore.h"
#include "o2/O0SimpleCrypt.h"
#include "support/MemoryStore.h"

using Kaltor::Social::EncryptedProxyStore;
using KaltorTest::MemoryStore;

namespace {
const QString PASS_PHRASE = QStringLiteral("Kiwi lantern fudge moor stop");
}

class EncryptedProxyStoreTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // QSettings() takes its location from these two names, so they must be set before the
        // first one is created. Clearing then removes what an earlier run left behind.
        QCoreApplication::setOrganizationName("KaltorTest");
        QCoreApplication::setApplicationName("tst_encryptedproxystore");
        QSettings().clear();
    }

    void writesEncryptedUnderFullKey_data() {
        QTest::addColumn<QString>("group");
        QTest::addColumn<QString>("hostKey");
        QTest::newRow("group") << "Youtube"
                               << "Youtube/Cache/userName";
        // With an empty group the key is used as it is, without a leading slash.
        QTest::newRow("no group") << ""
                                  << "Cache/userName";
    }

    void writesEncryptedUnderFullKey() {
        QFETCH(QString, group);
        QFETCH(QString, hostKey);
        MemoryStore::Backing backing;
        EncryptedProxyStore store(PASS_PHRASE, nullptr);
        store.setGroupKey(group);
        // The store takes ownership of the MemoryStore, while the map stays with the test. Being
        // declared before the store, the map also outlives it.
        store.setStore(new MemoryStore(&backing));

        store.setValue("Cache/userName", "Jane Doe");
        QCOMPARE(backing.keys(), QStringList{hostKey});
        QVERIFY(!backing.value(hostKey).contains("Jane"));
        // Decrypted without the store's help, so this pins the stored format and not only the
        // round trip.
        QCOMPARE(O0SimpleCrypt(0).decryptToString(backing.value(hostKey)), QString("Jane Doe"));
        QCOMPARE(store.value("Cache/userName"), QString("Jane Doe"));
    }

    void readsValuesWrittenBefore() {
        // A value written by an earlier build with the default pass phrase (key 0).
        MemoryStore::Backing backing{{"Youtube/token.id", "AwIuGqfPqsaqxQ=="}};
        EncryptedProxyStore store(PASS_PHRASE, nullptr);
        store.setGroupKey("Youtube");
        store.setStore(new MemoryStore(&backing));
        // The encrypted text is fixed in the test. A change of cipher or key that still read back
        // its own values would pass the round-trip tests but fail here.
        QCOMPARE(store.value("token.id"), QString("hello"));
    }

    void absentAndEmptyValues() {
        MemoryStore::Backing backing;
        EncryptedProxyStore store(PASS_PHRASE, nullptr);
        store.setStore(new MemoryStore(&backing));
        QCOMPARE(store.value("missing"), QString());
        QCOMPARE(store.value("missing", "fallback"), QString("fallback"));
        store.setValue("cleared", QString());
        // An empty string is encrypted like any other, so the host entry is not empty. This keeps
        // a cleared value apart from a missing one.
        QVERIFY(!backing.value("cleared").isEmpty());
        QCOMPARE(store.value("cleared"), QString());
        backing.insert("foreign", "not written by us");
        // Text that cannot be decrypted reads as empty; the raw host value is not handed out.
        QCOMPARE(store.value("foreign"), QString());
    }

    void secondObjectReadsTheSameHostStore() {
        MemoryStore::Backing backing;
        EncryptedProxyStore first(PASS_PHRASE, nullptr);
        first.setGroupKey("Vimeo");
        first.setStore(new MemoryStore(&backing));
        first.setValue("linked.id", "1");

        // A second object with its own MemoryStore over the same map: the value must be readable
        // from the host data alone, with nothing remembered by the first object.
        EncryptedProxyStore second(PASS_PHRASE, nullptr);
        second.setGroupKey("Vimeo");
        second.setStore(new MemoryStore(&backing));
        QCOMPARE(second.value("linked.id"), QString("1"));
    }

    void setStoreOwnsAndReplaces() {
        EncryptedProxyStore store(PASS_PHRASE, nullptr);
        // QPointer becomes null when its object is destroyed, so the test can observe the deletion
        // without touching freed memory.
        QPointer<MemoryStore> first = new MemoryStore;
        store.setStore(first);
        // setStore has to notice that the pointer is the same before it deletes the old store, or
        // it would keep a pointer to a deleted object.
        store.setStore(first);
        QVERIFY(first);  // the same store again changes nothing

        QPointer<MemoryStore> second = new MemoryStore;
        store.setStore(second);
        QVERIFY(!first);  // the old one is deleted at once
        QVERIFY(second);
    }

    void hostStoreWithItsOwnParentIsDeletedOnce() {
        auto* hostParent = new QObject;
        QPointer<MemoryStore> hostStore = new MemoryStore(nullptr, hostParent);
        {
            EncryptedProxyStore store(PASS_PHRASE, nullptr);
            store.setStore(hostStore);
            store.setValue("k", "v");
        }
        // The end of the block destroys the proxy and with it the host store, although another
        // object was given as its parent. A destroyed QObject leaves its parent's child list, so
        // deleting the parent afterwards finds nothing to delete.
        QVERIFY(!hostStore);
        delete hostParent;  // must not delete the store a second time
    }

    void withoutHostStoreUsesApplicationSettings() {
        {
            EncryptedProxyStore store(PASS_PHRASE, nullptr);
            store.setGroupKey("GoogleDrive");
            store.setValue("token.id", "abc");
        }
        QSettings settings;
        const QString stored = settings.value("GoogleDrive/token.id").toString();
        QVERIFY(!stored.isEmpty());
        QVERIFY(stored != "abc");
        // The writing object is gone by now, so a fresh one can find the value only in the
        // application settings.
        EncryptedProxyStore again(PASS_PHRASE, nullptr);
        again.setGroupKey("GoogleDrive");
        QCOMPARE(again.value("token.id"), QString("abc"));
        QCOMPARE(again.value("absent", "given default"), QString("given default"));
    }

    // The settings file holds the tokens, which the built-in pass phrase only obscures: it is
    // the owner's alone from the first write on, whether new or found readable by all.
    void settingsFileIsTheOwnersAlone_data() {
        QTest::addColumn<bool>("existingReadableByAll");
        QTest::newRow("new file") << false;
        QTest::newRow("existing file readable by all") << true;
    }

    void settingsFileIsTheOwnersAlone() {
        QFETCH(bool, existingReadableByAll);
        const QString path = QSettings().fileName();
        // Qt reports the owner and the current user as separate flags, and both are set for one's
        // own file. The comparisons are exact, so the mask needs both pairs.
        const QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner |
                                                   QFileDevice::WriteOwner | QFileDevice::ReadUser |
                                                   QFileDevice::WriteUser;
        // Starts each row without a file. The result is ignored because the file may not exist.
        QFile::remove(path);
        if (existingReadableByAll) {
            QSettings().setValue("Other/key", "value");  // written when it goes
            QVERIFY(QFile::setPermissions(
                path, ownerOnly | QFileDevice::ReadGroup | QFileDevice::ReadOther));
        }
        {
            EncryptedProxyStore store(PASS_PHRASE, nullptr);
            store.setGroupKey("GoogleDrive");
            store.setValue("token.id", "abc");
            QVERIFY(QFileInfo::exists(path));
            // Checked while the store is still alive: the permissions must be right as soon as
            // setValue returns, not only after destruction.
            QCOMPARE(QFileInfo(path).permissions(), ownerOnly);
        }
        // Checked again because destroying the store may write the settings once more.
        QCOMPARE(QFileInfo(path).permissions(), ownerOnly);
        QSettings settings;
        settings.sync();
        QVERIFY(!settings.value("GoogleDrive/token.id").toString().isEmpty());
        // Restricting an existing file must not lose the entries that other code put there.
        if (existingReadableByAll) QCOMPARE(settings.value("Other/key").toString(), "value");
    }
};

QTEST_GUILESS_MAIN(EncryptedProxyStoreTest)
#include "tst_encryptedproxystore.moc"
