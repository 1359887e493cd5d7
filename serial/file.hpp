#pragma once
// File: the owner of one POSIX file descriptor. Each operation is one system call (or a short
// fixed sequence of them) on the held descriptor and reports failure as a number instead of
// throwing:
//   - operations returning int give 0 on success, otherwise the errno the failing call left;
//   - the two-argument Seek, Read and Write give the system call's own result (-1 on failure);
//   - the predicates give false whenever the descriptor's flags cannot be fetched.
// Nothing here throws. A File is not locked: sharing one between threads is as safe as the
// system calls on its descriptor.
//
// The OS record types are only declared here, so that users of the serial link do not pull in
// the terminal and locking headers; callers that fill them include those headers themselves.
#include <cstdint>
#include <string>

struct stat;
struct termios;
struct flock;

namespace trelk {

class File {
public:
    File() = default;
    // Closes the descriptor; the result is ignored.
    ~File();

    // A copy owns its own duplicate (dup) of the source's descriptor, on the same open file.
    File(const File& other);
    // Self-assignment changes nothing. Otherwise a target without a descriptor receives dup() of
    // the source's; a target with one gets the source's duplicated onto its number (dup2). The
    // duplicating call's result is stored as it comes: a failed duplication leaves -1 (and the
    // descriptor the target held is closed, not leaked).
    File& operator=(const File& other);

    // The held descriptor, -1 when none. For callers that must poll it; the File keeps owning it.
    int Get() const noexcept { return fd_; }

    // open(path, flags). -1 without any call when a descriptor is already held; EINVAL without
    // any call when flags ask for creation (use Create).
    int Open(const char* path, int flags);
    int Open(const std::string& path, int flags);
    // open(path, flags | O_CREAT, mode). -1 without any call when a descriptor is already held.
    int Create(const char* path, int flags, std::uint32_t mode);
    int Create(const std::string& path, int flags, std::uint32_t mode);
    // close(fd). 0 when nothing is held. After a failed close the descriptor is forgotten all the
    // same (Linux releases the number even then), so it is never closed a second time.
    int Close();

    // lseek; `position` is set only on success.
    int Seek(std::int64_t offset, int whence, std::int64_t& position) const;
    // lseek; the new offset or -1.
    std::int64_t Seek(std::int64_t offset, int whence) const;

    // One read; `count` is set only on success.
    int Read(void* buffer, std::uint64_t size, std::uint64_t& count) const;
    // One read; the call's result (-1 on failure).
    std::int64_t Read(void* buffer, std::uint64_t size) const;
    // One write; `count` is set only on success. A short write is not repeated.
    int Write(const void* data, std::uint64_t size, std::uint64_t& count) const;
    // One write; the call's result (-1 on failure).
    std::int64_t Write(const void* data, std::uint64_t size) const;

    // FD_CLOEXEC is set; false when it cannot be fetched.
    bool CloseOnExec() const;

    // The file status flags (F_GETFL); on failure `flags` is 0.
    int GetFlags(int& flags) const;
    int SetFlags(int flags) const;
    bool IsReadable() const;
    bool IsWritable() const;
    bool IsReadWritable() const;

    // Status flag getters and setters. A setter reads the flags, sets (on) or clears (off) its
    // bits and writes them back; when the read fails nothing is changed and its error returned.
    bool Append() const;
    int Append(bool on) const;
    bool NonBlocking() const;
    int NonBlocking(bool on) const;
    // O_SYNC is two bits; the getter is true when either is set (O_DSYNC alone reads true).
    bool SyncWrite() const;
    int SyncWrite(bool on) const;
    bool Async() const;
    int Async(bool on) const;

    // F_GETOWN; on failure `owner` is 0.
    int GetOwnerProcessOrGroup(int& owner) const;
    int SetOwnerProcess(int pid) const;

    int Ioctl(int request) const;
    int Ioctl(int request, void* argument) const;

    int Stat(struct ::stat& record) const;
    int ChangeMode(std::uint32_t mode) const;
    int ChangeOwnerAndGroup(std::uint32_t user, std::uint32_t group) const;
    int Truncate(std::int64_t length) const;
    int Sync() const;
    int DataSync() const;

    // flock(fd, operation).
    int FLock(int operation) const;
    // An exclusive flock that waits as long as another open file description holds one.
    int LockExclusive() const;

    int tcGetAttr(struct ::termios& record) const;
    // `when` is TCSANOW, TCSADRAIN or TCSAFLUSH.
    int tcSetAttr(const struct ::termios& record, int when) const;
    // Discards what the terminal holds: `queue` is TCIFLUSH, TCOFLUSH or TCIOFLUSH.
    int tcFlush(int queue) const;

    // POSIX record locks (fcntl). GetRecordLock copies `probe` into `answer` and asks F_GETLK.
    int GetRecordLock(const struct ::flock& probe, struct ::flock& answer) const;
    // F_SETLKW when `wait`, else F_SETLK.
    int SetRecordLock(const struct ::flock& lock, bool wait) const;

    // Could a read (write) lock be taken on the range? True with `holder` 0 when nothing
    // conflicts; false with `holder` the pid of the process holding a conflicting lock; false
    // with `holder` untouched when the question itself fails. `whence` is SEEK_SET, SEEK_CUR or
    // SEEK_END; a length of 0 means "to the end of the file, however it grows".
    bool IsRangeReadLockable(std::int64_t start, int whence, std::uint64_t length, int& holder) const;
    bool IsRangeWriteLockable(std::int64_t start, int whence, std::uint64_t length, int& holder) const;
    int ReadLockRange(std::int64_t start, int whence, std::uint64_t length) const;
    int WriteLockRange(std::int64_t start, int whence, std::uint64_t length) const;
    int ReadLockRangeWait(std::int64_t start, int whence, std::uint64_t length) const;
    int WriteLockRangeWait(std::int64_t start, int whence, std::uint64_t length) const;
    int UnlockRange(std::int64_t start, int whence, std::uint64_t length) const;

private:
    bool HasStatusFlag(int bits) const;
    int SetStatusFlag(int bits, bool on) const;
    bool IsRangeLockable(short type, std::int64_t start, int whence, std::uint64_t length,
                         int& holder) const;
    int LockRange(short type, std::int64_t start, int whence, std::uint64_t length,
                  bool wait) const;

    std::int32_t fd_ = -1;
};

}  // namespace trelk
