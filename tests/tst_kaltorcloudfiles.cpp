/*
 * Runs the cloud service's file operations against a scripted HTTP server and checks three things:
 * the requests the server saw, the results handed to the callbacks and the files left on disk. The
 * usual path is to sign in, prepare the server's files or replies, start an operation, wait in the
 * event loop for its callback, and then compare. Server, service and scratch directory come from
 * the session base class and are set up again for every data row. Request indexes and ticket
 * numbers are therefore counted from the start of a row, and adding a call in the middle shifts
 * them.
 */
#include <sys/resource.h>

#include <csignal>
#include <memory>

#include <QtTest>

#include "Kaltor/Social/Protocol/KaltorCloudProtocol.h"
#include "support/KaltorCloudSession.h"
#include "support/LogCapture.h"
#include "support/RefusedConnection.h"
#include "support/Wait.h"

using namespace Kaltor::Social;
using KaltorTest::CallbackRecorder;
using KaltorTest::HttpReply;
using KaltorTest::KaltorCloudStandIn;
using Params = QMap<QString, QString>;
using FileInfo = Ability::File<KaltorCloudSharingResult>::FileInfo;
using FileFieldData = Ability::File<KaltorCloudSharingResult>::FileFieldData;
using QuotaMap = QMap<QString, Ability::Quota::QuotaValue>;
using History = QMultiMap<QDateTime, Ability::UploadingHistory::RecordInfo>;

// QTest passes table values through QVariant, so a reply can be a column, and be fetched again,
// only once its type is known to the meta-type system.
Q_DECLARE_METATYPE(KaltorTest::HttpReply)

namespace {
// Put into the target before a download. Finding these bytes afterwards proves that the target was
// not touched, not even emptied.
const QByteArray OLD_CONTENT = QByteArrayLiteral("the user's own file");

// Makes test data whose bytes depend on their position. With i * 13 alone the data would repeat
// every 256 bytes; i / 1000 shifts it, so byte 256 is 0 again but byte 1024 is 1. A block that is
// lost, doubled or moved is thus likely to show. A shorter pattern is the exact beginning of a
// longer one, so a cut body can be told by its length alone.
QByteArray pattern(int size) {
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) data[i] = char((i * 13 + i / 1000) & 0xff);
    return data;
}

// A download's body as an HTTP/1.0 server sends it: no length, the connection closed after it.
HttpReply untilClose(const QByteArray& body) {
    HttpReply reply = HttpReply::text(200, body, "application/octet-stream");
    reply.untilClose = true;
    return reply;
}

// Builds a file record with a name derived from the id, so "three" is called "three.bin". The
// default content is one byte, and the null application means that the file belongs to none. Date
// and privacy keep their defaults; history() sets them itself.
KaltorCloudStandIn::StoredFile storedFile(const QString& id, const QByteArray& data = "x",
                                          const QString& application = QString()) {
    KaltorCloudStandIn::StoredFile file;
    file.id = id;
    file.name = id + QStringLiteral(".bin");
    file.data = data;
    file.application = application;
    return file;
}

// Field data that carries the id and nothing else, which is all that information and deletion
// requests are given here.
FileFieldData withId(const QString& id) {
    return {{{KaltorCloudProtocol::ID, id}}, {}};
}

// Lowers the largest file this process may write, for as long as it lives.
class FileSizeLimit {
public:
    // Only the soft limit is lowered. The hard limit stays as it was, so an unprivileged process
    // may raise the soft one again in the destructor. The limit holds for the whole process, not
    // just for the download, so an instance should live no longer than the writes it is meant for.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved);
        // Must come before the limit is lowered: by default SIGXFSZ ends the process, and a write
        // past the limit in between would do so.
        previous = std::signal(SIGXFSZ, SIG_IGN);  // a failed write, not a killed process
        rlimit lowered = saved;
        lowered.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() {
        // Undone in the reverse order: the limit goes up while the signal is still ignored, so at
        // no moment is a low limit paired with the default action.
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
    }

private:
    rlimit saved{};
    void (*previous)(int) = nullptr;
};
}  // namespace

// Two kinds of refusal are pinned down here. Listing, information, history, deletion and download
// return a ticket of 0 or more even when they cannot go ahead, and report Failure later from the
// event loop. Quota and preview return -1 instead and never call back. A caller that waits for a
// callback after -1 would wait forever.
class KaltorCloudFilesTest : public QObject, protected KaltorTest::KaltorCloudSession {
    Q_OBJECT

    void signIn(const QString& appId = QString()) {
        Params params;
        // Null and empty differ here: a null id leaves the parameter out altogether, while an
        // empty one would be passed on as an empty value.
        if (!appId.isNull()) params.insert(KaltorCloudProtocol::APP_ID_ON_CLOUD, appId);
        QVERIFY(signInWith(params));
    }

    // Writes the user's file to target.bin and returns its path. Calling it again puts the old
    // content back, so call it before the download and use the returned path afterwards.
    QString existingTarget() { return writeFile("target.bin", OLD_CONTENT); }

