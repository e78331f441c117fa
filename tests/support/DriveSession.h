#pragma once

#include <memory>

#include "Kaltor/Social/Protocol/EncryptedProxyStore.h"
#include "Kaltor/Social/Protocol/GoogleDriveProtocol.h"
#include "Kaltor/Social/Protocol/Settings.h"
#include "support/DriveStandIn.h"
#include "support/MemoryStore.h"
#include "support/ResumableUploadStandIn.h"
#include "support/ScriptedHttpServer.h"

namespace KaltorTest {

// A signed-in GoogleDriveProtocol pointed at a loopback Drive: the API and upload stand-ins on
// one scripted server, and a host store that already holds the sign-in of the test client.
class DriveSession {
public:
    static constexpr const char* CLIENT_ID = "drive-test-client";
    static constexpr const char* TOKEN = "test-token";
    static constexpr const char* UPLOAD_PATH = "/upload/drive/v3/files";

    DriveSession() : drive(&server), uploads(&server, QString::fromLatin1(UPLOAD_PATH)) {
        drive.setAccessToken(QString::fromLatin1(TOKEN));
        uploads.setAccessToken(TOKEN);
    }
    ~DriveSession() {
        // The service goes first, so it never runs against the restored default endpoints.
        service.reset();
        Kaltor::Social::Settings::restoreDefaults();
    }

    // Listens, points the library at the server and creates the signed-in service.
    bool start() {
        // On failure the endpoints stay untouched and service stays null.
        if (!server.listen()) return false;
        using Endpoint = Kaltor::Social::Settings::Endpoint;
        Kaltor::Social::Settings::setEndpoint(Endpoint::GoogleApi, server.origin());
        Kaltor::Social::Settings::setEndpoint(Endpoint::GoogleAccounts, server.origin());
        service = createService();
        return true;
    }

    // Each service gets its own MemoryStore over the same hostValues, so a second one sees what
    // the first has stored, as after a restart.
    std::unique_ptr<Kaltor::Social::GoogleDriveProtocol> createService() {
        Kaltor::Social::OAuth2::AuthInfo info;
        info.clientId = QString::fromLatin1(CLIENT_ID);
        info.clientSecret = QStringLiteral("drive-test-secret");
        info.scope = QStringLiteral("https://www.googleapis.com/auth/drive");
        info.redirectUrl = QStringLiteral("http://127.0.0.1:8765/");
        auto created = std::make_unique<Kaltor::Social::GoogleDriveProtocol>(info);
        created->setStore(new MemoryStore(&hostValues));
        // The keys end in the client id, giving "linked.drive-test-client" here, so they must
        // follow CLIENT_ID.
        created->store()->setValue(QStringLiteral("linked.%1").arg(CLIENT_ID), "1");
        created->store()->setValue(QStringLiteral("token.%1").arg(CLIENT_ID), TOKEN);
        return created;
    }

    Kaltor::Social::GoogleDriveProtocol& protocol() { return *service; }

    MemoryStore::Backing hostValues;
    ScriptedHttpServer server;
    DriveStandIn drive;
    ResumableUploadStandIn uploads;
    std::unique_ptr<Kaltor::Social::GoogleDriveProtocol> service;
};

}  // namespace KaltorTest
