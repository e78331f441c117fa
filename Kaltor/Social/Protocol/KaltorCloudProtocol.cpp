/*
 * Speaks to a cloud file service over HTTP: sign-in, chunked uploads, downloads, lists, deletion,
 * quota and previews. The public class stores the caller's callback in a map under a new ticket
 * and lets Impl send the request, whose reply replyTickets ties to that ticket. When the reply
 * finishes, onReplyFinished passes it to HandleTicket, which picks the handler by the map that
 * holds the ticket, so a callback must be stored before its request goes out. Uploads and
 * downloads also keep a task per ticket, because they can take several requests. Apart from the
 * token request, operations need the token that auth sets.
 */
#include "Kaltor/Social/Protocol/KaltorCloudProtocol.h"

#include <cmath>
#include <ctime>
#include <map>

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegExp>
#include <QSaveFile>
#include <QTimer>
#include <QUrlQuery>

#include <glog/logging.h>

#include "Kaltor/Social/Protocol/ReplyLimit.h"
#include "Kaltor/Social/Protocol/Settings.h"
#include "Kaltor/Social/Protocol/Util.h"
#include "Kaltor/Social/Protocol/WriteBehind.h"

namespace Kaltor {
namespace Social {

namespace {
// Returned in place of a ticket when an operation is not started at all. The callback given with
// such a call is dropped without being called, so the caller must check for this value.
constexpr Ticket INVALID_TICKET = -1;

// Request paths; "%1" is always the API version.
const QString TOKEN_PATH = QStringLiteral("api/v%1/token?huid=%2&time=%3&signature=%4&app=%5");
const QString HISTORY_PATH = QStringLiteral("api/v%1/files");
const QString CREATE_PATH = QStringLiteral("api/v%1/file/create");
const QString CREATE_APP_QUERY = QStringLiteral("?app=");
const QString UPLOAD_PATH = QStringLiteral("api/v%1/file/%2/upload");
const QString FILE_INFO_PATH = QStringLiteral("api/v%1/file/info/%2");
const QString FILE_LIST_PATH = QStringLiteral("api/v%1/files/%2");
const QString ALL_APPLICATIONS = QStringLiteral("all");
const QString DOWNLOAD_PATH = QStringLiteral("api/v%1/file/%2");
const QString DELETE_PATH = QStringLiteral("api/v%1/file/remove/%2");
const QString QUOTA_PATH = QStringLiteral("api/v%1/memory/limit/%2");
// The width comes before the height. With version 1, id "abc", width 200 and height 100 the path
// becomes "api/v1/file/abc/preview_200x100.png".
const QString PREVIEW_PATH = QStringLiteral("api/v%1/file/%2/preview_%3x%4.png");
// A service template has one placeholder, which takes the whole request path, so the path itself
// must be filled in and encoded before it goes into the template.
const QString DEFAULT_TEMPLATE_PATH = QStringLiteral("/%1");

// The last "/vN/" segment of an upload address names the API version.
const QString UPLOAD_URL_VERSION_PATTERN = QStringLiteral("^(.*)/v\\d+/(.*)$");
const QString UPLOAD_URL_VERSION_FORM = QStringLiteral("%1/v%2/%3");

const char* const X_AUTH_TOKEN_HEADER = "X-AUTH-TOKEN";
const char* const AUTHORIZATION_HEADER = "Authorization";
const QByteArray CONTENT_RANGE_HEADER = QByteArrayLiteral("Content-Range");
const QString CONTENT_RANGE_FORM = QStringLiteral("bytes %1-%2/%3");
const QString BEARER_PREFIX = QStringLiteral("Bearer ");
const QString HUID = QStringLiteral("HUID");
const QString SIGNATURE_ITEM = QStringLiteral("signature");

const QString KEY_ACCESS_TOKEN = QStringLiteral("access_token");
const QString KEY_UPLOAD_URL = QStringLiteral("uploadUrl");
const QString KEY_COMPLETE = QStringLiteral("complete");
const QString KEY_ERROR = QStringLiteral("error");
const QString KEY_SUCCESS = QStringLiteral("success");
const QString KEY_NAME = QStringLiteral("name");
const QString KEY_SIZE = QStringLiteral("size");
const QString KEY_TYPE = QStringLiteral("type");
const QString KEY_PRIVATE = QStringLiteral("private");
const QString KEY_LIFETIME = QStringLiteral("lifetime");
const QString KEY_MD5_HASH = QStringLiteral("md5Hash");
const QString KEY_FILE_URL = QStringLiteral("fileUrl");
const QString KEY_FILE_ID = QStringLiteral("fileId");
const QString KEY_FILE_NAME = QStringLiteral("fileName");
const QString KEY_URL = QStringLiteral("url");
const QString KEY_DOWNLOAD_URL = QStringLiteral("downloadUrl");
const QString KEY_CREATED_AT = QStringLiteral("createdAt");
const QString KEY_UPDATE_AT = QStringLiteral("updateAt");  // the upload replies' spelling
const QString KEY_UPDATED_AT = QStringLiteral("updatedAt");
const QString KEY_APPLICATION = QStringLiteral("application");
const QString KEY_USED = QStringLiteral("used");
const QString KEY_LIMIT = QStringLiteral("limit");

const QString TRUE_TEXT = QStringLiteral("true");
// The service puts the number of bytes it holds right behind this text in its "error" value.
// CorrectConfirmedFilePartIfNeeded cuts the text out and reads what is left as that number, so the
// trailing space and the letter case matter.
const QString LAST_LOADED_PART = QStringLiteral("Last loaded part is ");
// Stands in for a reply body when an operation is cancelled. It is deliberately plain text for the
// handlers' purposes: it does not parse as JSON, so it cannot be taken for an answer of the
// service.
const QByteArray CANCELLED_BODY = QByteArrayLiteral("Ticket was canceled");
const QString NO_TOKEN_TEXT = QStringLiteral("No token for Kaltor Cloud sharing");
const QString CANNOT_OPEN_TEXT = QStringLiteral("Can't open shared file");
const QString CANNOT_READ_TEXT = QStringLiteral("Can't read shared file");
const QString INVALID_TYPE_TEXT = QStringLiteral("Invalid content type");

// The most bytes one upload request carries. A file of 1200000 bytes goes out as 0-524287,
// 524288-1048575 and 1048576-1199999, the last chunk holding the remaining 151424 bytes.
constexpr qint64 CHUNK_SIZE = 524288;
// What Qt holds of a download before it waits for the file to take it.
constexpr qint64 DOWNLOAD_READ_BUFFER_SIZE = 262144;
// A download is read once this much of it waits, half the read buffer, so that Qt never waits
// for it: with the buffer limited, every read wakes Qt's network thread to refill the buffer,
// and read at each arriving packet those wake-ups cost more CPU than the transfer on slow
// links. What is left below it is read when the reply finishes.
constexpr qint64 DOWNLOAD_READ_THRESHOLD = DOWNLOAD_READ_BUFFER_SIZE / 2;
// How many failed replies in a row an upload survives; the next one ends it. Replies that confirm
// new bytes set the count back to zero, so a long upload can outlive more failures than this in
// total.
constexpr int MAX_RETRIES = 3;
// Doubles hold integers exactly up to 2^53; anything beyond is no byte count.
constexpr double MAX_EXACT_INTEGER = 9007199254740992.0;

// The kind of an upload. It selects the content type that is announced and, through
// uploadCallbacks, the maps in which the upload's callbacks are kept, so a task must keep the kind
// it was started with.
enum MediaType {
    Video = 0,
    Image = 1,
    Other = 2,
};

// The type a file is announced with: its kind and its suffix. The suffix comes from the file's
// name, which may hold line breaks; in the Content-Type header they would end it and start
// headers of the name's choosing, so a suffix with control characters names no type, and the
// file goes out as a file of no known type.
QString GetContentType(MediaType type, const QString& suffix) {
    if (hasControlCharacters(suffix)) type = Other;
    switch (type) {
        case Video:
            return QStringLiteral("video/") + suffix;
        case Image:
            return QStringLiteral("image/") + suffix;
        case Other:
            break;
    }
    return QStringLiteral("application/octet-stream");
}

// Whether the content types the host names for an upload can go into request headers as they
// are: a line break in one would end its header and start headers of the host's text.
bool typesFitHeaders(const QMap<QString, QString>& params) {
    // A parameter that is missing reads as an empty string and passes; the upload then works out
    // its own types.
    return !hasControlCharacters(params.value(KaltorCloudProtocol::FILE_MIME_TYPE)) &&
           !hasControlCharacters(params.value(KaltorCloudProtocol::CHUNK_MIME_TYPE));
}

// Fills "%1".."%99" in one pass, so that a value holding "%2" is never read as a placeholder.
// Placeholders without a value stay as they are.
QString fillPlaceholders(const QString& pattern, const QStringList& values) {
    // Copies the pattern character by character and swaps in a value where a percent sign with one
    // or two digits names one. Values go straight to the result and are not scanned again, so an
    // encoded value such as "a%2Fb" comes through unchanged. With the values "1" and "abc",
    // "api/v%1/file/%2/upload" becomes "api/v1/file/abc/upload".
    QString result;
    result.reserve(pattern.size() + 32);
    for (int i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern.at(i);
        if (c == QLatin1Char('%') && i + 1 < pattern.size() && pattern.at(i + 1).isDigit()) {
            // Takes at most two digits after the percent sign, so "%123" is read as placeholder 12
            // followed by a plain "3".
            int end = i + 1;
            while (end < pattern.size() && end < i + 3 && pattern.at(end).isDigit()) ++end;
            const int number = pattern.midRef(i + 1, end - i - 1).toInt();
            if (number >= 1 && number <= values.size()) {
                result += values.at(number - 1);
                // Leaves the index on the last digit, because the loop's own increment then steps
                // to the first character behind the placeholder.
                i = end - 1;
                continue;
            }
        }
        result += c;
    }
    return result;
}

// "." and ".." are read as path steps even when encoded, and an empty segment names the
// collection instead of an item: none of them can name a file.
bool namesOneItem(const QString& segment) {
    return !segment.isEmpty() && segment != QLatin1String(".") && segment != QLatin1String("..");
}

// The URL of a request as it may appear in the log: without its signature and user info, and
// cut and escaped like any reply text (an upload address comes from a reply).
std::string urlForLog(QUrl url) {
    // The URL comes in by value, so removing the signature here does not touch the request. The
    // query is set again only when there was a signature to remove; other URLs keep their query
    // text as it was.
    QUrlQuery query(url);
    if (query.hasQueryItem(SIGNATURE_ITEM)) {
        query.removeAllQueryItems(SIGNATURE_ITEM);
        url.setQuery(query);
    }
    return textForLog(url.toString(QUrl::RemoveUserInfo));
}

// A JSON byte count or quota: 0 when absent, not a number or not a whole number of bytes.
qint64 toByteCount(const QJsonValue& value) {
    if (!value.isDouble()) return 0;
    const double number = value.toDouble();
    // Written as a negated range check so that a value which compares false with everything is
    // refused too. The bound also keeps the cast below within the range of qint64. Negative whole
    // numbers pass: -1 stays -1, while 12.5 and the text "12" both give 0.
    if (!(number >= -MAX_EXACT_INTEGER && number <= MAX_EXACT_INTEGER)) return 0;
    if (std::floor(number) != number) return 0;
    return static_cast<qint64>(number);
}

// Rounds to the nearest whole percent and answers 0 when the whole is zero or unknown (negative),
// which also avoids a division by zero. 524288 of 1200000 is 43.69 and gives 44. The result is not
// capped: callers whose part may exceed the whole must limit it themselves, and 995 of 1000
// already reads as 100.
int percentOf(qint64 part, qint64 whole) {
    if (whole < 1) return 0;
    return static_cast<int>(std::lround(static_cast<double>(part) * 100.0 / whole));
}

// Moves a callback out of its map and erases the entry before the caller runs it. A callback may
// start or cancel operations and so change these maps, and with the entry gone it cannot be
// answered a second time. A missing entry and a stored empty callback both give an empty result;
// "found" tells them apart.
template <typename Map>
typename Map::mapped_type takeCallback(Map& map, Ticket ticket, bool* found = nullptr) {
    const auto it = map.find(ticket);
    if (found) *found = it != map.end();
    if (it == map.end()) return {};
    typename Map::mapped_type callback = std::move(it.value());
    map.erase(it);
    return callback;
}

// Reads a JSON reply and checks it: 0 when it is no JSON, 1 when the validator accepts its
// object, 2 when it refuses it. An array reads as an empty object.
int ParseJson(const QByteArray& body, JsonLog log,
              const std::function<bool(const QJsonObject&)>& validator,
              const std::function<void(const QJsonObject&)>& onValid,
              const std::function<void()>& onInvalid) {
    const std::optional<QJsonDocument> document = parseJson(body, log);
    if (!document) return 0;
    const QJsonObject object = document->object();
    if (validator(object)) {
        if (onValid) onValid(object);
        return 1;
    }
    if (onInvalid) onInvalid();
    return 2;
}

// Looks at presence alone: a key whose value is null or of another type counts as contained. Users
// of the value must check its type or accept the empty default that the JSON conversions give.
bool containsKey(const QJsonObject& object, const QString& key) {
    return object.contains(key);
}

// A file object of the service as the upload replies describe it.
struct KaltorCloudFileInfo {
    bool isPrivate = false;
    QUrl fileUrl;
    QString fileId;
    QString fileName;
    QUrl url;
    QUrl downloadUrl;
    QDateTime createdAt;
    QDateTime updatedAt;
    int lifetime = 0;
};

// Cannot fail: a value that is no object, a missing key or a value of the wrong type leaves empty
// text, an invalid date or zero. Callers therefore decide beforehand whether the reply is worth
// reading. It serves both the final upload reply and the elements of the history list.
KaltorCloudFileInfo parseFileInfo(const QJsonValue& value) {
    KaltorCloudFileInfo info;
    info.isPrivate = value[KEY_PRIVATE].toBool();
    info.fileUrl = QUrl(value[KEY_FILE_URL].toString(), QUrl::TolerantMode);
    info.fileId = value[KEY_FILE_ID].toString();
    info.fileName = value[KEY_FILE_NAME].toString();
    // A private file has no public link and the service tells nothing more of it.
    if (!info.isPrivate) {
        info.url = QUrl(value[KEY_URL].toString(), QUrl::TolerantMode);
        info.downloadUrl = QUrl(value[KEY_DOWNLOAD_URL].toString(), QUrl::TolerantMode);
        info.createdAt = QDateTime::fromString(value[KEY_CREATED_AT].toString(), Qt::ISODate);
        info.updatedAt = QDateTime::fromString(value[KEY_UPDATE_AT].toString(), Qt::ISODate);
        info.lifetime = value[KEY_LIFETIME].toInt();
    }
    return info;
}

// Builds the result of an upload that has no file object to report. The id is what follows the
// last slash of the upload address, so an address ending in "/v1/abc" gives "abc". With no slash
// the whole text is taken, and an empty address gives an empty id.
KaltorCloudSharingResult createSharingResult(const QString& uploadUrl, const QString& text) {
    KaltorCloudSharingResult result;
    result.text = text;
    result.fileId = uploadUrl.mid(uploadUrl.lastIndexOf(QLatin1Char('/')) + 1);
    return result;
}

// Carries over the parsed file object, with the raw reply as the text. For a private file the
// links, dates and lifetime remain at the empty values that parseFileInfo left in them.
KaltorCloudSharingResult sharingResultOf(const KaltorCloudFileInfo& info, const QString& text) {
    KaltorCloudSharingResult result;
    result.text = text;
    result.url = info.url;
    result.isPrivate = info.isPrivate;
    result.fileUrl = info.fileUrl;
    result.fileId = info.fileId;
    result.fileName = info.fileName;
    result.downloadUrl = info.downloadUrl;
    result.createdAt = info.createdAt;
    result.updatedAt = info.updatedAt;
    result.lifetime = info.lifetime;
    return result;
}

using FileAbility = Ability::File<KaltorCloudSharingResult>;
using FileInfo = FileAbility::FileInfo;
using UploadStorage = Ability::Upload<KaltorCloudSharingResult>::CallbackStorageUpload;

// Reads a file object from the information and list replies, where the modification time has a
// different key from the one in upload replies. Times stay as the service's text here and are not
// parsed. A size that is missing or unusable reads as 0.
FileInfo fileInfoOf(const QJsonValue& value) {
    FileInfo info;
    info.id = value[KEY_FILE_ID].toString();
    info.name = value[KEY_FILE_NAME].toString();
    info.size = toByteCount(value[KEY_SIZE]);
    info.md5Checksum = value[KEY_MD5_HASH].toString();
    info.createdTime = value[KEY_CREATED_AT].toString();
    info.modifiedTime = value[KEY_UPDATED_AT].toString();
    return info;
}

// The state of one upload between its requests. The bytes from chunkStart up to position are sent
// but not confirmed; when the two are equal, nothing is outstanding. Sending a chunk moves
// position ahead, a successful reply brings chunkStart up to it, and a failed one takes position
// back, or sets both to the count the service names. Handlers hold the task by shared pointer, so
// it outlives its removal from the map while they run.
struct UploadTask {
    QFile file;
    qint64 position = 0;    // the next byte to send
    qint64 chunkStart = 0;  // confirmed by the service; the first byte of the chunk in flight
    qint64 furthestConfirmed = 0;  // the most the service has ever said it holds
    qint64 fileSize = 0;
    // Failed replies since the service last confirmed bytes beyond furthestConfirmed.
    qint64 retries = 0;
    bool failed = false;
    QString filePath;
    MediaType mediaType = Video;
    // Empty until the first reply has named the address. HandleFileUploadProgress uses that to
    // tell the reply to the opening request from the reply to a chunk.
    QString uploadUrl;
    QString chunkMimeType;
    // The host cancelled while no request of the upload was in flight (from a callback).
    bool cancelRequested = false;
};

// The state of one download. It covers up to two requests: the transfer itself and, when the end
// of the transfer proves nothing about completeness, a question for the file's record.
struct DownloadTask {
    // Written beside the target and put in its place only when the download succeeds, so a
    // failed download never damages an existing file.
    QSaveFile file;
    // Must stay declared after the file it is built from: members are created in order of
    // declaration and destroyed in reverse, so the file exists for as long as this does.
    WriteBehind writeBehind{file};
    QString fileId;
    // The size the host gave, or 0 when it gave none or one that is not a number. A value of 0 or
    // less means unknown and switches the size comparisons off.
    qint64 fileSize = 0;
    // Counts the bytes the file has taken, not those still waiting in the reply.
    qint64 received = 0;
    // A guarded pointer, since the reply is deleted from the event loop after it has finished: it
    // then reads as null instead of dangling.
    QPointer<QNetworkReply> reply;
    bool statusChecked = false;
    bool refused = false;      // the service answered with an error status
    bool writeFailed = false;  // the local file could not take the bytes
    // The request in flight asks for the file's record, whose size must be the bytes received:
    // the reply ended without a length, and no size came from the host.
    bool askingRecordSize = false;
};

// Says whether the finished transfer had no other end mark than its closing connection. Must be
// asked while the reply still exists; once it is deleted the answer is false.
bool endedWithItsConnection(const DownloadTask& task) {
    return task.reply && endsWithItsConnection(task.reply->rawHeaderPairs());
}
}  // namespace

// Callbacks of the operations under way, one map per kind, keyed by ticket. The maps do more than
// store: HandleTicket finds out what a reply belongs to by looking for its ticket here, so an
// entry must stay until the operation's last request is answered. The sign-in callbacks come from
// the base.
struct CallbackStorage : public Ability::Auth::CallbackStorage {
    UploadStorage video;
    UploadStorage photo;
    FileAbility::CallbackStorage file;
    QMap<Ticket, Ability::Done<const QMultiMap<QDateTime, Ability::UploadingHistory::RecordInfo>&>>
        historyCallbacks;
    QMap<Ticket, Ability::Done<const QMap<QString, Ability::Quota::QuotaValue>&>> quotaCallbacks;
    QMap<Ticket, Ability::Done<QPixmap>> previewCallbacks;
};

const QString KaltorCloudProtocol::API_VERSION = QStringLiteral("API_VERSION");
const QString KaltorCloudProtocol::APP_ID_ON_CLOUD = QStringLiteral("APP_ID_ON_CLOUD");
const QString KaltorCloudProtocol::SSO_TOKEN = QStringLiteral("SSO_TOKEN");
const QString KaltorCloudProtocol::CHUNK_MIME_TYPE = QStringLiteral("CHUNK_MIME_TYPE");
const QString KaltorCloudProtocol::FILE_MIME_TYPE = QStringLiteral("FILE_MIME_TYPE");
const QString KaltorCloudProtocol::ID = QStringLiteral("ID");
const QString KaltorCloudProtocol::IS_PRIVATE = QStringLiteral("IS_PRIVATE");
const QString KaltorCloudProtocol::LIFE_TIME = QStringLiteral("LIFE_TIME");
const QString KaltorCloudProtocol::MD5_HASH = QStringLiteral("MD5_HASH");
const QString KaltorCloudProtocol::FILE_NAME = QStringLiteral("FILE_NAME");
const QString KaltorCloudProtocol::FILE_SIZE = QStringLiteral("FILE_SIZE");
const QString KaltorCloudProtocol::FILE_PREVIEW_WIDTH = QStringLiteral("FILE_PREVIEW_WIDTH");
const QString KaltorCloudProtocol::FILE_PREVIEW_HEIGHT = QStringLiteral("FILE_PREVIEW_HEIGHT");

// Holds the network side and all state of the service. It is a QObject so that signal connections
// and the timers of answerLater are tied to its lifetime: once it is gone, none of them can call
// back into it.
class KaltorCloudProtocol::Impl : public QObject {
public:
    Impl(const OAuth2::AuthInfo& info, const std::string& urlTemplate, bool defaultTemplate);
    ~Impl() override;

