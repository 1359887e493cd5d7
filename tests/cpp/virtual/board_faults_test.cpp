// Faults on demand, the device vanishing and the hard-reset restart, seen by a plain client; and
// the fault plan behind them on its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <utility>
#include <vector>

#include "raw_client.hpp"
#include "virtual/fault_plan.hpp"
#include "virtual/virtual_board.hpp"

using namespace rawclient;

namespace {

const Bytes VERSION_REPLY{0x08, 0x03, 1, 12, 5};
const Bytes SERIAL_REPLY{0x20, 0x04, 0x00, 0xC0, 0xFF, 0xEE};

bool linkExists(const std::string& path) {
    return std::filesystem::exists(std::filesystem::symlink_status(path));
}

class FaultTest : public ::testing::Test {
protected:
    vboard::VirtualBoard board;
    Client client{board.path()};
};

TEST_F(FaultTest, DroppedReplies) {
    // The dropped answer never comes: the next thing to arrive answers the next request.
    board.dropNextReply();
    client.send(request(2));
    EXPECT_EQ(client.exchange(request(15)), SERIAL_REPLY);
    EXPECT_EQ(client.exchange(request(2)), VERSION_REPLY);  // only once

    board.dropRepliesOfType(2);
    client.send(request(2));
    client.send(request(2));
    EXPECT_EQ(client.exchange(request(15)), SERIAL_REPLY);
    board.dropRepliesOfType(-1);
    EXPECT_EQ(client.exchange(request(2)), VERSION_REPLY);
    EXPECT_EQ(board.requests().size(), 7u);  // dropped or not, every request is logged
}

TEST_F(FaultTest, ReplacedReplies) {
    board.replaceNextReplyWithStatus(0);
    EXPECT_EQ(client.exchange(request(8, {0})), (Bytes{0x04, 0x01, 0x00}));
    board.replaceNextReplyWithBytes({0x24, 0x00});  // an unknown type 9, empty
    EXPECT_EQ(client.exchange(request(15)), (Bytes{0x24, 0x00}));
    EXPECT_EQ(client.exchange(request(15)), SERIAL_REPLY);
    // A request without a reply (events) leaves the fault armed for the next reply.
    board.setEventRate(1e-9);
    board.replaceNextReplyWithStatus(6);
    client.send(request(11, {0, 0}));
    EXPECT_EQ(client.packet(), (Bytes{0x18, 0x00}));
    EXPECT_EQ(client.exchange(request(2)), (Bytes{0x04, 0x01, 6}));
}

TEST_F(FaultTest, SplitReplyComesOneByteAtATime) {
    board.splitNextReply(std::chrono::milliseconds(100));
    client.send(request(2));
    std::vector<std::size_t> reads;
    std::size_t total = 0;
    while (total < VERSION_REPLY.size()) {
        const auto got = client.readOnce();
        ASSERT_TRUE(got && !got->empty());
        reads.push_back(got->size());
        total += got->size();
    }
    EXPECT_EQ(client.packet(), VERSION_REPLY);
    // Bytes 100 ms apart cannot all land in one read of a reader that is waiting for them.
    EXPECT_GE(reads.size(), 2u);
    EXPECT_EQ(reads.front(), 1u);
    EXPECT_EQ(client.exchange(request(2)), VERSION_REPLY);
}

TEST_F(FaultTest, MergedRepliesComeInOneWrite) {
    board.mergeNextReplyWithFollowing();
    client.send(request(2));
    ASSERT_TRUE(board.waitForRequests(1, DEADLINE));
    client.send(request(15));
    const auto first = client.readOnce();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->size(), VERSION_REPLY.size() + SERIAL_REPLY.size());
    EXPECT_EQ(client.packet(), VERSION_REPLY);
    EXPECT_EQ(client.packet(), SERIAL_REPLY);
}

TEST_F(FaultTest, UnsolicitedBytes) {
    const Bytes unsolicited[] = {
        {0x24, 0x00},                      // unknown type 9
        {0x00, 0x00},                      // type 0
        {0x1C, 0x1E, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0, 9, 0, 10, 0, 11, 0, 12, 0, 13, 0, 14, 0, 15},  // C2F, 15 counts
        {0x04, 0x01, 0x00},                // a stray status
        {0x0C, 0x02, 0x08, 0x00},          // a reading nobody asked for
    };
    for (const auto& bytes : unsolicited) {
        board.sendRaw(bytes);
        EXPECT_EQ(client.packet(), bytes);
    }
    EXPECT_TRUE(board.requests().empty());
    EXPECT_EQ(client.exchange(request(2)), VERSION_REPLY);
}

