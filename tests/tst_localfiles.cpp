// Local paths the library opens: only regular files. A named pipe that nothing writes to stands
// for every path that is no file (opening it would block the host's thread until a writer came):
// an upload or download names it, or the token store names it as the cached user picture.

#include <memory>

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QPixmap>
#include <QTemporaryDir>
#include <QtTest>

#include "Kaltor/Social/Protocol/FacebookProtocol.h"
#include "Kaltor/Social/Protocol/GoogleDriveProtocol.h"
#include "Kaltor/Social/Protocol/KaltorCloudProtocol.h"
#include "Kaltor/Social/Protocol/Settings.h"
#include "Kaltor/Social/Protocol/VimeoProtocol.h"
#include "Kaltor/Social/Protocol/YoutubeProtocol.h"
#include "support/DriveSession.h"
#include "support/FacebookStandIn.h"
#include "support/Fifo.h"
#include "support/KaltorCloudStandIn.h"
#include "support/Pictures.h"
#include "support/VimeoSession.h"
#include "support/Wait.h"
#include "support/YoutubeStandIn.h"

using namespace KaltorTest;
using namespace Kaltor::Social;

namespace {
// The cached picture test plants the pipe's path under this key and later checks that the entry
// has changed. If the library kept the path under another key, the planted value would stay and
// that check would fail.
const QString KEY_USER_PIC = QStringLiteral("Cache/userPic");
const QString CLOUD_CLIENT_ID = QStringLiteral("client-7");
const QString CLOUD_CLIENT_SECRET = QStringLiteral("s3cr3t-of-the-client");

using Answers = CallbackRecorder<Ticket, RequestResult>;

// A result callback of any sharing result that records only the ticket and the result.
template <typename Result>
Ability::Done<const Result&> recorded(Answers& answers) {
    // The returned lambda holds its own copy of the recorder's callback and drops the third
    // argument. That is how answers carrying DefaultSharingResult and KaltorCloudSharingResult end
    // up in one Answers type, and the checks need no case per service.
    auto record = answers.callback();
    return [record](Ticket ticket, RequestResult result, const Result&) {
        record(ticket, result);
    };
}

// The same fields serve rows that must fail and rows that must succeed. Since
// fileNameAddsNoHeader() expects Success with them, a Failure for the pipe comes from the path and
// not from the fields.
QMap<QString, QString> youtubeParams() {
    return {{YoutubeProtocol::FIELD_TITLE, "t"},
            {YoutubeProtocol::FIELD_DESCRIPTION, "d"},
            {YoutubeProtocol::FIELD_TAGS, "a"},
            {YoutubeProtocol::FIELD_CATEGORY_ID, "19"},
            {YoutubeProtocol::FIELD_PRIVACY, "unlisted"}};
}

QMap<QString, QString> vimeoParams() {
    return {{VimeoProtocol::FIELD_TITLE, "t"},
            {VimeoProtocol::FIELD_DESCRIPTION, "d"},
            {VimeoProtocol::FIELD_TAGS, "a"},
            {VimeoProtocol::FIELD_PRIVACY, "nobody"}};
}

// Every upload there is: a service and what it uploads.
const QList<QPair<const char*, const char*>> UPLOADS = {
    {"YouTube", "video"},    {"Vimeo", "video"},       {"Facebook", "photo"},
    {"Facebook", "video"},   {"Drive", "file"},        {"Drive", "video"},
    {"KaltorCloud", "file"}, {"KaltorCloud", "photo"}, {"KaltorCloud", "video"}};

// True only if the file opened and all 10 bytes were taken; a short write counts as failure. An
// existing file is truncated, and the QFile closes as it goes out of scope, so the clip can be
// read once this returns.
bool writeClip(const QString& path) {
    QFile file(path);
    const QByteArray bytes("clip bytes");
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QMap<QString, QString> facebookVideoParams() {
    return {{FacebookProtocol::FIELD_TITLE, "t"},
            {FacebookProtocol::FIELD_DESCRIPTION, "d"},
            {FacebookProtocol::FIELD_PRIVACY, FacebookProtocol::PRIVACY_ME},
            {FacebookProtocol::FIELD_CATEGORY, "MUSIC"}};
}
}  // namespace

// Each row starts one service with startService(), and the pointers of the others stay null. The
// helpers below pick their object by the service name and dereference it unchecked, so they may
// only be called for the service the row has started. cleanup() takes everything down again.
class LocalFilesTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    // The pipe lives inside dir, so it is declared after it and goes before it, both in cleanup()
    // and in the destructor.
    std::unique_ptr<Fifo> fifo;
    // The YouTube and Facebook sessions get a pointer to this, so it has to outlive them: it is
    // declared before them, and init() clears it only when both are gone.
    MemoryStore::Backing backing;
    // One session for the whole class: initTestCase() starts it once, and between rows only its
    // service is dropped.
    VimeoSession vimeo;

