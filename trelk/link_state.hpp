#pragma once
// The life of a session's link: whether a receive thread is there to answer commands, whether it has
// been told to stop, and whether the device is gone for good. One state, changed only by the named
// transitions below, each of which is a single atomic step: the caller's thread and the receive
// thread both move it, and a transition that does not apply to the state found leaves it alone.
//
//   Closed ──started──▶ Receiving ──stop──▶ Stopping ──threadEnded──▶ Stopped ──started──▶ Receiving
//                           │ └──────────────threadEnded──────────────────▲
//                           └──closing──▶ Closing (the destructor; stays until the end)
//   any ──lost──▶ Lost (for good: no transition leaves it)
//
// What is not part of this life stays apart: whether the line is trusted is the ReplyRouter's (it
// changes with every command, under the routing lock, while the link lives on); whether the event
// queue has a receive thread to deliver packets is the queue's own (its waiters read it under the
// queue's lock); a session used in a forked child is told by the process id, not by a state (the
// parent's session goes on living in the parent).
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <system_error>

#include "support/thread_annotations.hpp"

namespace trelk {

enum class LinkState : std::uint8_t {
    Closed,     // nothing opened yet (or the opening failed)
    Receiving,  // the receive thread reads and dispatches; commands get their answers
    Stopping,   // the receive thread was told to stop (by the owner, or by the board announcing a
                // restart) and ends after the bytes it holds; a command still goes out, and the
                // thread's end ends its wait
    Stopped,    // the receive thread has ended: no answer can reach a command (until a hard reset
                // starts a new one)
    Closing,    // the destructor stops the thread: its one wake-up request goes out whether or not
                // the thread has ended meanwhile
    Lost,       // the device is gone for good; every command fails with the error that ended it
};

class LinkLife {
public:
    LinkState state() const noexcept { return state_.load(); }
    // The receive thread goes on while this holds.
    bool receiving() const noexcept { return state() == LinkState::Receiving; }

    // A receive thread starts on a newly opened link. A lost link stays lost.
    void started() noexcept { move({LinkState::Closed, LinkState::Stopped}, LinkState::Receiving); }
    // Starting the receive thread failed: nothing is open.
    void startFailed() noexcept { move({LinkState::Receiving}, LinkState::Closed); }
    // The receive thread is told to stop after the bytes it holds.
    void stop() noexcept { move({LinkState::Receiving}, LinkState::Stopping); }
    // The destructor stops the thread. True when it was receiving: then it asks the board for a
    // reply to wake the thread.
    bool closing() noexcept { return move({LinkState::Receiving}, LinkState::Closing); }
    // The receive thread has ended (called by that thread).
    void threadEnded() noexcept { move({LinkState::Receiving, LinkState::Stopping}, LinkState::Stopped); }

    // The device is gone for good: `code` and `detail` (appended to the message) say how. The first
    // loss is the one kept.
    void lost(std::error_code code, const char* detail = "") noexcept EXCLUDES(lostMutex_);
    // Throws the loss as a system error naming `device`, when the link is lost.
    void throwIfLost(const std::string& device) const EXCLUDES(lostMutex_);

private:
    // Moves to `to` when the state is one of `from`; true when it did.
    bool move(std::initializer_list<LinkState> from, LinkState to) noexcept {
        LinkState now = state_.load();
        for (;;) {
            bool applies = false;
            for (const LinkState f : from) applies = applies || f == now;
            if (!applies) return false;
            if (state_.compare_exchange_weak(now, to)) return true;
        }
    }

    std::atomic<LinkState> state_{LinkState::Closed};
    mutable Mutex lostMutex_;
    std::error_code lostError_ GUARDED_BY(lostMutex_);
    std::string lostDetail_ GUARDED_BY(lostMutex_);
};

inline void LinkLife::lost(std::error_code code, const char* detail) noexcept {
    LockGuard lock(lostMutex_);
    if (state_.load() == LinkState::Lost) return;
    lostError_ = code;
    try {
        lostDetail_ = detail;
    } catch (...) {
    }
    state_.store(LinkState::Lost);
}

inline void LinkLife::throwIfLost(const std::string& device) const {
    if (state_.load() != LinkState::Lost) return;
    std::error_code code;
    std::string detail;
    {
        LockGuard lock(lostMutex_);
        code = lostError_;
        detail = lostDetail_;
    }
    throw std::system_error(code, "lost the connection to " + device + detail);
}

}  // namespace trelk
