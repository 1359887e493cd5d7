// MultiProcessMutex with real lock files under /tmp and real child processes.
#include "serial/mpmutex.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>
#include <mutex>
#include <grp.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "os_helpers.hpp"

namespace trelk {
namespace {

using namespace std::chrono_literals;
using testing::Child;

// A lock name of this test alone, and its file removed before and after.
class LockName {
public:
    explicit LockName(const std::string& what)
        : name_("trelk-test-" + what + "-" + std::to_string(::getpid())),
          path_("/tmp/" + name_ + ".mpm") {
        std::remove(path_.c_str());
    }
    ~LockName() { std::remove(path_.c_str()); }
    const std::string& name() const { return name_; }
    const std::string& path() const { return path_; }

private:
    std::string name_;
    std::string path_;
};

std::string pidText(pid_t pid) {
    return std::to_string(pid) + std::string(1, '\0');
}

mode_t modeOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
}

void setMode(const std::string& path, mode_t mode) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Sets the file's modification time `age` into the past (a negative age: into the future).
void makeOlder(const std::string& path, std::chrono::seconds age) {
    timespec times[2];
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &times[0]), 0);
    times[0].tv_sec -= static_cast<time_t>(age.count());
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Expects try_lock to throw this generic-category error with exactly this what().
void expectLockError(MultiProcessMutex& mutex, int code, const std::string& what) {
    try {
        mutex.try_lock();
        ADD_FAILURE() << "no exception; expected: " << what;
    } catch (const std::system_error& error) {
        EXPECT_EQ(&error.code().category(), &std::generic_category()) << error.what();
        EXPECT_EQ(error.code().value(), code) << error.what();
        EXPECT_EQ(std::string(error.what()), what);
    }
}

TEST(MultiProcessMutex, CreatesTheFileWithOurPidAndRemovesItWhenDone) {
    LockName lock("fresh");
    const mode_t oldMask = ::umask(077);
    {
        MultiProcessMutex mutex(lock.name(), 10ms);
        EXPECT_FALSE(testing::pathExists(lock.path())) << "the constructor touches no file";
        {
            const std::lock_guard guard(mutex);
            EXPECT_EQ(testing::readFile(lock.path()), pidText(::getpid()));
            EXPECT_EQ(modeOf(lock.path()), 0666u) << "whatever the umask";

            // An object that does not hold the lock leaves the file alone, also when destroyed.
            MultiProcessMutex bystander(lock.name(), 10ms);
            bystander.unlock();
            EXPECT_TRUE(testing::pathExists(lock.path()));
        }
        EXPECT_FALSE(testing::pathExists(lock.path()));
        EXPECT_TRUE(mutex.try_lock());
    }
    ::umask(oldMask);
    EXPECT_FALSE(testing::pathExists(lock.path())) << "the destructor of the holder removes it";
}

