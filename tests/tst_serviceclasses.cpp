/*
 * Pins down which abilities each service class offers and how two of its operations behave when
 * they are withdrawn. The static assertions check the inheritance of the four services at compile
 * time, and the tests then use the same bases at run time through casts. The network tests point a
 * Settings endpoint at a local scripted server before they start an operation, since that server
 * plays the remote side. Recorders collect the callbacks, so that both the answer and the absence
 * of a second one can be checked. The endpoints are shared by the whole process, hence the reset
 * after each test.
 */
#include <type_traits>

#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>
#include <QtTest>

#include "Kaltor/Social/Protocol/GoogleDriveProtocol.h"
#include "Kaltor/Social/Protocol/KaltorCloudProtocol.h"
#include "Kaltor/Social/Protocol/Settings.h"
#include "Kaltor/Social/Protocol/SkypeProtocol.h"
#include "Kaltor/Social/Protocol/YoutubeProtocol.h"
#include "support/MemoryStore.h"
#include "support/ScriptedBrowser.h"
#include "support/ScriptedHttpServer.h"
#include "support/Wait.h"

using namespace Kaltor::Social;
using namespace Kaltor::Social::Ability;

namespace {
static_assert(
    std::is_base_of<BaseProtocol, YoutubeProtocol>::value &&
        std::is_base_of<Protocol<Auth, VideoSharing<DefaultSharingResult>>, YoutubeProtocol>::value,
    "YouTube: Auth and video sharing");
static_assert(
    std::is_base_of<
        Protocol<Auth, File<DefaultSharingResult>, Folder, VideoSharing<DefaultSharingResult>,
                 PhotoSharing<DefaultSharingResult>, AudioSharing<DefaultSharingResult>>,
        GoogleDriveProtocol>::value,
    "Google Drive: files, folders and three sharing abilities");
static_assert(
    std::is_base_of<
        Protocol<Auth, File<KaltorCloudSharingResult>, PhotoSharing<KaltorCloudSharingResult>,
                 VideoSharing<KaltorCloudSharingResult>, UploadingHistory, Quota, Preview>,
        KaltorCloudProtocol>::value,
    "KaltorCloud: files, sharing, history, quota and previews");
static_assert(std::is_base_of<Protocol<Auth>, SkypeProtocol>::value &&
                  std::is_base_of<Protocol<Contacts>, SkypeProtocol>::value &&
                  std::is_base_of<Protocol<Messages>, SkypeProtocol>::value,
              "Skype: three Protocol instances");
// A derived pointer converts to a base only if that base occurs once, so this fails as soon as one
// of these services gains a second Cancel subobject.
static_assert(std::is_convertible<YoutubeProtocol*, Cancel*>::value &&
                  std::is_convertible<KaltorCloudProtocol*, Cancel*>::value &&
                  std::is_convertible<SkypeProtocol*, Cancel*>::value,
              "one shared Cancel");
// is_base_of also holds for an ambiguous base, while is_convertible does not; together they show
// that the base is there but can't be reached directly. Callers have to name Folder or Auth on the
// way, as cancelThroughEitherBase does.
static_assert(std::is_base_of<Cancel, GoogleDriveProtocol>::value &&
                  !std::is_convertible<GoogleDriveProtocol*, Cancel*>::value,
              "Folder's own Cancel makes the conversion ambiguous");
// A pure virtual function left without an implementation turns up here, with a message, before any
// test constructs the service.
static_assert(!std::is_abstract<YoutubeProtocol>::value &&
                  !std::is_abstract<GoogleDriveProtocol>::value &&
                  !std::is_abstract<KaltorCloudProtocol>::value &&
                  !std::is_abstract<SkypeProtocol>::value,
              "every service implements all of its abilities");
static_assert(std::is_base_of<DefaultSharingResult, KaltorCloudSharingResult>::value,
              "the cloud's result extends the default one");
}  // namespace

class ServiceClassesTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this after each data row too. A row's server is a local object, so an endpoint
    // left in place would lead the next row to a server that is gone.
    void cleanup() { Settings::restoreDefaults(); }

    // Hosts reach abilities by cross-casting from the QObject they hold.
    void abilitiesAreReachedFromTheObject() {
        const OAuth2::AuthInfo info{"id", "secret", "scope", "http://127.0.0.1:8080/", "", ""};
        YoutubeProtocol youtube(info);
        GoogleDriveProtocol drive(info);
        KaltorCloudProtocol cloud(info, nullptr);
        SkypeProtocol skype;
        // The upcast to QObject discards the static type, so the casts in the loop must find the
        // abilities from run-time type information alone. They give null if a base is missing or
        // ambiguous.
        for (QObject* object : {static_cast<QObject*>(&youtube), static_cast<QObject*>(&drive),
                                static_cast<QObject*>(&cloud), static_cast<QObject*>(&skype)}) {
            QVERIFY(dynamic_cast<Auth*>(object));
            QVERIFY(dynamic_cast<BaseProtocol*>(object));
        }
        QVERIFY(dynamic_cast<Folder*>(static_cast<QObject*>(&drive)));
        QVERIFY(dynamic_cast<Quota*>(static_cast<QObject*>(&cloud)));
        QVERIFY(dynamic_cast<Contacts*>(static_cast<QObject*>(&skype)));
        QVERIFY(dynamic_cast<Messages*>(static_cast<QObject*>(&skype)));
        QCOMPARE(youtube.serviceName().isEmpty(), false);
    }

    // The drive's one cancelOperation answers alike through either Cancel base.
    void cancelThroughEitherBase_data() {
        QTest::addColumn<bool>("throughFolder");
        QTest::newRow("through Folder") << true;
        QTest::newRow("through Auth") << false;
    }

    void cancelThroughEitherBase() {
        QFETCH(bool, throughFolder);
        KaltorTest::ScriptedHttpServer api;
        QVERIFY(api.listen());
        // With a reply that stalls, the query stays open until the test cancels it, so the one
        // answer recorded comes from the cancel.
        api.setFallback(
            [](const KaltorTest::HttpRequest&) { return KaltorTest::HttpReply::stalled(); });
        QVERIFY(Settings::setEndpoint(Settings::Endpoint::GoogleApi, api.origin()));

        const OAuth2::AuthInfo info{"id", "secret", "scope", "http://127.0.0.1:8080/", "", ""};
        GoogleDriveProtocol drive(info);
        drive.setStore(new KaltorTest::MemoryStore);
        KaltorTest::CallbackRecorder<Ticket, RequestResult, QString> names;
        const Ticket ticket = drive.userName(names.callback());
        // The request has to reach the server first; otherwise the cancel would only be tested on
        // a query that had not left yet.
        QVERIFY(KaltorTest::waitUntil([&] { return api.requestCount() == 1; }));

        // The first cast picks one of the two Cancel subobjects, and the second is then
        // unambiguous. Both must lead to the same override, so the rest of the test is identical
        // for the two rows.
        Cancel& cancel = throughFolder ? static_cast<Cancel&>(static_cast<Folder&>(drive))
                                       : static_cast<Cancel&>(static_cast<Auth&>(drive));
        cancel.cancelOperation(ticket);
        QCOMPARE(names.count(), 1);  // answered inside the call
        // An account query judges the empty body alone, so a cancel reads as a failure.
        QCOMPARE(names.last(), std::make_tuple(ticket, Failure, QString()));
        // A ticket that has been answered is spent: cancelling it again must do nothing. Spinning
        // the event loop gives a queued second answer the chance to show up in the count.
        cancel.cancelOperation(ticket);
        KaltorTest::spinEventLoop();
        QCOMPARE(names.count(), 1);
    }

    // The redirect URI of a browser sign-in names the host the application gave, and a
    // "localhost" one is reachable over IPv6 as well, where browsers may resolve it first. The
    // pending sign-in is withdrawn by logout or by a second auth, and answered Cancelled.
    void signInRedirectKeepsTheHost_data() {
        QTest::addColumn<QString>("service");
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("withdrawnBySecondAuth");
        QTest::addColumn<QString>("policy");  // the application's own redirect template
        // Two services with two hosts each give four rows, and the template row below makes five.
        for (const QString service : {"YouTube", "Google Drive"}) {
            QTest::newRow(qPrintable(service + ", 127.0.0.1, logout"))
                << service << "127.0.0.1" << false << QString();
            QTest::newRow(qPrintable(service + ", localhost, second auth"))
                << service << "localhost" << true << QString();
        }
        QTest::newRow("Google Drive, the application's own template")
            << "Google Drive"
            << "localhost" << false << "http://localhost:%1/callback";
    }

    void signInRedirectKeepsTheHost() {
        QFETCH(QString, service);
        QFETCH(QString, host);
        QFETCH(bool, withdrawnBySecondAuth);
        QFETCH(QString, policy);
        KaltorTest::ScriptedHttpServer accounts;
        QVERIFY(accounts.listen());
        QVERIFY(Settings::setEndpoint(Settings::Endpoint::GoogleAccounts, accounts.origin()));
        KaltorTest::ScriptedBrowser browser;
        browser.requestFavicon = false;

        // A template of the application's own stands over its redirect URL.
        const QString redirectUrl = policy.isEmpty() ? "http://" + host + ":0/callback"
                                                     : QStringLiteral("http://127.0.0.1:0/other");
        const OAuth2::AuthInfo info{"id", "secret", "scope", redirectUrl, "", policy};
        // The unique_ptr owns the service, while auth only points into it. The pointer is taken
        // before the move, because the typed unique_ptr is null afterwards.
        std::unique_ptr<BaseProtocol> object;
        Auth* auth = nullptr;
        if (service == "YouTube") {
            auto youtube = std::make_unique<YoutubeProtocol>(info);
            auth = youtube.get();
            object = std::move(youtube);
        } else {
            auto drive = std::make_unique<GoogleDriveProtocol>(info);
            auth = drive.get();
            object = std::move(drive);
        }
        object->setStore(new KaltorTest::MemoryStore);
        KaltorTest::CallbackRecorder<Ticket, RequestResult> answers;
        const Ticket first = auth->auth({}, answers.callback());
        // The redirect address with its real port can be read only from the page that the browser
        // is asked to open.
        QVERIFY(KaltorTest::waitUntil([&] { return browser.opened().size() == 1; }));

        const QUrl redirect(
            QUrlQuery(browser.opened().first()).queryItemValue("redirect_uri", QUrl::FullyDecoded));
        QCOMPARE(redirect.host(), host);
        QCOMPARE(redirect.path(), QString("/callback"));
        QVERIFY(redirect.port() > 0);
        if (host == "localhost") {
            // Listening on the IPv6 loopback first tells a machine without IPv6 from a sign-in
            // that does not listen there. QSKIP ends only the current row.
            QTcpServer probe;
            if (!probe.listen(QHostAddress::LocalHostIPv6, 0)) QSKIP("No IPv6 loopback here");
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHostIPv6, quint16(redirect.port()));
            QVERIFY(socket.waitForConnected(2000));
        }
        // One recorder serves both sign-ins, so the ticket in the last answer tells which was
        // withdrawn. The second auth ends the first with Cancelled before it returns, and logout
        // then ends the second.
        if (withdrawnBySecondAuth) {
            const Ticket second = auth->auth({}, answers.callback());
            QCOMPARE(answers.count(), 1);  // inside the call
            QCOMPARE(answers.last(), std::make_tuple(first, Cancelled));
            auth->logout();
            QCOMPARE(answers.count(), 2);
            QCOMPARE(answers.last(), std::make_tuple(second, Cancelled));
        } else {
            auth->logout();
            QCOMPARE(answers.count(), 1);
            QCOMPARE(answers.last(), std::make_tuple(first, Cancelled));
        }
        KaltorTest::spinEventLoop();
        QCOMPARE(answers.count(), withdrawnBySecondAuth ? 2 : 1);
    }
};

// The Q_OBJECT class is defined in a .cpp file, so its moc output has to be included here, after
// the class.
QTEST_MAIN(ServiceClassesTest)
#include "tst_serviceclasses.moc"
