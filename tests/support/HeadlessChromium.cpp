/*
 * Sends the http and https URLs that a test opens through QDesktopServices to a headless Chromium
 * child process and gathers what that process prints. While an object lives it handles both
 * schemes, and each URL replaces the process, profile and output of the one before. Output arrives
 * through a Qt signal, so the caller has to keep events running until finished() turns true.
 * probe() blocks instead, using a process of its own with the same arguments, to tell whether
 * Chromium can run here.
 */
#include "support/HeadlessChromium.h"

#include <unistd.h>

#include <QDesktopServices>
#include <QStandardPaths>

namespace KaltorTest {

namespace {
// Load the page, print its DOM and exit; a page that never loads ends after the time-out.
const int PAGE_TIMEOUT_MS = 5000;
const int PROBE_WAIT_MS = 20000;
}  // namespace

HeadlessChromium::HeadlessChromium() {
    QDesktopServices::setUrlHandler("http", this, "open");
    QDesktopServices::setUrlHandler("https", this, "open");
}

// The members are destroyed in reverse order, so the process goes before the profile folder it was
// using.
HeadlessChromium::~HeadlessChromium() {
    QDesktopServices::unsetUrlHandler("http");
    QDesktopServices::unsetUrlHandler("https");
    if (process && process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(5000);
    }
}

QString HeadlessChromium::executable() {
    for (const char* name : {"chromium", "chromium-browser"}) {
        const QString path = QStandardPaths::findExecutable(QString::fromLatin1(name));
        if (!path.isEmpty()) return path;
    }
    return QString();
}

// Needs a profile to exist already, as its path is read here; both callers create one first.
QStringList HeadlessChromium::arguments(const QUrl& url) const {
    QStringList arguments{"--headless",
                          "--disable-gpu",
                          "--disable-quic",
                          "--no-first-run",
                          "--disable-background-networking",
                          "--disable-component-update",
                          "--disable-sync",
                          "--user-data-dir=" + profile->path(),
                          QStringLiteral("--timeout=%1").arg(PAGE_TIMEOUT_MS),
                          "--dump-dom"};
    // Chromium's sandbox refuses to run as root; an ordinary user keeps it.
    if (geteuid() == 0) arguments.prepend("--no-sandbox");
    arguments.append(url.toString(QUrl::FullyEncoded));
    return arguments;
}

bool HeadlessChromium::probe(QString* reason) {
    const QString program = executable();
    if (program.isEmpty()) {
        *reason = "no chromium executable on PATH";
        return false;
    }
    profile = std::make_unique<QTemporaryDir>();
    QProcess blank;
    blank.setProcessChannelMode(QProcess::SeparateChannels);
    blank.start(program, arguments(QUrl("about:blank")));
    if (!blank.waitForStarted(PROBE_WAIT_MS)) {
        *reason = "chromium does not start: " + blank.errorString();
        return false;
    }
    // The start and the finish each get the whole wait, so a probe can block for about 40 seconds
    // before it gives up.
    if (!blank.waitForFinished(PROBE_WAIT_MS) || blank.exitStatus() != QProcess::NormalExit ||
        blank.exitCode() != 0) {
        blank.kill();
        blank.waitForFinished(5000);
        *reason = "chromium cannot load a blank page: " +
                  QString::fromLocal8Bit(blank.readAllStandardError().right(400));
        return false;
    }
    return true;
}

void HeadlessChromium::open(const QUrl& url) {
    ++opened;
    // The old run has to end before its profile folder is replaced. Waiting can still deliver its
    // last output, which is why the buffer is cleared only afterwards.
    if (process && process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(5000);
    }
    profile = std::make_unique<QTemporaryDir>();  // a fresh profile for every sign-in
    lastOutput.clear();
    process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::SeparateChannels);
    connect(process.get(), &QProcess::readyReadStandardOutput, this,
            [this] { lastOutput += process->readAllStandardOutput(); });
    process->start(executable(), arguments(url));
}

// False before the first page is opened. A process that failed to start is not running either, so
// it counts as finished.
bool HeadlessChromium::finished() const {
    return process && process->state() == QProcess::NotRunning;
}

int HeadlessChromium::exitCode() const {
    return process ? process->exitCode() : -1;
}

}  // namespace KaltorTest
