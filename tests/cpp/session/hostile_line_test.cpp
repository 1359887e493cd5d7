// The framer and the session against bytes a hostile line adds: whatever the framer drops, it must
// never frame a packet that was not sent, and it must find the packets after the damage; stray
// bytes behind a whole packet must not hold it back once the line is quiet; and lost answers must
// not make a later command miss its own.
//
// Extra bytes inside an event header, where the damaged header or the body words after it happen
// to form a chain of plausible headers, still get through: the packets carry no check the framer
// could use. That case is kept as a reproducer, skipped with the reason unless
// TRELK_RUN_KNOWN_FAULTS is set in the environment.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "session_support.hpp"
#include "tests/cpp/serial/os_helpers.hpp"
#include "trelk/packet_framer.hpp"

namespace sessiontest {
namespace {

using trelk::PacketFramer;

#define SKIP_KNOWN_FAULT(reason)                                                       \
    do {                                                                               \
        if (std::getenv("TRELK_RUN_KNOWN_FAULTS") == nullptr) GTEST_SKIP() << (reason); \
    } while (false)

// `count` AER packets of `perPacket` words counting up from `first`; the last one ends the stream.
std::vector<Bytes> counterStream(std::size_t count, std::size_t perPacket, std::uint16_t first) {
    std::vector<Bytes> packets;
    for (std::size_t p = 0; p < count; ++p) {
        std::vector<std::uint16_t> words(perPacket);
        for (auto& w : words) w = first++;
        packets.push_back(aerPacket(p + 1 == count, words));
    }
    return packets;
}

// Frames `stream` read in chunks of 64 bytes (as a busy stream comes in), then a silence, and
// returns the packets.
// The framer takes what a session takes while a stream runs and no command waits: events and a
// status.
std::vector<Bytes> frameAll(const Bytes& stream) {
    PacketFramer framer;
    framer.accept(trelk::t2pBit(trelk::T2pPktType::Status) | trelk::t2pBit(trelk::T2pPktType::AerOutput) | trelk::t2pBit(trelk::T2pPktType::AerOutputLast));
    std::vector<Bytes> packets;
    for (std::size_t done = 0; done < stream.size();) {
        done += framer.feed(stream.data() + done, std::min<std::size_t>(64, stream.size() - done));
        takeFramed(framer, packets);
    }
    // Then the line goes quiet, as the session tells the framer.
    framer.settle();
    takeFramed(framer, packets);
    return packets;
}

struct Damage {
    const char* name;
    std::uint16_t firstWord;  // words that count up from here (0x13EC on: they read as AER headers)
    std::size_t hitPacket;    // the packet the bytes land in or before
    std::size_t offset;       // where in it
    Bytes extra;
};

// Every framed packet is one that was sent, the stream's last packet and the reply after it are
// framed, and no more than the two packets around the damage are lost.
void expectStreamSurvives(const std::vector<Damage>& cases) {
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sent = counterStream(16, 22, c.firstWord);
        Bytes stream;
        for (std::size_t p = 0; p < sent.size(); ++p) {
            if (p == c.hitPacket) {
                stream.insert(stream.end(), sent[p].begin(), sent[p].begin() + static_cast<std::ptrdiff_t>(c.offset));
                stream.insert(stream.end(), c.extra.begin(), c.extra.end());
                stream.insert(stream.end(), sent[p].begin() + static_cast<std::ptrdiff_t>(c.offset), sent[p].end());
            } else {
                stream.insert(stream.end(), sent[p].begin(), sent[p].end());
            }
        }
        const Bytes reply = statusPacket(0);
        stream.insert(stream.end(), reply.begin(), reply.end());

        auto got = frameAll(stream);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(hex(got.back()), hex(reply)) << "the reply after the stream";
        if (!got.empty() && got.back() == reply) got.pop_back();
        EXPECT_TRUE(!got.empty() && got.back() == sent.back()) << "the stream's last packet";
        for (const Bytes& p : got) {
            EXPECT_TRUE(std::find(sent.begin(), sent.end(), p) != sent.end())
                << "framed a packet that was never sent: " << hex(Bytes(p.begin(), p.begin() + 6)) << "...";
        }
        EXPECT_GE(got.size() + 2, sent.size());
    }
}

TEST(HostileLine, StrayBytesBetweenEventPacketsCostAtMostTwoPackets) {
    expectStreamSurvives({
        // 0x13 and the next header's 0x14 read as a waveform header 788 bytes long, which no
        // request asked for.
        {"stray 0x13 between packets", 0x0000, 13, 0, {0x13}},
        {"stray 0x1B between packets", 0x0000, 5, 0, {0x1B}},
        {"stray 0x00 between packets", 0x0000, 7, 0, {0x00}},
    });
}

TEST(HostileLine, ExtraBytesInsideAHeaderWithHeaderLikeWords) {
    SKIP_KNOWN_FAULT("extra bytes inside an event header can form a chain of plausible headers with the words after "
                     "them: the packets carry no check to tell");
    expectStreamSurvives({
        // With words that look like AER headers, one byte inside a header.
        {"stray byte in a header, header-like words", 5100, 10, 1, {0xE9}},
        // Two bytes inside a header make another plausible header exactly two packets long.
        {"two bytes in a header", 0x0000, 10, 1, {0x5C, 0x4A}},
    });
}

// A packet with a stray byte or two right behind it, in the same read, then silence. It looks
// exactly like one with a byte added inside it, its last byte then behind it ("20 04 00 c0 ff ee
// 00" and "20 04 00 00 c0 ff ee"): it is dropped (a reply's command times out) rather than give
// events, a value or a status the board may never have sent. This holds for the last packet of a
// stream as for a reply.
TEST(HostileLine, APacketFollowedByStrayBytesOnAQuietLine) {
    const std::uint16_t replyAwaited = trelk::t2pBit(trelk::T2pPktType::Status) | trelk::t2pBit(trelk::T2pPktType::AerOutput) | trelk::t2pBit(trelk::T2pPktType::AerOutputLast);
    const struct {
        const char* name;
        Bytes packet;
        Bytes stray;
        std::uint16_t accepted;
        bool framed;
    } cases[] = {
        {"status, then 0xFF", statusPacket(0), {0xFF}, replyAwaited, false},
        {"status, then 0x04 (could start a status)", statusPacket(0), {0x04}, replyAwaited, false},
        {"reading, then FF FF", readingPacket(0x0800), {0xFF, 0xFF}, replyAwaited | trelk::t2pBit(trelk::T2pPktType::Reading), false},
        {"serial number, then 0x00", packet(8, {0x00, 0xC0, 0xFF, 0xEE}), {0x00}, replyAwaited | trelk::t2pBit(trelk::T2pPktType::TeensySN), false},
        {"serial number with 0x00 added inside", packet(8, {0x00, 0x00, 0xC0, 0xFF}), {0xEE},
         replyAwaited | trelk::t2pBit(trelk::T2pPktType::TeensySN), false},
        {"refusal with 0x00 added before its code", statusPacket(0), {0x03}, replyAwaited, false},
        {"last packet of a stream, then 0xFF", aerPacket(true, {0x0103, 0x0203}), {0xFF}, replyAwaited, false},
        {"last packet of a stream, then FF FF", aerPacket(true, {0x0103, 0x0203}), {0xFF, 0xFF}, replyAwaited, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PacketFramer framer;
        framer.accept(c.accepted);
        const Bytes bytes = concat({c.packet, c.stray});
        framer.feed(bytes.data(), bytes.size());
        std::vector<Bytes> got;
        takeFramed(framer, got);
        framer.settle();
        takeFramed(framer, got);
        if (c.framed) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(hex(got[0]), hex(c.packet));
        } else {
            EXPECT_TRUE(got.empty()) << "framed " << (got.empty() ? "" : hex(got[0]));
            EXPECT_EQ(framer.held(), 0u) << "nothing is held back after the silence";
        }
    }
}

// On a clean line a reply with one whole event packet behind it (the spikes of a pulse, in a slow
// stream) is framed at once: the next packet could be seconds away.
TEST(HostileLine, AReplyWithOneEventPacketBehindItIsNotHeldBack) {
    const std::uint16_t stream = trelk::t2pBit(trelk::T2pPktType::Status) | trelk::t2pBit(trelk::T2pPktType::AerOutput) | trelk::t2pBit(trelk::T2pPktType::AerOutputLast);
    for (const Bytes& reply : {statusPacket(0), readingPacket(0x0800), packet(8, {0x00, 0xC0, 0xFF, 0xEE})}) {
        SCOPED_TRACE(hex(reply));
        PacketFramer framer;
        framer.accept(static_cast<trelk::T2pTypeSet>(stream | (1u << (reply[0] >> 2))));
        const Bytes events = aerPacket(false, {0x1122, 0x3344});
        const Bytes bytes = concat({reply, events});
        framer.feed(bytes.data(), bytes.size());
        std::vector<Bytes> got;
        takeFramed(framer, got);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(hex(got[0]), hex(reply));
        // The event packet itself waits, as every one inside a stream does, for what follows it.
        const Bytes last = aerPacket(true, {0x5566});
        framer.feed(last.data(), last.size());
        takeFramed(framer, got);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(hex(got[1]), hex(events));
        EXPECT_EQ(hex(got[2]), hex(last));
    }
}

// A reply that lost or gained a byte gives neither a value nor a status: with the events of a
// stream behind it (whose header bytes would otherwise complete it, or start a plausible header
// right after it), or with a byte behind it that makes a status out of the reply's own last
// bytes. Its command times out instead. The events after it are still framed.
TEST(HostileLine, ADamagedReplyGivesNoValueAndNoStatus) {
    const std::uint16_t stream = trelk::t2pBit(trelk::T2pPktType::Status) | trelk::t2pBit(trelk::T2pPktType::AerOutput) | trelk::t2pBit(trelk::T2pPktType::AerOutputLast);
    const Bytes last = unhex("18 14 00 10 00 10 00 10 00 10 00 10 00 10 00 10 00 10 00 10 00 10");
    const Bytes more = unhex("14 14 00 10 00 10 00 10 00 10 00 10 00 10 00 10 00 10 00 10 00 10");
    const struct {
        const char* name;
        Bytes bytes;
        std::uint16_t accepted;
        std::size_t eventPackets;  // framed after the reply
    } cases[] = {
        {"firmware version lost its last byte, then the last events", concat({unhex("08 03 01 02"), last}),
         stream | trelk::t2pBit(trelk::T2pPktType::FirmwareVersion), 1},
        {"reading lost a byte, then the last events", concat({unhex("0c 02 34"), last}), stream | trelk::t2pBit(trelk::T2pPktType::Reading), 1},
        {"serial number lost its last byte, then the last events", concat({unhex("20 04 00 c0 ff"), last}),
         stream | trelk::t2pBit(trelk::T2pPktType::TeensySN), 1},
        {"serial number lost a byte, then events", concat({unhex("20 04 00 ff ee"), more, last}),
         stream | trelk::t2pBit(trelk::T2pPktType::TeensySN), 2},
        {"refusal lost its code, then the last events", concat({unhex("04 01"), last}), stream, 1},
        {"reading gained a byte, then the last events", concat({unhex("0c 02 12 ff 14"), last}),
         stream | trelk::t2pBit(trelk::T2pPktType::Reading), 1},
        {"reading 0x0401, then 0x00", unhex("0c 02 04 01 00"), stream | trelk::t2pBit(trelk::T2pPktType::Reading), 0},
        {"firmware version 1.4.16 gained 0x01", unhex("08 03 01 04 01 10"), stream | trelk::t2pBit(trelk::T2pPktType::FirmwareVersion), 0},
        {"firmware version 2.4.1, then 0x05", unhex("08 03 02 04 01 05"), stream | trelk::t2pBit(trelk::T2pPktType::FirmwareVersion), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PacketFramer framer;
        framer.accept(c.accepted);
        framer.feed(c.bytes.data(), c.bytes.size());
        std::vector<Bytes> got;
        takeFramed(framer, got);
        framer.settle();
        takeFramed(framer, got);
        std::size_t events = 0;
        for (const Bytes& framed : got) {
            const unsigned type = framed[0] >> 2;
            EXPECT_TRUE(type == 5 || type == 6) << "framed " << hex(framed);
            events += (type == 5 || type == 6) ? 1 : 0;
        }
        EXPECT_EQ(events, c.eventPackets);
    }
}

// A reply that pauses halfway for longer than the silence that frees what stray bytes held back is
// still the answer: only event packets, which go out whole, are given up on a quiet line.
TEST_F(BoardSession, AReplyThatPausesHalfwayIsStillTheAnswer) {
    board.replaceNextReplyWithBytes(readingPacket(0x0800));
    board.splitNextReply(std::chrono::milliseconds(150));
    EXPECT_FLOAT_EQ(session->readVoltage(trelk::AdcChannel::AOUT0), 1.6499999761581421f);
    board.splitNextReply(std::chrono::milliseconds(150));
    EXPECT_EQ(session->getTeensySN(), 0x00C0FFEEu);
}

// The board (or, on a pseudo-terminal, the process behind it) can stall between two writes in the
// middle of a stream, halfway through a packet. That silence is a pause, not the stream's end: the
// packet it cut is finished by the next write and counted.
TEST(HostileLine, APauseHalfwayThroughAStreamPacketLosesNothing) {
    trelk::testing::Pty pty;
    trelk::TrelkImpl session;
    session.open(pty.slavePath());
    session.requestEvents(1.0f);
    ASSERT_EQ(pty.readMaster(4).size(), 4u) << "the request for events";
    const Bytes first = aerPacket(false, {0x0001, 0x0002});
    const Bytes second = aerPacket(false, {0x0003, 0x0004});
    const Bytes last = aerPacket(true, {0x0005});
    const auto text = [](const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); };
    pty.writeMaster(text(concat({first, Bytes(second.begin(), second.begin() + 3)})));
    // The stall itself is what is tested: longer than the silence after which held bytes are given up.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    pty.writeMaster(text(concat({Bytes(second.begin() + 3, second.end()), last})));
    EXPECT_EQ(asPairs(collectEvents(session, 5)), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                                                      {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}}));
}

