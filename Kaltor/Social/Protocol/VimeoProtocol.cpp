/*
 * Signs a user in to Vimeo, answers questions about the account and uploads a video in chunks over
 * the tus protocol. The host holds one ticket per operation, while requestTickets maps it to the
 * request now in flight; replies from the OAuth2 and tus channels meet in dispatch, which finds
 * the operation again and hands the reply to its handler. An upload is a chain of such requests
 * sharing one UploadTask: create the video, set its tags, then send chunks from the offset the
 * server last confirmed. Failures while sending go through applyFailurePolicy, which resends, asks
 * for the offset or gives up. An upload that was accepted ends in finishUpload, which answers the
 * host once and has an unfinished video deleted.
 */
#include "Kaltor/Social/Protocol/VimeoProtocol.h"

#include <cmath>
#include <optional>

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QPixmap>
#include <QTimer>

#include <glog/logging.h>

#include "Kaltor/Social/Protocol/AuthCache.h"
#include "Kaltor/Social/Protocol/EncryptedProxyStore.h"
#include "Kaltor/Social/Protocol/Settings.h"
#include "Kaltor/Social/Protocol/TusChannel.h"
#include "Kaltor/Social/Protocol/Util.h"
#include "o2/O2Vimeo.h"

namespace Kaltor {
namespace Social {

namespace {
const QString STORE_GROUP = QStringLiteral("Vimeo");
// Stands for "no such ticket" in lookups, and is what uploadVideo returns and reports when it
// refuses to start.
constexpr long long INVALID_TICKET = -1;
const int REQUEST_TIMEOUT_MS = OAuth2::SECOND_TIMEOUT * 60;

const QString AUTHORIZATION_TEMPLATE = QStringLiteral("bearer %1");
const QByteArray HEADER_ACCEPT = QByteArrayLiteral("Accept");
const QByteArray API_VERSION = QByteArrayLiteral("application/vnd.vimeo.*+json;version=3.4");

const QString API_USER_NAME = QStringLiteral("me?fields=name");
const QString API_USER_PROFILE = QStringLiteral("me?fields=link");
const QString API_USER_PICTURES = QStringLiteral("me?fields=pictures");
const QString API_USER_QUOTA = QStringLiteral("me?fields=upload_quota");
// The fields asked for are the three that takeCreatedVideo reads. The query names the nested one
// with a dot, while the reply is read with the slash path JSON_UPLOAD_LINK.
const QString API_CREATE_VIDEO = QStringLiteral("me/videos?fields=upload.upload_link,link,uri");
// The placeholder takes UploadTask::uri, which resourcePath has already encoded, so "videos/42"
// gives "videos/42/tags".
const QString API_TAGS = QStringLiteral("%1/tags");
const QString PATH_PORTRAIT = QStringLiteral("/portrait/%1_300x300");
const QString PATH_DEFAULT_PICTURE = QStringLiteral("/portrait/defaults-green_300x300.png");

const QString JSON_NAME = QStringLiteral("name");
const QString JSON_LINK = QStringLiteral("link");
const QString JSON_PICTURES = QStringLiteral("pictures");
const QString JSON_URI = QStringLiteral("uri");
// Names with slashes are paths for jsonValue and do not work as plain object keys.
const QString JSON_UPLOAD_LINK = QStringLiteral("upload/upload_link");
const QString JSON_ERROR = QStringLiteral("error");
const QString JSON_PERIODIC_USED = QStringLiteral("upload_quota/periodic/used");
const QString JSON_PERIODIC_MAX = QStringLiteral("upload_quota/periodic/max");
const QString JSON_LIFETIME_USED = QStringLiteral("upload_quota/lifetime/used");
const QString JSON_LIFETIME_MAX = QStringLiteral("upload_quota/lifetime/max");

const QByteArray HEADER_RATE_REMAINING = QByteArrayLiteral("X-RateLimit-Remaining");
const QByteArray HEADER_RATE_LIMIT = QByteArrayLiteral("X-RateLimit-Limit");
const QByteArray HEADER_RATE_RESET = QByteArrayLiteral("X-RateLimit-Reset");

const QByteArray HEADER_TUS_RESUMABLE = QByteArrayLiteral("Tus-Resumable");
const QByteArray TUS_VERSION = QByteArrayLiteral("1.0.0");
const QByteArray HEADER_UPLOAD_OFFSET = QByteArrayLiteral("Upload-Offset");
const QByteArray HEADER_METHOD_OVERRIDE = QByteArrayLiteral("X-HTTP-Method-Override");
const QByteArray METHOD_HEAD = QByteArrayLiteral("HEAD");
const QByteArray TUS_CHUNK_TYPE = QByteArrayLiteral("application/offset+octet-stream");
const QByteArray JSON_TYPE = QByteArrayLiteral("application/json");

// Words of the service's answers that steer the retry policy.
const QByteArray MISMATCHED_OFFSET = QByteArrayLiteral("mismatched offset");
// Looked for anywhere in a failed reply's body, whereas the offset text above must be the whole
// body apart from surrounding white space.
const QByteArray TRY_AGAIN_IN_30_SECONDS = QByteArrayLiteral("Please try again in 30 seconds");
constexpr int HTTP_CONFLICT = 409;

const QString UNKNOWN_ERROR = QStringLiteral("unknown error");
const QString UNREADABLE_FILE = QStringLiteral("file could not be read");
const QString PICTURE_EXTENSION = QStringLiteral("jpg");
constexpr int MAX_RETRIED_FAILURES = 7;  // the eighth failed reply of an upload ends it

// An API URL: the base and the path (which may or may not start with "/") joined by one "/".
QUrl apiUrl(QString path) {
    while (path.startsWith(QLatin1Char('/'))) path.remove(0, 1);
    // The loop above has removed leading slashes, so "me" and "/me" both become "/me" here.
    return Settings::url(Settings::Endpoint::VimeoApi, QLatin1Char('/') + path);
}

// A resource path from a reply ("/videos/42"), each segment percent-encoded so that the reply
// cannot add a query or a fragment; empty when it has no segment or one that climbs ("." or
// "..").
QString resourcePath(const QString& uri) {
    // Empty parts are dropped, so "//videos//42/" comes out as "videos/42". A "?" inside a segment
    // is encoded: "/videos/4?2" becomes "videos/4%3F2" and stays part of the path.
    QStringList segments = uri.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (QString& segment : segments) {
        // One climbing segment voids the whole path rather than just being skipped, because the
        // rest would then name another resource. Callers take the empty result as "no usable uri".
        if (segment == QLatin1String(".") || segment == QLatin1String("..")) return QString();
        segment = percentEncoded(segment);
    }
    return segments.join(QLatin1Char('/'));
}

// The Accept header pins the API version whose reply layout the JSON paths above expect, so each
// API and tus request built here passes through this function.
QNetworkRequest versionedRequest(QNetworkRequest request) {
    request.setRawHeader(HEADER_ACCEPT, API_VERSION);
    return request;
}

// A reply header by name in any letter case, as UTF-8 up to its first NUL byte; a null string
// when it is missing.
QString header(const QList<QNetworkReply::RawHeaderPair>& headers, const QByteArray& name) {
    // headerValue gives an empty result for an absent header, so presence is checked separately to
    // keep "missing" apart from "present but empty".
    if (!hasHeader(headers, name)) return QString();
    QByteArray value = headerValue(headers, name);
    const int zero = value.indexOf('\0');
    if (zero >= 0) value.truncate(zero);
    return QString::fromUtf8(value.constData(), value.size());
}

void logRateLimit(const QList<QNetworkReply::RawHeaderPair>& headers) {
    bool ok = false;
    // A missing or non-numeric header leaves ok false, so only a readable count of exactly zero is
    // logged. Dispatch calls this for failed replies alone.
    const qint64 remaining = header(headers, HEADER_RATE_REMAINING).toLongLong(&ok, 10);
    if (!ok || remaining != 0) return;
    LOG(ERROR) << "Requests limit reached. "
               << "Limit: " << textForLog(header(headers, HEADER_RATE_LIMIT)) << ". "
               << "Reset date: " << textForLog(header(headers, HEADER_RATE_RESET));
}

// The text of a failed upload: the "error" member of a JSON object, "unknown error" otherwise.
QString failureText(const QByteArray& data) {
    // Empty data, as after a lost connection, is no JSON object either and so gives the "unknown
    // error" text.
    const auto document = parseJson(data);
    if (!document || !document->isObject()) return UNKNOWN_ERROR;
    const QJsonValue error = document->object().value(JSON_ERROR);
    return error.isString() ? error.toString() : QString();
}

// An upload address from a reply: it receives the video itself, so it must be https (plain
// http only on this machine, for local stand-ins).
bool isAcceptableUploadLink(const QUrl& url) {
    // The host is tested first because a relative or host-less address can still be a valid QUrl.
    // QUrl stores schemes in lower case, so the exact comparisons below also match "HTTPS".
    if (!url.isValid() || url.host().isEmpty()) return false;
    if (url.scheme() == QLatin1String("https")) return true;
    return url.scheme() == QLatin1String("http") && Settings::isLoopbackHost(url.host());
}

// The picture of a "pictures" value: the default picture for null, otherwise the portrait
// whose id is the last "/" part of its "uri".
QUrl pictureUrl(const QJsonValue& pictures) {
    // Only a JSON null means "no picture of one's own". An undefined value must be filtered out
    // before the call, as both picture handlers do.
    if (pictures.isNull())
        return Settings::url(Settings::Endpoint::VimeoImages, PATH_DEFAULT_PICTURE);
    // A uri "/users/7/pictures/99" gives the id "99" and the path "/portrait/99_300x300".
    // Splitting even an empty string yields one part, so last() always has an element to return.
    const QString uri = pictures.toObject().value(JSON_URI).toString();
    const QString id = uri.split(QLatin1Char('/')).last();
    return Settings::url(Settings::Endpoint::VimeoImages, PATH_PORTRAIT.arg(percentEncoded(id)));
}

// One quota entry from a used and a max value; nothing when either is not a number.
std::optional<Ability::Quota::QuotaValue> quotaValue(const QJsonObject& object,
                                                     const QString& usedPath,
                                                     const QString& maxPath) {
    // A JSON null, for instance for a limit that does not exist, is not a number, so the entry is
    // left out instead of being reported as zero.
    const QJsonValue used = jsonValue(object, usedPath);
    const QJsonValue max = jsonValue(object, maxPath);
    if (!used.isDouble() || !max.isDouble()) return std::nullopt;
    Ability::Quota::QuotaValue value;
    // JSON numbers arrive as doubles: the conversion drops any fraction, and byte counts are exact
    // up to 2^53.
    value.used = qint64(used.toDouble());
    value.limit = qint64(max.toDouble());
    return value;
}

// The upload fields: their description for the host's sharing form.
class FieldsResource {
public:
    // Serves the host's form and also the check in uploadVideo, so a field added here as required
    // makes uploads that lack it be refused.
    static Ability::FieldDescription description() {
        Ability::FieldDescription fields;
        fields.addRequired(VimeoProtocol::FIELD_TITLE, {}, QString());
        fields.addRequired(VimeoProtocol::FIELD_DESCRIPTION, {}, QString());
        fields.addRequired(VimeoProtocol::FIELD_TAGS, {}, QString());
        fields.addRequired(VimeoProtocol::FIELD_PRIVACY, privacyValues(),
                           QStringLiteral("anybody"));
        return fields;
    }

