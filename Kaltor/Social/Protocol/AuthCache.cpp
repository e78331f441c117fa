#include "Kaltor/Social/Protocol/AuthCache.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>
#include <QUuid>

#include "o2/O0AbstractStore.h"

namespace Kaltor {
namespace Social {

namespace {
// The keys persist in the token store. Renaming one hides what is already stored under it, and the
// next query fetches the value again.
const QString KEY_USERNAME = QStringLiteral("Cache/userName");
const QString KEY_USERPROFILE = QStringLiteral("Cache/userProfile");
const QString KEY_USERPIC = QStringLiteral("Cache/userPic");
// %1 is a fresh UUID in braces and %2 the extension. isOwnPictureFile recognises exactly this
// shape, so the two have to change together, or clear no longer deletes the pictures.
const QString PICTURE_NAME_PATTERN = QStringLiteral("%1.%2");
const QString PNG_EXTENSION = QStringLiteral("png");
const char* const PNG_FORMAT = "PNG";
}  // namespace

AuthCache::AuthCache(O0AbstractStore* store) : store(store) {}

// The lambda holds copies of the callback and the value, because the caller's own may be gone when
// it runs. A delay of 0 still means a later pass of the event loop, after the provideCached method
// has returned.
template <typename Value>
void AuthCache::answerLater(Ticket ticket,
                            const std::function<void(Ticket, RequestResult, Value)>& callback,
                            const Value& value) {
    // The store dies with the service object, so an answer scheduled here never reaches a host
    // that has already destroyed the service.
    QTimer::singleShot(0, store, [callback, ticket, value] {
        if (callback) callback(ticket, Success, value);
    });
}

bool AuthCache::provideCachedUserName(
    Ticket ticket, const std::function<void(Ticket, RequestResult, QString)>& callback) {
    const QString name = store->value(KEY_USERNAME, QString());
    // Covers both a key that was never set and one that clear has reset.
    if (name.isEmpty()) return false;
    answerLater(ticket, callback, name);
    return true;
}

bool AuthCache::provideCachedUserProfile(
    Ticket ticket, const std::function<void(Ticket, RequestResult, QUrl)>& callback) {
    const QString profile = store->value(KEY_USERPROFILE, QString());
    if (profile.isEmpty()) return false;
    // The link was stored in the readable form of toString, where a character such as a space may
    // stand unencoded; tolerant parsing accepts and encodes it.
    answerLater(ticket, callback, QUrl(profile, QUrl::TolerantMode));
    return true;
}

bool AuthCache::provideCachedUserPic(
    Ticket ticket, const std::function<void(Ticket, RequestResult, QPixmap)>& callback) {
    const QString path = store->value(KEY_USERPIC, QString());
    // The path comes from the store: only a regular file is loaded, as a named pipe there
    // would block until something writes to it.
    if (path.isEmpty() || !QFileInfo(path).isFile()) return false;
    QPixmap picture;
    if (!picture.load(path)) return false;
    answerLater(ticket, callback, picture);
    return true;
}

bool AuthCache::provideCachedUserPic(
    Ticket ticket, const std::function<void(Ticket, RequestResult, QString)>& callback) {
    const QString path = store->value(KEY_USERPIC, QString());
    if (path.isEmpty() || !QFileInfo(path).isFile()) return false;
    answerLater(ticket, callback, path);
    return true;
}

void AuthCache::answerFetchedPic(
    Ticket ticket, bool fetched, const QByteArray& bytes, bool cacheable,
    const std::function<void(Ticket, RequestResult, QPixmap)>& callback) {
    QPixmap picture;
    if (fetched) {
        // Bytes in no known image format leave the picture null. The result passed on below
        // describes the download alone.
        picture.loadFromData(bytes);
        if (cacheable) cacheUserPic(picture);
    }
    if (callback) callback(ticket, fetched ? Success : Failure, picture);
}

void AuthCache::answerFetchedPic(
    Ticket ticket, bool fetched, const QByteArray& bytes, const QString& extension, bool cacheable,
    const std::function<void(Ticket, RequestResult, QString)>& callback) {
    // Written first, because the answer is the path that provideCachedUserPic then finds in the
    // store.
    if (fetched && cacheable) cacheUserPic(bytes, extension);
    if (!provideCachedUserPic(ticket, callback) && callback) callback(ticket, Failure, QString());
}

void AuthCache::cacheUserName(const QString& name) {
    store->setValue(KEY_USERNAME, name);
}

void AuthCache::cacheUserProfile(const QUrl& url) {
    store->setValue(KEY_USERPROFILE, url.toString());
}

void AuthCache::cacheUserPic(const QPixmap& picture) {
    // The picture is encoded anew as PNG whatever format it arrived in, so the extension is fixed.
    const QString path = newPicturePath(PNG_EXTENSION);
    if (path.isEmpty()) return;
    picture.save(path, PNG_FORMAT);
    // Stored even when saving failed: the next provideCachedUserPic fails to load it and the
    // service fetches the picture again.
    store->setValue(KEY_USERPIC, path);
}

void AuthCache::cacheUserPic(const QByteArray& data, const QString& extension) {
    // The extension comes from a server reply; it must not lead the file out of the folder.
    static const QRegularExpression plainExtension(QStringLiteral("^[A-Za-z0-9]{1,10}$"));
    // One to ten ASCII letters or digits: "jpg" passes, while "../x" and an empty extension do
    // not, and nothing is cached.
    if (!plainExtension.match(extension).hasMatch()) return;
    const QString path = newPicturePath(extension);
    if (path.isEmpty()) return;
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite)) return;
    // A short write counts as a failure: if 4096 of 5000 bytes were written, the partial file is
    // removed and the store keeps its former path.
    const bool written = file.write(data) == data.size();
    file.close();
    if (!written) {
        file.remove();
        return;
    }
    store->setValue(KEY_USERPIC, path);
}

