// Continuous event time: the 13-bit stamps of a simulated board unwrapped into session ticks, checked
// event by event against the board's true tick count, over a day of recording with a clock off the
// host's, quiet spells of every length, late packets, jitter and a restart of the board.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "event_feed.hpp"

namespace {

using eventtest::BoardClock;
using eventtest::Feed;

constexpr double kTickS = 0.001024;
constexpr double kWrapS = 8192 * kTickS;

// Every event's time lies exactly as far from the first event's as its true tick does.
void expectTrueTimes(const std::vector<trelk::EventRecord>& records, const std::vector<std::int64_t>& truth,
                     std::size_t from = 0) {
    ASSERT_EQ(records.size(), truth.size());
    for (std::size_t i = from; i < records.size(); ++i) {
        ASSERT_EQ(records[i].time - records[from].time, truth[i] - truth[from])
            << "event " << i << " of " << records.size() << " (true tick " << truth[i] << ", stamp "
            << records[i].timestamp << ")";
        ASSERT_EQ(records[i].timestamp, truth[i] & 0x1FFF);
    }
}

struct Day {
    const char* name;
    double ppm;
    std::uint64_t seed;
    double stallChance;  // share of requests during which the host stops reading for a while
};

// Requests of 0.05 to 40 s at 2 to 3000 events/s in packets every 4 ms, each followed by a quiet
// spell: seconds, whole numbers of wraps (where stamp differences alone see almost nothing),
// minutes, hours, and one night of 8 hours once 6 hours of recording are in.
void recordDay(const Day& day) {
    std::mt19937_64 rng(day.seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const auto uniform = [&](double a, double b) { return a + (b - a) * unit(rng); };
    std::exponential_distribution<double> latency(1.0 / 0.001);

    BoardClock board{day.ppm, uniform(0, 1e9)};
    Feed feed;
    double t = 0.5;
    double lastArrival = 0;
    bool night = false;
    while (t < 86400) {
        const double duration = uniform(0.05, 40);
        const double rate = std::exp(uniform(std::log(2.0), std::log(3000.0)));
        feed.request(t, static_cast<std::uint32_t>(duration * 1000));
        double stallFrom = -1, stallTo = -1;
        if (unit(rng) < day.stallChance) {
            stallFrom = t + uniform(0, duration);
            stallTo = stallFrom + uniform(0.1, 2.5);
        }
        const auto arrive = [&](double sent) {
            double arrival = sent + 0.0003 + latency(rng);
            if (sent >= stallFrom && sent < stallTo) arrival = std::max(arrival, stallTo + 0.0003);
            lastArrival = std::max(arrival, lastArrival);  // one serial line: in order
            return lastArrival;
        };
        std::exponential_distribution<double> gap(rate);
        double next = t + gap(rng);
        for (double window = t; window < t + duration; window += 0.004) {
            std::vector<std::int64_t> ticks;
            while (next < window + 0.004 && next < t + duration && ticks.size() < 511) {
                ticks.push_back(board.tickAt(next));
                next += gap(rng);
            }
            if (!ticks.empty()) feed.packet(ticks, arrive(window + 0.004));
        }
        feed.packet({}, arrive(t + duration), true);

        double spell;
        switch (static_cast<int>(uniform(0, 4))) {
            case 0: spell = uniform(0.01, 5); break;
            case 1: spell = std::floor(uniform(1, 7)) * kWrapS + uniform(-0.003, 0.003); break;
            case 2: spell = uniform(60, 1800); break;
            default: spell = uniform(3600, 7200); break;
        }
        if (!night && t > 6 * 3600) {
            spell = 8 * 3600;
            night = true;
        }
        t += duration + spell;
    }
    ASSERT_TRUE(night);
    EXPECT_GT(feed.truth.size(), 10'000u);
    expectTrueTimes(feed.takeAll(), feed.truth);
    const auto state = feed.queue.state();
    EXPECT_FALSE(state.awaiting);
    EXPECT_EQ(state.ended, state.requests);
    EXPECT_NEAR(feed.queue.timeBase().estimate.rate, 1.0 + day.ppm * 1e-6, 5e-6) << "the clock's rate is estimated";
}

TEST(EventTime, ADayOfRecordingPlacesEveryEventAtItsTrueTick) {
    const Day days[] = {
        {"board on time", 0, 1, 0.0},
        {"board 200 ppm fast", 200, 2, 0.0},
        {"board 200 ppm slow", -200, 3, 0.0},
        {"200 ppm fast, host stalls up to 2.5 s", 200, 4, 0.05},
        {"150 ppm slow, host stalls up to 2.5 s", -150, 5, 0.05},
    };
    for (const Day& day : days) {
        SCOPED_TRACE(day.name);
        recordDay(day);
    }
}

// Stamp differences alone cannot tell these pauses from a pause of a few ticks.
TEST(EventTime, PausesOfWholeWrapsBetweenRequestsCountInFull) {
    struct Case {
        double ppm;
        double pauseS;
    };
    const Case cases[] = {
        {0, kWrapS}, {0, 2 * kWrapS + 3 * kTickS}, {0, 5 * kWrapS - 2 * kTickS}, {0, 100 * kWrapS},
        {200, 3 * kWrapS}, {-200, 400 * kWrapS}, {200, 7000},  // two hours before any rate is known
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("ppm " + std::to_string(c.ppm) + ", pause " + std::to_string(c.pauseS) + " s");
        BoardClock board{c.ppm, 5000.5};
        Feed feed;
        feed.request(1.0, 50);
        feed.packet({board.tickAt(1.01), board.tickAt(1.02)}, 1.021);
        feed.packet({}, 1.06, true);
        const double again = 1.02 + c.pauseS;
        feed.request(again - 0.0001, 50);
        feed.packet({board.tickAt(again), board.tickAt(again + 0.01)}, again + 0.011);
        feed.packet({}, again + 0.06, true);
        expectTrueTimes(feed.takeAll(), feed.truth);
    }
}

// Packets that reach the host late (the reading process was held up) after a quiet spell.
TEST(EventTime, LatePacketsAfterAQuietSpellKeepTheirWrap) {
    for (const double lateS : {0.5, 2.0, 5.0}) {
        SCOPED_TRACE("late by " + std::to_string(lateS) + " s");
        BoardClock board{0, 100};
        Feed feed;
        feed.request(0.1, 60'000);
        for (int i = 0; i < 100; ++i) feed.packet({board.tickAt(0.2 + 0.01 * i)}, 0.2 + 0.01 * i + 0.001);
        // 30 s of silence, then events of 40 s arriving `lateS` after they happened.
        feed.packet({board.tickAt(40.0), board.tickAt(40.001)}, 40.001 + lateS);
        feed.packet({board.tickAt(40.5)}, 40.5 + lateS);
        expectTrueTimes(feed.takeAll(), feed.truth);
    }
}

// An hour of stream is enough for the rate: a day of silence after it is still placed right.
TEST(EventTime, ADaysSilenceAfterAnHourOfStreamKeepsItsWrap) {
    for (const double ppm : {200.0, -200.0}) {
        SCOPED_TRACE(ppm);
        BoardClock board{ppm, 3e6};
        Feed feed;
        std::mt19937_64 rng(11);
        std::exponential_distribution<double> latency(1.0 / 0.002);
        feed.request(1.0, 3'600'000);
        for (double t = 1.0; t < 3600; t += 0.5) feed.packet({board.tickAt(t)}, t + 0.0003 + latency(rng));
        feed.packet({}, 3601, true);
        const double later = 3601 + 86400;
        feed.request(later, 1000);
        feed.packet({board.tickAt(later + 0.1), board.tickAt(later + 0.2)}, later + 0.201);
        expectTrueTimes(feed.takeAll(), feed.truth);
    }
}

// The host was held up for longer than the clock's margin during the one request before a quiet
// hour: what that request's packets say about the board's clock must not outweigh the half hour of
// packets before them.
TEST(EventTime, OneSlowRequestDoesNotDragTheClockEstimateDown) {
    BoardClock board{200, 42};
    Feed feed;
    feed.request(1.0, 1'800'000);
    for (double t = 1.0; t < 1800; t += 0.5) feed.packet({board.tickAt(t)}, t + 0.001);
    feed.packet({}, 1800.001, true);
    feed.request(2100, 1000);
    for (double t = 2100; t < 2101; t += 0.1) feed.packet({board.tickAt(t)}, t + 3.6);  // 3.6 s late
    feed.packet({}, 2104.7, true);
    feed.request(5700, 1000);
    feed.packet({board.tickAt(5700.2), board.tickAt(5700.3)}, 5700.301);
    expectTrueTimes(feed.takeAll(), feed.truth);
}

// The chip's addresses do not report in strict order: a stamp a little behind the one before it
// is an earlier event, not one a wrap later.
TEST(EventTime, StampsSlightlyOutOfOrderStayEarlier) {
    BoardClock board{0, 8100};  // the stamps wrap in the middle of it
    Feed feed;
    feed.request(0, 10'000);
    const std::int64_t t0 = board.tickAt(0.5);
    feed.packet({t0, t0 + 50, t0 + 10, t0 + 200, t0 + 200 - 255}, 0.8);
    feed.packet({t0 + 100, t0 + 300}, 0.9);  // the first lies behind the last of the packet before
    const auto records = feed.takeAll();
    expectTrueTimes(records, feed.truth);
    EXPECT_LT(records[2].time, records[1].time);
}

// One stamp that no board could have sent in its place: far behind the event before it (a chip
// reporting later than it can, a byte damaged on the line) or ahead of the board's clock. It is
// placed within its bounds, never a wrap away; every other event keeps its true time, the clock
// estimate stays what it would have been without it, and the times are the same however the
// events are taken.
TEST(EventTime, AStampNoBoardCouldHaveSentCostsAtMostThatEvent) {
    struct Case {
        const char* name;
        std::size_t index;      // which event of its packet (3 a packet)
        std::int64_t shift;     // added to the true tick: < 0 behind, > 0 ahead
        std::int64_t expected;  // its time less its predecessor's
    };
    constexpr std::int64_t kWindow = trelk::REPORT_WINDOW_TICKS;
    const Case cases[] = {
        {"300 behind, first of its packet", 0, -300 - 10, -kWindow},
        {"300 behind, inside its packet", 1, -300 - 10, -kWindow},
        {"1000 behind", 2, -1000 - 10, -kWindow},
        {"4000 behind", 1, -4000 - 10, -kWindow},
        {"100 behind: reported late within the window, kept as it is", 1, -100 - 10, -100},
        {"2000 ahead", 1, 2000, 2000 + 10},
        {"600 ahead, first of its packet", 0, 600, 600 + 10},
    };
    constexpr std::size_t kDamaged = 40 * 3;  // in packet 40
    struct Run {
        std::vector<trelk::EventRecord> whole, pieces;
        std::vector<std::int64_t> truth;
        trelk::EventClock::Estimate estimate;
    };
    const auto run = [](std::size_t index, std::int64_t shift) {
        Run r;
        BoardClock board{150, 5000.5};
        Feed feeds[2];
        for (Feed& feed : feeds) {
            feed.request(0.1, 20'000);
            // Packets of three events 10 ms apart, every 30 ms.
            for (int p = 0; p < 300; ++p) {
                const double t = 0.2 + 0.03 * p;
                std::vector<std::int64_t> ticks{board.tickAt(t - 0.03), board.tickAt(t - 0.02), board.tickAt(t - 0.01)};
                if (p == 40) ticks[index] += shift;
                feed.packet(ticks, t + 0.0005);
            }
            feed.packet({}, 9.3, true);
            // The next request after a quiet spell.
            feed.request(100.0, 1000);
            feed.packet({board.tickAt(100.2), board.tickAt(100.3)}, 100.301);
        }
        r.truth = feeds[0].truth;
        r.whole = feeds[0].takeAll();
        std::mt19937 rng(5);
        std::vector<trelk::EventRecord> chunk(7);
        while (std::size_t n = feeds[1].queue.takeRecords(chunk.data(), 1 + rng() % chunk.size())) {
            r.pieces.insert(r.pieces.end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
        }
        r.estimate = feeds[0].queue.timeBase().estimate;
        return r;
    };
    const Run clean = run(0, 0);
    expectTrueTimes(clean.whole, clean.truth);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Run r = run(c.index, c.shift);
        const std::size_t damaged = kDamaged + c.index;
        ASSERT_EQ(r.whole.size(), clean.whole.size());
        for (std::size_t i = 0; i < r.whole.size(); ++i) {
            ASSERT_EQ(r.pieces[i].time, r.whole[i].time) << "taken in pieces, event " << i;
            if (i != damaged) {
                ASSERT_EQ(r.whole[i].time, clean.whole[i].time) << "event " << i;
            }
        }
        EXPECT_EQ(r.whole[damaged].time - r.whole[damaged - 1].time, c.expected);
        EXPECT_EQ(r.whole[damaged].timestamp, r.truth[damaged] & 0x1FFF) << "the stamp is kept as it came";
        EXPECT_NEAR(r.estimate.tick0HostTicks, clean.estimate.tick0HostTicks, 1e-6) << "the estimate is untouched";
        EXPECT_EQ(r.estimate.rate, clean.estimate.rate);
    }
}

TEST(EventTime, TimesRunOnMonotonicallyAcrossARestartOfTheBoard) {
    BoardClock before{0, 123456.7};
    Feed feed;
    feed.request(1.0, 5000);
    for (int i = 0; i < 50; ++i) feed.packet({before.tickAt(1.0 + 0.1 * i)}, 1.0 + 0.1 * i + 0.001);
    const std::size_t firstAfter = feed.truth.size();

    // The board restarts at 6.2 s and counts from 0 again.
    feed.queue.boardRestarted();
    BoardClock after{0, -6.2 / kTickS};
    feed.request(7.0, 60'000);
    for (int i = 0; i < 400; ++i) feed.packet({after.tickAt(7.0 + 0.05 * i)}, 7.0 + 0.05 * i + 0.001);
    // A pause of more than a wrap in the new epoch.
    feed.packet({after.tickAt(40.0)}, 40.001);

    const auto records = feed.takeAll();
    const std::vector<trelk::EventRecord> beforeRecords(records.begin(), records.begin() + static_cast<long>(firstAfter));
    expectTrueTimes(beforeRecords, {feed.truth.begin(), feed.truth.begin() + static_cast<long>(firstAfter)});
    for (std::size_t i = 1; i < records.size(); ++i) ASSERT_GE(records[i].time, records[i - 1].time) << i;
    // After the restart: right relative to each other, and placed where the session's time line
    // stood when the first of them arrived.
    const std::vector<trelk::EventRecord> afterRecords(records.begin() + static_cast<long>(firstAfter), records.end());
    expectTrueTimes(afterRecords, {feed.truth.begin() + static_cast<long>(firstAfter), feed.truth.end()});
    const double arrivalTicks = (7.001 - 1.0) / kTickS + static_cast<double>(records[0].time);
    EXPECT_NEAR(static_cast<double>(afterRecords.front().time), arrivalTicks, 3.0);
    EXPECT_EQ(feed.queue.timeBase().estimate.epoch, 1u);
    EXPECT_EQ(feed.queue.state().abandoned, 1u);
}

TEST(EventTime, TheFirstEventDefinesTickZeroAsTheQueueOrigin) {
    BoardClock board{0, 777777};
    Feed feed;
    feed.request(2.0, 1000);
    feed.packet({board.tickAt(2.5)}, 2.5);
    const auto records = feed.takeAll();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NEAR(static_cast<double>(records[0].time), 2.5 / kTickS, 1.0);
    EXPECT_EQ(records[0].arrivalMs, 2500u);
    const auto base = feed.queue.timeBase();
    EXPECT_NEAR(base.estimate.tick0HostTicks, 0.0, 1.0);
    EXPECT_TRUE(base.estimate.placed);
}

}  // namespace

// The one step formula every part of the clock shares: forward from one stamp to the next, over
// the wrap, whether the two are stamps or session ticks.
TEST(EventTime, StampStepsRunForwardOverTheWrap) {
    struct Case {
        std::int64_t from, to;
        std::uint16_t step;
    };
    const Case cases[] = {
        {0, 0, 0},          {5, 7, 2},          {7, 5, 8190},           {8191, 0, 1},
        {0, 8191, 8191},    {8190, 3, 5},       {3 * 8192 + 5, 7, 2},  {-1, 0, 1},
        {100, 100 + 8192, 0}, {-8192 * 5 + 10, 12, 2},
    };
    for (const Case& c : cases) EXPECT_EQ(trelk::stampStep(c.from, c.to), c.step) << c.from << " -> " << c.to;
    // A candidate lies at or below its upper bound, at most one wrap below, and has its stamp.
    for (const std::int64_t upper : {std::int64_t{0}, std::int64_t{8191}, std::int64_t{123456}}) {
        const auto key = static_cast<std::uint16_t>(upper % 8192);
        for (std::uint16_t stamp = 0; stamp < 8192; stamp += 97) {
            const std::int64_t t = trelk::candidateTick(upper, key, stamp);
            ASSERT_LE(t, upper);
            ASSERT_GT(t, upper - 8192);
            ASSERT_EQ(trelk::stampStep(0, t), stamp);
        }
    }
}
