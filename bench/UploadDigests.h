#pragma once

// The SHA-256 of every upload a benchmark stand-in receives, computed on a thread of its own
// while the stand-in answers: Qt's SHA-256 runs at about 100 MB/s here, and hashed before the
// answer it held every chunk's reply back (0.6 s per 64 MiB, as long as a 1 Gbit link takes
// for it). The bytes are shared with the request, never copied, and dropped once hashed.
//
// add() takes an upload's bytes at their offset in its file: offset 0 starts the upload
// afresh, any other offset than the end of the last bytes makes its digest unknown. Once the
// upload is complete, finish() queues a line "<name> sha256 <hex>" ("unknown" for a broken
// stream), which the hashing thread prints when it has hashed everything before it.

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>

class UploadDigests {
public:
    UploadDigests() : worker([this] { hashQueued(); }) {}

    ~UploadDigests() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_one();
        worker.join();
    }

    void add(const QString& upload, qint64 offset, const QByteArray& bytes) {
        Stream& stream = streams[upload];
        if (offset == 0) {
            stream = Stream{};
            queue({Item::Restart, upload, {}, {}, false});
        } else if (offset != stream.end) {
            stream.broken = true;
        }
        stream.end = offset + bytes.size();
        queue({Item::Bytes, upload, bytes, {}, false});
    }

    void finish(const QString& upload, const QByteArray& name) {
        queue({Item::Finish, upload, {}, name, streams[upload].broken});
        streams.erase(upload);
    }

private:
    struct Stream {
        qint64 end = 0;
        bool broken = false;
    };
    struct Item {
        enum Kind { Restart, Bytes, Finish } kind;
        QString upload;
        QByteArray bytes;
        QByteArray name;  // of a finished upload, for its line
        bool broken;      // a finished upload's bytes did not follow each other
    };

    void queue(Item item) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            items.push_back(std::move(item));
        }
        wake.notify_one();
    }

    void hashQueued() {
        std::map<QString, QCryptographicHash> hashes;
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [this] { return stopping || !items.empty(); });
            if (items.empty()) return;
            Item item = std::move(items.front());
            items.pop_front();
            lock.unlock();
            auto hash = hashes.try_emplace(item.upload, QCryptographicHash::Sha256).first;
            switch (item.kind) {
                case Item::Restart:
                    hash->second.reset();
                    break;
                case Item::Bytes:
                    hash->second.addData(item.bytes);
                    break;
                case Item::Finish:
                    std::printf(
                        "%s sha256 %s\n", item.name.constData(),
                        item.broken ? "unknown" : hash->second.result().toHex().constData());
                    std::fflush(stdout);
                    hashes.erase(hash);
                    break;
            }
        }
    }

    std::map<QString, Stream> streams;  // the feeding thread's view of each upload
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Item> items;
    bool stopping = false;
    std::thread worker;  // last: it starts once everything above exists
};
