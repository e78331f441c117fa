#pragma once

#include <memory>

#include <QObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>

namespace KaltorTest {

// Debian's Chromium, headless, as the system browser of a test: while it lives, every
// QDesktopServices::openUrl of an http or https URL loads that URL in a fresh headless
// Chromium (its own empty profile), which follows redirects like a user's browser would.
class HeadlessChromium : public QObject {
    Q_OBJECT

public:
    HeadlessChromium();
    ~HeadlessChromium() override;

    // Starts Chromium once on a blank page. False (with the reason) when it cannot run here.
    bool probe(QString* reason);

    // How many pages were opened, and whether the last run has ended.
    int openedCount() const { return opened; }
    bool finished() const;
    int exitCode() const;
    // What the last run printed (the page's DOM, with --dump-dom).
    QByteArray output() const { return lastOutput; }

public slots:
    void open(const QUrl& url);

private:
    QStringList arguments(const QUrl& url) const;
    static QString executable();

    std::unique_ptr<QTemporaryDir> profile;
    std::unique_ptr<QProcess> process;
    QByteArray lastOutput;
    int opened = 0;
};

}  // namespace KaltorTest
