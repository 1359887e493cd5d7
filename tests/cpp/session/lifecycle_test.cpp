// A session's life around its commands: commands before open, device paths, a board that stops
// reading, and a session used in a child made by fork(). Real ptys, real fork(), no mocks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <system_error>

#include "deaf_peer.hpp"
#include "session_support.hpp"

namespace sessiontest {
namespace {

using trelk::AdcChannel;
using trelk::DacChannel;

// ---- Commands before open -------------------------------------------------------------------

TEST(CommandsBeforeOpen, FailAtTheirWriteAndLeaveNothingBehindForLaterOnes) {
    vboard::VirtualBoard board;
    trelk::TrelkImpl session;
    std::array<std::uint32_t, trelk::NUM_C2FS> counts{};
    const std::vector<std::function<void()>> everyKind{
        [&] { session.readVoltage(AdcChannel::AOUT0); },
        [&] { session.getTeensySN(); },
        [&] { session.getFirmwareVersion(); },
        [&] { session.acquireWaveform(DacChannel::AIN0, AdcChannel::AOUT0, 1e-3f); },
        [&] { session.readC2fOutput(0.01f, counts); },
        [&] { session.setCurrent(AdcChannel::GO0_P, DacChannel::GO0, 1e-6f); },
        [&] { session.sendVorixEvents({}); },
        [&] { session.reset(trelk::ResetType::Soft); },
        [&] { session.requestEvents(0.01f); },
    };
    for (const auto& command : everyKind) {
        try {
            command();
            ADD_FAILURE() << "a command before open went through";
        } catch (const std::system_error& e) {
            EXPECT_STREQ(e.what(), "write: Bad file descriptor");
        }
    }
    session.open(board.path());
    // Every kind answered at once, with nothing in between: no slot left armed, no fence needed.
    EXPECT_NO_THROW(session.setVoltage(DacChannel::AIN0, 1.0f));
    EXPECT_NO_THROW(session.readVoltage(AdcChannel::AOUT1));
    EXPECT_EQ(session.getTeensySN(), 0x00C0FFEEu);
    EXPECT_EQ(session.getFirmwareVersion(), std::make_tuple(1, 12, 5));
    EXPECT_NO_THROW(session.readC2fOutput(0.01f, counts));
    EXPECT_NO_THROW(session.setLedIntensity(3));
    std::vector<std::string> log;
    for (const auto& r : board.requests()) log.push_back(hex(r.bytes).substr(0, 2));
    EXPECT_EQ(log, (std::vector<std::string>{"0c", "20", "3c", "08", "30", "18"}));
}

TEST_F(BoardSession, RefusedCommandsLeaveNothingBehindForLaterOnes) {
    // Refused before sending, refused by the board, and refused with a status instead of data.
    EXPECT_THROW(session->readVoltage(AdcChannel::GO0_P), std::invalid_argument);
    board.replaceNextReplyWithStatus(1);
    EXPECT_THROW(session->setLedIntensity(9), std::runtime_error);
    board.replaceNextReplyWithStatus(6);
    EXPECT_THROW(session->readVoltage(AdcChannel::AOUT0), std::runtime_error);
    board.replaceNextReplyWithStatus(0);
    EXPECT_THROW(session->acquireWaveform(DacChannel::AIN0, AdcChannel::AOUT0, 1e-3f), std::runtime_error);
    EXPECT_NO_THROW(session->setVoltage(DacChannel::AIN0, 1.0f));
    EXPECT_NO_THROW(session->readVoltage(AdcChannel::AOUT1));
    EXPECT_EQ(session->getTeensySN(), 0x00C0FFEEu);
    for (const auto& r : board.requests()) EXPECT_NE(r.type, 2) << "no fence: the board answered every request";
}

// ---- Device paths -----------------------------------------------------------------------------

TEST(Open, PathWithANulByteIsRefusedBeforeAnythingIsOpened) {
    vboard::VirtualBoard board;
    trelk::TrelkImpl session;
    // Cut at the NUL, the path would name the board.
    const std::string path = board.path() + std::string("\0.old", 5);
    expectThrowWithMessage<std::invalid_argument>(
        [&] { session.open(path); },
        "device path \"" + board.path() + "\\0.old\" contains a NUL byte; pass the path without it.");
    EXPECT_EQ(session.getDeviceName(), nullptr);
    trelk::TrelkImpl other;
    EXPECT_NO_THROW(other.open(board.path())) << "the board was not opened, let alone locked";
    EXPECT_EQ(other.getTeensySN(), 0x00C0FFEEu);
}

// Runs in a directory and comes back to the one it left, whatever happens.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::filesystem::path& dir) : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~WorkingDirectory() { std::filesystem::current_path(saved_); }

private:
    std::filesystem::path saved_;
};

TEST(HardReset, ReopensTheDeviceItOpenedWhateverTheWorkingDirectoryIsNow) {
    vboard::VirtualBoard board;
    board.setRestartDelay(std::chrono::milliseconds(0));
    trelk::SessionTiming timing = scaledTiming(1.0);
    timing.hardResetDelay = std::chrono::milliseconds(500);
    trelk::TrelkImpl session(timing);
    const std::filesystem::path device(board.path());
    {
        WorkingDirectory there(device.parent_path());
        session.open(device.filename().string());
    }
    WorkingDirectory elsewhere("/");
    EXPECT_EQ(session.reset(trelk::ResetType::Hard), trelk::TeensyStatus::Success);
    EXPECT_EQ(std::string(session.getDeviceName()), device.filename().string()) << "as the caller gave it";
    EXPECT_EQ(session.getTeensySN(), 0x00C0FFEEu);
}

// ---- A board that stops reading --------------------------------------------------------------

TEST(StalledBoard, WritesEndWithTheCommandsTimeOutAndDestructionIsBounded) {
    DeafPeer peer;
    // Every command here is meant to time out.
    auto session = std::make_unique<trelk::TrelkImpl>(scaledTiming(0.02));
    session->open(peer.path());
    peer.fill();
    const std::vector<float> waveform(511, 1.0f);
    for (int i = 0; i < 3; ++i) {
        expectThrowWithMessage<std::runtime_error>([&] { session->setVoltageWaveform(waveform); }, "timed out.");
    }
    expectThrowWithMessage<std::runtime_error>([&] { session->getTeensySN(); }, "timed out.");
    EXPECT_TRUE(session->getVoltageWaveform().empty());
    // Its one request cannot be written either; it gives up after its time-out.
    session.reset();
}

TEST(StalledBoard, DestructionIsBoundedWhenTheBoardIsGoneToo) {
    DeafPeer peer;
    auto session = std::make_unique<trelk::TrelkImpl>(scaledTiming(0.02));
    session->open(peer.path());
    peer.fill();
    peer.hangUp();
    session.reset();
}

// ---- fork() ---------------------------------------------------------------------------------

// Waits for one byte from `fd` for at most `deadline`; 0 when none came.
char readByteWithin(int fd, std::chrono::milliseconds deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(deadline.count())) != 1) return 0;
    char byte = 0;
    return ::read(fd, &byte, 1) == 1 ? byte : 0;
}

