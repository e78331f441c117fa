/*
 * Signs in to Facebook, reads account data, creates albums and posts, and uploads photos and
 * videos. A call takes a ticket, files the host's callback under it and records the channel's own
 * ticket for the request in requestTickets; handleProtoTicket later turns that back into the
 * operation and picks its handler. Name, profile and picture queries ask the cache first. An
 * upload also keeps an entry in uploadTasks, shared by replies, progress reports and cancelling,
 * until finishUpload clears it. A video takes a start request, chunks in the ranges the service
 * names, and then a finish request.
 */
#include "Kaltor/Social/Protocol/FacebookProtocol.h"

#include <cmath>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QPixmap>
#include <QTimer>
#include <QUrlQuery>

#include <glog/logging.h>

#include "Kaltor/Social/Protocol/AuthCache.h"
#include "Kaltor/Social/Protocol/EncryptedProxyStore.h"
#include "Kaltor/Social/Protocol/Settings.h"
#include "Kaltor/Social/Protocol/Util.h"
#include "o2/O2Facebook.h"

namespace Kaltor {
namespace Social {

namespace {
const QString STORE_GROUP = QStringLiteral("Facebook");
// Tickets count up from 0, so -1 cannot belong to an operation. It is the "not found" answer of
// the lookups in requestTickets and what uploadVideo returns for refused parameters.
constexpr long long INVALID_TICKET = -1;

// Graph API version 2.9 on its API host; video uploads on the video host.
const QString PATH_API = QStringLiteral("/v2.9/%1");
const QString PATH_VIDEO_API = QStringLiteral("/v2.9/%1/videos");
const QString PATH_PROFILE = QStringLiteral("/%1");
const QString PATH_PHOTO = QStringLiteral("/photo.php?fbid=");
const QString PATH_VIDEO = QStringLiteral("/me/videos/%1");
const QString POST_ID_SEPARATOR = QStringLiteral("_");
const QString POST_PATH_SEPARATOR = QStringLiteral("/posts/");
// Ends in "&" because the dialog's existing query is appended straight after it.
const QString DIALOG_PREFIX = QStringLiteral("auth_type=rerequest&");

const QString API_USER_NAME = QStringLiteral("me?fields=name");
const QString API_USER_ID = QStringLiteral("me?fields=id");
// The profile query asks for no more than the id; handleProfile builds the link from it.
const QString API_USER_PICTURE = QStringLiteral("me?fields=picture");
const QString API_PERMISSIONS = QStringLiteral("me/permissions?fields=permission,status");
const QString API_ALBUMS = QStringLiteral("me/albums?fields=name,can_upload");
const QString API_NEW_ALBUM = QStringLiteral("me/albums");
const QString API_FEED = QStringLiteral("me/feed");
const QString API_PHOTOS = QStringLiteral("%1/photos");

// A path through nested objects, for replyString and replyValue. QJsonObject::value would take the
// slashes as part of one key, so the keys read that way below are plain names.
const QString JSON_PICTURE_URL = QStringLiteral("picture/data/url");
const QString JSON_DATA = QStringLiteral("data");
const QString JSON_PERMISSION = QStringLiteral("permission");
const QString JSON_STATUS = QStringLiteral("status");
const QString JSON_CAN_UPLOAD = QStringLiteral("can_upload");
const QString JSON_MEDIA_FBID = QStringLiteral("media_fbid");
const QString JSON_POST_ID = QStringLiteral("post_id");
const QString JSON_ERROR_MESSAGE = QStringLiteral("error/message");
const QString JSON_SESSION_ID = QStringLiteral("upload_session_id");
const QString JSON_VIDEO_ID = QStringLiteral("video_id");
const QString JSON_START_OFFSET = QStringLiteral("start_offset");
const QString JSON_END_OFFSET = QStringLiteral("end_offset");
const QString JSON_SUCCESS = QStringLiteral("success");
const QString PERMISSION_GRANTED = QStringLiteral("granted");

const QString FORM_UPLOAD_PHASE = QStringLiteral("upload_phase");
const QString FORM_FILE_SIZE = QStringLiteral("file_size");
const QString FORM_SESSION_ID = QStringLiteral("upload_session_id");
const QString FORM_START_OFFSET = QStringLiteral("start_offset");
const QString FORM_VIDEO_CHUNK = QStringLiteral("video_file_chunk");
const QString FORM_PHOTO = QStringLiteral("source");
const QByteArray PHASE_START = QByteArrayLiteral("start");
const QByteArray PHASE_TRANSFER = QByteArrayLiteral("transfer");
const QByteArray PHASE_FINISH = QByteArrayLiteral("finish");
const QString TEXT_TYPE = QStringLiteral("text/plain");
const QString VIDEO_TYPE = QStringLiteral("video/*");
const QString PHOTO_TYPE = QStringLiteral("image/jpeg");
const QByteArray JSON_TYPE = QByteArrayLiteral("application/json");

// Has to fit the pattern of AuthCache::cacheUserPic, one to ten letters or digits without a dot.
// With any other text the picture file would not be written and the path form of userPic would
// have no new file to answer with.
const QString PICTURE_EXTENSION = QStringLiteral("jpg");

constexpr int KIND_VIDEO = 0;
constexpr int KIND_PHOTO = 1;
// Counts failed replies in a row: the first three are followed by another try, the fourth ends the
// upload. A reply that moves the upload on sets the count back to 0.
constexpr int MAX_RETRIES = 3;

// The marker is filled by a single arg call, which does not scan the inserted text again, so an
// escape such as "%20" in an encoded id is not mistaken for another marker. "me/feed" becomes
// "/v2.9/me/feed".
QUrl apiUrl(const QString& pathAndQuery) {
    return Settings::url(Settings::Endpoint::FacebookGraph, PATH_API.arg(pathAndQuery));
}

QUrl siteUrl(const QString& path) {
    return Settings::url(Settings::Endpoint::FacebookSite, path);
}

// The photo and video pages are linked over plain http, as hosts have stored them so far.
QUrl plainSiteUrl(const QString& path) {
    QUrl url = siteUrl(path);
    url.setScheme(QStringLiteral("http"));
    return url;
}

// The web page of a post: "USER_POST" is the page USER/posts/POST.
QUrl getLinkToPost(const QString& id) {
    // The id "12_34" gives the path "/12/posts/34"; an id without an underscore gives "/12".
    QString path = id;
    path.replace(POST_ID_SEPARATOR, POST_PATH_SEPARATOR);
    return siteUrl(QLatin1Char('/') + path);
}

// The target of an upload (an album or other object id, "me" by default) as one path segment,
// so that the host's value cannot reach another endpoint.
QString uploadTarget(const QMap<QString, QString>& params) {
    // The default stands in only when the key is absent; a value the host did set is used even
    // when it is empty.
    const auto album = params.constFind(FacebookProtocol::FIELD_ALBUM);
    return percentEncoded(album != params.cend() ? *album : FacebookProtocol::ALBUM_DEFAULT);
}

// The Content-Disposition of a form field.
QByteArray disposition(const QString& name) {
    return "form-data; name=\"" + name.toUtf8() + '"';
}

// The Content-Disposition of a file part. The file name is the base name alone (the folders
// are nobody's business), with the quote and line breaks escaped as browsers do, so that it
// cannot end the header; other text goes out as UTF-8, as browsers send it.
QByteArray fileDisposition(const QString& name, const QString& path) {
    // The replacements add no quote or line break, so their order does not matter. For the path
    // /tmp/a"b.jpg the header says filename="a%22b.jpg".
    QByteArray fileName = QFileInfo(path).fileName().toUtf8();
    fileName.replace('"', "%22");
    fileName.replace('\r', "%0D");
    fileName.replace('\n', "%0A");
    return disposition(name) + "; filename=\"" + fileName + '"';
}

// Adds query items sent exactly as given: "+" and "%41" included.
void addExactQueryItems(QUrl& url, const QList<QPair<QString, QString>>& items) {
    // setQuery replaces the whole query, so the items already in the URL are read first and kept.
    // QUrlQuery expects encoded values: without the encoding it would read "%41" as "A" and leave
    // "+" as it is, which a server may take for a space.
    QUrlQuery query(url);
    for (const auto& item : items) query.addQueryItem(item.first, percentEncoded(item.second));
    url.setQuery(query);
}

// A reply that could not be parsed yields a null value, which reads as an empty string or an empty
// array. Callers can therefore go on without testing the document and treat it like a reply that
// lacks the key.
QJsonValue replyValue(const std::optional<QJsonDocument>& document, const QString& path) {
    return document ? jsonValue(document->object(), path) : QJsonValue();
}

// Facebook's error text ("error/message"), empty when the reply has none.
QString errorMessage(const QByteArray& data) {
    if (data.isEmpty()) return QString();
    const auto document = parseJson(data);
    // "error" has to be an object before the path is followed into it. A message that is not a
    // string also comes out empty, so callers can pass the result on as it is.
    if (!document || !document->object().value(QStringLiteral("error")).isObject())
        return QString();
    return replyValue(document, JSON_ERROR_MESSAGE).toString();
}

// An id of an object the service made: a JSON string that is not empty.
bool isId(const QJsonValue& value) {
    // A JSON number is refused as well: toString gives an empty string for it, which would end up
    // as a link to nothing.
    return value.isString() && !value.toString().isEmpty();
}

// The id of the object a request created, read from its reply's key; nothing (and a log line)
// when the reply names none, for then nothing the host can use was made.
std::optional<QString> createdId(Ticket ticket, const QByteArray& data, const QString& key) {
    const auto document = parseJson(data);
    const QJsonValue id = document ? document->object().value(key) : QJsonValue();
    if (isId(id)) return id.toString();
    LOG(ERROR) << "Request with ticket " << ticket << " failed: the reply names no "
               << key.toStdString();
    return std::nullopt;
}

// A byte offset of a start or transfer reply: a decimal number in a JSON string.
std::optional<qint64> replyOffset(const std::optional<QJsonDocument>& document,
                                  const QString& key) {
    // "1048576" is accepted, while the bare number 1048576, "12abc" and a value too large for 64
    // bits give nothing. A negative number passes here and is turned down by the range check in
    // handleUploadProgress.
    const QJsonValue value = document ? document->object().value(key) : QJsonValue();
    if (!value.isString()) return std::nullopt;
    bool ok = false;
    const qint64 offset = value.toString().toLongLong(&ok, 10);
    if (!ok) return std::nullopt;
    return offset;
}

QByteArray jsonBody(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

// The video upload fields, for the host's sharing form and the parameter check.
class FieldsResource {
public:
    static Ability::FieldDescription description() {
        Ability::FieldDescription fields;
        addField(fields, FacebookProtocol::FIELD_TITLE, {}, QString());
        addField(fields, FacebookProtocol::FIELD_DESCRIPTION, {}, QString());
        addField(fields, FacebookProtocol::FIELD_PRIVACY, privacyValues(),
                 FacebookProtocol::PRIVACY_ALL);
        addField(fields, FacebookProtocol::FIELD_CATEGORY, categories(), QStringLiteral("OTHER"));
        return fields;
    }

private:
    // The context string is the key under which a translation is looked up. If it changes without
    // the translation files, the English texts below are shown instead.
    static QString tr(const char* text) {
        return QCoreApplication::translate("Facebook::FieldsResource", text);
    }

    static void addField(Ability::FieldDescription& fields, const QString& key,
                         const QList<Ability::FieldValue>& options, const QString& defaultValue) {
        Ability::Field field;
        field.name = key;
        field.options = options;
        field.defaultValue = defaultValue;
        field.multiple = false;
        field.required = true;
        fields.insert(key, field);
    }

    // The first part of an entry is the text sent to the service, the others are shown to the
    // user. Friends of friends is not offered for videos, though albums can use it through
    // facebookPrivacy.
    static QList<Ability::FieldValue> privacyValues() {
        return {
            {FacebookProtocol::PRIVACY_ALL, tr("Privacy All"), tr("Privacy All description")},
            {FacebookProtocol::PRIVACY_FRIENDS, tr("Privacy Friends"),
             tr("Privacy Friends description")},
            {FacebookProtocol::PRIVACY_ME, tr("Privacy Me"), tr("Privacy Me description")},
        };
    }

    // The upper-case values go to the service as content_category and must stay untranslated; the
    // labels beside them are translated. description() names "OTHER" as the default, so that entry
    // has to stay in the list.
    static QList<Ability::FieldValue> categories() {
        return {
            {QStringLiteral("BEAUTY_FASHION"), tr("Beauty & fashion"), QString()},
            {QStringLiteral("BUSINESS"), tr("Business"), QString()},
            {QStringLiteral("CARS_TRUCKS"), tr("Cars & trucks"), QString()},
            {QStringLiteral("COMEDY"), tr("Comedy"), QString()},
            {QStringLiteral("CUTE_ANIMALS"), tr("Cute animals"), QString()},
            {QStringLiteral("ENTERTAINMENT"), tr("Entertainment"), QString()},
            {QStringLiteral("FAMILY"), tr("Family"), QString()},
            {QStringLiteral("FOOD_HEALTH"), tr("Food & health"), QString()},
            {QStringLiteral("HOME"), tr("Home"), QString()},
            {QStringLiteral("LIFESTYLE"), tr("Lifestyle"), QString()},
            {QStringLiteral("MUSIC"), tr("Music"), QString()},
            {QStringLiteral("NEWS"), tr("News"), QString()},
            {QStringLiteral("POLITICS"), tr("Politics"), QString()},
            {QStringLiteral("SCIENCE"), tr("Science"), QString()},
            {QStringLiteral("SPORTS"), tr("Sports"), QString()},
            {QStringLiteral("TECHNOLOGY"), tr("Technology"), QString()},
            {QStringLiteral("VIDEO_GAMING"), tr("Video gaming"), QString()},
            {QStringLiteral("OTHER"), tr("Other"), QString()},
        };
    }
};

// A photo as the body of its form part: the file's bytes up to the size it had when it was
// opened, which the part announces, and never more. A file that has since grown is sent as it
// was; one that has shrunk gives a read error, which fails the request. Qt's multipart device
// takes the body's size for fixed: a plain QFile that changed under it made it copy from
// outside its buffers.
class PhotoBody : public QIODevice {
public:
    // Nothing is opened here, so size() is 0 until open succeeds. The parent owns the body;
    // uploadPhoto passes the form, which keeps the two together.
    PhotoBody(const QString& path, QObject* parent) : QIODevice(parent), file(path) {}

    // The requested mode is ignored and the file is opened for reading. The size is taken from the
    // opened file and then stays fixed. Unbuffered lets reads come straight to readData, so that
    // pos() there is the offset of the bytes being asked for.
    bool open(OpenMode) override {
        if (!file.open(QIODevice::ReadOnly)) return false;
        announcedSize = file.size();
        return QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    // As a random-access device the body can state its size up front and be rewound if Qt has to
    // send it again.
    bool isSequential() const override { return false; }
    qint64 size() const override { return announcedSize; }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        // With an announced size of 1000 and pos() at 900, a request for 400 bytes is cut to 100;
        // at 1000 nothing is wanted and the 0 returned marks the end.
        const qint64 wanted = qMin(maxSize, announcedSize - pos());
        if (wanted <= 0) return 0;
        if (!file.seek(pos())) return -1;
        const qint64 read = file.read(data, wanted);
        // Bytes are still owed at this point, so reading none means that the file ended early. If
        // a file announced as 1000 bytes has shrunk to 950, the read at 900 gives 50 and the next
        // one gives -1.
        return read > 0 ? read : -1;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QFile file;
    qint64 announcedSize = 0;
};

// The channel of Facebook Login: the dialog asks again for permissions declined before.
class FacebookOAuth2 : public OAuth2 {
public:
    using OAuth2::OAuth2;

    void openBrowser(const QUrl& url) override {
        QUrl dialog(url);
        // The query is taken fully encoded and set in strict mode, so that escapes inside it, as
        // in a redirect address, arrive unchanged. "client_id=1" becomes
        // "auth_type=rerequest&client_id=1".
        dialog.setQuery(DIALOG_PREFIX + url.query(QUrl::FullyEncoded), QUrl::StrictMode);
        OAuth2::openBrowser(dialog);
    }
};
}  // namespace

// The privacy texts are sent to the service exactly as written, single quotes included. They also
// serve as option values in the video form, so what the host hands back can be sent without
// conversion.
const QString FacebookProtocol::PRIVACY_ALL = QStringLiteral("{'value':'EVERYONE'}");
const QString FacebookProtocol::PRIVACY_FRIENDS_OF_FRIENDS =
    QStringLiteral("{'value':'FRIENDS_OF_FRIENDS'}");
const QString FacebookProtocol::PRIVACY_FRIENDS = QStringLiteral("{'value':'ALL_FRIENDS'}");
const QString FacebookProtocol::PRIVACY_ME = QStringLiteral("{'value':'SELF'}");
// Not sent as a field: uploadTarget turns it into the path segment of the upload URL.
const QString FacebookProtocol::FIELD_ALBUM = QStringLiteral("album");
const QString FacebookProtocol::FIELD_CAPTION = QStringLiteral("caption");
const QString FacebookProtocol::FIELD_TITLE = QStringLiteral("title");
const QString FacebookProtocol::FIELD_DESCRIPTION = QStringLiteral("description");
const QString FacebookProtocol::FIELD_CATEGORY = QStringLiteral("content_category");
const QString FacebookProtocol::FIELD_ID = QStringLiteral("id");
// Serves twice in post(): as the host's parameter, holding one media id, and as the JSON key of
// the array built from it.
const QString FacebookProtocol::FIELD_MEDIA = QStringLiteral("attached_media");
const QString FacebookProtocol::FIELD_MESSAGE = QStringLiteral("message");
const QString FacebookProtocol::FIELD_NAME = QStringLiteral("name");
const QString FacebookProtocol::FIELD_PRIVACY = QStringLiteral("privacy");
const QString FacebookProtocol::FIELD_PUBLISHED = QStringLiteral("published");
const QString FacebookProtocol::ALBUM_DEFAULT = QStringLiteral("me");
const QString FacebookProtocol::PUBLISH_TRUE = QStringLiteral("true");
const QString FacebookProtocol::PUBLISH_FALSE = QStringLiteral("false");
const QString FacebookProtocol::PERMISSION_PUBLIC_PROFILE = QStringLiteral("public_profile");
const QString FacebookProtocol::PERMISSION_PUBLISH_ACTIONS = QStringLiteral("publish_actions");
const QString FacebookProtocol::PERMISSION_USER_PHOTOS = QStringLiteral("user_photos");

namespace {
// This map copies the privacy strings while the program starts. Globals of one source file are
// initialised from top to bottom, so it has to stay below their definitions; further up it would
// copy empty strings.
const QMap<Ability::Albums::Privacy, QString> facebookPrivacy = {
    {Ability::Albums::All, FacebookProtocol::PRIVACY_ALL},
    {Ability::Albums::FriendsOfFriends, FacebookProtocol::PRIVACY_FRIENDS_OF_FRIENDS},
    {Ability::Albums::Friends, FacebookProtocol::PRIVACY_FRIENDS},
    {Ability::Albums::Me, FacebookProtocol::PRIVACY_ME},
};
}  // namespace

// One running upload. position is the file offset after the bytes handed to the service so
// far; chunkStart is where the data in flight begins (equal to position when the service has
// confirmed everything sent). A photo's single request carries the whole file.
struct FacebookProtocol::UploadTask {
    int kind = KIND_VIDEO;
    // finalizeUpload adds the video's details to this URL, so no chunk may be sent with it after
    // that.
    QUrl targetUrl;
    // Comes from the start reply and is kept for the link that is built once the finish request
    // succeeds.
    QString videoId;
    // Empty until the start reply has been read. handleUploadProgress and handleProgress tell the
    // start request from a chunk by it.
    QString uploadSessionId;
    QFile file;  // the video; a photo streams from a file of its request's own
    // While bytes 400 to 999 are in flight, chunkStart is 400 and position is 1000. Once they are
    // confirmed, chunkStart moves up to 1000 as well; if they fail, position drops back to 400.
    qint64 position = 0;
    qint64 chunkStart = 0;
    qint64 fileSize = 0;
    qint64 failedChunkEnd = 0;  // the end of the chunk sent again after a failed reply
    qint64 furthestStart = 0;   // the furthest start of a chunk sent so far
    int retries = 0;
    // Set while a reply is being examined and read by handleVideoReply, which then settles the
    // upload. Setting it does not answer the host by itself.
    bool failed = false;
    bool finishing = false;  // the finish request is on its way; only its reply settles
    // The parameters of this upload's own call, read by its finish phase.
    QMap<QString, QString> params;
};

FacebookProtocol::FacebookProtocol(const OAuth2::AuthInfo& authInfo, QObject* parent)
    : BaseProtocol(parent)
    , callbacks(std::make_unique<CallbackStorage>())
    , readTimeoutMs(2 * OAuth2::SECOND_TIMEOUT)
    , createTimeoutMs(60 * OAuth2::SECOND_TIMEOUT) {
    auto* authenticator = new O2Facebook();
    authenticator->setClientId(authInfo.clientId);
    authenticator->setClientSecret(authInfo.clientSecret);
    authenticator->setScope(authInfo.scope);
    authenticator->setLocalPort(QUrl(authInfo.redirectUrl).port(80));
    // The dialog is O2Facebook's own ("/v2.9/dialog/oauth" on the site host), built from the
    // current endpoint at each sign-in.
    if (!authInfo.localhostPolicy.isEmpty())
        authenticator->setLocalhostPolicy(authInfo.localhostPolicy);

    // The group is set before the authenticator and the cache receive the store, so that whatever
    // they read or write is filed under it. Both share this one store, which belongs to the base
    // class.
    store()->setGroupKey(STORE_GROUP);
    authenticator->setStore(store());
    authCache = std::make_unique<AuthCache>(store());
    oauth = std::make_unique<FacebookOAuth2>(authenticator);

    connect(oauth.get(), &OAuth2::requestReady, this, &FacebookProtocol::handleProtoTicket);
    connect(oauth.get(), &OAuth2::uploadProgress, this, &FacebookProtocol::handleProgress);
}

FacebookProtocol::~FacebookProtocol() {
    // Whatever the channel reports while it is torn down must not reach released members.
    oauth->disconnect(this);
    // Operations still pending are dropped without an answer. The channel is released here, while
    // the store it uses still exists: the store is a child object that the QObject destructor
    // deletes later.
    authCache.reset();
    callbacks.reset();
    oauth.reset();
    uploadTasks.clear();
}

QString FacebookProtocol::serviceName() const {
    return QStringLiteral("Facebook");
}

void FacebookProtocol::setReplyContent(const QByteArray& content) {
    oauth->setReplyContent(content);
}

void FacebookProtocol::setProgramName(const QString& name) {
    oauth->setProgramName(name);
}

// The values are passed along when a request is started, so requests already running keep the
// time-out they began with.
void FacebookProtocol::setTimeouts(int readMs, int createMs) {
    readTimeoutMs = readMs;
    createTimeoutMs = createMs;
}

Ticket FacebookProtocol::auth(const QMap<QString, QString>&, Ability::Done<>&& callback) {
    const Ticket ticket = nextTicket();
    // The callback is filed before the request starts, so that a report of the request finds it.
    callbacks->authCallbacks.insert(ticket, std::move(callback));
    const Ticket requestTicket = oauth->auth();
    callbacks->requestTickets.insert(ticket, requestTicket);
    return ticket;
}

void FacebookProtocol::logout() {
    oauth->logout();
    // Without this, the next account to sign in would be answered with the name, profile link and
    // picture of the previous one.
    authCache->clear();
}

bool FacebookProtocol::loggedIn() {
    return oauth->loggedIn();
}

Ticket FacebookProtocol::getGraph(Ticket ticket, const QString& path) {
    const Ticket requestTicket = oauth->get(QNetworkRequest(apiUrl(path)), readTimeoutMs);
    // The two tickets come from different counters, one here and one in the channel, so they may
    // differ or happen to be equal; this entry alone links them. It is made after the request was
    // started, so the code relies on the channel reporting a request no earlier than the call that
    // started it has returned.
    callbacks->requestTickets.insert(ticket, requestTicket);
    return ticket;
}

// Like getGraph, but for requests that change something, which by default wait thirty times as
// long for an answer.
Ticket FacebookProtocol::postJson(Ticket ticket, const QString& path, const QByteArray& body) {
    QNetworkRequest request(apiUrl(path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, JSON_TYPE);
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    // Creating: a time-out after the service acted would report a failure for something that
    // happened, and a retry by the host would do it twice.
    const Ticket requestTicket = oauth->post(request, body, createTimeoutMs);
    callbacks->requestTickets.insert(ticket, requestTicket);
    return ticket;
}

template <typename Payload>
Ticket FacebookProtocol::queryAccount(
    QMap<Ticket, Ability::Done<Payload>>& pending, Ability::Done<Payload>&& callback,
    bool (AuthCache::*provideCached)(Ticket, const Ability::Done<Payload>&), const QString& path) {
    const Ticket ticket = nextTicket();
    // The cache has to be asked before the callback is moved, or it would copy an empty one. On a
    // hit the cache answers from the event loop, after the host has received the ticket, and
    // nothing is filed in pending or requestTickets.
    if ((authCache.get()->*provideCached)(ticket, callback)) return ticket;
    pending.insert(ticket, std::move(callback));
    return getGraph(ticket, path);
}

Ticket FacebookProtocol::userName(Ability::Done<QString>&& callback) {
    return queryAccount(callbacks->userNameCallbacks, std::move(callback),
                        &AuthCache::provideCachedUserName, API_USER_NAME);
}

Ticket FacebookProtocol::userProfile(Ability::Done<QUrl>&& callback) {
    return queryAccount(callbacks->userProfileCallbacks, std::move(callback),
                        &AuthCache::provideCachedUserProfile, API_USER_ID);
}

// The two userPic forms name the same overloaded cache method and the same request. The callback's
// payload, QPixmap here and a file path in the other, decides which overload and which table are
// used.
Ticket FacebookProtocol::userPic(Ability::Done<QPixmap>&& callback) {
    return queryAccount(callbacks->userPicCallbacks, std::move(callback),
                        &AuthCache::provideCachedUserPic, API_USER_PICTURE);
}

Ticket FacebookProtocol::userPic(Ability::Done<QString>&& callback) {
    return queryAccount(callbacks->userPicPathCallbacks, std::move(callback),
                        &AuthCache::provideCachedUserPic, API_USER_PICTURE);
}

// Permissions are asked of the service on each call and not cached.
Ticket FacebookProtocol::userPermissions(Ability::Done<QStringList>&& callback) {
    const Ticket ticket = nextTicket();
    callbacks->permissionsCallbacks.insert(ticket, std::move(callback));
    return getGraph(ticket, API_PERMISSIONS);
}

// With a request in flight the channel is told to cancel, and the host is answered when the
// channel reports that request, not here. A ticket with neither a request nor an upload task is
// left alone: one already answered, one served from the cache, or a picture whose address is known
// and whose bytes are being downloaded.
void FacebookProtocol::cancelOperation(Ticket ticket) {
    const qint64 requestTicket = callbacks->requestTickets.value(ticket, INVALID_TICKET);
    if (requestTicket != INVALID_TICKET) {
        oauth->cancelOperation(requestTicket);
        return;
    }
    // A video upload between two requests (its host is being told about progress): end it
    // here, so that nothing more is sent.
    const QSharedPointer<UploadTask> task = uploadTasks.value(ticket);
    if (task) {
        LOG(WARNING) << "Upload task with ticket " << ticket << " cancelled";
        // Removing the task also stops the chunk that handleUploadProgress has queued: when its
        // turn comes, it no longer finds its task in the table.
        finishUpload(ticket, task->kind, RequestResult::Cancelled, SharingResult());
    }
}

void FacebookProtocol::handleProtoTicket(Ticket requestTicket, RequestResult result,
                                         const QByteArray& data,
                                         const QList<QNetworkReply::RawHeaderPair>&) {
    // The first operation, in ticket order, whose request in flight this is.
    const Ticket ticket = callbacks->requestTickets.key(requestTicket, INVALID_TICKET);
    if (ticket == INVALID_TICKET) return;
    // The entry goes before the handlers run. An upload handler may file its next request under
    // the same ticket, and removing the entry afterwards would erase that one, leaving its reply
    // without an owner.
    callbacks->requestTickets.remove(ticket);

    // A ticket stands in one of these tables, so at most one of the handlers runs; it takes the
    // callback out, and later checks find nothing. The host must not delete this object inside a
    // callback, because the checks that follow still use its tables.
    if (callbacks->authCallbacks.contains(ticket)) handleAuth(ticket, result);
    if (callbacks->userNameCallbacks.contains(ticket)) handleUserName(ticket, result, data);
    if (callbacks->userProfileCallbacks.contains(ticket)) handleProfile(ticket, result, data);
    if (callbacks->userPicCallbacks.contains(ticket)) handleUserPic(ticket, result, data);
    if (callbacks->userPicPathCallbacks.contains(ticket)) handleUserPicPath(ticket, result, data);
    if (callbacks->albumsCallbacks.contains(ticket)) handleAlbums(ticket, result, data);
    if (callbacks->createAlbumCallbacks.contains(ticket)) handleAlbumCreate(ticket, result, data);
    if (callbacks->permissionsCallbacks.contains(ticket)) handlePermissions(ticket, result, data);
    if (callbacks->postCallbacks.contains(ticket)) handlePost(ticket, result, data);
    // Uploads are routed by their task, so they do not depend on the callbacks the host gave.
    const QSharedPointer<UploadTask> task = uploadTasks.value(ticket);
    // This local pointer keeps the task alive while its handler runs, even when finishUpload
    // removes it from the table meanwhile.
    if (!task) return;
    if (task->kind == KIND_VIDEO) {
        handleVideoReply(ticket, result, data);
    } else {
        handlePhotoResult(ticket, result, data);
    }
}

// ---- Account -----------------------------------------------------------------------------------

void FacebookProtocol::handleAuth(Ticket ticket, RequestResult result) {
    // The callback leaves its table before it is called, here and in the handlers below. The host
    // can thus start new operations from inside it, and it cannot be called a second time for this
    // ticket.
    const auto callback = callbacks->authCallbacks.take(ticket);
    callIfSet(callback, ticket, result);
}

void FacebookProtocol::handleUserName(Ticket ticket, RequestResult result, const QByteArray& data) {
    const auto callback = callbacks->userNameCallbacks.take(ticket);
    // The name decides first: a reply without one is answered Failure whatever the result says.
    // With a name, the result is passed on as it came.
    const std::optional<QString> name = replyString(data, FIELD_NAME);
    if (!name) {
        callIfSet(callback, ticket, RequestResult::Failure, QString());
        return;
    }
    // A value from a failed reply is passed on, but it is not the account's to remember.
    if (result == RequestResult::Success) authCache->cacheUserName(*name);
    callIfSet(callback, ticket, result, *name);
}

void FacebookProtocol::handleProfile(Ticket ticket, RequestResult result, const QByteArray& data) {
    const auto callback = callbacks->userProfileCallbacks.take(ticket);
    const std::optional<QString> id = replyString(data, FIELD_ID);
    if (!id) {
        callIfSet(callback, ticket, RequestResult::Failure, QUrl());
        return;
    }
    // The id is encoded so that it stays one path segment; "123" becomes the path "/123" on the
    // profile endpoint.
    const QUrl link =
        Settings::url(Settings::Endpoint::FacebookProfile, PATH_PROFILE.arg(percentEncoded(*id)));
    if (result == RequestResult::Success) authCache->cacheUserProfile(link);
    callIfSet(callback, ticket, result, link);
}

// The first of two steps: this reply holds only the picture's address, and a second, unauthorised
// download fetches the bytes. From here on the callback lives in the lambda instead of a table.
void FacebookProtocol::handleUserPic(Ticket ticket, RequestResult result, const QByteArray& data) {
    auto callback = callbacks->userPicCallbacks.take(ticket);
    const std::optional<QString> picture = replyString(data, JSON_PICTURE_URL);
    if (!picture) {
        callIfSet(callback, ticket, RequestResult::Failure, QPixmap());
        return;
    }
    const bool cache = result == RequestResult::Success;
    // getHttpData fetches only http(s) and takes only a 2xx answer.
    getHttpData(QUrl(*picture), [this, ticket, cache, callback = std::move(callback)](
                                    bool ok, const QByteArray& bytes) {
        LOG(INFO) << "User picture data retrieving " << (ok ? "succeeded" : "failed");
        authCache->answerFetchedPic(ticket, ok, bytes, cache, callback);
    });
}

// Like handleUserPic, except that the bytes are written to the cache unchanged and the host gets
// the file's path. The answer is therefore Failure when nothing could be cached and no earlier
// cached file exists.
void FacebookProtocol::handleUserPicPath(Ticket ticket, RequestResult result,
                                         const QByteArray& data) {
    auto callback = callbacks->userPicPathCallbacks.take(ticket);
    const std::optional<QString> picture = replyString(data, JSON_PICTURE_URL);
    if (!picture) {
        callIfSet(callback, ticket, RequestResult::Failure, QString());
        return;
    }
    const bool cache = result == RequestResult::Success;
    getHttpData(QUrl(*picture), [this, ticket, cache, callback = std::move(callback)](
                                    bool ok, const QByteArray& bytes) {
        LOG(INFO) << "User picture data retrieving " << (ok ? "succeeded" : "failed");
        authCache->answerFetchedPic(ticket, ok, bytes, PICTURE_EXTENSION, cache, callback);
    });
}

void FacebookProtocol::handlePermissions(Ticket ticket, RequestResult result,
                                         const QByteArray& data) {
    const auto callback = callbacks->permissionsCallbacks.take(ticket);
    QStringList granted;
    if (result != RequestResult::Success) {
        callIfSet(callback, ticket, result, granted);
        return;
    }
    // A reply that cannot be parsed, or has no "data" array, gives an empty list and still counts
    // as Success.
    const QJsonValue entries = replyValue(parseJson(data), JSON_DATA);
    for (const QJsonValue& entry : entries.toArray()) {
        const QJsonObject permission = entry.toObject();
        // An entry such as {"permission":"user_photos","status":"declined"} is left out, so the
        // host sees what it may do, not what was asked for.
        if (permission.value(JSON_STATUS).toString() == PERMISSION_GRANTED)
            granted.append(permission.value(JSON_PERMISSION).toString());
    }
    callIfSet(callback, ticket, RequestResult::Success, granted);
}

// ---- Albums and posts --------------------------------------------------------------------------

Ticket FacebookProtocol::albums(Ability::Done<QList<Album>&&>&& callback) {
    const Ticket ticket = nextTicket();
    callbacks->albumsCallbacks.insert(ticket, std::move(callback));
    return getGraph(ticket, API_ALBUMS);
}

void FacebookProtocol::handleAlbums(Ticket ticket, RequestResult result, const QByteArray& data) {
    const auto callback = callbacks->albumsCallbacks.take(ticket);
    QList<Album> albums;
    if (result != RequestResult::Success) {
        callIfSet(callback, ticket, result, std::move(albums));
        return;
    }
    const QJsonValue entries = replyValue(parseJson(data), JSON_DATA);
    for (const QJsonValue& entry : entries.toArray()) {
        const QJsonObject object = entry.toObject();
        // An album is left out unless "can_upload" is the JSON value true; a missing key counts as
        // no. The list thus holds possible targets for uploadPhoto.
        if (!object.value(JSON_CAN_UPLOAD).toBool(false)) continue;
        Album album;
        album.id = object.value(FIELD_ID).toString();
        album.name = object.value(FIELD_NAME).toString();
        albums.append(album);
    }
    callIfSet(callback, ticket, RequestResult::Success, std::move(albums));
}

Ticket FacebookProtocol::createAlbum(const Album& album, Ability::Done<Album>&& callback) {
    const Ticket ticket = nextTicket();
    callbacks->createAlbumCallbacks.insert(ticket, std::move(callback));
    // A privacy value that is not in the map is sent as an empty string.
    const QJsonObject body{{FIELD_NAME, album.name},
                           {FIELD_MESSAGE, album.description},
                           {FIELD_PRIVACY, facebookPrivacy.value(album.privacy)}};
    return postJson(ticket, API_NEW_ALBUM, jsonBody(body));
}

void FacebookProtocol::handleAlbumCreate(Ticket ticket, RequestResult result,
                                         const QByteArray& data) {
    const auto callback = callbacks->createAlbumCallbacks.take(ticket);
    // The answer carries the new id alone. Name, description and privacy are not copied back from
    // the request, so the host has to keep its own album data.
    Album album;
    if (result != RequestResult::Success) {
        callIfSet(callback, ticket, result, album);
        return;
    }
    const std::optional<QString> id = createdId(ticket, data, FIELD_ID);
    if (id) album.id = *id;
    callIfSet(callback, ticket, id ? RequestResult::Success : RequestResult::Failure, album);
}

Ticket FacebookProtocol::post(const QMap<QString, QString>& params,
                              Ability::Done<QUrl>&& callback) {
    const Ticket ticket = nextTicket();
    callbacks->postCallbacks.insert(ticket, std::move(callback));
    // The service takes a list of media, and this call fills it with one entry: for the id "77"
    // the body holds "attached_media": [{"media_fbid": "77"}]. A missing parameter goes out as an
    // empty string.
    const QJsonArray media{QJsonObject{{JSON_MEDIA_FBID, params.value(FIELD_MEDIA)}}};
    const QJsonObject body{{FIELD_MESSAGE, params.value(FIELD_MESSAGE)}, {FIELD_MEDIA, media}};
    return postJson(ticket, API_FEED, jsonBody(body));
}

void FacebookProtocol::handlePost(Ticket ticket, RequestResult result, const QByteArray& data) {
    const auto callback = callbacks->postCallbacks.take(ticket);
    if (result != RequestResult::Success) {
        callIfSet(callback, ticket, result, QUrl());
        return;
    }
    const std::optional<QString> id = createdId(ticket, data, FIELD_ID);
    // A reply that reports success but names no post is answered Failure with an empty link.
    callIfSet(callback, ticket, id ? RequestResult::Success : RequestResult::Failure,
              id ? getLinkToPost(*id) : QUrl());
}

// ---- Uploads: what photos and videos share ------------------------------------------------------

QHttpPart FacebookProtocol::createFormParam(const QString& contentType,
                                            const QByteArray& disposition, const QByteArray& body) {
    // The body is held in memory as part of the form, which suits short fields and single video
    // chunks. A photo streams from its file instead and is built separately in uploadPhoto.
    QHttpPart part;
    part.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    part.setRawHeader("Content-Disposition", disposition);
    part.setRawHeader("Content-Length", QByteArray::number(body.size()));
    part.setBody(body);
    return part;
}

void FacebookProtocol::handleProgress(Ticket requestTicket, qint64 sent, qint64 total) {
    // The first operation, in ticket order, whose request in flight this is.
    const Ticket ticket = callbacks->requestTickets.key(requestTicket, INVALID_TICKET);
    if (ticket == INVALID_TICKET) return;
    const QSharedPointer<UploadTask> task = uploadTasks.value(ticket);
    // The start form carries no bytes of the file.
    if (!task || total == 0 || (task->kind == KIND_VIDEO && task->uploadSessionId.isEmpty()))
        return;
    const auto& progress = task->kind == KIND_PHOTO ? callbacks->photoCallbacks.progressCallbacks
                                                    : callbacks->videoCallbacks.progressCallbacks;
    // finalizeUpload removes the video's progress callback, so the bytes of the finish form end
    // here and are not reported as file progress.
    if (!progress.contains(ticket)) return;
    // A photo's single request starts at the file's start; its form's own bytes are counted
    // too, so the value may pass 100.
    const qint64 start = task->kind == KIND_PHOTO ? 0 : task->chunkStart;
    // Bytes of earlier chunks count too. In a file of 4000 bytes, with a chunk that starts at 1000
    // and 500 bytes of it sent, 37.5 is rounded to 38. A photo cannot use chunkStart, which
    // uploadPhoto sets to the file size: it would begin at 100.
    const int percent =
        task->fileSize > 0 ? int((sent + start) * 100.0 / double(task->fileSize) + 0.5) : 0;
    // A copy: the host may cancel the upload from inside the callback.
    const Ability::Progress callback = progress.value(ticket);
    callIfSet(callback, ticket, percent);
}

// The one place where uploads end, whatever the outcome. Callers come here with no request left in
// requestTickets for the ticket.
void FacebookProtocol::finishUpload(Ticket ticket, int kind, RequestResult result,
                                    const SharingResult& answer) {
    if (result == RequestResult::Failure && !answer.text.isEmpty())
        LOG(ERROR) << "Upload task with ticket " << ticket << ": the service says "
                   << textForLog(answer.text);
    // The kind is passed in rather than read from the task, because an upload whose file could not
    // be opened has no task.
    auto& storage = kind == KIND_PHOTO ? callbacks->photoCallbacks : callbacks->videoCallbacks;
    storage.progressCallbacks.remove(ticket);
    const auto callback = storage.resultCallbacks.take(ticket);
    // Everything about the upload is gone before the host is called, so the host may start another
    // upload from its callback. A caller still using the task afterwards needs a shared pointer of
    // its own.
    uploadTasks.remove(ticket);
    callIfSet(callback, ticket, result, answer);
}

void FacebookProtocol::refuseUploadLater(Ticket ticket, int kind) {
    LOG(ERROR) << "Upload task with ticket " << ticket << " failed: the file cannot be opened";
    // Answering from the event loop lets the host receive the ticket from the upload call before
    // the callback names it. The timer is bound to this object and does not fire after its
    // destruction.
    QTimer::singleShot(0, this, [this, ticket, kind] {
        finishUpload(ticket, kind, RequestResult::Failure, SharingResult());
    });
}

// ---- Photo upload ------------------------------------------------------------------------------

Ticket FacebookProtocol::uploadPhoto(const QString& path, const QMap<QString, QString>& params,
                                     Ability::Done<const SharingResult&>&& callback,
                                     Ability::Progress&& progress) {
    const Ticket ticket = nextTicket();
    callbacks->photoCallbacks.resultCallbacks.insert(ticket, std::move(callback));
    callbacks->photoCallbacks.progressCallbacks.insert(ticket, std::move(progress));

    // Until release() the form belongs to this function, so the early return below deletes it
    // together with the photo body, its child.
    auto multiPart = std::make_unique<QHttpMultiPart>(QHttpMultiPart::FormDataType);
    // The body is read from the file while it is sent, never held whole; the file lives with
    // the form, which lives as long as its request.
    auto* file = new PhotoBody(path, multiPart.get());
    // The file type is tested first because opening a named pipe for reading can block until
    // something writes to it.
    if (!QFileInfo(path).isFile() || !file->open(QIODevice::ReadOnly)) {
        refuseUploadLater(ticket, KIND_PHOTO);
        return ticket;
    }
    auto task = QSharedPointer<UploadTask>::create();
    task->kind = KIND_PHOTO;
    task->fileSize = file->size();
    // Marks the whole file as handed over, since one request carries it; the chunk logic is not
    // used for photos.
    task->position = task->chunkStart = task->fileSize;
    uploadTasks.insert(ticket, task);

    QHttpPart part;
    part.setHeader(QNetworkRequest::ContentTypeHeader, PHOTO_TYPE);
    part.setRawHeader("Content-Disposition", fileDisposition(FORM_PHOTO, path));
    part.setRawHeader("Content-Length", QByteArray::number(task->fileSize));
    part.setBodyDevice(file);
    multiPart->append(part);

    QUrl url = apiUrl(API_PHOTOS.arg(uploadTarget(params)));
    // Missing caption and privacy values are sent empty, while a photo is published unless the
    // host says otherwise.
    addExactQueryItems(url, {{FIELD_CAPTION, params.value(FIELD_CAPTION)},
                             {FIELD_PRIVACY, params.value(FIELD_PRIVACY)},
                             {FIELD_PUBLISHED, params.value(FIELD_PUBLISHED, PUBLISH_TRUE)}});
    const Ticket requestTicket =
        oauth->post(QNetworkRequest(url), multiPart.release(), createTimeoutMs);
    callbacks->requestTickets.insert(ticket, requestTicket);
    return ticket;
}

void FacebookProtocol::handlePhotoResult(Ticket ticket, RequestResult result,
                                         const QByteArray& data) {
    if (result != RequestResult::Success) {
        // The service's error text goes with Failure alone; a cancelled upload carries none.
        finishUpload(ticket, KIND_PHOTO, result,
                     SharingResult(QUrl(), result == RequestResult::Failure ? errorMessage(data)
                                                                            : QString()));
        return;
    }
    QUrl link;
    const auto document = parseJson(data);
    if (document) {
        const QJsonObject reply = document->object();
        // A post is preferred to the bare photo: post_id "12_34" links to "/12/posts/34", and only
        // without it does id "56" lead to "/photo.php?fbid=56".
        if (isId(reply.value(JSON_POST_ID))) {
            link = getLinkToPost(reply.value(JSON_POST_ID).toString());
        } else if (isId(reply.value(FIELD_ID))) {
            link = plainSiteUrl(PATH_PHOTO + percentEncoded(reply.value(FIELD_ID).toString()));
        }
    }
    // A reply that reports success but gives no usable id ends as Failure, so Success comes with a
    // link.
    if (link.isEmpty()) {
        LOG(ERROR) << "Upload task with ticket " << ticket
                   << " failed: the reply names no post or photo";
        finishUpload(ticket, KIND_PHOTO, RequestResult::Failure, SharingResult());
        return;
    }
    finishUpload(ticket, KIND_PHOTO, RequestResult::Success, SharingResult(link, QString()));
}

// ---- Video upload ------------------------------------------------------------------------------

Ability::FieldDescription FacebookProtocol::fieldDescription() {
    // Built anew on each call, so the labels follow the translation loaded at that moment.
    return FieldsResource::description();
}

Ticket FacebookProtocol::uploadVideo(const QString& path, const QMap<QString, QString>& params,
                                     Ability::Done<const SharingResult&>&& callback,
                                     Ability::Progress&& progress) {
    if (!fieldDescription().validate(params)) {
        LOG(ERROR) << "Upload refused: the parameters do not fit the field description";
        // Here the host is called before this function returns, with the invalid ticket that is
        // also returned. A file that cannot be opened is different: it gets a real ticket and is
        // answered later.
        callIfSet(callback, INVALID_TICKET, RequestResult::Failure, SharingResult());
        return INVALID_TICKET;
    }
    const Ticket ticket = nextTicket();
    callbacks->videoCallbacks.resultCallbacks.insert(ticket, std::move(callback));
    callbacks->videoCallbacks.progressCallbacks.insert(ticket, std::move(progress));

    auto task = QSharedPointer<UploadTask>::create();
    task->kind = KIND_VIDEO;
    task->file.setFileName(path);
    if (!QFileInfo(path).isFile() || !task->file.open(QIODevice::ReadOnly)) {
        refuseUploadLater(ticket, KIND_VIDEO);
        return ticket;
    }
    task->fileSize = task->file.size();
    // The start request carries none of these values; finalizeUpload sends title, description,
    // privacy and category from this copy at the end.
    task->params = params;
    task->targetUrl = Settings::url(Settings::Endpoint::FacebookGraphVideo,
                                    PATH_VIDEO_API.arg(uploadTarget(params)));
    uploadTasks.insert(ticket, task);

    auto* multiPart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    // The start phase announces only the file's size. Its reply must bring the upload session id
    // and the first byte range, on which the later requests depend.
    multiPart->append(createFormParam(TEXT_TYPE, disposition(FORM_UPLOAD_PHASE), PHASE_START));
    multiPart->append(createFormParam(TEXT_TYPE, disposition(FORM_FILE_SIZE),
                                      QByteArray::number(task->fileSize)));
    const Ticket requestTicket =
        oauth->post(QNetworkRequest(task->targetUrl), multiPart, createTimeoutMs);
    callbacks->requestTickets.insert(ticket, requestTicket);
    return ticket;
}

void FacebookProtocol::handleVideoReply(Ticket ticket, RequestResult result,
                                        const QByteArray& data) {
    // Held here because the host may cancel from its progress callback, which removes the task
    // from the table while handleUploadProgress still works on it and before failed is read below.
    // In that case failed stays false and the upload is not settled twice.
    const QSharedPointer<UploadTask> task = uploadTasks.value(ticket);
    if (task->finishing) {
        handleFinishReply(ticket, result, data);
        return;
    }
    handleUploadProgress(ticket, *task, result, data);
    if (!task->failed) return;
    LOG(ERROR) << "Upload task with ticket " << ticket << " failed";
    const bool cancelled = result == RequestResult::Cancelled;
    // Apart from a cancelled request, whatever stopped the upload is reported as Failure,
    // including a reply marked Success that had no session id.
    finishUpload(ticket, KIND_VIDEO, cancelled ? RequestResult::Cancelled : RequestResult::Failure,
                 SharingResult(QUrl(), cancelled ? QString() : errorMessage(data)));
}

// With retries at 0, three failed replies raise it to 3 and let the upload go on; the fourth sets
// failed. What is sent next is decided by the caller.
void FacebookProtocol::countFailedReply(UploadTask& task) {
    if (task.retries < MAX_RETRIES) {
        ++task.retries;
        LOG(WARNING) << "Trying again, retry " << task.retries << " of " << MAX_RETRIES;
    } else {
        task.failed = true;
        LOG(ERROR) << "Retry limit exceeded";
    }
}

// Takes one reply to the start request or a chunk and decides what comes next. For 1000 bytes: the
// start reply names 0 to 400 and that chunk is sent; its reply names 400 to 1000, so chunkStart
// becomes 400 and the rest is sent; the reply to that finds position at 1000, and the finish
// request follows.
void FacebookProtocol::handleUploadProgress(Ticket ticket, UploadTask& task, RequestResult result,
                                            const QByteArray& data) {
    const auto document = parseJson(data);
    // Noted before the session id is filled in, because the rest of the function still has to know
    // that this was the start reply.
    const bool opening = task.uploadSessionId.isEmpty();
    if (opening) {
        task.uploadSessionId = replyValue(document, JSON_SESSION_ID).toString();
        task.videoId = replyValue(document, JSON_VIDEO_ID).toString();
        if (task.uploadSessionId.isEmpty()) {
            LOG(ERROR) << "Failed to retrieve upload session ID";
            task.failed = true;
        }
    }

    // The next byte range the service asks for; it must lie within the file.
    std::optional<qint64> start;
    // Both stay empty unless the request succeeded, so they may be read only where a valid range
    // has been established.
    std::optional<qint64> end;
    if (result == RequestResult::Success && !task.failed) {
        start = replyOffset(document, JSON_START_OFFSET);
        end = replyOffset(document, JSON_END_OFFSET);
    }
    // Once the last byte has been sent, a successful reply needs no further range, and services
    // may name an empty one such as 1000 to 1000. The start reply is excluded because an empty
    // file has position and size both 0 from the beginning.
    const bool confirmedAll = task.position >= task.fileSize && !opening;
    const bool rangeValid = start && end && *start >= 0 && *start < *end && *end <= task.fileSize;
    // An empty file is let through on its start reply: there is no range that could be valid for
    // it, and it goes straight on to the finish request.
    if (result == RequestResult::Success && !task.failed && !confirmedAll && !rangeValid &&
        !(opening && task.fileSize == 0)) {
        LOG(ERROR) << "Upload task with ticket " << ticket << ": the reply names no valid range";
        // The start reply has no chunk to send again.
        if (opening) task.failed = true;
        // Treating the reply as failed is what allows start and end to be read further down: a
        // reply still marked Success has a valid range unless nothing remains to be sent.
        result = RequestResult::Failure;
    }

    // A range that starts no further than a chunk already sent moves the upload no further: it
    // counts as a failed reply, so that a service naming the same range again and again, or
    // going back and forth, cannot keep the upload going for ever. Shifted or overlapping
    // ranges that still move on are taken as they come.
    const bool stalled = result == RequestResult::Success && !task.failed && !opening &&
                         !confirmedAll && *start <= task.furthestStart;

    if (result == RequestResult::Cancelled) {
        LOG(WARNING) << "Upload task with ticket " << ticket << " cancelled";
        task.failed = true;
    } else if (result == RequestResult::Failure && !task.failed) {
        LOG(ERROR) << "Upload task with ticket " << ticket
                   << " failed, chunk size = " << (task.position - task.chunkStart);
        // A failed start has no chunk to send again.
        if (opening) {
            task.failed = true;
        } else {
            countFailedReply(task);
        }
    } else if (stalled) {
        LOG(WARNING) << "Upload task with ticket " << ticket
                     << ": the reply names no range beyond offset " << task.furthestStart;
        // The range named is sent all the same, but it uses up a retry. If a chunk starting at 400
        // has been sent and the reply asks for 0 to 400, retries rises to 1 and those bytes go out
        // again.
        countFailedReply(task);
    } else if (result == RequestResult::Success) {
        // The limit applies to failures in a row, so a long upload may recover from more than
        // three in total.
        task.retries = 0;
    }
    if (task.failed) return;

    const bool resend = result == RequestResult::Failure;
    if (resend) {
        // The end is saved before position is moved back. When the chunk from 400 to 1000 fails,
        // failedChunkEnd keeps 1000, position returns to 400, and the same 600 bytes are sent
        // again.
        task.failedChunkEnd = task.position;
        task.position = task.chunkStart;
    } else if (!stalled) {
        task.chunkStart = task.position;  // everything sent so far is confirmed
    }
    const Ability::Progress progress = callbacks->videoCallbacks.progressCallbacks.value(ticket);
    // Reports confirmed bytes, 40 for 400 of 1000, so the figure can fall below what
    // handleProgress reported for a chunk that then failed. An empty file gives 0 instead of a
    // division by zero.
    callIfSet(progress, ticket,
              task.fileSize < 1 ? 0 : int(std::lround(task.chunkStart * 100.0 / task.fileSize)));
    // The host may have cancelled the upload from its progress callback.
    if (!uploadTasks.contains(ticket)) return;

    // Reached when the last chunk is confirmed, or directly from the start reply for an empty
    // file.
    if (!resend && task.position >= task.fileSize) {
        finalizeUpload(ticket, task);
        return;
    }
    // start and end are read only for a reply that was not a failure, and by now such a reply has
    // a valid range.
    const qint64 chunkStart = resend ? task.chunkStart : *start;
    const qint64 chunkEnd = resend ? task.failedChunkEnd : *end;
    // From the event loop: the finished request releases its chunk first, so that no more
    // than the chunk in flight is held in memory.
    const QSharedPointer<UploadTask> current = uploadTasks.value(ticket);
    QTimer::singleShot(0, this, [this, ticket, current, chunkStart, chunkEnd] {
        // No request is filed for the ticket during this gap, so cancelOperation ends the upload
        // through its task. Comparing the pointers then keeps the chunk from being sent; the
        // captured pointer keeps the task valid for the comparison.
        if (uploadTasks.value(ticket) == current)
            uploadChunk(ticket, *current, chunkStart, chunkEnd);
    });
}

void FacebookProtocol::uploadChunk(Ticket ticket, UploadTask& task, qint64 start, qint64 end) {
    // The range excludes its end: 400 to 1000 is 600 bytes, with 999 the last offset. It is never
    // empty, since a range needs start below end to be accepted.
    const qint64 size = end - start;
    QByteArray bytes;
    // The bytes sent are the bytes the service named, wherever the last chunk ended.
    if (task.file.seek(start)) bytes = task.file.read(size);
    // A failed seek leaves no bytes and a file that has shrunk gives too few. Either ends the
    // upload at once without a retry, as sending less would not match the range the service asked
    // for.
    if (bytes.size() != size) {
        LOG(ERROR) << "Upload task with ticket " << ticket << " failed: the file could not be read";
        finishUpload(ticket, KIND_VIDEO, RequestResult::Failure, SharingResult());
        return;
    }
    VLOG(30) << "Uploading file: " << start << " - " << (start + size - 1) << " from "
             << task.fileSize;
    auto* multiPart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    multiPart->append(createFormParam(TEXT_TYPE, disposition(FORM_UPLOAD_PHASE), PHASE_TRANSFER));
    multiPart->append(
        createFormParam(TEXT_TYPE, disposition(FORM_SESSION_ID), task.uploadSessionId.toUtf8()));
    multiPart->append(
        createFormParam(TEXT_TYPE, disposition(FORM_START_OFFSET), QByteArray::number(start)));
    multiPart->append(createFormParam(
        VIDEO_TYPE, fileDisposition(FORM_VIDEO_CHUNK, task.file.fileName()), bytes));
    // The form shares the data without a copy, so after this the form alone keeps the chunk in
    // memory.
    bytes.clear();

    // Set before the request starts, because handleProgress and the reply handler measure from
    // these offsets.
    task.chunkStart = start;
    task.position = start + size;
    // The service may ask for an earlier range again. The mark stays at its highest value, so
    // after chunks at 400 and then 0 it is still 400, and going back does not count as progress.
    task.furthestStart = qMax(task.furthestStart, start);
    const Ticket requestTicket =
        oauth->post(QNetworkRequest(task.targetUrl), multiPart, createTimeoutMs);
    callbacks->requestTickets.insert(ticket, requestTicket);
}

void FacebookProtocol::finalizeUpload(Ticket ticket, UploadTask& task) {
    auto* multiPart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    multiPart->append(createFormParam(TEXT_TYPE, disposition(FORM_UPLOAD_PHASE), PHASE_FINISH));
    multiPart->append(
        createFormParam(TEXT_TYPE, disposition(FORM_SESSION_ID), task.uploadSessionId.toUtf8()));
    // The video's details travel in the URL, not in the form. They are appended to the task's own
    // URL, so this function may run only once for an upload; a second run would add them twice.
    addExactQueryItems(task.targetUrl, {{FIELD_TITLE, task.params.value(FIELD_TITLE)},
                                        {FIELD_DESCRIPTION, task.params.value(FIELD_DESCRIPTION)},
                                        {FIELD_PRIVACY, task.params.value(FIELD_PRIVACY)},
                                        {FIELD_CATEGORY, task.params.value(FIELD_CATEGORY)}});
    // From now on handleVideoReply sends replies to handleFinishReply. The finish request is not
    // repeated when it fails.
    task.finishing = true;
    callbacks->videoCallbacks.progressCallbacks.remove(ticket);
    const Ticket requestTicket =
        oauth->post(QNetworkRequest(task.targetUrl), multiPart, createTimeoutMs);
    callbacks->requestTickets.insert(ticket, requestTicket);
}

void FacebookProtocol::handleFinishReply(Ticket ticket, RequestResult result,
                                         const QByteArray& data) {
    const QSharedPointer<UploadTask> task = uploadTasks.value(ticket);
    if (result == RequestResult::Cancelled) {
        finishUpload(ticket, KIND_VIDEO, RequestResult::Cancelled, SharingResult());
        return;
    }
    const auto document = parseJson(data);
    // "success" has to be the JSON value true; the string "true" or a missing key reads as false.
    const bool success = result == RequestResult::Success && document &&
                         document->object().value(JSON_SUCCESS).toBool(false);
    if (!success) {
        // Whatever the reply, the upload is answered: only "success" true is a published video.
        LOG(ERROR) << "Upload task with ticket " << ticket << " failed";
        finishUpload(ticket, KIND_VIDEO, RequestResult::Failure,
                     SharingResult(QUrl(), errorMessage(data)));
        return;
    }
    // The link uses the id from the start reply; the finish reply is read for "success" alone.
    // Video id "56" gives "/me/videos/56".
    const QUrl link = plainSiteUrl(PATH_VIDEO.arg(percentEncoded(task->videoId)));
    finishUpload(ticket, KIND_VIDEO, RequestResult::Success, SharingResult(link, QString()));
}

}  // namespace Social
}  // namespace Kaltor
