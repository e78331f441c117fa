#include "Kaltor/Social/Protocol/SkypeProtocol.h"

#include <optional>
#include <utility>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>

#include <glog/logging.h>

#include "Kaltor/Social/Protocol/ReplyLimit.h"
#include "Kaltor/Social/Protocol/Settings.h"
#include "Kaltor/Social/Protocol/Util.h"

namespace Kaltor {
namespace Social {

namespace {
// Returned when a request is refused before it is sent; the callback passed in is then not called.
constexpr Ticket INVALID_TICKET = -1;

const QString SKYPE_ID = QStringLiteral("Skype");
// The public client id of Skype's web client.
const QString CLIENT_ID = QStringLiteral("572381");

// Sign-in service and account service.
const QString SIGN_IN_START_PATH =
    QStringLiteral("/login/oauth/microsoft?client_id=%1&redirect_uri=%2");
// The proxy URL is appended to the last parameter as it stands; a "?" is legal inside a query.
const QString ACCOUNT_POST_PATH =
    QStringLiteral("/ppsecure/post.srf?wa=wsignin1.0&wp=MBI_SSL&wreply=");
// One arg() call fills both places, so the host and site_name are the same name.
const QString SIGN_IN_PROXY_URL = QStringLiteral("https://%1/login/oauth/proxy?site_name=%1");
const QString SIGN_IN_FINISH_PATH = QStringLiteral("/login/microsoft");
const QByteArray FORM_CONTENT_TYPE =
    QByteArrayLiteral("application/x-www-form-urlencoded; charset=UTF-8;");
const QByteArray LOGIN_OPTIONS = QByteArrayLiteral("3");
const QByteArray PROBE_COOKIE_NAME = QByteArrayLiteral("CkTst");
// Followed by the current time in seconds times 1000: second 1700000000 gives "G1700000000000".
const QByteArray PROBE_COOKIE_PREFIX = QByteArrayLiteral("G");

// Values cut from the sign-in pages.
const QString PPFT_NAME = QStringLiteral("PPFT");
// The start of a value attribute, which counts only after white space: "xvalue=" is another.
const QString VALUE_ATTRIBUTE = QStringLiteral("value=\"");
// Character references are decoded up to this many characters between "&" and ";":
// "#x10FFFF" and the named ones fit.
constexpr int MAX_REFERENCE = 10;
const QString T_MARKER = QStringLiteral("=\"t\" value=\"");
const QString SKYPE_TOKEN_MARKER = QStringLiteral("=\"skypetoken\" value=\"");
const QString ERROR_CODE_START = QStringLiteral(",sErrorCode:");
const QString ERROR_CODE_END = QStringLiteral(",Ag:");
constexpr int MAX_LOGGED_ERROR_CODE = 16;

// Messaging endpoint registration.
const QString REGISTRATION_PATH = QStringLiteral("/v1/users/ME/endpoints");
const QByteArray REGISTRATION_HEADER = QByteArrayLiteral("Set-RegistrationToken");
const QString REGISTRATION_TOKEN_START = QStringLiteral("registrationToken=");
const QString REGISTRATION_TOKEN_END = QStringLiteral("; expires");
const QString REGISTRATION_EXPIRES = QStringLiteral("expires=");

// Contacts and messages.
const QString CONTACTS_PATH = QStringLiteral("/contacts/v2/users/SELF?delta=&reason=default");
const QString MESSAGES_PATH = QStringLiteral("/v1/users/ME/conversations/%1/messages");
const QByteArray CONTACTS_ACCEPT = QByteArrayLiteral("application/json; ver=1.0;");
const QByteArray CLIENT_INFO = QByteArrayLiteral(
    "os=Windows; osVer=10; proc=x86; lcid=en-US; deviceType=1; country=n/a; "
    "clientName=skype4life; clientVer=1418/8.46.0.60//skype4life");
// What a path segment may hold besides the unreserved characters (RFC 3986 pchar): a person
// id such as "8:live:name" keeps its colons.
const QByteArray PATH_SEGMENT_KEPT = QByteArrayLiteral("!$&'()*+,;=:@");
const QString KEY_CONTACTS = QStringLiteral("contacts");
const QString KEY_PERSON_ID = QStringLiteral("person_id");
const QString KEY_DISPLAY_NAME = QStringLiteral("display_name");
const QString KEY_CLIENT_MESSAGE_ID = QStringLiteral("clientmessageid");
const QString KEY_CONTENT = QStringLiteral("content");
const QString KEY_MESSAGE_TYPE = QStringLiteral("messagetype");
const QString KEY_CONTENT_TYPE = QStringLiteral("contenttype");
const QString RICH_TEXT = QStringLiteral("RichText");
const QString TEXT = QStringLiteral("text");
// The client message id is 20 decimal digits: the seconds since 1970, then ten more.
constexpr quint64 MESSAGE_SEQUENCE_SPAN = 10000000;

const QByteArray JSON_CONTENT_TYPE = QByteArrayLiteral("application/json");
const QByteArray ANY_ACCEPT = QByteArrayLiteral("*/*");
const QByteArray BEHAVIOR_OVERRIDE = QByteArrayLiteral("redirectAs404");
// Set on a reply by its timer, so that resultOf can tell a time-out from any other abort.
const char* const TIMED_OUT_PROPERTY = "skypeTimedOut";

using ContactsCallback = Ability::Done<QVector<Ability::Contact>>;

// Adds the callbacks for contacts and messages to those for sign-in. Which map holds a ticket also
// tells HandleTicket what kind of request it belongs to.
struct CallbackStorage : public Ability::Auth::CallbackStorage {
    QMap<Ticket, ContactsCallback> contactsCallbacks;
    QMap<Ticket, Ability::Done<>> messagesCallbacks;
};

// The entry is erased before the caller runs the callback, so it runs at most once and may itself
// start or cancel requests without disturbing the map. An unknown ticket gives an empty callback,
// which callers must test for.
template <typename Map>
typename Map::mapped_type takeCallback(Map& map, Ticket ticket) {
    const auto it = map.find(ticket);
    if (it == map.end()) return {};
    typename Map::mapped_type callback = std::move(it.value());
    map.erase(it);
    return callback;
}

// A page body as text, up to its first NUL byte.
QString pageText(const QByteArray& body) {
    return QString::fromUtf8(body.constData());
}

// The text between the first start marker and the end marker after it; empty when either is
// missing.
QString textBetween(const QString& text, const QString& start, const QString& end) {
    // With the text "a=1;b=2;", start "b=" and end ";", begin is 4, valueStart 6 and valueEnd 7,
    // which gives "2".
    const int begin = text.indexOf(start);
    if (begin < 0) return {};
    const int valueStart = begin + start.size();
    const int valueEnd = text.indexOf(end, valueStart);
    if (valueEnd < 0) return {};
    // Markers with nothing between them also give an empty string, so callers treat an empty value
    // as a missing one.
    return text.mid(valueStart, valueEnd - valueStart);
}

// The value attribute of the first tag that holds the name attribute `name`; a null string
// when there is none. A tag is the text from the last "<" before the name attribute to the
// first ">" after it, and its value is the first value attribute inside it, up to the next
// double quote. The page is read once: each look-up goes on from where the one before it
// stopped, so a page full of name attributes, of unclosed tags or of unended values costs no
// more than its length.
QString valueOfNamedTag(const QString& page, const QString& name) {
    const QString nameAttribute = QStringLiteral("name=\"") + name + QLatin1Char('"');
    int scanned = 0;    // "<" has been looked for before here
    int open = -1;      // the last "<" before `scanned`
    int close = -1;     // the first ">" at or after the current name attribute
    int lastRead = -1;  // the ">" of the last tag read
    int value = -1;     // the first value attribute after `open`, once looked for
    int valueEnd = -1;  // the first '"' after that value's start, once looked for
    const auto nextValueAttribute = [&page](int from) {
        int at = page.indexOf(VALUE_ATTRIBUTE, from);
        while (at >= 0 && !page.at(at - 1).isSpace()) at = page.indexOf(VALUE_ATTRIBUTE, at + 1);
        return at;
    };
    for (int at = page.indexOf(nameAttribute); at >= 0; at = page.indexOf(nameAttribute, at + 1)) {
        if (at == 0 || !page.at(at - 1).isSpace()) continue;
        for (; scanned <= at; ++scanned) {
            if (page.at(scanned) == QLatin1Char('<')) open = scanned;
        }
        if (close < at) close = page.indexOf(QLatin1Char('>'), at);
        if (close < 0) return {};  // no later tag is closed either
        // A tag that ends where the last one read ends is part of it, and holds no value.
        if (open < 0 || close == lastRead) continue;
        lastRead = close;
        if (value <= open) value = nextValueAttribute(open + 1);
        if (value < 0) return {};  // no later tag holds a value either
        const int valueStart = value + VALUE_ATTRIBUTE.size();
        if (valueStart > close) continue;
        if (valueEnd < valueStart) valueEnd = page.indexOf(QLatin1Char('"'), valueStart);
        if (valueEnd < 0) return {};
        if (valueEnd >= close) continue;
        return page.mid(valueStart, valueEnd - valueStart);
    }
    return {};
}

// One character reference ("amp", "#38", "#x26"); nothing when it names no character.
std::optional<QString> decodedReference(const QString& name) {
    // Names are matched by exact case: "AMP" is left as written.
    if (name == QLatin1String("amp")) return QStringLiteral("&");
    if (name == QLatin1String("lt")) return QStringLiteral("<");
    if (name == QLatin1String("gt")) return QStringLiteral(">");
    if (name == QLatin1String("quot")) return QStringLiteral("\"");
    if (name == QLatin1String("apos")) return QStringLiteral("'");
    if (!name.startsWith(QLatin1Char('#')) || name.size() < 2) return std::nullopt;
    const bool hex = name.at(1) == QLatin1Char('x') || name.at(1) == QLatin1Char('X');
    bool ok = false;
    // "#x26" is read as "26" in base 16 and "#38" as "38" in base 10; both are code 38, "&". With
    // no digits after the prefix the conversion fails and ok is false.
    const uint code = name.mid(hex ? 2 : 1).toUInt(&ok, hex ? 16 : 10);
    // Refuses zero, codes past the end of Unicode and the surrogate halves, which are no
    // characters by themselves.
    if (!ok || code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return std::nullopt;
    // A code above 0xFFFF becomes two QChars, so the result may be longer than one.
    return QString::fromUcs4(&code, 1);
}

// Attribute text with its character references decoded; unknown references stay as written.
QString htmlDecoded(const QString& text) {
    if (!text.contains(QLatin1Char('&'))) return text;
    QString result;
    result.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        // The ";" is looked for no further than the longest reference, so that a text full of
        // "&" is read once.
        const int length = text.at(i) == QLatin1Char('&')
                               ? text.midRef(i + 1, MAX_REFERENCE + 1).indexOf(QLatin1Char(';'))
                               : -1;
        if (length > 0) {
            if (const auto decoded = decodedReference(text.mid(i + 1, length))) {
                result += *decoded;
                i += length + 1;
                continue;
            }
        }
        result += text.at(i);
    }
    return result;
}

// A token goes into a request header: a control character would break or add header lines.
bool fitsHeader(const QString& token) {
    // Carriage return and line feed are among the refused codes. An empty token passes, so callers
    // test for that first.
    for (const QChar c : token) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F) return false;
    }
    return true;
}

// For form bodies, where a raw "&" in a password would begin a new field.
QByteArray formValue(const QString& value) {
    return percentEncoded(value).toLatin1();
}

// "." and ".." are read as path steps even when encoded, and an empty segment names no
// conversation.
bool namesOneConversation(const QString& contactId) {
    return !contactId.isEmpty() && contactId != QLatin1String(".") &&
           contactId != QLatin1String("..");
}

// A "/" becomes "%2F" and a "?" becomes "%3F", so an id stays one step of the path.
QString pathSegment(const QString& value) {
    return QString::fromLatin1(QUrl::toPercentEncoding(value, PATH_SEGMENT_KEPT));
}

// The address a reply came from, which a redirect of the service may have named.
std::string urlForLog(const QUrl& url) {
    return textForLog(
        url.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo | QUrl::RemoveFragment));
}

