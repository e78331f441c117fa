/*
 * Signs a user in to Google with OAuth 2.0, answers questions about the account, and uploads
 * videos in chunks over a resumable session. An operation gets its own ticket, its callback waits
 * in a map under that ticket, and requestTickets links it to the request in flight. Replies arrive
 * in handleProtoTicket, which finds the operation and hands it to its handler. An upload loops
 * through handleUploadReply, a zero timer and sendNextChunk until finishUpload. Account answers
 * are kept in the auth cache, and the sign-in date in the store decides when setStore asks for a
 * new token.
 */
#include "Kaltor/Social/Protocol/YoutubeProtocol.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>
#include <QNetworkRequest>
#include <QPixmap>
#include <QRegularExpression>
#include <QTimer>

#include <glog/logging.h>

#include "Kaltor/Social/Protocol/AuthCache.h"
#include "Kaltor/Social/Protocol/EncryptedProxyStore.h"
#include "Kaltor/Social/Protocol/Settings.h"
#include "Kaltor/Social/Protocol/Util.h"
#include "o2/O2Google.h"

namespace Kaltor {
namespace Social {

namespace {
const QString STORE_GROUP = QStringLiteral("Youtube");
const QString KEY_LOGIN_DATE = QStringLiteral("loginDate");
// Stands for "no such ticket": the fallback of the map look-ups, and what a refused upload returns
// and passes to its callback.
constexpr long long INVALID_TICKET = -1;

const QString PATH_USER_INFO = QStringLiteral("/oauth2/v1/userinfo?alt=json");
const QString PATH_API = QStringLiteral("/youtube/v3/%1");
const QString API_MY_CHANNEL = QStringLiteral("channels?part=id&mine=true");
// Opens a resumable session. The request carries just the metadata; the reply's Location header
// names the address the chunks then go to.
const QString PATH_VIDEO_UPLOAD =
    QStringLiteral("/upload/youtube/v3/videos?uploadType=resumable&part=%1");
// Names the two top-level objects that toJson writes. A further object there needs its name here
// too, because the API reads the parts named in the query.
const QString UPLOAD_PARTS = QStringLiteral("snippet,status");
const QString PATH_CHANNEL = QStringLiteral("/channel/%1");
const QString PATH_VIDEO = QStringLiteral("/watch?v=%1");

const QString JSON_NAME = QStringLiteral("name");
const QString JSON_PICTURE = QStringLiteral("picture");
// The id of the first entry in the "items" array of the channel list.
const QString JSON_CHANNEL_ID = QStringLiteral("items/0/id");
const QString JSON_ID = QStringLiteral("id");

const QByteArray HEADER_UPLOAD_TYPE = QByteArrayLiteral("X-Upload-Content-Type");
const QByteArray HEADER_UPLOAD_LENGTH = QByteArrayLiteral("X-Upload-Content-Length");
const QByteArray HEADER_CONTENT_RANGE = QByteArrayLiteral("Content-Range");
const QByteArray HEADER_LOCATION = QByteArrayLiteral("Location");
const QByteArray HEADER_RANGE = QByteArrayLiteral("Range");
const QByteArray VIDEO_TYPE = QByteArrayLiteral("video/*");
const QByteArray JSON_TYPE = QByteArrayLiteral("application/json");

const QString PICTURE_EXTENSION = QStringLiteral("jpg");
const QString BEARER_TEMPLATE = QStringLiteral("Bearer %1");

// The protocol wants every chunk but the last to be a multiple of 256 KiB. Three halvings lead
// from 4194304 over 2097152 and 1048576 to exactly 524288, so a new starting value must halve down
// to the minimum in the same even way.
constexpr qint64 INITIAL_CHUNK_SIZE = 4194304;  // 4 MiB
constexpr qint64 MINIMAL_CHUNK_SIZE = 524288;   // 512 KiB; chunks stay multiples of 256 KiB
// Counts failed replies in a row: five are answered with another try, the sixth ends the upload.
constexpr int MAX_RETRIES = 5;
constexpr qint64 ONE_HOUR_MS = 3600000;
constexpr qint64 REFRESH_AFTER_DAYS = 28;

QUrl googleApiUrl(const QString& path) {
    return Settings::url(Settings::Endpoint::GoogleApi, path);
}

// A link on the YouTube site with an id from a server reply, encoded so that it cannot change
// the link's shape.
QUrl youtubeLink(const QString& pathTemplate, const QString& id) {
    return Settings::url(Settings::Endpoint::YoutubeSite, pathTemplate.arg(percentEncoded(id)));
}

// The service's own explanation of a failed request, for the host. An empty body or one that is
// not JSON gives an empty string, so the host then gets the bare result.
QString errorText(const QByteArray& data) {
    if (data.isEmpty()) return QString();
    const auto document = parseJson(data);
    return document ? extractErrorDescription(document->object()) : QString();
}

// The upload fields: their description for the host's sharing form, and the video metadata
// sent with the opening request.
class FieldsResource {
public:
    // Uses the same keys that toJson reads. A field added here must be picked up there as well, or
    // the host's value never reaches the server. Category and privacy come with a fixed list of
    // values, the text fields with an empty one.
    static Ability::FieldDescription description() {
        Ability::FieldDescription fields;
        fields.addRequired(YoutubeProtocol::FIELD_TITLE, {}, QString());
        fields.addRequired(YoutubeProtocol::FIELD_DESCRIPTION, {}, QString());
        fields.addRequired(YoutubeProtocol::FIELD_TAGS, {}, QString());
        fields.addRequired(YoutubeProtocol::FIELD_CATEGORY_ID, categories(), QStringLiteral("1"));
        fields.addRequired(YoutubeProtocol::FIELD_PRIVACY, privacyValues(),
                           QStringLiteral("public"));
        return fields;
    }

