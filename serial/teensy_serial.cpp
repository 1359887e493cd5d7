#include "serial/teensy_serial.hpp"

#include <array>
#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>

#include "serial/wakeup_event.hpp"

namespace trelk {

namespace {

constexpr std::size_t ReadChunkSize = 1024;

// Devices held by the open links of this process, by device number. flock cannot tell us that
// the holder is ourselves, and a blocking flock against our own lock would never return.
struct HeldDevices {
    std::mutex mutex;
    std::set<std::uint64_t> devices;  // guarded by mutex
};

// Never destroyed: a link in a static object may close after this would have been.
HeldDevices& heldDevices() {
    static HeldDevices* const held = new HeldDevices;
    return *held;
}

}  // namespace

TeensySerial::~TeensySerial() {
    close();
}

void TeensySerial::open(const std::string& path) {
    if (isOpen()) {
        throw std::system_error(EBUSY, std::system_category(), "opening " + path);
    }

    struct ::stat status {};
    if (::stat(path.c_str(), &status) == -1) {
        throw std::system_error(errno, std::system_category(), "attempting to stat " + path);
    }
    if ((status.st_mode & S_IFMT) != S_IFCHR) {
        throw std::system_error(ENODEV, std::generic_category(), path + " is not a device");
    }
    const std::uint64_t device = status.st_rdev;

    // Not as controlling terminal: a script that is a session leader would otherwise be killed
    // by SIGHUP when the board resets or is unplugged. Close on exec: a child process would
    // otherwise inherit the descriptor and with it the exclusive lock.
    condCloseAndThrowError(file_.Open(path, O_RDWR | O_NOCTTY | O_CLOEXEC), "opening " + path);

    const std::string lockMessage = "attempting to lock " + path;
    {
        // Trying and registering under one lock: another thread of ours cannot take the flock
        // between our refusal and its registration and leave us waiting on it.
        HeldDevices& held = heldDevices();
        std::unique_lock guard(held.mutex);
        const int error = file_.FLock(LOCK_EX | LOCK_NB);
        if (error == 0) {
            held.devices.insert(device);
            heldDevice_ = device;
        } else if (error != EWOULDBLOCK) {
            guard.unlock();
            condCloseAndThrowError(error, lockMessage);
        } else if (held.devices.count(device) != 0) {
            guard.unlock();
            condCloseAndThrowError(EBUSY, lockMessage);
        }
    }
    if (!heldDevice_) {
        // Another process holds the device: wait for it to let go.
        condCloseAndThrowError(file_.LockExclusive(), lockMessage);
        HeldDevices& held = heldDevices();
        const std::lock_guard guard(held.mutex);
        held.devices.insert(device);
        heldDevice_ = device;
    }

    struct ::termios settings {};
    condCloseAndThrowError(file_.tcGetAttr(settings), "tcgetattr on " + path);
    ::cfmakeraw(&settings);
    condCloseAndThrowError(file_.tcSetAttr(settings, TCSANOW), "tcsetattr on " + path);
}

void TeensySerial::read(std::vector<std::uint8_t>& buffer) const {
    const std::size_t oldSize = buffer.size();
    buffer.resize(oldSize + ReadChunkSize);
    std::uint64_t count = 0;
    if (const int error = file_.Read(buffer.data() + oldSize, ReadChunkSize, count); error != 0) {
        buffer.resize(oldSize);
        throw std::system_error(error, std::system_category(), "read");
    }
    buffer.resize(oldSize + static_cast<std::size_t>(count));
}

std::uint64_t TeensySerial::write(const std::vector<std::uint8_t>& buffer) const {
    return write(buffer.data(), buffer.size());
}

std::uint64_t TeensySerial::write(const std::uint8_t* data, std::size_t size) const {
    std::size_t done = 0;
    while (done < size) {
        std::uint64_t count = 0;
        const int error = file_.Write(data + done, size - done, count);
        if (error == EINTR) {
            continue;
        }
        if (error != 0 && error != EAGAIN && error != EWOULDBLOCK) {
            throw std::system_error(error, std::system_category(), "write");
        }
        done += static_cast<std::size_t>(count);
        if (done < size) {
            // No room for the rest yet. A hang-up or error wakes the poll too, and the write that
            // follows then reports it.
            struct ::pollfd fd {file_.Get(), POLLOUT, 0};
            while (::poll(&fd, 1, -1) == -1) {
                if (errno != EINTR) {
                    throw std::system_error(errno, std::system_category(), "poll");
                }
            }
        }
    }
    return size;
}

void TeensySerial::setNonBlocking() const {
    if (const int error = file_.NonBlocking(true); error != 0) {
        throw std::system_error(error, std::system_category(), "fcntl");
    }
}

std::optional<std::size_t> TeensySerial::readAvailable(std::uint8_t* dest, std::size_t capacity) const {
    for (;;) {
        const std::int64_t count = file_.Read(dest, capacity);
        if (count >= 0) {
            return static_cast<std::size_t>(count);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return std::nullopt;
        }
        if (errno != EINTR) {
            throw std::system_error(errno, std::system_category(), "read");
        }
    }
}

void TeensySerial::close() {
    static_cast<void>(file_.Close());
    // Only after the close: until then the flock is still ours, and a second link of this
    // process must still be refused rather than wait.
    if (heldDevice_) {
        HeldDevices& held = heldDevices();
        const std::lock_guard guard(held.mutex);
        held.devices.erase(*heldDevice_);
        heldDevice_.reset();
    }
}

void TeensySerial::condCloseAndThrowError(int errorNumber, const std::string& message) {
    if (errorNumber == 0) {
        return;
    }
    close();
    throw std::system_error(errorNumber, std::system_category(), message);
}

bool TeensySerial::isOpen() const noexcept {
    return file_.Get() != -1;
}

bool TeensySerial::waitReadable(const WakeupEvent& wake) const {
    if (!isOpen()) {
        return true;
    }
    std::array<struct ::pollfd, 2> fds{};
    fds[0].fd = wake.nativeHandle();
    fds[0].events = POLLIN;
    fds[1].fd = file_.Get();
    fds[1].events = POLLIN;
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) == -1) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::system_category(), "poll");
        }
        if (fds[0].revents != 0) {
            return false;
        }
        // POLLHUP, POLLERR and POLLNVAL count as readable: the read that follows tells the
        // caller what became of the device.
        if (fds[1].revents != 0) {
            return true;
        }
    }
}

}  // namespace trelk
