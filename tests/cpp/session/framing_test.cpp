// Framing and dispatch of incoming bytes, driven straight through handleIncomingBytes: no device,
// every split of the stream under the test's control. Output events make the dispatch visible.
#include <gtest/gtest.h>

#include "session_support.hpp"

namespace sessiontest {
namespace {

using Events = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

struct FramingCase {
    const char* name;
    std::vector<Bytes> chunks;  // handed to handleIncomingBytes one after the other
    Events events;              // what the queue holds afterwards, in order
    Bytes tail;                 // what stays in the buffer
};

class Framing : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, DispatchesEveryCompletePacketOnceInOrderAndKeepsTheTail) {
    const FramingCase& c = GetParam();
    trelk::TrelkImpl session;
    session.testSetAwaitingEvents(true);
    Bytes buffer;
    for (const Bytes& chunk : c.chunks) {
        buffer.insert(buffer.end(), chunk.begin(), chunk.end());
        session.handleIncomingBytes(buffer);
    }
    EXPECT_EQ(asPairs(session.readEvents()), c.events);
    EXPECT_EQ(hex(buffer), hex(c.tail));
}

const Bytes kFirst = aerPacket(false, {0xE005, 0x1FFF});   // (5, 7), (8191, 0)
const Bytes kSecond = aerPacket(false, {0x2001});          // (1, 1)
const Events kBoth{{5, 7}, {8191, 0}, {1, 1}};

INSTANTIATE_TEST_SUITE_P(
    Splits, Framing,
    ::testing::Values(
        FramingCase{"TwoPacketsInOneRead", {concat({kFirst, kSecond})}, kBoth, {}},
        FramingCase{"LoneHeaderByteThenTheRest",
                    {Bytes{kFirst[0]}, Bytes(kFirst.begin() + 1, kFirst.end()), kSecond},
                    kBoth, {}},
        FramingCase{"OneByteAtATime",
                    [] {
                        std::vector<Bytes> chunks;
                        for (const auto b : concat({kFirst, kSecond})) chunks.push_back({b});
                        return chunks;
                    }(),
                    kBoth, {}},
        FramingCase{"HeaderThenPartialBody",
                    {Bytes(kFirst.begin(), kFirst.begin() + 3), Bytes(kFirst.begin() + 3, kFirst.end())},
                    {{5, 7}, {8191, 0}}, {}},
        FramingCase{"CompletePacketFollowedByAPartialOne",
                    {concat({kFirst, Bytes(kSecond.begin(), kSecond.begin() + 3)})},
                    {{5, 7}, {8191, 0}}, Bytes(kSecond.begin(), kSecond.begin() + 3)},
        FramingCase{"CompletePacketFollowedByALoneHeaderByte",
                    {concat({kFirst, Bytes{0x14}})}, {{5, 7}, {8191, 0}}, Bytes{0x14}},
        FramingCase{"OddBodyByteIsIgnored", {unhex("14 03 e0 05 ff")}, {{5, 7}}, {}},
        FramingCase{"EmptyBodyPacket", {concat({aerPacket(false, {}), kSecond})}, {{1, 1}}, {}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(FramingErrors, PacketsThatRaiseErrorsAreConsumedAndTheStreamGoesOn) {
    // With nobody waiting, an error found in a packet is dropped; it must neither escape nor
    // desynchronise the framing of what follows.
    const std::vector<std::pair<const char*, Bytes>> bad{
        {"unknown type 9", packet(9, {0x01})},
        {"unknown type 0", packet(0, {})},
        {"status 5", statusPacket(5)},
        {"status 9", statusPacket(9)},
        {"C2F with 15 counts", packet(7, Bytes(30, 0))},
        {"status without its byte", packet(1, {})},
        {"reading of one byte", packet(3, {0x08})},
        {"firmware version of two bytes", packet(2, {1, 2})},
        {"serial number of three bytes", packet(8, {0, 0, 1})},
    };
    for (const auto& [name, bytes] : bad) {
        SCOPED_TRACE(name);
        trelk::TrelkImpl session;
        session.testArmSlots(0);
        session.testSetAwaitingEvents(true);
        Bytes buffer = concat({bytes, kSecond});
        EXPECT_NO_THROW(session.handleIncomingBytes(buffer));
        EXPECT_TRUE(buffer.empty());
        EXPECT_EQ(asPairs(session.readEvents()), (Events{{1, 1}}));
    }
}

TEST(FramingStatus, BytesAfterAnImminentRestartAreStillHandled) {
    // Status 7 stops the receive loop, but only at its next turn: what one read delivered after
    // it is dispatched first.
    trelk::TrelkImpl session;
    session.testSetAwaitingEvents(true);
    Bytes buffer = concat({statusPacket(7), kSecond});
    session.handleIncomingBytes(buffer);
    EXPECT_EQ(asPairs(session.readEvents()), (Events{{1, 1}}));
}

TEST(FramingErrors, LongestLengthFieldIsFramedWithoutOverrun) {
    // 1023 body bytes: one more than any layout. 511 words are read, the last byte is ignored.
    trelk::TrelkImpl session;
    session.testSetAwaitingEvents(true);
    Bytes body(1023, 0);
    for (std::size_t i = 0; i + 1 < body.size(); i += 2) body[i + 1] = static_cast<std::uint8_t>(i / 2);
    Bytes buffer = concat({packet(6, body), kSecond});
    session.handleIncomingBytes(buffer);
    const auto events = session.readEvents();
    ASSERT_EQ(events.size(), 511u);
    EXPECT_EQ(events[510].timestamp, 510u & 0xFF);
    // The final packet (type 6) ended the request: the packet after it is dropped.
    EXPECT_TRUE(buffer.empty());
}

TEST(AerOutput, QueueFollowsTheRequestFlag) {
    trelk::TrelkImpl session;
    Bytes buffer = kFirst;
    session.handleIncomingBytes(buffer);
    EXPECT_TRUE(session.readEvents().empty()) << "packets are dropped while no events are requested";

    session.testSetAwaitingEvents(true);
    buffer = concat({kFirst, aerPacket(true, {}), kSecond});
    session.handleIncomingBytes(buffer);
    EXPECT_EQ(asPairs(session.readEvents()), (Events{{5, 7}, {8191, 0}}))
        << "an empty final packet ends the request; what follows is dropped";
    EXPECT_TRUE(session.readEvents().empty()) << "a second read finds the queue empty";
}

TEST(AerOutput, ReadEventsHandsOverEverythingQueuedAcrossManyPackets) {
    trelk::TrelkImpl session;
    session.testSetAwaitingEvents(true);
    std::vector<std::uint16_t> words(511);
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<std::uint16_t>(i);
    Bytes buffer;
    for (int p = 0; p < 40; ++p) {
        const Bytes one = aerPacket(false, words);
        buffer.insert(buffer.end(), one.begin(), one.end());
    }
    session.handleIncomingBytes(buffer);
    const auto events = session.readEvents();
    ASSERT_EQ(events.size(), 40u * 511u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        ASSERT_EQ(events[i].timestamp, (i % 511) & 0x1FFF) << i;
        ASSERT_EQ(events[i].address, 0u) << i;
    }
}

}  // namespace
}  // namespace sessiontest