    // A file that is missing or cannot be opened gives the same empty result as an empty file.
    // Where that matters, entries() must show that the file is there.
    static QByteArray contentOf(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Only the target itself may remain in the directory: no temporary leftovers.
    QStringList entries() const { return QDir(dir->path()).entryList(QDir::Files | QDir::Hidden); }

private slots:
    // Qt Test calls this before each test function and each data row, and cleanup() after it, so
    // files, queued replies and recorded requests do not carry over.
    void init() { QVERIFY(start()); }
    void cleanup() { stop(); }

    // The log says that the connection was refused, not that an answer was no JSON.
    void aRefusedConnectionIsLoggedAsSuch_data() {
        QTest::addColumn<QString>("read");
        QTest::newRow("file information") << "info";
        QTest::newRow("file list") << "list";
        QTest::newRow("quota") << "quota";
        QTest::newRow("upload history") << "history";
    }

    // One row exercises one read, chosen by name. All four share a generic callback, because they
    // differ only in what follows the ticket and the result.
    void aRefusedConnectionIsLoggedAsSuch() {
        QFETCH(QString, read);
        QVERIFY(signInWith({}));
        // The endpoint moves only after the sign-in has succeeded, so the read is the step that
        // meets the refusal. The log capture starts later still and holds only what the read
        // writes.
        QVERIFY(Settings::setEndpoint(Settings::Endpoint::KaltorCloud,
                                      KaltorTest::ScriptedHttpServer::refusingOrigin()));
        KaltorTest::LogCapture log;
        QList<RequestResult> results;
        const auto done = [&](Ticket, RequestResult result, auto&&...) {
            results.append(result);
        };
        if (read == "info") service->retriveFileInfo(withId("f1"), done);
        if (read == "list") service->retriveFileList({}, done);
        if (read == "quota") service->userQuota(done);
        if (read == "history") service->getLatestHistory(done);
        QVERIFY(KaltorTest::waitUntil([&] { return !results.isEmpty(); }));
        QCOMPARE(results, QList<RequestResult>{Failure});
        // The helper returns an empty string if the log tells of the refusal; otherwise its text
        // becomes the failure message of the test.
        const QString untold = KaltorTest::untoldRefusal(log, "Request failed: error 1,");
        QVERIFY2(untold.isEmpty(), qPrintable(untold));
    }

    // The application id is one path segment. Without an id the list goes to "all" and the quota
    // path ends in a slash. In the third row every slash, question mark and equals sign must be
    // escaped, so that "a/../b?c=1" neither climbs the path nor starts a query. Dots stay as they
    // are.
    void fileListAndQuotaPaths_data() {
        QTest::addColumn<QString>("appId");
        QTest::addColumn<QByteArray>("listTarget");
        QTest::addColumn<QByteArray>("quotaTarget");
        QTest::newRow("no application")
            << QString() << QByteArray("/api/v1/files/all") << QByteArray("/api/v1/memory/limit/");
        QTest::newRow("application") << "app-1" << QByteArray("/api/v1/files/app-1")
                                     << QByteArray("/api/v1/memory/limit/app-1");
        QTest::newRow("hostile application")
            << "a/../b?c=1" << QByteArray("/api/v1/files/a%2F..%2Fb%3Fc%3D1")
            << QByteArray("/api/v1/memory/limit/a%2F..%2Fb%3Fc%3D1");
    }

    void fileListAndQuotaPaths() {
        QFETCH(QString, appId);
        QFETCH(QByteArray, listTarget);
        QFETCH(QByteArray, quotaTarget);
        signIn(appId);
        // The two files differ in owner and size, so the figures show whose files were counted.
        // Without an application both are listed and 10 + 20 = 30 bytes are used; with one it is a
        // single file and 10 bytes.
        cloud->addFile(storedFile("mine", pattern(10), appId));
        cloud->addFile(storedFile("other", pattern(20), "someone-else"));
        CallbackRecorder<Ticket, RequestResult, QList<FileInfo>> list;
        service->retriveFileList({}, list.callback());
        QVERIFY(list.waitForCount(1));
        // The raw target is compared, since it still shows the escapes. The list is request 0 and
        // the quota request 1, so their order must not change.
        QCOMPARE(cloud->server().requests().value(0).target, listTarget);
        QCOMPARE(std::get<1>(list.last()), Success);
        const QList<FileInfo> files = std::get<2>(list.last());
        QCOMPARE(files.size(), appId.isEmpty() ? 2 : 1);
        QCOMPARE(files.first().id, QStringLiteral("mine"));
        QCOMPARE(files.first().size, 10);

        CallbackRecorder<Ticket, RequestResult, const QuotaMap&> quota;
        QVERIFY(service->userQuota(quota.callback()) >= 0);
        QVERIFY(quota.waitForCount(1));
        QCOMPARE(cloud->server().requests().value(1).target, quotaTarget);
        QCOMPARE(std::get<1>(quota.last()), Success);
        // The map is keyed by the application id given at sign-in. Without one the key is the
        // empty string, which a null QString equals.
        const Ability::Quota::QuotaValue value = std::get<2>(quota.last()).value(appId);
        QCOMPARE(value.limit, 5LL * 1024 * 1024 * 1024);  // above 2^31, read in full
        QCOMPARE(value.used, appId.isEmpty() ? 30 : 10);
    }

    // Each id holds characters with a meaning in a URL or in QString::arg(). "%3" looks like a
    // placeholder: if values were filled in one call after another, a later one could replace it.
    // It must arrive as "%253". An unescaped "+" may be read as a blank, hence "%2B" for the plus
    // and "%20" for the blank.
    void hostileIdsReachOnlyTheirFile_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QByteArray>("segment");
        QTest::newRow("slash") << "a/b" << QByteArray("a%2Fb");
        QTest::newRow("climbing") << "x/../../victim" << QByteArray("x%2F..%2F..%2Fvictim");
        QTest::newRow("placeholder") << "%3" << QByteArray("%253");
        QTest::newRow("query") << "a&b?c#d" << QByteArray("a%26b%3Fc%23d");
        QTest::newRow("plus and blank") << "a+b c" << QByteArray("a%2Bb%20c");
    }

