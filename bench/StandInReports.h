#pragma once

// What the benchmark stand-ins share: the file they serve for download, and the line that
// reports a request they refused, which the scripts read so that no broken transfer is counted.

#include <cstdio>
#include <optional>

#include <QByteArray>
#include <QFile>
#include <QString>

#include "support/ScriptedHttpServer.h"

// The whole file served for download; nothing (and a line on stderr) when it cannot be read.
inline std::optional<QByteArray> readMediaFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
        return std::nullopt;
    }
    return file.readAll();
}

// "violation HTTP <status> for <method> <target>", with the request's range where it has one.
inline void printRefusal(const KaltorTest::HttpRequest& request, int status) {
    const QByteArray range = request.header("Range");
    std::printf("violation HTTP %d for %s %s%s%s%s\n", status, request.method.constData(),
                request.target.constData(), range.isEmpty() ? "" : " (Range: ", range.constData(),
                range.isEmpty() ? "" : ")");
    std::fflush(stdout);
}
