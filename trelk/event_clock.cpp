#include "trelk/event_clock.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace trelk {

namespace {

// Host time is cut into blocks of 2^16 ticks (67 s); each block keeps its fastest packet.
constexpr double BLOCK_TICKS = 65536.0;
// Blocks the rate is fitted over: about 19 hours.
constexpr std::size_t MAX_BLOCKS = 1024;
// A block whose fastest packet lies this far below the fitted line (or three times the typical
// distance, if more) was slow throughout and is left out of the second fit.
constexpr double MIN_OUTLIER_TICKS = 8.0;
// The fitted rate is taken to be right within this many ticks over the span it was fitted on, and
// never better than MIN_RATE_UNCERTAINTY.
constexpr double RATE_FIT_TOLERANCE_TICKS = 100.0;
constexpr double MIN_RATE_UNCERTAINTY = 1e-5;

}  // namespace

EventClock::EventClock(Clock::time_point origin, std::chrono::nanoseconds tick) : origin_(origin), tick_(tick) {}

double EventClock::hostTicks(Clock::time_point t) const noexcept {
    return std::chrono::duration<double>(t - origin_) / std::chrono::duration<double>(tick_);
}

EventClock::Placement EventClock::place(const std::uint8_t* words, std::size_t count, Clock::time_point arrival,
                                     std::int64_t* times) {
    const double host = hostTicks(arrival);
    const double board = boardTicksAt(host);
    const auto now = static_cast<std::int64_t>(std::floor(board));
    if (!anchored_) {
        // The first event of the session, or of the board's new clock after a restart: it is
        // placed where the session's time line stands at its arrival, and fixes the phase.
        std::int64_t anchor = std::llround(board);
        if (placedAny_) anchor = std::max(anchor, front_);
        phase_ = stampStep(stampOf(words), anchor);
        front_ = anchor;
        ahead_.reset();
        anchored_ = true;
        placedAny_ = true;
    }
    const std::int64_t upper = std::max(now + CLOCK_MARGIN_TICKS, front_);
    const std::uint16_t key = stampStep(phase_, upper);
    const std::int64_t vouched = std::max(now, front_) + AHEAD_TOLERANCE_TICKS;
    const auto candidate = [&](std::size_t i) { return candidateTick(upper, key, stampOf(words + 2 * i)); };

    // Stamps in order (the rule, on a board whose chip reports in order) take a shortcut: each
    // step is checked from the two words in memory, so the loop carries nothing but the verdict.
    // (Each event's distance below `upper` is (key - stamp) mod 8192: in order, it never grows.)
    unsigned disorder = 0;
    for (std::size_t i = 1; i < count; ++i) {
        const std::uint16_t below = stampStep(stampOf(words + 2 * i), key);
        const std::uint16_t belowBefore = stampStep(stampOf(words + 2 * i - 2), key);
        disorder |= static_cast<unsigned>(below > belowBefore);
    }
    const std::int64_t first = candidate(0);
    const std::int64_t lower = front_ - REPORT_WINDOW_TICKS;
    bool vouchedFor = false;
    bool exact = true;
    if (disorder == 0 && first >= lower) {
        // In order and the first within bounds: every event lies at its candidate. Those up to
        // `vouched` count; after them an event counts if the one before it lay ahead as well.
        const std::int64_t last = candidate(count - 1);
        if (last <= vouched) {
            front_ = std::max(front_, last);
            ahead_.reset();
            vouchedFor = true;
        } else {
            bool lastCounts;
            if (count >= 2) {
                const std::int64_t beforeLast = candidate(count - 2);
                lastCounts = beforeLast > vouched;
                if (!lastCounts) front_ = std::max(front_, beforeLast);
                vouchedFor = true;
            } else {
                lastCounts = ahead_ && last >= *ahead_ - REPORT_WINDOW_TICKS;
                vouchedFor = lastCounts;
            }
            if (lastCounts) front_ = std::max(front_, last);
            ahead_ = last;
        }
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            const std::int64_t c = candidate(i);
            const std::int64_t bound = front_ - REPORT_WINDOW_TICKS;
            if (c < bound) {
                // No candidate within bounds: at the bound, and nothing else changes.
                times[i] = bound;
                exact = false;
                continue;
            }
            times[i] = c;
            const bool ahead = c > vouched;
            if (!ahead || (ahead_ && c >= *ahead_ - REPORT_WINDOW_TICKS)) {
                front_ = std::max(front_, c);
                vouchedFor = true;
            }
            if (ahead) {
                ahead_ = c;
            } else {
                ahead_.reset();
            }
        }
    }
    if (vouchedFor) observe(front_, host);
    return Placement{upper, key, exact};
}