    // Sends one id through information, preview, download and deletion, in that order, and checks
    // that each reaches the file of exactly that name. The deletion comes last because the other
    // three need the file.
    void hostileIdsReachOnlyTheirFile() {
        QFETCH(QString, id);
        QFETCH(QByteArray, segment);
        signIn();
        cloud->addFile(storedFile(id, pattern(300)));
        // These are the neighbours a badly escaped id could hit: "x/../../victim" could climb to
        // the first, and "a/b" could shrink to the second. Both must survive the deletion.
        cloud->addFile(storedFile("victim"));
        cloud->addFile(storedFile("a"));

        CallbackRecorder<Ticket, RequestResult, FileInfo> info;
        service->retriveFileInfo(withId(id), info.callback());
        QVERIFY(info.waitForCount(1));
        QCOMPARE(std::get<1>(info.last()), Success);
        QCOMPARE(std::get<2>(info.last()).id, id);

        CallbackRecorder<Ticket, RequestResult, QPixmap> preview;
        // The width "%4" checks that the sizes are escaped and not taken for placeholders either:
        // the target must read "preview_%254x2.png".
        QVERIFY(service->retrievePreview({{KaltorCloudProtocol::ID, id},
                                          {KaltorCloudProtocol::FILE_PREVIEW_WIDTH, "%4"},
                                          {KaltorCloudProtocol::FILE_PREVIEW_HEIGHT, "2"}},
                                         preview.callback()) >= 0);
        QVERIFY(preview.waitForCount(1));
        QCOMPARE(cloud->server().requests().value(1).target,
                 "/api/v1/file/" + segment + "/preview_%254x2.png");

        const QString target = dir->filePath("t.bin");
        CallbackRecorder<Ticket, RequestResult> download;
        service->downloadFile(
            {{{KaltorCloudProtocol::ID, id}, {KaltorCloudProtocol::FILE_NAME, target}}, {}},
            download.callback(), {});
        QVERIFY(download.waitForCount(1));
        QCOMPARE(std::get<1>(download.last()), Success);
        QCOMPARE(contentOf(target), pattern(300));

        CallbackRecorder<Ticket, RequestResult> removal;
        service->deleteFile(withId(id), removal.callback());
        QVERIFY(removal.waitForCount(1));
        QCOMPARE(std::get<1>(removal.last()), Success);
        // Index 3 holds only because the download made a single request. Its reply tells the
        // length, so the file's record was not asked for in between.
        QCOMPARE(cloud->server().requests().value(3).target, "/api/v1/file/remove/" + segment);
        QVERIFY(!cloud->hasFile(id));
        QVERIFY(cloud->hasFile("victim"));
        QVERIFY(cloud->hasFile("a"));
    }

    // Escaping does not help with these ids. An empty one leaves no segment, and dots are never
    // escaped, so "." and ".." would be resolved as path steps and change which address is asked.
    // They have to be refused before a request is made.
    void idsNamingNoFileAreRefused_data() {
        QTest::addColumn<QString>("id");
        QTest::newRow("empty") << "";
        QTest::newRow("dot") << ".";
        QTest::newRow("dot dot") << "..";
    }

    void idsNamingNoFileAreRefused() {
        QFETCH(QString, id);
        signIn();
        CallbackRecorder<Ticket, RequestResult, FileInfo> info;
        CallbackRecorder<Ticket, RequestResult> removal;
        CallbackRecorder<Ticket, RequestResult> download;
        CallbackRecorder<Ticket, RequestResult, QPixmap> preview;
        QVERIFY(service->retriveFileInfo(withId(id), info.callback()) >= 0);
        QVERIFY(service->deleteFile(withId(id), removal.callback()) >= 0);
        QVERIFY(service->downloadFile({{{KaltorCloudProtocol::ID, id},
                                        {KaltorCloudProtocol::FILE_NAME, dir->filePath("t")}},
                                       {}},
                                      download.callback(), {}) >= 0);
        QCOMPARE(service->retrievePreview({{KaltorCloudProtocol::ID, id},
                                           {KaltorCloudProtocol::FILE_PREVIEW_WIDTH, "1"},
                                           {KaltorCloudProtocol::FILE_PREVIEW_HEIGHT, "1"}},
                                          preview.callback()),
                 -1);
        // Checked before the event loop runs again: a callback made inside the call itself would
        // be counted here, before the caller has its ticket.
        QCOMPARE(info.count() + removal.count() + download.count(), 0);  // from the event loop
        QVERIFY(info.waitForCount(1) && removal.waitForCount(1) && download.waitForCount(1));
        QCOMPARE(std::get<1>(info.last()), Failure);
        QCOMPARE(std::get<1>(removal.last()), Failure);
        QCOMPARE(std::get<1>(download.last()), Failure);
        KaltorTest::spinEventLoop();
        // The preview returned -1, so its callback must stay silent even after the loop has run.
        // No request went out, and the download left no file, not even a temporary one.
        QCOMPARE(preview.count(), 0);
        QCOMPARE(cloud->server().requestCount(), 0);
        QCOMPARE(entries(), QStringList());
    }

    // Two files share one creation time, so the answer must be a multimap: a plain map would keep
    // one of them and give 2 records instead of 3. The private file is still listed, under an
    // invalid date as its key.
    void history() {
        signIn();
        const QDateTime when(QDate(2026, 5, 1), QTime(8, 30), Qt::UTC);
        KaltorCloudStandIn::StoredFile first = storedFile("one");
        first.createdAt = when;
        KaltorCloudStandIn::StoredFile second = storedFile("two");
        second.createdAt = when;
        KaltorCloudStandIn::StoredFile hidden = storedFile("three");
        hidden.isPrivate = true;
        cloud->addFile(first);
        cloud->addFile(second);
        cloud->addFile(hidden);
        CallbackRecorder<Ticket, RequestResult, const History&> answer;
        service->getLatestHistory(answer.callback());
        QVERIFY(answer.waitForCount(1));
        QCOMPARE(cloud->server().requests().value(0).path, QStringLiteral("/api/v1/files"));
        QCOMPARE(std::get<1>(answer.last()), Success);
        const History records = std::get<2>(answer.last());
        QCOMPARE(records.size(), 3);
        QCOMPARE(records.values(when).size(), 2);
        QCOMPARE(records.values(QDateTime()).size(), 1);  // private: no date, no link
        QVERIFY(records.value(QDateTime()).url.isEmpty());
        QCOMPARE(records.value(QDateTime()).fileName, QStringLiteral("three.bin"));
    }

