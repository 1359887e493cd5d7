#include "trelk/event_queue.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "trelk/byte_order.hpp"

namespace trelk {

namespace {

constexpr std::uint16_t STAMP_MASK = 0x1FFF;
constexpr unsigned ADDRESS_SHIFT = 13;

// A stored packet: this header, then its words as they came, padded to 8 bytes, then (only when
// TIMES_STORED is set) every event's session tick.
struct PacketHeader {
    std::int64_t upper;  // with the key: each event's time (candidateTick)
    std::uint32_t arrivalMs;
    std::uint16_t count;
    std::uint16_t key;   // the clock's key in bits 0-12, and TIMES_STORED
};
static_assert(sizeof(PacketHeader) == 16);
constexpr std::uint16_t KEY_MASK = 0x1FFF;
constexpr std::uint16_t TIMES_STORED = 0x8000;

constexpr std::size_t wordBytes(std::size_t words) noexcept { return (2 * words + 7) & ~std::size_t{7}; }
constexpr std::size_t recordBytes(std::size_t words, bool timesStored) noexcept {
    return sizeof(PacketHeader) + wordBytes(words) + (timesStored ? sizeof(std::int64_t) * words : 0);
}
constexpr std::size_t recordBytes(const PacketHeader& header) noexcept {
    return recordBytes(header.count, (header.key & TIMES_STORED) != 0);
}

// The most events the clock places at a time: a packet's worth (a longer body is taken as
// several packets arriving together).
constexpr std::size_t MAX_PACKET_EVENTS = 511;

// How many emptied blocks stay allocated for the next packets.
constexpr std::size_t SPARE_SEGMENTS = 4;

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

struct EventQueue::Segment {
    static constexpr std::size_t BYTES = 64 * 1024 - 64;
    Segment* next = nullptr;                // set under mutex_ before any packet goes in after it
    std::atomic<std::size_t> used{0};       // bytes of whole packets; published after they are written
    alignas(8) std::uint8_t bytes[BYTES];
};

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

// ---- Readers

namespace {

std::uint16_t loadWord(const std::uint8_t* p) noexcept {
    std::uint16_t raw;
    std::memcpy(&raw, p, sizeof raw);
    return fromBigEndian16(raw);
}

// Records of a run of words, written as the two 8-byte halves of EventRecord: the time, then
// address, stamp and arrival. Each time follows from its own word and the packet's header (or
// is read from the packet's stored times), so the loop carries nothing from one event to the next.
void recordRun(const std::uint8_t* __restrict words, std::size_t count, const PacketHeader& header,
               const std::uint8_t* __restrict times, std::uint8_t* __restrict out) {
    static_assert(offsetof(EventRecord, address) == 8 && offsetof(EventRecord, timestamp) == 10 &&
                  offsetof(EventRecord, arrivalMs) == 12 && std::endian::native == std::endian::little);
    const std::uint64_t arrival = std::uint64_t{header.arrivalMs} << 32;
    const auto rest = [arrival](std::uint32_t word) {
        return (word >> ADDRESS_SHIFT) | (std::uint64_t{word & STAMP_MASK} << 16) | arrival;
    };
    if (times != nullptr) {
        for (std::size_t k = 0; k < count; ++k) {
            const std::uint64_t second = rest(loadWord(words + 2 * k));
            std::memcpy(out + sizeof(EventRecord) * k, times + sizeof(std::int64_t) * k, sizeof(std::int64_t));
            std::memcpy(out + sizeof(EventRecord) * k + 8, &second, sizeof second);
        }
        return;
    }
    const std::int64_t upper = header.upper;
    const auto key = static_cast<std::uint16_t>(header.key & KEY_MASK);
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint32_t word = loadWord(words + 2 * k);
        const std::int64_t time = candidateTick(upper, key, static_cast<std::uint16_t>(word & STAMP_MASK));
        const std::uint64_t second = rest(word);
        std::memcpy(out + sizeof(EventRecord) * k, &time, sizeof time);
        std::memcpy(out + sizeof(EventRecord) * k + 8, &second, sizeof second);
    }
}

}  // namespace

template <bool Times, class Sink>
void EventQueue::walk(Cursor& cursor, std::uint64_t end, std::size_t max, Sink&& sink) {
    std::size_t done = 0;
    while (cursor.index < end && done < max) {
        Segment* segment = cursor.segment;
        if (cursor.offset >= segment->used.load(std::memory_order_acquire)) {
            // Events remain, so this block was finished and the next one linked before `end`
            // was read.
            cursor.segment = segment->next;
            cursor.offset = 0;
            cursor.inPacket = 0;
            continue;
        }
        PacketHeader header;
        const std::uint8_t* packet = segment->bytes + cursor.offset;
        std::memcpy(&header, packet, sizeof header);
        const std::uint8_t* words = packet + sizeof header + 2 * cursor.inPacket;
        const std::size_t n = std::min({static_cast<std::size_t>(header.count) - cursor.inPacket,
                                        static_cast<std::size_t>(end - cursor.index), max - done});
        if constexpr (Times) {
            const std::uint8_t* times = (header.key & TIMES_STORED) != 0
                                            ? packet + sizeof header + wordBytes(header.count) + sizeof(std::int64_t) * cursor.inPacket
                                            : nullptr;
            sink(words, n, header, times);
        } else {
            sink(words, n);
        }
        cursor.inPacket += n;
        cursor.index += n;
        done += n;
        if (cursor.inPacket == header.count) {
            cursor.offset += recordBytes(header);
            cursor.inPacket = 0;
        }
    }
}

namespace {

// Reads big-endian AER words as output events, so that a run of them goes into a vector with
// one insert: one capacity check, no per-event bookkeeping.
class WordReader {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = VorixOutputEvent;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = VorixOutputEvent;