    // Expects parameters that uploadVideo has already validated, and does no checks of its own.
    // The tags arrive as one string and are split at commas and trimmed: "red, blue" becomes the
    // two tags "red" and "blue". The category id is sent as a number.
    static QByteArray toJson(const QMap<QString, QString>& params) {
        QJsonArray tags;
        const QStringList parts = params.value(YoutubeProtocol::FIELD_TAGS).split(QLatin1Char(','));
        for (const QString& tag : parts) tags.append(tag.trimmed());
        const QJsonObject snippet{
            {QStringLiteral("title"),
             withoutAngleBrackets(params.value(YoutubeProtocol::FIELD_TITLE))},
            {QStringLiteral("description"),
             withoutAngleBrackets(params.value(YoutubeProtocol::FIELD_DESCRIPTION))},
            {QStringLiteral("tags"), tags},
            {QStringLiteral("categoryId"),
             params.value(YoutubeProtocol::FIELD_CATEGORY_ID).toInt(nullptr, 10)}};
        const QJsonObject status{
            {QStringLiteral("privacyStatus"), params.value(YoutubeProtocol::FIELD_PRIVACY)}};
        const QJsonObject video{{QStringLiteral("snippet"), snippet},
                                {QStringLiteral("status"), status}};
        return QJsonDocument(video).toJson(QJsonDocument::Indented);
    }

private:
    // The context string is the look-up key in the translation files. If it changes, the existing
    // translations are no longer found and the English source text is shown.
    static QString tr(const char* text) {
        return QCoreApplication::translate("Youtube::FieldsResource", text);
    }

    static QList<Ability::FieldValue> categories() {
        return {
            {QStringLiteral("1"), tr("Film & Animation"), QString()},
            {QStringLiteral("2"), tr("Autos & Vehicles"), QString()},
            {QStringLiteral("10"), tr("Music"), QString()},
            {QStringLiteral("15"), tr("Pets & Animals"), QString()},
            {QStringLiteral("17"), tr("Sports"), QString()},
            {QStringLiteral("19"), tr("Travel & Events"), QString()},
            {QStringLiteral("20"), tr("Gaming"), QString()},
            {QStringLiteral("22"), tr("People & Blogs"), QString()},
            {QStringLiteral("23"), tr("Comedy"), QString()},
            {QStringLiteral("24"), tr("Entertainment"), QString()},
            {QStringLiteral("25"), tr("News & Politics"), QString()},
            {QStringLiteral("26"), tr("Howto & Style"), QString()},
            {QStringLiteral("27"), tr("Education"), QString()},
            {QStringLiteral("28"), tr("Science & Technology"), QString()},
            {QStringLiteral("29"), tr("Nonprofits & Activism"), QString()},
        };
    }

    static QList<Ability::FieldValue> privacyValues() {
        return {
            {QStringLiteral("private"), tr("Private"), tr("Private privacy description")},
            {QStringLiteral("public"), tr("Public"), tr("Public privacy description")},
            {QStringLiteral("unlisted"), tr("Unlisted"), tr("Unlisted privacy description")},
        };
    }

