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
using Contacts = QVector<Ability::Contact>;

// Needed at global scope, ahead of the tests, so that HttpReply can be a column type in the data
// tables.
Q_DECLARE_METATYPE(KaltorTest::HttpReply)

namespace {
const QString FRIEND = QStringLiteral("8:live:friend1");
const QString CONTACTS_PATH = QStringLiteral("/contacts/v2/users/SELF");

// Flattens each contact to one string, such as "8:a=A", so that a single list comparison covers
// ids, names, order and duplicates.
QStringList idsOf(const Contacts& contacts) {
    QStringList ids;
    for (const Ability::Contact& contact : contacts)
        ids.append(contact.personId + QLatin1Char('=') + contact.displayName);
    return ids;
}
}  // namespace

class SkypeMessagesTest : public QObject, protected KaltorTest::SkypeSession {
    Q_OBJECT

    // Signs in and waits for the registration, with one message to FRIEND.
    bool signInAndRegister() {
        if (signIn() != Success) return false;
        CallbackRecorder<Ticket, RequestResult> sent;
        if (sendOnceRegistered(FRIEND, QStringLiteral("first"), sent.callback()) < 0) return false;
        return sent.waitForCount(1) && std::get<1>(sent.last()) == Success;
    }

    QList<SkypeStandIn::Message> messagesAfterFirst() const {
        QList<SkypeStandIn::Message> messages = skype->messages();
        if (!messages.isEmpty()) messages.removeFirst();
        return messages;
    }

private slots:
    void init() {
        // QVERIFY leaves init on failure, so the service is not touched unless the session has
        // started.
        QVERIFY(start());
        service->setTransferTimeout(2000);
    }
    void cleanup() { stop(); }

    void contactsNeedASignIn() {
        KaltorTest::LogCapture log;
        CallbackRecorder<Ticket, RequestResult, Contacts> contacts;
        QCOMPARE(service->GetContacts(contacts.callback()), -1);
        CallbackRecorder<Ticket, RequestResult> sent;
        QCOMPARE(service->SendMessage(FRIEND, "hi", sent.callback()), -1);
        KaltorTest::spinEventLoop();
        // Counts can't be negative, so a sum of 0 shows that neither callback ran. The same holds
        // for the two request counts below.
        QCOMPARE(contacts.count() + sent.count(), 0);
        QVERIFY(log.contains(QStringLiteral("Can not get contact list without authorization")));
        QCOMPARE(skype->contactsServer().requestCount() + skype->messagingServer().requestCount(),
                 0);
    }

    void contactListRequest() {
        QCOMPARE(signIn(), int(Success));
        CallbackRecorder<Ticket, RequestResult, Contacts> contacts;
        const Ticket ticket = service->GetContacts(contacts.callback());
        QVERIFY(contacts.waitForCount(1));
        QCOMPARE(std::get<0>(contacts.last()), ticket);
        QCOMPARE(std::get<1>(contacts.last()), Success);
        QCOMPARE(idsOf(std::get<2>(contacts.last())),
                 QStringList{QStringLiteral("8:live:friend1=Friend of ") + LOGIN});
        // value(0) gives a default request if none was recorded, so the comparisons below fail
        // instead of reading past the end of the list.
        const HttpRequest request =
            skype->contactsServer().requestsTo("GET", CONTACTS_PATH).value(0);
        QCOMPARE(request.target, QByteArray("/contacts/v2/users/SELF?delta=&reason=default"));
        QCOMPARE(request.header("X-Skypetoken"), skype->account(LOGIN).skypeToken.toUtf8());
        QCOMPARE(request.header("Origin"), SkypeStandIn::WEB_CLIENT_ORIGIN.toUtf8());
        QCOMPARE(request.header("Referer"), (SkypeStandIn::WEB_CLIENT_ORIGIN + "/main").toUtf8());
        QCOMPARE(request.header("Accept"), QByteArray("application/json; ver=1.0;"));
        QVERIFY(!request.hasHeader("Content-Type"));
    }

