// A tiny host built against the installed package, without sanitizers: it creates the
// framework's pieces through the public headers and runs the event loop until a delayed answer
// arrives.
#include <QCoreApplication>
#include <QDebug>
#include <QTimer>

#include <Kaltor/Social/Protocol/Abilities.h>
#include <Kaltor/Social/Protocol/AuthCache.h>
#include <Kaltor/Social/Protocol/BaseProtocol.h>
#include <Kaltor/Social/Protocol/EncryptedProxyStore.h>
#include <Kaltor/Social/Protocol/Settings.h>
#include <Kaltor/Social/Protocol/Util.h>
#include <Kaltor/Social/Protocol/YoutubeProtocol.h>

using namespace Kaltor::Social;

namespace {
// A BaseProtocol with a fixed name that ignores the reply content and program name, so the ticket
// and delayed operation used in main come from the base class itself.
class NullService : public BaseProtocol {
public:
    explicit NullService(QObject* parent) : BaseProtocol(parent) {}
    QString serviceName() const override { return QStringLiteral("Null"); }
    void setReplyContent(const QByteArray&) override {}
    void setProgramName(const QString&) override {}
};
}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Settings::setTokenStorePassPhrase(QStringLiteral("Kiwi lantern fudge moor stop"));

    const OAuth2::AuthInfo info{
        "client-id", "client-secret", "scope", "http://127.0.0.1:8080/", "Example host", ""};
    // Both protocol objects are on the stack with app as parent. Declared after app, they are
    // destroyed before it and leave its child list, so app does not delete them a second time.
    YoutubeProtocol youtube(info, &app);
    if (youtube.serviceName().isEmpty()) return 3;

    NullService service(&app);
    const Ticket ticket = service.nextTicket();
    int exitCode = 1;
    service.addDelayedOperation(
        ticket,
        [&] {
            // The captured locals stay valid because main remains inside exec() while this runs.
            // The loop ends whether or not the parse succeeds.
            exitCode = parseJson("{\"ok\":true}") ? 0 : 1;
            app.quit();
        },
        0);
    QTimer::singleShot(10000, &app, [&] { app.exit(2); });
    app.exec();
    return exitCode;
}