TEST(Fork, SessionRefusesInTheChildWhoseDestructorSendsAndJoinsNothing) {
    vboard::VirtualBoard board;
    auto session = std::make_unique<trelk::TrelkImpl>();
    session->open(board.path());
    EXPECT_EQ(session->getTeensySN(), 0x00C0FFEEu);
    board.clearRequests();
    const std::string expected = board.path() + " was opened by process " + std::to_string(::getpid()) +
                                 "; its forked child ";
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        // Only the session is exercised here, by a command and by the event queue's readers (whose
        // lock the parent's receive thread may have held at the fork): per call 'r' refused as it
        // should be, 'w' wrong message, 's' it went through, 'x' anything else. The bytes go out
        // after the destructor.
        const std::function<void()> calls[] = {
            [&] { session->getTeensySN(); },
            [&] { session->readEvents(); },
            [&] { session->eventQueue().pending(); },
        };
        char results[std::size(calls)];
        for (std::size_t i = 0; i < std::size(calls); ++i) {
            results[i] = 'x';
            try {
                calls[i]();
                results[i] = 's';
            } catch (const std::runtime_error& e) {
                const std::string what = e.what();
                const bool named = what.rfind(expected, 0) == 0 && what.find("cannot use this session") != std::string::npos;
                results[i] = named ? 'r' : 'w';
            } catch (...) {
            }
        }
        session.reset();
        if (::write(report[1], results, sizeof results) != static_cast<ssize_t>(sizeof results)) ::_exit(3);
        ::_exit(0);
    }
    ::close(report[1]);
    std::string result;
    for (char byte; result.size() < 3 && (byte = readByteWithin(report[0], kGenerous)) != 0;) result += byte;
    ::close(report[0]);
    if (result.size() < 3) ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(result, "rrr") << "(command, readEvents, eventQueue); cut short: the child hung";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The board answers in order: had the child sent anything, it would be logged before this.
    EXPECT_EQ(session->getTeensySN(), 0x00C0FFEEu);
    std::vector<std::string> log;
    for (const auto& r : board.requests()) log.push_back(hex(r.bytes));
    EXPECT_EQ(log, (std::vector<std::string>{"3c 00"}));
}

// Forked while the receive thread takes in a stream at full speed, so that it may hold the event
// queue's lock at the fork: in the child a request for events is refused at once like any command,
// without touching the queue (whose lock stays taken there for good), and the parent goes on.
TEST(Fork, ARequestForEventsInTheChildIsRefusedWhileTheParentStreams) {
    vboard::VirtualBoard board;
    board.setEventRate(0);
    trelk::TrelkImpl session;
    session.open(board.path());
    session.requestEvents(30.0f);
    ASSERT_TRUE(waitUntil([&] { return session.eventQueue().state().received > 1000; }));
    const std::string expected = board.path() + " was opened by process " + std::to_string(::getpid()) +
                                 "; its forked child ";
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(report[0]);
            // 'r' refused as it should be, 'w' wrong message, 's' it went through, 'x' anything else.
            char result = 'x';
            try {
                session.requestEvents(1.0f);
                result = 's';
            } catch (const std::runtime_error& e) {
                const std::string what = e.what();
                result = what.rfind(expected, 0) == 0 ? 'r' : 'w';
            } catch (...) {
            }
            if (::write(report[1], &result, 1) != 1) ::_exit(3);
            ::_exit(0);
        }
        ::close(report[1]);
        const char result = readByteWithin(report[0], kGenerous);
        ::close(report[0]);
        if (result == 0) ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_EQ(result, 'r') << "cut short: the child hung";
    }
    EXPECT_EQ(session.getTeensySN(), 0x00C0FFEEu) << "the parent goes on";
}

}  // namespace
}  // namespace sessiontest
