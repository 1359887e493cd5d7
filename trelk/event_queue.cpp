// The event queue's receive side: requests and the bound by which their streams end, packets
// taken in and stored, and what the queue tells about itself. Readers are in event_queue_readers.cpp.
#include "trelk/event_queue.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>

#include "trelk/event_storage.hpp"

namespace trelk {

using namespace event_storage;

namespace {

// The most events the clock places at a time: a packet's worth (a longer body is taken as
// several packets arriving together).
constexpr std::size_t MAX_PACKET_EVENTS = 511;

// Last packets come at the end of a stream, which the board times on its own clock: allow for
// that clock running fast and for the whole milliseconds the duration is sent in. A wide allowance
// costs nothing here: a stream's last packet arrives within milliseconds of a newer request's
// sending unless that request renewed the stream, so only a request of a few milliseconds could be
// taken for over too soon, whatever the allowance.
constexpr double DURATION_RATE_ALLOWANCE = 0.25;
constexpr std::chrono::milliseconds DURATION_SLACK{2};

// The bound by which a stream is over whatever became of its last packet: its duration twice over
// (a board clock far slow) and two seconds for the request to reach the board and the last packet
// to come back, after the request was sent; or two seconds after its latest packet, while packets
// still come later than that.
constexpr int EXPIRY_DURATIONS = 2;
constexpr std::chrono::seconds EXPIRY_GRACE{2};

std::uint64_t readMemTotal() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::uint64_t kib = 0;
    std::string unit;
    while (in >> key >> kib >> unit) {
        if (key == "MemTotal:") return kib * 1024;
    }
    return 0;
}

std::uint64_t readNumber(const char* path) {
    std::ifstream in(path);
    std::uint64_t value = 0;
    if (in >> value) return value;
    return 0;  // missing, or "max"
}

}  // namespace

