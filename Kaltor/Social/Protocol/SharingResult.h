#pragma once

#include <QString>
#include <QUrl>

namespace Kaltor {
namespace Social {
namespace Ability {

// The result of a sharing or file upload. Polymorphic so that a service can hand a richer
// result through a reference to this type.
class DefaultSharingResult {
public:
    DefaultSharingResult() = default;
    DefaultSharingResult(const QUrl& url, const QString& text) : url(url), text(text) {}
    DefaultSharingResult(const DefaultSharingResult&) = default;
    DefaultSharingResult& operator=(const DefaultSharingResult&) = default;
    virtual ~DefaultSharingResult() = default;

    QUrl url;      // link to the shared item; empty when there is none
    QString text;  // error description read from a failed reply, otherwise empty
};

}  // namespace Ability
}  // namespace Social
}  // namespace Kaltor
