// What the OAuth services do with the tokens their store holds: a damaged or planted token is
// never sent, and a store shared by two service objects stays signed out once one of them signs
// out, whatever the other's refresh brings.

#include <memory>

#include <QtTest>

#include "Kaltor/Social/Protocol/EncryptedProxyStore.h"
#include "Kaltor/Social/Protocol/FacebookProtocol.h"
#include "Kaltor/Social/Protocol/GoogleDriveProtocol.h"
#include "Kaltor/Social/Protocol/Settings.h"
#include "Kaltor/Social/Protocol/VimeoProtocol.h"
#include "Kaltor/Social/Protocol/YoutubeProtocol.h"
#include "support/LogCapture.h"
#include "support/MemoryStore.h"
#include "support/ScriptedHttpServer.h"
#include "support/Wait.h"

using namespace KaltorTest;
using namespace Kaltor::Social;

namespace {
const QString CLIENT_ID = QStringLiteral("stored-tokens-client");
const QString HOSTILE_TOKEN = QStringLiteral("abc\r\nX-Injected: 1");
const QString GOOGLE_TOKEN_PATH = QStringLiteral("/o/oauth2/token");
const QString VIMEO_TOKEN_PATH = QStringLiteral("/oauth/access_token");
const QByteArray NEW_TOKEN = "access-new";
const QByteArray OLD_TOKEN = "access-old";

std::unique_ptr<BaseProtocol> makeService(const QString& name) {
    OAuth2::AuthInfo info;
    info.clientId = CLIENT_ID;
    info.clientSecret = QStringLiteral("stored-tokens-secret");
    info.scope = QStringLiteral("read");
    info.redirectUrl = QStringLiteral("http://127.0.0.1:0/");
    if (name == "YouTube") return std::make_unique<YoutubeProtocol>(info);
    if (name == "Vimeo") return std::make_unique<VimeoProtocol>(info);
    if (name == "Drive") return std::make_unique<GoogleDriveProtocol>(info);
    return std::make_unique<FacebookProtocol>(info);
}

Ability::Auth& auth(BaseProtocol& service) {
    return *dynamic_cast<Ability::Auth*>(&service);
}

void storeSignIn(BaseProtocol& service, const QString& token, const QString& refreshToken) {
    O0AbstractStore* store = service.store();
    store->setValue(QStringLiteral("linked.%1").arg(CLIENT_ID), QStringLiteral("1"));
    store->setValue(QStringLiteral("token.%1").arg(CLIENT_ID), token);
    store->setValue(QStringLiteral("refreshtoken.%1").arg(CLIENT_ID), refreshToken);
}

QString storedToken(BaseProtocol& service) {
    return service.store()->value(QStringLiteral("token.%1").arg(CLIENT_ID));
}

// The token a request carried, in its Authorization header or its query.
QByteArray carriedToken(const HttpRequest& request) {
    const QByteArray header = request.header("Authorization");
    if (!header.isEmpty()) return header.mid(header.indexOf(' ') + 1);
    return request.query.queryItemValue("access_token").toLatin1();
}
}  // namespace

class StoredTokensTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ScriptedHttpServer> server;
    MemoryStore::Backing backing;
    int refreshDelayMs = 0;  // how long the token endpoint takes to answer a refresh

    // An account query, answered through the service's user cache (empty here).
    static void askUserName(BaseProtocol& service, CallbackRecorder<Ticket, RequestResult>& done) {
        auto record = done.callback();
        auth(service).userName([record](Ticket ticket, RequestResult result, const QString&) {
            record(ticket, result);
        });
    }

    QList<HttpRequest> apiRequests() const {
        QList<HttpRequest> requests;
        for (const HttpRequest& request : server->requests()) {
            if (request.path != GOOGLE_TOKEN_PATH && request.path != VIMEO_TOKEN_PATH)
                requests.append(request);
        }
        return requests;
    }

    int tokenRequests() const { return server->requests().size() - apiRequests().size(); }