    QNetworkAccessManager networkManager;
    // Empty while signed out. After a sign-in with an SSO token it includes the "Bearer " prefix,
    // so it is the complete header value in both cases.
    QString token;
    // The requests in flight. An entry is removed just before its reply is handled or cancelled,
    // so a signal from a reply that is not listed here is ignored.
    std::map<QNetworkReply*, Ticket> replyTickets;
    QMap<Ticket, std::shared_ptr<UploadTask>> uploadTasks;
    QMap<Ticket, std::shared_ptr<DownloadTask>> downloadTasks;
    ::Kaltor::Social::CallbackStorage callbacks;
    QString clientSecret;
    QString clientId;
    std::string urlTemplate;
    // The header that carries the token. Each way of signing in sets it along with the token,
    // because the two depend on each other: a service token goes under its own header, an SSO
    // token under Authorization.
    const char* tokenHeader = X_AUTH_TOKEN_HEADER;
    int apiVersion = 1;
    QString appId;
    bool defaultTemplate = false;
    // Read whenever a request is built, so a change affects later requests and not those already
    // sent.
    int transferTimeoutMs = DEFAULT_TRANSFER_TIMEOUT_MS;

    // Frame.
    QString serviceTemplate() const;
    QString versioned(const QString& pattern, const QStringList& values = {}) const;
    QNetworkRequest CreateNetworkRequest(const QString& path) const;
    void track(QNetworkReply* reply, Ticket ticket);
    void onReplyFinished(QNetworkReply* reply);
    void HandleTicket(Ticket ticket, RequestResult result, const QByteArray& body);
    void CancelOperation(Ticket ticket);
    bool hasToken() const;
    void answerLater(std::function<void()> answer);
    // Takes the operation's callback and answers it Failure, with empty values, from the
    // event loop.
    template <typename... Payload>
    void failLater(QMap<Ticket, Ability::Done<Payload...>>& pending, Ticket ticket);

