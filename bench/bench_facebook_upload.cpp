// The library's side of the Facebook upload benchmark: one video (chunked, in the ranges the
// server names) or one photo (a single streamed form) through FacebookProtocol to a stand-in
// of the Graph API, signed in with the stand-in's token.
//
//   bench_facebook_upload ORIGIN FILE [video|photo] [TOKEN]
//       prints "result Success|Failure seconds S cpu_seconds C idle_rss_kib I peak_rss_kib P
//       bytes N link L", timed from the upload call to its answer (CPU: user + system of the
//       whole process, network thread included, over the same span), then the same span as
//       "facebook-upload|facebook-photo bytes=N seconds=S cpu_s=C ... result=X" (TransferMeter.h,
//       for run_link_transfers.sh)
//   bench_facebook_upload ORIGIN FILE qnam [TOKEN]
//       the same video form sequence through a bare QNetworkAccessManager, the floor of any Qt
//       client; prints the same two lines (the second as "bare-qt-facebook-upload ...")
//   bench_facebook_upload --measure COMMAND [ARGS...]
//       runs the command and prints "exit E seconds S cpu_seconds C peak_rss_kib P" for it (the
//       curl side is measured this way, with the same clock and the same counters)

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include "BenchStore.h"
#include "Kaltor/Social/Protocol/EncryptedProxyStore.h"
#include "Kaltor/Social/Protocol/FacebookProtocol.h"
#include "Kaltor/Social/Protocol/Settings.h"
#include "TransferMeter.h"
#include "o2/O0AbstractStore.h"

using Kaltor::Social::FacebookProtocol;
using Kaltor::Social::RequestResult;
using Kaltor::Social::Settings;
using Kaltor::Social::Ticket;

namespace {
// Shared by the AuthInfo and by the "linked." and "token." store keys in upload(), so the three
// cannot drift apart.
const QString CLIENT_ID = QStringLiteral("bench-client");

// Joins the two fields of a timeval: 1 s and 500000 us give 1.5.
double seconds(const timeval& value) {
    return double(value.tv_sec) + double(value.tv_usec) / 1e6;
}

// Forks, runs argv[0] in the child and takes its CPU time and peak memory from wait4, so the
// figures belong to the command and not to this process. argv must end in a null pointer, as
// main's does. The return value tells only whether the measuring worked; the command's own status
// is in the printed line.
int measure(int argc, char** argv) {
    const auto started = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        // execvp returns only when it fails. The child then leaves through _exit, which skips the
        // exit handlers and stdio buffers copied from the parent; 127 is the shell's code for a
        // command that cannot be run.
        execvp(argv[0], argv);
        std::perror("exec");
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // fork reports failure as -1, which must be ruled out first: wait4 would take -1 to mean any
    // child.
    if (child < 0 || wait4(child, &status, 0, &usage) < 0) return 1;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // A command ended by a signal has no exit status and is shown as 128. On Linux ru_maxrss is
    // already in KiB.
    std::printf("exit %d seconds %.3f cpu_seconds %.3f peak_rss_kib %ld\n",
                WIFEXITED(status) ? WEXITSTATUS(status) : 128, wall,
                seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_maxrss);
    (void)argc;
    return 0;
}

// The video sequence with nothing but Qt: start, the ranges the server names, finish.
class BareUpload : public QObject {
public:
    // The token travels in the query of the one URL that every phase posts to; the phases differ
    // only in their form fields.
    BareUpload(const QString& origin, const QString& path, const QString& token)
        : url(origin + QStringLiteral("/v2.9/me/videos?access_token=") + token), file(path) {}