QNetworkRequest requestFor(const QUrl& url, bool followRedirects = false) {
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         followRedirects ? QNetworkRequest::NoLessSafeRedirectPolicy
                                         : QNetworkRequest::ManualRedirectPolicy);
    // Every reply is read whole.
    askForIdentityEncoding(request);
    return request;
}
}  // namespace

// The keys under which auth expects its parameters; both must be present.
const QString SkypeProtocol::SKYPE_LOGIN = QStringLiteral("SKYPE_LOGIN");
const QString SkypeProtocol::SKYPE_PASSWORD = QStringLiteral("SKYPE_PASSWORD");

class SkypeProtocol::Impl : public QObject {
public:
    explicit Impl(SkypeProtocol* owner);
    ~Impl() override;

    SkypeProtocol* owner;
    // The web session: a manager with a cookie jar of its own, a child of this object. logout
    // and every auth start a new one; the one before stays until its last reply has finished,
    // so that a reply still on its way keeps its outcome and its cookies stay in its own jar.
    QNetworkAccessManager* networkManager = nullptr;
    QNetworkCookieJar* cookieJar = nullptr;  // owned by the manager
    // Login and password are kept only from auth until the form that carries them is built, or
    // until the sign-in fails, is cancelled or is replaced.
    QString login;
    QString password;
    // A non-empty value is what counts as being signed in.
    QString skypeToken;
    // Stays empty until the registration reply arrives, and SendMessage refuses to send until
    // then.
    QString registrationToken;
    quint64 registrationExpiry = 0;
    // The replies still awaited, by ticket, with one map for each kind. Dropping an entry
    // withdraws interest only: the reply runs on, and HandleTicket later deletes it without
    // calling a handler.
    QMap<Ticket, QNetworkReply*> authReplies;
    QMap<Ticket, QNetworkReply*> registrationReplies;
    QMap<Ticket, QNetworkReply*> contactReplies;
    QMap<Ticket, QNetworkReply*> messageReplies;
    ::Kaltor::Social::CallbackStorage callbacks;
    // The sign-in reply awaited: 1 is the form page, 2 the answer to the credentials, 3 the page
    // with the Skype token. It is 0 before the first sign-in and after one ends in success or
    // failure.
    int stage = 0;
    // Read when a request is sent, so a change leaves running requests as they are.
    int transferTimeoutMs = DEFAULT_TRANSFER_TIMEOUT_MS;
    // Sign-in requests still on the wire, those of cancelled tickets among them: a new session
    // stops them.
    QList<QPointer<QNetworkReply>> signInWire;
    // Starts at a random number, so two objects sending in the same millisecond are unlikely to
    // build the same message id.
    quint64 messageSequence = 0;

