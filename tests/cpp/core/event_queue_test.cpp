// The output event queue: its bound and what it counts, its readers (each event handed out once,
// whichever threads take), the requests that open and close it and the bound by which every stream
// ends, a reader racing the receive thread, and memory running out under a real RLIMIT_AS.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "event_feed.hpp"
#include "trelk/testing/session_probe.hpp"

namespace {

using eventtest::bigEndian;
using eventtest::Feed;
using eventtest::hostAt;
using trelk::EventQueue;
using trelk::EventRecord;

// `count` words whose stamps count up from `first` (address = stamp's bits 13..15 of the count).
std::vector<std::uint8_t> countingWords(std::uint32_t first, std::size_t count) {
    std::vector<std::uint16_t> words(count);
    for (std::size_t i = 0; i < count; ++i) words[i] = static_cast<std::uint16_t>(first + i);
    return bigEndian(words);
}

// Feeds `packets` packets of `size` counting words starting at `first`; returns the next count.
std::uint32_t feedCounting(EventQueue& queue, std::uint32_t first, std::size_t packets, std::size_t size,
                           double arrivalS = 1.0) {
    for (std::size_t p = 0; p < packets; ++p) {
        const auto bytes = countingWords(first, size);
        queue.addPacket(bytes.data(), size, false, hostAt(arrivalS));
        first += static_cast<std::uint32_t>(size);
    }
    return first;
}

// The raw words of records, as counted by countingWords.
void expectCounting(const std::vector<EventRecord>& records, std::uint32_t first) {
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto expected = static_cast<std::uint16_t>(first + i);
        ASSERT_EQ((records[i].address << 13) | records[i].timestamp, expected) << "record " << i;
    }
}

std::vector<EventRecord> take(EventQueue& queue, std::size_t max) {
    std::vector<EventRecord> records(max);
    records.resize(queue.takeRecords(records.data(), max));
    return records;
}

TEST(EventQueue, PastItsLimitEventsAreDroppedAndCountedAndTheOldestKept) {
    EventQueue queue(eventtest::kOrigin);
    trelk::SessionProbe::setAwaiting(queue, true);
    queue.setLimit(1000);
    feedCounting(queue, 0, 3, 511);
    EXPECT_EQ(queue.pending(), 1000u);
    auto state = queue.state();
    EXPECT_EQ(state.received, 1533u);
    EXPECT_EQ(state.queued, 1000u);
    EXPECT_EQ(state.droppedFull, 533u);
    EXPECT_EQ(state.droppedMemory, 0u);

    const auto first = take(queue, 300);
    expectCounting(first, 0);
    // Room for 300 again: the next packet's first 300 events go in, the rest is dropped.
    const auto outcome = queue.addPacket(countingWords(5000, 511).data(), 511, false, hostAt(2.0));
    EXPECT_EQ(outcome.queued, 300u);
    EXPECT_EQ(outcome.dropped, 211u);
    auto rest = take(queue, 2000);
    ASSERT_EQ(rest.size(), 1000u);
    expectCounting({rest.begin(), rest.begin() + 700}, 300);
    expectCounting({rest.begin() + 700, rest.end()}, 5000);
    EXPECT_EQ(queue.state().droppedFull, 533u + 211u);

    queue.setLimit(0);
    EXPECT_EQ(queue.addPacket(countingWords(0, 5).data(), 5, false, hostAt(3.0)).dropped, 5u);
    EXPECT_EQ(queue.pending(), 0u);
}

TEST(EventQueue, DefaultLimitIsAShareOfMemoryInSixteenByteEvents) {
    const std::size_t limit = trelk::defaultEventLimit();
    EXPECT_EQ(EventQueue(eventtest::kOrigin).limit(), limit);
    EXPECT_LE(limit * sizeof(EventRecord), std::size_t{4} << 30);
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::uint64_t kib = 0;
    ASSERT_TRUE(meminfo >> key >> kib);
    EXPECT_LE(limit * sizeof(EventRecord), kib * 1024 / 8);
    EXPECT_GE(limit, std::size_t{1} << 20) << "room for a useful stream on any machine this runs on";
}

