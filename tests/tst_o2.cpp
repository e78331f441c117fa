#include <memory>

#include <QDataStream>
#include <QNetworkInterface>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include "Kaltor/Social/Protocol/EncryptedProxyStore.h"
#include "Kaltor/Social/Protocol/Settings.h"
#include "o2/O0SimpleCrypt.h"
#include "o2/O2Facebook.h"
#include "o2/O2Google.h"
#include "o2/O2Requestor.h"
#include "o2/O2Vimeo.h"
#include "support/GoogleAccountsStandIn.h"
#include "support/HostileTokens.h"
#include "support/LogCapture.h"
#include "support/MemoryStore.h"
#include "support/ScriptedBrowser.h"
#include "support/ScriptedHttpServer.h"
#include "support/Wait.h"

using Kaltor::Social::EncryptedProxyStore;
using Kaltor::Social::Settings;
using KaltorTest::GoogleAccountsStandIn;
using KaltorTest::HttpReply;
using KaltorTest::HttpRequest;
using KaltorTest::MemoryStore;
using KaltorTest::OAuthStandIn;
using KaltorTest::ScriptedBrowser;
using KaltorTest::ScriptedHttpServer;

namespace {
const QString CLIENT_ID = QString::fromLatin1(GoogleAccountsStandIn::CLIENT_ID);
const QString CLIENT_SECRET = QString::fromLatin1(GoogleAccountsStandIn::CLIENT_SECRET);
const QString PASS_PHRASE = QStringLiteral("Kiwi lantern fudge moor stop");

// A host store that remembers every write in order.
class RecordingStore : public O0AbstractStore {
public:
    // A key written twice appears here twice, while the map below holds its latest value. Tests
    // may clear this list to look at the writes of one step; the stored values are unaffected.
    QList<QPair<QString, QString>> writes;
    // lateRefreshIsDropped hands the address of this map to a second store. Writes made through
    // that store change the values here but are not added to the list above.
    QMap<QString, QString> values;

    // The default is for keys that were not written. A key that was set to an empty string gives
    // the empty string back.
    QString value(const QString& key, const QString& defaultValue = QString()) override {
        return values.value(key, defaultValue);
    }
    void setValue(const QString& key, const QString& value) override {
        writes.append({key, value});
        values.insert(key, value);
    }
    // Cuts each key at its first dot, so "token.client-7" is listed as "token". Order and repeats
    // are kept, which lets a test pin the exact sequence of writes.
    QStringList writtenKeys() const {
        QStringList keys;
        for (const auto& write : writes) keys << write.first.section('.', 0, 0);
        return keys;
    }
};

// Registered as a metatype below, so that a preset can be a column in the data tables and be read
// back with QFETCH.
enum class Preset { Google, Vimeo, Facebook };

// The object comes back without client id, secret or store; the caller sets them before link. The
// nullptr after the switch is reached just for a value outside the enumerators.
std::unique_ptr<O2> makePreset(Preset preset) {
    switch (preset) {
        case Preset::Google:
            return std::make_unique<O2Google>();
        case Preset::Vimeo:
            return std::make_unique<O2Vimeo>();
        case Preset::Facebook:
            return std::make_unique<O2Facebook>();
    }
    return nullptr;
}

// Port 0 makes the system pick an unused port. The probe stops listening when the function
// returns, so a connection to that port is refused, which is what refreshWithoutNetworkKeepsSignIn
// needs.
quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Undoes the stored form of the extra tokens: a QVariantMap written with QDataStream, then base64.
// A value that was not stored decodes to an empty map, so compare the contents instead of relying
// on the call to fail.
QVariantMap decodeMap(const QString& base64) {
    QVariantMap map;
    QDataStream stream(QByteArray::fromBase64(base64.toLatin1()));
    stream >> map;
    return map;
}

// Whether a TCP connection to the address and port is accepted.
bool accepts(const QHostAddress& address, quint16 port) {
    // The blocking wait works even for a server in this same thread, because the operating system
    // completes the connection for a listening socket before the server's event loop picks it up.
    // An address that does not react costs at most one second.
    QTcpSocket socket;
    socket.connectToHost(address, port);
    const bool connected = socket.waitForConnected(1000);
    socket.abort();
    return connected;
}
}  // namespace

Q_DECLARE_METATYPE(Preset)

class O2Test : public QObject {
    Q_OBJECT

    std::unique_ptr<GoogleAccountsStandIn> google;
    std::unique_ptr<OAuthStandIn> vimeo;
    std::unique_ptr<OAuthStandIn> facebook;  // its dialog and token endpoint on one stand-in

    // A preset signed in through its stand-in by a scripted browser.
    struct Client {
        // Declared before the spies, so it is destroyed after them and the spies do not outlive
        // the object they watch.
        std::unique_ptr<O2> o2;
        // Owned by o2, which takes the store over in setStore. The pointer is good as long as o2
        // lives and no other store is set on it.
        RecordingStore* store = nullptr;
        std::unique_ptr<QSignalSpy> linkedChanged;
        std::unique_ptr<QSignalSpy> failed;
        std::unique_ptr<QSignalSpy> browserOpened;
    };

    // Builds an object that is ready for link but has not started anything, so a test can still
    // change the port, the reply page or the endpoints. Returning the Client moves the pointers;
    // the objects behind them stay where they are, so the spies' connections remain valid.
    Client makeClient(Preset preset, const QString& scope = "read write") {
        Client client;
        client.o2 = makePreset(preset);
        client.o2->setClientId(CLIENT_ID);
        client.o2->setClientSecret(CLIENT_SECRET);
        client.o2->setScope(scope);
        // With port 0 the system picks the reply port at link, so tests do not collide on a fixed
        // one. The port has to be read from redirectUri after link.
        client.o2->setLocalPort(0);
        client.store = new RecordingStore;
        client.o2->setStore(client.store);
        // The spies are attached before link, because link can emit openBrowser or linkingFailed
        // before it returns.
        client.linkedChanged = std::make_unique<QSignalSpy>(client.o2.get(), &O2::linkedChanged);
        client.failed = std::make_unique<QSignalSpy>(client.o2.get(), &O2::linkingFailed);
        client.browserOpened = std::make_unique<QSignalSpy>(client.o2.get(), &O2::openBrowser);
        return client;
    }

    OAuthStandIn& standIn(Preset preset) {
        return preset == Preset::Google ? *google : preset == Preset::Vimeo ? *vimeo : *facebook;
    }

