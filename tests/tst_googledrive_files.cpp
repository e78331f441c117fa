/*
 * Drives the Google Drive protocol object's file and folder calls against a scripted local server
 * and checks both sides: the HTTP request that went out and the result that came back. A test
 * starts a DriveSession, usually puts files into its in-memory drive, calls one operation with a
 * recording callback, and runs the event loop until the answer arrives. The session must be
 * started before the protocol is used, and the request log and parsed queries are read after the
 * answer. Tests that need an odd server reply put an interceptor in front of the drive. The
 * table-driven tests take their rows from the slot of the same name ending in _data.
 */
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include "support/DriveSession.h"
#include "support/LogCapture.h"
#include "support/RefusedConnection.h"
#include "support/Wait.h"

using namespace Kaltor::Social;
using KaltorTest::CallbackRecorder;
using KaltorTest::DriveFile;
using KaltorTest::DriveSession;
using KaltorTest::DriveStandIn;
using KaltorTest::HttpReply;
using KaltorTest::HttpRequest;
using KaltorTest::LogCapture;
using KaltorTest::ScriptedHttpServer;
using FileInfo = GoogleDriveProtocol::FileInfo;
using FileFieldData = GoogleDriveProtocol::FileFieldData;
using FolderInfo = GoogleDriveProtocol::FolderInfo;
using FolderFieldData = GoogleDriveProtocol::FolderFieldData;

// Test columns travel inside QVariant, so this type must be known to Qt's meta-type system before
// addColumn and QFETCH can use it. The optional has three states: no trashed filter, filter for
// false, and filter for true.
Q_DECLARE_METATYPE(std::optional<bool>)

namespace {
using Lists = QMap<QString, QStringList>;
using Values = QMap<QString, QString>;

// Builds a file whose content and checksum are derived from its id, so a test can work out what to
// expect. For "f1" the content is "content of f1", 13 bytes, and the checksum field is the plain
// text "md5-f1", not a real digest.
DriveFile file(const QString& id, const QString& name, const QStringList& parents,
               bool trashed = false) {
    DriveFile f;
    f.id = id;
    f.name = name;
    f.parents = parents;
    f.trashed = trashed;
    f.content = "content of " + id.toUtf8();
    f.md5Checksum = "md5-" + id;
    return f;
}

// A folder is a file entry with the folder MIME type. That type is what the list queries filter
// on, with "=" for folders and "!=" for files.
DriveFile folder(const QString& id, const QString& name, const QStringList& parents) {
    DriveFile f = file(id, name, parents);
    f.mimeType = DriveStandIn::FOLDER_MIME_TYPE;
    return f;
}

// The shared fixture gives each filter something to drop. The root holds f1, the trashed f3 and
// the folder d1, while f2 sits under "abc" and f4 under "xyz". A file list of the root therefore
// yields f1 and f3, and loses f3 once trashed=false is asked for. Changing an entry changes the
// expected ids of fileListQuery.
void addSampleTree(DriveStandIn& drive) {
    drive.addFile(file("f1", "one.txt", {"root"}));
    drive.addFile(file("f2", "two.txt", {"abc"}));
    drive.addFile(file("f3", "old.txt", {"root"}, true));
    drive.addFile(file("f4", "elsewhere.txt", {"xyz"}));
    drive.addFile(folder("d1", "Photos", {"root"}));
}

// Sorted, so that comparisons do not depend on the order in which the reply lists the files.
QStringList ids(const QList<FileInfo>& files) {
    QStringList result;
    for (const FileInfo& f : files) result.append(f.id);
    result.sort();
    return result;
}

// Starts one read of Drive that reports only its result.
using Read = std::function<void(GoogleDriveProtocol&, std::function<void(RequestResult)>)>;
// Maps a row name to a closure that starts one operation. The operations hand different payloads
// to their callbacks, so each closure drops the ticket and payload and passes on the result alone.
// The names serve twice, as test rows and as lookup keys, which is why a new entry here becomes a
// new row without further changes.
QMap<QString, Read> reads() {
    // Captured by value below, because the closures are called after this function has returned.
    FileFieldData oneFile;
    oneFile.values.insert(GoogleDriveProtocol::FIELD_ID, QStringLiteral("f1"));
    return {
        {"account name",
         [](GoogleDriveProtocol& drive, auto done) {
             drive.userName([done](Ticket, RequestResult result, QString) { done(result); });
         }},
        {"account picture",
         [](GoogleDriveProtocol& drive, auto done) {
             drive.userPic(Ability::Done<QPixmap>(
                 [done](Ticket, RequestResult result, QPixmap) { done(result); }));
         }},
        {"file information",
         [oneFile](GoogleDriveProtocol& drive, auto done) {
             drive.retriveFileInfo(
                 oneFile, [done](Ticket, RequestResult result, FileInfo) { done(result); });
         }},
        {"file list",
         [](GoogleDriveProtocol& drive, auto done) {
             drive.retriveFileList(
                 {}, [done](Ticket, RequestResult result, QList<FileInfo>) { done(result); });
         }},
        {"folder list",
         [](GoogleDriveProtocol& drive, auto done) {
             drive.retriveFolderList(
                 {}, [done](Ticket, RequestResult result, QList<FolderInfo>) { done(result); });
         }},
        {"new folder",
         [](GoogleDriveProtocol& drive, auto done) {
             drive.createFolder("New", {}, [done](Ticket, RequestResult result, QList<FolderInfo>) {
                 done(result);
             });
         }},
        {"share",
         [](GoogleDriveProtocol& drive, auto done) {
             drive.shareFile("f1", [done](Ticket, RequestResult result, QString) { done(result); });
         }},
    };
}

// Leaves every request without a finished answer, so an operation stays pending until the test
// cancels it.
std::optional<HttpReply> stallEverything(const HttpRequest&) {
    return HttpReply::stalled();
}
}  // namespace

