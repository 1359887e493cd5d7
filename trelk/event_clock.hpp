#pragma once
// Continuous time for chip output events.
//
// The board stamps each output event with 13 bits of its own clock (ticks of 1.024 ms), so the
// stamp wraps every 8192 ticks (8.39 s). EventClock turns the stamps into one 64-bit count of
// board ticks for the whole session ("session ticks"), using the host time at which each packet
// arrived to choose the wrap count: event-to-event differences alone cannot tell a pause of 2 s
// from one of 10.4 s, and there is no stream at all between requests.
//
// Rules (docs/events.md has the reasoning):
// - Inside a packet, each event follows the one before it: the step is the stamp difference taken
//   in [-JITTER_TICKS, 8192 - JITTER_TICKS). The chip's addresses do not report in strict order,
//   so a stamp may lie a little behind the one before it.
// - A packet's first event lies at or after the previous event (less the same jitter) and before
//   the packet arrived (plus CLOCK_MARGIN_TICKS for the error of the clock estimate). When that
//   span is shorter than a wrap, the event simply follows the previous one; when it is longer
//   (a quiet spell, a gap between requests) the latest candidate in the span is taken: events
//   reach the host within milliseconds, not seconds.
// - "Before the packet arrived" is measured on the board's clock, estimated from the host clock:
//   board ticks = rate * host ticks + offset. The offset follows the packets of the last minute or
//   so (the packet that came fastest gives the tightest bound); the rate is fitted over the
//   fastest packet of each minute for the last hours, so a board clock some hundred ppm off the
//   host's stays placed right across long quiet spells.
// - The first event of the session is placed at the host time it arrived (session tick 0 is the
//   moment the event clock was created, as the board's clock measures it). After the board
//   restarts (hard reset) its counter starts again: the first event after it is placed at its
//   arrival on the session's old time line and never before the last event, so times stay one
//   monotonic line across restarts; `epoch` counts the restarts.
//
// Pure computation, no I/O, not thread-safe: its owner (EventQueue) serialises the calls.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace trelk {

// One board tick.
inline constexpr std::chrono::nanoseconds EVENT_TICK{1'024'000};
// Stamps repeat after this many ticks.
inline constexpr std::int64_t EVENT_STAMP_WRAP = 8192;
// How far an event's stamp may lie behind the one before it and still be taken as earlier.
inline constexpr std::int64_t JITTER_TICKS = 256;
// Allowance for the estimate of the board's clock at a packet's arrival (3.1 s): an estimate
// that is this much too low, or an event that reached the host up to 8192 - 3072 ticks (5.2 s)
// late, still gets the right wrap count.
inline constexpr std::int64_t CLOCK_MARGIN_TICKS = 3072;
// The estimated rate stays within this fraction of nominal (crystals are within a few hundred ppm).
inline constexpr double MAX_CLOCK_RATE_ERROR = 1e-3;

// Session tick of the event after an event with session tick `previous` and stamp `previousStamp`.
inline std::int64_t followingTick(std::int64_t previous, std::uint16_t previousStamp, std::uint16_t stamp) noexcept {
    const std::int64_t step = ((static_cast<std::int64_t>(stamp) - previousStamp + JITTER_TICKS) & (EVENT_STAMP_WRAP - 1)) - JITTER_TICKS;
    return previous + step;
}

class EventClock {
public:
    using Clock = std::chrono::steady_clock;

    // `origin` is the host time of session tick 0 until the first event says otherwise; `tick` is
    // the board's tick (tests shorten it to run many wraps in little time).
    explicit EventClock(Clock::time_point origin, std::chrono::nanoseconds tick = EVENT_TICK);

    // Session tick of the first event of a packet that arrived at `arrival`, from its stamp.
    std::int64_t placeFirst(std::uint16_t stamp, Clock::time_point arrival);
    // After a packet: its last event's session tick and stamp. Updates the estimate.
    void observe(std::int64_t lastTick, std::uint16_t lastStamp, Clock::time_point arrival);
    // The board's clock has restarted (hard reset); the next event starts a new epoch.
    void restart() noexcept;

    struct Estimate {
        double rate;              // board ticks per nominal host tick
        double tick0HostTicks;    // host time of session tick 0, in host ticks after origin
        std::uint64_t epoch;      // board restarts seen
        bool placed;              // an event has been placed (otherwise tick 0 is the origin)
        std::int64_t lastTick;    // session tick of the last event (0 before any)
    };
    Estimate estimate() const noexcept;

    Clock::time_point origin() const noexcept { return origin_; }
    std::chrono::nanoseconds tick() const noexcept { return tick_; }
    // Host time in (nominal) ticks after the origin.
    double hostTicks(Clock::time_point t) const noexcept;
    // The board's clock at host time `hostTicks`, on the session's time line.
    double boardTicksAt(double hostTicks) const noexcept { return rate_ * hostTicks + offset_; }

private:
    struct Point {
        double host;           // host ticks
        std::int64_t board;    // session ticks
    };
    double margin(const Point& p) const noexcept;  // board ticks ahead of rate * host ticks
    void fitRate() noexcept;
    void refreshPastBound() noexcept;

    Clock::time_point origin_;
    std::chrono::nanoseconds tick_;
    double rate_ = 1.0;
    double offset_ = 0.0;
    std::uint64_t epoch_ = 0;
    bool anchored_ = false;         // an event placed in this epoch
    bool placedAny_ = false;
    std::int64_t lastTick_ = 0;
    std::uint16_t lastStamp_ = 0;
    // The fastest packet (largest board - rate * host) of each block of host time, this epoch.
    std::int64_t block_ = -1;
    Point blockBest_{};
    std::vector<Point> blocks_;
    // How far the rate may be off: the prior until a fit, then what the fit's span allows.
    double rateUncertainty_ = MAX_CLOCK_RATE_ERROR;
    // max over blocks_ of margin + rateUncertainty_ * host (see observe).
    double pastBound_ = -std::numeric_limits<double>::infinity();
};

}  // namespace trelk
