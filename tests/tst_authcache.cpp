/*
 * Tests how AuthCache keeps a user's name, profile address and picture. Values are stored under
 * "Cache/" keys, while a picture becomes a file on disk and only its path is stored. An answer
 * comes in two steps: the return value tells at once whether there is something to answer, and the
 * callback follows from the event loop, so the tests check the first and then wait for the second.
 * Each test gets a new store and cache, and the cache is destroyed before the store it points to.
 */
#include <QDir>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QtTest>

#include "Kaltor/Social/Protocol/AuthCache.h"
#include "Kaltor/Social/Protocol/EncryptedProxyStore.h"
#include "support/MemoryStore.h"
#include "support/Wait.h"

using namespace Kaltor::Social;
using KaltorTest::MemoryStore;

namespace {
const QString PASS_PHRASE = QStringLiteral("Kiwi lantern fudge moor stop");
// Matches a lower-case UUID in braces plus ".png", such as
// "{00000000-0000-0000-0000-000000000000}.png". The anchors rule out extra text on either side.
const QRegularExpression PICTURE_NAME(
    QStringLiteral("^\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}\\.png$"));

// One solid colour means a single pixel is enough to recognise the picture after its trip through
// a file.
QPixmap redSquare() {
    QPixmap pixmap(8, 8);
    pixmap.fill(Qt::red);
    return pixmap;
}
}  // namespace

class AuthCacheTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<EncryptedProxyStore> store;
    std::unique_ptr<AuthCache> cache;

    // Gives an empty string when no picture is recorded, which several tests use as their check.
    QString cachedPath() { return store->value("Cache/userPic"); }