TEST(EventQueue, ReadersSeeEveryEventOnceInOrderWhateverTheyTakeAtATime) {
    EventQueue queue(eventtest::kOrigin);
    trelk::SessionProbe::setAwaiting(queue, true);
    // Packets of every size, across many storage blocks.
    std::uint32_t next = 0;
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) next = feedCounting(queue, next, 1, 1 + rng() % 511);
    ASSERT_EQ(queue.pending(), next);

    // A peek without commit removes nothing; commit removes exactly what was peeked.
    EventQueue::Peek peek;
    {
        const EventQueue::Reader reader(queue);
        queue.peekAll(reader, peek);
    }
    ASSERT_EQ(peek.events.size(), next);
    EXPECT_EQ(queue.pending(), next);
    std::vector<EventRecord> all;
    std::uint32_t taken = 0;
    while (taken < next / 2) {
        auto chunk = take(queue, 1 + rng() % 2000);
        taken += static_cast<std::uint32_t>(chunk.size());
        all.insert(all.end(), chunk.begin(), chunk.end());
    }
    {
        // A peek from before those takes is not committed over them.
        const EventQueue::Reader reader(queue);
        EXPECT_THROW(queue.commit(reader, peek), std::logic_error);
    }
    const std::uint32_t extra = feedCounting(queue, next, 1, 100) - next;
    {
        const EventQueue::Reader reader(queue);
        EventQueue::Peek rest;
        queue.peekAll(reader, rest);
        ASSERT_EQ(rest.events.size(), next - taken + extra);
        queue.commit(reader, rest);
    }
    EXPECT_EQ(queue.pending(), 0u);

    expectCounting(all, 0);
    for (std::size_t i = 0; i < peek.events.size(); ++i) {
        ASSERT_EQ(peek.events[i].timestamp, i & 0x1FFF);
        ASSERT_EQ(peek.events[i].address, (i >> 13) & 7);
    }
    // The continuous time of the events taken in pieces is that of one walk through them.
    for (std::size_t i = 1; i < all.size(); ++i) ASSERT_EQ(all[i].time - all[i - 1].time, 1) << i;
}

TEST(EventQueue, RecordsNeedNoAlignedBuffer) {
    EventQueue queue(eventtest::kOrigin);
    trelk::SessionProbe::setAwaiting(queue, true);
    feedCounting(queue, 40, 1, 3);
    std::vector<std::uint8_t> bytes(3 * sizeof(EventRecord) + 1);
    ASSERT_EQ(queue.takeRecords(bytes.data() + 1, 3), 3u);
    EventRecord third;
    std::memcpy(&third, bytes.data() + 1 + 2 * sizeof(EventRecord), sizeof third);
    EXPECT_EQ(third.timestamp, 42u);
}

TEST(EventQueue, PacketsNobodyRequestedAreIgnoredWhole) {
    Feed feed;
    EXPECT_EQ(feed.packet({1, 2, 3}, 1.0).queued, 0u);
    EXPECT_FALSE(feed.packet({}, 1.1, true).ended);
    const auto state = feed.queue.state();
    EXPECT_EQ(state.received, 0u);
    EXPECT_EQ(state.ended, 0u);
    EXPECT_FALSE(state.lastPacket.has_value());
}

