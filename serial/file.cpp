/*
 * Wraps one POSIX file descriptor in trelk::File, with -1 in fd_ meaning none is held. Most
 * methods pass fd_ to a single system call and return errno, or 0, through ErrorOf, while the
 * overloads without an out-parameter return the raw call result. Copies duplicate the descriptor,
 * so each File closes its own number, and the destructor closes through Close, which forgets the
 * number even when close fails. The flag setters read F_GETFL before writing F_SETFL, and the
 * range-lock helpers build an flock record for GetRecordLock or SetRecordLock.
 */
#include "serial/file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace trelk {

namespace {

// errno of a call that reported failure with -1, else 0.
int ErrorOf(long result) noexcept {
    // Only a result of exactly -1 reads errno; any other value, such as a descriptor or a byte
    // count, maps to 0, so a success never reports a stale errno.
    return result == -1 ? errno : 0;
}

}  // namespace

File::~File() {
    // A destructor cannot report failure, so the error code from Close is discarded.
    static_cast<void>(Close());
}

// The copy gets its own descriptor for the same open file; copying a File that holds -1 gives -1
// here, since dup fails on it.
File::File(const File& other) : fd_(::dup(other.fd_)) {}

File& File::operator=(const File& other) {
    if (this == &other) {
        return *this;
    }
    // With no descriptor of our own there is nothing for dup2 to replace, so a fresh duplicate is
    // taken instead.
    if (fd_ == -1) {
        fd_ = ::dup(other.fd_);
        return *this;
    }
    // dup2 makes the number in fd_ refer to other's open file, closing what it referred to first;
    // on success result equals fd_.
    const int result = ::dup2(other.fd_, fd_);
    if (result == -1) {
        // dup2 leaves our old descriptor open when it fails; we are about to forget it.
        ::close(fd_);
    }
    // After a failure this stores -1, leaving the File empty.
    fd_ = result;
    return *this;
}

int File::Open(const char* path, int flags) {
    // A File that already holds a descriptor refuses to open another and returns -1 rather than an
    // errno value.
    if (fd_ != -1) {
        return -1;
    }
    // Open passes no mode to open, so a request with O_CREAT is rejected with EINVAL; Create is
    // the call that supplies a mode.
    if ((flags & O_CREAT) != 0) {
        return EINVAL;
    }
    // On failure open returns -1, so fd_ stays empty and ErrorOf returns the errno.
    fd_ = ::open(path, flags);
    return ErrorOf(fd_);
}

int File::Open(const std::string& path, int flags) {
    return Open(path.c_str(), flags);
}

int File::Create(const char* path, int flags, std::uint32_t mode) {
    if (fd_ != -1) {
        return -1;
    }
    // O_CREAT is always added, so callers need not pass it; mode only takes effect when the file
    // is actually created.
    fd_ = ::open(path, flags | O_CREAT, static_cast<mode_t>(mode));
    return ErrorOf(fd_);
}

int File::Create(const std::string& path, int flags, std::uint32_t mode) {
    return Create(path.c_str(), flags, mode);
}

int File::Close() {
    if (fd_ == -1) {
        return 0;
    }
    const int result = ErrorOf(::close(fd_));
    // Even a failed close releases the number on Linux; closing it again could hit a
    // descriptor that another thread has opened since.
    fd_ = -1;
    return result;
}

// position is written only on success; on failure it keeps its old value and errno is returned.
int File::Seek(std::int64_t offset, int whence, std::int64_t& position) const {
    const off_t result = ::lseek(fd_, offset, whence);
    if (result == -1) {
        return errno;
    }
    position = result;
    return 0;
}

// Returns the new offset, or -1 with errno set, exactly as lseek does.
std::int64_t File::Seek(std::int64_t offset, int whence) const {
    return ::lseek(fd_, offset, whence);
}

// A count of 0 with a 0 return, for a size above zero, means end of file rather than an error;
// count is untouched on failure.
int File::Read(void* buffer, std::uint64_t size, std::uint64_t& count) const {
    const ssize_t result = ::read(fd_, buffer, size);
    if (result == -1) {
        return errno;
    }
    count = static_cast<std::uint64_t>(result);
    return 0;
}

