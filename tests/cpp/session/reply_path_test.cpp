// What reaches a command while it waits for its reply, from a scripted board on a raw
// pseudo-terminal: events of a running stream go to the queue while the command still waits (and
// alongside its reply, in the same read), the reply goes to the command, and a status 7 (the board
// about to restart) during the wait answers the command in flight and stops the link after the bytes
// held. Whoever reads the link while a command waits, these hold.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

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
    enum class Stream : bool { None, Requested };
    explicit ScriptedBoard(Stream stream = Stream::Requested, const trelk::SessionTiming& timing = scaledTiming(4.0))
        : session(timing) {
        session.open(pty.slavePath());
        if (stream == Stream::None) return;
        session.requestEvents(10.0f);
        EXPECT_EQ(hex(readRequest()).substr(0, 2), "2c") << "the request for events";
    }
    // Hung up first: the session's farewell request, which this board would never answer, fails at once.
    ~ScriptedBoard() { pty.closeMaster(); }
    ScriptedBoard(const ScriptedBoard&) = delete;
    ScriptedBoard& operator=(const ScriptedBoard&) = delete;

    void write(const Bytes& bytes) const { pty.writeMaster(std::string(bytes.begin(), bytes.end())); }
    // Writes `bytes` and waits until the session's side has them queued, unread.
    void writeAndWaitQueued(const Bytes& bytes) const {
        write(bytes);
        const int fd = ::open(pty.slavePath().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_NE(fd, -1);
        EXPECT_TRUE(trelk::testing::waitForInput(fd, static_cast<int>(bytes.size())));
        ::close(fd);
    }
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

// A command of each kind of answer (a status, a reading, an identity), the first byte of its
// request and its reply.
struct CommandCase {
    const char* name;
    std::function<void(trelk::TrelkImpl&)> command;
    std::string requestType;
    Bytes reply;
};
const std::vector<CommandCase>& commandCases() {
    static const std::vector<CommandCase> cases{
        {"setVoltage", [](trelk::TrelkImpl& s) { EXPECT_FLOAT_EQ(s.setVoltage(DacChannel::AIN0, 0.0f), 0.0f); }, "0c",
         statusPacket(0)},
        {"readVoltage", [](trelk::TrelkImpl& s) { EXPECT_TRUE(std::isfinite(s.readVoltage(AdcChannel::AOUT0))); },
         "20", readingPacket(0x0123)},
        {"getTeensySN", [](trelk::TrelkImpl& s) { EXPECT_EQ(s.getTeensySN(), 0xDEADBEEFu); }, "3c",
         packet(8, {0xDE, 0xAD, 0xBE, 0xEF})},
    };
    return cases;
}

// A command of each kind of answer (a status, a reading, an identity): events come while it waits,
// then more events and its reply in one write. The events reach the queue while it waits, it gets
// its reply, and the line stays trusted (the next command goes out without a fence).
TEST(ReplyPath, EventsWhileACommandWaitsReachTheQueueAndItsReplyReachesIt) {
    for (const CommandCase& c : commandCases()) {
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

// ---- Commands that read their own answers
//
// Once the receive thread has handed a command its answer and no stream is due, it leaves the link
// to the commands that follow: each reads until its own answer is in. Here the receive thread
// leaves it for good (an hour), so every command after the first reads for itself, and each test
// first waits until the link lies unused.

trelk::SessionTiming leftForAnHour() {
    trelk::SessionTiming timing = scaledTiming(4.0);
    timing.linkLeftFor = std::chrono::hours(1);
    return timing;
}

// The first command, answered by the receive thread, which then leaves the link.
void answerFirstCommand(ScriptedBoard& board) {
    std::future<std::uint32_t> first = std::async(std::launch::async, [&] { return board.session.getTeensySN(); });
    EXPECT_EQ(hex(board.readRequest()), "3c 00");
    board.write(packet(8, {0, 0, 0, 1}));
    EXPECT_EQ(first.get(), 1u);
    EXPECT_TRUE(waitUntil([&] { return SessionProbe::linkLiesUnused(board.session); })) << "the link was not left";
    EXPECT_EQ(SessionProbe::commandsThatReadTheLink(board.session), 0u);
}

// Each kind of answer, read by the command itself: whole, or in two writes with the command still
// waiting in between. Nothing is dropped and the line stays trusted (no fence before the next).
TEST(ReplyPath, OnceTheLinkIsLeftEachCommandReadsItsOwnAnswer) {
    for (const CommandCase& c : commandCases()) {
        SCOPED_TRACE(c.name);
        ScriptedBoard board(ScriptedBoard::Stream::None, leftForAnHour());
        answerFirstCommand(board);
        for (std::size_t split : {std::size_t{0}, c.reply.size() - 1, std::size_t{1}}) {
            SCOPED_TRACE("split at " + std::to_string(split));
            const std::uint64_t before = SessionProbe::commandsThatReadTheLink(board.session);
            std::future<void> command = std::async(std::launch::async, [&] { c.command(board.session); });
            EXPECT_EQ(hex(board.readRequest()).substr(0, 2), c.requestType) << "no fence went first";
            if (split != 0) {
                board.write(Bytes(c.reply.begin(), c.reply.begin() + static_cast<std::ptrdiff_t>(split)));
                EXPECT_TRUE(stillWaiting(command)) << "answered by a part of its reply";
            }
            board.write(Bytes(c.reply.begin() + static_cast<std::ptrdiff_t>(split), c.reply.end()));
            command.get();
            EXPECT_EQ(SessionProbe::commandsThatReadTheLink(board.session), before + 1) << "the receive thread read it";
        }
        EXPECT_EQ(SessionProbe::droppedBytes(board.session), 0u);
    }
}

// A status 7 that the command reads itself answers it and stops the link; the parked receive
// thread ends at once (not after the hour it would leave the link), so later commands fail,
// saying why, and the event queue knows nobody receives any more.
TEST(ReplyPath, AStatus7ReadByTheCommandItselfStopsTheLinkAndEndsTheReceiveThread) {
    ScriptedBoard board(ScriptedBoard::Stream::None, leftForAnHour());
    answerFirstCommand(board);
    std::future<void> command = std::async(std::launch::async, [&] { board.session.readVoltage(AdcChannel::AOUT0); });
    EXPECT_EQ(hex(board.readRequest()).substr(0, 2), "20");
    board.write(statusPacket(7));
    expectThrowWithMessage<std::runtime_error>([&] { command.get(); },
                                               "reqOneReading() received unexpected Teensy error status 7");
    EXPECT_EQ(SessionProbe::commandsThatReadTheLink(board.session), 1u);
    EXPECT_TRUE(waitUntil([&] { return !board.session.eventQueue().state().receiving; }))
        << "the receive thread did not end";
    expectThrowWithMessage<std::runtime_error>([&] { board.session.setVoltage(DacChannel::AIN0, 1.0f); },
                                               "stopped receiving from " + board.pty.slavePath() + ".");
}

// The device gone while the command reads: the command fails with the loss (not its time-out), the
// receive thread ends, and later commands fail at once with the same loss.
TEST(ReplyPath, ADeviceLostWhileTheCommandReadsFailsItWithTheLoss) {
    ScriptedBoard board(ScriptedBoard::Stream::None, leftForAnHour());
    answerFirstCommand(board);
    std::future<void> command = std::async(std::launch::async, [&] { board.session.setVoltage(DacChannel::AIN0, 1.0f); });
    EXPECT_EQ(hex(board.readRequest()).substr(0, 2), "0c");
    board.pty.closeMaster();
    const std::string lost = "lost the connection to " + board.pty.slavePath();
    try {
        command.get();
        ADD_FAILURE() << "the command did not fail";
    } catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind(lost, 0), 0u) << e.what();
    }
    EXPECT_TRUE(waitUntil([&] { return !board.session.eventQueue().state().receiving; }));
    try {
        board.session.readVoltage(AdcChannel::AOUT0);
        ADD_FAILURE() << "a command after the loss did not fail";
    } catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind(lost, 0), 0u) << e.what();
    }
}

