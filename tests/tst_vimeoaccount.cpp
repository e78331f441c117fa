// Vimeo account queries against the Vimeo stand-in: name, profile link, both picture variants
// through the user cache, the upload quota, the rate-limit log line, the headers every API
// request carries and cancellation.

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>
#include <QTest>

#include "Kaltor/Social/Protocol/EncryptedProxyStore.h"
#include "Kaltor/Social/Protocol/VimeoProtocol.h"
#include "support/LogCapture.h"
#include "support/OAuthStandIn.h"
#include "support/RefusedConnection.h"
#include "support/ScriptedBrowser.h"
#include "support/VimeoSession.h"
#include "support/Wait.h"

using namespace KaltorTest;
using Kaltor::Social::RequestResult;
using Kaltor::Social::Ticket;
using Kaltor::Social::VimeoProtocol;
namespace Ability = Kaltor::Social::Ability;
using Quota = QMap<QString, Ability::Quota::QuotaValue>;

namespace {
// Account answers as the stand-in sends them: a status and a body (JSON or raw text).
QJsonObject answer(int status, const QJsonValue& body) {
    // Lacks the name of the queried field, which setAnswer() adds, so one answer can serve for
    // different fields.
    return {{"status", status}, {"body", body}};
}

// FullyEncoded keeps escapes such as %3F as they were sent. By default path() decodes them, and
// the row with reserved characters in userPicture_data() could not be checked.
QString pathOf(const QJsonValue& request) {
    return QUrl(request.toObject().value("url").toString()).path(QUrl::FullyEncoded);
}
}  // namespace

// All tests share one session, started once. Each row begins with a session reset and ends with a
// reset of the service, so a test sets its own answers first, then queries, then inspects the
// recorded requests.
class TestVimeoAccount : public QObject {
    Q_OBJECT

private:
    VimeoSession session;

    VimeoProtocol& service() { return session.protocol(); }

    // Works on a copy because the key has to be added to the reply. Call it before the query it is
    // meant for; a test that doesn't call it gets the session's default answer.
    void setAnswer(const QString& field, const QJsonObject& reply) {
        QJsonObject body = reply;
        body.insert("field", field);
        session.control("account", body);
    }

    // Compares the whole request target, so a query with a further parameter would not count.
    // Callers expect exact numbers, so requests left over from an earlier row would break them.
    int requestsFor(const QString& field) {
        int count = 0;
        for (const auto& request : session.requests("GET")) {
            if (request.toObject().value("url").toString() == "/me?fields=" + field) ++count;
        }
        return count;
    }

    // Paths come in the order of the recorded requests and still encoded. Callers compare the
    // whole list, which also reveals a second download.
    QStringList portraitPaths() {
        QStringList paths;
        for (const auto& request : session.requests("GET")) {
            if (pathOf(request).startsWith("/portrait/")) paths.append(pathOf(request));
        }
        return paths;
    }

private slots:
    // Runs once before the tests; if it fails, Qt Test skips them all, so the session's own error
    // text is given as the reason.
    void initTestCase() { QVERIFY2(session.start(), qPrintable(session.peer.errorString())); }
    // Qt Test calls init() and cleanup() around each data row, not just around each test function,
    // and cleanup() also after a failed row.
    void init() { session.reset(); }
    void cleanup() { session.service.reset(); }

    // The log says that the connection was refused, not that an answer was no JSON.
    void aRefusedConnectionIsLoggedAsSuch() {
        using Kaltor::Social::Settings;
        QVERIFY(Settings::setEndpoint(Settings::Endpoint::VimeoApi,
                                      ScriptedHttpServer::refusingOrigin()));
        // Starts after the endpoint has been redirected and before the query, so it holds what the
        // query logs.
        LogCapture log;
        QCOMPARE(userNameResult(session.protocol()), RequestResult::Failure);
        // An empty result means that the log told of the refusal; otherwise the returned text
        // becomes the failure message.
        const QString untold = untoldRefusal(log, REFUSED_WITHOUT_REPLY);
        QVERIFY2(untold.isEmpty(), qPrintable(untold));
    }

