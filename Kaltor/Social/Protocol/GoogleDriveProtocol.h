#pragma once

#include <map>
#include <memory>

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QMap>
#include <QNetworkReply>
#include <QSaveFile>
#include <QScopedPointer>
#include <QString>
#include <QUrl>

#include "Kaltor/Social/Protocol/Abilities.h"
#include "Kaltor/Social/Protocol/BaseProtocol.h"
#include "Kaltor/Social/Protocol/OAuth2.h"
#include "Kaltor/Social/Protocol/Protocol.h"
#include "Kaltor/Social/Protocol/SharingResult.h"
#include "Kaltor/Social/Protocol/WriteBehind.h"

namespace Kaltor {
namespace Social {

class AuthCache;

// Google Drive (API v3): sign-in, the user's account, files and folders, sharing, resumable
// uploads and ranged downloads. Every operation returns a ticket at once and answers later
// through its callback, from the event loop.
class GoogleDriveProtocol
    : public BaseProtocol,
      public Protocol<Ability::Auth, Ability::File<Ability::DefaultSharingResult>, Ability::Folder,
                      Ability::VideoSharing<Ability::DefaultSharingResult>,
                      Ability::PhotoSharing<Ability::DefaultSharingResult>,
                      Ability::AudioSharing<Ability::DefaultSharingResult>> {
public:
    using SharingResult = Ability::DefaultSharingResult;
    using FileAbility = Ability::File<SharingResult>;
    using FileInfo = FileAbility::FileInfo;
    using FileFieldData = FileAbility::FileFieldData;
    using FolderInfo = Ability::Folder::FolderInfo;
    using FolderFieldData = Ability::Folder::FolderFieldData;
    using FieldDescription = Ability::FieldDescription;
    template <typename... Payload>
    using Done = Ability::Done<Payload...>;
    using Progress = Ability::Progress;

    // Parameter keys of the file, folder, upload and download operations.
    static const QString FIELD_TITLE;          // "name"; for downloads the local target path
    static const QString FIELD_MIME_TYPE;      // "mimeType"
    static const QString FIELD_PARENT;         // "parents"
    static const QString FIELD_TRASHED;        // "trashed"
    static const QString FIELD_DESCRIPTION;    // "description"
    static const QString FIELD_PROPERTY_LIST;  // "propertyList": bit mask of the file fields
    static const QString FIELD_ID;             // "id"
    static const QString FIELD_SIZE;           // "size": download size in bytes
    // FIELD_PROPERTY_LIST names the fields that retriveFileInfo and retriveFileList ask Drive
    // for and fill in, as a decimal sum of these bits: 1 id, 2 name, 4 size, 8 trashed,
    // 16 hasThumbnail, 32 thumbnailLink, 64 md5Checksum, 128 createdTime, 256 modifiedTime
    // ("7": id, name and size). Without it, file information asks for id, name and trashed, a
    // list for id and name.

    enum MEDIA_TYPE {
        VIDEO = 0,
        PHOTO = 1,
        AUDIO = 2,
        FILE = 3,
    };

    GoogleDriveProtocol(const OAuth2::AuthInfo& authInfo, QObject* parent = nullptr);
    ~GoogleDriveProtocol() override;

    QString serviceName() const override;
    void setReplyContent(const QByteArray& content) override;
    void setProgramName(const QString& name) override;

    // Auth
    Ticket auth(const QMap<QString, QString>& params, Done<>&& callback) override;
    void logout() override;
    bool loggedIn() override;
    Ticket userName(Done<QString>&& callback) override;
    Ticket userProfile(Done<QUrl>&& callback) override;
    Ticket userPic(Done<QPixmap>&& callback) override;
    Ticket userPic(Done<QString>&& callback) override;

    // Files
    Ticket retriveFileInfo(const FileFieldData& data, Done<FileInfo>&& callback) override;
    Ticket retriveFileList(const FileFieldData& data, Done<QList<FileInfo>>&& callback) override;
    Ticket downloadFile(const FileFieldData& data, Done<>&& callback, Progress&& progress) override;
    Ticket deleteFile(const FileFieldData& data, Done<>&& callback) override;

    // Folders
    FolderFieldData folderFieldDescription() override;
    Ticket retriveFolderList(const FolderFieldData& data,
                             Done<QList<FolderInfo>>&& callback) override;
    Ticket createFolder(const QString& name, const FolderFieldData& data,
                        Done<QList<FolderInfo>>&& callback) override;

    // Uploads
    FieldDescription fieldDescription() override;
    Ticket uploadVideo(const QString& path, const QMap<QString, QString>& params,
                       Done<const SharingResult&>&& callback, Progress&& progress) override;
    Ticket uploadPhoto(const QString& path, const QMap<QString, QString>& params,
                       Done<const SharingResult&>&& callback, Progress&& progress) override;
    Ticket uploadAudio(const QString& path, const QMap<QString, QString>& params,
                       Done<const SharingResult&>&& callback, Progress&& progress) override;
    Ticket uploadFile(const QString& path, const QMap<QString, QString>& params,
                      Done<const SharingResult&>&& callback, Progress&& progress) override;

    // Gives anyone who has the link read access to the file.
    Ticket shareFile(const QString& fileId, Done<QString>&& callback);

    void cancelOperation(Ticket ticket) override;

private:
    // Tickets of the OAuth2 channel, kept apart from the operation tickets in reading.
    using ChannelTicket = Ticket;
    using Headers = QList<QNetworkReply::RawHeaderPair>;

    struct CallbackStorage {
        Ability::Auth::CallbackStorage auth;
        FileAbility::CallbackStorage file;
        Ability::Folder::CallbackStorage folder;
        Ability::VideoSharing<SharingResult>::CallbackStorage video;
        Ability::Upload<SharingResult>::CallbackStorageUpload photo;
        Ability::Upload<SharingResult>::CallbackStorageUpload audio;
        QMap<Ticket, ChannelTicket> requestTickets;  // the request in flight per operation
        QMap<Ticket, Done<QString>> shareCallbacks;
    };

    // One running resumable upload.
    struct UploadTask {
        QFile file;
        qint64 nextOffset = 0;       // just past the last byte sent
        qint64 confirmedOffset = 0;  // just past the last byte the server has kept
        // The most the server has ever said it kept: only bytes beyond it are progress.
        qint64 furthestConfirmed = 0;
        qint64 fileSize = 0;
        bool failed = false;
        bool complete = false;  // the server answered with the new file's resource
        QUrl uploadUrl;
        int retries = 0;
        MEDIA_TYPE mediaType = FILE;
    };

    // One running download, written to a temporary file that replaces the target on success.
    struct DownloadTask {
        DownloadTask(const QString& fileId, const QString& path, qint64 size);
        // Empties the file of what came of a whole file that broke off, which is asked for
        // again from its start; false when the file could not be emptied.
        bool discardStreamed();
        // Empties the file and forgets every range, for a download from the first byte again;
        // false when the file could not be emptied.
        bool startOver();
        // Empties the file and starts its write-behind again; false when it could not be.
        bool emptyFile();
        QString fileId;
        QSaveFile file;
        WriteBehind writeBehind{file};
        qint64 size;  // the host's figure until a reply gives the real total
        const qint64 hostSize;
        qint64 recordSize = -1;  // what the file's record names, once it was asked for
        bool sizeKnown = false;
        qint64 downloaded = 0;
        qint64 streamed = 0;            // of the whole file that the reply in flight brings
        bool replyStopped = false;      // the reply in flight was stopped: the download fails
        qint64 asked = 0;               // the length of the range in flight
        QByteArray rangeBody;           // what the reply in flight brought, when it is not streamed
        bool askingRecordSize = false;  // the request in flight asks for the record's size
        QByteArray validator;           // of the first range: its ETag, else its Last-Modified
        bool startedOver = false;
        int retries = 0;
    };
    Ability::Upload<SharingResult>::CallbackStorageUpload& uploadStorage(MEDIA_TYPE type);
    Ticket startUpload(const QString& path, const QMap<QString, QString>& params, MEDIA_TYPE type,
                       Done<const SharingResult&>&& callback, Progress&& progress);
    void uploadFile(Ticket ticket, const QString& path, const QMap<QString, QString>& params,
                    MEDIA_TYPE type);

    // An account query: answered by the user cache when it holds the value, else from Drive's
    // "about" resource.
    template <typename Payload>
    Ticket queryAccount(QMap<Ticket, Done<Payload>>& pending, Done<Payload>&& callback,
                        bool (AuthCache::*provideCached)(Ticket, const Done<Payload>&));

    void handleProtoTicket(ChannelTicket channelTicket, RequestResult result,
                           const QByteArray& data, const Headers& headers);
    void handleProgress(ChannelTicket channelTicket, qint64 sent, qint64 total);
    // Takes the query's sign-in; an answer is cached only for the sign-in it was asked under.
    bool askedUnderCurrentSignIn(Ticket ticket);
    void handleUserName(Ticket ticket, RequestResult result, const QByteArray& data);
    void handleProfile(Ticket ticket, RequestResult result, const QByteArray& data);
    void handleUserPic(Ticket ticket, const QByteArray& data);
    void handleUserPicPath(Ticket ticket, const QByteArray& data);
    void handleFileInfoRequest(Ticket ticket, RequestResult result, const QByteArray& data);
    void handleFilesListRequest(Ticket ticket, RequestResult result, const QByteArray& data);
    void handleFoldersRequest(Ticket ticket, RequestResult result, const QByteArray& data);
    void handleCreateFoldersRequest(Ticket ticket, const QByteArray& data);
    void handleDeleteFile(Ticket ticket, RequestResult result, const Headers& headers);
    void handleFileSharing(Ticket ticket, RequestResult result, const QByteArray& data);
    void handleFileUploadProgress(Ticket ticket, RequestResult result, const QByteArray& data,
                                  const Headers& headers);
    void handleFileUploadResult(Ticket ticket, RequestResult result, const QByteArray& data);
    void handleDownloadFileChunk(Ticket ticket, RequestResult result, const QByteArray& data,
                                 const Headers& headers);

    bool judgeChunkReply(Ticket ticket, UploadTask& task, RequestResult result,
                         const QByteArray& data, const Headers& headers);
    bool sendUploadChunk(Ticket ticket, UploadTask& task);
    UploadTask* uploadTask(Ticket ticket);
    void failUploadLater(Ticket ticket, MEDIA_TYPE type);
    void downloadFileChunk(Ticket ticket);
    O2Requestor::BodySink downloadSink(Ticket ticket, const QNetworkReply& reply);
    bool writeStreamed(Ticket ticket, const QByteArray& piece);
    bool takeRangePiece(Ticket ticket, const QByteArray& piece, qint64 limit);
    void retryDownload(Ticket ticket, DownloadTask& task);
    void askForRecordSize(Ticket ticket, DownloadTask& task);
    void judgeRecordSize(Ticket ticket, DownloadTask& task, RequestResult result,
                         const QByteArray& data);
    void reportDownloadProgress(Ticket ticket, const DownloadTask& task);
    void finishDownload(Ticket ticket, RequestResult result);
    bool cancelBetweenRequests(Ticket ticket);

    ChannelTicket sendGet(const QUrl& url, bool bearer);
    ChannelTicket sendJson(const QByteArray& verb, const QUrl& url, const QByteArray& body);
    void track(Ticket ticket, ChannelTicket channelTicket);
    // Runs an answer from the event loop, never inside the call that started the operation.
    void answerLater(std::function<void()> answer);
    // Answers Failure, with empty values, from the event loop.
    template <typename... Payload>
    void failLater(Ticket ticket, Done<Payload...>&& callback);

    std::unique_ptr<OAuth2> oauth;
    std::unique_ptr<AuthCache> authCache;
    std::map<Ticket, std::unique_ptr<UploadTask>> uploadTasks;
    QScopedPointer<CallbackStorage> callbacks;
    std::map<Ticket, std::unique_ptr<DownloadTask>> downloadTasks;
    // Counts the sign-outs: what an account query brings back after one belongs to nobody.
    quint64 signInGeneration = 0;
    QMap<Ticket, quint64> accountQueryGenerations;  // the account queries awaiting "about"
};

}  // namespace Social
}  // namespace Kaltor
