// File on real files and descriptors: its error convention, flags, duplication and record locks.
#include "serial/file.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "os_helpers.hpp"

namespace trelk {
namespace {

using testing::Child;
using testing::ScratchDir;

// Open returns 0 or an error number and never creates a file; when the File already holds a
// descriptor, Open and Create return -1 and keep it.
TEST(FileOpen, RefusesCreationAndASecondDescriptorWithoutAnyCall) {
    ScratchDir dir;
    const std::string fresh = dir / "fresh";
    const std::string existing = dir / "existing";
    testing::writeFile(existing, "abc");

    File file;
    // Refused for O_CREAT before any system call, so the missing file stays missing; both the
    // string and the C-string overloads behave alike.
    EXPECT_EQ(file.Open(fresh, O_RDWR | O_CREAT), EINVAL);
    EXPECT_EQ(file.Open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL), EINVAL);
    EXPECT_FALSE(testing::pathExists(fresh));
    EXPECT_EQ(file.Get(), -1);

    ASSERT_EQ(file.Open(existing, O_RDONLY), 0);
    const int held = file.Get();
    EXPECT_NE(held, -1);
    // -1 here, not an error number, and the held descriptor is left open and unchanged.
    EXPECT_EQ(file.Open(existing, O_RDONLY), -1);
    EXPECT_EQ(file.Create(fresh, O_WRONLY, 0644), -1);
    EXPECT_EQ(file.Create(fresh.c_str(), O_WRONLY, 0644), -1);
    EXPECT_FALSE(testing::pathExists(fresh));
    EXPECT_EQ(file.Get(), held);

    EXPECT_EQ(file.Close(), 0);
    EXPECT_EQ(file.Get(), -1);
    // Closing a File with no descriptor does nothing and still reports success.
    EXPECT_EQ(file.Close(), 0) << "closing a closed File";

