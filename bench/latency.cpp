// Hand-over latency: how long after the board writes an event packet a reader has its events.
//
//   trelk-bench-latency RATE [--packets N] [--poll-us U]
//
// The program plays the board itself, on the master end of a pseudo-terminal whose slave end the
// driver opens, so it knows when each packet was written. Once the driver's RequestEvents arrives,
// it writes output packets (type 5) at RATE events/s: one event per packet up to 2,000 events/s,
// above that packets of RATE/2,000 events (at most 511), one every half millisecond or so. Each
// packet goes out in one write(); its time is taken with steady_clock just before that write.
// A reader thread in the same process takes events from the driver's queue (takeRecords) as soon
// as there are any and notes when each take returned. A packet's latency runs from its write to
// the return of the take that handed over its last event.
//
// The queue has no blocking wait for events, so the reader polls: an empty take, then a sleep of
// --poll-us microseconds (default 50, with the thread's timer slack cut to 1 ns). The poll adds up
// to one period (about half of one on average) to every figure; the period actually seen is
// printed as poll_period_us. The first N packets (--packets) are timed; the board goes on writing
// at the same rate until the reader has all of them (a driver that holds a packet back until more
// bytes come would otherwise never hand the last one over), for at most 2 s or four packet times
// more, whichever is longer, then ends the stream with an empty last packet (type 6).
//
// Prints one JSON object: the rate, the packet size and interval, the packets timed, those handed
// over and missing, events handed over that were not the ones written (address and stamp are
// checked), p50/p99/max latency in microseconds, the rate actually written and the poll period.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "trelk/event_queue.hpp"
#include "trelk/trelk.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::system_category(), what); }

// The board's end of a pseudo-terminal. The slave end stays open here too, in raw mode, so the
// master never reads EIO while the driver is not (yet) holding it and no byte is ever translated.
class PtyBoard {
public:
    PtyBoard() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) fail("posix_openpt");
        path_ = ::ptsname(master_);
        slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios tio{};
        if (slave_ < 0 || ::tcgetattr(slave_, &tio) != 0) fail("open " + path_);
        ::cfmakeraw(&tio);
        if (::tcsetattr(slave_, TCSANOW, &tio) != 0) fail("tcsetattr " + path_);
    }
    ~PtyBoard() {
        ::close(slave_);
        ::close(master_);
    }
    PtyBoard(const PtyBoard&) = delete;
    PtyBoard& operator=(const PtyBoard&) = delete;

    const std::string& path() const { return path_; }

    void writeAll(const std::uint8_t* bytes, std::size_t size) const {
        while (size > 0) {
            const ssize_t n = ::write(master_, bytes, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail("write to the pseudo-terminal");
            }
            bytes += n;
            size -= static_cast<std::size_t>(n);
        }
    }

    // Reads requests and answers the firmware-version and serial-number ones (the session asks
    // for the version when it closes) until a RequestEvents comes (true) or `stop` is set (false).
    // Nothing else is expected; anything else is passed over.
    bool serve(const std::atomic<bool>& stop, Clock::duration timeout) const {
        const auto deadline = Clock::now() + timeout;
        std::vector<std::uint8_t> held;
        for (;;) {
            while (held.size() >= 2) {
                const unsigned header = (unsigned{held[0]} << 8) | held[1];
                const std::size_t size = (header & 0x3FFu) + 2;
                if (held.size() < size) break;
                const unsigned type = header >> 10;
                if (type == 11 && size == 4) return true;
                if (type == 2) {
                    static constexpr std::uint8_t kVersion[5] = {0x08, 0x03, 1, 12, 5};
                    writeAll(kVersion, sizeof kVersion);
                } else if (type == 15) {
                    static constexpr std::uint8_t kSerial[6] = {0x20, 0x04, 0x00, 0xC0, 0xFF, 0xEE};
                    writeAll(kSerial, sizeof kSerial);
                } else {
                    std::fprintf(stderr, "board: passed over a request with header 0x%04x\n", header);
                }
                held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(size));
            }
            if (stop.load()) return false;
            if (Clock::now() >= deadline) throw std::runtime_error("no RequestEvents reached the board");
            pollfd p{master_, POLLIN, 0};
            const int ready = ::poll(&p, 1, 20);
            if (ready < 0 && errno != EINTR) fail("poll");
            if (ready <= 0) continue;
            std::uint8_t chunk[256];
            const ssize_t n = ::read(master_, chunk, sizeof chunk);
            if (n < 0 && errno != EINTR && errno != EAGAIN) fail("read from the pseudo-terminal");
            if (n > 0) held.insert(held.end(), chunk, chunk + n);
        }
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// Event i of the stream: address i mod 8, and the 13-bit stamp of its nominal time on a board
// clock of 1.024 ms ticks that started with the stream.
std::uint16_t eventWord(std::uint64_t i, double rate) {
    const auto tick = static_cast<std::uint64_t>(static_cast<double>(i) / rate / 1.024e-3);
    return static_cast<std::uint16_t>(((i % 8) << 13) | (tick % 8192));
}