    // Builds the body of the creating request. Announcing the size here is what binds the upload:
    // sendData never goes past it, and the upload counts as finished when the server confirms
    // exactly that many bytes.
    static QByteArray videoJson(const QMap<QString, QString>& params, qint64 size) {
        const QJsonObject privacy{
            {QStringLiteral("view"), params.value(VimeoProtocol::FIELD_PRIVACY)}};
        // The size goes as a decimal string, as the service has always been sent it.
        const QJsonObject upload{{QStringLiteral("approach"), QStringLiteral("tus")},
                                 {QStringLiteral("size"), QString::number(size)}};
        const QJsonObject video{
            {QStringLiteral("name"), params.value(VimeoProtocol::FIELD_TITLE)},
            {QStringLiteral("description"), params.value(VimeoProtocol::FIELD_DESCRIPTION)},
            {QStringLiteral("privacy"), privacy},
            {QStringLiteral("upload"), upload}};
        return QJsonDocument(video).toJson();
    }

    // Turns the comma-separated text into an array of objects: "sea, sun" becomes
    // [{"name":"sea"},{"name":"sun"}]. Trimming removes the blank after the comma; a comma cannot
    // be part of a tag.
    static QByteArray tagsJson(const QMap<QString, QString>& params) {
        QJsonArray tags;
        const QStringList parts = params.value(VimeoProtocol::FIELD_TAGS).split(QLatin1Char(','));
        for (const QString& tag : parts) tags.append(QJsonObject{{JSON_NAME, tag.trimmed()}});
        return QJsonDocument(tags).toJson();
    }

private:
    // The context string is the key under which translations are looked up. It differs from the
    // class name, so renaming the class must not change it; without a matching translation the
    // English text itself is returned.
    static QString tr(const char* text) {
        return QCoreApplication::translate("Vimeo::FieldResource", text);
    }