void AuthCache::clear() {
    // Must be read before the keys are reset below, or the file could no longer be found.
    const QString path = store->value(KEY_USERPIC, QString());
    // The path comes from a store the host controls: only a picture file of our own naming,
    // directly inside the cache directory, is deleted.
    if (!path.isEmpty() && isOwnPictureFile(path)) QFile::remove(path);
    store->setValue(KEY_USERNAME, QString());
    store->setValue(KEY_USERPROFILE, QString());
    store->setValue(KEY_USERPIC, QString());
}

QString AuthCache::cacheDirectory() {
    const QStringList locations = QStandardPaths::standardLocations(QStandardPaths::CacheLocation);
    if (locations.isEmpty()) return QString();
    const QString directory = locations.first();
    // mkpath also returns true when the directory already exists, so this can run before each use.
    if (!QDir().mkpath(directory)) return QString();
    return directory;
}

QString AuthCache::newPicturePath(const QString& extension) const {
    const QString directory = cacheDirectory();
    if (directory.isEmpty()) return QString();
    // The new UUID keeps an existing picture from being overwritten, so a path handed to a host
    // does not change its content.
    const QString name = PICTURE_NAME_PATTERN.arg(QUuid::createUuid().toString(), extension);
    return QDir(directory).filePath(name);
}

bool AuthCache::isOwnPictureFile(const QString& path) const {
    static const QRegularExpression pictureName(QStringLiteral(
        "^\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}\\.[A-Za-z0-9]+$"));
    const QString directory = cacheDirectory();
    if (directory.isEmpty()) return false;
    const QFileInfo file(path);
    // cleanPath resolves "." and ".." on both sides so that the folders compare as plain strings:
    // "/c/x/../y" becomes "/c/y". A relative path is refused outright.
    return file.isAbsolute() &&
           QDir::cleanPath(file.absolutePath()) == QDir::cleanPath(directory) &&
           pictureName.match(file.fileName()).hasMatch();
}

}  // namespace Social
}  // namespace Kaltor
