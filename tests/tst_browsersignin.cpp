#include <memory>

#include <QtTest>

#include "Kaltor/Social/Protocol/OAuth2.h"
#include "Kaltor/Social/Protocol/Settings.h"
#include "o2/O2Google.h"
#include "support/ChannelAnswers.h"
#include "support/GoogleAccountsStandIn.h"
#include "support/HeadlessChromium.h"
#include "support/LogCapture.h"
#include "support/MemoryStore.h"
#include "support/Wait.h"

using Kaltor::Social::OAuth2;
using Kaltor::Social::Settings;
using Kaltor::Social::Ticket;
using KaltorTest::GoogleAccountsStandIn;
using KaltorTest::HeadlessChromium;
using KaltorTest::MemoryStore;

namespace {
const QString CLIENT_ID = QString::fromLatin1(GoogleAccountsStandIn::CLIENT_ID);
const QString FAVICON_LOG =
    QStringLiteral("The sign-in reply server answered /favicon.ico with 404");
const int FAVICON_WAIT_MS = 3000;
const int SIGN_IN_WAIT_MS = 20000;
}  // namespace

// The sign-in with a real browser: headless Chromium opens the authorisation page of a loopback
// stand-in, follows its redirect to the reply server, and the code is exchanged.
class BrowserSignInTest : public QObject {
    Q_OBJECT

    std::unique_ptr<HeadlessChromium> chromium;
    std::unique_ptr<GoogleAccountsStandIn> accounts;
    MemoryStore::Backing backing;
    O2Google* o2 = nullptr;
    std::unique_ptr<OAuth2> channel;
    KaltorTest::ChannelAnswers answers;

    void makeChannel() {
        o2 = GoogleAccountsStandIn::newAuthenticator(
            &backing, "https://www.googleapis.com/auth/youtube.upload");
        channel = std::make_unique<OAuth2>(o2);
        channel->setProgramName("Kaltor Test");
        answers.listenTo(channel.get());
    }

private slots:
    void initTestCase() {
        chromium = std::make_unique<HeadlessChromium>();
        QString reason;
        // Chromium is the real browser these tests sign in with: without it they fail.
        QVERIFY2(chromium->probe(&reason),
                 qPrintable("Headless Chromium cannot start on this machine (" + reason +
                            "); install it with scripts/install-deps.sh"));
    }

    void init() {
        accounts = std::make_unique<GoogleAccountsStandIn>();
        QVERIFY(accounts->start());
        backing.clear();
        answers.clear();
    }

    void cleanup() {
        chromium->close();
        chromium->dumpDom = true;
        channel.reset();
        accounts.reset();
        Settings::restoreDefaults();
    }

    void signInSucceeds() {
        makeChannel();
        const int openedBefore = chromium->openedCount();
        const Ticket ticket = channel->auth();
        QCOMPARE(chromium->openedCount(), openedBefore + 1);
        QVERIFY(KaltorTest::waitUntil([&] { return !answers.isEmpty(); }, SIGN_IN_WAIT_MS));
        QCOMPARE(answers.size(), 1);
        QCOMPARE(answers.first().ticket, ticket);
        QCOMPARE(answers.first().result, Kaltor::Social::Success);
        QVERIFY(channel->loggedIn());
        QCOMPARE(o2->token(), QString("access-1"));
        QCOMPARE(backing.value("refreshtoken." + CLIENT_ID), QString("refresh-1"));

        // Chromium really went through the stand-in and showed the reply page.
        QCOMPARE(accounts->authorizeRequests().size(), 1);
        QCOMPARE(accounts->tokenRequests().size(), 1);
        QVERIFY(KaltorTest::waitUntil([&] { return chromium->finished(); }, SIGN_IN_WAIT_MS));
        QVERIFY2(chromium->output().contains("<h1>Success!</h1>"), chromium->output().constData());
        QVERIFY(chromium->output().contains("Return to Kaltor Test"));
    }

    // Chromium, left on the reply page, usually asks the reply server for its favicon; that
    // request gets a 404 and does not disturb the sign-in. Headless Chromium skips the favicon
    // in some runs, so its arrival is waited for but not required.
    void faviconDoesNotDisturb() {
        KaltorTest::LogCapture log;
        chromium->dumpDom = false;  // stays on the page like a user's browser
        // The exchange waits a while for the favicon request, so that it reaches the reply
        // server while the sign-in is still under way.
        bool faviconDuringExchange = false;
        accounts->beforeTokenReply = [&] {
            faviconDuringExchange =
                KaltorTest::waitUntil([&] { return log.contains(FAVICON_LOG); }, FAVICON_WAIT_MS);
        };
        makeChannel();
        const Ticket ticket = channel->auth();
        QVERIFY(KaltorTest::waitUntil([&] { return !answers.isEmpty(); }, SIGN_IN_WAIT_MS));
        QCOMPARE(answers.size(), 1);
        QCOMPARE(answers.first().ticket, ticket);
        QCOMPARE(answers.first().result, Kaltor::Social::Success);
        QVERIFY(channel->loggedIn());
        QVERIFY2(log.lines(google::GLOG_WARNING).isEmpty(), qPrintable(log.lines().join('\n')));
        if (!faviconDuringExchange) qInfo("Chromium did not ask for the favicon in this run");
    }

    // A reply with another state is refused; the sign-in waits on for its own reply (here it
    // never comes, and the user withdraws the sign-in).
    void wrongStateIsRefusedAndTheSignInWaits() {
        accounts->stateOverride = QStringLiteral("0123456789abcdef0123456789abcdef");
        makeChannel();
        const Ticket ticket = channel->auth();
        QVERIFY(KaltorTest::waitUntil([&] { return chromium->finished(); }, SIGN_IN_WAIT_MS));
        QVERIFY(chromium->output().contains("does not match"));
        KaltorTest::spinEventLoop();
        QVERIFY(answers.isEmpty());
        QCOMPARE(accounts->tokenRequests().size(), 0);
        channel->logout();
        QCOMPARE(answers.size(), 1);
        QCOMPARE(answers.first().ticket, ticket);
        QCOMPARE(answers.first().result, Kaltor::Social::Cancelled);
        QVERIFY(!channel->loggedIn());
    }
};

QTEST_MAIN(BrowserSignInTest)
#include "tst_browsersignin.moc"
