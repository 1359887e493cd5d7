#pragma once
// The chip's output events between the receive thread and whoever reads them.
//
// EventQueue holds the event requests that are still streaming, and the events that have arrived
// but not been taken yet. It does no I/O: the receive thread hands it each AER output packet with
// the time the packet arrived, the command thread tells it about requests, and readers take the
// events, either as the board reports them (VorixOutputEvent) or as EventRecord, which adds the
// event's continuous time (EventClock) and the host time of its packet.
//
// Storage: each packet is kept as it came (its words in wire order) behind a 16-byte header, in
// 64 KiB blocks: about 2 bytes per event for full packets, 24 for a packet of one event. The
// header holds what the event clock needs to give each event its time from its stamp alone; the
// rare packet with an event the clock placed at a bound (docs/events.md) keeps every event's time
// after its words. Taking events decodes them straight into the reader's memory; the copying runs
// without the lock that the receive thread needs, so a large take never holds up the stream.
//
// Bound: at most limit() events wait (DEFAULT_EVENT_LIMIT unless set). Events that find the queue
// full are dropped and counted, as are events that could not be stored because memory ran out;
// nothing else is lost and the receive thread goes on.
//
// Requests: a request is streaming from addRequest until a last packet (type 6) ends it. The
// board runs one stream at a time, and a request while one runs moves that stream's end, so a last
// packet ends the newest request it can belong to and every older one: a last packet that arrives
// before a request could have run its duration (on a board clock up to a quarter fast) belongs to
// the stream before it, and the newer request stays open for its own last packet.
//
// Every stream ends: when the newest open request's time is over by its bound (twice its duration
// plus two seconds after it was sent, see mayStreamUntil) and no last packet has ended it, it and
// every older one count as expired, as if their last packet had come. That happens on the first
// look at the queue after the bound (state, waitStreamEnd, mayStreamUntil, a packet, a request);
// no thread of its own watches the clock. Packets that still come after it (a board clock far
// slow, a host that stalled while the board went on) are taken in as the expired stream's, until
// a last packet, a new request or a board restart: they can only be its events.
//
// Readers: a take is atomic. Readers hold the queue's reader lock through a Reader (takeRecords
// and takeAll hold one of their own), so every event is handed out once whichever readers run in
// whichever threads. A thread that holds a Reader and starts another take of the same queue (a
// finaliser that reads events while a caller's list is built) gets an exception at once instead
// of waiting for itself.
//
// Threads: every member function may be called from any thread. The receive thread is never held
// up by more than a short bookkeeping step, nor by readers.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "trelk/event_clock.hpp"
#include "support/thread_annotations.hpp"
#include "trelk/vorix_output_event.hpp"

namespace trelk {

// One event with its continuous time: what lab code gets in arrays. 16 bytes, no padding,
// little-endian on every host this runs on.
struct EventRecord {
    std::int64_t time;        // session ticks (1.024 ms), continuous across wraps, requests and restarts
    std::uint16_t address;    // output address, 0 to 7
    std::uint16_t timestamp;  // the 13-bit stamp as the board sent it
    std::uint32_t arrivalMs;  // host steady time its packet arrived, in ms after the clock's origin
};
static_assert(sizeof(EventRecord) == 16);

// The default bound: an eighth of physical memory (or of the cgroup's limit), at most 4 GiB, in
// events of 16 bytes, the size each takes once read into an array. At the board's top rate (some
// 60 million events per second over a virtual link, a few million over USB) that is seconds to
// minutes of unread stream; at lab rates it is days.
std::size_t defaultEventLimit();

class EventQueue {
    struct Segment;
    // A reader's place in the queue.
    struct Cursor {
        Segment* segment = nullptr;
        std::size_t offset = 0;       // byte offset of the current packet's header
        std::size_t inPacket = 0;     // events of the current packet already passed
        std::uint64_t index = 0;      // absolute index of the next event
    };

public:
    using Clock = std::chrono::steady_clock;

