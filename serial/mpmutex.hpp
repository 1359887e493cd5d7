#pragma once
// MultiProcessMutex: a named lock shared by every process on the machine, usable with a
// standard scoped guard (lock, try_lock, unlock). It lives in the file /tmp/<name>.mpm, which
// holds its owner's process id in decimal followed by one zero byte (mode 0666 whatever the
// umask). While the file exists the lock is held, by the process it names. A file that names no
// live process is stale and is taken over:
//  - its owner has died;
//  - or its content cannot name an owner (empty, not a canonical decimal pid followed by the
//    zero byte: a sign, a blank, a leading zero, 0, other characters, a number beyond 32 bits)
//    and it was last written more than a short grace ago (StaleContentGrace): a younger file
//    is taken to be still being written by its creator, and counts as held.
// A stale file is removed and the lock created afresh, never rewritten in place: a file this
// process could not remove afterwards would otherwise stay behind naming it.
//
// Hardening:
//  - the lock file is never opened through a symbolic link: a link planted at the path makes
//    the open fail (ELOOP, the opening error) and whatever it points to is left alone;
//  - every look at the file's content and every removal of a stale file happens under an flock
//    on it, after checking that the path still names the file opened, so of several processes
//    that find the same stale lock exactly one takes it; try_lock never waits for that flock:
//    finding it taken means another process is creating, taking or inspecting the lock, and
//    try_lock returns false;
//  - a child made by fork() closes its copy of a lock file that is open at that moment, and
//    never removes the lock file of the parent that holds the lock;
//  - lock() waits for any one live owner at most a bound (the constructor's maxWait), counted
//    afresh whenever the file names another owner: a queue of owners that each hold the lock a
//    while is waited through, one owner that keeps it too long is not.
//
// Every failure is a std::system_error in the generic category. Its message is the name, the
// text below and the path; what() adds ": " and the text of the code:
//   "<name>: error opening lock file <path>"      opening an existing file fails (errno)
//   "<name>: error creating lock file <path>"     the exclusive create fails but for EEXIST
//   "<name>: error removing stale lock file <path>"  removing a stale file fails (errno)
//   "<name>: error reading from lock file <path>" reading fails (errno); ReadPidFromFile only:
//                                                 the content names no pid (3); out of range (34)
//   "<name>: error writing to lock file <path>"   writing the pid fails (errno)
// A file of another user that this user may not read, or may not remove once stale (the sticky
// /tmp), is reported with EACCES or EPERM as
//   "<name>: lock file <path> belongs to user <user> (uid <uid>) and cannot be read by this
//    user; ask its owner or root to remove it"
//   "<name>: stale lock file <path> (left by process <pid>, now gone) belongs to user <user>
//    (uid <uid>) and cannot be removed by this user; ask its owner or root to remove it"
// lock() giving up is ETIMEDOUT with
//   "<name>: gave up after <n> s waiting for lock file <path>, held by process <pid>; if that
//    process is not resetting a board, end it or remove the file"
// (or "... being written by another process ..." when no pid could be read), and with an empty
// message EDEADLK (35) means the file names this very process (a second object of ours with the
// same name, from another thread or for another board).
//
// An object has no lock of its own: one thread at a time uses it.
#include <chrono>
#include <cstdint>
#include <string>

#include "serial/file.hpp"

namespace trelk {

class MultiProcessMutex {
public:
    // How long lock() waits by default for one owner: several hard resets.
    static constexpr std::chrono::milliseconds DefaultMaxWait{60'000};
    // How long a file whose content names no owner may still be being written by its creator.
    static constexpr std::chrono::milliseconds StaleContentGrace{2'000};

    // Touches no file. `retryInterval` is the pause between two attempts of lock(), `maxWait`
    // the longest it waits while one owner holds the lock (less than zero counts as zero: one
    // attempt).
    MultiProcessMutex(std::string name, std::chrono::milliseconds retryInterval,
                      std::chrono::milliseconds maxWait = DefaultMaxWait);
    // unlock()
    ~MultiProcessMutex();
    MultiProcessMutex(const MultiProcessMutex&) = delete;
    MultiProcessMutex& operator=(const MultiProcessMutex&) = delete;

    // Returns once the lock is held, trying again every retry interval. Once the same owner has
    // held it for maxWait of the wait (counted from the first look that found that owner; a
    // process that takes the lock again and again before a look finds it free counts as one
    // owner), throws the time-out error (ETIMEDOUT) naming the file and that owner. Errors of
    // try_lock end the wait.
    void lock();
    // True when this object now holds the lock (the file was created, or a stale one replaced);
    // false when a live process holds it, its file is young and still being written, or another
    // process is at that moment creating, taking over or inspecting it; the file is then left
    // as it was. Never waits for another process. Keeps no descriptor open once it returns.
    bool try_lock();
    // When this object holds the lock, removes the lock file without looking at it; otherwise
    // does nothing. In a process forked from the holder it only forgets the lock: the file is
    // the parent's.
    void unlock();

    // The pid in the lock file: the canonical decimal digits of a pid above 0 and within 32
    // signed bits, followed by the zero byte within the first 12 bytes. Throws the reading
    // error: the read's errno, 3 for content that names no pid, 34 for digits out of range.
    std::int32_t ReadPidFromFile(const File& file) const;
    // Writes this process's id in decimal and one zero byte in a single write at the file's
    // position. Throws the writing error; a short write is not detected.
    void WritePidToFile(const File& file) const;
    // Signal 0 reaches the process, or is refused for another reason than "no such process"
    // (another user's process counts as existing). Only for pids above 0: kill() would read
    // others as process groups.
    static bool ProcessExists(int pid);

private:
    [[noreturn]] void throwError(int code, const char* what) const;
    [[noreturn]] void throwForeignFile(int code, const File& file, bool stale) const;
    void take(const File& file);

    std::string name_;
    std::chrono::milliseconds retryInterval_;
    std::chrono::milliseconds maxWait_;
    std::string path_;
    // The owner named by the file at the last look; 0 when it named none.
    std::int32_t ownerPid_ = 0;
    bool locked_ = false;
    // The process that took the lock: a forked child must not remove the file.
    int lockerPid_ = 0;
};

}  // namespace trelk