// The device gone while the link lies unused: the command that finds it so, reading what came
// meanwhile, fails with the loss (naming the device, as every command after a loss does, not with
// the error of writing its request), nothing is sent, and the parked receive thread ends at once.
TEST(ReplyPath, ADeviceLostWhileTheLinkLayUnusedFailsTheNextCommandWithTheLoss) {
    ScriptedBoard board(ScriptedBoard::Stream::None, leftForAnHour());
    answerFirstCommand(board);
    board.pty.closeMaster();
    const std::string lost = "lost the connection to " + board.pty.slavePath();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "the command that finds the loss" : "the next one");
        try {
            board.session.setVoltage(DacChannel::AIN0, 1.0f);
            ADD_FAILURE() << "the command did not fail";
        } catch (const std::system_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(lost, 0), 0u) << e.what();
        }
    }
    EXPECT_TRUE(waitUntil([&] { return !board.session.eventQueue().state().receiving; }))
        << "the receive thread did not end";
    EXPECT_FLOAT_EQ(board.session.getSetVoltage(DacChannel::AIN0), 0.0f);
}

// What the board sends while nobody reads the link was sent before the next command's request,
// and is taken so: a reply of the awaited kind is not that command's answer, and a restart the
// board announced makes the command fail, saying the link stopped, as it would had the receive
// thread read it at once.
TEST(ReplyPath, WhatCameWhileTheLinkLayUnusedCameBeforeTheNextRequest) {
    {
        SCOPED_TRACE("a stray reply of the awaited kind");
        ScriptedBoard board(ScriptedBoard::Stream::None, leftForAnHour());
        answerFirstCommand(board);
        board.writeAndWaitQueued(packet(8, {0x11, 0x11, 0x11, 0x11}));
        std::future<std::uint32_t> command = std::async(std::launch::async, [&] { return board.session.getTeensySN(); });
        EXPECT_EQ(hex(board.readRequest()), "3c 00");
        board.write(packet(8, {0x22, 0x22, 0x22, 0x22}));
        EXPECT_EQ(command.get(), 0x22222222u);
        EXPECT_EQ(SessionProbe::commandsThatReadTheLink(board.session), 1u);
    }
    {
        SCOPED_TRACE("a restart announced");
        ScriptedBoard board(ScriptedBoard::Stream::None, leftForAnHour());
        answerFirstCommand(board);
        board.writeAndWaitQueued(statusPacket(7));
        expectThrowWithMessage<std::runtime_error>([&] { board.session.setVoltage(DacChannel::AIN0, 1.0f); },
                                                   "stopped receiving from " + board.pty.slavePath() + ".");
        EXPECT_EQ(SessionProbe::commandsThatReadTheLink(board.session), 1u);
        EXPECT_TRUE(waitUntil([&] { return !board.session.eventQueue().state().receiving; }));
    }
}

