#pragma once

#include <optional>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace Kaltor {
namespace Social {

// How much of a body that is not JSON goes into the log line.
enum class JsonLog {
    Excerpt,     // the body up to MAX_LOGGED_BODY bytes, and its length when it is longer
    LengthOnly,  // only the length: for replies that may carry credentials
};

// Parses a reply body; nothing (and an ERROR line) when it is not JSON.
std::optional<QJsonDocument> parseJson(const QByteArray& data, JsonLog log = JsonLog::Excerpt);

// The value at a "/"-separated path; numeric parts index arrays ("items/0/id"). An undefined
// value (and an ERROR line) when the path leads nowhere.
QJsonValue jsonValue(const QJsonObject& object, const QString& path);

// The messages of a Google-style error object ("error"/"errors"/n/"message"), as one text.
QString extractErrorDescription(const QJsonObject& object);

}  // namespace Social
}  // namespace Kaltor