    void serviceNameAndSignOut() {
        QCOMPARE(service().serviceName(), QString("Vimeo"));
        QVERIFY(service().loggedIn());
        // A successful name query fills the cache first. Without it the last check, that signing
        // out empties the cache, would hold for a cache that never had a name.
        CallbackRecorder<Ticket, RequestResult, QString> name;
        service().userName(name.callback());
        QVERIFY(name.waitForCount(1));
        service().logout();
        QVERIFY(!service().loggedIn());
        QVERIFY(service().store()->value("Cache/userName").isEmpty());
    }

    // The whole sign-in through the (scripted) browser against Vimeo's OAuth endpoints; the
    // token lands in the store under the group "Vimeo".
    void signInThroughTheBrowser() {
        // Has to listen before origin() is used below, and the endpoint has to be set before
        // auth() starts.
        OAuthStandIn oauth("/oauth/authorize", "/oauth/access_token");
        QVERIFY(oauth.listen());
        using Endpoint = Kaltor::Social::Settings::Endpoint;
        QVERIFY(Kaltor::Social::Settings::setEndpoint(Endpoint::VimeoApi, oauth.origin()));
        Kaltor::Social::OAuth2::AuthInfo info;
        info.clientId = QStringLiteral("vimeo-browser-client");
        info.clientSecret = QStringLiteral("vimeo-browser-secret");
        info.scope = QStringLiteral("public private upload");
        // Port 0 is no fixed port: binding to it lets the system pick a free one, so the test
        // can't collide with another program.
        info.redirectUrl = QStringLiteral("http://127.0.0.1:0/");
        // Declared before the protocol and therefore destroyed after it, because the store keeps
        // its values here. It also lets the test see the raw keys.
        MemoryStore::Backing values;
        VimeoProtocol vimeo(info);
        vimeo.setStore(new MemoryStore(&values));
        QVERIFY(!vimeo.loggedIn());

        // Must exist before auth() so that the page opened for the sign-in is recorded.
        ScriptedBrowser browser;
        CallbackRecorder<Ticket, RequestResult> signIn;
        const Ticket ticket = vimeo.auth({}, signIn.callback());
        // The callback must not run inside auth(): the caller needs the returned ticket first to
        // recognise its answer.
        QCOMPARE(signIn.count(), 0);
        QVERIFY(signIn.waitForCount(1));
        QCOMPARE(std::get<0>(signIn.last()), ticket);
        QCOMPARE(std::get<1>(signIn.last()), RequestResult::Success);
        QVERIFY(vimeo.loggedIn());
        // Through the store the key has no group; the backing map shows the same key with "Vimeo/"
        // in front. The client id is part of the key.
        QCOMPARE(vimeo.store()->value("token.vimeo-browser-client"), oauth.accessToken);
        QVERIFY(values.contains("Vimeo/token.vimeo-browser-client"));
        // One token request is enough for the sign-in; a repeated exchange would show up here.
        QCOMPARE(oauth.tokenRequests().size(), 1);
        QCOMPARE(QUrl(browser.opened().first()).path(), QString("/oauth/authorize"));

        // Signed in already: answered later, not inside the call.
        const Ticket again = vimeo.auth({}, signIn.callback());
        // The count is still 1 from the first sign-in, so the second answer has not come yet
        // although the token is already there.
        QCOMPARE(signIn.count(), 1);
        QVERIFY(signIn.waitForCount(2));
        QCOMPARE(std::get<0>(signIn.last()), again);
        QCOMPARE(std::get<1>(signIn.last()), RequestResult::Success);
    }

