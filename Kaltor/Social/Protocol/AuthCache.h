#pragma once

#include <functional>

#include <QByteArray>
#include <QPixmap>
#include <QString>
#include <QUrl>

#include "Kaltor/Social/Protocol/Types.h"

class O0AbstractStore;

namespace Kaltor {
namespace Social {

// Remembers the signed-in user's name, profile link and picture of one service: the name and
// link as values of the token store, the picture as a file in the cache directory whose path
// the token store holds.
class AuthCache {
public:
    // The store outlives the cache; answers are delivered only while it lives.
    explicit AuthCache(O0AbstractStore* store);

    // Each returns whether an answer is on its way: the callback then receives the ticket,
    // Success and the cached value from the event loop.
    bool provideCachedUserName(Ticket ticket,
                               const std::function<void(Ticket, RequestResult, QString)>& callback);
    bool provideCachedUserProfile(Ticket ticket,
                                  const std::function<void(Ticket, RequestResult, QUrl)>& callback);
    bool provideCachedUserPic(Ticket ticket,
                              const std::function<void(Ticket, RequestResult, QPixmap)>& callback);
    bool provideCachedUserPic(Ticket ticket,
                              const std::function<void(Ticket, RequestResult, QString)>& callback);

    // Answer a picture query with the bytes fetched for it (`fetched` false: the fetch failed,
    // answered Failure). The picture is cached only when `cacheable`: a value from a failed
    // reply is passed on but not remembered. The file form answers with the cached file.
    void answerFetchedPic(Ticket ticket, bool fetched, const QByteArray& bytes, bool cacheable,
                          const std::function<void(Ticket, RequestResult, QPixmap)>& callback);
    void answerFetchedPic(Ticket ticket, bool fetched, const QByteArray& bytes,
                          const QString& extension, bool cacheable,
                          const std::function<void(Ticket, RequestResult, QString)>& callback);

    void cacheUserName(const QString& name);
    void cacheUserProfile(const QUrl& url);
    void cacheUserPic(const QPixmap& picture);
    void cacheUserPic(const QByteArray& data, const QString& extension);

    // Forgets all three values and deletes the cached picture file.
    void clear();

    // The folder of the picture files (created when missing); empty when there is none.
    static QString cacheDirectory();

private:
    template <typename Value>
    void answerLater(Ticket ticket,
                     const std::function<void(Ticket, RequestResult, Value)>& callback,
                     const Value& value);
    QString newPicturePath(const QString& extension) const;
    bool isOwnPictureFile(const QString& path) const;

    O0AbstractStore* store;
};

}  // namespace Social
}  // namespace Kaltor
