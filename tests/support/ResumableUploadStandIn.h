#pragma once

#include <functional>
#include <optional>

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include "support/ScriptedHttpServer.h"

namespace KaltorTest {

// Google's resumable upload protocol (YouTube videos, Drive files), served on a
// ScriptedHttpServer the way the real front end answers:
// - the opening POST answers 200 with a Location header naming the session
//   (<origin><openPath>?uploadType=resumable&upload_id=<id>) and Content-Length: 0;
// - every chunk PUT that leaves the file incomplete answers 308 with "Range: bytes=0-N" (N the
//   last byte kept), Content-Length: 0, no body and no Location;
// - the chunk that completes the file answers 200 (or 201) with the resource JSON;
// - "Content-Range: bytes */N" with an empty body asks for the session's state (308 with the
//   Range kept so far, or the resource when complete) and finalises a 0-byte session.
// It checks each request: the token (when one is set), the opening headers and JSON body, that
// every Content-Range starts where the kept bytes end, that Content-Length equals the bytes sent
// and the range, and that every chunk but the last is a multiple of 256 KiB. A check that fails
// answers 400 and is listed in violations(). Faults can be scripted per request.
class ResumableUploadStandIn : public QObject {
    Q_OBJECT

public:
    enum class Fault {
        None,
        ServerError,          // 503 with a Google error JSON; nothing of the chunk is kept
        DropConnection,       // headers of a 200 and half a JSON body, then the connection closes;
                              // nothing of the chunk is kept
        Stall,                // never answers (the client must time out or cancel)
        Unauthorized,         // 401 with WWW-Authenticate: the current token has expired and is
                              // refused until the token endpoint issues a new one
        ShortRange,           // 308 whose Range confirms only part of the chunk (half of it,
                              // rounded down to 256 KiB; no Range when that is nothing)
        NoRange,              // 308 without a Range header: nothing of the chunk is kept
        NoLocation,           // opening only: 200 without a Location header
        SessionGone,          // 404 with a Google error JSON (an expired session)
        KeptWithoutResource,  // the bytes are kept, but the answer is a 308 whose Range
                              // covers them, even for the last chunk; a "bytes */N" query
                              // then hands out the resource
        EarlyResource,        // the bytes are kept and the resource handed out, though the
                              // file is not complete
        RangeBeyondLimit,     // 308 whose Range names 2^63 bytes ("bytes=0-9223372036854775807");
                              // nothing of the chunk is kept
        Rewind,               // the server loses bytes it had kept: nothing of the chunk is kept,
                              // and the 308 names half of what was kept before it (rounded down
                              // to 256 KiB); followed by ShortRange faults that climb back to
                              // where it was, a server that keeps going back and forth
    };

    // One chunk request as received and judged.
    struct Chunk {
        qint64 first = -1;  // first byte of Content-Range; -1 for a "bytes */N" query
        qint64 length = 0;  // body bytes received
        qint64 total = -1;  // the "/N" of Content-Range
        int status = 0;     // the status answered
        Fault fault = Fault::None;
        QByteArray contentType;
        QByteArray accessToken;  // the token the request carried
    };

    // One upload session, opened by a POST.
    struct Session {
        QString id;
        qint64 total = -1;             // X-Upload-Content-Length, or the "/N" of the first chunk
        QByteArray uploadContentType;  // X-Upload-Content-Type
        HttpRequest opening;           // the opening request (body included)
        QJsonObject metadata;          // the opening body read as JSON
        qint64 kept = 0;               // bytes kept so far
        QList<Chunk> chunks;
        QByteArray content;  // the kept bytes, when keepContent is set
        bool complete = false;
        qint64 elapsedNs = 0;   // from the opening request to the completing answer
        bool reported = false;  // sessionCompleted was emitted
    };

    using ResourceMaker = std::function<QJsonObject(const Session&)>;

    // Serves the opening requests on openPath, e.g. "/upload/youtube/v3/videos" or
    // "/upload/drive/v3/files". The server must outlive the stand-in.
    ResumableUploadStandIn(ScriptedHttpServer* server, const QString& openPath,
                           QObject* parent = nullptr);
    ~ResumableUploadStandIn() override;

