#pragma once
// Who reads the link: the receive thread, the command that waits for its answer, or for a moment
// nobody.
//
// A command whose answer the receive thread reads pays two wake-ups: the receive thread's when the
// answer arrives, then its own when the answer is handed over. A command that reads the link
// itself pays one, as a plain blocking client does. So once the receive thread has handed a
// command its answer (and no stream of events is due), it leaves the link and parks; the commands
// that follow each take the link, read until their own answer is in (dispatching whatever else
// arrives exactly as the receive thread would) and give it back. The receive thread takes the link
// back when it has lain unused for a moment, when a stream is due, or to end.
//
//   ReceiveThread ──leave──▶ Nobody ──take──▶ Command
//         ▲                   │  ▲               │
//         └─────takeBack──────┘  └─────give──────┘
//
// The framer and its timing state move with the link: only the holder touches them, and the
// hand-over under this mutex orders what one holder did before what the next one does.
#include <chrono>
#include <cstdint>
#include <optional>

#include "support/thread_annotations.hpp"

namespace trelk {

class LinkReader {
public:
    using Clock = std::chrono::steady_clock;
    enum class Holder : std::uint8_t { ReceiveThread, Nobody, Command };

    // A new receive thread holds the link.
    void restart() noexcept EXCLUDES(mutex_) {
        LockGuard lock(mutex_);
        holder_ = Holder::ReceiveThread;
    }

    // The receive thread leaves the link when `mayLeave()`, asked under this lock, holds: a command
    // that arms its wait before it looks here either finds the link free or is seen by `mayLeave`.
    template <class Check>
    bool leave(Check&& mayLeave) EXCLUDES(mutex_) {
        LockGuard lock(mutex_);
        if (holder_ != Holder::ReceiveThread || !mayLeave()) return false;
        holder_ = Holder::Nobody;
        lastUse_ = Clock::now();
        return true;
    }

    // A command takes the link when nobody reads it.
    bool take() noexcept EXCLUDES(mutex_) {
        LockGuard lock(mutex_);
        if (holder_ != Holder::Nobody) return false;
        holder_ = Holder::Command;
        ++taken_;
        return true;
    }

    // The command gives the link back.
    void give() noexcept EXCLUDES(mutex_) {
        LockGuard lock(mutex_);
        holder_ = Holder::Nobody;
        lastUse_ = Clock::now();
    }

    // The receive thread takes the link back when it has lain unused for `idle` since the last
    // command gave it back, or at once when `now` is true and nobody holds it. Otherwise says how
    // long to wait before asking again (`idle` while a command holds it).
    std::optional<Clock::duration> takeBack(Clock::duration idle, bool now) EXCLUDES(mutex_) {
        LockGuard lock(mutex_);
        if (holder_ == Holder::ReceiveThread) return std::nullopt;
        if (holder_ == Holder::Command) return idle;
        const auto since = Clock::now() - lastUse_;
        if (now || since >= idle) {
            holder_ = Holder::ReceiveThread;
            return std::nullopt;
        }
        return idle - since;
    }

    // Whether the link lies unused (the receive thread parked, no command reading).
    bool unused() const noexcept EXCLUDES(mutex_) {
        LockGuard lock(mutex_);
        return holder_ == Holder::Nobody;
    }

    // How many times a command took the link.
    std::uint64_t taken() const noexcept EXCLUDES(mutex_) {
        LockGuard lock(mutex_);
        return taken_;
    }

private:
    mutable Mutex mutex_;
    Holder holder_ GUARDED_BY(mutex_) = Holder::ReceiveThread;
    Clock::time_point lastUse_ GUARDED_BY(mutex_){};
    std::uint64_t taken_ GUARDED_BY(mutex_) = 0;
};

}  // namespace trelk
