#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

class QTcpServer;
class QTcpSocket;

// The local HTTP server that receives the browser's redirect after a sign-in. It listens on
// the loopback addresses only and hands on the query items of the one request that carries
// the sign-in reply (code or error) with the expected state. A reply with another state or none
// gets a 400, other requests (a favicon, a bare "/") a small 404; neither changes anything.
class O2ReplyServer : public QObject {
    Q_OBJECT

public:
    explicit O2ReplyServer(QObject* parent = nullptr);
    ~O2ReplyServer() override;

    // Starts listening on 127.0.0.1 (and on ::1 as well when alsoIpv6 is set, where the
    // system offers it) at the port; 0 picks a free port. Returns false when 127.0.0.1
    // cannot be bound.
    bool listen(quint16 port, bool alsoIpv6);
    bool isListening() const;
    quint16 serverPort() const;
    // Stops listening and drops the connections.
    void close();

    // The state that the sign-in reply must carry, exactly.
    void setExpectedState(const QString& state);
    // The bytes sent to the browser together with the accepted sign-in reply.
    void setReplyContent(const QByteArray& content);

    // The longest request head accepted; longer requests are refused.
    static constexpr int MAX_REQUEST_HEAD_BYTES = 16 * 1024;
    // A connection that has not sent a whole request head by then is closed.
    static constexpr int CONNECTION_TIMEOUT_MS = 15000;

signals:
    // The sign-in reply arrived with the expected state: its query items, decoded.
    void verificationReceived(const QMap<QString, QString>& items);

private:
    void onNewConnection(QTcpServer* server);
    void onReadyRead(QTcpSocket* socket);
    void handleRequestHead(QTcpSocket* socket, const QByteArray& head);
    void answer(QTcpSocket* socket, const QByteArray& status, const QByteArray& type,
                const QByteArray& body);

    QList<QTcpServer*> servers;  // children of this object
    QString expectedState;
    QByteArray replyContent;
};
