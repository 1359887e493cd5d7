// The evidence the framer weighs beside the headers: the board's clock in the event words and the
// lengths the stream's packets have had.
#include <algorithm>
#include <bit>

#include "trelk/event_clock.hpp"
#include "trelk/packet_framer.hpp"

namespace trelk {

namespace {

constexpr auto kWrap = static_cast<std::uint32_t>(EVENT_STAMP_WRAP);
constexpr auto kWindow = static_cast<std::uint32_t>(REPORT_WINDOW_TICKS);

}  // namespace

// How far the clock runs from `previous` (updated) through `count` words from `words` (wire
// order): the forward steps from stamp to stamp, a step back within the report window counting as
// none and leaving the front where it was. No branch in the loop: it runs over every event packet.
std::uint32_t PacketFramer::clockRun(std::uint32_t& previous, const std::uint8_t* words, std::size_t count) noexcept {
    std::uint32_t run = 0;
    std::uint32_t front = previous;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t stamp = ((std::uint32_t{words[2 * i]} << 8) | words[2 * i + 1]) & (kWrap - 1);
        const std::uint32_t step = stampStep(front, stamp);
        const bool forward = step < kWrap - kWindow;
        run += forward ? step : 0;
        front = forward ? stamp : front;
    }
    previous = front;
    return run;
}

std::uint32_t PacketFramer::allowedRun(std::uint32_t pace, std::size_t words) noexcept {
    const std::uint64_t run = (std::uint64_t{kPaceMargin} * pace * words + kPaceEvents - 1) / kPaceEvents;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(run, std::uint64_t{EVENT_STAMP_WRAP} * kPaceMargin));
}

std::uint32_t PacketFramer::knownPace() const noexcept {
    std::uint32_t pace = 0;
    std::size_t known = 0;
    for (std::size_t i = 0; i < recentCount_; ++i) {
        if (recentPaces_[i] == kUnknownPace) continue;
        pace = std::max<std::uint32_t>(pace, recentPaces_[i]);
        ++known;
    }
    return known < kUsualAfter ? kUnknownPace : pace;
}

bool PacketFramer::clockRulesOut(std::size_t from, std::size_t until, std::size_t whole, RunFrom runFrom) const noexcept {
    const std::uint32_t pace = knownPace();
    if (pace == kUnknownPace) return false;
    std::size_t words = 0;
    const std::uint32_t run = stampRun(from, until, &words, whole, runFrom);
    if (run == kNoStamps) return false;
    // However fast the stream went, the board's clock ran on as long as the host waited for
    // these bytes since the last event handed on (a pause between two streams); beyond a wrap
    // the stamps tell nothing.
    const auto waited = std::chrono::ceil<std::chrono::nanoseconds>(arrivalOf(until) - lastStampArrival_);
    const auto waitedTicks = static_cast<std::uint64_t>(std::max<std::int64_t>(waited / EVENT_TICK, 0));
    if (waitedTicks >= kWrap - kClockSlack) return false;
    return run > kClockSlack + allowedRun(pace, words) + waitedTicks;
}

std::uint32_t PacketFramer::stampRun(std::size_t from, std::size_t until, std::size_t* wordCount,
                                     std::size_t whole, RunFrom runFrom) const noexcept {
    if (lastStamp_ < 0) return kNoStamps;
    auto previous = static_cast<std::uint32_t>(lastStamp_);
    // From the chain's own first event instead: its first step is none.
    bool started = runFrom == RunFrom::LastEvent;
    std::uint32_t run = 0;
    std::size_t words = 0;
    if (whole != kNoEnd && whole + 2 <= end_ && isEventType(typeOf(headerAt(whole)))) {
        // The packet in front, read as whole by this story.
        const std::size_t count = std::min<std::size_t>((headerAt(whole) & PKT_HDR_PKT_LENGTH_MASK) / 2, (end_ - whole - 2) / 2);
        if (!started && count != 0) {
            previous = aero_t_ts(headerAt(whole + 2));
            started = true;
        }
        run += clockRun(previous, buffer_.data() + whole + 2, count);
        words += count;
    }
    for (std::size_t p = from; p < until && p != kNoEnd;) {
        const std::size_t next = packetEnd(p);
        if (next == kNoEnd || next > until) break;
        if (isEventType(typeOf(headerAt(p)))) {
            const std::size_t count = (next - p - 2) / 2;
            if (!started && count != 0) {
                previous = aero_t_ts(headerAt(p + 2));
                started = true;
            }
            run += clockRun(previous, buffer_.data() + p + 2, count);
            words += count;
        }
        p = next;
    }
    if (wordCount != nullptr) *wordCount = words;
    return words >= 2 ? run : kNoStamps;
}

bool PacketFramer::unusualLength(std::uint16_t header) const noexcept {
    if (!isEventType(typeOf(header)) || recentCount_ < kUsualAfter) return false;
    const auto scale = [](unsigned length) { return std::bit_width(length); };
    const auto wanted = scale(header & PKT_HDR_PKT_LENGTH_MASK);
    for (std::size_t i = 0; i < recentCount_; ++i) {
        if (scale(recentLengths_[i]) == wanted) return false;
    }
    return true;
}

bool PacketFramer::usualLength(std::uint16_t header) const noexcept {
    return isEventType(typeOf(header)) && recentCount_ >= kUsualAfter && !unusualLength(header);
}

bool PacketFramer::inStepAtReadEnd(std::size_t start, std::size_t end) const noexcept {
    // The packets so far came in step, this one has the stream's usual length and its events
    // follow on from the last ones at the stream's pace.
    if (inStep_ < kUsualAfter || !usualLength(headerAt(start))) return false;
    // A byte lost inside it, with the first byte of the next packet read along, ends it here too:
    // then its last byte is that header's first.
    if (plausibleFirstAt(end - 1)) return false;
    const std::size_t words = (end - start - 2) / 2;
    if (words == 0) return true;
    const std::uint32_t pace = knownPace();
    if (pace == kUnknownPace || lastStamp_ < 0) return false;
    auto previous = static_cast<std::uint32_t>(lastStamp_);
    const std::uint32_t run = clockRun(previous, buffer_.data() + start + 2, words);
    return run <= allowedRun(pace, words) + kPaceMargin;
}

}  // namespace trelk