    WordReader() = default;
    explicit WordReader(const std::uint8_t* word) noexcept : word_(word) {}
    VorixOutputEvent operator*() const noexcept {
        const std::uint16_t word = loadWord(word_);
        return {static_cast<std::uint32_t>(word & STAMP_MASK), static_cast<std::uint32_t>(word >> ADDRESS_SHIFT)};
    }
    WordReader& operator++() noexcept {
        word_ += 2;
        return *this;
    }
    WordReader operator++(int) noexcept {
        WordReader old = *this;
        word_ += 2;
        return old;
    }
    bool operator==(const WordReader&) const = default;
    difference_type operator-(const WordReader& other) const noexcept { return (word_ - other.word_) / 2; }

private:
    const std::uint8_t* word_ = nullptr;
};

}  // namespace

std::uint64_t EventQueue::snapshotEnd() const {
    LockGuard lock(mutex_);
    return tailIndex_;
}

void EventQueue::advanceHead(const Cursor& to) {
    // Blocks before the one `to` stands in are no longer needed (the receive thread only ever
    // writes into the last block, which `to` cannot have left).
    std::vector<Segment*> done;
    for (Segment* s = head_.segment; s != to.segment; s = s->next) done.push_back(s);
    head_ = to;
    std::size_t kept = 0;
    {
        LockGuard lock(mutex_);
        headIndex_ = to.index;
        while (kept < done.size() && spare_.size() < SPARE_SEGMENTS) spare_.push_back(done[kept++]);
    }
    for (std::size_t i = kept; i < done.size(); ++i) delete done[i];
}

// A Reader's hold outlives its constructor and lock(), which the analysis cannot follow: held()
// asserts it where it is used.

EventQueue::Reader::Reader(EventQueue& queue) : queue_(queue) { lock(); }

EventQueue::Reader::Reader(EventQueue& queue, std::try_to_lock_t) NO_THREAD_SAFETY_ANALYSIS : queue_(queue) {
    queue_.refuseSecondTake();
    owns_ = queue_.readers_.try_lock();
    if (owns_) queue_.readerThread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void EventQueue::Reader::lock() NO_THREAD_SAFETY_ANALYSIS {
    if (owns_) return;
    queue_.refuseSecondTake();
    queue_.readers_.lock();
    queue_.readerThread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    owns_ = true;
}

EventQueue::Reader::~Reader() NO_THREAD_SAFETY_ANALYSIS {
    if (!owns_) return;
    queue_.readerThread_.store(std::thread::id{}, std::memory_order_relaxed);
    queue_.readers_.unlock();
}

void EventQueue::refuseSecondTake() const {
    // Only this thread stores its own id there, so a stale value read here is never this one's.
    if (readerThread_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        throw std::runtime_error("events are already being taken from this queue on this thread (a take started "
                                 "while another one was under way, as by a finaliser that ran while a list of "
                                 "events was built); take them after it");
    }
}

void EventQueue::held(const Reader& reader) const {
    if (&reader.queue_ != this || !reader.owns_) throw std::logic_error("EventQueue: a Reader that does not hold this queue");
}

std::size_t EventQueue::takeRecords(void* out, std::size_t max) {
    const Reader reader(*this);
    held(reader);
    const std::uint64_t end = snapshotEnd();
    Cursor cursor = head_;
    auto* bytes = static_cast<std::uint8_t*>(out);
    std::size_t n = 0;
    walk<true>(cursor, end, max, [&](const std::uint8_t* words, std::size_t count, const PacketHeader& header,
                                     const std::uint8_t* times) {
        recordRun(words, count, header, times, bytes + sizeof(EventRecord) * n);
        n += count;
    });
    advanceHead(cursor);
    return n;
}

void EventQueue::peekAll(const Reader& reader, Peek& peek) const {
    held(reader);
    const std::uint64_t end = snapshotEnd();
    peek.events.clear();
    const auto count = static_cast<std::size_t>(end - head_.index);
    peek.events.reserve(count);  // may throw: nothing has moved
    Cursor cursor = head_;
    walk<false>(cursor, end, count, [&](const std::uint8_t* words, std::size_t n) {
        peek.events.insert(peek.events.end(), WordReader(words), WordReader(words + 2 * n));
    });
    peek.end = cursor;
}

void EventQueue::commit(const Reader& reader, const Peek& peek) {
    held(reader);
    // Under one hold nobody else moved the head; a peek from an earlier hold would be stale.
    if (peek.end.index - peek.events.size() != head_.index) {
        throw std::logic_error("EventQueue: commit of a peek made under another Reader");
    }
    advanceHead(peek.end);
}

std::vector<VorixOutputEvent> EventQueue::takeAll() {
    const Reader reader(*this);
    Peek peek;
    peekAll(reader, peek);
    commit(reader, peek);
    return std::move(peek.events);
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
