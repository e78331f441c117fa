/*
 * Connects a sharing host to Google Drive: sign-in, account data, listings, deletion, link
 * sharing, resumable uploads and ranged downloads. A public call draws a ticket, stores its
 * callback under it, sends a request through oauth and links the two with track();
 * handleProtoTicket later turns the channel ticket of a reply back into the ticket and runs the
 * handlers whose maps hold it. Transfers also keep a task per ticket in uploadTasks or
 * downloadTasks, and the handler of one reply sends the next request, so a transfer has at most
 * one request in flight. Host callbacks may cancel a transfer from inside, so the code looks the
 * task up again after calling one. Requests refused before sending are answered from the event
 * loop, once the caller holds the ticket.
 */
#include "Kaltor/Social/Protocol/GoogleDriveProtocol.h"

#include <cmath>

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>
#include <QVariant>

#include <glog/logging.h>

#include "Kaltor/Social/Protocol/AuthCache.h"
#include "Kaltor/Social/Protocol/EncryptedProxyStore.h"
#include "Kaltor/Social/Protocol/ReplyLimit.h"
#include "Kaltor/Social/Protocol/Settings.h"
#include "Kaltor/Social/Protocol/Util.h"
#include "o2/O2Google.h"

namespace Kaltor {
namespace Social {

namespace {
using Endpoint = Settings::Endpoint;
using SharingResult = Ability::DefaultSharingResult;
using StringPair = QPair<QString, QString>;

// --- Drive API v3 wire protocol --------------------------------------------------------------
const QString GOOGLE_DRIVE_ID = QStringLiteral("GoogleDrive");
const QString API_PATH = QStringLiteral("/drive/v3/");  // on the Google API host
// The resumable upload type splits an upload in two: a POST with the metadata, answered by a
// Location, and then PUTs of the file's bytes to that address.
const QString UPLOAD_PATH = QStringLiteral("/upload/drive/v3/files?uploadType=resumable");
const QString HOME_PATH = QStringLiteral("/?authuser=");  // on the Drive web site
const QString SHARED_FILE_PATH = QStringLiteral("/open?id=");
const QString FOLDER_MIME_TYPE = QStringLiteral("application/vnd.google-apps.folder");
// The kind and the id are only compared with the reply to a sharing request; the role and the type
// below are both sent and compared.
const StringPair PERMISSION_KIND{QStringLiteral("kind"), QStringLiteral("drive#permission")};
const StringPair SHARING_ID{QStringLiteral("id"), QStringLiteral("anyoneWithLink")};
const StringPair SHARING_ROLE{QStringLiteral("role"), QStringLiteral("reader")};
const StringPair SHARING_TYPE{QStringLiteral("type"), QStringLiteral("anyone")};
const StringPair RESPONSE_PRETTY_PRINT{QStringLiteral("prettyPrint"), QStringLiteral("false")};
// One page is all that a listing reads, so this is also the largest number of entries a listing
// can return.
const StringPair RESPONSE_PAGE_SIZE{QStringLiteral("pageSize"), QStringLiteral("1000")};
// Drive's alias for the top folder of the signed-in user; it stands in wherever the caller names
// no parent.
const QString ROOT_FOLDER_PATH = QStringLiteral("root");
// One resource serves the name, the profile link and the picture; each query asks for it
// separately and picks its own key out of "user".
const QString ABOUT_USER = QStringLiteral("about?fields=user");
const QString DEFAULT_FILE_FIELDS = QStringLiteral("id,name,trashed");
const QString DEFAULT_LIST_FIELDS = QStringLiteral("id,name");
const QString RECORD_SIZE_QUERY = QStringLiteral("?fields=size");
const QString FOLDER_LIST_FIELDS = QStringLiteral("files(id,name)");
const QString BEARER_TEMPLATE = QStringLiteral("Bearer %1");
const QByteArray JSON_CONTENT_TYPE = "application/json";
const QByteArray HEADER_LOCATION = "Location";
const QByteArray HEADER_RANGE = "Range";
const QByteArray HEADER_CONTENT_RANGE = "Content-Range";
const QByteArray HEADER_CONTENT_LENGTH = "Content-Length";
const QByteArray HEADER_ETAG = "ETag";
const QByteArray HEADER_LAST_MODIFIED = "Last-Modified";
const QByteArray HEADER_UPLOAD_TYPE = "X-Upload-Content-Type";
const QByteArray HEADER_UPLOAD_LENGTH = "X-Upload-Content-Length";
// Path words of files/{id} that name collection methods, not files: "DELETE files/trash"
// empties the user's whole trash.
const QStringList RESERVED_FILE_IDS = {QStringLiteral("trash"), QStringLiteral("generateIds")};

// Marks a channel ticket that no entry of requestTickets holds; real tickets must therefore differ
// from it.
const Ticket INVALID_TICKET = -1;
const int REQUEST_TIMEOUT_MS = 60 * OAuth2::SECOND_TIMEOUT;
// Used in both directions. Drive wants the chunks of a resumable upload, except the last, to be
// multiples of 256 KiB (262144 bytes), and this is two of them; keep to a multiple when changing
// it.
const qint64 CHUNK_SIZE = 524288;
// Uploads and downloads count differently: an upload sets its count back to 0 whenever the server
// keeps new bytes, while a download spends this number over its whole run.
const int MAX_RETRIES = 3;

// --- The file record fields ----------------------------------------------------------------
using FileInfo = GoogleDriveProtocol::FileInfo;

// Declared without a body, so a FileInfo member of a type that has no specialisation below fails
// at link time instead of being converted by some default.
template <typename T>
T convert(const QVariant& value);
template <>
QString convert<QString>(const QVariant& value) {
    return value.toString();
}
template <>
qint64 convert<qint64>(const QVariant& value) {
    // Drive sends 64-bit numbers as JSON strings, so "size":"1048576" arrives as text and becomes
    // 1048576 here; text that is no number becomes 0.
    return value.toLongLong();
}
template <>
bool convert<bool>(const QVariant& value) {
    return value.toBool();
}

// Builds the setter for one table row. The type T is deduced from the member pointer and picks the
// matching convert, so a row needs to name just the member and its JSON key.
template <typename T>
std::function<void(FileInfo&, const QJsonObject&)> SetFileInfoField(T FileInfo::*member,
                                                                    const QString& key) {
    // The member pointer and the key are captured by value because the function outlives this call
    // in the global table. A key missing from the object leaves the member at the value FileInfo
    // gave it, so a caller cannot tell "not sent" from that default.
    return [member, key](FileInfo& info, const QJsonObject& object) {
        if (object.contains(key)) info.*member = convert<T>(object.value(key).toVariant());
    };
}

// One row ties a mask bit that the caller sets to the key that goes into the request and to the
// setter that reads the same key from the reply.
struct FilePropertyField {
    int bit;
    QString key;
    std::function<void(FileInfo&, const QJsonObject&)> setter;
};

// The bits are distinct powers of two, since the caller adds them up in FIELD_PROPERTY_LIST: the
// mask 5 is 1 + 4 and asks for "id,size". A new row needs an unused bit, and its key must be
// spelled as in Drive's file resource, because it is used for asking and for reading.
const QList<FilePropertyField> g_filePropertyFields = {
    {1, "id", SetFileInfoField(&FileInfo::id, "id")},
    {2, "name", SetFileInfoField(&FileInfo::name, "name")},
    {4, "size", SetFileInfoField(&FileInfo::size, "size")},
    {8, "trashed", SetFileInfoField(&FileInfo::trashed, "trashed")},
    {16, "hasThumbnail", SetFileInfoField(&FileInfo::hasThumbnail, "hasThumbnail")},
    {32, "thumbnailLink", SetFileInfoField(&FileInfo::thumbnailLink, "thumbnailLink")},
    {64, "md5Checksum", SetFileInfoField(&FileInfo::md5Checksum, "md5Checksum")},
    {128, "createdTime", SetFileInfoField(&FileInfo::createdTime, "createdTime")},
    {256, "modifiedTime", SetFileInfoField(&FileInfo::modifiedTime, "modifiedTime")},
};

// Runs the setters of the whole table whatever mask the request had; fields that were not asked
// for are missing from the reply and so are left alone.
FileInfo fileInfoFrom(const QJsonObject& object) {
    FileInfo info;
    for (const FilePropertyField& field : g_filePropertyFields) field.setter(info, object);
    return info;
}

// --- Building requests ----------------------------------------------------------------------
// The path and query are already encoded; they are appended, never passed through arg().
QUrl apiUrl(const QString& pathAndQuery) {
    // The prefix is joined here, so callers pass paths relative to the API version, such as
    // "files/..." or "about?fields=user", without a leading slash.
    return Settings::url(Endpoint::GoogleApi, API_PATH + pathAndQuery);
}

QString filePath(const QString& id) {
    return QStringLiteral("files/") + percentEncoded(id);
}

// Drive ids are made of letters, digits, "-" and "_"; anything else is no file of Drive.
bool isValidFileId(const QString& id) {
    static const QRegularExpression alphabet(QStringLiteral("^[A-Za-z0-9_-]+$"));
    // The "+" refuses an empty id. The reserved words need the second test, because they consist
    // of letters and pass the alphabet; without it a DELETE with the id "trash" would be built as
    // a collection call.
    return alphabet.match(id).hasMatch() && !RESERVED_FILE_IDS.contains(id);
}

// True means the caller must not send; it then answers with failLater. The log line leaves the id
// itself out.
bool refusesFileId(const QString& id) {
    if (isValidFileId(id)) return false;
    LOG(ERROR) << "Refused a file id that is not a Drive file id";
    return true;
}

// Turns the caller's decimal mask into the value of "fields". Without the key the given defaults
// apply; with the mask "3" the result is "id,name", in table order and not in the order the caller
// had in mind.
QString fieldList(const QMap<QString, QString>& values, const QString& defaultFields) {
    if (!values.contains(GoogleDriveProtocol::FIELD_PROPERTY_LIST)) return defaultFields;
    const int mask = values.value(GoogleDriveProtocol::FIELD_PROPERTY_LIST).toInt();
    QStringList keys;
    for (const FilePropertyField& field : g_filePropertyFields) {
        if (mask & field.bit) keys.append(field.key);
    }
    return keys.join(QLatin1Char(','));
}

// Quotes a text for Drive's search language. Backslashes are doubled before quotes are escaped:
// the other way round, the backslash put in front of a quote would itself be doubled and the quote
// would end the literal early. The name it's becomes 'it\'s'.
QString queryLiteral(QString value) {
    value.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    value.replace(QLatin1String("'"), QLatin1String("\\'"));
    return QLatin1Char('\'') + value + QLatin1Char('\'');
}

// Builds the parent condition of a listing. No FIELD_PARENT key means the root folder, and so does
// an empty id inside the list: the ids "A" and "" give ( 'A' in parents or 'root' in parents ).
// The parentheses keep the alternatives together when the callers append further conditions with
// "and".
QString parentGroup(const QMap<QString, QStringList>& lists) {
    QStringList clauses;
    const QStringList parents = lists.contains(GoogleDriveProtocol::FIELD_PARENT)
                                    ? lists.value(GoogleDriveProtocol::FIELD_PARENT)
                                    : QStringList{ROOT_FOLDER_PATH};
    for (const QString& parent : parents) {
        clauses.append(queryLiteral(parent.isEmpty() ? ROOT_FOLDER_PATH : parent) +
                       QLatin1String(" in parents"));
    }
    return QLatin1String("( ") + clauses.join(QLatin1String(" or ")) + QLatin1String(" )");
}

// Has three outcomes: no key adds no condition, so trashed and other files are both listed;
// otherwise the text decides. QVariant reads "", "0" and "false" as false and other text as true,
// so "no" asks for trashed files. The leading " and" relies on a condition standing before it.
QString trashedClause(const QMap<QString, QString>& values) {
    if (!values.contains(GoogleDriveProtocol::FIELD_TRASHED)) return QString();
    const bool trashed = QVariant(values.value(GoogleDriveProtocol::FIELD_TRASHED)).toBool();
    return QLatin1String(" and trashed=") + QLatin1String(trashed ? "true" : "false");
}

// The query and the field list are encoded one by one before they are joined. A "&" or "=" in a
// folder name would otherwise start a new URL parameter and cut the search short.
QUrl listUrl(const QString& query, const QString& fields) {
    return apiUrl(QStringLiteral("files?q=") + percentEncoded(query) + QStringLiteral("&fields=") +
                  percentEncoded(fields) + QLatin1Char('&') + RESPONSE_PRETTY_PRINT.first +
                  QLatin1Char('=') + RESPONSE_PRETTY_PRINT.second + QLatin1Char('&') +
                  RESPONSE_PAGE_SIZE.first + QLatin1Char('=') + RESPONSE_PAGE_SIZE.second);
}

QByteArray compactJson(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The length is taken from the body given here, so the caller must send these same bytes with the
// request.
QNetworkRequest jsonRequest(const QUrl& url, const QByteArray& body) {
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, JSON_CONTENT_TYPE);
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    return request;
}

// A kind-wide wildcard serves as the type, as the exact format is not examined. FILE has none and
// gives an empty array; callers then leave the header out.
QByteArray contentType(GoogleDriveProtocol::MEDIA_TYPE type) {
    switch (type) {
        case GoogleDriveProtocol::VIDEO:
            return "video/*";
        case GoogleDriveProtocol::PHOTO:
            return "image/*";
        case GoogleDriveProtocol::AUDIO:
            return "audio/*";
        case GoogleDriveProtocol::FILE:
            break;
    }
    return QByteArray();
}

// --- Reading replies ------------------------------------------------------------------------
// A download reply that is the whole file: neither a range nor a redirect.
bool isWholeContent(const QList<QNetworkReply::RawHeaderPair>& headers) {
    return !hasHeader(headers, HEADER_CONTENT_RANGE) && !hasHeader(headers, HEADER_LOCATION);
}

// What names the version of the file a reply comes from: its ETag, else its Last-Modified.
QByteArray versionValidator(const QList<QNetworkReply::RawHeaderPair>& headers) {
    // The result is compared byte for byte with that of another range. It is empty when the reply
    // has neither header, and the download then skips the comparison.
    const QByteArray etag = headerValue(headers, HEADER_ETAG);
    return etag.isEmpty() ? headerValue(headers, HEADER_LAST_MODIFIED) : etag;
}

// The body length a reply's headers announce; -1 when they give none (Qt drops it from a body
// that it inflates).
qint64 announcedLength(const QList<QNetworkReply::RawHeaderPair>& headers) {
    bool ok = false;
    const qint64 length = headerValue(headers, HEADER_CONTENT_LENGTH).toLongLong(&ok);
    return ok && length >= 0 ? length : -1;
}

std::optional<QJsonObject> jsonObject(const QByteArray& data, JsonLog log = JsonLog::Excerpt) {
    const std::optional<QJsonDocument> document = parseJson(data, log);
    // A document that is valid JSON but an array counts as no object, so callers need a single
    // test for both kinds of unusable body.
    if (!document || !document->isObject()) return std::nullopt;
    return document->object();
}

// The size a file's record names (Drive gives it as a string); nothing when it names none.
std::optional<qint64> recordSize(const QByteArray& data) {
    const std::optional<QJsonObject> object = jsonObject(data);
    if (!object) return std::nullopt;
    bool ok = false;
    // A missing key ends up as an invalid variant and sets ok to false. That keeps "no size named"
    // apart from a real size of 0, which is a valid answer for an empty file.
    const qint64 size = object->value(QStringLiteral("size")).toVariant().toLongLong(&ok);
    if (!ok || size < 0) return std::nullopt;
    return size;
}

// The "files" of a list reply; nothing when it holds none. Only this page is read.
std::optional<QJsonArray> listedFiles(const QByteArray& data, const char* listName) {
    const std::optional<QJsonObject> object = jsonObject(data);
    if (!object || !object->contains(QStringLiteral("files"))) return std::nullopt;
    if (object->contains(QStringLiteral("nextPageToken")))
        LOG(WARNING) << listName << " list has further pages; only the first page is read";
    // A "files" value that is not an array reads as an empty one, so the listing then succeeds
    // without items.
    return object->value(QStringLiteral("files")).toArray();
}

// Answers a listing: a cancel passes on, a reply without "files" fails, and otherwise every
// element that append takes becomes an item.
template <typename Item, typename Append>
void answerListing(const std::function<void(Ticket, RequestResult, QList<Item>)>& callback,
                   Ticket ticket, RequestResult result, const QByteArray& data,
                   const char* listName, Append append) {
    // Without a callback nobody reads the answer, so the body is not even parsed.
    if (!callback) return;
    if (result == Cancelled) {
        callback(ticket, Cancelled, {});
        return;
    }
    // Apart from a cancel, the body decides and not the result: an error reply has no "files" and
    // so turns into Failure here, while an empty array is a Success with no items.
    const std::optional<QJsonArray> listed = listedFiles(data, listName);
    if (!listed) {
        callback(ticket, Failure, {});
        return;
    }
    QList<Item> items;
    for (const QJsonValue& element : *listed) append(items, element.toObject());
    callback(ticket, Success, items);
}

// The value of "user"/key as text, when the about reply holds it.
std::optional<QString> userValue(const QByteArray& data, const QString& key) {
    const std::optional<QJsonObject> object = jsonObject(data);
    if (!object) return std::nullopt;
    const QJsonValue user = object->value(QStringLiteral("user"));
    if (!user.isObject() || !user.toObject().contains(key)) return std::nullopt;
    return user.toObject().value(key).toVariant().toString();
}

// A whole of 0 counts as finished, which spares an empty file a division by zero and shows it at
// 100. Otherwise the share is rounded to the nearest number: 524288 of 1200000 is 43.69 and gives
// 44.
int percentOf(qint64 part, qint64 whole) {
    if (whole <= 0) return 100;
    return int(std::lround(double(part) * 100.0 / double(whole)));
}
}  // namespace

// These names are the keys of the caller's parameter maps, and several of them go straight into
// Drive's JSON bodies as property names, so their text cannot be changed freely. FIELD_TITLE has a
// second use: in a download it holds the local target path. FIELD_PROPERTY_LIST is a key for the
// caller alone and is not sent.
const QString GoogleDriveProtocol::FIELD_TITLE = QStringLiteral("name");
const QString GoogleDriveProtocol::FIELD_MIME_TYPE = QStringLiteral("mimeType");
const QString GoogleDriveProtocol::FIELD_PARENT = QStringLiteral("parents");
const QString GoogleDriveProtocol::FIELD_TRASHED = QStringLiteral("trashed");
const QString GoogleDriveProtocol::FIELD_DESCRIPTION = QStringLiteral("description");
const QString GoogleDriveProtocol::FIELD_PROPERTY_LIST = QStringLiteral("propertyList");
const QString GoogleDriveProtocol::FIELD_ID = QStringLiteral("id");
const QString GoogleDriveProtocol::FIELD_SIZE = QStringLiteral("size");

// --- Construction -----------------------------------------------------------------------------

GoogleDriveProtocol::GoogleDriveProtocol(const OAuth2::AuthInfo& authInfo, QObject* parent)
    : BaseProtocol(parent), callbacks(new CallbackStorage) {
    // Sets up the O2 authenticator completely before OAuth2 gets it, then connects the two signals
    // that bring all replies and byte counts back to this object.
    auto authenticator = new O2Google();
    authenticator->setClientId(authInfo.clientId);
    authenticator->setClientSecret(authInfo.clientSecret);
    authenticator->setScope(authInfo.scope);
    // The local port comes from the redirect address, because the browser is sent back there after
    // sign-in; port 80 applies when the address names none.
    authenticator->setLocalPort(QUrl(authInfo.redirectUrl).port(80));
    authenticator->setLocalhostPolicy(OAuth2::localhostPolicy(authInfo));
    // The group key is set before the store goes to the authenticator and to AuthCache, so both
    // start out working under this service's own group.
    store()->setGroupKey(GOOGLE_DRIVE_ID);
    authenticator->setStore(store());
    authCache = std::make_unique<AuthCache>(store());
    oauth = std::make_unique<OAuth2>(authenticator);
    connect(oauth.get(), &OAuth2::requestReady, this, &GoogleDriveProtocol::handleProtoTicket);
    connect(oauth.get(), &OAuth2::uploadProgress, this, &GoogleDriveProtocol::handleProgress);
}

GoogleDriveProtocol::~GoogleDriveProtocol() = default;

QString GoogleDriveProtocol::serviceName() const {
    return GOOGLE_DRIVE_ID;
}

void GoogleDriveProtocol::setReplyContent(const QByteArray& content) {
    oauth->setReplyContent(content);
}

void GoogleDriveProtocol::setProgramName(const QString& name) {
    oauth->setProgramName(name);
}

// --- Requests and dispatch --------------------------------------------------------------------

void GoogleDriveProtocol::track(Ticket ticket, ChannelTicket channelTicket) {
    // Replaces an older entry of the same ticket, so a ticket leads to one channel ticket at a
    // time. A chunked transfer gets a new channel ticket with each request while the host keeps
    // using the ticket it was first given.
    callbacks->requestTickets.insert(ticket, channelTicket);
}

// Sends a GET with the access token either in the query, as oauth is left by default here, or in
// an Authorization header.
GoogleDriveProtocol::ChannelTicket GoogleDriveProtocol::sendGet(const QUrl& url, bool bearer) {
    if (!bearer) return oauth->get(QNetworkRequest(url), REQUEST_TIMEOUT_MS);
    // This request alone carries the token in a header instead of the query.
    oauth->setAuthorizationHeaderTemplate(BEARER_TEMPLATE);
    oauth->setAccessTokenInQuery(false);
    const ChannelTicket channelTicket = oauth->get(QNetworkRequest(url), REQUEST_TIMEOUT_MS);
    // Both settings belong to oauth and not to the request, so they are put back as soon as the
    // request is handed over. Left in place, they would change how the following requests carry
    // their token.
    oauth->setAuthorizationHeaderTemplate(QString());
    oauth->setAccessTokenInQuery(true);
    return channelTicket;
}

GoogleDriveProtocol::ChannelTicket GoogleDriveProtocol::sendJson(const QByteArray& verb,
                                                                 const QUrl& url,
                                                                 const QByteArray& body) {
    const QNetworkRequest request = jsonRequest(url, body);
    // PATCH alone is told apart; any other verb goes out as a POST.
    if (verb == "PATCH") return oauth->patch(request, body, REQUEST_TIMEOUT_MS);
    return oauth->post(request, body, REQUEST_TIMEOUT_MS);
}

void GoogleDriveProtocol::answerLater(std::function<void()> answer) {
    // The delay of 0 lets the current call return first, so a caller has its ticket before the
    // answer for that ticket arrives. Passing this as the context drops the answer if the protocol
    // object is destroyed meanwhile.
    QTimer::singleShot(0, this, std::move(answer));
}

// Answers a request that was refused before anything was sent, with Failure and
// default-constructed payloads. Such a ticket is entered in no map, so cancelling it finds nothing
// and the Failure still arrives.
template <typename... Payload>
void GoogleDriveProtocol::failLater(Ticket ticket, Done<Payload...>&& callback) {
    answerLater([ticket, callback = std::move(callback)] {
        if (callback) callback(ticket, Failure, Payload()...);
    });
}

void GoogleDriveProtocol::handleProtoTicket(ChannelTicket channelTicket, RequestResult result,
                                            const QByteArray& data, const Headers& headers) {
    // The map is keyed by ticket, so finding the ticket for a channel ticket means walking it. The
    // number of entries is the number of requests in flight.
    Ticket ticket = INVALID_TICKET;
    for (auto it = callbacks->requestTickets.cbegin(); it != callbacks->requestTickets.cend();
         ++it) {
        if (it.value() == channelTicket) {
            ticket = it.key();
            break;
        }
    }
    // A reply whose ticket has been dropped, as finishDownload does, ends here without touching
    // any callback.
    if (ticket == INVALID_TICKET) return;
    // Removed before the handlers run, because a handler may send the next chunk and track it
    // under the same ticket; removing afterwards would delete that new entry. It also lets
    // cancelOperation, called from a host callback, see that no request is in flight.
    callbacks->requestTickets.remove(ticket);

    // Each test reads the storage as the previous handler left it; a match does not end the
    // walk (an upload reply runs its progress step and then its completion step).
    CallbackStorage& c = *callbacks;
    // Sign-in carries no payload, so it is answered right here. The entry is taken out even when
    // the callback is empty.
    if (c.auth.authCallbacks.contains(ticket)) {
        if (auto callback = c.auth.authCallbacks.take(ticket)) callback(ticket, result);
    }
    if (c.auth.userNameCallbacks.contains(ticket)) handleUserName(ticket, result, data);
    if (c.auth.userProfileCallbacks.contains(ticket)) handleProfile(ticket, result, data);
    if (c.auth.userPicCallbacks.contains(ticket)) handleUserPic(ticket, data);
    if (c.auth.userPicPathCallbacks.contains(ticket)) handleUserPicPath(ticket, data);
    if (c.file.fileInfoCallbacks.contains(ticket)) handleFileInfoRequest(ticket, result, data);
    if (c.file.fileListCallbacks.contains(ticket)) handleFilesListRequest(ticket, result, data);
    if (c.folder.folderListCallbacks.contains(ticket)) handleFoldersRequest(ticket, result, data);
    if (c.folder.createFolderCallbacks.contains(ticket)) handleCreateFoldersRequest(ticket, data);
    if (c.file.downloadCallbacks.contains(ticket))
        handleDownloadFileChunk(ticket, result, data, headers);
    if (c.file.deleteCallbacks.contains(ticket)) handleDeleteFile(ticket, result, headers);
    // The upload type is not known from the reply, so the four storages are tried; a ticket is
    // found in the one it was started in. The progress step must come first: it sets the failed
    // and complete flags that the result step reads. If the host cancels during progress, the
    // result entry is gone and the second test skips it.
    for (MEDIA_TYPE type : {VIDEO, PHOTO, AUDIO, FILE}) {
        if (uploadStorage(type).progressCallbacks.contains(ticket))
            handleFileUploadProgress(ticket, result, data, headers);
        if (uploadStorage(type).resultCallbacks.contains(ticket))
            handleFileUploadResult(ticket, result, data);
    }
    if (c.shareCallbacks.contains(ticket)) handleFileSharing(ticket, result, data);
}

// With a request in flight only the request is cancelled here; the task and its callbacks stay
// until the reply handlers see the Cancelled result. An unknown ticket has no effect.
void GoogleDriveProtocol::cancelOperation(Ticket ticket) {
    const auto it = callbacks->requestTickets.constFind(ticket);
    if (it != callbacks->requestTickets.constEnd()) {
        oauth->cancelOperation(it.value());
        return;
    }
    // A transfer with no request in flight is inside one of its own callbacks right now.
    cancelBetweenRequests(ticket);
}

// Ends a transfer at once, without waiting for a reply, and tells whether the ticket belonged to
// one. The callers further up the stack notice it by finding no task when they look again.
bool GoogleDriveProtocol::cancelBetweenRequests(Ticket ticket) {
    if (downloadTasks.count(ticket)) {
        LOG(WARNING) << "Download task with ticket " << ticket << " cancelled";
        finishDownload(ticket, Cancelled);
        return true;
    }
    const auto task = uploadTasks.find(ticket);
    if (task == uploadTasks.end()) return false;
    LOG(WARNING) << "Upload task with ticket " << ticket << " cancelled";
    LOG(ERROR) << "Upload task with ticket " << ticket << " failed";
    // Fetched before the erase, since the media type that selects the storage is destroyed with
    // the task.
    auto& storage = uploadStorage(task->second->mediaType);
    // The task and the progress entry go before the host is called, so a host that calls back into
    // this object from its callback meets no trace of the cancelled upload.
    uploadTasks.erase(task);
    storage.progressCallbacks.remove(ticket);
    if (auto callback = storage.resultCallbacks.take(ticket))
        callback(ticket, Cancelled, SharingResult());
    return true;
}

// --- Sign-in and account ----------------------------------------------------------------------

Ticket GoogleDriveProtocol::auth(const QMap<QString, QString>&, Done<>&& callback) {
    // The parameter map is not used; what is asked for comes from the scope set in the
    // constructor. The result reaches the callback through the same ticket map as an ordinary
    // request.
    const Ticket ticket = nextTicket();
    callbacks->auth.authCallbacks.insert(ticket, std::move(callback));
    track(ticket, oauth->auth());
    return ticket;
}

void GoogleDriveProtocol::logout() {
    // Raising the generation makes account queries still under way outdated. Without it a late
    // reply could fill the cache, cleared below, with the data of the user who just left.
    ++signInGeneration;
    oauth->logout();
    authCache->clear();
}

bool GoogleDriveProtocol::loggedIn() {
    return oauth->loggedIn();
}

// Common path of the four account queries. The member pointer selects the cache lookup that fits
// the payload, and pending is the map that the matching reply handler will take the callback from.
template <typename Payload>
Ticket GoogleDriveProtocol::queryAccount(QMap<Ticket, Done<Payload>>& pending,
                                         Done<Payload>&& callback,
                                         bool (AuthCache::*provideCached)(Ticket,
                                                                          const Done<Payload>&)) {
    const Ticket ticket = nextTicket();
    // When the cache has the value it answers the callback itself, and nothing is stored or sent.
    // It gets the callback by const reference, so after a miss the callback is still whole and can
    // be moved into the map.
    if ((authCache.get()->*provideCached)(ticket, callback)) return ticket;
    pending.insert(ticket, std::move(callback));
    // Remembers the sign-in the question was asked under; the reply handler takes this entry out
    // and compares it.
    accountQueryGenerations.insert(ticket, signInGeneration);
    track(ticket, sendGet(apiUrl(ABOUT_USER), false));
    return ticket;
}

Ticket GoogleDriveProtocol::userName(Done<QString>&& callback) {
    return queryAccount(callbacks->auth.userNameCallbacks, std::move(callback),
                        &AuthCache::provideCachedUserName);
}

Ticket GoogleDriveProtocol::userProfile(Done<QUrl>&& callback) {
    return queryAccount(callbacks->auth.userProfileCallbacks, std::move(callback),
                        &AuthCache::provideCachedUserProfile);
}

Ticket GoogleDriveProtocol::userPic(Done<QPixmap>&& callback) {
    return queryAccount(callbacks->auth.userPicCallbacks, std::move(callback),
                        &AuthCache::provideCachedUserPic);
}

// The payload type selects the overload: this one answers with the path of the cached picture
// file, the other with the picture itself.
Ticket GoogleDriveProtocol::userPic(Done<QString>&& callback) {
    return queryAccount(callbacks->auth.userPicPathCallbacks, std::move(callback),
                        &AuthCache::provideCachedUserPic);
}

// Removes the entry as well as comparing it, so it can be asked once per reply and the handlers
// keep the answer in a variable. A query sent under generation 2 and answered after a logout
// compares 2 with 3 and gives false.
bool GoogleDriveProtocol::askedUnderCurrentSignIn(Ticket ticket) {
    return accountQueryGenerations.take(ticket) == signInGeneration;
}

void GoogleDriveProtocol::handleUserName(Ticket ticket, RequestResult result,
                                         const QByteArray& data) {
    const auto callback = callbacks->auth.userNameCallbacks.take(ticket);
    const bool current = askedUnderCurrentSignIn(ticket);
    const std::optional<QString> name = userValue(data, QStringLiteral("displayName"));
    // A reply from before a logout still answers the caller who asked, but leaves no trace in the
    // cache of the next sign-in.
    if (name && current) authCache->cacheUserName(*name);
    if (callback) callback(ticket, name ? result : Failure, name.value_or(QString()));
}

// The profile link is not part of the reply: it is built from the e-mail address, so that the
// Drive site opens under this account.
void GoogleDriveProtocol::handleProfile(Ticket ticket, RequestResult result,
                                        const QByteArray& data) {
    const auto callback = callbacks->auth.userProfileCallbacks.take(ticket);
    const bool current = askedUnderCurrentSignIn(ticket);
    const std::optional<QString> email = userValue(data, QStringLiteral("emailAddress"));
    QUrl link;
    if (email) {
        // The address is one query value: "+" and "&" must not change its meaning.
        link = Settings::url(Endpoint::GoogleDriveSite, HOME_PATH + percentEncoded(*email));
        if (current) authCache->cacheUserProfile(link);
    }
    if (callback) callback(ticket, email ? result : Failure, link);
}

void GoogleDriveProtocol::handleUserPic(Ticket ticket, const QByteArray& data) {
    auto callback = callbacks->auth.userPicCallbacks.take(ticket);
    // Taken out now but compared only once the picture has arrived, since the user may sign out
    // during the second request.
    const quint64 generation = accountQueryGenerations.take(ticket);
    const std::optional<QString> link = userValue(data, QStringLiteral("photoLink"));
    // An account without a picture link ends here, as does a failed or unreadable about reply, and
    // no second request is made.
    if (!link) {
        if (callback) callback(ticket, Failure, QPixmap());
        return;
    }
    LOG(INFO) << "Loading user picture from URL: " << textForLog(*link);
    // getHttpData fetches http(s) only and takes nothing but a 2xx answer.
    getHttpData(QUrl(*link),
                [this, ticket, callback, generation](bool ok, const QByteArray& bytes) {
                    LOG(INFO) << "User picture data retrieving " << (ok ? "succeeded" : "failed");
                    if (!ok) {
                        if (callback) callback(ticket, Failure, QPixmap());
                        return;
                    }
                    QPixmap picture;
                    const bool loaded = picture.loadFromData(bytes);
                    LOG(INFO) << "User picture loading " << (loaded ? "succeeded" : "failed");
                    if (generation == signInGeneration) authCache->cacheUserPic(picture);
                    if (callback) callback(ticket, Success, picture);
                });
}

// Works in the same two steps as handleUserPic, but the answer is a file path. The bytes therefore
// have to pass through the cache, and a result that may not be cached cannot be given at all.
void GoogleDriveProtocol::handleUserPicPath(Ticket ticket, const QByteArray& data) {
    auto callback = callbacks->auth.userPicPathCallbacks.take(ticket);
    const quint64 generation = accountQueryGenerations.take(ticket);
    const std::optional<QString> link = userValue(data, QStringLiteral("photoLink"));
    if (!link) {
        if (callback) callback(ticket, Failure, QString());
        return;
    }
    LOG(INFO) << "Loading user picture from URL: " << textForLog(*link);
    getHttpData(QUrl(*link),
                [this, ticket, callback, generation](bool ok, const QByteArray& bytes) {
                    LOG(INFO) << "User picture data retrieving " << (ok ? "succeeded" : "failed");
                    if (generation != signInGeneration) {
                        // The answer would be a cache file, and the cache now belongs to the next
                        // sign-in.
                        LOG(INFO) << "User picture dropped: the user signed out meanwhile";
                        if (callback) callback(ticket, Failure, QString());
                        return;
                    }
                    if (ok) authCache->cacheUserPic(bytes, QStringLiteral("png"));
                    // Asks the cache for the path, and the cache answers the callback itself when
                    // it has one. This runs after a failed fetch too, so a picture it can still
                    // provide is used before Failure is reported.
                    if (authCache->provideCachedUserPic(ticket, callback)) {
                        LOG(INFO) << "User picture cached succeeded";
                    } else {
                        LOG(INFO) << "User picture cached failed";
                        if (callback) callback(ticket, Failure, QString());
                    }
                });
}

// --- Files and folders ------------------------------------------------------------------------

Ticket GoogleDriveProtocol::retriveFileInfo(const FileFieldData& data, Done<FileInfo>&& callback) {
    const Ticket ticket = nextTicket();
    // The id is checked before anything is stored, as it becomes part of the request path; a
    // missing key gives an empty id and is refused as well.
    const QString id = data.values.value(FIELD_ID);
    if (refusesFileId(id)) {
        failLater(ticket, std::move(callback));
        return ticket;
    }
    callbacks->file.fileInfoCallbacks.insert(ticket, std::move(callback));
    const QString fields = fieldList(data.values, DEFAULT_FILE_FIELDS);
    const QUrl url = apiUrl(filePath(id) + QStringLiteral("?fields=") + percentEncoded(fields));
    track(ticket, sendGet(url, true));
    return ticket;
}

void GoogleDriveProtocol::handleFileInfoRequest(Ticket ticket, RequestResult result,
                                                const QByteArray& data) {
    const auto callback = callbacks->file.fileInfoCallbacks.take(ticket);
    if (!callback) return;
    if (result == Cancelled) {
        callback(ticket, Cancelled, FileInfo());
        return;
    }
    const std::optional<QJsonDocument> document = parseJson(data);
    if (!document) {
        callback(ticket, Failure, FileInfo());
        return;
    }
    // The result is passed on unchanged. A JSON body without the expected keys gives a FileInfo at
    // its defaults, so the receiver should look at the result before the fields.
    callback(ticket, result, fileInfoFrom(document->object()));
}

Ticket GoogleDriveProtocol::retriveFileList(const FileFieldData& data,
                                            Done<QList<FileInfo>>&& callback) {
    const Ticket ticket = nextTicket();
    callbacks->file.fileListCallbacks.insert(ticket, std::move(callback));
    // Folders are left out here, as retriveFolderList lists them. Without a parent and with
    // trashed set to "false" the query reads ( 'root' in parents ) and
    // mimeType!='application/vnd.google-apps.folder' and trashed=false.
    const QString query = parentGroup(data.lists) + QStringLiteral(" and mimeType!='") +
                          FOLDER_MIME_TYPE + QLatin1Char('\'') + trashedClause(data.values);
    const QString fields =
        QStringLiteral("files(") + fieldList(data.values, DEFAULT_LIST_FIELDS) + QLatin1Char(')');
    track(ticket, sendGet(listUrl(query, fields), false));
    return ticket;
}

void GoogleDriveProtocol::handleFilesListRequest(Ticket ticket, RequestResult result,
                                                 const QByteArray& data) {
    answerListing(
        callbacks->file.fileListCallbacks.take(ticket), ticket, result, data, "File",
        [](QList<FileInfo>& files, const QJsonObject& file) { files.append(fileInfoFrom(file)); });
}

// Has two very different effects: with FIELD_TRASHED set to a true value the file is moved to the
// trash, and without it the DELETE removes the file for good. Callers that want the user to be
// able to restore it must set the key.
Ticket GoogleDriveProtocol::deleteFile(const FileFieldData& data, Done<>&& callback) {
    const Ticket ticket = nextTicket();
    const QString id = data.values.value(FIELD_ID);
    if (refusesFileId(id)) {
        failLater(ticket, std::move(callback));
        return ticket;
    }
    callbacks->file.deleteCallbacks.insert(ticket, std::move(callback));
    const bool trash =
        data.values.contains(FIELD_TRASHED) && QVariant(data.values.value(FIELD_TRASHED)).toBool();
    const QUrl url = apiUrl(filePath(id));
    if (trash) {
        // Drive v3 moves a file to the trash by updating its "trashed" property.
        const QByteArray body = compactJson(QJsonObject{{FIELD_TRASHED, true}});
        track(ticket, sendJson("PATCH", url, body));
    } else {
        track(ticket, oauth->del(QNetworkRequest(url), QByteArray(), REQUEST_TIMEOUT_MS));
    }
    return ticket;
}

void GoogleDriveProtocol::handleDeleteFile(Ticket ticket, RequestResult result,
                                           const Headers& headers) {
    // The network layer takes a redirect for an answer, but it deleted or trashed nothing.
    if (result == Success && hasHeader(headers, HEADER_LOCATION)) {
        LOG(ERROR) << "Delete of the file was redirected instead of done";
        result = Failure;
    }
    if (const auto callback = callbacks->file.deleteCallbacks.take(ticket))
        callback(ticket, result);
}

// Gives the host a starting value for its folder queries: the root folder as the parent.
GoogleDriveProtocol::FolderFieldData GoogleDriveProtocol::folderFieldDescription() {
    FolderFieldData data;
    data.lists.insert(FIELD_PARENT, QStringList{ROOT_FOLDER_PATH});
    return data;
}

Ticket GoogleDriveProtocol::retriveFolderList(const FolderFieldData& data,
                                              Done<QList<FolderInfo>>&& callback) {
    const Ticket ticket = nextTicket();
    callbacks->folder.folderListCallbacks.insert(ticket, std::move(callback));
    QString query = parentGroup(data.lists) + QStringLiteral(" and mimeType='") + FOLDER_MIME_TYPE +
                    QLatin1Char('\'') + trashedClause(data.values);
    // The optional name is an exact match and is quoted as a literal, so the name Photos adds and
    // name='Photos' to the query.
    if (data.values.contains(FIELD_TITLE)) {
        query += QStringLiteral(" and ") + FIELD_TITLE + QLatin1Char('=') +
                 queryLiteral(data.values.value(FIELD_TITLE));
    }
    track(ticket, sendGet(listUrl(query, FOLDER_LIST_FIELDS), false));
    return ticket;
}

void GoogleDriveProtocol::handleFoldersRequest(Ticket ticket, RequestResult result,
                                               const QByteArray& data) {
    answerListing(callbacks->folder.folderListCallbacks.take(ticket), ticket, result, data,
                  "Folder", [](QList<FolderInfo>& folders, const QJsonObject& folder) {
                      // An entry without an id or a name is passed over, and the rest of the list
                      // is still delivered as a Success.
                      if (!folder.contains(FIELD_ID) || !folder.contains(FIELD_TITLE)) return;
                      folders.append(FolderInfo{folder.value(FIELD_ID).toVariant().toString(),
                                                folder.value(FIELD_TITLE).toVariant().toString()});
                  });
}

Ticket GoogleDriveProtocol::createFolder(const QString& name, const FolderFieldData& data,
                                         Done<QList<FolderInfo>>&& callback) {
    const Ticket ticket = nextTicket();
    QJsonObject body{{FIELD_MIME_TYPE, FOLDER_MIME_TYPE}, {FIELD_TITLE, name}};
    // An absent key gives an empty list. In that case, or when the first id is empty, the body
    // names no parent and Drive puts the folder into the user's root.
    const QStringList parents = data.lists.value(FIELD_PARENT);
    if (!parents.isEmpty() && !parents.first().isEmpty())
        body.insert(FIELD_PARENT, QJsonArray::fromStringList(parents));
    callbacks->folder.createFolderCallbacks.insert(ticket, std::move(callback));
    track(ticket, sendJson("POST", apiUrl(QStringLiteral("files")), compactJson(body)));
    return ticket;
}

void GoogleDriveProtocol::handleCreateFoldersRequest(Ticket ticket, const QByteArray& data) {
    const auto callback = callbacks->folder.createFolderCallbacks.take(ticket);
    if (!callback) return;
    const std::optional<QJsonObject> object = jsonObject(data);
    // Success is read from the reply body alone: it must describe a folder and carry both values
    // that FolderInfo needs. An error reply lacks these keys and so becomes Failure.
    if (!object || !object->contains(FIELD_MIME_TYPE) || !object->contains(FIELD_ID) ||
        !object->contains(FIELD_TITLE) ||
        object->value(FIELD_MIME_TYPE).toVariant().toString() != FOLDER_MIME_TYPE) {
        callback(ticket, Failure, {});
        return;
    }
    callback(ticket, Success,
             {FolderInfo{object->value(FIELD_ID).toVariant().toString(),
                         object->value(FIELD_TITLE).toVariant().toString()}});
}

// Adds a permission to the file that lets anyone who has its link read it. The link itself is not
// part of this answer; uploads build theirs in handleFileUploadResult.
Ticket GoogleDriveProtocol::shareFile(const QString& fileId, Done<QString>&& callback) {
    const Ticket ticket = nextTicket();
    if (refusesFileId(fileId)) {
        failLater(ticket, std::move(callback));
        return ticket;
    }
    callbacks->shareCallbacks.insert(ticket, std::move(callback));
    const QByteArray body = compactJson(QJsonObject{{SHARING_TYPE.first, SHARING_TYPE.second},
                                                    {SHARING_ROLE.first, SHARING_ROLE.second}});
    track(ticket,
          sendJson("POST", apiUrl(filePath(fileId) + QStringLiteral("/permissions")), body));
    return ticket;
}

void GoogleDriveProtocol::handleFileSharing(Ticket ticket, RequestResult result,
                                            const QByteArray& data) {
    const auto callback = callbacks->shareCallbacks.take(ticket);
    if (!callback) return;
    if (result == Cancelled) {
        callback(ticket, Cancelled, QString());
        return;
    }
    const std::optional<QJsonDocument> document = parseJson(data);
    if (!document) {
        // A body that is no JSON, such as a plain error page, is handed on as text so that the
        // host has something to show.
        callback(ticket, Failure, QString::fromUtf8(data.constData()));
        return;
    }
    const QJsonObject object = document->object();
    const QString text = extractErrorDescription(object);
    // The permission in the reply must be the one that was asked for. A reply whose role is
    // "writer", or an error object that lacks "kind", is a Failure even when the request itself
    // went through.
    for (const StringPair& expected : {PERMISSION_KIND, SHARING_ID, SHARING_TYPE, SHARING_ROLE}) {
        if (!object.contains(expected.first) ||
            object.value(expected.first).toVariant().toString() != expected.second) {
            callback(ticket, Failure, text);
            return;
        }
    }
    callback(ticket, result, text);
}

// --- Uploads ----------------------------------------------------------------------------------

GoogleDriveProtocol::FieldDescription GoogleDriveProtocol::fieldDescription() {
    FieldDescription description;
    // No options are set, so any text is accepted for these three keys. The parent folder is not
    // described although uploadFile reads it; when it is absent, the root folder is used.
    for (const QString& key : {FIELD_TITLE, FIELD_MIME_TYPE, FIELD_DESCRIPTION}) {
        Ability::Field field;
        field.name = key;
        field.required = true;
        field.multiple = false;
        description.insert(key, field);
    }
    return description;
}

// Keeps the callbacks of the four media types apart, so a ticket must be looked up under the type
// it was started with. FILE shares its storage with the info, list, delete and download maps.
Ability::Upload<SharingResult>::CallbackStorageUpload& GoogleDriveProtocol::uploadStorage(
    MEDIA_TYPE type) {
    switch (type) {
        case VIDEO:
            return callbacks->video;
        case PHOTO:
            return callbacks->photo;
        case AUDIO:
            return callbacks->audio;
        case FILE:
            break;
    }
    return callbacks->file;
}

// The four upload calls differ in the media type alone, which selects the callback storage and the
// content type that is announced.
Ticket GoogleDriveProtocol::uploadVideo(const QString& path, const QMap<QString, QString>& params,
                                        Done<const SharingResult&>&& callback,
                                        Progress&& progress) {
    return startUpload(path, params, VIDEO, std::move(callback), std::move(progress));
}

Ticket GoogleDriveProtocol::uploadPhoto(const QString& path, const QMap<QString, QString>& params,
                                        Done<const SharingResult&>&& callback,
                                        Progress&& progress) {
    return startUpload(path, params, PHOTO, std::move(callback), std::move(progress));
}

Ticket GoogleDriveProtocol::uploadAudio(const QString& path, const QMap<QString, QString>& params,
                                        Done<const SharingResult&>&& callback,
                                        Progress&& progress) {
    return startUpload(path, params, AUDIO, std::move(callback), std::move(progress));
}

Ticket GoogleDriveProtocol::uploadFile(const QString& path, const QMap<QString, QString>& params,
                                       Done<const SharingResult&>&& callback, Progress&& progress) {
    return startUpload(path, params, FILE, std::move(callback), std::move(progress));
}

// Gives every upload its ticket and registers both callbacks before the file is touched, because a
// file that cannot be opened is reported through the stored result callback.
Ticket GoogleDriveProtocol::startUpload(const QString& path, const QMap<QString, QString>& params,
                                        MEDIA_TYPE type, Done<const SharingResult&>&& callback,
                                        Progress&& progress) {
    const Ticket ticket = nextTicket();
    auto& storage = uploadStorage(type);
    // Stored even when empty: the dispatcher routes an upload's replies by these entries.
    storage.resultCallbacks.insert(ticket, std::move(callback));
    storage.progressCallbacks.insert(ticket, std::move(progress));
    uploadFile(ticket, path, params, type);
    return ticket;
}

// Used when no request was sent, so no reply would ever lead to the callback. Progress is dropped
// at once; the result entry stays until the event loop runs, when the caller has its ticket.
void GoogleDriveProtocol::failUploadLater(Ticket ticket, MEDIA_TYPE type) {
    uploadStorage(type).progressCallbacks.remove(ticket);
    answerLater([this, ticket, type] {
        if (auto callback = uploadStorage(type).resultCallbacks.take(ticket))
            callback(ticket, Failure, SharingResult());
    });
}

// Opens the file and sends the opening request, which holds metadata but none of the file's bytes.
// The reply brings the address for the chunks and is judged in judgeChunkReply.
void GoogleDriveProtocol::uploadFile(Ticket ticket, const QString& path,
                                     const QMap<QString, QString>& params, MEDIA_TYPE type) {
    auto task = std::make_unique<UploadTask>();
    task->file.setFileName(path);
    task->mediaType = type;
    // Tested first so that a directory or a missing path is refused before an attempt to open it.
    if (!QFileInfo(path).isFile() || !task->file.open(QIODevice::ReadOnly)) {
        LOG(ERROR) << "Can not open file for upload: " << path.toStdString();
        LOG(ERROR) << "Upload task with ticket " << ticket << " failed";
        failUploadLater(ticket, type);
        return;
    }
    // The size is fixed here for the whole upload. Offsets, ranges and percentages refer to it,
    // even if the file changes on disk while it is being sent.
    task->fileSize = task->file.size();

    const QString parent = params.value(FIELD_PARENT);
    const QJsonObject metadata{
        {FIELD_DESCRIPTION, params.value(FIELD_DESCRIPTION)},
        {FIELD_MIME_TYPE, params.value(FIELD_MIME_TYPE)},
        {FIELD_TITLE, params.value(FIELD_TITLE)},
        {FIELD_PARENT, QJsonArray{parent.isEmpty() ? ROOT_FOLDER_PATH : parent}}};
    const QByteArray body = compactJson(metadata);
    QNetworkRequest request = jsonRequest(Settings::url(Endpoint::GoogleApi, UPLOAD_PATH), body);
    // Tells Drive the type of the bytes that will follow, as the request's own content type
    // describes the JSON body. For FILE nothing is announced.
    if (type != FILE) request.setRawHeader(HEADER_UPLOAD_TYPE, contentType(type));
    // The size of the file that was opened, the same figure every Content-Range names.
    request.setRawHeader(HEADER_UPLOAD_LENGTH, QByteArray::number(task->fileSize));

    // The dispatcher finds the callbacks and the handlers find this task by the same ticket;
    // without the task a reply would be ignored.
    uploadTasks[ticket] = std::move(task);
    track(ticket, oauth->post(request, body, REQUEST_TIMEOUT_MS));
}

// The pointer stays owned by uploadTasks and is valid until the entry is erased. After a host
// callback it has to be fetched again, and null then means that the upload was cancelled.
GoogleDriveProtocol::UploadTask* GoogleDriveProtocol::uploadTask(Ticket ticket) {
    const auto it = uploadTasks.find(ticket);
    return it == uploadTasks.end() ? nullptr : it->second.get();
}

// Reads one reply of a running upload into the task: the opening reply gives the upload
// address; a chunk reply either completes the upload (the new file's resource with its "id")
// or says in its "Range" how much the server kept, which is where the next chunk starts.
// Returns false when the upload can no longer succeed.
bool GoogleDriveProtocol::judgeChunkReply(Ticket ticket, UploadTask& task, RequestResult result,
                                          const QByteArray& data, const Headers& headers) {
    // An empty upload address is what marks the opening phase. A failure in this phase is not
    // retried, unlike a failed chunk.
    if (task.uploadUrl.isEmpty()) {
        const QUrl location(QString::fromLatin1(headerValue(headers, HEADER_LOCATION)));
        if (result != Success || location.isEmpty()) {
            LOG(ERROR) << "Failed to retrieve upload id";
            return false;
        }
        // The access token goes along with every chunk: only to the upload host itself.
        if (!Settings::isOnEndpoint(Endpoint::GoogleApi, location)) {
            LOG(ERROR) << "Upload address is not on the upload host";
            return false;
        }
        task.uploadUrl = location;
        task.retries = 0;
        return true;
    }

    // The end of what has been sent so far, exclusive. In a file of 1200000 bytes the first chunk
    // covers 0 to 524287, so sent is 524288 and the server cannot have kept more.
    const qint64 sent = task.nextOffset;
    bool progressed = false;
    if (result == Success) {
        const std::optional<QJsonDocument> document =
            data.trimmed().isEmpty() ? std::nullopt : parseJson(data);
        // A file resource with an id is the sign that Drive has created the file. It is accepted
        // only after the last chunk; an id that comes earlier would stand for a truncated file.
        if (document && document->object().value(FIELD_ID).isString()) {
            if (sent < task.fileSize) {
                LOG(ERROR) << "Upload ended before all bytes were sent";
                return false;
            }
            task.confirmedOffset = task.fileSize;
            task.complete = true;
            task.retries = 0;
            return true;
        }
        // "Resume Incomplete" carries no body: a body without the file's id ends the upload.
        if (!data.trimmed().isEmpty()) {
            LOG(ERROR) << "Upload ended without a file id";
            return false;
        }
        // Resume Incomplete: "Range: bytes=0-N" names what the server has; none means nothing.
        const qint64 kept = keptBytes(headerValue(headers, HEADER_RANGE)).value_or(0);
        // The value is used below as the start of the next chunk, so a figure beyond what was sent
        // would leave a gap in the uploaded file.
        if (kept > sent) {
            LOG(ERROR) << "Server confirmed bytes that were never sent";
            return false;
        }
        // Only new ground counts as progress: a server that goes back and then climbs again
        // over bytes it had already kept would otherwise keep the upload going for ever.
        progressed = kept > task.furthestConfirmed;
        // Keeps the highest point reached, while confirmedOffset may go back. If the server falls
        // from 1048576 to 524288 and then returns to 1048576, neither step is progress and both
        // use up a retry.
        task.furthestConfirmed = qMax(task.furthestConfirmed, kept);
        task.confirmedOffset = kept;
        // The server has all bytes but names no file, and there is nothing left to send. The size
        // test exempts an empty file, for which 0 of 0 holds from the start; it goes on to the
        // retry below.
        if (kept >= task.fileSize && task.fileSize > 0) {
            LOG(ERROR) << "Upload ended without a file id";
            return false;
        }
        // A partly kept chunk is progress too: of the bytes 524288 to 1048575 the server may keep
        // those up to 786431, and the next chunk then starts at 786432.
        if (progressed) {
            task.retries = 0;
            return true;
        }
    }
    // A failed chunk, or a reply that kept nothing new: the next chunk starts where the server
    // stands.
    LOG(ERROR) << "Upload task with ticket " << ticket
               << " failed, chunk size = " << (sent - task.confirmedOffset);
    // Counts failures in a row, since progress sets it back. Three are tried again with the count
    // going from 0 to 3, and the fourth ends the upload.
    if (task.retries >= MAX_RETRIES) {
        LOG(ERROR) << "Retry limit exceeded";
        return false;
    }
    ++task.retries;
    LOG(WARNING) << "Trying again, retry " << task.retries << " of " << MAX_RETRIES;
    return true;
}

// First step after an upload reply: judges it, reports progress and sends the next chunk. It
// reports no end of the upload itself but leaves the failed or complete flag for
// handleFileUploadResult, which runs next on the same reply.
void GoogleDriveProtocol::handleFileUploadProgress(Ticket ticket, RequestResult result,
                                                   const QByteArray& data, const Headers& headers) {
    UploadTask* task = uploadTask(ticket);
    if (!task) return;
    auto& storage = uploadStorage(task->mediaType);

    if (result == Cancelled) {
        LOG(WARNING) << "Upload task with ticket " << ticket << " cancelled";
        if (task->uploadUrl.isEmpty()) LOG(ERROR) << "Failed to retrieve upload id";
        task->failed = true;
    } else if (!judgeChunkReply(ticket, *task, result, data, headers)) {
        task->failed = true;
    }
    if (task->failed) {
        LOG(ERROR) << "Upload task with ticket " << ticket << " failed";
        storage.progressCallbacks.remove(ticket);
        return;
    }

    const int percent = percentOf(task->confirmedOffset, task->fileSize);
    // The last progress call takes the entry out, so the host gets no progress after the complete
    // file.
    if (task->complete) {
        const auto progress = storage.progressCallbacks.take(ticket);
        if (progress) progress(ticket, percent);
        return;
    }
    // The callback is copied out of the map. A cancel from inside it removes the map entry, which
    // would otherwise destroy the function while it runs.
    if (const auto progress = storage.progressCallbacks.value(ticket)) {
        progress(ticket, percent);
        // The host may have cancelled the upload from inside its callback.
        task = uploadTask(ticket);
        if (!task) return;
    }
    // A chunk that cannot be read from the local file gets no request and so no reply; the flag
    // makes the result step that follows report the failure.
    if (!sendUploadChunk(ticket, *task)) {
        task->failed = true;
        LOG(ERROR) << "Upload task with ticket " << ticket << " failed";
        storage.progressCallbacks.remove(ticket);
    }
}

// Sends the file from the last byte the server kept: at most one chunk, read from the file at
// that offset. A 0-byte file is finalised by an empty request naming the size "*/0".
bool GoogleDriveProtocol::sendUploadChunk(Ticket ticket, UploadTask& task) {
    const qint64 offset = task.confirmedOffset;
    // For a file of 1200000 bytes the chunks are 0-524287, 524288-1048575 and 1048576-1199999, the
    // last of them 151424 bytes long. Zero is reached only by an empty file, because
    // judgeChunkReply ends an upload whose bytes were all kept without an id.
    const qint64 length = qMin(task.fileSize - offset, CHUNK_SIZE);
    QByteArray bytes;
    QByteArray contentRange;
    if (length > 0) {
        // The file position is where the last read ended, but the server may have kept less than
        // that or the chunk may be a repeat, so the position is set anew for each chunk.
        if (!task.file.seek(offset)) {
            LOG(ERROR) << "Can not seek in the file to offset " << offset;
            return false;
        }
        bytes = task.file.read(length);
        // A short read means that the file no longer has the size the upload was opened with.
        // Sending it would break the promise of the Content-Range header.
        if (bytes.size() != length) {
            LOG(ERROR) << "Can not read " << length << " bytes of the file at offset " << offset;
            return false;
        }
        contentRange = "bytes " + QByteArray::number(offset) + '-' +
                       QByteArray::number(offset + length - 1) + '/' +
                       QByteArray::number(task.fileSize);
        LOG(INFO) << "Uploading file: " << offset << " - " << (offset + length - 1) << " from "
                  << task.fileSize;
    } else {
        contentRange = "bytes */" + QByteArray::number(task.fileSize);
        LOG(INFO) << "Finalising upload of an empty file";
    }

    QNetworkRequest request(task.uploadUrl);
    expectResumeIncomplete(request);
    request.setHeader(QNetworkRequest::ContentLengthHeader, bytes.size());
    const QByteArray type = contentType(task.mediaType);
    if (!type.isEmpty()) request.setHeader(QNetworkRequest::ContentTypeHeader, type);
    request.setRawHeader(HEADER_CONTENT_RANGE, contentRange);
    // Recorded before the reply can arrive; judgeChunkReply uses it as the upper limit of what the
    // server may claim to have kept.
    task.nextOffset = offset + length;
    track(ticket, oauth->put(request, bytes, REQUEST_TIMEOUT_MS));
    return true;
}

// Second step after an upload reply: while chunks are still going out it does nothing, and once
// the upload is failed or complete it removes the task and gives the host the one final answer.
void GoogleDriveProtocol::handleFileUploadResult(Ticket ticket, RequestResult result,
                                                 const QByteArray& data) {
    const auto it = uploadTasks.find(ticket);
    if (it == uploadTasks.end()) return;
    std::unique_ptr<UploadTask>& task = it->second;
    if (result == Cancelled) task->failed = true;
    if (!task->failed && !task->complete) return;  // the next request is in flight

    const auto callback = uploadStorage(task->mediaType).resultCallbacks.take(ticket);
    // Copied because task refers into the map and is gone after the erase. Erasing before the
    // callback also closes the source file, so the host may move or delete it from there.
    const bool failed = task->failed;
    uploadTasks.erase(it);

    std::optional<QJsonObject> object;
    if (!data.trimmed().isEmpty()) object = jsonObject(data);
    const QString text = object ? extractErrorDescription(*object) : QString();
    if (!callback) return;
    if (failed) {
        // The last request may have succeeded while the upload did not, for instance when the next
        // chunk could not be read. Success is then turned into Failure, and a cancel is passed on
        // as it is.
        callback(ticket, result == Success ? Failure : result, SharingResult(QUrl(), text));
        return;
    }
    // The object is present here: complete is set only when this same body was JSON with a string
    // id.
    const QString id = object->value(FIELD_ID).toString();
    const QUrl link =
        Settings::url(Endpoint::GoogleDriveSite, SHARED_FILE_PATH + percentEncoded(id));
    callback(ticket, Success, SharingResult(link, text));
}

// Called while a request is being sent, to move the progress on within a chunk. The replies report
// their own progress in handleFileUploadProgress.
void GoogleDriveProtocol::handleProgress(ChannelTicket channelTicket, qint64 sent, qint64 total) {
    Ticket ticket = INVALID_TICKET;
    for (auto it = callbacks->requestTickets.cbegin(); it != callbacks->requestTickets.cend();
         ++it) {
        if (it.value() == channelTicket) {
            ticket = it.key();
            break;
        }
    }
    if (ticket == INVALID_TICKET || total == 0) return;
    UploadTask* task = uploadTask(ticket);
    // The opening request sends metadata only: its bytes are not the file's.
    if (!task || task->uploadUrl.isEmpty() || task->fileSize <= 0) return;
    // Copied before the call, as the host may cancel from inside it; nothing of the task is used
    // after the callback returns.
    const auto progress = uploadStorage(task->mediaType).progressCallbacks.value(ticket);
    if (!progress) return;
    // The bytes of the current request are added to those the server has confirmed. With 524288
    // confirmed, 100000 sent and a size of 1200000 that is 52.02 percent, and adding 0.5 before
    // the cut to int rounds it to 52.
    progress(ticket,
             int(double(sent + task->confirmedOffset) / double(task->fileSize) * 100.0 + 0.5));
}

// --- Downloads --------------------------------------------------------------------------------

GoogleDriveProtocol::DownloadTask::DownloadTask(const QString& fileId, const QString& path,
                                                qint64 size)
    : fileId(fileId), file(path), size(size), hostSize(size) {
    // The constructor cannot report a refused or unwritable target, so it leaves the file closed
    // and downloadFile tests that. A size of 0 from the host means that it is not known.
    if (isDownloadTarget(path)) file.open(QIODevice::WriteOnly);
}

// Streamed bytes exist only while nothing has been confirmed, since writeStreamed refuses them
// after the first range. Emptying the file therefore loses no confirmed bytes.
bool GoogleDriveProtocol::DownloadTask::discardStreamed() {
    if (streamed == 0) return true;
    streamed = 0;
    return emptyFile();
}

// Returns to the state before the first request, with the size the host gave. The retry count and
// the startedOver flag stay, so a file that keeps changing cannot restart the download without
// end.
bool GoogleDriveProtocol::DownloadTask::startOver() {
    downloaded = 0;
    streamed = 0;
    size = hostSize;
    validator.clear();
    return emptyFile();
}

bool GoogleDriveProtocol::DownloadTask::emptyFile() {
    writeBehind.restart();
    // The next write becomes the first byte of the file again. A false result means that the old
    // content may still be there, and the callers end the download.
    return file.resize(0) && file.seek(0);
}

// Checks the id and opens the target before storing anything, then starts the first request. The
// replies drive the rest through handleDownloadFileChunk until finishDownload.
Ticket GoogleDriveProtocol::downloadFile(const FileFieldData& data, Done<>&& callback,
                                         Progress&& progress) {
    const Ticket ticket = nextTicket();
    const QString id = data.values.value(FIELD_ID);
    const QString path = data.values.value(FIELD_TITLE);
    // A missing or unreadable size gives 0, which the task takes as unknown.
    const qint64 size = data.values.value(FIELD_SIZE).toLongLong();
    if (refusesFileId(id)) {
        failLater(ticket, std::move(callback));
        return ticket;
    }
    auto task = std::make_unique<DownloadTask>(id, path, size);
    if (!task->file.isOpen()) {
        LOG(ERROR) << "Can not open the download target: " << path.toStdString();
        failLater(ticket, std::move(callback));
        return ticket;
    }
    callbacks->file.downloadCallbacks.insert(ticket, std::move(callback));
    callbacks->file.downloadProgressCallbacks.insert(ticket, std::move(progress));
    downloadTasks[ticket] = std::move(task);
    downloadFileChunk(ticket);
    return ticket;
}

// Asks for the next range, starting right after the confirmed bytes. Used for the first request,
// the following ones and retries alike, so a retry repeats its range simply because downloaded has
// not moved.
void GoogleDriveProtocol::downloadFileChunk(Ticket ticket) {
    const auto it = downloadTasks.find(ticket);
    if (it == downloadTasks.end()) return;
    DownloadTask& task = *it->second;
    // Without a size from the host the first range finds the total out.
    const qint64 remaining = task.size > task.downloaded ? task.size - task.downloaded : CHUNK_SIZE;
    // With a size of 1200000 and 1048576 bytes in, 151424 remain and the header reads
    // bytes=1048576-1199999. With no size known the first request is bytes=0-524287. The amount is
    // kept in the task because downloadSink limits the reply by it.
    task.asked = qMin(remaining, CHUNK_SIZE);
    QNetworkRequest request(apiUrl(filePath(task.fileId) + QStringLiteral("?alt=media")));
    request.setRawHeader(HEADER_RANGE, "bytes=" + QByteArray::number(task.downloaded) + '-' +
                                           QByteArray::number(task.downloaded + task.asked - 1));
    // The answer goes to the file whatever its size: a server that ignores the range sends
    // the whole file at once, and that goes to the file as it arrives.
    setWithoutReplyLimit(request);
    oauth->setAuthorizationHeaderTemplate(BEARER_TEMPLATE);
    oauth->setAccessTokenInQuery(false);
    // The function looks the task up by ticket when the reply comes, instead of holding a
    // reference, because the download may have ended by then.
    track(ticket,
          oauth->get(request, REQUEST_TIMEOUT_MS, [this, ticket](const QNetworkReply& reply) {
              return downloadSink(ticket, reply);
          }));
    oauth->setAuthorizationHeaderTemplate(QString());
    oauth->setAccessTokenInQuery(true);
}

// The whole file, as a server that ignores Range sends it, is written as it arrives. Any other
// reply is held until it ends, and never beyond the range it answers: its Content-Range, at most
// the range asked for. An error page counts against the same bound.
O2Requestor::BodySink GoogleDriveProtocol::downloadSink(Ticket ticket, const QNetworkReply& reply) {
    const auto it = downloadTasks.find(ticket);
    if (it == downloadTasks.end()) return nullptr;
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const Headers headers = reply.rawHeaderPairs();
    // The status is tested as well as the headers, so that an error page, which also has neither
    // header, is not written into the file.
    if (status == 200 && isWholeContent(headers)) {
        return [this, ticket](const QByteArray& piece) {
            return writeStreamed(ticket, piece);
        };
    }
    // Nothing of an earlier reply to the same request (a 401 before the refresh) stays.
    it->second->rangeBody.clear();
    const ContentRange range = parseContentRange(headerValue(headers, HEADER_CONTENT_RANGE));
    const qint64 asked = it->second->asked;
    // If 524288 bytes were asked for and Content-Range names 0-99, the limit is 100. Without a
    // usable range, as with an error page, the amount asked for applies.
    const qint64 limit = range.valid && range.satisfied ? qMin(range.length(), asked) : asked;
    return [this, ticket, limit](const QByteArray& piece) {
        return takeRangePiece(ticket, piece, limit);
    };
}

// Writes a piece straight to the file and returns false to stop the reply. The bytes count as
// streamed only, until handleDownloadFileChunk has judged the finished reply and adds them to
// downloaded.
bool GoogleDriveProtocol::writeStreamed(Ticket ticket, const QByteArray& piece) {
    const auto it = downloadTasks.find(ticket);
    if (it == downloadTasks.end()) return false;
    DownloadTask& task = *it->second;
    if (task.downloaded > 0) {
        // The whole file in answer to a later range: none of it is taken.
        LOG(ERROR) << "Download reply is not the requested range";
        task.replyStopped = true;
        return false;
    }
    const qint64 written = task.file.write(piece);
    // A partly written piece is counted as well, so that discardStreamed knows that the file is
    // not empty.
    if (written > 0) {
        task.streamed += written;
        task.writeBehind.written(written);
    }
    if (written == piece.size()) return true;
    LOG(ERROR) << "Can not write the downloaded data";
    // The flag makes the handler end the download instead of retrying, as a repeat would meet the
    // same full disk or the same kind of reply.
    task.replyStopped = true;
    return false;
}

bool GoogleDriveProtocol::takeRangePiece(Ticket ticket, const QByteArray& piece, qint64 limit) {
    const auto it = downloadTasks.find(ticket);
    if (it == downloadTasks.end()) return false;
    DownloadTask& task = *it->second;
    // Tested before the piece is added, so the buffer stays within the limit. Unlike a stopped
    // stream this sets no flag, and the reply goes through the ordinary retry.
    if (task.rangeBody.size() + piece.size() > limit) {
        // Stopped here, it is a failed reply like any other.
        LOG(ERROR) << "Download reply brings more than the " << limit
                   << " bytes of the range it answers";
        return false;
    }
    // The limit is at most CHUNK_SIZE and so fits an int. Reserving it once spares the buffer from
    // growing piece by piece.
    if (task.rangeBody.isEmpty()) task.rangeBody.reserve(int(limit));
    task.rangeBody += piece;
    return true;
}

// Judges one finished reply and then ends the download, repeats the request or goes on. The order
// of the first tests matters: a stopped reply must not reach the retry of a failed one, and the
// reply to the record size question must not be read as file content.
void GoogleDriveProtocol::handleDownloadFileChunk(Ticket ticket, RequestResult result,
                                                  const QByteArray& data, const Headers& headers) {
    const auto it = downloadTasks.find(ticket);
    if (it == downloadTasks.end()) return;
    DownloadTask& task = *it->second;
    const ContentRange range = parseContentRange(headerValue(headers, HEADER_CONTENT_RANGE));

    if (result == Cancelled) {
        LOG(WARNING) << "Download task with ticket " << ticket << " cancelled";
        finishDownload(ticket, Cancelled);
        return;
    }
    if (task.replyStopped) {  // logged where it was stopped
        finishDownload(ticket, Failure);
        return;
    }
    if (task.askingRecordSize) {
        judgeRecordSize(ticket, task, result, data);
        return;
    }
    if (result == Failure) {
        // 416 at the very end: every byte is here, the host's size was too large. After a
        // range the total is known, and this must be the same one.
        const bool sameTotal = task.downloaded == 0 || range.total == task.size;
        if (range.valid && !range.satisfied && range.total == task.downloaded && sameTotal) {
            task.size = range.total;
            finishDownload(ticket, Success);
            return;
        }
        retryDownload(ticket, task);
        return;
    }
    // A range came to the task as it arrived (taken over, not copied); what is left of it, if
    // anything, comes here.
    QByteArray body;
    // Leaves the task's buffer empty for the next range; bytes left in it would count against the
    // next limit and end up in the file twice.
    body.swap(task.rangeBody);
    if (!data.isEmpty()) body += data;

    // A whole file that ended where its connection closed, with no length to tell a cut from
    // its end and no size from the host to hold it to: the file's record names the size.
    bool needsRecordSize = false;
    // Only the requested range is written: a 206 that starts where the file ends, or a 200
    // with the whole content in answer to the first range.
    if (range.valid && range.satisfied) {
        // The range must start where the file ends and the body must be as long as the header
        // says. A range shorter than the one asked for is fine, as the next request starts after
        // it.
        if (range.first != task.downloaded || range.length() != body.size()) {
            LOG(ERROR) << "Download reply is not the requested range";
            finishDownload(ticket, Failure);
            return;
        }
        // Ranges of two versions of the file make neither: a later range of another version
        // starts the download over, once.
        const QByteArray validator = versionValidator(headers);
        // If the first range had no validator there is nothing to compare, and the later check of
        // the total is what remains.
        if (task.downloaded > 0 && !task.validator.isEmpty() && validator != task.validator) {
            if (task.startedOver) {
                LOG(ERROR) << "The file changed on the service again while it was downloaded";
                finishDownload(ticket, Failure);
                return;
            }
            LOG(WARNING) << "The file changed on the service while it was downloaded: starting "
                            "over from its first byte";
            task.startedOver = true;
            if (!task.startOver()) {
                LOG(ERROR) << "Can not write the downloaded data";
                finishDownload(ticket, Failure);
                return;
            }
            // Asks from byte 0 again. The range just received is dropped, because it belongs to
            // the new version and its beginning is not there yet.
            downloadFileChunk(ticket);
            return;
        }
        // The file is whole only at one total that every range names; once a range is in,
        // the task's size is that total.
        if (range.total < 0 || (task.downloaded > 0 && range.total != task.size)) {
            LOG(ERROR) << "Download reply does not name the file's total size";
            finishDownload(ticket, Failure);
            return;
        }
        // Both values are taken from the first range and serve as the measure for the later ones.
        // The total also replaces the size the host gave, which may have been wrong.
        if (task.downloaded == 0) task.validator = validator;
        task.size = range.total;
    } else if (isWholeContent(headers) && task.downloaded == 0 &&
               (task.streamed + body.size() > 0 || task.size <= 0)) {
        // The whole content at once; an empty answer for a file said to hold bytes is none.
        const qint64 whole = task.streamed + body.size();
        const qint64 announced = announcedLength(headers);
        // With a length in the headers a cut connection is easy to see: 4096 bytes of an announced
        // 5000 are a failure, and this one is not retried.
        if (announced >= 0 && whole != announced) {
            LOG(ERROR) << "Download reply ended after " << whole << " of " << announced << " bytes";
            finishDownload(ticket, Failure);
            return;
        }
        const bool endedByClose = endsWithItsConnection(headers);
        // The host's size is preferred, then one read from the file's record in an earlier
        // attempt; a negative value means that neither is known. After a mismatch in
        // judgeRecordSize the repeated reply is thus measured here without asking again.
        const qint64 expected = task.hostSize > 0 ? task.hostSize : task.recordSize;
        if (endedByClose && expected >= 0 && whole != expected) {
            LOG(ERROR) << "Download reply without a length ended after " << whole << " of the "
                       << expected << " bytes of the file";
            retryDownload(ticket, task);
            return;
        }
        // The content is written first and confirmed afterwards; until then the download does not
        // count as finished.
        needsRecordSize = endedByClose && expected < 0;
        task.size = whole;
    } else {
        LOG(ERROR) << "Download reply is not the requested range";
        finishDownload(ticket, Failure);
        return;
    }

    // The reply has been accepted, so its streamed bytes now count as confirmed. Setting streamed
    // to 0 keeps them from being added twice or thrown away by a later retry.
    task.downloaded += task.streamed;
    task.streamed = 0;
    // An empty body is normal when everything was streamed, and it counts as 0 bytes written; a
    // failed write gives -1 and so differs from the body's size.
    const qint64 written = body.isEmpty() ? 0 : task.file.write(body);
    if (written > 0) {
        task.downloaded += written;
        task.writeBehind.written(written);
    }
    // Nothing is reported or finished yet; the answer to this question comes back to this handler
    // under the same ticket and goes to judgeRecordSize.
    if (written == body.size() && needsRecordSize) {
        // Its progress comes once the file's record has confirmed it.
        askForRecordSize(ticket, task);
        return;
    }
    reportDownloadProgress(ticket, task);
    // The host may have cancelled the download from inside its callback.
    if (!downloadTasks.count(ticket)) return;
    // Judged after the progress call, so the bytes that did reach the file are still reported
    // before the failure.
    if (written != body.size()) {
        LOG(ERROR) << "Can not write the downloaded data";
        finishDownload(ticket, Failure);
    } else if (task.downloaded == task.size) {
        finishDownload(ticket, Success);
    } else {
        downloadFileChunk(ticket);
    }
}

// Repeats the current request, or ends the download after the third retry. The count is not set
// back by progress, so it covers the whole download. The task must not be used after this call, as
// finishDownload may have destroyed it.
void GoogleDriveProtocol::retryDownload(Ticket ticket, DownloadTask& task) {
    LOG(WARNING) << "Download task with ticket " << ticket << " failed";
    if (task.retries >= MAX_RETRIES) {
        LOG(ERROR) << "Retry limit exceeded";
        finishDownload(ticket, Failure);
        return;
    }
    ++task.retries;
    LOG(WARNING) << "Trying again, retry " << task.retries << " of " << MAX_RETRIES;
    // What an interrupted whole-file reply has written is removed, as the repeat sends it from the
    // start; confirmed ranges stay in the file.
    if (!task.discardStreamed()) {
        LOG(ERROR) << "Can not write the downloaded data";
        finishDownload(ticket, Failure);
        return;
    }
    downloadFileChunk(ticket);
}

void GoogleDriveProtocol::askForRecordSize(Ticket ticket, DownloadTask& task) {
    // The question goes out under the download's own ticket, so this flag is the only thing that
    // tells its reply from file content. A cancel during it works as in any other request.
    task.askingRecordSize = true;
    track(ticket, sendGet(apiUrl(filePath(task.fileId) + RECORD_SIZE_QUERY), true));
}

// The whole file came without a length: it is the file only when it holds the bytes that the
// file's record names.
void GoogleDriveProtocol::judgeRecordSize(Ticket ticket, DownloadTask& task, RequestResult result,
                                          const QByteArray& data) {
    // Cleared first, because a retry below sends a content request under the same ticket and its
    // reply must take the normal path.
    task.askingRecordSize = false;
    const std::optional<qint64> size = result == Success ? recordSize(data) : std::nullopt;
    if (!size) {
        LOG(ERROR) << "The file's size could not be read, so a download reply without a length "
                      "cannot be told from one cut short";
        finishDownload(ticket, Failure);
        return;
    }
    task.recordSize = *size;
    if (task.downloaded != task.recordSize) {
        LOG(ERROR) << "Download reply without a length ended after " << task.downloaded
                   << " of the " << task.recordSize << " bytes of the file";
        // The bytes have already moved from streamed to downloaded, so the discard inside
        // retryDownload would find nothing to remove. If 4096 bytes came and the record names
        // 5000, the file is emptied here and then asked for anew.
        if (!task.startOver()) {
            LOG(ERROR) << "Can not write the downloaded data";
            finishDownload(ticket, Failure);
            return;
        }
        retryDownload(ticket, task);
        return;
    }
    reportDownloadProgress(ticket, task);
    // The host may have cancelled from inside the progress call, and the download has then already
    // been answered.
    if (downloadTasks.count(ticket)) finishDownload(ticket, Success);
}

void GoogleDriveProtocol::reportDownloadProgress(Ticket ticket, const DownloadTask& task) {
    // Works on a copy of the callback, as a cancel from inside it removes the map entry. Callers
    // must check afterwards that the task still exists.
    if (const auto progress = callbacks->file.downloadProgressCallbacks.value(ticket))
        progress(ticket, percentOf(task.downloaded, task.size));
}

// The single way out for a download that has started, whether it succeeded, failed or was
// cancelled. References to the task that callers hold are dead afterwards, so they return right
// away.
void GoogleDriveProtocol::finishDownload(Ticket ticket, RequestResult result) {
    const auto it = downloadTasks.find(ticket);
    if (it == downloadTasks.end()) return;
    // Taken out of the map before anything else, so a second call for the same ticket finds no
    // task and the host is answered once.
    std::unique_ptr<DownloadTask> task = std::move(it->second);
    downloadTasks.erase(it);
    if (result == Success) {
        // The target is replaced only now, with the complete content.
        if (!task->file.commit()) {
            LOG(ERROR) << "Can not replace the download target with the downloaded file";
            result = Failure;
        }
    } else {
        // Gives up the written content, so a file that stood at the target path before stays as it
        // was.
        task->file.cancelWriting();
    }
    // The file object is destroyed before the host hears of the end, so nothing here holds the
    // target when the callback opens or removes it.
    task.reset();
    // After a cancel between requests or a normal end there may be no entry left, and removing it
    // again does no harm; an entry that is still there would lead a late reply to this ticket.
    callbacks->requestTickets.remove(ticket);
    callbacks->file.downloadProgressCallbacks.remove(ticket);
    if (const auto callback = callbacks->file.downloadCallbacks.take(ticket))
        callback(ticket, result);
}

}  // namespace Social
}  // namespace Kaltor