    explicit EventQueue(Clock::time_point origin = Clock::now(), std::chrono::nanoseconds tick = EVENT_TICK);
    ~EventQueue();
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // ---- Requests (command thread)
    // A request for `durationMs` is about to be sent at `sent`; returns its ticket. Until a last
    // packet ends it, packets are taken in.
    std::uint64_t addRequest(Clock::time_point sent, std::uint32_t durationMs);
    // The request could not be sent after all.
    void withdrawRequest(std::uint64_t ticket);
    // The board restarted: its streams are gone (their requests count as abandoned), and its
    // clock starts again.
    void boardRestarted();
    // Whether a receive thread is there to deliver packets; waits for a stream's end give up
    // at once while none is.
    void setReceiving(bool receiving);

    // ---- Packets (receive thread)
    struct PacketOutcome {
        std::size_t queued = 0;
        std::size_t dropped = 0;  // over the bound or out of memory
        bool ended = false;       // a last packet that ended at least one request
    };
    // An AER output packet's body (`words` big-endian 16-bit words) that arrived at `arrival`.
    // Packets that nobody requested are ignored whole. Never throws.
    PacketOutcome addPacket(const std::uint8_t* body, std::size_t words, bool last, Clock::time_point arrival) noexcept;

    // ---- Readers
    // A reader's hold on the queue: while it lives, no other reader takes events, so what it
    // peeks is exactly what it commits. Not movable; one per take.
    class Reader {
    public:
        // Waits until no other reader holds the queue. Throws std::runtime_error when this
        // thread already holds a Reader of this queue (it would wait for itself).
        explicit Reader(EventQueue& queue);
        // Does not wait: owns() says whether the hold was had; lock() waits for it.
        Reader(EventQueue& queue, std::try_to_lock_t);
        ~Reader();
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;
        bool owns() const noexcept { return owns_; }
        void lock();

    private:
        friend class EventQueue;
        EventQueue& queue_;
        bool owns_ = false;
    };

    // Moves up to `max` oldest events into `out` as records; returns how many. `out` needs no
    // alignment (records are copied in byte-wise). Holds a Reader of its own while it copies.
    std::size_t takeRecords(void* out, std::size_t max);
    std::size_t takeRecords(EventRecord* out, std::size_t max) { return takeRecords(static_cast<void*>(out), max); }
    // Every waiting event as the board reported it, oldest first. The events leave the queue only
    // once the vector is built, so a failed allocation loses nothing.
    std::vector<VorixOutputEvent> takeAll();
    // The same in two steps under one hold, for a caller whose own result may fail to build:
    // peekAll copies the events without removing them, commit removes exactly those. The Reader
    // must hold this queue; without commit nothing leaves.
    struct Peek {
        std::vector<VorixOutputEvent> events;
        Cursor end;  // where the queue's head goes on commit
    };
    // Into `peek`, whose vector keeps its storage from the last time.
    void peekAll(const Reader& reader, Peek& peek) const;
    void commit(const Reader& reader, const Peek& peek);

    std::size_t pending() const;
    void setLimit(std::size_t maxEvents);
    std::size_t limit() const;

    // Waits until no request is streaming (their last packet came, or their time is over by the
    // bound of mayStreamUntil); false when `timeout` passed first or no receive thread is left to
    // end the stream.
    bool waitStreamEnd(std::chrono::nanoseconds timeout) const;

    struct State {
        bool awaiting = false;
        std::uint64_t requests = 0;       // requests made (withdrawn ones not counted)
        std::uint64_t ended = 0;          // requests a last packet ended
        std::uint64_t abandoned = 0;      // requests a board restart ended
        std::uint64_t expired = 0;        // requests whose time was over by its bound with no last packet
        std::uint64_t received = 0;       // events that arrived while requested
        std::uint64_t queued = 0;         // of them, queued (the rest were dropped)
        std::uint64_t droppedFull = 0;    // dropped: the queue was at its bound
        std::uint64_t droppedMemory = 0;  // dropped: no memory to store them
        std::size_t pending = 0;
        std::size_t limit = 0;
        std::optional<Clock::time_point> lastPacket;  // arrival of the last requested AER packet
        bool receiving = false;
    };
    State state() const;