    std::unique_ptr<YoutubeStandIn> youtubeStandIn;
    std::unique_ptr<YoutubeProtocol> youtube;
    std::unique_ptr<FacebookStandIn> facebookStandIn;
    std::unique_ptr<FacebookProtocol> facebook;
    std::unique_ptr<DriveSession> drive;
    std::unique_ptr<KaltorCloudStandIn> cloudStandIn;
    std::unique_ptr<KaltorCloudProtocol> cloud;

    // The signed-in service a row needs, with its stand-in; how many requests it has sent.
    bool startService(const QString& service) {
        if (service == "YouTube") {
            youtubeStandIn = std::make_unique<YoutubeStandIn>();
            youtube = youtubeStandIn->signedIn(&backing);
            // The route and the user info belong together: the info names a picture on this same
            // server, so a fetch of the picture gets a real PNG and the test can ask for a pixmap
            // that is not null.
            youtubeStandIn->server().route("GET", "/photo.png", [](const HttpRequest&) {
                return HttpReply::text(200, pngBytes(), "image/png");
            });
            youtubeStandIn->setUserInfo(HttpReply::json(
                200, QStringLiteral(R"({"id": "1", "name": "Ann", "picture": "%1/photo.png"})")
                         .arg(youtubeStandIn->server().origin())
                         .toUtf8()));
            return true;
        }
        if (service == "Vimeo") {
            // The peer keeps running from row to row, so this has to leave an empty request log;
            // otherwise a refused upload would be charged with the requests of the row before.
            vimeo.reset();
            return true;
        }
        if (service == "Facebook") {
            facebookStandIn = std::make_unique<FacebookStandIn>();
            if (!facebookStandIn->start()) return false;
            facebook = facebookStandIn->freshSession(&backing);
            return true;
        }
        if (service == "Drive") {
            drive = std::make_unique<DriveSession>();
            if (!drive->start()) return false;
            drive->server.route("GET", "/photo", [](const HttpRequest&) {
                return HttpReply::text(200, pngBytes(), "image/png");
            });
            // The picture address is built from the server's origin, so this follows start().
            drive->drive.setUser("Dana", "dana@example.com", drive->server.origin() + "/photo");
            return true;
        }
        if (service == "KaltorCloud") {
            cloudStandIn =
                std::make_unique<KaltorCloudStandIn>(CLOUD_CLIENT_ID, CLOUD_CLIENT_SECRET);
            if (!cloudStandIn->listen() ||
                !Settings::setEndpoint(Settings::Endpoint::KaltorCloud, cloudStandIn->origin()))
                return false;
            OAuth2::AuthInfo info;
            info.clientId = CLOUD_CLIENT_ID;
            info.clientSecret = CLOUD_CLIENT_SECRET;
            cloud = std::make_unique<KaltorCloudProtocol>(info, nullptr);
            Answers signedIn;
            cloud->auth({{QStringLiteral("HUID"), QStringLiteral("h")}}, signedIn.callback());
            // The wait comes first in the condition, so last() is read only when an answer has
            // arrived.
            if (!signedIn.waitForCount(1) || std::get<1>(signedIn.last()) != Success) return false;
            // Signing in sends requests of its own. They are dropped here so that requestsSent()
            // counts from 0 and a refused transfer can be checked against exactly that.
            cloudStandIn->server().clearRequests();
            return true;
        }
        // A misspelt service name in a data row ends here and fails the row's QVERIFY, before any
        // helper can fall through to the wrong service.
        return false;
    }

    // Any name not listed is taken for KaltorCloud. The count starts at the state startService()
    // leaves, which is 0 requests for each service the upload rows use.
    int requestsSent(const QString& service) {
        if (service == "YouTube") return youtubeStandIn->server().requestCount();
        if (service == "Vimeo") return vimeo.requests().size();
        if (service == "Facebook") return facebookStandIn->requests().size();
        if (service == "Drive") return drive->server.requestCount();
        return cloudStandIn->server().requestCount();
    }

