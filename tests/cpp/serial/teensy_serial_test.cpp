// TeensySerial on real pseudo-terminals, with real child processes holding the device.
#include "serial/teensy_serial.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <sys/ptrace.h>
#include <sys/uio.h>

#include "os_helpers.hpp"
#include "support/lock_holder.hpp"
#include "serial/wakeup_event.hpp"

namespace trelk {
namespace {

using testing::Child;
using testing::descriptorsOn;
using testing::Pty;
using testing::ScratchDir;

std::string bytesOf(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// Expects `action` to throw a std::system_error with exactly this category, code and what().
template <typename Action>
void expectSystemError(Action action, const std::error_category& category, int code,
                       const std::string& what) {
    try {
        action();
        ADD_FAILURE() << "no exception; expected: " << what;
    } catch (const std::system_error& error) {
        EXPECT_EQ(&error.code().category(), &category) << error.what();
        EXPECT_EQ(error.code().value(), code) << error.what();
        EXPECT_EQ(std::string(error.what()), what);
    }
}

// Does /proc/locks show process `pid` waiting for an flock on inode `inode`?
bool isWaitingForFlock(pid_t pid, ino_t inode) {
    std::istringstream locks(testing::readFile("/proc/locks"));
    std::string line;
    while (std::getline(locks, line)) {
        // "7: -> FLOCK  ADVISORY  WRITE 1234 00:18:5 0 EOF"
        std::istringstream fields(line);
        std::string number, arrow, kind, advisory, mode, device;
        long holder = 0;
        fields >> number >> arrow >> kind >> advisory >> mode >> holder >> device;
        const std::string inodeSuffix = ":" + std::to_string(inode);
        if (arrow == "->" && kind == "FLOCK" && holder == pid && device.size() > inodeSuffix.size() &&
            device.compare(device.size() - inodeSuffix.size(), inodeSuffix.size(), inodeSuffix) == 0) {
            return true;
        }
    }
    return false;
}

TEST(TeensySerialOpen, RefusesWhatIsNotACharacterDeviceBeforeOpeningAnything) {
    ScratchDir dir;
    const std::string missing = dir / "ttyACM9";
    const std::string regular = dir / "regular";
    testing::writeFile(regular, "not a tty");

    TeensySerial link;
    expectSystemError([&] { link.open(missing); }, std::system_category(), ENOENT,
                      "attempting to stat " + missing + ": No such file or directory");
    for (const std::string& path : {regular, dir.path()}) {
        SCOPED_TRACE(path);
        expectSystemError([&] { link.open(path); }, std::generic_category(), 19,
                          path + " is not a device: No such device");
        EXPECT_FALSE(link.isOpen());
    }
}

TEST(TeensySerialOpen, ConfiguresRawModeAndKeepsTheLineSpeed) {
    Pty pty;
    const int probe = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_NE(probe, -1);
    termios before{};
    ASSERT_EQ(::tcgetattr(probe, &before), 0);
    ASSERT_TRUE(before.c_lflag & ICANON);  // a new pty is cooked: the test below means something
    ::cfsetispeed(&before, B4800);
    ::cfsetospeed(&before, B4800);
    ASSERT_EQ(::tcsetattr(probe, TCSANOW, &before), 0);

    TeensySerial link;
    link.open(pty.slavePath());
    EXPECT_TRUE(link.isOpen());

    termios after{};
    ASSERT_EQ(::tcgetattr(probe, &after), 0);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(after.c_iflag & (ICRNL | IXON | ISTRIP), 0u);
    EXPECT_EQ(after.c_oflag & OPOST, 0u);
    EXPECT_EQ(after.c_cflag & (CSIZE | PARENB), static_cast<tcflag_t>(CS8));
    EXPECT_EQ(after.c_cc[VMIN], 1);
    EXPECT_EQ(after.c_cc[VTIME], 0);
    EXPECT_EQ(::cfgetispeed(&after), static_cast<speed_t>(B4800));
    EXPECT_EQ(::cfgetospeed(&after), static_cast<speed_t>(B4800));

    // Closing gives the terminal back what it had: a terminal opened by mistake (the user's
    // own) must not stay raw.
    link.close();
    termios closed{};
    ASSERT_EQ(::tcgetattr(probe, &closed), 0);
    EXPECT_EQ(closed.c_iflag, before.c_iflag);
    EXPECT_EQ(closed.c_oflag, before.c_oflag);
    EXPECT_EQ(closed.c_cflag, before.c_cflag);
    EXPECT_EQ(closed.c_lflag, before.c_lflag);
    EXPECT_EQ(std::memcmp(closed.c_cc, before.c_cc, sizeof before.c_cc), 0);
    EXPECT_EQ(::cfgetospeed(&closed), static_cast<speed_t>(B4800));
    ::close(probe);
}

// A session leader without a terminal must not acquire the board as its controlling terminal,
// and the descriptor must not leak into programs the script starts.
TEST(TeensySerialOpen, IsNeitherControllingTerminalNorInherited) {
    Pty pty;
    Child child([&](int toParent, int) {
        if (::setsid() == -1) {
            return 1;
        }
        TeensySerial link;
        link.open(pty.slavePath());
        const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY);
        if (tty != -1 || errno != ENXIO) {
            return 2;
        }
        const std::vector<int> fds = descriptorsOn(pty.slavePath());
        if (fds.size() != 1) {
            return 3;
        }
        if ((::fcntl(fds[0], F_GETFD) & FD_CLOEXEC) == 0) {
            return 4;
        }
        testing::sendByte(toParent, 'K');
        return 0;
    });
    EXPECT_EQ(child.receive(), 'K');
    EXPECT_EQ(child.wait(), 0) << "1 setsid, 2 became controlling terminal, 3 descriptor not found, "
                                  "4 no close-on-exec";
}

TEST(TeensySerialOpen, WaitsWhileAnotherProcessHoldsTheDevice) {
    Pty pty;
    struct stat status {};
    ASSERT_EQ(::stat(pty.slavePath().c_str(), &status), 0);
    const pid_t parent = ::getpid();

    Child holder([&](int toParent, int) {
        TeensySerial link;
        link.open(pty.slavePath());
        testing::sendByte(toParent, 'H');
        // Let go only once the parent is seen blocked on our lock.
        const auto end = std::chrono::steady_clock::now() + testing::Deadline;
        while (!isWaitingForFlock(parent, status.st_ino)) {
            if (std::chrono::steady_clock::now() > end) {
                testing::sendByte(toParent, 'T');
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        testing::sendByte(toParent, 'R');  // before the close: the parent must find it there
        link.close();
        return 0;
    });
    ASSERT_EQ(holder.receive(), 'H');

    TeensySerial link;
    link.open(pty.slavePath());
    EXPECT_TRUE(link.isOpen());
    // The open returned, so the holder has let go; had it not waited, 'R' would not be there.
    EXPECT_EQ(holder.receive(std::chrono::milliseconds(0)), 'R');
    EXPECT_EQ(holder.wait(), 0);
}

// An interval timer or SIGCHLD of the script must not make a waiting open fail.
TEST(TeensySerialOpen, WaitsForTheDeviceThroughHandledSignals) {
    Pty pty;
    struct stat status {};
    ASSERT_EQ(::stat(pty.slavePath().c_str(), &status), 0);
    const pid_t parent = ::getpid();
    const testing::SignalProbe signal(SIGUSR1);

    Child holder([&](int toParent, int) {
        TeensySerial link;
        link.open(pty.slavePath());
        testing::sendByte(toParent, 'H');
        const auto end = std::chrono::steady_clock::now() + testing::Deadline;
        while (!isWaitingForFlock(parent, status.st_ino)) {
            if (std::chrono::steady_clock::now() > end) {
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Once the parent has taken the signal, its wait in flock has been interrupted.
        if (::kill(parent, SIGUSR1) != 0 || !testing::waitUntilDelivered(parent, SIGUSR1)) {
            return 2;
        }
        testing::sendByte(toParent, 'R');
        link.close();
        return 0;
    });
    ASSERT_EQ(holder.receive(), 'H');

    TeensySerial link;
    EXPECT_NO_THROW(link.open(pty.slavePath()));
    EXPECT_TRUE(link.isOpen());
    EXPECT_EQ(holder.receive(std::chrono::milliseconds(0)), 'R');
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_TRUE(signal.handled());
}

TEST(TeensySerialOpen, ABoundedWaitGivesUpNamingTheHolder) {
    Pty pty;
    const std::string& path = pty.slavePath();
    Child holder([&](int toParent, int fromParent) {
        TeensySerial link;
        link.open(path);
        testing::sendByte(toParent, 'H');
        testing::receiveByte(fromParent);
        link.close();
        testing::sendByte(toParent, 'C');
        testing::receiveByte(fromParent);
        return 0;
    });
    ASSERT_EQ(holder.receive(), 'H');
    EXPECT_EQ(flockHolderPid(path), std::optional<int>(holder.pid()));

    TeensySerial link;
    for (const std::chrono::nanoseconds lockTimeout :
         {std::chrono::nanoseconds(-1), std::chrono::nanoseconds(0),
          std::chrono::nanoseconds(std::chrono::milliseconds(30))}) {
        SCOPED_TRACE(lockTimeout.count());
        expectSystemError([&] { link.open(path, lockTimeout); }, std::system_category(), ETIMEDOUT,
                          "timed out waiting for " + path + ": held by process " +
                              std::to_string(holder.pid()) + ": Connection timed out");
        EXPECT_FALSE(link.isOpen());
    }

    holder.send('c');
    ASSERT_EQ(holder.receive(), 'C');
    EXPECT_EQ(flockHolderPid(path), std::nullopt);
    link.open(path, std::chrono::nanoseconds(0));
    EXPECT_TRUE(link.isOpen());
    EXPECT_EQ(flockHolderPid(path), std::optional<int>(::getpid()));

    // Held by this very process: refused at once, however long the caller would wait.
    TeensySerial second;
    expectSystemError([&] { second.open(path, testing::Deadline); }, std::system_category(), EBUSY,
                      "attempting to lock " + path + ": Device or resource busy");
    holder.send('q');
    EXPECT_EQ(holder.wait(), 0);

    ScratchDir dir;
    EXPECT_EQ(flockHolderPid(dir / "missing"), std::nullopt);
    EXPECT_EQ(flockHolderPid(dir.path()), std::nullopt);
}

TEST(TeensySerialOpen, ABoundedWaitEndsWhenTheHolderLetsGoAndOutlastsSignals) {
    Pty pty;
    TeensySerial held;
    held.open(pty.slavePath());
    // Installed before the fork, so the child has the handler and writes into our pipe.
    const testing::SignalProbe signal(SIGUSR1);

    Child waiter([&](int toParent, int) {
        TeensySerial link;
        link.open(pty.slavePath(), std::chrono::nanoseconds::max());  // "for ever" must not wrap
        testing::sendByte(toParent, 'O');
        return 0;
    });
    // Sleeping between two looks: it has found the device held and waits.
    ASSERT_TRUE(testing::waitUntilBlockedIn(waiter.pid(), waiter.pid(),
                                            {SYS_clock_nanosleep, SYS_nanosleep}));
    ASSERT_EQ(::kill(waiter.pid(), SIGUSR1), 0);
    ASSERT_TRUE(signal.handled());
    held.close();
    EXPECT_EQ(waiter.receive(), 'O');
    EXPECT_EQ(waiter.wait(), 0);
}

// Stops traced process `pid` at the entry of its first open of `path`, runs `atOpen`, and lets
// the process go on untraced. False when the process ends or fails to get there.
bool atOpenOf(pid_t pid, const std::string& path, const std::function<void()>& atOpen) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
        return false;
    }
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    for (;;) {
        if (::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) == -1 ||
            ::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
            return false;
        }
        __ptrace_syscall_info call{};
        if (WSTOPSIG(status) != (SIGTRAP | 0x80) ||
            ::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof call, &call) <= 0 ||
            call.op != PTRACE_SYSCALL_INFO_ENTRY ||
            (call.entry.nr != SYS_openat && call.entry.nr != SYS_open)) {
            continue;
        }
        std::string opened(path.size() + 1, '\0');
        const auto address = call.entry.args[call.entry.nr == SYS_openat ? 1 : 0];
        const iovec local{opened.data(), opened.size()};
        const iovec remote{reinterpret_cast<void*>(address), opened.size()};
        if (::process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(opened.size()) &&
            opened == path + std::string(1, '\0')) {
            atOpen();
            return ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr) == 0;
        }
    }
}

// A symbolic link that changes between the look at the path and the open: what counts as held
// must be the device the descriptor is on, or a later open of that device by this process
// waits for itself instead of being refused.
TEST(TeensySerialOpen, RecordsTheDeviceActuallyOpenedThoughALinkChanges) {
    Pty first;
    Pty second;
    ScratchDir dir;
    const std::string alias = dir / "ttyACM0";
    const std::string spare = dir / "spare";
    ASSERT_EQ(::symlink(first.slavePath().c_str(), alias.c_str()), 0);
    ASSERT_EQ(::symlink(second.slavePath().c_str(), spare.c_str()), 0);

    Child child([&](int toParent, int) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == -1 || ::raise(SIGSTOP) != 0) {
            return 1;
        }
        TeensySerial link;
        link.open(alias);
        if (descriptorsOn(second.slavePath()).size() != 1) {
            return 2;  // the link did not change while we opened it
        }
        TeensySerial again;
        try {
            // Refused at once when the device opened was recorded; otherwise it waits, and gives up.
            again.open(second.slavePath(), std::chrono::seconds(1));
            testing::sendText(toParent, "opened");
        } catch (const std::system_error& error) {
            testing::sendText(toParent, error.what());
        }
        return 0;
    });
    // Between the look at the path and the open, the link turns to the second terminal.
    ASSERT_TRUE(atOpenOf(child.pid(), alias, [&] {
        ASSERT_EQ(::renameat2(AT_FDCWD, alias.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE), 0);
    }));
    EXPECT_EQ(child.receiveText(), std::optional<std::string>("attempting to lock " + second.slavePath() +
                                                             ": Device or resource busy"));
    EXPECT_EQ(child.wait(), 0);
}

