#pragma once

#include <memory>

#include <QJsonArray>
#include <QJsonObject>

#include "Kaltor/Social/Protocol/EncryptedProxyStore.h"
#include "Kaltor/Social/Protocol/Settings.h"
#include "Kaltor/Social/Protocol/VimeoProtocol.h"
#include "support/MemoryStore.h"
#include "support/NodePeer.h"

namespace KaltorTest {

// A signed-in VimeoProtocol pointed at the Vimeo stand-in (tests/peers/vimeo-standin.js: the API,
// the image host and a real tus server in one Node process), and a host store that already
// holds the sign-in of the test client. The stand-in lives for the whole test program; reset()
// gives each test a fresh stand-in state and service.
class VimeoSession {
public:
    static constexpr const char* CLIENT_ID = "vimeo-test-client";
    static constexpr const char* TOKEN = "vimeo-access-token";

    VimeoSession() : peer(QStringLiteral("vimeo-standin.js")) {}
    ~VimeoSession() {
        service.reset();
        Kaltor::Social::Settings::restoreDefaults();
    }

    // Starts the stand-in and points the library at it.
    bool start() {
        if (!peer.start()) return false;
        peer.control(QStringLiteral("configure"), {{"token", TOKEN}});
        return true;
    }

    // A fresh stand-in state and a new signed-in service on a new host store.
    void reset() {
        service.reset();
        hostValues.clear();
        peer.control(QStringLiteral("reset"));
        peer.control(QStringLiteral("configure"), {{"headerCase", "lower"}});
        using Endpoint = Kaltor::Social::Settings::Endpoint;
        Kaltor::Social::Settings::setEndpoint(Endpoint::VimeoApi, peer.origin());
        Kaltor::Social::Settings::setEndpoint(Endpoint::VimeoImages, peer.origin());
        service = createService();
    }

    std::unique_ptr<Kaltor::Social::VimeoProtocol> createService() {
        Kaltor::Social::OAuth2::AuthInfo info;
        info.clientId = QString::fromLatin1(CLIENT_ID);
        info.clientSecret = QStringLiteral("vimeo-test-secret");
        info.scope = QStringLiteral("public private upload");
        info.redirectUrl = QStringLiteral("http://127.0.0.1:8766/");
        auto created = std::make_unique<Kaltor::Social::VimeoProtocol>(info);
        created->setStore(new MemoryStore(&hostValues));
        created->store()->setValue(QStringLiteral("linked.%1").arg(CLIENT_ID), "1");
        created->store()->setValue(QStringLiteral("token.%1").arg(CLIENT_ID), TOKEN);
        return created;
    }

    QJsonObject report() { return peer.control(QStringLiteral("report")).object(); }
    // The requests the stand-in saw, each {method, url, headers, status}.
    QJsonArray requests() { return report().value("requests").toArray(); }
    QJsonArray requests(const QString& method) {
        QJsonArray chosen;
        for (const auto& request : requests()) {
            if (request.toObject().value("method").toString() == method) chosen.append(request);
        }
        return chosen;
    }
    void control(const QString& command, const QJsonObject& body = {}) {
        peer.control(command, body);
    }

    Kaltor::Social::VimeoProtocol& protocol() { return *service; }

    MemoryStore::Backing hostValues;
    NodePeer peer;
    std::unique_ptr<Kaltor::Social::VimeoProtocol> service;
};

}  // namespace KaltorTest
