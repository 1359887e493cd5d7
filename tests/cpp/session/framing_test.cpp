// Dispatch of incoming bytes through the session's own framer (SessionProbe::feed): no device,
// every split of the stream under the test's control. Output events make the dispatch visible.
#include <gtest/gtest.h>

#include "session_support.hpp"

namespace sessiontest {
namespace {

using Events = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

const Bytes kFirst = aerPacket(false, {0xE005, 0x1FFF});   // (5, 7), (8191, 0)
const Bytes kSecond = aerPacket(false, {0x2001});          // (1, 1)
const Bytes kLast = aerPacket(true, {0xE005, 0x1FFF});     // (5, 7), (8191, 0), ending the stream

TEST(FramingErrors, PacketsThatRaiseErrorsOrCannotBePacketsAreConsumedAndTheStreamGoesOn) {
    // With nobody waiting, an error found in a packet is dropped; it must neither escape nor
    // put the framing of what follows out of step.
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
        for (const auto awaited : {trelk::ReplyKind::None, trelk::ReplyKind::Status, trelk::ReplyKind::SerialNumber}) {
            SCOPED_TRACE(name);
            trelk::TrelkImpl session;
            SessionProbe::awaitReply(session, awaited);
            SessionProbe::setAwaitingEvents(session, true);
            Bytes buffer = concat({bytes, kSecond, kLast});
            EXPECT_NO_THROW(SessionProbe::feed(session, buffer));
            EXPECT_TRUE(buffer.empty());
            EXPECT_EQ(asPairs(session.readEvents()), (Events{{1, 1}, {5, 7}, {8191, 0}}));
        }
    }
}

TEST(FramingStatus, BytesAfterAnImminentRestartAreStillHandled) {
    // Status 7 stops the receive loop, but only at its next turn: what one read delivered after
    // it is dispatched first.
    trelk::TrelkImpl session;
    SessionProbe::setAwaitingEvents(session, true);
    Bytes buffer = concat({statusPacket(7), aerPacket(true, {0x2001})});
    SessionProbe::feed(session, buffer);
    EXPECT_EQ(asPairs(session.readEvents()), (Events{{1, 1}}));
}

TEST(FramingErrors, LongestLengthFieldIsNoPacketAndTheStreamAfterItIsFound) {
    // 1023 body bytes: more than any packet has. The words in it must not become events; the
    // packets after it are found as soon as their chain holds.
    trelk::TrelkImpl session;
    SessionProbe::setAwaitingEvents(session, true);
    Bytes body(1023, 0);
    for (std::size_t i = 0; i + 1 < body.size(); i += 2) body[i + 1] = static_cast<std::uint8_t>(i / 2);
    std::vector<std::uint16_t> words(200);
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<std::uint16_t>(0xA000 + i);
    const Bytes real = aerPacket(false, words);
    Bytes buffer = concat({packet(6, body), real, real, real, aerPacket(true, {0x2001})});
    SessionProbe::feed(session, buffer);
    const auto events = asPairs(session.readEvents());
    ASSERT_GE(events.size(), 3 * words.size() + 1);
    // Whatever came out is the tail of what was sent, in order.
    Events sent;
    for (int p = 0; p < 3; ++p) {
        for (const auto w : words) sent.emplace_back(w & 0x1FFF, w >> 13);
    }
    sent.emplace_back(1, 1);
    EXPECT_TRUE(std::equal(events.rbegin(), events.rend(), sent.rbegin()));
    EXPECT_EQ(SessionProbe::droppedBytes(session), 1025u);
}

TEST(Framing, StreamPacketWaitsUntilTheNextOneShowsItsEndIsABoundary) {
    trelk::TrelkImpl session;
    SessionProbe::setAwaitingEvents(session, true);
    Bytes buffer = concat({kFirst, Bytes(kLast.begin(), kLast.begin() + 3)});
    SessionProbe::feed(session, buffer);
    EXPECT_TRUE(session.readEvents().empty()) << "its successor is not whole yet";
    buffer.assign(kLast.begin() + 3, kLast.end());
    SessionProbe::feed(session, buffer);
    EXPECT_EQ(asPairs(session.readEvents()), (Events{{5, 7}, {8191, 0}, {5, 7}, {8191, 0}}))
        << "the last packet of a stream goes at once";
}

TEST(AerOutput, QueueFollowsTheRequestFlag) {
    trelk::TrelkImpl session;
    Bytes buffer = concat({kFirst, kLast});
    SessionProbe::feed(session, buffer);
    EXPECT_TRUE(session.readEvents().empty()) << "packets are dropped while no events are requested";

    SessionProbe::setAwaitingEvents(session, true);
    buffer = concat({kFirst, aerPacket(true, {}), kSecond});
    SessionProbe::feed(session, buffer);
    EXPECT_EQ(asPairs(session.readEvents()), (Events{{5, 7}, {8191, 0}}))
        << "an empty final packet ends the request; what follows is dropped";
    EXPECT_TRUE(session.readEvents().empty()) << "a second read finds the queue empty";
}

TEST(AerOutput, ReadEventsHandsOverEverythingQueuedAcrossManyPackets) {
    trelk::TrelkImpl session;
    SessionProbe::setAwaitingEvents(session, true);
    std::vector<std::uint16_t> words(511);
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<std::uint16_t>(i);
    Bytes buffer;
    for (int p = 0; p < 40; ++p) {
        const Bytes one = aerPacket(p == 39, words);
        buffer.insert(buffer.end(), one.begin(), one.end());
    }
    SessionProbe::feed(session, buffer);
    const auto events = session.readEvents();
    ASSERT_EQ(events.size(), 40u * 511u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        ASSERT_EQ(events[i].timestamp, (i % 511) & 0x1FFF) << i;
        ASSERT_EQ(events[i].address, 0u) << i;
    }
}

}  // namespace
}  // namespace sessiontest