// A figure for the JSON line: null when there is none.
std::string number(double value) {
    if (std::isnan(value)) return "null";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return std::nan("");
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

struct Take {
    std::uint64_t total;  // events handed over up to and including this take
    Clock::time_point at;
};

int run(double rate, std::size_t packets, std::chrono::microseconds pollPeriod) {
    const std::size_t perPacket = std::clamp<std::size_t>(static_cast<std::size_t>(rate * 0.5e-3), 1, 511);
    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(perPacket) / rate));
    // Time to go on writing after the timed packets, for a driver that hands a packet over late.
    const auto grace = std::max<Clock::duration>(2s, 4 * interval);
    const double streamSeconds =
        std::chrono::duration<double>(static_cast<Clock::rep>(packets) * interval + grace).count() + 1.0;

    PtyBoard pty;
    auto board = std::make_unique<trelk::Trelk>();
    board->open(pty.path());
    trelk::EventQueue& queue = board->eventQueue();

    std::atomic<std::uint64_t> handedOver{0};
    std::atomic<bool> stopReader{false}, stopBoard{false};
    std::vector<Take> takes;
    takes.reserve(packets * 2 + 1024);
    std::uint64_t mismatched = 0, polls = 0;
    Clock::time_point readerStart, readerEnd;

    std::thread reader([&] {
        ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        std::vector<trelk::EventRecord> records(64 * 1024);
        std::uint64_t total = 0;
        readerStart = Clock::now();
        for (;;) {
            const bool last = stopReader.load();
            const std::size_t n = queue.takeRecords(records.data(), records.size());
            ++polls;
            if (n != 0) {
                const auto at = Clock::now();
                for (std::size_t k = 0; k < n; ++k) {
                    const auto& r = records[k];
                    const auto word = static_cast<std::uint16_t>((r.address << 13) | r.timestamp);
                    if (word != eventWord(total + k, rate)) ++mismatched;
                }
                total += n;
                takes.push_back({total, at});
                handedOver.store(total);
                continue;
            }
            if (last) break;
            std::this_thread::sleep_for(pollPeriod);
        }
        readerEnd = Clock::now();
    });

    std::vector<Clock::time_point> written(packets);
    std::uint64_t eventsWritten = 0;
    std::size_t packetsWritten = 0;
    Clock::time_point streamStart;
    std::string boardError;
    std::atomic<bool> streamDone{false}, writerDone{false};
    std::thread writer([&] {
        try {
            ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
            if (!pty.serve(stopBoard, 20s)) return;
            const std::uint64_t timedEvents = packets * perPacket;
            std::vector<std::uint8_t> bytes(2 + 2 * perPacket);
            const auto header = static_cast<std::uint16_t>((5u << 10) | (2u * perPacket));
            bytes[0] = static_cast<std::uint8_t>(header >> 8);
            bytes[1] = static_cast<std::uint8_t>(header & 0xFF);
            streamStart = Clock::now();
            Clock::time_point giveUp = Clock::time_point::max();
            for (std::size_t k = 0;; ++k) {
                for (std::size_t e = 0; e < perPacket; ++e) {
                    const std::uint16_t word = eventWord(eventsWritten + e, rate);
                    bytes[2 + 2 * e] = static_cast<std::uint8_t>(word >> 8);
                    bytes[3 + 2 * e] = static_cast<std::uint8_t>(word & 0xFF);
                }
                const auto due = streamStart + static_cast<Clock::rep>(k) * interval;
                if (k < packets) {
                    std::this_thread::sleep_until(due);
                } else {
                    // Past the timed packets: the stream goes on only until the reader has them all.
                    while (handedOver.load() < timedEvents && Clock::now() < std::min(due, giveUp)) {
                        std::this_thread::sleep_for(std::min<Clock::duration>(1ms, interval / 4));
                    }
                    if (handedOver.load() >= timedEvents || Clock::now() >= giveUp) break;
                }
                const auto at = Clock::now();
                pty.writeAll(bytes.data(), bytes.size());
                if (k < packets) written[k] = at;
                if (k + 1 == packets) giveUp = at + grace;
                eventsWritten += perPacket;
                packetsWritten = k + 1;
            }
            static constexpr std::uint8_t kLast[2] = {0x18, 0x00};
            pty.writeAll(kLast, sizeof kLast);
            streamDone.store(true);
            // The session asks for the firmware version when it closes.
            (void)pty.serve(stopBoard, 24h);
        } catch (const std::exception& e) {
            boardError = e.what();
        }
        writerDone.store(true);
    });

    try {
        board->requestEvents(static_cast<float>(std::min(streamSeconds, 65.0)));
    } catch (...) {
        stopReader.store(true);
        stopBoard.store(true);
        reader.join();
        writer.join();
        throw;
    }
    while (!streamDone.load() && !writerDone.load()) std::this_thread::sleep_for(1ms);
    const bool ended = streamDone.load() && queue.waitStreamEnd(5s);
    stopReader.store(true);
    reader.join();
    board.reset();
    stopBoard.store(true);
    writer.join();
    if (!boardError.empty()) {
        std::fprintf(stderr, "board: %s\n", boardError.c_str());
        return 1;
    }

    std::vector<double> latency;
    std::size_t missing = 0;
    auto take = takes.begin();
    for (std::size_t k = 0; k < packets; ++k) {
        const std::uint64_t end = (k + 1) * perPacket;
        take = std::find_if(take, takes.end(), [end](const Take& t) { return t.total >= end; });
        if (take == takes.end()) {
            missing = packets - k;
            break;
        }
        latency.push_back(std::chrono::duration<double, std::micro>(take->at - written[k]).count());
    }
    std::sort(latency.begin(), latency.end());
    // The rate the timed packets went out at: from the first one's write to the last one's.
    const double timedSeconds = std::chrono::duration<double>(written.back() - written.front()).count();
    const double writtenRate =
        timedSeconds > 0 ? static_cast<double>((packets - 1) * perPacket) / timedSeconds : std::nan("");
    const double readerSeconds = std::chrono::duration<double>(readerEnd - readerStart).count();
    std::printf(
        "{\"rate\": %.0f, \"events_per_packet\": %zu, \"packet_interval_us\": %.1f, \"packets\": %zu, "
        "\"handed_over\": %zu, \"missing\": %zu, \"mismatched\": %llu, \"p50_us\": %s, \"p99_us\": %s, "
        "\"max_us\": %s, \"written_rate\": %s, \"packets_written\": %zu, \"stream_ended\": %s, "
        "\"poll_period_us\": %.1f}\n",
        rate, perPacket, std::chrono::duration<double, std::micro>(interval).count(), packets, latency.size(), missing,
        static_cast<unsigned long long>(mismatched), number(percentile(latency, 0.5)).c_str(),
        number(percentile(latency, 0.99)).c_str(), number(latency.empty() ? std::nan("") : latency.back()).c_str(),
        number(writtenRate).c_str(), packetsWritten,
        ended ? "true" : "false", polls > 0 ? readerSeconds / static_cast<double>(polls) * 1e6 : 0.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc % 2 != 0) {
        std::fprintf(stderr, "usage: %s RATE [--packets N] [--poll-us U]\n", argv[0]);
        return 2;
    }
    const double rate = std::strtod(argv[1], nullptr);
    std::size_t packets = 0;
    long pollUs = 50;
    for (int a = 2; a + 1 < argc; a += 2) {
        const std::string option = argv[a];
        if (option == "--packets") {
            packets = std::strtoull(argv[a + 1], nullptr, 10);
        } else if (option == "--poll-us") {
            pollUs = std::atol(argv[a + 1]);
        } else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }
    if (!(rate > 0 && rate <= 4e6) || pollUs < 0) {
        std::fprintf(stderr, "RATE must be above 0 and at most 4e6 events/s, --poll-us at least 0\n");
        return 2;
    }
    // By default about two seconds of stream, at least 10 packets.
    if (packets == 0) packets = std::max<std::size_t>(10, static_cast<std::size_t>(2.0 * std::min(rate, 2000.0)));
    try {
        return run(rate, packets, std::chrono::microseconds(pollUs));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