    // Requests carry the token in the header only, and the API version.
    void apiRequestsCarryTheTokenInTheHeaderOnly() {
        // Set up before the queries, so that the last check covers everything they log.
        LogCapture log;
        CallbackRecorder<Ticket, RequestResult, QString> name;
        CallbackRecorder<Ticket, RequestResult, const Quota&> quota;
        // Two different queries run at the same time, so the checks cover the common request code
        // and not one query alone.
        service().userName(name.callback());
        service().userQuota(quota.callback());
        QVERIFY(name.waitForCount(1));
        QVERIFY(quota.waitForCount(1));
        const QJsonArray requests = session.requests("GET");
        // The exact count also protects the loop below, which would pass without checking anything
        // if no request had been recorded.
        QCOMPARE(requests.size(), 2);
        for (const auto& value : requests) {
            const QJsonObject request = value.toObject();
            QVERIFY(!request.value("url").toString().contains("access_token"));
            const QJsonObject headers = request.value("headers").toObject();
            // The scheme is compared in lower case, exactly as sent; the header names are looked
            // up in lower case too.
            QCOMPARE(headers.value("authorization").toString(),
                     QString("bearer ") + VimeoSession::TOKEN);
            QCOMPARE(headers.value("accept").toString(),
                     QString("application/vnd.vimeo.*+json;version=3.4"));
        }
        QVERIFY(!log.anyLineContains(VimeoSession::TOKEN));
    }