    // Sign-in.
    void SendTokenRequest(Ticket ticket, const QString& huid);
    void HandleAuth(Ticket ticket, RequestResult result, const QByteArray& body);

    // Upload.
    UploadStorage& uploadCallbacks(MediaType type);
    void UploadFile(Ticket ticket, const QMap<QString, QString>& params, const QString& path,
                    MediaType type);
    void refuseUpload(Ticket ticket, MediaType type, const QString& text);
    void HandleFileUploadProgress(Ticket ticket, RequestResult result, const QByteArray& body);
    void ProcessTaskWithRequestResult(Ticket ticket, RequestResult result, const QByteArray& body);
    void CountFailedReply(const std::shared_ptr<UploadTask>& task, const QByteArray& body);
    void CorrectConfirmedFilePartIfNeeded(const QByteArray& body,
                                          const std::shared_ptr<UploadTask>& task);
    QString rewriteUploadUrl(const QString& url) const;
    bool acceptsUploadUrl(const QUrl& url) const;
    bool sharesCredentialsWith(const QUrl& url) const;
    void SendFileChunk(Ticket ticket);
    void failUpload(Ticket ticket, const std::shared_ptr<UploadTask>& task, const QString& text);
    void HandleUploadProgress(QNetworkReply* reply, qint64 bytesSent, qint64 bytesTotal);
    void UpdateUploadProgressBarValue(Ticket ticket, int percent);
    void HandleFileUploadResult(Ticket ticket, RequestResult result, const QByteArray& body);