// A raw board on a pseudo-terminal for the tests below: the session under test on one side, the
// test writing the board's bytes on the other; a stream of events requested. Time-outs are short:
// the board never answers the session's last request.
class RawBoard {
public:
    explicit RawBoard(float streamSeconds) : session(scaledTiming(0.02)) {
        session.open(pty.slavePath());
        session.requestEvents(streamSeconds);
        EXPECT_EQ(pty.readMaster(4).size(), 4u) << "the request for events";
    }
    void write(const Bytes& bytes) const { pty.writeMaster(std::string(bytes.begin(), bytes.end())); }

    trelk::testing::Pty pty;
    trelk::TrelkImpl session;
};

using EventPairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// A packet followed by silence reaches the readers while the stream is still due (a stream cut
// short, a last packet lost, or a slow stream between two packets): each packet is written only once
// the one before has reached the reader, so none waits for the next, and the stream's counts follow.
TEST(HostileLine, APacketFollowedBySilenceIsHandedOnWhileTheStreamIsDue) {
    RawBoard board(10.0f);
    for (std::uint16_t i = 0; i < 3; ++i) {
        board.write(aerPacket(false, {static_cast<std::uint16_t>(0x2100 + i), static_cast<std::uint16_t>(0x0200 + i)}));
        EXPECT_EQ(asPairs(collectEvents(board.session, 2)), (EventPairs{{0x0100u + i, 1}, {0x0200u + i, 0}}));
    }
    const auto state = board.session.eventQueue().state();
    EXPECT_EQ(state.received, 6u);
    EXPECT_TRUE(state.awaiting) << "the stream is still due";
    // The last packet, all alone, ends it.
    board.write(aerPacket(true, {0x0300}));
    EXPECT_EQ(asPairs(collectEvents(board.session, 1)), (EventPairs{{0x0300, 0}}));
    EXPECT_TRUE(waitUntil([&] { return !board.session.eventQueue().state().awaiting; }));
}