    // Each row pairs an operation with one reply and the result it must give. The rules differ: an
    // error status fails the history even with a valid "[]" body, while a deletion goes by the
    // body alone, so a 500 with success true counts as done. A body cut off by a lost connection
    // fails even if what arrived is complete JSON. A quota object without figures is a success
    // with zeros.
    void replyShapes_data() {
        QTest::addColumn<QByteArray>("operation");
        QTest::addColumn<HttpReply>("reply");
        QTest::addColumn<int>("expected");
        QTest::newRow("history object")
            << QByteArray("history") << HttpReply::json(200, "{}") << int(Failure);
        QTest::newRow("history not JSON")
            << QByteArray("history") << HttpReply::text(200, "oops") << int(Failure);
        QTest::newRow("history with HTTP error")
            << QByteArray("history") << HttpReply::json(500, "[]") << int(Failure);
        QTest::newRow("list object")
            << QByteArray("list") << HttpReply::json(200, "{}") << int(Failure);
        QTest::newRow("info not JSON")
            << QByteArray("info") << HttpReply::text(200, "oops") << int(Failure);
        QTest::newRow("info array")
            << QByteArray("info") << HttpReply::json(200, "[1]") << int(Failure);
        QTest::newRow("info truncated")
            << QByteArray("info") << HttpReply::dropped(200, "{\"fileId\":\"f\"}") << int(Failure);
        QTest::newRow("info not found")
            << QByteArray("info") << HttpReply::json(404, "{\"error\":\"File not found\"}")
            << int(Failure);
        QTest::newRow("quota not JSON")
            << QByteArray("quota") << HttpReply::text(200, "oops") << int(Failure);
        QTest::newRow("quota empty object")
            << QByteArray("quota") << HttpReply::json(200, "{}") << int(Success);
        QTest::newRow("delete refused")
            << QByteArray("delete") << HttpReply::json(200, "{\"success\":false}") << int(Failure);
        QTest::newRow("delete refused with a large page")
            << QByteArray("delete")
            << HttpReply::json(500, "{\"error\":\"" + QByteArray(1024 * 1024, 'e') + "\"}")
            << int(Failure);
        QTest::newRow("delete done despite an error status")
            << QByteArray("delete") << HttpReply::json(500, "{\"success\":true}") << int(Success);
        QTest::newRow("preview not an image")
            << QByteArray("preview") << HttpReply::text(200, "oops") << int(Failure);
    }

    void replyShapes() {
        QFETCH(QByteArray, operation);
        QFETCH(HttpReply, reply);
        QFETCH(int, expected);
        signIn();
        // The queued reply answers the next request whatever its path, so no file has to exist for
        // these operations.
        cloud->server().enqueue(reply);
        KaltorTest::LogCapture log;
        // -1 means that no callback has come yet. The wait below ends at the first value of 0 or
        // more.
        int result = -1;
        // The trailing pack takes whatever an operation adds after the result (a list, a history,
        // a pixmap or nothing), so one lambda serves them all.
        auto done = [&result](Ticket, RequestResult r, auto&&...) {
            result = r;
        };
        if (operation == "history") {
            service->getLatestHistory(done);
        } else if (operation == "list") {
            service->retriveFileList({}, done);
        } else if (operation == "info") {
            service->retriveFileInfo(withId("f"), [&](Ticket, RequestResult r, FileInfo info) {
                result = r;
                QVERIFY(info.id.isEmpty());
            });
        } else if (operation == "quota") {
            service->userQuota([&](Ticket, RequestResult r, const QuotaMap& quota) {
                result = r;
                if (r == Success) {
                    // The sign-in gave no application, so the single entry sits under the empty
                    // key. On failure the map must be empty, not filled with zeros.
                    QCOMPARE(quota.keys(), QStringList{QString()});
                    QCOMPARE(quota.value("").used, 0);
                    QCOMPARE(quota.value("").limit, 0);
                } else {
                    QVERIFY(quota.isEmpty());
                }
            });
        } else if (operation == "delete") {
            service->deleteFile(withId("f"), done);
        } else {
            service->retrievePreview({{KaltorCloudProtocol::ID, "f"},
                                      {KaltorCloudProtocol::FILE_PREVIEW_WIDTH, "1"},
                                      {KaltorCloudProtocol::FILE_PREVIEW_HEIGHT, "1"}},
                                     done);
        }
        QVERIFY(KaltorTest::waitUntil([&] { return result >= 0; }));
        QCOMPARE(result, expected);
        // The size tells the two refusals apart: the short body has 17 bytes and must be logged in
        // full, while the other is over 1 MiB and falls under the length check that follows.
        if (operation == "delete" && expected == Failure && reply.body.size() < 100)
            QVERIFY(log.contains("Failed to delete file: {\"success\":false}"));
        // An error page is cut in the log like every other body.
        for (const QString& line : log.lines())
            QVERIFY2(line.size() < 1000, qPrintable(line.left(200)));
        if (operation == "preview") QVERIFY(log.contains("Can not load data from reply"));
    }

