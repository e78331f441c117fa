// An emulated network link for the link benchmarks: two TUN devices, joined by this process,
// which carries every IP packet from one to the other with a rate limit and a delay in each
// direction, the way a real link of that rate and round trip would (this kernel has no netem).
//
//   bench_link_emulator --a DEV --b DEV --rate-mbit R --delay-ms D [--queue-kib Q]
//                       [--max-seconds S]
//
// The devices are created by this process and vanish with it; the benchmark script moves them
// into its network namespaces and gives them addresses. Each direction is a drop-tail queue of
// at most Q KiB (default: twice the bandwidth-delay product, at least 256 KiB) in front of a
// serialiser of R Mbit/s, followed by a fixed one-way delay of D/2 ms; D is the round trip.
// Prints "ready" once both devices exist; at exit (SIGTERM, SIGINT or --max-seconds, default
// 1800) prints per direction the packets and bytes carried and dropped.
// Needs CAP_NET_ADMIN (root); Linux only.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

namespace {
constexpr int MAX_PACKET = 65536;
constexpr int READS_PER_WAKE = 64;  // a burst is taken in, then due packets go out

volatile std::sig_atomic_t stopRequested = 0;

long long nowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

int openTun(const std::string& name) {
    const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &request) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct Packet {
    long long dueNs;  // when its last bit has crossed the link
    std::vector<char> bytes;
};

// One direction: packets read from `from` reach `to` after their serialisation and the delay.
struct Direction {
    int from = -1;
    int to = -1;
    double nsPerByte = 0;
    long long delayNs = 0;
    long long queueBytes = 0;
    long long busyUntilNs = 0;  // the serialiser is sending queued packets until then
    std::deque<Packet> inFlight;
    long long carried = 0, carriedBytes = 0, dropped = 0;

    void take(char* data, int length, long long now) {
        const long long start = busyUntilNs > now ? busyUntilNs : now;
        // What waits for the serialiser: drop-tail once the queue is full.
        if ((start - now) / nsPerByte > queueBytes) {
            ++dropped;
            return;
        }
        busyUntilNs = start + static_cast<long long>(length * nsPerByte);
        inFlight.push_back({busyUntilNs + delayNs, std::vector<char>(data, data + length)});
    }

    void deliver(long long now) {
        while (!inFlight.empty() && inFlight.front().dueNs <= now) {
            const std::vector<char>& bytes = inFlight.front().bytes;
            if (write(to, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
                ++carried;
                carriedBytes += static_cast<long long>(bytes.size());
            } else {
                ++dropped;
            }
            inFlight.pop_front();
        }
    }
};

void onSignal(int) {
    stopRequested = 1;
}

const char* option(int argc, char** argv, const char* name, const char* fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return fallback;
}
}  // namespace

int main(int argc, char** argv) {
    const std::string nameA = option(argc, argv, "--a", "");
    const std::string nameB = option(argc, argv, "--b", "");
    const double rateMbit = std::atof(option(argc, argv, "--rate-mbit", "0"));
    const double delayMs = std::atof(option(argc, argv, "--delay-ms", "-1"));
    const double maxSeconds = std::atof(option(argc, argv, "--max-seconds", "1800"));
    if (nameA.empty() || nameB.empty() || rateMbit <= 0 || delayMs < 0) {
        std::fprintf(stderr,
                     "usage: %s --a DEV --b DEV --rate-mbit R --delay-ms RTT [--queue-kib Q] "
                     "[--max-seconds S]\n",
                     argv[0]);
        return 2;
    }
    const double bdpBytes = rateMbit * 1e6 / 8 * delayMs / 1000;
    const double defaultQueueKib = bdpBytes * 2 / 1024 > 256 ? bdpBytes * 2 / 1024 : 256;
    const double queueKib =
        std::atof(option(argc, argv, "--queue-kib", std::to_string(defaultQueueKib).c_str()));

    const int tunA = openTun(nameA);
    const int tunB = openTun(nameB);
    if (tunA < 0 || tunB < 0) {
        std::perror("cannot create the TUN devices");
        return 1;
    }
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::signal(SIGHUP, onSignal);
    prctl(PR_SET_TIMERSLACK, 1000UL);  // wake within a microsecond of a packet's time

    Direction ways[2];
    for (int i = 0; i < 2; ++i) {
        ways[i].from = i == 0 ? tunA : tunB;
        ways[i].to = i == 0 ? tunB : tunA;
        ways[i].nsPerByte = 8e3 / rateMbit;
        ways[i].delayNs = static_cast<long long>(delayMs * 1e6 / 2);
        ways[i].queueBytes = static_cast<long long>(queueKib * 1024);
    }
    std::printf("ready rate_mbit=%g rtt_ms=%g queue_kib=%.0f\n", rateMbit, delayMs, queueKib);
    std::fflush(stdout);

    const long long endNs = nowNs() + static_cast<long long>(maxSeconds * 1e9);
    std::vector<char> buffer(MAX_PACKET);
    while (!stopRequested) {
        long long now = nowNs();
        if (now >= endNs) break;
        for (Direction& way : ways) {
            for (int i = 0; i < READS_PER_WAKE; ++i) {
                const ssize_t length = read(way.from, buffer.data(), buffer.size());
                if (length <= 0) break;
                way.take(buffer.data(), int(length), now);
            }
        }
        now = nowNs();
        long long nextNs = endNs;
        for (Direction& way : ways) {
            way.deliver(now);
            if (!way.inFlight.empty() && way.inFlight.front().dueNs < nextNs)
                nextNs = way.inFlight.front().dueNs;
        }
        pollfd fds[2] = {{tunA, POLLIN, 0}, {tunB, POLLIN, 0}};
        const long long waitNs = nextNs > now ? nextNs - now : 0;
        const timespec timeout{static_cast<time_t>(waitNs / 1000000000LL),
                               static_cast<long>(waitNs % 1000000000LL)};
        ppoll(fds, 2, &timeout, nullptr);
    }
    for (int i = 0; i < 2; ++i)
        std::printf("%s packets=%lld bytes=%lld dropped=%lld\n", i == 0 ? "a->b" : "b->a",
                    ways[i].carried, ways[i].carriedBytes, ways[i].dropped);
    close(tunA);
    close(tunB);
    return 0;
}
