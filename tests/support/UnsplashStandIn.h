#pragma once

#include <QByteArray>
#include <QColor>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSize>
#include <QString>
#include <QStringList>

#include "support/ScriptedHttpServer.h"

namespace KaltorTest {

// The Unsplash API on 127.0.0.1: it demands "Authorization: Client-ID <key>" on every API
// request, answers photo searches with {"total", "total_pages", "results"} (one page of its
// library) and random photos with an array, counts the photo downloads reported to it, and
// serves every photo's thumbnail as a real PNG image of the photo's own size (so a test can
// tell which picture arrived where). Thumbnail failures, stalls and the rate limit can be
// injected; anything else can be scripted on server() (its queue comes first).
class UnsplashStandIn : public QObject {
public:
    // Where a photo's "urls"/"thumb" points.
    enum class Thumb {
        Served,       // a PNG on this stand-in
        NoUrls,       // the photo has no "urls" at all
        NoThumb,      // "urls" without "thumb"
        GivenAddress  // Photo::thumbAddress, as it stands (a file: address, another host...)
    };

    struct Photo {
        QString id;
        QString authorName;
        QString profileLink;  // "user/links/html"
        QSize thumbSize;      // of the served PNG
        Thumb thumb = Thumb::Served;
        QString thumbAddress;      // for Thumb::GivenAddress
        QString downloadLocation;  // empty: this stand-in's download endpoint for the photo
    };

    explicit UnsplashStandIn(const QString& accessKey, QObject* parent = nullptr);

    bool listen();
    QString origin() const;
    ScriptedHttpServer& server();

    // A photo of the library: "<id>" by "Author <id>", profile "https://unsplash.com/@<id>?ref=1",
    // a served thumbnail of the given size.
    static Photo photo(const QString& id, const QSize& thumbSize);
    // Photos p1..pN with thumbnails 11x21, 12x22, ...
    static QList<Photo> photos(int count);
    void setLibrary(const QList<Photo>& photos);

    // The next `times` requests of the photo's thumbnail are answered with this status.
    void failThumbnail(const QString& id, int times, int status = 500);
    // Requests of the photo's thumbnail are never answered.
    void stallThumbnail(const QString& id);
    // Every API request with the right key is answered 403 "Rate Limit Exceeded" (plain text).
    void setRateLimited(bool limited);

    // The served thumbnail of a photo and the picture it holds.
    QString thumbnailAddress(const QString& id) const;
    static QColor colourOf(const QSize& size);

    QList<HttpRequest> apiRequests() const;
    QList<HttpRequest> downloadRequests() const;  // the reported photo downloads
    QStringList thumbnailRequests() const;        // photo ids, in order
    // API requests without the right key, and thumbnail requests that carried any
    // Authorization header.
    int keyViolations() const;

    // A query value as a web server reads it from the raw target ("+" is a blank).
    static QStringList queryValues(const HttpRequest& request, const QString& name);

private:
    HttpReply answer(const HttpRequest& request);
    HttpReply search(const HttpRequest& request) const;
    HttpReply random(const HttpRequest& request) const;
    HttpReply thumbnail(const HttpRequest& request, const QString& id);
    QJsonObject photoObject(const Photo& photo) const;
    bool keyed(const HttpRequest& request) const;

    ScriptedHttpServer http;
    QString accessKey;
    QList<Photo> library;
    QMap<QString, int> failures;
    QMap<QString, int> failureStatus;
    QStringList stalled;
    bool rateLimited = false;
    QList<HttpRequest> api;
    QList<HttpRequest> downloads;
    QStringList thumbnails;
    int violations = 0;
};

}  // namespace KaltorTest