    // Files.
    void SendGetHistoryRequest(Ticket ticket);
    void RetrieveFileInfo(Ticket ticket, const FileAbility::FileFieldData& data);
    void RetrieveFileList(Ticket ticket);
    void DownloadFile(Ticket ticket, const FileAbility::FileFieldData& data);
    void refuseDownload(Ticket ticket);
    void DeleteFile(Ticket ticket, const FileAbility::FileFieldData& data);
    bool SendUserQuotaRequest(Ticket ticket);
    bool SendRetrievePreviewRequest(Ticket ticket, const QMap<QString, QString>& params);
    void HandleGetUploadHistory(Ticket ticket, RequestResult result, const QByteArray& body);
    void HandleRetrieveFileInfoResult(Ticket ticket, RequestResult result, const QByteArray& body);
    void HandleRetrieveFileListResult(Ticket ticket, RequestResult result, const QByteArray& body);
    bool DrainDownload(QNetworkReply* reply);
    void HandleDownloadProgress(QNetworkReply* reply, qint64 bytesReceived, qint64 bytesTotal);
    bool acceptsDownloadBody(DownloadTask& task);
    bool writeDownloaded(DownloadTask& task, const char* data, qint64 size);
    void HandleFileDownloadResult(Ticket ticket, RequestResult result, const QByteArray& body);
    RequestResult judgeDownloadEnd(DownloadTask& task, RequestResult result,
                                   const QByteArray& body);
    void askForRecordSize(Ticket ticket, DownloadTask& task);
    RequestResult judgeRecordSize(DownloadTask& task, RequestResult result, const QByteArray& body);
    void finishDownload(Ticket ticket, RequestResult result);
    void HandleDeleteResult(Ticket ticket, RequestResult result, const QByteArray& body);
    void HandleUserQuotaRequest(Ticket ticket, RequestResult result, const QByteArray& body);
    void HandleRetrievePreviewRequest(Ticket ticket, RequestResult result, const QByteArray& body);
};

// ---- Frame -------------------------------------------------------------------------------

KaltorCloudProtocol::Impl::Impl(const OAuth2::AuthInfo& info, const std::string& urlTemplate,
                                bool defaultTemplate)
    : clientSecret(info.clientSecret)
    , clientId(info.clientId)
    , urlTemplate(urlTemplate)
    , defaultTemplate(defaultTemplate) {
    // One slot serves every reply of this manager; which operation a reply belongs to is looked up
    // in replyTickets.
    connect(&networkManager, &QNetworkAccessManager::finished, this, &Impl::onReplyFinished);
}

KaltorCloudProtocol::Impl::~Impl() {
    // Requests in flight are abandoned: nothing they signal while the manager deletes them may
    // reach the handlers of an object that is going away.
    disconnect(&networkManager, nullptr, this, nullptr);
    // The manager's signal is not the only path back: uploads and downloads also connect their
    // replies' own progress and data signals, which have to be cut one by one.
    for (const auto& entry : replyTickets) disconnect(entry.first, nullptr, this, nullptr);
    replyTickets.clear();
}

QString KaltorCloudProtocol::Impl::serviceTemplate() const {
    // Asks the settings anew on each call instead of keeping the address, so requests follow the
    // endpoint the settings name at that moment.
    if (defaultTemplate)
        return Settings::endpoint(Settings::Endpoint::KaltorCloud) + DEFAULT_TEMPLATE_PATH;
    return QString::fromStdString(urlTemplate);
}

QString KaltorCloudProtocol::Impl::versioned(const QString& pattern,
                                             const QStringList& values) const {
    // Puts the API version in front of the values, so the first value a caller passes fills "%2".
    // With version 1, the values {"abc"} turn the deletion path into "api/v1/file/remove/abc".
    return fillPlaceholders(pattern, QStringList{QString::number(apiVersion)} + values);
}

QNetworkRequest KaltorCloudProtocol::Impl::CreateNetworkRequest(const QString& path) const {
    // The common start of the signed-in requests. The path must already be encoded; it is inserted
    // in a single pass, so its percent escapes are not mistaken for placeholders. There is no
    // check for a token here: callers ask hasToken before they start an operation.
    QNetworkRequest request(QUrl(fillPlaceholders(serviceTemplate(), {path}), QUrl::TolerantMode));
    request.setRawHeader(tokenHeader, token.toUtf8());
    request.setTransferTimeout(transferTimeoutMs);
    askForIdentityEncoding(request);
    return request;
}

void KaltorCloudProtocol::Impl::track(QNetworkReply* reply, Ticket ticket) {
    // Must run for each request before control returns to the event loop, or its reply would be
    // treated as already answered. A download has to be in downloadTasks by then, since that is
    // what exempts its reply from the size limit below.
    replyTickets[reply] = ticket;
    // Every reply but a download's is read whole when it ends; a download goes to its file.
    if (!downloadTasks.contains(ticket)) limitReplySize(reply);
}

bool KaltorCloudProtocol::Impl::hasToken() const {
    // Checks just that a token is held, without asking the service; a token the service no longer
    // accepts shows up as a failed reply.
    if (!token.isEmpty()) return true;
    LOG(ERROR) << NO_TOKEN_TEXT.toStdString();
    return false;
}

void KaltorCloudProtocol::Impl::answerLater(std::function<void()> answer) {
    // Gives callers their ticket before the callback for it runs. The timer has this object as its
    // context, so the answer is dropped if the object is destroyed first. The callback is already
    // out of its map by then, so a later cancel finds nothing and the answer stands.
    QTimer::singleShot(0, this, std::move(answer));
}

template <typename... Payload>
void KaltorCloudProtocol::Impl::failLater(QMap<Ticket, Ability::Done<Payload...>>& pending,
                                          Ticket ticket) {
    // The callback leaves the map now and only the call is put off. Reference and const are
    // stripped from the payload types to create the empty values: a callback that takes a const
    // reference to a map gets a default map, and one without payload gets just the ticket and
    // Failure.
    auto callback = takeCallback(pending, ticket);
    answerLater([callback, ticket] {
        if (callback) callback(ticket, Failure, std::decay_t<Payload>()...);
    });
}

void KaltorCloudProtocol::Impl::onReplyFinished(QNetworkReply* reply) {
    // Deletion is put off to the event loop because this slot runs from the reply's own signal,
    // and because the download handler still reads the reply's headers below.
    reply->deleteLater();
    const auto entry = replyTickets.find(reply);
    const bool pending = entry != replyTickets.end();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError) {
        // Qt's error string repeats the whole URL, signature included: it is not logged.
        // Pending and aborted: Qt's transfer time-out, unless a failed local write or the size
        // limit stopped it.
        const auto download = pending ? downloadTasks.value(entry->second) : nullptr;
        const bool timedOut = pending && reply->error() == QNetworkReply::OperationCanceledError &&
                              !(download && download->writeFailed) && !exceedsReplyLimit(reply);
        LOG(ERROR) << "Request failed: error " << reply->error() << (timedOut ? " (timed out)" : "")
                   << ", HTTP status " << status << "\n"
                   << urlForLog(reply->request().url());
    } else if (!isSuccessStatus(reply)) {
        LOG(ERROR) << "Unexpected HTTP status " << status << "\n"
                   << urlForLog(reply->request().url());
    }
    if (!pending) return;  // cancelled: already answered
    const Ticket ticket = entry->second;
    // The entry goes before the handler runs, so that a cancel from inside a callback finds
    // only a request that is really in flight.
    replyTickets.erase(entry);
    const bool failed = !isSuccessfulReply(reply);
    // A named local, so it exists during the whole HandleTicket call and ends after it; as a
    // temporary it would be gone before the handler runs.
    const NoReplyCame handingOn(gotNoReply(reply));
    // The handler gets the body and the verdict separately, as error replies may hold text it
    // needs, such as how much of an upload the service kept. A reply that is no longer open cannot
    // be read and counts as empty. For a download this is just the remainder that was not yet
    // drained to the file.
    HandleTicket(ticket, failed ? Failure : Success,
                 reply->isOpen() ? reply->readAll() : QByteArray());
}

// Both finished and cancelled requests end up here. An upload is recognised by its entry among the
// progress callbacks, not the result callbacks, so that entry must exist even when the caller gave
// an empty progress callback, and it has to be removed before the final result is handed out.
void KaltorCloudProtocol::Impl::HandleTicket(Ticket ticket, RequestResult result,
                                             const QByteArray& body) {
    if (callbacks.authCallbacks.contains(ticket)) {
        HandleAuth(ticket, result, body);
    } else if (callbacks.video.progressCallbacks.contains(ticket) ||
               callbacks.photo.progressCallbacks.contains(ticket) ||
               callbacks.file.progressCallbacks.contains(ticket)) {
        HandleFileUploadProgress(ticket, result, body);
    } else if (callbacks.historyCallbacks.contains(ticket)) {
        HandleGetUploadHistory(ticket, result, body);
    } else if (callbacks.file.deleteCallbacks.contains(ticket)) {
        HandleDeleteResult(ticket, result, body);
    } else if (callbacks.file.fileInfoCallbacks.contains(ticket)) {
        HandleRetrieveFileInfoResult(ticket, result, body);
    } else if (callbacks.file.fileListCallbacks.contains(ticket)) {
        HandleRetrieveFileListResult(ticket, result, body);
    } else if (callbacks.file.downloadCallbacks.contains(ticket)) {
        HandleFileDownloadResult(ticket, result, body);
    } else if (callbacks.quotaCallbacks.contains(ticket)) {
        HandleUserQuotaRequest(ticket, result, body);
    } else if (callbacks.previewCallbacks.contains(ticket)) {
        HandleRetrievePreviewRequest(ticket, result, body);
    } else {
        LOG(ERROR) << "Unknown ticket";
    }
}

void KaltorCloudProtocol::Impl::CancelOperation(Ticket ticket) {
    // The map is keyed by reply, so the ticket has to be searched for. An operation has at most
    // one request in flight, which is why the search can stop at the first match. A ticket that is
    // unknown or already answered matches nothing and the call has no effect.
    for (auto it = replyTickets.begin(); it != replyTickets.end(); ++it) {
        if (it->second != ticket) continue;
        QNetworkReply* reply = it->first;
        // The entry goes first: abort() reports the reply finished at once, and the reply slot
        // must then take it for an answered request.
        replyTickets.erase(it);
        reply->abort();
        HandleTicket(ticket, Cancelled, CANCELLED_BODY);
        return;
    }
    // An upload between two of its requests (the host cancels from its progress callback):
    // it ends as soon as that callback returns.
    const auto task = uploadTasks.value(ticket);
    if (task) task->cancelRequested = true;
}

// ---- Sign-in -----------------------------------------------------------------------------

void KaltorCloudProtocol::Impl::SendTokenRequest(Ticket ticket, const QString& huid) {
    // Seconds since the epoch. The same text is both signed and sent, so it must be taken once: a
    // second reading could fall into the next second and no longer match the signature.
    const QString time = QString::number(static_cast<qint64>(std::time(nullptr)));
    // The service checks the signature over the raw values, which it decodes from the query.
    const QString signature = QString::fromLatin1(
        QCryptographicHash::hash((huid + time + clientSecret).toUtf8(), QCryptographicHash::Md5)
            .toHex());
    const QString path = versioned(TOKEN_PATH, {percentEncoded(huid), percentEncoded(time),
                                                signature, percentEncoded(clientId)});
    // Built by hand rather than with CreateNetworkRequest, which would attach the token header,
    // whereas this request is the one that obtains a token.
    QNetworkRequest request(QUrl(fillPlaceholders(serviceTemplate(), {path}), QUrl::TolerantMode));
    request.setTransferTimeout(transferTimeoutMs);
    askForIdentityEncoding(request);
    track(networkManager.get(request), ticket);
}

// Starts from Failure and changes it in one place, where a usable token was stored. A body that is
// no JSON runs neither of the two lambdas below and so ends as Failure. A refused sign-in leaves
// an earlier token as it was. The lambdas may capture locals by reference, because ParseJson calls
// them before it returns.
void KaltorCloudProtocol::Impl::HandleAuth(Ticket ticket, RequestResult result,
                                           const QByteArray& body) {
    bool found = false;
    auto callback = takeCallback(callbacks.authCallbacks, ticket, &found);
    if (!found) {
        LOG(ERROR) << "No callback for ticket";
        return;
    }
    RequestResult answer = Failure;
    if (result == Cancelled) {
        answer = Cancelled;
    } else {
        ParseJson(
            body, JsonLog::LengthOnly,
            [](const QJsonObject& object) { return containsKey(object, KEY_ACCESS_TOKEN); },
            [&](const QJsonObject& object) {
                const QJsonValue value = object.value(KEY_ACCESS_TOKEN);
                // Only a real token from a successful reply signs the user in; it goes into
                // a header of every request, where a line break would add headers of its own.
                if (result == Success && value.isString() && !value.toString().isEmpty() &&
                    !hasControlCharacters(value.toString())) {
                    token = value.toString();
                    // An earlier SSO sign-in may have switched the header to Authorization, which
                    // would not suit this token.
                    tokenHeader = X_AUTH_TOKEN_HEADER;
                    answer = Success;
                } else {
                    LOG(ERROR) << "Authorization denied: the token reply holds no usable token";
                }
            },
            // The reply may hold credentials under a name of its own.
            [&] {
                LOG(ERROR) << "Authorization denied: " << bodyForLog(body, JsonLog::LengthOnly);
            });
    }
    // Comes last, with the token already in place, so the callback can start further operations
    // directly.
    if (callback) callback(ticket, answer);
}

// ---- Upload ------------------------------------------------------------------------------

UploadStorage& KaltorCloudProtocol::Impl::uploadCallbacks(MediaType type) {
    // Start, progress and result of an upload must go through here with the same kind, or they
    // would look in different maps. Anything that is neither a video nor a picture belongs to the
    // general file maps.
    switch (type) {
        case Video:
            return callbacks.video;
        case Image:
            return callbacks.photo;
        case Other:
            break;
    }
    return callbacks.file;
}

// Opens an upload: it checks the input, opens the file and asks the service for an address to send
// the chunks to. No file content goes out here; the reply to this request starts the first chunk
// in HandleFileUploadProgress. Each refusal happens before a task is stored, so nothing has to be
// undone except the callbacks, which refuseUpload takes care of.
void KaltorCloudProtocol::Impl::UploadFile(Ticket ticket, const QMap<QString, QString>& params,
                                           const QString& path, MediaType type) {
    if (!hasToken()) {
        refuseUpload(ticket, type, NO_TOKEN_TEXT);
        return;
    }
    if (params.contains(KaltorCloudProtocol::ID) &&
        !namesOneItem(params.value(KaltorCloudProtocol::ID))) {
        LOG(ERROR) << "Invalid file id for upload";
        refuseUpload(ticket, type, QStringLiteral("Invalid file id"));
        return;
    }
    if (!typesFitHeaders(params)) {
        LOG(ERROR) << INVALID_TYPE_TEXT.toStdString();
        refuseUpload(ticket, type, INVALID_TYPE_TEXT);
        return;
    }
    auto task = std::make_shared<UploadTask>();
    task->mediaType = type;
    task->filePath = path;
    task->chunkMimeType = params.value(KaltorCloudProtocol::CHUNK_MIME_TYPE);
    task->file.setFileName(path);
    // Only a regular file: opening a named pipe would block until something writes to it.
    if (!QFileInfo(path).isFile() || !task->file.open(QIODevice::ReadOnly)) {
        LOG(ERROR) << CANNOT_OPEN_TEXT.toStdString();
        refuseUpload(ticket, type, CANNOT_OPEN_TEXT);
        return;
    }
    // The size is taken once: the request announces the same size the chunks then name.
    task->fileSize = task->file.size();
    // Stored before the request is sent, because the handler of its reply does nothing without a
    // task.
    uploadTasks.insert(ticket, task);

    const QString fileMimeType = params.value(KaltorCloudProtocol::FILE_MIME_TYPE);
    // A type named by the host takes precedence over the one derived from the file's suffix.
    const QString contentType = fileMimeType.isEmpty()
                                    ? GetContentType(type, QFileInfo(path).completeSuffix())
                                    : fileMimeType;
    QJsonObject body;
    // JSON numbers are doubles, which hold any byte count up to 2^53 exactly.
    body.insert(KEY_SIZE, static_cast<double>(task->fileSize));
    if (params.contains(KaltorCloudProtocol::MD5_HASH))
        body.insert(KEY_MD5_HASH, params.value(KaltorCloudProtocol::MD5_HASH));
    QString requestPath;
    const QString id = params.value(KaltorCloudProtocol::ID);
    // With an id the upload goes to that existing file, and the body names nothing but the size
    // and, if given, the hash. Without one a new file is created, and only then are the name,
    // type, privacy, lifetime and application sent.
    if (params.contains(KaltorCloudProtocol::ID)) {
        requestPath = versioned(UPLOAD_PATH, {percentEncoded(id)});
    } else {
        body.insert(KEY_NAME, QFileInfo(path).fileName());
        body.insert(KEY_TYPE, contentType);
        if (params.value(KaltorCloudProtocol::IS_PRIVATE) == TRUE_TEXT)
            body.insert(KEY_PRIVATE, true);
        if (params.contains(KaltorCloudProtocol::LIFE_TIME))
            body.insert(KEY_LIFETIME, params.value(KaltorCloudProtocol::LIFE_TIME).toInt());
        requestPath = versioned(CREATE_PATH);
        if (!appId.isEmpty()) requestPath += CREATE_APP_QUERY + percentEncoded(appId);
    }
    QNetworkRequest request = CreateNetworkRequest(requestPath);
    request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    track(networkManager.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact)), ticket);
}

// For uploads that are turned down before any request: both callback entries go, and the result
// callback is answered later with the text and an empty id. The progress callback is not called.
void KaltorCloudProtocol::Impl::refuseUpload(Ticket ticket, MediaType type, const QString& text) {
    UploadStorage& storage = uploadCallbacks(type);
    storage.progressCallbacks.remove(ticket);
    auto callback = takeCallback(storage.resultCallbacks, ticket);
    answerLater([callback, ticket, text] {
        if (callback) callback(ticket, Failure, createSharingResult(QString(), text));
    });
}

