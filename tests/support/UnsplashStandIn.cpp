/*
 * Answers photo search, random photo, download and thumbnail requests from a list of photos set by
 * the test, and records them. Each request handled here goes through answer(), which splits off
 * thumbnails first, because they must come without the access key, while everything else must
 * carry it. Breaches of either rule are counted in one number, read through keyViolations().
 * Photos are described by photoObject(), whose default links lead back to this server, so a client
 * can follow them.
 */
#include "support/UnsplashStandIn.h"

#include <QBuffer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

namespace KaltorTest {

namespace {
const QByteArray AUTHORIZATION = QByteArrayLiteral("Authorization");
const QString SEARCH_PATH = QStringLiteral("/search/photos");
const QString RANDOM_PATH = QStringLiteral("/photos/random");
const QString PHOTOS_PREFIX = QStringLiteral("/photos/");
const QString DOWNLOAD_SUFFIX = QStringLiteral("/download");
const QString THUMBS_PREFIX = QStringLiteral("/thumbs/");
const QString PNG_SUFFIX = QStringLiteral(".png");
// The service's own defaults and limits.
constexpr int DEFAULT_PER_PAGE = 10;
constexpr int MAX_PER_PAGE = 30;

QByteArray compact(const QJsonDocument& document) {
    return document.toJson(QJsonDocument::Compact);
}

// The body has the form {"errors":["text"]}, with the list always holding one entry.
HttpReply errors(int status, const QString& text) {
    const QJsonObject object{{QStringLiteral("errors"), QJsonArray{text}}};
    return HttpReply::json(status, compact(QJsonDocument(object)));
}

QByteArray png(const QSize& size, const QColor& colour) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return data;
}

// Looks at the first value of the name. Missing, empty or non-numeric text gives the fallback;
// range checks are left to the caller.
int intValue(const HttpRequest& request, const QString& name, int fallback) {
    const QStringList values = UnsplashStandIn::queryValues(request, name);
    bool ok = false;
    const int value = values.value(0).toInt(&ok);
    return ok ? value : fallback;
}
}  // namespace

UnsplashStandIn::UnsplashStandIn(const QString& accessKey, QObject* parent)
    : QObject(parent), accessKey(accessKey) {
    http.setFallback([this](const HttpRequest& request) { return answer(request); });
}

bool UnsplashStandIn::listen() {
    return http.listen();
}

QString UnsplashStandIn::origin() const {
    return http.origin();
}

ScriptedHttpServer& UnsplashStandIn::server() {
    return http;
}

UnsplashStandIn::Photo UnsplashStandIn::photo(const QString& id, const QSize& thumbSize) {
    Photo photo;
    photo.id = id;
    photo.authorName = QStringLiteral("Author ") + id;
    photo.profileLink = QStringLiteral("https://unsplash.com/@") + id + QStringLiteral("?ref=1");
    photo.thumbSize = thumbSize;
    return photo;
}

// Sizes differ from photo to photo, p1 being 11x21 and p2 12x22, so a test can tell from a decoded
// thumbnail which photo it belongs to.
QList<UnsplashStandIn::Photo> UnsplashStandIn::photos(int count) {
    QList<Photo> list;
    for (int i = 1; i <= count; ++i)
        list.append(photo(QStringLiteral("p%1").arg(i), QSize(10 + i, 20 + i)));
    return list;
}

void UnsplashStandIn::setLibrary(const QList<Photo>& photos) {
    library = photos;
}

// The count goes down with each failed request, after which the thumbnail is served normally.
// Calling again for the same id replaces both count and status.
void UnsplashStandIn::failThumbnail(const QString& id, int times, int status) {
    failures[id] = times;
    failureStatus[id] = status;
}

// Lasts for the life of the object and takes precedence over failThumbnail().
void UnsplashStandIn::stallThumbnail(const QString& id) {
    stalled.append(id);
}

void UnsplashStandIn::setRateLimited(bool limited) {
    rateLimited = limited;
}

QString UnsplashStandIn::thumbnailAddress(const QString& id) const {
    // Real thumbnail addresses carry a query of their own, which the client must keep.
    return origin() + THUMBS_PREFIX + id + PNG_SUFFIX + QStringLiteral("?ixid=x1&w=200&fit=max");
}

// Depends on the size alone, so a test can work out the expected colour: 11x21 gives 407 % 256 =
// 151 and 1113 % 256 = 89, that is (151, 89, 99).
QColor UnsplashStandIn::colourOf(const QSize& size) {
    return QColor((size.width() * 37) % 256, (size.height() * 53) % 256, 99);
}

