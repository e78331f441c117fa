#pragma once

#include <memory>

#include <QByteArray>
#include <QHttpPart>
#include <QList>
#include <QMap>
#include <QNetworkReply>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "Kaltor/Social/Protocol/Abilities.h"
#include "Kaltor/Social/Protocol/BaseProtocol.h"
#include "Kaltor/Social/Protocol/OAuth2.h"
#include "Kaltor/Social/Protocol/Protocol.h"

namespace Kaltor {
namespace Social {

class AuthCache;

// Facebook: Facebook Login with OAuth 2.0, the account's name, profile link, picture and
// granted permissions, the albums that take uploads, new albums and posts, photo uploads in one
// multipart request and video uploads through the Graph API's resumable video upload. Tokens
// live in the object's token store under the group "Facebook".
class FacebookProtocol
    : public BaseProtocol,
      public Protocol<Ability::Auth, Ability::Albums, Ability::Permissions, Ability::Posting,
                      Ability::PhotoSharing<Ability::DefaultSharingResult>,
                      Ability::VideoSharing<Ability::DefaultSharingResult>> {
public:
    using SharingResult = Ability::DefaultSharingResult;

    // Privacy values (album privacy, photo and video parameter).
    static const QString PRIVACY_ALL;
    static const QString PRIVACY_FRIENDS_OF_FRIENDS;
    static const QString PRIVACY_FRIENDS;
    static const QString PRIVACY_ME;
    // Parameter and reply keys.
    static const QString FIELD_ALBUM;
    static const QString FIELD_CAPTION;
    static const QString FIELD_TITLE;
    static const QString FIELD_DESCRIPTION;
    static const QString FIELD_CATEGORY;
    static const QString FIELD_ID;
    static const QString FIELD_MEDIA;
    static const QString FIELD_MESSAGE;
    static const QString FIELD_NAME;
    static const QString FIELD_PRIVACY;
    static const QString FIELD_PUBLISHED;
    // The upload target when no album is given.
    static const QString ALBUM_DEFAULT;
    static const QString PUBLISH_TRUE;
    static const QString PUBLISH_FALSE;
    // Permission names for the host's scope.
    static const QString PERMISSION_PUBLIC_PROFILE;
    static const QString PERMISSION_PUBLISH_ACTIONS;
    static const QString PERMISSION_USER_PHOTOS;

    FacebookProtocol(const OAuth2::AuthInfo& authInfo, QObject* parent = nullptr);
    ~FacebookProtocol() override;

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
    Ticket userPermissions(Ability::Done<QStringList>&& callback) override;

    // Only the first page of the service's answer is read.
    Ticket albums(Ability::Done<QList<Album>&&>&& callback) override;
    Ticket createAlbum(const Album& album, Ability::Done<Album>&& callback) override;
    Ticket post(const QMap<QString, QString>& params, Ability::Done<QUrl>&& callback) override;

    // The file is streamed from disk; a file that cannot be opened is answered Failure from
    // the event loop.
    Ticket uploadPhoto(const QString& path, const QMap<QString, QString>& params,
                       Ability::Done<const SharingResult&>&& callback,
                       Ability::Progress&& progress) override;
    FieldDescription fieldDescription() override;
    // Refused (the callback gets -1 and Failure inside the call, and -1 is returned) when the
    // parameters do not fit the field description.
    Ticket uploadVideo(const QString& path, const QMap<QString, QString>& params,
                       Ability::Done<const SharingResult&>&& callback,
                       Ability::Progress&& progress) override;

    void cancelOperation(Ticket ticket) override;

    // Time-outs of the requests started afterwards: reads (2 s by default) and requests that
    // create something on the service (60 s by default). For slow links.
    void setTimeouts(int readMs, int createMs);

private:
    struct CallbackStorage : Ability::Auth::CallbackStorage, Ability::Albums::CallbackStorage {
        QMap<Ticket, Ability::Done<QStringList>> permissionsCallbacks;
        Ability::Upload<SharingResult>::CallbackStorageUpload photoCallbacks;
        Ability::VideoSharing<SharingResult>::CallbackStorage videoCallbacks;
        QMap<Ticket, Ability::Done<QUrl>> postCallbacks;
        QMap<qint64, qint64> requestTickets;  // operation ticket -> channel ticket in flight
    };
    struct UploadTask;

    void handleProtoTicket(Ticket requestTicket, RequestResult result, const QByteArray& data,
                           const QList<QNetworkReply::RawHeaderPair>& headers);
    void handleProgress(Ticket requestTicket, qint64 sent, qint64 total);

    void handleAuth(Ticket ticket, RequestResult result);
    void handleUserName(Ticket ticket, RequestResult result, const QByteArray& data);
    void handleProfile(Ticket ticket, RequestResult result, const QByteArray& data);
    void handleUserPic(Ticket ticket, RequestResult result, const QByteArray& data);
    void handleUserPicPath(Ticket ticket, RequestResult result, const QByteArray& data);
    void handlePermissions(Ticket ticket, RequestResult result, const QByteArray& data);
    void handleAlbums(Ticket ticket, RequestResult result, const QByteArray& data);
    void handleAlbumCreate(Ticket ticket, RequestResult result, const QByteArray& data);
    void handlePost(Ticket ticket, RequestResult result, const QByteArray& data);
    void handlePhotoResult(Ticket ticket, RequestResult result, const QByteArray& data);
    void handleVideoReply(Ticket ticket, RequestResult result, const QByteArray& data);

    // One step of a video upload per reply of its start and transfer phases.
    void handleUploadProgress(Ticket ticket, UploadTask& task, RequestResult result,
                              const QByteArray& data);
    void countFailedReply(UploadTask& task);
    void uploadChunk(Ticket ticket, UploadTask& task, qint64 start, qint64 end);
    void finalizeUpload(Ticket ticket, UploadTask& task);
    void handleFinishReply(Ticket ticket, RequestResult result, const QByteArray& data);

    // Answers an upload once: removes its task and both callbacks first.
    void finishUpload(Ticket ticket, int kind, RequestResult result, const SharingResult& answer);
    // Answers an upload whose file cannot be opened with Failure from the event loop.
    void refuseUploadLater(Ticket ticket, int kind);

    static QHttpPart createFormParam(const QString& contentType, const QByteArray& disposition,
                                     const QByteArray& body);

    template <typename Payload>
    Ticket queryAccount(QMap<Ticket, Ability::Done<Payload>>& pending,
                        Ability::Done<Payload>&& callback,
                        bool (AuthCache::*provideCached)(Ticket, const Ability::Done<Payload>&),
                        const QString& path);
    Ticket getGraph(Ticket ticket, const QString& path);
    Ticket postJson(Ticket ticket, const QString& path, const QByteArray& body);

    QMap<qint64, QSharedPointer<UploadTask>> uploadTasks;
    std::unique_ptr<OAuth2> oauth;
    std::unique_ptr<CallbackStorage> callbacks;
    std::unique_ptr<AuthCache> authCache;
    int readTimeoutMs;
    int createTimeoutMs;
};

}  // namespace Social
}  // namespace Kaltor