    void HandleTicket(QNetworkReply* reply);
    void HandleAuth(Ticket ticket, RequestResult result, const QByteArray& body);
    // This step and the next return true once they have sent the following request. On false they
    // have sent nothing, and HandleAuth ends the sign-in.
    bool HandlePPFTAndRequestTValue(Ticket ticket, const QByteArray& body);
    bool HandleTValueAndRequestToken(Ticket ticket, const QByteArray& body);
    bool RequestAccessToken(Ticket ticket, RequestResult result, const QByteArray& body);
    void RequestRegistrationToken();
    void HandleRegistrationToken(Ticket ticket, RequestResult result, const QNetworkReply* reply);
    void CancelOperation(Ticket ticket);
    void HandleContactList(Ticket ticket, RequestResult result, const QByteArray& body);
    void HandleMessageSending(Ticket ticket, RequestResult result, const QByteArray& body);

    void StartSignIn(Ticket ticket);
    void FailSignIn(Ticket ticket);
    void sendSignInStep(Ticket ticket, QNetworkReply* reply);
    // Gives the request its time-out.
    QNetworkReply* watched(QNetworkReply* reply);
    // Ends the running sign-in with Failure (from the event loop), stops every sign-in request
    // still on the wire and starts a new web session.
    void startNewSession();
    void openSession();
    // Releases an earlier session's manager once no reply of it but `finishing` runs.
    void releaseWhenIdle(QNetworkAccessManager* manager, const QNetworkReply* finishing);
    void dropPendingRegistrations();
    void forgetCredentials();
    RequestResult resultOf(QNetworkReply* reply, bool pending) const;
    bool findTicket(const QNetworkReply* reply, Ticket* ticket) const;
    void forgetReply(const QNetworkReply* reply);
    QString nextClientMessageId();
};