    // Posts the start phase, then blocks in the event loop while each answer triggers the next
    // post, until finish() quits the loop. If the file cannot be opened, it returns false and
    // leaves both outputs untouched, so the caller has to initialise them.
    bool run(double* wallSeconds, double* cpu) {
        if (!file.open(QIODevice::ReadOnly)) return false;
        const double cpuStart = TransferMeter::cpuSeconds();
        const auto started = std::chrono::steady_clock::now();
        send({{"upload_phase", "start"}, {"file_size", QByteArray::number(file.size())}}, {});
        // The post above is only queued; its answer is delivered inside this loop, so finish()
        // cannot call quit before the loop runs.
        QCoreApplication::exec();
        *wallSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        *cpu = TransferMeter::cpuSeconds() - cpuStart;
        return ok;
    }

private:
    // Posts one multipart form and handles its answer, which decides the next step: stop, send
    // another range, or send the finish phase. A null chunk means a form of plain fields, as in
    // the start and finish phases.
    void send(const QList<QPair<QByteArray, QByteArray>>& fields, const QByteArray& chunk) {
        auto* form = new QHttpMultiPart(QHttpMultiPart::FormDataType);
        for (const auto& field : fields) {
            QHttpPart part;
            part.setRawHeader("Content-Disposition", "form-data; name=\"" + field.first + '"');
            part.setBody(field.second);
            form->append(part);
        }
        if (!chunk.isNull()) {
            QHttpPart part;
            part.setRawHeader("Content-Type", "video/*");
            part.setRawHeader("Content-Disposition",
                              "form-data; name=\"video_file_chunk\"; filename=\"bench.bin\"");
            part.setBody(chunk);
            form->append(part);
        }
        QNetworkReply* reply = manager.post(QNetworkRequest(QUrl(url)), form);
        // The form has to live until the request is done. As a child of the reply it is deleted
        // with it, and the chunk it holds is released then too.
        form->setParent(reply);
        connect(reply, &QNetworkReply::finished, this, [this, reply] {
            reply->deleteLater();
            const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
            // HTTP error statuses count as errors here as well, so a refused phase ends the run
            // without a retry.
            if (reply->error() != QNetworkReply::NoError) return finish(false);
            // An answer with "success" closes the sequence, whatever its value; answers without it
            // are read as naming the next range.
            if (answer.contains("success")) return finish(answer.value("success").toBool());
            if (answer.contains("upload_session_id"))
                session = answer.value("upload_session_id").toString().toUtf8();
            // The offsets are expected as JSON strings. A missing one, or a JSON number, reads as
            // 0, and 0 to 0 counts as an empty range.
            const qint64 start = answer.value("start_offset").toString().toLongLong();
            const qint64 end = answer.value("end_offset").toString().toLongLong();
            // The zero timer lets this finished handler return before the next form is built and
            // posted from the event loop.
            QTimer::singleShot(0, this, [this, start, end] {
                // An empty range means the server wants no more data. With 0 to 1048576 one MiB is
                // read and sent; if the answer is then 1048576 to 1048576, the finish phase
                // follows.
                if (start >= end) {
                    send({{"upload_phase", "finish"}, {"upload_session_id", session}}, {});
                    return;
                }
                // The server's offset decides the position, not the end of the previous read, so a
                // range it names again is sent again.
                file.seek(start);
                send({{"upload_phase", "transfer"},
                      {"upload_session_id", session},
                      {"start_offset", QByteArray::number(start)}},
                     file.read(end - start));
            });
        });
    }

    // Stores the outcome before ending the loop, since run() returns ok as soon as exec comes
    // back.
    void finish(bool success) {
        ok = success;
        QCoreApplication::quit();
    }

