#include "serial/teensy_serial.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "serial/held_files.hpp"
#include "support/lock_holder.hpp"
#include "serial/wakeup_event.hpp"
#include "support/wait_interrupt.hpp"

namespace trelk {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t ReadChunkSize = 1024;

// Pauses between two looks at a device another process holds, when the wait is bounded: short
// at first, for a holder that is about to let go, then a little longer.
constexpr std::chrono::milliseconds FirstLockPause{1};
constexpr std::chrono::milliseconds LongestLockPause{20};

// The poll() time-out, in whole milliseconds rounded up, for the time left until `deadline`;
// -1 (no limit) without a deadline.
int pollTimeout(const Clock::time_point* deadline) {
    if (deadline == nullptr) {
        return -1;
    }
    const auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<std::int64_t>(milliseconds, 60'000));
}

}  // namespace

TeensySerial::TeensySerial() = default;

TeensySerial::~TeensySerial() {
    close();
}

void TeensySerial::open(const std::string& path) {
    openDevice(path, path, std::nullopt);
}

void TeensySerial::open(const std::string& path, std::chrono::nanoseconds lockTimeout) {
    openDevice(path, path, lockTimeout);
}

void TeensySerial::open(const std::string& path, const std::string& name,
                        std::optional<std::chrono::nanoseconds> lockTimeout) {
    openDevice(path, name, lockTimeout);
}

void TeensySerial::openDevice(const std::string& path, const std::string& name,
                              std::optional<std::chrono::nanoseconds> lockTimeout) {
    if (isOpen()) {
        throw std::system_error(EBUSY, std::system_category(), "opening " + name);
    }

    // Only for clear messages before anything is opened; what counts is what the descriptor
    // below turns out to be.
    struct ::stat status {};
    if (::stat(path.c_str(), &status) == -1) {
        throw std::system_error(errno, std::system_category(), "attempting to stat " + name);
    }
    if ((status.st_mode & S_IFMT) != S_IFCHR) {
        throw std::system_error(ENODEV, std::generic_category(), name + " is not a device");
    }

    // Not as controlling terminal: a script that is a session leader would otherwise be killed
    // by SIGHUP when the board resets or is unplugged. Close on exec: a program the script
    // starts would otherwise inherit the descriptor and with it the exclusive lock.
    // Non-blocking: no read or write may wait longer than its caller allows (and the open itself
    // does not wait for a modem line).
    condCloseAndThrowError(HeldFiles::open(file_, path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK),
                           "opening " + name);
    path_ = name;
    opener_ = static_cast<int>(::getpid());
    nonBlockingReads_ = false;

    // The device number comes from what was opened: a symbolic link may have been changed since
    // the stat above.
    struct ::stat opened {};
    condCloseAndThrowError(file_.Stat(opened), "attempting to stat " + name);
    if ((opened.st_mode & S_IFMT) != S_IFCHR) {
        close();
        throw std::system_error(ENODEV, std::generic_category(), name + " is not a device");
    }
    lockDevice(name, opened.st_rdev, lockTimeout);

    auto settings = std::make_unique<struct ::termios>();
    condCloseAndThrowError(file_.tcGetAttr(*settings), "tcgetattr on " + name);
    struct ::termios raw = *settings;
    ::cfmakeraw(&raw);
    condCloseAndThrowError(file_.tcSetAttr(raw, TCSANOW), "tcsetattr on " + name);
    savedSettings_ = std::move(settings);
    // What the line holds from before this open is the tail of an earlier session (the events
    // of a stream its program left running, say): none of it can answer this one. Should the
    // flush fail, the receive path still keeps stale bytes from counting as answers.
    static_cast<void>(file_.tcFlush(TCIFLUSH));
}

void TeensySerial::lockDevice(const std::string& name, std::uint64_t device,
                              std::optional<std::chrono::nanoseconds> lockTimeout) {
    const std::string message = "attempting to lock " + name;
    HeldFiles::DeviceLock state = HeldFiles::DeviceLock::HeldElsewhere;
    condCloseAndThrowError(HeldFiles::tryLockDevice(file_, device, state), message);
    if (state == HeldFiles::DeviceLock::Taken) {
        return;
    }
    if (state == HeldFiles::DeviceLock::HeldHere) {
        condCloseAndThrowError(EBUSY, message);
    }

    if (!lockTimeout) {
        // Another process holds the device: wait for it to let go, through any signal.
        int error = 0;
        for (;;) {
            error = file_.LockExclusive();
            if (error != EINTR) break;
            try {
                checkWaitInterrupted();
            } catch (...) {
                close();
                throw;
            }
        }
        condCloseAndThrowError(error, message);
        HeldFiles::recordDevice(file_, device);
        return;
    }

    // A bounded wait: flock cannot wait with a time-out, so look again after short pauses.
    const auto start = Clock::now();
    // Saturated: a time-out of "for ever" (nanoseconds::max()) must not wrap around.
    const auto deadline = *lockTimeout < Clock::time_point::max() - start
                              ? start + std::chrono::duration_cast<Clock::duration>(*lockTimeout)
                              : Clock::time_point::max();
    std::chrono::milliseconds pause = FirstLockPause;
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) {
            struct ::stat opened {};
            std::optional<int> holder;
            if (file_.Stat(opened) == 0) {
                holder = flockHolderPid(opened.st_dev, opened.st_ino);
            }
            condCloseAndThrowError(ETIMEDOUT, "timed out waiting for " + name + ": held by " +
                                                  (holder ? "process " + std::to_string(*holder)
                                                          : std::string("another process")));
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, LongestLockPause);
        try {
            checkWaitInterrupted();
        } catch (...) {
            close();
            throw;
        }
        condCloseAndThrowError(HeldFiles::tryLockDevice(file_, device, state), message);
        if (state == HeldFiles::DeviceLock::Taken) {
            return;
        }
        if (state == HeldFiles::DeviceLock::HeldHere) {
            condCloseAndThrowError(EBUSY, message);
        }
    }
}