TEST(MultiProcessMutex, ALiveHolderMakesTryLockFailAndLockWait) {
    LockName lock("live");
    Child holder([&](int toParent, int fromParent) {
        MultiProcessMutex mutex(lock.name(), 10ms);
        if (!mutex.try_lock()) {
            return 1;
        }
        // Count the opens of our lock file, so as to let go only after the parent's lock() has
        // found it held twice: once is not yet waiting.
        const int events = ::inotify_init1(IN_CLOEXEC);
        if (events == -1 ||
            ::inotify_add_watch(events, lock.path().c_str(), IN_OPEN | IN_CLOSE) == -1) {
            return 2;
        }
        testing::sendByte(toParent, 'L');
        // The parent's try_lock, its own look at the file, then two attempts of lock().
        int opens = 0;
        while (opens < 4) {
            pollfd entries[2] = {{events, POLLIN, 0}, {fromParent, POLLIN, 0}};
            if (::poll(entries, 2, static_cast<int>(testing::Deadline.count())) <= 0 ||
                entries[1].revents != 0) {
                return 3;  // the parent is gone or took too long
            }
            alignas(inotify_event) char buffer[4096];
            const ssize_t size = ::read(events, buffer, sizeof buffer);
            for (ssize_t at = 0; at < size;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                opens += (event->mask & IN_OPEN) != 0 ? 1 : 0;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        testing::sendByte(toParent, 'R');  // before the unlock: the parent must find it there
        mutex.unlock();
        testing::receiveByte(fromParent);
        return 0;
    });
    ASSERT_EQ(holder.receive(), 'L');

    MultiProcessMutex mutex(lock.name(), 10ms);
    EXPECT_FALSE(mutex.try_lock());
    EXPECT_EQ(testing::readFile(lock.path()), pidText(holder.pid())) << "left as it was";

    mutex.lock();
    EXPECT_EQ(holder.receive(0ms), 'R') << "lock() returned before the holder let go";
    EXPECT_EQ(testing::readFile(lock.path()), pidText(::getpid()));
    holder.send('Q');
    EXPECT_EQ(holder.wait(), 0);
}

TEST(MultiProcessMutex, LockGivesUpAfterItsBoundNamingTheFileAndItsOwner) {
    LockName lock("bounded");
    Child holder([&](int toParent, int fromParent) {
        MultiProcessMutex mutex(lock.name(), 10ms);
        if (!mutex.try_lock()) {
            return 1;
        }
        testing::sendByte(toParent, 'L');
        testing::receiveByte(fromParent);
        return 0;
    });
    ASSERT_EQ(holder.receive(), 'L');
    for (const auto& [maxWait, seconds] :
         {std::pair{0ms, "0"}, std::pair{30ms, "0.03"}, std::pair{-5ms, "0"}}) {
        SCOPED_TRACE(seconds);
        MultiProcessMutex mutex(lock.name(), 10ms, maxWait);
        try {
            mutex.lock();
            ADD_FAILURE() << "no exception";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::error_code(ETIMEDOUT, std::generic_category()));
            EXPECT_EQ(std::string(error.what()),
                      lock.name() + ": gave up after " + seconds + " s waiting for lock file " +
                          lock.path() + ", held by process " + std::to_string(holder.pid()) +
                          "; if that process is not resetting a board, end it or remove the "
                          "file: Connection timed out");
        }
    }
    EXPECT_EQ(testing::readFile(lock.path()), pidText(holder.pid())) << "left as it was";
    holder.send('Q');
    EXPECT_EQ(holder.wait(), 0);
}

// A queue of owners, each holding the lock for less than the bound and all of them for longer: the
// bound is for one owner, so lock() waits through the queue; an owner that keeps the lock longer
// than the bound still makes it give up, the bound counted from when that owner took over.
//
// The owners are real processes that pass the lock on with no gap: each writes its pid as a lock
// holder does into a file of its own and renames that over the lock file, so no look of the waiter
// can ever find the lock free between two of them (a gap would let it in early, and the queue would
// prove nothing).
TEST(MultiProcessMutex, LockWaitsThroughAQueueOfOwnersButNotForOneThatHoldsTooLong) {
    using Clock = std::chrono::steady_clock;
    LockName lock("queue");
    constexpr auto bound = 1500ms;
    constexpr auto hold = 500ms;  // each owner's turn: a third of the bound
    const auto owner = [&](int toParent, int fromParent) {
        for (;;) {
            const std::optional<char> order = testing::receiveByte(fromParent);
            if (!order || *order == 'Q') {
                return 0;
            }
            if (*order == 'T') {  // take the lock over from whoever holds it
                const std::string mine = lock.path() + "." + std::to_string(::getpid());
                File file;
                if (file.Create(mine, O_WRONLY | O_EXCL | O_CLOEXEC, 0666) != 0 ||
                    file.ChangeMode(0666) != 0) {
                    return 1;
                }
                MultiProcessMutex(lock.name(), 10ms).WritePidToFile(file);
                if (file.Close() != 0 || ::rename(mine.c_str(), lock.path().c_str()) != 0) {
                    return 2;
                }
                testing::sendByte(toParent, 'T');
            } else if (*order == 'U') {  // let go
                if (std::remove(lock.path().c_str()) != 0) {
                    return 3;
                }
                testing::sendByte(toParent, 'U');
            }
        }
    };
    struct Case {
        const char* name;
        int owners;
        bool lastLetsGo;  // otherwise it keeps the lock
    };
    for (const Case& c : {Case{"five owners in turn, 2.5 s in all", 5, true},
                          Case{"the third owner keeps it", 3, false}}) {
        SCOPED_TRACE(c.name);
        // Every child is made before the waiting thread starts.
        std::vector<std::unique_ptr<Child>> owners;
        for (int i = 0; i < c.owners; ++i) {
            owners.push_back(std::make_unique<Child>(owner));
        }
        const auto passTo = [&](Child& next) {
            next.send('T');
            ASSERT_EQ(next.receive(), 'T');
        };
        passTo(*owners.front());

        MultiProcessMutex mutex(lock.name(), 10ms, bound);
        const auto start = Clock::now();
        auto waiter = std::async(std::launch::async, [&] {
            mutex.lock();
            return Clock::now();
        });
        Clock::time_point lastTakeOver = start;
        for (std::size_t next = 1; next < owners.size(); ++next) {
            std::this_thread::sleep_for(hold);
            ASSERT_TRUE(waiter.wait_for(0s) != std::future_status::ready)
                << "lock() returned while owner " << next << " of " << c.owners << " held the lock";
            lastTakeOver = Clock::now();  // before: the waiter cannot see the new owner earlier
            passTo(*owners[next]);
        }
        Child& last = *owners.back();
        if (c.lastLetsGo) {
            std::this_thread::sleep_for(hold);
            ASSERT_TRUE(waiter.wait_for(0s) != std::future_status::ready) << "lock() returned early";
            last.send('U');
            ASSERT_EQ(last.receive(), 'U');
        }
        ASSERT_EQ(waiter.wait_for(testing::Deadline), std::future_status::ready);
        try {
            const Clock::time_point taken = waiter.get();
            EXPECT_TRUE(c.lastLetsGo) << "lock() took a lock its owner kept";
            EXPECT_GT(taken - start, bound) << "the queue outlasted the bound";
            EXPECT_EQ(testing::readFile(lock.path()), pidText(::getpid()));
            mutex.unlock();
        } catch (const std::system_error& error) {
            EXPECT_FALSE(c.lastLetsGo) << error.what();
            EXPECT_EQ(error.code(), std::error_code(ETIMEDOUT, std::generic_category()));
            EXPECT_EQ(std::string(error.what()),
                      lock.name() + ": gave up after 1.5 s waiting for lock file " + lock.path() +
                          ", held by process " + std::to_string(last.pid()) +
                          "; if that process is not resetting a board, end it or remove the "
                          "file: Connection timed out");
            EXPECT_GE(Clock::now() - lastTakeOver, bound) << "the bound counts from the owner's take-over";
            EXPECT_EQ(testing::readFile(lock.path()), pidText(last.pid())) << "left as it was";
        }
        for (auto& child : owners) {
            child->send('Q');
            EXPECT_EQ(child->wait(), 0);
        }
        std::remove(lock.path().c_str());
    }
}

TEST(MultiProcessMutex, AForkedChildLeavesItsParentsLockAlone) {
    LockName lock("fork");
    MultiProcessMutex mutex(lock.name(), 10ms);
    ASSERT_TRUE(mutex.try_lock());
    Child child([&](int, int) {
        MultiProcessMutex other(lock.name(), 10ms);
        if (other.try_lock()) {
            return 1;  // the parent holds it: not ours, and not a deadlock either
        }
        mutex.unlock();
        return 0;
    });
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(testing::readFile(lock.path()), pidText(::getpid()));
}

// A fork at any moment, from any thread: the child gets no lock file descriptor.
TEST(MultiProcessMutex, AForkedChildHoldsNoLockFileOpen) {
    LockName lock("forkfd");
    std::atomic<bool> stop{false};
    std::thread user([&] {
        MultiProcessMutex mutex(lock.name(), 1ms);
        while (!stop.load()) {
            if (mutex.try_lock()) {
                mutex.unlock();
            }
        }
    });
    // The lock file is open most of the time the thread runs: many forks catch it open.
    int leaks = 0;
    for (int fork = 0; fork < 200; ++fork) {
        Child child([&](int, int) { return testing::descriptorsOn(lock.path()).empty() ? 0 : 1; });
        leaks += child.wait();
    }
    stop.store(true);
    user.join();
    EXPECT_EQ(leaks, 0);
}

TEST(MultiProcessMutex, TakesOverTheFileOfADeadOwner) {
    LockName lock("stale");
    // Longer than any pid, so that a missing truncation would leave a tail behind.
    testing::writeFile(lock.path(), pidText(testing::deadPid()) + "0123456789");
    setMode(lock.path(), 0600);

    MultiProcessMutex mutex(lock.name(), 10ms);
    EXPECT_TRUE(mutex.try_lock());
    EXPECT_EQ(testing::readFile(lock.path()), pidText(::getpid()));
    EXPECT_EQ(modeOf(lock.path()), 0666u);
}

TEST(MultiProcessMutex, OurOwnPidIsADeadlockNotAWait) {
    LockName lock("own");
    MultiProcessMutex holder(lock.name(), 10ms);
    ASSERT_TRUE(holder.try_lock());
    MultiProcessMutex second(lock.name(), 10ms);
    expectLockError(second, 35, "Resource deadlock avoided");
    EXPECT_TRUE(testing::pathExists(lock.path()));

    // The same from a file left by an earlier object of this process.
    holder.unlock();
    testing::writeFile(lock.path(), pidText(::getpid()));
    expectLockError(second, 35, "Resource deadlock avoided");
}

// Content that no lock holder writes, so no process can be its owner, and the code of the
// reading error it gives.
struct NoOwner {
    std::string content;
    int code;
};
const std::vector<NoOwner>& contentNamingNoOwner() {
    using namespace std::string_literals;
    static const std::vector<NoOwner> contents = {
        {""s, 3}, {"abc"s, 3}, {"123\n"s, 3}, {"\0" "42"s, 3},
        {"0\0"s, 3}, {"-1\0"s, 3}, {"+0\0"s, 3}, {" 0\0"s, 3}, {" +17\0"s, 3}, {"007\0"s, 3},
        {"4242"s, 3},  // no zero byte
        {"123456789012"s, 3},  // no zero byte in the first 12
        {"2147483648\0"s, 34}, {"4294967295\0"s, 34}, {"99999999999\0"s, 34}};
    return contents;
}

TEST(MultiProcessMutex, ContentNamingNoOwnerIsHeldWhileYoungAndStaleOnceOld) {
    LockName lock("content");
    for (const NoOwner& c : contentNamingNoOwner()) {
        SCOPED_TRACE(::testing::PrintToString(c.content));
        std::remove(lock.path().c_str());
        testing::writeFile(lock.path(), c.content);
        MultiProcessMutex mutex(lock.name(), 10ms);
        // Just written: its creator may still be at it.
        EXPECT_FALSE(mutex.try_lock());
        EXPECT_EQ(testing::readFile(lock.path()), c.content) << "left as it was";

        for (const std::chrono::seconds age : {3600s, -3600s}) {
            makeOlder(lock.path(), age);
            EXPECT_TRUE(mutex.try_lock());
            EXPECT_EQ(testing::readFile(lock.path()), pidText(::getpid()));
            EXPECT_EQ(modeOf(lock.path()), 0666u);
            mutex.unlock();
            testing::writeFile(lock.path(), c.content);
        }
    }
}

TEST(MultiProcessMutex, ReadsOnlyTheExactFormOfAPid) {
    using namespace std::string_literals;
    LockName lock("parse");
    const MultiProcessMutex mutex(lock.name(), 10ms);
    std::vector<NoOwner> cases = {{"4242\0junk"s, 4242}, {"2147483647\0"s, INT32_MAX}};
    for (const NoOwner& c : contentNamingNoOwner()) {
        cases.push_back({c.content, -c.code});
    }
    for (const NoOwner& c : cases) {  // `code` above 0: the pid; else minus the error's code
        SCOPED_TRACE(::testing::PrintToString(c.content));
        testing::writeFile(lock.path(), c.content);
        File file;
        ASSERT_EQ(file.Open(lock.path(), O_RDONLY), 0);
        for (int twice = 0; twice < 2; ++twice) {  // from the start every time
            try {
                EXPECT_EQ(mutex.ReadPidFromFile(file), c.code);
            } catch (const std::system_error& error) {
                EXPECT_EQ(-error.code().value(), c.code) << error.what();
                EXPECT_EQ(std::string(error.what()),
                          lock.name() + ": error reading from lock file " + lock.path() + ": " +
                              std::strerror(-c.code));
            }
        }
    }
}

// A stale file of another user in the sticky /tmp: this user may not remove it. Taking it over
// in place would leave a file naming us that we could not remove after our turn.
TEST(MultiProcessMutex, AStaleFileOfAnotherUserSaysWhoseItIsAndWhatToDo) {
    LockName lock("foreign");
    const uid_t owner = 65534;  // the usual "nobody"
    const uid_t user = 65533;
    const pid_t dead = testing::deadPid();
    struct Case {
        mode_t mode;
        std::string what;
    };
    const std::string whose = " belongs to user " + testing::userName(owner) + " (uid " +
                              std::to_string(owner) + ") and cannot be ";
    const std::string hint = "; ask its owner or root to remove it: ";
    for (const Case& c :
         {Case{0666, lock.name() + ": stale lock file " + lock.path() + " (left by process " +
                         std::to_string(dead) + ", now gone)" + whose + "removed by this user" +
                         hint + "Operation not permitted"},
          Case{0644, lock.name() + ": stale lock file " + lock.path() + " (left by process " +
                         std::to_string(dead) + ", now gone)" + whose + "removed by this user" +
                         hint + "Operation not permitted"},
          Case{0600, lock.name() + ": lock file " + lock.path() + whose + "read by this user" +
                         hint + "Permission denied"}}) {
        SCOPED_TRACE(c.mode);
        std::remove(lock.path().c_str());
        testing::writeFile(lock.path(), pidText(dead));
        ASSERT_EQ(::chown(lock.path().c_str(), owner, owner), 0);
        setMode(lock.path(), c.mode);
        makeOlder(lock.path(), 3600s);

        Child child([&](int toParent, int) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
                ::setresuid(user, user, user) != 0) {
                testing::sendText(toParent, "cannot change user");
                return 0;
            }
            MultiProcessMutex mutex(lock.name(), 10ms);
            try {
                testing::sendText(toParent, mutex.try_lock() ? "taken" : "held");
            } catch (const std::system_error& error) {
                testing::sendText(toParent, error.what());
            }
            return 0;
        });
        const std::optional<std::string> what = child.receiveText();
        ASSERT_EQ(child.wait(), 0);
        if (what == "cannot change user") {
            GTEST_SKIP() << "this test must run as root to act as another user";
        }
        EXPECT_EQ(what, std::optional<std::string>(c.what));
        EXPECT_EQ(testing::readFile(lock.path()), pidText(dead)) << "left as it was";
    }
}

