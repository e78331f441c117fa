#pragma once

#include <functional>
#include <optional>

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include "support/ScriptedHttpServer.h"

namespace KaltorTest {

// One file or folder of the stand-in's drive.
struct DriveFile {
    QString id;
    QString name;
    QString mimeType = QStringLiteral("application/octet-stream");
    QStringList parents = {QStringLiteral("root")};
    bool trashed = false;
    QByteArray content;         // the media, unless generatedSize is set
    qint64 generatedSize = -1;  // >= 0: media of this size made by DriveStandIn::generatedByte
    QString md5Checksum;
    QString createdTime = QStringLiteral("2026-01-02T03:04:05.000Z");
    QString modifiedTime = QStringLiteral("2026-02-03T04:05:06.000Z");
    bool hasThumbnail = false;
    QString thumbnailLink;

    qint64 size() const { return generatedSize >= 0 ? generatedSize : content.size(); }
    QByteArray bytes(qint64 offset, qint64 length) const;
};

// What a files.list "q" said, once parsed.
struct DriveQuery {
    bool valid = false;
    QString error;
    QStringList parents;       // the ids of the "'x' in parents" clauses, in order
    QString mimeTypeOperator;  // "=" or "!=", empty without a mimeType clause
    QString mimeType;
    std::optional<bool> trashed;  // the trashed clause
    std::optional<QString> name;  // the name clause
};

// Google Drive API v3 on a ScriptedHttpServer: about, files list/get/create/update/delete,
// permissions, and media download with Range. Requests must carry the access token, in the
// "access_token" query item or as "Authorization: Bearer". Faithful to v3 where it matters to a
// client: "q" is parsed strictly (quotes, escapes, parents, trashed), "size" goes out as a
// string, the v2-only "POST files/{id}/trash" is a 404, and "DELETE files/trash" empties the
// trash (the stand-in records that it happened).
class DriveStandIn {
public:
    enum class MediaMode {
        HonourRange,  // 206 with Content-Range, 416 past the end
        IgnoreRange,  // 200 with the whole content, whatever the Range says
        Redirect,     // 302 to a content host with an HTML body
    };

    // Installs its routes on the server, which must outlive the stand-in.
    explicit DriveStandIn(ScriptedHttpServer* server);

    void setAccessToken(const QString& token) { accessToken = token; }
    void setUser(const QString& displayName, const QString& email, const QString& photoLink);
    void setAboutReply(const QByteArray& json) { aboutReply = json; }

    void addFile(const DriveFile& file);
    const DriveFile* file(const QString& id) const;
    int fileCount() const { return files.size(); }

    void setMediaMode(MediaMode mode) { mediaMode = mode; }
    // Consulted before the normal answer of every request: a reply given here is sent instead.
    void setInterceptor(std::function<std::optional<HttpReply>(const HttpRequest&)> interceptor) {
        this->interceptor = std::move(interceptor);
    }
    // Overrides the permission resource that a share answers with.
    void setPermissionReply(const QByteArray& json) { permissionReply = json; }

    QList<DriveQuery> queries() const { return parsedQueries; }
    bool trashWasEmptied() const { return emptyTrashCount > 0; }

    static char generatedByte(qint64 offset);
    static QByteArray generatedBytes(qint64 offset, qint64 length);
    // Parses a Drive query; exposed so that the grammar itself can be tested.
    static DriveQuery parseQuery(const QString& q);

    static const QString FOLDER_MIME_TYPE;

private:
    HttpReply handle(const HttpRequest& request);
    HttpReply about(const HttpRequest& request);
    HttpReply listFiles(const HttpRequest& request);
    HttpReply getFile(const HttpRequest& request, const QString& id);
    HttpReply media(const HttpRequest& request, const DriveFile& file);
    HttpReply createFile(const HttpRequest& request);
    HttpReply updateFile(const HttpRequest& request, const QString& id);
    HttpReply deleteFile(const QString& id);
    HttpReply createPermission(const HttpRequest& request, const QString& id);
    bool authorised(const HttpRequest& request) const;

    ScriptedHttpServer* server;
    QString accessToken = QStringLiteral("test-token");
    QByteArray aboutReply;
    QMap<QString, DriveFile> files;
    MediaMode mediaMode = MediaMode::HonourRange;
    std::function<std::optional<HttpReply>(const HttpRequest&)> interceptor;
    QByteArray permissionReply;
    QList<DriveQuery> parsedQueries;
    int emptyTrashCount = 0;
    int createdCount = 0;
};

}  // namespace KaltorTest