    QString url;
    QFile file;
    QNetworkAccessManager manager;
    QByteArray session;
    bool ok = false;
};

// Measures the span twice: run() times from after the file is opened, while the meter also covers
// the opening. The seconds of the two printed lines can therefore differ slightly.
int bareUpload(const QString& origin, const QString& path, const QString& token) {
    const long long idleKib = TransferMeter::statusKib("VmRSS:");
    BareUpload upload(origin, path, token);
    double wall = 0;
    double cpu = 0;
    TransferMeter meter;
    meter.start();
    const bool ok = upload.run(&wall, &cpu);
    meter.stop();
    const qint64 size = QFileInfo(path).size();
    std::printf(
        "result %s seconds %.3f cpu_seconds %.3f idle_rss_kib %lld peak_rss_kib %lld bytes %lld\n",
        ok ? "Success" : "Failure", wall, cpu, idleKib, TransferMeter::statusKib("VmHWM:"),
        static_cast<long long>(size));
    meter.print("bare-qt-facebook-upload", size, ok);
    return ok ? 0 : 1;
}

// Points four endpoints at the one origin, puts a token in the store in place of a sign-in, and
// runs a single upload inside the event loop. Returns 2 for a refused origin, 1 for a failed
// upload and 0 for success.
int upload(const QString& origin, const QString& path, bool video, const QString& token) {
    for (const auto endpoint :
         {Settings::Endpoint::FacebookGraph, Settings::Endpoint::FacebookGraphVideo,
          Settings::Endpoint::FacebookSite, Settings::Endpoint::FacebookProfile}) {
        if (!Settings::setEndpoint(endpoint, origin)) {
            std::fprintf(stderr, "not an origin the library accepts: %s\n", qPrintable(origin));
            return 2;
        }
    }
    Kaltor::Social::OAuth2::AuthInfo info;
    info.clientId = CLIENT_ID;
    info.redirectUrl = QStringLiteral("http://127.0.0.1:0/");
    FacebookProtocol service(info);
    service.setStore(new BenchStore);
    // Both entries must be in place before the upload call, as no sign-in is made here.
    service.store()->setValue("linked." + CLIENT_ID, QStringLiteral("1"));
    service.store()->setValue("token." + CLIENT_ID, token);

    const long long idleKib = TransferMeter::statusKib("VmRSS:");
    const QFileInfo file(path);
    RequestResult result = RequestResult::Failure;
    QString link;
    double cpuStart = 0;
    double cpuEnd = 0;
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point ended;
    TransferMeter meter;
    // Takes the clock and CPU readings before anything else, so that copying the result and the
    // link is not counted. The meter starts first and stops last, so its span encloses the other
    // one.
    const auto done = [&](Ticket, RequestResult r,
                          const Kaltor::Social::Ability::DefaultSharingResult& answer) {
        ended = std::chrono::steady_clock::now();
        cpuEnd = TransferMeter::cpuSeconds();
        meter.stop();
        result = r;
        link = answer.url.toString();
        QCoreApplication::quit();
    };
    // The upload is started from within the loop, so even an answer given during the call finds a
    // running loop to quit. The locals captured by reference outlive it because exec returns
    // before they go out of scope.
    QTimer::singleShot(0, [&] {
        meter.start();
        cpuStart = TransferMeter::cpuSeconds();
        started = std::chrono::steady_clock::now();
        if (video) {
            const QMap<QString, QString> params{
                {FacebookProtocol::FIELD_TITLE, QStringLiteral("bench")},
                {FacebookProtocol::FIELD_DESCRIPTION, QString()},
                {FacebookProtocol::FIELD_PRIVACY, FacebookProtocol::PRIVACY_ME},
                {FacebookProtocol::FIELD_CATEGORY, QStringLiteral("OTHER")}};
            service.uploadVideo(path, params, done, {});
        } else {
            service.uploadPhoto(path, {}, done, {});
        }
    });
    QCoreApplication::exec();
    // VmHWM is the peak since the process began, so the figure includes start-up and not just the
    // transfer.
    std::printf(
        "result %s seconds %.3f cpu_seconds %.3f idle_rss_kib %lld peak_rss_kib %lld bytes %lld "
        "link %s\n",
        result == RequestResult::Success ? "Success" : "Failure",
        std::chrono::duration<double>(ended - started).count(), cpuEnd - cpuStart, idleKib,
        TransferMeter::statusKib("VmHWM:"), static_cast<long long>(file.size()), qPrintable(link));
    meter.print(video ? "facebook-upload" : "facebook-photo", file.size(),
                result == RequestResult::Success);
    return result == RequestResult::Success ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv) {
    // Handled before the application object exists, so the fork happens without one. With no
    // command after it, --measure falls through to the usage text.
    if (argc >= 3 && std::strcmp(argv[1], "--measure") == 0) return measure(argc - 2, argv + 2);
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: %s ORIGIN FILE [video|photo] [TOKEN]\n"
                     "       %s --measure COMMAND [ARGS...]\n",
                     argv[0], argv[0]);
        return 2;
    }
    QCoreApplication app(argc, argv);
    // Any third argument other than "photo" selects video, and so does leaving it out. A token can
    // be given only after that argument.
    const bool video = argc < 4 || std::strcmp(argv[3], "photo") != 0;
    const QString token =
        argc >= 5 ? QString::fromLocal8Bit(argv[4]) : QStringLiteral("fb-token-1");
    if (argc >= 4 && std::strcmp(argv[3], "qnam") == 0)
        return bareUpload(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]), token);
    return upload(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]), video, token);
}
