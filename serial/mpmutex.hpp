#pragma once
// MultiProcessMutex: a named lock shared by every process on the machine, usable with a
// standard scoped guard (lock, try_lock, unlock). It lives in the file /tmp/<name>.mpm, which
// holds its owner's process id in decimal followed by one zero byte (mode 0666 whatever the
// umask). While the file exists the lock is held, by the process it names or, once that process
// has died, by nobody: such a stale lock is taken over.
//
// Hardening:
//  - the lock file is never opened through a symbolic link: a link planted at the path makes
//    the open fail (ELOOP, the opening error) and whatever it points to is left alone;
//  - every read and write of the file's content happens under an flock on it, and a process
//    taking over a stale lock checks under that flock that the path still names the file it
//    opened and re-reads the owner, so of several processes that find the same dead owner
//    exactly one takes the lock; try_lock never waits for that flock: finding it taken means
//    another process is creating, taking or inspecting the lock, and try_lock returns false;
//  - a file found empty is read again for a short while before it is reported: its creator
//    may not have written its pid yet. A file that stays empty is the reading error (code 3).
//
// Every failure is a std::system_error in the generic category. Its message is the name, the
// text below and the path; what() adds ": " and the text of the code:
//   "<name>: error opening lock file <path>"      opening an existing file fails (errno)
//   "<name>: error creating lock file <path>"     the exclusive create fails but for EEXIST
//   "<name>: error truncating lock file <path>"   truncating a stale file fails (errno)
//   "<name>: error reading from lock file <path>" reading fails (errno); the content is empty or
//                                                 not a whole number (3); out of range (34)
//   "<name>: error writing to lock file <path>"   writing the pid fails (errno)
// and, with an empty message, EDEADLK (35) when the file names this very process (a second
// object of ours with the same name, from another thread or for another board).
//
// An object has no lock of its own: one thread at a time uses it.
#include <chrono>
#include <cstdint>
#include <string>

#include "serial/file.hpp"

namespace trelk {

class MultiProcessMutex {
public:
    // Touches no file. `retryInterval` is the pause between two attempts of lock().
    MultiProcessMutex(std::string name, std::chrono::milliseconds retryInterval);
    // unlock()
    ~MultiProcessMutex();
    MultiProcessMutex(const MultiProcessMutex&) = delete;
    MultiProcessMutex& operator=(const MultiProcessMutex&) = delete;

    // Returns once the lock is held, trying again every retry interval without limit. Errors of
    // try_lock end the wait.
    void lock();
    // True when this object now holds the lock (the file was created, or a stale one taken
    // over); false when a live process holds it, or another process is at that moment creating,
    // taking over or inspecting it; the file is then left as it was. Never waits for another
    // process, except to give a file found empty a moment to receive its creator's pid. Keeps
    // no descriptor open once it returns.
    bool try_lock();
    // When this object holds the lock, removes the lock file without looking at it; otherwise
    // does nothing.
    void unlock();

    // The pid in the lock file: at most 12 characters from its start, up to the first zero
    // byte, read as strtoul reads an unsigned decimal number (leading blanks and a sign
    // accepted), narrowed to 32 signed bits. Throws the reading error.
    std::int32_t ReadPidFromFile(const File& file) const;
    // Writes this process's id in decimal and one zero byte in a single write at the file's
    // position. Throws the writing error; a short write is not detected.
    void WritePidToFile(const File& file) const;
    // Signal 0 reaches the process, or is refused for another reason than "no such process"
    // (another user's process counts as existing).
    static bool ProcessExists(int pid);

private:
    [[noreturn]] void throwError(int code, const char* what) const;
    void take(const File& file);

    std::string name_;
    std::chrono::milliseconds retryInterval_;
    std::string path_;
    std::int32_t ownerPid_ = 0;
    bool locked_ = false;
};

}  // namespace trelk