    // Gives the latest URL, so after a second link it is the newer sign-in's. With no browser
    // opened it returns an empty QUrl, which makes the caller's comparison fail instead of reading
    // from an empty list.
    static QUrl openedUrl(const Client& client) {
        return client.browserOpened->isEmpty() ? QUrl()
                                               : client.browserOpened->last().first().toUrl();
    }

    // A key that was not written and a key that was cleared both compare equal to QString(), so
    // checks against QString() mean "nothing usable is stored", not "no write took place".
    static QString stored(const Client& client, const QString& prefix) {
        return client.store->values.value(prefix + "." + CLIENT_ID);
    }

    // Signs in with a scripted browser and waits for the outcome.
    static bool signIn(Client& client, ScriptedBrowser& browser) {
        // Connected before link, since the signal is emitted inside it. The connection stays
        // afterwards, so a later link on the same object also reaches this browser unless the test
        // disconnects it.
        QObject::connect(client.o2.get(), &O2::openBrowser, &browser, &ScriptedBrowser::open);
        client.o2->link();
        // True means that the sign-in ended, either way; the caller still has to check linked or
        // failed. The counts run from the creation of the client, so a second call on a client
        // that has already signed in would return without waiting.
        return KaltorTest::waitUntil(
            [&] { return client.linkedChanged->size() + client.failed->size() > 0; });
    }

private slots:
    void init() {
        google = std::make_unique<GoogleAccountsStandIn>();
        vimeo = std::make_unique<OAuthStandIn>("/oauth/authorize", "/oauth/access_token");
        facebook = std::make_unique<OAuthStandIn>("/v2.9/dialog/oauth", "/oauth/access_token");
        QVERIFY(google->start() && vimeo->listen() && facebook->listen());
        QVERIFY(Settings::setEndpoint(Settings::Endpoint::VimeoApi, vimeo->origin()));
        QVERIFY(Settings::setEndpoint(Settings::Endpoint::FacebookSite, facebook->origin()));
        QVERIFY(Settings::setEndpoint(Settings::Endpoint::FacebookGraph, facebook->origin()));
    }

    void cleanup() {
        google.reset();
        vimeo.reset();
        facebook.reset();
        Settings::restoreDefaults();
    }

    void authorizationUrl_data() {
        QTest::addColumn<Preset>("preset");
        QTest::addColumn<QString>("scope");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("renderedScope");
        // The space between two scopes is sent as a plus, while the colons and slashes inside a
        // scope stay as they are.
        QTest::newRow("Google")
            << Preset::Google
            << "https://www.googleapis.com/auth/a https://www.googleapis.com/auth/b"
            << "/o/oauth2/auth"
            << "https://www.googleapis.com/auth/a+https://www.googleapis.com/auth/b";
        QTest::newRow("Vimeo") << Preset::Vimeo << "public private upload"
                               << "/oauth/authorize"
                               << "public+private+upload";
        QTest::newRow("Facebook") << Preset::Facebook << "public_profile,user_photos"
                                  << "/v2.9/dialog/oauth"
                                  << "public_profile,user_photos";
        // Characters with a meaning in a URL must be escaped: a bare & would start another item, a
        // # would cut the query short, and a % would start an escape. The space becomes a plus, as
        // in the rows above.
        QTest::newRow("escaped scope") << Preset::Google << "a&b=c#d 100%"
                                       << "/o/oauth2/auth"
                                       << "a%26b%3Dc%23d+100%25";
    }

    // The sign-in URL: the preset's endpoint from the settings, and exactly these items.
    void authorizationUrl() {
        QFETCH(Preset, preset);
        QFETCH(QString, scope);
        QFETCH(QString, path);
        QFETCH(QString, renderedScope);
        Client client = makeClient(preset, scope);
        // No browser is connected, so the sign-in stays open and is dropped when the client is
        // destroyed.
        client.o2->link();
        QCOMPARE(client.browserOpened->size(), 1);  // inside link
        const QUrl url = openedUrl(client);
        const QUrl endpoint(standIn(preset).origin());
        QCOMPARE(url.scheme(), QString("http"));
        QCOMPARE(url.host(), endpoint.host());
        QCOMPARE(url.port(), endpoint.port());
        QCOMPARE(url.path(), path);
        // Read after link, because the port in it is known once the reply server listens.
        const QString redirectUri = client.o2->redirectUri();
        QVERIFY(redirectUri.startsWith("http://127.0.0.1:"));
        QVERIFY(redirectUri.endsWith("/"));

        // The encoded form is split by hand, so that the escaping itself is compared. Decoding
        // first would hide a missing escape.
        const QStringList items = url.query(QUrl::FullyEncoded).split('&');
        QCOMPARE(items.size(), 5);
        QCOMPARE(items.at(0), QString("response_type=code"));
        QCOMPARE(items.at(1), "client_id=" + CLIENT_ID);
        // Colons and slashes may stand unescaped in a query, so the address appears here as it is.
        // The form body of the token exchange has them escaped.
        QCOMPARE(items.at(2), "redirect_uri=" + redirectUri);
        QCOMPARE(items.at(3), "scope=" + renderedScope);
        // The anchors make this exactly 32 lowercase hex digits, so a shorter, longer or empty
        // state fails.
        QVERIFY(QRegularExpression("^state=[0-9a-f]{32}$").match(items.at(4)).hasMatch());
        // The getter returns the scope with spaces already turned into pluses but nothing else
        // escaped: "a&b=c#d 100%" reads back as "a&b=c#d+100%". The scope is copied first because
        // replace changes the string it is called on.
        QCOMPARE(client.o2->scope(), QString(scope).replace(' ', '+'));
    }

    // Built directly, because makeClient sets a scope and would hide the default.
    void vimeoDefaultScope() { QCOMPARE(O2Vimeo().scope(), QString("public")); }

    // Each sign-in has a fresh state.
    void stateChangesPerSignIn() {
        // The second link is called while the first sign-in is still open; it starts over with a
        // new state instead of being ignored or joining the first.
        Client client = makeClient(Preset::Google);
        client.o2->link();
        client.o2->link();
        QCOMPARE(client.browserOpened->size(), 2);
        const QUrlQuery first(client.browserOpened->at(0).first().toUrl());
        const QUrlQuery second(client.browserOpened->at(1).first().toUrl());
        QVERIFY(first.queryItemValue("state") != second.queryItemValue("state"));
    }

    // The whole generic flow: the store writes in o2's order, the exchange form, the tokens.
    void signInExchangesCodeAndStores_data() {
        // Facebook is absent because it exchanges the code with a GET and stores the expiry and
        // extra tokens differently; facebookExchange covers it.
        QTest::addColumn<Preset>("preset");
        QTest::newRow("Google") << Preset::Google;
        QTest::newRow("Vimeo") << Preset::Vimeo;
    }

