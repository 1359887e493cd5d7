#pragma once
// HeldFiles: the descriptors that the driver holds in this process (device links and lock
// files), and the devices that those links hold an flock on.
//
// A child made by fork() inherits every descriptor, and with it a share in each flock: an flock
// belongs to the open file description, so the device would stay locked until the child exited
// (a worker pool's child never does) even after this process closed it. Every File opened here
// is therefore closed in the child at once, by a fork handler, and marks itself closed there
// (descriptor -1), so that nothing later closes a number the child has reused. Only the child's
// reference goes: the parent keeps its descriptor and its lock. Opening and recording, and
// forgetting and closing, each happen under one lock that fork() also takes, so a fork never
// sees a descriptor open but not recorded, or recorded but already closed.
//
// Devices are recorded by device number, taken from the descriptor actually opened; the record
// answers "is this device held by this process?", which flock itself cannot tell: a blocking
// flock against our own lock would never return. A forked child holds no device.
//
// Every function may be called from any thread. A File recorded here must be forgotten (close)
// before it is destroyed.
#include <cstdint>
#include <string>

namespace trelk {

class File;

class HeldFiles {
public:
    HeldFiles() = delete;

    // File::Open and, when it succeeds, records `file`.
    static int open(File& file, const std::string& path, int flags);
    // File::Create and, when it succeeds, records `file`.
    static int create(File& file, const std::string& path, int flags, std::uint32_t mode);
    // Forgets `file` (and the device it held) and closes it: File::Close's result. A File that
    // is not recorded is only closed.
    static int close(File& file);

    enum class DeviceLock {
        Taken,          // the flock is ours and `device` is recorded as held by `file`
        HeldHere,       // another File of this process holds the device
        HeldElsewhere,  // another process holds it (or another File of ours is just taking it)
    };
    // Tries an exclusive flock on the recorded `file` without waiting. Trying and recording
    // happen under the registry's lock: another thread of ours cannot take the flock between
    // our refusal and its recording. Returns 0 with `result` set, or the error number of a
    // failing flock (EINTR is tried again).
    static int tryLockDevice(const File& file, std::uint64_t device, DeviceLock& result);
    // Records that the recorded `file` has taken the flock on `device` after waiting for it.
    static void recordDevice(const File& file, std::uint64_t device);
};

}  // namespace trelk
