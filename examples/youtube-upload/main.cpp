// kaltor-youtube-upload: signs in to YouTube, prints the account's name and uploads one video,
// showing its progress. A small host of the Kaltor Social Protocol library, to be read from top
// to bottom.
//
//   kaltor-youtube-upload --client-id ID --client-secret SECRET [options] FILE
//
// The client id and secret are those of an OAuth client of type "Desktop app" in the Google
// Cloud console, in a project with the YouTube Data API v3 enabled. Google lets such a client
// come back to any port of 127.0.0.1, so the default redirect URL http://127.0.0.1:0/ lets the
// library's reply server take any free port. Other services want the registered URL exactly,
// with its port.
//
// The first run opens Google's sign-in page in the system browser (and prints its address).
// The tokens are then kept, obfuscated, in this program's settings, so later runs go straight to
// the upload until --sign-out. Ctrl-C cancels the sign-in or the upload; --cancel-at PERCENT
// cancels the upload by itself once it has come that far.
//
// The library logs through glog to standard error; GLOG_minloglevel=1 in the environment keeps
// only its warnings and errors. Without a display, start it with QT_QPA_PLATFORM=offscreen: no
// browser opens then, and the printed address has to be opened by hand on this computer.
//
// Exit status: 0 uploaded, 1 failed, 2 bad arguments, 3 cancelled.

#include <csignal>
#include <memory>
#include <optional>

#include <QCommandLineParser>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>
#include <QStringList>
#include <QTextStream>
#include <QTimer>
#include <QUrl>

#include <Kaltor/Social/Protocol/Settings.h>
#include <Kaltor/Social/Protocol/YoutubeProtocol.h>

using namespace Kaltor::Social;

