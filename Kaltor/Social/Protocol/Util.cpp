/*
 * Helpers for what a service sends back: they make text fit for a log line, read JSON by path,
 * judge HTTP statuses and parse range headers. Malformed input yields an empty or invalid result,
 * which the caller has to check. Two pairs work together through hidden state: NoReplyCame raises
 * a per-thread count that parseJson reads, and expectResumeIncomplete marks a request so that
 * isSuccessStatus accepts a 308 for it.
 */
#include "Kaltor/Social/Protocol/Util.h"

#include <cstdio>
#include <limits>

#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

#include <glog/logging.h>

namespace Kaltor {
namespace Social {

namespace {
const QString PATH_SEPARATOR = QStringLiteral("/");
const QString KEY_ERROR = QStringLiteral("error");
const QString KEY_ERRORS = QStringLiteral("errors");
const QString KEY_MESSAGE = QStringLiteral("message");
const QString FIRST_MESSAGE_PREFIX = QStringLiteral("- ");
const QString MESSAGE_SEPARATOR = QStringLiteral("<br>- ");
const QByteArray HEADER_CONTENT_LENGTH = QByteArrayLiteral("Content-Length");
const QByteArray HEADER_TRANSFER_ENCODING = QByteArrayLiteral("Transfer-Encoding");
// A resumable upload's 308 names what the server kept as "bytes=0-<last byte>".
const QString KEPT_RANGE_PATTERN = QStringLiteral("^bytes=0-(\\d+)$");
// A ranged reply's "bytes <first>-<last>/<total>", either side of "/" may be "*".
const QString CONTENT_RANGE_PATTERN = QStringLiteral("^bytes\\s+(?:(\\d+)-(\\d+)|\\*)/(\\d+|\\*)$");
constexpr qint64 MAX_BYTES = std::numeric_limits<qint64>::max();
constexpr int STATUS_RESUME_INCOMPLETE = 308;
// The library's own request attributes sit well clear of the first user attributes a host may
// use (ReplyLimit.cpp has the one before).
constexpr QNetworkRequest::Attribute RESUME_INCOMPLETE_ATTRIBUTE =
    QNetworkRequest::Attribute(QNetworkRequest::User + 718);

// Keeps a large HTML error page from flooding the log.
constexpr int MAX_LOGGED_BODY = 256;

// How many NoReplyCame live on this thread.
thread_local int g_noReplyHandlings = 0;

// An empty part matches too and converts to 0, so "errors//message" reads the first element. An
// object member whose name is all digits cannot be reached by a path.
bool isIndex(const QString& part) {
    static const QRegularExpression digits(QStringLiteral("^\\d*$"));
    return digits.match(part).hasMatch();
}

// Decimal digits from a peer as a byte count or offset; nothing when they do not fit in 64 bits.
std::optional<qint64> byteNumber(const QString& digits) {
    bool ok = false;
    const qint64 value = digits.toLongLong(&ok, 10);
    if (!ok || value < 0) return std::nullopt;
    return value;
}

bool breaksALogLine(QChar c) {
    const QChar::Category category = c.category();
    return category == QChar::Other_Control || category == QChar::Separator_Line ||
           category == QChar::Separator_Paragraph;
}

// Control characters and line separators as C-style escapes, the rest as UTF-8.
std::string escapedForLog(const QString& text) {
    std::string escaped;
    escaped.reserve(size_t(text.size()));
    // The start of the run not yet copied. For "a", newline, "b", the newline at 1 flushes "a" and
    // moves start to 2; the flush after the loop adds "b".
    int start = 0;
    const auto flush = [&](int end) {
        escaped += text.mid(start, end - start).toStdString();
    };
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (!breaksALogLine(c)) continue;
        flush(i);
        start = i + 1;
        switch (c.unicode()) {
            case '\n':
                escaped += "\\n";
                break;
            case '\r':
                escaped += "\\r";
                break;
            case '\t':
                escaped += "\\t";
                break;
            default: {
                // A backslash, "u", four hex digits and the terminating zero take 7 bytes; a QChar
                // has 16 bits, so four digits are enough.
                char code[8];
                std::snprintf(code, sizeof code, "\\u%04x", unsigned(c.unicode()));
                escaped += code;
            }
        }
    }
    flush(text.size());
    return escaped;
}

}  // namespace

// An empty body gives an empty string in either mode. A 300-byte text is cut to its first 256
// bytes, followed by "... (300 bytes)".
std::string bodyForLog(const QByteArray& data, JsonLog log) {
    const std::string size = "(" + std::to_string(data.size()) + " bytes)";
    if (log == JsonLog::LengthOnly) return data.isEmpty() ? std::string() : size;
    // The text ends at the first zero byte, as a C string would.
    const uint end = qstrnlen(data.constData(), uint(qMin(data.size(), MAX_LOGGED_BODY)));
    // The cut counts bytes and may split a UTF-8 sequence, which fromUtf8 turns into a replacement
    // character. Escaping comes after the cut, so the result can be longer than the limit.
    const std::string text = escapedForLog(QString::fromUtf8(data.constData(), int(end)));
    return data.size() > MAX_LOGGED_BODY ? text + "... " + size : text;
}

std::string textForLog(const QString& text) {
    if (text.size() <= MAX_LOGGED_BODY) return escapedForLog(text);
    int end = MAX_LOGGED_BODY;
    // If the 256th unit is the first half of a surrogate pair, its partner lies beyond the cut, so
    // 255 units are kept.
    if (text.at(end - 1).isHighSurrogate()) --end;  // never half a character
    return escapedForLog(text.left(end)) + "... (" + std::to_string(text.size()) + " characters)";
}

// Tabs and line breaks count as control characters; the Unicode line and paragraph separators,
// which breaksALogLine also catches, do not.
bool hasControlCharacters(const QString& value) {
    for (const QChar c : value) {
        if (c.category() == QChar::Other_Control) return true;
    }
    return false;
}

// A count rather than a flag, so that nested instances work: the inner one's end leaves the outer
// one in force. Being thread-local, it needs each instance destroyed on the thread that created
// it.
NoReplyCame::NoReplyCame(bool noReply) : noReply(noReply) {
    if (noReply) ++g_noReplyHandlings;
}

NoReplyCame::~NoReplyCame() {
    if (noReply) --g_noReplyHandlings;
}

std::optional<QJsonDocument> parseJson(const QByteArray& data, JsonLog log) {
    // With no reply, an empty body is expected and gets no log line. Otherwise an empty body goes
    // on to the parser, fails there and is logged.
    if (data.isEmpty() && g_noReplyHandlings > 0) return std::nullopt;
    QJsonParseError error;
    QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError) {
        LOG(ERROR) << "Can not parse as JSON: " << bodyForLog(data, log);
        return std::nullopt;
    }
    return document;
}