// Every AER word of one event request of `durationMs` (board time), in the order they came.
std::vector<unsigned> streamWords(Client& client, unsigned durationMs) {
    client.send(request(11, {hi(durationMs), lo(durationMs)}));
    std::vector<unsigned> all;
    for (;;) {
        const Bytes p = client.packet();
        for (std::size_t i = 0; i < words(p); ++i) all.push_back(word(p, i));
        if (packetType(p) != 5) break;
    }
    return all;
}

// How far word i's stamp lies behind the stamp of the word before it (0 when it does not).
unsigned behind(const std::vector<unsigned>& w, std::size_t i) {
    const unsigned back = ((w[i - 1] & 0x1FFFu) - (w[i] & 0x1FFFu)) & 0x1FFFu;
    return back < 4096 ? back : 0;
}

// Events reported late: each leaves `ticks` after its stamp, behind the events stamped in between,
// and the stream's closing packet waits for it. Once: the next stream is in order again.
TEST_F(FaultTest, EventsReportedLate) {
    board.setEventRate(1000);
    board.reportNextEventsLate(300, 2);
    auto w = streamWords(client, 500);
    ASSERT_EQ(w.size(), 500u);
    std::vector<std::size_t> late;
    for (std::size_t i = 1; i < w.size(); ++i) {
        if (behind(w, i) != 0) late.push_back(i);
    }
    ASSERT_EQ(late.size(), 2u);
    for (const std::size_t i : late) {
        EXPECT_GE(behind(w, i), 295u) << i;  // the events stamped up to 300 ticks after it went first
        EXPECT_LE(behind(w, i), 301u) << i;
    }
    for (const std::size_t i : late) {
        EXPECT_LE(((w[0] & 0x1FFFu) - (w[i] & 0x1FFFu)) & 0x1FFFu, 2u) << "the first two events of the stream";
    }

    // Late past the stream's end: the closing packet waits for it.
    board.reportNextEventsLate(300);
    w = streamWords(client, 100);
    ASSERT_EQ(w.size(), 100u);
    EXPECT_GE(behind(w, w.size() - 1), 95u) << "the stream's first event, after its last";
    for (std::size_t i = 1; i + 1 < w.size(); ++i) EXPECT_EQ(behind(w, i), 0u) << i;

    w = streamWords(client, 100);
    for (std::size_t i = 1; i < w.size(); ++i) EXPECT_EQ(behind(w, i), 0u) << i;

    for (const auto& [ticks, count] : {std::pair{0u, 1u}, {8192u, 1u}, {10u, 0u}, {10u, 65537u}}) {
        EXPECT_THROW(board.reportNextEventsLate(ticks, count), std::invalid_argument) << ticks << " " << count;
    }
}

TEST_F(FaultTest, VanishNowAndReappear) {
    const std::string path = board.path();
    board.vanishNow();
    EXPECT_FALSE(board.present());
    EXPECT_FALSE(linkExists(path));
    EXPECT_TRUE(client.waitHangUp());
    board.sendRaw({0x04, 0x01, 0x00});  // nowhere to go; must not throw or block

    board.reappear();
    EXPECT_TRUE(board.present());
    EXPECT_EQ(board.generation(), 2u);
    Client again(path);
    EXPECT_EQ(again.exchange(request(2)), VERSION_REPLY);
}

TEST_F(FaultTest, VanishInTheMiddleOfARequest) {
    board.vanishOnNextRequest();
    client.send(request(15));
    EXPECT_TRUE(client.waitHangUp());
    EXPECT_FALSE(board.present());
    ASSERT_EQ(board.requests().size(), 1u);
    EXPECT_EQ(board.requests()[0].type, 15);
    board.reappear();
    Client again(board.path());
    EXPECT_EQ(again.exchange(request(15)), SERIAL_REPLY);
}

