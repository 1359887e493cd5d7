#include "virtual/pty_device.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace vboard {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::system_category(), what);
}

std::string readLink(const std::string& path) {
    std::vector<char> buffer(4096);
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return {};
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

}  // namespace

PtyDevice::PtyDevice(const std::string& linkPath) : linkPath_(linkPath) {
    struct Cleanup {
        PtyDevice* self;
        bool armed = true;
        ~Cleanup() {
            if (!armed) return;
            if (self->slave_ >= 0) ::close(self->slave_);
            if (self->master_ >= 0) ::close(self->master_);
        }
    } cleanup{this};

    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) fail("posix_openpt");
    if (::grantpt(master_) != 0) fail("grantpt");
    if (::unlockpt(master_) != 0) fail("unlockpt");
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) != 0) fail("ptsname_r");
    slaveName_ = name;

    // Raw before anyone can see the device: a driver that opens it at once must not meet echo
    // or line editing. The master's termios calls act on the slave's settings.
    termios tio{};
    if (::tcgetattr(master_, &tio) != 0) fail("tcgetattr on the pty master of " + slaveName_);
    ::cfmakeraw(&tio);
    if (::tcsetattr(master_, TCSANOW, &tio) != 0) fail("tcsetattr on the pty master of " + slaveName_);

    slave_ = ::open(slaveName_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) fail("opening " + slaveName_);

    const int flags = ::fcntl(master_, F_GETFL);
    if (flags < 0 || ::fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) fail("fcntl O_NONBLOCK on the pty master");

    struct stat st {};
    if (::lstat(linkPath_.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        errno = EEXIST;
        fail("refusing to replace " + linkPath_ + ", which is not a symbolic link");
    }
    // Publish atomically: a driver that stats the path sees either no device or the whole new one.
    static std::atomic<unsigned> serial{0};
    const std::string temporary =
        linkPath_ + ".new." + std::to_string(::getpid()) + "." + std::to_string(serial.fetch_add(1));
    if (::symlink(slaveName_.c_str(), temporary.c_str()) != 0) fail("symlink " + temporary);
    if (::rename(temporary.c_str(), linkPath_.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        errno = saved;
        fail("rename " + temporary + " to " + linkPath_);
    }
    linked_ = true;
    cleanup.armed = false;
}

PtyDevice::~PtyDevice() {
    // Another board may have taken the path over since; only our own link is ours to remove.
    if (linked_ && readLink(linkPath_) == slaveName_) ::unlink(linkPath_.c_str());
    releaseHeldSlave();
    if (master_ >= 0) ::close(master_);
}

void PtyDevice::releaseHeldSlave() {
    if (slave_ >= 0) {
        ::close(slave_);
        slave_ = -1;
    }
}

std::string makeTemporaryDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/trelk-vboard-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) fail("mkdtemp " + pattern);
    return std::string(buffer.data());
}

}  // namespace vboard
