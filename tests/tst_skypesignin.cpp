#include <QtTest>

#include "Kaltor/Social/Protocol/SkypeProtocol.h"
#include "support/LogCapture.h"
#include "support/SkypeSession.h"
#include "support/Wait.h"

using namespace Kaltor::Social;
using KaltorTest::CallbackRecorder;
using KaltorTest::HttpReply;
using KaltorTest::HttpRequest;
using KaltorTest::SkypeStandIn;
using Stage = KaltorTest::SkypeStandIn::Stage;

// QTest::addColumn and QFETCH carry values in a QVariant, so both types must be known to the
// meta-type system before a data table can hold them.
Q_DECLARE_METATYPE(KaltorTest::HttpReply)
Q_DECLARE_METATYPE(KaltorTest::SkypeStandIn::Stage)

namespace {
const QString REGISTRATION_PATH = QStringLiteral("/v1/users/ME/endpoints");

QByteArray htmlPage(const QByteArray& inner) {
    return "<!DOCTYPE html><html><body>" + inner + "</body></html>";
}

// The charset given here has to match the UTF-8 bytes that the callers put into the page.
HttpReply page(int status, const QByteArray& inner) {
    return HttpReply::text(status, htmlPage(inner), "text/html; charset=utf-8");
}

HttpReply tokenPage(int status, const QString& token) {
    return page(status,
                "<input type=\"hidden\" name=\"skypetoken\" value=\"" + token.toUtf8() + "\"/>");
}

// A piece repeated to fill a few MiB: a page that only a reading in one pass gets through
// before the test's time-out.
QByteArray severalMiB(const QByteArray& piece) {
    constexpr int SIZE = 3 * 1024 * 1024;
    return piece.repeated(SIZE / piece.size());
}

// Whether every log line is one short line: what a reply brought is escaped and cut.
bool linesAreShortAndWhole(const KaltorTest::LogCapture& log) {
    for (const QString& line : log.lines()) {
        if (line.size() > 1000) return false;
        for (const QChar c : line) {
            if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c.unicode() == 0x85 ||
                c.unicode() == 0x2028)
                return false;
        }
    }
    return true;
}
}  // namespace

class SkypeSignInTest : public QObject, protected KaltorTest::SkypeSession {
    Q_OBJECT

    int registrations() const {
        // Counts requests that arrived, not registrations that were completed. As they arrive
        // after the sign-in answer, a test expecting one polls this through waitUntil.
        return skype->messagingServer().requestsTo("GET", REGISTRATION_PATH).size();
    }

    // The Skype token the contacts service saw last; signs nothing in.
    QString tokenInUse() {
        CallbackRecorder<Ticket, RequestResult, QVector<Ability::Contact>> contacts;
        // An empty string means the request was refused or no answer came. The RequestResult is
        // ignored on purpose: a contacts request answered with an error has still shown its token
        // to the server.
        if (service->GetContacts(contacts.callback()) < 0 || !contacts.waitForCount(1)) return {};
        // With no token seen the index is -1, for which value() returns an empty string instead of
        // reading out of range.
        return skype->skypeTokensSeen().value(skype->skypeTokensSeen().size() - 1);
    }

private slots:
    // When QVERIFY fails in init, Qt Test skips the test function for that row, so no test runs on
    // a half-started fixture.
    void init() { QVERIFY(start()); }
    void cleanup() { stop(); }

    // Before a sign-in the user queries are refused with ticket -1, and a refused query must not
    // call back either.
    void serviceBasics() {
        QCOMPARE(service->serviceName(), QStringLiteral("Skype"));
        QCOMPARE(SkypeProtocol::SKYPE_LOGIN, QStringLiteral("SKYPE_LOGIN"));
        QCOMPARE(SkypeProtocol::SKYPE_PASSWORD, QStringLiteral("SKYPE_PASSWORD"));
        QVERIFY(!service->loggedIn());
        CallbackRecorder<Ticket, RequestResult, QString> name;
        CallbackRecorder<Ticket, RequestResult, QUrl> profile;
        CallbackRecorder<Ticket, RequestResult, QPixmap> picture;
        CallbackRecorder<Ticket, RequestResult, QString> picturePath;
        QCOMPARE(service->userName(name.callback()), -1);
        QCOMPARE(service->userProfile(profile.callback()), -1);
        // userPic is overloaded on the callback type. Naming Done<QPixmap> or Done<QString> picks
        // the overload, which a bare recorder callback would leave open.
        QCOMPARE(service->userPic(Ability::Done<QPixmap>(picture.callback())), -1);
        QCOMPARE(service->userPic(Ability::Done<QString>(picturePath.callback())), -1);
        // Lets anything wrongly queued by the refused calls run, so that the count of 0 below
        // means something.
        KaltorTest::spinEventLoop();
        QCOMPARE(name.count() + profile.count() + picture.count() + picturePath.count(), 0);
    }