// ---- Frame -------------------------------------------------------------------------------

SkypeProtocol::Impl::Impl(SkypeProtocol* owner)
    : owner(owner)
    , messageSequence(QRandomGenerator::global()->bounded(quint32(MESSAGE_SEQUENCE_SPAN))) {
    openSession();
}

SkypeProtocol::Impl::~Impl() {
    // Requests in flight are dropped with their managers; nothing they signal then may reach
    // the handlers of an object that is going away.
    const auto managers =
        findChildren<QNetworkAccessManager*>(QString(), Qt::FindDirectChildrenOnly);
    for (QNetworkAccessManager* manager : managers) {
        disconnect(manager, nullptr, this, nullptr);
        delete manager;
    }
}

void SkypeProtocol::Impl::openSession() {
    networkManager = new QNetworkAccessManager(this);
    cookieJar = new QNetworkCookieJar(networkManager);
    networkManager->setCookieJar(cookieJar);
    connect(networkManager, &QNetworkAccessManager::finished, this, &Impl::HandleTicket);
}

void SkypeProtocol::Impl::releaseWhenIdle(QNetworkAccessManager* manager,
                                          const QNetworkReply* finishing) {
    if (!manager || manager == networkManager) return;
    const auto replies =
        manager->findChildren<QNetworkReply*>(QString(), Qt::FindDirectChildrenOnly);
    for (const QNetworkReply* reply : replies) {
        if (reply != finishing && reply->isRunning()) return;
    }
    manager->deleteLater();
}

QNetworkReply* SkypeProtocol::Impl::watched(QNetworkReply* reply) {
    // Qt's own transfer time-out does not cover the hops of a followed redirect: one timer per
    // reply, restarted by every sign of progress, covers the whole request.
    auto* timer = new QTimer(reply);
    timer->setSingleShot(true);
    timer->setInterval(transferTimeoutMs);
    const auto restart = [timer] {
        timer->start();
    };
    connect(reply, &QNetworkReply::metaDataChanged, timer, restart);
    connect(reply, &QNetworkReply::redirected, timer, restart);
    connect(reply, &QNetworkReply::downloadProgress, timer, restart);
    connect(reply, &QNetworkReply::uploadProgress, timer, restart);
    connect(reply, &QNetworkReply::finished, timer, &QTimer::stop);
    connect(timer, &QTimer::timeout, reply, [reply] {
        reply->setProperty(TIMED_OUT_PROPERTY, true);
        reply->abort();
    });
    timer->start();
    // Bytes that keep coming restart the timer: the size limit ends a reply that never stops.
    limitReplySize(reply);
    return reply;
}

RequestResult SkypeProtocol::Impl::resultOf(QNetworkReply* reply, bool pending) const {
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError) {
        const bool timedOut = reply->property(TIMED_OUT_PROPERTY).toBool();
        if (pending)
            LOG(ERROR) << "Skype request failed: error " << reply->error()
                       << (timedOut ? " (timed out)" : "") << ", HTTP status " << status << " "
                       << urlForLog(reply->url());
        return Failure;
    }
    if (!isSuccessStatus(reply)) {
        if (pending)
            LOG(ERROR) << "Skype request answered with HTTP status " << status << " "
                       << urlForLog(reply->url());
        return Failure;
    }
    // Beyond the size limit as it ended (the limit logged it): no error of its own.
    return exceedsReplyLimit(reply) ? Failure : Success;
}

// Searches by pointer, as the manager's signal brings only the reply. False means that the ticket
// was cancelled or its session replaced; *ticket is then unchanged.
bool SkypeProtocol::Impl::findTicket(const QNetworkReply* reply, Ticket* ticket) const {
    for (const QMap<Ticket, QNetworkReply*>* replies :
         {&authReplies, &contactReplies, &registrationReplies, &messageReplies}) {
        for (auto it = replies->cbegin(); it != replies->cend(); ++it) {
            if (it.value() != reply) continue;
            *ticket = it.key();
            return true;
        }
    }
    return false;
}

void SkypeProtocol::Impl::forgetReply(const QNetworkReply* reply) {
    for (QMap<Ticket, QNetworkReply*>* replies :
         {&authReplies, &contactReplies, &registrationReplies, &messageReplies}) {
        for (auto it = replies->begin(); it != replies->end();) {
            // erase() returns the entry after the removed one, so the loop goes on from a valid
            // iterator.
            it = it.value() == reply ? replies->erase(it) : std::next(it);
        }
    }
}

