/*
 * Plays the server side of a Skype sign-in, contact fetch and message post, and records what the
 * client sent. The sign-in start redirects to authorize, which redirects to the form page; the
 * PPFT from that page must come back in the credentials post, which yields a t value that the
 * token page exchanges for the account's Skype token. That token opens the contact list and the
 * registration, and the registration's token opens message posts. Values handed out are kept in
 * sets and maps and looked up when they return, so a step taken out of order is refused. Scripted
 * replies are consulted before a handler's own checks.
 */
#include "support/SkypeStandIn.h"

#include <QDateTime>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrl>
#include <QXmlStreamReader>

#include "Kaltor/Social/Protocol/Settings.h"

namespace KaltorTest {

namespace {
const QString CLIENT_ID = QStringLiteral("572381");
const QByteArray SIGN_IN_COOKIE = "skype_sid";
const QByteArray CHAIN_COOKIE = "uaid";
const QByteArray SESSION_COOKIE = "MSPAuth";
const QByteArray PROBE_COOKIE = "CkTst";
const QString CONVERSATIONS_PREFIX = QStringLiteral("/v1/users/ME/conversations/");

// The script block holds a decoy: an input with the same id as the real field but another name and
// value. A client therefore has to find the input by its name, PPFT, and not by id or by the first
// match for "i0327".
const QByteArray FORM_PAGE =
    "<!DOCTYPE html><html><head><script>var ServerData = {sFTTag:'<input type=\"hidden\" "
    "name=\"i0327\" id=\"i0327\" value=\"not-the-ppft\"/>', urlPost:'/ppsecure/post.srf'};"
    "</script></head><body><form name=\"f1\" method=\"post\">"
    "<input type=\"hidden\" name=\"PPSX\" id=\"i0326\" value=\"Passp\"/>"
    "<input type=\"hidden\" name=\"PPFT\" id=\"i0327\" value=\"%1\"/>"
    "</form></body></html>";
// Goes out with status 200, so only the page text tells the client that a cookie was missing.
const QByteArray COOKIES_DISABLED_PAGE =
    "<html><body>Cookies must be allowed. ,sErrorCode:'80048821',Ag:1</body></html>";
const QByteArray WRONG_CREDENTIALS_PAGE =
    "<html><script>var ServerData = {iErr:80041012,sErrorCode:'80041012',Ag:1,"
    "sErrTxt:'Your account or password is incorrect.',An:2};</script></html>";
// "%1" takes the t value and "%2" the address the form posts to.
const QByteArray T_PAGE =
    "<html><body><form name=\"fmHF\" id=\"fmHF\" method=\"post\" action=\"%2\">"
    "<input type=\"hidden\" name=\"t\" id=\"t\" value=\"%1\"></form>"
    "<script>document.fmHF.submit();</script></body></html>";

// Writes a value into an HTML attribute as the account service does: "&", "<", ">" and '"'
// as entities, "$" and "!" as numeric references.
QByteArray attributeText(const QString& value) {
    // The general escaping must run first, or the "&" of the numeric references would itself be
    // escaped. "DQ!x*Ppft-3&q=$z" becomes "DQ&#x21;x*Ppft-3&amp;q=&#36;z".
    QString text = value.toHtmlEscaped();
    text.replace(QLatin1Char('$'), QStringLiteral("&#36;"));
    text.replace(QLatin1Char('!'), QStringLiteral("&#x21;"));
    return text.toUtf8();
}

QByteArray fill(QByteArray form, const QByteArray& one, const QByteArray& two = QByteArray()) {
    // "%2" is filled before "%1", so a "%2" that happens to be part of the first value stays as it
    // is.
    form.replace("%2", two);
    form.replace("%1", one);
    return form;
}

// Merges the Cookie headers of a request into one map. When a name comes twice, the later value
// wins.
QMap<QByteArray, QByteArray> cookiesOf(const HttpRequest& request) {
    QMap<QByteArray, QByteArray> cookies;
    for (const auto& header : request.headers) {
        if (header.first.compare("Cookie", Qt::CaseInsensitive) != 0) continue;
        for (const QByteArray& pair : header.second.split(';')) {
            const int equals = pair.indexOf('=');
            // Skips a piece with no "=" or with nothing before it. The split is at the first "=",
            // so a value may contain more of them.
            if (equals <= 0) continue;
            cookies.insert(pair.left(equals).trimmed(), pair.mid(equals + 1).trimmed());
        }
    }
    return cookies;
}

// Full decoding turns "%26" and "%2B" back into "&" and "+", which the password and the issued
// values need to compare equal. A missing key gives an empty string.
QString formValue(const QUrlQuery& form, const QString& key) {
    return form.queryItemValue(key, QUrl::FullyDecoded);
}

// The text of a RichText message read as markup; whether it held elements.
QString markupText(const QString& content, bool* markup, bool* valid) {
    // The wrapper supplies the single root element XML requires, so plain text parses too. "a
    // &amp; b" reads as "a & b", while a bare "&" or an unclosed tag is an error.
    QXmlStreamReader reader(QStringLiteral("<m>") + content + QStringLiteral("</m>"));
    QString text;
    // The wrapper counts as the first element, hence the test for more than one: "a <b>c</b>"
    // counts two and gives the text "a c".
    int elements = 0;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) ++elements;
        if (reader.isCharacters()) text += reader.text();
    }
    *valid = !reader.hasError();
    *markup = elements > 1;
    // After a parse error this is just the text read before it, so the caller has to look at
    // *valid before using it.
    return text;
}
}  // namespace