    void fileInformation() {
        signIn();
        // Both requests are on their way at once, so each file's reply goes by its path.
        cloud->server().route("GET", "/api/v1/file/info/f", [](const KaltorTest::HttpRequest&) {
            return HttpReply::json(200,
                                   "{\"fileId\":\"f\",\"fileName\":\"n\",\"size\":10,"
                                   "\"md5Hash\":\"h\",\"createdAt\":\"c\",\"updatedAt\":\"u\"}");
        });
        cloud->server().route("GET", "/api/v1/file/info/big", [](const KaltorTest::HttpRequest&) {
            return HttpReply::json(200, "{\"size\":6442450944}");
        });
        CallbackRecorder<Ticket, RequestResult, FileInfo> answer;
        const Ticket small = service->retriveFileInfo(withId("f"), answer.callback());
        service->retriveFileInfo(withId("big"), answer.callback());
        QVERIFY(answer.waitForCount(2));
        // The two replies may come in either order, so the small file's answer is found by its
        // ticket. With two answers, 1 - smallAt is the index of the other.
        const int smallAt = std::get<0>(answer.at(0)) == small ? 0 : 1;
        const FileInfo info = std::get<2>(answer.at(smallAt));
        QCOMPARE(std::get<1>(answer.at(smallAt)), Success);
        QCOMPARE(info.id, QStringLiteral("f"));
        QCOMPARE(info.name, QStringLiteral("n"));
        QCOMPARE(info.size, 10);
        QCOMPARE(info.md5Checksum, QStringLiteral("h"));
        QCOMPARE(info.createdTime, QStringLiteral("c"));
        QCOMPARE(info.modifiedTime, QStringLiteral("u"));
        QVERIFY(!info.trashed);
        // 6442450944 is 6 GiB. Cut to 32 bits it would become 2147483648, so the size has to be
        // read as a 64-bit number all the way.
        QCOMPARE(std::get<2>(answer.at(1 - smallAt)).size, 6442450944LL);
    }

    void quotaFigures() {
        signIn("app");
        // Used space comes first, then the limit: 3 GiB and 10 GiB. Both are beyond a signed
        // 32-bit number, and 3 GiB would turn negative in one. As they differ, swapped fields
        // would show as well.
        cloud->setQuota(3221225472LL, 10737418240LL);
        CallbackRecorder<Ticket, RequestResult, const QuotaMap&> answer;
        service->userQuota(answer.callback());
        QVERIFY(answer.waitForCount(1));
        const Ability::Quota::QuotaValue value = std::get<2>(answer.last()).value("app");
        QCOMPARE(value.used, 3221225472LL);
        QCOMPARE(value.limit, 10737418240LL);
    }

    void preview() {
        signIn();
        cloud->addFile(storedFile("pic"));
        CallbackRecorder<Ticket, RequestResult, QPixmap> answer;
        const Ticket ticket =
            service->retrievePreview({{KaltorCloudProtocol::ID, "pic"},
                                      {KaltorCloudProtocol::FILE_PREVIEW_WIDTH, "320"},
                                      {KaltorCloudProtocol::FILE_PREVIEW_HEIGHT, "240"}},
                                     answer.callback());
        QVERIFY(ticket >= 0);
        QVERIFY(answer.waitForCount(1));
        // Width comes before height in the image name. The two differ here, so an exchange would
        // show both in the path and in the size of the pixmap.
        QCOMPARE(cloud->server().requests().value(0).path,
                 QStringLiteral("/api/v1/file/pic/preview_320x240.png"));
        QCOMPARE(std::get<1>(answer.last()), Success);
        QCOMPARE(std::get<2>(answer.last()).size(), QSize(320, 240));
    }

    // The rows fix the order of the checks as well as the messages. With both measures missing the
    // height is reported, so it is looked at before the width.
    void previewParametersMissing_data() {
        QTest::addColumn<Params>("params");
        QTest::addColumn<QString>("logged");
        QTest::newRow("no id") << Params{{KaltorCloudProtocol::FILE_PREVIEW_WIDTH, "1"},
                                         {KaltorCloudProtocol::FILE_PREVIEW_HEIGHT, "1"}}
                               << "No id for retrieving preview request";
        QTest::newRow("no height, no width")
            << Params{{KaltorCloudProtocol::ID, "p"}} << "No height for retrieving preview request";
        QTest::newRow("no width") << Params{{KaltorCloudProtocol::ID, "p"},
                                            {KaltorCloudProtocol::FILE_PREVIEW_HEIGHT, "1"}}
                                  << "No width for retrieving preview request";
    }

    void previewParametersMissing() {
        QFETCH(Params, params);
        QFETCH(QString, logged);
        signIn();
        KaltorTest::LogCapture log;
        CallbackRecorder<Ticket, RequestResult, QPixmap> answer;
        QCOMPARE(service->retrievePreview(params, answer.callback()), -1);
        QVERIFY(log.contains(logged));
        KaltorTest::spinEventLoop();
        QCOMPARE(answer.count(), 0);
        QCOMPARE(cloud->server().requestCount(), 0);
    }

