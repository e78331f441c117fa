/*
 * Plays the server side of a resumable upload on a ScriptedHttpServer: a POST to openPath opens a
 * session, and PUTs to the same path carry its chunks or ask how far it got. answerPut finds the
 * session by its upload_id, checks the token and passes the request to answerChunk, which compares
 * Content-Range with session.kept, the count of bytes held so far. A malformed or ill-fitting
 * request is noted in problems and gets a 400. Faults set beforehand bend single answers. A 401
 * makes later requests fail too, until answerToken hands out a fresh token.
 */
#include "support/ResumableUploadStandIn.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUuid>

namespace KaltorTest {

namespace {
const QByteArray HEADER_LOCATION = "Location";
const QByteArray HEADER_RANGE = "Range";
const QByteArray HEADER_CONTENT_LENGTH = "Content-Length";
const QByteArray HEADER_CONTENT_TYPE = "Content-Type";
const QByteArray HEADER_CONTENT_RANGE = "Content-Range";
const QByteArray HEADER_UPLOAD_LENGTH = "X-Upload-Content-Length";
const QByteArray HEADER_UPLOAD_TYPE = "X-Upload-Content-Type";
const QByteArray HEADER_AUTHORIZATION = "Authorization";
const QByteArray HEADER_WWW_AUTHENTICATE = "WWW-Authenticate";
const QByteArray JSON_TYPE = "application/json; charset=UTF-8";
const QString QUERY_UPLOAD_TYPE = QStringLiteral("uploadType");
const QString QUERY_UPLOAD_ID = QStringLiteral("upload_id");
const QString QUERY_ACCESS_TOKEN = QStringLiteral("access_token");
const QString RESUMABLE = QStringLiteral("resumable");

// Captures first byte, last byte and total. Both ends are inclusive, so "bytes 0-262143/1048576"
// announces 262144 bytes; a total of "*" leaves the size open.
const QRegularExpression RANGE_PATTERN(QStringLiteral("^bytes (\\d+)-(\\d+)/(\\d+|\\*)$"));
// The form without a byte range asks for the session's state and must come without a body.
const QRegularExpression QUERY_PATTERN(QStringLiteral("^bytes \\*/(\\d+|\\*)$"));

// Status of the answer that answerChunk hands back for the caller to complete the session.
constexpr int COMPLETES = 0;

// answerChunk does not know the session's index, which completion() needs to find the clock. It
// returns this mark instead, and answerPut swaps it for the real answer before the status is
// recorded.
HttpReply completes() {
    HttpReply reply;
    reply.status = COMPLETES;
    return reply;
}

QByteArray bearerToken(const HttpRequest& request) {
    const QByteArray authorization = request.header(HEADER_AUTHORIZATION);
    if (authorization.startsWith("Bearer ")) return authorization.mid(7).trimmed();
    return QByteArray();
}
}  // namespace

ResumableUploadStandIn::ResumableUploadStandIn(ScriptedHttpServer* server, const QString& openPath,
                                               QObject* parent)
    : QObject(parent), server(server), openPath(openPath) {
    server->route("POST", openPath, [this](const HttpRequest& r) { return answerOpening(r); });
    server->route("PUT", openPath, [this](const HttpRequest& r) { return answerPut(r); });
}

ResumableUploadStandIn::~ResumableUploadStandIn() {
    // The routes hold this object; answer 410 from now on should the server outlive it.
    const auto gone = [](const HttpRequest&) {
        return HttpReply::text(410, "stand-in gone");
    };
    server->route("POST", openPath, gone);
    server->route("PUT", openPath, gone);
}

void ResumableUploadStandIn::setAccessToken(const QByteArray& value) {
    token = value;
}

QByteArray ResumableUploadStandIn::accessToken() const {
    return token;
}

// The value is only stored here: the current token stays in force until a refresh request reaches
// answerToken.
void ResumableUploadStandIn::serveTokenEndpoint(const QString& path, const QByteArray& value) {
    refreshedToken = value;
    server->route("POST", path, [this](const HttpRequest& r) { return answerToken(r); });
}

int ResumableUploadStandIn::tokenRefreshCount() const {
    return refreshes;
}

void ResumableUploadStandIn::setLowerCaseHeaders(bool lower) {
    lowerCase = lower;
}

void ResumableUploadStandIn::setCompletionStatus(int status) {
    completionStatus = status;
}

// Shares resourceMaker with setResourceMaker, so the later of the two calls wins. A raw completion
// body goes before both.
void ResumableUploadStandIn::setResource(const QJsonObject& resource) {
    resourceMaker = [resource](const Session&) {
        return resource;
    };
}

void ResumableUploadStandIn::setResourceMaker(ResourceMaker maker) {
    resourceMaker = std::move(maker);
}

void ResumableUploadStandIn::setRawCompletionBody(const QByteArray& body) {
    rawCompletionBody = body;
}

void ResumableUploadStandIn::setKeepContent(bool keep) {
    keepContent = keep;
}

// Zero or less turns the check off; the last chunk of a session is exempt from it.
void ResumableUploadStandIn::setChunkGranularity(qint64 bytes) {
    granularity = bytes;
}

// Holds for the next opening request alone, even if that one is refused for another reason.
void ResumableUploadStandIn::setOpeningFault(Fault fault) {
    openingFault = fault;
}

// PUTs are numbered from 0 over all sessions, and state queries and PUTs with an unknown upload_id
// count too. A second fault for the same number replaces the first.
void ResumableUploadStandIn::setPutFault(int putNumber, Fault fault) {
    putFaults.insert(putNumber, fault);
}

void ResumableUploadStandIn::setNextLocation(const QByteArray& value) {
    nextLocation = value;
}

// A negative value selects the default that answerChunk works out from the chunk's size.
void ResumableUploadStandIn::setShortRangeKeep(qint64 bytes) {
    shortRangeKeep = bytes;
}

const QList<ResumableUploadStandIn::Session>& ResumableUploadStandIn::sessions() const {
    return sessionList;
}

// Counts requests, not sessions: openings that were refused or met a fault are included, while
// sessions() lacks them.
int ResumableUploadStandIn::openingCount() const {
    return server->requestsTo("POST", openPath).size();
}

int ResumableUploadStandIn::putCount() const {
    return puts;
}

QStringList ResumableUploadStandIn::violations() const {
    return problems;
}

// The id travels in the query and the path stays openPath, so the one PUT route serves all
// sessions.
QString ResumableUploadStandIn::sessionUrl(const Session& session) const {
    return server->origin() + openPath + QStringLiteral("?uploadType=resumable&upload_id=") +
           session.id;
}

QByteArray ResumableUploadStandIn::name(const QByteArray& canonical) const {
    return lowerCase ? canonical.toLower() : canonical;
}

// The query parameter goes before the Authorization header. What was presented is passed out even
// when it is refused, so that a chunk's record shows it. An empty expected token accepts anything,
// but not while tokenExpired is set.
bool ResumableUploadStandIn::tokenAccepted(const HttpRequest& request, QByteArray* carried) const {
    QByteArray presented = request.query.queryItemValue(QUERY_ACCESS_TOKEN).toUtf8();
    if (presented.isEmpty()) presented = bearerToken(request);
    *carried = presented;
    if (tokenExpired) return false;
    return token.isEmpty() || presented == token;
}

HttpReply ResumableUploadStandIn::googleError(int status, const QByteArray& reason,
                                              const QString& message) const {
    QJsonObject error{{"errors", QJsonArray{QJsonObject{{"domain", "global"},
                                                        {"reason", QString::fromLatin1(reason)},
                                                        {"message", message}}}},
                      {"code", status},
                      {"message", message}};
    HttpReply reply;
    reply.status = status;
    reply.headers.append({name(HEADER_CONTENT_TYPE), JSON_TYPE});
    reply.body = QJsonDocument(QJsonObject{{"error", error}}).toJson(QJsonDocument::Compact);
    return reply;
}

// Covers the faults that opening and chunk requests have in common; nullopt leaves the rest to the
// caller. No state changes here, so after SessionGone the session is still listed and a later PUT
// to it is served normally.
std::optional<HttpReply> ResumableUploadStandIn::transportFault(Fault fault) const {
    switch (fault) {
        case Fault::ServerError:
            return googleError(503, "backendError", QStringLiteral("Backend Error"));
        case Fault::DropConnection:
            return HttpReply::dropped(200, R"({"kind": "truncated", "id": "never-complete"})");
        case Fault::Stall:
            return HttpReply::stalled();
        case Fault::SessionGone:
            return googleError(404, "notFound", QStringLiteral("Not Found"));
        default:
            return std::nullopt;
    }
}

HttpReply ResumableUploadStandIn::refuse(const QString& violation) {
    problems.append(violation);
    return googleError(400, "badRequest", violation);
}

// Must run before the caller advances session.kept, which is the offset of these bytes in the
// signal. The signal goes out even when content is not kept, so large uploads can be checked
// without holding them in memory.
void ResumableUploadStandIn::keepBytes(Session& session, const QByteArray& bytes) {
    if (keepContent) session.content.append(bytes);
    emit bytesKept(session.id, session.kept, bytes);
}

HttpReply ResumableUploadStandIn::answerToken(const HttpRequest& request) {
    if (request.form().queryItemValue(QStringLiteral("grant_type")) !=
        QLatin1String("refresh_token")) {
        HttpReply reply = HttpReply::json(400, R"({"error": "unsupported_grant_type"})");
        return reply;
    }
    ++refreshes;
    // From here on the old token is refused, and clearing tokenExpired ends the run of 401
    // answers.
    token = refreshedToken;
    tokenExpired = false;
    const QJsonObject answer{{"access_token", QString::fromUtf8(refreshedToken)},
                             {"expires_in", 3600},
                             {"token_type", "Bearer"}};
    return HttpReply::json(200, QJsonDocument(answer).toJson(QJsonDocument::Compact));
}

HttpReply ResumableUploadStandIn::answerOpening(const HttpRequest& request) {
    const Fault fault = openingFault;
    openingFault = Fault::None;

    QByteArray carried;
    if (!tokenAccepted(request, &carried) || fault == Fault::Unauthorized) {
        // One 401 expires the token for all later requests, so a client that merely retries with
        // the same token keeps failing until it refreshes.
        tokenExpired = true;
        HttpReply reply = googleError(401, "authError", QStringLiteral("Invalid Credentials"));
        reply.headers.append({name(HEADER_WWW_AUTHENTICATE), "Bearer realm=\"stand-in\""});
        return reply;
    }
    if (request.query.queryItemValue(QUERY_UPLOAD_TYPE) != RESUMABLE)
        return refuse(QStringLiteral("opening request without uploadType=resumable"));

    Session session;
    session.opening = request;
    session.uploadContentType = request.header(HEADER_UPLOAD_TYPE);
    // Without this header the total is left unset, and the first Content-Range that names one
    // supplies it.
    if (request.hasHeader(HEADER_UPLOAD_LENGTH)) {
        bool ok = false;
        session.total = request.header(HEADER_UPLOAD_LENGTH).toLongLong(&ok);
        if (!ok || session.total < 0)
            return refuse(QStringLiteral("X-Upload-Content-Length is no byte count"));
    }
    if (!request.body.isEmpty()) {
        if (!request.header(HEADER_CONTENT_TYPE).startsWith("application/json"))
            return refuse(QStringLiteral("opening body without a JSON content type"));
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(request.body, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject())
            return refuse(QStringLiteral("opening body is no JSON object"));
        session.metadata = document.object();
    }

    // Comes after the checks, so a faulty opening is still reported as a violation, and before the
    // session is listed, so a faulted one leaves no session behind.
    if (const auto reply = transportFault(fault)) return *reply;

    // Id128 is plain hex digits without braces or dashes, so the id needs no escaping in the URL.
    session.id = QUuid::createUuid().toString(QUuid::Id128);
    QElapsedTimer clock;
    clock.start();
    // clocks runs parallel to sessionList: both grow together here, and completion() uses the
    // session's index for both.
    clocks.append(clock);
    sessionList.append(session);

    HttpReply reply;
    reply.status = 200;
    const QByteArray location =
        nextLocation.isEmpty() ? sessionUrl(session).toLatin1() : nextLocation;
    // A set location serves one opening. It is used up even when the NoLocation fault keeps the
    // header out of the reply.
    nextLocation.clear();
    if (fault != Fault::NoLocation) reply.headers.append({name(HEADER_LOCATION), location});
    reply.headers.append({name(HEADER_CONTENT_LENGTH), "0"});
    return reply;
}

HttpReply ResumableUploadStandIn::answerPut(const HttpRequest& request) {
    // Counted before any check, so the number of a PUT does not depend on how it is answered.
    const int number = puts++;
    const Fault fault = putFaults.value(number, Fault::None);

    const QString id = request.query.queryItemValue(QUERY_UPLOAD_ID);
    int index = -1;
    for (int i = 0; i < sessionList.size(); ++i) {
        if (sessionList[i].id == id) index = i;
    }
    if (index < 0) return googleError(404, "notFound", QStringLiteral("No such upload session"));
    Session& session = sessionList[index];

    Chunk chunk;
    chunk.length = request.bodySize;
    chunk.fault = fault;
    chunk.contentType = request.header(HEADER_CONTENT_TYPE);
    // Runs before the fault is looked at, so the token is recorded for a forced 401 as well.
    const bool accepted = tokenAccepted(request, &chunk.accessToken);
    HttpReply reply;
    if (!accepted || fault == Fault::Unauthorized) {
        tokenExpired = true;
        reply = googleError(401, "authError", QStringLiteral("Invalid Credentials"));
        reply.headers.append({name(HEADER_WWW_AUTHENTICATE), "Bearer realm=\"stand-in\""});
    } else {
        reply = answerChunk(session, chunk, request, fault);
        if (reply.status == COMPLETES) reply = completion(session, index);
    }
    chunk.status = reply.status;
    // Refused and faulted chunks are recorded too, with the status the client got.
    session.chunks.append(chunk);
    // A completed session answers state queries with the resource again; reported keeps the signal
    // to one per session. EarlyResource does not set complete, so its premature resource emits
    // nothing.
    if (reply.status == completionStatus && session.complete && !session.reported) {
        session.reported = true;
        emit sessionCompleted(index);
    }
    return reply;
}

HttpReply ResumableUploadStandIn::answerChunk(Session& session, Chunk& chunk,
                                              const HttpRequest& request, Fault fault) {
    const QString range = QString::fromLatin1(request.header(HEADER_CONTENT_RANGE));
    if (!request.hasHeader(HEADER_CONTENT_LENGTH) && request.bodySize > 0)
        return refuse(QStringLiteral("chunk without Content-Length"));
    if (request.hasHeader(HEADER_CONTENT_LENGTH) &&
        request.header(HEADER_CONTENT_LENGTH).toLongLong() != request.bodySize)
        return refuse(QStringLiteral("Content-Length differs from the bytes sent"));

    const QRegularExpressionMatch query = QUERY_PATTERN.match(range);
    if (query.hasMatch()) {
        if (request.bodySize != 0)
            return refuse(QStringLiteral("a \"bytes */N\" request with a body"));
        if (query.captured(1) != QLatin1String("*")) {
            chunk.total = query.captured(1).toLongLong();
            // A negative total means the size is still unknown; the first request that names one
            // fixes it, and later ones must agree.
            if (session.total < 0) session.total = chunk.total;
            if (chunk.total != session.total)
                return refuse(QStringLiteral("Content-Range total %1 differs from the size %2")
                                  .arg(chunk.total)
                                  .arg(session.total));
        }
        if (session.total == 0) session.complete = true;
        if (session.complete) return completes();
        return resumeIncomplete(session);
    }

    const QRegularExpressionMatch match = RANGE_PATTERN.match(range);
    if (!match.hasMatch())
        return refuse(QStringLiteral("malformed Content-Range \"%1\"").arg(range));
    chunk.first = match.captured(1).toLongLong();
    const qint64 last = match.captured(2).toLongLong();
    if (match.captured(3) != QLatin1String("*")) chunk.total = match.captured(3).toLongLong();
    if (session.total < 0) session.total = chunk.total;
    if (session.complete) return refuse(QStringLiteral("chunk for a completed session"));
    if (chunk.total >= 0 && chunk.total != session.total)
        return refuse(QStringLiteral("Content-Range total %1 differs from the size %2")
                          .arg(chunk.total)
                          .arg(session.total));
    // Chunks must join without gap or overlap: with 524288 bytes kept, the next one has to start
    // at 524288.
    if (chunk.first != session.kept)
        return refuse(QStringLiteral("Content-Range starts at %1 but %2 bytes are kept")
                          .arg(chunk.first)
                          .arg(session.kept));
    // "bytes 10-19/100" needs a body of 19 - 10 + 1 = 10 bytes. An empty body cannot pass, so
    // below this point the chunk has at least one byte.
    if (last < chunk.first || last - chunk.first + 1 != request.bodySize)
        return refuse(QStringLiteral("Content-Range %1 does not span the %2 bytes sent")
                          .arg(range)
                          .arg(request.bodySize));
    if (session.total >= 0 && last >= session.total)
        return refuse(QStringLiteral("Content-Range %1 ends beyond the size").arg(range));
    // The last index is inclusive: a size of 100 ends with byte 99. While the size is unknown no
    // chunk counts as the last, so the granularity applies to each.
    const bool isLast = session.total >= 0 && last + 1 == session.total;
    if (!isLast && granularity > 0 && request.bodySize % granularity != 0)
        return refuse(QStringLiteral("chunk of %1 bytes is no multiple of %2")
                          .arg(request.bodySize)
                          .arg(granularity));

    // Nothing has been stored yet, so after one of these faults the client can send the same range
    // again.
    if (const auto reply = transportFault(fault)) return *reply;
    switch (fault) {
        case Fault::NoRange: {
            HttpReply reply;
            reply.status = 308;
            reply.headers.append({name(HEADER_CONTENT_LENGTH), "0"});
            // A 308 without Range says that nothing is held. The count has to drop with it, or the
            // client's restart at byte 0 would be refused as ill-fitting.
            session.kept = 0;
            session.content.clear();
            return reply;
        }
        case Fault::ShortRange: {
            qint64 keep =
                shortRangeKeep >= 0 ? shortRangeKeep : (request.bodySize / 2) / 262144 * 262144;
            // At least one byte is always left out, so even a final chunk stays incomplete and the
            // client has to send the rest.
            keep = qBound<qint64>(0, keep, request.bodySize - 1);
            keepBytes(session, request.body.left(int(keep)));
            session.kept += keep;
            return resumeIncomplete(session);
        }
        case Fault::EarlyResource:
            // The bytes are stored and the resource is returned whether or not the upload is
            // finished; complete stays unset, so further chunks are still taken.
            keepBytes(session, request.body);
            session.kept = last + 1;
            return completes();
        case Fault::Rewind:
            // This chunk is discarded and half of the earlier bytes are given up, again in steps
            // of 262144: 1048576 kept become 524288, and 262144 become 0. The client must go back
            // to the offset in the Range header.
            session.kept = (session.kept / 2) / 262144 * 262144;
            session.content.truncate(int(session.kept));
            return resumeIncomplete(session);
        case Fault::RangeBeyondLimit: {
            HttpReply reply;
            reply.status = 308;
            // The end is the largest qint64, so a client that adds one to find the next offset
            // would overflow. The session's own count is unchanged.
            reply.headers.append({name(HEADER_RANGE), "bytes=0-9223372036854775807"});
            reply.headers.append({name(HEADER_CONTENT_LENGTH), "0"});
            return reply;
        }
        case Fault::KeptWithoutResource:
            keepBytes(session, request.body);
            session.kept = last + 1;
            session.complete = isLast;
            return resumeIncomplete(session);
        default:
            break;
    }

    keepBytes(session, request.body);
    session.kept = last + 1;
    if (isLast) {
        session.complete = true;
        return completes();
    }
    return resumeIncomplete(session);
}

HttpReply ResumableUploadStandIn::resumeIncomplete(const Session& session) const {
    HttpReply reply;
    reply.status = 308;
    // Range is inclusive and cannot express zero bytes, so an empty session sends none; 524288
    // kept bytes give "bytes=0-524287".
    if (session.kept > 0)
        reply.headers.append(
            {name(HEADER_RANGE), "bytes=0-" + QByteArray::number(session.kept - 1)});
    reply.headers.append({name(HEADER_CONTENT_LENGTH), "0"});
    return reply;
}

HttpReply ResumableUploadStandIn::completion(Session& session, int index) {
    // Taken once, so that repeated queries after completion do not lengthen the measured time.
    if (session.elapsedNs == 0) session.elapsedNs = clocks[index].nsecsElapsed();
    HttpReply reply;
    reply.status = completionStatus;
    reply.headers.append({name(HEADER_CONTENT_TYPE), JSON_TYPE});
    if (!rawCompletionBody.isEmpty()) {
        reply.body = rawCompletionBody;
    } else {
        // The maker sees the session with its final byte count, but the chunk being answered is
        // not in session.chunks yet, as answerPut appends it afterwards.
        const QJsonObject resource = resourceMaker
                                         ? resourceMaker(session)
                                         : QJsonObject{{"kind", "resource"}, {"id", session.id}};
        reply.body = QJsonDocument(resource).toJson(QJsonDocument::Compact);
    }
    return reply;
}

}  // namespace KaltorTest
