/*
 * Registers itself as a glog sink for its whole lifetime and stores the severity and text of what
 * it receives in arrival order, for the query methods to filter later.
 */
#include "support/LogCapture.h"

namespace KaltorTest {

LogCapture::LogCapture() {
    google::AddLogSink(this);
}

LogCapture::~LogCapture() {
    google::RemoveLogSink(this);
}

void LogCapture::send(google::LogSeverity severity, const char*, const char*, int,
                      const google::LogMessageTime&, const char* message, size_t messageLength) {
    // The text's end is given by messageLength, not by a terminating zero, so the length has to be
    // passed on.
    entries.append({severity, QString::fromUtf8(message, int(messageLength))});
}

QStringList LogCapture::lines() const {
    return lines(google::GLOG_INFO);
}

QStringList LogCapture::lines(google::LogSeverity minimum) const {
    QStringList texts;
    for (const Entry& entry : entries) {
        if (entry.severity >= minimum) texts.append(entry.text);
    }
    return texts;
}

bool LogCapture::contains(const QString& text) const {
    // Matches a whole line only; anyLineContains is the substring search.
    return lines().contains(text);
}

bool LogCapture::anyLineContains(const QString& text) const {
    for (const Entry& entry : entries) {
        if (entry.text.contains(text)) return true;
    }
    return false;
}

void LogCapture::clear() {
    entries.clear();
}

}  // namespace KaltorTest
