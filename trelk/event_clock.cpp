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

std::int64_t EventClock::placeFirst(std::uint16_t stamp, Clock::time_point arrival) {
    const double host = hostTicks(arrival);
    if (!anchored_) {
        // The first event of the session, or of the board's new clock after a restart: it is
        // placed where the session's time line stands at its arrival.
        std::int64_t tick = std::llround(boardTicksAt(host));
        if (placedAny_) tick = std::max(tick, lastTick_);
        anchored_ = true;
        placedAny_ = true;
        return tick;
    }
    const std::int64_t following = followingTick(lastTick_, lastStamp_, stamp);
    const std::int64_t lower = lastTick_ - JITTER_TICKS;
    const std::int64_t upper = static_cast<std::int64_t>(std::floor(boardTicksAt(host))) + CLOCK_MARGIN_TICKS;
    if (upper - lower < EVENT_STAMP_WRAP) return following;
    // More than a wrap may have passed: the latest candidate that is not after the arrival.
    return upper - ((upper - following) & (EVENT_STAMP_WRAP - 1));
}

void EventClock::observe(std::int64_t lastTick, std::uint16_t lastStamp, Clock::time_point arrival) {
    lastTick_ = lastTick;
    lastStamp_ = lastStamp;
    const double host = hostTicks(arrival);
    const auto block = static_cast<std::int64_t>(std::floor(host / BLOCK_TICKS));
    const Point point{host, lastTick};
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
    // Every packet shows the board's clock at its arrival to be at least at its last event. The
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
    block_ = -1;
    blocks_.clear();
    pastBound_ = -std::numeric_limits<double>::infinity();
}

EventClock::Estimate EventClock::estimate() const noexcept {
    return Estimate{rate_, placedAny_ ? -offset_ / rate_ : 0.0, epoch_, placedAny_, lastTick_};
}

}  // namespace trelk