// The handlers capture this, which holds because the servers are members and are destroyed with
// the object.
SkypeStandIn::SkypeStandIn(QObject* parent) : QObject(parent) {
    signIn.route("GET", "/login/oauth/microsoft", [this](const auto& r) { return signInStart(r); });
    signIn.route("POST", "/login/microsoft", [this](const auto& r) { return tokenPage(r); });
    accountService.route("GET", "/oauth20_authorize.srf",
                         [this](const auto& r) { return authorize(r); });
    accountService.route("GET", "/login.srf", [this](const auto& r) { return formPage(r); });
    accountService.route("POST", "/ppsecure/post.srf",
                         [this](const auto& r) { return credentialsPost(r); });
    contacts.route("GET", "/contacts/v2/users/SELF",
                   [this](const auto& r) { return contactList(r); });
    messaging.route("GET", "/v1/users/ME/endpoints",
                    [this](const auto& r) { return registration(r); });
    // The conversation id is part of the path, so this route matches by prefix and message()
    // checks the rest of the path itself.
    messaging.routePrefix("POST", CONVERSATIONS_PREFIX,
                          [this](const auto& r) { return message(r); });
}

bool SkypeStandIn::listen() {
    return signIn.listen(QHostAddress(QStringLiteral("127.0.0.1"))) &&
           accountService.listen(QHostAddress(QStringLiteral("127.0.0.2"))) &&
           contacts.listen(QHostAddress(QStringLiteral("127.0.0.3"))) &&
           messaging.listen(QHostAddress(QStringLiteral("127.0.0.4")));
}

// The settings are reached through static calls and outlive this object, which is why
// SkypeSession::stop() restores the defaults. Call it after listen(), as SkypeSession does, since
// it passes on the servers' origins.
bool SkypeStandIn::applySettings() const {
    using Kaltor::Social::Settings;
    using Endpoint = Settings::Endpoint;
    return Settings::setEndpoint(Endpoint::SkypeSignIn, signIn.origin()) &&
           Settings::setEndpoint(Endpoint::SkypeAccount, accountService.origin()) &&
           Settings::setEndpoint(Endpoint::SkypeWebClient, WEB_CLIENT_ORIGIN) &&
           Settings::setEndpoint(Endpoint::SkypeContacts, contacts.origin()) &&
           Settings::setEndpoint(Endpoint::SkypeMessaging, messaging.origin()) &&
           Settings::setSkypeSignInProxyHost(PROXY_HOST);
}

