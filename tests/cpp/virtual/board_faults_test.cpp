// Faults on demand, the device vanishing and the hard-reset restart, seen by a plain client.
#include <gtest/gtest.h>

#include <filesystem>

#include "raw_client.hpp"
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

}  // namespace
