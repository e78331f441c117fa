#include "support/DriveStandIn.h"

#include <memory>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

namespace KaltorTest {

namespace {
const QString API_PREFIX = QStringLiteral("/drive/v3/");
const QString ABOUT_PATH = QStringLiteral("/drive/v3/about");
const QString FILES_PATH = QStringLiteral("/drive/v3/files");

using Predicate = std::function<bool(const DriveFile&)>;

// The message goes out twice, in the nested error and beside the code, as in Google's own error
// envelope.
QByteArray googleError(int code, const QString& reason, const QString& message) {
    QJsonObject error{{"domain", "global"}, {"reason", reason}, {"message", message}};
    QJsonObject body{
        {"error",
         QJsonObject{{"errors", QJsonArray{error}}, {"code", code}, {"message", message}}}};
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

// One code serves as both the HTTP status and the "code" in the body, so the two cannot disagree.
HttpReply errorReply(int code, const QString& reason, const QString& message) {
    return HttpReply::json(code, googleError(code, reason, message));
}

// The decoded segments of the request path, from the target as sent.
QStringList pathSegments(const HttpRequest& request) {
    // Splitting happens before decoding, so an escaped slash stays inside its segment:
    // "/files/a%2Fb" gives "files" and "a/b".
    QByteArray path = request.target;
    const int query = path.indexOf('?');
    if (query >= 0) path.truncate(query);
    QStringList segments;
    for (const QByteArray& raw : path.split('/')) {
        // Empty pieces are dropped so that a leading or trailing slash does not shift the
        // positions handle() relies on.
        if (!raw.isEmpty()) segments.append(QUrl::fromPercentEncoding(raw));
    }
    return segments;
}

// A missing key and an empty value both come back as an empty string, so callers cannot tell them
// apart.
QString queryValue(const HttpRequest& request, const QString& key) {
    return request.query.queryItemValue(key, QUrl::FullyDecoded);
}

// --- The query language -------------------------------------------------------------------

struct Token {
    // End closes every complete token list, so the parser can look past the last real token
    // without a bounds check.
    enum Kind { Word, Literal, Open, Close, Equal, NotEqual, End } kind;
    QString text;
};

// A recursive descent parser with one method per precedence level: orExpression() calls
// andExpression(), which calls primary(). An empty Predicate means failure at every level, with
// the reason in error. Tokens and position are not reset, so a parser serves for one parse() only.
class QueryParser {
public:
    explicit QueryParser(const QString& text) : text(text) {}

    // Clauses are noted in facts as they are read, so after a failure facts may still hold those
    // that came before the error. The whole text is tokenized first, hence a bad character at the
    // end is reported ahead of a grammar error at the start.
    Predicate parse(DriveQuery& facts) {
        this->facts = &facts;
        if (!tokenize()) return {};
        Predicate predicate = orExpression();
        if (!predicate) return {};
        // Without this check "trashed = true name = 'a'" would pass as its first clause and the
        // rest would be silently ignored.
        if (peek().kind != Token::End) return fail("unexpected text after the query");
        return predicate;
    }

    QString error;

private:
    bool tokenize() {
        int i = 0;
        while (i < text.size()) {
            const QChar c = text[i];
            if (c.isSpace()) {
                ++i;
            } else if (c == '(') {
                tokens.append({Token::Open, "("});
                ++i;
            } else if (c == ')') {
                tokens.append({Token::Close, ")"});
                ++i;
            } else if (c == '=') {
                tokens.append({Token::Equal, "="});
                ++i;
            } else if (c == '!' && i + 1 < text.size() && text[i + 1] == '=') {
                // A '!' without '=' behind it does not get here; it falls through to the
                // "unexpected character" error.
                tokens.append({Token::NotEqual, "!="});
                i += 2;
            } else if (c == '\'') {
                QString value;
                ++i;
                bool closed = false;
                while (i < text.size()) {
                    const QChar d = text[i];
                    if (d == '\\') {
                        if (i + 1 >= text.size() || (text[i + 1] != '\'' && text[i + 1] != '\\')) {
                            error = QStringLiteral("bad escape in a string literal");
                            return false;
                        }
                        value.append(text[i + 1]);
                        i += 2;
                    } else if (d == '\'') {
                        // Tells a closing quote from running out of text, since the loop ends in
                        // both cases.
                        closed = true;
                        ++i;
                        break;
                    } else {
                        value.append(d);
                        ++i;
                    }
                }
                if (!closed) {
                    error = QStringLiteral("unterminated string literal");
                    return false;
                }
                // Quoted text keeps a kind of its own, so trashed = 'true' is refused although
                // trashed = true is accepted. An empty literal '' is valid here.
                tokens.append({Token::Literal, value});
            } else if (c.isLetter()) {
                const int start = i;
                while (i < text.size() && (text[i].isLetterOrNumber() || text[i] == '_')) ++i;
                tokens.append({Token::Word, text.mid(start, i - start)});
            } else {
                error = QStringLiteral("unexpected character '%1'").arg(c);
                return false;
            }
        }
        tokens.append({Token::End, QString()});
        return true;
    }

    const Token& peek() const { return tokens[position]; }
    // This may step past End, leaving nothing for peek() to read. That holds up because every path
    // that takes End fails at once, and the callers test the predicate before they peek again.
    Token take() { return tokens[position++]; }
    // The comparison is case-sensitive: "AND" is a Word token but does not act as the operator.
    bool isWord(const QString& word) const {
        return peek().kind == Token::Word && peek().text == word;
    }

    // Keeps the first message and returns the empty predicate, so callers can report and give up
    // in one statement.
    Predicate fail(const QString& message) {
        if (error.isEmpty()) error = message;
        return {};
    }

    Predicate orExpression() {
        Predicate left = andExpression();
        // The test of left must come first: after a failure End may already be consumed, and
        // isWord() would read beyond the list.
        while (left && isWord("or")) {
            take();
            Predicate right = andExpression();
            if (!right) return {};
            // Captured by value on purpose: left is being replaced, so the new closure needs its
            // own copy of the old one. By reference it would end up calling itself.
            left = [left, right](const DriveFile& f) {
                return left(f) || right(f);
            };
        }
        return left;
    }

    Predicate andExpression() {
        Predicate left = primary();
        // Consuming each "and" here, before orExpression() sees an "or", makes "and" bind tighter.
        // So "name = 'a' or name = 'b' and trashed = false" matches a trashed file named a, but
        // not a trashed file named b.
        while (left && isWord("and")) {
            take();
            Predicate right = primary();
            if (!right) return {};
            left = [left, right](const DriveFile& f) {
                return left(f) && right(f);
            };
        }
        return left;
    }

    Predicate primary() {
        const Token token = take();
        if (token.kind == Token::Open) {
            // Checked up front to give "()" a message of its own; otherwise primary() would report
            // an unexpected ')'.
            if (peek().kind == Token::Close) return fail("empty parentheses");
            Predicate inner = orExpression();
            if (!inner) return {};
            if (take().kind != Token::Close) return fail("missing ')'");
            return inner;
        }
        // A literal can only open a parents clause, where the value stands before the field, as in
        // 'root' in parents.
        if (token.kind == Token::Literal) {
            if (!isWord("in")) return fail("expected 'in' after a string literal");
            take();
            if (!isWord("parents")) return fail("expected 'parents'");
            take();
            const QString parent = token.text;
            // The list is flat and does not say how clauses were joined: 'a' and 'b' are recorded
            // alike whether "and" or "or" stood between them.
            facts->parents.append(parent);
            return [parent](const DriveFile& f) {
                return f.parents.contains(parent);
            };
        }
        if (token.kind == Token::Word) return comparison(token.text);
        return fail(QStringLiteral("unexpected '%1'").arg(token.text));
    }

    // Operator and value are consumed before the field is looked at, so an unknown field without
    // an operator is reported as a missing = or !=.
    Predicate comparison(const QString& field) {
        const Token op = take();
        if (op.kind != Token::Equal && op.kind != Token::NotEqual) return fail("expected = or !=");
        const bool equal = op.kind == Token::Equal;
        const Token value = take();
        if (field == QLatin1String("trashed")) {
            if (value.kind != Token::Word ||
                (value.text != QLatin1String("true") && value.text != QLatin1String("false")))
                return fail("trashed takes true or false");
            const bool wanted = value.text == QLatin1String("true");
            // Only "=" is recorded. The clause trashed != true selects the same files as trashed =
            // false, but leaves this fact unset.
            if (equal) facts->trashed = wanted;
            return [wanted, equal](const DriveFile& f) {
                // Comparing the match with equal covers both operators. For trashed != true, a
                // trashed file gives (true == true) == false, which is false, so it is left out.
                return (f.trashed == wanted) == equal;
            };
        }
        if (field == QLatin1String("mimeType") || field == QLatin1String("name")) {
            if (value.kind != Token::Literal) return fail("expected a string literal");
            const QString wanted = value.text;
            if (field == QLatin1String("mimeType")) {
                // The operator is kept because both forms are recorded for this field. With
                // several mimeType clauses the last one read wins.
                facts->mimeTypeOperator = op.text;
                facts->mimeType = wanted;
                return [wanted, equal](const DriveFile& f) {
                    return (f.mimeType == wanted) == equal;
                };
            }
            if (equal) facts->name = wanted;
            return [wanted, equal](const DriveFile& f) {
                return (f.name == wanted) == equal;
            };
        }
        return fail(QStringLiteral("unknown field '%1'").arg(field));
    }

    QString text;
    QList<Token> tokens;
    int position = 0;
    // Points at the caller's object, set by parse() and not owned. The predicates do not use it,
    // so they stay usable after facts is gone.
    DriveQuery* facts = nullptr;
};

// The names inside a "fields" parameter: "id,name" or "files(id,name)".
QStringList fieldNames(QString fields, const QString& wrapper) {
    fields = fields.trimmed();
    if (!wrapper.isEmpty()) {
        const QString prefix = wrapper + QLatin1Char('(');
        const int start = fields.indexOf(prefix);
        // No wrapper means an empty list, which makes resource() fall back to its default fields.
        if (start < 0) return {};
        const int end = fields.indexOf(QLatin1Char(')'), start);
        // For "nextPageToken,files(id,name)" start is 14, the prefix is 6 long and end is 27, so 7
        // characters from position 20 remain: "id,name".
        fields = fields.mid(start + prefix.size(), end - start - prefix.size());
    }
    QStringList names;
    for (const QString& name : fields.split(QLatin1Char(','), Qt::SkipEmptyParts))
        names.append(name.trimmed());
    return names;
}

// Builds every property the file has, then copies out the requested ones. Names the file has no
// value for are left out without an error.
QJsonObject resource(const DriveFile& file, const QStringList& fields) {
    QJsonObject all{{"kind", "drive#file"},
                    {"id", file.id},
                    {"name", file.name},
                    {"mimeType", file.mimeType},
                    {"trashed", file.trashed},
                    {"hasThumbnail", file.hasThumbnail},
                    {"createdTime", file.createdTime},
                    {"modifiedTime", file.modifiedTime},
                    {"parents", QJsonArray::fromStringList(file.parents)}};
    // Folders have neither size nor checksum, so those keys are absent even when asked for.
    if (file.mimeType != DriveStandIn::FOLDER_MIME_TYPE) {
        all.insert("size", QString::number(file.size()));  // Drive sends int64 as a string
        if (!file.md5Checksum.isEmpty()) all.insert("md5Checksum", file.md5Checksum);
    }
    if (!file.thumbnailLink.isEmpty()) all.insert("thumbnailLink", file.thumbnailLink);
    // With no fields requested, v3 returns just these four properties.
    if (fields.isEmpty()) {
        return QJsonObject{{"kind", "drive#file"},
                           {"id", file.id},
                           {"name", file.name},
                           {"mimeType", file.mimeType}};
    }
    QJsonObject selected;
    for (const QString& field : fields) {
        if (all.contains(field)) selected.insert(field, all.value(field));
    }
    return selected;
}

// Accepts one range with an explicit start: "bytes=5-9" gives 5 and 9, and "bytes=5-" gives 5 and
// -1, where -1 means up to the end. The suffix form "bytes=-5" fails on its empty start, and
// "bytes=0-1,4-5" fails because it splits into three parts. After a false result first and last
// must not be used.
bool parseRange(const QByteArray& header, qint64& first, qint64& last) {
    if (!header.startsWith("bytes=")) return false;
    const QList<QByteArray> parts = header.mid(6).split('-');
    if (parts.size() != 2) return false;
    bool ok = false;
    first = parts[0].toLongLong(&ok);
    if (!ok || first < 0) return false;
    if (parts[1].isEmpty()) {
        last = -1;
        return true;
    }
    last = parts[1].toLongLong(&ok);
    return ok && last >= first;
}
}  // namespace

const QString DriveStandIn::FOLDER_MIME_TYPE = QStringLiteral("application/vnd.google-apps.folder");

QByteArray DriveFile::bytes(qint64 offset, qint64 length) const {
    // Generated media is not cut off at generatedSize here; media() clamps the range before it
    // calls.
    if (generatedSize >= 0) return DriveStandIn::generatedBytes(offset, length);
    return content.mid(int(offset), int(length));
}

// The value depends on the offset alone, so any slice of a huge file can be checked without
// storing it. The product repeats every 256 bytes, and the shifted term moves the pattern by one
// every 8192: offset 0 gives 0 and offset 1 gives 31, but offset 8192 gives 1 instead of 0 again.
char DriveStandIn::generatedByte(qint64 offset) {
    return static_cast<char>((offset * 31 + (offset >> 13)) & 0xFF);
}

QByteArray DriveStandIn::generatedBytes(qint64 offset, qint64 length) {
    // Left uninitialized because the loop below writes every byte.
    QByteArray bytes(int(length), Qt::Uninitialized);
    char* data = bytes.data();
    for (qint64 i = 0; i < length; ++i) data[i] = generatedByte(offset + i);
    return bytes;
}

// Only whether a predicate came back matters here; the predicate itself is dropped and the query
// is not added to queries().
DriveQuery DriveStandIn::parseQuery(const QString& q) {
    DriveQuery facts;
    QueryParser parser(q);
    facts.valid = bool(parser.parse(facts));
    facts.error = parser.error;
    return facts;
}

DriveStandIn::DriveStandIn(ScriptedHttpServer* server) : server(server) {
    setUser(QStringLiteral("Dana Drive"), QStringLiteral("dana@example.com"), QString());
    const auto handler = [this](const HttpRequest& request) {
        return handle(request);
    };
    // Other verbs are not routed at all; the 405 replies in handle() are for these four used on
    // the wrong resource.
    for (const QByteArray& method : {"GET", "POST", "PATCH", "DELETE"})
        server->routePrefix(method, API_PREFIX, handler);
}

// Builds the whole "about" body ahead of time. It shares its slot with setAboutReply(), so the
// later call wins. An empty email or photo link leaves its key out rather than sending an empty
// string.
void DriveStandIn::setUser(const QString& displayName, const QString& email,
                           const QString& photoLink) {
    QJsonObject user{{"kind", "drive#user"}, {"displayName", displayName}, {"me", true}};
    if (!email.isEmpty()) user.insert("emailAddress", email);
    if (!photoLink.isEmpty()) user.insert("photoLink", photoLink);
    aboutReply = QJsonDocument(QJsonObject{{"user", user}}).toJson(QJsonDocument::Compact);
}

// An existing file with the same id is replaced.
void DriveStandIn::addFile(const DriveFile& file) {
    files.insert(file.id, file);
}

// Returns null for an unknown id. The pointer leads into the map, so do not keep it across a
// deletion of that file.
const DriveFile* DriveStandIn::file(const QString& id) const {
    auto it = files.constFind(id);
    return it == files.constEnd() ? nullptr : &it.value();
}

// Either place is enough: a wrong query token does not bar a correct header. The header must match
// exactly, with "Bearer" and one space.
bool DriveStandIn::authorised(const HttpRequest& request) const {
    if (queryValue(request, "access_token") == accessToken) return true;
    return request.header("Authorization") == "Bearer " + accessToken.toLatin1();
}

HttpReply DriveStandIn::handle(const HttpRequest& request) {
    // Runs ahead of the token check, so an interceptor can also answer unauthorised requests.
    // Returning nullopt lets the normal handling go on.
    if (interceptor) {
        if (std::optional<HttpReply> reply = interceptor(request)) return *reply;
    }
    if (!authorised(request))
        return errorReply(401, "authError", "Invalid Credentials")
            .withHeader("WWW-Authenticate", "Bearer realm=\"https://accounts.google.com/\"");

    const QStringList segments = pathSegments(request);  // "drive", "v3", ...
    // value() yields an empty string beyond the end, so short paths need no check here.
    // "/drive/v3/files/abc/permissions" has 5 segments, with id "abc" and sub "permissions".
    const QString collection = segments.value(2);
    const QString id = segments.value(3);
    const QString sub = segments.value(4);
    // An "about" with another verb or further segments drops to the 404 below.
    if (collection == QLatin1String("about") && segments.size() == 3 && request.method == "GET")
        return about(request);
    if (collection != QLatin1String("files")) return errorReply(404, "notFound", "Not Found");

    if (segments.size() == 3) {
        if (request.method == "GET") return listFiles(request);
        if (request.method == "POST") return createFile(request);
        return errorReply(405, "methodNotAllowed", "Method Not Allowed");
    }
    if (segments.size() == 4) {
        if (request.method == "GET") return getFile(request, id);
        if (request.method == "PATCH") return updateFile(request, id);
        // "files/trash" also has four segments, so emptying the trash arrives here with "trash" as
        // the id.
        if (request.method == "DELETE") return deleteFile(id);
        return errorReply(405, "methodNotAllowed", "Method Not Allowed");
    }
    if (segments.size() == 5 && sub == QLatin1String("permissions") && request.method == "POST")
        return createPermission(request, id);
    // Among them the v2 "files/{id}/trash", which v3 does not have.
    return errorReply(404, "notFound", "Not Found");
}

HttpReply DriveStandIn::about(const HttpRequest& request) {
    // The match is exact: "user,kind" is refused just like a missing parameter.
    if (queryValue(request, "fields") != QLatin1String("user"))
        return errorReply(400, "required", "The 'fields' parameter is required for this method.");
    return HttpReply::json(200, aboutReply);
}

HttpReply DriveStandIn::listFiles(const HttpRequest& request) {
    const QString q = queryValue(request, "q");
    DriveQuery facts;
    QueryParser parser(q);
    const Predicate predicate = parser.parse(facts);
    facts.valid = bool(predicate);
    facts.error = parser.error;
    // Recorded before the refusal, so queries() also shows the queries that failed, with their
    // error.
    parsedQueries.append(facts);
    // An empty or absent "q" ends up here too, since the parser finds no expression in it.
    if (!predicate) return errorReply(400, "invalid", "Invalid Value");

    // A missing or unreadable pageSize converts to 0 and is raised to 1, so such a listing returns
    // a single file. A value of 5000 is lowered to 1000.
    const int pageSize = qBound(1, queryValue(request, "pageSize").toInt(), 1000);
    const QString fields = queryValue(request, "fields");
    const QStringList names = fieldNames(fields, QStringLiteral("files"));
    QJsonArray listed;
    int matched = 0;
    // The map is sorted by key, so files are listed in order of id, not in the order they were
    // added.
    for (const DriveFile& file : files) {
        if (!predicate(file)) continue;
        // Counts one match beyond the page and stops, which is enough to know that more exist.
        // With 5 matches and a pageSize of 2, two files are listed and matched ends at 3.
        if (++matched > pageSize) break;
        listed.append(resource(file, names));
    }
    QJsonObject body;
    if (fields.isEmpty() || fields.contains(QLatin1String("files"))) body.insert("files", listed);
    // The token is sent only when "fields" asks for it, so a client that forgets to ask gets no
    // sign of further files.
    if (matched > pageSize && fields.contains(QLatin1String("nextPageToken")))
        body.insert("nextPageToken", QStringLiteral("page-2"));
    return HttpReply::json(200, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

HttpReply DriveStandIn::getFile(const HttpRequest& request, const QString& id) {
    const DriveFile* found = file(id);
    if (!found) return errorReply(404, "notFound", QStringLiteral("File not found: %1.").arg(id));
    // Media wins over metadata: with alt=media the "fields" parameter is not looked at.
    if (queryValue(request, "alt") == QLatin1String("media")) return media(request, *found);
    const QJsonObject body = resource(*found, fieldNames(queryValue(request, "fields"), {}));
    return HttpReply::json(200, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

HttpReply DriveStandIn::media(const HttpRequest& request, const DriveFile& file) {
    // Folders and other Google-native types are refused before the media mode counts, so they
    // never redirect.
    if (file.mimeType.startsWith(QLatin1String("application/vnd.google-apps.")))
        return errorReply(403, "fileNotDownloadable",
                          "Only files with binary content can be downloaded.");
    const qint64 total = file.size();
    if (mediaMode == MediaMode::Redirect) {
        return HttpReply::text(302, "<html><body>Moved</body></html>", "text/html")
            .withHeader("Location", "https://content.example.com/download/" + file.id.toUtf8());
    }
    const QByteArray rangeHeader = request.header("Range");
    if (mediaMode == MediaMode::IgnoreRange || rangeHeader.isEmpty()) {
        return HttpReply::text(200, file.bytes(0, total), "application/octet-stream");
    }
    qint64 first = 0;
    qint64 last = 0;
    if (!parseRange(rangeHeader, first, last))
        return errorReply(400, "badRange", "Invalid Range header.");
    if (first >= total) {
        return HttpReply::text(416, "Requested range not satisfiable")
            .withHeader("Content-Range", "bytes */" + QByteArray::number(total));
    }
    // Resolves an open end and trims one that is too far. With 100 bytes, "bytes=90-" and
    // "bytes=90-500" both end at 99 and send 10 bytes as "bytes 90-99/100".
    if (last < 0 || last >= total) last = total - 1;
    return HttpReply::text(206, file.bytes(first, last - first + 1), "application/octet-stream")
        .withHeader("Content-Range", "bytes " + QByteArray::number(first) + '-' +
                                         QByteArray::number(last) + '/' +
                                         QByteArray::number(total));
}

HttpReply DriveStandIn::createFile(const HttpRequest& request) {
    // A prefix match, so that a charset parameter after the type is accepted.
    if (!request.header("Content-Type").startsWith("application/json"))
        return errorReply(400, "badContent", "Unsupported content type.");
    // A body that is not a JSON object reads as an empty one, which creates a nameless file with
    // the default type.
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    DriveFile created;
    created.id = QStringLiteral("created-%1").arg(++createdCount);
    created.name = body.value("name").toString();
    created.mimeType = body.value("mimeType").toString(QStringLiteral("application/octet-stream"));
    // Without "parents" the file keeps the default parent "root"; an empty array leaves it with no
    // parent at all.
    if (body.contains("parents")) {
        created.parents.clear();
        for (const QJsonValue& parent : body.value("parents").toArray())
            created.parents.append(parent.toString());
    }
    addFile(created);
    return HttpReply::json(200,
                           QJsonDocument(resource(created, {})).toJson(QJsonDocument::Compact));
}

HttpReply DriveStandIn::updateFile(const HttpRequest& request, const QString& id) {
    auto it = files.find(id);
    if (it == files.end())
        return errorReply(404, "notFound", QStringLiteral("File not found: %1.").arg(id));
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    // Changes the stored file in place, so the next listing sees it. Keys of the wrong type are
    // ignored, and no others than these two are applied.
    if (body.value("trashed").isBool()) it->trashed = body.value("trashed").toBool();
    if (body.value("name").isString()) it->name = body.value("name").toString();
    return HttpReply::json(200, QJsonDocument(resource(*it, {})).toJson(QJsonDocument::Compact));
}

HttpReply DriveStandIn::deleteFile(const QString& id) {
    // Tested before any lookup, so the id "trash" always means the command.
    if (id == QLatin1String("trash")) {  // files.emptyTrash
        // Counts the call even when nothing was in the trash.
        ++emptyTrashCount;
        for (auto it = files.begin(); it != files.end();) {
            // erase() returns the next entry, as the erased iterator can no longer be advanced.
            // Only a file's own flag counts: one inside a trashed folder stays.
            it = it->trashed ? files.erase(it) : std::next(it);
        }
        return HttpReply::empty(204);
    }
    // Removes the file at once, without passing through the trash. Files that name it as a parent
    // are left as they are.
    if (!files.remove(id))
        return errorReply(404, "notFound", QStringLiteral("File not found: %1.").arg(id));
    return HttpReply::empty(204);
}

HttpReply DriveStandIn::createPermission(const HttpRequest& request, const QString& id) {
    if (!file(id))
        return errorReply(404, "notFound", QStringLiteral("File not found: %1.").arg(id));
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    if (body.value("role").toString().isEmpty() || body.value("type").toString().isEmpty())
        return errorReply(400, "required", "Permission type field required.");
    // The override comes after the checks, so an unknown file or an incomplete body still fails.
    if (!permissionReply.isEmpty()) return HttpReply::json(200, permissionReply);
    // Echoes the requested type and role; nothing is stored on the file.
    const QJsonObject permission{{"kind", "drive#permission"},
                                 {"id", "anyoneWithLink"},
                                 {"type", body.value("type").toString()},
                                 {"role", body.value("role").toString()},
                                 {"allowFileDiscovery", false}};
    return HttpReply::json(200, QJsonDocument(permission).toJson(QJsonDocument::Compact));
}

}  // namespace KaltorTest