// Numbers start at 1, so the first account gets tokens ending in "-1" and the contact
// "8:live:friend1". The returned reference points into the account list; don't hold it across
// another addAccount(), which may move the elements.
SkypeStandIn::Account& SkypeStandIn::addAccount(const QString& login, const QString& password) {
    const QString n = QString::number(accounts.size() + 1);
    Account account;
    account.login = login;
    account.password = password;
    account.skypeToken = QStringLiteral("eyJhbGciOi.skype-token-") + n;
    account.registrationToken = QStringLiteral("U2lnbmF0dXJl:reg-") + n;
    // Both values go in with one arg() call, so a "%1" inside the login is not expanded. The
    // escaping keeps a quote in the login from ending the JSON string; a login "a&b" shows up as
    // "Friend of a&amp;b".
    account.contactsJson = QStringLiteral(
                               "{\"contacts\":[{\"person_id\":\"8:live:friend%1\","
                               "\"display_name\":\"Friend of %2\",\"mri\":\"8:live:friend%1\"}],"
                               "\"count\":1,\"scope\":\"full\"}")
                               .arg(n, login.toHtmlEscaped())
                               .toUtf8();
    accounts.append(account);
    return accounts.last();
}

SkypeStandIn::Account SkypeStandIn::account(const QString& login) const {
    const Account* found = accountWhere([&](const Account& a) { return a.login == login; });
    return found ? *found : Account();
}

void SkypeStandIn::overrideNext(Stage stage, const HttpReply& reply) {
    // Replies queue up per stage: two calls for one stage answer its next two requests, in that
    // order.
    overrides[stage].append(reply);
}

// Stays in force for later token pages, unlike overrideNext(). It applies to the page that carries
// the token; refusals keep their own status.
void SkypeStandIn::setTokenPageStatus(int status) {
    tokenPageStatus = status;
}

void SkypeStandIn::setTokenPageForm(const QByteArray& form) {
    tokenPageForm = form;
}

void SkypeStandIn::setRegistrationHeaderForm(const QByteArray& form) {
    registrationHeaderForm = form;
}

// Has one entry for each credentials post, including those that were refused or given a scripted
// reply.
QList<SkypeStandIn::Credentials> SkypeStandIn::credentials() const {
    return received;
}

QStringList SkypeStandIn::refusals() const {
    return refused;
}

QList<SkypeStandIn::Message> SkypeStandIn::messages() const {
    return delivered;
}

// Counts refused, scripted and repeated posts too, so it can exceed the size of messages(). The
// difference shows whether the client retried.
int SkypeStandIn::messagePosts() const {
    return posts;
}

QStringList SkypeStandIn::skypeTokensSeen() const {
    return contactTokens;
}

// Uses up one scripted reply. With none queued it returns false and leaves *reply untouched.
bool SkypeStandIn::takeOverride(Stage stage, HttpReply* reply) {
    QList<HttpReply>& queue = overrides[stage];
    if (queue.isEmpty()) return false;
    *reply = queue.takeFirst();
    return true;
}

// The reason is both recorded and sent as the body. Refusals that must look like a normal page
// with status 200 append to the list themselves instead of calling this.
HttpReply SkypeStandIn::refuse(int status, const QString& reason) {
    refused.append(reason);
    return HttpReply::text(status, reason.toUtf8());
}

// Gives the first match or null. The pointer refers to an element of the account list, so it must
// not be kept once an account is added.
const SkypeStandIn::Account* SkypeStandIn::accountWhere(
    const std::function<bool(const Account&)>& matches) const {
    for (const Account& account : accounts) {
        if (matches(account)) return &account;
    }
    return nullptr;
}

HttpReply SkypeStandIn::signInStart(const HttpRequest& request) {
    HttpReply scripted;
    // A scripted reply skips the checks below and everything they would issue, so the test must
    // put in it any cookie or address the client needs to go on.
    if (takeOverride(Stage::SignInStart, &scripted)) return scripted;
    if (request.query.queryItemValue(QStringLiteral("client_id")) != CLIENT_ID ||
        request.query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded) !=
            WEB_CLIENT_ORIGIN)
        return refuse(400, QStringLiteral("sign-in start: wrong client"));
    // One counter feeds every issued value, so none repeats. A first sign-in without scripted
    // replies uses 1 here, 2 for the uaid, 3 for the PPFT, 4 for the session and 5 for the t
    // value. The sid is not stored: tokenPage() checks only that the cookie is present.
    const QByteArray sid = "sid-" + QByteArray::number(++counter);
    return HttpReply::empty(302)
        .withHeader("Location", accountService.origin().toUtf8() +
                                    "/oauth20_authorize.srf?client_id=" + CLIENT_ID.toUtf8())
        .withHeader("Set-Cookie", SIGN_IN_COOKIE + '=' + sid + "; Path=/; HttpOnly");
}

