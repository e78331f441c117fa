#include <signal.h>

#include <memory>

#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include "support/GoogleAccountsStandIn.h"
#include "support/HeadlessChromium.h"
#include "support/ResumableUploadStandIn.h"
#include "support/Wait.h"
#include "support/YoutubeStandIn.h"

using KaltorTest::GoogleAccountsStandIn;
using KaltorTest::HeadlessChromium;
using KaltorTest::YoutubeStandIn;
using Fault = KaltorTest::ResumableUploadStandIn::Fault;

namespace {
// The macro comes from the build and has to expand to a string literal, because QStringLiteral
// takes nothing else. initTestCase() checks the path before a test uses it.
const QString EXAMPLE = QStringLiteral(KALTOR_EXAMPLE_YOUTUBE_UPLOAD);
// Has to match the program's output letter for letter, the trailing space included: the address is
// cut out from right behind this text.
const QString SIGN_IN_LINE = QStringLiteral("Opening the sign-in page in the browser: ");
const QString CLIENT_SECRET = QStringLiteral("example-secret");
// Limits one wait, not one test. A test that waits for the sign-in address and then for the exit
// may take this long twice.
const int RUN_WAIT_MS = 60000;
// A 64-bit constant, so sizes such as 12 * MIB are computed in the type that writeVideo() takes.
const qint64 MIB = 1024 * 1024;

// The exit statuses the example documents.
const int UPLOADED = 0;
const int FAILED = 1;
// For arguments refused before a sign-in starts. A privacy value that is not offered does not
// belong here: reportsFailures() expects FAILED for it, after the sign-in.
const int BAD_ARGUMENTS = 2;
const int CANCELLED = 3;

// What a sanitizer prints when it finds a fault; the example's own failures exit 1 as well.
const QRegularExpression SANITIZER_REPORT(QStringLiteral("ERROR: \\w*Sanitizer|runtime error:"));

// A loopback port that nothing listens on.
quint16 closedPort() {
    QTcpServer server;
    // Port 0 lets the system choose a free port. The number has to be read before the function
    // returns, because the local server object closes the port when it is destroyed.
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// The example program, run as a user runs it, with its settings and cache in a directory of
// its own. Its output is collected while the test's event loop serves the stand-ins.
class ExampleProcess {
public:
    // Two processes given the same home share their settings, which
    // laterRunsSignInWithoutTheBrowser() depends on. The rest of the environment is inherited from
    // the test.
    explicit ExampleProcess(const QString& home) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");  // no browser starts by itself
        // On Linux, Qt derives its settings and cache locations from these two variables, so what
        // the program saves lands below home and goes away with it.
        environment.insert("XDG_CONFIG_HOME", home + "/config");
        environment.insert("XDG_CACHE_HOME", home + "/cache");
        process.setProcessEnvironment(environment);
    }
    // A failed QVERIFY returns from the middle of a test, perhaps with the program still running.
    // It is killed and waited for here, so that it is gone before cleanup() removes its servers
    // and its directory.
    ~ExampleProcess() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    // Does not wait for the program to come up. The arguments go over as a list without a shell,
    // so "Harbour at dawn" stays one argument.
    void start(const QStringList& arguments) { process.start(EXAMPLE, arguments); }

    // The sign-in address the example prints, once it has printed it.
    bool waitForSignInAddress(QUrl* address) {
        // The wait also ends when the program does, so an early failure is reported at once and
        // not after the full 60 seconds.
        const bool printed = KaltorTest::waitUntil(
            [this] { return output().contains(SIGN_IN_LINE) || hasEnded(); }, RUN_WAIT_MS);
        // The wait succeeds as well when the program ended without printing the line; the position
        // is then -1 and no address is returned.
        const int at = output().indexOf(SIGN_IN_LINE);
        if (!printed || at < 0) return false;
        // The address is the rest of the line. With the 41 characters of SIGN_IN_LINE found at 0
        // and the line break at 100, it is the 59 characters from position 41.
        const int end = output().indexOf('\n', at);
        *address = QUrl(output().mid(at + SIGN_IN_LINE.size(), end - at - SIGN_IN_LINE.size()));
        // An empty URL is not valid, so a line that holds no address counts as a failure too.
        return address->isValid();
    }
    // False means that the time ran out with the program still running; the destructor ends it
    // then.
    bool waitForExit() {
        return KaltorTest::waitUntil([this] { return hasEnded(); }, RUN_WAIT_MS);
    }
    // SIGINT is what a terminal sends for Ctrl+C, while QProcess::terminate() would send SIGTERM.
    // Call this only while the program runs: processId() is 0 otherwise, and kill() takes 0 for
    // the caller's whole process group.
    void interrupt() { ::kill(pid_t(process.processId()), SIGINT); }

    // Has a meaning only after waitForExit() has returned true.
    int exitCode() const { return process.exitCode(); }
    // Fetches what has arrived since the last call and returns the whole text from the program's
    // start, so tests may call it as often as they like.
    QString output() {
        collect();
        return out;
    }
    QString errors() {
        collect();
        return err;
    }
    QString report() { return "stdout:\n" + output() + "\nstderr:\n" + errors(); }

private:
    // Each poll of a wait passes through here, so the output keeps being collected while the
    // program runs.
    bool hasEnded() {
        collect();
        return process.state() == QProcess::NotRunning;
    }
    void collect() {
        // Reading empties the buffer of QProcess, so the new text must be appended: an assignment
        // would lose what earlier calls had read.
        out += QString::fromUtf8(process.readAllStandardOutput());
        err += QString::fromUtf8(process.readAllStandardError());
    }

    QProcess process;
    QString out;
    QString err;
};
}  // namespace