namespace {

enum ExitStatus { Uploaded = 0, Failed = 1, BadArguments = 2, CancelledByUser = 3 };

const QString PROGRAM_NAME = QStringLiteral("kaltor-youtube-upload");
// Uploading videos, and reading the user's name from Google's user information.
const QString SCOPE = QStringLiteral(
    "https://www.googleapis.com/auth/youtube.upload "
    "https://www.googleapis.com/auth/userinfo.profile");
const QString DEFAULT_REDIRECT_URL = QStringLiteral("http://127.0.0.1:0/");
const QString DEFAULT_PRIVACY = QStringLiteral("private");
const Ticket NO_TICKET = -1;

// Lines for the user go to standard output, problems to standard error. Both are flushed at
// once, so that they keep their order among the library's log lines.
void say(const QString& line) {
    QTextStream(stdout) << line << Qt::endl;
}

void complain(const QString& line) {
    QTextStream(stderr) << line << Qt::endl;
}

struct Options {
    OAuth2::AuthInfo authInfo;
    QString file;
    QString title;
    QString description;
    QString privacy;
    int cancelAt = -1;  // percent; -1: never
    bool signOut = false;
    QString accountsOrigin;  // empty: Google's own hosts
    QString apiOrigin;
};

// Reads the command line. Prints what does not fit and returns nothing then; --help prints the
// help and ends the program.
std::optional<Options> parseCommandLine(const QStringList& arguments) {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Signs in to YouTube, prints the account's name and uploads FILE as a video.");
    parser.addHelpOption();
    const QCommandLineOption clientId("client-id", "OAuth client id (required).", "id");
    const QCommandLineOption clientSecret("client-secret", "OAuth client secret (required).",
                                          "secret");
    const QCommandLineOption redirectUrl(
        "redirect-url",
        "Redirect URL registered with the client; its port is the one the reply server listens "
        "on (0: any free port).",
        "url", DEFAULT_REDIRECT_URL);
    const QCommandLineOption title("title", "Video title (default: the file's name).", "text");
    const QCommandLineOption description("description", "Video description.", "text");
    const QCommandLineOption privacy("privacy", "private, unlisted or public.", "value",
                                     DEFAULT_PRIVACY);
    const QCommandLineOption cancelAt(
        "cancel-at", "Cancel the upload once it has reached this percentage.", "percent");
    const QCommandLineOption signOut("sign-out", "Forget the sign-in of earlier runs first.");
    const QCommandLineOption accountsOrigin(
        "accounts-origin", "Origin that stands in for Google's accounts host (a local test).",
        "origin");
    const QCommandLineOption apiOrigin(
        "api-origin", "Origin that stands in for Google's API host (a local test).", "origin");
    parser.addOptions({clientId, clientSecret, redirectUrl, title, description, privacy, cancelAt,
                       signOut, accountsOrigin, apiOrigin});
    parser.addPositionalArgument("file", "The video file to upload.");

    if (!parser.parse(arguments)) {
        complain(parser.errorText());
        return std::nullopt;
    }
    if (parser.isSet("help") || parser.isSet("help-all")) parser.showHelp(0);

    Options options;
    // The six client settings of a service; each service reads the ones it needs. YouTube reads
    // all but the application name. Its redirect goes to the redirect URL's host and path, on
    // the port the reply server listens on.
    options.authInfo.clientId = parser.value(clientId);
    options.authInfo.clientSecret = parser.value(clientSecret);
    options.authInfo.scope = SCOPE;
    options.authInfo.redirectUrl = parser.value(redirectUrl);
    options.authInfo.applicationName = PROGRAM_NAME;
    // A template of the redirect URL with "%1" for the port; empty: made from the redirect URL.
    options.authInfo.localhostPolicy = QString();
    if (options.authInfo.clientId.isEmpty() || options.authInfo.clientSecret.isEmpty()) {
        complain("--client-id and --client-secret are required (see --help).");
        return std::nullopt;
    }

    const QStringList files = parser.positionalArguments();
    if (files.size() != 1) {
        complain("Name one file to upload (see --help).");
        return std::nullopt;
    }
    options.file = files.first();
    const QFileInfo file(options.file);
    if (!file.isFile() || !file.isReadable() || file.size() == 0) {
        complain("Cannot upload " + options.file + ": it is not a readable, non-empty file.");
        return std::nullopt;
    }
    options.title = parser.isSet(title) ? parser.value(title) : file.completeBaseName();
    options.description = parser.value(description);
    options.privacy = parser.value(privacy);

    if (parser.isSet(cancelAt)) {
        bool ok = false;
        options.cancelAt = parser.value(cancelAt).toInt(&ok);
        if (!ok || options.cancelAt < 0 || options.cancelAt > 100) {
            complain("--cancel-at takes a percentage from 0 to 100.");
            return std::nullopt;
        }
    }
    options.signOut = parser.isSet(signOut);
    options.accountsOrigin = parser.value(accountsOrigin);
    options.apiOrigin = parser.value(apiOrigin);
    return options;
}

// Points the library at local stand-ins of Google's hosts when asked to. The library accepts
// https origins, and plain http only on a loopback host.
bool applyEndpoints(const Options& options) {
    if (!options.accountsOrigin.isEmpty() &&
        !Settings::setEndpoint(Settings::Endpoint::GoogleAccounts, options.accountsOrigin)) {
        complain("--accounts-origin refused: " + options.accountsOrigin);
        return false;
    }
    if (!options.apiOrigin.isEmpty() &&
        !Settings::setEndpoint(Settings::Endpoint::GoogleApi, options.apiOrigin)) {
        complain("--api-origin refused: " + options.apiOrigin);
        return false;
    }
    return true;
}

// The library opens the sign-in page with QDesktopServices::openUrl. This handler receives the
// address first, prints it (it holds the client id, the scope, the redirect URL and a one-time
// state, no secret) and then hands it on to the system browser.
class SignInPageOpener : public QObject {
    Q_OBJECT

public:
    SignInPageOpener() { handleUrls(true); }
    ~SignInPageOpener() override { handleUrls(false); }

public slots:
    void open(const QUrl& url) {
        say("Opening the sign-in page in the browser: " + url.toString(QUrl::FullyEncoded));
        handleUrls(false);  // so that this openUrl reaches the system browser
        const bool opened = QDesktopServices::openUrl(url);
        handleUrls(true);
        if (!opened)
            complain(
                "No browser could be started: open the address above in a browser on "
                "this computer.");
    }

private:
    void handleUrls(bool on) {
        for (const QString scheme : {QStringLiteral("http"), QStringLiteral("https")}) {
            if (on) {
                QDesktopServices::setUrlHandler(scheme, this, "open");
            } else {
                QDesktopServices::unsetUrlHandler(scheme);
            }
        }
    }
};

// One run: sign in, read the account's name, upload the file. Each step starts the next one
// from its callback; the callbacks arrive on the event loop.
class UploadRun : public QObject {
public:
    explicit UploadRun(const Options& options)
        : options(options), youtube(std::make_unique<YoutubeProtocol>(options.authInfo)) {
        // The page the reply server shows the browser after sign-in names this program.
        youtube->setProgramName(PROGRAM_NAME);
    }

    void start() {
        if (options.signOut) youtube->logout();
        signIn();
    }

