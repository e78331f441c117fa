/*
 * Runs a Node script as a child process, learns its port from the line it prints, and talks to it
 * over loopback HTTP. start() must succeed before origin() and control() are of use, because both
 * build on the port it reads. stop() ends the process and resets the port, and it also runs on
 * restart, on a failed start and in the destructor.
 */
#include "support/NodePeer.h"

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include "support/Wait.h"

namespace KaltorTest {

namespace {
const QByteArray LISTENING_MARK = "LISTENING ";
const QString CONTROL_PATH = QStringLiteral("/__control/");
}  // namespace

NodePeer::NodePeer(const QString& script, QObject* parent) : QObject(parent), script_(script) {}

NodePeer::~NodePeer() {
    stop();
}

QString NodePeer::nodeExecutable() {
    return QStringLiteral(KALTOR_NODE_EXECUTABLE);
}

QString NodePeer::peersDirectory() {
    return QStringLiteral(KALTOR_PEERS_DIR);
}

QString NodePeer::origin() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(port_);
}

bool NodePeer::start(const QStringList& arguments, int timeoutMs) {
    // Besides ending an earlier run, this sets port_ back to 0, which the check after the wait
    // relies on.
    stop();
    const QString node = nodeExecutable();
    if (node.isEmpty() || !QFileInfo(node).isExecutable()) {
        error_ = QStringLiteral("Node was not found when the tests were configured");
        return false;
    }
    const QDir peers(peersDirectory());
    if (!peers.exists(QStringLiteral("node_modules"))) {
        error_ =
            QStringLiteral("the npm test peers are not installed in %1 (npm ci)").arg(peers.path());
        return false;
    }
    process_ = std::make_unique<QProcess>();
    process_->setWorkingDirectory(peers.path());
    process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_->start(node, QStringList{peers.filePath(script_)} + arguments);

    QByteArray output;
    // Output can arrive in pieces, so the number is read only once its newline is there:
    // "LISTENING 40123" cut after "40" would otherwise give port 40. The wait also ends when the
    // process exits, which saves sitting out the timeout.
    const bool listening = waitUntil(
        [&] {
            output += process_->readAllStandardOutput();
            const int mark = output.indexOf(LISTENING_MARK);
            if (mark < 0) return process_->state() == QProcess::NotRunning;
            const int end = output.indexOf('\n', mark);
            if (end < 0) return false;
            port_ = output.mid(mark + LISTENING_MARK.size(), end - mark - LISTENING_MARK.size())
                        .trimmed()
                        .toUShort();
            return true;
        },
        timeoutMs);
    // An early exit makes the wait succeed too, so a port still at 0 is what tells it from a real
    // start.
    if (!listening || port_ == 0) {
        error_ = QStringLiteral("%1 did not start listening: %2")
                     .arg(script_, QString::fromUtf8(output));
        stop();
        return false;
    }
    return true;
}

void NodePeer::stop() {
    if (!process_) return;
    if (process_->state() != QProcess::NotRunning) {
        process_->terminate();
        // A peer that ignores the polite request is killed after five seconds.
        if (!process_->waitForFinished(5000)) {
            process_->kill();
            process_->waitForFinished(5000);
        }
    }
    process_.reset();
    port_ = 0;
}

QJsonDocument NodePeer::control(const QString& command, const QJsonObject& body, int timeoutMs) {
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(origin() + CONTROL_PATH + command));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setTransferTimeout(timeoutMs);
    std::unique_ptr<QNetworkReply> reply(
        manager.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact)));
    // The extra second lets the request's own transfer timeout fire first, so that the reply
    // finishes with an error before this wait gives up.
    waitUntil([&] { return reply->isFinished(); }, timeoutMs + 1000);
    if (!reply->isFinished() || reply->error() != QNetworkReply::NoError) return {};
    return QJsonDocument::fromJson(reply->readAll());
}

}  // namespace KaltorTest
