#pragma once

#include <memory>
#include <string>

#include <QDateTime>
#include <QString>
#include <QUrl>

#include "Kaltor/Social/Protocol/Abilities.h"
#include "Kaltor/Social/Protocol/BaseProtocol.h"
#include "Kaltor/Social/Protocol/OAuth2.h"
#include "Kaltor/Social/Protocol/Protocol.h"
#include "Kaltor/Social/Protocol/SharingResult.h"

namespace Kaltor {
namespace Social {

// The result of an upload to KaltorCloud: the new file as the service describes it.
class KaltorCloudSharingResult : public Ability::DefaultSharingResult {
public:
    bool isPrivate = false;
    QUrl fileUrl;
    QString fileId;
    QString fileName;
    QUrl downloadUrl;
    QDateTime createdAt;
    QDateTime updatedAt;
    int lifetime = 0;
};

// The maker's own cloud storage. Signs in with a single-sign-on token the host already holds,
// or with a token request signed with the client secret; then uploads files in chunks, lists,
// inspects, downloads and deletes them, and reads the upload history, the quota and previews.
// The access token lives only in memory.
class KaltorCloudProtocol
    : public BaseProtocol,
      public Protocol<Ability::Auth, Ability::File<KaltorCloudSharingResult>,
                      Ability::PhotoSharing<KaltorCloudSharingResult>,
                      Ability::VideoSharing<KaltorCloudSharingResult>, Ability::UploadingHistory,
                      Ability::Quota, Ability::Preview> {
public:
    // Parameter keys; each holds its own name.
    static const QString API_VERSION;
    static const QString APP_ID_ON_CLOUD;
    static const QString SSO_TOKEN;
    // The content types of an uploaded file and of its chunks (uploadFile only); a type that
    // holds control characters refuses the upload with "Invalid content type".
    static const QString CHUNK_MIME_TYPE;
    static const QString FILE_MIME_TYPE;
    static const QString ID;
    static const QString IS_PRIVATE;
    static const QString LIFE_TIME;
    static const QString MD5_HASH;
    static const QString FILE_NAME;
    static const QString FILE_SIZE;
    static const QString FILE_PREVIEW_WIDTH;
    static const QString FILE_PREVIEW_HEIGHT;

    // A request that transfers no byte for this long is abandoned and answered as failed.
    static constexpr int DEFAULT_TRANSFER_TIMEOUT_MS = 60000;

    // urlTemplate is the service address in which "%1" stands for the request path.
    KaltorCloudProtocol(const OAuth2::AuthInfo& info, const std::string& urlTemplate,
                        QObject* parent);
    // The service address is the KaltorCloud endpoint setting, read for every request.
    KaltorCloudProtocol(const OAuth2::AuthInfo& info, QObject* parent);
    ~KaltorCloudProtocol() override;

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

    Ticket getLatestHistory(
        Ability::Done<const QMultiMap<QDateTime, RecordInfo>&>&& callback) override;
    Ticket uploadPhoto(const QString& path, const QMap<QString, QString>& params,
                       Ability::Done<const KaltorCloudSharingResult&>&& callback,
                       Ability::Progress&& progress) override;
    FieldDescription fieldDescription() override;
    Ticket uploadVideo(const QString& path, const QMap<QString, QString>& params,
                       Ability::Done<const KaltorCloudSharingResult&>&& callback,
                       Ability::Progress&& progress) override;
    void cancelOperation(Ticket ticket) override;
    Ticket retriveFileInfo(const FileFieldData& data, Ability::Done<FileInfo>&& callback) override;
    Ticket retriveFileList(const FileFieldData& data,
                           Ability::Done<QList<FileInfo>>&& callback) override;
    Ticket downloadFile(const FileFieldData& data, Ability::Done<>&& callback,
                        Ability::Progress&& progress) override;
    Ticket deleteFile(const FileFieldData& data, Ability::Done<>&& callback) override;
    Ticket uploadFile(const QString& path, const QMap<QString, QString>& params,
                      Ability::Done<const KaltorCloudSharingResult&>&& callback,
                      Ability::Progress&& progress) override;
    Ticket userQuota(Ability::Done<const QMap<QString, QuotaValue>&>&& callback) override;
    Ticket retrievePreview(const QMap<QString, QString>& params,
                           Ability::Done<QPixmap>&& callback) override;

    // The transfer time-out of the requests that start afterwards (hosts on slow links).
    void setTransferTimeout(int milliseconds);

private:
    class Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace Social
}  // namespace Kaltor