// Event packets with an odd body (the last byte is no word), each followed by silence: their words
// are events, and the last one ends the stream.
TEST(HostileLine, EventPacketsWithAnOddLastByteArriveWhole) {
    RawBoard board(10.0f);
    board.write(unhex("14 05 e0 05 1f ff aa"));
    EXPECT_EQ(asPairs(collectEvents(board.session, 2)), (EventPairs{{5, 7}, {8191, 0}}));
    board.write(unhex("18 03 20 01 bb"));
    EXPECT_EQ(asPairs(collectEvents(board.session, 1)), (EventPairs{{1, 1}}));
    EXPECT_TRUE(waitUntil([&] { return !board.session.eventQueue().state().awaiting; }));
    EXPECT_EQ(SessionProbe::droppedBytes(board.session), 0u);
}

// Both identity answers lost: the fence that follows cannot tell its own answer from the lost
// one's. The command after it is answered at once by the board, and must not be thrown away.
TEST_F(BoardSession, ACommandAfterTwoLostIdentityAnswersGetsItsAnswer) {
    board.dropNextReply();
    {
        ShortTimeouts shortly(*session);
        EXPECT_EQ(session->getFirmwareVersion(), std::make_tuple(255, 255, 255));
    }
    board.dropNextReply();
    expectTimedOut(*session, [&] { session->getTeensySN(); });
    // The board answers every request from here on, at once.
    EXPECT_NO_THROW(session->setVoltage(trelk::DacChannel::AIN0, 1.0f));
    EXPECT_EQ(session->getTeensySN(), 0x00C0FFEEu);
}

}  // namespace
}  // namespace sessiontest