// Drives an upload from reply to reply. The first reply brings the address, each later one answers
// a chunk. Every round judges the reply, settles how far the file is confirmed, reports progress
// and then sends the next chunk or, when nothing is left, examines the last reply. A failed chunk
// takes the same road: once position is set back, sending the next chunk is the retry.
void KaltorCloudProtocol::Impl::HandleFileUploadProgress(Ticket ticket, RequestResult result,
                                                         const QByteArray& body) {
    const std::shared_ptr<UploadTask> task = uploadTasks.value(ticket);
    if (!task) {
        LOG(ERROR) << "No upload task for ticket";
        return;
    }
    UploadStorage& storage = uploadCallbacks(task->mediaType);
    if (task->uploadUrl.isEmpty()) {
        QString uploadUrl;
        const int parsed = ParseJson(
            body, JsonLog::Excerpt,
            [this, &uploadUrl](const QJsonObject& object) {
                if (!containsKey(object, KEY_UPLOAD_URL)) return false;
                // The address is put into the outer variable while it is being checked; the
                // refusal lambda empties it again, so an unacceptable address does not reach the
                // task.
                uploadUrl = rewriteUploadUrl(object.value(KEY_UPLOAD_URL).toString());
                return acceptsUploadUrl(QUrl(uploadUrl, QUrl::TolerantMode));
            },
            nullptr,
            [&] {
                LOG(ERROR) << "Failed reading URL for upload file";
                uploadUrl.clear();
                task->failed = true;
            });
        // Without JSON there is no address and nothing to retry. Position and chunkStart are both
        // still 0, so HandleFileUploadResult sees no outstanding bytes and ends the upload.
        if (parsed == 0) {
            storage.progressCallbacks.remove(ticket);
            HandleFileUploadResult(ticket, Failure, body);
            return;
        }
        task->uploadUrl = uploadUrl;
    }

    ProcessTaskWithRequestResult(ticket, result, body);
    // Covers a refused address, used-up retries and a cancel during a chunk. The result may be
    // Success here, when the reply arrived well but its address was refused;
    // HandleFileUploadResult turns that into Failure because the task is marked as failed.
    if (task->failed) {
        storage.progressCallbacks.remove(ticket);
        HandleFileUploadResult(ticket, result, body);
        return;
    }
    if (result == Success)
        task->chunkStart = task->position;
    else
        CorrectConfirmedFilePartIfNeeded(body, task);

    // Reports confirmed bytes only. After a failed reply this can be less than the value reported
    // while the chunk was under way.
    UpdateUploadProgressBarValue(ticket, percentOf(task->chunkStart, task->fileSize));
    // The progress callback may have cancelled the upload, or ended the object's interest in it.
    if (uploadTasks.value(ticket) != task) return;
    if (task->cancelRequested) {
        LOG(WARNING) << "Upload task with ticket " << ticket << " cancelled";
        task->failed = true;
        storage.progressCallbacks.remove(ticket);
        HandleFileUploadResult(ticket, Cancelled, CANCELLED_BODY);
        return;
    }
    // On the first reply both offsets are 0, so a file with content sends its first chunk here. An
    // empty file has nothing to send and goes on below, where this first reply must itself say
    // that the upload is complete.
    if (task->fileSize > task->position) {
        SendFileChunk(ticket);
        return;
    }

    // From here the ticket is no longer recognised as a running upload. All bytes being sent is
    // not enough: the last reply must hold "complete" as a JSON true, since any value that is not
    // a boolean reads as false.
    storage.progressCallbacks.remove(ticket);
    bool complete = false;
    const int parsed = ParseJson(
        body, JsonLog::Excerpt,
        [](const QJsonObject& object) { return containsKey(object, KEY_COMPLETE); },
        [&](const QJsonObject& object) { complete = object.value(KEY_COMPLETE).toBool(); },
        [] { LOG(ERROR) << "Unknown server reply"; });
    if (parsed == 1 && complete) {
        HandleFileUploadResult(ticket, result, body);
        return;
    }
    if (parsed == 1) LOG(ERROR) << "File upload complete. But status on server \"not complete\"";
    HandleFileUploadResult(ticket, Failure, body);
}

// Decides whether the upload may go on and keeps the retry count. It leaves the offsets alone; the
// caller adjusts those afterwards from the same reply, so this check still sees the state in which
// the chunk was sent.
void KaltorCloudProtocol::Impl::ProcessTaskWithRequestResult(Ticket ticket, RequestResult result,
                                                             const QByteArray& body) {
    const std::shared_ptr<UploadTask> task = uploadTasks.value(ticket);
    if (!task) return;
    switch (result) {
        case Cancelled:
            LOG(WARNING) << "Upload task with ticket " << ticket << " cancelled";
            task->failed = true;
            break;
        case Success:
            // Only new ground resets the retries: a service that goes back and then takes
            // again bytes it already held would otherwise keep the upload going for ever.
            if (task->position > task->chunkStart && task->position <= task->furthestConfirmed) {
                // Example: 1048576 bytes were confirmed once, then a failed reply took the upload
                // back to 524288. The next chunk ends at 1048576 again, which is accepted but uses
                // up a retry. The chunk after it goes beyond the old mark and clears the count.
                LOG(WARNING) << "Upload task with ticket " << ticket << ": nothing held beyond "
                             << task->furthestConfirmed << " bytes";
                CountFailedReply(task, body);
                break;
            }
            task->furthestConfirmed = qMax(task->furthestConfirmed, task->position);
            task->retries = 0;
            break;
        case Failure:
            // A task already marked as failed, for instance over its address, is not counted or
            // logged a second time.
            if (task->failed) break;
            LOG(ERROR) << "Upload task with ticket " << ticket
                       << " failed, chunk size = " << task->position - task->chunkStart;
            CountFailedReply(task, body);
            break;
    }
}

void KaltorCloudProtocol::Impl::CountFailedReply(const std::shared_ptr<UploadTask>& task,
                                                 const QByteArray& body) {
    // With a limit of 3, the first three failed replies raise the count to 1, 2 and 3, and the
    // fourth marks the task as failed. Nothing is sent from here; the caller goes on to the next
    // chunk when the task is still good.
    if (task->retries > MAX_RETRIES - 1) {
        task->failed = true;
        LOG(ERROR) << "Retry limit exceeded";
    } else {
        ++task->retries;
        LOG(WARNING) << "Trying again, retry " << task->retries << " of " << MAX_RETRIES
                     << " Error: " << bodyForLog(body);
    }
}

// Finds the offset from which to resume after a failed reply. With bytes 524288 to 1048575 in
// flight, an error of "Last loaded part is 600000" sets both offsets to 600000, and the next chunk
// covers 600000 to 1124287 if the file is that long. The count may also lie before the chunk's
// start, in which case earlier bytes are sent again.
void KaltorCloudProtocol::Impl::CorrectConfirmedFilePartIfNeeded(
    const QByteArray& body, const std::shared_ptr<UploadTask>& task) {
    const int parsed = ParseJson(
        body, JsonLog::Excerpt,
        [&task](const QJsonObject& object) {
            if (!containsKey(object, KEY_ERROR)) return false;
            QString error = object.value(KEY_ERROR).toString();
            if (!error.contains(LAST_LOADED_PART, Qt::CaseSensitive)) return false;
            bool ok = false;
            // The whole remainder must be a number, so an error with further words around the
            // count is not used.
            const qint64 held = error.remove(LAST_LOADED_PART, Qt::CaseSensitive).toLongLong(&ok);
            if (!ok || held < 0) return false;
            // The service can only hold bytes it was sent: resuming beyond them would leave a
            // gap in the file that nothing fills.
            if (held > task->position) {
                LOG(ERROR) << "The service claims " << held << " bytes, more than the "
                           << task->position << " sent: not taken";
                return false;
            }
            // Both offsets move together, which marks nothing as outstanding. This happens inside
            // the validator, so a reply that is refused above leaves the task untouched.
            task->position = task->chunkStart = held;
            task->furthestConfirmed = qMax(task->furthestConfirmed, held);
            LOG(INFO) << "Confirmed file part corrected to " << held;
            return true;
        },
        nullptr, nullptr);
    // The service named no usable count: the whole chunk is taken as lost and goes out again from
    // its start.
    if (parsed != 1) task->position = task->chunkStart;
}

QString KaltorCloudProtocol::Impl::rewriteUploadUrl(const QString& url) const {
    // The first group is greedy, so the last version segment is the one replaced: with API version
    // 3, "host/v1/x/v2/abc" becomes "host/v1/x/v3/abc". An address without such a segment, or an
    // empty one, is returned unchanged.
    QRegExp versionSegment(UPLOAD_URL_VERSION_PATTERN, Qt::CaseSensitive);
    if (!versionSegment.exactMatch(url)) return url;
    return fillPlaceholders(
        UPLOAD_URL_VERSION_FORM,
        {versionSegment.cap(1), QString::number(apiVersion), versionSegment.cap(2)});
}

bool KaltorCloudProtocol::Impl::acceptsUploadUrl(const QUrl& url) const {
    // Decides whether chunks may be sent to an address at all. Over https any host will do;
    // whether the token goes along is a separate decision, made by sharesCredentialsWith for each
    // chunk. A missing or relative address has no host and is refused.
    if (!url.isValid() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https")) return true;
    // Plain http only where the service itself is reached that way, or on this machine.
    if (scheme != QLatin1String("http")) return false;
    return Settings::isLoopbackHost(url.host()) || sharesCredentialsWith(url);
}

bool KaltorCloudProtocol::Impl::sharesCredentialsWith(const QUrl& url) const {
    // Filling the template with an empty path leaves the service's own address, whose host and
    // scheme are compared with the target's.
    const QUrl service(fillPlaceholders(serviceTemplate(), {QString()}), QUrl::TolerantMode);
    const QString serviceHost = service.host().toLower();
    const QString host = url.host().toLower();
    if (serviceHost.isEmpty()) return false;
    // The dot is part of the comparison: for the service host "a.b", "x.a.b" belongs to it and
    // "xa.b" does not.
    if (host != serviceHost && !host.endsWith(QLatin1Char('.') + serviceHost)) return false;
    // The token never travels in clear where the service itself is reached over https.
    return url.scheme().toLower() == service.scheme().toLower() ||
           url.scheme().toLower() == QLatin1String("https");
}

// Sends the next chunk from position. The caller must have made sure that bytes are left: with
// none, the range would end before it begins.
void KaltorCloudProtocol::Impl::SendFileChunk(Ticket ticket) {
    const std::shared_ptr<UploadTask> task = uploadTasks.value(ticket);
    if (!task) return;
    const qint64 length = qMin(task->fileSize - task->position, CHUNK_SIZE);
    // The range header counts inclusively, hence the minus one. The last chunk of a 1200000-byte
    // file starts at 1048576, has 151424 bytes and is announced as "bytes
    // 1048576-1199999/1200000".
    const qint64 last = task->position + length - 1;
    LOG(INFO) << "Uploading file: " << task->position << " - " << last << " from "
              << task->fileSize;
    // Each chunk is read from its own offset, and only a complete chunk goes out: a file
    // that shrank or cannot be read must not shift or truncate what the service stores.
    QByteArray chunk;
    if (task->file.seek(task->position)) chunk = task->file.read(length);
    if (chunk.size() != length) {
        LOG(ERROR) << CANNOT_READ_TEXT.toStdString() << ": " << chunk.size() << " of " << length
                   << " bytes at " << task->position;
        failUpload(ticket, task, CANNOT_READ_TEXT);
        return;
    }
    const QUrl url(task->uploadUrl, QUrl::TolerantMode);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentLengthHeader, length);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      task->chunkMimeType.isEmpty()
                          ? GetContentType(task->mediaType, QStringLiteral("*"))
                          : task->chunkMimeType);
    // Set by hand, since the upload address comes from a reply and may lie on a foreign host,
    // which must not receive the token.
    if (sharesCredentialsWith(url)) request.setRawHeader(tokenHeader, token.toUtf8());
    request.setRawHeader(CONTENT_RANGE_HEADER,
                         fillPlaceholders(CONTENT_RANGE_FORM,
                                          {QString::number(task->position), QString::number(last),
                                           QString::number(task->fileSize)})
                             .toLatin1());
    request.setTransferTimeout(transferTimeoutMs);
    askForIdentityEncoding(request);
    QNetworkReply* reply = networkManager.put(request, chunk);
    track(reply, ticket);
    connect(reply, &QNetworkReply::uploadProgress, this,
            [this, reply](qint64 sent, qint64 total) { HandleUploadProgress(reply, sent, total); });
    // Moves ahead at once, before the service has confirmed anything. Until the reply arrives, the
    // gap to chunkStart marks the chunk in flight, and the reply handlers need that gap to know
    // what to confirm or send again.
    task->position += length;
}

void KaltorCloudProtocol::Impl::failUpload(Ticket ticket, const std::shared_ptr<UploadTask>& task,
                                           const QString& text) {
    // Ends the upload from inside a reply's handling, when the caller has long had its ticket, so
    // the answer is given directly and not through answerLater. The flag makes
    // HandleFileUploadResult answer Failure and pass the text on.
    task->failed = true;
    uploadCallbacks(task->mediaType).progressCallbacks.remove(ticket);
    HandleFileUploadResult(ticket, Failure, text.toUtf8());
}

