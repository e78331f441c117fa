#pragma once

#include <functional>

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include "support/ScriptedHttpServer.h"

namespace KaltorTest {

// A KaltorCloud service on 127.0.0.1 that behaves like the real one: it checks the signed
// token request with the client secret, hands out a token and then demands it, stores files
// uploaded in chunks (checking every Content-Range against what it holds), and serves the
// history, file information and list, downloads, deletes, the quota and previews. Failures
// can be injected; anything else can be scripted on server() (its queue comes first).
class KaltorCloudStandIn : public QObject {
public:
    struct StoredFile {
        QString id;
        QString name;
        QString type;
        QString application;
        QString md5Hash;
        qint64 size = 0;  // announced by the create or upload request
        QByteArray data;  // what the service holds (only its length when data is not kept)
        qint64 held = 0;
        bool isPrivate = false;
        int lifetime = 0;
        QDateTime createdAt;
        QDateTime updatedAt;
    };

    // The answer to the chunk that completes a file.
    enum class FinalReply {
        Complete,         // "complete": true and the file object
        NotComplete,      // "complete": false and the file object
        WithoutComplete,  // the file object alone
    };

    KaltorCloudStandIn(const QString& clientId, const QString& clientSecret,
                       QObject* parent = nullptr);

    bool listen();
    QString origin() const;
    ScriptedHttpServer& server();

    // Sign-in. The token request hands out accessToken(); requests must then carry it as
    // "X-AUTH-TOKEN", or carry "Authorization: Bearer <sso>" for the accepted SSO token.
    QString accessToken() const;
    void setAccessToken(const QString& token);
    void setSsoToken(const QString& token);
    // Answers the next token request with this reply instead (after the signature check).
    void setNextTokenReply(const HttpReply& reply);
    int acceptedTokenRequests() const;
    int refusedTokenRequests() const;
    QStringList tokenRequestHuids() const;  // decoded, in order

    // The upload address handed out: "%1" is the origin, "%2" the file id.
    void setUploadUrlForm(const QString& form);
    void setFinalReply(FinalReply reply);
    // The next `times` chunks that start at this offset are answered with this reply and not
    // stored; a holdBytes of 0 or more first cuts what the service holds of the file to that
    // many bytes (or sets the count to any value when data is not kept).
    void failChunkAt(qint64 offset, const HttpReply& reply, int times = 1, qint64 holdBytes = -1);
    // The next chunk at this offset is stored, but answered with this status and the service's
    // offset in "Last loaded part is N" (a reply lost on the way).
    void storeThenFailChunkAt(qint64 offset, int status);
    QStringList contentRanges() const;      // every Content-Range received, in order
    int rangeMismatches() const;            // chunks refused because they did not fit
    QStringList chunkVersions() const;      // the segment before the id of every chunk address
    QList<QByteArray> chunkTokens() const;  // the token header value of every chunk

    // Files.
    void addFile(const StoredFile& file);
    bool hasFile(const QString& id) const;
    StoredFile file(const QString& id) const;
    QStringList fileIds() const;
    void setKeepData(bool keep);  // off: only byte counts (large uploads)
    // Called with the bytes of every chunk the service takes, at their offset in the file,
    // whether or not data is kept (an offset below the last end: what it held was cut back).
    using KeptBytesObserver =
        std::function<void(const QString& fileId, qint64 offset, const QByteArray& bytes)>;
    void setKeptBytesObserver(KeptBytesObserver observer);
    void setChunkedDownloads(bool chunked);
    void setQuota(qint64 used, qint64 limit);  // fixed figures instead of the computed ones

private:
    HttpReply answer(const HttpRequest& request);
    bool authorised(const HttpRequest& request) const;
    HttpReply tokenReply(const HttpRequest& request);
    HttpReply createFile(const HttpRequest& request, const QString& application);
    HttpReply newContents(const HttpRequest& request, const QString& id);
    HttpReply chunk(const HttpRequest& request, const QStringList& segments);
    HttpReply history() const;
    HttpReply fileList(const QString& application) const;
    HttpReply fileInformation(const QString& id) const;
    HttpReply download(const QString& id) const;
    HttpReply preview(const QString& id, const QString& name) const;
    HttpReply remove(const QString& id);
    HttpReply quota(const QString& application) const;
    QByteArray uploadUrl(const QString& id) const;
    QJsonObject fileObject(const StoredFile& file) const;
    QDateTime nextTime();

    struct ChunkInjection {
        qint64 offset = 0;
        HttpReply reply;
        int times = 1;
        qint64 holdBytes = -1;
        bool storeFirst = false;
    };

    ScriptedHttpServer http;
    QString clientId;
    QString clientSecret;
    QString token = QStringLiteral("cloud-token-1");
    QString ssoToken;
    QList<HttpReply> tokenReplies;
    int accepted = 0;
    int refused = 0;
    QStringList huids;
    QString uploadUrlForm = QStringLiteral("%1/upload/v1/%2");
    FinalReply finalReply = FinalReply::Complete;
    QList<ChunkInjection> injections;
    QStringList ranges;
    int mismatches = 0;
    QStringList versions;
    QList<QByteArray> tokens;
    QMap<QString, StoredFile> files;
    int fileCounter = 0;
    int clock = 0;
    bool keepData = true;
    KeptBytesObserver keptBytesObserver;
    bool chunkedDownloads = false;
    bool fixedQuota = false;
    qint64 quotaUsed = 0;
    qint64 quotaLimit = 5LL * 1024 * 1024 * 1024;  // above 2^31, as real accounts have
};

}  // namespace KaltorTest
