#include <memory>
#include <type_traits>

#include <QtTest>

#include "Kaltor/Social/Protocol/Settings.h"
#include "Kaltor/Social/Protocol/UnsplashProtocol.h"
#include "support/LogCapture.h"
#include "support/UnsplashStandIn.h"
#include "support/Wait.h"

using namespace Kaltor::Social;
using KaltorTest::CallbackRecorder;
using KaltorTest::HttpReply;
using KaltorTest::UnsplashStandIn;
using PhotoInfo = Ability::PhotoQuery::PhotoInfo;
using PhotoQueryInfo = Ability::PhotoQuery::PhotoQueryInfo;
using Answers = CallbackRecorder<Ticket, RequestResult, PhotoQueryInfo, QList<PhotoInfo>&&>;
using Progress = CallbackRecorder<Ticket, int>;
using Photos = QList<UnsplashStandIn::Photo>;

// Needed so that data tables can hold replies and photo libraries, since their columns are stored
// in a QVariant.
Q_DECLARE_METATYPE(KaltorTest::HttpReply)
Q_DECLARE_METATYPE(Photos)

static_assert(std::is_base_of<Protocol<Ability::PhotoQuery>, UnsplashProtocol>::value &&
                  std::is_convertible<UnsplashProtocol*, Ability::Cancel*>::value &&
                  !std::is_abstract<UnsplashProtocol>::value,
              "Unsplash: the photo queries");

namespace {
const QString ACCESS_KEY = QStringLiteral("access-key-1");
// Holds the characters that would change the shape of the referral query.
const QString APPLICATION_NAME = QStringLiteral("Kaltor Studio & Co #1+");
// The percent-encoded form of the name above: blank becomes %20, "&" %26, "#" %23 and "+" %2B.
// Left as they are, "&" and "#" would cut the value short.
const QString REFERRAL_QUERY =
    QStringLiteral("utm_source=Kaltor%20Studio%20%26%20Co%20%231%2B&utm_medium=referral");

OAuth2::AuthInfo authInfo(const QString& key = ACCESS_KEY) {
    OAuth2::AuthInfo info;
    info.clientId = key;
    info.clientSecret = QStringLiteral("never-used");
    info.applicationName = APPLICATION_NAME;
    return info;
}

// Whether the preview is the stand-in's picture for a thumbnail of this size.
bool showsThumbnail(const PhotoInfo& photo, const QSize& size) {
    const QImage image = photo.preview.toImage();
    return image.size() == size && image.pixelColor(0, 0) == UnsplashStandIn::colourOf(size);
}

QStringList idsOf(const QList<PhotoInfo>& photos) {
    QStringList ids;
    for (const PhotoInfo& photo : photos) ids.append(photo.id);
    return ids;
}

// Ids of the photos that have a preview, in list order, so a test can tell how far the thumbnails
// got.
QStringList previewed(const QList<PhotoInfo>& photos) {
    QStringList ids;
    for (const PhotoInfo& photo : photos)
        if (!photo.preview.isNull()) ids.append(photo.id);
    return ids;
}
}  // namespace

class UnsplashTest : public QObject {
    Q_OBJECT

    std::unique_ptr<UnsplashStandIn> unsplash;
    std::unique_ptr<UnsplashProtocol> service;
    Answers answers;
    Progress progress;
    // Created once with the test object and removed with it, so a picture written by a data
    // function still exists when its rows run.
    QTemporaryDir scratch;

    // Pages are counted from 0 here, while the API counts from 1: page 2 is requested as page=3.
    Ticket search(const QString& text, int page = 0, int perPage = 10) {
        return service->searchPhotos({text, page, perPage}, answers.callback(),
                                     progress.callback());
    }

    Ticket random(int count) {
        return service->getRandomPhotos(count, answers.callback(), progress.callback());
    }

    // Valid only once an answer has arrived, as are the two helpers below; the tests call
    // answeredOnce or waitForCount first.
    RequestResult result() const { return std::get<1>(answers.last()); }
    // This is -1 when the reply gave no page count, as for random photos or a failed request.
    int answeredPages() const { return std::get<2>(answers.last()).totalPages; }
    QList<PhotoInfo> photos() const { return std::get<3>(answers.last()); }

