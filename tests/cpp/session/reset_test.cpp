// Soft and hard resets against the virtual board, including the inter-process lock held by a
// real child process and one hard reset with the real restart delay.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include "serial/mpmutex.hpp"
#include "other_process.hpp"
#include "session_support.hpp"

namespace sessiontest {
namespace {

using trelk::AdcChannel;
using trelk::BitDepth;
using trelk::DacChannel;
using trelk::ResetType;
using trelk::TeensyStatus;

bool lockFileExists(const trelk::SessionTiming& timing) {
    struct stat st {};
    return ::lstat(("/tmp/" + timing.hardResetLockName + ".mpm").c_str(), &st) == 0;
}

// Sessions whose hard reset pauses briefly; the board comes back well within the pause.
class Reset : public BoardSession {
protected:
    Reset() { timing_.hardResetDelay = std::chrono::milliseconds(500); }
    void SetUp() override {
        board.setRestartDelay(std::chrono::milliseconds(0));
        BoardSession::SetUp();
    }

    // Sets every part of the record away from its start value.
    void fillRecord() {
        session->setVoltage(DacChannel::AIN2, 1.0f);
        session->setVoltageWaveform({0.5f, 1.0f});
        session->setCurrent(AdcChannel::GO0_P, DacChannel::GO0, 1e-5f);
        session->setLedIntensity(100);
        session->setBitDepth(BitDepth::BitDepth10);
        board.clearRequests();
    }
    void expectRecordCleared(bool waveformKept) {
        EXPECT_EQ(session->getSetVoltage(DacChannel::AIN2), 0.0f);
        EXPECT_EQ(session->getSetCurrent(AdcChannel::GO0_P), 0.0f);
        EXPECT_EQ(session->getLedIntensity(), 0);
        EXPECT_EQ(session->getBitDepth(), BitDepth::BitDepth12);
        EXPECT_EQ(session->getVoltageWaveform().size(), waveformKept ? 2u : 0u);
    }
    void expectRecordKept() {
        EXPECT_NE(session->getSetVoltage(DacChannel::AIN2), 0.0f);
        EXPECT_NE(session->getSetCurrent(AdcChannel::GO0_P), 0.0f);
        EXPECT_EQ(session->getLedIntensity(), 100);
        EXPECT_EQ(session->getBitDepth(), BitDepth::BitDepth10);
        EXPECT_EQ(session->getVoltageWaveform().size(), 2u);
    }
};

TEST_F(Reset, UnknownTypeIsRefusedBeforeSending) {
    fillRecord();
    expectThrowWithMessage<std::invalid_argument>([&] { session->reset(static_cast<ResetType>(2)); },
                                                  "unknown reset type.");
    EXPECT_TRUE(board.requests().empty());
    expectRecordKept();
}

TEST_F(Reset, SoftResetClearsTheRecordButKeepsTheWaveform) {
    fillRecord();
    EXPECT_EQ(session->reset(ResetType::Soft), TeensyStatus::Success);
    EXPECT_EQ(requestLog(), (std::vector<std::string>{"04 01 00"}));
    expectRecordCleared(true);
}

TEST_F(Reset, SoftResetRefusedKeepsTheRecord) {
    fillRecord();
    for (const std::uint8_t status : {std::uint8_t{1}, std::uint8_t{8}}) {
        board.replaceNextReplyWithStatus(status);
        expectThrowWithMessage<std::runtime_error>([&] { session->reset(ResetType::Soft); },
                                                   "softReset() received unexpected Teensy error status " +
                                                       std::to_string(status));
    }
    expectRecordKept();
}

TEST_F(Reset, HardResetThatRestartsReopensTheDeviceAndClearsTheWholeRecord) {
    fillRecord();
    const auto generation = board.generation();
    EXPECT_EQ(session->reset(ResetType::Hard), TeensyStatus::Success);
    EXPECT_GT(board.generation(), generation) << "the device went away and came back";
    expectRecordCleared(false);
    EXPECT_FALSE(lockFileExists(timing_));
    // Serial number before and after, around the reset request; the second on the new link.
    EXPECT_EQ(requestLog(), (std::vector<std::string>{"3c 00", "04 01 01", "3c 00"}));
    // The new receive thread serves the reopened device, and destruction still works on it.
    EXPECT_EQ(session->getFirmwareVersion(), std::make_tuple(1, 12, 5));
    const float set = session->setVoltage(DacChannel::AIN0, 1.8f);
    EXPECT_EQ(session->getSetVoltage(DacChannel::AIN0), set);
}

TEST_F(Reset, HardResetAnsweredWithoutRestartReturnsThatStatusAndKeepsTheLink) {
    const std::pair<vboard::HardResetMode, TeensyStatus> modes[] = {
        {vboard::HardResetMode::NotSupported, TeensyStatus::HardResetNotSupported},
        {vboard::HardResetMode::Fail, TeensyStatus::HardResetFailed},
    };
    for (const auto& [mode, status] : modes) {
        SCOPED_TRACE(static_cast<int>(status));
        fillRecord();
        board.setHardResetMode(mode);
        const auto generation = board.generation();
        EXPECT_EQ(session->reset(ResetType::Hard), status);
        EXPECT_EQ(requestLog(), (std::vector<std::string>{"3c 00", "04 01 01", "3c 00"}));
        EXPECT_EQ(board.generation(), generation);
        expectRecordKept();
        EXPECT_FALSE(lockFileExists(timing_));
        EXPECT_EQ(session->getTeensySN(), 0x00C0FFEEu);
    }
}

TEST_F(Reset, HardResetAnsweredWithAnotherStatusFailsWithThatStatus) {
    for (const std::uint8_t status : {std::uint8_t{0}, std::uint8_t{2}, std::uint8_t{6}}) {
        SCOPED_TRACE(static_cast<int>(status));
        fillRecord();
        board.setHardResetMode(vboard::HardResetMode::Status, status);
        expectThrowWithMessage<std::runtime_error>([&] { session->reset(ResetType::Hard); },
                                                   "hardReset() received unexpected Teensy error status " +
                                                       std::to_string(status));
        EXPECT_EQ(requestLog(), (std::vector<std::string>{"3c 00", "04 01 01"}));
        expectRecordKept();
        EXPECT_FALSE(lockFileExists(timing_)) << "every way out releases the lock";
    }
}

TEST_F(Reset, AnotherBoardAfterTheRestartClosesTheLinkForGood) {
    fillRecord();
    board.setSerialNumberAfterRestart(0x12345678u);
    expectThrowWithMessage<std::runtime_error>([&] { session->reset(ResetType::Hard); },
                                               "hardReset() received unexpected Teensy error status 1");
    expectRecordKept();
    EXPECT_FALSE(lockFileExists(timing_));
    const std::string lost =
        "lost the connection to " + board.path() + " (another board answered after the hard reset): Input/output error";
    expectThrowWithMessage<std::system_error>([&] { session->getTeensySN(); }, lost);
    expectThrowWithMessage<std::system_error>([&] { session->setVoltage(DacChannel::AIN0, 1.0f); }, lost);
    // The link is closed: the board can see its host has gone.
    session.reset();
    EXPECT_EQ(requestLog(), (std::vector<std::string>{"3c 00", "04 01 01", "3c 00"}));
}

TEST_F(Reset, DeviceThatDoesNotComeBackLeavesTheObjectFailingAtOnce) {
    board.setRestartDelay(std::chrono::minutes(10));
    fillRecord();
    const std::string path = board.path();
    expectThrowWithMessage<std::system_error>([&] { session->reset(ResetType::Hard); },
                                              "attempting to stat " + path + ": No such file or directory");
    expectRecordKept();
    EXPECT_FALSE(lockFileExists(timing_));
    expectThrowWithMessage<std::system_error>([&] { session->getTeensySN(); },
                                              "lost the connection to " + path + ": No such file or directory");
    board.reappear();
    expectThrowWithMessage<std::system_error>([&] { session->getFirmwareVersion(); },
                                              "lost the connection to " + path + ": No such file or directory");
    session.reset();
    EXPECT_EQ(requestLog(), (std::vector<std::string>{"3c 00", "04 01 01"}));
}

class ResetTimeOut : public ShortTimeoutSession {};

TEST_F(ResetTimeOut, UnansweredSoftResetTimesOutAndKeepsTheRecord) {
    board.dropNextReply();
    expectThrowWithMessage<std::runtime_error>([&] { session->reset(ResetType::Soft); }, "timed out.");
    EXPECT_EQ(hex(lastRequest()), "04 01 00");
}

// A real child process that holds the hard-reset lock until the parent lets it go.
class LockHolder {
public:
    explicit LockHolder(const std::string& name) {
        int toChild[2];
        int toParent[2];
        if (::pipe(toChild) != 0 || ::pipe(toParent) != 0) throw std::system_error(errno, std::system_category(), "pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(toChild[1]);
            ::close(toParent[0]);
            char byte = 'L';
            {
                trelk::MultiProcessMutex lock(name, std::chrono::milliseconds(10));
                lock.lock();
                if (::write(toParent[1], &byte, 1) != 1) ::_exit(2);
                if (::read(toChild[0], &byte, 1) != 1) ::_exit(3);
            }
            byte = 'U';
            if (::write(toParent[1], &byte, 1) != 1) ::_exit(4);
            ::_exit(0);
        }
        ::close(toChild[0]);
        ::close(toParent[1]);
        release_ = toChild[1];
        hear_ = toParent[0];
        char byte = 0;
        if (::read(hear_, &byte, 1) != 1 || byte != 'L') throw std::runtime_error("the child did not take the lock");
    }
    void release() {
        char byte = 'R';
        if (::write(release_, &byte, 1) != 1) throw std::runtime_error("cannot reach the child");
        if (::read(hear_, &byte, 1) != 1 || byte != 'U') throw std::runtime_error("the child did not let go");
    }
    ~LockHolder() {
        ::close(release_);
        ::close(hear_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    int hear_ = -1;
};

TEST(HardResetLock, WaitsWhileAnotherProcessHoldsTheLockThenProceeds) {
    trelk::SessionTiming timing = scaledTiming(1.0);
    timing.hardResetLockRetry = std::chrono::milliseconds(20);
    // The child is made before this process starts any thread of its own.
    auto holder = std::make_unique<LockHolder>(timing.hardResetLockName);
    ASSERT_TRUE(lockFileExists(timing));

    vboard::VirtualBoard board;
    board.setHardResetMode(vboard::HardResetMode::NotSupported);
    trelk::TrelkImpl session(timing);
    session.open(board.path());
    auto reset = std::async(std::launch::async, [&] { return session.reset(ResetType::Hard); });

    ASSERT_TRUE(board.waitForRequests(1, kGenerous)) << "the serial number is asked before the lock";
    // However long we look, the reset request cannot go out while the child holds the lock.
    EXPECT_FALSE(board.waitForRequests(2, std::chrono::milliseconds(300)));
    holder->release();
    EXPECT_EQ(reset.get(), TeensyStatus::HardResetNotSupported);
    std::vector<std::string> log;
    for (const auto& r : board.requests()) log.push_back(hex(r.bytes));
    EXPECT_EQ(log, (std::vector<std::string>{"3c 00", "04 01 01", "3c 00"}));
    EXPECT_FALSE(lockFileExists(timing));
    holder.reset();
}

// Two processes, one board. A's hard reset closes the device for its restart delay; B opens it
// meanwhile and then asks for a hard reset of its own, which waits for the machine-wide lock A
// holds. A's wait for the device is bounded, so A gives up, names the device and B, and lets go
// of the lock: B's reset goes through. Unbounded, each would wait for the other for ever.
TEST(HardResetLock, DeviceTakenByAnotherProcessDuringTheRestartEndsTheResetInsteadOfADeadlock) {
    trelk::SessionTiming timing = scaledTiming(1.0);
    timing.hardResetDelay = std::chrono::milliseconds(500);
    timing.hardResetLockRetry = std::chrono::milliseconds(20);
    timing.reopenLockTimeout = std::chrono::milliseconds(1000);
    OtherProcess other(timing);  // same lock name: the machine-wide lock is shared

    vboard::VirtualBoard board;
    board.setRestartDelay(std::chrono::milliseconds(0));
    ASSERT_EQ(other.ask('P', board.path()), 'K');
    const auto generation = board.generation();
    bool taken = false;
    trelk::TrelkImpl session(timing);
    SessionProbe::afterRestartPause(session, [&] {
        // The board is back, and B takes it before A reopens it.
        if (board.waitGeneration(generation + 1, kGenerous)) taken = other.ask('T') == 'K';
    });
    session.open(board.path());

    auto reset = std::async(std::launch::async, [&] { return session.reset(trelk::ResetType::Hard); });
    if (reset.wait_for(kGenerous) != std::future_status::ready) {
        other.kill();  // lets the reset go on, so that the test can end
        reset.wait();
        FAIL() << "the hard reset still waited for the device the other process held";
    }
    try {
        reset.get();
        ADD_FAILURE() << "the hard reset went through";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(ETIMEDOUT, std::system_category()));
        const std::string what = e.what();
        EXPECT_NE(what.find(board.path()), std::string::npos) << what;
        EXPECT_NE(what.find(std::to_string(other.pid())), std::string::npos) << what;
    }
    ASSERT_TRUE(taken);
    EXPECT_FALSE(lockFileExists(timing)) << "A let go of the machine-wide lock";
    // B's own hard reset now goes through; A's session is lost and says so at once.
    EXPECT_EQ(other.ask('R'), 'K');
    try {
        session.getTeensySN();
        ADD_FAILURE() << "a lost session answered";
    } catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("lost the connection to " + board.path(), 0), 0u) << e.what();
    }
}

TEST(HardResetLock, SecondHardResetInThisProcessIsRefusedBeforeItsRequest) {
    trelk::SessionTiming timing = scaledTiming(1.0);
    trelk::MultiProcessMutex mine(timing.hardResetLockName, std::chrono::milliseconds(10));
    std::lock_guard guard(mine);
    vboard::VirtualBoard board;
    trelk::TrelkImpl session(timing);
    session.open(board.path());
    try {
        session.reset(ResetType::Hard);
        ADD_FAILURE() << "expected the resource-deadlock error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(EDEADLK, std::generic_category()));
    }
    std::vector<std::string> log;
    for (const auto& r : board.requests()) log.push_back(hex(r.bytes));
    EXPECT_EQ(log, (std::vector<std::string>{"3c 00"}));
}

TEST(HardResetEndToEnd, RealRestartDelay) {
    // Every timing as users have it, except the lock's name.
    trelk::SessionTiming timing;
    timing.hardResetLockName = scaledTiming(1.0).hardResetLockName;
    vboard::VirtualBoard board;
    board.setRestartDelay(std::chrono::seconds(1));
    trelk::TrelkImpl session(timing);
    session.open(board.path());
    session.setVoltageWaveform({1.0f});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(session.reset(ResetType::Hard), TeensyStatus::Success);
    EXPECT_GE(std::chrono::steady_clock::now() - start, trelk::HardResetDelay);
    EXPECT_TRUE(session.getVoltageWaveform().empty());
    EXPECT_EQ(session.getTeensySN(), 0x00C0FFEEu);
}

}  // namespace
}  // namespace sessiontest
