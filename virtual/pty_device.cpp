#include "virtual/pty_device.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace vboard {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::system_category(), what);
}

}  // namespace

PtyDevice::PtyDevice(const std::string& linkPath) {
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

    // The pty is complete and raw before its path exists, so a driver never meets a half-made device.
    link_ = std::make_unique<DeviceLink>(slaveName_, linkPath);
    cleanup.armed = false;
}

PtyDevice::~PtyDevice() {
    link_.reset();  // the path goes first: nobody opens a closing device through it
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
