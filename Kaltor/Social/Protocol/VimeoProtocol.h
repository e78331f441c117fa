#pragma once

#include <memory>

#include <QList>
#include <QMap>
#include <QNetworkReply>
#include <QSet>
#include <QString>
#include <QUrl>

#include "Kaltor/Social/Protocol/Abilities.h"
#include "Kaltor/Social/Protocol/BaseProtocol.h"
#include "Kaltor/Social/Protocol/OAuth2.h"
#include "Kaltor/Social/Protocol/Protocol.h"

namespace Kaltor {
namespace Social {

class AuthCache;
class TusChannel;

// Vimeo: sign-in with OAuth 2.0, the account's name, profile link, picture and upload quota,
// and video uploads with tus 1.0.0. Tokens and the cached account values live in the object's
// token store under the group "Vimeo". The access token travels only in the "Authorization"
// header of API requests; the tus requests to the upload address carry no token at all.
class VimeoProtocol
    : public BaseProtocol,
      public Protocol<Ability::Auth, Ability::VideoSharing<Ability::DefaultSharingResult>,
                      Ability::Quota> {
public:
    using SharingResult = Ability::DefaultSharingResult;

    // Keys of the quota map.
    static const QString QUOTA_WEEK;
    static const QString QUOTA_TOTAL;
    // Keys of the parameter map of uploadVideo; all four must be given.
    static const QString FIELD_TITLE;
    static const QString FIELD_DESCRIPTION;
    static const QString FIELD_TAGS;  // comma-separated
    static const QString FIELD_PRIVACY;

    static constexpr qint64 DEFAULT_CHUNK_SIZE = 33554432;  // 32 MiB
    static constexpr qint64 MINIMAL_CHUNK_SIZE = 524288;    // 512 KiB
    static constexpr int DEFAULT_TRY_AGAIN_DELAY_MS = 30000;

    VimeoProtocol(const OAuth2::AuthInfo& authInfo, QObject* parent = nullptr);
    ~VimeoProtocol() override;

    QString serviceName() const override;
    void setReplyContent(const QByteArray& content) override;
    void setProgramName(const QString& name) override;

    Ticket auth(const QMap<QString, QString>& params, Ability::Done<>&& callback) override;
    void logout() override;
    bool loggedIn() override;
    Ticket userName(Ability::Done<QString>&& callback) override;
    Ticket userProfile(Ability::Done<QUrl>&& callback) override;
    Ticket userPic(Ability::Done<QPixmap>&& callback) override;
    Ticket userPic(Ability::Done<QString>&& callback) override;

    Ticket userQuota(
        Ability::Done<const QMap<QString, Ability::Quota::QuotaValue>&>&& callback) override;

    FieldDescription fieldDescription() override;
    // Refused (the callback gets -1 and Failure inside the call, and -1 is returned) when the
    // parameters do not fit the field description or the file cannot be opened.
    Ticket uploadVideo(const QString& path, const QMap<QString, QString>& params,
                       Ability::Done<const SharingResult&>&& callback,
                       Ability::Progress&& progress) override;

    void cancelOperation(Ticket ticket) override;

    // For uploads started afterwards: the first chunk size (DEFAULT_CHUNK_SIZE; a failed chunk
    // halves it down to MINIMAL_CHUNK_SIZE) and the wait before resending when the service asks
    // to try again in 30 seconds (DEFAULT_TRY_AGAIN_DELAY_MS).
    void setUploadChunkSize(qint64 bytes);
    void setTryAgainDelay(int ms);

private:
    struct CallbackStorage : Ability::Auth::CallbackStorage,
                             Ability::VideoSharing<SharingResult>::CallbackStorage,
                             Ability::Quota::CallbackStorage {
        virtual ~CallbackStorage() = default;
        QMap<qint64, qint64> requestTickets;  // operation ticket -> request ticket in flight
    };
    struct UploadTask;
    using Headers = QList<QNetworkReply::RawHeaderPair>;

    void handleProtoTicket(Ticket requestTicket, RequestResult result, const QByteArray& data,
                           const Headers& headers);
    void handleTusTicket(Ticket requestTicket, RequestResult result, int status,
                         const QByteArray& data, const Headers& headers);
    void dispatch(Ticket requestTicket, RequestResult result, int status, const QByteArray& data,
                  const Headers& headers);
    Ticket operationTicket(Ticket requestTicket) const;

    void handleAuth(Ticket ticket, RequestResult result);
    void handleUserName(Ticket ticket, RequestResult result, const QByteArray& data);
    void handleProfile(Ticket ticket, RequestResult result, const QByteArray& data);
    void handleUserPic(Ticket ticket, RequestResult result, const QByteArray& data);
    void handleUserPicPath(Ticket ticket, RequestResult result, const QByteArray& data);
    void handleUserQuota(Ticket ticket, RequestResult result, const QByteArray& data);

    template <typename Payload>
    Ticket queryAccount(QMap<Ticket, Ability::Done<Payload>>& pending,
                        Ability::Done<Payload>&& callback,
                        bool (AuthCache::*provideCached)(Ticket, const Ability::Done<Payload>&),
                        const QString& path);
    Ticket sendGet(Ticket ticket, const QString& path);

    // The upload.
    void handleUpload(Ticket ticket, RequestResult result, int status, const QByteArray& data,
                      const Headers& headers);
    void handleProgress(Ticket requestTicket, qint64 sent, qint64 total);
    void takeCreatedVideo(Ticket ticket, const std::shared_ptr<UploadTask>& task,
                          const QByteArray& data);
    void takeConfirmedOffset(Ticket ticket, const std::shared_ptr<UploadTask>& task,
                             const QByteArray& data, const Headers& headers);
    void applyFailurePolicy(Ticket ticket, const std::shared_ptr<UploadTask>& task, int status,
                            const QByteArray& data);
    void failUpload(Ticket ticket, const std::shared_ptr<UploadTask>& task, const QString& text);
    void updateTags(const std::shared_ptr<UploadTask>& task, Ticket ticket);
    void sendData(const std::shared_ptr<UploadTask>& task, Ticket ticket);
    void sendDataLater(const std::shared_ptr<UploadTask>& task, Ticket ticket, int delayMs);
    void probeOffset(const std::shared_ptr<UploadTask>& task, Ticket ticket);
    void finishUpload(Ticket ticket, const QString& text = QString());
    void cleanupFailed(const std::shared_ptr<UploadTask>& task);
    void cancelUpload(Ticket ticket);

    std::unique_ptr<OAuth2> oauth;
    std::unique_ptr<CallbackStorage> callbacks;
    QMap<qint64, std::shared_ptr<UploadTask>> uploadTasks;
    std::unique_ptr<AuthCache> authCache;
    QSet<qint64> cleanupTickets;
    std::unique_ptr<TusChannel> tus;
    qint64 chunkSize = DEFAULT_CHUNK_SIZE;
    int tryAgainDelayMs = DEFAULT_TRY_AGAIN_DELAY_MS;
};

}  // namespace Social
}  // namespace Kaltor