void SkypeProtocol::Impl::HandleTicket(QNetworkReply* reply) {
    signInWire.removeAll(reply);
    Ticket ticket = INVALID_TICKET;
    const bool pending = findTicket(reply, &ticket);
    const RequestResult result = resultOf(reply, pending);
    if (pending) {
        const QByteArray body = reply->isOpen() ? reply->readAll() : QByteArray();
        if (callbacks.authCallbacks.contains(ticket)) {
            HandleAuth(ticket, result, body);
        } else if (callbacks.contactsCallbacks.contains(ticket)) {
            HandleContactList(ticket, result, body);
        } else if (registrationReplies.contains(ticket)) {
            HandleRegistrationToken(ticket, result, reply);
        } else if (callbacks.messagesCallbacks.contains(ticket)) {
            HandleMessageSending(ticket, result, body);
        } else {
            LOG(ERROR) << "Unknown ticket";
        }
    }
    // A sign-in step that sent its next request has put the new reply in the ticket's entry.
    forgetReply(reply);
    reply->deleteLater();
    releaseWhenIdle(reply->manager(), reply);
}

// A ticket is in one of these maps at most, and removing it from the others does nothing. The
// callback is left in place because FailSignIn and startNewSession still have to call it.
void SkypeProtocol::Impl::CancelOperation(Ticket ticket) {
    authReplies.remove(ticket);
    contactReplies.remove(ticket);
    registrationReplies.remove(ticket);
    messageReplies.remove(ticket);
}

void SkypeProtocol::Impl::forgetCredentials() {
    login.clear();
    password.clear();
}

// ---- Sign-in -----------------------------------------------------------------------------

void SkypeProtocol::Impl::startNewSession() {
    const QList<Ticket> running = authReplies.keys();
    for (const Ticket ticket : running) CancelOperation(ticket);
    stage = 0;
    forgetCredentials();
    // Aborting reports the replies finished at once; no map holds them any more.
    const QList<QPointer<QNetworkReply>> wire = std::exchange(signInWire, {});
    for (const QPointer<QNetworkReply>& reply : wire) {
        if (reply && reply->isRunning()) reply->abort();
    }
    QNetworkAccessManager* previous = std::exchange(networkManager, nullptr);
    openSession();
    releaseWhenIdle(previous, nullptr);
    for (const Ticket ticket : running) {
        Ability::Done<> callback = takeCallback(callbacks.authCallbacks, ticket);
        if (!callback) continue;
        LOG(ERROR) << "Skype sign-in ended before it finished";
        QTimer::singleShot(0, this,
                           [callback = std::move(callback), ticket] { callback(ticket, Failure); });
    }
}

// insert() replaces the ticket's finished reply with the new one, so a ticket keeps a single entry
// through the sign-in. The wire list holds the reply even after the ticket is cancelled.
void SkypeProtocol::Impl::sendSignInStep(Ticket ticket, QNetworkReply* reply) {
    authReplies.insert(ticket, reply);
    signInWire.append(reply);
}

void SkypeProtocol::Impl::StartSignIn(Ticket ticket) {
    const QString path =
        SIGN_IN_START_PATH.arg(CLIENT_ID, Settings::endpoint(Settings::Endpoint::SkypeWebClient));
    const QNetworkRequest request =
        requestFor(Settings::url(Settings::Endpoint::SkypeSignIn, path), true);
    LOG(INFO) << "Skype sign-in: requesting the sign-in form";
    stage = 1;
    sendSignInStep(ticket, watched(networkManager->get(request)));
}

// Moves the sign-in on by one step. Each page must yield a value for the next request, so an empty
// body ends the sign-in at any stage, even with a good status.
void SkypeProtocol::Impl::HandleAuth(Ticket ticket, RequestResult result, const QByteArray& body) {
    if (result != Success || body.isEmpty()) {
        FailSignIn(ticket);
        return;
    }
    bool advanced = false;
    switch (stage) {
        case 1:
            advanced = HandlePPFTAndRequestTValue(ticket, body);
            break;
        case 2:
            advanced = HandleTValueAndRequestToken(ticket, body);
            break;
        case 3: {
            // Leaving the switch here keeps advanced false, which leads to FailSignIn below.
            if (!RequestAccessToken(ticket, result, body)) break;
            stage = 0;
            forgetCredentials();
            LOG(INFO) << "Skype sign-in succeeded";
            // Stage, credentials and callback are cleared before the host is called, because it
            // may start a new sign-in or sign out from inside.
            Ability::Done<> callback = takeCallback(callbacks.authCallbacks, ticket);
            if (callback) {
                callback(ticket, Success);
            } else {
                LOG(ERROR) << "No callback for ticket";
            }
            // The host may have signed out from inside its callback.
            if (!skypeToken.isEmpty()) RequestRegistrationToken();
            // Must not reach the end of the function, where advanced is still false and would
            // report a failure after the success.
            return;
        }
        default:
            return;  // no sign-in runs: the reply is ignored
    }
    if (!advanced) FailSignIn(ticket);
}

// State is reset before the callback runs, so the host may call auth again from inside it. The
// tokens are untouched: a failed attempt does not sign out an earlier session.
void SkypeProtocol::Impl::FailSignIn(Ticket ticket) {
    stage = 0;
    forgetCredentials();
    CancelOperation(ticket);
    LOG(ERROR) << "Skype sign-in failed";
    Ability::Done<> callback = takeCallback(callbacks.authCallbacks, ticket);
    if (callback) {
        callback(ticket, Failure);
    } else {
        LOG(ERROR) << "No callback for ticket";
    }
}