std::int64_t File::Read(void* buffer, std::uint64_t size) const {
    return ::read(fd_, buffer, size);
}

int File::Write(const void* data, std::uint64_t size, std::uint64_t& count) const {
    const ssize_t result = ::write(fd_, data, size);
    if (result == -1) {
        return errno;
    }
    count = static_cast<std::uint64_t>(result);
    return 0;
}

std::int64_t File::Write(const void* data, std::uint64_t size) const {
    return ::write(fd_, data, size);
}

// A failed F_GETFD reads as false, the same as a clear flag.
bool File::CloseOnExec() const {
    const int flags = ::fcntl(fd_, F_GETFD);
    return flags != -1 && (flags & FD_CLOEXEC) != 0;
}

int File::GetFlags(int& flags) const {
    // flags is zeroed on failure, so a caller that ignores the error tests against no bits.
    const int result = ::fcntl(fd_, F_GETFL);
    if (result == -1) {
        flags = 0;
        return errno;
    }
    flags = result;
    return 0;
}

int File::SetFlags(int flags) const {
    return ErrorOf(::fcntl(fd_, F_SETFL, flags));
}

bool File::IsReadable() const {
    int flags = 0;
    if (GetFlags(flags) != 0) {
        return false;
    }
    // The access mode is a two-bit value, not independent flags: O_RDWR is not O_RDONLY |
    // O_WRONLY, so the masked value is compared whole.
    const int mode = flags & O_ACCMODE;
    return mode == O_RDONLY || mode == O_RDWR;
}

bool File::IsWritable() const {
    int flags = 0;
    if (GetFlags(flags) != 0) {
        return false;
    }
    const int mode = flags & O_ACCMODE;
    return mode == O_WRONLY || mode == O_RDWR;
}

bool File::IsReadWritable() const {
    int flags = 0;
    return GetFlags(flags) == 0 && (flags & O_ACCMODE) == O_RDWR;
}

bool File::HasStatusFlag(int bits) const {
    int flags = 0;
    return GetFlags(flags) == 0 && (flags & bits) != 0;
}

// The other status bits are kept as read; if the read fails its errno is returned and nothing is
// written.
int File::SetStatusFlag(int bits, bool on) const {
    int flags = 0;
    if (const int error = GetFlags(flags); error != 0) {
        return error;
    }
    return SetFlags(on ? (flags | bits) : (flags & ~bits));
}

// Each pair queries or sets one status flag; a failed query reads as false, the same as a clear
// flag.
bool File::Append() const { return HasStatusFlag(O_APPEND); }
int File::Append(bool on) const { return SetStatusFlag(O_APPEND, on); }
bool File::NonBlocking() const { return HasStatusFlag(O_NONBLOCK); }
int File::NonBlocking(bool on) const { return SetStatusFlag(O_NONBLOCK, on); }
bool File::SyncWrite() const { return HasStatusFlag(O_SYNC); }
int File::SyncWrite(bool on) const { return SetStatusFlag(O_SYNC, on); }
bool File::Async() const { return HasStatusFlag(O_ASYNC); }
int File::Async(bool on) const { return SetStatusFlag(O_ASYNC, on); }

int File::GetOwnerProcessOrGroup(int& owner) const {
    // A process group is reported as its negated id, so group 1 reads -1 like a failure;
    // only errno tells the two apart.
    errno = 0;
    const int result = ::fcntl(fd_, F_GETOWN);
    if (result == -1 && errno != 0) {
        owner = 0;
        return errno;
    }
    owner = result;
    return 0;
}

int File::SetOwnerProcess(int pid) const {
    return ErrorOf(::fcntl(fd_, F_SETOWN, pid));
}

int File::Ioctl(int request) const {
    // The kernel takes the request as 32 unsigned bits; widening the int through that type
    // keeps requests with the top bit set from being sign-extended.
    return ErrorOf(::ioctl(fd_, static_cast<unsigned long>(static_cast<unsigned int>(request))));
}

int File::Ioctl(int request, void* argument) const {
    return ErrorOf(
        ::ioctl(fd_, static_cast<unsigned long>(static_cast<unsigned int>(request)), argument));
}

int File::Stat(struct ::stat& record) const {
    return ErrorOf(::fstat(fd_, &record));
}

