#pragma once
// Real OS fixtures for the serial tests: child processes that talk to the test over pipes, a
// pseudo-terminal pair, and a scratch directory. Every wait has a generous deadline and waits
// on the event itself (a byte on a pipe, bytes in a queue), never on the clock alone.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace trelk::testing {

// Long enough for a loaded two-core machine; only ever reached when something is broken.
inline constexpr std::chrono::milliseconds Deadline{30000};

inline void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::system_category(), what);
}

// Waits for one byte on `fd`; nullopt on end of file or when `timeout` passes.
inline std::optional<char> receiveByte(int fd, std::chrono::milliseconds timeout = Deadline) {
    pollfd entry{fd, POLLIN, 0};
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready == -1 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        char byte = 0;
        const ssize_t count = ::read(fd, &byte, 1);
        if (count == -1 && errno == EINTR) {
            continue;
        }
        if (count != 1) {
            return std::nullopt;
        }
        return byte;
    }
}

inline void sendByte(int fd, char byte) {
    while (::write(fd, &byte, 1) == -1) {
        if (errno != EINTR) {
            throwErrno("write to pipe");
        }
    }
}

// The descriptors of this process that are open on `path` (also once it has been removed).
inline std::vector<int> descriptorsOn(const std::string& path) {
    std::vector<int> found;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        throwErrno("opendir /proc/self/fd");
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        char target[512] = {};
        if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
            (path == target || std::string(target) == path + " (deleted)")) {
            found.push_back(std::atoi(entry->d_name));
        }
    }
    ::closedir(dir);
    return found;
}

// Sends a line of text (no zero bytes in it) and its end over a pipe.
inline void sendText(int fd, const std::string& text) {
    for (const char byte : text) {
        sendByte(fd, byte);
    }
    sendByte(fd, '\0');
}

// Receives what sendText sent; nullopt when the pipe ends first.
inline std::optional<std::string> receiveText(int fd) {
    std::string text;
    while (const std::optional<char> byte = receiveByte(fd)) {
        if (*byte == '\0') {
            return text;
        }
        text.push_back(*byte);
    }
    return std::nullopt;
}

// A forked child running `body(toParent, fromParent)`; its result is the exit status. The child
// leaves with _exit, so nothing of the test framework runs twice. An exception in the body is
// reported as the byte 'X' and exit status 99. A child still running when the object goes is
// killed and reaped.
class Child {
public:
    using Body = std::function<int(int toParent, int fromParent)>;

    explicit Child(const Body& body) {
        int up[2];
        int down[2];
        if (::pipe2(up, O_CLOEXEC) == -1 || ::pipe2(down, O_CLOEXEC) == -1) {
            throwErrno("pipe2");
        }
        pid_ = ::fork();
        if (pid_ == -1) {
            throwErrno("fork");
        }
        if (pid_ == 0) {
            ::close(up[0]);
            ::close(down[1]);
            int status = 99;
            try {
                status = body(up[1], down[0]);
            } catch (...) {
                sendByte(up[1], 'X');
            }
            ::_exit(status);
        }
        ::close(up[1]);
        ::close(down[0]);
        fromChild_ = up[0];
        toChild_ = down[1];
    }
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        ::close(fromChild_);
        ::close(toChild_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    std::optional<char> receive(std::chrono::milliseconds timeout = Deadline) const {
        return receiveByte(fromChild_, timeout);
    }
    std::optional<std::string> receiveText() const { return testing::receiveText(fromChild_); }
    void send(char byte) const { sendByte(toChild_, byte); }
    // The child's exit status, or -1 when it did not exit normally.
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) == -1) {
            if (errno != EINTR) {
                throwErrno("waitpid");
            }
        }
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int fromChild_ = -1;
    int toChild_ = -1;
};

// The pid of a child that has exited and been reaped: a process that no longer exists.
inline pid_t deadPid() {
    Child child([](int, int) { return 0; });
    child.wait();
    return child.pid();
}