    // Accepted are a bare host name and an address. Anything that would add a port, path, query or
    // fragment to a URL built from the host is refused, as is an empty host.
    void proxyHostIsAHostName_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("name") << "lw.skype.com" << true;
        QTest::newRow("loopback") << "127.0.0.9" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("query") << "a.com&x=1" << false;
        QTest::newRow("path") << "a.com/evil" << false;
        QTest::newRow("fragment") << "a.com#x" << false;
        QTest::newRow("port") << "a.com:8080" << false;
    }

    void proxyHostIsAHostName() {
        QFETCH(QString, host);
        QFETCH(bool, accepted);
        QCOMPARE(Settings::setSkypeSignInProxyHost(host), accepted);
        // A refused host must leave the setting as the fixture made it: after "a.com:8080" the
        // getter still returns PROXY_HOST.
        QCOMPARE(Settings::skypeSignInProxyHost(), accepted ? host : SkypeStandIn::PROXY_HOST);
    }

    // The whole chain against the stand-in: redirects that set cookies, the form page, the
    // credentials post with the cookie probe, the t page, the token page, the registration.
    void signInWalksTheWholeChain() {
        KaltorTest::LogCapture log;
        CallbackRecorder<Ticket, RequestResult> answer;
        const Ticket ticket = service->auth(credentials(LOGIN, PASSWORD), answer.callback());
        // Tickets of a new service start at 0, so 0 is a valid ticket and only negative values
        // mean a refusal.
        QCOMPARE(ticket, 0);
        // The answer has to come from the event loop. A callback run inside auth would reach the
        // caller before it knows its ticket.
        QCOMPARE(answer.count(), 0);
        QVERIFY(answer.waitForCount(1));
        QCOMPARE(answer.calls().value(0), std::make_tuple(Ticket(0), Success));
        QVERIFY(service->loggedIn());
        QVERIFY2(skype->refusals().isEmpty(), qPrintable(skype->refusals().join("; ")));

        // The size is checked first because first() must not be called on an empty list; a failing
        // QCOMPARE leaves the test here.
        QCOMPARE(skype->credentials().size(), 1);
        const SkypeStandIn::Credentials posted = skype->credentials().first();
        QCOMPARE(posted.login, LOGIN);
        QCOMPARE(posted.password, PASSWORD);
        QVERIFY(posted.probeCookie);  // "CkTst" really reached the account service
        QVERIFY(posted.chainCookie);
        // A new service has had no earlier session, so no session cookie may turn up in its first
        // credentials post.
        QVERIFY(!posted.sessionCookie);

        // Each service got only its own cookies.
        for (const HttpRequest& request : skype->accountServer().requests())
            QVERIFY(!request.header("Cookie").contains("skype_sid"));
        // The separation is checked in the other direction too: the cookies named CkTst and uaid
        // belong to the account service and must not reach the sign-in server.
        for (const HttpRequest& request : skype->signInServer().requests()) {
            QVERIFY(!request.header("Cookie").contains("CkTst"));
            QVERIFY(!request.header("Cookie").contains("uaid"));
        }
        // value(0) yields a default request when none was recorded, so a missing post fails in the
        // comparison below and doesn't crash the test.
        const HttpRequest finish =
            skype->signInServer().requestsTo("POST", "/login/microsoft").value(0);
        // The comparison is exact, down to the closing semicolon and the upper-case charset.
        QCOMPARE(finish.header("Content-Type"),
                 QByteArray("application/x-www-form-urlencoded; charset=UTF-8;"));

        // The registration follows the answer, with the token of this sign-in.
        QVERIFY(KaltorTest::waitUntil([&] { return registrations() == 1; }));
        // Taken only after the wait above, since the request may not have arrived when the sign-in
        // is answered.
        const HttpRequest registration =
            skype->messagingServer().requestsTo("GET", REGISTRATION_PATH).value(0);
        QCOMPARE(registration.header("Authentication"),
                 "skypetoken=" + skype->account(LOGIN).skypeToken.toUtf8());
        QCOMPARE(registration.header("BehaviorOverride"), QByteArray("redirectAs404"));
        QCOMPARE(tokenInUse(), skype->account(LOGIN).skypeToken);
        // Checked last, so that the capture also covers the log lines of the registration and of
        // the contacts request made by tokenInUse.
        QVERIFY(!log.anyLineContains(PASSWORD));
        QVERIFY(!log.anyLineContains(LOGIN));
    }

    // The values cut from the pages are decoded and found where the markup puts them.
    void pageValuesAreReadAsHtml_data() {
        QTest::addColumn<QByteArray>("formPage");
        QTest::newRow("attributes reordered") << htmlPage(
            "<input value=\"not-it\" type=\"hidden\" name=\"PPSX\"/>"
            "<input type=\"hidden\" value=\"%1\" name=\"PPFT\" id=\"i0400\"/>");
        QTest::newRow("decoy before the tag") << htmlPage(
            "<script>var s='name=\"PPFTX\" id=\"i0327\" value=\"no\"';</script>"
            "<input id=\"i0327\" name=\"PPFT\" value=\"%1\">");
        QTest::newRow("MiBs of name attributes in a tag without a value")
            << htmlPage("<p" + severalMiB(" name=\"PPFT\"") +
                        "><input type=\"hidden\" name=\"PPFT\" id=\"i0327\" value=\"%1\"/>");
    }

    void pageValuesAreReadAsHtml() {
        QFETCH(QByteArray, formPage);
        // The stand-in issues the PPFT itself; take the one it would hand out and put it in
        // the scripted page.
        const QString ppft = QStringLiteral("Fixed!*&PPFT$");
        // toHtmlEscaped must run first, or it would escape the ampersands of the references added
        // below. The result is "Fixed&#x21;*&amp;PPFT&#36;", which has one named, one decimal and
        // one hexadecimal reference to decode.
        QString escaped = ppft.toHtmlEscaped();
        escaped.replace(QLatin1Char('$'), QStringLiteral("&#36;"));
        escaped.replace(QLatin1Char('!'), QStringLiteral("&#x21;"));
        skype->overrideNext(
            Stage::FormPage,
            HttpReply::text(200, formPage.replace("%1", escaped.toUtf8()), "text/html"));
        // The test needs the sign-in only as far as the credentials post. This reply ends it right
        // after, which is why Failure is expected.
        skype->overrideNext(Stage::Credentials, page(200, "no t here"));
        QCOMPARE(signIn(), int(Failure));
        const HttpRequest post =
            skype->accountServer().requestsTo("POST", "/ppsecure/post.srf").value(0);
        // FullyDecoded undoes the percent encoding of the form, so the comparison is with the
        // plain value and not with its encoded spelling.
        QCOMPARE(post.form().queryItemValue("PPFT", QUrl::FullyDecoded), ppft);
    }

    // A failure at any stage answers Failure once, signs nobody in and registers nothing.
    void failureAtEveryStage_data() {
        QTest::addColumn<Stage>("stage");
        QTest::addColumn<HttpReply>("reply");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("error at the start") << Stage::SignInStart << page(500, "oops") << "";
        QTest::newRow("redirect to an error page")
            << Stage::Authorize << page(503, "unavailable") << "";
        QTest::newRow("redirect to a long address with line breaks")
            << Stage::Authorize
            << HttpReply::empty(302).withHeader("Location",
                                                "/a%E2%80%A8b%C2%85" + QByteArray(3000, 'c'))
            << "/a\\u2028b\\u0085ccc";
        QTest::newRow("form without PPFT")
            << Stage::FormPage << page(200, "<form></form>") << "No PPFT-pattern in server reply";
        QTest::newRow("empty PPFT")
            << Stage::FormPage << page(200, "<input name=\"PPFT\" id=\"i0327\" value=\"\"/>")
            << "No PPFT-pattern in server reply";
        QTest::newRow("empty form page") << Stage::FormPage << HttpReply::empty(200) << "";
        QTest::newRow("captcha page")
            << Stage::Credentials
            << page(200, "<div id=\"hipTemplateContainer\">Enter the characters you see</div>")
            << "";
        QTest::newRow("error page with code") << Stage::Credentials
                                              << page(200,
                                                      "<script>{iErr:80041012,sErrorCode:'80041012'"
                                                      ",Ag:1,sErrTxt:'Wrong.',An:2}</script>")
                                              << "error code 80041012";
        QTest::newRow("redirect instead of the t page")
            << Stage::Credentials
            << page(302, "<input name=\"t\" id=\"t\" value=\"t-from-a-redirect\">")
                   .withHeader("Location", "http://127.0.0.2:1/elsewhere")
            << "";
        QTest::newRow("token page without token")
            << Stage::TokenPage << page(200, "<p>sign in again</p>")
            << "Please log in via your browser and enter captcha";
        QTest::newRow("empty token") << Stage::TokenPage << tokenPage(200, "")
                                     << "Please log in via your browser and enter captcha";
        QTest::newRow("404 final page") << Stage::TokenPage << tokenPage(404, "tok-404") << "";
        QTest::newRow("token with a line break")
            << Stage::TokenPage << tokenPage(200, "tok&#13;&#10;X-Evil: 1")
            << "Refused a Skype token holding control characters";
        QTest::newRow("token of MiBs of &")
            << Stage::TokenPage << tokenPage(200, severalMiB("&") + "&#10;")
            << "Refused a Skype token holding control characters";
        QTest::newRow("stalled form page")
            << Stage::FormPage << HttpReply::stalled() << "(timed out)";
        QTest::newRow("stalled token page")
            << Stage::TokenPage << HttpReply::stalled() << "(timed out)";
    }

    void failureAtEveryStage() {
        QFETCH(Stage, stage);
        QFETCH(HttpReply, reply);
        QFETCH(QString, logLine);
        KaltorTest::LogCapture log;
        service->setTransferTimeout(1000);  // short for the stalls, ample for the rest
        skype->overrideNext(stage, reply);
        CallbackRecorder<Ticket, RequestResult> answer;
        const Ticket ticket = service->auth(credentials(LOGIN, PASSWORD), answer.callback());
        QVERIFY(answer.waitForCount(1));
        KaltorTest::spinEventLoop(100);
        QCOMPARE(answer.count(), 1);
        QCOMPARE(answer.last(), std::make_tuple(ticket, Failure));
        QVERIFY(!service->loggedIn());
        QCOMPARE(registrations(), 0);
        if (!logLine.isEmpty())
            QVERIFY2(log.anyLineContains(logLine), qPrintable(log.lines().join("\n")));
        QVERIFY(linesAreShortAndWhole(log));
        QVERIFY(!log.anyLineContains(PASSWORD));
        QVERIFY(!log.anyLineContains(QStringLiteral("tok-404")));
        // The next sign-in starts from the beginning and succeeds.
        QCOMPARE(signIn(), int(Success));
    }

    // A failed sign-in, at the last step as at the first, keeps the earlier good one.
    void failedSignInKeepsTheEarlierOne_data() {
        QTest::addColumn<Stage>("stage");
        QTest::addColumn<HttpReply>("reply");
        // The rows fail at the form page, at the token and at the final status, so they show that
        // the stored token isn't replaced before the new sign-in is complete.
        QTest::newRow("form page") << Stage::FormPage << page(200, "no marker");
        QTest::newRow("empty token") << Stage::TokenPage << tokenPage(200, "");
        QTest::newRow("final error") << Stage::TokenPage << page(500, "");
    }

    void failedSignInKeepsTheEarlierOne() {
        QFETCH(Stage, stage);
        QFETCH(HttpReply, reply);
        QCOMPARE(signIn(), int(Success));
        // Scripted after the first sign-in, which would otherwise use up the reply itself.
        skype->overrideNext(stage, reply);
        QCOMPARE(signIn(), int(Failure));
        QVERIFY(service->loggedIn());
        // loggedIn() alone wouldn't show which token is kept, so a contacts request has to carry
        // the earlier one.
        QCOMPARE(tokenInUse(), skype->account(LOGIN).skypeToken);
    }

    // Logins and passwords reach the account service exactly, after form decoding.
    void credentialsArriveExactly_data() {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("password");
        // Unescaped, this password would end at its first "&" and add passwd and PPFT fields of
        // its own to the form.
        QTest::newRow("form delimiters") << "a&b=c@x.org"
                                         << "p&passwd=x&PPFT=y";
        // In form encoding a bare "+" is read as a blank and "%41" as "A", so both characters have
        // to be escaped. The stray "%" signs aren't valid escapes at all.
        QTest::newRow("plus and percent") << "+1 555 0100"
                                          << "100%+%2%41%%";
        // If the form were filled by chained QString::arg calls, a "%1" inside the login would be
        // replaced by a later value.
        QTest::newRow("placeholders") << "%1%2"
                                      << "%3%1";
        QTest::newRow("non-Latin")
            << QStringLiteral("пётр@пример.рф") << QStringLiteral("密码 пароль 🔑");
        // Empty values are sent like others. A refusal needs a key to be absent, as in
        // missingKeyIsRefused.
        QTest::newRow("empty") << ""
                               << "";
    }

    void credentialsArriveExactly() {
        QFETCH(QString, login);
        QFETCH(QString, password);
        skype->addAccount(login, password);
        QCOMPARE(signIn(login, password), int(Success));
        QCOMPARE(skype->credentials().size(), 1);
        QCOMPARE(skype->credentials().first().login, login);
        QCOMPARE(skype->credentials().first().password, password);
        QCOMPARE(tokenInUse(), skype->account(login).skypeToken);
    }

    void wrongPasswordFails() {
        KaltorTest::LogCapture log;
        QCOMPARE(signIn(LOGIN, QStringLiteral("wrong")), int(Failure));
        QVERIFY(!service->loggedIn());
        QVERIFY(log.anyLineContains(QStringLiteral("error code 80041012")));
        QVERIFY(!log.anyLineContains(QStringLiteral("incorrect")));
    }

    void missingKeyIsRefused_data() {
        QTest::addColumn<QString>("key");
        QTest::newRow("login only") << SkypeProtocol::SKYPE_LOGIN;
        QTest::newRow("password only") << SkypeProtocol::SKYPE_PASSWORD;
    }

    // The row names the one key that is present. The missing one is noticed inside auth, which
    // returns -1, sends no request and drops the callback.
    void missingKeyIsRefused() {
        QFETCH(QString, key);
        KaltorTest::LogCapture log;
        CallbackRecorder<Ticket, RequestResult> answer;
        QCOMPARE(service->auth({{key, "x"}}, answer.callback()), -1);
        KaltorTest::spinEventLoop();
        QCOMPARE(answer.count(), 0);
        QCOMPARE(skype->signInServer().requestCount(), 0);
        QVERIFY(
            log.contains(QStringLiteral("Login and password for Skype authorization required")));
    }

    // logout and every auth start a new web session: the first account's session cookie never
    // reaches the second account's sign-in.
    void accountsOneAfterTheOther_data() {
        QTest::addColumn<bool>("logoutBetween");
        QTest::newRow("logout between") << true;
        QTest::newRow("straight on") << false;
    }

    void accountsOneAfterTheOther() {
        QFETCH(bool, logoutBetween);
        const QString other = QStringLiteral("bob@example.org");
        skype->addAccount(other, QStringLiteral("bobs-password"));
        QCOMPARE(signIn(), int(Success));
        // Waits until the first session has reached the messaging server, so that a session in use
        // is being replaced and not one still starting.
        QVERIFY(KaltorTest::waitUntil([&] { return registrations() == 1; }));
        if (logoutBetween) {
            service->logout();
            QVERIFY(!service->loggedIn());
            // After the logout, contacts and messages are both refused at once with -1.
            CallbackRecorder<Ticket, RequestResult, QVector<Ability::Contact>> contacts;
            QCOMPARE(service->GetContacts(contacts.callback()), -1);
            CallbackRecorder<Ticket, RequestResult> sent;
            QCOMPARE(service->SendMessage("8:live:friend1", "hi", sent.callback()), -1);
        }
        QCOMPARE(signIn(other, QStringLiteral("bobs-password")), int(Success));
        // One post for each account is expected, in the order of the sign-ins, so index 1 below is
        // the second account.
        QCOMPARE(skype->credentials().size(), 2);
        QVERIFY(!skype->credentials().at(1).sessionCookie);
        QCOMPARE(skype->credentials().at(1).login, other);
        QCOMPARE(tokenInUse(), skype->account(other).skypeToken);
        QVERIFY(skype->refusals().isEmpty());
    }

    // A second auth doesn't queue behind the first. It takes its place, and the first is answered
    // Failure with its own ticket.
    void secondAuthEndsTheFirst() {
        skype->overrideNext(Stage::FormPage,
                            HttpReply::text(200, "<p>late</p>", "text/html").withDelay(300));
        CallbackRecorder<Ticket, RequestResult> first;
        CallbackRecorder<Ticket, RequestResult> second;
        const Ticket one = service->auth(credentials(LOGIN, PASSWORD), first.callback());
        // The first sign-in must have taken the delayed page before the second begins; otherwise
        // the second could be served that page and fail.
        QVERIFY(KaltorTest::waitUntil(
            [&] { return !skype->accountServer().requestsTo("GET", "/login.srf").isEmpty(); }));
        const Ticket two = service->auth(credentials(LOGIN, PASSWORD), second.callback());
        QCOMPARE(first.count(), 0);  // never inside the call
        QVERIFY(second.waitForCount(1));
        QVERIFY(first.waitForCount(1));
        KaltorTest::spinEventLoop(400);  // the late page of the first comes and goes
        QCOMPARE(first.count(), 1);
        QCOMPARE(first.last(), std::make_tuple(one, Failure));
        QCOMPARE(second.count(), 1);
        QCOMPARE(second.last(), std::make_tuple(two, Success));
        // The one credentials post is that of the second sign-in; the first was ended before it
        // had a form to fill in.
        QCOMPARE(skype->credentials().size(), 1);
        QVERIFY(service->loggedIn());
    }

    // A cancelled sign-in is forgotten: its late reply changes nothing and posts nothing.
    void cancelledSignInIsForgotten() {
        skype->overrideNext(Stage::Authorize, HttpReply::empty(302)
                                                  .withHeader("Location", "/login.srf")
                                                  .withHeader("Set-Cookie", "uaid=x")
                                                  .withDelay(150));
        CallbackRecorder<Ticket, RequestResult> answer;
        const Ticket ticket = service->auth(credentials(LOGIN, PASSWORD), answer.callback());
        // Called before the event loop has run. The wait below still expects GET /login.srf, so
        // the transfer isn't stopped by the cancel; its outcome is dropped.
        service->cancelOperation(ticket);
        QVERIFY(KaltorTest::waitUntil(
            [&] { return !skype->accountServer().requestsTo("GET", "/login.srf").isEmpty(); }));
        KaltorTest::spinEventLoop(200);
        // A cancelled sign-in isn't answered at all, unlike one ended by logout or by another
        // auth, which gets Failure.
        QCOMPARE(answer.count(), 0);
        QVERIFY(skype->credentials().isEmpty());
        QVERIFY(!service->loggedIn());
        QCOMPARE(signIn(), int(Success));
    }

    void logoutEndsARunningSignIn() {
        skype->overrideNext(Stage::FormPage, HttpReply::stalled());
        CallbackRecorder<Ticket, RequestResult> answer;
        const Ticket ticket = service->auth(credentials(LOGIN, PASSWORD), answer.callback());
        QVERIFY(KaltorTest::waitUntil(
            [&] { return !skype->accountServer().requestsTo("GET", "/login.srf").isEmpty(); }));
        service->logout();
        // logout doesn't call back from inside itself; the Failure is delivered by the event loop
        // afterwards.
        QCOMPARE(answer.count(), 0);
        QVERIFY(answer.waitForCount(1));
        QCOMPARE(answer.last(), std::make_tuple(ticket, Failure));
        QVERIFY(skype->credentials().isEmpty());
        QVERIFY(!service->loggedIn());
    }

    void destroyedWhileSigningIn() {
        skype->overrideNext(Stage::Credentials,
                            HttpReply::text(200, "<p>late</p>", "text/html").withDelay(100));
        CallbackRecorder<Ticket, RequestResult> answer;
        service->auth(credentials(LOGIN, PASSWORD), answer.callback());
        QVERIFY(KaltorTest::waitUntil([&] { return !skype->credentials().isEmpty(); }));
        // The credentials have arrived but their reply is held back for 100 ms, so the service is
        // destroyed with a request under way. Spinning for 200 outlasts the delay, and the
        // callback must stay uncalled.
        service.reset();
        KaltorTest::spinEventLoop(200);
        QCOMPARE(answer.count(), 0);
    }

    // The endpoint registration: the token is read from "Set-RegistrationToken".
    void registrationHeader_data() {
        QTest::addColumn<QByteArray>("form");
        QTest::addColumn<bool>("registered");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("token and expiry")
            << QByteArray("registrationToken=%1; expires=1900000000") << true << "";
        QTest::newRow("endpoint id after the expiry")
            << QByteArray("registrationToken=%1; expires=1900000000; endpointId={a-b}") << true
            << "";
        // The expires field must be present but may be empty: the token is accepted and the
        // missing time is only logged. The next row lacks the field, and there the token isn't
        // found.
        QTest::newRow("nothing after expires")
            << QByteArray("registrationToken=%1; expires=") << true
            << "No registration token expire time in server reply";
        QTest::newRow("no expiry field") << QByteArray("registrationToken=%1") << false
                                         << "No registration token in server reply";
        QTest::newRow("empty token") << QByteArray("registrationToken=; expires=1") << false
                                     << "No registration token in server reply";
        // The hexadecimal escape ends before "x", which is no hex digit, so the token is followed
        // by the byte 1 and a plain "x".
        QTest::newRow("control character")
            << QByteArray("registrationToken=%1\x01x; expires=1") << false
            << "Refused a registration token holding control";
    }

    void registrationHeader() {
        QFETCH(QByteArray, form);
        QFETCH(bool, registered);
        QFETCH(QString, logLine);
        KaltorTest::LogCapture log;
        skype->setRegistrationHeaderForm(form);
        // Succeeds in every row, because a sign-in is answered before its registration is tried.
        QCOMPARE(signIn(), int(Success));
        CallbackRecorder<Ticket, RequestResult> sent;
        if (registered) {
            QVERIFY(sendOnceRegistered("8:live:friend1", "hello", sent.callback()) >= 0);
            QVERIFY(sent.waitForCount(1));
            QCOMPARE(std::get<1>(sent.last()), Success);
        } else {
            // The log line shows that the registration reply has been dealt with. Without this
            // wait SendMessage could return -1 merely because the registration was still under
            // way.
            QVERIFY(KaltorTest::waitUntil([&] { return log.anyLineContains(logLine); }));
            QCOMPARE(service->SendMessage("8:live:friend1", "hello", sent.callback()), -1);
        }
        if (!logLine.isEmpty())
            QVERIFY(KaltorTest::waitUntil([&] { return log.anyLineContains(logLine); }));
        QVERIFY(!log.anyLineContains(skype->account(LOGIN).registrationToken));
    }

    // No log line holds the login, the password or a token.
    void secretsAreNeverLogged() {
        KaltorTest::LogCapture log;
        QCOMPARE(signIn(), int(Success));
        CallbackRecorder<Ticket, RequestResult> sent;
        QVERIFY(sendOnceRegistered("8:live:friend1", "hello", sent.callback()) >= 0);
        QVERIFY(sent.waitForCount(1));
        // Makes the contacts request fail, as error paths are where a request or reply is most
        // easily written to the log. tokenInUse still returns the token, since it ignores the
        // result.
        skype->overrideNext(Stage::Contacts, HttpReply::text(500, "not json"));
        QVERIFY(!tokenInUse().isEmpty());
        QCOMPARE(signIn(LOGIN, QStringLiteral("wrong-password")), int(Failure));
        // An empty capture would let the checks below pass without having tested anything.
        QVERIFY(!log.lines().isEmpty());
        const SkypeStandIn::Account account = skype->account(LOGIN);
        for (const QString& secret :
             {LOGIN, PASSWORD, QStringLiteral("wrong-password"), account.skypeToken,
              account.registrationToken, QStringLiteral("Ppft"), QStringLiteral("EwA")})
            QVERIFY2(!log.anyLineContains(secret), qPrintable(secret));
    }
};

// Provides main() with an application object, and the include after it brings in the moc output
// that a Q_OBJECT class defined in a .cpp file needs.
QTEST_MAIN(SkypeSignInTest)
#include "tst_skypesignin.moc"