    // Whether a header of a request the service's stand-in saw holds this text, in its name
    // or its value (a bare CR starts no line there, but stays in the value it was put in).
    // Facebook's stand-in keeps no headers: its forms are checked by the names busboy reads.
    bool headersHold(const QString& service, const QByteArray& text) {
        if (service == "Vimeo") {
            for (const QJsonValue& request : vimeo.requests()) {
                const QJsonObject headers = request.toObject().value("headers").toObject();
                // The iterators need one object to walk, so the headers are held in a named local;
                // a second toObject() call would yield a different temporary.
                for (auto it = headers.begin(); it != headers.end(); ++it) {
                    const QString line = it.key() + ": " + it.value().toString();
                    if (line.contains(QString::fromLatin1(text), Qt::CaseInsensitive)) return true;
                }
            }
            return false;
        }
        ScriptedHttpServer* server = nullptr;
        if (service == "YouTube") server = &youtubeStandIn->server();
        if (service == "Drive") server = &drive->server;
        if (service == "KaltorCloud") server = &cloudStandIn->server();
        // Facebook ends here and aborts the run, rather than passing because nothing was searched.
        // The data rows keep it away: Facebook has only refused rows, and those never look at
        // headers.
        if (!server) qFatal("no headers are kept for %s", qPrintable(service));
        for (const HttpRequest& request : server->requests()) {
            for (const auto& header : request.headers) {
                const QByteArray line = header.first + ": " + header.second;
                // QByteArray compares bytes with their case, so both sides are lowered: a header
                // that arrives as "x-injected: 1" is still found by "X-Injected".
                if (line.toLower().contains(text.toLower())) return true;
            }
        }
        return false;
    }

    // Here the fallthrough is Drive, not KaltorCloud as in requestsSent(). Only the cached picture
    // test calls this and authOf(), and its rows hold no KaltorCloud; such a row would dereference
    // a null drive.
    O0AbstractStore* storeOf(const QString& service) {
        if (service == "YouTube") return youtube->store();
        if (service == "Vimeo") return vimeo.protocol().store();
        if (service == "Facebook") return facebook->store();
        return drive->protocol().store();
    }

    // Returning the common base lets the test call userPic() the same way for each service. The
    // reference is good until cleanup() releases the protocol.
    Ability::Auth& authOf(const QString& service) {
        if (service == "YouTube") return *youtube;
        if (service == "Vimeo") return vimeo.protocol();
        if (service == "Facebook") return *facebook;
        return drive->protocol();
    }

    // The branches that test the kind stand before the one for the same service alone, so their
    // order counts: "Facebook" with "photo" takes uploadPhoto(), and any other Facebook kind takes
    // uploadVideo(). What is left after Drive is KaltorCloud. The answer may come after this
    // returns, so the caller must keep answers alive until then.
    void upload(const QString& service, const QString& kind, const QString& path,
                Answers& answers) {
        if (service == "YouTube") {
            youtube->uploadVideo(path, youtubeParams(),
                                 recorded<Ability::DefaultSharingResult>(answers), {});
        } else if (service == "Vimeo") {
            vimeo.protocol().uploadVideo(path, vimeoParams(),
                                         recorded<Ability::DefaultSharingResult>(answers), {});
        } else if (service == "Facebook" && kind == "photo") {
            facebook->uploadPhoto(path, {}, recorded<Ability::DefaultSharingResult>(answers), {});
        } else if (service == "Facebook") {
            facebook->uploadVideo(path, facebookVideoParams(),
                                  recorded<Ability::DefaultSharingResult>(answers), {});
        } else if (service == "Drive" && kind == "video") {
            drive->protocol().uploadVideo(path, {},
                                          recorded<Ability::DefaultSharingResult>(answers), {});
        } else if (service == "Drive") {
            drive->protocol().uploadFile(path, {}, recorded<Ability::DefaultSharingResult>(answers),
                                         {});
        } else if (kind == "photo") {
            cloud->uploadPhoto(path, {}, recorded<KaltorCloudSharingResult>(answers), {});
        } else if (kind == "video") {
            cloud->uploadVideo(path, {}, recorded<KaltorCloudSharingResult>(answers), {});
        } else {
            cloud->uploadFile(path, {}, recorded<KaltorCloudSharingResult>(answers), {});
        }
    }

    // The remote file is added first, so that a refusal is down to the target and not to a missing
    // source. The local target travels in the title or file name parameter: for the pipe, the
    // remote name is media.bin while the parameter holds the full path of pipe.jpg.
    void download(const QString& service, const QString& target, Answers& answers) {
        if (service == "Drive") {
            DriveFile file;
            file.id = QStringLiteral("media1");
            file.name = QStringLiteral("media.bin");
            file.content = "remote bytes";
            drive->drive.addFile(file);
            drive->protocol().downloadFile({{{GoogleDriveProtocol::FIELD_ID, file.id},
                                             {GoogleDriveProtocol::FIELD_TITLE, target}},
                                            {}},
                                           answers.callback(), {});
            return;
        }
        KaltorCloudStandIn::StoredFile file;
        file.id = QStringLiteral("d");
        file.name = QStringLiteral("d.bin");
        file.data = "remote bytes";
        cloudStandIn->addFile(file);
        cloud->downloadFile(
            {{{KaltorCloudProtocol::ID, file.id}, {KaltorCloudProtocol::FILE_NAME, target}}, {}},
            answers.callback(), {});
    }

private slots:
    // Qt Test runs this once before all rows, and if it fails no test function runs.
    void initTestCase() { QVERIFY2(vimeo.start(), qPrintable(vimeo.peer.errorString())); }

