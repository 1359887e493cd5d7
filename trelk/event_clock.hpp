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
// - Bounds. An event lies no later than its packet's arrival on the board's clock, plus
//   CLOCK_MARGIN_TICKS for the error of that estimate ("upper"), and no earlier than the latest
//   event placed before it ("front") less REPORT_WINDOW_TICKS: the chip reports an event at most
//   that long after events stamped later than it.
// - Unwrapping. An event's time is the latest tick at or below `upper` that its stamp can stand
//   for (its candidate). When the bounds span less than a wrap that is the only candidate in
//   them; when they span more (a quiet spell, a gap between requests), the most recent one:
//   events reach the host within milliseconds, not seconds. A stamp a little behind the one
//   before it is therefore an earlier event reported late, never one almost a wrap later.
// - An event whose candidate lies below the lower bound (a stamp further behind than the chip
//   can report, or a stamp damaged on the line) has no candidate in its bounds: it is placed at
//   the lower bound, and it moves neither the front nor the estimate. It costs at most itself.
// - Only events placed within their bounds move the front and feed the estimate, and only when
//   the estimate can vouch for them: an event more than AHEAD_TOLERANCE_TICKS after the board's
//   clock as estimated at its arrival counts only when the event before it was ahead as well and
//   lies at most REPORT_WINDOW_TICKS after it (the board's clock really is ahead, after a quiet
//   spell with drift). So a single stamp damaged towards the future moves neither.
// - "Arrival on the board's clock" is estimated from the host clock: board ticks = rate * host
//   ticks + offset. The offset follows the packets of the last minute or so (the packet that came
//   fastest gives the tightest bound); the rate is fitted over the fastest packet of each minute
//   for the last hours, so a board clock some hundred ppm off the host's stays placed right
//   across long quiet spells.
// - The first event of the session is placed at the host time it arrived (session tick 0 is the
//   moment the event clock was created, as the board's clock measures it). After the board
//   restarts (hard reset) its counter starts again: the first event after it is placed at its
//   arrival on the session's old time line and never before the front, so times stay one line
//   across restarts; `epoch` counts the restarts.
//
// The time of an event depends only on its stamp and two numbers of its packet (`upper` and
// `key`, see candidateTick), except for the rare event placed at its lower bound: a reader can
// work out the time of any event of a stored packet on its own.
//
// Pure computation, no I/O, not thread-safe: its owner (EventQueue) serialises the calls.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "trelk/byte_order.hpp"
#include "trelk/protocol.hpp"

namespace trelk {

// One board tick.
inline constexpr std::chrono::nanoseconds EVENT_TICK{1'024'000};
// Stamps repeat after this many ticks.
inline constexpr std::int64_t EVENT_STAMP_WRAP = 8192;
// How far an event's stamp may lie behind that of an event reported before it: the chip's
// addresses do not report in strict order.
inline constexpr std::int64_t REPORT_WINDOW_TICKS = 256;
// Allowance for the estimate of the board's clock at a packet's arrival (3.1 s): an estimate
// that is this much too low, or an event that reached the host up to 8192 - 3072 ticks (5.2 s)
// late, still gets the right wrap count.
inline constexpr std::int64_t CLOCK_MARGIN_TICKS = 3072;
// How far after the estimated board clock at its arrival an event may lie and still vouch for
// the clock by itself: the spread of the host's reading latency and the rounding of stamps.
inline constexpr std::int64_t AHEAD_TOLERANCE_TICKS = 8;
// The estimated rate stays within this fraction of nominal (crystals are within a few hundred ppm).
inline constexpr double MAX_CLOCK_RATE_ERROR = 1e-3;

// How far the board's 13-bit stamp runs forward from `from` to `to`: 0 to 8191 ticks, wrapping.
// Either may be a stamp or a session tick; only its place in the wrap counts.
constexpr std::uint16_t stampStep(std::int64_t from, std::int64_t to) noexcept {
    return static_cast<std::uint16_t>((to - from) & (EVENT_STAMP_WRAP - 1));
}

// The 13-bit stamp of an AER output word stored big-endian at `word`.
inline std::uint16_t stampOf(const std::uint8_t* word) noexcept {
    std::uint16_t raw;
    std::memcpy(&raw, word, sizeof raw);
    return static_cast<std::uint16_t>(aero_t_ts(fromBigEndian16(raw)));
}

// The candidate time of a stamp in a packet: the latest session tick at or below `upper` that
// the stamp stands for. `key` is (upper - phase) mod 8192, where the phase (session tick minus
// stamp, mod 8192) is fixed for as long as the board's counter runs.
inline std::int64_t candidateTick(std::int64_t upper, std::uint16_t key, std::uint16_t stamp) noexcept {
    return upper - stampStep(stamp, key);
}

class EventClock {
public:
    using Clock = std::chrono::steady_clock;

    // `origin` is the host time of session tick 0 until the first event says otherwise; `tick` is
    // the board's tick (tests shorten it to run many wraps in little time).
    explicit EventClock(Clock::time_point origin, std::chrono::nanoseconds tick = EVENT_TICK);

    struct Placement {
        std::int64_t upper;  // with key: every event's candidate time (candidateTick)
        std::uint16_t key;
        bool exact;          // every event lies at its candidate (none was placed at its lower bound)
    };
    // Places the events of a packet of `count` (at least 1) AER words, big-endian as they came,
    // that arrived at `arrival`, and takes what they show about the board's clock into the
    // estimate. `times` has room for `count` ticks; when the placement is not exact it holds
    // every event's time.
    Placement place(const std::uint8_t* words, std::size_t count, Clock::time_point arrival, std::int64_t* times);
    // The board's clock has restarted (hard reset); the next event starts a new epoch.
    void restart() noexcept;

    struct Estimate {
        double rate;              // board ticks per nominal host tick
        double tick0HostTicks;    // host time of session tick 0, in host ticks after origin
        std::uint64_t epoch;      // board restarts seen
        bool placed;              // an event has been placed (otherwise tick 0 is the origin)
        std::int64_t lastTick;    // the front: the latest event that fed the estimate (0 before any)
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
    // The board's clock was at least at `tick` when a packet arrived at `host`.
    void observe(std::int64_t tick, double host);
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
    std::uint16_t phase_ = 0;       // session tick minus stamp, mod 8192, this epoch
    std::int64_t front_ = 0;        // the latest event that moved the front (see the rules)
    std::optional<std::int64_t> ahead_;  // the last event within bounds, if it lay ahead of the estimate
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
