#pragma once

// What a benchmark client measures over one transfer: wall seconds, the CPU seconds of the
// whole process (user and system, every thread: Qt's network thread works for the transfer
// too), the resident set just before the transfer and its high-water mark after it.

#include <sys/resource.h>

#include <cstdio>

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>

class TransferMeter {
public:
    // A status field of /proc/self/status in KiB (VmRSS: now, VmHWM: peak so far).
    static long long statusKib(const char* field) {
        QFile status(QStringLiteral("/proc/self/status"));
        if (!status.open(QIODevice::ReadOnly)) return -1;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith(field))
                return line.mid(int(qstrlen(field))).trimmed().split(' ')[0].toLongLong();
        }
        return -1;
    }

    void start() {
        idleKib = statusKib("VmRSS:");
        startCpu = cpuSeconds();
        clock.start();
    }

    void stop() {
        seconds = clock.nsecsElapsed() / 1e9;
        cpu = cpuSeconds() - startCpu;
        peakKib = statusKib("VmHWM:");
    }

    // One line for the scripts: "<mode> bytes=N seconds=S cpu_s=C mib_per_s=R idle_rss_kib=I
    // peak_rss_kib=P result=success|failure".
    void print(const char* mode, qint64 bytes, bool success) const {
        std::printf(
            "%s bytes=%lld seconds=%.6f cpu_s=%.3f mib_per_s=%.1f idle_rss_kib=%lld "
            "peak_rss_kib=%lld result=%s\n",
            mode, static_cast<long long>(bytes), seconds, cpu,
            seconds > 0 ? bytes / 1048576.0 / seconds : 0.0, idleKib, peakKib,
            success ? "success" : "failure");
        std::fflush(stdout);
    }

    // User and system CPU seconds of the whole process so far.
    static double cpuSeconds() {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
               (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }

private:
    QElapsedTimer clock;
    double startCpu = 0;
    double seconds = 0;
    double cpu = 0;
    long long idleKib = 0;
    long long peakKib = 0;
};