// A command right after a request for events, while the receive thread, woken for the stream, is
// still on its way to take the link back: the command leaves the link to it (a stream is the
// receive thread's to read), and the stream's events reach the queue at once, not after the time
// the link may lie unused (here an hour).
TEST(ReplyPath, ACommandRightAfterARequestForEventsLeavesTheLinkToTheStream) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ScriptedBoard board(ScriptedBoard::Stream::None, leftForAnHour());
        answerFirstCommand(board);
        std::future<void> commands = std::async(std::launch::async, [&] {
            board.session.requestEvents(10.0f);
            EXPECT_FLOAT_EQ(board.session.setVoltage(DacChannel::AIN0, 0.0f), 0.0f);
        });
        EXPECT_EQ(hex(board.readRequest()).substr(0, 2), "2c");
        EXPECT_EQ(hex(board.readRequest()).substr(0, 2), "0c");
        board.write(statusPacket(0));
        commands.get();
        EXPECT_EQ(SessionProbe::commandsThatReadTheLink(board.session), 0u) << "a command read the link during a stream";
        board.write(aerPacket(false, {0x2001, 0x4002}));
        EXPECT_EQ(asPairs(collectEvents(board.session, 2)), (EventPairs{{1, 1}, {2, 2}})) << "the stream was not read";
    }
}

// The receive thread takes the link back for a stream at once, whatever time it would leave the
// link otherwise; and with the usual short time, it reads what the board sends unasked after the
// commands (here a restart it announces: the link stops).
TEST(ReplyPath, TheReceiveThreadTakesTheLinkBackForAStreamAndWhenItLiesUnused) {
    {
        SCOPED_TRACE("a stream");
        ScriptedBoard board(ScriptedBoard::Stream::None, leftForAnHour());
        answerFirstCommand(board);
        board.session.requestEvents(1.0f);
        EXPECT_EQ(hex(board.readRequest()).substr(0, 2), "2c");
        board.write(aerPacket(true, {0x2001, 0x4002}));
        EXPECT_EQ(asPairs(collectEvents(board.session, 2)), (EventPairs{{1, 1}, {2, 2}}));
    }
    {
        SCOPED_TRACE("bytes sent unasked");
        ScriptedBoard board(ScriptedBoard::Stream::None);
        answerFirstCommand(board);
        board.write(statusPacket(7));
        EXPECT_TRUE(waitUntil([&] { return !board.session.eventQueue().state().receiving; }))
            << "nobody read the status";
    }
}

}  // namespace
}  // namespace sessiontest