// A last packet ends the newest request it can belong to and every older one.
TEST(EventQueue, ALastPacketEndsOnlyTheRequestsItCanBelongTo) {
    struct Case {
        const char* name;
        std::vector<std::pair<double, std::uint32_t>> requests;  // sent at (s), duration (ms)
        double lastPacketAt;
        std::uint64_t ended;
    };
    const Case cases[] = {
        {"one request, its end", {{1.0, 1000}}, 2.001, 1},
        {"a second request sent while the first one's end was on its way", {{1.0, 1000}, {1.999, 500}}, 2.0005, 1},
        {"a second request that extended the stream", {{1.0, 1000}, {1.5, 1000}}, 2.501, 2},
        {"a short second request that cut the stream short", {{1.0, 10'000}, {1.5, 100}}, 1.601, 2},
        {"three in a row, the end of the second", {{1.0, 100}, {1.05, 100}, {1.149, 500}}, 1.1502, 2},
        {"an end that comes before any could be over (fast board clock)", {{1.0, 1000}, {1.1, 1000}}, 1.2, 1},
        // The board times the renewed stream on its own clock: its end comes early by as much.
        {"a renewal on a board clock 0.2 % fast", {{1.0, 60'000}, {2.0, 10'000}}, 2.0 + 10.0 / 1.002 + 0.0005, 2},
        {"a renewal on a board clock 20 % fast", {{1.0, 60'000}, {2.0, 1000}}, 2.0 + 1.0 / 1.2 + 0.0005, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Feed feed;
        for (const auto& [at, ms] : c.requests) feed.request(at, ms);
        EXPECT_TRUE(feed.packet({}, c.lastPacketAt, true).ended);
        const auto state = feed.queue.state();
        EXPECT_EQ(state.ended, c.ended);
        EXPECT_EQ(state.awaiting, c.ended < c.requests.size());
        // Events that follow are still taken in while a request is open.
        EXPECT_EQ(feed.packet({5}, c.lastPacketAt + 0.01).queued, c.ended < c.requests.size() ? 1u : 0u);
    }
}

TEST(EventQueue, AWithdrawnRequestIsNotCounted) {
    EventQueue queue(eventtest::kOrigin);
    const auto ticket = queue.addRequest(hostAt(1.0), 100);
    EXPECT_TRUE(queue.state().awaiting);
    queue.withdrawRequest(ticket);
    const auto state = queue.state();
    EXPECT_FALSE(state.awaiting);
    EXPECT_EQ(state.requests, 0u);
}

TEST(EventQueue, WaitingForTheStreamsEnd) {
    EventQueue queue(eventtest::kOrigin);
    queue.setReceiving(true);
    EXPECT_TRUE(queue.waitStreamEnd(std::chrono::seconds(0))) << "nothing requested";
    queue.addRequest(EventQueue::Clock::now(), 100);
    EXPECT_FALSE(queue.waitStreamEnd(std::chrono::milliseconds(1))) << "a stream runs";

    // The last packet comes from another thread while this one waits.
    std::atomic<bool> waiting{false};
    std::thread receiver([&] {
        while (!waiting.load()) std::this_thread::yield();
        queue.addPacket(nullptr, 0, true, EventQueue::Clock::now());
    });
    waiting.store(true);
    EXPECT_TRUE(queue.waitStreamEnd(std::chrono::seconds(60)));
    receiver.join();

    // With no receive thread left, nothing can end the stream: no waiting for the time-out.
    queue.addRequest(EventQueue::Clock::now(), 100);
    queue.setReceiving(false);
    const auto start = EventQueue::Clock::now();
    EXPECT_FALSE(queue.waitStreamEnd(std::chrono::seconds(600)));
    EXPECT_LT(EventQueue::Clock::now() - start, std::chrono::seconds(300));
}

// Requests made `ago` before now, so that their bound (twice the duration plus 2 s after they were
// sent) falls where a test needs it on the real clock, which is what state() and waits read.
EventQueue::Clock::time_point before(std::chrono::milliseconds ago) { return EventQueue::Clock::now() - ago; }

// A stream whose last packet never comes ends at its bound all the same: a wait for it returns
// then, and it counts as expired, not ended.
TEST(EventQueue, AStreamWhoseLastPacketNeverComesExpiresAtItsBound) {
    EventQueue queue;
    queue.setReceiving(true);
    const auto sent = before(std::chrono::milliseconds(2000));
    queue.addRequest(sent, 100);
    const auto bound = sent + std::chrono::milliseconds(2200);
    EXPECT_EQ(queue.mayStreamUntil(sent), bound);
    EXPECT_TRUE(queue.state().awaiting) << "not before its bound";
    EXPECT_EQ(queue.addPacket(countingWords(0, 3).data(), 3, false, EventQueue::Clock::now()).queued, 3u);

    const auto start = EventQueue::Clock::now();
    EXPECT_TRUE(queue.waitStreamEnd(std::chrono::seconds(20)));
    EXPECT_GE(EventQueue::Clock::now(), bound);
    EXPECT_LT(EventQueue::Clock::now() - start, std::chrono::seconds(10));
    auto state = queue.state();
    EXPECT_FALSE(state.awaiting);
    EXPECT_EQ(state.requests, 1u);
    EXPECT_EQ(state.expired, 1u);
    EXPECT_EQ(state.ended, 0u);
    const auto now = EventQueue::Clock::now();
    EXPECT_EQ(queue.mayStreamUntil(now), now);

    // Late packets are still its stream's (a board clock far slow, a host that stalled): kept,
    // until a last packet closes it; it stays counted as expired.
    EXPECT_EQ(queue.addPacket(countingWords(3, 2).data(), 2, false, now).queued, 2u);
    EXPECT_FALSE(queue.addPacket(countingWords(5, 1).data(), 1, true, now).ended);
    EXPECT_EQ(queue.addPacket(countingWords(6, 4).data(), 4, false, now).queued, 0u) << "nobody asked for these";
    state = queue.state();
    EXPECT_EQ(state.received, 6u);
    EXPECT_EQ(state.expired, 1u);
    EXPECT_EQ(state.ended, 0u);
    expectCounting(take(queue, 100), 0);

    // A new request is no longer held up: it streams and ends as usual.
    queue.addRequest(EventQueue::Clock::now(), 100);
    EXPECT_TRUE(queue.state().awaiting);
    EXPECT_TRUE(queue.addPacket(nullptr, 0, true, EventQueue::Clock::now()).ended);
    EXPECT_EQ(queue.state().ended, 1u);
}

// A stream whose packets still come after its time is up (a link slower than the board's rate)
// is not cut off under them: it ends at its last packet, or two seconds after its latest one.
TEST(EventQueue, AStreamStillDeliveringPastItsBoundIsNotCutOff) {
    EventQueue queue;
    queue.setReceiving(true);
    queue.addRequest(before(std::chrono::milliseconds(3000)), 100);  // its bound passed 0.8 s ago
    const auto arrival = EventQueue::Clock::now();
    EXPECT_EQ(queue.addPacket(countingWords(0, 3).data(), 3, false, arrival).queued, 3u);
    auto state = queue.state();
    EXPECT_TRUE(state.awaiting) << "packets are still coming";
    EXPECT_EQ(state.expired, 0u);
    EXPECT_GE(queue.mayStreamUntil(arrival), arrival + std::chrono::seconds(2));

    EXPECT_TRUE(queue.addPacket(countingWords(3, 1).data(), 1, true, EventQueue::Clock::now()).ended);
    state = queue.state();
    EXPECT_EQ(state.ended, 1u);
    EXPECT_EQ(state.expired, 0u);
    expectCounting(take(queue, 100), 0);

    // Packets that stop coming still let it expire, two seconds after the latest.
    queue.addRequest(before(std::chrono::milliseconds(3000)), 100);
    EXPECT_EQ(queue.addPacket(countingWords(4, 2).data(), 2, false, EventQueue::Clock::now()).queued, 2u);
    EXPECT_TRUE(queue.waitStreamEnd(std::chrono::seconds(20)));
    EXPECT_EQ(queue.state().expired, 1u);
}

// The newest request decides the bound, as it decides the board's stream: a short request that
// renewed a long one ends both at its own bound.
TEST(EventQueue, TheNewestRequestDecidesWhenTheOpenOnesExpire) {
    EventQueue queue;
    const auto now = EventQueue::Clock::now();
    queue.addRequest(now, 60'000);
    EXPECT_EQ(queue.mayStreamUntil(now), now + std::chrono::milliseconds(122'000));
    queue.addRequest(now, 1000);
    EXPECT_EQ(queue.mayStreamUntil(now), now + std::chrono::milliseconds(4000));

    EventQueue renewed;
    renewed.addRequest(before(std::chrono::milliseconds(3000)), 60'000);
    renewed.addRequest(before(std::chrono::milliseconds(2500)), 0);
    const auto state = renewed.state();
    EXPECT_FALSE(state.awaiting);
    EXPECT_EQ(state.expired, 2u);

    // Expired late packets end at a new request (which takes the stream over) and at a restart.
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "restart" : "new request");
        EventQueue q;
        q.addRequest(before(std::chrono::milliseconds(3000)), 10);
        ASSERT_EQ(q.state().expired, 1u);
        const auto at = EventQueue::Clock::now();
        if (restart) {
            q.boardRestarted();
            EXPECT_EQ(q.addPacket(countingWords(0, 2).data(), 2, false, at).queued, 0u);
        } else {
            q.addRequest(at, 50);
            EXPECT_EQ(q.addPacket(countingWords(0, 2).data(), 2, false, at).queued, 2u);
            EXPECT_TRUE(q.addPacket(nullptr, 0, true, at + std::chrono::milliseconds(60)).ended);
            EXPECT_EQ(q.addPacket(countingWords(2, 2).data(), 2, false, at).queued, 0u);
            EXPECT_EQ(q.state().ended, 1u);
        }
    }
}

// Two readers in two threads, one taking records in pieces, one taking everything as the board
// reported it (what read_events does: copy, build its result, then remove), while the receive
// thread appends: every event is handed out exactly once.
// One round of it: `events` counting words fed in small packets while both readers take. Counts
// into `takes` the takes of each reader (records, events) that gave it something.
void twoReadersRace(std::uint32_t events, std::array<std::size_t, 2>& takes) {
    EventQueue queue(eventtest::kOrigin);
    trelk::SessionProbe::setAwaiting(queue, true);
    std::atomic<int> ready{0};
    std::atomic<bool> fed{false};
    std::thread receiver([&] {
        while (ready.load() < 2) std::this_thread::yield();
        std::uint32_t next = 0;
        for (std::uint32_t p = 0; next < events; ++p) {
            next = feedCounting(queue, next, 1, std::min<std::uint32_t>(1 + (p * 37) % 64, events - next));
        }
        fed.store(true);
    });
    // Each reader keeps the words it was handed, and how many takes gave it something.
    const auto reader = [&](bool records, std::size_t& gave) {
        std::vector<std::uint16_t> words;
        std::mt19937 rng(records ? 5 : 6);
        std::vector<EventRecord> chunk(3000);
        ready.fetch_add(1);
        for (;;) {
            const bool last = fed.load();
            std::size_t n = 0;
            if (records) {
                n = queue.takeRecords(chunk.data(), 1 + rng() % chunk.size());
                for (std::size_t i = 0; i < n; ++i) words.push_back(static_cast<std::uint16_t>((chunk[i].address << 13) | chunk[i].timestamp));
            } else {
                const auto taken = queue.takeAll();
                n = taken.size();
                for (const auto& e : taken) words.push_back(static_cast<std::uint16_t>((e.address << 13) | e.timestamp));
            }
            gave += n != 0 ? 1 : 0;
            if (last && queue.pending() == 0) return words;
            std::this_thread::yield();  // the other reader's turn, now and then
        }
    };
    std::vector<std::uint16_t> inRecords;
    std::thread recordReader([&] { inRecords = reader(true, takes[0]); });
    std::vector<std::uint16_t> all = reader(false, takes[1]);
    recordReader.join();
    receiver.join();
    ASSERT_EQ(all.size() + inRecords.size(), events) << "events handed out more than once, or lost";
    // Exactly the words fed, each as often as it was fed.
    all.insert(all.end(), inRecords.begin(), inRecords.end());
    std::vector<std::size_t> seen(65536);
    for (const std::uint16_t w : all) ++seen[w];
    for (std::uint32_t w = 0; w < 65536; ++w) {
        ASSERT_EQ(seen[w], events / 65536 + (w < events % 65536 ? 1 : 0)) << "word " << w;
    }
}

TEST(EventQueue, EveryEventIsHandedOutOnceWhateverReadersRunInWhichThreads) {
    std::array<std::size_t, 2> takes{};
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        twoReadersRace(1'000'000, takes);  // words count up modulo 2^16
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(takes[0], 0u) << "the reader of records took nothing: the readers never raced";
    EXPECT_GT(takes[1], 0u) << "the reader of events took nothing: the readers never raced";
}

// While a reader holds the queue, another thread's take waits for it and then gets only what
// came after; a take on the holding thread itself (a finaliser run while a list is built) is
// refused at once instead of waiting for itself; another queue on that thread is not held up.
TEST(EventQueue, AReaderHoldsOtherReadersOffAndRefusesATakeNestedOnItsThread) {
    EventQueue queue(eventtest::kOrigin);
    trelk::SessionProbe::setAwaiting(queue, true);
    feedCounting(queue, 0, 1, 100);
    std::atomic<bool> otherStarted{false};
    std::vector<EventRecord> other(500);
    std::size_t otherTook = 0;
    std::thread otherReader;
    {
        EventQueue::Reader reader(queue);
        EventQueue::Peek peek;
        queue.peekAll(reader, peek);
        ASSERT_EQ(peek.events.size(), 100u);

        otherReader = std::thread([&] {
            otherStarted.store(true);
            otherTook = queue.takeRecords(other.data(), other.size());
        });
        std::thread([&] {
            EventQueue::Reader tried(queue, std::try_to_lock);
            EXPECT_FALSE(tried.owns());
        }).join();
        while (!otherStarted.load()) std::this_thread::yield();

        EXPECT_THROW(queue.takeRecords(other.data(), 1), std::runtime_error);
        EXPECT_THROW(queue.takeAll(), std::runtime_error);
        EXPECT_THROW((void)EventQueue::Reader(queue, std::try_to_lock), std::runtime_error);
        EventQueue another(eventtest::kOrigin);
        EXPECT_TRUE(another.takeAll().empty());

        feedCounting(queue, 100, 1, 20);
        queue.commit(reader, peek);
    }
    otherReader.join();
    ASSERT_EQ(otherTook, 20u);
    other.resize(otherTook);
    expectCounting(other, 100);
    EXPECT_EQ(queue.takeRecords(other.data(), 1), 0u) << "this thread takes again once its hold is gone";
}

// The receive thread appends while a reader takes in pieces of every size: nothing is lost or
// repeated, and the reader never holds the stream up for good.
TEST(EventQueue, AReaderRacingTheReceiveThreadGetsEveryEventInOrder) {
    EventQueue queue(eventtest::kOrigin);
    // A request the stream's last packet ends: the reader goes on until then.
    queue.addRequest(EventQueue::Clock::now(), 1000);
    constexpr std::uint32_t kPackets = 4000;
    std::thread receiver([&] {
        std::uint32_t next = 0;
        for (std::uint32_t p = 0; p < kPackets; ++p) next = feedCounting(queue, next, 1, 1 + (p * 37) % 511);
        queue.addPacket(nullptr, 0, true, hostAt(2.0));
    });
    std::vector<EventRecord> all;
    std::mt19937 rng(3);
    std::vector<EventRecord> chunk(5000);
    for (;;) {
        const bool ended = !queue.state().awaiting;
        const std::size_t n = queue.takeRecords(chunk.data(), 1 + rng() % chunk.size());
        all.insert(all.end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
        if (ended && n == 0 && queue.pending() == 0) break;
    }
    receiver.join();
    std::size_t expected = 0;
    for (std::uint32_t p = 0; p < kPackets; ++p) expected += 1 + (p * 37) % 511;
    ASSERT_EQ(all.size(), expected);
    expectCounting(all, 0);
    EXPECT_EQ(queue.state().droppedFull + queue.state().droppedMemory, 0u);
}

// Memory runs out for real (RLIMIT_AS in a child process): the queue counts what it could not
// store, keeps what it has, and takes events in again once some are read.
TEST(EventQueue, RunningOutOfMemoryDropsAndCountsButNeverStops) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator manages address space its own way: RLIMIT_AS does not model "
                    "running out of memory under it";
#endif
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 0;
        const auto check = [&code](bool ok, int bit) {
            if (!ok) code |= bit;
        };
        EventQueue queue(eventtest::kOrigin);
        trelk::SessionProbe::setAwaiting(queue, true);
        queue.setLimit(std::size_t{1} << 40);
        const auto bytes = countingWords(0, 511);
        std::vector<EventRecord> records(4096);  // the reader's buffer, before the limit
        // Address space now in use, plus 48 MiB.
        std::ifstream status("/proc/self/status");
        std::string line;
        std::uint64_t vmKib = 0;
        while (std::getline(status, line)) {
            if (line.rfind("VmSize:", 0) == 0) vmKib = std::stoull(line.substr(7));
        }
        const rlimit limit{(vmKib + 48 * 1024) * 1024, RLIM_INFINITY};
        check(::setrlimit(RLIMIT_AS, &limit) == 0, 1);
        std::size_t packets = 0;
        while (queue.state().droppedMemory == 0 && packets < 1'000'000) {
            queue.addPacket(bytes.data(), 511, false, hostAt(1.0));
            ++packets;
        }
        const auto full = queue.state();
        check(full.droppedMemory == 511, 2);                      // one packet, counted
        check(full.queued == 511 * (packets - 1), 4);             // everything before it kept
        check(queue.pending() == full.queued, 8);
        // A reader makes room: the stream is taken in again.
        std::size_t taken = 0;
        for (int i = 0; i < 64; ++i) taken += queue.takeRecords(records.data(), records.size());
        check(taken == 64 * records.size(), 16);
        check(static_cast<std::size_t>((records[0].address << 13) | records[0].timestamp) == (63 * records.size()) % 511, 32);  // every packet counts 0..510
        check(queue.addPacket(bytes.data(), 511, false, hostAt(1.0)).queued == 511, 64);
        std::_Exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of a signal: " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits): 1 setrlimit, 2 counted, 4 kept, 8 pending, "
                                         "16 readable, 32 in order, 64 taken in again";
}

}  // namespace