void EventClock::observe(std::int64_t tick, double host) {
    const auto block = static_cast<std::int64_t>(std::floor(host / BLOCK_TICKS));
    const Point point{host, tick};
    if (block != block_) {
        if (block_ >= 0) {
            if (blocks_.size() == MAX_BLOCKS) blocks_.erase(blocks_.begin());
            blocks_.push_back(blockBest_);
            fitRate();
            refreshPastBound();
        }
        block_ = block;
        blockBest_ = point;
    } else if (margin(point) > margin(blockBest_)) {
        blockBest_ = point;
    }
    // Every packet that fed the front shows the board's clock at its arrival to be at least there. The
    // fastest packet of this block says so for now; an earlier block's fastest says so too, less
    // what an error of the rate within its uncertainty could have added since (it keeps one slow
    // block from pulling the estimate down).
    offset_ = std::max(margin(blockBest_), pastBound_ - rateUncertainty_ * host);
}

double EventClock::margin(const Point& p) const noexcept { return static_cast<double>(p.board) - rate_ * p.host; }

void EventClock::fitRate() noexcept {
    if (blocks_.size() < 2) return;
    const auto fit = [this](bool skipOutliers, double rate, double offset, double limit, double& fitted) {
        double sx = 0, sy = 0, n = 0;
        const double x0 = blocks_.front().host;
        const double y0 = static_cast<double>(blocks_.front().board);
        const auto use = [&](const Point& p) {
            return !skipOutliers || static_cast<double>(p.board) - (rate * p.host + offset) >= -limit;
        };
        for (const Point& p : blocks_) {
            if (!use(p)) continue;
            sx += p.host - x0;
            sy += static_cast<double>(p.board) - y0;
            n += 1;
        }
        if (n < 2) return false;
        const double mx = sx / n, my = sy / n;
        double sxx = 0, sxy = 0;
        for (const Point& p : blocks_) {
            if (!use(p)) continue;
            const double dx = p.host - x0 - mx;
            sxx += dx * dx;
            sxy += dx * (static_cast<double>(p.board) - y0 - my);
        }
        if (sxx < BLOCK_TICKS * BLOCK_TICKS) return false;  // spread over less than a block
        fitted = sxy / sxx;
        return true;
    };

    double rate = 0;
    if (!fit(false, 0, 0, 0, rate)) return;
    // Slow packets only ever lie below the line: drop the blocks well below it and fit again.
    double offsetSum = 0;
    for (const Point& p : blocks_) offsetSum += static_cast<double>(p.board) - rate * p.host;
    const double offset = offsetSum / static_cast<double>(blocks_.size());
    std::vector<double> distances;
    distances.reserve(blocks_.size());
    for (const Point& p : blocks_) distances.push_back(std::abs(static_cast<double>(p.board) - (rate * p.host + offset)));
    std::nth_element(distances.begin(), distances.begin() + static_cast<std::ptrdiff_t>(distances.size() / 2), distances.end());
    const double typical = distances[distances.size() / 2];
    double refined = rate;
    if (fit(true, rate, offset, std::max(MIN_OUTLIER_TICKS, 3.0 * typical), refined)) rate = refined;
    rate_ = std::clamp(rate, 1.0 - MAX_CLOCK_RATE_ERROR, 1.0 + MAX_CLOCK_RATE_ERROR);
    const double span = blocks_.back().host - blocks_.front().host;
    rateUncertainty_ = std::clamp(RATE_FIT_TOLERANCE_TICKS / span, MIN_RATE_UNCERTAINTY, MAX_CLOCK_RATE_ERROR);
}

void EventClock::refreshPastBound() noexcept {
    pastBound_ = -std::numeric_limits<double>::infinity();
    for (const Point& p : blocks_) pastBound_ = std::max(pastBound_, margin(p) + rateUncertainty_ * p.host);
}

void EventClock::restart() noexcept {
    ++epoch_;
    anchored_ = false;
    ahead_.reset();
    block_ = -1;
    blocks_.clear();
    pastBound_ = -std::numeric_limits<double>::infinity();
}

EventClock::Estimate EventClock::estimate() const noexcept {
    return Estimate{rate_, placedAny_ ? -offset_ / rate_ : 0.0, epoch_, placedAny_, front_};
}

}  // namespace trelk