// A directory of its own under /tmp, removed with everything in it.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = "/tmp/trelk-serial-test-" + std::to_string(::getpid()) + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throwErrno("mkdtemp");
        }
        path_ = pattern;
    }
    ~ScratchDir() {
        const std::string command = "rm -rf '" + path_ + "'";
        static_cast<void>(std::system(command.c_str()));
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline bool pathExists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// The name of user `uid`, or "#<uid>" when the system has none.
inline std::string userName(uid_t uid) {
    const passwd* entry = ::getpwuid(uid);
    return entry != nullptr ? entry->pw_name : "#" + std::to_string(uid);
}

// A pseudo-terminal: the test drives the master; the slave is the "device" under test.
class Pty {
public:
    Pty() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ == -1) {
            throwErrno("posix_openpt");
        }
        char name[128];
        if (::grantpt(master_) == -1 || ::unlockpt(master_) == -1 ||
            ::ptsname_r(master_, name, sizeof name) != 0) {
            throwErrno("preparing the pty");
        }
        slavePath_ = name;
    }
    ~Pty() { closeMaster(); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    const std::string& slavePath() const { return slavePath_; }
    int master() const { return master_; }
    // Hangs up the slave side.
    void closeMaster() {
        if (master_ != -1) {
            ::close(master_);
            master_ = -1;
        }
    }
    void writeMaster(const std::string& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t count = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (count == -1) {
                if (errno == EINTR) {
                    continue;
                }
                throwErrno("write to pty master");
            }
            done += static_cast<std::size_t>(count);
        }
    }
    // Reads from the master until `size` bytes have come (or the deadline passes).
    std::string readMaster(std::size_t size) const {
        std::string bytes;
        while (bytes.size() < size) {
            const std::optional<char> byte = receiveByte(master_);
            if (!byte) {
                break;
            }
            bytes.push_back(*byte);
        }
        return bytes;
    }

private:
    int master_ = -1;
    std::string slavePath_;
};

// Waits until the terminal behind `fd` has at least `count` bytes queued for reading: the pty
// hands written bytes to the other side asynchronously.
inline bool waitForInput(int fd, int count) {
    const auto end = std::chrono::steady_clock::now() + Deadline;
    while (std::chrono::steady_clock::now() < end) {
        int queued = 0;
        if (::ioctl(fd, FIONREAD, &queued) == -1) {
            throwErrno("FIONREAD");
        }
        if (queued >= count) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The system call that thread `tid` of process `pid` is blocked in, from /proc; nullopt while it
// runs or cannot be examined.
inline std::optional<long> blockedInSyscall(pid_t pid, pid_t tid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    if (in >> number) {
        return number;
    }
    return std::nullopt;
}

// Waits until thread `tid` of process `pid` is blocked in one of `calls`.
inline bool waitUntilBlockedIn(pid_t pid, pid_t tid, std::initializer_list<long> calls) {
    const auto end = std::chrono::steady_clock::now() + Deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (const std::optional<long> call = blockedInSyscall(pid, tid)) {
            for (const long wanted : calls) {
                if (*call == wanted) {
                    return true;
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Waits until `signal`, sent to process `pid`, is no longer pending: a thread of it has taken it,
// which interrupts the system call that thread was waiting in. (The handler itself may run later
// than that under a sanitizer, which defers handlers to its next intercepted call.)
inline bool waitUntilDelivered(pid_t pid, int signal) {
    const unsigned long long bit = 1ULL << (signal - 1);
    const auto end = std::chrono::steady_clock::now() + Deadline;
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        bool pending = false;
        while (std::getline(status, line)) {
            if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0) {
                pending = pending || (std::stoull(line.substr(7), nullptr, 16) & bit) != 0;
            }
        }
        if (!pending) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// A handler for `signal` installed without SA_RESTART, so that the signal interrupts whatever
// system call its thread waits in, as an interval timer or SIGCHLD does in a real script. Each
// delivery writes one byte to a pipe: handled() waits for it. The old handler comes back when
// the object goes.
class SignalProbe {
public:
    explicit SignalProbe(int signal) : signal_(signal) {
        if (::pipe2(pipe_, O_CLOEXEC) == -1) {
            throwErrno("pipe2");
        }
        writeEnd() = pipe_[1];
        struct sigaction action {};
        action.sa_handler = [](int) {
            const int saved = errno;
            const char byte = 'S';
            static_cast<void>(::write(writeEnd(), &byte, 1));
            errno = saved;
        };
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        if (::sigaction(signal_, &action, &old_) == -1) {
            throwErrno("sigaction");
        }
    }
    ~SignalProbe() {
        ::sigaction(signal_, &old_, nullptr);
        writeEnd() = -1;
        ::close(pipe_[0]);
        ::close(pipe_[1]);
    }
    SignalProbe(const SignalProbe&) = delete;
    SignalProbe& operator=(const SignalProbe&) = delete;

    // Waits until the handler has run once more.
    bool handled() const { return receiveByte(pipe_[0]).has_value(); }

private:
    static int& writeEnd() {
        static int fd = -1;
        return fd;
    }
    int signal_;
    int pipe_[2] = {-1, -1};
    struct sigaction old_ {};
};

}  // namespace trelk::testing
