#pragma once
// The chip's output event stream while the host has requested events.
//
// It turns the board's clock into AER output packets: type 5 packets of at most 511 words while
// the requested duration runs, then one type 6 packet. As the firmware does, it sends each event
// once its time has come, stamped with that time, so events leave in the order of their stamps:
// spontaneous spikes and the spikes of pulses alike. Only the late-report fault (reportLate) makes
// an event leave after events stamped later. Pure apart from the time points it is given, so it
// needs no thread of its own; the transport asks it for bytes when they are due.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "virtual/board_model.hpp"
#include "virtual/virtual_board.hpp"

namespace vboard {

class AerStream {
public:
    using Clock = std::chrono::steady_clock;

    AerStream(std::uint64_t seed, Clock::time_point epoch);

    // Paced streams at most this fast: beyond it a stream falls behind the link for good and its
    // end never comes (a pseudo-terminal carries well under 10^8 events per second).
    static constexpr double MAX_RATE = 1e8;

    // Events per second, 0 (unpaced: as fast as the link takes them) to MAX_RATE.
    void setRate(double eventsPerSecond);
    double rate() const { return rate_; }
    void setPattern(EventPattern pattern) { pattern_ = pattern; }
    // The board's clock restarts (timestamps count from here).
    void setEpoch(Clock::time_point epoch) { epoch_ = epoch; }
    // How fast the board's clock runs against real time: 1.0002 is a crystal 200 ppm fast. It sets
    // the timestamps and the length of a requested stream, as on a real board.
    void setClockRate(double rate);
    double clockRate() const { return clockRate_; }

    // Starts a stream of `durationMs`, or, while one runs, makes it end `durationMs` from now.
    void request(Clock::time_point now, std::uint32_t durationMs);
    // Every pulse event makes one spike on each of the eight output addresses.
    void pulses(Clock::time_point now, std::size_t count);
    // The next `count` events are reported `ticks` board ticks after their stamp: the events
    // stamped in between go out before them, and the stream's closing packet waits for them.
    void reportLate(std::uint32_t ticks, std::uint32_t count);
    // Ends the stream at once without a closing packet (the device went away).
    void abort();

    bool active() const { return active_; }
    // When produce() next has something to add; nullopt while idle. At or before `now` means
    // "as soon as the link takes more" (the unpaced stream).
    std::optional<Clock::time_point> nextDue(Clock::time_point now) const;
    // Appends the packets due at `now` to `out`, about `budgetBytes` at most (the closing packet
    // always fits). Returns the number of words appended.
    std::size_t produce(Clock::time_point now, std::vector<std::uint8_t>& out, std::size_t budgetBytes);

private:
    // An event and the time it leaves.
    struct Timed {
        Clock::time_point at;
        std::uint16_t word;
    };

    std::uint16_t timestampAt(Clock::time_point t) const;
    std::uint16_t nextWord(Clock::time_point t);
    // When paced event `index` of the stream happens (and is stamped, and leaves).
    Clock::time_point pacedTime(std::uint64_t index) const;
    // Sends an event that happened at `at`, or holds it back while the late-report fault lasts.
    void send(Clock::time_point at, std::uint16_t word);
    void flushPackets(std::vector<std::uint8_t>& out, bool last);

    Rng rng_;
    Clock::time_point epoch_;
    double rate_ = 1000.0;
    double clockRate_ = 1.0;
    EventPattern pattern_ = EventPattern::Model;
    bool active_ = false;
    Clock::time_point start_{};
    Clock::time_point end_{};
    Clock::time_point lastProduce_{};
    std::uint64_t emitted_ = 0;     // paced events emitted since start_
    std::uint32_t counter_ = 0;     // next Counter-pattern word
    std::deque<Timed> pendingSpikes_;   // pulses' spikes, at the time they were made
    std::deque<Timed> late_;            // events held back by the late-report fault, by when they leave
    Clock::duration lateBy_{};
    std::uint32_t lateCount_ = 0;       // events still to hold back
    std::vector<std::uint16_t> words_;  // scratch: words of the packets being built
};

}  // namespace vboard