// The YouTube upload example against the stand-ins of Google's accounts and API hosts, signing
// in through headless Chromium, as a user would run it.
class ExampleYoutubeUploadTest : public QObject {
    Q_OBJECT

    std::unique_ptr<HeadlessChromium> chromium;
    // The servers and the directory are made anew by init(), so request lists and session counts
    // start at zero in each test and data row.
    std::unique_ptr<GoogleAccountsStandIn> accounts;
    std::unique_ptr<YoutubeStandIn> youtube;
    std::unique_ptr<QTemporaryDir> home;

    // Writes a file of exactly size bytes into the home directory and returns its path, or an
    // empty string if it cannot be opened. A second call with the same name replaces the first
    // file.
    QString writeVideo(qint64 size, const QString& name = QStringLiteral("clip.mp4")) {
        const QString path = home->filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) return QString();
        QByteArray block(int(MIB), '\0');
        // Varied bytes give the later content comparison something to catch. i = 1 gives 7; i =
        // 251 gives 1757 + 1 = 1758, of which the low byte 222 is kept. Without i / 251 the
        // pattern would repeat after 256 bytes. Each MiB of the file repeats this block.
        for (int i = 0; i < block.size(); ++i) block[i] = char(i * 7 + i / 251);
        // The last block is cut to what is left: 2.5 MiB are written as 1, 1 and 0.5. A size of 0
        // writes nothing and leaves the empty file that refusesBadArguments() needs.
        for (qint64 written = 0; written < size; written += block.size())
            file.write(block.constData(), qMin<qint64>(block.size(), size - written));
        return path;
    }

    // Needs the servers that init() makes, because their origins direct the program away from the
    // real hosts. The video goes last, behind the options in more.
    QStringList arguments(const QString& video, const QStringList& more = {}) const {
        return QStringList{
                   "--client-id",       QString::fromLatin1(GoogleAccountsStandIn::CLIENT_ID),
                   "--client-secret",   CLIENT_SECRET,
                   "--accounts-origin", accounts->origin(),
                   "--api-origin",      youtube->server().origin()} +
               more + QStringList{video};
    }

    // Waits for the sign-in address and opens it in the browser.
    static bool signInThroughBrowser(ExampleProcess& example, HeadlessChromium& browser) {
        QUrl address;
        if (!example.waitForSignInAddress(&address)) return false;
        browser.open(address);
        // True says only that the address was handed to the browser. Whether the sign-in worked
        // shows in the program's later output and exit status, so callers go on to wait for the
        // exit.
        return true;
    }

    // Looks at the errors collected so far, so it belongs behind waitForExit().
    static bool noSanitizerReport(ExampleProcess& example) {
        return !example.errors().contains(SANITIZER_REPORT);
    }

