#include "serial/mpmutex.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trelk {

namespace {

constexpr std::uint32_t LockFileMode = 0666;
constexpr std::size_t MaxPidTextLength = 12;

// How long a lock file found empty is given to receive its creator's pid, and the pause
// between two looks. Generous for a loaded machine, cheap when the file is really empty.
constexpr std::chrono::milliseconds EmptyFileGrace{100};
constexpr std::chrono::milliseconds EmptyFilePause{1};

constexpr const char* OpeningError = ": error opening lock file ";
constexpr const char* CreatingError = ": error creating lock file ";
constexpr const char* TruncatingError = ": error truncating lock file ";
constexpr const char* ReadingError = ": error reading from lock file ";
constexpr const char* WritingError = ": error writing to lock file ";

// The code of the reading error for content that is not a whole number (no errno says that).
constexpr int MalformedContent = 3;

}  // namespace

MultiProcessMutex::MultiProcessMutex(std::string name, std::chrono::milliseconds retryInterval)
    : name_(std::move(name)), retryInterval_(retryInterval), path_("/tmp/" + name_ + ".mpm") {}

MultiProcessMutex::~MultiProcessMutex() {
    unlock();
}

void MultiProcessMutex::lock() {
    while (!try_lock()) {
        std::this_thread::sleep_for(retryInterval_);
    }
}

bool MultiProcessMutex::try_lock() {
    std::chrono::steady_clock::time_point emptySince{};
    bool sawEmpty = false;
    for (;;) {
        // Each attempt opens afresh; leaving the loop by any path closes the file and with it
        // releases our flock.
        File file;
        // O_NOFOLLOW here only matters for clarity: O_EXCL already refuses any existing name,
        // a symbolic link included. The open below is where it protects.
        const int createError =
            file.Create(path_, O_WRONLY | O_EXCL | O_NOFOLLOW | O_CLOEXEC, LockFileMode);
        if (createError == 0) {
            // Readers take this flock before they look, so while we hold it nobody sees the
            // file without our pid. A failure only reopens the short window in which a reader
            // finds the file empty, which readers allow for.
            static_cast<void>(file.LockExclusive());
            take(file);
            return true;
        }
        if (createError != EEXIST) {
            throwError(createError, CreatingError);
        }

        int openError = file.Open(path_, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (openError == EACCES) {
            openError = file.Open(path_, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (openError == ENOENT) {
            continue;  // its holder unlocked between our create and our open: try again
        }
        if (openError != 0) {
            throwError(openError, OpeningError);
        }
        // Whoever holds this flock is creating the lock, taking it over, or reading it and about
        // to take it over or find its owner alive: either way the lock is not ours to take now,
        // and try_lock does not wait.
        if (const int error = file.FLock(LOCK_EX | LOCK_NB); error == EWOULDBLOCK) {
            return false;
        } else if (error != 0) {
            throwError(error, OpeningError);
        }

        // Under the flock, make sure the path still names what we opened: between our open and
        // our flock a competitor may have taken the stale lock, released it and removed the
        // file, and someone else may have created a new one. Our open descriptor keeps the old
        // inode alive, so its number cannot have been reused by the new file.
        struct ::stat opened {};
        if (const int error = file.Stat(opened); error != 0) {
            throwError(error, OpeningError);
        }
        struct ::stat named {};
        if (::lstat(path_.c_str(), &named) == -1) {
            if (errno == ENOENT) {
                continue;
            }
            throwError(errno, OpeningError);
        }
        if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
            continue;
        }

        if (opened.st_size == 0) {
            // Just created, pid not yet written? Let go of the flock (the creator needs it) and
            // look again shortly.
            const auto now = std::chrono::steady_clock::now();
            if (!sawEmpty) {
                sawEmpty = true;
                emptySince = now;
            }
            if (now - emptySince < EmptyFileGrace) {
                static_cast<void>(file.Close());
                std::this_thread::sleep_for(EmptyFilePause);
                continue;
            }
            // Still empty: the reading below reports it.
        }

        ownerPid_ = ReadPidFromFile(file);
        if (ownerPid_ == ::getpid()) {
            throw std::system_error(EDEADLK, std::generic_category());
        }
        if (ProcessExists(ownerPid_)) {
            return false;
        }

        // The owner is dead and the flock makes us the only one taking over.
        if (const int error = file.Truncate(0); error != 0) {
            throwError(error, TruncatingError);
        }
        // The read moved the position; the new pid starts at the first byte.
        static_cast<void>(file.Seek(0, SEEK_SET));
        take(file);
        return true;
    }
}

void MultiProcessMutex::unlock() {
    if (!locked_) {
        return;
    }
    static_cast<void>(std::remove(path_.c_str()));
    locked_ = false;
}

std::int32_t MultiProcessMutex::ReadPidFromFile(const File& file) const {
    std::int64_t position = 0;
    if (const int error = file.Seek(0, SEEK_SET, position); error != 0) {
        throwError(error, ReadingError);
    }
    char bytes[MaxPidTextLength + 1] = {};
    std::uint64_t count = 0;
    if (const int error = file.Read(bytes, sizeof bytes, count); error != 0) {
        throwError(error, ReadingError);
    }
    const std::size_t limit = std::min<std::size_t>(static_cast<std::size_t>(count), MaxPidTextLength);
    const std::string text(bytes, ::strnlen(bytes, limit));
    if (text.empty()) {
        throwError(MalformedContent, ReadingError);
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    if (end != text.c_str() + text.size()) {
        throwError(MalformedContent, ReadingError);
    }
    if (errno == ERANGE) {
        throwError(ERANGE, ReadingError);
    }
    return static_cast<std::int32_t>(value);
}

void MultiProcessMutex::WritePidToFile(const File& file) const {
    std::string text = std::to_string(::getpid());
    text.push_back('\0');
    std::uint64_t count = 0;
    if (const int error = file.Write(text.data(), text.size(), count); error != 0) {
        throwError(error, WritingError);
    }
}

bool MultiProcessMutex::ProcessExists(int pid) {
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

void MultiProcessMutex::throwError(int code, const char* what) const {
    throw std::system_error(code, std::generic_category(), name_ + what + path_);
}

void MultiProcessMutex::take(const File& file) {
    // Locked before the pid is written: should the write fail, our destructor still removes
    // the file we created or emptied.
    locked_ = true;
    static_cast<void>(file.ChangeMode(LockFileMode));
    WritePidToFile(file);
}

}  // namespace trelk
