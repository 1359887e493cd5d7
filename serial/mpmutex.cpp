#include "serial/mpmutex.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "serial/held_files.hpp"

namespace trelk {

namespace {

constexpr std::uint32_t LockFileMode = 0666;
constexpr std::size_t MaxPidTextLength = 12;

constexpr const char* OpeningError = ": error opening lock file ";
constexpr const char* CreatingError = ": error creating lock file ";
constexpr const char* RemovingError = ": error removing stale lock file ";
constexpr const char* ReadingError = ": error reading from lock file ";
constexpr const char* WritingError = ": error writing to lock file ";

// The codes of the reading error for content that names no pid (no errno says that) and for
// digits beyond a pid's range.
constexpr int MalformedContent = 3;
constexpr int OutOfRange = ERANGE;

// A lock file open in this process, recorded so that a forked child closes its copy, and
// closed (releasing our flock on it) however the attempt ends.
struct LockFile {
    File file;
    LockFile() = default;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    ~LockFile() { static_cast<void>(HeldFiles::close(file)); }
};

// What the first bytes of a lock file say.
struct Content {
    std::int32_t pid = 0;  // above 0 when `code` is 0
    int code = 0;          // 0, MalformedContent or OutOfRange
};

// Only the exact form a lock holder writes names an owner: anything else (a blank, a sign, a
// leading zero, 0, a missing zero byte) is not a pid that process could have written.
Content parseContent(const char* bytes, std::size_t count) {
    const std::size_t limit = std::min(count, MaxPidTextLength);
    const char* const end = std::find(bytes, bytes + limit, '\0');
    if (end == bytes + limit || end == bytes || *bytes == '0') {
        return {0, MalformedContent};
    }
    std::int64_t value = 0;
    for (const char* digit = bytes; digit != end; ++digit) {
        if (*digit < '0' || *digit > '9') {
            return {0, MalformedContent};
        }
        value = value * 10 + (*digit - '0');  // at most 11 digits: no overflow
    }
    if (value > INT32_MAX) {
        return {0, OutOfRange};
    }
    return {static_cast<std::int32_t>(value), 0};
}

// Reads the file's first bytes from its start: 0, or the read's error number.
int readContent(const File& file, Content& content) {
    std::int64_t position = 0;
    if (const int error = file.Seek(0, SEEK_SET, position); error != 0) {
        return error;
    }
    char bytes[MaxPidTextLength + 1] = {};
    std::uint64_t count = 0;
    int error = 0;
    do {
        error = file.Read(bytes, sizeof bytes, count);
    } while (error == EINTR);
    if (error == 0) {
        content = parseContent(bytes, static_cast<std::size_t>(count));
    }
    return error;
}

// Was the file last written so lately that its creator may still be writing it? A time in the
// future (a clock set back) counts as long ago only once it is far off.
bool writtenLately(const struct ::stat& status) {
    const auto written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(status.st_mtim.tv_sec) +
            std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
    const auto age = std::chrono::system_clock::now() - written;
    return age < MultiProcessMutex::StaleContentGrace && age > -MultiProcessMutex::StaleContentGrace;
}

std::string userName(uid_t uid) {
    struct ::passwd entry {};
    struct ::passwd* found = nullptr;
    std::vector<char> buffer(4096);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    return "#" + std::to_string(uid);
}

// "60", "0.5", "0.025": seconds with no more digits than the milliseconds need.
std::string secondsText(std::chrono::milliseconds duration) {
    std::string text = std::to_string(duration.count() / 1000);
    if (const auto fraction = duration.count() % 1000; fraction != 0) {
        std::string digits = std::to_string(1000 + fraction).substr(1);
        digits.erase(digits.find_last_not_of('0') + 1);
        text += "." + digits;
    }
    return text;
}

int flockWithoutWaiting(const File& file) {
    int error = 0;
    do {
        error = file.FLock(LOCK_EX | LOCK_NB);
    } while (error == EINTR);
    return error;
}

}  // namespace

MultiProcessMutex::MultiProcessMutex(std::string name, std::chrono::milliseconds retryInterval,
                                     std::chrono::milliseconds maxWait)
    : name_(std::move(name)),
      retryInterval_(retryInterval),
      maxWait_(std::max(maxWait, std::chrono::milliseconds(0))),
      path_("/tmp/" + name_ + ".mpm") {}

MultiProcessMutex::~MultiProcessMutex() {
    unlock();
}

void MultiProcessMutex::lock() {
    // The bound is for one owner: a queue of processes that each hold the lock a while (several
    // hard resets on one machine) is waited through, however long it takes in all; one owner that
    // keeps the lock longer than the bound is not. The bound starts afresh whenever the file names
    // another owner. A look that finds no owner named (a file being written, or another process
    // taking the lock at that moment) counts toward the bound of the owner seen before it.
    auto deadline = std::chrono::steady_clock::now() + maxWait_;
    std::int32_t boundFor = 0;
    while (!try_lock()) {
        const auto now = std::chrono::steady_clock::now();
        if (ownerPid_ > 0 && ownerPid_ != boundFor) {
            boundFor = ownerPid_;
            deadline = now + maxWait_;
        }
        if (now >= deadline) {
            const std::string owner = ownerPid_ > 0
                                          ? "held by process " + std::to_string(ownerPid_)
                                          : std::string("being written by another process");
            throw std::system_error(ETIMEDOUT, std::generic_category(),
                                    name_ + ": gave up after " + secondsText(maxWait_) +
                                        " s waiting for lock file " + path_ + ", " + owner +
                                        "; if that process is not resetting a board, end it or "
                                        "remove the file");
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(retryInterval_, deadline - now));
    }
}

bool MultiProcessMutex::try_lock() {
    for (;;) {
        // Each attempt opens afresh; leaving the loop by any path closes the file and with it
        // releases our flock.
        LockFile lockFile;
        File& file = lockFile.file;
        // O_NOFOLLOW here only matters for clarity: O_EXCL already refuses any existing name,
        // a symbolic link included. The open below is where it protects.
        const int createError = HeldFiles::create(file, path_, O_WRONLY | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                                  LockFileMode);
        if (createError == 0) {
            // Readers take this flock before they look, so while we hold it nobody sees the
            // file without our pid. A failure only reopens the short window in which a reader
            // finds the file empty, which readers allow for.
            int error = 0;
            do {
                error = file.LockExclusive();
            } while (error == EINTR);
            take(file);
            return true;
        }
        if (createError != EEXIST) {
            throwError(createError, CreatingError);
        }

        int openError = HeldFiles::open(file, path_, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (openError == EACCES) {
            openError = HeldFiles::open(file, path_, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (openError == ENOENT) {
            continue;  // its holder unlocked between our create and our open: try again
        }
        if (openError == EACCES) {
            // Its creator may not yet have made it readable for all.
            struct ::stat named {};
            if (::lstat(path_.c_str(), &named) == 0 && writtenLately(named)) {
                return false;
            }
            throwForeignFile(EACCES, file, false);
        }
        if (openError != 0) {
            throwError(openError, OpeningError);
        }
        // Whoever holds this flock is creating the lock, taking it over, or reading it and about
        // to take it over or find its owner alive: either way the lock is not ours to take now,
        // and try_lock does not wait.
        if (const int error = flockWithoutWaiting(file); error == EWOULDBLOCK) {
            return false;
        } else if (error != 0) {
            throwError(error, OpeningError);
        }

        // Under the flock, make sure the path still names what we opened: between our open and
        // our flock a competitor may have replaced a stale lock, released it and removed the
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

        Content content;
        if (const int error = readContent(file, content); error != 0) {
            throwError(error, ReadingError);
        }
        ownerPid_ = content.pid;
        if (content.code == 0) {
            if (ownerPid_ == ::getpid()) {
                throw std::system_error(EDEADLK, std::generic_category());
            }
            if (ProcessExists(ownerPid_)) {
                return false;
            }
        } else if (writtenLately(opened)) {
            return false;  // its creator may not have written its pid yet
        }

        // Stale, and the flock makes us the only one replacing it. Removed rather than
        // rewritten: a file we could not remove after our turn would be left naming us.
        if (::unlink(path_.c_str()) == -1) {
            if (errno == ENOENT) {
                continue;
            }
            if (errno == EPERM || errno == EACCES) {
                throwForeignFile(errno, file, true);
            }
            throwError(errno, RemovingError);
        }
    }
}

void MultiProcessMutex::unlock() {
    if (!locked_) {
        return;
    }
    locked_ = false;
    if (lockerPid_ == ::getpid()) {
        static_cast<void>(std::remove(path_.c_str()));
    }
}

std::int32_t MultiProcessMutex::ReadPidFromFile(const File& file) const {
    Content content;
    if (const int error = readContent(file, content); error != 0) {
        throwError(error, ReadingError);
    }
    if (content.code != 0) {
        throwError(content.code, ReadingError);
    }
    return content.pid;
}

void MultiProcessMutex::WritePidToFile(const File& file) const {
    std::string text = std::to_string(::getpid());
    text.push_back('\0');
    std::uint64_t count = 0;
    int error = 0;
    do {
        error = file.Write(text.data(), text.size(), count);
    } while (error == EINTR);
    if (error != 0) {
        throwError(error, WritingError);
    }
}

bool MultiProcessMutex::ProcessExists(int pid) {
    return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH);
}

void MultiProcessMutex::throwError(int code, const char* what) const {
    throw std::system_error(code, std::generic_category(), name_ + what + path_);
}

void MultiProcessMutex::throwForeignFile(int code, const File& file, bool stale) const {
    struct ::stat status {};
    if (file.Stat(status) != 0 && ::lstat(path_.c_str(), &status) == -1) {
        throwError(code, stale ? RemovingError : OpeningError);
    }
    const std::string owner =
        "belongs to user " + userName(status.st_uid) + " (uid " + std::to_string(status.st_uid) + ")";
    std::string message;
    if (stale) {
        const std::string left =
            ownerPid_ > 0 ? " (left by process " + std::to_string(ownerPid_) + ", now gone) "
                          : " (its content names no process) ";
        message = name_ + ": stale lock file " + path_ + left + owner +
                  " and cannot be removed by this user";
    } else {
        message = name_ + ": lock file " + path_ + " " + owner + " and cannot be read by this user";
    }
    throw std::system_error(code, std::generic_category(),
                            message + "; ask its owner or root to remove it");
}

void MultiProcessMutex::take(const File& file) {
    // Locked before the pid is written: should the write fail, our destructor still removes
    // the file we created.
    locked_ = true;
    lockerPid_ = static_cast<int>(::getpid());
    static_cast<void>(file.ChangeMode(LockFileMode));
    WritePidToFile(file);
}

}  // namespace trelk