    // Requests must carry this token (query "access_token" or "Authorization: Bearer ...");
    // empty accepts any request.
    void setAccessToken(const QByteArray& token);
    QByteArray accessToken() const;
    // Serves a token endpoint: a POST with grant_type=refresh_token answers a new access token,
    // which from then on is the one the stand-in accepts.
    void serveTokenEndpoint(const QString& path, const QByteArray& refreshedToken);
    int tokenRefreshCount() const;

    // Header names in lower case ("location", "range", "content-length"), the way HTTP/2 front
    // ends and some proxies write them; default: "Location", "Range", "Content-Length".
    void setLowerCaseHeaders(bool lower);
    // Status of the completing answer: 200 (default) or 201.
    void setCompletionStatus(int status);
    // The resource JSON of the completing answer; default: {"kind": ..., "id": "<session id>"}.
    void setResource(const QJsonObject& resource);
    void setResourceMaker(ResourceMaker maker);
    // Body of the completing answer written as is (e.g. no JSON at all); empty uses the resource.
    void setRawCompletionBody(const QByteArray& body);
    // Keep the received bytes of every session (for comparing with the file); off by default.
    void setKeepContent(bool keep);
    // Chunks but the last must be multiples of this; 0 turns the check off. Default 262144.
    void setChunkGranularity(qint64 bytes);

    // Faults of the next opening request, and of the PUT with this number (counted from 0 over
    // all PUTs the stand-in receives, retries included).
    void setOpeningFault(Fault fault);
    void setPutFault(int putNumber, Fault fault);
    // The Location value of the next opening answer, instead of the session's address (for
    // checking that a client refuses an unsafe or unusable one).
    void setNextLocation(const QByteArray& value);
    // Kept bytes confirmed by a ShortRange fault, instead of half the chunk.
    void setShortRangeKeep(qint64 bytes);

    const QList<Session>& sessions() const;
    int openingCount() const;
    int putCount() const;
    QStringList violations() const;
    QString sessionUrl(const Session& session) const;

signals:
    void sessionCompleted(int index);
    // Bytes a session keeps, starting at this offset of its file, as they arrive (whether or not
    // the content is kept): an offset below the last end means the kept bytes were cut back.
    void bytesKept(const QString& sessionId, qint64 offset, const QByteArray& bytes);

private:
    HttpReply answerOpening(const HttpRequest& request);
    HttpReply answerPut(const HttpRequest& request);
    HttpReply answerToken(const HttpRequest& request);
    HttpReply answerChunk(Session& session, Chunk& chunk, const HttpRequest& request, Fault fault);
    HttpReply resumeIncomplete(const Session& session) const;
    HttpReply completion(Session& session, int index);
    HttpReply refuse(const QString& violation);
    // Bytes the session keeps, at its current end.
    void keepBytes(Session& session, const QByteArray& bytes);
    HttpReply googleError(int status, const QByteArray& reason, const QString& message) const;
    // The answer of a fault that the opening request and a chunk share; none for the others.
    std::optional<HttpReply> transportFault(Fault fault) const;
    bool tokenAccepted(const HttpRequest& request, QByteArray* carried) const;
    QByteArray name(const QByteArray& canonical) const;

    ScriptedHttpServer* server;
    QString openPath;
    QByteArray token;
    QByteArray refreshedToken;
    bool tokenExpired = false;
    int refreshes = 0;
    bool lowerCase = false;
    int completionStatus = 200;
    ResourceMaker resourceMaker;
    QByteArray rawCompletionBody;
    bool keepContent = false;
    qint64 granularity = 262144;
    Fault openingFault = Fault::None;
    QMap<int, Fault> putFaults;
    qint64 shortRangeKeep = -1;
    QByteArray nextLocation;
    QList<Session> sessionList;
    QList<QElapsedTimer> clocks;
    int puts = 0;
    QStringList problems;
};

}  // namespace KaltorTest
