#include "serial/wakeup_event.hpp"

#include <cerrno>
#include <cstdint>
#include <system_error>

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

}  // namespace trelk
