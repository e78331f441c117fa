#pragma once

#include <optional>
#include <string>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>

namespace Kaltor {
namespace Social {

// How much of a body that is not JSON goes into the log line.
enum class JsonLog {
    Excerpt,     // the body up to MAX_LOGGED_BODY bytes, and its length when it is longer
    LengthOnly,  // only the length: for replies that may carry credentials
};

// Parses a reply body; nothing (and an ERROR line) when it is not JSON, or, while a request
// that got no reply is handed on (NoReplyCame), nothing without a line when it is empty.
std::optional<QJsonDocument> parseJson(const QByteArray& data, JsonLog log = JsonLog::Excerpt);

// Lives while the failure of a request that got no reply at all (refused, unreachable, reset
// before any status) is handed to what reads its answer: the empty body such a request leaves
// is no body that failed to parse, and the network error was logged where it happened. Only
// empty bodies are read differently meanwhile, on this thread.
class NoReplyCame {
public:
    explicit NoReplyCame(bool noReply);
    ~NoReplyCame();
    NoReplyCame(const NoReplyCame&) = delete;
    NoReplyCame& operator=(const NoReplyCame&) = delete;

private:
    bool noReply;
};

// The string at a path of a JSON reply; nothing when the reply is no JSON or holds no string
// there.
std::optional<QString> replyString(const QByteArray& data, const QString& path);

// Calls a callback the host gave, unless it holds no function.
template <typename Callback, typename... Args>
void callIfSet(const Callback& callback, Args&&... args) {
    if (callback) callback(std::forward<Args>(args)...);
}

// The value at a "/"-separated path; numeric parts index arrays ("items/0/id"). An undefined
// value (and an ERROR line) when the path leads nowhere.
QJsonValue jsonValue(const QJsonObject& object, const QString& path);

// The messages of a Google-style error object ("error"/"errors"/n/"message"), as one text.
QString extractErrorDescription(const QJsonObject& object);

// A reply body as a log line shows it: its first MAX_LOGGED_BODY bytes (up to a zero byte) as
// textForLog shows them, and its length when it is longer; only the length with LengthOnly.
std::string bodyForLog(const QByteArray& data, JsonLog log = JsonLog::Excerpt);

// A piece of text from a peer (a message, a value of a reply) as a log line shows it: cut to
// MAX_LOGGED_BODY characters, and its length when it is longer, with control characters and line
// separators escaped ("\n", "\u001b"), so that a reply can neither flood the log nor forge lines.
// Every piece of reply text that goes into a log line goes through this or bodyForLog.
std::string textForLog(const QString& text);

// Whether a value (a token from a reply or the host) holds control characters such as CR or
// LF, which in a request header would end it and start headers of the sender's choosing.
bool hasControlCharacters(const QString& value);

// Whether a download may write its target there: nothing is there yet, or a regular file
// (symbolic links followed), which the download replaces. A named pipe, a device or a folder is
// left alone: opening a pipe blocks until its other end is opened, and replacing any of them
// would destroy what the host made.
bool isDownloadTarget(const QString& path);

// One path segment or one query value, percent-encoded ("/", "?", "&", "+", "%" and "#"
// included), so that a value from a reply or the host cannot change the shape of a URL.
QString percentEncoded(const QString& value);

// A reply header by name, matched without regard to letter case (front ends send "location"
// as readily as "Location"); empty when absent.
QByteArray headerValue(const QList<QNetworkReply::RawHeaderPair>& headers, const QByteArray& name);
bool hasHeader(const QList<QNetworkReply::RawHeaderPair>& headers, const QByteArray& name);

// Whether a reply's body ends only where its connection closes: neither a Content-Length nor
// chunks mark its end, so a cut looks like the end itself. Qt drops the Content-Length of a body
// it inflates, so such a body counts too.
bool endsWithItsConnection(const QList<QNetworkReply::RawHeaderPair>& headers);

// Whether a finished reply carries a 2xx status, or the "308 Resume Incomplete" its request was
// marked to expect (expectResumeIncomplete). Any other redirect, which Qt does not follow, or
// any other status Qt does not report as an error, is no success; a reply that is not HTTP has
// none, and its error code tells all.
bool isSuccessStatus(const QNetworkReply* reply);

// Whether a finished reply failed before any HTTP status came back (refused, unreachable, reset):
// it has no body, and only its network error tells what happened.
bool gotNoReply(const QNetworkReply* reply);

// Marks a request of a resumable upload, whose server answers "308 Resume Incomplete" with the
// bytes it has kept so far: for that request a 308 is an answer, not a redirect.
void expectResumeIncomplete(QNetworkRequest& request);

// The bytes a resumable-upload server has kept, from the "bytes=0-N" of its 308 reply's Range
// header (N + 1); nothing when the header has another form. A count beyond 64 bits reads as the
// largest one, which is more than any file holds.
std::optional<qint64> keptBytes(const QByteArray& range);

// The Content-Range of a ranged reply: "bytes first-last/total", "bytes first-last/*" or
// "bytes */total". Valid only when its numbers fit in 64 bits, first <= last, and last < total
// where the total is known; so length() of a valid satisfied range never overflows.
struct ContentRange {
    bool valid = false;
    bool satisfied = false;  // names first-last
    qint64 first = 0;
    qint64 last = -1;
    qint64 total = -1;  // -1 for "*"

    qint64 length() const { return satisfied ? last - first + 1 : 0; }
};
ContentRange parseContentRange(const QByteArray& header);

}  // namespace Social
}  // namespace Kaltor
