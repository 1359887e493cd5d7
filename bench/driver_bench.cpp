// The driver seen from C++, against the floor responder.
//
//   trelk-bench-driver rt PATH N       N getFirmwareVersion() round trips (after a warm-up)
//   trelk-bench-driver rt-apart PATH N MS   the same, MS milliseconds apart: each the first command
//                                      after a pause, answered through the receive thread
//   trelk-bench-driver stream PATH N   requestEvents, then readEvents every 2 ms until N events
//
// Prints one JSON object with the keys of the floor client. The stream figure is the rate at
// which the receive thread fills the queue; the loop only empties it so that it stays small.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "trelk/trelk.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

int roundTrips(const std::string& path, long n, long apartMs = 0) {
    trelk::Trelk board;
    board.open(path);
    std::vector<double> samples(static_cast<std::size_t>(n));
    double cpu0 = 0;
    for (long i = apartMs == 0 ? -200 : -5; i < n; ++i) {
        if (i == 0) cpu0 = cpuSeconds();
        if (apartMs != 0) std::this_thread::sleep_for(std::chrono::milliseconds(apartMs));
        auto t0 = Clock::now();
        auto version = board.getFirmwareVersion();
        auto dt = std::chrono::duration<double>(Clock::now() - t0).count();
        if (i >= 0) samples[static_cast<std::size_t>(i)] = dt;
        if (version != std::tuple<int, int, int>{1, 12, 5}) {
            std::fprintf(stderr, "unexpected firmware version\n");
            return 1;
        }
    }
    double cpu = cpuSeconds() - cpu0;
    double total = 0;
    for (double s : samples) total += s;
    std::sort(samples.begin(), samples.end());
    std::printf("{\"rt_median_us\": %.3f, \"rt_p99_us\": %.3f, \"rt_mean_us\": %.3f, \"cpu_us_per_rt\": %.3f, \"n\": %ld}\n",
                samples[samples.size() / 2] * 1e6, samples[samples.size() * 99 / 100] * 1e6, total / static_cast<double>(n) * 1e6,
                cpu / static_cast<double>(n) * 1e6, n);
    return 0;
}

int stream(const std::string& path, std::uint64_t n) {
    trelk::Trelk board;
    board.open(path);
    std::uint64_t got = 0, lost = 0;
    std::uint16_t expect = 0;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    auto t0 = Clock::now();
    board.requestEvents(65.535f);
    while (got < n && Clock::now() < deadline) {
        auto events = board.readEvents();
        if (events.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        for (const auto& e : events) {
            auto word = static_cast<std::uint16_t>((e.address << 13) | e.timestamp);
            lost += static_cast<std::uint16_t>(word - expect);
            expect = static_cast<std::uint16_t>(word + 1);
        }
        got += events.size();
    }
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (got < n) lost += n - got;
    std::printf("{\"events\": %llu, \"lost\": %llu, \"seconds\": %.6f, \"events_per_s\": %.1f}\n",
                static_cast<unsigned long long>(got), static_cast<unsigned long long>(lost), seconds,
                static_cast<double>(got) / seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "rt") return roundTrips(argv[2], std::max(2L, std::atol(argv[3])));
    if (argc == 5 && std::string(argv[1]) == "rt-apart")
        return roundTrips(argv[2], std::max(2L, std::atol(argv[3])), std::max(1L, std::atol(argv[4])));
    if (argc == 4 && std::string(argv[1]) == "stream")
        return stream(argv[2], std::strtoull(argv[3], nullptr, 10));
    std::fprintf(stderr, "usage: %s rt PATH N | rt-apart PATH N MS | stream PATH N\n", argv[0]);
    return 2;
}