bool SkypeProtocol::Impl::HandlePPFTAndRequestTValue(Ticket ticket, const QByteArray& body) {
    const QString ppft = htmlDecoded(valueOfNamedTag(pageText(body), PPFT_NAME));
    if (ppft.isEmpty()) {
        LOG(ERROR) << "No PPFT-pattern in server reply";
        stage = 0;
        return false;
    }
    const QString proxyHost = Settings::skypeSignInProxyHost();
    const QUrl url = Settings::url(Settings::Endpoint::SkypeAccount,
                                   ACCOUNT_POST_PATH + SIGN_IN_PROXY_URL.arg(proxyHost));
    // The account service checks that cookies work. A cookie without a domain matches no host,
    // so it is set for the address it goes to.
    const QNetworkCookie probe(
        PROBE_COOKIE_NAME,
        PROBE_COOKIE_PREFIX + QByteArray::number(QDateTime::currentSecsSinceEpoch() * 1000));
    cookieJar->setCookiesFromUrl({probe}, url);

    QNetworkRequest request = requestFor(url);
    request.setRawHeader("Content-Type", FORM_CONTENT_TYPE);
    request.setRawHeader("Accept", ANY_ACCEPT);
    const QByteArray form = "login=" + formValue(login) + "&passwd=" + formValue(password) +
                            "&PPFT=" + formValue(ppft) + "&loginoptions=" + LOGIN_OPTIONS + '&';
    // The credentials are needed for this one request only.
    forgetCredentials();
    LOG(INFO) << "Skype sign-in: posting the credentials";
    stage = 2;
    sendSignInStep(ticket, watched(networkManager->post(request, form)));
    return true;
}

bool SkypeProtocol::Impl::HandleTValueAndRequestToken(Ticket ticket, const QByteArray& body) {
    const QString page = pageText(body);
    const QString t = htmlDecoded(textBetween(page, T_MARKER, QStringLiteral("\"")));
    if (t.isEmpty()) {
        // Wrong credentials, a captcha or any other page. The error code names the reason
        // (never the login); the error text is not logged.
        QString code = textBetween(page, ERROR_CODE_START, ERROR_CODE_END).trimmed();
        code.remove(QLatin1Char('\'')).remove(QLatin1Char('"'));
        bool isNumber = false;
        code.toULongLong(&isNumber, 16);
        if (isNumber && code.size() <= MAX_LOGGED_ERROR_CODE)
            LOG(ERROR) << "Skype account service refused the sign-in, error code "
                       << textForLog(code);
        stage = 0;
        return false;
    }
    QNetworkRequest request =
        requestFor(Settings::url(Settings::Endpoint::SkypeSignIn, SIGN_IN_FINISH_PATH));
    request.setRawHeader("Content-Type", FORM_CONTENT_TYPE);
    request.setRawHeader("Accept", ANY_ACCEPT);
    request.setRawHeader("BehaviorOverride", BEHAVIOR_OVERRIDE);
    const QByteArray form =
        "t=" + formValue(t) + "&site_name=" + Settings::skypeSignInProxyHost().toUtf8() +
        "&client_id=" + CLIENT_ID.toUtf8() +
        "&redirect_uri=" + Settings::endpoint(Settings::Endpoint::SkypeWebClient).toUtf8();
    LOG(INFO) << "Skype sign-in: requesting the Skype token";
    stage = 3;
    sendSignInStep(ticket, watched(networkManager->post(request, form)));
    return true;
}

// Sends nothing: it reads the token from the third page and stores it. True means that the object
// is now signed in.
bool SkypeProtocol::Impl::RequestAccessToken(Ticket, RequestResult, const QByteArray& body) {
    const QString token =
        htmlDecoded(textBetween(pageText(body), SKYPE_TOKEN_MARKER, QStringLiteral("\"")));
    // A page without a token ends this sign-in only: an earlier one stays signed in.
    if (token.isEmpty()) {
        LOG(ERROR) << "Please log in via your browser and enter captcha";
        return false;
    }
    if (!fitsHeader(token)) {
        LOG(ERROR) << "Refused a Skype token holding control characters";
        return false;
    }
    // A new account's messages must not go out under the previous registration.
    if (token != skypeToken) {
        // Signing in again with an unchanged token skips this, so messages can still be sent while
        // the new registration is on its way.
        registrationToken.clear();
        registrationExpiry = 0;
    }
    skypeToken = token;
    return true;
}

void SkypeProtocol::Impl::dropPendingRegistrations() {
    // Copied and cleared before aborting: each abort enters HandleTicket at once, which then finds
    // no ticket and neither logs an error nor handles the reply.
    const QList<QNetworkReply*> pending = registrationReplies.values();
    registrationReplies.clear();
    for (QNetworkReply* reply : pending) reply->abort();
}

void SkypeProtocol::Impl::RequestRegistrationToken() {
    // Only the registration of the latest sign-in counts.
    dropPendingRegistrations();
    const Ticket ticket = owner->nextTicket();
    QNetworkRequest request =
        requestFor(Settings::url(Settings::Endpoint::SkypeMessaging, REGISTRATION_PATH));
    request.setRawHeader("Content-Type", JSON_CONTENT_TYPE);
    request.setRawHeader("Accept", ANY_ACCEPT);
    request.setRawHeader("BehaviorOverride", BEHAVIOR_OVERRIDE);
    request.setRawHeader("Authentication", "skypetoken=" + skypeToken.toUtf8());
    registrationReplies.insert(ticket, watched(networkManager->get(request)));
}

