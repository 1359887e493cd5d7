// Compiled, never run: correct locking must compile without a warning, and each TRELK_MISUSE_* case
// must be rejected by clang's thread-safety analysis (tests/cpp/CMakeLists.txt checks the message).
#include <condition_variable>

#include "support/thread_annotations.hpp"

namespace {

class Counter {
public:
    void add(int n) EXCLUDES(mutex_) {
        trelk::LockGuard lock(mutex_);
        addLocked(n);
        changed_.notify_all();
    }

    // Waits in a loop, so the guarded read is checked with the lock held.
    int waitForAtLeast(int n) EXCLUDES(mutex_) {
        trelk::UniqueLock lock(mutex_);
        while (total_ < n) changed_.wait(lock.native());
        return total_;
    }

    // Lets go of the lock for a step that must not hold it, then takes it again.
    int addOutsideThenRead(int n) EXCLUDES(mutex_) {
        trelk::UniqueLock lock(mutex_);
        lock.unlock();
        const int outside = n * 2;
        lock.lock();
        total_ += outside;
        return total_;
    }

    bool tryAdd(int n) EXCLUDES(mutex_) {
        if (!mutex_.try_lock()) return false;
        addLocked(n);
        mutex_.unlock();
        return true;
    }

#if defined(TRELK_MISUSE_READ_UNLOCKED)
    int peek() { return total_; }
#elif defined(TRELK_MISUSE_WRITE_UNLOCKED)
    void reset() { total_ = 0; }
#elif defined(TRELK_MISUSE_CALL_UNLOCKED)
    void addUnlocked(int n) { addLocked(n); }
#elif defined(TRELK_MISUSE_LOCK_TWICE)
    void addTwice(int n) {
        trelk::LockGuard outer(mutex_);
        trelk::LockGuard inner(mutex_);
        total_ += n;
    }
#elif defined(TRELK_MISUSE_READ_AFTER_UNLOCK)
    int readAfterUnlock() {
        trelk::UniqueLock lock(mutex_);
        lock.unlock();
        return total_;
    }
#elif defined(TRELK_MISUSE_LOCK_LEAKED)
    void lockAndForget() { mutex_.lock(); }
#endif

private:
    void addLocked(int n) REQUIRES(mutex_) { total_ += n; }

    trelk::Mutex mutex_;
    std::condition_variable changed_;
    int total_ GUARDED_BY(mutex_) = 0;
};

}  // namespace

int main() {
    Counter counter;
    counter.add(1);
    (void)counter.tryAdd(1);
    (void)counter.addOutsideThenRead(1);
    return counter.waitForAtLeast(1) > 0 ? 0 : 1;
}