HttpReply SkypeStandIn::authorize(const HttpRequest& request) {
    HttpReply scripted;
    if (takeOverride(Stage::Authorize, &scripted)) return scripted;
    // A signed-in browser skips the form: the session's account goes on at once.
    const QString session = QString::fromUtf8(cookiesOf(request).value(SESSION_COOKIE));
    // Without the cookie the lookup uses an empty string, which is not a key since they all begin
    // with "session-".
    if (sessions.contains(session)) {
        const QString login = sessions.value(session);
        // The result is used without a null check: the login was copied from an account in
        // credentialsPost(), and accounts are not removed. A test must not change an account's
        // login once it has signed in.
        return tPage(*accountWhere([&](const Account& a) { return a.login == login; }));
    }
    const QString uaid = QStringLiteral("uaid-%1").arg(++counter);
    chainCookies.insert(uaid);
    return HttpReply::empty(302)
        .withHeader("Location", accountService.origin().toUtf8() + "/login.srf?wa=wsignin1.0")
        .withHeader("Set-Cookie", CHAIN_COOKIE + '=' + uaid.toUtf8() + "; Path=/");
}

HttpReply SkypeStandIn::formPage(const HttpRequest& request) {
    HttpReply scripted;
    if (takeOverride(Stage::FormPage, &scripted)) return scripted;
    // The cookie must be one that authorize() issued, so a client that drops cookies on the
    // redirect, or opens this page directly, gets no form.
    if (!chainCookies.contains(QString::fromUtf8(cookiesOf(request).value(CHAIN_COOKIE)))) {
        refused.append(QStringLiteral("form page: the chain's cookie is missing"));
        return HttpReply::text(200, COOKIES_DISABLED_PAGE, "text/html; charset=utf-8");
    }
    // The value contains characters that are special in HTML and in form data. The client has to
    // undo the entities and then percent-encode the result; a raw "&" would cut the value short in
    // the post.
    const QString ppft = QStringLiteral("DQ!x*Ppft-%1&q=$z").arg(++counter);
    issuedPpft.insert(ppft);
    return HttpReply::text(200, fill(FORM_PAGE, attributeText(ppft)), "text/html; charset=utf-8");
}