// Adds what has gone out of the current chunk to the confirmed bytes: with 524288 confirmed and
// 262144 sent of a 1200000-byte file it reports 66. A reply that is no longer listed was cancelled
// or is already being handled, and its late signals are dropped.
void KaltorCloudProtocol::Impl::HandleUploadProgress(QNetworkReply* reply, qint64 bytesSent,
                                                     qint64 bytesTotal) {
    const auto entry = replyTickets.find(reply);
    if (entry == replyTickets.end() || bytesTotal == 0) return;
    const std::shared_ptr<UploadTask> task = uploadTasks.value(entry->second);
    if (!task) return;
    UpdateUploadProgressBarValue(entry->second,
                                 percentOf(task->chunkStart + bytesSent, task->fileSize));
}

void KaltorCloudProtocol::Impl::UpdateUploadProgressBarValue(Ticket ticket, int percent) {
    const std::shared_ptr<UploadTask> task = uploadTasks.value(ticket);
    if (!task) return;
    const auto& progress = uploadCallbacks(task->mediaType).progressCallbacks;
    const auto it = progress.constFind(ticket);
    if (it == progress.constEnd() || !it.value()) return;
    // A copy: the callback may cancel the upload, which removes the stored one.
    const Ability::Progress callback = it.value();
    callback(ticket, percent);
}

// Ends an upload and answers its callback once. Callback and task are taken out of their maps
// first, so a callback that starts or cancels something meets no remains of this upload. The file
// is closed before the callback runs, which may therefore move or delete it.
void KaltorCloudProtocol::Impl::HandleFileUploadResult(Ticket ticket, RequestResult result,
                                                       const QByteArray& body) {
    const std::shared_ptr<UploadTask> task = uploadTasks.value(ticket);
    if (!task) {
        LOG(ERROR) << "No upload task for ticket";
        return;
    }
    if (result == Cancelled) task->failed = true;
    // Bytes still waiting for confirmation mean the upload is not over, unless it has failed.
    if (!task->failed && task->chunkStart != task->position) return;

    bool found = false;
    auto callback = takeCallback(uploadCallbacks(task->mediaType).resultCallbacks, ticket, &found);
    // Kept for the result, because the file's id is read from it when the reply holds no file
    // object.
    const QString uploadUrl = task->uploadUrl;
    task->uploadUrl.clear();
    uploadTasks.remove(ticket);
    task->file.close();
    if (!found) {
        LOG(ERROR) << "No callback for ticket";
        return;
    }

    if (task->failed) {
        LOG(ERROR) << "Upload was aborted. Error:" << bodyForLog(body);
        if (callback)
            callback(ticket, result == Cancelled ? Cancelled : Failure,
                     createSharingResult(uploadUrl, QString::fromUtf8(body)));
        return;
    }
    KaltorCloudFileInfo info;
    const int parsed = ParseJson(
        body, JsonLog::Excerpt,
        [](const QJsonObject& object) { return containsKey(object, KEY_COMPLETE); },
        [&info](const QJsonObject& object) { info = parseFileInfo(object); },
        [&body] { LOG(ERROR) << "Failed to share file: " << bodyForLog(body); });
    // Success can arrive here only after HandleFileUploadProgress has seen "complete" as true. A
    // body that is no JSON is answered as Failure with the id from the upload address; otherwise
    // the caller's verdict is passed on with whatever the body told of the file.
    if (!callback) return;
    if (parsed == 0)
        callback(ticket, Failure, createSharingResult(uploadUrl, QString::fromUtf8(body)));
    else
        callback(ticket, result, sharingResultOf(info, QString::fromUtf8(body)));
}

// ---- Files -------------------------------------------------------------------------------

void KaltorCloudProtocol::Impl::SendGetHistoryRequest(Ticket ticket) {
    if (!hasToken()) {
        failLater(callbacks.historyCallbacks, ticket);
        return;
    }
    track(networkManager.get(CreateNetworkRequest(versioned(HISTORY_PATH))), ticket);
}

void KaltorCloudProtocol::Impl::RetrieveFileInfo(Ticket ticket,
                                                 const FileAbility::FileFieldData& data) {
    const QString id = data.values.value(KaltorCloudProtocol::ID);
    const bool validId = namesOneItem(id);
    if (!validId) LOG(ERROR) << "Invalid file id for file information";
    if (!validId || !hasToken()) {
        failLater(callbacks.file.fileInfoCallbacks, ticket);
        return;
    }
    track(networkManager.get(CreateNetworkRequest(versioned(FILE_INFO_PATH, {percentEncoded(id)}))),
          ticket);
}

void KaltorCloudProtocol::Impl::RetrieveFileList(Ticket ticket) {
    // Without an application id the list covers the files of all applications. The check below is
    // still needed, because the id comes from the host and becomes a path segment.
    const QString application = appId.isEmpty() ? ALL_APPLICATIONS : appId;
    const bool validApplication = namesOneItem(application);
    if (!validApplication) LOG(ERROR) << "Invalid application id for the file list";
    if (!validApplication || !hasToken()) {
        failLater(callbacks.file.fileListCallbacks, ticket);
        return;
    }
    track(networkManager.get(
              CreateNetworkRequest(versioned(FILE_LIST_PATH, {percentEncoded(application)}))),
          ticket);
}

// For downloads turned down before a request was sent. No task is stored at that point; a
// temporary file has not been opened either, so only the callbacks are left to clear.
void KaltorCloudProtocol::Impl::refuseDownload(Ticket ticket) {
    callbacks.file.downloadProgressCallbacks.remove(ticket);
    failLater(callbacks.file.downloadCallbacks, ticket);
}

// Starts a download that streams to a temporary file beside the target. Data then arrives through
// DrainDownload while the transfer runs, and what is left over comes with the finished reply to
// HandleFileDownloadResult.
void KaltorCloudProtocol::Impl::DownloadFile(Ticket ticket,
                                             const FileAbility::FileFieldData& data) {
    if (!hasToken()) {
        refuseDownload(ticket);
        return;
    }
    const QString id = data.values.value(KaltorCloudProtocol::ID);
    if (!namesOneItem(id)) {
        LOG(ERROR) << "Invalid file id for download";
        refuseDownload(ticket);
        return;
    }
    auto task = std::make_shared<DownloadTask>();
    task->fileId = id;
    // Text that is missing or not a number gives 0, which stands for an unknown size. The end of
    // the transfer then decides whether the file's record has to be asked.
    task->fileSize = data.values.value(KaltorCloudProtocol::FILE_SIZE).toLongLong();
    const QString fileName = data.values.value(KaltorCloudProtocol::FILE_NAME);
    task->file.setFileName(fileName);
    if (fileName.isEmpty() || !isDownloadTarget(fileName) ||
        !task->file.open(QIODevice::WriteOnly)) {
        LOG(ERROR) << "Cannot open " << fileName.toStdString() << " to write";
        refuseDownload(ticket);
        return;
    }
    // Must come before track, which would otherwise put the size limit for ordinary replies on the
    // download.
    downloadTasks.insert(ticket, task);
    QNetworkRequest request = CreateNetworkRequest(versioned(DOWNLOAD_PATH, {percentEncoded(id)}));
    // It goes to the file: of any size, and inflated by Qt when the service compresses it.
    setWithoutReplyLimit(request);
    QNetworkReply* reply = networkManager.get(request);
    task->reply = reply;
    // The transfer waits while this much is unread, so a download holds little more than it;
    // arrivals are drained in pieces of at least DOWNLOAD_READ_THRESHOLD and the rest when the
    // reply finishes; progress is reported with the progress signal.
    reply->setReadBufferSize(DOWNLOAD_READ_BUFFER_SIZE);
    track(reply, ticket);
    // Connecting after the request was started loses nothing, since Qt delivers these signals from
    // the event loop.
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] { DrainDownload(reply); });
    connect(reply, &QNetworkReply::downloadProgress, this,
            [this, reply](qint64 received, qint64 total) {
                HandleDownloadProgress(reply, received, total);
            });
}

void KaltorCloudProtocol::Impl::DeleteFile(Ticket ticket, const FileAbility::FileFieldData& data) {
    const QString id = data.values.value(KaltorCloudProtocol::ID);
    const bool validId = namesOneItem(id);
    if (!validId) LOG(ERROR) << "Invalid file id for delete";
    if (!validId || !hasToken()) {
        failLater(callbacks.file.deleteCallbacks, ticket);
        return;
    }
    track(networkManager.deleteResource(
              CreateNetworkRequest(versioned(DELETE_PATH, {percentEncoded(id)}))),
          ticket);
}

// Unlike the file operations, a refusal is reported through the return value and not to the
// callback; userQuota then removes the callback and returns the invalid ticket.
bool KaltorCloudProtocol::Impl::SendUserQuotaRequest(Ticket ticket) {
    if (!hasToken()) return false;
    // An empty application id asks for the account's quota ("limit/").
    if (!appId.isEmpty() && !namesOneItem(appId)) {
        LOG(ERROR) << "Invalid application id for the quota";
        return false;
    }
    track(networkManager.get(CreateNetworkRequest(versioned(QUOTA_PATH, {percentEncoded(appId)}))),
          ticket);
    return true;
}

// Returns false, with the reason in the log, when the request cannot be built; retrievePreview
// then drops the callback. The three parameters are checked for presence before the path is put
// together, as a gap would produce a path that names another resource.
bool KaltorCloudProtocol::Impl::SendRetrievePreviewRequest(Ticket ticket,
                                                           const QMap<QString, QString>& params) {
    if (!hasToken()) return false;
    if (!params.contains(KaltorCloudProtocol::ID)) {
        LOG(ERROR) << "No id for retrieving preview request";
        return false;
    }
    if (!params.contains(KaltorCloudProtocol::FILE_PREVIEW_HEIGHT)) {
        LOG(ERROR) << "No height for retrieving preview request";
        return false;
    }
    if (!params.contains(KaltorCloudProtocol::FILE_PREVIEW_WIDTH)) {
        LOG(ERROR) << "No width for retrieving preview request";
        return false;
    }
    const QString id = params.value(KaltorCloudProtocol::ID);
    if (!namesOneItem(id)) {
        LOG(ERROR) << "Invalid id for retrieving preview request";
        return false;
    }
    const QString path = versioned(
        PREVIEW_PATH,
        {percentEncoded(id), percentEncoded(params.value(KaltorCloudProtocol::FILE_PREVIEW_WIDTH)),
         percentEncoded(params.value(KaltorCloudProtocol::FILE_PREVIEW_HEIGHT))});
    track(networkManager.get(CreateNetworkRequest(path)), ticket);
    return true;
}

void KaltorCloudProtocol::Impl::HandleGetUploadHistory(Ticket ticket, RequestResult result,
                                                       const QByteArray& body) {
    bool found = false;
    auto callback = takeCallback(callbacks.historyCallbacks, ticket, &found);
    if (!found) {
        LOG(ERROR) << "No callback for ticket";
        return;
    }
    QMultiMap<QDateTime, Ability::UploadingHistory::RecordInfo> history;
    if (result == Cancelled) {
        if (callback) callback(ticket, Cancelled, history);
        return;
    }
    const std::optional<QJsonDocument> document = parseJson(body);
    if (!document || !document->isArray()) {
        if (callback) callback(ticket, Failure, history);
        return;
    }
    // Equal dates do not overwrite each other, as a multimap keeps them side by side. A private
    // file appears with its name and an empty link.
    for (const QJsonValue& element : document->array()) {
        const KaltorCloudFileInfo info = parseFileInfo(element);
        history.insert(info.createdAt, {info.url, info.fileName});
    }
    if (callback) callback(ticket, result, history);
}

