/*
 * Splits what a service can offer into small abstract classes that one service class combines by
 * multiple inheritance, so a host can work with a single ability at a time. The nested
 * CallbackStorage structs are the bookkeeping side: maps from a ticket to the waiting callback,
 * one map per operation or group of like operations, so that a reply can be matched to its
 * receiver. Abilities whose operations can be withdrawn derive from Cancel, virtually except for
 * Folder, and so share one cancelOperation. The upload abilities are templates over the result
 * type R, which leaves the form of an upload's answer to the service.
 */
#pragma once

// The abilities a service can have. The host reaches every service through these interfaces:
// an operation returns a ticket at once and answers later through the callback it was given.

#include <functional>

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QMultiMap>
#include <QPixmap>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVector>

#include "Kaltor/Social/Protocol/FieldDescription.h"
#include "Kaltor/Social/Protocol/SharingResult.h"
#include "Kaltor/Social/Protocol/Types.h"

namespace Kaltor {
namespace Social {
namespace Ability {

// Done<> carries the ticket and the result alone; Done<QString> adds one value after them. A
// payload may itself be a reference, as in Done<QList<Album>&&>, and then the receiver has to take
// what it wants to keep during the call.
template <typename... Payload>
using Done = std::function<void(Ticket, RequestResult, Payload...)>;
using Progress = std::function<void(Ticket, int)>;
using Params = QMap<QString, QString>;

// One messenger contact.
struct Contact {
    QString displayName;
    QString personId;  // the recipient of SendMessage
};

class Cancel {
public:
    // Virtual so that a service can be deleted through an ability pointer; the destructors marked
    // override in the derived abilities depend on it.
    virtual ~Cancel() = default;
    // Withdraws the pending operation of the ticket; a ticket that is not pending is ignored.
    virtual void cancelOperation(Ticket ticket) = 0;
};

class Auth : public virtual Cancel {
public:
    // The two picture maps are separate because the same picture query can be answered as a pixmap
    // or as a file path, and the map that holds the ticket decides which form is delivered.
    struct CallbackStorage {
        QMap<Ticket, Done<>> authCallbacks;
        QMap<Ticket, Done<QString>> userNameCallbacks;
        QMap<Ticket, Done<QUrl>> userProfileCallbacks;
        QMap<Ticket, Done<QPixmap>> userPicCallbacks;
        QMap<Ticket, Done<QString>> userPicPathCallbacks;
    };

    ~Auth() override = default;
    // The callback comes as an rvalue reference so that the implementation can move it into its
    // storage; the caller should not use its std::function afterwards.
    virtual Ticket auth(const QMap<QString, QString>& params, Done<>&& callback) = 0;
    virtual void logout() = 0;
    virtual bool loggedIn() = 0;
    virtual Ticket userName(Done<QString>&& callback) = 0;
    virtual Ticket userProfile(Done<QUrl>&& callback) = 0;
    // QPixmap converts implicitly from QString, so a lambda is ambiguous between the two
    // userPic overloads: pass an explicit std::function.
    virtual Ticket userPic(Done<QPixmap>&& callback) = 0;
    // Answers with the path of a picture file instead of the decoded picture.
    virtual Ticket userPic(Done<QString>&& callback) = 0;
};

class Albums {
public:
    // Runs from the narrowest audience (0) to the widest (3). FacebookProtocol.cpp looks these
    // values up in its facebookPrivacy map, so a new value needs an entry there, or an empty
    // privacy string is sent.
    enum Privacy {
        Me = 0,
        Friends = 1,
        FriendsOfFriends = 2,
        All = 3,
    };

    // Used in both directions: createAlbum reads the name, description and privacy, while an
    // answer carries the id the service gave.
    struct Album {
        QString id;
        QString name;
        QString description;
        // Defaults to the narrowest audience, so an album whose privacy was left unset is not
        // shown to others.
        Privacy privacy = Me;
    };

    struct CallbackStorage {
        // The list is handed over by rvalue reference, so the receiver can move it out instead of
        // copying it.
        QMap<Ticket, Done<QList<Album>&&>> albumsCallbacks;
        QMap<Ticket, Done<Album>> createAlbumCallbacks;
    };