    // Nobody signs in here, so each operation has to stop before the network.
    void withoutToken() {
        KaltorTest::LogCapture log;
        CallbackRecorder<Ticket, RequestResult, const History&> history;
        CallbackRecorder<Ticket, RequestResult, QList<FileInfo>> list;
        CallbackRecorder<Ticket, RequestResult, FileInfo> info;
        CallbackRecorder<Ticket, RequestResult> removal;
        CallbackRecorder<Ticket, RequestResult> download;
        CallbackRecorder<Ticket, RequestResult, const QuotaMap&> quota;
        CallbackRecorder<Ticket, RequestResult, QPixmap> preview;
        // The expected tickets 0 to 4 follow from the order of these calls on a new service. An
        // operation added among them moves the later numbers.
        QCOMPARE(service->getLatestHistory(history.callback()), 0);
        QCOMPARE(service->retriveFileList({}, list.callback()), 1);
        QCOMPARE(service->retriveFileInfo(withId("f"), info.callback()), 2);
        QCOMPARE(service->deleteFile(withId("f"), removal.callback()), 3);
        QCOMPARE(service->downloadFile({{{KaltorCloudProtocol::ID, "f"},
                                         {KaltorCloudProtocol::FILE_NAME, existingTarget()}},
                                        {}},
                                       download.callback(), {}),
                 4);
        // Quota and preview refuse with -1, and their callbacks are checked to stay silent at the
        // end.
        QCOMPARE(service->userQuota(quota.callback()), -1);
        QCOMPARE(service->retrievePreview({{KaltorCloudProtocol::ID, "p"},
                                           {KaltorCloudProtocol::FILE_PREVIEW_WIDTH, "1"},
                                           {KaltorCloudProtocol::FILE_PREVIEW_HEIGHT, "1"}},
                                          preview.callback()),
                 -1);
        QVERIFY(log.contains("No token for Kaltor Cloud sharing"));
        QCOMPARE(history.count() + list.count() + info.count() + removal.count() + download.count(),
                 0);
        QVERIFY(history.waitForCount(1) && list.waitForCount(1) && info.waitForCount(1) &&
                removal.waitForCount(1) && download.waitForCount(1));
        QCOMPARE(std::get<1>(history.last()), Failure);
        QCOMPARE(std::get<1>(list.last()), Failure);
        QCOMPARE(std::get<1>(info.last()), Failure);
        QCOMPARE(std::get<1>(removal.last()), Failure);
        QCOMPARE(std::get<1>(download.last()), Failure);
        KaltorTest::spinEventLoop();
        QCOMPARE(quota.count() + preview.count(), 0);
        QCOMPARE(cloud->server().requestCount(), 0);
        QCOMPARE(contentOf(dir->filePath("target.bin")), OLD_CONTENT);
    }

    // The rows vary how the end of a body is known (length, chunks or closing) and where it falls
    // against the read size of 128 KiB = 131072 bytes. 394216 is 3 * 131072 + 1000, so 1000 bytes
    // are left for the end; 131073 leaves a single byte; 262144 is exactly two reads. A null size
    // means that the caller gave none.
    void download_data() {
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("fileSize");
        QTest::addColumn<bool>("chunked");
        QTest::addColumn<int>("piece");  // > 0: the body arrives in pieces of this size
        // > 0: the pieces come this many ms apart, time enough for progress reports between
        // them, and those must show the share that has arrived
        QTest::addColumn<int>("gapMs");
        // Neither a length nor chunks: the body ends when the connection closes
        QTest::addColumn<bool>("untilClose");
        QTest::newRow("announced size") << 40000 << "40000" << false << 0 << 0 << false;
        QTest::newRow("size not given") << 40000 << QString() << false << 0 << 0 << false;
        QTest::newRow("no length announced") << 300000 << "300000" << true << 0 << 0 << false;
        QTest::newRow("large") << 3000000 << "3000000" << false << 0 << 0 << false;
        QTest::newRow("empty") << 0 << "0" << false << 0 << 0 << false;
        // The body is read in pieces of 128 KiB and more; what is left goes at the end.
        QTest::newRow("last piece below the read size")
            << 394216 << "394216" << false << 65536 << 0 << false;
        QTest::newRow("many tiny pieces") << 300000 << "300000" << false << 1000 << 0 << false;
        QTest::newRow("tiny pieces, all below the read size")
            << 50000 << "50000" << false << 1000 << 0 << false;
        QTest::newRow("ends at the read size") << 131072 << "131072" << false << 4096 << 0 << false;
        QTest::newRow("ends one byte past the read size")
            << 131073 << "131073" << false << 4096 << 0 << false;
        QTest::newRow("ends at the read buffer's size")
            << 262144 << "262144" << true << 8192 << 0 << false;
        // Smaller than the read size: nothing is read before the end, yet progress rises.
        QTest::newRow("arriving in pieces") << 40000 << "40000" << false << 4000 << 40 << false;
        QTest::newRow("arriving in pieces, size not given")
            << 100000 << QString() << false << 10000 << 40 << false;
        // A cut looks like the end: the host's size, or else the file's record, confirms it.
        QTest::newRow("until close, size given") << 300000 << "300000" << false << 0 << 0 << true;
        QTest::newRow("until close, size not given")
            << 300000 << QString() << false << 0 << 0 << true;
    }

