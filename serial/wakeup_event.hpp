#pragma once
// WakeupEvent: a descriptor that a thread blocked in poll() can also wait on, so that another
// thread can wake it without touching the device it waits for. Once notified it stays readable
// until cleared; notifying twice before a clear is the same as notifying once. notify() and
// clear() may be called from any thread.
#include <chrono>

namespace trelk {

class WakeupEvent {
public:
    // Throws std::system_error ("eventfd") when the kernel refuses a new event descriptor.
    WakeupEvent();
    ~WakeupEvent();
    WakeupEvent(const WakeupEvent&) = delete;
    WakeupEvent& operator=(const WakeupEvent&) = delete;

    // Makes the descriptor readable (and wakes every poll on it).
    void notify() const noexcept;
    // Makes it unreadable again.
    void clear() const noexcept;
    // Waits at most `limit` for a notification (which stays until cleared): true when notified.
    // Signals restart the wait with what is left; a failing poll counts as notified.
    bool waitFor(std::chrono::nanoseconds limit) const noexcept;
    // The descriptor to poll for readability; owned by this object.
    int nativeHandle() const noexcept { return fd_; }

private:
    int fd_;
};

}  // namespace trelk