    // The one answer arrives, and nothing follows it.
    bool answeredOnce() {
        if (!answers.waitForCount(1)) return false;
        // Keeps the loop running after the answer, so that a second one would be counted.
        KaltorTest::spinEventLoop(100);
        return answers.count() == 1;
    }

private slots:
    void init() {
        unsplash = std::make_unique<UnsplashStandIn>(ACCESS_KEY);
        QVERIFY(unsplash->listen());
        QVERIFY(Settings::setEndpoint(Settings::Endpoint::UnsplashApi, unsplash->origin()));
        service = std::make_unique<UnsplashProtocol>(authInfo());
        // Clears the answers left by the previous row; otherwise waitForCount(1) would be met
        // before the new query has finished.
        answers.clear();
        progress.clear();
    }

    void cleanup() {
        // The service goes first, so that no request of its own is still running when the server
        // disappears.
        service.reset();
        unsplash.reset();
        Settings::restoreDefaults();
    }

    void queries_data() {
        QTest::addColumn<bool>("isRandom");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("page");
        QTest::addColumn<int>("number");  // per page, or the count of random photos
        QTest::addColumn<int>("library");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("items");  // name=value as the service reads them
        QTest::addColumn<int>("totalPages");
        QTest::addColumn<QStringList>("ids");
        // Blanks around the text are trimmed, page 0 is sent as page=1, and 3 photos at 30 per
        // page make 1 page.
        QTest::newRow("search, text between blanks")
            << false << " \t cats  " << 0 << 30 << 3 << "/search/photos"
            << QStringList{"query=cats", "page=1", "per_page=30"} << 1
            << QStringList{"p1", "p2", "p3"};
        // Seven photos at 2 per page make 4 pages. Index 2 is the third page and holds p5 and p6.
        // The text has to arrive as one value in spite of its "&", "#", "%", "+" and "=".
        QTest::newRow("search, text that could split the query, third page")
            << false << "cats & dogs #1 100% a+b=c" << 2 << 2 << 7 << "/search/photos"
            << QStringList{"query=cats & dogs #1 100% a+b=c", "page=3", "per_page=2"} << 4
            << QStringList{"p5", "p6"};
        // The text must be encoded again and not taken as encoded already, or the service would
        // search for "A+".
        QTest::newRow("search, text with an encoded look")
            << false << "%41%2B" << 0 << 1 << 1 << "/search/photos"
            << QStringList{"query=%41%2B", "page=1", "per_page=1"} << 1 << QStringList{"p1"};
        // A random reply is a plain list without a page count, hence -1. The text and page columns
        // aren't used.
        QTest::newRow("random photos")
            << true << QString() << 0 << 4 << 6 << "/photos/random" << QStringList{"count=4"} << -1
            << QStringList{"p1", "p2", "p3", "p4"};
    }

    // The API request carries the key and its values as given; every photo comes back with
    // its attribution, its addresses and its own thumbnail, fetched one after the other in
    // list order without the key.
    void queries() {
        QFETCH(bool, isRandom);
        QFETCH(QString, text);
        QFETCH(int, page);
        QFETCH(int, number);
        QFETCH(int, library);
        QFETCH(QString, path);
        QFETCH(QStringList, items);
        QFETCH(int, totalPages);
        QFETCH(QStringList, ids);
        const Photos stock = UnsplashStandIn::photos(library);
        unsplash->setLibrary(stock);

        // init makes a new service for every row, so the ticket is 0.
        const Ticket ticket = isRandom ? random(number) : search(text, page, number);
        QCOMPARE(ticket, 0);
        QCOMPARE(answers.count(), 0);  // never inside the call
        QVERIFY(answeredOnce());

        // Thumbnail requests are recorded separately and don't add to this count.
        QCOMPARE(unsplash->apiRequests().size(), 1);
        const KaltorTest::HttpRequest request = unsplash->apiRequests().first();
        QCOMPARE(request.path, path);
        QCOMPARE(request.header("Authorization"), QByteArray("Client-ID access-key-1"));
        // section('=', 1) returns everything after the first "=", which keeps a value such as
        // "a+b=c" whole. Comparing with a list of one also catches a parameter that was sent
        // twice.
        for (const QString& item : items) {
            const QString name = item.section('=', 0, 0);
            QCOMPARE(UnsplashStandIn::queryValues(request, name),
                     QStringList{item.section('=', 1)});
        }
        QCOMPARE(std::get<0>(answers.last()), ticket);
        QCOMPARE(result(), Success);
        QCOMPARE(answeredPages(), totalPages);
        QCOMPARE(idsOf(photos()), ids);
        // Equal lists mean one request per photo, in the order of the answer, with no retry.
        QCOMPARE(unsplash->thumbnailRequests(), ids);
        QCOMPARE(unsplash->keyViolations(), 0);
        for (const PhotoInfo& photo : photos()) {
            // The result of find_if is used without a check against end(). That holds because the
            // ids were compared above and all of them come from this library.
            const auto& source = *std::find_if(stock.begin(), stock.end(),
                                               [&](const auto& p) { return p.id == photo.id; });
            QCOMPARE(photo.authorName, source.authorName);
            QCOMPARE(QString::fromUtf8(photo.authorLink.toEncoded()),
                     "https://unsplash.com/@" + photo.id + "?" + REFERRAL_QUERY);
            // Only the author link gets the referral query. The download and full-size addresses
            // keep the query the API gave them.
            QCOMPARE(photo.downloadLocation.toString(),
                     unsplash->origin() + "/photos/" + photo.id + "/download?ixid=x1");
            QCOMPARE(photo.regularUrl.toString(),
                     unsplash->origin() + "/full/" + photo.id + ".jpg?ixid=x1&w=1080");
            QCOMPARE(photo.thumbUrl.toString(), unsplash->thumbnailAddress(photo.id));
            QVERIFY2(showsThumbnail(photo, source.thumbSize), qPrintable(photo.id));
        }
    }