    void signInExchangesCodeAndStores() {
        QFETCH(Preset, preset);
        Client client = makeClient(preset);
        ScriptedBrowser browser;
        QVERIFY(signIn(client, browser));
        QCOMPARE(client.failed->size(), 0);
        QCOMPARE(client.linkedChanged->size(), 1);
        QVERIFY(client.o2->linked());

        // The first six writes clear what an earlier sign-in left, the seventh keeps the code from
        // the redirect, and the last five store the result. "linked" is cleared first and set
        // last, so the store does not claim a sign-in while the tokens are still being replaced.
        QCOMPARE(
            client.store->writtenKeys(),
            QStringList({"linked", "token", "tokensecret", "extratokens", "refreshtoken", "expires",
                         "code", "token", "expires", "refreshtoken", "extratokens", "linked"}));
        // Index 3 is the first "extratokens" write and index 5 the first "expires" write, both
        // from the clearing step. They are cleared to a serialised map and to "0", not to an empty
        // string.
        QCOMPARE(client.store->writes.at(3).second, QString("AAAAAA=="));  // the empty map
        QCOMPARE(client.store->writes.at(5).second, QString("0"));
        QCOMPARE(stored(client, "code"), QString("code-4/xyz"));
        QCOMPARE(stored(client, "token"), QString("access-1"));
        QCOMPARE(stored(client, "refreshtoken"), QString("refresh-1"));
        QCOMPARE(stored(client, "linked"), QString("1"));
        // The lifetime of 3600 seconds is stored as a point in time, in seconds since the epoch.
        // The margin of 60 covers the time that passes between the reply and this check.
        QVERIFY(qAbs(stored(client, "expires").toLongLong() -
                     (QDateTime::currentSecsSinceEpoch() + 3600)) < 60);
        // The generic flow keeps just the fields of the reply that have no key of their own; the
        // tokens and the expiry are left out.
        const QVariantMap extra = decodeMap(stored(client, "extratokens"));
        QCOMPARE(extra, (QVariantMap{{"scope", "granted"}, {"token_type", "Bearer"}}));
        QCOMPARE(client.o2->extraTokens(), extra);

        const QList<HttpRequest> exchanges = standIn(preset).tokenRequests();
        QCOMPARE(exchanges.size(), 1);
        const HttpRequest& exchange = exchanges.first();
        QCOMPARE(exchange.method, QByteArray("POST"));
        QCOMPARE(exchange.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
        QCOMPARE(exchange.header("Accept"), QByteArray("application/json"));
        const QByteArray redirect = QUrl::toPercentEncoding(client.o2->redirectUri());
        // Compared as raw bytes, which pins the order of the fields as well as the escaping: the
        // code "code-4/xyz" has to arrive as code-4%2Fxyz.
        QCOMPARE(exchange.body,
                 "client_id=client-7&client_secret=secret-9&code=code-4%2Fxyz&"
                 "grant_type=authorization_code&redirect_uri=" +
                     redirect);
        // The browser got the reply page.
        QVERIFY(KaltorTest::waitUntil([&] { return browser.pages().size() >= 1; }));
        QCOMPARE(browser.pages().first().status, 200);
    }

    void replyPageIsTheContentSet() {
        Client client = makeClient(Preset::Google);
        client.o2->setReplyContent("<html>done</html>");
        ScriptedBrowser browser;
        // Without the favicon request the browser loads one page, so the count below can be exact.
        browser.requestFavicon = false;
        QVERIFY(signIn(client, browser));
        QVERIFY(KaltorTest::waitUntil([&] { return browser.pages().size() == 1; }));
        QCOMPARE(browser.pages().first().body, QByteArray("<html>done</html>"));
    }

    // Facebook: a GET with the items in the query; expiry stored raw, the whole reply kept.
    // The code comes from the browser's redirect: it reaches the token endpoint as received.
    void facebookExchange_data() {
        QTest::addColumn<QString>("code");
        QTest::newRow("plain") << "code-4/xyz";
        // Each special character catches a different mistake. Decoding once too often turns %41
        // into A, form decoding turns the plus into a space, and a missing escape lets & and =
        // split the code into two items.
        QTest::newRow("escapes, plus and delimiters") << "AQ%41b+c&d=e";
    }

    void facebookExchange() {
        QFETCH(QString, code);
        facebook->code = code;
        Client client = makeClient(Preset::Facebook, "email public_profile");
        ScriptedBrowser browser;
        QVERIFY(signIn(client, browser));
        QVERIFY(client.o2->linked());
        const QList<HttpRequest> exchanges = facebook->tokenRequests();
        QCOMPARE(exchanges.size(), 1);
        const HttpRequest& exchange = exchanges.first();
        QCOMPARE(exchange.method, QByteArray("GET"));
        QCOMPARE(exchange.body, QByteArray());
        // Collected in the order received, so the comparison also notices an item that is added,
        // repeated or moved.
        QStringList keys;
        for (const auto& item : exchange.query.queryItems()) keys << item.first;
        QCOMPARE(keys,
                 QStringList({"client_id", "client_secret", "scope", "code", "redirect_uri"}));
        // The plus is what the scope setter made of the space. QUrlQuery does not read a plus as a
        // space, so it is still visible here.
        QCOMPARE(exchange.query.queryItemValue("scope"), QString("email+public_profile"));
        QCOMPARE(exchange.query.queryItemValue("code", QUrl::FullyDecoded), code);
        QCOMPARE(exchange.query.queryItemValue("redirect_uri", QUrl::FullyDecoded),
                 client.o2->redirectUri());
        QCOMPARE(stored(client, "token"), QString("access-1"));
        // Unlike the generic flow, which stores the moment of expiry, this is the lifetime in
        // seconds exactly as the reply gave it.
        QCOMPARE(stored(client, "expires"), QString("3600"));
        QCOMPARE(decodeMap(stored(client, "extratokens")).value("access_token").toString(),
                 QString("access-1"));
    }

    // A token reply without an access token is no sign-in, for every preset.
    void tokenReplyWithoutTokenFails_data() {
        QTest::addColumn<Preset>("preset");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("Google, empty object") << Preset::Google << 200 << QByteArray("{}");
        QTest::newRow("Google, not JSON") << Preset::Google << 200 << QByteArray("access_token=x");
        QTest::newRow("Google, 400")
            << Preset::Google << 400 << QByteArray(R"({"error":"invalid_grant"})");
        // A token that is present but empty counts as missing, even with status 200.
        QTest::newRow("Vimeo, empty token")
            << Preset::Vimeo << 200 << QByteArray(R"({"access_token":""})");
        QTest::newRow("Facebook, empty object") << Preset::Facebook << 200 << QByteArray("{}");
        QTest::newRow("Facebook, not JSON") << Preset::Facebook << 200 << QByteArray("<html>");
        QTest::newRow("Facebook, 400")
            << Preset::Facebook << 400 << QByteArray(R"({"error":{"message":"bad code"}})");
    }

    void tokenReplyWithoutTokenFails() {
        QFETCH(Preset, preset);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        standIn(preset).tokenReplyOverride = HttpReply::json(status, body);
        Client client = makeClient(preset);
        ScriptedBrowser browser;
        QVERIFY(signIn(client, browser));
        // signIn returns at the first signal. Running the event loop once more gives a second
        // failure or a late success the chance to appear before the counts are checked.
        KaltorTest::spinEventLoop();
        QCOMPARE(client.failed->size(), 1);
        QCOMPARE(client.linkedChanged->size(), 0);
        QVERIFY(!client.o2->linked());
        QCOMPARE(stored(client, "token"), QString());
        QCOMPARE(stored(client, "linked"), QString());
    }

    // A token reply whose access or refresh token holds control characters is no sign-in, for
    // every preset: nothing of it is stored, and a request sent afterwards carries neither the
    // token nor a header it would have added.
    void tokenWithControlCharactersIsRefused_data() {
        QTest::addColumn<Preset>("preset");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("token");
        const QList<QPair<const char*, Preset>> presets{
            {"Google", Preset::Google}, {"Vimeo", Preset::Vimeo}, {"Facebook", Preset::Facebook}};
        // Every preset is combined with both token fields and each of the bad tokens. The row name
        // holds all three, so a failure shows which combination broke.
        for (const auto& preset : presets) {
            for (const QString key : {"access_token", "refresh_token"}) {
                for (const auto& token : KaltorTest::tokensWithControlCharacters()) {
                    QTest::addRow("%s, %s in %s", preset.first, token.first, qPrintable(key))
                        << preset.second << key << token.second;
                }
            }
        }
    }

    void tokenWithControlCharactersIsRefused() {
        QFETCH(Preset, preset);
        QFETCH(QString, key);
        QFETCH(QString, token);
        QJsonObject reply{{"access_token", "access-1"},
                          {"refresh_token", "refresh-1"},
                          {"expires_in", 3600},
                          {"token_type", "Bearer"}};
        // Replaces one of the two tokens and leaves the other valid. A bad refresh token therefore
        // has to refuse the whole reply, although its access token could be used.
        reply.insert(key, token);
        standIn(preset).tokenReplyOverride =
            HttpReply::json(200, QJsonDocument(reply).toJson(QJsonDocument::Compact));
        // Created before the client, so that it covers everything logged during the sign-in.
        KaltorTest::LogCapture log;
        Client client = makeClient(preset);
        ScriptedBrowser browser;
        QVERIFY(signIn(client, browser));
        KaltorTest::spinEventLoop();
        QCOMPARE(client.failed->size(), 1);
        QCOMPARE(client.linkedChanged->size(), 0);
        QVERIFY(!client.o2->linked());
        QCOMPARE(stored(client, "token"), QString());
        QCOMPARE(stored(client, "refreshtoken"), QString());
        QCOMPARE(stored(client, "linked"), QString());
        QVERIFY(!log.anyLineContains("abc"));

        ScriptedHttpServer api;
        QVERIFY(api.listen());
        // Answers any path, so the request below completes and is recorded whatever it carries.
        api.setFallback([](const KaltorTest::HttpRequest&) { return HttpReply::json(200, "{}"); });
        QNetworkAccessManager manager;
        O2Requestor requestor(&manager, client.o2.get());
        // With this format a token would travel in the Authorization header. The checks at the end
        // look at both the header and the query, so a token is noticed in either place.
        requestor.setAccessTokenInAuthenticationHTTPHeaderFormat(QStringLiteral("Bearer %1"));
        QSignalSpy finished(&requestor, QOverload<int, QNetworkReply::NetworkError, QByteArray>::of(
                                            &O2Requestor::finished));
        requestor.get(QNetworkRequest(QUrl(api.origin() + "/resource")), 5000);
        QVERIFY(finished.wait(5000));
        QCOMPARE(api.requests().size(), 1);
        const KaltorTest::HttpRequest later = api.requests().first();
        QVERIFY(!later.hasHeader("X-Injected"));
        QVERIFY(!later.hasHeader("Authorization"));
        QVERIFY(!later.query.hasQueryItem("access_token"));
    }

    // Only a reply with the state sent ends the sign-in: with its code, or with its "error".
    // Any other request that looks like a reply (from another page in the browser, another
    // local process) is answered 400 and the sign-in goes on waiting for the real one.
    void signInReplies_data() {
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("withoutHeaderLines");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("outcome");  // "waits", "fails" or "links"
        // This state has the right shape, 32 hex digits, and differs just in value, so a check of
        // the format alone would let it through.
        QTest::newRow("wrong state")
            << "code=abc&state=0123456789abcdef0123456789abcdef" << false << 400 << "waits";
        QTest::newRow("no state") << "code=abc" << false << 400 << "waits";
        QTest::newRow("empty state") << "code=abc&state=" << false << 400 << "waits";
        // STATE is replaced by the real state, which leaves the right value with an x after it. A
        // comparison of the beginning alone would accept it.
        QTest::newRow("state with a suffix") << "code=abc&state=STATEx" << false << 400 << "waits";
        QTest::newRow("error with a wrong state")
            << "error=access_denied&state=x" << false << 400 << "waits";
        QTest::newRow("error without state") << "error=access_denied" << false << 400 << "waits";
        QTest::newRow("error with the right state")
            << "error=access_denied&state=STATE" << false << 200 << "fails";
        // A bare HTTP/1.0 request line followed by the blank line, as simple clients send it.
        QTest::newRow("request line without header lines")
            << "code=code-4%2Fxyz&state=STATE" << true << 200 << "links";
    }

    void signInReplies() {
        QFETCH(QString, query);
        QFETCH(bool, withoutHeaderLines);
        QFETCH(int, status);
        QFETCH(QString, outcome);
        Client client = makeClient(Preset::Google);
        client.o2->link();
        const QString state = QUrlQuery(openedUrl(client)).queryItemValue("state");
        const QUrl redirect(client.o2->redirectUri());
        const quint16 port = quint16(redirect.port());
        // The replacement is case-sensitive, so it fills in the STATE marker and leaves the item
        // name "state" alone. Rows without the marker are sent as written.
        const QString target = "/?" + QString(query).replace("STATE", state);
        if (withoutHeaderLines) {
            // A plain socket gives full control over the bytes: the request line, then at once the
            // blank line, with no headers in between.
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, port);
            QVERIFY(socket.waitForConnected(2000));
            socket.write("GET " + target.toLatin1() + " HTTP/1.0\r\n\r\n");
            // The reply server runs in this thread, so the wait has to keep the event loop going;
            // a blocking read would stop the server from answering.
            QVERIFY(KaltorTest::waitUntil([&] { return socket.bytesAvailable() > 0; }));
            const QByteArray answer = socket.readAll();
            QVERIFY2(answer.startsWith("HTTP/1.0 " + QByteArray::number(status)),
                     answer.left(40).constData());
        } else {
            // Resolving the target against the redirect address keeps the host and port and
            // replaces the path and query.
            QCOMPARE(ScriptedBrowser::fetch(redirect.resolved(QUrl(target))).status, status);
        }
        // A refused consent ends the sign-in without a token request. The failure is there as soon
        // as the page has been answered, while the port may close a little later, hence the
        // polling.
        if (outcome == "fails") {
            QCOMPARE(client.failed->size(), 1);
            QCOMPARE(client.linkedChanged->size(), 0);
            QCOMPARE(google->tokenRequests().size(), 0);
            QVERIFY(KaltorTest::waitUntil([&] { return !accepts(QHostAddress::LocalHost, port); }));
            return;
        }
        // The rejected request must not use up the state: the same state with a proper code is
        // accepted right after it.
        if (outcome == "waits") {
            KaltorTest::spinEventLoop();
            QCOMPARE(client.failed->size(), 0);
            QCOMPARE(google->tokenRequests().size(), 0);
            // The real reply still ends the sign-in.
            QUrl reply(redirect);
            reply.setQuery("code=code-4%2Fxyz&state=" + state);
            QCOMPARE(ScriptedBrowser::fetch(reply).status, 200);
        }
        // Reached by the "links" rows directly and by the "waits" rows after the real reply. The
        // exact count of one also shows that the rejected request had not signed in by itself.
        QVERIFY(KaltorTest::waitUntil([&] { return client.linkedChanged->size() == 1; }));
        QCOMPARE(client.failed->size(), 0);
        QCOMPARE(google->tokenRequests().size(), 1);
        QVERIFY(client.o2->linked());
    }

