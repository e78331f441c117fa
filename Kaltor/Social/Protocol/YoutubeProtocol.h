#pragma once

#include <memory>

#include <QFile>
#include <QList>
#include <QMap>
#include <QNetworkReply>
#include <QString>
#include <QUrl>

#include "Kaltor/Social/Protocol/Abilities.h"
#include "Kaltor/Social/Protocol/BaseProtocol.h"
#include "Kaltor/Social/Protocol/OAuth2.h"
#include "Kaltor/Social/Protocol/Protocol.h"

namespace Kaltor {
namespace Social {

class AuthCache;

// YouTube: Google sign-in with OAuth 2.0, the account's name, channel link and picture, and
// video uploads through YouTube's resumable upload. Tokens and the sign-in date live in the
// object's token store under the group "Youtube".
class YoutubeProtocol
    : public BaseProtocol,
      public Protocol<Ability::Auth, Ability::VideoSharing<Ability::DefaultSharingResult>> {
public:
    using SharingResult = Ability::DefaultSharingResult;

    // Keys of the parameter map of uploadVideo; all five must be given.
    static const QString FIELD_TITLE;
    static const QString FIELD_DESCRIPTION;
    static const QString FIELD_TAGS;
    static const QString FIELD_CATEGORY_ID;
    static const QString FIELD_PRIVACY;

    YoutubeProtocol(const OAuth2::AuthInfo& authInfo, QObject* parent = nullptr);
    ~YoutubeProtocol() override;

    // Besides lending the store: refreshes the access token when the last sign-in date is
    // missing, more than 28 days old or more than an hour ahead of the clock.
    void setStore(O0AbstractStore* store) override;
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

    FieldDescription fieldDescription() override;
    // Refused (the callback gets -1 and Failure inside the call, and -1 is returned) when the
    // parameters do not fit the field description, or the file is missing, empty or unreadable.
    Ticket uploadVideo(const QString& path, const QMap<QString, QString>& params,
                       Ability::Done<const SharingResult&>&& callback,
                       Ability::Progress&& progress) override;

    void cancelOperation(Ticket ticket) override;

    // Time-outs of the uploads started afterwards: the opening request (90 s by default) and
    // each chunk (60 s by default, restarted while bytes are being sent). For slow links.
    void setUploadTimeouts(int openingMs, int chunkMs);

private:
    struct CallbackStorage : Ability::Auth::CallbackStorage,
                             Ability::Upload<SharingResult>::CallbackStorageUpload {
        QMap<qint64, qint64> requestTickets;  // operation ticket -> channel ticket in flight
    };
    struct UploadTask;

    void handleProtoTicket(Ticket requestTicket, RequestResult result, const QByteArray& data,
                           const QList<QNetworkReply::RawHeaderPair>& headers);
    void handleRefreshAuth(QNetworkReply::NetworkError error);
    void handleProgress(Ticket requestTicket, qint64 sent, qint64 total);

    void handleAuth(Ticket ticket, RequestResult result);
    void handleUserName(Ticket ticket, RequestResult result, const QByteArray& data);
    void handleProfile(Ticket ticket, RequestResult result, const QByteArray& data);
    void handleUserPic(Ticket ticket, const QByteArray& data);
    void handleUserPicPath(Ticket ticket, const QByteArray& data);
    void handleUploadReply(Ticket ticket, RequestResult result, const QByteArray& data,
                           const QList<QNetworkReply::RawHeaderPair>& headers);

    bool takeUploadAddress(UploadTask& task, const QList<QNetworkReply::RawHeaderPair>& headers);
    void judgeUploadReply(Ticket ticket, UploadTask& task, RequestResult result,
                          const QByteArray& data,
                          const QList<QNetworkReply::RawHeaderPair>& headers);
    // Counts a reply that kept nothing new; the upload fails after the fifth in a row.
    void countFailedReply(UploadTask& task, bool halveChunk);
    bool reportUploadProgress(Ticket ticket, const std::shared_ptr<UploadTask>& task);
    void sendNextChunk(Ticket ticket, UploadTask& task);
    void finishUpload(Ticket ticket, RequestResult result, const QString& text,
                      const QUrl& link = QUrl());
    void refuseUpload(Ability::Done<const SharingResult&>& callback);

    // Answers an account query from the user cache, or keeps the callback and asks the service.
    template <typename Payload>
    Ticket queryAccount(QMap<Ticket, Ability::Done<Payload>>& pending,
                        Ability::Done<Payload>&& callback,
                        bool (AuthCache::*provideCached)(Ticket, const Ability::Done<Payload>&),
                        const QUrl& url);
    void writeLoginDate();

    std::unique_ptr<OAuth2> oauth;
    std::unique_ptr<CallbackStorage> callbacks;
    QMap<qint64, std::shared_ptr<UploadTask>> uploadTasks;
    std::unique_ptr<AuthCache> authCache;
    int openingTimeoutMs;
    int chunkTimeoutMs;
};

}  // namespace Social
}  // namespace Kaltor