    // Progress is the share of photos dealt with, rounded to the nearest percent: with 3 photos, 2
    // of 3 is 66.7 and reported as 67.
    void progressValues_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("failingOnce");  // the index of a photo whose thumbnail fails once
        QTest::addColumn<QList<int>>("expected");
        QTest::newRow("4 photos") << 4 << -1 << QList<int>{25, 50, 75, 100};
        QTest::newRow("3 photos") << 3 << -1 << QList<int>{33, 67, 100};
        QTest::newRow("1 photo") << 1 << -1 << QList<int>{100};
        // A failed fetch is reported too, with the value unchanged. p1 gives 25, the failure of p2
        // gives 25 again, and its retry gives 50. When the first photo fails, the first report is
        // therefore 0.
        QTest::newRow("4 photos, the second retried") << 4 << 1 << QList<int>{25, 25, 50, 75, 100};
        QTest::newRow("3 photos, the first retried") << 3 << 0 << QList<int>{0, 33, 67, 100};
    }

    void progressValues() {
        QFETCH(int, count);
        QFETCH(int, failingOnce);
        QFETCH(QList<int>, expected);
        unsplash->setLibrary(UnsplashStandIn::photos(count));
        // Photo ids start at p1, so index 1 is p2; the last argument makes the thumbnail fail a
        // single time.
        if (failingOnce >= 0)
            unsplash->failThumbnail(QStringLiteral("p%1").arg(failingOnce + 1), 1);
        const Ticket ticket = random(count);
        QVERIFY(answeredOnce());
        QCOMPARE(result(), Success);
        QCOMPARE(progress.column<1>(), expected);
        // Progress must carry the ticket of its query, since queries can run at the same time.
        for (const auto& call : progress.calls()) QCOMPARE(std::get<0>(call), ticket);
        QCOMPARE(previewed(photos()).size(), count);
    }

    void thumbnailFailures_data() {
        QTest::addColumn<int>("failures");  // of the second of three thumbnails
        QTest::addColumn<int>("status");
        QTest::addColumn<RequestResult>("expected");
        QTest::addColumn<QStringList>("requested");
        QTest::addColumn<QStringList>("previews");
        // Three failures and the success that follows make four requests for p2, after which the
        // query goes on to p3.
        QTest::newRow("three failures are retried")
            << 3 << 500 << Success << QStringList{"p1", "p2", "p2", "p2", "p2", "p3"}
            << QStringList{"p1", "p2", "p3"};
        // The first attempt and three retries all fail. The query ends there, so p3 isn't
        // requested although it would have succeeded.
        QTest::newRow("the fourth failure ends the query")
            << 4 << 503 << Failure << QStringList{"p1", "p2", "p2", "p2", "p2"}
            << QStringList{"p1"};
        // Ten failures are prepared but four are used: the limit ends the query, and the status
        // makes no difference to it.
        QTest::newRow("not found is a failure too")
            << 10 << 404 << Failure << QStringList{"p1", "p2", "p2", "p2", "p2"}
            << QStringList{"p1"};
    }

    // A failed thumbnail is fetched again at once, up to three times in a row; then the query
    // is answered Failure with every photo and the previews fetched so far.
    void thumbnailFailures() {
        QFETCH(int, failures);
        QFETCH(int, status);
        QFETCH(RequestResult, expected);
        QFETCH(QStringList, requested);
        QFETCH(QStringList, previews);
        unsplash->setLibrary(UnsplashStandIn::photos(3));
        unsplash->failThumbnail("p2", failures, status);
        KaltorTest::LogCapture log;
        search("cats");
        QVERIFY(answeredOnce());
        QCOMPARE(result(), expected);
        // The page count came with the API reply and is handed over even when a thumbnail fails
        // later.
        QCOMPARE(answeredPages(), 1);
        QCOMPARE(idsOf(photos()), (QStringList{"p1", "p2", "p3"}));
        QCOMPARE(previewed(photos()), previews);
        QCOMPARE(unsplash->thumbnailRequests(), requested);
        // True in every row, since each one has at least three failures. The two messages below
        // must appear exactly when the result is Failure.
        QVERIFY(log.contains("Trying again, retry 3 of 3"));
        QCOMPARE(log.contains("Retry limit exceeded"), expected == Failure);
        QCOMPARE(log.contains("Download preview task with ticket 0 failed"), expected == Failure);
    }

    void unusablePhotos_data() {
        QTest::addColumn<Photos>("library");
        QTest::addColumn<QStringList>("requested");
        QTest::addColumn<QList<int>>("expected");  // progress
        // The file is real and readable, so a preview for its address would prove that it had been
        // read from disk.
        const QString localPicture = scratch.filePath("local.png");
        // A picture the library would show if it read local files.
        QImage picture(5, 5, QImage::Format_RGB32);
        picture.fill(Qt::red);
        QVERIFY(picture.save(localPicture));

        // Photos 2 to 5 can't be fetched. After p1 they are passed over in one go, so the first
        // report is 5 of 6, or 83, and p6 brings 100.
        Photos mixed = UnsplashStandIn::photos(6);
        mixed[1].thumb = UnsplashStandIn::Thumb::NoUrls;
        mixed[2].thumb = UnsplashStandIn::Thumb::NoThumb;
        mixed[3].thumb = UnsplashStandIn::Thumb::GivenAddress;
        mixed[3].thumbAddress = QUrl::fromLocalFile(localPicture).toString();
        mixed[4].thumb = UnsplashStandIn::Thumb::GivenAddress;
        // A resource address stands for the schemes other than http(s) that a network stack might
        // open by itself.
        mixed[4].thumbAddress = "qrc:/qt-project.org/qmessagebox/images/qtlogo-64.png";
        QTest::newRow("a few among good ones")
            << mixed << QStringList{"p1", "p6"} << QList<int>{83, 100};

        // With nothing to fetch, the query still reports 100 once and succeeds without a thumbnail
        // request.
        Photos none = UnsplashStandIn::photos(2);
        none[0].thumb = UnsplashStandIn::Thumb::NoThumb;
        none[1].thumb = UnsplashStandIn::Thumb::GivenAddress;
        none[1].thumbAddress = QUrl::fromLocalFile(localPicture).toString();
        QTest::newRow("all of them") << none << QStringList{} << QList<int>{100};

        // Passing over the first photo gives no report of its own. The first value comes after p2,
        // when 2 of 2 are done.
        Photos first = UnsplashStandIn::photos(2);
        first[0].thumb = UnsplashStandIn::Thumb::NoUrls;
        QTest::newRow("the first one") << first << QStringList{"p2"} << QList<int>{100};
    }

    // A photo without a thumbnail address that can be fetched over http(s) keeps a null
    // preview; the query goes on and succeeds. Local files are never read.
    void unusablePhotos() {
        QFETCH(Photos, library);
        QFETCH(QStringList, requested);
        QFETCH(QList<int>, expected);
        unsplash->setLibrary(library);
        random(library.size());
        QVERIFY(answeredOnce());
        QCOMPARE(result(), Success);
        QCOMPARE(photos().size(), library.size());
        // One list serves both checks: what was requested has a preview, and what was passed over
        // has none.
        QCOMPARE(previewed(photos()), requested);
        QCOMPARE(unsplash->thumbnailRequests(), requested);
        QCOMPARE(progress.column<1>(), expected);
    }

    void referralLinks() {
        QCOMPARE(QString::fromUtf8(service->serviceUrl().toEncoded()),
                 "https://unsplash.com/?" + REFERRAL_QUERY);
        // The service already exists here, so serviceUrl has to read the site setting on each call
        // and not keep it from its construction.
        QVERIFY(Settings::setEndpoint(Settings::Endpoint::UnsplashSite, "https://site.example"));
        QCOMPARE(QString::fromUtf8(service->serviceUrl().toEncoded()),
                 "https://site.example/?" + REFERRAL_QUERY);
        const QUrlQuery query(service->serviceUrl());
        // Decoding the value must give back the application name exactly, which a matching encoded
        // string alone wouldn't make obvious.
        QCOMPARE(query.queryItemValue("utm_source", QUrl::FullyDecoded), APPLICATION_NAME);

        Photos stock = UnsplashStandIn::photos(2);
        stock[0].profileLink.clear();  // kept as it always was: the bare referral query
        // The link brings its own query and fragment. The query, including x=1, is replaced by the
        // referral one, and the fragment stays at the end.
        stock[1].profileLink = "https://unsplash.com/@p2?utm_source=other&x=1#top";
        unsplash->setLibrary(stock);
        random(2);
        QVERIFY(answeredOnce());
        QCOMPARE(QString::fromUtf8(photos().at(0).authorLink.toEncoded()), "?" + REFERRAL_QUERY);
        QCOMPARE(QString::fromUtf8(photos().at(1).authorLink.toEncoded()),
                 "https://unsplash.com/@p2?" + REFERRAL_QUERY + "#top");
    }

    void triggerDownloadRequest_data() {
        // {api} stands for the API origin, {other} for another origin, {port} for the API port.
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("sent");
        // The one row that is sent: scheme, host and port all equal those of the configured
        // origin.
        QTest::newRow("the API host") << "{api}/photos/p1/download?ixid=x1" << true;
        QTest::newRow("another port") << "{other}/photos/p1/download" << false;
        // localhost usually leads to the same machine, but the host is compared as written, so the
        // address is refused.
        QTest::newRow("another host name") << "http://localhost:{port}/photos/p1/download" << false;
        // Host and port match here, so the scheme alone must cause the refusal.
        QTest::newRow("https on the API port")
            << "https://127.0.0.1:{port}/photos/p1/download" << false;
        // User information before the host makes the address differ from the configured origin,
        // even though it would reach the same server.
        QTest::newRow("with user information")
            << "http://user@127.0.0.1:{port}/photos/p1/download" << false;
        QTest::newRow("a local file") << "file:///etc/hostname" << false;
        QTest::newRow("empty") << "" << false;
    }

    // The access key goes only to the configured API origin; any other address a photo hands
    // out is refused with a log line and nothing is sent anywhere.
    void triggerDownloadRequest() {
        QFETCH(QString, address);
        QFETCH(bool, sent);
        KaltorTest::ScriptedHttpServer elsewhere;
        QVERIFY(elsewhere.listen());
        // This second server would answer any request with 200, so a download sent to the wrong
        // origin would succeed and be counted.
        elsewhere.setFallback([](const KaltorTest::HttpRequest&) { return HttpReply::empty(200); });
        const QString location = QString(address)
                                     .replace("{api}", unsplash->origin())
                                     .replace("{other}", elsewhere.origin())
                                     .replace("{port}", QString::number(unsplash->server().port()));
        // The address as a photo of the service hands it out.
        Photos stock = UnsplashStandIn::photos(1);
        stock[0].downloadLocation = location;
        unsplash->setLibrary(stock);
        // Lets the service parse and publish the address itself, so the trigger is tested with the
        // QUrl a caller would really hold.
        random(1);
        QVERIFY(answeredOnce());
        // The empty row passes a null QUrl straight away and doesn't depend on what the service
        // publishes for it.
        const QUrl published = location.isEmpty() ? QUrl() : photos().first().downloadLocation;
        QCOMPARE(published.toString(), QUrl(location).toString());
        // Removes the query and thumbnail requests, so the counts at the end concern the trigger
        // alone.
        unsplash->server().clearRequests();

        KaltorTest::LogCapture log;
        // Read after the clearing and before the trigger, so that the difference below is exactly
        // what the trigger sent.
        const int queries = unsplash->apiRequests().size();
        service->triggerDownloadRequest(published);
        if (sent) {
            // The trigger has no callback, so its effect is seen by polling the recorded requests.
            QVERIFY(
                KaltorTest::waitUntil([&] { return unsplash->downloadRequests().size() == 1; }));
            QCOMPARE(unsplash->downloadRequests().first().target,
                     QByteArray("/photos/p1/download?ixid=x1"));
            QCOMPARE(unsplash->downloadRequests().first().header("Authorization"),
                     QByteArray("Client-ID access-key-1"));
        } else {
            // Gives a request that shouldn't exist time to arrive before the counts are compared.
            KaltorTest::spinEventLoop(200);
            QVERIFY(log.anyLineContains("Download request refused"));
        }
        // With the count on the other server, this shows that a refused address causes no traffic
        // of any kind.
        QCOMPARE(unsplash->server().requestCount(), sent ? 1 : 0);
        QCOMPARE(unsplash->apiRequests().size(), queries + (sent ? 1 : 0));
        QCOMPARE(elsewhere.requestCount(), 0);
        QVERIFY(!log.anyLineContains(ACCESS_KEY));
    }

    void badReplies_data() {
        QTest::addColumn<HttpReply>("reply");  // scripted; empty body: the stand-in's own
        QTest::addColumn<bool>("rateLimited");
        QTest::addColumn<QString>("key");
        QTest::addColumn<RequestResult>("expected");
        QTest::addColumn<int>("totalPages");
        QTest::addColumn<QStringList>("logged");
        const HttpReply own;
        QTest::newRow("malformed JSON")
            << HttpReply::json(200, R"({"total": 3, "results": [)") << false << ACCESS_KEY
            << Failure << -1 << QStringList{R"(Can not parse as JSON: {"total": 3, "results": [)"};
        QTest::newRow("rate limit as plain text")
            << own << true << ACCESS_KEY << Failure << -1
            << QStringList{"Can not parse as JSON: Rate Limit Exceeded",
                           "Photo query with ticket 0 failed"};
        QTest::newRow("key refused")
            << own << false << "wrong-key" << Failure << -1
            << QStringList{
                   "Photo query with ticket 0 failed: OAuth error: The access token is "
                   "invalid"};
        QTest::newRow("an object that is no search reply")
            << HttpReply::json(200, R"({"id": "p1"})") << false << ACCESS_KEY << Success << -1
            << QStringList{"Result is empty"};
        QTest::newRow("a search reply without results")
            << HttpReply::json(200, R"({"total": 0, "total_pages": 0})") << false << ACCESS_KEY
            << Success << 0
            << QStringList{"Can not find value by key results in JSON object", "Result is empty"};
        QTest::newRow("a page count that is no number")
            << HttpReply::json(200, R"({"total_pages": "many", "results": []})") << false
            << ACCESS_KEY << Success << 0 << QStringList{"Result is empty"};
        QTest::newRow("photo objects that are empty")
            << HttpReply::json(200, R"([{}, 7])") << false << ACCESS_KEY << Success << -1
            << QStringList{"Can not find value by key urls in JSON object"};
        // Reply text in a log line can neither forge lines nor flood the log.
        QTest::newRow("errors with a line break, escaped")
            << HttpReply::json(400, R"({"errors": ["Bad\nrequest", "Try\r\nlater"]})") << false
            << ACCESS_KEY << Failure << -1
            << QStringList{R"(Photo query with ticket 0 failed: Bad\nrequest; Try\r\nlater)"};
        QTest::newRow("an error of a mebibyte, cut")
            << HttpReply::json(400, "{\"errors\": [\"" + QByteArray(1048576, 'e') + "\"]}") << false
            << ACCESS_KEY << Failure << -1
            << QStringList{"Photo query with ticket 0 failed: " + QString(256, 'e') +
                           "... (1048576 characters)"};
        QTest::newRow("a photo id with a line break, escaped")
            << HttpReply::json(200, R"([{"id": "p1\nforged"}])") << false << ACCESS_KEY << Success
            << -1
            << QStringList{
                   R"(Photo p1\nforged of ticket 0 has no thumbnail address that can be fetched)"};
    }

    void badReplies() {
        QFETCH(HttpReply, reply);
        QFETCH(bool, rateLimited);
        QFETCH(QString, key);
        QFETCH(RequestResult, expected);
        QFETCH(int, totalPages);
        QFETCH(QStringList, logged);
        unsplash->setLibrary(UnsplashStandIn::photos(2));
        unsplash->setRateLimited(rateLimited);
        if (!reply.body.isEmpty()) unsplash->server().enqueue(reply);
        // Replaces the service made by init so that the row's key takes effect. Its tickets start
        // again at 0, which the logged texts rely on.
        service = std::make_unique<UnsplashProtocol>(authInfo(key));
        KaltorTest::LogCapture log;
        search("cats");
        QVERIFY(answeredOnce());
        QCOMPARE(result(), expected);
        QCOMPARE(answeredPages(), totalPages);
        for (const QString& line : logged)
            QVERIFY2(log.anyLineContains(line), qPrintable(log.lines().join('\n')));
        for (const PhotoInfo& photo : photos()) QVERIFY(photo.preview.isNull());
        QCOMPARE(unsplash->thumbnailRequests(), QStringList());
    }

    void timeOuts_data() {
        QTest::addColumn<bool>("stallApi");
        QTest::addColumn<int>("photosAnswered");
        QTest::addColumn<QStringList>("previews");
        QTest::newRow("the API request") << true << 0 << QStringList{};
        // p1 has its preview and p2 stalls, so both photos are answered but only one with a
        // picture.
        QTest::newRow("a thumbnail") << false << 2 << QStringList{"p1"};
    }

    // A request that stalls is given up after the transfer time-out and answered Failure (a
    // thumbnail after its retries).
    void timeOuts() {
        QFETCH(bool, stallApi);
        QFETCH(int, photosAnswered);
        QFETCH(QStringList, previews);
        // Pins the default, since the test itself runs with a much shorter value.
        QCOMPARE(UnsplashProtocol::DEFAULT_TRANSFER_TIMEOUT_MS, 60000);
        // Long enough for the answers that do come, on a loaded machine.
        service->setTransferTimeout(600);
        unsplash->setLibrary(UnsplashStandIn::photos(2));
        // In this row the API request takes the stalled reply, so no thumbnail is requested and
        // the stall of p2 has no effect.
        if (stallApi) unsplash->server().enqueue(HttpReply::stalled());
        unsplash->stallThumbnail("p2");
        KaltorTest::LogCapture log;
        search("cats");
        // The thumbnail row goes through four time-outs of 600 ms, about 2.4 s, so the wait is
        // made much longer than that.
        QVERIFY(answers.waitForCount(1, 20000));
        QCOMPARE(result(), Failure);
        QCOMPARE(photos().size(), photosAnswered);
        QCOMPARE(previewed(photos()), previews);
        QVERIFY(log.anyLineContains("(timed out)"));
        // A time-out counts like any other failed fetch: one attempt and three retries.
        if (!stallApi) QCOMPARE(unsplash->thumbnailRequests().count("p2"), 4);
    }

    void cancel_data() {
        QTest::addColumn<QString>("when");
        QTest::addColumn<int>("photosAnswered");
        QTest::addColumn<QStringList>("previews");
        QTest::addColumn<QList<int>>("progressSeen");
        QTest::addColumn<QStringList>("requested");  // thumbnails
        QTest::newRow("during the query")
            << "query" << 0 << QStringList{} << QList<int>{} << QStringList{};
        // p1 is done, which gives 33, and p2 has been requested but stalls. The cancel thus meets
        // a thumbnail under way.
        QTest::newRow("during the previews")
            << "previews" << 3 << QStringList{"p1"} << QList<int>{33} << QStringList{"p1", "p2"};
        // The cancel comes with the report for p1, before the next fetch begins, so p2 must not be
        // requested at all.
        QTest::newRow("from inside the progress callback")
            << "progress callback" << 3 << QStringList{"p1"} << QList<int>{33} << QStringList{"p1"};
    }

    // A cancel answers Cancelled inside the call, once, with the photos and the previews
    // fetched before it; nothing is called or requested for the ticket afterwards.
    void cancel() {
        QFETCH(QString, when);
        QFETCH(int, photosAnswered);
        QFETCH(QStringList, previews);
        QFETCH(QList<int>, progressSeen);
        QFETCH(QStringList, requested);
        unsplash->setLibrary(UnsplashStandIn::photos(3));
        if (when == "query") unsplash->server().enqueue(HttpReply::stalled());
        unsplash->stallThumbnail("p2");
        // A recorder of its own, because the callback below has to do more than record.
        Progress seen;
        auto seenCallback = seen.callback();
        // The recorder's callback is captured by value and the rest by reference, so the locals of
        // this test must outlive the query. Recording comes first, which puts the 33 in the list
        // before the cancel.
        Ability::Progress onProgress = [&, seenCallback](Ticket t, int percent) {
            seenCallback(t, percent);
            if (when == "progress callback") {
                // Re-enters the service from its own callback. The service must cope with the
                // query having ended by the time the callback returns.
                service->cancelOperation(t);
                QCOMPARE(answers.count(), 1);  // answered inside the cancel
            }
        };
        const Ticket ticket =
            service->searchPhotos({"cats", 0, 10}, answers.callback(), std::move(onProgress));
        if (when == "query") {
            QVERIFY(KaltorTest::waitUntil([&] { return unsplash->server().requestCount() == 1; }));
        } else {
            // Two thumbnail requests mean that p2 is under way. When the cancel comes from the
            // callback there is no second request, so the answer ends the wait instead.
            QVERIFY(KaltorTest::waitUntil(
                [&] { return unsplash->thumbnailRequests().size() >= 2 || answers.count() > 0; }));
        }
        if (when != "progress callback") {
            service->cancelOperation(ticket);
            QCOMPARE(answers.count(), 1);  // inside the call
            // A second cancel of the same ticket must do nothing, and so must the cancel of an
            // unknown ticket below.
            service->cancelOperation(ticket);
        }
        service->cancelOperation(ticket + 100);
        QVERIFY(answeredOnce());
        QCOMPARE(std::get<0>(answers.last()), ticket);
        QCOMPARE(result(), Cancelled);
        // Before the API reply no page count is known, hence -1. Afterwards it is 1, for 3 photos
        // at 10 per page.
        QCOMPARE(answeredPages(), when == "query" ? -1 : 1);
        QCOMPARE(photos().size(), photosAnswered);
        QCOMPARE(previewed(photos()), previews);
        QCOMPARE(seen.column<1>(), progressSeen);
        QCOMPARE(unsplash->thumbnailRequests(), requested);
    }

    void destroyedDuringQuery_data() {
        QTest::addColumn<bool>("inQuery");
        QTest::newRow("during the query") << true;
        QTest::newRow("during the previews") << false;
    }

    // Destroying the service drops its pending callbacks without calling them.
    void destroyedDuringQuery() {
        QFETCH(bool, inQuery);
        unsplash->setLibrary(UnsplashStandIn::photos(2));
        if (inQuery) {
            // One stalled reply for each of the two searches below.
            unsplash->server().enqueue(HttpReply::stalled());
            unsplash->server().enqueue(HttpReply::stalled());
        }
        unsplash->stallThumbnail("p2");
        search("cats");
        search("dogs");
        // Waits until both queries hang at the same point: at the API request, or at p2 with p1
        // already fetched.
        QVERIFY(KaltorTest::waitUntil([&] {
            return inQuery ? unsplash->server().requestCount() == 2
                           : unsplash->thumbnailRequests().count("p2") == 2;
        }));
        service.reset();
        KaltorTest::spinEventLoop(200);
        QCOMPARE(answers.count(), 0);
        // In the preview row each query reported p1 once before the reset, which makes 2. Nothing
        // may be added afterwards.
        QCOMPARE(progress.count(), inQuery ? 0 : 2);
    }

    // Queries of different tickets run side by side, each answered with its own photos.
    void queriesInterleave() {
        Photos stock = UnsplashStandIn::photos(2);
        unsplash->setLibrary(stock);
        const Ticket first = random(2);
        // Started before the first query is answered. With one photo per page it gets p1 alone,
        // which tells its answer from the other.
        const Ticket second = search("cats", 0, 1);
        QVERIFY(answers.waitForCount(2));
        // The two answers may come in either order, so they are sorted by ticket before they are
        // compared.
        QMap<Ticket, QStringList> byTicket;
        for (const auto& call : answers.calls()) {
            QCOMPARE(std::get<1>(call), Success);
            byTicket.insert(std::get<0>(call), previewed(std::get<3>(call)));
        }
        QCOMPARE(byTicket.value(first), (QStringList{"p1", "p2"}));
        QCOMPARE(byTicket.value(second), QStringList{"p1"});
    }
};

// Supplies main() with the application object that QPixmap needs for the previews.
QTEST_MAIN(UnsplashTest)
#include "tst_unsplash.moc"