    // The browser of a sign-in that a newer one replaced may still come back: its reply is
    // refused without failing the newer sign-in.
    void replacedSignInReplyIsIgnored() {
        Client client = makeClient(Preset::Google);
        client.o2->link();
        const QString oldState = QUrlQuery(openedUrl(client)).queryItemValue("state");
        client.o2->link();
        const QString newState = QUrlQuery(openedUrl(client)).queryItemValue("state");
        // Taken after the second link, because that may listen on another port. The old state is
        // thus sent to the server of the new sign-in and has to be refused by its value.
        QUrl reply(client.o2->redirectUri());
        reply.setQuery("code=code-4%2Fxyz&state=" + oldState);
        QCOMPARE(ScriptedBrowser::fetch(reply).status, 400);
        QCOMPARE(client.failed->size(), 0);
        QCOMPARE(google->tokenRequests().size(), 0);
        reply.setQuery("code=code-4%2Fxyz&state=" + newState);
        QCOMPARE(ScriptedBrowser::fetch(reply).status, 200);
        QVERIFY(KaltorTest::waitUntil([&] { return client.linkedChanged->size() == 1; }));
        QCOMPARE(client.failed->size(), 0);
    }

    // The endpoints come from the settings current when the sign-in or refresh starts.
    void endpointsAreReadWhenUsed() {
        Client client = makeClient(Preset::Google);
        // Started after the client exists, to show that the endpoint is looked up at link and not
        // when the object is created.
        OAuthStandIn later("/o/oauth2/auth", "/o/oauth2/token");
        QVERIFY(later.listen());
        QVERIFY(Settings::setEndpoint(Settings::Endpoint::GoogleAccounts, later.origin()));
        ScriptedBrowser browser;
        QVERIFY(signIn(client, browser));
        QVERIFY(client.o2->linked());
        QCOMPARE(openedUrl(client).port(), QUrl(later.origin()).port());
        QCOMPARE(later.tokenRequests().size(), 1);
        QCOMPARE(google->tokenRequests().size(), 0);
        QSignalSpy refreshed(client.o2.get(), &O2::refreshFinished);
        QVERIFY(Settings::setEndpoint(Settings::Endpoint::GoogleAccounts, google->origin()));
        client.o2->refresh();
        QVERIFY(refreshed.wait(5000));
        QCOMPARE(google->tokenRequests().size(), 1);
    }