// Works from one response header, so neither the body nor the result is looked at: a reply with an
// error status that carries the header still registers.
void SkypeProtocol::Impl::HandleRegistrationToken(Ticket, RequestResult,
                                                  const QNetworkReply* reply) {
    const QString value = QString::fromLatin1(reply->rawHeader(REGISTRATION_HEADER));
    // From "registrationToken=abc; expires=900" the value starts at position 18, after the marker,
    // and ends before "; expires", which gives "abc".
    const QString token = textBetween(value, REGISTRATION_TOKEN_START, REGISTRATION_TOKEN_END);
    if (token.isEmpty()) {
        LOG(ERROR) << "No registration token in server reply";
        return;
    }
    if (!fitsHeader(token)) {
        LOG(ERROR) << "Refused a registration token holding control characters";
        return;
    }
    // Stored before the expiry is looked for, so a header without one still allows messages to be
    // sent.
    registrationToken = token;
    const int expires = value.indexOf(REGISTRATION_EXPIRES);
    const QString expiry =
        expires < 0 ? QString() : value.mid(expires + REGISTRATION_EXPIRES.size());
    if (expiry.isEmpty()) {
        LOG(ERROR) << "No registration token expire time in server reply";
        return;
    }
    // Further fields after the number make it no number; the expiry then keeps its value.
    bool ok = false;
    const quint64 number = expiry.toULongLong(&ok);
    if (ok && number != 0) registrationExpiry = number;
}

// ---- Contacts and messages ---------------------------------------------------------------

void SkypeProtocol::Impl::HandleContactList(Ticket ticket, RequestResult result,
                                            const QByteArray& body) {
    // Taken out first, so that each of the exits below answers the same callback exactly once.
    ContactsCallback callback = takeCallback(callbacks.contactsCallbacks, ticket);
    const auto answer = [&](RequestResult answerResult, const QVector<Ability::Contact>& list) {
        if (callback) {
            callback(ticket, answerResult, list);
        } else {
            LOG(ERROR) << "No callback for ticket";
        }
    };
    if (body.isEmpty()) {
        LOG(ERROR) << "Server reply with empty contact list";
        answer(Failure, {});
        return;
    }
    const std::optional<QJsonDocument> document = parseJson(body);
    // A missing "contacts" key is a failure, while an empty array is a valid answer with no
    // contacts. A document that is no JSON object counts as lacking the key.
    if (!document || !document->object().contains(KEY_CONTACTS)) {
        answer(Failure, {});
        return;
    }
    QVector<Ability::Contact> contacts;
    for (const QJsonValue& entry : document->object().value(KEY_CONTACTS).toArray()) {
        const QJsonObject object = entry.toObject();
        if (!object.contains(KEY_PERSON_ID) || !object.contains(KEY_DISPLAY_NAME)) continue;
        const QString personId = object.value(KEY_PERSON_ID).toString();
        const QString displayName = object.value(KEY_DISPLAY_NAME).toString();
        // toString() gives an empty string for a number or null, so entries with values of the
        // wrong type are skipped here as well.
        if (personId.isEmpty() || displayName.isEmpty()) continue;
        // The display name goes first and the id second; both are strings, so swapping them would
        // still compile.
        contacts.append({displayName, personId});
    }
    // An error reply that still lists contacts gives them with its Failure.
    answer(result, contacts);
}

// The HTTP outcome alone decides; what the service writes in the body is not read.
void SkypeProtocol::Impl::HandleMessageSending(Ticket ticket, RequestResult result,
                                               const QByteArray&) {
    Ability::Done<> callback = takeCallback(callbacks.messagesCallbacks, ticket);
    if (callback) {
        callback(ticket, result);
    } else {
        LOG(ERROR) << "No callback for ticket";
    }
}

QString SkypeProtocol::Impl::nextClientMessageId() {
    // The service drops a message whose id it has seen: the ten digits after the seconds hold
    // the milliseconds and a sequence number, so two messages never share one.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Wraps to 0 after 10000000 messages, which keeps the number within seven digits.
    const quint64 sequence = messageSequence++ % MESSAGE_SEQUENCE_SPAN;
    // At 1700000000123 ms with sequence 42 this is 123 * 10000000 + 42 = 1230000042. The largest
    // value, 9999999999, still has ten digits but needs more than 32 bits.
    const quint64 tail = static_cast<quint64>(now % 1000) * MESSAGE_SEQUENCE_SPAN + sequence;
    // The padding keeps the length at ten digits: at 5 ms past the second, 50000042 becomes
    // "0050000042". The example above gives "17000000001230000042".
    return QString::number(now / 1000) + QStringLiteral("%1").arg(tail, 10, 10, QLatin1Char('0'));
}

// ---- The service class ---------------------------------------------------------------------

SkypeProtocol::SkypeProtocol(QObject* parent)
    : BaseProtocol(parent), impl(std::make_unique<Impl>(this)) {}

// Defined here because deleting Impl needs its full definition. It goes first, while the members
// and base class of its owner still exist.
SkypeProtocol::~SkypeProtocol() {
    impl.reset();
}

QString SkypeProtocol::serviceName() const {
    return SKYPE_ID;
}

void SkypeProtocol::setReplyContent(const QByteArray&) {}

void SkypeProtocol::setProgramName(const QString&) {}

// Applies to requests sent from now on; the timers of running ones keep the interval they were
// given.
void SkypeProtocol::setTransferTimeout(int milliseconds) {
    impl->transferTimeoutMs = milliseconds;
}