TEST(TeensySerialOpen, RefusesASecondLinkOfThisProcessAtOnce) {
    Pty pty;
    ScratchDir dir;
    const std::string alias = dir / "ttyACM0";
    ASSERT_EQ(::symlink(pty.slavePath().c_str(), alias.c_str()), 0);

    TeensySerial first;
    first.open(pty.slavePath());
    TeensySerial second;
    for (const std::string& path : {pty.slavePath(), alias, pty.slavePath()}) {
        SCOPED_TRACE(path);
        expectSystemError([&] { second.open(path); }, std::system_category(), EBUSY,
                          "attempting to lock " + path + ": Device or resource busy");
        EXPECT_FALSE(second.isOpen());
    }
    EXPECT_TRUE(first.isOpen());

    // The holder's close makes the device free for the second link.
    first.close();
    second.open(alias);
    EXPECT_TRUE(second.isOpen());

    expectSystemError([&] { second.open(alias); }, std::system_category(), EBUSY,
                      "opening " + alias + ": Device or resource busy");
    EXPECT_TRUE(second.isOpen());
}

TEST(TeensySerialOpen, CanOpenAgainAfterALateFailure) {
    Pty pty;
    TeensySerial link;
    // /dev/null opens and locks, but is no terminal: the failure comes after the lock was taken.
    for (int attempt = 0; attempt < 2; ++attempt) {
        expectSystemError([&] { link.open("/dev/null"); }, std::system_category(), ENOTTY,
                          "tcgetattr on /dev/null: Inappropriate ioctl for device");
        EXPECT_FALSE(link.isOpen());
    }
    link.open(pty.slavePath());
    EXPECT_TRUE(link.isOpen());
    pty.writeMaster("x");
    std::vector<std::uint8_t> buffer;
    link.read(buffer);
    EXPECT_EQ(bytesOf(buffer), "x");
}