private slots:
    // Runs once before the tests. If a check fails here, Qt Test runs none of them.
    void initTestCase() {
        QVERIFY2(QFileInfo(EXAMPLE).isExecutable(),
                 qPrintable("The example program is not built: " + EXAMPLE));
        chromium = std::make_unique<HeadlessChromium>();
        QString reason;
        // Chromium is the browser the example signs in with here: without it these tests fail.
        QVERIFY2(chromium->probe(&reason),
                 qPrintable("Headless Chromium cannot start on this machine (" + reason +
                            "); install it with scripts/install-deps.sh"));
    }

    void init() {
        accounts = std::make_unique<GoogleAccountsStandIn>();
        QVERIFY(accounts->listen());
        youtube = std::make_unique<YoutubeStandIn>();
        // The stand-in's API accepts the token that its accounts host hands out.
        accounts->accessToken = QString::fromLatin1(YoutubeStandIn::ACCESS_TOKEN);
        accounts->refreshToken = QString::fromLatin1(YoutubeStandIn::REFRESH_TOKEN);
        // uploadsAfterBrowserSignIn() compares the received bytes with the file, so the server has
        // to hold on to them.
        youtube->uploads().setKeepContent(true);
        home = std::make_unique<QTemporaryDir>();
        QVERIFY(home->isValid());
    }

    // Runs after failed tests too. The browser is closed while the servers still exist, so no page
    // is left open on a server being destroyed. The HeadlessChromium object itself stays for the
    // next test.
    void cleanup() {
        chromium->close();
        youtube.reset();
        accounts.reset();
        home.reset();
    }

    // Passes neither client nor file, so the help has to be answered before the required arguments
    // are checked.
    void helpNamesTheOptions() {
        ExampleProcess example(home->path());
        example.start({"--help"});
        QVERIFY(example.waitForExit());
        QCOMPARE(example.exitCode(), 0);
        for (const char* option : {"--client-id", "--client-secret", "--redirect-url",
                                   "--cancel-at", "--sign-out", "--privacy"})
            QVERIFY2(example.output().contains(QLatin1String(option)), qPrintable(option));
    }

    void refusesBadArguments_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("complaint");
        // VIDEO and EMPTY are placeholders. Qt Test calls this function before init(), when there
        // is no home directory to write files into, so refusesBadArguments() puts in the real
        // paths.
        const QString video = QStringLiteral("VIDEO");
        QTest::newRow("no client")
            << QStringList{video} << "--client-id and --client-secret are required";
        QTest::newRow("no secret") << QStringList{"--client-id", "id", video}
                                   << "--client-id and --client-secret are required";
        QTest::newRow("no file") << QStringList{"--client-id", "id", "--client-secret", "s"}
                                 << "Name one file to upload";
        QTest::newRow("missing file")
            << QStringList{"--client-id", "id", "--client-secret", "s", "/no/such/clip.mp4"}
            << "Cannot upload /no/such/clip.mp4";
        QTest::newRow("empty file")
            << QStringList{"--client-id", "id", "--client-secret", "s", "EMPTY"} << "Cannot upload";
        QTest::newRow("percent above 100")
            << QStringList{"--cancel-at", "101", "--client-id", "id", "--client-secret", "s", video}
            << "--cancel-at takes a percentage from 0 to 100";
        // Text has to be refused as well, and not be read as 0, which would be a percentage within
        // the range.
        QTest::newRow("percent not a number")
            << QStringList{"--cancel-at",     "half", "--client-id", "id",
                           "--client-secret", "s",    video}
            << "--cancel-at takes a percentage from 0 to 100";
        QTest::newRow("unknown option")
            << QStringList{"--bogus", "--client-id", "id", "--client-secret", "s", video}
            << "Unknown option 'bogus'";
        QTest::newRow("plain http to a remote host")
            << QStringList{"--api-origin", "http://example.com", "--client-id",
                           "id",           "--client-secret",    "s",
                           video}
            << "--api-origin refused: http://example.com";
    }

    void refusesBadArguments() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, complaint);
        const QString video = writeVideo(MIB);
        const QString empty = writeVideo(0, "empty.mp4");
        // The anchors let only an argument that is exactly the placeholder match, not one that
        // merely contains the word.
        arguments.replaceInStrings(QRegularExpression("^VIDEO$"), video);
        arguments.replaceInStrings(QRegularExpression("^EMPTY$"), empty);

        ExampleProcess example(home->path());
        example.start(arguments);
        QVERIFY(example.waitForExit());
        QVERIFY2(example.exitCode() == BAD_ARGUMENTS, qPrintable(example.report()));
        QVERIFY2(example.errors().contains(complaint), qPrintable(example.report()));
        // The refusal has to come before the sign-in begins.
        QVERIFY(!example.output().contains(SIGN_IN_LINE));
        QVERIFY(accounts->authorizeRequests().isEmpty());
        QVERIFY2(noSanitizerReport(example), qPrintable(example.report()));
    }

    void uploadsAfterBrowserSignIn() {
        const qint64 size = 9 * MIB;  // three chunks of the upload
        const QString video = writeVideo(size);
        ExampleProcess example(home->path());
        example.start(arguments(video, {"--title", "Harbour at dawn", "--privacy", "unlisted"}));
        QVERIFY2(signInThroughBrowser(example, *chromium), qPrintable(example.report()));
        QVERIFY2(example.waitForExit(), qPrintable(example.report()));
        QVERIFY2(example.exitCode() == UPLOADED, qPrintable(example.report()));
        QVERIFY2(noSanitizerReport(example), qPrintable(example.report()));

        // The browser went to the accounts host with the client's id and a loopback redirect,
        // and the reply server's page named the program.
        QCOMPARE(accounts->authorizeRequests().size(), 1);
        const QUrlQuery signIn = accounts->authorizeRequests().first().query;
        QCOMPARE(signIn.queryItemValue("client_id"),
                 QString::fromLatin1(GoogleAccountsStandIn::CLIENT_ID));
        // The redirect address is percent-encoded within the query and has to be decoded before
        // QUrl can take it apart.
        const QUrl redirect(signIn.queryItemValue("redirect_uri", QUrl::FullyDecoded));
        QCOMPARE(redirect.host(), QStringLiteral("127.0.0.1"));
        // port() gives -1 for an address without a port, so this demands that one is named.
        QVERIFY(redirect.port() > 0);
        QVERIFY2(chromium->output().contains("return to kaltor-youtube-upload"),
                 chromium->output().constData());
        QCOMPARE(accounts->tokenRequests().size(), 1);
        QCOMPARE(accounts->tokenRequests().first().form().queryItemValue("client_secret"),
                 CLIENT_SECRET);

        // The whole file arrived, with the title and privacy asked for.
        const auto& sessions = youtube->uploads().sessions();
        QCOMPARE(sessions.size(), 1);
        QVERIFY(sessions.first().complete);
        // Compared ahead of the content, so that a short upload is reported with both sizes.
        QCOMPARE(sessions.first().content.size(), size);
        QFile file(video);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(sessions.first().content == file.readAll());
        const QJsonObject metadata = sessions.first().metadata;
        QCOMPARE(metadata["snippet"].toObject()["title"].toString(),
                 QStringLiteral("Harbour at dawn"));
        QCOMPARE(metadata["status"].toObject()["privacyStatus"].toString(),
                 QStringLiteral("unlisted"));

        // What the user reads, in order.
        const QString output = example.output();
        const QStringList expected{
            SIGN_IN_LINE, "Signed in as Ann Example", "Uploading " + video,
            "Uploading: ", "Uploaded: https://www.youtube.com/watch?v=" + sessions.first().id};
        // Each search starts behind the previous find. If the first text is found at 0 with its 41
        // characters, the next search begins at 41. A text that is missing or came too early gives
        // -1, which is below at and fails.
        int at = 0;
        for (const QString& line : expected) {
            const int found = output.indexOf(line, at);
            QVERIFY2(found >= at, qPrintable(line + " missing in order:\n" + example.report()));
            at = found + line.size();
        }
        // Counts whole lines such as "Uploading: 44%". MultilineOption lets ^ and $ match at each
        // line; without it they would stand for the ends of the entire output.
        QVERIFY2(output.count(QRegularExpression("^Uploading: \\d+%$",
                                                 QRegularExpression::MultilineOption)) >= 3,
                 qPrintable(output));
    }

    void laterRunsSignInWithoutTheBrowser() {
        const QString video = writeVideo(MIB);
        {
            // Each run has a scope of its own, so one process object is gone before the next
            // program starts on the same settings.
            ExampleProcess first(home->path());
            first.start(arguments(video));
            QVERIFY2(signInThroughBrowser(first, *chromium), qPrintable(first.report()));
            QVERIFY2(first.waitForExit(), qPrintable(first.report()));
            QVERIFY2(first.exitCode() == UPLOADED, qPrintable(first.report()));
        }
        {
            // The tokens were kept in the example's settings.
            ExampleProcess second(home->path());
            second.start(arguments(video));
            QVERIFY2(second.waitForExit(), qPrintable(second.report()));
            QVERIFY2(second.exitCode() == UPLOADED, qPrintable(second.report()));
            QVERIFY2(!second.output().contains(SIGN_IN_LINE), qPrintable(second.report()));
            QVERIFY(second.output().contains("Signed in as Ann Example"));
        }
        QCOMPARE(accounts->authorizeRequests().size(), 1);
        {
            ExampleProcess signedOut(home->path());
            // This run forgets the kept tokens, signs in again through the browser and then
            // uploads, so it needs the video as the other runs do.
            signedOut.start(arguments(video, {"--sign-out"}));
            QVERIFY2(signInThroughBrowser(signedOut, *chromium), qPrintable(signedOut.report()));
            QVERIFY2(signedOut.waitForExit(), qPrintable(signedOut.report()));
            QVERIFY2(signedOut.exitCode() == UPLOADED, qPrintable(signedOut.report()));
        }
        QCOMPARE(accounts->authorizeRequests().size(), 2);
        // Three runs made three uploads but only two visits to the sign-in page.
        QCOMPARE(youtube->uploads().sessions().size(), 3);
    }

    void cancelsAtPercent() {
        // Large enough that data is still left to send when the progress passes 40 percent.
        const qint64 size = 12 * MIB;
        ExampleProcess example(home->path());
        example.start(arguments(writeVideo(size), {"--cancel-at", "40"}));
        QVERIFY2(signInThroughBrowser(example, *chromium), qPrintable(example.report()));
        QVERIFY2(example.waitForExit(), qPrintable(example.report()));
        QVERIFY2(example.exitCode() == CANCELLED, qPrintable(example.report()));
        QVERIFY2(noSanitizerReport(example), qPrintable(example.report()));

        const QRegularExpressionMatch cancelled =
            QRegularExpression("Cancelling the upload at (\\d+)%").match(example.output());
        QVERIFY2(cancelled.hasMatch(), qPrintable(example.report()));
        // Progress moves in steps, so the program may notice the mark late, at 66 for example, but
        // it has to stop before 100.
        QVERIFY(cancelled.captured(1).toInt() >= 40);
        QVERIFY(cancelled.captured(1).toInt() < 100);
        QVERIFY(example.output().contains("Upload cancelled."));
        QVERIFY(!example.output().contains("Uploaded:"));
        QCOMPARE(youtube->uploads().sessions().size(), 1);
        QVERIFY(!youtube->uploads().sessions().first().complete);
        QVERIFY(youtube->uploads().sessions().first().kept < size);
    }

    void ctrlCCancels_data() {
        QTest::addColumn<bool>("duringUpload");
        QTest::addColumn<QString>("message");
        // The first row interrupts the program while it waits for a sign-in that nobody completes,
        // the second while a chunk is on its way.
        QTest::newRow("the sign-in") << false << "Sign-in cancelled.";
        QTest::newRow("the upload") << true << "Upload cancelled.";
    }

    void ctrlCCancels() {
        QFETCH(bool, duringUpload);
        QFETCH(QString, message);
        // The second chunk never gets an answer, so the upload waits for the user.
        youtube->uploads().setPutFault(1, Fault::Stall);
        ExampleProcess example(home->path());
        // The file has to be longer than one chunk, or there would be no second request to stall.
        example.start(arguments(writeVideo(9 * MIB)));
        QUrl address;
        // signInThroughBrowser() would open the address at once, but in the sign-in row it has to
        // stay unopened.
        QVERIFY2(example.waitForSignInAddress(&address), qPrintable(example.report()));
        if (duringUpload) {
            chromium->open(address);
            // Faults are numbered from 0, so a count of 2 means that the stalled request has
            // reached the server. An interrupt sent earlier might still hit the sign-in.
            QVERIFY2(KaltorTest::waitUntil([&] { return youtube->uploads().putCount() >= 2; },
                                           RUN_WAIT_MS),
                     qPrintable(example.report()));
        }
        example.interrupt();
        QVERIFY2(example.waitForExit(), qPrintable(example.report()));
        QVERIFY2(example.exitCode() == CANCELLED, qPrintable(example.report()));
        QVERIFY2(example.output().contains(message), qPrintable(example.report()));
        QVERIFY2(noSanitizerReport(example), qPrintable(example.report()));
        // The sign-in row never gets to an upload, so first() must not be called on its list of
        // sessions.
        if (duringUpload) QVERIFY(!youtube->uploads().sessions().first().complete);
    }

    void reportsFailures_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("browser");
        QTest::addColumn<QString>("complaint");
        // The only row without the browser: the program cannot listen for the reply, so it fails
        // without a sign-in to complete.
        QTest::newRow("reply server port taken") << "port taken" << false << "Sign-in failed";
        QTest::newRow("sign-in refused") << "deny" << true << "Sign-in failed";
        QTest::newRow("token exchange fails") << "token 500" << true << "Sign-in failed";
        QTest::newRow("api host unreachable")
            << "api unreachable" << true << "Could not read the account's name";
        QTest::newRow("upload keeps failing")
            << "server errors" << true << "Upload failed: Backend Error";
        QTest::newRow("privacy not offered")
            << "privacy" << true
            << "The upload was refused: --privacy takes one of private, public, unlisted.";
    }

    void reportsFailures() {
        QFETCH(QString, fault);
        QFETCH(bool, browser);
        QFETCH(QString, complaint);
        QStringList more;
        // Declared outside the branch so that it keeps the port occupied until the test ends.
        QTcpServer taken;
        if (fault == "port taken") {
            QVERIFY(taken.listen(QHostAddress::LocalHost, 0));
            more << "--redirect-url"
                 << QStringLiteral("http://127.0.0.1:%1/").arg(taken.serverPort());
        } else if (fault == "deny") {
            accounts->deny = true;
        } else if (fault == "token 500") {
            accounts->tokenReplyOverride =
                KaltorTest::HttpReply::json(500, R"({"error":"internal_failure"})");
        } else if (fault == "server errors") {
            // Retries have to fail too. Ten faults cover the first ten PUT requests, and the
            // program has to give up within them.
            for (int put = 0; put < 10; ++put)
                youtube->uploads().setPutFault(put, Fault::ServerError);
        } else if (fault == "privacy") {
            more << "--privacy"
                 << "secret";
        }
        QStringList all = arguments(writeVideo(MIB), more);
        // Only the API origin is exchanged. The accounts origin stays, so the sign-in works and
        // the first thing to fail is the reading of the account's name.
        if (fault == "api unreachable")
            all.replaceInStrings(youtube->server().origin(),
                                 QStringLiteral("http://127.0.0.1:%1").arg(closedPort()));

        ExampleProcess example(home->path());
        example.start(all);
        if (browser)
            QVERIFY2(signInThroughBrowser(example, *chromium), qPrintable(example.report()));
        QVERIFY2(example.waitForExit(), qPrintable(example.report()));
        QVERIFY2(example.exitCode() == FAILED, qPrintable(example.report()));
        QVERIFY2(example.errors().contains(complaint), qPrintable(example.report()));
        QVERIFY(!example.output().contains("Uploaded:"));
        QVERIFY2(noSanitizerReport(example), qPrintable(example.report()));
    }
};

// Supplies main() with an application object. The class is declared in a .cpp file, so its
// generated meta-object code has to be included below it.
QTEST_MAIN(ExampleYoutubeUploadTest)
#include "tst_example_youtube_upload.moc"
