#pragma once
// Lock annotations for clang's thread-safety analysis (-Wthread-safety, on in every clang build).
//
// Say which mutex protects a member and which functions need it held; clang then checks every
// access at compile time. With other compilers the macros expand to nothing.
//
//     class Counter {
//     public:
//         void add(int n) EXCLUDES(mutex_) {
//             trelk::LockGuard lock(mutex_);
//             addLocked(n);
//         }
//     private:
//         void addLocked(int n) REQUIRES(mutex_) { total_ += n; }
//         trelk::Mutex mutex_;
//         int total_ GUARDED_BY(mutex_) = 0;
//     };
//
// libstdc++'s std::mutex carries no annotation, so the analysis cannot see it being locked: guard
// annotated members with trelk::Mutex and take it with trelk::LockGuard, or with trelk::UniqueLock
// where a std::condition_variable waits on it. Write such a wait as a loop around
// `cv.wait(lock.native())` rather than with a predicate: the analysis checks a lambda as a function
// of its own and does not know that the lock is held inside it.
#include <mutex>

#if defined(__clang__)
#define TRELK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TRELK_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (here trelk::Mutex).
#define CAPABILITY(name) TRELK_THREAD_ANNOTATION(capability(name))
// A type that holds a lock for its lifetime (trelk::LockGuard, trelk::UniqueLock).
#define SCOPED_CAPABILITY TRELK_THREAD_ANNOTATION(scoped_lockable)

// A member that may be used only with the lock held.
#define GUARDED_BY(lock) TRELK_THREAD_ANNOTATION(guarded_by(lock))
// A pointer member whose pointee may be used only with the lock held.
#define PT_GUARDED_BY(lock) TRELK_THREAD_ANNOTATION(pt_guarded_by(lock))

// Lock order: this lock is taken before / after the ones named.
#define ACQUIRED_BEFORE(...) TRELK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TRELK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// The caller must hold the locks (exclusively / at least shared).
#define REQUIRES(...) TRELK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TRELK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The caller must not hold the locks (the function takes them itself).
#define EXCLUDES(...) TRELK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes / lets go of the locks and returns with them so.
#define ACQUIRE(...) TRELK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TRELK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TRELK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TRELK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// The function takes the locks when it returns the given value.
#define TRY_ACQUIRE(...) TRELK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// The function checks at run time that the lock is held (the analysis then assumes it).
#define ASSERT_CAPABILITY(lock) TRELK_THREAD_ANNOTATION(assert_capability(lock))
// The function returns a reference to the lock.
#define RETURN_CAPABILITY(lock) TRELK_THREAD_ANNOTATION(lock_returned(lock))

// Leaves the function out of the analysis; say in a comment why it is safe.
#define NO_THREAD_SAFETY_ANALYSIS TRELK_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace trelk {

// A std::mutex that the analysis knows as a lock.
class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    friend class UniqueLock;
    std::mutex mutex_;
};

// Holds a Mutex from construction to destruction, like std::lock_guard.
class SCOPED_CAPABILITY LockGuard {
public:
    explicit LockGuard(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~LockGuard() RELEASE() { mutex_.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    Mutex& mutex_;
};

// Holds a Mutex like std::unique_lock: it may be let go and taken again, and a
// std::condition_variable can wait on it through native().
class SCOPED_CAPABILITY UniqueLock {
public:
    explicit UniqueLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~UniqueLock() RELEASE() {}
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() ACQUIRE() { lock_.lock(); }
    void unlock() RELEASE() { lock_.unlock(); }

    // For std::condition_variable's waits, which return with the lock held again.
    std::unique_lock<std::mutex>& native() noexcept { return lock_; }

private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace trelk
