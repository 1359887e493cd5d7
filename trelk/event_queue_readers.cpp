// The event queue's readers: the Reader hold, and taking events out of the stored packets, as
// records with their time or as the board reported them.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

#include "trelk/byte_order.hpp"
#include "trelk/event_queue.hpp"
#include "trelk/event_storage.hpp"
#include "trelk/protocol.hpp"

namespace trelk {

using namespace event_storage;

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
        return (word >> AERO_ADDRESS_SHIFT) | (std::uint64_t{word & AERO_TIMESTAMP_MASK} << 16) | arrival;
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
        const std::int64_t time = candidateTick(upper, key, static_cast<std::uint16_t>(word & AERO_TIMESTAMP_MASK));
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
        return {static_cast<std::uint32_t>(word & AERO_TIMESTAMP_MASK), static_cast<std::uint32_t>(word >> AERO_ADDRESS_SHIFT)};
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

}  // namespace trelk