TEST(MultiProcessMutex, ErrorsNameTheLockAndItsFile) {
    LockName lock("errors");
    // The directory is missing: the exclusive create fails.
    const std::string nested = lock.name() + "-missing-dir/lock";
    MultiProcessMutex create(nested, 10ms);
    expectLockError(create, ENOENT,
                    nested + ": error creating lock file /tmp/" + nested +
                        ".mpm: No such file or directory");

    // Writing to a file opened for reading only.
    testing::writeFile(lock.path(), "");
    File readOnly;
    ASSERT_EQ(readOnly.Open(lock.path(), O_RDONLY), 0);
    const MultiProcessMutex mutex(lock.name(), 10ms);
    try {
        mutex.WritePidToFile(readOnly);
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EBADF);
        EXPECT_EQ(std::string(error.what()), lock.name() + ": error writing to lock file " +
                                                 lock.path() + ": Bad file descriptor");
    }

    EXPECT_TRUE(MultiProcessMutex::ProcessExists(::getpid()));
    EXPECT_FALSE(MultiProcessMutex::ProcessExists(testing::deadPid()));
}

TEST(MultiProcessMutex, NeverFollowsASymbolicLinkAtTheLockPath) {
    LockName lock("symlink");
    testing::ScratchDir dir;
    const std::string target = dir / "victim";
    const std::string dangling = dir / "not-there";
    // A stale lock's content: a lock that followed the link would take it over and rewrite it.
    const std::string victim = pidText(testing::deadPid());
    testing::writeFile(target, victim);

    for (const std::string& pointee : {target, dangling}) {
        SCOPED_TRACE(pointee);
        std::remove(lock.path().c_str());
        ASSERT_EQ(::symlink(pointee.c_str(), lock.path().c_str()), 0);
        MultiProcessMutex mutex(lock.name(), 10ms);
        expectLockError(mutex, ELOOP,
                        lock.name() + ": error opening lock file " + lock.path() +
                            ": Too many levels of symbolic links");
    }
    EXPECT_EQ(testing::readFile(target), victim);
    EXPECT_FALSE(testing::pathExists(dangling));
}

