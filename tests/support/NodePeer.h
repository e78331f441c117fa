#pragma once

#include <memory>

#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace KaltorTest {

// A test peer written in Node (tests/peers/<script>.js), run as a child process on a free
// loopback port. The script prints "LISTENING <port>" on its standard output once it accepts
// connections; its standard error goes to the test's. Peers that can be steered answer
// POST /__control/<command> with a JSON body and a JSON reply.
class NodePeer : public QObject {
    Q_OBJECT

public:
    explicit NodePeer(const QString& script, QObject* parent = nullptr);
    ~NodePeer() override;

    // Starts the peer and waits until it listens. False (with errorString()) when Node or the
    // installed peers are missing, or when the peer does not come up in time.
    bool start(const QStringList& arguments = {}, int timeoutMs = 20000);
    void stop();

    quint16 port() const { return port_; }
    QString origin() const;  // "http://127.0.0.1:<port>"
    QString errorString() const { return error_; }

    // Sends a control command and waits for its JSON answer (a null document on failure).
    QJsonDocument control(const QString& command, const QJsonObject& body = {},
                          int timeoutMs = 10000);

    // Where Node and the peers' folder are; empty when CMake found no Node.
    static QString nodeExecutable();
    static QString peersDirectory();

private:
    QString script_;
    std::unique_ptr<QProcess> process_;
    quint16 port_ = 0;
    QString error_;
};

}  // namespace KaltorTest