    // YouTube accepts no angle brackets in a title or description, so they are dropped here and
    // the rest is kept: "a <b> c" becomes "a b c".
    static QString withoutAngleBrackets(QString text) {
        text.remove(QLatin1Char('<'));
        text.remove(QLatin1Char('>'));
        return text;
    }
};
}  // namespace

// Keys of the host's parameter map. toJson spells the JSON names out separately, so renaming a key
// here changes what the host must pass but not what is sent.
const QString YoutubeProtocol::FIELD_TITLE = QStringLiteral("title");
const QString YoutubeProtocol::FIELD_DESCRIPTION = QStringLiteral("description");
const QString YoutubeProtocol::FIELD_TAGS = QStringLiteral("tags");
const QString YoutubeProtocol::FIELD_CATEGORY_ID = QStringLiteral("categoryId");
const QString YoutubeProtocol::FIELD_PRIVACY = QStringLiteral("privacyStatus");

// One running upload. position is the offset after the last byte handed to the server;
// chunkStart is where the request in flight starts (equal to position when everything sent
// is confirmed); furthestKept is the most the server has ever said it kept.
struct YoutubeProtocol::UploadTask {
    QFile file;
    qint64 position = 0;
    qint64 chunkStart = 0;
    qint64 furthestKept = 0;
    // Read once when the upload starts. It is announced to the server and repeated as the total in
    // each Content-Range, so it must not follow later changes of the file.
    qint64 size = 0;
    // Final: once it is set, handleUploadReply ends the upload and sends nothing more.
    bool failed = false;
    // Empty until the opening reply has been accepted. This also tells the two phases apart: with
    // no address a reply belongs to the opening request, with one it belongs to a chunk.
    QUrl uploadUrl;
    // Failed replies since the last progress, not over the whole upload.
    int retries = 0;
    // Shrinks when a request fails and does not grow again during the same upload.
    qint64 chunkSize = INITIAL_CHUNK_SIZE;
    bool cancelled = false;
    bool complete = false;  // the server answered with the resource
};

YoutubeProtocol::YoutubeProtocol(const OAuth2::AuthInfo& authInfo, QObject* parent)
    : BaseProtocol(parent)
    , callbacks(std::make_unique<CallbackStorage>())
    , openingTimeoutMs(OAuth2::SECOND_TIMEOUT * 90)
    , chunkTimeoutMs(OAuth2::SECOND_TIMEOUT * 60) {
    auto* authenticator = new O2Google();
    authenticator->setClientId(authInfo.clientId);
    authenticator->setClientSecret(authInfo.clientSecret);
    authenticator->setScope(authInfo.scope);
    // The local server must listen where the redirect URL points. A URL that names port 8080 gives
    // 8080; one without a port gives 80, the HTTP default.
    const int port = QUrl(authInfo.redirectUrl).port(80);
    authenticator->setLocalPort(port);
    authenticator->setLocalhostPolicy(OAuth2::localhostPolicy(authInfo));

    // The group has to be set before the authenticator and the cache receive the store, so that
    // what they keep there falls under this service's own group.
    store()->setGroupKey(STORE_GROUP);
    authenticator->setStore(store());
    authCache = std::make_unique<AuthCache>(store());
    oauth = std::make_unique<OAuth2>(authenticator);
    // In a header, not in the URL, where server and proxy logs would keep it.
    oauth->setAuthorizationHeaderTemplate(BEARER_TEMPLATE);
    oauth->setAccessTokenInQuery(false);

    connect(oauth.get(), &OAuth2::requestReady, this, &YoutubeProtocol::handleProtoTicket);
    connect(oauth.get(), &OAuth2::uploadProgress, this, &YoutubeProtocol::handleProgress);
    connect(oauth.get(), &OAuth2::refreshFinished, this, &YoutubeProtocol::handleRefreshAuth);
}

YoutubeProtocol::~YoutubeProtocol() {
    // Whatever the channel reports while it is torn down must not reach released members.
    oauth->disconnect(this);
    authCache.reset();
    // A timer waiting to send the next chunk may still hold its task. It is bound to this object
    // and is dropped without running when the object goes.
    uploadTasks.clear();
    callbacks.reset();
    oauth.reset();
}

// Decides whether the token is due for renewal as soon as the host supplies its store. A missing
// or unreadable sign-in date counts as due. With a null store there is nothing to read, so the
// check is skipped.
void YoutubeProtocol::setStore(O0AbstractStore* hostStore) {
    BaseProtocol::setStore(hostStore);
    if (!hostStore) return;

    bool ok = false;
    const qint64 loginSecs = store()->value(KEY_LOGIN_DATE).toLongLong(&ok, 10);
    bool refreshDue = !ok;
    if (ok) {
        const QDateTime loginDate = QDateTime::fromSecsSinceEpoch(loginSecs, Qt::LocalTime);
        // daysTo counts midnights, not spans of 24 hours. For a sign-in on the 1st of a month, the
        // 29th gives 28, which is not yet due; the 30th gives 29 and asks for a refresh.
        const QDateTime now = QDateTime::currentDateTime();
        // Within the 28 days only a sign-in date well ahead of the clock (the clock was set
        // back) asks for a new token; o2 refreshes on its own when the server refuses one.
        refreshDue =
            loginDate.daysTo(now) > REFRESH_AFTER_DAYS || now.msecsTo(loginDate) > ONE_HOUR_MS;
    }
    if (!refreshDue) return;
    // With nobody signed in there is no token to renew. Account values still in the cache belong
    // to an earlier sign-in and are dropped.
    if (!oauth->loggedIn()) {
        authCache->clear();
        return;
    }
    LOG(INFO) << "YoutubeProtocol start refresh auth";
    oauth->refreshAuth();
}

QString YoutubeProtocol::serviceName() const {
    return QStringLiteral("YouTube");
}

void YoutubeProtocol::setReplyContent(const QByteArray& content) {
    oauth->setReplyContent(content);
}

void YoutubeProtocol::setProgramName(const QString& name) {
    oauth->setProgramName(name);
}

// The values are read whenever a request is sent, so a change also applies to the remaining chunks
// of uploads already running, but not to a request in flight.
void YoutubeProtocol::setUploadTimeouts(int openingMs, int chunkMs) {
    openingTimeoutMs = openingMs;
    chunkTimeoutMs = chunkMs;
}

Ticket YoutubeProtocol::auth(const QMap<QString, QString>&, Ability::Done<>&& callback) {
    const Ticket ticket = nextTicket();
    callbacks->authCallbacks.insert(ticket, std::move(callback));
    const Ticket requestTicket = oauth->auth();
    callbacks->requestTickets.insert(ticket, requestTicket);
    return ticket;
}

// The cache must go together with the token, or the next user to sign in would be shown the name,
// link and picture of the previous one.
void YoutubeProtocol::logout() {
    oauth->logout();
    authCache->clear();
}

bool YoutubeProtocol::loggedIn() {
    return oauth->loggedIn();
}

// Common path of the account queries. If the cache can answer, the callback has been served and no
// request is made, so the ticket enters neither map. Otherwise the callback is moved into the
// given pending map, and that map later tells handleProtoTicket which handler the reply belongs
// to. The callback goes to the cache by const reference, so it is still whole when it is moved
// afterwards.
template <typename Payload>
Ticket YoutubeProtocol::queryAccount(
    QMap<Ticket, Ability::Done<Payload>>& pending, Ability::Done<Payload>&& callback,
    bool (AuthCache::*provideCached)(Ticket, const Ability::Done<Payload>&), const QUrl& url) {
    const Ticket ticket = nextTicket();
    if ((authCache.get()->*provideCached)(ticket, callback)) return ticket;
    pending.insert(ticket, std::move(callback));
    const Ticket requestTicket = oauth->get(QNetworkRequest(url), OAuth2::SECOND_TIMEOUT * 60);
    callbacks->requestTickets.insert(ticket, requestTicket);
    return ticket;
}

Ticket YoutubeProtocol::userName(Ability::Done<QString>&& callback) {
    return queryAccount(callbacks->userNameCallbacks, std::move(callback),
                        &AuthCache::provideCachedUserName, googleApiUrl(PATH_USER_INFO));
}

Ticket YoutubeProtocol::userProfile(Ability::Done<QUrl>&& callback) {
    return queryAccount(callbacks->userProfileCallbacks, std::move(callback),
                        &AuthCache::provideCachedUserProfile,
                        googleApiUrl(PATH_API.arg(API_MY_CHANNEL)));
}

Ticket YoutubeProtocol::userPic(Ability::Done<QPixmap>&& callback) {
    // provideCachedUserPic is overloaded. The payload type, fixed by the map and the callback,
    // selects the pixmap version here and the path version in the other userPic.
    return queryAccount(callbacks->userPicCallbacks, std::move(callback),
                        &AuthCache::provideCachedUserPic, googleApiUrl(PATH_USER_INFO));
}

Ticket YoutubeProtocol::userPic(Ability::Done<QString>&& callback) {
    return queryAccount(callbacks->userPicPathCallbacks, std::move(callback),
                        &AuthCache::provideCachedUserPic, googleApiUrl(PATH_USER_INFO));
}

// Has two cases. With a request in flight the request is cancelled, and the operation ends when
// its reply is handled; judgeUploadReply turns a Cancelled result into a cancelled task. Without
// one, an upload is ended directly. A ticket that is unknown or already finished does nothing.
void YoutubeProtocol::cancelOperation(Ticket ticket) {
    const qint64 requestTicket = callbacks->requestTickets.value(ticket, INVALID_TICKET);
    if (requestTicket != INVALID_TICKET) {
        oauth->cancelOperation(requestTicket);
        return;
    }
    // An upload between two requests (its next request waits for the event loop, or its host
    // is being told about progress): end it here, so that nothing more is sent.
    if (uploadTasks.contains(ticket)) {
        // Needed although finishUpload removes the task: reportUploadProgress and the waiting
        // timer hold their own reference and check this flag before they go on.
        uploadTasks.value(ticket)->cancelled = true;
        LOG(WARNING) << "Upload task with ticket " << ticket << " cancelled";
        finishUpload(ticket, RequestResult::Cancelled, QString());
    }
}

void YoutubeProtocol::handleProtoTicket(Ticket requestTicket, RequestResult result,
                                        const QByteArray& data,
                                        const QList<QNetworkReply::RawHeaderPair>& headers) {
    // The map leads from operation to request, so the operation is found by searching the values.
    // A request that belongs to no running operation leaves the ticket invalid and its reply is
    // ignored.
    Ticket ticket = INVALID_TICKET;
    for (auto it = callbacks->requestTickets.cbegin(); it != callbacks->requestTickets.cend();
         ++it) {
        if (it.value() == requestTicket) {
            ticket = it.key();
            break;
        }
    }
    if (ticket == INVALID_TICKET) return;
    // Removed before the handlers run. From here on the operation counts as having no request in
    // flight, which is what lets cancelOperation end an upload directly while its host is inside a
    // progress callback.
    callbacks->requestTickets.remove(ticket);

    if (callbacks->authCallbacks.contains(ticket)) handleAuth(ticket, result);
    if (callbacks->userNameCallbacks.contains(ticket)) handleUserName(ticket, result, data);
    if (callbacks->userProfileCallbacks.contains(ticket)) handleProfile(ticket, result, data);
    if (callbacks->userPicCallbacks.contains(ticket)) handleUserPic(ticket, data);
    if (callbacks->userPicPathCallbacks.contains(ticket)) handleUserPicPath(ticket, data);
    // Uploads are routed by their task, so they do not depend on the callbacks the host gave.
    if (uploadTasks.contains(ticket)) handleUploadReply(ticket, result, data, headers);
}

// Stored as decimal seconds since the epoch, the form setStore parses. Calling it restarts the
// 28-day period.
void YoutubeProtocol::writeLoginDate() {
    store()->setValue(KEY_LOGIN_DATE, QString::number(QDateTime::currentSecsSinceEpoch(), 10));
}

void YoutubeProtocol::handleAuth(Ticket ticket, RequestResult result) {
    const auto callback = callbacks->authCallbacks.take(ticket);
    callIfSet(callback, ticket, result);
    writeLoginDate();
}

void YoutubeProtocol::handleRefreshAuth(QNetworkReply::NetworkError error) {
    if (error == QNetworkReply::NoError) {
        writeLoginDate();
        LOG(INFO) << "YoutubeProtocol refresh auth successful";
        return;
    }
    authCache->clear();
    // valueToKey returns null for a value without a name, and a null char pointer must not be
    // streamed into the log.
    const char* name = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error);
    LOG(WARNING) << "YoutubeProtocol refresh auth failed: " << (name ? name : "")
                 << ", cleanup auth cache";
}

void YoutubeProtocol::handleUserName(Ticket ticket, RequestResult result, const QByteArray& data) {
    const auto callback = callbacks->userNameCallbacks.take(ticket);
    // The reply body decides: without a name the answer is Failure whatever the request's result
    // was, and nothing is cached. With a name, the request's own result is passed on.
    const std::optional<QString> name = replyString(data, JSON_NAME);
    if (!name) {
        callIfSet(callback, ticket, RequestResult::Failure, QString());
        return;
    }
    authCache->cacheUserName(*name);
    callIfSet(callback, ticket, result, *name);
}

void YoutubeProtocol::handleProfile(Ticket ticket, RequestResult result, const QByteArray& data) {
    const auto callback = callbacks->userProfileCallbacks.take(ticket);
    const std::optional<QString> id = replyString(data, JSON_CHANNEL_ID);
    if (!id) {
        callIfSet(callback, ticket, RequestResult::Failure, QUrl());
        return;
    }
    // The finished link is cached rather than the id, so a later userProfile call is answered
    // without building it again.
    const QUrl link = youtubeLink(PATH_CHANNEL, *id);
    authCache->cacheUserProfile(link);
    callIfSet(callback, ticket, result, link);
}

// Takes two steps: the account reply yields the picture's address, then a second download fetches
// the picture. The result of the first request is not passed in, because a reply without an
// address fails here anyway and the final result depends on the download.
void YoutubeProtocol::handleUserPic(Ticket ticket, const QByteArray& data) {
    // Not const, so that the callback can be moved into the lambda; moving from a const object
    // would copy it.
    auto callback = callbacks->userPicCallbacks.take(ticket);
    const std::optional<QString> picture = replyString(data, JSON_PICTURE);
    if (!picture) {
        callIfSet(callback, ticket, RequestResult::Failure, QPixmap());
        return;
    }
    LOG(INFO) << "Loading user picture from URL: " << textForLog(*picture);
    getHttpData(QUrl(*picture), [this, ticket, callback = std::move(callback)](
                                    bool ok, const QByteArray& bytes) {
        LOG(INFO) << "User picture data retrieving " << (ok ? "succeeded" : "failed");
        QPixmap pixmap;
        bool loaded = false;
        if (ok) {
            loaded = pixmap.loadFromData(bytes);
            LOG(INFO) << "User picture loading " << (loaded ? "succeeded" : "failed");
            // Data that is no picture is not cached and is no success.
            if (loaded) authCache->cacheUserPic(pixmap);
        }
        callIfSet(callback, ticket, loaded ? RequestResult::Success : RequestResult::Failure,
                  loaded ? pixmap : QPixmap());
    });
}

// Gets the path by storing the downloaded bytes and then asking the cache for the picture, just as
// a cached query would. If the download fails or the bytes are no picture, nothing is stored, and
// the answer is Failure unless another request has filled the cache in the meantime.
void YoutubeProtocol::handleUserPicPath(Ticket ticket, const QByteArray& data) {
    auto callback = callbacks->userPicPathCallbacks.take(ticket);
    const std::optional<QString> picture = replyString(data, JSON_PICTURE);
    if (!picture) {
        callIfSet(callback, ticket, RequestResult::Failure, QString());
        return;
    }
    LOG(INFO) << "Loading user picture from URL: " << textForLog(*picture);
    getHttpData(QUrl(*picture), [this, ticket, callback = std::move(callback)](
                                    bool ok, const QByteArray& bytes) {
        LOG(INFO) << "User picture data retrieving " << (ok ? "succeeded" : "failed");
        // Only a picture goes into the cache, so the cached file is always one.
        if (ok && !QImage::fromData(bytes).isNull())
            authCache->cacheUserPic(bytes, PICTURE_EXTENSION);
        const Ability::Done<QString> answer = [callback](Ticket t, RequestResult r, QString path) {
            LOG(INFO) << "User picture cached succeeded";
            callIfSet(callback, t, r, path);
        };
        if (!authCache->provideCachedUserPic(ticket, answer)) {
            LOG(INFO) << "User picture cached failed";
            callIfSet(callback, ticket, RequestResult::Failure, QString());
        }
    });
}

// ---- Video upload ----------------------------------------------------------------------------

Ability::FieldDescription YoutubeProtocol::fieldDescription() {
    return FieldsResource::description();
}

void YoutubeProtocol::refuseUpload(Ability::Done<const SharingResult&>& callback) {
    callIfSet(callback, INVALID_TICKET, RequestResult::Failure, SharingResult());
}

// Checks everything before a ticket is issued, so a refused upload leaves no entry in any map. On
// success the callbacks and the task are registered under the ticket and the opening request is
// posted; the file's content follows after its reply.
Ticket YoutubeProtocol::uploadVideo(const QString& path, const QMap<QString, QString>& params,
                                    Ability::Done<const SharingResult&>&& callback,
                                    Ability::Progress&& progress) {
    if (!fieldDescription().validate(params)) {
        LOG(ERROR) << "Upload refused: the parameters do not fit the field description";
        refuseUpload(callback);
        return INVALID_TICKET;
    }
    auto task = std::make_shared<UploadTask>();
    task->file.setFileName(path);
    // The order matters: isFile rules out directories before the open, and the size is asked of
    // the opened file. Since empty files stop here, the percentages can later divide by the size.
    if (!QFileInfo(path).isFile() || !task->file.open(QIODevice::ReadOnly) ||
        task->file.size() <= 0) {
        // An empty, missing or unreadable file can only end in a video without content.
        LOG(ERROR) << "Upload refused: the file is missing, empty or cannot be read";
        refuseUpload(callback);
        return INVALID_TICKET;
    }
    task->size = task->file.size();

    const Ticket ticket = nextTicket();
    // Both are kept even when empty: the upload does not depend on what the host passed.
    callbacks->resultCallbacks.insert(ticket, std::move(callback));
    callbacks->progressCallbacks.insert(ticket, std::move(progress));
    uploadTasks.insert(ticket, task);

    QNetworkRequest request(googleApiUrl(PATH_VIDEO_UPLOAD.arg(UPLOAD_PARTS)));
    request.setRawHeader(HEADER_UPLOAD_TYPE, VIDEO_TYPE);
    // Announces the size of the whole video, not of this request's body, which is the JSON
    // metadata.
    request.setRawHeader(HEADER_UPLOAD_LENGTH, QByteArray::number(task->size));
    request.setHeader(QNetworkRequest::ContentTypeHeader, JSON_TYPE);
    const Ticket requestTicket =
        oauth->post(request, FieldsResource::toJson(params), openingTimeoutMs);
    callbacks->requestTickets.insert(ticket, requestTicket);
    return ticket;
}

// Turns the bytes sent of one request into a percentage of the whole file. Reports are dropped for
// unknown requests, for the opening request and for requests without a body.
void YoutubeProtocol::handleProgress(Ticket requestTicket, qint64 sent, qint64 total) {
    Ticket ticket = INVALID_TICKET;
    for (auto it = callbacks->requestTickets.cbegin(); it != callbacks->requestTickets.cend();
         ++it) {
        if (it.value() == requestTicket) {
            ticket = it.key();
            break;
        }
    }
    if (ticket == INVALID_TICKET || !callbacks->progressCallbacks.contains(ticket)) return;
    const std::shared_ptr<UploadTask> task = uploadTasks.value(ticket);
    // While the opening request is sent, its bytes are metadata, not the file's.
    if (!task || total == 0 || task->uploadUrl.isEmpty() || task->size == 0) return;
    // A copy: the callback may cancel the upload, which drops the stored one.
    const Ability::Progress callback = callbacks->progressCallbacks.value(ticket);
    // The confirmed part counts along with the bytes of the current chunk, and 0.5 rounds to the
    // nearest whole number. With 4194304 bytes confirmed, 1000000 sent and a size of 10000000,
    // that is 51.94 + 0.5, cut to 52.
    callIfSet(callback, ticket, int((sent + task->chunkStart) * 100.0 / task->size + 0.5));
}

// Accepts the session address from the opening reply. The value is cut at the first zero byte
// before it is parsed. On false the task is left unchanged, so its address stays empty and the
// caller must fail the upload.
bool YoutubeProtocol::takeUploadAddress(UploadTask& task,
                                        const QList<QNetworkReply::RawHeaderPair>& headers) {
    if (!hasHeader(headers, HEADER_LOCATION)) return false;
    QByteArray value = headerValue(headers, HEADER_LOCATION);
    const int zero = value.indexOf('\0');
    if (zero >= 0) value.truncate(zero);
    const QUrl url(QString::fromLatin1(value));
    // The channel sends the access token along with every chunk: only to the API host itself.
    if (!Settings::isOnEndpoint(Settings::Endpoint::GoogleApi, url)) return false;
    task.uploadUrl = url;
    return true;
}

// Either prepares the task for another try or marks it failed; it sends nothing itself. With
// halving, failures in a row starting at 4194304 go to 2097152, 1048576 and 524288, and the fourth
// and fifth retries stay at 524288.
void YoutubeProtocol::countFailedReply(UploadTask& task, bool halveChunk) {
    if (task.retries < MAX_RETRIES) {
        ++task.retries;
        if (halveChunk) task.chunkSize = qMax(task.chunkSize / 2, MINIMAL_CHUNK_SIZE);
        LOG(WARNING) << "Trying again, retry " << task.retries << " of " << MAX_RETRIES;
        // Whatever the server did not keep is sent again.
        task.position = task.chunkStart;
    } else {
        task.failed = true;
        LOG(ERROR) << "Retry limit exceeded";
    }
}

// Works out what a reply means and records it in the task alone: failed, cancelled, complete, or
// ready for the next chunk at position. It calls no host callback and removes nothing, so the task
// stays valid throughout, and handleUploadReply acts on the outcome.
void YoutubeProtocol::judgeUploadReply(Ticket ticket, UploadTask& task, RequestResult result,
                                       const QByteArray& data,
                                       const QList<QNetworkReply::RawHeaderPair>& headers) {
    // Must be read before takeUploadAddress fills in the address; afterwards the opening reply
    // would look like a chunk reply.
    const bool opening = task.uploadUrl.isEmpty();
    if (opening && !takeUploadAddress(task, headers)) {
        LOG(ERROR) << "Failed to retrieve upload URL";
        // No return yet: a cancelled opening request has no address either, and the next check
        // must still be able to mark it cancelled, so that the host gets Cancelled and not
        // Failure.
        task.failed = true;
    }

    if (result == RequestResult::Cancelled) {
        LOG(WARNING) << "Upload task with ticket " << ticket << " cancelled";
        task.failed = true;
        task.cancelled = true;
        return;
    }
    if (task.failed) return;
    if (result == RequestResult::Failure) {
        LOG(ERROR) << "Upload task with ticket " << ticket
                   << " failed, chunk size = " << (task.position - task.chunkStart);
        countFailedReply(task, true);
        return;
    }
    if (opening) {
        task.retries = 0;
        return;
    }
    // A chunk reply. Only the completing reply carries a body (the video resource); every
    // other one is a "308 Resume Incomplete" whose Range names the bytes kept so far (none
    // when it has no Range).
    if (!data.isEmpty()) {
        if (task.position < task.size) {
            // The video would lack the bytes that were never sent.
            LOG(ERROR) << "Upload task with ticket " << ticket
                       << " failed: the server answered with the video before the whole file "
                          "was sent";
            task.failed = true;
            return;
        }
        task.complete = true;
        // Puts the confirmed part at the full size, so that the progress report that follows says
        // 100.
        task.chunkStart = task.position = task.size;
        return;
    }
    // Without a Range header the server has kept nothing: the upload starts again at byte 0, and
    // the reply counts as a failed one because it brings no progress.
    qint64 kept = 0;
    if (hasHeader(headers, HEADER_RANGE)) {
        const std::optional<qint64> confirmed = keptBytes(headerValue(headers, HEADER_RANGE));
        kept = confirmed.value_or(0);
        if (!confirmed || kept > task.position) {
            LOG(ERROR) << "Upload task with ticket " << ticket
                       << " failed: the server confirmed bytes that were not sent";
            task.failed = true;
            return;
        }
    }
    if (kept < task.position) {
        LOG(WARNING) << "Upload task with ticket " << ticket << ": the server kept " << kept
                     << " of " << task.position << " bytes sent";
    }
    // The server's count wins over what was sent. If 8388608 bytes were sent and 6291456 kept, the
    // next chunk starts at 6291456. When the furthest point so far was 4194304, that is progress
    // and the retries go back to 0.
    task.chunkStart = task.position = kept;
    // Only new ground resets the retries: a server that goes back and then climbs again over
    // bytes it had already kept would otherwise keep the upload going for ever.
    if (kept > task.furthestKept) {
        task.furthestKept = kept;
        task.retries = 0;
    } else {
        LOG(WARNING) << "Upload task with ticket " << ticket << ": nothing kept beyond "
                     << task.furthestKept << " bytes";
        // The chunk size stays as it is, because the request itself went through. This also bounds
        // the state requests made after the last byte, which cannot bring new ground.
        countFailedReply(task, false);
    }
}

// Reports the confirmed share of the file: 4194304 of 10485760 bytes gives 40. Returns false if
// the host ended the upload from inside the callback; the caller must then stop, since the result
// has already been delivered.
bool YoutubeProtocol::reportUploadProgress(Ticket ticket, const std::shared_ptr<UploadTask>& task) {
    // A copy: the host may cancel the upload from inside the callback.
    const Ability::Progress callback = callbacks->progressCallbacks.value(ticket);
    callIfSet(callback, ticket, int(task->chunkStart * 100.0 / task->size + 0.5));
    return uploadTasks.value(ticket) == task && !task->cancelled;
}

void YoutubeProtocol::handleUploadReply(Ticket ticket, RequestResult result, const QByteArray& data,
                                        const QList<QNetworkReply::RawHeaderPair>& headers) {
    // Holds its own reference, so the task outlives its removal from the map when the host cancels
    // during the progress report.
    const std::shared_ptr<UploadTask> task = uploadTasks.value(ticket);
    judgeUploadReply(ticket, *task, result, data, headers);

    if (task->failed) {
        LOG(ERROR) << "Upload task with ticket " << ticket << " failed";
        // A cancelled upload is reported without text; for a failed one the reply body is searched
        // for the service's explanation.
        finishUpload(ticket, task->cancelled ? RequestResult::Cancelled : RequestResult::Failure,
                     task->cancelled ? QString() : errorText(data));
        return;
    }
    if (!reportUploadProgress(ticket, task)) return;
    if (task->complete) {
        const auto document = parseJson(data);
        const QJsonObject resource = document ? document->object() : QJsonObject();
        const QJsonValue id = document ? jsonValue(resource, JSON_ID) : QJsonValue();
        // The id is what the link is built from. A completed upload whose reply has no usable id
        // is therefore reported as a failure.
        if (id.isString() && !id.toString().isEmpty()) {
            finishUpload(ticket, RequestResult::Success, extractErrorDescription(resource),
                         youtubeLink(PATH_VIDEO, id.toString()));
        } else {
            LOG(ERROR) << "Upload task with ticket " << ticket << " failed: no video id";
            finishUpload(ticket, RequestResult::Failure, extractErrorDescription(resource));
        }
        return;
    }
    // From the event loop: the finished request releases its chunk first, so that no more
    // than the chunk in flight is held in memory.
    QTimer::singleShot(0, this, [this, ticket, task] {
        // Checked again because the host may have cancelled between the reply and this timer.
        if (uploadTasks.value(ticket) == task && !task->cancelled) sendNextChunk(ticket, *task);
    });
}

// Sends the next piece from position, or an empty request for the session's state when nothing is
// left. Needs an accepted session address and no other request in flight for this upload, since
// requestTickets holds one request per operation.
void YoutubeProtocol::sendNextChunk(Ticket ticket, UploadTask& task) {
    QNetworkRequest request(task.uploadUrl);
    // Plain HTTP uses status 308 for a permanent redirect; here it is the normal answer to a
    // chunk.
    expectResumeIncomplete(request);
    request.setHeader(QNetworkRequest::ContentTypeHeader, VIDEO_TYPE);
    QByteArray bytes;
    if (task.position >= task.size) {
        // Everything is kept but the video was not handed back: ask for the session's state,
        // which completes it.
        request.setRawHeader(HEADER_CONTENT_RANGE, "bytes */" + QByteArray::number(task.size));
    } else {
        // A file of 10485760 bytes goes out as 0-4194303, 4194304-8388607 and 8388608-10485759;
        // the last piece is whatever remains.
        const qint64 length = qMin(task.size - task.position, task.chunkSize);
        // Seeks before each read, because position may have moved back since the last one.
        if (task.file.seek(task.position)) bytes = task.file.read(length);
        if (bytes.size() != length) {
            // The file changed or cannot be read: what would be sent is not the video.
            LOG(ERROR) << "Upload task with ticket " << ticket
                       << " failed: the file could not be read";
            finishUpload(ticket, RequestResult::Failure, QString());
            return;
        }
        // Content-Range names the last byte itself, not the one after it, hence the minus one.
        const qint64 last = task.position + length - 1;
        LOG(INFO) << "Uploading file: " << task.position << " - " << last << " from " << task.size;
        request.setRawHeader(HEADER_CONTENT_RANGE, "bytes " + QByteArray::number(task.position) +
                                                       '-' + QByteArray::number(last) + '/' +
                                                       QByteArray::number(task.size));
    }
    request.setHeader(QNetworkRequest::ContentLengthHeader, bytes.size());
    // Set before position moves on: the two then enclose the chunk in flight, and countFailedReply
    // can return to its start. For a state request both stay at the file size.
    task.chunkStart = task.position;
    task.position += bytes.size();
    const Ticket requestTicket = oauth->put(request, bytes, chunkTimeoutMs);
    callbacks->requestTickets.insert(ticket, requestTicket);
}

// The one way out for an accepted upload. All entries are removed before the callback runs, so the
// host may start or cancel uploads from inside it, and a late timer no longer finds the task. The
// file closes when the last reference to the task goes.
void YoutubeProtocol::finishUpload(Ticket ticket, RequestResult result, const QString& text,
                                   const QUrl& link) {
    callbacks->progressCallbacks.remove(ticket);
    const auto callback = callbacks->resultCallbacks.take(ticket);
    uploadTasks.remove(ticket);
    callIfSet(callback, ticket, result, SharingResult(link, text));
}

}  // namespace Social
}  // namespace Kaltor