int File::ChangeMode(std::uint32_t mode) const {
    return ErrorOf(::fchmod(fd_, static_cast<mode_t>(mode)));
}

int File::ChangeOwnerAndGroup(std::uint32_t user, std::uint32_t group) const {
    return ErrorOf(::fchown(fd_, static_cast<uid_t>(user), static_cast<gid_t>(group)));
}

int File::Truncate(std::int64_t length) const {
    return ErrorOf(::ftruncate(fd_, length));
}

int File::Sync() const {
    return ErrorOf(::fsync(fd_));
}

int File::DataSync() const {
    return ErrorOf(::fdatasync(fd_));
}

int File::FLock(int operation) const {
    return ErrorOf(::flock(fd_, operation));
}

int File::LockExclusive() const {
    return FLock(LOCK_EX);
}

int File::tcGetAttr(struct ::termios& record) const {
    return ErrorOf(::tcgetattr(fd_, &record));
}

int File::tcSetAttr(const struct ::termios& record, int when) const {
    return ErrorOf(::tcsetattr(fd_, when, &record));
}

int File::tcFlush(int queue) const {
    return ErrorOf(::tcflush(fd_, queue));
}

// F_GETLK overwrites the record in place, so the probe is copied into answer first; the kernel
// sets l_type to F_UNLCK when nothing would block it.
int File::GetRecordLock(const struct ::flock& probe, struct ::flock& answer) const {
    answer = probe;
    return ErrorOf(::fcntl(fd_, F_GETLK, &answer));
}

// With wait, F_SETLKW blocks until the lock can be taken; without it, a conflicting lock makes
// F_SETLK fail at once.
int File::SetRecordLock(const struct ::flock& lock, bool wait) const {
    struct ::flock record = lock;
    return ErrorOf(::fcntl(fd_, wait ? F_SETLKW : F_SETLK, &record));
}

// Returns true only when the query succeeds and no conflicting lock exists, with holder set to 0;
// a conflict gives false and the holder's pid, and a failed query gives false with holder
// unchanged.
bool File::IsRangeLockable(short type, std::int64_t start, int whence, std::uint64_t length,
                           int& holder) const {
    struct ::flock probe {};
    probe.l_type = type;
    probe.l_whence = static_cast<short>(whence);
    probe.l_start = start;
    // A length of 0 covers everything from start to the end of the file, however far the file
    // grows.
    probe.l_len = static_cast<off_t>(length);
    struct ::flock answer {};
    if (GetRecordLock(probe, answer) != 0) {
        return false;
    }
    if (answer.l_type == F_UNLCK) {
        holder = 0;
        return true;
    }
    holder = answer.l_pid;
    return false;
}

int File::LockRange(short type, std::int64_t start, int whence, std::uint64_t length,
                    bool wait) const {
    struct ::flock record {};
    record.l_type = type;
    record.l_whence = static_cast<short>(whence);
    record.l_start = start;
    record.l_len = static_cast<off_t>(length);
    return SetRecordLock(record, wait);
}

bool File::IsRangeReadLockable(std::int64_t start, int whence, std::uint64_t length,
                               int& holder) const {
    return IsRangeLockable(F_RDLCK, start, whence, length, holder);
}

bool File::IsRangeWriteLockable(std::int64_t start, int whence, std::uint64_t length,
                                int& holder) const {
    return IsRangeLockable(F_WRLCK, start, whence, length, holder);
}

int File::ReadLockRange(std::int64_t start, int whence, std::uint64_t length) const {
    return LockRange(F_RDLCK, start, whence, length, false);
}

int File::WriteLockRange(std::int64_t start, int whence, std::uint64_t length) const {
    return LockRange(F_WRLCK, start, whence, length, false);
}

int File::ReadLockRangeWait(std::int64_t start, int whence, std::uint64_t length) const {
    return LockRange(F_RDLCK, start, whence, length, true);
}

int File::WriteLockRangeWait(std::int64_t start, int whence, std::uint64_t length) const {
    return LockRange(F_WRLCK, start, whence, length, true);
}

int File::UnlockRange(std::int64_t start, int whence, std::uint64_t length) const {
    // Releasing a lock never needs to wait, so wait is false.
    return LockRange(F_UNLCK, start, whence, length, false);
}

}  // namespace trelk
