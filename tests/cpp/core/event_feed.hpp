#pragma once
// A simulated board clock and stream driving an EventQueue the way the receive thread does:
// packets of AER words with the host time they arrived. Every event's true board tick is kept,
// so a test can check the continuous time the queue gives each event against the truth.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "trelk/event_queue.hpp"

namespace eventtest {

using Clock = std::chrono::steady_clock;

// The host's time 0: a year after the test starts, so that a queue which looks at the real clock
// (a stream's bound) never finds the made-up times of these tests already past, however long the
// machine has been up.
inline const Clock::time_point kOrigin = Clock::now() + std::chrono::hours(24 * 365);

inline Clock::time_point hostAt(double seconds) {
    return kOrigin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The board's free-running counter: `phase` ticks at host time 0, running `ppm` off the host.
struct BoardClock {
    double ppm = 0;
    double phase = 0;
    std::int64_t tickAt(double hostSeconds) const {
        return static_cast<std::int64_t>(std::floor(phase + hostSeconds * (1.0 + ppm * 1e-6) / 0.001024));
    }
};

inline std::uint16_t word(unsigned address, std::int64_t tick) {
    return static_cast<std::uint16_t>((address << 13) | static_cast<unsigned>(tick & 0x1FFF));
}

inline std::vector<std::uint8_t> bigEndian(const std::vector<std::uint16_t>& words) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(2 * words.size());
    for (const auto w : words) {
        bytes.push_back(static_cast<std::uint8_t>(w >> 8));
        bytes.push_back(static_cast<std::uint8_t>(w & 0xFF));
    }
    return bytes;
}

struct Feed {
    trelk::EventQueue queue{kOrigin};
    std::vector<std::int64_t> truth;  // true board tick of every event fed, in order

    void request(double hostSeconds, std::uint32_t durationMs) { queue.addRequest(hostAt(hostSeconds), durationMs); }

    // One packet of events at the given board ticks, arriving at `arrivalSeconds`.
    trelk::EventQueue::PacketOutcome packet(const std::vector<std::int64_t>& ticks, double arrivalSeconds,
                                            bool last = false) {
        std::vector<std::uint16_t> words;
        for (std::size_t i = 0; i < ticks.size(); ++i) words.push_back(word(static_cast<unsigned>(i % 8), ticks[i]));
        const auto bytes = bigEndian(words);
        truth.insert(truth.end(), ticks.begin(), ticks.end());
        return queue.addPacket(bytes.data(), words.size(), last, hostAt(arrivalSeconds));
    }

    std::vector<trelk::EventRecord> takeAll() {
        std::vector<trelk::EventRecord> records(queue.pending());
        records.resize(queue.takeRecords(records.data(), records.size()));
        return records;
    }
};

}  // namespace eventtest