QList<HttpRequest> UnsplashStandIn::apiRequests() const {
    return api;
}

QList<HttpRequest> UnsplashStandIn::downloadRequests() const {
    return downloads;
}

QStringList UnsplashStandIn::thumbnailRequests() const {
    return thumbnails;
}

int UnsplashStandIn::keyViolations() const {
    return violations;
}

// Reads the raw target and returns the values in order, so callers can notice a repeated
// parameter. A name without "=" counts as present with an empty value.
QStringList UnsplashStandIn::queryValues(const HttpRequest& request, const QString& name) {
    const int start = request.target.indexOf('?');
    if (start < 0) return {};
    QStringList values;
    for (const QByteArray& item : request.target.mid(start + 1).split('&')) {
        const int equals = item.indexOf('=');
        QByteArray key = equals < 0 ? item : item.left(equals);
        QByteArray value = equals < 0 ? QByteArray() : item.mid(equals + 1);
        // "+" must become a space before percent-decoding, or an encoded plus would be lost:
        // "a+b%2Bc" reads as "a b+c".
        key.replace('+', ' ');
        value.replace('+', ' ');
        if (QUrl::fromPercentEncoding(key) == name) values.append(QUrl::fromPercentEncoding(value));
    }
    return values;
}

bool UnsplashStandIn::keyed(const HttpRequest& request) const {
    return request.header(AUTHORIZATION) ==
           QStringLiteral("Client-ID ").toUtf8() + accessKey.toUtf8();
}

HttpReply UnsplashStandIn::answer(const HttpRequest& request) {
    // Handled before the key check and not added to apiRequests(): thumbnails are meant to be
    // fetched without the key.
    if (request.method == "GET" && request.path.startsWith(THUMBS_PREFIX) &&
        request.path.endsWith(PNG_SUFFIX)) {
        // Cuts off prefix and suffix: "/thumbs/p1.png" gives "p1".
        const QString id = request.path.mid(THUMBS_PREFIX.size()).chopped(PNG_SUFFIX.size());
        return thumbnail(request, id);
    }

    // Recorded before any check, so requests with a bad key or over the rate limit are listed too.
    api.append(request);
    if (!keyed(request)) {
        ++violations;
        return errors(401, QStringLiteral("OAuth error: The access token is invalid"));
    }
    // Plain text, unlike the JSON of the other errors, so a client cannot count on parsing the
    // body. A missing key is reported first, even while rate limited.
    if (rateLimited) return HttpReply::text(403, "Rate Limit Exceeded");
    if (request.method != "GET") return errors(405, QStringLiteral("Method not allowed"));
    if (request.path == SEARCH_PATH) return search(request);
    if (request.path == RANDOM_PATH) return random(request);
    if (request.path.startsWith(PHOTOS_PREFIX) && request.path.endsWith(DOWNLOAD_SUFFIX)) {
        // Download requests appear in both lists, here and in apiRequests().
        downloads.append(request);
        const QString id = request.path.mid(PHOTOS_PREFIX.size()).chopped(DOWNLOAD_SUFFIX.size());
        const QJsonObject object{{QStringLiteral("url"), origin() + "/full/" + id + ".jpg"}};
        return HttpReply::json(200, compact(QJsonDocument(object)));
    }
    return errors(404, QStringLiteral("Couldn't find Photo"));
}

HttpReply UnsplashStandIn::search(const HttpRequest& request) const {
    const QStringList query = queryValues(request, QStringLiteral("query"));
    // Exactly one non-empty value is accepted; a repeated query parameter is refused as well.
    if (query.size() != 1 || query.first().isEmpty())
        return errors(400, QStringLiteral("query is missing"));
    const int page = intValue(request, QStringLiteral("page"), 1);
    // Out-of-range values are clamped, not refused: 0 becomes 1 and 100 becomes 30, while a
    // missing value gives 10.
    const int perPage =
        qBound(1, intValue(request, QStringLiteral("per_page"), DEFAULT_PER_PAGE), MAX_PER_PAGE);
    QJsonArray results;
    // With 25 photos and 10 per page, page 2 covers indexes 10 to 19 and page 3 covers 20 to 24. A
    // page past the end or below 1 gives an empty list, still with status 200.
    for (int i = (qMax(page, 1) - 1) * perPage; i < qMin(library.size(), page * perPage); ++i)
        results.append(photoObject(library.at(i)));
    const QJsonObject object{
        {QStringLiteral("total"), library.size()},
        {QStringLiteral("total_pages"), (library.size() + perPage - 1) / perPage},
        {QStringLiteral("results"), results},
    };
    return HttpReply::json(200, compact(QJsonDocument(object)));
}