    virtual ~Albums() = default;
    virtual Ticket albums(Done<QList<Album>&&>&& callback) = 0;
    virtual Ticket createAlbum(const Album& album, Done<Album>&& callback) = 0;
};

class Permissions {
public:
    virtual ~Permissions() = default;
    virtual Ticket userPermissions(Done<QStringList>&& callback) = 0;
};

class Posting {
public:
    virtual ~Posting() = default;
    // The fields are a string map because they differ between services; a service publishes its
    // key names as constants. An empty URL together with Success means that the post was made but
    // its page is not known.
    virtual Ticket post(const QMap<QString, QString>& params, Done<QUrl>&& callback) = 0;
};

template <typename R>
class Upload {
public:
    // The two entries of a ticket belong together: when an upload ends both must be removed, or
    // its progress callback stays behind.
    struct CallbackStorageUpload {
        QMap<Ticket, Done<const R&>> resultCallbacks;
        QMap<Ticket, Progress> progressCallbacks;
    };
};

template <typename R>
class PhotoSharing : public virtual Cancel, public Upload<R> {
public:
    ~PhotoSharing() override = default;
    // The file is named by its path and not passed as bytes, so an implementation can read it
    // while sending. It should therefore stay in place until the result arrives.
    virtual Ticket uploadPhoto(const QString& path, const QMap<QString, QString>& params,
                               Done<const R&>&& callback, Progress&& progress) = 0;
};

template <typename R>
class VideoSharing : public virtual Cancel, public Upload<R> {
public:
    using FieldValue = Ability::FieldValue;
    using Field = Ability::Field;
    using FieldDescription = Ability::FieldDescription;

    // Adds nothing to the shared maps; it gives this ability a CallbackStorage name like the other
    // abilities have.
    struct CallbackStorage : public Upload<R>::CallbackStorageUpload {};

    ~VideoSharing() override = default;
    // Tells the host which fields and options params may hold. The Facebook service also validates
    // params against it before it starts an upload.
    virtual FieldDescription fieldDescription() = 0;
    virtual Ticket uploadVideo(const QString& path, const QMap<QString, QString>& params,
                               Done<const R&>&& callback, Progress&& progress) = 0;
};

template <typename R>
class AudioSharing : public virtual Cancel, public Upload<R> {
public:
    ~AudioSharing() override = default;
    virtual Ticket uploadAudio(const QString& path, const QMap<QString, QString>& params,
                               Done<const R&>&& callback, Progress&& progress) = 0;
};

template <typename R>
class File : public virtual Cancel, public Upload<R> {
public:
    struct FileInfo {
        QString id;
        QString name;
        // 64 bits wide, because a file can be larger than the 2 GB that a signed 32-bit number can
        // count.
        qint64 size = 0;
        bool trashed = false;
        bool hasThumbnail = false;
        QString thumbnailLink;
        QString md5Checksum;
        QString createdTime;
        QString modifiedTime;
    };

    struct FileFieldData {
        QMap<QString, QString> values;
        QMap<QString, QStringList> lists;
    };

    struct CallbackStorage : public Upload<R>::CallbackStorageUpload {
        QMap<Ticket, Done<FileInfo>> fileInfoCallbacks;
        QMap<Ticket, Done<QList<FileInfo>>> fileListCallbacks;
        // Downloads and deletions both answer with a bare Done<>, so the callback type would not
        // tell them apart; separate maps do.
        QMap<Ticket, Done<>> downloadCallbacks;
        QMap<Ticket, Progress> downloadProgressCallbacks;
        QMap<Ticket, Done<>> deleteCallbacks;
    };

    ~File() override = default;
    virtual Ticket retriveFileInfo(const FileFieldData& data, Done<FileInfo>&& callback) = 0;
    virtual Ticket retriveFileList(const FileFieldData& data, Done<QList<FileInfo>>&& callback) = 0;
    virtual Ticket downloadFile(const FileFieldData& data, Done<>&& callback,
                                Progress&& progress) = 0;
    virtual Ticket deleteFile(const FileFieldData& data, Done<>&& callback) = 0;
    virtual Ticket uploadFile(const QString& path, const QMap<QString, QString>& params,
                              Done<const R&>&& callback, Progress&& progress) = 0;
};

// Folder holds Cancel as a plain (non-virtual) base, so a service that also has a
// virtual-Cancel ability holds two Cancel subobjects; its one cancelOperation overrides both.
class Folder : public Cancel {
public:
    struct FolderInfo {
        QString id;
        QString name;
    };

