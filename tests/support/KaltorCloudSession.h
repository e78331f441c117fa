#pragma once

#include <memory>

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QMap>
#include <QString>
#include <QTemporaryDir>

#include "Kaltor/Social/Protocol/KaltorCloudProtocol.h"
#include "Kaltor/Social/Protocol/Settings.h"
#include "support/KaltorCloudStandIn.h"
#include "support/Wait.h"

namespace KaltorTest {

// A KaltorCloudProtocol of the test client pointed at a loopback KaltorCloud stand-in, with a
// temporary folder for the files a test uploads or downloads. A test class derives from it,
// calls start() in init() and stop() in cleanup(); each test function gets fresh ones.
class KaltorCloudSession {
protected:
    static inline const QString CLIENT_ID = QStringLiteral("client-7");
    static inline const QString CLIENT_SECRET = QStringLiteral("s3cr3t-of-the-client");

    static Kaltor::Social::OAuth2::AuthInfo authInfo() {
        Kaltor::Social::OAuth2::AuthInfo info;
        info.clientId = CLIENT_ID;
        info.clientSecret = CLIENT_SECRET;
        return info;
    }

    bool start() {
        dir = std::make_unique<QTemporaryDir>();
        if (!dir->isValid()) return false;
        cloud = std::make_unique<KaltorCloudStandIn>(CLIENT_ID, CLIENT_SECRET);
        if (!cloud->listen()) return false;
        using Endpoint = Kaltor::Social::Settings::Endpoint;
        if (!Kaltor::Social::Settings::setEndpoint(Endpoint::KaltorCloud, cloud->origin()))
            return false;
        service = std::make_unique<Kaltor::Social::KaltorCloudProtocol>(authInfo(), nullptr);
        return true;
    }

    void stop() {
        service.reset();
        cloud.reset();
        dir.reset();
        Kaltor::Social::Settings::restoreDefaults();
    }

    // Signs in with a token request ("HUID" is added when missing) and forgets the requests
    // made so far, so that a test sees only its own.
    bool signInWith(QMap<QString, QString> params) {
        if (!params.contains(QStringLiteral("HUID"))) params.insert(QStringLiteral("HUID"), "h");
        CallbackRecorder<Kaltor::Social::Ticket, Kaltor::Social::RequestResult> answer;
        service->auth(params, answer.callback());
        if (!answer.waitForCount(1)) return false;
        if (std::get<1>(answer.last()) != Kaltor::Social::Success) return false;
        cloud->server().clearRequests();
        return true;
    }

    // Writes a file in the temporary folder; its path, or an empty text when that failed.
    QString writeFile(const QString& name, const QByteArray& data) const {
        const QString path = dir->filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size()) return {};
        return path;
    }

    QList<HttpRequest> requestsOf(const QByteArray& method) const {
        QList<HttpRequest> matching;
        for (const HttpRequest& request : cloud->server().requests())
            if (request.method == method) matching.append(request);
        return matching;
    }

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<KaltorCloudStandIn> cloud;
    std::unique_ptr<Kaltor::Social::KaltorCloudProtocol> service;
};

}  // namespace KaltorTest