class TeensySerialIo : public ::testing::Test {
protected:
    void SetUp() override {
        link.open(pty.slavePath());
        probe = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_NE(probe, -1);
    }
    void TearDown() override { ::close(probe); }

    // Writes `bytes` into the master and waits until they are all queued on the slave.
    void deliver(const std::string& bytes) {
        pty.writeMaster(bytes);
        ASSERT_TRUE(testing::waitForInput(probe, static_cast<int>(bytes.size())));
    }

    Pty pty;
    TeensySerial link;
    int probe = -1;  // a second descriptor on the slave, only to ask how much is queued
};

TEST_F(TeensySerialIo, ReadAppendsAtMost1024BytesAfterWhatTheBufferHeld) {
    deliver("\x10\x20\x30\x40\x50");
    std::vector<std::uint8_t> buffer{0xAA, 0xBB, 0xCC};
    link.read(buffer);
    EXPECT_EQ(bytesOf(buffer), "\xAA\xBB\xCC\x10\x20\x30\x40\x50");

    std::string waiting;
    for (int i = 0; i < 3000; ++i) {
        waiting.push_back(static_cast<char>(i % 251));
    }
    deliver(waiting);
    buffer.clear();
    link.read(buffer);
    EXPECT_EQ(bytesOf(buffer), waiting.substr(0, 1024));
    link.read(buffer);
    EXPECT_EQ(bytesOf(buffer), waiting.substr(0, 2048));
}

