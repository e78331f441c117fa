#include <memory>

#include <QtTest>

#include "Kaltor/Social/Protocol/OAuth2.h"
#include "Kaltor/Social/Protocol/Settings.h"
#include "o2/O2Google.h"
#include "support/HeadlessChromium.h"
#include "support/LogCapture.h"
#include "support/MemoryStore.h"
#include "support/OAuthStandIn.h"
#include "support/Wait.h"

using Kaltor::Social::OAuth2;
using Kaltor::Social::RequestResult;
using Kaltor::Social::Settings;
using Kaltor::Social::Ticket;
using KaltorTest::HeadlessChromium;
using KaltorTest::MemoryStore;
using KaltorTest::OAuthStandIn;
using Headers = QList<QNetworkReply::RawHeaderPair>;

namespace {
const QString CLIENT_ID = QStringLiteral("client-7");
const QString FAVICON_LOG =
    QStringLiteral("The sign-in reply server answered /favicon.ico with 404");
// Long enough for Chromium to ask for the favicon while the reply server still runs.
const int TOKEN_DELAY_MS = 1500;
const int SIGN_IN_WAIT_MS = 20000;
}  // namespace

// The sign-in with a real browser: headless Chromium opens the authorisation page of a loopback
// stand-in, follows its redirect to the reply server, and the code is exchanged.
class BrowserSignInTest : public QObject {
    Q_OBJECT

    std::unique_ptr<HeadlessChromium> chromium;
    std::unique_ptr<OAuthStandIn> accounts;
    MemoryStore::Backing backing;
    O2Google* o2 = nullptr;
    std::unique_ptr<OAuth2> channel;
    QList<QPair<Ticket, RequestResult>> answers;

    void makeChannel() {
        auto* authenticator = new O2Google;
        authenticator->setClientId(CLIENT_ID);
        authenticator->setClientSecret("secret-9");
        authenticator->setScope("https://www.googleapis.com/auth/youtube.upload");
        authenticator->setLocalPort(0);
        authenticator->setStore(new MemoryStore(&backing));
        o2 = authenticator;
        channel = std::make_unique<OAuth2>(authenticator);
        channel->setProgramName("Kaltor Test");
        connect(channel.get(), &OAuth2::requestReady, this,
                [this](Ticket ticket, RequestResult result, QByteArray, Headers) {
                    answers.append({ticket, result});
                });
    }

private slots:
    void initTestCase() {
        chromium = std::make_unique<HeadlessChromium>();
        QString reason;
        if (!chromium->probe(&reason)) {
            QSKIP(qPrintable("Headless Chromium cannot start on this machine (" + reason +
                             "); install it with scripts/install-deps.sh"));
        }
    }

    void init() {
        accounts = std::make_unique<OAuthStandIn>("/o/oauth2/auth", "/o/oauth2/token");
        QVERIFY(accounts->listen());
        QVERIFY(Settings::setEndpoint(Settings::Endpoint::GoogleAccounts, accounts->origin()));
        backing.clear();
        answers.clear();
    }

    void cleanup() {
        channel.reset();
        accounts.reset();
        Settings::restoreDefaults();
    }

    void signInSucceeds() {
        KaltorTest::LogCapture log;
        accounts->tokenDelayMs = TOKEN_DELAY_MS;
        makeChannel();
        const int openedBefore = chromium->openedCount();
        const Ticket ticket = channel->auth();
        QCOMPARE(chromium->openedCount(), openedBefore + 1);
        QVERIFY(KaltorTest::waitUntil([&] { return !answers.isEmpty(); }, SIGN_IN_WAIT_MS));
        QCOMPARE(answers.size(), 1);
        QCOMPARE(answers.first().first, ticket);
        QCOMPARE(answers.first().second, Kaltor::Social::Success);
        QVERIFY(channel->loggedIn());
        QCOMPARE(o2->token(), QString("access-1"));
        QCOMPARE(backing.value("refreshtoken." + CLIENT_ID), QString("refresh-1"));

        // Chromium really went through the stand-in and showed the reply page.
        QCOMPARE(accounts->authorizeRequests().size(), 1);
        QCOMPARE(accounts->tokenRequests().size(), 1);
        QVERIFY(KaltorTest::waitUntil([&] { return chromium->finished(); }, SIGN_IN_WAIT_MS));
        QVERIFY2(chromium->output().contains("Success!"), chromium->output().constData());
        QVERIFY(chromium->output().contains("Return to Kaltor Test"));
        // Its favicon request got a 404 and did not disturb the sign-in.
        QVERIFY2(log.contains(FAVICON_LOG), qPrintable(log.lines().join('\n')));
    }

    void wrongStateFails() {
        accounts->stateOverride = QStringLiteral("0123456789abcdef0123456789abcdef");
        makeChannel();
        const Ticket ticket = channel->auth();
        QVERIFY(KaltorTest::waitUntil([&] { return !answers.isEmpty(); }, SIGN_IN_WAIT_MS));
        QCOMPARE(answers.size(), 1);
        QCOMPARE(answers.first().first, ticket);
        QCOMPARE(answers.first().second, Kaltor::Social::Failure);
        QVERIFY(!channel->loggedIn());
        QCOMPARE(accounts->tokenRequests().size(), 0);
        QVERIFY(KaltorTest::waitUntil([&] { return chromium->finished(); }, SIGN_IN_WAIT_MS));
        QVERIFY(chromium->output().contains("does not match"));
    }
};

QTEST_MAIN(BrowserSignInTest)
#include "tst_browsersignin.moc"