HttpReply SkypeStandIn::credentialsPost(const HttpRequest& request) {
    const QMap<QByteArray, QByteArray> cookies = cookiesOf(request);
    const QUrlQuery form = request.form();
    Credentials credentials;
    credentials.login = formValue(form, QStringLiteral("login"));
    credentials.password = formValue(form, QStringLiteral("passwd"));
    // Requires "G", at least ten digits and then "000", a millisecond time cut to whole seconds.
    // "G1700000000000" passes, "G1700000000123" does not.
    credentials.probeCookie = QRegularExpression(QStringLiteral("^G\\d{10,}000$"))
                                  .match(QString::fromLatin1(cookies.value(PROBE_COOKIE)))
                                  .hasMatch();
    credentials.chainCookie = chainCookies.contains(QString::fromUtf8(cookies.value(CHAIN_COOKIE)));
    credentials.sessionCookie = cookies.contains(SESSION_COOKIE);
    // Recorded before the override and the checks, so a test can see what arrived whatever the
    // answer was.
    received.append(credentials);

    HttpReply scripted;
    if (takeOverride(Stage::Credentials, &scripted)) return scripted;
    // Must match the form address that tPage() writes; the client names it up front as wreply.
    const QString proxyReturn =
        QStringLiteral("https://%1/login/oauth/proxy?site_name=%1").arg(PROXY_HOST);
    if (request.query.queryItemValue(QStringLiteral("wa")) != QLatin1String("wsignin1.0") ||
        request.query.queryItemValue(QStringLiteral("wp")) != QLatin1String("MBI_SSL") ||
        request.query.queryItemValue(QStringLiteral("wreply"), QUrl::FullyDecoded) != proxyReturn)
        return refuse(400, QStringLiteral("credentials: wrong query"));
    // A prefix test, so a charset parameter may follow the media type.
    if (!request.header("Content-Type").startsWith("application/x-www-form-urlencoded"))
        return refuse(400, QStringLiteral("credentials: not a form"));
    if (!credentials.probeCookie || !credentials.chainCookie) {
        refused.append(QStringLiteral("credentials: cookies missing"));
        return HttpReply::text(200, COOKIES_DISABLED_PAGE, "text/html; charset=utf-8");
    }
    const QString ppft = formValue(form, QStringLiteral("PPFT"));
    // remove() both checks the PPFT and uses it up. Each one is good for a single post, even if
    // the password then turns out wrong, so another try needs a fresh form page. A wrong
    // loginoptions value is recorded under the same reason.
    if (!issuedPpft.remove(ppft) || formValue(form, QStringLiteral("loginoptions")) != "3") {
        refused.append(QStringLiteral("credentials: wrong PPFT"));
        return HttpReply::text(200, WRONG_CREDENTIALS_PAGE, "text/html; charset=utf-8");
    }
    const Account* account = accountWhere([&](const Account& a) {
        return a.login == credentials.login && a.password == credentials.password;
    });
    if (!account) {
        refused.append(QStringLiteral("credentials: wrong login or password"));
        return HttpReply::text(200, WRONG_CREDENTIALS_PAGE, "text/html; charset=utf-8");
    }
    const QString session = QStringLiteral("session-%1").arg(++counter);
    // authorize() looks the login up here on a later visit and then skips the form.
    sessions.insert(session, account->login);
    return tPage(*account).withHeader("Set-Cookie",
                                      SESSION_COOKIE + '=' + session.toUtf8() + "; Path=/");
}

// Both ways through the account service end here, after the form or straight from a session
// cookie. The new t value is tied to the login, which is how tokenPage() knows whose token to hand
// out.
HttpReply SkypeStandIn::tPage(const Account& account) {
    const QString t = QStringLiteral("EwA!t*%1&x=$").arg(++counter);
    issuedT.insert(t, account.login);
    const QByteArray proxyReturn =
        QStringLiteral("https://%1/login/oauth/proxy?site_name=%1").arg(PROXY_HOST).toUtf8();
    return HttpReply::text(200, fill(T_PAGE, attributeText(t), proxyReturn),
                           "text/html; charset=utf-8");
}

HttpReply SkypeStandIn::tokenPage(const HttpRequest& request) {
    HttpReply scripted;
    if (takeOverride(Stage::TokenPage, &scripted)) return scripted;
    const QUrlQuery form = request.form();
    // A missing header is a 400, while the cookie, form and t checks below answer 404, so the
    // status alone separates the two cases.
    if (request.header("BehaviorOverride") != "redirectAs404")
        return refuse(400, QStringLiteral("token: no BehaviorOverride"));
    if (!cookiesOf(request).contains(SIGN_IN_COOKIE))
        return refuse(404, QStringLiteral("token: the sign-in cookie is missing"));
    if (formValue(form, QStringLiteral("site_name")) != PROXY_HOST ||
        formValue(form, QStringLiteral("client_id")) != CLIENT_ID ||
        formValue(form, QStringLiteral("redirect_uri")) != WEB_CLIENT_ORIGIN)
        return refuse(404, QStringLiteral("token: wrong form"));
    const QString t = formValue(form, QStringLiteral("t"));
    if (!issuedT.contains(t)) return refuse(404, QStringLiteral("token: unknown t value"));
    // take() removes the t value, so posting it a second time is refused as unknown.
    const QString login = issuedT.take(t);
    const Account* account = accountWhere([&](const Account& a) { return a.login == login; });
    return HttpReply::text(tokenPageStatus, fill(tokenPageForm, account->skypeToken.toUtf8()),
                           "text/html; charset=utf-8");
}