    // The first string of an entry is left untranslated because the service reads it: videoJson
    // copies the privacy parameter unchanged into "view".
    static QList<Ability::FieldValue> privacyValues() {
        return {
            {QStringLiteral("anybody"), tr("Anybody"), tr("Anybody privacy description")},
            {QStringLiteral("contacts"), tr("Contacts"), tr("Contacts privacy description")},
            {QStringLiteral("nobody"), tr("Nobody"), tr("Nobody privacy description")},
        };
    }
};
}  // namespace

// Keys of the map handleUserQuota gives the host: the periodic quota goes under the first, the
// lifetime quota under the second.
const QString VimeoProtocol::QUOTA_WEEK = QStringLiteral("quota_week");
const QString VimeoProtocol::QUOTA_TOTAL = QStringLiteral("quota_total");
// Keys of the params map of uploadVideo, which videoJson and tagsJson read back. The title's key
// is "name", so a host that writes "title" literally does not fill it.
const QString VimeoProtocol::FIELD_TITLE = QStringLiteral("name");
const QString VimeoProtocol::FIELD_DESCRIPTION = QStringLiteral("description");
const QString VimeoProtocol::FIELD_TAGS = QStringLiteral("tags");
const QString VimeoProtocol::FIELD_PRIVACY = QStringLiteral("privacy");

// One running upload. offset is what the server has confirmed; sentOffset and sentBytes
// describe the chunk in flight (none while the offset is being probed); sentEnd is the end of
// the furthest chunk ever sent, beyond which the server cannot hold anything.
struct VimeoProtocol::UploadTask {
    // The normal way is New, CreatingVideo, UpdatingTags, SendingData, Finished. The state tells
    // handleUpload what a reply answers, since replies carry no such mark, so it has to be set
    // before the reply is dispatched.
    enum State { New, CreatingVideo, UpdatingTags, SendingData, Failed, Finished, Cancelled };

    // Open from uploadVideo until finishUpload, so each chunk is read from the same open file.
    QFile file;
    qint64 offset = 0;
    // Taken once when the upload starts and announced to the server; a later change of the file
    // does not alter it.
    qint64 size = 0;
    QString link;
    // Counts failed replies over the whole upload and is not reset by a chunk that succeeds.
    int retries = 0;
    // Starts as the protocol's setting and only shrinks, halved by failures down to
    // MINIMAL_CHUNK_SIZE.
    qint64 chunkSize = DEFAULT_CHUNK_SIZE;
    State state = New;
    // Address for the chunks and the offset probes; used only after isAcceptableUploadLink has
    // accepted it.
    QString uploadLink;
    QString uri;  // the video's API path, encoded
    QMap<QString, QString> params;
    qint64 sentOffset = 0;
    qint64 sentBytes = 0;
    qint64 sentEnd = 0;
    // Tells a reply to an offset question from a reply to a chunk. Both arrive in SendingData, but
    // they are checked against different limits.
    bool probing = false;

