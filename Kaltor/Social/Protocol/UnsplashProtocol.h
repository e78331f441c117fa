#pragma once

#include <memory>

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QNetworkAccessManager>
#include <QString>
#include <QUrl>

#include "Kaltor/Social/Protocol/Abilities.h"
#include "Kaltor/Social/Protocol/BaseProtocol.h"
#include "Kaltor/Social/Protocol/OAuth2.h"
#include "Kaltor/Social/Protocol/Protocol.h"

class QNetworkReply;
class QNetworkRequest;

namespace Kaltor {
namespace Social {

// The Unsplash photo library: searches it or fetches random photos, each with its attribution
// (the photographer's name and a profile link that carries the referral query) and a thumbnail
// preview. It signs in to nothing: every API request carries the application's access key as
// "Authorization: Client-ID <key>"; thumbnails are fetched without it, one after the other, and
// the query is answered once, when the last one has arrived.
class UnsplashProtocol : public BaseProtocol, public Protocol<Ability::PhotoQuery> {
public:
    // A request that transfers no byte for this long is abandoned and answered as failed.
    static constexpr int DEFAULT_TRANSFER_TIMEOUT_MS = 60000;

    // Reads authInfo.clientId (the access key) and authInfo.applicationName (the referral
    // links' "utm_source").
    UnsplashProtocol(const OAuth2::AuthInfo& authInfo, QObject* parent = nullptr);
    ~UnsplashProtocol() override;

    QString serviceName() const override;
    void setReplyContent(const QByteArray& content) override;
    void setProgramName(const QString& name) override;

    Ticket searchPhotos(const PhotoQueryParams& params, ResultCallback&& callback,
                        Ability::Progress&& progress) override;
    Ticket getRandomPhotos(int count, ResultCallback&& callback,
                           Ability::Progress&& progress) override;
    // Answers Cancelled at once, with the photos and the previews fetched so far.
    void cancelOperation(Ticket ticket) override;

    // The web site's address with the referral query.
    QUrl serviceUrl() const;

    // Tells the service that a photo is being used (its "download_location"). The access key
    // goes only to the API host: any other address is refused with a log line and nothing is
    // sent. Nothing is answered.
    void triggerDownloadRequest(const QUrl& url);

    // The transfer time-out of the requests that start afterwards.
    void setTransferTimeout(int milliseconds);

    // The steps of a finished reply of a ticket: its API request, or one of its thumbnails.
    void handleTicket(Ticket ticket, RequestResult result, const QByteArray& body);
    void handleQuery(Ticket ticket, RequestResult result, const QByteArray& body);
    void handleDownloadProgress(Ticket ticket, RequestResult result, const QByteArray& body);
    void handleDownloadResult(Ticket ticket, RequestResult result, const QByteArray& body);

private:
    struct DownloadPreviewTask;

    Ticket startQuery(const QUrl& url, ResultCallback&& callback, Ability::Progress&& progress);
    QNetworkRequest apiRequest(const QUrl& url) const;
    QNetworkReply* send(const QNetworkRequest& request);
    void onReplyFinished(QNetworkReply* reply);
    void answerQuery(Ticket ticket, RequestResult result, const PhotoQueryInfo& info,
                     QList<PhotoInfo>&& photos);
    // Moves the task past the photos whose thumbnail cannot be fetched; true when it reached
    // the end of the list.
    bool skipUnusableThumbnails(Ticket ticket, DownloadPreviewTask& task);
    void requestThumbnail(Ticket ticket, const DownloadPreviewTask& task);

    OAuth2::AuthInfo authInfo;
    QMap<qint64, QNetworkReply*> replies;
    QMap<qint64, std::shared_ptr<DownloadPreviewTask>> downloads;
    QMap<qint64, PhotoQueryInfo> queryInfos;
    QNetworkAccessManager manager;
    std::unique_ptr<CallbackStorage> callbacks;
    int transferTimeoutMs = DEFAULT_TRANSFER_TIMEOUT_MS;
};

}  // namespace Social
}  // namespace Kaltor