    void download() {
        QFETCH(int, size);
        QFETCH(QString, fileSize);
        QFETCH(bool, chunked);
        QFETCH(int, piece);
        QFETCH(int, gapMs);
        QFETCH(bool, untilClose);
        signIn();
        const QByteArray data = pattern(size);
        // The file is stored even in rows with a queued reply: when the body ends by closing and
        // no size is given, the answer about its record comes from here.
        cloud->addFile(storedFile("d", data));
        cloud->setChunkedDownloads(chunked);
        // Only these rows need a hand-made reply. Otherwise the server sends the stored file
        // itself, chunked if so set above. A gap of 0 is raised to 1 ms between the pieces.
        if (piece > 0 || untilClose) {
            HttpReply reply = HttpReply::text(200, data, "application/octet-stream");
            if (piece > 0) reply.inPieces(piece, qMax(gapMs, 1));
            reply.chunked = chunked;
            reply.untilClose = untilClose;
            cloud->server().enqueue(reply);
        }
        const QString target = existingTarget();
        FileFieldData field{
            {{KaltorCloudProtocol::ID, "d"}, {KaltorCloudProtocol::FILE_NAME, target}}, {}};
        if (!fileSize.isNull()) field.values.insert(KaltorCloudProtocol::FILE_SIZE, fileSize);
        CallbackRecorder<Ticket, RequestResult> answer;
        CallbackRecorder<Ticket, int> progress;
        const Ticket ticket = service->downloadFile(field, answer.callback(), progress.callback());
        QVERIFY(answer.waitForCount(1));
        QCOMPARE(std::get<0>(answer.last()), ticket);
        QCOMPARE(std::get<1>(answer.last()), Success);
        QCOMPARE(cloud->server().requests().value(0).path, QStringLiteral("/api/v1/file/d"));
        // Only a reply without a length or a size from the host needs the file's record.
        const bool recordAsked =
            !cloud->server().requestsTo("GET", QStringLiteral("/api/v1/file/info/d")).isEmpty();
        QCOMPARE(recordAsked, untilClose && fileSize.isNull());
        QCOMPARE(contentOf(target), data);
        // The finished file has replaced the old one under the same name. For the empty row this
        // also proves that the target exists, which an empty content alone would not.
        QCOMPARE(entries(), QStringList{"target.bin"});
        QVERIFY(progress.count() >= 1);
        // The final report is 100 even for an empty body, where no share can be worked out from
        // the sizes.
        QCOMPARE(std::get<1>(progress.last()), 100);
        // Reports may repeat a value but must not fall or pass 100. A value strictly between 0 and
        // 100 is demanded only when the pieces come with gaps, as a fast transfer may end before
        // such a report. With 40000 bytes in pieces of 4000, three pieces would stand for 30.
        int previous = 0;
        bool between = false;
        QStringList reported;
        for (const auto& call : progress.calls()) {
            QVERIFY(std::get<1>(call) >= previous);
            QVERIFY(std::get<1>(call) <= 100);
            previous = std::get<1>(call);
            between = between || (previous > 0 && previous < 100);
            reported.append(QString::number(previous));
        }
        if (gapMs > 0) QVERIFY2(between, qPrintable("reported " + reported.join(", ")));
    }

    // Every row must end in Failure with the user's file as it was. The rows without a length
    // include one whose 40000 bytes are all there: without a readable size to confirm them, even a
    // full body is refused. A body that is one byte too long fails just like a short one.
    void failedDownloadKeepsTheTarget_data() {
        QTest::addColumn<HttpReply>("reply");
        QTest::addColumn<QString>("fileSize");  // null: not given
        // The answer to a request for the file's record, if one is made; null: the stand-in's
        QTest::addColumn<QByteArray>("record");
        QTest::newRow("not found")
            << HttpReply::json(404, "{\"error\":\"File not found\"}") << QString() << QByteArray();
        QTest::newRow("server error")
            << HttpReply::json(500, "{\"error\":\"Disk failure\"}") << QString() << QByteArray();
        QTest::newRow("redirect") << HttpReply::text(302, "<html>moved</html>", "text/html")
                                         .withHeader("Location", "/elsewhere")
                                  << QString() << QByteArray();
        QTest::newRow("connection lost")
            << HttpReply::dropped(200, pattern(200000)) << QString() << QByteArray();
        QTest::newRow("server error with a large page")
            << HttpReply::text(500, QByteArray(2 * 1024 * 1024, 'e'), "text/html") << QString()
            << QByteArray();
        // The size comes from the service's own file record: less is not the file.
        QTest::newRow("shorter than the announced size")
            << HttpReply::text(200, pattern(1000), "application/octet-stream") << "40000"
            << QByteArray();
        // Without a length, a cut looks like the end of the reply: the host's size, or else the
        // one the file's record names (40000 bytes), must confirm it.
        QTest::newRow("until close, cut short")
            << untilClose(pattern(1000)) << QString() << QByteArray();
        QTest::newRow("until close, cut short, size given")
            << untilClose(pattern(1000)) << "40000" << QByteArray();
        QTest::newRow("until close, longer than the size given")
            << untilClose(pattern(40001)) << "40000" << QByteArray();
        QTest::newRow("until close, a record without a size")
            << untilClose(pattern(40000)) << QString() << QByteArray("{\"fileId\":\"d\"}");
        QTest::newRow("until close, the record cannot be read")
            << untilClose(pattern(40000)) << QString() << QByteArray("{\"size\":");
    }

    void failedDownloadKeepsTheTarget() {
        QFETCH(HttpReply, reply);
        QFETCH(QString, fileSize);
        QFETCH(QByteArray, record);
        signIn();
        cloud->addFile(storedFile("d", pattern(40000)));
        cloud->server().enqueue(reply);
        // Replies are used in the order they are queued: the first goes to the download, the
        // second to the request for the record. With nothing queued the stored file answers, with
        // a size of 40000.
        if (!record.isNull()) cloud->server().enqueue(HttpReply::json(200, record));
        const QString target = existingTarget();
        CallbackRecorder<Ticket, RequestResult> answer;
        CallbackRecorder<Ticket, int> progress;
        FileFieldData field{
            {{KaltorCloudProtocol::ID, "d"}, {KaltorCloudProtocol::FILE_NAME, target}}, {}};
        if (!fileSize.isNull()) field.values.insert(KaltorCloudProtocol::FILE_SIZE, fileSize);
        service->downloadFile(field, answer.callback(), progress.callback());
        QVERIFY(answer.waitForCount(1));
        QCOMPARE(std::get<1>(answer.last()), Failure);
        QCOMPARE(contentOf(target), OLD_CONTENT);
        QCOMPARE(entries(), QStringList{"target.bin"});
    }

