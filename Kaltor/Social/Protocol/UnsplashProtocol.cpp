#include "Kaltor/Social/Protocol/UnsplashProtocol.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringList>

#include <glog/logging.h>

#include "Kaltor/Social/Protocol/ReplyLimit.h"
#include "Kaltor/Social/Protocol/Settings.h"
#include "Kaltor/Social/Protocol/Util.h"

namespace Kaltor {
namespace Social {

namespace {
constexpr Ticket INVALID_TICKET = -1;

const QString SERVICE_NAME = QStringLiteral("Unsplash");
const QString SITE_ROOT_PATH = QStringLiteral("/");
// API paths after the API origin's "/".
const QString API_PATH = QStringLiteral("/%1");
const QString SEARCH_PATH = QStringLiteral("search/photos?query=%1&page=%2&per_page=%3");
const QString RANDOM_PATH = QStringLiteral("photos/random?count=%1");
// Replaces the whole query of every link to the web site; "%1" is the application's name.
const QString REFERRAL_QUERY = QStringLiteral("utm_source=%1&utm_medium=referral");

const QByteArray AUTHORIZATION_HEADER = QByteArrayLiteral("Authorization");
const QString CLIENT_ID_PREFIX = QStringLiteral("Client-ID ");
const QByteArray CANCELLED_BODY = QByteArrayLiteral("Ticket was cancelled");

const QString KEY_TOTAL_PAGES = QStringLiteral("total_pages");
const QString KEY_RESULTS = QStringLiteral("results");
const QString KEY_ERRORS = QStringLiteral("errors");
const QString PATH_ID = QStringLiteral("id");
const QString PATH_AUTHOR_NAME = QStringLiteral("user/name");
const QString PATH_AUTHOR_LINK = QStringLiteral("user/links/html");
const QString PATH_DOWNLOAD_LOCATION = QStringLiteral("links/download_location");
const QString PATH_REGULAR_URL = QStringLiteral("urls/regular");
const QString PATH_THUMB_URL = QStringLiteral("urls/thumb");

const QString HTTP_SCHEME = QStringLiteral("http");
const QString HTTPS_SCHEME = QStringLiteral("https");
constexpr int HTTP_PORT = 80;
constexpr int HTTPS_PORT = 443;

// Failed thumbnail replies in a row before a photo ends the query.
constexpr int MAX_RETRIES = 3;

using PhotoInfo = Ability::PhotoQuery::PhotoInfo;

QUrl makeRefferal(const QUrl& url, const OAuth2::AuthInfo& authInfo) {
    QUrl referral = url;
    referral.setQuery(REFERRAL_QUERY.arg(percentEncoded(authInfo.applicationName)),
                      QUrl::TolerantMode);
    return referral;
}

QUrl apiUrl(const QString& pathAndQuery) {
    return Settings::url(Settings::Endpoint::UnsplashApi, API_PATH.arg(pathAndQuery));
}

PhotoInfo photoOf(const QJsonObject& object, const OAuth2::AuthInfo& authInfo) {
    PhotoInfo photo;
    photo.id = jsonValue(object, PATH_ID).toString();
    photo.authorName = jsonValue(object, PATH_AUTHOR_NAME).toString();
    photo.authorLink = makeRefferal(QUrl(jsonValue(object, PATH_AUTHOR_LINK).toString()), authInfo);
    photo.downloadLocation = QUrl(jsonValue(object, PATH_DOWNLOAD_LOCATION).toString());
    photo.regularUrl = QUrl(jsonValue(object, PATH_REGULAR_URL).toString());
    photo.thumbUrl = QUrl(jsonValue(object, PATH_THUMB_URL).toString());
    return photo;
}

// The network manager also serves file: and qrc: addresses; a reply must never make it read
// local files.
bool isFetchable(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() &&
           (scheme == HTTP_SCHEME || scheme == HTTPS_SCHEME);
}

int portOf(const QUrl& url) {
    return url.port(url.scheme().toLower() == HTTPS_SCHEME ? HTTPS_PORT : HTTP_PORT);
}

// Whether an address lies on the configured API origin, over https (http only on loopback, for
// local stand-ins): the only place the access key may go.
bool isApiAddress(const QUrl& url) {
    const QUrl api(Settings::endpoint(Settings::Endpoint::UnsplashApi));
    const QString scheme = url.scheme().toLower();
    const bool secure =
        scheme == HTTPS_SCHEME || (scheme == HTTP_SCHEME && Settings::isLoopbackHost(url.host()));
    return url.isValid() && secure && url.userInfo().isEmpty() &&
           scheme == api.scheme().toLower() &&
           url.host().compare(api.host(), Qt::CaseInsensitive) == 0 && portOf(url) == portOf(api);
}

// The service's own words for a refused request: the "errors" texts of a JSON reply (the body
// of any other reply goes into parseJson's log line).
std::string errorsOf(const QByteArray& body) {
    if (body.isEmpty()) return std::string();
    const std::optional<QJsonDocument> document = parseJson(body);
    if (!document) return std::string();
    QStringList texts;
    for (const QJsonValue& error : document->object().value(KEY_ERRORS).toArray())
        texts.append(error.toString());
    return textForLog(texts.join(QStringLiteral("; ")));
}
}  // namespace

struct UnsplashProtocol::DownloadPreviewTask {
    int index = 0;    // the photo whose preview is fetched next
    int retries = 0;  // failed replies in a row for that photo
    bool failed = false;
    bool finished = false;
    QList<PhotoInfo> photos;
};

UnsplashProtocol::UnsplashProtocol(const OAuth2::AuthInfo& authInfo, QObject* parent)
    : BaseProtocol(parent)
    , authInfo(authInfo)
    , manager(this)
    , callbacks(std::make_unique<CallbackStorage>()) {
    connect(&manager, &QNetworkAccessManager::finished, this, &UnsplashProtocol::onReplyFinished);
}

UnsplashProtocol::~UnsplashProtocol() {
    // The manager aborts the requests still in flight as it goes; none of them may reach a
    // handler of an object that is going away, and no pending callback is called.
    disconnect(&manager, nullptr, this, nullptr);
}

QString UnsplashProtocol::serviceName() const {
    return SERVICE_NAME;
}

void UnsplashProtocol::setReplyContent(const QByteArray&) {}

void UnsplashProtocol::setProgramName(const QString&) {}

QUrl UnsplashProtocol::serviceUrl() const {
    return makeRefferal(Settings::url(Settings::Endpoint::UnsplashSite, SITE_ROOT_PATH), authInfo);
}

void UnsplashProtocol::setTransferTimeout(int milliseconds) {
    transferTimeoutMs = milliseconds;
}

Ticket UnsplashProtocol::searchPhotos(const PhotoQueryParams& params, ResultCallback&& callback,
                                      Ability::Progress&& progress) {
    const QString path =
        SEARCH_PATH.arg(percentEncoded(params.query.trimmed()), QString::number(params.page + 1),
                        QString::number(params.perPage));
    return startQuery(apiUrl(path), std::move(callback), std::move(progress));
}

Ticket UnsplashProtocol::getRandomPhotos(int count, ResultCallback&& callback,
                                         Ability::Progress&& progress) {
    return startQuery(apiUrl(RANDOM_PATH.arg(count)), std::move(callback), std::move(progress));
}

Ticket UnsplashProtocol::startQuery(const QUrl& url, ResultCallback&& callback,
                                    Ability::Progress&& progress) {
    const Ticket ticket = nextTicket();
    callbacks->resultCallbacks.insert(ticket, std::move(callback));
    callbacks->progressCallbacks.insert(ticket, std::move(progress));
    replies.insert(ticket, send(apiRequest(url)));
    return ticket;
}

void UnsplashProtocol::triggerDownloadRequest(const QUrl& url) {
    if (!isApiAddress(url)) {
        // The access key goes nowhere else.
        LOG(ERROR) << "Download request refused: not an address of the API host ("
                   << textForLog(url.scheme() + QStringLiteral("://") + url.host()) << ")";
        return;
    }
    send(apiRequest(url));  // not recorded: its reply is only disposed of
}

QNetworkRequest UnsplashProtocol::apiRequest(const QUrl& url) const {
    QNetworkRequest request(url);
    request.setRawHeader(AUTHORIZATION_HEADER, (CLIENT_ID_PREFIX + authInfo.clientId).toUtf8());
    return request;
}

QNetworkReply* UnsplashProtocol::send(const QNetworkRequest& request) {
    QNetworkRequest timed = request;
    timed.setTransferTimeout(transferTimeoutMs);
    askForIdentityEncoding(timed);
    QNetworkReply* reply = manager.get(timed);
    // Replies and thumbnails are read whole.
    limitReplySize(reply);
    return reply;
}

void UnsplashProtocol::cancelOperation(Ticket ticket) {
    if (QNetworkReply* reply = replies.take(ticket)) {
        // The entry goes first, so that the aborted reply finds no ticket and is only deleted.
        handleTicket(ticket, Cancelled, CANCELLED_BODY);
        reply->abort();
        return;
    }
    // Between two thumbnails: the host cancels from inside its progress callback.
    if (downloads.contains(ticket)) handleTicket(ticket, Cancelled, CANCELLED_BODY);
}

void UnsplashProtocol::onReplyFinished(QNetworkReply* reply) {
    reply->deleteLater();
    Ticket ticket = INVALID_TICKET;
    for (auto it = replies.begin(); it != replies.end(); ++it) {
        if (it.value() != reply) continue;
        ticket = it.key();
        replies.erase(it);
        break;
    }
    if (ticket == INVALID_TICKET) return;  // cancelled, or a download request

    // A redirect, which is not followed, fails as any other status that is no success; so does
    // a reply beyond the size limit, whether it was aborted or had ended.
    const bool failed = !isSuccessfulReply(reply);
    if (failed) {
        // A reply still pending that was aborted: the transfer time-out did that, or the size
        // limit (which logged it).
        const bool timedOut =
            reply->error() == QNetworkReply::OperationCanceledError && !exceedsReplyLimit(reply);
        LOG(ERROR) << "Request of ticket " << ticket << " failed: error " << reply->error()
                   << (timedOut ? " (timed out)" : "") << ", HTTP status "
                   << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }
    // An aborted reply is closed: it has nothing more to read.
    handleTicket(ticket, failed ? Failure : Success,
                 reply->isOpen() ? reply->readAll() : QByteArray());
}

void UnsplashProtocol::handleTicket(Ticket ticket, RequestResult result, const QByteArray& body) {
    if (!downloads.contains(ticket)) {
        handleQuery(ticket, result, body);
        return;
    }
    if (callbacks->progressCallbacks.contains(ticket) ||
        callbacks->resultCallbacks.contains(ticket)) {
        handleDownloadProgress(ticket, result, body);
        handleDownloadResult(ticket, result, body);
    }
}

void UnsplashProtocol::handleQuery(Ticket ticket, RequestResult result, const QByteArray& body) {
    if (result != Success) {
        if (result == Failure) {
            const std::string errors = errorsOf(body);
            LOG(ERROR) << "Photo query with ticket " << ticket << " failed"
                       << (errors.empty() ? std::string() : ": " + errors);
        }
        answerQuery(ticket, result, PhotoQueryInfo(), {});
        return;
    }
    const std::optional<QJsonDocument> document = parseJson(body);
    if (!document) {
        answerQuery(ticket, Failure, PhotoQueryInfo(), {});
        return;
    }

    PhotoQueryInfo info;
    QJsonArray found;
    const QJsonObject object = document->object();
    if (object.contains(KEY_TOTAL_PAGES)) {
        info.totalPages = object.value(KEY_TOTAL_PAGES).toInt();
        found = jsonValue(object, KEY_RESULTS).toArray();
    } else {
        found = document->array();  // random photos; any other object holds none
    }
    if (found.isEmpty()) {
        LOG(WARNING) << "Result is empty";
        answerQuery(ticket, Success, info, {});
        return;
    }

    auto task = std::make_shared<DownloadPreviewTask>();
    for (const QJsonValue& photo : found) task->photos.append(photoOf(photo.toObject(), authInfo));
    queryInfos.insert(ticket, info);
    downloads.insert(ticket, task);
    // One photo without a usable thumbnail address does not fail the query: it keeps a null
    // preview. When no photo has one, the query is done at once.
    if (skipUnusableThumbnails(ticket, *task)) {
        handleDownloadProgress(ticket, Success, QByteArray());
        handleDownloadResult(ticket, Success, QByteArray());
    } else {
        requestThumbnail(ticket, *task);
    }
}

void UnsplashProtocol::handleDownloadProgress(Ticket ticket, RequestResult result,
                                              const QByteArray& body) {
    const std::shared_ptr<DownloadPreviewTask> task = downloads.value(ticket);
    if (!task) return;
    switch (result) {
        case Cancelled:
            LOG(WARNING) << "Download preview task with ticket " << ticket << " cancelled";
            task->failed = true;
            break;
        case Failure:
            if (task->failed) break;
            LOG(ERROR) << "Download preview task with ticket " << ticket << " failed.";
            if (task->retries < MAX_RETRIES) {
                ++task->retries;
                LOG(WARNING) << "Trying again, retry " << task->retries << " of " << MAX_RETRIES;
            } else {
                task->failed = true;
                LOG(ERROR) << "Retry limit exceeded";
            }
            break;
        case Success:
            task->retries = 0;
            break;
    }
    if (task->failed) {
        LOG(ERROR) << "Download preview task with ticket " << ticket << " failed";
        callbacks->progressCallbacks.remove(ticket);
        return;
    }

    const int count = task->photos.size();
    if (task->index < count && !task->finished) {
        // A retried reply loads too (its body is no image and leaves a null preview); the
        // reply that succeeds overwrites it.
        task->photos[task->index].preview.loadFromData(body);
        if (task->retries == 0) ++task->index;
        skipUnusableThumbnails(ticket, *task);
    }

    // A copy: the host may cancel from inside the callback, which removes its entry.
    const Ability::Progress progress = callbacks->progressCallbacks.value(ticket);
    if (progress) progress(ticket, int(task->index * 100.0 / count + 0.5));
    if (downloads.value(ticket) != task) return;  // cancelled from inside the callback: answered

    if (task->index >= count) {
        task->finished = true;
        callbacks->progressCallbacks.remove(ticket);
    } else {
        requestThumbnail(ticket, *task);  // after a failure, the same photo again
    }
}

void UnsplashProtocol::handleDownloadResult(Ticket ticket, RequestResult result,
                                            const QByteArray&) {
    const std::shared_ptr<DownloadPreviewTask> task = downloads.value(ticket);
    if (!task) return;
    if (result == Cancelled) task->failed = true;
    if (!task->finished && !task->failed) return;
    // The ticket is done before the host hears of it, so that nothing it calls from inside the
    // callback finds the ticket still running.
    downloads.remove(ticket);
    const PhotoQueryInfo info = queryInfos.take(ticket);
    answerQuery(ticket, task->finished ? Success : result, info, std::move(task->photos));
}

void UnsplashProtocol::answerQuery(Ticket ticket, RequestResult result, const PhotoQueryInfo& info,
                                   QList<PhotoInfo>&& photos) {
    const ResultCallback callback = callbacks->resultCallbacks.take(ticket);
    callbacks->progressCallbacks.remove(ticket);
    if (callback) callback(ticket, result, info, std::move(photos));
}

bool UnsplashProtocol::skipUnusableThumbnails(Ticket ticket, DownloadPreviewTask& task) {
    while (task.index < task.photos.size() && !isFetchable(task.photos.at(task.index).thumbUrl)) {
        LOG(WARNING) << "Photo " << textForLog(task.photos.at(task.index).id) << " of ticket "
                     << ticket << " has no thumbnail address that can be fetched";
        ++task.index;
    }
    return task.index >= task.photos.size();
}

void UnsplashProtocol::requestThumbnail(Ticket ticket, const DownloadPreviewTask& task) {
    // Thumbnails are public: the access key stays off their host.
    replies.insert(ticket, send(QNetworkRequest(task.photos.at(task.index).thumbUrl)));
}

}  // namespace Social
}  // namespace Kaltor