// Only the presence of both keys is checked; empty values are sent for the service to judge. A
// refused call returns before startNewSession, so a sign-in already running goes on.
Ticket SkypeProtocol::auth(const QMap<QString, QString>& params, Ability::Done<>&& callback) {
    if (!params.contains(SKYPE_LOGIN) || !params.contains(SKYPE_PASSWORD)) {
        LOG(ERROR) << "Login and password for Skype authorization required";
        return INVALID_TICKET;
    }
    const Ticket ticket = nextTicket();
    // A sign-in still running ends here, and its session's cookies go with it.
    impl->startNewSession();
    impl->callbacks.authCallbacks.insert(ticket, std::move(callback));
    // Stored only after startNewSession, which clears both fields.
    impl->login = params.value(SKYPE_LOGIN);
    impl->password = params.value(SKYPE_PASSWORD);
    impl->StartSignIn(ticket);
    return ticket;
}

// Local only: no request tells the service. Contact and message requests already sent run on and
// still report to their callbacks.
void SkypeProtocol::logout() {
    impl->skypeToken.clear();
    impl->registrationToken.clear();
    impl->registrationExpiry = 0;
    impl->dropPendingRegistrations();
    impl->startNewSession();
}

// Says that a token is held, not that the service still accepts it.
bool SkypeProtocol::loggedIn() {
    return !impl->skypeToken.isEmpty();
}

// This and the three user calls after it are not offered for Skype: they return the invalid ticket
// and drop the callback without calling it.
Ticket SkypeProtocol::userName(Ability::Done<QString>&&) {
    return INVALID_TICKET;
}

Ticket SkypeProtocol::userProfile(Ability::Done<QUrl>&&) {
    return INVALID_TICKET;
}

Ticket SkypeProtocol::userPic(Ability::Done<QPixmap>&&) {
    return INVALID_TICKET;
}

Ticket SkypeProtocol::userPic(Ability::Done<QString>&&) {
    return INVALID_TICKET;
}

Ticket SkypeProtocol::GetContacts(Ability::Done<QVector<Ability::Contact>>&& callback) {
    if (!loggedIn()) {
        LOG(ERROR) << "Can not get contact list without authorization";
        return INVALID_TICKET;
    }
    const Ticket ticket = nextTicket();
    impl->callbacks.contactsCallbacks.insert(ticket, std::move(callback));
    const QString webClient = Settings::endpoint(Settings::Endpoint::SkypeWebClient);
    QNetworkRequest request =
        requestFor(Settings::url(Settings::Endpoint::SkypeContacts, CONTACTS_PATH));
    request.setRawHeader("X-Skypetoken", impl->skypeToken.toUtf8());
    request.setRawHeader("Origin", webClient.toUtf8());
    request.setRawHeader("Referer", (webClient + QStringLiteral("/main")).toUtf8());
    request.setRawHeader("Accept", CONTACTS_ACCEPT);
    impl->contactReplies.insert(ticket, impl->watched(impl->networkManager->get(request)));
    return ticket;
}

Ticket SkypeProtocol::SendMessage(const QString& contactId, const QString& text,
                                  Ability::Done<>&& callback) {
    if (impl->registrationToken.isEmpty()) return INVALID_TICKET;
    if (!namesOneConversation(contactId)) {
        LOG(ERROR) << "Invalid contact id for a message";
        return INVALID_TICKET;
    }
    const Ticket ticket = nextTicket();
    impl->callbacks.messagesCallbacks.insert(ticket, std::move(callback));
    // RichText is markup: the user's text goes in as text.
    const QJsonObject message{
        {KEY_CLIENT_MESSAGE_ID, impl->nextClientMessageId()},
        {KEY_CONTENT, text.toHtmlEscaped()},
        {KEY_MESSAGE_TYPE, RICH_TEXT},
        {KEY_CONTENT_TYPE, TEXT},
    };
    const QUrl url = Settings::url(Settings::Endpoint::SkypeMessaging,
                                   MESSAGES_PATH.arg(pathSegment(contactId)));
    QNetworkRequest request = requestFor(url);
    request.setRawHeader("Content-Type", JSON_CONTENT_TYPE);
    request.setRawHeader("RegistrationToken",
                         "registrationToken=" + impl->registrationToken.toUtf8());
    request.setRawHeader(
        "Referer",
        (Settings::endpoint(Settings::Endpoint::SkypeWebClient) + QLatin1Char('/')).toUtf8());
    request.setRawHeader("Accept", JSON_CONTENT_TYPE);
    request.setRawHeader("ClientInfo", CLIENT_INFO);
    const QByteArray body = QJsonDocument(message).toJson(QJsonDocument::Compact);
    impl->messageReplies.insert(ticket, impl->watched(impl->networkManager->post(request, body)));
    return ticket;
}

// Unlike the inner CancelOperation, this also removes the callback, so the host hears no more of
// the ticket. The request itself is not stopped: a message may still be delivered. An unknown
// ticket does nothing.
void SkypeProtocol::cancelOperation(Ticket ticket) {
    // Asked before the entry is removed, since afterwards a sign-in could not be told from other
    // tickets.
    const bool runningSignIn = impl->authReplies.contains(ticket);
    impl->CancelOperation(ticket);
    impl->callbacks.authCallbacks.remove(ticket);
    impl->callbacks.contactsCallbacks.remove(ticket);
    impl->callbacks.messagesCallbacks.remove(ticket);
    // A withdrawn sign-in needs the credentials no more.
    if (runningSignIn) impl->forgetCredentials();
}

}  // namespace Social
}  // namespace Kaltor