    void contactReplies_data() {
        QTest::addColumn<HttpReply>("reply");
        QTest::addColumn<int>("result");
        QTest::addColumn<QStringList>("contacts");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("mixed entries")
            << HttpReply::json(200, R"({"contacts":[
                    {"person_id":"8:a","display_name":"A"},
                    {"person_id":"8:b"},
                    {"person_id":"","display_name":"Empty"},
                    7,
                    {"person_id":"8:c","display_name":"C","blocked":false},
                    {"person_id":"8:a","display_name":"A"},
                    {"person_id":5,"display_name":"Number"}]})")
            << int(Success) << QStringList{"8:a=A", "8:c=C", "8:a=A"} << "";
        QTest::newRow("contacts is an object")
            << HttpReply::json(200, R"({"contacts":{"person_id":"8:a","display_name":"A"}})")
            << int(Success) << QStringList() << "";
        QTest::newRow("error reply with contacts")
            << HttpReply::json(500, R"({"contacts":[{"person_id":"8:a","display_name":"A"}]})")
            << int(Failure) << QStringList{"8:a=A"} << "";
        QTest::newRow("error object") << HttpReply::json(401, R"({"status":{"code":40100}})")
                                      << int(Failure) << QStringList() << "";
        QTest::newRow("array") << HttpReply::json(200, "[1,2]") << int(Failure) << QStringList()
                               << "";
        QTest::newRow("not JSON") << HttpReply::text(200, "<html>") << int(Failure) << QStringList()
                                  << "Can not parse as JSON";
        QTest::newRow("huge error page with line breaks")
            << HttpReply::text(500, "<html>\r\n" + QByteArray(200000, 'x')) << int(Failure)
            << QStringList() << "Can not parse as JSON: <html>\\r\\nxxx";
        QTest::newRow("empty body") << HttpReply::empty(200) << int(Failure) << QStringList()
                                    << "Server reply with empty contact list";
        QTest::newRow("redirect") << HttpReply::json(302, R"({"contacts":[]})")
                                         .withHeader("Location", "http://127.0.0.3:1/x")
                                  << int(Failure) << QStringList() << "";
        QTest::newRow("stall") << HttpReply::stalled() << int(Failure) << QStringList()
                               << "(timed out)";
    }

    void contactReplies() {
        QFETCH(HttpReply, reply);
        QFETCH(int, result);
        QFETCH(QStringList, contacts);
        QFETCH(QString, logLine);
        service->setTransferTimeout(1000);  // short for the stalls, ample for the rest
        QCOMPARE(signIn(), int(Success));
        KaltorTest::LogCapture log;
        skype->overrideNext(Stage::Contacts, reply);
        CallbackRecorder<Ticket, RequestResult, Contacts> answer;
        QVERIFY(service->GetContacts(answer.callback()) >= 0);
        QVERIFY(answer.waitForCount(1));
        QCOMPARE(int(std::get<1>(answer.last())), result);
        QCOMPARE(idsOf(std::get<2>(answer.last())), contacts);
        if (!logLine.isEmpty()) QVERIFY2(log.anyLineContains(logLine), qPrintable(logLine));
        // What the reply brought is logged escaped and cut: one short line each.
        for (const QString& line : log.lines()) {
            QVERIFY2(line.size() <= 1000, qPrintable(line.left(100)));
            QVERIFY(!line.contains(QLatin1Char('\n')) && !line.contains(QLatin1Char('\r')));
        }
        KaltorTest::spinEventLoop();
        QCOMPARE(answer.count(), 1);
    }

    void messagePost() {
        QVERIFY(signInAndRegister());
        const SkypeStandIn::Message message = skype->messages().value(0);
        QCOMPARE(message.conversation, FRIEND);
        QCOMPARE(message.text, QStringLiteral("first"));
        QCOMPARE(message.messageType, QStringLiteral("RichText"));
        QCOMPARE(message.contentType, QStringLiteral("text"));
        QCOMPARE(message.account, LOGIN);
        QVERIFY(message.target.startsWith("/v1/users/ME/conversations/8:live:friend1/messages"));
        // Relies on the message post being the latest request that the messaging server has
        // received.
        const HttpRequest post = skype->messagingServer().requests().last();
        QCOMPARE(post.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(post.header("Accept"), QByteArray("application/json"));
        QCOMPARE(post.header("Referer"), (SkypeStandIn::WEB_CLIENT_ORIGIN + "/").toUtf8());
        QVERIFY(post.header("ClientInfo").startsWith("os=Windows; osVer=10;"));
        QCOMPARE(post.header("RegistrationToken"),
                 "registrationToken=" + skype->account(LOGIN).registrationToken.toUtf8());
    }

    // The service drops a message whose client message id it has seen: messages sent within
    // one second all arrive, under 20-digit ids that begin with the current second.
    void messagesInOneSecondAllArrive() {
        QVERIFY(signInAndRegister());
        CallbackRecorder<Ticket, RequestResult> sent;
        // The clock is read before and after the burst, because sending may cross a second
        // boundary. Each id must carry a second within these two bounds, inclusive.
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        for (int i = 0; i < 5; ++i)
            QVERIFY(service->SendMessage(FRIEND, QStringLiteral("burst %1").arg(i),
                                         sent.callback()) >= 0);
        QVERIFY(sent.waitForCount(5));
        const qint64 after = QDateTime::currentSecsSinceEpoch();
        for (const auto& call : sent.calls()) QCOMPARE(std::get<1>(call), Success);
        const QList<SkypeStandIn::Message> burst = messagesAfterFirst();
        QCOMPARE(burst.size(), 5);
        QSet<QString> ids;
        QStringList texts;  // the posts go over several connections: in any order
        for (int i = 0; i < burst.size(); ++i) {
            const QString id = burst.at(i).clientMessageId;
            texts.append(burst.at(i).text);
            QVERIFY2(QRegularExpression("^\\d{20}$").match(id).hasMatch(), qPrintable(id));
            // Current epoch seconds have ten digits, so the left half of the 20-digit id is the
            // time: an id starting with 1700000000 was made in that second. The other ten digits
            // have to keep apart the ids made within it.
            const qint64 seconds = id.left(10).toLongLong();
            QVERIFY(seconds >= before && seconds <= after);
            ids.insert(id);
        }
        // The set drops duplicates, so five entries prove five different ids.
        QCOMPARE(ids.size(), 5);
        texts.sort();
        QCOMPARE(texts, QStringList({"burst 0", "burst 1", "burst 2", "burst 3", "burst 4"}));
    }

    // RichText is markup: the text arrives as text, whatever it holds.
    void markupArrivesAsText_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("tags") << "<b>bold</b> <a href=\"http://x\">link</a>";
        // Text that already looks like an entity must arrive letter for letter, so its own
        // ampersands need escaping as well.
        QTest::newRow("entities") << "fish & chips &amp; &lt;3 < 5 > 4";
        QTest::newRow("quotes") << "\"double\" and 'single'";
        QTest::newRow("script") << "<script>alert(1)</script>";
        QTest::newRow("non-Latin") << QStringLiteral("Привет, 世界 🙂");
        QTest::newRow("empty") << "";
    }

    void markupArrivesAsText() {
        QFETCH(QString, text);
        QVERIFY(signInAndRegister());
        CallbackRecorder<Ticket, RequestResult> sent;
        QVERIFY(service->SendMessage(FRIEND, text, sent.callback()) >= 0);
        QVERIFY(sent.waitForCount(1));
        QCOMPARE(std::get<1>(sent.last()), Success);
        QVERIFY2(skype->refusals().isEmpty(), qPrintable(skype->refusals().join("; ")));
        const SkypeStandIn::Message message = messagesAfterFirst().value(0);
        QCOMPARE(message.text, text);
        QVERIFY(!message.markup);
    }

    // A contact id stays one path segment, colons kept.
    void contactIdsStayOneSegment_data() {
        QTest::addColumn<QString>("contactId");
        QTest::addColumn<QByteArray>("segment");
        QTest::newRow("person id") << "8:live:anna.k" << QByteArray("8:live:anna.k");
        // The slashes are escaped, so the dots between them can't act as parent directories and
        // the id can't leave its place in the path.
        QTest::newRow("slash") << "a/../../b" << QByteArray("a%2F..%2F..%2Fb");
        QTest::newRow("query") << "x?y=1&z" << QByteArray("x%3Fy=1&z");
        QTest::newRow("fragment") << "#h" << QByteArray("%23h");
        // The percent sign itself becomes %25, so "50%2F" goes out as "50%252F". Left as it is, it
        // would be decoded to "50/", a different id.
        QTest::newRow("percent") << "50%2F" << QByteArray("50%252F");
        QTest::newRow("blank") << "a b" << QByteArray("a%20b");
        // Letters outside ASCII are sent as their UTF-8 bytes, two for each of these: the first
        // letter gives %D0%BF.
        QTest::newRow("non-Latin")
            << QStringLiteral("8:пётр") << QByteArray("8:%D0%BF%D1%91%D1%82%D1%80");
        // Only one or two dots have a special meaning as a path segment, so three are an ordinary
        // id.
        QTest::newRow("dots inside") << "..." << QByteArray("...");
    }

    void contactIdsStayOneSegment() {
        QFETCH(QString, contactId);
        QFETCH(QByteArray, segment);
        QVERIFY(signInAndRegister());
        CallbackRecorder<Ticket, RequestResult> sent;
        QVERIFY(service->SendMessage(contactId, "hi", sent.callback()) >= 0);
        QVERIFY(sent.waitForCount(1));
        QCOMPARE(std::get<1>(sent.last()), Success);
        const SkypeStandIn::Message message = messagesAfterFirst().value(0);
        // The two comparisons complement each other: the decoded conversation must equal the id
        // given, and the raw target must show the exact escaping.
        QCOMPARE(message.conversation, contactId);
        QCOMPARE(message.target, "/v1/users/ME/conversations/" + segment + "/messages");
    }

    void contactIdsThatNameNoConversation_data() {
        QTest::addColumn<QString>("contactId");
        // Escaping can't help with dots, since an encoded dot is equivalent to a plain one and the
        // segment would be resolved away. An empty id would leave no segment at all. Such ids are
        // therefore refused before anything is sent.
        QTest::newRow("dot") << ".";
        QTest::newRow("dot dot") << "..";
        QTest::newRow("empty") << "";
    }

    void contactIdsThatNameNoConversation() {
        QFETCH(QString, contactId);
        QVERIFY(signInAndRegister());
        KaltorTest::LogCapture log;
        // The registration message has already been posted, so the count is compared with this
        // starting value and not with 0.
        const int posts = skype->messagePosts();
        CallbackRecorder<Ticket, RequestResult> sent;
        QCOMPARE(service->SendMessage(contactId, "hi", sent.callback()), -1);
        KaltorTest::spinEventLoop();
        QCOMPARE(sent.count(), 0);
        QCOMPARE(skype->messagePosts(), posts);
        QVERIFY(log.contains(QStringLiteral("Invalid contact id for a message")));
    }

    // Only a 2xx answer means sent: a host move (redirect, or 404 with a Location) is not.
    void messageCountsAsSentOnlyWith2xx_data() {
        QTest::addColumn<HttpReply>("reply");
        QTest::addColumn<int>("result");
        QTest::newRow("201") << HttpReply::json(201, "{}") << int(Success);
        QTest::newRow("200") << HttpReply::json(200, "{}") << int(Success);
        QTest::newRow("301") << HttpReply::empty(301).withHeader(
                                    "Location", "http://127.0.0.4:1/v1/users/ME/conversations/x")
                             << int(Failure);
        QTest::newRow("302") << HttpReply::empty(302).withHeader("Location", "/elsewhere")
                             << int(Failure);
        QTest::newRow("404 with Location")
            << HttpReply::empty(404).withHeader("Location", "http://127.0.0.4:1/v1/users/ME")
            << int(Failure);
        QTest::newRow("500") << HttpReply::json(500, "{}") << int(Failure);
        QTest::newRow("stall") << HttpReply::stalled() << int(Failure);
        // The status line alone is not enough: a 201 whose connection is dropped counts as a
        // failure.
        QTest::newRow("dropped") << HttpReply::dropped(201, "{\"OriginalArrivalTime\":1}")
                                 << int(Failure);
    }

    void messageCountsAsSentOnlyWith2xx() {
        QFETCH(HttpReply, reply);
        QFETCH(int, result);
        QVERIFY(signInAndRegister());
        service->setTransferTimeout(1000);  // short for the stalls, ample for the rest
        // Set only after the registration, because the message that signInAndRegister sends would
        // otherwise use up the replaced reply.
        skype->overrideNext(Stage::Message, reply);
        CallbackRecorder<Ticket, RequestResult> sent;
        const Ticket ticket = service->SendMessage(FRIEND, "hi", sent.callback());
        QVERIFY(sent.waitForCount(1));
        // The table carries the result as an int, so it is cast back to compare ticket and result
        // as one tuple.
        QCOMPARE(sent.last(), std::make_tuple(ticket, RequestResult(result)));
        KaltorTest::spinEventLoop();
        QCOMPARE(sent.count(), 1);
    }

    // Cancel forgets the callback; the post already on its way still reaches the service.
    void cancelledMessageIsStillPosted() {
        QVERIFY(signInAndRegister());
        // The delay keeps the reply from arriving before the cancel.
        skype->overrideNext(Stage::Message, HttpReply::json(201, "{}").withDelay(100));
        CallbackRecorder<Ticket, RequestResult> sent;
        const int posts = skype->messagePosts();
        const Ticket ticket = service->SendMessage(FRIEND, "hi", sent.callback());
        service->cancelOperation(ticket);
        QVERIFY(KaltorTest::waitUntil([&] { return skype->messagePosts() == posts + 1; }));
        // The wait of 200 ms is longer than the reply's delay of 100 ms, so an answer that was not
        // suppressed would be counted by now.
        KaltorTest::spinEventLoop(200);
        QCOMPARE(sent.count(), 0);
    }

    // A reply of an earlier session that arrives after logout or a new sign-in keeps its
    // outcome, and the cookie it sets stays in that session: the next account's requests never
    // carry it.
    void lateReplyKeepsItsCookieToItsSession_data() {
        QTest::addColumn<bool>("contacts");  // a contact list, else a message post
        QTest::addColumn<bool>("logoutFirst");
        QTest::newRow("message, logout, sign-in") << false << true;
        QTest::newRow("message, sign-in") << false << false;
        QTest::newRow("contacts, logout, sign-in") << true << true;
        QTest::newRow("contacts, sign-in") << true << false;
    }

    void lateReplyKeepsItsCookieToItsSession() {
        QFETCH(bool, contacts);
        QFETCH(bool, logoutFirst);
        QVERIFY(signInAndRegister());
        const QString other = QStringLiteral("bob@example.org");
        skype->addAccount(other, QStringLiteral("pw"));
        const QByteArray cookie = "anna_only=anna-session; Path=/";
        CallbackRecorder<Ticket, RequestResult> sent;
        CallbackRecorder<Ticket, RequestResult, Contacts> listed;
        if (contacts) {
            skype->overrideNext(Stage::Contacts,
                                HttpReply::json(200, skype->account(LOGIN).contactsJson)
                                    .withHeader("Set-Cookie", cookie)
                                    .withDelay(400));
            QVERIFY(service->GetContacts(listed.callback()) >= 0);
            QVERIFY(
                KaltorTest::waitUntil([&] { return skype->contactsServer().requestCount() == 1; }));
        } else {
            skype->overrideNext(
                Stage::Message,
                HttpReply::json(201, "{}").withHeader("Set-Cookie", cookie).withDelay(400));
            QVERIFY(service->SendMessage(FRIEND, "late", sent.callback()) >= 0);
            QVERIFY(KaltorTest::waitUntil([&] { return skype->messagePosts() == 2; }));
        }
        if (logoutFirst) service->logout();
        CallbackRecorder<Ticket, RequestResult> signedIn;
        QVERIFY(service->auth(credentials(other, QStringLiteral("pw")), signedIn.callback()) >= 0);
        if (contacts) {
            QVERIFY(listed.waitForCount(1));
            QCOMPARE(std::get<1>(listed.last()), Success);
            QCOMPARE(idsOf(std::get<2>(listed.last())),
                     QStringList{QStringLiteral("8:live:friend1=Friend of ") + LOGIN});
        } else {
            QVERIFY(sent.waitForCount(1));
            QCOMPARE(std::get<1>(sent.last()), Success);
        }
        QVERIFY(signedIn.waitForCount(1));
        QCOMPARE(std::get<1>(signedIn.last()), Success);

        // The new account's message post and contact list go to the hosts that set the cookie,
        // after it was set.
        CallbackRecorder<Ticket, RequestResult> bobSent;
        QVERIFY(sendOnceRegistered(FRIEND, QStringLiteral("from bob"), bobSent.callback()) >= 0);
        QVERIFY(bobSent.waitForCount(1));
        QCOMPARE(std::get<1>(bobSent.last()), Success);
        QCOMPARE(skype->messages().last().account, other);
        CallbackRecorder<Ticket, RequestResult, Contacts> bobContacts;
        QVERIFY(service->GetContacts(bobContacts.callback()) >= 0);
        QVERIFY(bobContacts.waitForCount(1));
        QCOMPARE(std::get<1>(bobContacts.last()), Success);
        for (KaltorTest::ScriptedHttpServer* server :
             {&skype->signInServer(), &skype->accountServer(), &skype->contactsServer(),
              &skype->messagingServer()}) {
            for (const HttpRequest& request : server->requests())
                QVERIFY2(!request.header("Cookie").contains("anna_only"), request.target);
        }
    }

    void registrationComesAfterTheAnswer() {
        CallbackRecorder<Ticket, RequestResult> sentInside;
        // Starts at 0 so that -1 later proves both that the callback ran and that the message was
        // refused.
        Ticket insideTicket = 0;
        CallbackRecorder<Ticket, RequestResult> answer;
        auto record = answer.callback();
        service->auth(credentials(LOGIN, PASSWORD), [&, record](Ticket ticket, RequestResult r) {
            insideTicket = service->SendMessage(FRIEND, "too early", sentInside.callback());
            // Recording comes last, so once waitForCount returns, insideTicket has been set.
            record(ticket, r);
        });
        QVERIFY(answer.waitForCount(1));
        QCOMPARE(std::get<1>(answer.last()), Success);
        // A successful sign-in is reported before the registration is complete, so a message sent
        // from that very callback is refused. Callers have to try again later, as
        // sendOnceRegistered does below.
        QCOMPARE(insideTicket, -1);
        CallbackRecorder<Ticket, RequestResult> sent;
        QVERIFY(sendOnceRegistered(FRIEND, "in time", sent.callback()) >= 0);
    }

    // A sign-in with another account does not send under the previous account's registration.
    void newAccountNeedsItsOwnRegistration() {
        QVERIFY(signInAndRegister());
        const QString other = QStringLiteral("bob@example.org");
        skype->addAccount(other, QStringLiteral("pw"));
        Ticket insideTicket = 0;
        CallbackRecorder<Ticket, RequestResult> answer;
        auto record = answer.callback();
        CallbackRecorder<Ticket, RequestResult> sent;
        // The previous account is registered when this sign-in starts. The attempt inside the
        // callback must still be refused, or the message would go out under the old account's
        // registration.
        service->auth(credentials(other, QStringLiteral("pw")),
                      [&, record](Ticket ticket, RequestResult r) {
                          insideTicket = service->SendMessage(FRIEND, "as bob?", sent.callback());
                          record(ticket, r);
                      });
        QVERIFY(answer.waitForCount(1));
        QCOMPARE(std::get<1>(answer.last()), Success);
        QCOMPARE(insideTicket, -1);
        QVERIFY(sendOnceRegistered(FRIEND, "from bob", sent.callback()) >= 0);
        // The refused attempt used the same recorder but never called it, so the first answer
        // counted belongs to "from bob".
        QVERIFY(sent.waitForCount(1));
        QCOMPARE(skype->messages().last().account, other);
    }

    // A registration answered after logout does not make messages possible again.
    void lateRegistrationAfterLogout() {
        KaltorTest::LogCapture log;
        // Has to be in place before the sign-in, since the registration request follows it without
        // a further call. The reply is a valid registration that arrives 150 ms late.
        skype->overrideNext(Stage::Registration,
                            HttpReply::json(200, "{}")
                                .withHeader("Set-RegistrationToken",
                                            "registrationToken=" +
                                                skype->account(LOGIN).registrationToken.toUtf8() +
                                                "; expires=1900000000")
                                .withDelay(150));
        QCOMPARE(signIn(), int(Success));
        QVERIFY(KaltorTest::waitUntil([&] {
            return !skype->messagingServer().requestsTo("GET", "/v1/users/ME/endpoints").isEmpty();
        }));
        service->logout();
        // 300 ms covers the delay of 150 ms, so the late registration has had time to arrive and
        // must have been ignored when the message is tried.
        KaltorTest::spinEventLoop(300);
        CallbackRecorder<Ticket, RequestResult> sent;
        QCOMPARE(service->SendMessage(FRIEND, "after logout", sent.callback()), -1);
        QCOMPARE(skype->messagePosts(), 0);
    }

    // Here the registration is already complete, in contrast to the test above. Logout has to drop
    // both it and the sign-in, as messages and contacts are each refused afterwards.
    void logoutEndsMessaging() {
        QVERIFY(signInAndRegister());
        service->logout();
        CallbackRecorder<Ticket, RequestResult> sent;
        QCOMPARE(service->SendMessage(FRIEND, "after logout", sent.callback()), -1);
        CallbackRecorder<Ticket, RequestResult, Contacts> contacts;
        QCOMPARE(service->GetContacts(contacts.callback()), -1);
    }
};

QTEST_MAIN(SkypeMessagesTest)
#include "tst_skypemessages.moc"