void KaltorCloudProtocol::Impl::HandleRetrieveFileInfoResult(Ticket ticket, RequestResult result,
                                                             const QByteArray& body) {
    auto callback = takeCallback(callbacks.file.fileInfoCallbacks, ticket);
    if (result == Cancelled) {
        if (callback) callback(ticket, Cancelled, FileInfo());
        return;
    }
    const std::optional<QJsonDocument> document = parseJson(body);
    if (!document || !document->isObject()) {
        // Not a description of the file: nothing to report as information.
        if (callback) callback(ticket, Failure, FileInfo());
        return;
    }
    // The verdict of the request is passed on together with the fields, so an error reply that
    // happens to be a JSON object is still reported as Failure.
    if (callback) callback(ticket, result, fileInfoOf(document->object()));
}

void KaltorCloudProtocol::Impl::HandleRetrieveFileListResult(Ticket ticket, RequestResult result,
                                                             const QByteArray& body) {
    bool found = false;
    auto callback = takeCallback(callbacks.file.fileListCallbacks, ticket, &found);
    if (!found) {
        LOG(ERROR) << "No callback for ticket";
        return;
    }
    QList<FileInfo> files;
    const std::optional<QJsonDocument> document = parseJson(body);
    if (!document || !document->isArray()) {
        if (callback) callback(ticket, Failure, files);
        return;
    }
    for (const QJsonValue& element : document->array()) files.append(fileInfoOf(element));
    if (callback) callback(ticket, result, files);
}

bool KaltorCloudProtocol::Impl::acceptsDownloadBody(DownloadTask& task) {
    // Judges the status once, when the first bytes arrive or, for an empty body, at the end, and
    // remembers the outcome. It has to come before any write, or the text of an error page would
    // end up in the file.
    if (task.statusChecked) return !task.refused;
    task.statusChecked = true;
    if (task.reply && !isSuccessStatus(task.reply)) {
        task.refused = true;
        LOG(ERROR) << "Download refused by the service, HTTP status "
                   << task.reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }
    return !task.refused;
}

// The one place where downloaded bytes reach the file, so the received count stays equal to what
// was written. A failure is permanent: later calls refuse at once, because bytes written behind a
// gap would be useless. Zero bytes are fine and change nothing, which the end of a fully drained
// transfer relies on.
bool KaltorCloudProtocol::Impl::writeDownloaded(DownloadTask& task, const char* data, qint64 size) {
    if (task.writeFailed) return false;
    if (task.file.write(data, size) != size) {
        task.writeFailed = true;
        LOG(ERROR) << "Cannot write " << task.file.fileName().toStdString() << ": "
                   << task.file.errorString().toStdString();
        return false;
    }
    task.received += size;
    task.writeBehind.written(size);
    return true;
}

// Moves waiting bytes to the file. True means that the transfer goes on, even if too little was
// waiting to be read; false means that the reply is no longer tracked, was refused, or has just
// been stopped.
bool KaltorCloudProtocol::Impl::DrainDownload(QNetworkReply* reply) {
    const auto entry = replyTickets.find(reply);
    if (entry == replyTickets.end()) return false;
    const std::shared_ptr<DownloadTask> task = downloadTasks.value(entry->second);
    if (!task) return false;
    if (!acceptsDownloadBody(*task)) {
        // An error reply's body is neither written nor kept: left unread, a large error page
        // fills the read buffer and holds the reply until its time-out.
        reply->skip(reply->bytesAvailable());
        return false;
    }
    // Read only once enough waits (the finished reply hands over what is left); then everything
    // that arrived goes to the file in one write (Qt's read buffer bounds it).
    if (reply->bytesAvailable() < DOWNLOAD_READ_THRESHOLD) return true;
    const QByteArray arrived = reply->readAll();
    if (!arrived.isEmpty() && !writeDownloaded(*task, arrived.constData(), arrived.size())) {
        // Nothing more can be kept: stop the transfer; the handler answers Failure.
        reply->abort();
        return false;
    }
    return true;
}

void KaltorCloudProtocol::Impl::HandleDownloadProgress(QNetworkReply* reply,
                                                       qint64 /*bytesReceived*/,
                                                       qint64 bytesTotal) {
    // The false result must end this function: after a stopped transfer the reply is no longer in
    // replyTickets, and the lookup below would throw.
    if (bytesTotal == 0 || !DrainDownload(reply)) return;
    const Ticket ticket = replyTickets.at(reply);
    const std::shared_ptr<DownloadTask> task = downloadTasks.value(ticket);
    const auto it = callbacks.file.downloadProgressCallbacks.constFind(ticket);
    if (it == callbacks.file.downloadProgressCallbacks.constEnd() || !it.value()) return;
    const Ability::Progress progress = it.value();
    // The file takes the bytes in large batches; the share that has arrived, written or still
    // waiting in the reply, rises with every report.
    const qint64 arrived = task->received + reply->bytesAvailable();
    // An unknown total is negative and gives 0 percent. With 131072 bytes written, 65536 waiting
    // and a total of 786432, the report is 25. The cap is needed because Qt may inflate a
    // compressed body to more bytes than the announced total.
    progress(ticket, qMin(100, percentOf(arrived, bytesTotal)));
}

// Handles the end of either request of a download. The first is judged by its status, its writes
// and its size. If it looks good but ended with its connection and no size is known, the task and
// its callbacks stay in place and the file's record is requested; that reply comes back here and
// settles the matter.
void KaltorCloudProtocol::Impl::HandleFileDownloadResult(Ticket ticket, RequestResult result,
                                                         const QByteArray& body) {
    const std::shared_ptr<DownloadTask> task = downloadTasks.value(ticket);
    if (!task) {
        LOG(ERROR) << "No download task for ticket";
        finishDownload(ticket, result == Success ? Failure : result);
        return;
    }
    if (task->askingRecordSize) {
        finishDownload(ticket, judgeRecordSize(*task, result, body));
        return;
    }
    const RequestResult answer = judgeDownloadEnd(*task, result, body);
    if (answer == Success && task->fileSize <= 0 && endedWithItsConnection(*task)) {
        askForRecordSize(ticket, *task);
        return;
    }
    finishDownload(ticket, answer);
}

RequestResult KaltorCloudProtocol::Impl::judgeDownloadEnd(DownloadTask& task, RequestResult result,
                                                          const QByteArray& body) {
    if (result != Success) return result;
    // The remainder that stayed below the read threshold is written here, so the comparisons below
    // see the full count. The flag is tested first because a stopped or failed write must not be
    // followed by another.
    if (task.writeFailed || !acceptsDownloadBody(task) ||
        !writeDownloaded(task, body.constData(), body.size()))
        return Failure;
    // A body that ends early (a front end that cut it without an error) is not the file.
    if (task.received < task.fileSize) {
        LOG(ERROR) << "Download ended after " << task.received << " of " << task.fileSize
                   << " bytes";
        return Failure;
    }
    // A reply that ends where its connection closes may have been cut: only the size the host
    // gave, or else the one the file's record names (asked for next), tells.
    if (task.fileSize <= 0 || task.received == task.fileSize || !endedWithItsConnection(task))
        return Success;
    // Shorter transfers were refused above, so this is reached only when more bytes came than the
    // host named, for instance 1100 instead of 1000. Had the reply stated its length, the same
    // 1100 bytes would have been accepted.
    LOG(ERROR) << "Download without a length ended after " << task.received << " of the "
               << task.fileSize << " bytes of the file";
    return Failure;
}

void KaltorCloudProtocol::Impl::askForRecordSize(Ticket ticket, DownloadTask& task) {
    // Tells HandleFileDownloadResult how to read the next reply for this ticket: as the file's
    // record and not as content.
    task.askingRecordSize = true;
    QNetworkReply* reply = networkManager.get(
        CreateNetworkRequest(versioned(FILE_INFO_PATH, {percentEncoded(task.fileId)})));
    // Read whole, as every reply but the download's own.
    limitReplySize(reply);
    // The limit had to be set separately above, because track skips it for tickets that belong to
    // a download. Being tracked also lets a cancel reach this request like any other.
    track(reply, ticket);
}

RequestResult KaltorCloudProtocol::Impl::judgeRecordSize(DownloadTask& task, RequestResult result,
                                                         const QByteArray& body) {
    task.askingRecordSize = false;
    if (result == Cancelled) return Cancelled;
    const std::optional<QJsonDocument> document =
        result == Success ? parseJson(body) : std::nullopt;
    const QJsonValue size =
        document && document->isObject() ? document->object().value(KEY_SIZE) : QJsonValue();
    // A record without a usable size is taken as a failure, even though the bytes may be complete,
    // because nothing else can confirm them.
    if (!size.isDouble()) {
        LOG(ERROR) << "The file's size could not be read, so a download without a length cannot "
                      "be told from one cut short";
        return Failure;
    }
    // The sizes must be equal, not just sufficient. An empty file passes as well: nothing was
    // received and the record says 0.
    if (toByteCount(size) == task.received) return Success;
    LOG(ERROR) << "Download without a length ended after " << task.received << " of the "
               << toByteCount(size) << " bytes of the file";
    return Failure;
}

// Ends a download: the target is replaced only by a complete file.
void KaltorCloudProtocol::Impl::finishDownload(Ticket ticket, RequestResult result) {
    // Everything is taken out of the maps before the first callback runs, so neither the progress
    // nor the result callback can find or cancel a download that is already over.
    const std::shared_ptr<DownloadTask> task = downloadTasks.take(ticket);
    auto progress = takeCallback(callbacks.file.downloadProgressCallbacks, ticket);
    auto callback = takeCallback(callbacks.file.downloadCallbacks, ticket);
    RequestResult answer = result;
    if (task) {
        // Puts the temporary file in the target's place. This can still fail, and the answer must
        // then change before anything is reported, so it comes ahead of both callbacks.
        if (answer == Success && !task->file.commit()) {
            LOG(ERROR) << "Cannot write " << task->file.fileName().toStdString() << ": "
                       << task->file.errorString().toStdString();
            answer = Failure;
        }
        // Discards the written bytes; an existing target stays as it was.
        if (answer != Success) task->file.cancelWriting();
    }
    if (progress) {
        const qint64 received = task ? task->received : 0;
        // A last report is made in every case: 100 after the file is in place, otherwise the share
        // of the host's size that was written, or 0 when that size is unknown.
        progress(ticket, answer == Success ? 100 : percentOf(received, task ? task->fileSize : 0));
    }
    if (callback) callback(ticket, answer);
}

void KaltorCloudProtocol::Impl::HandleDeleteResult(Ticket ticket, RequestResult /*result*/,
                                                   const QByteArray& body) {
    auto callback = takeCallback(callbacks.file.deleteCallbacks, ticket);
    // The service answers in the body: "success" must be a JSON true. A missing key or a value of
    // another type reads as false and counts as a refusal.
    const int parsed = ParseJson(
        body, JsonLog::Excerpt,
        [](const QJsonObject& object) { return object.value(KEY_SUCCESS).toBool(); }, nullptr,
        [&body] { LOG(ERROR) << "Failed to delete file: " << bodyForLog(body); });
    if (callback) callback(ticket, parsed == 1 ? Success : Failure);
}