    // Ctrl-C: cancels what runs now. Its callback is then answered Cancelled, which ends the
    // run.
    void cancel() {
        if (running != NO_TICKET) youtube->cancelOperation(running);
    }

private:
    void signIn() {
        // Signed in by an earlier run: answered Success without the browser.
        running = youtube->auth({}, [this](Ticket, RequestResult result) {
            running = NO_TICKET;
            if (result == Cancelled) return finish(CancelledByUser, "Sign-in cancelled.");
            if (result != Success)
                return finish(Failed,
                              "Sign-in failed: the service refused it, the code could not be "
                              "exchanged for a token, or the reply server could not listen on "
                              "the redirect URL's port.");
            showAccountName();
        });
    }

    void showAccountName() {
        running = youtube->userName([this](Ticket, RequestResult result, QString name) {
            running = NO_TICKET;
            if (result == Cancelled) return finish(CancelledByUser, "Cancelled.");
            if (result != Success)
                return finish(Failed, "Could not read the account's name from the service.");
            say("Signed in as " + name);
            upload();
        });
    }

    void upload() {
        // Every upload field has to be given: start from the service's defaults.
        const auto fields = youtube->fieldDescription();
        QMap<QString, QString> params;
        for (const Ability::Field& field : fields) params.insert(field.name, field.defaultValue);
        params[YoutubeProtocol::FIELD_TITLE] = options.title;
        params[YoutubeProtocol::FIELD_DESCRIPTION] = options.description;
        params[YoutubeProtocol::FIELD_PRIVACY] = options.privacy;

        say("Uploading " + options.file);
        running = youtube->uploadVideo(
            options.file, params,
            [this, fields](Ticket ticket, RequestResult result,
                           const YoutubeProtocol::SharingResult& video) {
                running = NO_TICKET;
                if (result == Success) return finish(Uploaded, "Uploaded: " + video.url.toString());
                if (result == Cancelled) return finish(CancelledByUser, "Upload cancelled.");
                // A refused upload is answered inside the call, with no ticket.
                if (ticket == NO_TICKET)
                    return finish(Failed,
                                  "The upload was refused: --privacy takes one of " +
                                      allowedValues(fields, YoutubeProtocol::FIELD_PRIVACY) + ".");
                finish(Failed,
                       "Upload failed: " +
                           (video.text.isEmpty() ? QStringLiteral("no reason given") : video.text));
            },
            [this](Ticket ticket, int percent) { showProgress(ticket, percent); });
    }

    void showProgress(Ticket ticket, int percent) {
        if (percent / 10 > shownTenths) {
            shownTenths = percent / 10;
            say(QStringLiteral("Uploading: %1%").arg(percent));
        }
        if (options.cancelAt >= 0 && percent >= options.cancelAt) {
            say(QStringLiteral("Cancelling the upload at %1%").arg(percent));
            // Answered at once: the result callback gets Cancelled before this returns.
            youtube->cancelOperation(ticket);
        }
    }

    static QString allowedValues(const YoutubeProtocol::FieldDescription& fields,
                                 const QString& key) {
        QStringList ids;
        for (const Ability::FieldValue& value : fields.value(key).options) ids << value.id;
        return ids.join(", ");
    }

    // Ends the event loop; the service is destroyed after it, never inside its own callback.
    void finish(ExitStatus status, const QString& message) {
        if (status == Failed) {
            complain(message);
        } else {
            say(message);
        }
        QCoreApplication::exit(status);
    }

    Options options;
    std::unique_ptr<YoutubeProtocol> youtube;
    Ticket running = NO_TICKET;  // the sign-in, name query or upload in progress
    int shownTenths = -1;
};

// Ctrl-C. A signal handler may do little more than set a flag; a timer on the event loop looks
// at it.
volatile std::sig_atomic_t interruptRequested = 0;

void onInterrupt(int) {
    interruptRequested = 1;
}

}  // namespace

int main(int argc, char** argv) {
    // A QGuiApplication, not a QCoreApplication: the browser is opened through Qt Gui, and the
    // library's user pictures are QPixmaps.
    QGuiApplication app(argc, argv);
    // The settings file that keeps the tokens is named after these.
    QCoreApplication::setOrganizationName(QStringLiteral("Kaltor Examples"));
    QCoreApplication::setApplicationName(PROGRAM_NAME);

    const std::optional<Options> options = parseCommandLine(app.arguments());
    if (!options || !applyEndpoints(*options)) return BadArguments;

    SignInPageOpener opener;
    UploadRun run(*options);

    std::signal(SIGINT, onInterrupt);
    QTimer interruptWatch;
    QObject::connect(&interruptWatch, &QTimer::timeout, &run, [&run] {
        if (!interruptRequested) return;
        interruptRequested = 0;
        run.cancel();
    });
    interruptWatch.start(100);

    // From the event loop, so that even an answer that comes at once finds the loop running.
    QTimer::singleShot(0, &run, &UploadRun::start);
    return app.exec();
}

#include "main.moc"