// Walks one part at a time: "errors/0/message" takes the member "errors", its element 0, then that
// element's "message". A value of the wrong type converts to an empty array or object, so the next
// step ends as undefined, just like a missing key. A JSON null at the end of the path is returned
// as found, without a log line.
QJsonValue jsonValue(const QJsonObject& object, const QString& path) {
    QJsonValue current = object;
    for (const QString& part : path.split(PATH_SEPARATOR, Qt::KeepEmptyParts)) {
        current =
            isIndex(part) ? current.toArray().at(part.toInt()) : current.toObject().value(part);
        if (current.isUndefined()) {
            LOG(ERROR) << "Can not find value by key " << part.toStdString() << " in JSON object";
            return current;
        }
    }
    return current;
}

std::optional<QString> replyString(const QByteArray& data, const QString& path) {
    const auto document = parseJson(data);
    // The null value used when parsing failed is no string, so both failures end in nullopt. An
    // empty string in the reply is still a value.
    const QJsonValue value = document ? jsonValue(document->object(), path) : QJsonValue();
    if (!value.isString()) return std::nullopt;
    return value.toString();
}

// Messages "A" and "B" give "- A<br>- B"; a single one is returned without the dash, and none
// gives an empty string.
QString extractErrorDescription(const QJsonObject& object) {
    const QJsonArray errors = object.value(KEY_ERROR).toObject().value(KEY_ERRORS).toArray();
    QStringList messages;
    for (const QJsonValue& error : errors) {
        const QString message = error.toObject().value(KEY_MESSAGE).toString();
        if (!message.isEmpty()) messages.append(message);
    }
    if (messages.size() > 1) return FIRST_MESSAGE_PREFIX + messages.join(MESSAGE_SEPARATOR);
    return messages.value(0);
}