    // Runs before each row, so no row sees the stored values, files or pipe of another.
    void init() {
        backing.clear();
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        fifo = std::make_unique<Fifo>(dir->filePath("pipe.jpg"));
        QVERIFY(fifo->isValid());
    }

    void cleanup() {
        if (youtube) youtube->logout();  // the cached picture files go
        if (facebook) facebook->logout();
        if (drive) drive->protocol().logout();
        if (vimeo.service) vimeo.protocol().logout();
        youtube.reset();
        youtubeStandIn.reset();
        facebook.reset();
        facebookStandIn.reset();
        drive.reset();
        cloud.reset();
        cloudStandIn.reset();
        vimeo.service.reset();
        fifo.reset();
        dir.reset();
        Settings::restoreDefaults();
    }

    // Every upload refuses a path that is no file as it refuses a missing one: the call comes
    // back at once, Failure follows, and nothing is sent.
    void uploadOfAFifoIsRefused_data() {
        QTest::addColumn<QString>("service");
        QTest::addColumn<QString>("kind");
        // Gives nine rows, named like "Drive file". Qt Test turns the C strings into QString,
        // which matches the column type.
        for (const auto& upload : UPLOADS)
            QTest::addRow("%s %s", upload.first, upload.second) << upload.first << upload.second;
    }

    void uploadOfAFifoIsRefused() {
        QFETCH(QString, service);
        QFETCH(QString, kind);
        QVERIFY(startService(service));
        Answers answers;
        // The call is made through the pipe's helper, so that an upload that blocks is reported as
        // a failed row and does not hang the whole run.
        QVERIFY2(fifo->returnsByItself([&] { upload(service, kind, fifo->path(), answers); }),
                 "the upload blocked opening the pipe");
        QVERIFY(answers.waitForCount(1));
        QCOMPARE(std::get<1>(answers.last()), Failure);
        // A second answer or a late request would need the event loop to arrive. Turning it once
        // more gives them that chance, so the two counts below mean exactly one answer and no
        // request.
        spinEventLoop();
        QCOMPARE(answers.count(), 1);
        QCOMPARE(requestsSent(service), 0);
        // Refusing must also leave the path alone: a regular file put in the pipe's place would
        // fail here.
        QVERIFY(fifo->isStillAFifo());
    }

    // A file name may hold line breaks, and a path can hold a zero that no file name holds;
    // neither reaches a request header. A name with line breaks is uploaded, and no header of
    // any request holds the text after them; a path with a zero is refused, not cut there to the
    // file before it.
    void fileNameAddsNoHeader_data() {
        QTest::addColumn<QString>("service");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("refused");
        // The zero is joined on as a QChar because a QString keeps its own length and carries it
        // along. Cut at that zero, the last name would read clip.mp4, which is a file that exists
        // in the test.
        const QList<QPair<const char*, QString>> names = {
            {"CR LF", QStringLiteral("clip.mp4\r\nX-Injected: 1")},
            {"LF", QStringLiteral("clip.mp4\nX-Injected: 1")},
            {"CR", QStringLiteral("clip.mp4\rX-Injected: 1")},
            {"NUL", QStringLiteral("clip.mp4") + QChar(0) + QStringLiteral("\r\nX-Injected: 1")}};
        for (const auto& upload : UPLOADS) {
            for (const auto& name : names) {
                // Only the NUL name is refused. The seven uploads outside Facebook get four rows
                // each and the two of Facebook one each, 30 in all.
                const bool refused = name.second.contains(QChar(0));
                // tst_facebook_upload reads the names of Facebook's forms.
                if (!refused && QLatin1String(upload.first) == QLatin1String("Facebook")) continue;
                QTest::addRow("%s %s, %s", upload.first, upload.second, name.first)
                    << upload.first << upload.second << name.second << refused;
            }
        }
    }