    bool ended() const { return state == Failed || state == Finished || state == Cancelled; }
};

VimeoProtocol::VimeoProtocol(const OAuth2::AuthInfo& authInfo, QObject* parent)
    : BaseProtocol(parent)
    , callbacks(std::make_unique<CallbackStorage>())
    , tus(std::make_unique<TusChannel>()) {
    auto* authenticator = new O2Vimeo();
    authenticator->setClientId(authInfo.clientId);
    authenticator->setClientSecret(authInfo.clientSecret);
    authenticator->setScope(authInfo.scope);
    authenticator->setLocalPort(QUrl(authInfo.redirectUrl).port(80));

    store()->setGroupKey(STORE_GROUP);
    authenticator->setStore(store());
    // The cache works on the same store as the authenticator, so the group key set above has to be
    // in place before either uses it.
    authCache = std::make_unique<AuthCache>(store());
    oauth = std::make_unique<OAuth2>(authenticator);
    oauth->setAuthorizationHeaderTemplate(AUTHORIZATION_TEMPLATE);
    // The header is enough; a token in a URL ends up in the logs of every host on the way.
    oauth->setAccessTokenInQuery(false);

    // Both channels end in the same dispatch and the same progress handler, so a request ticket
    // must be unique across the two. That is why the tus requests take theirs from
    // oauth->nextTicket().
    connect(oauth.get(), &OAuth2::requestReady, this, &VimeoProtocol::handleProtoTicket);
    connect(oauth.get(), &OAuth2::uploadProgress, this, &VimeoProtocol::handleProgress);
    connect(tus.get(), &TusChannel::finished, this, &VimeoProtocol::handleTusTicket);
    connect(tus.get(), &TusChannel::uploadProgress, this, &VimeoProtocol::handleProgress);
}

VimeoProtocol::~VimeoProtocol() {
    // Whatever the channels report while they are torn down must not reach released members.
    oauth->disconnect(this);
    tus->disconnect(this);
    tus.reset();
    cleanupTickets.clear();
    authCache.reset();
    // Uploads still running are dropped here without an answer to the host and without a request
    // to delete their video; cancelOperation, called earlier, does both.
    uploadTasks.clear();
    callbacks.reset();
    oauth.reset();
}

QString VimeoProtocol::serviceName() const {
    return QStringLiteral("Vimeo");
}

void VimeoProtocol::setReplyContent(const QByteArray& content) {
    oauth->setReplyContent(content);
}

void VimeoProtocol::setProgramName(const QString& name) {
    oauth->setProgramName(name);
}

void VimeoProtocol::setUploadChunkSize(qint64 bytes) {
    // Copied into a task when its upload starts, so a new value affects later uploads, not running
    // ones. Values below the minimum are raised to it.
    chunkSize = qMax(bytes, MINIMAL_CHUNK_SIZE);
}

void VimeoProtocol::setTryAgainDelay(int ms) {
    // Read when a failure is handled, so unlike the chunk size a change also reaches uploads
    // already running. Negative delays count as zero.
    tryAgainDelayMs = qMax(ms, 0);
}

// The host gets its own ticket, separate from the number of the request behind it. The first stays
// the same for an operation's whole life, the second changes with each request.
Ticket VimeoProtocol::auth(const QMap<QString, QString>&, Ability::Done<>&& callback) {
    const Ticket ticket = nextTicket();
    callbacks->authCallbacks.insert(ticket, std::move(callback));
    callbacks->requestTickets.insert(ticket, oauth->auth());
    return ticket;
}

void VimeoProtocol::logout() {
    oauth->logout();
    // Without this, queries after a new sign-in could be answered with the name or picture of the
    // previous account.
    authCache->clear();
}

bool VimeoProtocol::loggedIn() {
    return oauth->loggedIn();
}

Ticket VimeoProtocol::sendGet(Ticket ticket, const QString& path) {
    const Ticket requestTicket =
        oauth->get(versionedRequest(QNetworkRequest(apiUrl(path))), REQUEST_TIMEOUT_MS);
    // Inserting replaces an earlier entry, so an operation has at most one request on record, the
    // one that cancelOperation can reach.
    callbacks->requestTickets.insert(ticket, requestTicket);
    return ticket;
}

// Shared path of the account queries. The cache gets the callback by const reference, so when it
// has no answer the callback is still intact and can be moved into the pending map for the reply.
// When the cache does answer, no request is sent and nothing is stored.
template <typename Payload>
Ticket VimeoProtocol::queryAccount(
    QMap<Ticket, Ability::Done<Payload>>& pending, Ability::Done<Payload>&& callback,
    bool (AuthCache::*provideCached)(Ticket, const Ability::Done<Payload>&), const QString& path) {
    const Ticket ticket = nextTicket();
    if ((authCache.get()->*provideCached)(ticket, callback)) return ticket;
    pending.insert(ticket, std::move(callback));
    return sendGet(ticket, path);
}

Ticket VimeoProtocol::userName(Ability::Done<QString>&& callback) {
    return queryAccount(callbacks->userNameCallbacks, std::move(callback),
                        &AuthCache::provideCachedUserName, API_USER_NAME);
}

Ticket VimeoProtocol::userProfile(Ability::Done<QUrl>&& callback) {
    return queryAccount(callbacks->userProfileCallbacks, std::move(callback),
                        &AuthCache::provideCachedUserProfile, API_USER_PROFILE);
}

Ticket VimeoProtocol::userPic(Ability::Done<QPixmap>&& callback) {
    return queryAccount(callbacks->userPicCallbacks, std::move(callback),
                        &AuthCache::provideCachedUserPic, API_USER_PICTURES);
}

Ticket VimeoProtocol::userPic(Ability::Done<QString>&& callback) {
    return queryAccount(callbacks->userPicPathCallbacks, std::move(callback),
                        &AuthCache::provideCachedUserPic, API_USER_PICTURES);
}

Ticket VimeoProtocol::userQuota(
    Ability::Done<const QMap<QString, Ability::Quota::QuotaValue>&>&& callback) {
    // The quota bypasses the cache, since a stored figure would be out of date after the next
    // upload.
    const Ticket ticket = nextTicket();
    callbacks->quotaCallbacks.insert(ticket, std::move(callback));
    return sendGet(ticket, API_USER_QUOTA);
}

void VimeoProtocol::cancelOperation(Ticket ticket) {
    // An upload waiting to send its next request: nothing is in flight, so it ends here.
    if (removeDelayedOperation(ticket)) {
        cancelUpload(ticket);
        return;
    }
    // A ticket that is unknown or already answered has no request and is ignored. The tus channel
    // is tried first, and only when it does not take the ticket does the cancellation go to
    // OAuth2.
    const qint64 requestTicket = callbacks->requestTickets.value(ticket, INVALID_TICKET);
    if (requestTicket == INVALID_TICKET) return;
    // Either channel answers the cancelled request inside this call.
    if (!tus->cancel(requestTicket)) oauth->cancelOperation(requestTicket);
}

// ---- Reply dispatch ---------------------------------------------------------------------------

void VimeoProtocol::handleProtoTicket(Ticket requestTicket, RequestResult result,
                                      const QByteArray& data, const Headers& headers) {
    // This channel reports no HTTP status, so 0 is passed. That cannot be mistaken for a lost
    // chunk: the status matters only in SendingData, and in that state the requests go through the
    // tus channel.
    dispatch(requestTicket, result, 0, data, headers);
}

void VimeoProtocol::handleTusTicket(Ticket requestTicket, RequestResult result, int status,
                                    const QByteArray& data, const Headers& headers) {
    dispatch(requestTicket, result, status, data, headers);
}

Ticket VimeoProtocol::operationTicket(Ticket requestTicket) const {
    // A reverse lookup, from request to operation. A linear walk is enough because the map holds
    // just the requests in flight.
    for (auto it = callbacks->requestTickets.cbegin(); it != callbacks->requestTickets.cend();
         ++it) {
        if (it.value() == requestTicket) return it.key();
    }
    return INVALID_TICKET;
}

void VimeoProtocol::dispatch(Ticket requestTicket, RequestResult result, int status,
                             const QByteArray& data, const Headers& headers) {
    // Deletions of abandoned videos belong to no operation: their upload has already been
    // answered. They are sorted out first, and their outcome only reaches the log.
    if (cleanupTickets.remove(requestTicket)) {
        LOG(INFO) << "Cleanup " << (result == RequestResult::Success ? "successfully" : "failed");
        if (!data.isEmpty()) LOG(INFO) << "Details: " << bodyForLog(data);
        return;
    }
    if (result == RequestResult::Failure) logRateLimit(headers);

    const Ticket ticket = operationTicket(requestTicket);
    if (ticket == INVALID_TICKET) return;
    // Has to come before the handlers: handleUpload may send the next request under this same
    // ticket, and removing the entry afterwards would erase the new one, so its reply would find
    // no operation.
    callbacks->requestTickets.remove(ticket);

    if (callbacks->authCallbacks.contains(ticket)) handleAuth(ticket, result);
    if (callbacks->userNameCallbacks.contains(ticket)) handleUserName(ticket, result, data);
    if (callbacks->userProfileCallbacks.contains(ticket)) handleProfile(ticket, result, data);
    if (callbacks->userPicCallbacks.contains(ticket)) handleUserPic(ticket, result, data);
    if (callbacks->userPicPathCallbacks.contains(ticket)) handleUserPicPath(ticket, result, data);
    // Uploads are routed by their task, so they do not depend on the callbacks the host gave.
    if (uploadTasks.contains(ticket)) handleUpload(ticket, result, status, data, headers);
    if (callbacks->quotaCallbacks.contains(ticket)) handleUserQuota(ticket, result, data);
}

// ---- Account ----------------------------------------------------------------------------------

void VimeoProtocol::handleAuth(Ticket ticket, RequestResult result) {
    // Taken out of the map before it is called, here and in the other handlers, so that it runs
    // once even if the host starts or cancels operations from inside it.
    const auto callback = callbacks->authCallbacks.take(ticket);
    callIfSet(callback, ticket, result);
}

void VimeoProtocol::handleUserName(Ticket ticket, RequestResult result, const QByteArray& data) {
    const auto callback = callbacks->userNameCallbacks.take(ticket);
    // A body without the name counts as a failure whatever the request's result was, since there
    // is nothing to hand over.
    const std::optional<QString> name = replyString(data, JSON_NAME);
    if (!name) {
        callIfSet(callback, ticket, RequestResult::Failure, QString());
        return;
    }
    // A failed reply's value is passed on, but it must not answer later queries.
    if (result == RequestResult::Success) authCache->cacheUserName(*name);
    callIfSet(callback, ticket, result, *name);
}

void VimeoProtocol::handleProfile(Ticket ticket, RequestResult result, const QByteArray& data) {
    const auto callback = callbacks->userProfileCallbacks.take(ticket);
    const std::optional<QString> link = replyString(data, JSON_LINK);
    if (!link) {
        callIfSet(callback, ticket, RequestResult::Failure, QUrl());
        return;
    }
    // Vimeo's error objects carry a "link" of their own: only a successful reply is cached.
    if (result == RequestResult::Success) authCache->cacheUserProfile(QUrl(*link));
    callIfSet(callback, ticket, result, QUrl(*link));
}

void VimeoProtocol::handleUserPic(Ticket ticket, RequestResult result, const QByteArray& data) {
    // Not const, unlike in the handlers above, so that it can be moved into the lambda that waits
    // for the download.
    auto callback = callbacks->userPicCallbacks.take(ticket);
    const auto document = parseJson(data);
    // Undefined stands for both "no JSON" and "no such member" and ends the query as a failure. A
    // "pictures" member that is null is defined, and leads on to the default picture.
    const QJsonValue pictures =
        document ? jsonValue(document->object(), JSON_PICTURES) : QJsonValue(QJsonValue::Undefined);
    if (pictures.isUndefined()) {
        callIfSet(callback, ticket, RequestResult::Failure, QPixmap());
        return;
    }
    // Decided now, because the download that follows knows only its own outcome: a picture named
    // by a failed reply may be shown but must not be cached.
    const bool cacheable = result == RequestResult::Success;
    getHttpData(pictureUrl(pictures), [this, ticket, cacheable, callback = std::move(callback)](
                                          bool ok, const QByteArray& bytes) {
        if (!ok) LOG(ERROR) << "User picture could not be downloaded";
        authCache->answerFetchedPic(ticket, ok, bytes, cacheable, callback);
    });
}

void VimeoProtocol::handleUserPicPath(Ticket ticket, RequestResult result, const QByteArray& data) {
    // Same two steps as handleUserPic, but the host gets a string, so the cache is also told which
    // file extension to use.
    auto callback = callbacks->userPicPathCallbacks.take(ticket);
    const auto document = parseJson(data);
    const QJsonValue pictures =
        document ? jsonValue(document->object(), JSON_PICTURES) : QJsonValue(QJsonValue::Undefined);
    if (pictures.isUndefined()) {
        callIfSet(callback, ticket, RequestResult::Failure, QString());
        return;
    }
    const bool cacheable = result == RequestResult::Success;
    getHttpData(pictureUrl(pictures), [this, ticket, cacheable, callback = std::move(callback)](
                                          bool ok, const QByteArray& bytes) {
        authCache->answerFetchedPic(ticket, ok, bytes, PICTURE_EXTENSION, cacheable, callback);
    });
}

void VimeoProtocol::handleUserQuota(Ticket ticket, RequestResult result, const QByteArray& data) {
    const auto callback = callbacks->quotaCallbacks.take(ticket);
    // The callback receives a reference to this local map, so a host that needs the figures later
    // has to copy them.
    QMap<QString, Ability::Quota::QuotaValue> quota;
    if (result != RequestResult::Success) {
        LOG(ERROR) << "Quota request failed";
        if (!data.isEmpty()) LOG(ERROR) << "Details: " << bodyForLog(data);
        // The original result is passed on, so a cancelled query is reported as cancelled, not as
        // failed.
        callIfSet(callback, ticket, result, quota);
        return;
    }
    const auto document = parseJson(data);
    if (!document) {
        callIfSet(callback, ticket, RequestResult::Failure, quota);
        return;
    }
    const QJsonObject object = document->object();
    // Each entry stands alone: an account without a periodic quota still gets its total, and a
    // successful answer may hold one entry, both or none.
    if (const auto week = quotaValue(object, JSON_PERIODIC_USED, JSON_PERIODIC_MAX))
        quota.insert(QUOTA_WEEK, *week);
    if (const auto total = quotaValue(object, JSON_LIFETIME_USED, JSON_LIFETIME_MAX))
        quota.insert(QUOTA_TOTAL, *total);
    callIfSet(callback, ticket, RequestResult::Success, quota);
}

// ---- Video upload -----------------------------------------------------------------------------

Ability::FieldDescription VimeoProtocol::fieldDescription() {
    return FieldsResource::description();
}

Ticket VimeoProtocol::uploadVideo(const QString& path, const QMap<QString, QString>& params,
                                  Ability::Done<const SharingResult&>&& callback,
                                  Ability::Progress&& progress) {
    auto task = std::make_shared<UploadTask>();
    task->file.setFileName(path);
    // The checks below run from left to right: the file is opened only when the parameters fit and
    // the path is a regular file, so a folder or a pipe is never opened.
    const bool valid = fieldDescription().validate(params);
    if (!valid || !QFileInfo(path).isFile() || !task->file.open(QIODevice::ReadOnly)) {
        LOG(ERROR) << (valid ? "Upload refused: the file cannot be opened"
                             : "Upload refused: the parameters do not fit the field description");
        // A refused upload is answered before this method returns, so the callback runs before the
        // caller has any ticket.
        callIfSet(callback, INVALID_TICKET, RequestResult::Failure, SharingResult());
        return INVALID_TICKET;
    }
    task->size = task->file.size();
    task->params = params;
    task->chunkSize = chunkSize;

    const Ticket ticket = nextTicket();
    // Both are kept even when empty: the upload does not depend on what the host passed.
    callbacks->resultCallbacks.insert(ticket, std::move(callback));
    callbacks->progressCallbacks.insert(ticket, std::move(progress));
    // From here on finishUpload is responsible for the ticket: it removes the task, both callbacks
    // and any waiting step.
    uploadTasks.insert(ticket, task);

    QNetworkRequest request = versionedRequest(QNetworkRequest(apiUrl(API_CREATE_VIDEO)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, JSON_TYPE);
    const Ticket requestTicket =
        oauth->post(request, FieldsResource::videoJson(params, task->size), REQUEST_TIMEOUT_MS);
    callbacks->requestTickets.insert(ticket, requestTicket);
    task->state = UploadTask::CreatingVideo;

    // With the object as context, and only while the upload runs: nothing reaches the host
    // after its upload was answered or the object is gone.
    QTimer::singleShot(0, this, [this, ticket] {
        // finishUpload removes this entry, so an upload that ends before the timer fires gets no 0
        // percent after its final result.
        if (!callbacks->progressCallbacks.contains(ticket)) return;
        // Copied out because the host may cancel from inside the report, which removes the entry
        // while its function is still running.
        const Ability::Progress report = callbacks->progressCallbacks.value(ticket);
        callIfSet(report, ticket, 0);
    });
    return ticket;
}

void VimeoProtocol::handleUpload(Ticket ticket, RequestResult result, int status,
                                 const QByteArray& data, const Headers& headers) {
    // This copy of the pointer keeps the task alive to the end of the method, even when a call
    // below ends the upload and removes it from the map.
    const std::shared_ptr<UploadTask> task = uploadTasks.value(ticket);
    if (!task) {
        LOG(ERROR) << "No upload task was found to reply";
        return;
    }
    // Cancellation is checked before failure, so that it skips the retry policy and cannot set off
    // another request.
    if (result == RequestResult::Cancelled) {
        cancelUpload(ticket);
        return;
    }
    if (result == RequestResult::Failure) {
        LOG(ERROR) << "Error has been occured while uploading video";
        if (!data.isEmpty()) LOG(ERROR) << "Details: " << bodyForLog(data);
        applyFailurePolicy(ticket, task, status, data);
        return;
    }
    switch (task->state) {
        case UploadTask::CreatingVideo:
            takeCreatedVideo(ticket, task, data);
            break;
        case UploadTask::UpdatingTags:
            // The state changes before the first chunk is sent, because progress reports and
            // retries are accepted only in SendingData.
            task->state = UploadTask::SendingData;
            sendData(task, ticket);
            break;
        case UploadTask::SendingData:
            takeConfirmedOffset(ticket, task, data, headers);
            break;
        default:
            break;
    }
    // Finishes an upload that takeConfirmedOffset marked as complete. One ended through failUpload
    // has already left the map, so the second test keeps the host from being answered twice.
    if (task->ended() && uploadTasks.value(ticket) == task) finishUpload(ticket);
}

void VimeoProtocol::takeCreatedVideo(Ticket ticket, const std::shared_ptr<UploadTask>& task,
                                     const QByteArray& data) {
    const auto document = parseJson(data);
    if (!document) {
        failUpload(ticket, task, UNKNOWN_ERROR);
        return;
    }
    const QJsonObject video = document->object();
    // All three values are stored before they are checked. When only the upload link is unusable,
    // the uri is then already known, and finishUpload can delete the empty video.
    task->uploadLink = jsonValue(video, JSON_UPLOAD_LINK).toString();
    task->link = jsonValue(video, JSON_LINK).toString();
    task->uri = resourcePath(jsonValue(video, JSON_URI).toString());
    LOG(INFO) << "Video resource was created. Resulting url: " << textForLog(task->link);
    if (task->uri.isEmpty() || !isAcceptableUploadLink(QUrl(task->uploadLink))) {
        // Without both, the video can be neither filled nor named; the tus requests carry the
        // video, so they go to https only.
        LOG(ERROR) << "The created video has no usable upload link or uri";
        failUpload(ticket, task, UNKNOWN_ERROR);
        return;
    }
    task->state = UploadTask::UpdatingTags;
    updateTags(task, ticket);
}

void VimeoProtocol::takeConfirmedOffset(Ticket ticket, const std::shared_ptr<UploadTask>& task,
                                        const QByteArray& data, const Headers& headers) {
    bool ok = false;
    const QString value = header(headers, HEADER_UPLOAD_OFFSET);
    const qint64 confirmed = value.trimmed().toLongLong(&ok, 10);
    // False for a probe and for the single empty chunk of a zero-byte file. For that file a
    // confirmed offset of 0 is therefore accepted and equals the size, which completes the upload.
    const bool chunkSent = !task->probing && task->sentBytes > 0;
    // Bytes never sent cannot be on the server: not beyond the chunk's end, nor for a probe
    // beyond the furthest chunk sent.
    const qint64 mostPossible = task->probing ? task->sentEnd : task->sentOffset + task->sentBytes;
    // A reply that confirms no progress, or bytes never sent, is no confirmation: taking it
    // would send the same bytes again and again, or end the upload with part of the file.
    if (!ok || confirmed < 0 || confirmed > task->size || confirmed > mostPossible ||
        (chunkSent && confirmed <= task->sentOffset)) {
        LOG(ERROR) << "The server confirmed no usable offset: \"" << textForLog(value) << "\"";
        // A failed reply, and like a lost one: what the server holds is asked for.
        applyFailurePolicy(ticket, task, 0, data);
        return;
    }
    // The server's word decides, not what was sent: if it kept only part of a chunk, the next one
    // starts where that part ends, and after a probe the offset may move back.
    task->offset = confirmed;
    // A probe can complete the upload too, when the last chunk arrived and only its reply was
    // lost.
    if (confirmed == task->size) {
        LOG(INFO) << "Video files was uploaded successfully";
        task->state = UploadTask::Finished;
        return;
    }
    // From the event loop: the finished request releases its chunk before the next is read,
    // so that no more than one chunk is held in memory.
    sendDataLater(task, ticket, 0);
}

void VimeoProtocol::applyFailurePolicy(Ticket ticket, const std::shared_ptr<UploadTask>& task,
                                       int status, const QByteArray& data) {
    // Holds the number of failures before this one: 0 at the first, 6 at the seventh, which is
    // still retried, and 7 at the eighth, which ends the upload.
    const int failed = task->retries++;
    // Only sending and probing are retried. A failure while the video is created or tagged ends
    // the upload at once, and after a failed tag request the created video is deleted again.
    if (task->state != UploadTask::SendingData || failed >= MAX_RETRIED_FAILURES) {
        LOG(ERROR) << "Uploading failed";
        if (!data.isEmpty()) LOG(ERROR) << "Server reply: " << bodyForLog(data);
        failUpload(ticket, task, failureText(data));
        return;
    }
    if (data.trimmed() == MISMATCHED_OFFSET || status == HTTP_CONFLICT) {
        // The server holds another offset than the one sent: ask it, and go on from there.
        LOG(ERROR) << "Mismatched offset of uploaded chunk. Resend chunk with actual offset";
        // Asked without delay and without shrinking the chunk, since its size was not the problem.
        // The failure has been counted above, so a server that keeps disagreeing cannot keep this
        // going for ever.
        probeOffset(task, ticket);
        return;
    }
    // Smaller chunks lose less when a connection breaks. Repeated failures give a half, a quarter,
    // an eighth of the first size, but never less than the minimum.
    task->chunkSize = qMax(task->chunkSize / 2, MINIMAL_CHUNK_SIZE);
    const int delayMs = data.contains(TRY_AGAIN_IN_30_SECONDS) ? tryAgainDelayMs : 0;
    // Resending blindly here could meet a server that is already further on. The probe's answer
    // goes to takeConfirmedOffset, which then schedules the next chunk.
    if (status == 0) {
        // No answer (a lost reply, a time-out): the server may hold the chunk or part of it.
        addDelayedOperation(
            ticket, [this, task, ticket] { probeOffset(task, ticket); }, delayMs);
        return;
    }
    // The server did answer, so the last confirmed offset is taken as still good and the chunk is
    // sent again from there, now smaller. Should that be wrong, a conflict reply leads to a probe.
    sendDataLater(task, ticket, delayMs);
}

void VimeoProtocol::failUpload(Ticket ticket, const std::shared_ptr<UploadTask>& task,
                               const QString& text) {
    // Set before finishUpload, which derives both the host's result and the deletion of the video
    // from the state.
    task->state = UploadTask::Failed;
    finishUpload(ticket, text);
}

void VimeoProtocol::updateTags(const std::shared_ptr<UploadTask>& task, Ticket ticket) {
    LOG(INFO) << "Updating video tags";
    // The reply to this request starts the first chunk, so the tags are in place before any video
    // data is sent.
    QNetworkRequest request = versionedRequest(QNetworkRequest(apiUrl(API_TAGS.arg(task->uri))));
    request.setHeader(QNetworkRequest::ContentTypeHeader, JSON_TYPE);
    const Ticket requestTicket =
        oauth->put(request, FieldsResource::tagsJson(task->params), REQUEST_TIMEOUT_MS);
    callbacks->requestTickets.insert(ticket, requestTicket);
}

void VimeoProtocol::sendDataLater(const std::shared_ptr<UploadTask>& task, Ticket ticket,
                                  int delayMs) {
    // Registered under the upload's ticket, so that cancelOperation and finishUpload can withdraw
    // it. The lambda shares ownership of the task, which therefore outlives the wait.
    addDelayedOperation(
        ticket, [this, task, ticket] { sendData(task, ticket); }, delayMs);
}

void VimeoProtocol::sendData(const std::shared_ptr<UploadTask>& task, Ticket ticket) {
    // Never beyond the announced size, even when the file has grown since.
    const qint64 length = qMin(task->chunkSize, task->size - task->offset);
    QByteArray bytes;
    // For an empty file the length is 0: nothing is read, the sizes still match, and one empty
    // chunk is sent so that the server can confirm offset 0.
    if (length > 0 && task->file.seek(task->offset)) bytes = task->file.read(length);
    // A file that has shrunk or cannot be read gives fewer bytes than planned. The upload then
    // fails instead of sending a short chunk, as the announced size could no longer be reached.
    if (bytes.size() != length) {
        LOG(ERROR) << "The file could not be read at " << task->offset << ": " << bytes.size()
                   << " of " << length << " bytes";
        failUpload(ticket, task, UNREADABLE_FILE);
        return;
    }
    LOG(INFO) << "Sending data. Confirmed: " << task->offset << ". Sending: " << bytes.size()
              << ". Total: " << task->size;
    QNetworkRequest request = versionedRequest(QNetworkRequest(QUrl(task->uploadLink)));
    request.setRawHeader(HEADER_TUS_RESUMABLE, TUS_VERSION);
    // Tells the server where these bytes belong; if it stands at another offset, its refusal leads
    // applyFailurePolicy to a probe.
    request.setRawHeader(HEADER_UPLOAD_OFFSET, QByteArray::number(task->offset));
    request.setHeader(QNetworkRequest::ContentTypeHeader, TUS_CHUNK_TYPE);
    task->probing = false;
    task->sentOffset = task->offset;
    task->sentBytes = length;
    // The maximum matters after a probe has moved the offset back: with 6,000,000 reached earlier
    // and a smaller chunk now ending at 3,000,000, the server may still hold bytes up to
    // 6,000,000.
    task->sentEnd = qMax(task->sentEnd, task->offset + length);
    const Ticket requestTicket = oauth->nextTicket();
    // Recorded before the request is handed over, so that whatever the channel reports about it
    // finds its operation.
    callbacks->requestTickets.insert(ticket, requestTicket);
    tus->patch(requestTicket, request, bytes, REQUEST_TIMEOUT_MS);
}

void VimeoProtocol::probeOffset(const std::shared_ptr<UploadTask>& task, Ticket ticket) {
    QNetworkRequest request = versionedRequest(QNetworkRequest(QUrl(task->uploadLink)));
    request.setRawHeader(HEADER_TUS_RESUMABLE, TUS_VERSION);
    // Names HEAD as the method meant, for servers that go by this header.
    request.setRawHeader(HEADER_METHOD_OVERRIDE, METHOD_HEAD);
    task->probing = true;
    // No chunk is in flight now. sentEnd is kept on purpose, because it is the limit for the
    // offset this probe may report.
    task->sentBytes = 0;
    const Ticket requestTicket = oauth->nextTicket();
    callbacks->requestTickets.insert(ticket, requestTicket);
    tus->head(requestTicket, request, REQUEST_TIMEOUT_MS);
}

void VimeoProtocol::finishUpload(Ticket ticket, const QString& text) {
    // Taking the task out makes a second call for the same ticket do nothing, so the host gets a
    // single final answer.
    const std::shared_ptr<UploadTask> task = uploadTasks.take(ticket);
    if (!task) return;
    // A chunk or probe still waiting would otherwise run later for an upload that has already been
    // answered.
    removeDelayedOperation(ticket);
    // A video that will never get its file must not stay on the account.
    if (task->state != UploadTask::Finished && !task->uri.isEmpty()) cleanupFailed(task);
    // Taken here but called as the last step, when the maps are cleared and the file is closed, so
    // the host may start another upload from inside it.
    const auto callback = callbacks->resultCallbacks.take(ticket);
    callbacks->progressCallbacks.remove(ticket);
    task->file.close();

    // Only these three states are meant to arrive here; with any other the lookup falls back to
    // Failure.
    static const QMap<UploadTask::State, RequestResult> mapping{
        {UploadTask::Finished, RequestResult::Success},
        {UploadTask::Failed, RequestResult::Failure},
        {UploadTask::Cancelled, RequestResult::Cancelled}};
    const RequestResult result = mapping.value(task->state, RequestResult::Failure);
    // A failure carries no link. A cancelled upload passes on the link it had, which is empty when
    // the video was not created yet.
    const QUrl link = result == RequestResult::Failure ? QUrl() : QUrl(task->link);
    callIfSet(callback, ticket, result, SharingResult(link, text));
}

void VimeoProtocol::cleanupFailed(const std::shared_ptr<UploadTask>& task) {
    LOG(INFO) << "Cleanup failed task";
    const Ticket requestTicket = oauth->del(versionedRequest(QNetworkRequest(apiUrl(task->uri))),
                                            QByteArray(), REQUEST_TIMEOUT_MS);
    // Kept apart from requestTickets, so the host cannot cancel the deletion and its reply cannot
    // reach a handler; dispatch removes the entry when the reply arrives.
    cleanupTickets.insert(requestTicket);
}

void VimeoProtocol::cancelUpload(Ticket ticket) {
    const std::shared_ptr<UploadTask> task = uploadTasks.value(ticket);
    if (!task) return;
    LOG(INFO) << "Uploading cancelled";
    // Reached either when a waiting step was withdrawn or when a channel reported its request as
    // cancelled. The state makes finishUpload delete a video that already exists and report
    // Cancelled.
    task->state = UploadTask::Cancelled;
    finishUpload(ticket);
}

void VimeoProtocol::handleProgress(Ticket requestTicket, qint64 sent, qint64 total) {
    // A report without a total describes no body being sent.
    if (total == 0) return;
    const Ticket ticket = operationTicket(requestTicket);
    if (ticket == INVALID_TICKET) return;
    const std::shared_ptr<UploadTask> task = uploadTasks.value(ticket);
    // Creating, tagging and probing also move bytes, but those are no part of the video and would
    // make the percentage jump.
    if (!task || task->state != UploadTask::SendingData || task->probing) return;
    // A copy: the host may cancel the upload from inside the callback.
    const Ability::Progress report = callbacks->progressCallbacks.value(ticket);
    if (!report) return;
    // Counts the confirmed bytes plus those of the running chunk: with a size of 10,000,000, an
    // offset of 4,000,000 and 500,000 sent, it gives 45. After a failed chunk the value can fall,
    // since the offset moves only on confirmation. An empty file reports 0, which avoids dividing
    // by zero.
    const int percent =
        task->size > 0 ? int(std::llround((sent + task->offset) * 100.0 / task->size)) : 0;
    report(ticket, percent);
}

}  // namespace Social
}  // namespace Kaltor