    // Requests without a sign-in reply get a 404 and change nothing.
    void otherRequestsGetNotFound() {
        // Holding back the token reply keeps the sign-in open long enough for the browser's
        // favicon request to reach the reply server and get its 404.
        google->tokenDelayMs = 300;  // the server stays up during the exchange
        Client client = makeClient(Preset::Google);
        client.o2->link();
        const QUrl redirect(client.o2->redirectUri());
        // None of these has a code or an error item, including the empty query and the one with an
        // unrelated item. That is what separates the 404 here from the 400 for a reply with a
        // wrong state.
        for (const char* path : {"/favicon.ico", "/", "/?", "/?foo=bar", "/robots.txt"}) {
            const ScriptedBrowser::Page page =
                ScriptedBrowser::fetch(redirect.resolved(QUrl(path)));
            QCOMPARE(page.status, 404);
        }
        QCOMPARE(client.failed->size(), 0);
        ScriptedBrowser browser;
        browser.open(openedUrl(client));
        QVERIFY(KaltorTest::waitUntil([&] { return browser.pages().size() == 2; }));
        QCOMPARE(browser.pages().at(0).status, 200);
        QCOMPARE(browser.pages().at(1).url.path(), QString("/favicon.ico"));
        QCOMPARE(browser.pages().at(1).status, 404);
        QVERIFY(KaltorTest::waitUntil([&] { return client.linkedChanged->size() == 1; }));
        QCOMPARE(client.failed->size(), 0);
        // A second reply after the sign-in is not taken.
        const QUrlQuery sent(openedUrl(client));
        QUrl again(redirect);
        // Uses the correct state, so the refusal comes from the sign-in being over and not from a
        // mismatch.
        again.setQuery("code=other&state=" + sent.queryItemValue("state"));
        const ScriptedBrowser::Page late = ScriptedBrowser::fetch(again);
        // Both results are allowed, since the server may already be closed (status 0, no answer)
        // or still be up.
        QVERIFY(late.status == 0 || late.status == 404);
        QCOMPARE(google->tokenRequests().size(), 1);
        QCOMPARE(stored(client, "token"), QString("access-1"));
    }

