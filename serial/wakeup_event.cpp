#include "serial/wakeup_event.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include <ctime>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace trelk {

WakeupEvent::WakeupEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ == -1) {
        throw std::system_error(errno, std::system_category(), "eventfd");
    }
}

WakeupEvent::~WakeupEvent() {
    ::close(fd_);
}

void WakeupEvent::notify() const noexcept {
    const std::uint64_t one = 1;
    // The only possible refusal is EAGAIN on a counter near 2^64, which is readable anyway.
    static_cast<void>(::write(fd_, &one, sizeof one));
}

void WakeupEvent::clear() const noexcept {
    // One read resets an eventfd counter to zero; on an empty one it fails with EAGAIN.
    std::uint64_t value = 0;
    static_cast<void>(::read(fd_, &value, sizeof value));
}

bool WakeupEvent::waitFor(std::chrono::nanoseconds limit) const noexcept {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    struct ::pollfd fd {};
    fd.fd = fd_;
    fd.events = POLLIN;
    for (;;) {
        const auto left = std::max(std::chrono::nanoseconds::zero(), deadline - std::chrono::steady_clock::now());
        const auto seconds = std::chrono::floor<std::chrono::seconds>(left);
        const struct ::timespec timeout {
            static_cast<std::time_t>(seconds.count()), static_cast<long>((left - seconds).count())
        };
        const int ready = ::ppoll(&fd, 1, &timeout, nullptr);
        if (ready == -1 && errno == EINTR) continue;
        return ready != 0;
    }
}

}  // namespace trelk