void TeensySerial::read(std::vector<std::uint8_t>& buffer) const {
    const std::size_t oldSize = buffer.size();
    buffer.resize(oldSize + ReadChunkSize);
    for (;;) {
        std::uint64_t count = 0;
        const int error = file_.Read(buffer.data() + oldSize, ReadChunkSize, count);
        if (error == 0) {
            buffer.resize(oldSize + static_cast<std::size_t>(count));
            return;
        }
        if (error == EAGAIN || error == EWOULDBLOCK) {
            try {
                waitFor(POLLIN, nullptr);
            } catch (...) {
                buffer.resize(oldSize);
                throw;
            }
        } else if (error != EINTR) {
            buffer.resize(oldSize);
            throwIoError(error, "read");
        }
    }
}

void TeensySerial::setNonBlocking() const {
    nonBlockingReads_ = true;
}

std::optional<std::size_t> TeensySerial::readAvailable(std::uint8_t* dest, std::size_t capacity) const {
    for (;;) {
        std::uint64_t count = 0;
        const int error = file_.Read(dest, capacity, count);
        if (error == 0) {
            return static_cast<std::size_t>(count);
        }
        if (error == EAGAIN || error == EWOULDBLOCK) {
            if (nonBlockingReads_) {
                return std::nullopt;
            }
            waitFor(POLLIN, nullptr);
        } else if (error != EINTR) {
            throwIoError(error, "read");
        }
    }
}

std::uint64_t TeensySerial::write(const std::vector<std::uint8_t>& buffer) const {
    return writeAll(buffer.data(), buffer.size(), nullptr);
}

std::uint64_t TeensySerial::write(const std::uint8_t* data, std::size_t size) const {
    return writeAll(data, size, nullptr);
}

std::uint64_t TeensySerial::write(const std::uint8_t* data, std::size_t size,
                                  Clock::time_point deadline) const {
    return writeAll(data, size, &deadline);
}

std::uint64_t TeensySerial::writeAll(const std::uint8_t* data, std::size_t size,
                                     const Clock::time_point* deadline) const {
    std::size_t done = 0;
    while (done < size) {
        std::uint64_t count = 0;
        const int error = file_.Write(data + done, size - done, count);
        if (error == 0) {
            done += static_cast<std::size_t>(count);
            continue;
        }
        if (error == EINTR) {
            continue;
        }
        if (error != EAGAIN && error != EWOULDBLOCK) {
            throwIoError(error, "write");
        }
        // No room for the rest yet. A hang-up or error ends the wait too, and the write that
        // follows then reports it.
        if (!waitFor(POLLOUT, deadline)) {
            throw std::system_error(ETIMEDOUT, std::system_category(),
                                    "write to " + path_ + " timed out: the board is not reading");
        }
    }
    return size;
}