TEST_F(TeensySerialIo, WriteSendsTheWholeBufferAndNothingForAnEmptyOne) {
    const std::vector<std::uint8_t> packet{0x04, 0x03, 0x00, 0x0A, 0xFF};
    EXPECT_EQ(link.write(packet), packet.size());
    EXPECT_EQ(link.write(packet.data(), 2), 2u);
    EXPECT_EQ(pty.readMaster(7), std::string("\x04\x03\x00\x0A\xFF\x04\x03", 7));
}

TEST_F(TeensySerialIo, NonBlockingReadsSayWhenNothingWaitsAndWritesStillSendEverything) {
    link.setNonBlocking();
    std::array<std::uint8_t, 1024> chunk{};
    EXPECT_EQ(link.readAvailable(chunk.data(), chunk.size()), std::nullopt);
    deliver("abc");
    ASSERT_EQ(link.readAvailable(chunk.data(), chunk.size()), std::optional<std::size_t>(3));
    EXPECT_EQ(std::string(chunk.begin(), chunk.begin() + 3), "abc");
    EXPECT_EQ(link.readAvailable(chunk.data(), chunk.size()), std::nullopt);

    // Far more than the terminal holds while nobody reads the other end: the write waits for
    // room instead of stopping short, and every byte arrives in order.
    std::vector<std::uint8_t> big(200'000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    std::uint64_t written = 0;
    std::thread writer([&] { written = link.write(big); });
    const std::string received = pty.readMaster(big.size());
    writer.join();
    EXPECT_EQ(written, big.size());
    EXPECT_TRUE(received == bytesOf(big)) << "received " << received.size() << " of " << big.size() << " bytes";

    // The board goes away: end of file or an error, never "nothing waiting".
    pty.closeMaster();
    try {
        EXPECT_EQ(link.readAvailable(chunk.data(), chunk.size()), std::optional<std::size_t>(0));
    } catch (const std::system_error& error) {
        EXPECT_EQ(std::string(error.what()).rfind("read: ", 0), 0u) << error.what();
    }
}

TEST_F(TeensySerialIo, ReadWaitsThroughHandledSignals) {
    const testing::SignalProbe signal(SIGUSR1);
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    const pthread_t thread = ::pthread_self();
    std::atomic<bool> interrupted{false};
    std::thread interrupter([&] {
        if (testing::waitUntilBlockedIn(::getpid(), self, {SYS_read, SYS_poll, SYS_ppoll}) &&
            ::pthread_kill(thread, SIGUSR1) == 0 && signal.handled()) {
            interrupted.store(true);
        }
        pty.writeMaster("z");  // also when something went wrong: the read must not stay blocked
    });
    std::vector<std::uint8_t> buffer;
    EXPECT_NO_THROW(link.read(buffer));
    interrupter.join();
    EXPECT_TRUE(interrupted.load());
    EXPECT_EQ(bytesOf(buffer), "z");
}

TEST_F(TeensySerialIo, ABoundedWriteGivesUpWhenTheBoardStopsReading) {
    using Clock = std::chrono::steady_clock;
    // A deadline already past still writes what fits at once.
    const std::uint8_t small[] = {1, 2, 3};
    EXPECT_EQ(link.write(small, sizeof small, Clock::now() - std::chrono::seconds(1)), 3u);
    EXPECT_EQ(pty.readMaster(3), "\x01\x02\x03");

    // Far more than the terminal holds, while the board reads: all of it arrives in time.
    std::vector<std::uint8_t> big(200'000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    std::uint64_t written = 0;
    std::thread reader([&] { EXPECT_TRUE(pty.readMaster(big.size()) == bytesOf(big)); });
    EXPECT_NO_THROW(written = link.write(big.data(), big.size(), Clock::now() + testing::Deadline));
    reader.join();
    EXPECT_EQ(written, big.size());

    // The board stops reading: the write gives up at its deadline instead of waiting for ever.
    std::promise<std::string> outcome;
    std::thread writer([&] {
        try {
            link.write(big.data(), big.size(), Clock::now() + std::chrono::milliseconds(50));
            outcome.set_value("returned");
        } catch (const std::system_error& error) {
            outcome.set_value(std::to_string(error.code().value()) + " " + error.what());
        }
    });
    std::future<std::string> result = outcome.get_future();
    const bool ended = result.wait_for(testing::Deadline) == std::future_status::ready;
    if (!ended) {
        pty.closeMaster();  // the writer would wait for ever: end it
    }
    writer.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(result.get(), std::to_string(ETIMEDOUT) + " write to " + pty.slavePath() +
                                " timed out: the board is not reading: Connection timed out");
}

TEST(TeensySerialFork, AChildNeitherKeepsTheDeviceLockedNorUsesTheLink) {
    Pty pty;
    const std::string& path = pty.slavePath();
    TeensySerial link;
    link.open(path);
    const std::string forked = path + " was opened by process " + std::to_string(::getpid()) +
                               "; a forked child cannot use it, open the device in the child "
                               "instead: Bad file descriptor";

    Child child([&](int toParent, int fromParent) {
        // The inherited descriptor, and with it a share in the device's flock, is gone.
        if (!descriptorsOn(path).empty() || link.isOpen()) {
            return 1;
        }
        std::vector<std::uint8_t> buffer;
        std::uint8_t byte = 0;
        WakeupEvent wake;
        const std::vector<std::function<void()>> uses = {
            [&] { link.read(buffer); },
            [&] { link.readAvailable(&byte, 1); },
            [&] { link.write(std::vector<std::uint8_t>{1}); },
            [&] { link.write(&byte, 1, std::chrono::steady_clock::now() + testing::Deadline); },
            [&] { link.waitReadable(wake); }};
        for (const auto& use : uses) {
            try {
                use();
                testing::sendText(toParent, "no exception");
            } catch (const std::system_error& error) {
                testing::sendText(toParent, error.what());
            }
        }
        testing::receiveByte(fromParent);
        link.close();  // here: nothing to close, and the parent's settings stay
        testing::sendByte(toParent, 'c');
        testing::receiveByte(fromParent);
        return 0;
    });
    for (int use = 0; use < 5; ++use) {
        SCOPED_TRACE(use);
        ASSERT_EQ(child.receiveText(), std::optional<std::string>(forked));
    }

    // Our link goes on working, and keeps its raw mode after the child's close.
    child.send('C');
    ASSERT_EQ(child.receive(), 'c');
    pty.writeMaster("p");
    std::vector<std::uint8_t> buffer;
    link.read(buffer);
    EXPECT_EQ(bytesOf(buffer), "p");
    const int probe = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    EXPECT_EQ(::tcgetattr(probe, &settings), 0);
    EXPECT_EQ(settings.c_lflag & ICANON, 0u);
    ::close(probe);

    // Once we let go, another process gets the device while the child still lives.
    link.close();
    Child third([&](int toParent, int) {
        TeensySerial again;
        again.open(path, testing::Deadline);
        testing::sendByte(toParent, 'O');
        return 0;
    });
    EXPECT_EQ(third.receive(), 'O');
    EXPECT_EQ(third.wait(), 0);
    child.send('Q');
    EXPECT_EQ(child.wait(), 0);
}

TEST(TeensySerialIoErrors, ReportTheFailingCallAndLeaveTheBufferAlone) {
    TeensySerial closed;
    // No system call for an empty buffer: on a closed link it would fail with EBADF.
    EXPECT_EQ(closed.write(std::vector<std::uint8_t>{}), 0u);
    EXPECT_EQ(closed.write(nullptr, 0), 0u);
    expectSystemError([&] { closed.write(std::vector<std::uint8_t>{1}); }, std::system_category(),
                      EBADF, "write: Bad file descriptor");

    std::vector<std::uint8_t> buffer{1, 2, 3};
    expectSystemError([&] { closed.read(buffer); }, std::system_category(), EBADF,
                      "read: Bad file descriptor");
    EXPECT_EQ(buffer, (std::vector<std::uint8_t>{1, 2, 3}));

    expectSystemError([&] { closed.condCloseAndThrowError(EIO, "custom"); },
                      std::system_category(), EIO, "custom: Input/output error");
    EXPECT_NO_THROW(closed.condCloseAndThrowError(0, "never"));
}

TEST_F(TeensySerialIo, WaitForASilenceEndsQuietOnlyWhenNothingCame) {
    using Readiness = TeensySerial::Readiness;
    WakeupEvent wake;
    EXPECT_EQ(link.waitReadable(wake, std::chrono::milliseconds(20)), Readiness::Quiet);
    deliver("d");
    EXPECT_EQ(link.waitReadable(wake, std::chrono::milliseconds(20)), Readiness::Readable);
    wake.notify();
    EXPECT_EQ(link.waitReadable(wake, std::chrono::milliseconds(20)), Readiness::Woken) << "a wake-up wins";
}

TEST_F(TeensySerialIo, WaitReadableEndsOnWakeUpOnDataAndOnHangUp) {
    WakeupEvent wake;
    wake.notify();
    EXPECT_FALSE(link.waitReadable(wake));
    EXPECT_FALSE(link.waitReadable(wake)) << "a wake-up stays until cleared";

    deliver("d");
    EXPECT_FALSE(link.waitReadable(wake)) << "a wake-up wins over data";
    wake.clear();
    EXPECT_TRUE(link.waitReadable(wake));
    std::vector<std::uint8_t> buffer;
    link.read(buffer);
    EXPECT_EQ(bytesOf(buffer), "d");

    // The board goes away: waitReadable returns, and the read that follows does not block.
    pty.closeMaster();
    EXPECT_TRUE(link.waitReadable(wake));
    buffer.assign({7});
    try {
        link.read(buffer);
        EXPECT_EQ(buffer, std::vector<std::uint8_t>{7}) << "end of file appends nothing";
    } catch (const std::system_error& error) {
        EXPECT_EQ(std::string(error.what()).rfind("read: ", 0), 0u) << error.what();
        EXPECT_EQ(buffer, std::vector<std::uint8_t>{7});
    }
}

}  // namespace
}  // namespace trelk