    struct FolderFieldData {
        QMap<QString, QString> values;
        QMap<QString, QStringList> lists;
    };

    struct CallbackStorage {
        // Listing and creating folders answer with the same list type, so the map that holds the
        // ticket is what distinguishes the two.
        QMap<Ticket, Done<QList<FolderInfo>>> folderListCallbacks;
        QMap<Ticket, Done<QList<FolderInfo>>> createFolderCallbacks;
    };

    ~Folder() override = default;
    // Returns the same type that both operations take as data, so the host can fill in the result
    // and pass it back.
    virtual FolderFieldData folderFieldDescription() = 0;
    virtual Ticket retriveFolderList(const FolderFieldData& data,
                                     Done<QList<FolderInfo>>&& callback) = 0;
    virtual Ticket createFolder(const QString& name, const FolderFieldData& data,
                                Done<QList<FolderInfo>>&& callback) = 0;
};

class UploadingHistory : public virtual Cancel {
public:
    struct RecordInfo {
        QUrl url;
        QString fileName;
    };

    ~UploadingHistory() override = default;
    // A multimap, since two uploads may carry the same time. It is sorted by time in ascending
    // order, so the newest record comes last. It is passed by const reference: copy what must
    // outlive the call.
    virtual Ticket getLatestHistory(Done<const QMultiMap<QDateTime, RecordInfo>&>&& callback) = 0;
};

class Quota {
public:
    struct QuotaValue {
        qint64 used = 0;
        qint64 limit = 0;
    };

    struct CallbackStorage {
        // Keyed by a string, so one answer can hold several quotas side by side.
        QMap<Ticket, Done<const QMap<QString, QuotaValue>&>> quotaCallbacks;
    };

    virtual ~Quota() = default;
    virtual Ticket userQuota(Done<const QMap<QString, QuotaValue>&>&& callback) = 0;
};

class Preview {
public:
    virtual ~Preview() = default;
    virtual Ticket retrievePreview(const QMap<QString, QString>& params,
                                   Done<QPixmap>&& callback) = 0;
};

class PhotoQuery : public virtual Cancel {
public:
    // With page counted from 0, page 2 at perPage 30 means the photos 61 to 90. perPage starts at
    // 0, so the caller has to set it.
    struct PhotoQueryParams {
        QString query;
        int page = 0;  // counted from 0
        int perPage = 0;
    };

    struct PhotoQueryInfo {
        int totalPages = -1;  // -1 when the reply gives none
    };

    struct PhotoInfo {
        QString id;
        QString authorName;
        QUrl authorLink;
        QUrl downloadLocation;
        QUrl regularUrl;
        QUrl thumbUrl;
        QPixmap preview;  // null until downloaded
    };

    using ResultCallback =
        std::function<void(Ticket, RequestResult, PhotoQueryInfo, QList<PhotoInfo>&&)>;

    // Searches and random photos share one callback type and therefore one pair of maps.
    struct CallbackStorage {
        QMap<Ticket, ResultCallback> resultCallbacks;
        QMap<Ticket, Progress> progressCallbacks;
    };

    ~PhotoQuery() override = default;
    virtual Ticket searchPhotos(const PhotoQueryParams& params, ResultCallback&& callback,
                                Progress&& progress) = 0;
    virtual Ticket getRandomPhotos(int count, ResultCallback&& callback, Progress&& progress) = 0;
};

class Contacts {
public:
    virtual ~Contacts() = default;
    virtual Ticket GetContacts(Done<QVector<Contact>>&& callback) = 0;
};

class Messages {
public:
    virtual ~Messages() = default;
    virtual Ticket SendMessage(const QString& contactId, const QString& text,
                               Done<>&& callback) = 0;
};

}  // namespace Ability
}  // namespace Social
}  // namespace Kaltor