    // Until when the board may still be streaming for the open requests: the newest request's
    // duration twice over (a board clock far off) plus two seconds after it was sent; `now` when
    // none is open. A silence on the line before
    // then is a pause in a stream, not its end; after it the open requests have expired.
    Clock::time_point mayStreamUntil(Clock::time_point now) const;

    struct TimeBase {
        Clock::time_point origin;  // host steady time that arrivalMs counts from
        std::chrono::nanoseconds tick;
        EventClock::Estimate estimate;
    };
    TimeBase timeBase() const;

private:
    // The tests' way in (trelk/testing/session_probe.hpp).
    friend class SessionProbe;
    // Takes packets in as the late tail of a stream whose requests are over (true: until a last
    // packet, a request or a board restart; the queue waits for no bound then), or drops every open
    // request and takes none (false).
    void testSetAwaiting(bool awaiting);
    // A board whose tick is `tick` (for many wraps in little time); starts the event clock afresh.
    void testSetTick(std::chrono::nanoseconds tick);

    // Walks from `cursor` over up to `max` events below `end`, handing `sink` runs of words of one
    // packet: (pointer to the first, count), and with Times also the packet's header and where
    // the run's stored times start (null when the packet stores none: its times follow from the
    // header alone).
    template <bool Times, class Sink>
    static void walk(Cursor& cursor, std::uint64_t end, std::size_t max, Sink&& sink);
    std::uint64_t snapshotEnd() const EXCLUDES(mutex_);
    // Checks that `reader` holds this queue (the analysis then knows readers_ is held).
    void held(const Reader& reader) const ASSERT_CAPABILITY(readers_);
    // Throws when this thread holds a Reader of this queue already.
    void refuseSecondTake() const;
    void advanceHead(const Cursor& to) REQUIRES(readers_) EXCLUDES(mutex_);
    void storePacket(const std::uint8_t* body, std::size_t words, const EventClock::Placement& placement,
                     const std::int64_t* times, std::uint32_t arrivalMs) REQUIRES(mutex_);
    Segment* newSegment() REQUIRES(mutex_);
    void endRequests(Clock::time_point arrival) REQUIRES(mutex_);
    // When the open requests expire: the newest one's bound; none while none is open.
    std::optional<Clock::time_point> expiry() const REQUIRES(mutex_);
    // Expires the open requests if `now` is past their bound; true if it did.
    bool expireRequests(Clock::time_point now) const REQUIRES(mutex_);

    // What the receive thread touches. Taken after readers_ when both are held.
    mutable Mutex mutex_ ACQUIRED_AFTER(readers_);
    mutable std::condition_variable streamEnded_;
    struct Request {
        std::uint64_t ticket;
        Clock::time_point sent;
        std::uint32_t durationMs;
    };
    // Mutable: requests expire with time, and any look at the queue may be the first after that.
    mutable std::deque<Request> open_ GUARDED_BY(mutex_);
    // Requests expired without a last packet: their stream's late packets are still taken in.
    mutable bool lingering_ GUARDED_BY(mutex_) = false;
    std::uint64_t nextTicket_ GUARDED_BY(mutex_) = 1;
    mutable State counts_ GUARDED_BY(mutex_);
    EventClock clock_ GUARDED_BY(mutex_);
    std::vector<std::int64_t> times_ GUARDED_BY(mutex_);  // one packet's times, when the clock gives them
    Segment* tail_ GUARDED_BY(mutex_) = nullptr;      // the block packets are appended to
    std::uint64_t tailIndex_ GUARDED_BY(mutex_) = 0;  // absolute index one past the last queued event
    std::uint64_t headIndex_ GUARDED_BY(mutex_) = 0;  // absolute index of the oldest queued event (copy of head_.index)
    std::vector<Segment*> spare_ GUARDED_BY(mutex_);  // emptied blocks kept for reuse
    std::size_t limit_ GUARDED_BY(mutex_);

    // Serialises readers (through Reader); held without mutex_ while copying.
    mutable Mutex readers_;
    // The thread whose Reader holds readers_, so that a second take on it refuses at once.
    std::atomic<std::thread::id> readerThread_{};
    Cursor head_ GUARDED_BY(readers_);
};

}  // namespace trelk