private slots:
    // QtTest runs this before every test function and again for every data row, so no recorded
    // value carries over between rows.
    void init() {
        store = std::make_unique<EncryptedProxyStore>(PASS_PHRASE, nullptr);
        store->setGroupKey("Youtube");
        store->setStore(new MemoryStore);
        cache = std::make_unique<AuthCache>(store.get());
    }

    // The cache goes first because it was given a bare pointer to the store. Running this twice is
    // harmless, which noAnswerAfterTheStoreIsGone() relies on.
    void cleanup() {
        cache.reset();
        store.reset();
    }

    void nothingCachedAnswersNothing() {
        KaltorTest::CallbackRecorder<Ticket, RequestResult, QString> names;
        KaltorTest::CallbackRecorder<Ticket, RequestResult, QUrl> profiles;
        KaltorTest::CallbackRecorder<Ticket, RequestResult, QPixmap> pictures;
        KaltorTest::CallbackRecorder<Ticket, RequestResult, QString> paths;
        QVERIFY(!cache->provideCachedUserName(1, names.callback()));
        QVERIFY(!cache->provideCachedUserProfile(1, profiles.callback()));
        QVERIFY(!cache->provideCachedUserPic(1, pictures.callback()));
        QVERIFY(!cache->provideCachedUserPic(1, paths.callback()));
        // A callback queued by mistake would only arrive once the event loop runs, so counting
        // without this step would prove nothing.
        KaltorTest::spinEventLoop();
        QCOMPARE(names.count() + profiles.count() + pictures.count() + paths.count(), 0);
    }

    void cachedValuesAnswerFromTheEventLoop() {
        cache->cacheUserName("Jane");
        cache->cacheUserProfile(QUrl("https://www.youtube.com/channel/UC1"));
        KaltorTest::CallbackRecorder<Ticket, RequestResult, QString> names;
        KaltorTest::CallbackRecorder<Ticket, RequestResult, QUrl> profiles;
        QVERIFY(cache->provideCachedUserName(4, names.callback()));
        QVERIFY(cache->provideCachedUserProfile(5, profiles.callback()));
        QCOMPARE(names.count(), 0);  // never inside the call
        // The name changes between the request and its answer. The answer must still be "Jane", so
        // the value has to be taken when the request is made.
        cache->cacheUserName("Changed later");
        QVERIFY(names.waitForCount(1));
        QVERIFY(profiles.waitForCount(1));
        // Tickets 4 and 5 are chosen by the caller and must come back unchanged with the answers.
        QCOMPARE(names.last(), std::make_tuple(Ticket(4), Success, QString("Jane")));
        QCOMPARE(profiles.last(),
                 std::make_tuple(Ticket(5), Success, QUrl("https://www.youtube.com/channel/UC1")));
    }

    void picturesAreFilesNamedByUuid() {
        cache->cacheUserPic(redSquare());
        const QString first = cachedPath();
        // The same picture is cached twice and must get a new file name, so a name can't be
        // derived from the content.
        cache->cacheUserPic(redSquare());
        const QString second = cachedPath();
        QVERIFY(first != second);
        QVERIFY(QFile::exists(first));  // an earlier picture stays on disk
        QVERIFY(QFile::exists(second));
        QVERIFY(PICTURE_NAME.match(QFileInfo(second).fileName()).hasMatch());
        QCOMPARE(QFileInfo(second).absolutePath(),
                 QDir(AuthCache::cacheDirectory()).absolutePath());

        KaltorTest::CallbackRecorder<Ticket, RequestResult, QPixmap> pictures;
        QVERIFY(cache->provideCachedUserPic(2, pictures.callback()));
        QVERIFY(pictures.waitForCount(1));
        QCOMPARE(std::get<2>(pictures.last()).toImage().pixelColor(0, 0), QColor(Qt::red));
        QFile::remove(first);
    }

    void pictureFileStates_data() {
        QTest::addColumn<QByteArray>("content");  // empty: the file is deleted
        QTest::addColumn<bool>("pictureAnswered");
        QTest::addColumn<bool>("pathAnswered");
        // The inner block destroys the buffer, which points at png, before the bytes go into a
        // row.
        QByteArray png;
        {
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            redSquare().save(&buffer, "PNG");
        }
        QTest::newRow("a picture") << png << true << true;
        // The file exists, so its path can be answered, but it doesn't decode to a picture. This
        // row is what separates the two overloads.
        QTest::newRow("no picture") << QByteArray("not an image") << false << true;
        QTest::newRow("file deleted") << QByteArray() << false << false;
    }

    void pictureFileStates() {
        QFETCH(QByteArray, content);
        QFETCH(bool, pictureAnswered);
        QFETCH(bool, pathAnswered);
        // The deleted-file row still caches one byte, so that a path gets recorded and there is a
        // file to remove.
        cache->cacheUserPic(content.isEmpty() ? QByteArray("x") : content, "png");
        const QString path = cachedPath();
        QVERIFY(QFile::exists(path));
        if (content.isEmpty()) QFile::remove(path);

        KaltorTest::CallbackRecorder<Ticket, RequestResult, QPixmap> pictures;
        KaltorTest::CallbackRecorder<Ticket, RequestResult, QString> paths;
        QCOMPARE(cache->provideCachedUserPic(1, pictures.callback()), pictureAnswered);
        QCOMPARE(cache->provideCachedUserPic(2, paths.callback()), pathAnswered);
        // Waiting is only right when an answer was promised; otherwise waitForCount() would use up
        // its full ten seconds and fail.
        if (pathAnswered) {
            QVERIFY(paths.waitForCount(1));
            QCOMPARE(std::get<2>(paths.last()), path);
        }
        cache->clear();
    }

    void unsafeExtensionIsNotCached() {
        // The extension ends up in the file name, so separators and ".." in it could lead out of
        // the cache folder. Such a picture must leave no path in the store.
        cache->cacheUserPic(QByteArray("data"), "/../../escape");
        QCOMPARE(cachedPath(), QString());
    }

    void clearEmptiesAllAndDeletesThePicture() {
        cache->cacheUserName("Jane");
        cache->cacheUserProfile(QUrl("https://example.org/jane"));
        cache->cacheUserPic(redSquare());
        // The path is read before clear(), which wipes the record of it.
        const QString path = cachedPath();
        cache->clear();
        QVERIFY(!QFile::exists(path));
        QCOMPARE(store->value("Cache/userName"), QString());
        QCOMPARE(store->value("Cache/userProfile"), QString());
        QCOMPARE(cachedPath(), QString());
        cache->clear();  // nothing cached: nothing to delete, still fine
    }

    // The path comes from the host's store; only our own picture files may be deleted.
    void clearDeletesNothingOutsideTheCache_data() {
        QTest::addColumn<QString>("path");
        const QString outside = QDir::temp().filePath("kaltor-keep-me.png");
        const QString wrongName = QDir(AuthCache::cacheDirectory()).filePath("settings.ini");
        // This path begins with the cache directory and ends in a valid picture name, yet ".."
        // resolves to the parent folder. Comparing only the start of the path would accept it.
        const QString traversal = QDir(AuthCache::cacheDirectory())
                                      .filePath("../{00000000-0000-0000-0000-000000000000}.png");
        QTest::newRow("outside the cache directory") << outside;
        QTest::newRow("not a picture name") << wrongName;
        QTest::newRow("climbs out of the folder") << traversal;
    }

    void clearDeletesNothingOutsideTheCache() {
        QFETCH(QString, path);
        QFile file(path);
        // QFile creates the file but not its folder, so the rows inside the cache directory need
        // that directory to exist already.
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("precious");
        file.close();
        // Writing the key directly bypasses cacheUserPic(), which would have chosen a name of its
        // own. After clear() the file must remain while the record of it is gone.
        store->setValue("Cache/userPic", path);
        cache->clear();
        QVERIFY(QFile::exists(path));
        QCOMPARE(cachedPath(), QString());
        QFile::remove(path);
    }

    void noAnswerAfterTheStoreIsGone() {
        cache->cacheUserName("Jane");
        KaltorTest::CallbackRecorder<Ticket, RequestResult, QString> names;
        QVERIFY(cache->provideCachedUserName(1, names.callback()));
        // The answer is already promised but not yet delivered. Destroying cache and store now,
        // before the loop runs, must cancel it.
        cleanup();  // the service object, and with it the store, is destroyed
        KaltorTest::spinEventLoop();
        QCOMPARE(names.count(), 0);
    }
};

// The queued answers need an application object for their event loop, and the pixmaps need it to
// be a GUI one.
QTEST_MAIN(AuthCacheTest)
#include "tst_authcache.moc"
