// Drill: the inter-process lock that serialises hard resets.
//
// Four worker processes each own a virtual board and run hard resets against it in a loop, with
// short timings and a lock of the drill's own ("TrelkDrillHardReset", so that real resets on this
// machine are not held up). Each board records when its reset request and the serial-number
// request that follows the restart come in; the lock is held across both, so these intervals of
// different processes must never overlap. A fifth process, the victim, takes the lock with a
// long restart pause and is killed with SIGKILL while it holds it: the workers must take the
// stale lock over and finish, not wait for ever.
//
//   trelk-drill-hard-reset-lock [RESETS_PER_WORKER]      default 20
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "trelk/trelkimpl.hpp"
#include "virtual/virtual_board.hpp"

namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC: one time line for every process

const char* const kLockName = "TrelkDrillHardReset";
const char* const kLockPath = "/tmp/TrelkDrillHardReset.mpm";

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The process id in the lock file, 0 when there is none.
int lockHolder() {
    const int fd = ::open(kLockPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[16] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    return n > 0 ? std::atoi(text) : 0;
}

// ---- Worker: hard resets against its own board; prints what its board saw.
int worker(int resets, bool victim) {
    vboard::VirtualBoard board;
    board.setRestartDelay(std::chrono::milliseconds(20));
    trelk::SessionTiming timing;
    timing.hardResetDelay = std::chrono::milliseconds(victim ? 5000 : 40);
    timing.hardResetLockName = kLockName;
    timing.hardResetLockRetry = std::chrono::milliseconds(5);
    trelk::TrelkImpl session(timing);
    session.open(board.path());

    // The board's view: when each request was logged (seen by a thread that waits on the log).
    std::atomic<bool> stop{false};
    std::vector<std::pair<int, std::int64_t>> seen;  // (request type, time), 1 = reset, 15 = serial number
    int foreign = 0;                                 // reset requests while the lock file named another process
    std::thread watcher([&] {
        std::size_t count = 0;
        while (!stop.load()) {
            if (!board.waitForRequests(count + 1, std::chrono::milliseconds(50))) continue;
            const auto t = nowNs();
            const auto log = board.requests();
            for (; count < log.size(); ++count) {
                const auto& r = log[count];
                const bool hard = r.type == 1 && r.bytes.size() >= 3 && r.bytes[2] == 1;
                if (hard) {
                    seen.emplace_back(1, t);
                    if (lockHolder() != getpid()) ++foreign;
                } else if (r.type == 15) {
                    seen.emplace_back(15, t);
                }
            }
        }
    });

    std::printf("pid %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    int ok = 0, failed = 0;
    for (int i = 0; i < resets; ++i) {
        try {
            if (session.reset(trelk::ResetType::Hard) == trelk::TeensyStatus::Success) ++ok;
            else ++failed;
        } catch (const std::exception& e) {
            ++failed;
            std::printf("error %s\n", e.what());
        }
    }
    stop.store(true);
    watcher.join();
    // A reset's interval: its request, to the serial-number request after the restart.
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (seen[i].first != 1) continue;
        for (std::size_t j = i + 1; j < seen.size(); ++j) {
            if (seen[j].first == 15) {
                std::printf("interval %lld %lld\n", static_cast<long long>(seen[i].second),
                            static_cast<long long>(seen[j].second));
                break;
            }
        }
    }
    std::printf("done %d %d %d\n", ok, failed, foreign);
    return failed == 0 ? 0 : 1;
}

// ---- Parent
struct Child {
    pid_t pid = -1;
    int out = -1;
    std::string text;
    bool victim = false;
    bool exited = false;
};

Child spawn(const char* self, int resets, bool victim) {
    int fds[2];
    if (pipe(fds) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    Child c;
    c.victim = victim;
    c.pid = fork();
    if (c.pid == 0) {
        dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        const std::string n = std::to_string(resets);
        execl(self, self, victim ? "--victim" : "--worker", n.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(fds[1]);
    c.out = fds[0];
    fcntl(c.out, F_SETFL, O_NONBLOCK);
    return c;
}

void drain(Child& c) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(c.out, buf, sizeof buf)) > 0) c.text.append(buf, static_cast<std::size_t>(n));
}

struct Interval {
    std::int64_t start, end;
    int who;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--worker") == 0) return worker(std::atoi(argv[2]), false);
    if (argc == 3 && std::strcmp(argv[1], "--victim") == 0) return worker(std::atoi(argv[2]), true);
    const int resets = argc > 1 ? std::atoi(argv[1]) : 20;
    const int workers = 4;

    ::unlink(kLockPath);  // a leftover of an earlier drill
    const auto t0 = Clock::now();
    std::vector<Child> children;
    for (int i = 0; i < workers; ++i) children.push_back(spawn("/proc/self/exe", resets, false));
    Child victim = spawn("/proc/self/exe", 1, true);

    // Wait until the victim holds the lock, then kill it in the middle of its reset.
    std::string victimPid;
    std::int64_t killedAt = 0;
    bool killedHolding = false;
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < deadline) {
        drain(victim);
        if (victimPid.empty() && victim.text.rfind("pid ", 0) == 0 && victim.text.find('\n') != std::string::npos) {
            victimPid = victim.text.substr(4, victim.text.find('\n') - 4);
        }
        if (!victimPid.empty() && lockHolder() == std::atoi(victimPid.c_str())) {
            kill(victim.pid, SIGKILL);
            killedAt = nowNs();
            killedHolding = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!killedHolding) kill(victim.pid, SIGKILL);
    waitpid(victim.pid, nullptr, 0);

    // Every worker must finish; none may wait for ever on the dead holder.
    const auto limit = Clock::now() + std::chrono::seconds(300);
    int running = workers, failedWorkers = 0;
    while (running > 0 && Clock::now() < limit) {
        for (auto& c : children) {
            drain(c);
            int status = 0;
            if (!c.exited && waitpid(c.pid, &status, WNOHANG) == c.pid) {
                c.exited = true;
                --running;
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failedWorkers;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto& c : children) {
        if (!c.exited) {
            kill(c.pid, SIGKILL);
            waitpid(c.pid, nullptr, 0);
        }
        drain(c);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();

    std::vector<Interval> intervals;
    int ok = 0, failed = 0, foreign = 0;
    for (int w = 0; w < workers; ++w) {
        const std::string& text = children[static_cast<std::size_t>(w)].text;
        std::size_t pos = 0;
        while (pos < text.size()) {
            const std::size_t eol = text.find('\n', pos);
            const std::string line = text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
            pos = eol == std::string::npos ? text.size() : eol + 1;
            long long a = 0, b = 0;
            int x = 0, y = 0, z = 0;
            if (std::sscanf(line.c_str(), "interval %lld %lld", &a, &b) == 2) intervals.push_back({a, b, w});
            else if (std::sscanf(line.c_str(), "done %d %d %d", &x, &y, &z) == 3) {
                ok += x;
                failed += y;
                foreign += z;
            } else if (line.rfind("error", 0) == 0) {
                std::printf("worker %d: %s\n", w, line.c_str());
            }
        }
    }
    std::sort(intervals.begin(), intervals.end(), [](const Interval& a, const Interval& b) { return a.start < b.start; });
    int overlaps = 0;
    std::int64_t closest = INT64_MAX, takeover = -1;
    for (std::size_t i = 1; i < intervals.size(); ++i) {
        const auto& prev = intervals[i - 1];
        const auto& cur = intervals[i];
        if (cur.start < prev.end) ++overlaps;
        if (cur.who != prev.who) closest = std::min(closest, cur.start - prev.end);
    }
    for (const auto& iv : intervals) {
        if (killedHolding && iv.start > killedAt) {
            takeover = iv.start - killedAt;
            break;
        }
    }

    std::printf("%d workers x %d hard resets: %d succeeded, %d failed; %d board intervals recorded\n", workers, resets,
                ok, failed, static_cast<int>(intervals.size()));
    std::printf("overlapping intervals of different processes: %d; closest two: %.3f ms apart\n", overlaps,
                closest == INT64_MAX ? -1.0 : static_cast<double>(closest) / 1e6);
    std::printf("reset requests while the lock file named another process: %d\n", foreign);
    if (killedHolding) {
        std::printf("victim %s killed with SIGKILL while holding the lock; the next reset began %.1f ms later\n",
                    victimPid.c_str(), takeover < 0 ? -1.0 : static_cast<double>(takeover) / 1e6);
    } else {
        std::printf("the victim never held the lock before the deadline\n");
    }
    std::printf("hard-reset lock: %s; all workers %s in %.1f s\n",
                overlaps == 0 && foreign == 0 ? "never two at once" : "TWO AT ONCE",
                running == 0 ? "finished" : "DID NOT FINISH", seconds);
    ::unlink(kLockPath);
    return overlaps == 0 && foreign == 0 && running == 0 && failedWorkers == 0 && killedHolding ? 0 : 1;
}