// Accepts only the exact header value "skypetoken=" followed by a known token, and returns the
// registration token in a header; the JSON body is empty.
HttpReply SkypeStandIn::registration(const HttpRequest& request) {
    HttpReply scripted;
    if (takeOverride(Stage::Registration, &scripted)) return scripted;
    const QByteArray authentication = request.header("Authentication");
    const Account* account = accountWhere(
        [&](const Account& a) { return authentication == "skypetoken=" + a.skypeToken.toUtf8(); });
    if (!account) return refuse(401, QStringLiteral("registration: unknown Skype token"));
    return HttpReply::json(200, "{}").withHeader(
        "Set-RegistrationToken", fill(registrationHeaderForm, account->registrationToken.toUtf8()));
}

HttpReply SkypeStandIn::contactList(const HttpRequest& request) {
    const QString token = QString::fromUtf8(request.header("X-Skypetoken"));
    // Noted before the override and the checks, so refused requests are listed too, with an empty
    // entry when the header is missing.
    contactTokens.append(token);
    HttpReply scripted;
    if (takeOverride(Stage::Contacts, &scripted)) return scripted;
    if (request.query.queryItemValue(QStringLiteral("reason")) != QLatin1String("default") ||
        request.header("Origin") != WEB_CLIENT_ORIGIN.toUtf8())
        return refuse(400, QStringLiteral("contacts: wrong request"));
    const Account* account = accountWhere([&](const Account& a) { return a.skypeToken == token; });
    if (!account) return refuse(401, QStringLiteral("contacts: unknown Skype token"));
    return HttpReply::json(200, account->contactsJson);
}

HttpReply SkypeStandIn::message(const HttpRequest& request) {
    ++posts;
    HttpReply scripted;
    if (takeOverride(Stage::Message, &scripted)) return scripted;
    // Uses the target as sent, not a decoded path, so an encoded slash in the conversation id does
    // not split it.
    const QByteArray path = request.target.split('?').value(0);
    const QList<QByteArray> segments = path.split('/');
    // The leading slash yields an empty first segment, so
    // "/v1/users/ME/conversations/<id>/messages" has seven, with the id at index 5. An unencoded
    // slash in the id makes eight and is refused.
    if (segments.size() != 7 || segments.value(6) != "messages")
        return refuse(404, QStringLiteral("message: not one conversation segment"));
    // Compared as a whole: the client must send only the "registrationToken=..." part and leave
    // out the "; expires=..." that the default registration header adds.
    const QByteArray header = request.header("RegistrationToken");
    const Account* account = accountWhere([&](const Account& a) {
        return header == "registrationToken=" + a.registrationToken.toUtf8();
    });
    if (!account) return refuse(401, QStringLiteral("message: unknown registration token"));
    // A body that is not a JSON object gives an empty object, and with it empty message fields.
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    Message message;
    message.conversation = QUrl::fromPercentEncoding(segments.value(5));
    message.target = request.target;
    message.clientMessageId = body.value(QStringLiteral("clientmessageid")).toString();
    message.content = body.value(QStringLiteral("content")).toString();
    message.messageType = body.value(QStringLiteral("messagetype")).toString();
    message.contentType = body.value(QStringLiteral("contenttype")).toString();
    message.account = account->login;
    bool valid = false;
    message.text = markupText(message.content, &message.markup, &valid);
    // Comes before the id is stored, so a refused message can be sent again under the same id.
    if (!valid) return refuse(400, QStringLiteral("message: content is no RichText"));
    const QByteArray answer =
        "{\"OriginalArrivalTime\":" + QByteArray::number(QDateTime::currentMSecsSinceEpoch()) + '}';
    // The service takes a repeated client message id for a message it already has.
    if (!messageIds.contains(message.clientMessageId)) {
        // The first copy is the one kept in messages(); a repeat is not compared with it.
        messageIds.insert(message.clientMessageId);
        delivered.append(message);
    }
    // A repeat gets the same 201 as a new message, so the client cannot tell them apart.
    return HttpReply::json(201, answer);
}

}  // namespace KaltorTest
