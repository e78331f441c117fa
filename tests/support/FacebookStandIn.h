#pragma once

#include <memory>

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include "Kaltor/Social/Protocol/FacebookProtocol.h"
#include "Kaltor/Social/Protocol/OAuth2.h"
#include "support/MemoryStore.h"
#include "support/NodePeer.h"

namespace KaltorTest {

// The Node stand-in of Facebook (tests/peers/facebook-standin.js): Login dialog, token
// exchange, Graph API and video upload host, with every form parsed by busboy. The library's
// four Facebook endpoints point at it while it lives.
class FacebookStandIn {
public:
    static const QString CLIENT_ID;
    static const QString CLIENT_SECRET;
    static const QString ACCESS_TOKEN;

    FacebookStandIn();
    ~FacebookStandIn();

    // Starts the peer and points the endpoints at it; false (with errorString()) when it fails.
    bool start();
    QString errorString() const { return peer.errorString(); }
    QString origin() const { return peer.origin(); }

    // The requests recorded so far, all or those of one route ("photos", "start", ...).
    QJsonArray requests(const QString& route = QString());
    // An upload session: size, sha256 of the assembled bytes, finishQuery, rawFinishQuery.
    QJsonObject session(const QString& id);
    void configure(const QJsonObject& values);
    // The next `times` requests of the route get this answer (see the script for the keys).
    void answer(const QString& route, const QJsonObject& answer);
    void answerError(const QString& route, int status, const QString& message, int code = 190,
                     int times = 1);
    void reset();

    Kaltor::Social::OAuth2::AuthInfo authInfo() const;
    // A service on a host store over the backing map, signed in with ACCESS_TOKEN.
    std::unique_ptr<Kaltor::Social::FacebookProtocol> signedIn(MemoryStore::Backing* backing);
    // For each test: the stand-in reset, the backing map emptied and a service signed in on it.
    std::unique_ptr<Kaltor::Social::FacebookProtocol> freshSession(MemoryStore::Backing* backing);

private:
    NodePeer peer;
};

}  // namespace KaltorTest
