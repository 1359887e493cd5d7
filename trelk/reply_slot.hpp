#pragma once
// One-shot reply slot: the place where the receive thread leaves the answer that a command waits for
// (in the session, the value asked for or the board status that came in its place).
//
// The command arms the slot before it sends its request, then waits; the receive thread fulfils the
// slot (or fails it with an error it found) when the answer comes in. Every transition happens under
// one small mutex, so a reply that comes after a time-out, a second reply for a slot already
// fulfilled, or a reply racing the waiter's time-out is dropped and can never reach the next command.
//
// The waiter blocks at once, without spinning first: a spinning waiter takes the core that the
// board's answer and the thread that reads it need on a machine with few cores, and a command that
// wants its answer sooner reads the link itself (LinkReader) instead of waiting here.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "support/thread_annotations.hpp"

namespace trelk {

template <class T>
class ReplySlot {
public:
    // What happened to a value offered to the slot.
    enum class Offer {
        Disarmed,   // nobody waits: the slot is not armed
        Delivered,  // the waiter gets it
        Dropped,    // the slot was already fulfilled or failed; the value is thrown away
    };

    // Identifies one arming, so a waiter never takes an answer meant for a later command.
    using Ticket = std::uint64_t;

    ReplySlot() = default;
    ReplySlot(const ReplySlot&) = delete;
    ReplySlot& operator=(const ReplySlot&) = delete;

    // Arms the slot for a new answer; any earlier value or error is discarded.
    Ticket arm() EXCLUDES(mutex_) {
        LockGuard lock(mutex_);
        value_.reset();
        error_ = nullptr;
        ++generation_;
        state_.store(State::Armed, std::memory_order_release);
        return generation_;
    }

    void disarm() noexcept EXCLUDES(mutex_) {
        LockGuard lock(mutex_);
        clearLocked();
    }

    // True from arming until the slot is disarmed or its outcome taken (armed, or fulfilled or
    // failed and not yet taken).
    bool isArmed() const noexcept { return state_.load(std::memory_order_acquire) != State::Disarmed; }

    Offer fulfil(T value) EXCLUDES(mutex_) {
        bool wake = false;
        {
            LockGuard lock(mutex_);
            const State s = state_.load(std::memory_order_relaxed);
            if (s == State::Disarmed) return Offer::Disarmed;
            if (s != State::Armed) return Offer::Dropped;
            value_.emplace(std::move(value));
            state_.store(State::Fulfilled, std::memory_order_release);
            wake = waiterBlocked_;
        }
        // The slot outlives every waiter (it is a member of the session, which joins its receive
        // thread before it is destroyed), so notifying after the unlock is safe.
        if (wake) cv_.notify_one();
        return Offer::Delivered;
    }

    // The arming that still waits for its answer, if any.
    std::optional<Ticket> waitingTicket() const EXCLUDES(mutex_) {
        LockGuard lock(mutex_);
        if (state_.load(std::memory_order_relaxed) != State::Armed) return std::nullopt;
        return generation_;
    }

    // Ends the wait with an error; only a slot that still waits takes it.
    bool fail(std::exception_ptr error) { return failIf(std::move(error), std::nullopt); }

    // Ends the wait of arming `ticket` with an error; a later arming is left alone.
    bool fail(std::exception_ptr error, Ticket ticket) { return failIf(std::move(error), ticket); }

private:
    bool failIf(std::exception_ptr error, std::optional<Ticket> ticket) EXCLUDES(mutex_) {
        bool wake = false;
        {
            LockGuard lock(mutex_);
            if (state_.load(std::memory_order_relaxed) != State::Armed) return false;
            if (ticket && *ticket != generation_) return false;
            error_ = std::move(error);
            state_.store(State::Failed, std::memory_order_release);
            wake = waiterBlocked_;
        }
        if (wake) cv_.notify_one();
        return true;
    }

public:
    // Waits at most `timeout` for the answer of arming `ticket`, then disarms the slot.
    // Returns the value; std::nullopt when the time ran out; rethrows the error the slot was failed
    // with; throws std::runtime_error "unexpected future status." when the slot was disarmed or
    // re-armed by someone else meanwhile (which leaves it alone).
    std::optional<T> waitAndDisarm(Ticket ticket, std::chrono::nanoseconds timeout) EXCLUDES(mutex_) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        UniqueLock lock(mutex_);
        if (generation_ == ticket && state_.load(std::memory_order_relaxed) == State::Armed) {
            waiterBlocked_ = true;
            while (generation_ == ticket && state_.load(std::memory_order_relaxed) == State::Armed) {
                if (cv_.wait_until(lock.native(), deadline) == std::cv_status::timeout) break;
            }
            waiterBlocked_ = false;
        }
        if (generation_ != ticket || state_.load(std::memory_order_relaxed) == State::Disarmed) {
            throw std::runtime_error("unexpected future status.");
        }
        switch (state_.load(std::memory_order_relaxed)) {
            case State::Fulfilled: {
                T value = std::move(*value_);
                clearLocked();
                return value;
            }
            case State::Failed: {
                std::exception_ptr error = error_;
                clearLocked();
                std::rethrow_exception(error);
            }
            case State::Armed:
            case State::Disarmed:
                break;
        }
        clearLocked();
        return std::nullopt;
    }

private:
    enum class State : std::uint8_t { Disarmed, Armed, Fulfilled, Failed };

    void clearLocked() noexcept REQUIRES(mutex_) {
        value_.reset();
        error_ = nullptr;
        state_.store(State::Disarmed, std::memory_order_release);
    }

    mutable Mutex mutex_;
    std::condition_variable cv_;
    std::atomic<State> state_{State::Disarmed};  // written under mutex_, read without it by isArmed
    std::uint64_t generation_ GUARDED_BY(mutex_) = 0;
    bool waiterBlocked_ GUARDED_BY(mutex_) = false;
    std::optional<T> value_ GUARDED_BY(mutex_);
    std::exception_ptr error_ GUARDED_BY(mutex_);
};

}  // namespace trelk
