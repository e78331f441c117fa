/*
 * Answers the HTTP requests of a file service from memory. Each request that reaches the fallback
 * goes through answer(), which splits the path and picks a handler; token requests are checked by
 * their signature, the others by their token. Creating a file or announcing new contents returns
 * an upload URL, and PUT chunks sent there must follow each other without a gap until the
 * announced size is reached. The handlers share the map of files, while the setters script replies
 * and failures and the getters report what was received. A file must exist before its first chunk,
 * since a PUT is recognised by the id at the end of its path.
 */
#include "support/KaltorCloudStandIn.h"

#include <cstdlib>
#include <ctime>

#include <QBuffer>
#include <QCryptographicHash>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrl>

namespace KaltorTest {

namespace {
const QByteArray X_AUTH_TOKEN = QByteArrayLiteral("X-AUTH-TOKEN");
const QByteArray AUTHORIZATION = QByteArrayLiteral("Authorization");
const QByteArray CONTENT_RANGE = QByteArrayLiteral("Content-Range");
const QString LAST_LOADED_PART = QStringLiteral("Last loaded part is %1");
// How far the signed time may lie from the service's clock.
constexpr qint64 ALLOWED_CLOCK_SKEW_S = 300;

QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray compact(const QJsonArray& array) {
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

HttpReply error(int status, const QString& text) {
    return HttpReply::json(status, compact(QJsonObject{{QStringLiteral("error"), text}}));
}

// The path of the raw request target, split into decoded segments, so that an encoded "/"
// stays inside its segment.
QStringList segmentsOf(const QByteArray& target) {
    // For "/api/v2/file/a%2Fb?x=1" the result is "api", "v2", "file", "a/b".
    QByteArray path = target;
    const int query = path.indexOf('?');
    if (query >= 0) path.truncate(query);
    QStringList segments;
    for (const QByteArray& raw : path.split('/')) segments.append(QUrl::fromPercentEncoding(raw));
    // Only the empty text before the leading "/" is dropped. An empty last segment stays, so
    // "/api/v1/memory/limit/" has five segments and reaches quota() with an empty application.
    if (!segments.isEmpty() && segments.first().isEmpty()) segments.removeFirst();
    return segments;
}

bool isVersionSegment(const QString& segment) {
    static const QRegularExpression version(QStringLiteral("^v\\d+$"));
    return version.match(segment).hasMatch();
}
}  // namespace

KaltorCloudStandIn::KaltorCloudStandIn(const QString& clientId, const QString& clientSecret,
                                       QObject* parent)
    : QObject(parent), clientId(clientId), clientSecret(clientSecret) {
    http.setFallback([this](const HttpRequest& request) { return answer(request); });
}

bool KaltorCloudStandIn::listen() {
    return http.listen();
}

QString KaltorCloudStandIn::origin() const {
    return http.origin();
}

ScriptedHttpServer& KaltorCloudStandIn::server() {
    return http;
}

QString KaltorCloudStandIn::accessToken() const {
    return token;
}

// The same value is handed out by tokenReply() and checked by authorised(), so changing it in the
// middle of a test makes the token a client already holds get a 401.
void KaltorCloudStandIn::setAccessToken(const QString& value) {
    token = value;
}

void KaltorCloudStandIn::setSsoToken(const QString& value) {
    ssoToken = value;
}

void KaltorCloudStandIn::setNextTokenReply(const HttpReply& reply) {
    // Replies queue up and are used in order, one for each token request that passes the checks; a
    // refused request leaves the queue as it is.
    tokenReplies.append(reply);
}

int KaltorCloudStandIn::acceptedTokenRequests() const {
    return accepted;
}

int KaltorCloudStandIn::refusedTokenRequests() const {
    return refused;
}

QStringList KaltorCloudStandIn::tokenRequestHuids() const {
    return huids;
}

void KaltorCloudStandIn::setUploadUrlForm(const QString& form) {
    uploadUrlForm = form;
}

void KaltorCloudStandIn::setFinalReply(FinalReply reply) {
    finalReply = reply;
}

void KaltorCloudStandIn::failChunkAt(qint64 offset, const HttpReply& reply, int times,
                                     qint64 holdBytes) {
    // A negative holdBytes leaves the stored bytes alone; zero or more sets the count the service
    // claims to hold after the failure.
    injections.append({offset, reply, times, holdBytes, false});
}

void KaltorCloudStandIn::storeThenFailChunkAt(qint64 offset, int status) {
    // The empty body is not sent: chunk() takes just the status from this reply and writes its own
    // text with the new count.
    injections.append({offset, HttpReply::json(status, QByteArray()), 1, -1, true});
}

QStringList KaltorCloudStandIn::contentRanges() const {
    return ranges;
}

int KaltorCloudStandIn::rangeMismatches() const {
    return mismatches;
}

QStringList KaltorCloudStandIn::chunkVersions() const {
    return versions;
}

QList<QByteArray> KaltorCloudStandIn::chunkTokens() const {
    return tokens;
}

void KaltorCloudStandIn::addFile(const StoredFile& file) {
    StoredFile stored = file;
    // The order matters, as size falls back on held. Ten bytes of data alone give a complete file
    // with held and size 10; ten bytes with size 100 give a half-finished upload whose next chunk
    // must start at 10.
    if (stored.held == 0) stored.held = stored.data.size();
    if (stored.size == 0) stored.size = stored.held;
    if (!stored.createdAt.isValid()) stored.createdAt = nextTime();
    if (!stored.updatedAt.isValid()) stored.updatedAt = stored.createdAt;
    files.insert(stored.id, stored);
}

bool KaltorCloudStandIn::hasFile(const QString& id) const {
    return files.contains(id);
}

KaltorCloudStandIn::StoredFile KaltorCloudStandIn::file(const QString& id) const {
    // An unknown id gives a default-constructed StoredFile, so hasFile() is needed to tell the two
    // apart.
    return files.value(id);
}

QStringList KaltorCloudStandIn::fileIds() const {
    return files.keys();
}

void KaltorCloudStandIn::setKeepData(bool keep) {
    // When off, chunks are still checked and counted in held but their bytes are dropped, so a
    // very large upload needs no memory for its contents.
    keepData = keep;
}

void KaltorCloudStandIn::setKeptBytesObserver(KeptBytesObserver observer) {
    keptBytesObserver = std::move(observer);
}

void KaltorCloudStandIn::setChunkedDownloads(bool chunked) {
    chunkedDownloads = chunked;
}

void KaltorCloudStandIn::setQuota(qint64 used, qint64 limit) {
    // From here on quota() reports the given numbers for whatever application is asked, instead of
    // adding up the files.
    fixedQuota = true;
    quotaUsed = used;
    quotaLimit = limit;
}

// Each call moves the time on by a minute, so a later change always has a later date: with clock
// at 3 the result is 10:03, and the next call gives 10:04.
QDateTime KaltorCloudStandIn::nextTime() {
    // A clock of its own keeps the dates of a test run predictable.
    return QDateTime(QDate(2026, 3, 1), QTime(10, 0), Qt::UTC).addSecs(60 * clock++);
}

bool KaltorCloudStandIn::authorised(const HttpRequest& request) const {
    const QByteArray xAuth = request.header(X_AUTH_TOKEN);
    // An empty access token matches nothing, not even an empty header. When this check fails, the
    // Authorization header is still tried, and that one is off as long as the SSO token is null.
    if (request.hasHeader(X_AUTH_TOKEN) && !token.isEmpty() && xAuth == token.toUtf8()) return true;
    return request.hasHeader(AUTHORIZATION) && !ssoToken.isNull() &&
           request.header(AUTHORIZATION) == "Bearer " + ssoToken.toUtf8();
}

HttpReply KaltorCloudStandIn::answer(const HttpRequest& request) {
    const QStringList s = segmentsOf(request.target);
    const QByteArray& method = request.method;
    // Comes before the check for "api" because the form of the upload URL is set by the test and
    // may have another path. Two segments are the minimum, as chunk() reads the one before the id.
    // A PUT for an unknown id falls through to the checks below.
    if (method == "PUT" && s.size() >= 2 && files.contains(s.last())) return chunk(request, s);
    if (s.size() < 3 || s.at(0) != QLatin1String("api") || !isVersionSegment(s.at(1)))
        return error(404, QStringLiteral("Unknown request"));
    // Stands before the authorisation check because a client asking for a token has none to show
    // yet.
    if (method == "GET" && s.size() == 3 && s.at(2) == QLatin1String("token"))
        return tokenReply(request);
    if (!authorised(request)) return error(401, QStringLiteral("Invalid token"));

    const QString area = s.at(2);
    if (method == "GET" && area == QLatin1String("files") && s.size() == 3) return history();
    if (method == "GET" && area == QLatin1String("files") && s.size() == 4)
        return fileList(s.at(3));
    if (method == "POST" && area == QLatin1String("file") && s.size() == 4 &&
        s.at(3) == QLatin1String("create"))
        return createFile(request,
                          request.query.queryItemValue(QStringLiteral("app"), QUrl::FullyDecoded));
    if (method == "POST" && area == QLatin1String("file") && s.size() == 5 &&
        s.at(4) == QLatin1String("upload"))
        return newContents(request, s.at(3));
    // Must stay ahead of the preview route, which takes every other GET under "file" with five
    // segments and would treat "info" as a file id.
    if (method == "GET" && area == QLatin1String("file") && s.size() == 5 &&
        s.at(3) == QLatin1String("info"))
        return fileInformation(s.at(4));
    if (method == "GET" && area == QLatin1String("file") && s.size() == 5)
        return preview(s.at(3), s.at(4));
    if (method == "GET" && area == QLatin1String("file") && s.size() == 4) return download(s.at(3));
    if (method == "DELETE" && area == QLatin1String("file") && s.size() == 5 &&
        s.at(3) == QLatin1String("remove"))
        return remove(s.at(4));
    if (method == "GET" && area == QLatin1String("memory") && s.size() == 5 &&
        s.at(3) == QLatin1String("limit"))
        return quota(s.at(4));
    // Reached only with a valid token: an unknown path under "api" gives 401 without one and 404
    // with one.
    return error(404, QStringLiteral("Unknown request"));
}

HttpReply KaltorCloudStandIn::tokenReply(const HttpRequest& request) {
    const QString huid = request.query.queryItemValue(QStringLiteral("huid"), QUrl::FullyDecoded);
    const QString time = request.query.queryItemValue(QStringLiteral("time"), QUrl::FullyDecoded);
    const QString signature =
        request.query.queryItemValue(QStringLiteral("signature"), QUrl::FullyDecoded);
    const QString app = request.query.queryItemValue(QStringLiteral("app"), QUrl::FullyDecoded);
    // Recorded before the checks, so the list also holds the HUIDs of refused requests.
    huids.append(huid);
    // The parts are joined without separators: huid "h", time "100" and secret "s" are hashed as
    // "h100s". toHex() writes lower case, so a signature in upper case is refused.
    const QByteArray expected =
        QCryptographicHash::hash((huid + time + clientSecret).toUtf8(), QCryptographicHash::Md5)
            .toHex();
    bool timeOk = false;
    const qint64 signedAt = time.toLongLong(&timeOk);
    // The skew counts in both directions: 300 seconds early or late still passes, 301 does not. A
    // time that is not a number fails through timeOk before the difference is taken.
    const bool fresh = timeOk && std::llabs(signedAt - static_cast<qint64>(std::time(nullptr))) <=
                                     ALLOWED_CLOCK_SKEW_S;
    // A token request carries no token of its own.
    const bool bare = !request.hasHeader(X_AUTH_TOKEN) && !request.hasHeader(AUTHORIZATION);
    if (signature.toLatin1() != expected || !fresh || app != clientId || !bare) {
        ++refused;
        return error(401, QStringLiteral("Invalid signature"));
    }
    ++accepted;
    // A scripted reply counts as accepted even when it carries an error status, since the request
    // itself was in order.
    if (!tokenReplies.isEmpty()) return tokenReplies.takeFirst();
    return HttpReply::json(200, compact(QJsonObject{{QStringLiteral("access_token"), token}}));
}

QByteArray KaltorCloudStandIn::uploadUrl(const QString& id) const {
    // "%1" stands for the origin and "%2" for the id. The id goes in last because its own percent
    // codes can look like a marker: "a/b" becomes "a%2Fb". The form should end in the id, by which
    // answer() finds the file, and the segment before it is what chunk() records as the version.
    QString url = uploadUrlForm;
    url.replace(QStringLiteral("%1"), origin());
    return url.replace(QStringLiteral("%2"), QString::fromLatin1(QUrl::toPercentEncoding(id)))
        .toUtf8();
}

HttpReply KaltorCloudStandIn::createFile(const HttpRequest& request, const QString& application) {
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    // A body that is not a JSON object parses to an empty one and so ends here too.
    if (!body.value(QStringLiteral("name")).isString() ||
        !body.value(QStringLiteral("size")).isDouble())
        return error(400, QStringLiteral("Name and size required"));
    StoredFile stored;
    stored.id = QStringLiteral("f%1").arg(++fileCounter);
    stored.name = body.value(QStringLiteral("name")).toString();
    stored.type = body.value(QStringLiteral("type")).toString();
    stored.size = qint64(body.value(QStringLiteral("size")).toDouble());
    stored.isPrivate = body.value(QStringLiteral("private")).toBool();
    stored.lifetime = body.value(QStringLiteral("lifetime")).toInt();
    stored.md5Hash = body.value(QStringLiteral("md5Hash")).toString();
    stored.application = application;
    // One call for both dates, so that a new file shows the same time twice.
    stored.createdAt = stored.updatedAt = nextTime();
    files.insert(stored.id, stored);
    return HttpReply::json(200, compact(QJsonObject{{QStringLiteral("uploadUrl"),
                                                     QString::fromUtf8(uploadUrl(stored.id))}}));
}

HttpReply KaltorCloudStandIn::newContents(const HttpRequest& request, const QString& id) {
    // Checked first because files[id] below would otherwise insert an empty file under the unknown
    // id.
    if (!files.contains(id)) return error(404, QStringLiteral("File not found"));
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    if (!body.value(QStringLiteral("size")).isDouble())
        return error(400, QStringLiteral("Size required"));
    StoredFile& stored = files[id];
    stored.size = qint64(body.value(QStringLiteral("size")).toDouble());
    stored.md5Hash = body.value(QStringLiteral("md5Hash")).toString();
    // The old contents go at once, before a new byte has arrived, and the next chunk must start at
    // 0. The id, name and creation date stay.
    stored.data.clear();
    stored.held = 0;
    stored.updatedAt = nextTime();
    return HttpReply::json(
        200, compact(QJsonObject{{QStringLiteral("uploadUrl"), QString::fromUtf8(uploadUrl(id))}}));
}

HttpReply KaltorCloudStandIn::chunk(const HttpRequest& request, const QStringList& segments) {
    // Version, token and range are noted before any check, so the three lists stay in step and
    // include refused chunks. A token from the Authorization header is noted with its "Bearer " in
    // front.
    versions.append(segments.at(segments.size() - 2));
    tokens.append(request.hasHeader(X_AUTH_TOKEN) ? request.header(X_AUTH_TOKEN)
                                                  : request.header(AUTHORIZATION));
    const QByteArray range = request.header(CONTENT_RANGE);
    ranges.append(QString::fromLatin1(range));
    if (!authorised(request)) return error(401, QStringLiteral("Invalid token"));
    StoredFile& stored = files[segments.last()];

    // "bytes 0-1023/4096" gives first 0, last 1023 and total 4096. Without a match all three are
    // 0, which looks like a real offset, so hasMatch() has to be tested along with them.
    static const QRegularExpression form(QStringLiteral("^bytes (\\d+)-(\\d+)/(\\d+)$"));
    const QRegularExpressionMatch match = form.match(QString::fromLatin1(range));
    const qint64 first = match.captured(1).toLongLong();
    const qint64 last = match.captured(2).toLongLong();
    const qint64 total = match.captured(3).toLongLong();

    ChunkInjection injection;
    bool injected = false;
    // The first injection for this offset with uses left wins, in the order they were added.
    // Used-up ones stay in the list and are skipped, so two injections for one offset take effect
    // one after the other.
    for (ChunkInjection& candidate : injections) {
        if (!match.hasMatch() || candidate.offset != first || candidate.times < 1) continue;
        --candidate.times;
        injection = candidate;
        injected = true;
        break;
    }
    // Answered before the range is checked, so the chunk's bytes are not stored and no mismatch is
    // counted. With 100 bytes held, holdBytes 40 cuts the file back to 40; 150 is ignored while
    // data is kept, as there are no bytes to fill the gap.
    if (injected && !injection.storeFirst) {
        // Without data only the count matters, so the service may then "hold" more.
        if (injection.holdBytes >= 0 && (injection.holdBytes < stored.held || !keepData)) {
            stored.held = injection.holdBytes;
            if (keepData) stored.data.truncate(int(injection.holdBytes));
        }
        return injection.reply;
    }

    const qint64 length = request.bodySize;
    // last is inclusive. With size 10 and 4 bytes held, "bytes 4-7/10" with a body of 4 bytes
    // fits; "bytes 5-8/10" leaves a gap and "bytes 4-10/10" runs past the end.
    const bool fits = match.hasMatch() && first == stored.held && last - first + 1 == length &&
                      total == stored.size && last < total &&
                      request.header("Content-Length").toLongLong() == length;
    if (!fits) {
        ++mismatches;
        // The number is the count of bytes held and so the offset at which the next chunk must
        // start.
        return error(416, LAST_LOADED_PART.arg(stored.held));
    }
    // Called before held grows, so the observer gets the offset at which these bytes begin. It
    // sees them even when the data is not kept.
    if (keptBytesObserver) keptBytesObserver(stored.id, stored.held, request.body);
    stored.held += length;
    if (keepData) stored.data.append(request.body);
    // The bytes are in although the client is told of a failure: with 4 held, "bytes 4-7/10"
    // leaves 8 and the text says 8. Sending the same chunk again then gets a 416.
    if (injected) return error(injection.reply.status, LAST_LOADED_PART.arg(stored.held));
    if (stored.held < stored.size)
        return HttpReply::json(
            200, compact(QJsonObject{{QStringLiteral("received"), double(stored.held)}}));

    stored.updatedAt = nextTime();
    QJsonObject object = fileObject(stored);
    // Any other FinalReply value leaves the key out altogether.
    if (finalReply == FinalReply::Complete) object.insert(QStringLiteral("complete"), true);
    if (finalReply == FinalReply::NotComplete) object.insert(QStringLiteral("complete"), false);
    return HttpReply::json(200, compact(object));
}

QJsonObject KaltorCloudStandIn::fileObject(const StoredFile& stored) const {
    QJsonObject object{
        {QStringLiteral("fileId"), stored.id},
        {QStringLiteral("fileName"), stored.name},
        {QStringLiteral("private"), stored.isPrivate},
        {QStringLiteral("fileUrl"), origin() + QStringLiteral("/f/") + stored.id},
        {QStringLiteral("size"), double(stored.size)},
    };
    // For a private file the reply has no public links, dates or lifetime, so a client must cope
    // with their absence.
    if (!stored.isPrivate) {
        object.insert(QStringLiteral("url"), origin() + QStringLiteral("/s/") + stored.id);
        object.insert(QStringLiteral("downloadUrl"), origin() + QStringLiteral("/d/") + stored.id);
        object.insert(QStringLiteral("createdAt"), stored.createdAt.toString(Qt::ISODate));
        object.insert(QStringLiteral("updateAt"), stored.updatedAt.toString(Qt::ISODate));
        object.insert(QStringLiteral("lifetime"), stored.lifetime);
    }
    return object;
}

HttpReply KaltorCloudStandIn::history() const {
    QJsonArray array;
    for (const StoredFile& stored : files) array.append(fileObject(stored));
    return HttpReply::json(200, compact(array));
}

HttpReply KaltorCloudStandIn::fileList(const QString& application) const {
    QJsonArray array;
    for (const StoredFile& stored : files) {
        // "all" lists the files of every application; any other name must match exactly.
        if (application != QLatin1String("all") && stored.application != application) continue;
        array.append(QJsonObject{
            {QStringLiteral("fileId"), stored.id},
            {QStringLiteral("fileName"), stored.name},
            {QStringLiteral("size"), double(stored.size)},
            {QStringLiteral("md5Hash"), stored.md5Hash},
            {QStringLiteral("createdAt"), stored.createdAt.toString(Qt::ISODate)},
            {QStringLiteral("updatedAt"), stored.updatedAt.toString(Qt::ISODate)},
        });
    }
    return HttpReply::json(200, compact(array));
}

HttpReply KaltorCloudStandIn::fileInformation(const QString& id) const {
    if (!files.contains(id)) return error(404, QStringLiteral("File not found"));
    const StoredFile& stored = files[id];
    return HttpReply::json(
        200, compact(QJsonObject{
                 {QStringLiteral("fileId"), stored.id},
                 {QStringLiteral("fileName"), stored.name},
                 {QStringLiteral("size"), double(stored.size)},
                 {QStringLiteral("md5Hash"), stored.md5Hash},
                 {QStringLiteral("createdAt"), stored.createdAt.toString(Qt::ISODate)},
                 {QStringLiteral("updatedAt"), stored.updatedAt.toString(Qt::ISODate)},
             }));
}

HttpReply KaltorCloudStandIn::download(const QString& id) const {
    if (!files.contains(id)) return error(404, QStringLiteral("File not found"));
    // Sends the kept bytes, not the counted ones: a file uploaded while data was not kept has a
    // size but downloads as an empty body.
    HttpReply reply = HttpReply::text(200, files[id].data, "application/octet-stream");
    reply.chunked = chunkedDownloads;
    return reply;
}

HttpReply KaltorCloudStandIn::preview(const QString& id, const QString& name) const {
    static const QRegularExpression form(QStringLiteral("^preview_(\\d+)x(\\d+)\\.png$"));
    const QRegularExpressionMatch match = form.match(name);
    if (!match.hasMatch()) return error(404, QStringLiteral("Unknown request"));
    if (!files.contains(id)) return error(404, QStringLiteral("File not found"));
    const int width = match.captured(1).toInt();
    const int height = match.captured(2).toInt();
    // A number too large for an int is turned into 0 by toInt() and is caught by the lower bound.
    // The upper bound keeps the image within 64 MiB, at 4 bytes a pixel.
    if (width < 1 || height < 1 || width > 4096 || height > 4096)
        return error(400, QStringLiteral("Bad preview size"));
    QImage image(width, height, QImage::Format_RGB32);
    // The picture is a plain colour that does not depend on the file's contents; only its size
    // follows the request.
    image.fill(Qt::darkCyan);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return HttpReply::text(200, png, "image/png");
}

HttpReply KaltorCloudStandIn::remove(const QString& id) {
    // The number of removed entries tells whether the id was known. Once it is gone, a PUT to its
    // upload URL no longer reaches chunk().
    if (files.remove(id) == 0)
        return HttpReply::json(
            404, compact(QJsonObject{{QStringLiteral("success"), false},
                                     {QStringLiteral("error"), QStringLiteral("File not found")}}));
    return HttpReply::json(200, compact(QJsonObject{{QStringLiteral("success"), true}}));
}

HttpReply KaltorCloudStandIn::quota(const QString& application) const {
    qint64 used = quotaUsed;
    if (!fixedQuota) {
        used = 0;
        // Adds up the bytes received, not the announced sizes: a file of size 10 with 4 bytes held
        // counts as 4. An empty application takes in all files.
        for (const StoredFile& stored : files)
            if (application.isEmpty() || stored.application == application) used += stored.held;
    }
    return HttpReply::json(200,
                           compact(QJsonObject{{QStringLiteral("application"), application},
                                               {QStringLiteral("used"), double(used)},
                                               {QStringLiteral("limit"), double(quotaLimit)}}));
}

}  // namespace KaltorTest