    // Garbage on the reply port (an endless head, a broken request line) is refused and the
    // sign-in goes on.
    void badRequestsAreRefused() {
        Client client = makeClient(Preset::Google);
        client.o2->link();
        const quint16 port = QUrl(client.o2->redirectUri()).port();
        QTcpSocket endless;
        endless.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(endless.waitForConnected(2000));
        // No blank line follows, so the head is not complete. The server has to give up on its
        // size instead of waiting for the end or storing without limit.
        endless.write("GET /?code=a&state=b HTTP/1.1\r\nX-Filler: " + QByteArray(20000, 'f'));
        // Either condition ends the wait, because the server may answer and close before the first
        // check. Received bytes can still be read after the socket has closed.
        QVERIFY(KaltorTest::waitUntil([&] {
            return endless.state() != QAbstractSocket::ConnectedState ||
                   endless.bytesAvailable() > 0;
        }));
        QVERIFY(endless.readAll().startsWith("HTTP/1.0 400"));
        QTcpSocket broken;
        broken.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(broken.waitForConnected(2000));
        // The blank line completes this head, so it is handled as a request without reply items
        // and gets a 404 instead of the 400 for an oversized head.
        broken.write("\x01\x02 nonsense\r\n\r\n");
        QVERIFY(KaltorTest::waitUntil([&] { return broken.bytesAvailable() > 0; }));
        QVERIFY(broken.readAll().startsWith("HTTP/1.0 404"));
        QCOMPARE(client.failed->size(), 0);
        ScriptedBrowser browser;
        browser.open(openedUrl(client));
        QVERIFY(KaltorTest::waitUntil([&] { return client.linkedChanged->size() == 1; }));
    }

    // A token reply cut in the middle of its body fails the sign-in.
    void truncatedTokenReplyFails() {
        // The full body would be a valid success with a usable token, so the failure can come just
        // from the reply being cut off.
        google->tokenReplyOverride =
            HttpReply::dropped(200, R"({"access_token":"access-1","expires_in":3600})");
        Client client = makeClient(Preset::Google);
        ScriptedBrowser browser;
        QVERIFY(signIn(client, browser));
        QCOMPARE(client.failed->size(), 1);
        QVERIFY(!client.o2->linked());
        QCOMPARE(stored(client, "token"), QString());
    }