// Qt Test runs the private slots as tests, and each test builds its own DriveSession, so requests
// and drive contents do not carry over from one row to the next. Settings are the exception: they
// are reached through static calls, and cleanup() resets them.
class GoogleDriveFilesTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this after every test function and every data row, also when a check failed
    // and the function returned early. Without it an endpoint set by one row would still be in
    // force for the next.
    void cleanup() { Settings::restoreDefaults(); }

    // The log says that the connection was refused, not that an answer was no JSON.
    void aRefusedConnectionIsLoggedAsSuch_data() {
        // The rows are taken from reads() itself, so the table and the lookup in the test cannot
        // drift apart.
        QTest::addColumn<QString>("read");
        for (const QString& read : reads().keys()) QTest::newRow(qPrintable(read)) << read;
    }

    // Runs one operation against an origin that refuses connections and expects a single Failure
    // plus a log that tells of the refusal.
    void aRefusedConnectionIsLoggedAsSuch() {
        QFETCH(QString, read);
        DriveSession session;
        QVERIFY(session.start());
        // Redirected after the session has started, so the session's own setup is complete and it
        // is the operation below that meets the refusing origin.
        QVERIFY(Settings::setEndpoint(Settings::Endpoint::GoogleApi,
                                      ScriptedHttpServer::refusingOrigin()));
        // Must exist before the operation starts, or messages logged early would be missed.
        LogCapture log;
        QList<RequestResult> results;
        reads().value(read)(session.protocol(),
                            [&](RequestResult result) { results.append(result); });
        QVERIFY(KaltorTest::waitUntil([&] { return !results.isEmpty(); }));
        // Comparing the whole list checks the count too: a second callback that had already
        // arrived would fail here, not just a wrong result.
        QCOMPARE(results, QList<RequestResult>{Failure});
        // An empty string means that nothing is lacking in the log. Otherwise the text says what
        // is, and becomes the failure message.
        const QString untold = KaltorTest::untoldRefusal(log, KaltorTest::REFUSED_WITHOUT_REPLY);
        QVERIFY2(untold.isEmpty(), qPrintable(untold));
    }

    // The property list is a bit mask written as a decimal string. 5 is 4 + 1, two bits, and asks
    // for id and size; 511 is 2^9 - 1, nine bits, and asks for all nine fields.
    void fileInfoAsksForTheMaskedFields_data() {
        QTest::addColumn<QString>("mask");  // "-" for none
        QTest::addColumn<QByteArray>("encodedFields");
        // The marker "-" means that the test leaves the key out, which yields the default of id,
        // name and trashed. The expected text is in encoded form, where %2C is a comma.
        QTest::newRow("default") << "-" << QByteArray("fields=id%2Cname%2Ctrashed");
        QTest::newRow("id and size") << "5" << QByteArray("fields=id%2Csize");
        QTest::newRow("all nine")
            << "511"
            << QByteArray(
                   "fields=id%2Cname%2Csize%2Ctrashed%2ChasThumbnail%2CthumbnailLink%2C"
                   "md5Checksum%2CcreatedTime%2CmodifiedTime");
        // Text that is no number selects no field at all. It does not fall back to the default,
        // and the request is still sent and still succeeds.
        QTest::newRow("not a number") << "abc" << QByteArray("fields=");
    }

    // Checks the raw request target for the requested fields, then the parsed FileInfo in the row
    // that asks for everything.
    void fileInfoAsksForTheMaskedFields() {
        QFETCH(QString, mask);
        QFETCH(QByteArray, encodedFields);
        DriveSession session;
        QVERIFY(session.start());
        addSampleTree(session.drive);
        FileFieldData data;
        data.values.insert(GoogleDriveProtocol::FIELD_ID, "f1");
        // The key is inserted just for real masks, because a missing key (default fields) and an
        // unusable value (no fields) behave differently.
        if (mask != "-") data.values.insert(GoogleDriveProtocol::FIELD_PROPERTY_LIST, mask);

        CallbackRecorder<Ticket, RequestResult, FileInfo> recorder;
        session.protocol().retriveFileInfo(data, recorder.callback());
        QVERIFY(recorder.waitForCount(1));
        const HttpRequest request = session.server.requests().last();
        QCOMPARE(request.path, QStringLiteral("/drive/v3/files/f1"));
        // The "?" in front matters: it proves that fields is the sole query item, so nothing else,
        // such as a token, is in the URL.
        QVERIFY2(request.target.endsWith("?" + encodedFields), request.target.constData());
        QCOMPARE(std::get<1>(recorder.last()), Success);
        // In the other rows some of these fields were not requested, so their values could not be
        // relied on. The size must come out as 13, the length of "content of f1". The creation
        // time is not set by file(), so the expected one is the drive's own.
        if (mask == "511") {
            const FileInfo info = std::get<2>(recorder.last());
            QCOMPARE(info.id, QStringLiteral("f1"));
            QCOMPARE(info.name, QStringLiteral("one.txt"));
            QCOMPARE(info.size, qint64(QByteArray("content of f1").size()));
            QCOMPARE(info.md5Checksum, QStringLiteral("md5-f1"));
            QCOMPARE(info.createdTime, QStringLiteral("2026-01-02T03:04:05.000Z"));
            QCOMPARE(info.trashed, false);
        }
    }

    // File information sends the token as a Bearer header and keeps it out of the URL, while
    // userName does the reverse and puts it in the access_token query item. A change to how either
    // call is authorised shows up here.
    void fileInfoAloneCarriesTheTokenInAHeader() {
        DriveSession session;
        QVERIFY(session.start());
        addSampleTree(session.drive);
        FileFieldData data;
        data.values.insert(GoogleDriveProtocol::FIELD_ID, "f1");
        CallbackRecorder<Ticket, RequestResult, FileInfo> info;
        session.protocol().retriveFileInfo(data, info.callback());
        CallbackRecorder<Ticket, RequestResult, QString> name;
        session.protocol().userName(name.callback());
        QVERIFY(info.waitForCount(1) && name.waitForCount(1));

        const QList<HttpRequest> requests = session.server.requests();
        QCOMPARE(requests.size(), 2);
        // Index 0 is the file information because it was started first. Swapping the two calls
        // above would swap the expectations.
        QCOMPARE(requests[0].header("Authorization"), QByteArray("Bearer test-token"));
        QVERIFY(!requests[0].query.hasQueryItem("access_token"));
        QVERIFY(!requests[1].hasHeader("Authorization"));
        QCOMPARE(requests[1].query.queryItemValue("access_token"), QStringLiteral("test-token"));
    }

    // The sample tree is left out, so the drive knows no file. The callback must still come, with
    // Failure and a FileInfo whose id is empty.
    void fileInfoOfAnUnknownFileFails() {
        DriveSession session;
        QVERIFY(session.start());
        FileFieldData data;
        data.values.insert(GoogleDriveProtocol::FIELD_ID, "nope");
        CallbackRecorder<Ticket, RequestResult, FileInfo> recorder;
        session.protocol().retriveFileInfo(data, recorder.callback());
        QVERIFY(recorder.waitForCount(1));
        QCOMPARE(std::get<1>(recorder.last()), Failure);
        QVERIFY(std::get<2>(recorder.last()).id.isEmpty());
    }

    // Each row gives the input maps, then what the server should parse from the query (parents and
    // trashed filter), then the ids that should come back from the sample tree.
    void fileListQuery_data() {
        QTest::addColumn<Lists>("lists");
        QTest::addColumn<Values>("values");
        QTest::addColumn<QStringList>("queriedParents");
        QTest::addColumn<std::optional<bool>>("trashed");
        QTest::addColumn<QStringList>("expectedIds");
        const QString P = GoogleDriveProtocol::FIELD_PARENT;
        const QString T = GoogleDriveProtocol::FIELD_TRASHED;
        // With no parent list the root is searched. With no trashed value there is no filter
        // either, so the trashed f3 is listed next to f1.
        QTest::newRow("root by default") << Lists{} << Values{} << QStringList{"root"}
                                         << std::optional<bool>() << QStringList{"f1", "f3"};
        // An empty parent id stands for the root, and several parents are combined with "or": f1
        // and f3 come from the root, f2 from "abc".
        QTest::newRow("empty id is root, then abc")
            << Lists{{P, {"", "abc"}}} << Values{} << QStringList{"root", "abc"}
            << std::optional<bool>() << QStringList{"f1", "f2", "f3"};
        // These four texts all mean false, whatever their case. The empty one counts as a filter
        // as well, unlike a missing key: f3 disappears from the result and f1 stays.
        for (const char* text : {"false", "0", "FALSE", ""}) {
            QTest::newRow(qPrintable(QStringLiteral("trashed '%1' filters false").arg(text)))
                << Lists{} << Values{{T, text}} << QStringList{"root"} << std::optional<bool>(false)
                << QStringList{"f1"};
        }
        // Text outside the false group is read as true, so "yes" selects the trashed f3 and drops
        // f1.
        QTest::newRow("trashed 'yes' filters true")
            << Lists{} << Values{{T, "yes"}} << QStringList{"root"} << std::optional<bool>(true)
            << QStringList{"f3"};
        // Unescaped, the apostrophe would end the quoted id and break the query. No file has the
        // parent "it's", so f4 can only come from "xyz", which shows that the part after the quote
        // was still understood.
        QTest::newRow("a quote in an id stays inside its literal")
            << Lists{{P, {"it's", "xyz"}}} << Values{} << QStringList{"it's", "xyz"}
            << std::optional<bool>() << QStringList{"f4"};
    }

    // Sends one file list and checks the query as the drive parsed it, the fixed request
    // parameters and the files that came back.
    void fileListQuery() {
        QFETCH(Lists, lists);
        QFETCH(Values, values);
        QFETCH(QStringList, queriedParents);
        QFETCH(std::optional<bool>, trashed);
        QFETCH(QStringList, expectedIds);
        DriveSession session;
        QVERIFY(session.start());
        addSampleTree(session.drive);
        // Aggregate initialisation, so the order matters: values first, then lists.
        FileFieldData data{values, lists};
        CallbackRecorder<Ticket, RequestResult, QList<FileInfo>> recorder;
        session.protocol().retriveFileList(data, recorder.callback());
        QVERIFY(recorder.waitForCount(1));

        // All parents must go into a single query; one request per parent would fail here.
        QCOMPARE(session.drive.queries().size(), 1);
        const KaltorTest::DriveQuery query = session.drive.queries().first();
        // The drive parses the query text itself. Checking validity first gives the parser's own
        // error as the message, rather than a puzzling mismatch in the fields below.
        QVERIFY2(query.valid, qPrintable(query.error));
        QCOMPARE(query.parents, queriedParents);
        QCOMPARE(query.mimeTypeOperator, QStringLiteral("!="));
        QCOMPARE(query.mimeType, DriveStandIn::FOLDER_MIME_TYPE);
        QCOMPARE(query.trashed, trashed);
        const HttpRequest request = session.server.requests().last();
        // Decoded before comparing, so the check does not depend on whether the comma and brackets
        // were percent-encoded.
        QCOMPARE(request.query.queryItemValue("fields", QUrl::FullyDecoded),
                 QStringLiteral("files(id,name)"));
        QCOMPARE(request.query.queryItemValue("prettyPrint"), QStringLiteral("false"));
        QCOMPARE(request.query.queryItemValue("pageSize"), QStringLiteral("1000"));
        QCOMPARE(std::get<1>(recorder.last()), Success);
        QCOMPARE(ids(std::get<2>(recorder.last())), expectedIds);
    }

    // A parent list that is present but empty is not the same as a missing one: it does not
    // default to the root but produces an empty group in the query.
    void anEmptyParentListIsAnEmptyGroup() {
        DriveSession session;
        QVERIFY(session.start());
        FileFieldData data;
        data.lists.insert(GoogleDriveProtocol::FIELD_PARENT, {});
        CallbackRecorder<Ticket, RequestResult, QList<FileInfo>> recorder;
        session.protocol().retriveFileList(data, recorder.callback());
        QVERIFY(recorder.waitForCount(1));
        const QString q =
            session.server.requests().last().query.queryItemValue("q", QUrl::FullyDecoded);
        // The two spaces between the brackets are part of the expected text.
        QVERIFY2(q.startsWith(QLatin1String("(  ) and")), qPrintable(q));
        QCOMPARE(std::get<1>(recorder.last()), Failure);  // Drive refuses the query
    }

    // A list reply is judged by its body and not by its HTTP status. Results are held as int,
    // which QVariant stores without a further declaration.
    void listReplyShapes_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("expectedResult");
        QTest::addColumn<int>("expectedCount");
        // Sizes arrive as JSON strings: "1024" becomes 1024, and the unreadable "x" becomes 0
        // without failing the whole list.
        QTest::newRow("files") << 200
                               << QByteArray(
                                      "{\"files\":[{\"id\":\"a\",\"size\":\"1024\"},"
                                      "{\"id\":\"b\",\"size\":\"x\"}]}")
                               << int(Success) << 2;
        // A reply without the "files" key is a Failure, not an empty list, even though it is valid
        // JSON with status 200.
        QTest::newRow("no files") << 200 << QByteArray("{\"kind\":\"drive#fileList\"}")
                                  << int(Failure) << 0;
        QTest::newRow("not JSON") << 200 << QByteArray("<html/>") << int(Failure) << 0;
        // Status 500 still gives Success with one file, because the body holds a usable "files"
        // array.
        QTest::newRow("failed reply holding files")
            << 500 << QByteArray("{\"files\":[{\"id\":\"a\"}]}") << int(Success) << 1;
    }

    void listReplyShapes() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, expectedResult);
        QFETCH(int, expectedCount);
        DriveSession session;
        QVERIFY(session.start());
        // The lambda keeps its own copies of status and body, and answers whatever is requested
        // with them.
        session.drive.setInterceptor([status, body](const HttpRequest&) {
            return std::optional<HttpReply>(HttpReply::json(status, body));
        });
        CallbackRecorder<Ticket, RequestResult, QList<FileInfo>> recorder;
        session.protocol().retriveFileList(FileFieldData(), recorder.callback());
        QVERIFY(recorder.waitForCount(1));
        QCOMPARE(int(std::get<1>(recorder.last())), expectedResult);
        const QList<FileInfo> files = std::get<2>(recorder.last());
        QCOMPARE(files.size(), expectedCount);
        // Holds for the "files" row alone, the one row with two entries. The index access below
        // relies on that count.
        if (status == 200 && expectedCount == 2) {
            QCOMPARE(files[0].size, qint64(1024));
            QCOMPARE(files[1].size, qint64(0));
        }
    }

    // Follows a folder name with a quote and a backslash from the field data through the query
    // text and back to the found folder.
    void folderListEscapesTheName() {
        DriveSession session;
        QVERIFY(session.start());
        addSampleTree(session.drive);
        // The string itself holds one apostrophe and one backslash, the two characters that need
        // escaping inside a quoted query literal.
        const QString tricky = QStringLiteral("Dana's \\ folder");
        session.drive.addFile(folder("d2", tricky, {"root"}));
        // The description doubles as a ready-made starting value: it already names the root as
        // parent and has no values set.
        FolderFieldData data = session.protocol().folderFieldDescription();
        QCOMPARE(data.lists.value(GoogleDriveProtocol::FIELD_PARENT), QStringList{"root"});
        QVERIFY(data.values.isEmpty());
        data.values.insert(GoogleDriveProtocol::FIELD_TITLE, tricky);
        data.values.insert(GoogleDriveProtocol::FIELD_TRASHED, "false");

        CallbackRecorder<Ticket, RequestResult, QList<FolderInfo>> recorder;
        session.protocol().retriveFolderList(data, recorder.callback());
        QVERIFY(recorder.waitForCount(1));
        const KaltorTest::DriveQuery query = session.drive.queries().first();
        QVERIFY2(query.valid, qPrintable(query.error));
        QCOMPARE(query.mimeTypeOperator, QStringLiteral("="));
        QCOMPARE(query.name, std::optional<QString>(tricky));
        QCOMPARE(query.trashed, std::optional<bool>(false));
        const QString q =
            session.server.requests().last().query.queryItemValue("q", QUrl::FullyDecoded);
        QVERIFY2(q.endsWith(QLatin1String("name='Dana\\'s \\\\ folder'")), qPrintable(q));
        QCOMPARE(std::get<1>(recorder.last()), Success);
        const QList<FolderInfo> folders = std::get<2>(recorder.last());
        // The root also holds the folder d1, so a count of one shows that the name filter took
        // effect.
        QCOMPARE(folders.size(), 1);
        QCOMPARE(folders[0].id, QStringLiteral("d2"));
        QCOMPARE(folders[0].name, tricky);
    }

    // Whether "parents" is sent at all is a separate column, because leaving the key out and
    // sending an empty array are different requests.
    void createFolderParents_data() {
        QTest::addColumn<Lists>("lists");
        QTest::addColumn<bool>("sendsParents");
        QTest::addColumn<QStringList>("parents");
        const QString P = GoogleDriveProtocol::FIELD_PARENT;
        QTest::newRow("no list") << Lists{} << false << QStringList{};
        // A lone empty id counts as no parent, so the key is omitted. In the next row the empty id
        // has "a" beside it and is sent along unchanged.
        QTest::newRow("only an empty id") << Lists{{P, {""}}} << false << QStringList{};
        QTest::newRow("a, then empty") << Lists{{P, {"a", ""}}} << true << QStringList{"a", ""};
    }

    // Creates a folder and checks the POST body, then that the reply comes back as a list holding
    // just the new folder.
    void createFolderParents() {
        QFETCH(Lists, lists);
        QFETCH(bool, sendsParents);
        QFETCH(QStringList, parents);
        DriveSession session;
        QVERIFY(session.start());
        CallbackRecorder<Ticket, RequestResult, QList<FolderInfo>> recorder;
        session.protocol().createFolder("New", FolderFieldData{{}, lists}, recorder.callback());
        QVERIFY(recorder.waitForCount(1));
        const HttpRequest request = session.server.requests().last();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, QStringLiteral("/drive/v3/files"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        QCOMPARE(body.value("name").toString(), QStringLiteral("New"));
        QCOMPARE(body.value("mimeType").toString(), DriveStandIn::FOLDER_MIME_TYPE);
        QCOMPARE(body.contains("parents"), sendsParents);
        if (sendsParents) {
            QCOMPARE(body.value("parents").toVariant().toStringList(), parents);
            QVERIFY(request.body.startsWith("{\"mimeType\""));  // keys in alphabetical order
        }
        QCOMPARE(std::get<1>(recorder.last()), Success);
        QCOMPARE(std::get<2>(recorder.last()).size(), 1);
        QCOMPARE(std::get<2>(recorder.last()).first().name, QStringLiteral("New"));
    }

    // The reply has status 200, an id and the right name, but a MIME type that is not the folder
    // one. That alone must turn the result into Failure with an empty list.
    void createReplyOfAnotherTypeFails() {
        DriveSession session;
        QVERIFY(session.start());
        session.drive.setInterceptor([](const HttpRequest&) {
            return std::optional<HttpReply>(HttpReply::json(
                200, "{\"id\":\"x\",\"name\":\"New\",\"mimeType\":\"text/plain\"}"));
        });
        CallbackRecorder<Ticket, RequestResult, QList<FolderInfo>> recorder;
        session.protocol().createFolder("New", FolderFieldData(), recorder.callback());
        QVERIFY(recorder.waitForCount(1));
        QCOMPARE(std::get<1>(recorder.last()), Failure);
        QVERIFY(std::get<2>(recorder.last()).isEmpty());
    }

    // deleteFile has two modes, chosen by the trashed value: "true" sends a PATCH that marks the
    // file, and no value sends a DELETE that removes it for good.
    void trashUpdatesTheFileAndDeleteRemovesIt() {
        DriveSession session;
        QVERIFY(session.start());
        addSampleTree(session.drive);
        FileFieldData trash;
        trash.values.insert(GoogleDriveProtocol::FIELD_ID, "f1");
        trash.values.insert(GoogleDriveProtocol::FIELD_TRASHED, "true");
        CallbackRecorder<Ticket, RequestResult> trashed;
        session.protocol().deleteFile(trash, trashed.callback());
        QVERIFY(trashed.waitForCount(1));
        QCOMPARE(std::get<1>(trashed.last()), Success);
        const HttpRequest patch = session.server.requests().last();
        QCOMPARE(patch.method, QByteArray("PATCH"));
        QCOMPARE(patch.path, QStringLiteral("/drive/v3/files/f1"));
        QCOMPARE(QJsonDocument::fromJson(patch.body).object(), QJsonObject({{"trashed", true}}));
        QVERIFY(session.drive.file("f1")->trashed);

        FileFieldData remove;
        remove.values.insert(GoogleDriveProtocol::FIELD_ID, "f2");
        CallbackRecorder<Ticket, RequestResult> deleted;
        session.protocol().deleteFile(remove, deleted.callback());
        QVERIFY(deleted.waitForCount(1));
        QCOMPARE(std::get<1>(deleted.last()), Success);
        QCOMPARE(session.server.requests().last().method, QByteArray("DELETE"));
        QVERIFY(!session.drive.file("f2"));
        QVERIFY(session.drive.file("f1"));
        // In the Drive API a DELETE on files/trash empties the whole trash, so neither mode may
        // come near that path. The loop checks every request sent during the test.
        QVERIFY(!session.drive.trashWasEmptied());
        for (const HttpRequest& request : session.server.requests())
            QVERIFY(!request.path.endsWith(QLatin1String("/trash")));
    }

    // Crosses the two modes of deleteFile with two reasons why nothing happens: an unknown id and
    // a redirect.
    void deleteThatDidNotHappenFails_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("trash");
        QTest::addColumn<bool>("redirect");
        QTest::newRow("missing file") << "gone" << false << false;
        QTest::newRow("trash of a missing file") << "gone" << true << false;
        QTest::newRow("redirected delete") << "f1" << false << true;
        QTest::newRow("redirected trash") << "f1" << true << true;
    }

    // A redirect is no error to the network layer, but nothing was deleted or trashed.
    void deleteThatDidNotHappenFails() {
        QFETCH(QString, id);
        QFETCH(bool, trash);
        QFETCH(bool, redirect);
        DriveSession session;
        QVERIFY(session.start());
        addSampleTree(session.drive);
        if (redirect) {
            session.drive.setInterceptor([](const HttpRequest&) -> std::optional<HttpReply> {
                return HttpReply::text(302, "<html>moved</html>", "text/html")
                    .withHeader("Location", "/elsewhere");
            });
        }
        FileFieldData data;
        data.values.insert(GoogleDriveProtocol::FIELD_ID, id);
        if (trash) data.values.insert(GoogleDriveProtocol::FIELD_TRASHED, "true");
        CallbackRecorder<Ticket, RequestResult> recorder;
        session.protocol().deleteFile(data, recorder.callback());
        QVERIFY(recorder.waitForCount(1));
        QCOMPARE(std::get<1>(recorder.last()), Failure);
        // f1 must still be there and untouched. The missing-file rows have no such entry to look
        // at.
        if (redirect) {
            QVERIFY(session.drive.file("f1"));
            QVERIFY(!session.drive.file("f1")->trashed);
        }
    }

    // Five operations times eight ids make 40 rows. "trash" and "generateIds" are names with a
    // meaning of their own below /files, "a/b" and ".." would alter the path, "?" would start a
    // query and "#" a fragment, so that "f1#x" would address f1.
    void refusedFileIds_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("id");
        for (const char* operation : {"delete", "trash", "info", "share", "download"}) {
            for (const char* id : {"", "trash", "generateIds", "a/b", "..", "x?y=1", "f1#x", "a b"})
                QTest::newRow(qPrintable(QStringLiteral("%1 '%2'").arg(operation, id)))
                    << QString(operation) << QString(id);
        }
    }

    // An unusable id must be turned down before anything reaches the network, yet through the
    // normal callback and with a valid ticket.
    void refusedFileIds() {
        QFETCH(QString, operation);
        QFETCH(QString, id);
        DriveSession session;
        QVERIFY(session.start());
        addSampleTree(session.drive);
        // Gives "x?y=1" a real file to hit if the id were cut at the question mark.
        session.drive.addFile(file("x", "trashed", {"root"}, true));
        FileFieldData data;
        data.values.insert(GoogleDriveProtocol::FIELD_ID, id);
        const QString target = QDir::temp().filePath("kaltor-drive-refused.bin");
        // One set of fields serves several operations. Title and size are there for the download,
        // where the title is the path of the local target file.
        data.values.insert(GoogleDriveProtocol::FIELD_TITLE, target);
        data.values.insert(GoogleDriveProtocol::FIELD_SIZE, "10");
        if (operation == "trash") data.values.insert(GoogleDriveProtocol::FIELD_TRASHED, "true");

        int calls = 0;
        // Starts as Success, so the Failure checked below can only have come from the callback.
        RequestResult result = Success;
        GoogleDriveProtocol& drive = session.protocol();
        Ticket ticket = -1;
        if (operation == "delete" || operation == "trash") {
            ticket = drive.deleteFile(data, [&](Ticket, RequestResult r) { ++calls, result = r; });
        } else if (operation == "info") {
            ticket = drive.retriveFileInfo(
                data, [&](Ticket, RequestResult r, FileInfo) { ++calls, result = r; });
        } else if (operation == "share") {
            ticket =
                drive.shareFile(id, [&](Ticket, RequestResult r, QString) { ++calls, result = r; });
        } else {
            ticket = drive.downloadFile(
                data, [&](Ticket, RequestResult r) { ++calls, result = r; }, nullptr);
        }
        QVERIFY(ticket >= 0);
        QCOMPARE(calls, 0);  // answered from the event loop, not inside the call
        QVERIFY(KaltorTest::waitUntil([&] { return calls == 1; }));
        QCOMPARE(result, Failure);
        // Gives a second, unwanted callback the chance to arrive before the count is checked
        // again.
        KaltorTest::spinEventLoop();
        QCOMPARE(calls, 1);
        QCOMPARE(session.server.requestCount(), 0);
        QVERIFY(!session.drive.trashWasEmptied());
        QVERIFY(!QFile::exists(target));
    }

    // Status 0 means that no interceptor is installed and the drive gives its own answer. The
    // other rows replace that answer.
    void share_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("expectedResult");
        QTest::addColumn<QString>("expectedText");
        QTest::newRow("the anyone permission") << 0 << QByteArray() << int(Success) << QString();
        // A permission that grants more than reading is a Failure, although the server reported
        // success.
        QTest::newRow("writer, not reader")
            << 200
            << QByteArray(
                   "{\"kind\":\"drive#permission\",\"id\":\"anyoneWithLink\","
                   "\"type\":\"anyone\",\"role\":\"writer\"}")
            << int(Failure) << QString();
        QTest::newRow("without kind")
            << 200
            << QByteArray("{\"id\":\"anyoneWithLink\",\"type\":\"anyone\",\"role\":\"reader\"}")
            << int(Failure) << QString();
        // A body that is not JSON is passed to the caller as the text.
        QTest::newRow("not JSON") << 200 << QByteArray("plain refusal") << int(Failure)
                                  << QStringLiteral("plain refusal");
        // Several error messages are joined into one HTML text, each with a dash in front: A and B
        // become "- A<br>- B".
        QTest::newRow("error")
            << 403
            << QByteArray(
                   "{\"error\":{\"errors\":[{\"message\":\"A\"},{\"message\":\"B\"}],"
                   "\"code\":403}}")
            << int(Failure) << QStringLiteral("- A<br>- B");
    }

    // Shares f1 and compares the request body byte for byte, so the key order, role before type,
    // counts as well. Success requires the reply to describe the expected permission; otherwise
    // the text tells why, if there is one.
    void share() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, expectedResult);
        QFETCH(QString, expectedText);
        DriveSession session;
        QVERIFY(session.start());
        addSampleTree(session.drive);
        if (status != 0) {
            session.drive.setInterceptor([status, body](const HttpRequest&) {
                return std::optional<HttpReply>(HttpReply::json(status, body));
            });
        }
        CallbackRecorder<Ticket, RequestResult, QString> recorder;
        session.protocol().shareFile("f1", recorder.callback());
        QVERIFY(recorder.waitForCount(1));
        const HttpRequest request = session.server.requests().last();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, QStringLiteral("/drive/v3/files/f1/permissions"));
        QCOMPARE(request.body, QByteArray("{\"role\":\"reader\",\"type\":\"anyone\"}"));
        QCOMPARE(int(std::get<1>(recorder.last())), expectedResult);
        QCOMPARE(std::get<2>(recorder.last()), expectedText);
    }

    // A cancelled request is answered inside the call, once; a folder creation is judged by
    // its (empty) body.
    void cancelledOperationsAnswerOnce_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<int>("expected");
        QTest::newRow("file list") << "list" << int(Cancelled);
        QTest::newRow("delete") << "delete" << int(Cancelled);
        QTest::newRow("create folder") << "folder" << int(Failure);
        QTest::newRow("file information") << "info" << int(Cancelled);
        QTest::newRow("share") << "share" << int(Cancelled);
    }

    // Starts one operation against a stalling server, cancels it, and counts the answers.
    void cancelledOperationsAnswerOnce() {
        QFETCH(QString, operation);
        QFETCH(int, expected);
        DriveSession session;
        QVERIFY(session.start());
        session.drive.setInterceptor(stallEverything);
        FileFieldData data;
        data.values.insert(GoogleDriveProtocol::FIELD_ID, "f1");
        int answers = 0;
        int result = -1;
        // The trailing pack swallows any payload, so the same lambda fits callbacks with two and
        // with three arguments.
        auto done = [&](Ticket, RequestResult r, auto&&...) {
            ++answers;
            result = r;
        };
        GoogleDriveProtocol& drive = session.protocol();
        Ticket ticket = -1;
        if (operation == "list") ticket = drive.retriveFileList(data, done);
        if (operation == "delete") ticket = drive.deleteFile(data, done);
        if (operation == "folder") ticket = drive.createFolder("x", FolderFieldData(), done);
        if (operation == "info") ticket = drive.retriveFileInfo(data, done);
        if (operation == "share") ticket = drive.shareFile("f1", done);
        // Cancelling after the request has reached the server makes sure that a request in flight
        // is cancelled, not one still waiting to be sent.
        QVERIFY(KaltorTest::waitUntil([&] { return session.server.requestCount() == 1; }));
        drive.cancelOperation(ticket);
        // No event loop runs between the cancel and this check, so the answer must have been given
        // inside cancelOperation.
        QCOMPARE(answers, 1);
        QCOMPARE(result, expected);
        // Cancelling a ticket that is already finished must do nothing.
        drive.cancelOperation(ticket);
        KaltorTest::spinEventLoop();
        QCOMPARE(answers, 1);
    }
};

// Supplies main() and runs the slots. The class is declared in a .cpp, so the moc output has to be
// included after it.
QTEST_MAIN(GoogleDriveFilesTest)
#include "tst_googledrive_files.moc"