std::size_t defaultEventLimit() {
    static const std::size_t limit = [] {
        constexpr std::uint64_t MAX_SHARE = std::uint64_t{4} << 30;
        constexpr std::uint64_t ASSUMED_MEMORY = std::uint64_t{8} << 30;
        std::uint64_t memory = readMemTotal();
        if (memory == 0) memory = ASSUMED_MEMORY;
        for (const char* path : {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
            const std::uint64_t cap = readNumber(path);
            if (cap != 0 && cap < memory) memory = cap;
        }
        const std::uint64_t share = std::min(memory / 8, MAX_SHARE);
        return static_cast<std::size_t>(share / sizeof(EventRecord));
    }();
    return limit;
}

EventQueue::EventQueue(Clock::time_point origin, std::chrono::nanoseconds tick)
    : clock_(origin, tick), times_(MAX_PACKET_EVENTS), limit_(defaultEventLimit()) {
    tail_ = new Segment;
    head_.segment = tail_;
}

EventQueue::~EventQueue() {
    for (Segment* s = head_.segment; s != nullptr;) {
        Segment* next = s->next;
        delete s;
        s = next;
    }
    for (Segment* s : spare_) delete s;
}

// ---- Requests

std::uint64_t EventQueue::addRequest(Clock::time_point sent, std::uint32_t durationMs) {
    LockGuard lock(mutex_);
    expireRequests(sent);
    // Packets from here on belong to this request (or to the stream it renews).
    lingering_ = false;
    const std::uint64_t ticket = nextTicket_++;
    open_.push_back(Request{ticket, sent, durationMs});
    ++counts_.requests;
    return ticket;
}

void EventQueue::withdrawRequest(std::uint64_t ticket) {
    {
        LockGuard lock(mutex_);
        const auto it = std::find_if(open_.begin(), open_.end(), [ticket](const Request& r) { return r.ticket == ticket; });
        if (it == open_.end()) return;
        open_.erase(it);
        --counts_.requests;
    }
    streamEnded_.notify_all();
}

std::optional<EventQueue::Clock::time_point> EventQueue::expiry() const {
    if (open_.empty()) return std::nullopt;
    // The newest request decides: a request while a stream runs moves that stream's end.
    const Request& newest = open_.back();
    const Clock::time_point bound = newest.sent + EXPIRY_DURATIONS * std::chrono::milliseconds(newest.durationMs) + EXPIRY_GRACE;
    // A stream whose packets are still coming is not over: a link slower than the board's rate
    // (a fast virtual board, a busy host) delivers the end of a stream after its time is up.
    if (counts_.lastPacket && *counts_.lastPacket > newest.sent) return std::max(bound, *counts_.lastPacket + EXPIRY_GRACE);
    return bound;
}

bool EventQueue::expireRequests(Clock::time_point now) const {
    const auto until = expiry();
    if (!until || now < *until) return false;
    counts_.expired += open_.size();
    open_.clear();
    lingering_ = true;
    // Whoever waits for the stream's end computes the same bound, so needs no notification.
    return true;
}

EventQueue::Clock::time_point EventQueue::mayStreamUntil(Clock::time_point now) const {
    LockGuard lock(mutex_);
    expireRequests(now);
    const auto until = expiry();
    return until ? std::max(now, *until) : now;
}

void EventQueue::boardRestarted() {
    {
        LockGuard lock(mutex_);
        counts_.abandoned += open_.size();
        open_.clear();
        lingering_ = false;
        clock_.restart();
    }
    streamEnded_.notify_all();
}

void EventQueue::setReceiving(bool receiving) {
    {
        LockGuard lock(mutex_);
        counts_.receiving = receiving;
    }
    streamEnded_.notify_all();
}

void EventQueue::testSetAwaiting(bool awaiting) {
    {
        LockGuard lock(mutex_);
        if (awaiting) {
            // As the tail of a stream whose requests are over: taken in until a last packet, a
            // request or a board restart, with no bound to wait for.
            if (open_.empty()) lingering_ = true;
        } else {
            open_.clear();
            lingering_ = false;
        }
    }
    streamEnded_.notify_all();
}

void EventQueue::testSetTick(std::chrono::nanoseconds tick) {
    LockGuard lock(mutex_);
    clock_ = EventClock(clock_.origin(), tick);
}

void EventQueue::endRequests(Clock::time_point arrival) {
    // The newest request whose stream could be over by now, with every older one. When none
    // could (a board clock far off the host's), the oldest: a last packet always ends one.
    std::size_t ending = 1;
    for (std::size_t i = open_.size(); i-- > 0;) {
        const Request& r = open_[i];
        const auto shortest = std::chrono::duration<double, std::milli>(r.durationMs * (1.0 - DURATION_RATE_ALLOWANCE));
        if (r.sent + std::chrono::duration_cast<Clock::duration>(shortest) - DURATION_SLACK <= arrival) {
            ending = i + 1;
            break;
        }
    }
    open_.erase(open_.begin(), open_.begin() + static_cast<std::ptrdiff_t>(ending));
    counts_.ended += ending;
}

// ---- Packets

EventQueue::Segment* EventQueue::newSegment() {
    if (!spare_.empty()) {
        Segment* s = spare_.back();
        spare_.pop_back();
        s->next = nullptr;
        s->used.store(0, std::memory_order_relaxed);
        return s;
    }
    return new Segment;
}

void EventQueue::storePacket(const std::uint8_t* body, std::size_t words, const EventClock::Placement& placement,
                             const std::int64_t* times, std::uint32_t arrivalMs) {
    const bool timesStored = !placement.exact;
    const std::size_t bytes = recordBytes(words, timesStored);
    std::size_t used = tail_->used.load(std::memory_order_relaxed);
    if (used + bytes > Segment::BYTES) {
        Segment* fresh = newSegment();  // may throw std::bad_alloc
        tail_->next = fresh;
        tail_ = fresh;
        used = 0;
    }
    const PacketHeader header{placement.upper, arrivalMs, static_cast<std::uint16_t>(words),
                              static_cast<std::uint16_t>(placement.key | (timesStored ? TIMES_STORED : 0))};
    std::uint8_t* at = tail_->bytes + used;
    std::memcpy(at, &header, sizeof header);
    std::memcpy(at + sizeof header, body, 2 * words);
    if (timesStored) std::memcpy(at + sizeof header + wordBytes(words), times, sizeof(std::int64_t) * words);
    tail_->used.store(used + bytes, std::memory_order_release);
}

EventQueue::PacketOutcome EventQueue::addPacket(const std::uint8_t* body, std::size_t words, bool last,
                                                Clock::time_point arrival) noexcept {
    PacketOutcome outcome;
    {
        LockGuard lock(mutex_);
        // Nobody asked for these, unless they are the late tail of an expired stream.
        if (open_.empty() && !lingering_) return outcome;
        counts_.lastPacket = arrival;
        for (std::size_t done = 0; done < words;) {
            const std::size_t count = std::min(words - done, MAX_PACKET_EVENTS);
            const std::uint8_t* part = body + 2 * done;
            done += count;
            // Every event is placed in time, kept or not, so that the next packet follows on.
            const EventClock::Placement placement = clock_.place(part, count, arrival, times_.data());

            const std::size_t waiting = static_cast<std::size_t>(tailIndex_ - headIndex_);
            const std::size_t room = limit_ > waiting ? limit_ - waiting : 0;
            std::size_t keep = std::min(count, room);
            counts_.received += count;
            counts_.droppedFull += count - keep;
            outcome.dropped += count - keep;
            if (keep != 0) {
                const auto sinceOrigin = std::chrono::duration_cast<std::chrono::milliseconds>(arrival - clock_.origin()).count();
                const auto arrivalMs = static_cast<std::uint32_t>(std::max<std::int64_t>(sinceOrigin, 0));
                try {
                    storePacket(part, keep, placement, times_.data(), arrivalMs);
                } catch (...) {
                    // Out of memory: these events are lost, and said so; the stream goes on.
                    counts_.droppedMemory += keep;
                    outcome.dropped += keep;
                    keep = 0;
                }
            }
            tailIndex_ += keep;
            counts_.queued += keep;
            outcome.queued += keep;
        }
        if (last) {
            // A late last packet of an expired stream ends nothing more: its requests are counted.
            if (!open_.empty()) {
                endRequests(arrival);
                outcome.ended = true;
            }
            lingering_ = false;
        }
    }
    if (outcome.ended) streamEnded_.notify_all();
    return outcome;
}

std::size_t EventQueue::pending() const {
    LockGuard lock(mutex_);
    return static_cast<std::size_t>(tailIndex_ - headIndex_);
}

void EventQueue::setLimit(std::size_t maxEvents) {
    LockGuard lock(mutex_);
    limit_ = maxEvents;
}

std::size_t EventQueue::limit() const {
    LockGuard lock(mutex_);
    return limit_;
}

bool EventQueue::waitStreamEnd(std::chrono::nanoseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    UniqueLock lock(mutex_);
    for (;;) {
        const auto now = Clock::now();
        expireRequests(now);
        if (open_.empty()) return true;
        if (!counts_.receiving || now >= deadline) return false;
        // Up to the open requests' bound at most: they expire then, if nothing else ends them.
        const auto until = expiry();
        streamEnded_.wait_until(lock.native(), until ? std::min(deadline, *until) : deadline);
    }
}

EventQueue::State EventQueue::state() const {
    LockGuard lock(mutex_);
    expireRequests(Clock::now());
    State s = counts_;
    s.awaiting = !open_.empty();
    s.pending = static_cast<std::size_t>(tailIndex_ - headIndex_);
    s.limit = limit_;
    return s;
}

EventQueue::TimeBase EventQueue::timeBase() const {
    LockGuard lock(mutex_);
    return TimeBase{clock_.origin(), clock_.tick(), clock_.estimate()};
}

}  // namespace trelk
