#include "serial/held_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include "serial/file.hpp"
#include "support/thread_annotations.hpp"

namespace trelk {

namespace {

struct Entry {
    File* file;
    std::optional<std::uint64_t> device;  // the device whose flock this File holds
};

struct Registry {
    Mutex mutex;
    std::vector<Entry> entries GUARDED_BY(mutex);
};

void beforeFork();
void afterForkInParent();
void afterForkInChild();

// Never destroyed: a File in a static object may be closed after this would have been. The fork
// handlers are installed with the first use, before any File can be recorded.
Registry& registry() {
    static Registry* const instance = [] {
        auto* created = new Registry;
        if (::pthread_atfork(beforeFork, afterForkInParent, afterForkInChild) != 0) {
            // Only for want of memory; a driver that cannot keep its locks out of children
            // would leave devices locked in ways no message could explain.
            std::abort();
        }
        return created;
    }();
    return *instance;
}

// Takes the lock across fork(); afterForkInParent or afterForkInChild lets it go.
void beforeFork() NO_THREAD_SAFETY_ANALYSIS {
    registry().mutex.lock();
}

// Lets go of the lock that beforeFork took.
void afterForkInParent() NO_THREAD_SAFETY_ANALYSIS {
    registry().mutex.unlock();
}

// Runs with the lock that beforeFork took, and lets go of it.
void afterForkInChild() NO_THREAD_SAFETY_ANALYSIS {
    // The child has one thread, the one that forked, and it holds the lock taken before the fork.
    Registry& held = registry();
    for (const Entry& entry : held.entries) {
        static_cast<void>(entry.file->Close());
    }
    held.entries.clear();
    held.mutex.unlock();
}

std::vector<Entry>::iterator find(std::vector<Entry>& entries, const File& file) {
    return std::find_if(entries.begin(), entries.end(),
                        [&](const Entry& entry) { return entry.file == &file; });
}

}  // namespace

int HeldFiles::open(File& file, const std::string& path, int flags) {
    Registry& held = registry();
    const LockGuard guard(held.mutex);
    const int error = file.Open(path, flags);
    if (error == 0) {
        held.entries.push_back({&file, std::nullopt});
    }
    return error;
}

int HeldFiles::create(File& file, const std::string& path, int flags, std::uint32_t mode) {
    Registry& held = registry();
    const LockGuard guard(held.mutex);
    const int error = file.Create(path, flags, mode);
    if (error == 0) {
        held.entries.push_back({&file, std::nullopt});
    }
    return error;
}

int HeldFiles::close(File& file) {
    Registry& held = registry();
    const LockGuard guard(held.mutex);
    if (const auto entry = find(held.entries, file); entry != held.entries.end()) {
        held.entries.erase(entry);
    }
    return file.Close();
}

int HeldFiles::tryLockDevice(const File& file, std::uint64_t device, DeviceLock& result) {
    Registry& held = registry();
    const LockGuard guard(held.mutex);
    int error = 0;
    do {
        error = file.FLock(LOCK_EX | LOCK_NB);
    } while (error == EINTR);
    if (error == EWOULDBLOCK) {
        const bool ours = std::any_of(held.entries.begin(), held.entries.end(),
                                      [&](const Entry& entry) { return entry.device == device; });
        result = ours ? DeviceLock::HeldHere : DeviceLock::HeldElsewhere;
        return 0;
    }
    if (error != 0) {
        return error;
    }
    if (const auto entry = find(held.entries, file); entry != held.entries.end()) {
        entry->device = device;
    }
    result = DeviceLock::Taken;
    return 0;
}

void HeldFiles::recordDevice(const File& file, std::uint64_t device) {
    Registry& held = registry();
    const LockGuard guard(held.mutex);
    if (const auto entry = find(held.entries, file); entry != held.entries.end()) {
        entry->device = device;
    }
}

}  // namespace trelk