    // A failed open hands back errno from the call and leaves the File empty.
    EXPECT_EQ(file.Open(dir / "missing", O_RDONLY), ENOENT);
    EXPECT_EQ(file.Get(), -1);
    EXPECT_EQ(file.Create(fresh, O_WRONLY | O_EXCL, 0600), 0);
    EXPECT_TRUE(testing::pathExists(fresh));
}

// With an output argument a call returns 0 or an error number; without one it returns the count or
// position, and -1 on failure.
TEST(FileIo, ReadWriteSeekAndTheirTwoConventions) {
    ScratchDir dir;
    File file;
    ASSERT_EQ(file.Create(dir / "data", O_RDWR, 0600), 0);

    std::uint64_t count = 0;
    EXPECT_EQ(file.Write("hello", 5, count), 0);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(file.Write(" world", 6), 6);

    // Preset to a value Seek could never return, so the test sees that Seek wrote it.
    std::int64_t position = -7;
    EXPECT_EQ(file.Seek(1, SEEK_SET, position), 0);
    EXPECT_EQ(position, 1);
    char text[16] = {};
    // Asks for 16 bytes but gets the 10 left in the 11-byte file after position 1.
    EXPECT_EQ(file.Read(text, sizeof text, count), 0);
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(std::string(text, 10), "ello world");
    EXPECT_EQ(file.Read(text, sizeof text, count), 0);
    EXPECT_EQ(count, 0u) << "end of file";
    // Five back from the end of an 11-byte file is position 6, the w of world.
    EXPECT_EQ(file.Seek(-5, SEEK_END), 6);
    EXPECT_EQ(file.Read(text, 2), 2);
    EXPECT_EQ(std::string(text, 2), "wo");

    // Failures: the error number, outputs untouched; or the call's own -1.
    File closed;
    count = 99;
    position = 99;
    EXPECT_EQ(closed.Seek(0, SEEK_SET, position), EBADF);
    EXPECT_EQ(closed.Read(text, 1, count), EBADF);
    EXPECT_EQ(closed.Write("x", 1, count), EBADF);
    // The outputs keep their preset 99 after failing calls.
    EXPECT_EQ(count, 99u);
    EXPECT_EQ(position, 99);
    EXPECT_EQ(closed.Seek(0, SEEK_SET), -1);
    EXPECT_EQ(closed.Read(text, 1), -1);
    EXPECT_EQ(closed.Write("x", 1), -1);
    // A bad whence on an open file fails with EINVAL.
    EXPECT_EQ(file.Seek(0, 12345, position), EINVAL);
}

TEST(FileFlags, AccessModesAndStatusFlags) {
    ScratchDir dir;
    const std::string path = dir / "flags";
    testing::writeFile(path, "");

    struct Case {
        int flags;
        bool readable, writable, readWritable;
    };
    for (const Case& c : {Case{O_RDONLY, true, false, false}, Case{O_WRONLY, false, true, false},
                          Case{O_RDWR, true, true, true}}) {
        SCOPED_TRACE(c.flags);
        File file;
        ASSERT_EQ(file.Open(path, c.flags), 0);
        EXPECT_EQ(file.IsReadable(), c.readable);
        EXPECT_EQ(file.IsWritable(), c.writable);
        EXPECT_EQ(file.IsReadWritable(), c.readWritable);
    }

    // A FIFO: regular files ignore O_ASYNC.
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    File file;
    // Opening a FIFO for both reading and writing returns at once on Linux, with no peer process
    // needed.
    ASSERT_EQ(file.Open(fifo, O_RDWR | O_CLOEXEC), 0);
    EXPECT_TRUE(file.CloseOnExec());
    struct Flag {
        const char* name;
        // Getter and setter share a name; the member-pointer type picks which overload each entry
        // takes.
        bool (File::*get)() const;
        int (File::*set)(bool) const;
        int bit;
    };
    for (const Flag& flag : {Flag{"Append", &File::Append, &File::Append, O_APPEND},
                             Flag{"NonBlocking", &File::NonBlocking, &File::NonBlocking, O_NONBLOCK},
                             Flag{"Async", &File::Async, &File::Async, O_ASYNC}}) {
        SCOPED_TRACE(flag.name);
        // Each flag starts clear, so setting it is what the next check sees.
        EXPECT_FALSE((file.*flag.get)());
        EXPECT_EQ((file.*flag.set)(true), 0);
        EXPECT_TRUE((file.*flag.get)());
        int flags = 0;
        ASSERT_EQ(file.GetFlags(flags), 0);
        // The setter must change the file's status flags themselves, as GetFlags reads them.
        EXPECT_EQ(flags & flag.bit, flag.bit);
        EXPECT_EQ((file.*flag.set)(false), 0);
        EXPECT_FALSE((file.*flag.get)());

        File closed;
        EXPECT_FALSE((closed.*flag.get)());
        // Without a descriptor the getter answers false and the setter reports EBADF.
        EXPECT_EQ((closed.*flag.set)(true), EBADF);
    }

    // Either of O_SYNC's two bits reads as a synchronous file.
    File plain;
    File dataSync;
    ASSERT_EQ(plain.Open(path, O_RDWR), 0);
    ASSERT_EQ(dataSync.Open(path, O_RDWR | O_DSYNC), 0);
    EXPECT_FALSE(plain.SyncWrite());
    // O_DSYNC alone is enough to count as a synchronous file.
    EXPECT_TRUE(dataSync.SyncWrite());
    EXPECT_FALSE(plain.CloseOnExec());
    // Setting close-on-exec through an ioctl is seen by CloseOnExec, so it reads the descriptor's
    // flag rather than a remembered value.
    EXPECT_EQ(plain.Ioctl(FIOCLEX), 0);
    EXPECT_TRUE(plain.CloseOnExec());

    int owner = -1;
    // The owner is set on the FIFO opened above.
    EXPECT_EQ(file.SetOwnerProcess(::getpid()), 0);
    EXPECT_EQ(file.GetOwnerProcessOrGroup(owner), 0);
    EXPECT_EQ(owner, ::getpid());

    File closed;
    int flags = 42;
    EXPECT_EQ(closed.GetFlags(flags), EBADF);
    // Unlike Read, Write and Seek, these getters zero their output on failure.
    EXPECT_EQ(flags, 0);
    owner = 42;
    EXPECT_EQ(closed.GetOwnerProcessOrGroup(owner), EBADF);
    EXPECT_EQ(owner, 0);
    EXPECT_FALSE(closed.IsReadable());
    EXPECT_FALSE(closed.IsWritable());
    EXPECT_FALSE(closed.CloseOnExec());
}

TEST(FileMetadata, StatTruncateModeAndTerminalCalls) {
    ScratchDir dir;
    File file;
    ASSERT_EQ(file.Create(dir / "meta", O_RDWR, 0600), 0);
    ASSERT_EQ(file.Write("0123456789", 10), 10);
    // Cuts the 10 bytes written to 4, which st_size confirms below.
    EXPECT_EQ(file.Truncate(4), 0);
    EXPECT_EQ(file.ChangeMode(0640), 0);
    EXPECT_EQ(file.ChangeOwnerAndGroup(::getuid(), ::getgid()), 0);
    EXPECT_EQ(file.Sync(), 0);
    EXPECT_EQ(file.DataSync(), 0);
    struct stat status {};
    ASSERT_EQ(file.Stat(status), 0);
    EXPECT_EQ(status.st_size, 4);
    // Only the permission and special bits are compared; st_mode's file type bits are masked off.
    EXPECT_EQ(status.st_mode & 07777, 0640u);

    int queued = -1;
    ASSERT_EQ(file.Seek(1, SEEK_SET), 1);
    EXPECT_EQ(file.Ioctl(FIONREAD, &queued), 0);
    // On a regular file FIONREAD counts the bytes from the position to the end: 4 - 1 = 3.
    EXPECT_EQ(queued, 3);

    termios settings{};
    // A regular file is no terminal, so both terminal calls fail with ENOTTY.
    EXPECT_EQ(file.tcGetAttr(settings), ENOTTY);
    EXPECT_EQ(file.tcSetAttr(settings, TCSANOW), ENOTTY);
    // A negative length is refused with EINVAL.
    EXPECT_EQ(file.Truncate(-1), EINVAL);
}

TEST(FileAssignment, DuplicatesOntoANewOrTheHeldNumber) {
    ScratchDir dir;
    File source;
    ASSERT_EQ(source.Create(dir / "source", O_RDWR, 0600), 0);
    File other;
    ASSERT_EQ(other.Create(dir / "other", O_RDWR, 0600), 0);

    File empty;
    empty = source;  // dup: a new number on the same open file (shared position)
    EXPECT_NE(empty.Get(), -1);
    EXPECT_NE(empty.Get(), source.Get());
    ASSERT_EQ(source.Write("ab", 2), 2);
    // Two bytes written through the source move the duplicate's position too: both share one open
    // file.
    EXPECT_EQ(empty.Seek(0, SEEK_CUR), 2);

    const int otherNumber = other.Get();
    other = source;  // dup2: the held number now refers to the source's file
    EXPECT_EQ(other.Get(), otherNumber);
    EXPECT_EQ(other.Seek(0, SEEK_CUR), 2);
    // The file the target first had open is never written; its number now leads to the source's
    // file.
    EXPECT_EQ(testing::readFile(dir / "other"), "");

    const int sourceNumber = source.Get();
    File& self = source;
    source = self;
    // Assigning a File to itself keeps its number and its open file.
    EXPECT_EQ(source.Get(), sourceNumber);

    // Each owns its own descriptor: closing one leaves the others working.
    EXPECT_EQ(source.Close(), 0);
    EXPECT_EQ(empty.Write("c", 1), 1);
    EXPECT_EQ(other.Write("d", 1), 1);
    // The two writes follow the shared position after ab, so the source file reads abcd.
    EXPECT_EQ(testing::readFile(dir / "source"), "abcd");

    // A failed duplication leaves -1, and the number the target held is not leaked.
    File copy(empty);
    EXPECT_NE(copy.Get(), -1);
    empty = source;
    EXPECT_EQ(empty.Get(), -1);
    other = source;
    EXPECT_EQ(other.Get(), -1);
    // The number the target held no longer refers to anything, so assignment closed it before
    // failing.
    EXPECT_EQ(::fcntl(otherNumber, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(FileRecordLocks, SeeTheProcessThatHoldsAConflictingLock) {
    ScratchDir dir;
    const std::string path = dir / "records";
    testing::writeFile(path, std::string(100, 'r'));
    File file;
    ASSERT_EQ(file.Open(path, O_RDWR), 0);

    int holder = -1;
    // No conflicting lock exists yet: the probe answers true and sets the holder to 0.
    EXPECT_TRUE(file.IsRangeWriteLockable(0, SEEK_SET, 10, holder));
    EXPECT_EQ(holder, 0);

    // Record locks belong to a process, so only a lock taken by another process can conflict with
    // this one; the child locks bytes 0 to 9 for writing and 20 to 29 for reading.
    Child child([&](int toParent, int fromParent) {
        File own;
        if (own.Open(path, O_RDWR) != 0 || own.WriteLockRange(0, SEEK_SET, 10) != 0 ||
            own.ReadLockRange(20, SEEK_SET, 10) != 0) {
            return 1;
        }
        testing::sendByte(toParent, 'L');
        testing::receiveByte(fromParent);
        return 0;
    });
    // The child sends L only once both locks are in place.
    ASSERT_EQ(child.receive(), 'L');

    struct Case {
        std::int64_t start;
        std::uint64_t length;
        bool readable, writable;
    };
    // A length of 0 runs to the end of the file and beyond, so the range from 90 overlaps neither
    // lock; 20 to 29 can be read-locked alongside the child's read lock but not write-locked.
    for (const Case& c : {Case{0, 10, false, false}, Case{5, 1, false, false},
                          Case{20, 10, true, false}, Case{90, 0, true, true}}) {
        SCOPED_TRACE(c.start);
        holder = -1;
        EXPECT_EQ(file.IsRangeReadLockable(c.start, SEEK_SET, c.length, holder), c.readable);
        // A conflicting lock reports the child's pid as its holder; no conflict reports 0.
        EXPECT_EQ(holder, c.readable ? 0 : child.pid());
        holder = -1;
        EXPECT_EQ(file.IsRangeWriteLockable(c.start, SEEK_SET, c.length, holder), c.writable);
        EXPECT_EQ(holder, c.writable ? 0 : child.pid());
    }
    // The non-waiting lock fails with EAGAIN instead of blocking.
    EXPECT_EQ(file.WriteLockRange(0, SEEK_SET, 10), EAGAIN);
    // A read lock shares the range with the child's read lock.
    EXPECT_EQ(file.ReadLockRange(20, SEEK_SET, 10), 0);

    // A failing probe answers false and leaves the holder alone.
    File closed;
    holder = 1234;
    EXPECT_FALSE(closed.IsRangeWriteLockable(0, SEEK_SET, 10, holder));
    EXPECT_EQ(holder, 1234);

    // Q lets the child exit, and its locks end with it, so the waiting lock below succeeds.
    child.send('Q');
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(file.WriteLockRangeWait(0, SEEK_SET, 10), 0);
    // Length 0 unlocks from offset 0 to the end of the file.
    EXPECT_EQ(file.UnlockRange(0, SEEK_SET, 0), 0);
}

}  // namespace
}  // namespace trelk
