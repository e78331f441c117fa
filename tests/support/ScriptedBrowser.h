#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QUrl>

namespace KaltorTest {

// A stand-in of the system browser: while it lives, every QDesktopServices::openUrl of an http
// or https URL is loaded with a plain HTTP client that follows redirects, as a browser would,
// and then asks the final page's origin for "/favicon.ico", as Chromium does.
class ScriptedBrowser : public QObject {
    Q_OBJECT

public:
    struct Page {
        QUrl url;  // after redirects
        int status = 0;
        QByteArray body;
    };

    ScriptedBrowser();
    ~ScriptedBrowser() override;

    // Ask for the favicon after each page (on by default).
    bool requestFavicon = true;

    QList<QUrl> opened() const { return openedUrls; }
    // The pages loaded so far; a favicon counts as a page of its own.
    QList<Page> pages() const { return loaded; }
    // Fetches one URL now (no redirect is followed), for tests that act as the browser.
    static Page fetch(const QUrl& url, int timeoutMs = 5000);

public slots:
    void open(const QUrl& url);

private:
    void load(const QUrl& url, bool thenFavicon);

    QNetworkAccessManager manager;
    QList<QUrl> openedUrls;
    QList<Page> loaded;
};

}  // namespace KaltorTest