void KaltorCloudProtocol::Impl::HandleUserQuotaRequest(Ticket ticket, RequestResult result,
                                                       const QByteArray& body) {
    bool found = false;
    auto callback = takeCallback(callbacks.quotaCallbacks, ticket, &found);
    if (!found) {
        LOG(ERROR) << "No callback for ticket";
        return;
    }
    QMap<QString, Ability::Quota::QuotaValue> quota;
    if (result == Cancelled) {
        if (callback) callback(ticket, Cancelled, quota);
        return;
    }
    const std::optional<QJsonDocument> document = parseJson(body);
    if (!document) {
        if (callback) callback(ticket, Failure, quota);
        return;
    }
    const QJsonObject object = document->object();
    Ability::Quota::QuotaValue value;
    value.used = toByteCount(object.value(KEY_USED));
    value.limit = toByteCount(object.value(KEY_LIMIT));
    // The map gets a single entry, under the application name that the reply gives. Amounts that
    // cannot be read as whole numbers are entered as 0.
    quota.insert(object.value(KEY_APPLICATION).toString(), value);
    if (callback) callback(ticket, result, quota);
}

void KaltorCloudProtocol::Impl::HandleRetrievePreviewRequest(Ticket ticket, RequestResult result,
                                                             const QByteArray& body) {
    bool found = false;
    auto callback = takeCallback(callbacks.previewCallbacks, ticket, &found);
    if (!found) {
        LOG(ERROR) << "No callback for ticket";
        return;
    }
    if (result == Cancelled) {
        if (callback) callback(ticket, Cancelled, QPixmap());
        return;
    }
    QPixmap picture;
    // The format is recognised from the data itself, so an error text in place of a picture fails
    // here and is answered as Failure with an empty picture.
    if (!picture.loadFromData(body)) {
        LOG(ERROR) << "Can not load data from reply";
        if (callback) callback(ticket, Failure, QPixmap());
        return;
    }
    if (callback) callback(ticket, result, picture);
}

// ---- The service class ---------------------------------------------------------------------

KaltorCloudProtocol::KaltorCloudProtocol(const OAuth2::AuthInfo& info,
                                         const std::string& urlTemplate, QObject* parent)
    : BaseProtocol(parent), impl(std::make_unique<Impl>(info, urlTemplate, false)) {}

// The empty template is not used: the flag makes Impl take the address from the settings instead.
KaltorCloudProtocol::KaltorCloudProtocol(const OAuth2::AuthInfo& info, QObject* parent)
    : BaseProtocol(parent), impl(std::make_unique<Impl>(info, std::string(), true)) {}

KaltorCloudProtocol::~KaltorCloudProtocol() {
    // Ends the network side while the rest of this object is still whole. Operations under way are
    // not answered: their replies are disconnected and postponed answers are dropped with Impl.
    impl.reset();
}

QString KaltorCloudProtocol::serviceName() const {
    return QStringLiteral("KaltorCloud");
}

void KaltorCloudProtocol::setReplyContent(const QByteArray&) {}

void KaltorCloudProtocol::setProgramName(const QString&) {}

void KaltorCloudProtocol::setTransferTimeout(int milliseconds) {
    impl->transferTimeoutMs = milliseconds;
}

// Signs in by one of two ways. An SSO token is stored as it is, without a request, and takes
// precedence if both are given; a HUID is exchanged for a token by a signed request. The API
// version and application id are taken over first, so they apply to the token request and remain
// in force for later operations even if the sign-in fails.
Ticket KaltorCloudProtocol::auth(const QMap<QString, QString>& params, Ability::Done<>&& callback) {
    if (params.contains(API_VERSION)) impl->apiVersion = params.value(API_VERSION).toInt();
    if (params.contains(APP_ID_ON_CLOUD)) impl->appId = params.value(APP_ID_ON_CLOUD);

    if (params.contains(SSO_TOKEN)) {
        const Ticket ticket = nextTicket();
        if (hasControlCharacters(params.value(SSO_TOKEN))) {
            // It would end the Authorization header and start headers of its own.
            LOG(ERROR) << "Authorization denied: the SSO token holds control characters";
            impl->answerLater([callback = std::move(callback), ticket] {
                if (callback) callback(ticket, Failure);
            });
            return ticket;
        }
        // Stored before the postponed answer, so loggedIn is already true when this call returns.
        // The service has not confirmed the token at this point.
        impl->token = BEARER_PREFIX + params.value(SSO_TOKEN);
        impl->tokenHeader = AUTHORIZATION_HEADER;
        // Nothing to ask the service: the answer comes from the event loop, and only while
        // this object lives.
        impl->answerLater([callback = std::move(callback), ticket] {
            if (callback) callback(ticket, Success);
        });
        return ticket;
    }
    if (!params.contains(HUID)) {
        LOG(ERROR) << "HUID for Kaltor Cloud authorization required";
        return INVALID_TICKET;
    }
    const Ticket ticket = nextTicket();
    impl->callbacks.authCallbacks.insert(ticket, std::move(callback));
    impl->SendTokenRequest(ticket, params.value(HUID));
    return ticket;
}

void KaltorCloudProtocol::logout() {
    // The loop below walks over a copy of the tickets, as each cancel removes an entry from the
    // map itself.
    impl->token.clear();
    // A token request on its way would sign the user in again: it ends here, as cancelled.
    for (const Ticket ticket : impl->callbacks.authCallbacks.keys()) impl->CancelOperation(ticket);
}

bool KaltorCloudProtocol::loggedIn() {
    return !impl->token.isEmpty();
}

// The service offers no account data here: the callback is dropped uncalled and the caller gets
// the invalid ticket. The profile and both picture queries below behave the same way.
Ticket KaltorCloudProtocol::userName(Ability::Done<QString>&&) {
    return INVALID_TICKET;
}

Ticket KaltorCloudProtocol::userProfile(Ability::Done<QUrl>&&) {
    return INVALID_TICKET;
}

Ticket KaltorCloudProtocol::userPic(Ability::Done<QPixmap>&&) {
    return INVALID_TICKET;
}

Ticket KaltorCloudProtocol::userPic(Ability::Done<QString>&&) {
    return INVALID_TICKET;
}

Ticket KaltorCloudProtocol::getLatestHistory(
    Ability::Done<const QMultiMap<QDateTime, RecordInfo>&>&& callback) {
    const Ticket ticket = nextTicket();
    // The callback goes into its map before the request is attempted, here and in the operations
    // below. Both outcomes depend on it: a refusal takes the callback from the map to answer it
    // later, and a reply finds its handler through it.
    impl->callbacks.historyCallbacks.insert(ticket, std::move(callback));
    impl->SendGetHistoryRequest(ticket);
    return ticket;
}

KaltorCloudProtocol::FieldDescription KaltorCloudProtocol::fieldDescription() {
    return FieldDescription();
}

Ticket KaltorCloudProtocol::uploadPhoto(const QString& path, const QMap<QString, QString>&,
                                        Ability::Done<const KaltorCloudSharingResult&>&& callback,
                                        Ability::Progress&& progress) {
    const Ticket ticket = nextTicket();
    impl->callbacks.photo.resultCallbacks.insert(ticket, std::move(callback));
    impl->callbacks.photo.progressCallbacks.insert(ticket, std::move(progress));
    // The caller's parameters are not handed on, for pictures as for videos, so such an upload
    // creates a new file with a type derived from its suffix.
    impl->UploadFile(ticket, {}, path, Image);
    return ticket;
}

Ticket KaltorCloudProtocol::uploadVideo(const QString& path, const QMap<QString, QString>&,
                                        Ability::Done<const KaltorCloudSharingResult&>&& callback,
                                        Ability::Progress&& progress) {
    const Ticket ticket = nextTicket();
    impl->callbacks.video.resultCallbacks.insert(ticket, std::move(callback));
    impl->callbacks.video.progressCallbacks.insert(ticket, std::move(progress));
    impl->UploadFile(ticket, {}, path, Video);
    return ticket;
}

Ticket KaltorCloudProtocol::uploadFile(const QString& path, const QMap<QString, QString>& params,
                                       Ability::Done<const KaltorCloudSharingResult&>&& callback,
                                       Ability::Progress&& progress) {
    const Ticket ticket = nextTicket();
    impl->callbacks.file.resultCallbacks.insert(ticket, std::move(callback));
    // Stored even when the callback is empty, because this entry is what marks the ticket as a
    // running upload.
    impl->callbacks.file.progressCallbacks.insert(ticket, std::move(progress));
    impl->UploadFile(ticket, params, path, Other);
    return ticket;
}

void KaltorCloudProtocol::cancelOperation(Ticket ticket) {
    impl->CancelOperation(ticket);
}

Ticket KaltorCloudProtocol::retriveFileInfo(const FileFieldData& data,
                                            Ability::Done<FileInfo>&& callback) {
    const Ticket ticket = nextTicket();
    impl->callbacks.file.fileInfoCallbacks.insert(ticket, std::move(callback));
    impl->RetrieveFileInfo(ticket, data);
    return ticket;
}

Ticket KaltorCloudProtocol::retriveFileList(const FileFieldData&,
                                            Ability::Done<QList<FileInfo>>&& callback) {
    const Ticket ticket = nextTicket();
    impl->callbacks.file.fileListCallbacks.insert(ticket, std::move(callback));
    impl->RetrieveFileList(ticket);
    return ticket;
}

Ticket KaltorCloudProtocol::downloadFile(const FileFieldData& data, Ability::Done<>&& callback,
                                         Ability::Progress&& progress) {
    const Ticket ticket = nextTicket();
    impl->callbacks.file.downloadCallbacks.insert(ticket, std::move(callback));
    impl->callbacks.file.downloadProgressCallbacks.insert(ticket, std::move(progress));
    impl->DownloadFile(ticket, data);
    return ticket;
}

Ticket KaltorCloudProtocol::deleteFile(const FileFieldData& data, Ability::Done<>&& callback) {
    const Ticket ticket = nextTicket();
    impl->callbacks.file.deleteCallbacks.insert(ticket, std::move(callback));
    impl->DeleteFile(ticket, data);
    return ticket;
}

Ticket KaltorCloudProtocol::userQuota(Ability::Done<const QMap<QString, QuotaValue>&>&& callback) {
    const Ticket ticket = nextTicket();
    impl->callbacks.quotaCallbacks.insert(ticket, std::move(callback));
    if (impl->SendUserQuotaRequest(ticket)) return ticket;
    // The host cannot cancel or tell apart an answer for -1: the callback is dropped.
    impl->callbacks.quotaCallbacks.remove(ticket);
    return INVALID_TICKET;
}

Ticket KaltorCloudProtocol::retrievePreview(const QMap<QString, QString>& params,
                                            Ability::Done<QPixmap>&& callback) {
    const Ticket ticket = nextTicket();
    impl->callbacks.previewCallbacks.insert(ticket, std::move(callback));
    // True means that the reply will answer the callback. Otherwise nothing was sent and the entry
    // has to go, or it would stay in the map for good.
    if (impl->SendRetrievePreviewRequest(ticket, params)) return ticket;
    impl->callbacks.previewCallbacks.remove(ticket);
    return INVALID_TICKET;
}

}  // namespace Social
}  // namespace Kaltor