// A path that does not exist yet is accepted without a look at its parent directory; an existing
// directory is refused.
bool isDownloadTarget(const QString& path) {
    const QFileInfo target(path);
    return !target.exists() || target.isFile();
}

// The encoded form is pure ASCII, so Latin-1 loses nothing: "a b&c" becomes "a%20b%26c".
QString percentEncoded(const QString& value) {
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

// A reply without an HTTP status passes, so true says nothing about reply->error().
bool isSuccessStatus(const QNetworkReply* reply) {
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) return true;
    if (status.toInt() == STATUS_RESUME_INCOMPLETE)
        return reply->request().attribute(RESUME_INCOMPLETE_ATTRIBUTE).toBool();
    return status.toInt() >= 200 && status.toInt() < 300;
}

// Both tests are needed: a 404 also sets an error, but its status shows that the server answered.
bool gotNoReply(const QNetworkReply* reply) {
    return reply->error() != QNetworkReply::NoError &&
           !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

void expectResumeIncomplete(QNetworkRequest& request) {
    // Must be set before the request is sent, since isSuccessStatus reads it from the request the
    // reply carries.
    request.setAttribute(RESUME_INCOMPLETE_ATTRIBUTE, true);
}

// The first match wins. An absent header and an empty one look the same here; hasHeader tells them
// apart.
QByteArray headerValue(const QList<QNetworkReply::RawHeaderPair>& headers, const QByteArray& name) {
    for (const auto& header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0) return header.second.trimmed();
    }
    return QByteArray();
}

bool hasHeader(const QList<QNetworkReply::RawHeaderPair>& headers, const QByteArray& name) {
    for (const auto& header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0) return true;
    }
    return false;
}

// With neither a length nor chunks, only the closing of the connection marks the end of the body,
// so a body cut short cannot be recognised by its size.
bool endsWithItsConnection(const QList<QNetworkReply::RawHeaderPair>& headers) {
    return !hasHeader(headers, HEADER_CONTENT_LENGTH) &&
           !headerValue(headers, HEADER_TRANSFER_ENCODING).toLower().contains("chunked");
}

// The header names the last byte, the result is a count: "bytes=0-524287" gives 524288.
std::optional<qint64> keptBytes(const QByteArray& range) {
    static const QRegularExpression pattern(KEPT_RANGE_PATTERN);
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(range));
    if (!match.hasMatch()) return std::nullopt;
    const std::optional<qint64> last = byteNumber(match.captured(1));
    // A number too large for 64 bits is capped, and so is the maximum itself, to which 1 cannot be
    // added.
    if (!last || *last == MAX_BYTES) return MAX_BYTES;
    return *last + 1;
}

ContentRange parseContentRange(const QByteArray& header) {
    static const QRegularExpression pattern(CONTENT_RANGE_PATTERN);
    ContentRange range;
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(header));
    if (!match.hasMatch()) return range;
    if (match.captured(3) != QLatin1String("*")) {
        const std::optional<qint64> total = byteNumber(match.captured(3));
        if (!total) return range;
        range.total = *total;
    }
    if (!match.captured(1).isEmpty()) {
        const std::optional<qint64> first = byteNumber(match.captured(1));
        const std::optional<qint64> last = byteNumber(match.captured(2));
        // Refusing the largest offset lets a caller compute last + 1 without overflow.
        if (!first || !last || *last < *first || *last == MAX_BYTES) return range;
        // last is inclusive: with a total of 200, 199 is accepted and 200 refused. A negative
        // total counts as unknown and skips the check.
        if (range.total >= 0 && *last >= range.total) return range;
        range.satisfied = true;
        range.first = *first;
        range.last = *last;
    }
    range.valid = true;
    return range;
}

}  // namespace Social
}  // namespace Kaltor
