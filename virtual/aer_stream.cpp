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

AerStream::Clock::time_point AerStream::pacedTime(std::uint64_t index) const {
    // Event i of a stream happens at start + (i + 1) / rate: exactly floor(rate * d) in d.
    const auto offset = std::chrono::duration<double>(static_cast<double>(index + 1) / rate_);
    return start_ + std::chrono::duration_cast<Clock::duration>(offset);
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
            pendingSpikes_.push_back(Timed{now, aerWord(address, ts)});
        }
    }
}

void AerStream::reportLate(std::uint32_t ticks, std::uint32_t count) {
    lateBy_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        static_cast<double>(ticks) * std::chrono::duration<double>(TIMESTAMP_UNIT).count() / clockRate_));
    lateCount_ = count;
}

void AerStream::abort() {
    active_ = false;
    pendingSpikes_.clear();
    late_.clear();
}

std::optional<AerStream::Clock::time_point> AerStream::nextDue(Clock::time_point now) const {
    if (!active_) return std::nullopt;
    if (!pendingSpikes_.empty() || (rate_ <= 0.0 && now < end_)) return now;
    // The next paced event (gathered for at least PACING_BATCH), or the end of the stream, or the
    // first held-back event: whichever comes first. The end waits for every held-back event.
    Clock::time_point due = late_.empty() ? end_ : late_.front().at;
    if (rate_ > 0.0) {
        const Clock::time_point paced = pacedTime(emitted_);
        if (paced <= end_) due = std::min(due, std::max(paced, lastProduce_ + PACING_BATCH));
    }
    return due <= now ? now : due;
}

void AerStream::send(Clock::time_point at, std::uint16_t word) {
    if (lateCount_ > 0) {
        --lateCount_;
        const Timed held{at + lateBy_, word};
        late_.insert(std::upper_bound(late_.begin(), late_.end(), held,
                                      [](const Timed& a, const Timed& b) { return a.at < b.at; }),
                     held);
        return;
    }
    words_.push_back(word);
}

std::size_t AerStream::produce(Clock::time_point now, std::vector<std::uint8_t>& out, std::size_t budgetBytes) {
    if (!active_) return 0;
    lastProduce_ = now;
    const std::size_t maxWords = std::max<std::size_t>(1, budgetBytes / MAX_PACKET_BYTES) * MAX_AER_WORDS;
    const bool ending = now >= end_;
    const Clock::time_point t = std::min(now, end_);
    words_.clear();

    // Paced events due by now (none before the stream's end is passed).
    std::uint64_t due = 0;
    if (rate_ > 0.0) {
        const auto elapsed = std::chrono::duration<double>(t - start_).count();
        // The small allowance keeps an exact product (0.1 s at 2000/s) from flooring one short.
        due = static_cast<std::uint64_t>(std::floor(elapsed * rate_ + 1e-9));
    }
    // Everything that has happened goes out in the order it happened: paced events, pulses'
    // spikes and held-back events whose time has come.
    while (words_.size() < maxWords) {
        const bool paced = emitted_ < due;
        const bool spike = !pendingSpikes_.empty();
        const bool held = !late_.empty() && late_.front().at <= now;
        if (!paced && !spike && !held) break;
        const Clock::time_point pacedAt = paced ? pacedTime(emitted_) : Clock::time_point::max();
        const Clock::time_point spikeAt = spike ? pendingSpikes_.front().at : Clock::time_point::max();
        if (held && late_.front().at <= std::min(pacedAt, spikeAt)) {
            words_.push_back(late_.front().word);
            late_.pop_front();
        } else if (paced && pacedAt <= spikeAt) {
            ++emitted_;
            send(pacedAt, nextWord(pacedAt));
        } else {
            const Timed next = pendingSpikes_.front();
            pendingSpikes_.pop_front();
            send(next.at, next.word);
        }
    }
    const bool allDue = emitted_ >= due;
    if (rate_ <= 0.0 && !ending && pendingSpikes_.empty()) {
        // Unpaced: whole packets, as many as the budget allows.
        while (words_.size() < maxWords) send(now, nextWord(now));
    }
    const bool last = ending && allDue && pendingSpikes_.empty() && late_.empty();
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