private slots:
    void init() {
        backing.clear();
        refreshDelayMs = 0;
        server = std::make_unique<ScriptedHttpServer>();
        QVERIFY(server->listen());
        for (const auto endpoint :
             {Settings::Endpoint::GoogleApi, Settings::Endpoint::GoogleAccounts,
              Settings::Endpoint::VimeoApi, Settings::Endpoint::FacebookGraph})
            QVERIFY(Settings::setEndpoint(endpoint, server->origin()));
        const auto refreshed = [this](const HttpRequest&) {
            return HttpReply::json(200,
                                   R"({"access_token":")" + NEW_TOKEN + R"(","expires_in":3600})")
                .withDelay(refreshDelayMs);
        };
        server->route("POST", GOOGLE_TOKEN_PATH, refreshed);
        server->route("POST", VIMEO_TOKEN_PATH, refreshed);
        // Only the refreshed token is good. The user's name, as each service reads it.
        server->setFallback([](const HttpRequest& request) {
            return carriedToken(request) == NEW_TOKEN
                       ? HttpReply::json(200, R"({"name":"Ann","user":{"displayName":"Ann"}})")
                       : HttpReply::json(401, "{}");
        });
    }

    void cleanup() {
        server.reset();
        Settings::restoreDefaults();
    }

    // A stored access token with control characters would end the Authorization header and
    // start one of its own. It is never sent: with a usable refresh token it is refreshed
    // first, otherwise the service is signed out and the request fails unsent.
    void storedTokenWithControlCharactersIsNeverSent_data() {
        QTest::addColumn<QString>("service");
        QTest::addColumn<QString>("refreshToken");
        for (const char* service : {"YouTube", "Vimeo", "Drive", "Facebook"})
            QTest::addRow("%s, no refresh token", service) << service << QString();
        for (const char* service : {"YouTube", "Vimeo", "Drive"}) {
            QTest::addRow("%s, refreshed", service) << service << "refresh-1";
            QTest::addRow("%s, refresh token with control characters", service)
                << service << HOSTILE_TOKEN;
        }
    }

    void storedTokenWithControlCharactersIsNeverSent() {
        QFETCH(QString, service);
        QFETCH(QString, refreshToken);
        const bool refreshes = refreshToken == "refresh-1";
        auto protocol = makeService(service);
        protocol->setStore(new MemoryStore(&backing));
        storeSignIn(*protocol, HOSTILE_TOKEN, refreshToken);
        LogCapture log;
        CallbackRecorder<Ticket, RequestResult> done;
        askUserName(*protocol, done);
        QVERIFY(done.waitForCount(1));
        spinEventLoop();

        for (const HttpRequest& request : server->requests()) {
            QVERIFY2(!request.hasHeader("X-Injected"), request.target.constData());
            QVERIFY(!carriedToken(request).startsWith("abc"));
        }
        QVERIFY(log.anyLineContains("The stored access token holds control characters"));
        QVERIFY2(!log.anyLineContains("X-Injected"), qPrintable(log.lines().join('\n')));
        if (refreshes) {
            QCOMPARE(tokenRequests(), 1);
            QCOMPARE(apiRequests().size(), 1);
            QCOMPARE(carriedToken(apiRequests().first()), NEW_TOKEN);
            QCOMPARE(std::get<1>(done.last()), Success);
            QVERIFY(auth(*protocol).loggedIn());
        } else {
            QCOMPARE(server->requestCount(), 0);
            QCOMPARE(std::get<1>(done.last()), Failure);
            QVERIFY(!auth(*protocol).loggedIn());
            QCOMPARE(storedToken(*protocol), QString());
        }
    }

    // Two objects of one service on one store: when one signs out while the other's refresh
    // is on its way, the refresh changes nothing and both stay signed out.
    void signOutHoldsAgainstAnotherObjectsRefresh_data() {
        QTest::addColumn<QString>("service");
        QTest::newRow("YouTube") << "YouTube";
        QTest::newRow("Vimeo") << "Vimeo";
        QTest::newRow("Drive") << "Drive";
    }

    void signOutHoldsAgainstAnotherObjectsRefresh() {
        QFETCH(QString, service);
        auto signingOut = makeService(service);
        signingOut->setStore(new MemoryStore(&backing));
        auto refreshing = makeService(service);
        refreshing->setStore(new MemoryStore(&backing));
        storeSignIn(*signingOut, QString::fromLatin1(OLD_TOKEN), QStringLiteral("refresh-1"));
        refreshDelayMs = 500;  // the sign-out comes while the refresh is on its way

        CallbackRecorder<Ticket, RequestResult> done;
        askUserName(*refreshing, done);  // refused with 401: the token is refreshed
        QVERIFY(waitUntil([&] { return tokenRequests() == 1; }));
        auth(*signingOut).logout();
        QVERIFY(done.waitForCount(1));
        spinEventLoop();

        QVERIFY(!auth(*signingOut).loggedIn());
        QVERIFY(!auth(*refreshing).loggedIn());
        QCOMPARE(storedToken(*signingOut), QString());
        QCOMPARE(std::get<1>(done.last()), Failure);
        QCOMPARE(apiRequests().size(), 1);  // not sent again with the refreshed token
    }
};

QTEST_MAIN(StoredTokensTest)
#include "tst_storedtokens.moc"