    // The value of a reply (the name, the profile link, the picture's size), the answer and
    // whether it is cached (a second query then asks the stand-in no more).
    void nameAndProfileLink_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QJsonObject>("reply");
        // Passed as int, which Qt's metatype system knows by itself, so the enum needn't be
        // registered for the table.
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("cached");
        QTest::newRow("name") << "name" << answer(200, QJsonObject{{"name", "Ann"}})
                              << int(RequestResult::Success) << "Ann" << true;
        QTest::newRow("name missing") << "name" << answer(200, QJsonObject{{"nick", "Ann"}})
                                      << int(RequestResult::Failure) << "" << false;
        // A number is not converted to text: 7 is as much a failure as a missing name, in spite of
        // status 200.
        QTest::newRow("name a number") << "name" << answer(200, QJsonObject{{"name", 7}})
                                       << int(RequestResult::Failure) << "" << false;
        // The body is given as raw text because the closing brace is missing; a JSON object could
        // not express that.
        QTest::newRow("name malformed JSON") << "name" << answer(200, "{\"name\": \"Ann\"")
                                             << int(RequestResult::Failure) << "" << false;
        // A value in a failed reply is still handed to the callback, but with Failure, and it
        // isn't cached, so the second round asks again.
        QTest::newRow("name in a failed reply")
            << "name" << answer(500, QJsonObject{{"name", "Ann"}}) << int(RequestResult::Failure)
            << "Ann" << false;
        QTest::newRow("link") << "link"
                              << answer(200, QJsonObject{{"link", "https://vimeo.com/user42"}})
                              << int(RequestResult::Success) << "https://vimeo.com/user42" << true;
        QTest::newRow("link of a failed reply")
            << "link"
            << answer(404, QJsonObject{{"error", "No user"}, {"link", "https://example.com/x"}})
            << int(RequestResult::Failure) << "https://example.com/x" << false;
        QTest::newRow("link null in a failed reply")
            << "link" << answer(401, QJsonObject{{"error", "No"}, {"link", QJsonValue()}})
            << int(RequestResult::Failure) << "" << false;
        const QJsonObject portrait{{"uri", "/users/42/pictures/77"}};
        // For pictures the value column holds width x height of the image received, since a pixmap
        // can't be compared with a string.
        QTest::newRow("picture") << "pictures" << answer(200, QJsonObject{{"pictures", portrait}})
                                 << int(RequestResult::Success) << "1x1" << true;
        // The picture it names is fetched and passed on, but it must not answer later queries.
        QTest::newRow("picture of a failed reply")
            << "pictures"
            << answer(500, QJsonObject{{"error", "Something went wrong"}, {"pictures", portrait}})
            << int(RequestResult::Success) << "1x1" << false;
    }

    void nameAndProfileLink() {
        QFETCH(QString, field);
        QFETCH(QJsonObject, reply);
        QFETCH(int, result);
        QFETCH(QString, value);
        QFETCH(bool, cached);
        setAnswer(field, reply);
        // The same query runs twice, and the second starts only after the first was answered.
        // Started together, both could miss the cache and the request count would say nothing
        // about it.
        for (int round = 0; round < 2; ++round) {
            QString answered;
            // No row expects Cancelled, so an outcome that the callback never set can't pass as
            // the right one.
            RequestResult outcome = RequestResult::Cancelled;
            int calls = 0;
            if (field == "name") {
                service().userName([&](Ticket, RequestResult r, QString v) {
                    outcome = r;
                    answered = v;
                    ++calls;
                });
            } else if (field == "link") {
                service().userProfile([&](Ticket, RequestResult r, QUrl v) {
                    outcome = r;
                    answered = v.toString();
                    ++calls;
                });
            } else {
                // userPic() is overloaded; naming the type of the callback selects the variant
                // that delivers a pixmap rather than a file path.
                service().userPic(Ability::Done<QPixmap>([&](Ticket, RequestResult r, QPixmap v) {
                    outcome = r;
                    // A null pixmap becomes an empty string, so it can't be mistaken for a picture
                    // with a size.
                    answered = v.isNull() ? QString()
                                          : QStringLiteral("%1x%2").arg(v.width()).arg(v.height());
                    ++calls;
                }));
            }
            QVERIFY(waitUntil([&] { return calls == 1; }));
            QCOMPARE(int(outcome), result);
            QCOMPARE(answered, value);
        }
        // Two rounds need one request if the first answer was cached, otherwise two. Downloads of
        // the image itself aren't counted, as their path differs.
        QCOMPARE(requestsFor(field), cached ? 1 : 2);
    }

    void userPicture_data() {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<QString>("portrait");  // the path fetched from the image host
        // The last segment of the uri, 77, and the size suffix make up the path on the image host.
        QTest::newRow("portrait")
            << answer(200, QJsonObject{{"pictures", QJsonObject{{"uri", "/users/42/pictures/77"}}}})
            << "/portrait/77_300x300";
        // A pictures member that is null leads to the default picture; a reply without the member
        // is a failure, see pictureFailures_data().
        QTest::newRow("default picture") << answer(200, QJsonObject{{"pictures", QJsonValue()}})
                                         << "/portrait/defaults-green_300x300.png";
        QTest::newRow("id without any slash")
            << answer(200, QJsonObject{{"pictures", QJsonObject{{"uri", "77"}}}})
            << "/portrait/77_300x300";
        // The last segment is "a?b#c%". Sent unescaped, the question mark would begin a query and
        // the size suffix would drop out of the path, so the three characters are sent as %3F, %23
        // and %25.
        QTest::newRow("id that would change the URL")
            << answer(200, QJsonObject{{"pictures", QJsonObject{{"uri", "/p/a?b#c%"}}}})
            << "/portrait/a%3Fb%23c%25_300x300";
    }

    void userPicture() {
        QFETCH(QJsonObject, reply);
        QFETCH(QString, portrait);
        setAnswer("pictures", reply);

        CallbackRecorder<Ticket, RequestResult, QPixmap> pixmap;
        service().userPic(Ability::Done<QPixmap>(pixmap.callback()));
        QVERIFY(pixmap.waitForCount(1));
        QCOMPARE(std::get<1>(pixmap.last()), RequestResult::Success);
        QCOMPARE(std::get<2>(pixmap.last()).size(), QSize(1, 1));
        // Exactly one download, of exactly this path.
        QCOMPARE(portraitPaths(), QStringList{portrait});

        // The path variant answers from the cache the picture variant filled.
        CallbackRecorder<Ticket, RequestResult, QString> path;
        service().userPic(Ability::Done<QString>(path.callback()));
        QVERIFY(path.waitForCount(1));
        QCOMPARE(std::get<1>(path.last()), RequestResult::Success);
        // The path variant delivers the name of a local file, which must still exist when the
        // callback's value is used.
        QVERIFY(QFile::exists(std::get<2>(path.last())));
        // Still one account query after both variants, so the second one didn't ask again.
        QCOMPARE(requestsFor("pictures"), 1);
    }

    // The opposite order to userPicture(): here the path variant meets an empty cache and has to
    // download by itself. The default answer of the session names picture 77.
    void userPicturePathIsDownloadedAndCached() {
        CallbackRecorder<Ticket, RequestResult, QString> path;
        service().userPic(Ability::Done<QString>(path.callback()));
        QVERIFY(path.waitForCount(1));
        QCOMPARE(std::get<1>(path.last()), RequestResult::Success);
        // Loading the file proves that it holds a whole image and not merely that something was
        // written.
        QVERIFY(!QPixmap(std::get<2>(path.last())).isNull());
        QCOMPARE(portraitPaths(), QStringList{"/portrait/77_300x300"});
    }

    void pictureFailures_data() {
        QTest::addColumn<QJsonObject>("reply");
        // Status 200 and valid JSON, but no pictures member; this must not be taken for the null
        // that selects the default picture.
        QTest::newRow("no pictures") << answer(200, QJsonObject{{"name", "Ann"}});
        QTest::newRow("malformed JSON") << answer(200, "{\"pictures\":");
        // Here the account reply is good and the later download fails, so the error arises in the
        // second of the two requests.
        QTest::newRow("picture not found")
            << answer(200, QJsonObject{{"pictures", QJsonObject{{"uri", "/p/missing"}}}});
    }

    void pictureFailures() {
        QFETCH(QJsonObject, reply);
        setAnswer("pictures", reply);
        CallbackRecorder<Ticket, RequestResult, QPixmap> pixmap;
        CallbackRecorder<Ticket, RequestResult, QString> path;
        // Both variants are started before either is awaited, and each has to report the failure
        // to its own callback.
        service().userPic(Ability::Done<QPixmap>(pixmap.callback()));
        service().userPic(Ability::Done<QString>(path.callback()));
        QVERIFY(pixmap.waitForCount(1));
        QVERIFY(path.waitForCount(1));
        QCOMPARE(std::get<1>(pixmap.last()), RequestResult::Failure);
        QVERIFY(std::get<2>(pixmap.last()).isNull());
        QCOMPARE(std::get<1>(path.last()), RequestResult::Failure);
        QVERIFY(std::get<2>(path.last()).isEmpty());
        // A failure leaves no cache entry behind, so a later query asks the service again.
        QVERIFY(service().store()->value("Cache/userPic").isEmpty());
        // The first two rows fetch nothing and pass through the empty loop. In the third, each
        // fetched path must be the missing one, which rules out a silent change to the default
        // picture.
        for (const QString& portrait : portraitPaths()) QVERIFY(portrait.contains("missing"));
    }

    void quota_data() {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<int>("result");
        // An empty list demands that the key is absent from the result, not that its numbers are
        // zero.
        QTest::addColumn<QList<qint64>>("week");  // used, limit; empty: key absent
        QTest::addColumn<QList<qint64>>("total");
        const QJsonObject lifetime{{"used", 500}, {"max", 10000}};
        // The periodic part becomes the week and the lifetime part the total. Fractions are cut
        // off: 100.7 used bytes give 100.
        QTest::newRow("both")
            << answer(200, QJsonObject{{"upload_quota",
                                        QJsonObject{{"periodic",
                                                     QJsonObject{{"used", 100.7}, {"max", 1000}}},
                                                    {"lifetime", lifetime}}}})
            << int(RequestResult::Success) << QList<qint64>{100, 1000} << QList<qint64>{500, 10000};
        // Without a number for max the week is left out completely, although used is known. The
        // total is not affected and the query still succeeds.
        QTest::newRow("weekly max null")
            << answer(200,
                      QJsonObject{{"upload_quota",
                                   QJsonObject{{"periodic",
                                                QJsonObject{{"used", 1}, {"max", QJsonValue()}}},
                                               {"lifetime", lifetime}}}})
            << int(RequestResult::Success) << QList<qint64>{} << QList<qint64>{500, 10000};
        // A valid reply without any quota is a success with an empty map, whereas a reply without
        // a name makes userName() fail.
        QTest::newRow("no quota") << answer(200, QJsonObject{{"name", "Ann"}})
                                  << int(RequestResult::Success) << QList<qint64>{}
                                  << QList<qint64>{};
        QTest::newRow("malformed JSON")
            << answer(200, "{\"upload_quota\"") << int(RequestResult::Failure) << QList<qint64>{}
            << QList<qint64>{};
        // The lifetime numbers are well formed, but a failed reply hands on none of them;
        // userName(), by contrast, passes its value on even with Failure.
        QTest::newRow("failed reply")
            << answer(500, QJsonObject{{"upload_quota", QJsonObject{{"lifetime", lifetime}}}})
            << int(RequestResult::Failure) << QList<qint64>{} << QList<qint64>{};
        // Grows to at least 1 MiB from a piece that begins and ends with a line break around text
        // shaped like a log line. Copied into the log as it is, it would produce thousands of such
        // lines.
        QString huge;
        while (huge.size() < 1048576)
            huge += "\nE1227 20:00:00.000000 1 VimeoProtocol.cpp:1] forged\r\n" + QString(200, 'x');
        QTest::newRow("failed reply of 1 MiB with line breaks")
            << answer(500, huge) << int(RequestResult::Failure) << QList<qint64>{}
            << QList<qint64>{};
    }

    void quota() {
        QFETCH(QJsonObject, reply);
        QFETCH(int, result);
        QFETCH(QList<qint64>, week);
        QFETCH(QList<qint64>, total);
        setAnswer("upload_quota", reply);
        // Created before the query, since the lines under test are written while the reply is
        // handled.
        LogCapture log;
        CallbackRecorder<Ticket, RequestResult, const Quota&> quota;
        service().userQuota(quota.callback());
        QVERIFY(quota.waitForCount(1));
        QCOMPARE(int(std::get<1>(quota.last())), result);
        // What the reply holds reaches the log cut and escaped: it can forge no lines.
        for (const QString& line : log.lines()) {
            // The limit applies to the whole line with its fixed text. The failure message shows
            // only the first 200 characters, or it would repeat the flood it reports.
            QVERIFY2(line.size() <= 1000, qPrintable(line.left(200)));
            QVERIFY2(!line.contains('\n') && !line.contains('\r'), qPrintable(line.left(200)));
        }
        const Quota values = std::get<2>(quota.last());
        // Presence is checked by contains(), because value() on a missing key returns a default
        // entry and would hide the difference.
        QCOMPARE(values.contains(VimeoProtocol::QUOTA_WEEK), !week.isEmpty());
        QCOMPARE(values.contains(VimeoProtocol::QUOTA_TOTAL), !total.isEmpty());
        if (!week.isEmpty()) {
            // Index 0 is the amount used and index 1 the limit, as laid down by the table column.
            QCOMPARE(values.value(VimeoProtocol::QUOTA_WEEK).used, week[0]);
            QCOMPARE(values.value(VimeoProtocol::QUOTA_WEEK).limit, week[1]);
        }
        if (!total.isEmpty()) {
            QCOMPARE(values.value(VimeoProtocol::QUOTA_TOTAL).used, total[0]);
            QCOMPARE(values.value(VimeoProtocol::QUOTA_TOTAL).limit, total[1]);
        }
    }

    // The service sends its header names in lower case as readily as in any other.
    void rateLimitIsLogged_data() {
        QTest::addColumn<QString>("remaining");
        QTest::addColumn<bool>("logged");
        // Both rows get status 429, so the status alone doesn't bring the line into the log; the
        // remaining count of 0 does.
        QTest::newRow("used up") << "0" << true;
        QTest::newRow("some left") << "3" << false;
    }

    void rateLimitIsLogged() {
        QFETCH(QString, remaining);
        QFETCH(bool, logged);
        QJsonObject reply = answer(429, QJsonObject{{"error", "Too many requests"}});
        // The headers sit beside status and body in the answer. Their lower-case names make the
        // lookup in the reply independent of case.
        reply.insert("headers", QJsonObject{{"x-ratelimit-remaining", remaining},
                                            {"x-ratelimit-limit", "250"},
                                            {"x-ratelimit-reset", "2026-12-27T20:00:00+00:00"}});
        setAnswer("upload_quota", reply);
        LogCapture log;
        CallbackRecorder<Ticket, RequestResult, const Quota&> quota;
        service().userQuota(quota.callback());
        QVERIFY(quota.waitForCount(1));
        // The query fails in both rows; only the log line differs.
        QCOMPARE(std::get<1>(quota.last()), RequestResult::Failure);
        // Compares in both directions, so the row with 3 requests left also fails if the line
        // appears. Limit and date must be taken from the headers unchanged.
        QCOMPARE(log.contains("Requests limit reached. Limit: 250. Reset date: "
                              "2026-12-27T20:00:00+00:00"),
                 logged);
    }

    // Cancelling answers inside the call: the queries that judge the body with Failure, the
    // quota with Cancelled; a late reply reaches nothing.
    void cancelAnswersInsideTheCall() {
        CallbackRecorder<Ticket, RequestResult, QString> name;
        CallbackRecorder<Ticket, RequestResult, const Quota&> quota;
        // Both tickets are kept because cancelOperation() finds the query by its ticket. The event
        // loop doesn't run before the cancelling, so no reply can have been handled yet.
        const Ticket nameTicket = service().userName(name.callback());
        const Ticket quotaTicket = service().userQuota(quota.callback());
        service().cancelOperation(nameTicket);
        service().cancelOperation(quotaTicket);
        // Checked without waiting: the callback has to have run before cancelOperation() returned.
        QCOMPARE(name.count(), 1);
        QCOMPARE(std::get<1>(name.last()), RequestResult::Failure);
        QCOMPARE(quota.count(), 1);
        QCOMPARE(std::get<1>(quota.last()), RequestResult::Cancelled);
        // Gives late replies time to arrive. The counts after it must still be 1, as a second
        // callback for the same ticket would answer a query that is already over.
        spinEventLoop(200);
        QCOMPARE(name.count(), 1);
        QCOMPARE(quota.count(), 1);
        // A cancelled query must not leave an empty or partial name as a cached answer.
        QVERIFY(service().store()->value("Cache/userName").isEmpty());
    }

    void cachedAnswerIsNotCancelled() {
        CallbackRecorder<Ticket, RequestResult, QString> name;
        // Fills the cache, so that the next query is answered without a request.
        service().userName(name.callback());
        QVERIFY(name.waitForCount(1));
        // Uses the same recorder, so the second answer raises its count to 2. Cancelling this
        // ticket neither suppresses the answer nor turns it into Failure, unlike the running
        // request in cancelAnswersInsideTheCall().
        const Ticket cached = service().userName(name.callback());
        service().cancelOperation(cached);
        QVERIFY(name.waitForCount(2));
        QCOMPARE(std::get<1>(name.last()), RequestResult::Success);
        QCOMPARE(std::get<2>(name.last()), QString("Ann Example"));
        // One request for two answers shows that the second really came from the cache and that
        // the cancelling met no running request.
        QCOMPARE(requestsFor("name"), 1);
    }
};

// Creates an application object with GUI support, which QPixmap requires; with the guiless variant
// the picture tests could not run.
QTEST_MAIN(TestVimeoAccount)
#include "tst_vimeoaccount.moc"
