#include "virtual/aer_stream.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vboard {

namespace {
// Paced events are gathered for at least this long per packet, so a fast rate does not cost a
// wake-up per event.
constexpr std::chrono::milliseconds PACING_BATCH{1};
constexpr std::size_t PENDING_SPIKES_KEPT = 4096;
constexpr std::chrono::microseconds TIMESTAMP_UNIT{1024};
constexpr unsigned OUTPUT_ADDRESSES = 8;
constexpr double MIN_CLOCK_RATE = 1e-3;
constexpr double MAX_CLOCK_RATE = 1e3;
}  // namespace

AerStream::AerStream(std::uint64_t seed, Clock::time_point epoch)
    : rng_(seed ^ 0xA5A5A5A55A5A5A5Aull), epoch_(epoch) {}

void AerStream::setRate(double eventsPerSecond) {
    if (!(eventsPerSecond >= 0.0) || !(eventsPerSecond <= MAX_RATE)) {
        throw std::invalid_argument("the event rate must lie between 0 and 1e8 events per second (0 sends as fast as "
                                    "the link takes them); a faster paced stream could never reach its end");
    }
    rate_ = eventsPerSecond;
}

void AerStream::setClockRate(double rate) {
    if (!(rate >= MIN_CLOCK_RATE) || !(rate <= MAX_CLOCK_RATE)) {
        throw std::invalid_argument("the board's clock rate must lie between 0.001 and 1000 times real time "
                                    "(1.0002 is a clock 200 ppm fast)");
    }
    clockRate_ = rate;
}

std::uint16_t AerStream::timestampAt(Clock::time_point t) const {
    const double ticks = std::chrono::duration<double>(t - epoch_).count() * clockRate_ /
                         std::chrono::duration<double>(TIMESTAMP_UNIT).count();
    return static_cast<std::uint16_t>(static_cast<std::uint64_t>(std::max(ticks, 0.0)) & AER_TIMESTAMP_MASK);
}

std::uint16_t AerStream::nextWord(Clock::time_point t) {
    if (pattern_ == EventPattern::Counter) return static_cast<std::uint16_t>(counter_++);
    return aerWord(static_cast<unsigned>(rng_.next() % OUTPUT_ADDRESSES), timestampAt(t));
}

std::uint16_t AerStream::eventWordDue(std::uint64_t index) {
    const auto offset = std::chrono::duration<double>(static_cast<double>(index) / rate_);
    return nextWord(start_ + std::chrono::duration_cast<Clock::duration>(offset));
}

void AerStream::request(Clock::time_point now, std::uint32_t durationMs) {
    if (!active_) {
        active_ = true;
        start_ = now;
        emitted_ = 0;
        counter_ = 0;
        lastProduce_ = now;
    }
    // The board times the stream on its own clock.
    end_ = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(durationMs / clockRate_));
}

void AerStream::pulses(Clock::time_point now, std::size_t count) {
    if (pattern_ == EventPattern::Counter) return;
    const std::uint16_t ts = timestampAt(now);
    for (std::size_t i = 0; i < count && pendingSpikes_.size() + OUTPUT_ADDRESSES <= PENDING_SPIKES_KEPT; ++i) {
        for (unsigned address = 0; address < OUTPUT_ADDRESSES; ++address) {
            pendingSpikes_.push_back(aerWord(address, ts));
        }
    }
}

void AerStream::abort() {
    active_ = false;
    pendingSpikes_.clear();
}

std::optional<AerStream::Clock::time_point> AerStream::nextDue(Clock::time_point now) const {
    if (!active_) return std::nullopt;
    if (!pendingSpikes_.empty() || rate_ <= 0.0 || now >= end_) return now;
    const auto offset = std::chrono::duration<double>(static_cast<double>(emitted_ + 1) / rate_);
    const auto firstDue = start_ + std::chrono::duration_cast<Clock::duration>(offset);
    const auto due = std::min(end_, std::max(firstDue, lastProduce_ + PACING_BATCH));
    return due <= now ? now : due;
}

std::size_t AerStream::produce(Clock::time_point now, std::vector<std::uint8_t>& out, std::size_t budgetBytes) {
    if (!active_) return 0;
    lastProduce_ = now;
    const std::size_t maxWords = std::max<std::size_t>(1, budgetBytes / MAX_PACKET_BYTES) * MAX_AER_WORDS;
    const bool ending = now >= end_;
    const Clock::time_point t = std::min(now, end_);
    words_.clear();

    while (!pendingSpikes_.empty() && words_.size() < maxWords) {
        words_.push_back(pendingSpikes_.front());
        pendingSpikes_.pop_front();
    }
    bool allDue = true;
    if (rate_ > 0.0) {
        const auto elapsed = std::chrono::duration<double>(t - start_).count();
        // The small allowance keeps an exact product (0.1 s at 2000/s) from flooring one short.
        const auto due = static_cast<std::uint64_t>(std::floor(elapsed * rate_ + 1e-9));
        while (emitted_ < due && words_.size() < maxWords) words_.push_back(eventWordDue(emitted_++));
        allDue = emitted_ >= due;
    } else if (!ending) {
        // Unpaced: whole packets, as many as the budget allows.
        while (words_.size() < maxWords) words_.push_back(nextWord(now));
    }
    const bool last = ending && allDue && pendingSpikes_.empty();
    flushPackets(out, last);
    if (last) active_ = false;
    return words_.size();
}

void AerStream::flushPackets(std::vector<std::uint8_t>& out, bool last) {
    const std::span<const std::uint16_t> all(words_);
    std::size_t at = 0;
    // The closing packet carries the tail (possibly nothing); full packets before it are type 5.
    while (all.size() - at > MAX_AER_WORDS || (!last && at < all.size())) {
        const std::size_t n = std::min(MAX_AER_WORDS, all.size() - at);
        appendAerPacket(out, false, all.subspan(at, n));
        at += n;
    }
    if (last) appendAerPacket(out, true, all.subspan(at));
}

}  // namespace vboard
