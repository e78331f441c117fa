#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace KaltorTest {

// A loopback HTTP server that takes a request body slowly, a few bytes per tick, the way a
// slow uplink would: the client's upload makes steady progress but takes long. It answers 200
// once the whole body has arrived. One request per connection.
class SlowReadingServer : public QObject {
    Q_OBJECT

public:
    SlowReadingServer(qint64 bytesPerTick, int tickMs);

    bool listen();
    QString origin() const;

    qint64 bodyBytesReceived() const { return bodyBytes; }
    qint64 expectedBodyBytes() const { return contentLength; }
    bool answered() const { return replied; }
    // The client closed the connection before the body was complete.
    bool abandonedByClient() const { return abandoned; }
    bool connected() const { return socket != nullptr; }

private:
    void accept();
    void tick();

    qint64 bytesPerTick;
    QTcpServer server;
    QTimer timer;
    QPointer<QTcpSocket> socket;
    QByteArray head;
    bool headDone = false;
    qint64 contentLength = -1;
    qint64 bodyBytes = 0;
    bool replied = false;
    bool abandoned = false;
};

}  // namespace KaltorTest
