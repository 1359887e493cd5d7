#pragma once
// The faults armed on a virtual board, and what they make of its replies.
//
// Pure bookkeeping, no I/O and no clock: the board asks it how to treat the answer to each request
// as the request arrives, and later which writes an answer becomes, and hands the late-report
// fault to its event stream. Every fault applies once, except dropping a type, which lasts until
// it is disarmed.
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace vboard {

// How one reply is to be delivered; fixed when its request arrives, so a fault armed before a
// request applies to that request's answer even when the answer comes later (C2F).
struct Treatment {
    bool drop = false;
    std::optional<std::vector<std::uint8_t>> replacement;
    std::optional<std::chrono::microseconds> split;
    bool merge = false;
};

// Bytes for one write to the device, and how long after the write before them it is due.
struct TimedWrite {
    std::vector<std::uint8_t> bytes;
    std::chrono::microseconds gap{0};
};

// Events the chip reports late: `count` events, each `ticks` board ticks after its stamp.
struct LateEvents {
    std::uint32_t ticks;
    std::uint32_t count;
};

class FaultPlan {
public:
    // Limits of the late-report fault: up to a wrap of the stamps late, up to 65536 events.
    static constexpr std::uint32_t MAX_LATE_TICKS = 8191;
    static constexpr std::uint32_t MAX_LATE_EVENTS = 65536;
    // No answer to the next request that has one.
    void dropNext() { dropNext_ = true; }
    // No answer to any request of this type until it is set to -1; a dropped reply of this type
    // uses up no other fault.
    void dropType(int requestType) { dropType_ = requestType; }
    // The next reply is replaced; the later of the two replacements wins.
    void replaceWithStatus(std::uint8_t status);
    void replaceWithBytes(std::vector<std::uint8_t> bytes);
    // The next reply goes out one byte per write, `gap` apart; disarms a merge.
    void split(std::chrono::microseconds gap);
    // The next reply is held back and goes out in one write with the reply after it; disarms a split.
    void merge();
    // The device is to vanish when the next request has been read, before it is answered.
    void vanishOnNextRequest() { vanishOnNext_ = true; }
    // The next `count` AER output events are reported `ticks` board ticks after their stamp, so
    // events stamped after them go out first (std::invalid_argument outside 1..MAX_LATE_TICKS and
    // 1..MAX_LATE_EVENTS). Armed again, the later call wins.
    void reportEventsLate(std::uint32_t ticks, std::uint32_t count);
    // The late-report fault, once, for the event stream to apply to its next events.
    std::optional<LateEvents> takeLateEvents() { return std::exchange(lateEvents_, std::nullopt); }

    // True once after vanishOnNextRequest(): the request just read is the one.
    bool takeVanish();
    // The treatment of the answer to a request of `requestType` that has just arrived; it uses up
    // the faults it takes.
    Treatment take(int requestType);
    // The writes that a reply with `treatment` becomes: none when it is dropped or held back for
    // the next; a held reply goes out in front of the next one that is not.
    std::vector<TimedWrite> deliver(Treatment treatment, std::vector<std::uint8_t> bytes);
    // The device went away: a reply held back goes with it.
    void forgetHeld() { held_.reset(); }

private:
    bool dropNext_ = false;
    int dropType_ = -1;
    std::optional<std::uint8_t> replaceStatus_;
    std::optional<std::vector<std::uint8_t>> replaceBytes_;
    std::optional<std::chrono::microseconds> splitGap_;
    bool mergeNext_ = false;
    std::optional<std::vector<std::uint8_t>> held_;  // a reply waiting to go out with the next one
    bool vanishOnNext_ = false;
    std::optional<LateEvents> lateEvents_;
};

}  // namespace vboard