HttpReply UnsplashStandIn::random(const HttpRequest& request) const {
    if (queryValues(request, QStringLiteral("count")).isEmpty()) {
        // Without a count the service answers one photo object, not an array.
        if (library.isEmpty()) return errors(404, QStringLiteral("No photos found"));
        return HttpReply::json(200, compact(QJsonDocument(photoObject(library.first()))));
    }
    // A count that is not a number falls back to 0 and is refused by the range check.
    const int count = intValue(request, QStringLiteral("count"), 0);
    if (count < 1 || count > MAX_PER_PAGE)
        return errors(400, QStringLiteral("count must be between 1 and 30"));
    QJsonArray array;
    // Takes photos from the front of the library, so the result is predictable, and returns fewer
    // than asked for when the library is smaller.
    for (int i = 0; i < qMin(count, library.size()); ++i) array.append(photoObject(library.at(i)));
    return HttpReply::json(200, compact(QJsonDocument(array)));
}

HttpReply UnsplashStandIn::thumbnail(const HttpRequest& request, const QString& id) {
    thumbnails.append(id);
    // The key must not be sent along with a thumbnail request. The breach is counted, but the
    // request is still answered.
    if (request.hasHeader(AUTHORIZATION)) ++violations;
    if (stalled.contains(id)) return HttpReply::stalled();
    // value() gives 0 for an id without a failure set, so the map gains no entry for it.
    if (failures.value(id) > 0) {
        --failures[id];
        return HttpReply::text(failureStatus.value(id), "thumbnail server trouble");
    }
    for (const Photo& photo : library) {
        if (photo.id == id)
            return HttpReply::text(200, png(photo.thumbSize, colourOf(photo.thumbSize)),
                                   "image/png");
    }
    return HttpReply::text(404, "no such thumbnail");
}

QJsonObject UnsplashStandIn::photoObject(const Photo& photo) const {
    const QString site = QStringLiteral("https://unsplash.com/photos/") + photo.id;
    const QString self = origin() + PHOTOS_PREFIX + photo.id;
    QJsonObject urls{
        {QStringLiteral("raw"), origin() + "/full/" + photo.id + ".jpg?ixid=x1"},
        {QStringLiteral("regular"), origin() + "/full/" + photo.id + ".jpg?ixid=x1&w=1080"},
        {QStringLiteral("small"), origin() + "/full/" + photo.id + ".jpg?ixid=x1&w=400"},
    };
    // Other settings leave the "thumb" key out, and NoUrls further down drops the whole "urls"
    // object.
    if (photo.thumb == Thumb::Served) urls.insert("thumb", thumbnailAddress(photo.id));
    if (photo.thumb == Thumb::GivenAddress) urls.insert("thumb", photo.thumbAddress);
    // The default address leads to the download branch of answer(). It carries a query, so a
    // client that adds parameters has to extend it and not start a second "?".
    const QString downloadLocation = photo.downloadLocation.isEmpty()
                                         ? self + DOWNLOAD_SUFFIX + QStringLiteral("?ixid=x1")
                                         : photo.downloadLocation;
    // The full size is 40 times the thumbnail's, which keeps the proportions: 11x21 becomes
    // 440x840.
    QJsonObject object{
        {QStringLiteral("id"), photo.id},
        {QStringLiteral("width"), photo.thumbSize.width() * 40},
        {QStringLiteral("height"), photo.thumbSize.height() * 40},
        {QStringLiteral("description"), QJsonValue::Null},
        {QStringLiteral("links"),
         QJsonObject{{QStringLiteral("self"), self},
                     {QStringLiteral("html"), site},
                     {QStringLiteral("download"), site + DOWNLOAD_SUFFIX},
                     {QStringLiteral("download_location"), downloadLocation}}},
        {QStringLiteral("user"),
         QJsonObject{
             {QStringLiteral("id"), QStringLiteral("u-") + photo.id},
             {QStringLiteral("name"), photo.authorName},
             {QStringLiteral("links"), QJsonObject{{QStringLiteral("html"), photo.profileLink}}}}},
    };
    if (photo.thumb != Thumb::NoUrls) object.insert(QStringLiteral("urls"), urls);
    return object;
}

}  // namespace KaltorTest