    void replyServerListensOnLoopbackOnly() {
        Client client = makeClient(Preset::Google);
        client.o2->link();
        const quint16 port = QUrl(client.o2->redirectUri()).port();
        QVERIFY(accepts(QHostAddress::LocalHost, port));
        int checked = 0;
        for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
            // What remains are the addresses that other machines could use to reach this one; the
            // reply port must refuse all of them.
            if (address.isLoopback() || address.isLinkLocal()) continue;
            QVERIFY2(!accepts(address, port), qPrintable(address.toString()));
            ++checked;
        }
        // Skipping shows that nothing was tested. Without it, a machine with no other address
        // would report a pass that proves nothing.
        if (checked == 0) QSKIP("This machine has no address besides loopback to try");
    }

    void localhostPolicyAlsoListensOnIpv6() {
        Client client = makeClient(Preset::Facebook);
        // The %1 is filled in with the port picked at link. The rest of the template, including
        // the path, appears in redirectUri unchanged.
        client.o2->setLocalhostPolicy("http://localhost:%1/callback");
        client.o2->link();
        QVERIFY(client.o2->redirectUri().startsWith("http://localhost:"));
        QVERIFY(client.o2->redirectUri().endsWith("/callback"));
        const quint16 port = QUrl(client.o2->redirectUri()).port();
        QVERIFY(accepts(QHostAddress::LocalHost, port));
        // Finds out whether the machine has an IPv6 loopback at all, on a port of its own. A
        // browser may resolve localhost to either address family, so where IPv6 exists the reply
        // port has to accept both.
        QTcpServer ipv6;
        if (!ipv6.listen(QHostAddress::LocalHostIPv6, 0)) QSKIP("No IPv6 loopback here");
        QVERIFY(accepts(QHostAddress::LocalHostIPv6, port));
    }

    void portInUseFailsInsideLink() {
        QTcpServer occupant;
        QVERIFY(occupant.listen(QHostAddress::LocalHost, 0));
        Client client = makeClient(Preset::Google);
        // The occupant keeps listening until the end of the test, so the port is certain to be
        // taken when link tries it.
        client.o2->setLocalPort(occupant.serverPort());
        client.o2->link();
        // Checked without running the event loop: the failure is emitted before link returns. Code
        // that wants to see it has to connect to linkingFailed before calling link.
        QCOMPARE(client.failed->size(), 1);
        QCOMPARE(client.browserOpened->size(), 0);
    }

    void unlinkClearsTokens() {
        Client client = makeClient(Preset::Google);
        ScriptedBrowser browser;
        QVERIFY(signIn(client, browser));
        // Drops the writes of the sign-in, so the comparison below sees just those of unlink. The
        // stored values stay, so unlink has something to clear.
        client.store->writes.clear();
        client.o2->unlink();
        // One signal from the sign-in and one from unlink.
        QCOMPARE(client.linkedChanged->size(), 2);
        QVERIFY(!client.o2->linked());
        // "linked" goes first, so that the store does not report a sign-in whose tokens are
        // already gone. "code" and "tokensecret" are not in the list and keep their values until
        // the next link clears them.
        QCOMPARE(client.store->writtenKeys(),
                 QStringList({"linked", "token", "refreshtoken", "expires", "extratokens"}));
        QCOMPARE(stored(client, "token"), QString());
        QCOMPARE(stored(client, "expires"), QString("0"));
        QCOMPARE(stored(client, "extratokens"), QString("AAAAAA=="));
    }

    // With no refresh token (or no refresh endpoint, Facebook) the refresh fails at once.
    void refreshWithoutRefreshTokenSignsOut_data() {
        QTest::addColumn<Preset>("preset");
        QTest::newRow("Vimeo, no refresh token") << Preset::Vimeo;
        QTest::newRow("Facebook, no refresh endpoint") << Preset::Facebook;
    }

    void refreshWithoutRefreshTokenSignsOut() {
        QFETCH(Preset, preset);
        standIn(preset).refreshToken.clear();
        Client client = makeClient(preset);
        ScriptedBrowser browser;
        QVERIFY(signIn(client, browser));
        QVERIFY(client.o2->linked());
        QSignalSpy refreshed(client.o2.get(), &O2::refreshFinished);
        client.o2->refresh();
        // Counted right after the call, without waiting: the refusal is emitted inside refresh, so
        // a receiver has to be connected beforehand.
        QCOMPARE(refreshed.size(), 1);
        QCOMPARE(refreshed.first().first().value<QNetworkReply::NetworkError>(),
                 QNetworkReply::AuthenticationRequiredError);
        QVERIFY(!client.o2->linked());
    }

    // A refresh that is not a clean success: refused grants sign out, anything else keeps
    // the sign-in and its tokens.
    void refreshOutcomes_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("staysLinked");
        // An OAuth error with status 400 or 401 means that the grant is no longer accepted, so
        // keeping the tokens would be pointless.
        QTest::newRow("400 invalid_grant")
            << 400 << QByteArray(R"({"error":"invalid_grant"})") << false;
        QTest::newRow("401 invalid_client")
            << 401 << QByteArray(R"({"error":"invalid_client"})") << false;
        // From here on the reply says nothing about the grant. The refresh reports an error, but
        // the user stays signed in and a later attempt can still work.
        QTest::newRow("503") << 503 << QByteArray("busy") << true;
        QTest::newRow("200 without token") << 200 << QByteArray(R"({"expires_in":3600})") << true;
        QTest::newRow("200 not JSON") << 200 << QByteArray("<html>") << true;
    }

    void refreshOutcomes() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, staysLinked);
        google->refreshReplyOverride = HttpReply::json(status, body);
        Client client = makeClient(Preset::Google);
        ScriptedBrowser browser;
        QVERIFY(signIn(client, browser));
        QSignalSpy refreshed(client.o2.get(), &O2::refreshFinished);
        client.o2->refresh();
        client.o2->refresh();  // joins the running refresh
        QVERIFY(refreshed.wait(5000));
        // Gives a second refreshFinished the chance to appear, so that the count of one proves
        // that both calls shared one refresh.
        KaltorTest::spinEventLoop();
        QCOMPARE(refreshed.size(), 1);
        QVERIFY(refreshed.first().first().value<QNetworkReply::NetworkError>() !=
                QNetworkReply::NoError);
        QCOMPARE(google->tokenRequests().size(), 2);  // the exchange and one refresh
        QCOMPARE(client.o2->linked(), staysLinked);
        QCOMPARE(stored(client, "token"), staysLinked ? QString("access-1") : QString());
        QCOMPARE(stored(client, "refreshtoken"), staysLinked ? QString("refresh-1") : QString());
    }

    void refreshWithoutNetworkKeepsSignIn() {
        Client client = makeClient(Preset::Google);
        ScriptedBrowser browser;
        QVERIFY(signIn(client, browser));
        // Set after the sign-in, so just the refresh is aimed at the port where nobody listens.
        client.o2->setRefreshTokenUrl(
            QUrl(QStringLiteral("http://127.0.0.1:%1/t").arg(freePort())));
        QSignalSpy refreshed(client.o2.get(), &O2::refreshFinished);
        client.o2->refresh();
        QVERIFY(refreshed.wait(5000));
        QCOMPARE(refreshed.first().first().value<QNetworkReply::NetworkError>(),
                 QNetworkReply::ConnectionRefusedError);
        // A failed connection is not a refusal by the service, so the tokens must survive it for
        // the next attempt.
        QVERIFY(client.o2->linked());
        QCOMPARE(stored(client, "token"), QString("access-1"));
        QCOMPARE(stored(client, "refreshtoken"), QString("refresh-1"));
    }

    // A refresh that ends after the user signed out or began a new sign-in belongs to a
    // sign-in that is over: it neither signs the user in with its tokens nor signs out the new
    // sign-in when it is refused. The requests waiting for it get an error. This holds as well
    // when the sign-out or sign-in is another object's on the same store (the default store is
    // shared by every object of the client id).
    void lateRefreshIsDropped_data() {
        QTest::addColumn<QString>("meanwhile");
        QTest::addColumn<int>("refreshStatus");
        QTest::addColumn<bool>("byAnotherObject");
        // Two owners, two refresh results and three events give twelve rows.
        for (bool other : {false, true}) {
            for (int status : {200, 400}) {
                const QString suffix = QStringLiteral(", refresh answered %1%2")
                                           .arg(status)
                                           .arg(other ? ", by another object" : "");
                QTest::newRow(qPrintable("signed out" + suffix)) << "signed out" << status << other;
                QTest::newRow(qPrintable("signing in" + suffix)) << "signing in" << status << other;
                QTest::newRow(qPrintable("signed in again" + suffix))
                    << "signed in again" << status << other;
            }
        }
    }

    void lateRefreshIsDropped() {
        QFETCH(QString, meanwhile);
        QFETCH(int, refreshStatus);
        QFETCH(bool, byAnotherObject);
        Client client = makeClient(Preset::Google);
        ScriptedBrowser browser;
        QVERIFY(signIn(client, browser));
        std::unique_ptr<O2> other;
        if (byAnotherObject) {
            other = makePreset(Preset::Google);
            other->setClientId(CLIENT_ID);
            other->setClientSecret(CLIENT_SECRET);
            other->setScope("read write");
            other->setLocalPort(0);
            // Both objects now work on one map and, having the same client id, on the same keys,
            // as they would with the default store. The other object is declared after the client
            // and so destroyed first, before the map its store points to.
            other->setStore(new MemoryStore(&client.store->values));
            // Moves the browser to the second object, so that it follows the sign-in started
            // there.
            QObject::disconnect(client.o2.get(), &O2::openBrowser, &browser,
                                &ScriptedBrowser::open);
            QObject::connect(other.get(), &O2::openBrowser, &browser, &ScriptedBrowser::open);
        }
        O2& meanwhileBy = byAnotherObject ? *other : *client.o2;
        // The delay of 500 ms keeps the refresh open while the sign-out or the new sign-in takes
        // place. The status 200 variant would deliver "stale", a value that must not turn up in
        // the store.
        google->refreshReplyOverride =
            HttpReply::json(refreshStatus, refreshStatus == 200
                                               ? R"({"access_token":"stale","expires_in":60})"
                                               : R"({"error":"invalid_grant"})")
                .withDelay(500);
        // Changed after the first sign-in, so the tokens of the new sign-in differ from both the
        // old ones and the refresh's.
        google->accessToken = "access-new";
        google->refreshToken = "refresh-new";
        QSignalSpy refreshed(client.o2.get(), &O2::refreshFinished);
        client.o2->refresh();
        meanwhileBy.unlink();
        if (meanwhile == "signing in") {
            QObject::disconnect(&meanwhileBy, &O2::openBrowser, &browser, &ScriptedBrowser::open);
            meanwhileBy.link();  // its browser never comes back
        } else if (meanwhile == "signed in again") {
            meanwhileBy.link();
            // Asks the first object even when the second one signs in: its linked state comes from
            // the shared store.
            QVERIFY(KaltorTest::waitUntil([&] { return client.o2->linked(); }));
            // Guards the test itself. If the refresh had already ended, the rest would no longer
            // show what happens to a late one.
            QCOMPARE(refreshed.size(), 0);
        }
        const bool signedIn = meanwhile == "signed in again";
        QVERIFY(refreshed.wait(5000));
        // An error is expected even when the service answered 200, because the sign-in that the
        // refreshed token belonged to is gone.
        QVERIFY(refreshed.first().first().value<QNetworkReply::NetworkError>() !=
                QNetworkReply::NoError);
        KaltorTest::spinEventLoop();
        QCOMPARE(client.o2->linked(), signedIn);
        // The result is the new sign-in's token or none at all, whatever the refresh brought.
        QCOMPARE(stored(client, "token"), signedIn ? QString("access-new") : QString());
        QCOMPARE(stored(client, "refreshtoken"), signedIn ? QString("refresh-new") : QString());
    }

    // The values land encrypted in the host's store, under the service's group.
    void storeKeysAreEncryptedInHostStore() {
        // Declared before o2, which owns the stores, so the map is still there when they are
        // destroyed.
        MemoryStore::Backing backing;
        auto* store = new EncryptedProxyStore(PASS_PHRASE, nullptr);
        // The group becomes the first part of each key, as in "YouTube/token.client-7". It is set
        // before the store is handed over, so every write carries it.
        store->setGroupKey("YouTube");
        store->setStore(new MemoryStore(&backing));
        O2Google o2;
        o2.setClientId(CLIENT_ID);
        o2.setClientSecret(CLIENT_SECRET);
        o2.setLocalPort(0);
        o2.setStore(store);
        QCOMPARE(store->parent(), &o2);
        QSignalSpy linked(&o2, &O2::linkedChanged);
        ScriptedBrowser browser;
        connect(&o2, &O2::openBrowser, &browser, &ScriptedBrowser::open);
        o2.link();
        QVERIFY(linked.wait(5000));

        // The key is derived again from the same pass phrase, which shows that the values can be
        // read with nothing but the phrase.
        const O0SimpleCrypt crypt(O0SimpleCrypt::keyFromPassPhrase(PASS_PHRASE));
        const QMap<QString, QString> expected{{"linked", "1"},
                                              {"token", "access-1"},
                                              {"refreshtoken", "refresh-1"},
                                              {"code", "code-4/xyz"},
                                              {"tokensecret", ""}};
        for (auto it = expected.begin(); it != expected.end(); ++it) {
            const QString key = "YouTube/" + it.key() + "." + CLIENT_ID;
            QVERIFY2(backing.contains(key), qPrintable(key));
            // Holds for the empty token secret too: its encrypted form is not empty, so the store
            // does not reveal which values are.
            QVERIFY(!backing.value(key).isEmpty());
            // Short values are left out because a single character such as "1" can occur in
            // encrypted text by chance.
            if (it.value().size() >= 4) QVERIFY(!backing.value(key).contains(it.value()));
            QCOMPARE(crypt.decryptToString(backing.value(key)), it.value());
        }
        // Checked for presence alone: the expiry depends on the clock, so it has no fixed value to
        // compare with.
        QVERIFY(backing.contains("YouTube/expires." + CLIENT_ID));
        QVERIFY(backing.contains("YouTube/extratokens." + CLIENT_ID));
        QCOMPARE(o2.token(), QString("access-1"));
    }

    // Handing over the store already held keeps it; a new one replaces it and is owned.
    void storeHandOver() {
        O2Google o2;
        // A QPointer turns null when its object is destroyed, so the test can see whether a store
        // was deleted without touching freed memory.
        QPointer<MemoryStore> first = new MemoryStore;
        o2.setStore(first);
        o2.setStore(first);
        // A store may be deleted later from the event loop. Running the loop here would carry that
        // out, so the next check shows that handing over the same store again did not schedule it.
        KaltorTest::spinEventLoop();
        QVERIFY(!first.isNull());
        QCOMPARE(o2.store(), first.data());
        QPointer<MemoryStore> second = new MemoryStore;
        o2.setStore(second);
        QCOMPARE(second->parent(), &o2);
        // The old store has no other owner, so it has to go when it is replaced. The wait allows
        // for a deletion that takes place in the event loop.
        QVERIFY(KaltorTest::waitUntil([&] { return first.isNull(); }));
    }

    void logsNoSecrets() {
        KaltorTest::LogCapture log;
        // Applies to the refresh alone, so the sign-in below succeeds and the log covers a good
        // exchange followed by a refused refresh.
        google->refreshReplyOverride = HttpReply::json(400, R"({"error":"invalid_grant"})");
        {
            Client client = makeClient(Preset::Google);
            ScriptedBrowser browser;
            QVERIFY(signIn(client, browser));
            QSignalSpy refreshed(client.o2.get(), &O2::refreshFinished);
            client.o2->refresh();
            QVERIFY(refreshed.wait(5000));
        }
        // Now the exchange itself is refused. Each client lives in its own block, so what is
        // logged while it is destroyed is captured as well.
        google->tokenReplyOverride = HttpReply::json(200, R"({"error":"x"})");
        {
            Client client = makeClient(Preset::Google);
            ScriptedBrowser browser;
            QVERIFY(signIn(client, browser));
            QCOMPARE(client.failed->size(), 1);
        }
        // With an empty log the search below would pass without having checked anything.
        QVERIFY(!log.lines().isEmpty());
        // The field names are searched for along with the values, because they would show that a
        // request body had been logged even if its values were masked.
        for (const char* secret : {"access-1", "refresh-1", "secret-9", "code-4", "xyz",
                                   "client_secret", "grant_type"}) {
            QVERIFY2(!log.anyLineContains(secret), qPrintable(log.lines().join('\n')));
        }
    }
};

QTEST_MAIN(O2Test)
#include "tst_o2.moc"
