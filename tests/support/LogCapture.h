#pragma once

#include <QString>
#include <QStringList>

#include <glog/logging.h>

namespace KaltorTest {

// Captures the library's glog lines while it lives: the message texts, without glog's prefix.
class LogCapture : public google::LogSink {
public:
    LogCapture();
    ~LogCapture() override;

    void send(google::LogSeverity severity, const char* fullFilename, const char* baseFilename,
              int line, const google::LogMessageTime& time, const char* message,
              size_t messageLength) override;

    QStringList lines() const;
    // Lines of at least this severity.
    QStringList lines(google::LogSeverity minimum) const;
    bool contains(const QString& text) const;
    // Whether any line holds the text anywhere: for checking that secrets are never logged.
    bool anyLineContains(const QString& text) const;
    void clear();

private:
    struct Entry {
        google::LogSeverity severity;
        QString text;
    };
    QList<Entry> entries;
};

}  // namespace KaltorTest