    void fileNameAddsNoHeader() {
        QFETCH(QString, service);
        QFETCH(QString, kind);
        QFETCH(QString, name);
        QFETCH(bool, refused);
        QVERIFY(startService(service));
        // The file that the path would name if it were cut at its zero.
        QVERIFY(writeClip(dir->filePath(QStringLiteral("clip.mp4"))));
        const QString path = dir->filePath(name);
        // Only the names with line breaks can exist on disk. For the path with a zero no file is
        // made; just the plain clip.mp4 lies beside it, so an upload that cut the path would find
        // a file and succeed.
        if (!refused) QVERIFY(writeClip(path));
        Answers answers;
        upload(service, kind, path, answers);
        QVERIFY(answers.waitForCount(1, 20000));
        QCOMPARE(std::get<1>(answers.last()), refused ? Failure : Success);
        if (refused) {
            QCOMPARE(requestsSent(service), 0);
        } else {
            // Success was checked first, so the upload has gone through and the search runs over
            // requests that were really sent.
            QVERIFY(!headersHold(service, "X-Injected"));
        }
    }

    // A download target that exists and is no file is refused as one that cannot be opened:
    // it is neither opened nor replaced.
    void downloadOntoAFifoIsRefused_data() {
        QTest::addColumn<QString>("service");
        QTest::newRow("Drive") << "Drive";
        QTest::newRow("KaltorCloud") << "KaltorCloud";
    }

    void downloadOntoAFifoIsRefused() {
        QFETCH(QString, service);
        QVERIFY(startService(service));
        Answers answers;
        QVERIFY2(fifo->returnsByItself([&] { download(service, fifo->path(), answers); }),
                 "the download blocked opening the pipe");
        QVERIFY(answers.waitForCount(1));
        QCOMPARE(std::get<1>(answers.last()), Failure);
        // The remote file is there to be fetched, so a count of 0 shows that the target is checked
        // before the service is asked for anything.
        QCOMPARE(requestsSent(service), 0);
        QVERIFY(fifo->isStillAFifo());
    }

    // A cached picture path that names no file is ignored, as a missing file is: the picture
    // is fetched and cached again.
    void cachedPictureThatIsNoFileIsFetchedAgain_data() {
        QTest::addColumn<QString>("service");
        QTest::addColumn<bool>("asPath");
        // Two rows for each service, one for each overload of userPic(): false asks for the
        // pixmap, true for the path of the cached file.
        for (const char* service : {"YouTube", "Vimeo", "Facebook", "Drive"}) {
            QTest::addRow("%s, picture", service) << service << false;
            QTest::addRow("%s, path", service) << service << true;
        }
    }

    void cachedPictureThatIsNoFileIsFetchedAgain() {
        QFETCH(QString, service);
        QFETCH(bool, asPath);
        QVERIFY(startService(service));
        // Planted after the service has started, so nothing done while signing in can overwrite
        // it, and before userPic() looks at the cache.
        storeOf(service)->setValue(KEY_USER_PIC, fifo->path());
        CallbackRecorder<Ticket, RequestResult, QPixmap> picture;
        CallbackRecorder<Ticket, RequestResult, QString> path;
        QVERIFY2(fifo->returnsByItself([&] {
            if (asPath) {
                // Naming the Done type picks the overload: Done<QString> asks for a path,
                // Done<QPixmap> for the picture itself.
                authOf(service).userPic(Ability::Done<QString>(path.callback()));
            } else {
                authOf(service).userPic(Ability::Done<QPixmap>(picture.callback()));
            }
        }),
                 "userPic blocked opening the pipe");
        if (asPath) {
            QVERIFY(path.waitForCount(1));
            QCOMPARE(std::get<1>(path.last()), Success);
            const QString cached = std::get<2>(path.last());
            // Success alone would not do, since handing back the planted path could also be
            // reported as one. The path has to be another one and name a regular file.
            QVERIFY(cached != fifo->path());
            QVERIFY(QFileInfo(cached).isFile());
        } else {
            QVERIFY(picture.waitForCount(1));
            QCOMPARE(std::get<1>(picture.last()), Success);
            QVERIFY(!std::get<2>(picture.last()).isNull());
        }
        // A picture that came without any request would not have been fetched; the store must then
        // hold something other than the pipe's path, or the next call would meet the pipe again.
        QVERIFY(requestsSent(service) > 0);
        QVERIFY(storeOf(service)->value(KEY_USER_PIC) != fifo->path());
        QVERIFY(fifo->isStillAFifo());
    }
};

// The tests make QPixmap objects, which need a GUI application; QTEST_MAIN sets one up when Qt Gui
// or Widgets is in use, while the guiless variant would not. The moc output is included below
// because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(LocalFilesTest)
#include "tst_localfiles.moc"