TEST_F(FaultTest, HardResetRestartsUnderTheSamePathWithANewSerial) {
    board.setSerialNumberAfterRestart(0x12345678);
    board.setRestartDelay(std::chrono::milliseconds(200));
    EXPECT_EQ(client.exchange(request(1, {1})), (Bytes{0x04, 0x01, 7}));
    // The host lets go of the device, as a driver does on HardResetImminent.
    client.close();
    ASSERT_TRUE(board.waitGeneration(2, DEADLINE));
    EXPECT_EQ(board.generation(), 2u);
    Client again(board.path());
    EXPECT_EQ(again.exchange(request(15)), (Bytes{0x20, 0x04, 0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(again.exchange(request(2)), VERSION_REPLY);
}

TEST_F(FaultTest, HardResetVanishesEvenIfTheHostKeepsTheDeviceOpen) {
    board.setRestartDelay(std::chrono::hours(1));
    board.setSerialNumberAfterRestart(99);
    ASSERT_EQ(client.exchange(request(3, {0, 100, 4})), (Bytes{0x04, 0x01, 0}));
    ASSERT_EQ(client.exchange(request(4, {0, 1})), (Bytes{0x04, 0x01, 0}));
    EXPECT_EQ(client.exchange(request(1, {1})), (Bytes{0x04, 0x01, 7}));
    EXPECT_TRUE(client.waitHangUp());
    EXPECT_FALSE(board.present());
    EXPECT_FALSE(linkExists(board.path()));
    // Coming back early counts as the restart: outputs, waveform and serial are the new board's.
    board.reappear();
    EXPECT_EQ(board.dacCode(4), 0);
    EXPECT_TRUE(board.storedWaveform().empty());
    Client again(board.path());
    EXPECT_EQ(again.exchange(request(15)), (Bytes{0x20, 0x04, 0, 0, 0, 99}));
}

TEST_F(FaultTest, AReaderThatStopsReadingCannotBlockTheBoard) {
    board.setWriteStallTimeout(std::chrono::milliseconds(300));
    board.setEventPattern(vboard::EventPattern::Counter);
    board.setEventRate(0);
    client.send(request(11, {0xFF, 0xFF}));  // 65.5 s of events, as fast as the pty takes them
    ASSERT_TRUE(board.waitForRequests(1, DEADLINE));
    ASSERT_TRUE(board.streaming());
    // Nobody reads: the board gives the stream up long before its end.
    ASSERT_TRUE(board.waitStreamEnd(DEADLINE));
    // It still serves requests, and what the reader finds starts on a packet boundary.
    client.send(request(2));
    for (;;) {
        const Bytes p = client.packet();
        if (packetType(p) == 2) {
            EXPECT_EQ(p, VERSION_REPLY);
            break;
        }
        ASSERT_EQ(packetType(p), 5);
    }
    EXPECT_EQ(client.exchange(request(15)), SERIAL_REPLY);
}

TEST(VirtualBoardRestart, DestructorWhileAwayOrRestarting) {
    // Both must return promptly and leave no link behind.
    std::string path;
    {
        vboard::VirtualBoard board;
        path = board.path();
        board.vanishNow();
    }
    EXPECT_FALSE(linkExists(path));
    {
        vboard::VirtualBoard board;
        path = board.path();
        board.setRestartDelay(std::chrono::hours(1));
        Client client(board.path());
        EXPECT_EQ(client.exchange(request(1, {1})), (Bytes{0x04, 0x01, 7}));
        client.close();
        ASSERT_TRUE(waitUntil([&] { return !board.present(); }));
    }
    EXPECT_FALSE(linkExists(path));
}

// ---- The fault plan on its own: which reply a fault lands on, and the writes a reply becomes.

using std::chrono::microseconds;
using Writes = std::vector<std::pair<Bytes, microseconds>>;

const Bytes STATUS_OK_REPLY{0x04, 0x01, 0x00};

Writes deliver(vboard::FaultPlan& plan, int requestType, Bytes reply) {
    Writes writes;
    for (auto& w : plan.deliver(plan.take(requestType), std::move(reply))) writes.emplace_back(std::move(w.bytes), w.gap);
    return writes;
}

Writes whole(const Bytes& bytes) { return {{bytes, microseconds(0)}}; }

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(FaultPlan, ADroppedTypeLeavesTheOneShotFaultsForTheNextOtherReply) {
    vboard::FaultPlan plan;
    plan.dropNext();
    plan.replaceWithStatus(6);
    plan.dropType(2);
    EXPECT_TRUE(deliver(plan, 2, VERSION_REPLY).empty());
    EXPECT_TRUE(deliver(plan, 2, VERSION_REPLY).empty());  // lasts
    // The dropped reply of another type uses up the drop, not the replacement behind it.
    EXPECT_TRUE(deliver(plan, 15, SERIAL_REPLY).empty());
    EXPECT_EQ(deliver(plan, 15, SERIAL_REPLY), whole(Bytes{0x04, 0x01, 6}));
    EXPECT_EQ(deliver(plan, 15, SERIAL_REPLY), whole(SERIAL_REPLY));
    plan.dropType(-1);
    EXPECT_EQ(deliver(plan, 2, VERSION_REPLY), whole(VERSION_REPLY));
}

TEST(FaultPlan, TheLaterOfTwoExclusiveFaultsWins) {
    const microseconds gap(250);
    struct Case {
        const char* what;
        void (*arm)(vboard::FaultPlan&);
        Writes first;  // the next reply (VERSION_REPLY)
    };
    const Case cases[] = {
        {"status, then bytes",
         [](vboard::FaultPlan& p) {
             p.replaceWithStatus(6);
             p.replaceWithBytes({0x24, 0x00});
         },
         whole(Bytes{0x24, 0x00})},
        {"bytes, then status",
         [](vboard::FaultPlan& p) {
             p.replaceWithBytes({0x24, 0x00});
             p.replaceWithStatus(6);
         },
         whole(Bytes{0x04, 0x01, 6})},
        {"split, then merge",
         [](vboard::FaultPlan& p) {
             p.split(microseconds(250));
             p.merge();
         },
         {}},
        {"merge, then split",
         [](vboard::FaultPlan& p) {
             p.merge();
             p.split(microseconds(250));
         },
         {{{0x08}, microseconds(0)}, {{0x03}, gap}, {{1}, gap}, {{12}, gap}, {{5}, gap}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vboard::FaultPlan plan;
        c.arm(plan);
        EXPECT_EQ(deliver(plan, 2, VERSION_REPLY), c.first);
        // Whatever the first reply became, nothing is left armed but what it holds back.
        Writes second = c.first.empty() ? whole(joined({VERSION_REPLY, SERIAL_REPLY})) : whole(SERIAL_REPLY);
        EXPECT_EQ(deliver(plan, 15, SERIAL_REPLY), second);
    }
}

TEST(FaultPlan, HeldRepliesGoOutInFrontOfTheNextReplyThatIsSent) {
    vboard::FaultPlan plan;
    plan.merge();
    plan.replaceWithStatus(0);
    EXPECT_TRUE(deliver(plan, 8, SERIAL_REPLY).empty());  // held as replaced
    plan.merge();
    EXPECT_TRUE(deliver(plan, 2, VERSION_REPLY).empty());
    // A dropped reply neither releases nor joins what is held.
    plan.dropNext();
    EXPECT_TRUE(deliver(plan, 15, SERIAL_REPLY).empty());
    // Split, the held bytes go out one by one too, at the pace of the split.
    plan.split(microseconds(7));
    const Bytes all = joined({STATUS_OK_REPLY, VERSION_REPLY, SERIAL_REPLY});
    Writes expected;
    for (std::size_t i = 0; i < all.size(); ++i) expected.push_back({{all[i]}, microseconds(i == 0 ? 0 : 7)});
    EXPECT_EQ(deliver(plan, 15, SERIAL_REPLY), expected);
    EXPECT_EQ(deliver(plan, 2, VERSION_REPLY), whole(VERSION_REPLY));
}

TEST(FaultPlan, AHeldReplyGoesWithTheDevice) {
    vboard::FaultPlan plan;
    plan.merge();
    EXPECT_TRUE(deliver(plan, 2, VERSION_REPLY).empty());
    plan.forgetHeld();
    EXPECT_EQ(deliver(plan, 15, SERIAL_REPLY), whole(SERIAL_REPLY));
}

}  // namespace
