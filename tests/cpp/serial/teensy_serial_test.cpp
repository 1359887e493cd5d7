// TeensySerial on real pseudo-terminals, with real child processes holding the device.
#include "serial/teensy_serial.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <array>
#include <optional>
#include <sstream>
#include <thread>

#include "os_helpers.hpp"
#include "serial/wakeup_event.hpp"

namespace trelk {
namespace {

using testing::Child;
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

// The descriptors of this process that are open on `path`.
std::vector<int> descriptorsOn(const std::string& path) {
    std::vector<int> found;
    DIR* dir = ::opendir("/proc/self/fd");
    while (const dirent* entry = ::readdir(dir)) {
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        char target[256] = {};
        if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && path == target) {
            found.push_back(std::atoi(entry->d_name));
        }
    }
    ::closedir(dir);
    return found;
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
