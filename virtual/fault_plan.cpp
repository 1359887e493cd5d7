/*
 * Records armed faults and turns them into reply handling. The setters arm one pending fault each,
 * and the exclusive pairs clear each other: status or bytes replacement, and split or merge. When
 * a request arrives, take() consumes the pending faults into a Treatment. Later, deliver() turns
 * that Treatment and the reply bytes into timed writes, keeping merged replies in held_ until a
 * reply that is not merged carries them out.
 */
#include "virtual/fault_plan.hpp"

#include <cstddef>
#include <stdexcept>
#include <utility>

#include "virtual/packet_codec.hpp"

namespace vboard {

void FaultPlan::replaceWithStatus(std::uint8_t status) {
    replaceStatus_ = status;
    replaceBytes_.reset();
}

void FaultPlan::replaceWithBytes(std::vector<std::uint8_t> bytes) {
    replaceBytes_ = std::move(bytes);
    replaceStatus_.reset();
}

void FaultPlan::split(std::chrono::microseconds gap) {
    splitGap_ = gap;
    mergeNext_ = false;
}

void FaultPlan::merge() {
    mergeNext_ = true;
    splitGap_.reset();
}

void FaultPlan::reportEventsLate(std::uint32_t ticks, std::uint32_t count) {
    if (ticks < 1 || ticks > MAX_LATE_TICKS) {
        throw std::invalid_argument("events can be reported 1 to 8191 ticks late (up to one wrap of their stamps)");
    }
    if (count < 1 || count > MAX_LATE_EVENTS) throw std::invalid_argument("1 to 65536 events can be reported late");
    lateEvents_ = LateEvents{ticks, count};
}

bool FaultPlan::takeVanish() {
    return std::exchange(vanishOnNext_, false);
}

Treatment FaultPlan::take(int requestType) {
    Treatment t;
    // Drops are checked first and return at once, so a dropped reply uses up no replacement, split
    // or merge. When dropType_ matches, dropNext_ also stays armed.
    if (dropType_ >= 0 && requestType == dropType_) {
        t.drop = true;
        return t;
    }
    if (dropNext_) {
        dropNext_ = false;
        t.drop = true;
        return t;
    }
    if (replaceStatus_) {
        t.replacement = encodeStatus(*replaceStatus_);
        replaceStatus_.reset();
    } else if (replaceBytes_) {
        // The bytes are moved out, so a replacement is used once; the reset disengages the
        // now-empty optional.
        t.replacement = std::move(*replaceBytes_);
        replaceBytes_.reset();
    }
    if (splitGap_) {
        t.split = splitGap_;
        splitGap_.reset();
    } else if (mergeNext_) {
        t.merge = true;
        mergeNext_ = false;
    }
    return t;
}

std::vector<TimedWrite> FaultPlan::deliver(Treatment treatment, std::vector<std::uint8_t> bytes) {
    std::vector<TimedWrite> writes;
    if (treatment.drop) return writes;
    if (treatment.replacement) bytes = std::move(*treatment.replacement);
    // Several merged replies in a row pile up in held_ and all go out with the next reply that is
    // not merged.
    if (treatment.merge) {
        if (held_) {
            held_->insert(held_->end(), bytes.begin(), bytes.end());
        } else {
            held_ = std::move(bytes);
        }
        return writes;
    }
    if (held_) {
        // Held bytes go in front. Example: 3 held bytes plus a 4-byte reply with a 100 µs split
        // gives 7 one-byte writes, the first due at once and the rest 100 µs apart.
        bytes.insert(bytes.begin(), held_->begin(), held_->end());
        held_.reset();
    }
    if (treatment.split) {
        writes.reserve(bytes.size());
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            writes.push_back(TimedWrite{{bytes[i]}, i == 0 ? std::chrono::microseconds::zero() : *treatment.split});
        }
        return writes;
    }
    writes.push_back(TimedWrite{std::move(bytes), std::chrono::microseconds::zero()});
    return writes;
}

}  // namespace vboard
