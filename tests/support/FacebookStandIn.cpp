/*
 * Runs the Node peer that plays Facebook and steers it through named control commands. start() has
 * to come before the calls that talk to the peer, since it launches it and points the library's
 * endpoints there. Those endpoints are static settings shared by the whole process, and the
 * destructor puts them back. signedIn() hands out a service whose store already holds a link flag
 * and a token, and freshSession() does the same from a clean state.
 */
#include "support/FacebookStandIn.h"

#include "Kaltor/Social/Protocol/EncryptedProxyStore.h"
#include "Kaltor/Social/Protocol/Settings.h"

namespace KaltorTest {

using Kaltor::Social::Settings;

const QString FacebookStandIn::CLIENT_ID = QStringLiteral("facebook-client");
const QString FacebookStandIn::CLIENT_SECRET = QStringLiteral("facebook-secret");
const QString FacebookStandIn::ACCESS_TOKEN = QStringLiteral("fb-token-1");

FacebookStandIn::FacebookStandIn() : peer(QStringLiteral("facebook-standin.js")) {}

// Without the restore, later code in the same process would keep calling a peer that has stopped.
FacebookStandIn::~FacebookStandIn() {
    peer.stop();
    Settings::restoreDefaults();
}

bool FacebookStandIn::start() {
    if (!peer.start()) return false;
    // All four endpoints share one origin, which is known only once the peer has started. If one
    // is refused, those already set stay so until the destructor runs.
    for (const auto endpoint :
         {Settings::Endpoint::FacebookGraph, Settings::Endpoint::FacebookGraphVideo,
          Settings::Endpoint::FacebookSite, Settings::Endpoint::FacebookProfile}) {
        if (!Settings::setEndpoint(endpoint, peer.origin())) return false;
    }
    return true;
}

// Fetches the whole record and filters it here, keeping its order. A reply without a "requests"
// array gives the same empty result as no requests.
QJsonArray FacebookStandIn::requests(const QString& route) {
    const QJsonArray all = peer.control(QStringLiteral("requests"))
                               .object()
                               .value(QStringLiteral("requests"))
                               .toArray();
    if (route.isEmpty()) return all;
    QJsonArray matching;
    for (const QJsonValue& request : all) {
        if (request.toObject().value(QStringLiteral("route")).toString() == route)
            matching.append(request);
    }
    return matching;
}

QJsonObject FacebookStandIn::session(const QString& id) {
    return peer.control(QStringLiteral("session"), {{QStringLiteral("id"), id}}).object();
}

void FacebookStandIn::configure(const QJsonObject& values) {
    peer.control(QStringLiteral("configure"), values);
}

void FacebookStandIn::answer(const QString& route, const QJsonObject& answer) {
    QJsonObject body = answer;
    // Inserted last, so the route argument replaces any "route" key in the given answer.
    body.insert(QStringLiteral("route"), route);
    peer.control(QStringLiteral("answer"), body);
}

// Wraps the message in the Graph API's error envelope and queues it through answer(). With the
// defaults, the route's next request alone fails, with code 190.
void FacebookStandIn::answerError(const QString& route, int status, const QString& message,
                                  int code, int times) {
    const QJsonObject error{{QStringLiteral("message"), message},
                            {QStringLiteral("type"), QStringLiteral("OAuthException")},
                            {QStringLiteral("code"), code}};
    answer(route, {{QStringLiteral("status"), status},
                   {QStringLiteral("body"), QJsonObject{{QStringLiteral("error"), error}}},
                   {QStringLiteral("times"), times}});
}

void FacebookStandIn::reset() {
    peer.control(QStringLiteral("reset"));
}

Kaltor::Social::OAuth2::AuthInfo FacebookStandIn::authInfo() const {
    Kaltor::Social::OAuth2::AuthInfo info;
    info.clientId = CLIENT_ID;
    info.clientSecret = CLIENT_SECRET;
    info.scope = QStringLiteral("public_profile user_photos");
    // Port 0: the reply server takes a free port of its own.
    info.redirectUrl = QStringLiteral("http://127.0.0.1:0/");
    return info;
}

std::unique_ptr<Kaltor::Social::FacebookProtocol> FacebookStandIn::signedIn(
    MemoryStore::Backing* backing) {
    auto service = std::make_unique<Kaltor::Social::FacebookProtocol>(authInfo());
    service->setStore(new MemoryStore(backing));
    Kaltor::Social::EncryptedProxyStore* store = service->store();
    // The keys end in the client id that authInfo() hands to the service, so the two must change
    // together. Writing through the service's own store, which setStore() must have set up first,
    // passes the values through its encrypting layer rather than straight into the map.
    store->setValue("linked." + CLIENT_ID, QStringLiteral("1"));
    store->setValue("token." + CLIENT_ID, ACCESS_TOKEN);
    return service;
}

std::unique_ptr<Kaltor::Social::FacebookProtocol> FacebookStandIn::freshSession(
    MemoryStore::Backing* backing) {
    // The map must be emptied before signedIn() writes to it; the other way round would wipe the
    // new link and token.
    reset();
    backing->clear();
    return signedIn(backing);
}

}  // namespace KaltorTest
