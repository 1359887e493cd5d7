// What reaches a command while it waits for its reply, from a scripted board on a raw
// pseudo-terminal: events of a running stream go to the queue while the command still waits (and
// alongside its reply, in the same read), the reply goes to the command, and a status 7 (the board
// about to restart) during the wait answers the command in flight and stops the link after the bytes
// held. Whoever reads the link while a command waits, these hold.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "session_support.hpp"
#include "tests/cpp/serial/os_helpers.hpp"

namespace sessiontest {
namespace {

using trelk::AdcChannel;
using trelk::DacChannel;
using EventPairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// The session on one side of a pseudo-terminal, the test writing the board's bytes on the other, a
// stream of events requested. Time-outs are four times the board's: no wait here ends by its
// time-out on a crowded machine, each ends with the bytes the test writes.
class ScriptedBoard {
public:
    ScriptedBoard() : session(scaledTiming(4.0)) {
        session.open(pty.slavePath());
        session.requestEvents(10.0f);
        EXPECT_EQ(hex(readRequest()).substr(0, 2), "2c") << "the request for events";
    }
    // Hung up first: the session's farewell request, which this board would never answer, fails at once.
    ~ScriptedBoard() { pty.closeMaster(); }
    ScriptedBoard(const ScriptedBoard&) = delete;
    ScriptedBoard& operator=(const ScriptedBoard&) = delete;

    void write(const Bytes& bytes) const { pty.writeMaster(std::string(bytes.begin(), bytes.end())); }
    // The next request the session wrote, whole.
    Bytes readRequest() const {
        const std::string head = pty.readMaster(2);
        if (head.size() != 2) return {};
        const auto header = static_cast<std::uint16_t>((static_cast<std::uint8_t>(head[0]) << 8) |
                                                       static_cast<std::uint8_t>(head[1]));
        const std::string body = pty.readMaster(trelk::getPktSizeFromHeader(header) - 2);
        Bytes out(head.begin(), head.end());
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }

    trelk::testing::Pty pty;
    trelk::TrelkImpl session;
};

bool stillWaiting(const std::future<void>& command) {
    return command.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

// A command of each kind of answer (a status, a reading, an identity): events come while it waits,
// then more events and its reply in one write. The events reach the queue while it waits, it gets
// its reply, and the line stays trusted (the next command goes out without a fence).
TEST(ReplyPath, EventsWhileACommandWaitsReachTheQueueAndItsReplyReachesIt) {
    struct Case {
        const char* name;
        std::function<void(trelk::TrelkImpl&)> command;
        std::string requestType;  // the first byte of its request
        Bytes reply;
    };
    const std::vector<Case> cases{
        {"setVoltage", [](trelk::TrelkImpl& s) { EXPECT_FLOAT_EQ(s.setVoltage(DacChannel::AIN0, 0.0f), 0.0f); }, "0c",
         statusPacket(0)},
        {"readVoltage", [](trelk::TrelkImpl& s) { EXPECT_TRUE(std::isfinite(s.readVoltage(AdcChannel::AOUT0))); },
         "20", readingPacket(0x0123)},
        {"getTeensySN", [](trelk::TrelkImpl& s) { EXPECT_EQ(s.getTeensySN(), 0xDEADBEEFu); }, "3c",
         packet(8, {0xDE, 0xAD, 0xBE, 0xEF})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedBoard board;
        std::future<void> command = std::async(std::launch::async, [&] { c.command(board.session); });
        EXPECT_EQ(hex(board.readRequest()).substr(0, 2), c.requestType);
        board.write(aerPacket(false, {0x2001, 0x4002}));
        EXPECT_EQ(asPairs(collectEvents(board.session, 2)), (EventPairs{{1, 1}, {2, 2}}));
        EXPECT_TRUE(stillWaiting(command)) << "answered before its reply was written";
        board.write(concat({aerPacket(false, {0x6003}), c.reply, aerPacket(true, {0x8004})}));
        command.get();
        EXPECT_EQ(asPairs(collectEvents(board.session, 2)), (EventPairs{{3, 3}, {4, 4}}));
        EXPECT_TRUE(waitUntil([&] { return !board.session.eventQueue().state().awaiting; })) << "the last packet ends it";

        // The next command goes out as it is: no fence.
        std::future<void> next = std::async(std::launch::async, [&] { c.command(board.session); });
        EXPECT_EQ(hex(board.readRequest()).substr(0, 2), c.requestType);
        board.write(c.reply);
        next.get();
        EXPECT_EQ(SessionProbe::droppedBytes(board.session), 0u);
    }
}

// A status 7 while a command waits: the command in flight gets it as its status (a reading's
// status stands in for it), events written before it still reach the queue, and the link stops
// receiving: every later command fails, saying so.
TEST(ReplyPath, AStatus7DuringTheWaitAnswersTheCommandAndStopsTheLink) {
    struct Case {
        const char* name;
        std::function<void(trelk::TrelkImpl&)> command;
        std::string message;
    };
    const std::vector<Case> cases{
        {"setVoltage", [](trelk::TrelkImpl& s) { s.setVoltage(DacChannel::AIN0, 1.0f); },
         "setVoltage() received unexpected Teensy error status 7"},
        {"readVoltage", [](trelk::TrelkImpl& s) { s.readVoltage(AdcChannel::AOUT0); },
         "reqOneReading() received unexpected Teensy error status 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedBoard board;
        std::future<void> command = std::async(std::launch::async, [&] { c.command(board.session); });
        EXPECT_FALSE(board.readRequest().empty());
        board.write(aerPacket(false, {0x2001}));
        EXPECT_EQ(asPairs(collectEvents(board.session, 1)), (EventPairs{{1, 1}}));
        EXPECT_TRUE(stillWaiting(command));
        board.write(concat({aerPacket(false, {0x4002}), statusPacket(7)}));
        expectThrowWithMessage<std::runtime_error>([&] { command.get(); }, c.message);
        EXPECT_EQ(asPairs(collectEvents(board.session, 1)), (EventPairs{{2, 2}}));
        EXPECT_FLOAT_EQ(board.session.getSetVoltage(DacChannel::AIN0), 0.0f) << "the record is left alone";
        // The link has stopped, or stops at once: the next command fails either way, and says why.
        expectThrowWithMessage<std::runtime_error>([&] { board.session.setVoltage(DacChannel::AIN0, 1.0f); },
                                                   "stopped receiving from " + board.pty.slavePath() + ".");
        EXPECT_TRUE(waitUntil([&] { return board.session.eventQueue().state().receiving == false; }));
    }
}

}  // namespace
}  // namespace sessiontest