bool TeensySerial::waitFor(short events, const Clock::time_point* deadline) const {
    struct ::pollfd fd {file_.Get(), events, 0};
    for (;;) {
        const int ready = ::poll(&fd, 1, pollTimeout(deadline));
        if (ready > 0) {
            return true;
        }
        if (ready == 0) {
            if (deadline != nullptr && Clock::now() >= *deadline) {
                return false;
            }
            continue;  // woken a little early, or the limit of one poll reached
        }
        if (errno != EINTR) {
            throwIoError(errno, "poll");
        }
    }
}

void TeensySerial::close() {
    if (savedSettings_ && opener_ == static_cast<int>(::getpid())) {
        // Now, not after the output drains: a board that no longer reads must not hold us up.
        static_cast<void>(file_.tcSetAttr(*savedSettings_, TCSANOW));
    }
    savedSettings_.reset();
    // Forgetting the device only with the close: until then the flock is still ours, and a
    // second link of this process must still be refused rather than wait.
    static_cast<void>(HeldFiles::close(file_));
    opener_ = 0;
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
    return waitReadable(wake, std::chrono::milliseconds(-1)) != Readiness::Woken;
}

TeensySerial::Readiness TeensySerial::waitReadable(const WakeupEvent& wake, std::chrono::milliseconds quiet) const {
    if (!isOpen()) {
        throwIfForked();
        return Readiness::Readable;
    }
    const int timeout = quiet.count() < 0 ? -1 : static_cast<int>(std::min<std::chrono::milliseconds::rep>(quiet.count(), 60'000));
    std::array<struct ::pollfd, 2> fds{};
    fds[0].fd = wake.nativeHandle();
    fds[0].events = POLLIN;
    fds[1].fd = file_.Get();
    fds[1].events = POLLIN;
    for (;;) {
        // A signal that interrupts the wait starts it afresh: the silence is measured again.
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready == -1) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::system_category(), "poll");
        }
        if (ready == 0) {
            return Readiness::Quiet;
        }
        if (fds[0].revents != 0) {
            return Readiness::Woken;
        }
        // POLLHUP, POLLERR and POLLNVAL count as readable: the read that follows tells the
        // caller what became of the device.
        if (fds[1].revents != 0) {
            return Readiness::Readable;
        }
    }
}

TeensySerial::Readiness TeensySerial::waitReadableFor(std::chrono::nanoseconds limit) const {
    if (!isOpen()) {
        throwIfForked();
        return Readiness::Readable;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    struct ::pollfd fd {};
    fd.fd = file_.Get();
    fd.events = POLLIN;
    for (;;) {
        const std::chrono::nanoseconds left = std::max<std::chrono::nanoseconds>(
            std::chrono::nanoseconds::zero(), std::chrono::ceil<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now()));
        const auto seconds = std::chrono::floor<std::chrono::seconds>(left);
        const struct ::timespec timeout {
            static_cast<std::time_t>(seconds.count()), static_cast<long>((left - seconds).count())
        };
        const int ready = ::ppoll(&fd, 1, &timeout, nullptr);
        if (ready == -1) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::system_category(), "poll");
        }
        return ready == 0 ? Readiness::Quiet : Readiness::Readable;
    }
}

void TeensySerial::throwIoError(int errorNumber, const char* call) const {
    throwIfForked();
    throw std::system_error(errorNumber, std::system_category(), call);
}

void TeensySerial::throwIfForked() const {
    // Only on a failure: in a forked child the descriptor is already closed (HeldFiles), so
    // every use of it fails, and the common path pays nothing for this check.
    if (opener_ != 0 && opener_ != static_cast<int>(::getpid())) {
        throw std::system_error(EBADF, std::system_category(),
                                path_ + " was opened by process " + std::to_string(opener_) +
                                    "; a forked child cannot use it, open the device in the "
                                    "child instead");
    }
}

}  // namespace trelk
