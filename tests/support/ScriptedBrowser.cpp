/*
 * Catches the http and https URLs that the program hands to QDesktopServices and loads them over
 * the network itself, without a window. open() notes the URL and posts the load to the event loop,
 * and load() records each finished request, failed ones included. fetch() stands apart: it blocks
 * in a local event loop and leaves the recorded pages alone.
 */
#include "support/ScriptedBrowser.h"

#include <QDesktopServices>
#include <QEventLoop>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace KaltorTest {

namespace {
const int PAGE_TIMEOUT_MS = 5000;
}

// Qt calls the handler by its slot name, so open() must keep that name and stay a slot.
ScriptedBrowser::ScriptedBrowser() {
    QDesktopServices::setUrlHandler("http", this, "open");
    QDesktopServices::setUrlHandler("https", this, "open");
}

ScriptedBrowser::~ScriptedBrowser() {
    QDesktopServices::unsetUrlHandler("http");
    QDesktopServices::unsetUrlHandler("https");
}

void ScriptedBrowser::open(const QUrl& url) {
    openedUrls.append(url);
    // Like a real browser, the page loads after openUrl has returned.
    QTimer::singleShot(0, this, [this, url] { load(url, requestFavicon); });
}

void ScriptedBrowser::load(const QUrl& url, bool thenFavicon) {
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(PAGE_TIMEOUT_MS);
    QNetworkReply* reply = manager.get(request);
    connect(reply, &QNetworkReply::finished, this, [this, reply, thenFavicon] {
        reply->deleteLater();
        Page page;
        page.url = reply->url();
        page.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        page.body = reply->readAll();
        loaded.append(page);
        // Status 0 means that no HTTP answer came. Passing false ends the chain after one icon;
        // "/cb?x=1" resolves to "/favicon.ico" on the same host and port.
        if (thenFavicon && page.status != 0) {
            load(page.url.resolved(QUrl("/favicon.ico")), false);
        }
    });
}

ScriptedBrowser::Page ScriptedBrowser::fetch(const QUrl& url, int timeoutMs) {
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setTransferTimeout(timeoutMs);
    QNetworkReply* reply = manager.get(request);
    QEventLoop loop;
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    Page page;
    page.url = reply->url();
    page.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    page.body = reply->readAll();
    delete reply;
    return page;
}

}  // namespace KaltorTest