// Two processes that find the same dead owner at the same moment: exactly one of them wins.
TEST(MultiProcessMutex, OfTwoProcessesTakingOverAStaleLockExactlyOneWins) {
    LockName lock("race");
    // No process can have pid_max as its id; a reaped child's pid could come back in 200 rounds.
    const std::string pidMax = testing::readFile("/proc/sys/kernel/pid_max");
    const pid_t nobody = static_cast<pid_t>(std::stol(pidMax));
    ASSERT_FALSE(MultiProcessMutex::ProcessExists(nobody));

    const auto contender = [&](int toParent, int fromParent) {
        if (testing::receiveByte(fromParent) != 'G') {
            return 1;
        }
        MultiProcessMutex mutex(lock.name(), 1ms);
        testing::sendByte(toParent, mutex.try_lock() ? 'W' : 'L');
        testing::receiveByte(fromParent);  // hold until both have answered
        return 0;
    };
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        testing::writeFile(lock.path(), pidText(nobody));
        Child first(contender);
        Child second(contender);
        first.send('G');
        second.send('G');
        const std::optional<char> a = first.receive();
        const std::optional<char> b = second.receive();
        ASSERT_TRUE(a && b && (*a == 'W' || *a == 'L') && (*b == 'W' || *b == 'L'))
            << "answers: " << a.value_or('-') << b.value_or('-');
        ASSERT_NE(*a, *b) << "exactly one must win";
        const pid_t winner = *a == 'W' ? first.pid() : second.pid();
        EXPECT_EQ(testing::readFile(lock.path()), pidText(winner));
        first.send('Q');
        second.send('Q');
        ASSERT_EQ(first.wait(), 0);
        ASSERT_EQ(second.wait(), 0);
        EXPECT_FALSE(testing::pathExists(lock.path())) << "the winner's destructor removes it";
    }
}

}  // namespace
}  // namespace trelk
