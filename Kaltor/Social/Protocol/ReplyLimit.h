#pragma once

#include <QtGlobal>

class QNetworkReply;
class QNetworkRequest;

namespace Kaltor {
namespace Social {

// The most a reply that is read whole when it ends may hold: an API or token reply, a sign-in
// page, a picture. Far above any real one, it keeps a peer that goes on sending (an endless
// chunked body, a huge Content-Length) from growing the process without bound; the stall
// time-outs never fire while bytes arrive. Downloads that stream to a file are not held to it.
constexpr qint64 MAX_REPLY_BYTES = 16 * 1024 * 1024;

// Holds a reply to MAX_REPLY_BYTES: as soon as its headers announce more, or more has arrived,
// it is marked, logged ("Reply exceeds 16777216 bytes, aborted: <host and path>") and aborted,
// so it finishes at once with OperationCanceledError and nothing to read. Whoever reads it
// answers that Failure, neither Cancelled nor a time-out (see exceedsReplyLimit), and never
// sends it again. Call it right after the reply is created, before the event loop runs; a HEAD
// reply, which has no body, and a request marked with setWithoutReplyLimit are left alone.
//
// Qt reports the bytes received at most every so often, and Qt 5 reads the body of a 401 (and
// 407) reply whole before it tells anything of it: a reply that passes the limit only as it
// ends is marked all the same, logged ("Reply exceeds 16777216 bytes, received whole and
// refused: <host and path>") and finishes without an error of its own. isSuccessfulReply
// counts it as failed, and it is not sent again either.
void limitReplySize(QNetworkReply* reply);

// Whether the reply went beyond the limit (limitReplySize aborted or marked it).
bool exceedsReplyLimit(const QNetworkReply* reply);

// Whether a finished reply that is read whole answers its request: no network error, a
// success status (isSuccessStatus in Util.h: no redirect) and within the limit, whether it
// passed the limit mid-way or as it ended.
bool isSuccessfulReply(const QNetworkReply* reply);

// Asks for a reply as the server holds it ("Accept-Encoding: identity"). Left to itself, Qt asks
// for gzip and deflate and inflates a reply before the limit sees its bytes, so that a small
// compressed body could take gigabytes. Given an encoding by the request, Qt inflates nothing:
// a server that compresses all the same sends bytes that the limit counts and that no reader
// takes for an answer. Every request whose reply is read whole asks for it; a request marked
// with setWithoutReplyLimit is left as it is, whichever of the two comes first.
void askForIdentityEncoding(QNetworkRequest& request);

// Marks a request whose reply goes to a file as it arrives, and so may be of any size. It keeps
// Qt's own handling of compressed replies, so that a download served with a Content-Encoding
// writes the file's own bytes.
void setWithoutReplyLimit(QNetworkRequest& request);

}  // namespace Social
}  // namespace Kaltor