    void cancelledDownloadKeepsTheTarget() {
        signIn();
        cloud->addFile(storedFile("d", pattern(4000000)));
        const QString target = existingTarget();
        CallbackRecorder<Ticket, RequestResult> answer;
        // Declared ahead and captured by reference, because the progress callback needs the ticket
        // that the call has yet to return. The reports come from the event loop, when the value is
        // set.
        Ticket ticket = -1;
        QList<int> percents;
        service->setTransferTimeout(3000);
        ticket = service->downloadFile({{{KaltorCloudProtocol::ID, "d"},
                                         {KaltorCloudProtocol::FILE_NAME, target},
                                         {KaltorCloudProtocol::FILE_SIZE, "4000000"}},
                                        {}},
                                       answer.callback(), [&](Ticket, int percent) {
                                           percents.append(percent);
                                           // Cancels on the first report only. Cancelling itself
                                           // brings one more report, and without this test that
                                           // one would cancel again.
                                           if (percents.size() == 1)
                                               service->cancelOperation(ticket);
                                       });
        QVERIFY(answer.waitForCount(1));
        QCOMPARE(std::get<1>(answer.last()), Cancelled);
        QCOMPARE(percents.size(), 2);  // the one that cancelled, then the final share
        QCOMPARE(contentOf(target), OLD_CONTENT);
        // Gives a second answer time to appear: a cancelled operation must report exactly once,
        // although its connection may finish closing later.
        KaltorTest::spinEventLoop(100);
        QCOMPARE(answer.count(), 1);
        QCOMPARE(entries(), QStringList{"target.bin"});
    }

    // The folder does not exist, so the target cannot be opened. No request may go out, which
    // means that the opening is tried before the network is used. The caller still gets a ticket
    // first and the Failure afterwards.
    void unwritableTargetIsRefused() {
        signIn();
        CallbackRecorder<Ticket, RequestResult> answer;
        KaltorTest::LogCapture log;
        const QString target = dir->filePath("missing-folder/t.bin");
        const Ticket ticket = service->downloadFile(
            {{{KaltorCloudProtocol::ID, "d"}, {KaltorCloudProtocol::FILE_NAME, target}}, {}},
            answer.callback(), {});
        QVERIFY(ticket >= 0);
        QCOMPARE(answer.count(), 0);
        QVERIFY(answer.waitForCount(1));
        QCOMPARE(std::get<1>(answer.last()), Failure);
        QVERIFY(log.contains("Cannot open " + target + " to write"));
        QCOMPARE(cloud->server().requestCount(), 0);
    }

    // The body of 600000 bytes passes the limit of 100000, so writing fails part of the way. That
    // the old content survives shows that new bytes do not go straight into the target.
    void writeErrorFailsTheDownload() {
        signIn();
        cloud->addFile(storedFile("d", pattern(600000)));
        const QString target = existingTarget();
        CallbackRecorder<Ticket, RequestResult> answer;
        {
            // The block has to include the wait, since the writing happens while the event loop
            // runs. The limit is lifted again before the results are compared.
            FileSizeLimit limit(100000);
            service->downloadFile(
                {{{KaltorCloudProtocol::ID, "d"}, {KaltorCloudProtocol::FILE_NAME, target}}, {}},
                answer.callback(), {});
            QVERIFY(answer.waitForCount(1));
        }
        QCOMPARE(std::get<1>(answer.last()), Failure);
        QCOMPARE(contentOf(target), OLD_CONTENT);
        QCOMPARE(entries(), QStringList{"target.bin"});
    }

    // A server that goes silent must end the download after 300 ms with Failure, not Cancelled,
    // which is kept for the caller's own wish. The wait of 3000 ms leaves room for a slow machine.
    void stalledDownloadTimesOut() {
        signIn();
        service->setTransferTimeout(300);
        cloud->server().enqueue(HttpReply::stalled());
        const QString target = existingTarget();
        CallbackRecorder<Ticket, RequestResult> answer;
        service->downloadFile(
            {{{KaltorCloudProtocol::ID, "d"}, {KaltorCloudProtocol::FILE_NAME, target}}, {}},
            answer.callback(), {});
        QVERIFY(answer.waitForCount(1, 3000));
        QCOMPARE(std::get<1>(answer.last()), Failure);
        QCOMPARE(contentOf(target), OLD_CONTENT);
    }

    void destroyedDuringADownload() {
        signIn();
        cloud->server().enqueue(HttpReply::stalled());
        const QString target = existingTarget();
        CallbackRecorder<Ticket, RequestResult> answer;
        service->downloadFile(
            {{{KaltorCloudProtocol::ID, "d"}, {KaltorCloudProtocol::FILE_NAME, target}}, {}},
            answer.callback(), {});
        // The service must not go before the request has arrived, or the test would cover a
        // download that never started.
        QVERIFY(KaltorTest::waitUntil([&] { return cloud->server().requestCount() == 1; }));
        // Destroying the service drops the running download: its callback must not be called any
        // more, and the temporary file has to go with it. The loop then runs for 100 ms so that a
        // late call would be noticed.
        service.reset();
        KaltorTest::spinEventLoop(100);
        QCOMPARE(answer.count(), 0);
        QCOMPARE(contentOf(target), OLD_CONTENT);
        QCOMPARE(entries(), QStringList{"target.bin"});
    }
};

// Supplies main() with the application object that the event loop and QPixmap depend on. The class
// is declared in a .cpp file, so its moc output has to be included here, after the class.
QTEST_MAIN(KaltorCloudFilesTest)
#include "tst_kaltorcloudfiles.moc"
