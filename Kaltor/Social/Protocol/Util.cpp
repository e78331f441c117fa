#include "Kaltor/Social/Protocol/Util.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QStringList>

#include <glog/logging.h>

namespace Kaltor {
namespace Social {

namespace {
const QString PATH_SEPARATOR = QStringLiteral("/");
const QString KEY_ERROR = QStringLiteral("error");
const QString KEY_ERRORS = QStringLiteral("errors");
const QString KEY_MESSAGE = QStringLiteral("message");
const QString FIRST_MESSAGE_PREFIX = QStringLiteral("- ");
const QString MESSAGE_SEPARATOR = QStringLiteral("<br>- ");

// Keeps a large HTML error page from flooding the log.
constexpr int MAX_LOGGED_BODY = 256;

bool isIndex(const QString& part) {
    static const QRegularExpression digits(QStringLiteral("^\\d*$"));
    return digits.match(part).hasMatch();
}

std::string bodyForLog(const QByteArray& data, JsonLog log) {
    const std::string size = "(" + std::to_string(data.size()) + " bytes)";
    if (log == JsonLog::LengthOnly) return data.isEmpty() ? std::string() : size;
    // The text ends at the first zero byte, as a C string would.
    const QByteArray text = QByteArray(data.constData()).left(MAX_LOGGED_BODY);
    return data.size() > MAX_LOGGED_BODY ? text.toStdString() + "... " + size : text.toStdString();
}
}  // namespace

std::optional<QJsonDocument> parseJson(const QByteArray& data, JsonLog log) {
    QJsonParseError error;
    QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError) {
        LOG(ERROR) << "Can not parse as JSON: " << bodyForLog(data, log);
        return std::nullopt;
    }
    return document;
}

QJsonValue jsonValue(const QJsonObject& object, const QString& path) {
    QJsonValue current = object;
    for (const QString& part : path.split(PATH_SEPARATOR, Qt::KeepEmptyParts)) {
        current =
            isIndex(part) ? current.toArray().at(part.toInt()) : current.toObject().value(part);
        if (current.isUndefined()) {
            LOG(ERROR) << "Can not find value by key " << part.toStdString() << " in JSON object";
            return current;
        }
    }
    return current;
}

QString extractErrorDescription(const QJsonObject& object) {
    const QJsonArray errors = object.value(KEY_ERROR).toObject().value(KEY_ERRORS).toArray();
    QStringList messages;
    for (const QJsonValue& error : errors) {
        const QString message = error.toObject().value(KEY_MESSAGE).toString();
        if (!message.isEmpty()) messages.append(message);
    }
    if (messages.size() > 1) return FIRST_MESSAGE_PREFIX + messages.join(MESSAGE_SEPARATOR);
    return messages.value(0);
}

}  // namespace Social
}  // namespace Kaltor
