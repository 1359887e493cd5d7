// Drill: nothing waits for ever, whatever the board or another process does.
//
//   stalled board    a board that stops reading (a pseudo-terminal nobody reads, its buffer full):
//                    every command must end with "timed out." within its time-out, and
//                    destruction must end too; also when the board is gone besides
//   hard reset       two processes, one board: A's hard reset closes the device for the restart;
//                    B takes it meanwhile and then wants a hard reset too (which waits for the
//                    machine-wide lock A holds). A must give up after its bound, naming device and
//                    B, and B's reset must then go through
//   fork             a process with an open session forks; the child's use of the session must be
//                    refused at once, and its destructor must neither send nor hang
//
// Prints a line per part with counts and times; exit status 1 when something waited too long or
// went through that must not.
//
//   trelk-drill-bounded-waits [rounds]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "tests/cpp/session/deaf_peer.hpp"
#include "tests/cpp/session/other_process.hpp"
#include "trelk/testing/session_probe.hpp"
#include "trelk/trelkimpl.hpp"
#include "virtual/virtual_board.hpp"

namespace {

using sessiontest::OtherProcess;
using Clock = std::chrono::steady_clock;
constexpr auto kGenerous = std::chrono::seconds(20);

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

trelk::SessionTiming timing(double scale) {
    trelk::SessionTiming t;
    t.timeoutScale = scale;
    t.hardResetLockName = "TrelkHardReset-drill-" + std::to_string(::getpid());
    return t;
}

// ---- A board that stops reading -----------------------------------------------------------------

int stalledBoard(int rounds) {
    constexpr double scale = 0.02;  // 5 s time-outs become 100 ms
    const double timeoutMs = 5000 * scale;
    double longest = 0, longestDestruction = 0;
    int calls = 0, notTimedOut = 0;
    for (int r = 0; r < rounds; ++r) {
        for (const bool gone : {false, true}) {
            sessiontest::DeafPeer peer;
            auto session = std::make_unique<trelk::TrelkImpl>(timing(scale));
            session->open(peer.path());
            peer.fill();
            const std::vector<std::function<void()>> commands{
                [&] { session->setVoltageWaveform(std::vector<float>(511, 1.0f)); },
                [&] { session->sendVorixEvents(std::vector<vorix::VorixInputEvent>(255, vorix::VorixInputEvent(0))); },
                [&] { session->getTeensySN(); },
                [&] { session->setVoltage(trelk::DacChannel::AIN0, 1.0f); },
            };
            if (!gone) {
                for (const auto& command : commands) {
                    const auto start = Clock::now();
                    try {
                        command();
                        ++notTimedOut;
                    } catch (const std::runtime_error& e) {
                        if (std::string(e.what()) != "timed out.") ++notTimedOut;
                    }
                    longest = std::max(longest, msSince(start));
                    ++calls;
                }
            } else {
                peer.hangUp();
            }
            const auto start = Clock::now();
            session.reset();
            longestDestruction = std::max(longestDestruction, msSince(start));
        }
    }
    std::printf("stalled board: %d commands against a full, unread device, %d did not end in \"timed out.\"; "
                "longest call %.0f ms (time-out %.0f ms); longest destruction %.0f ms (also with the board gone)\n",
                calls, notTimedOut, longest, timeoutMs, longestDestruction);
    return notTimedOut == 0 && longest < 3 * timeoutMs + 1000 && longestDestruction < 3 * timeoutMs + 1000 ? 0 : 1;
}

// ---- Two processes, one board, two hard resets ---------------------------------------------------

int crossProcessHardReset(int rounds) {
    int deadlocks = 0, wentThrough = 0, unnamed = 0, otherFailed = 0;
    double longest = 0;
    for (int r = 0; r < rounds; ++r) {
        trelk::SessionTiming t = timing(1.0);
        t.hardResetDelay = std::chrono::milliseconds(300);
        t.hardResetLockRetry = std::chrono::milliseconds(20);
        t.reopenLockTimeout = std::chrono::milliseconds(1000);
        OtherProcess other(t);  // forked while this process runs no thread of its own
        vboard::VirtualBoard board;
        board.setRestartDelay(std::chrono::milliseconds(0));
        if (other.ask('P', board.path()) != 'K') return 1;
        const auto generation = board.generation();
        trelk::TrelkImpl session(t);
        trelk::SessionProbe::afterRestartPause(session, [&] {
            if (board.waitGeneration(generation + 1, kGenerous)) other.ask('T');
        });
        session.open(board.path());
        const auto start = Clock::now();
        auto reset = std::async(std::launch::async, [&] { return session.reset(trelk::ResetType::Hard); });
        if (reset.wait_for(kGenerous) != std::future_status::ready) {
            ++deadlocks;
            other.kill();
            reset.wait();
            continue;
        }
        try {
            reset.get();
            ++wentThrough;
        } catch (const std::system_error& e) {
            longest = std::max(longest, msSince(start));
            const std::string what = e.what();
            if (what.find(board.path()) == std::string::npos || what.find(std::to_string(other.pid())) == std::string::npos) {
                ++unnamed;
            }
        }
        if (other.ask('R') != 'K') ++otherFailed;
    }
    std::printf("hard reset across processes: %d rounds, %d waited for the other process (20 s), %d went through, "
                "%d errors without device and pid, %d resets of the other process failed; A gave up after at most "
                "%.0f ms (restart pause 300 ms, bound 1000 ms)\n",
                rounds, deadlocks, wentThrough, unnamed, otherFailed, longest);
    return deadlocks + wentThrough + unnamed + otherFailed == 0 ? 0 : 1;
}

// ---- fork() ---------------------------------------------------------------------------------------

int forkedChildren(int rounds) {
    vboard::VirtualBoard board;
    trelk::TrelkImpl session(timing(1.0));
    session.open(board.path());
    int hung = 0, notRefused = 0;
    double longest = 0;
    board.clearRequests();
    for (int r = 0; r < rounds; ++r) {
        int report[2];
        if (::pipe(report) != 0) return 1;
        const auto start = Clock::now();
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(report[0]);
            char result = 'n';
            try {
                session.getTeensySN();
            } catch (const std::runtime_error& e) {
                if (std::string(e.what()).find("cannot use this session") != std::string::npos) result = 'r';
            } catch (...) {
            }
            session.~TrelkImpl();  // what the child's interpreter does at exit
            if (::write(report[1], &result, 1) != 1) ::_exit(3);
            ::_exit(0);
        }
        ::close(report[1]);
        pollfd p{report[0], POLLIN, 0};
        char result = 0;
        if (::poll(&p, 1, 20'000) == 1 && ::read(report[0], &result, 1) != 1) result = 0;
        ::close(report[0]);
        if (result == 0) {
            ++hung;
            ::kill(child, SIGKILL);
        } else if (result != 'r') {
            ++notRefused;
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        longest = std::max(longest, msSince(start));
    }
    // The board answers in order: whatever a child had sent would be logged before this.
    const bool answered = session.getTeensySN() == 0x00C0FFEE;
    const auto sentByChildren = board.requests().size() - 1;
    std::printf("fork: %d children of a process with an open session, %d not refused, %d hung, %zu requests "
                "from children; longest child %.1f ms\n",
                rounds, notRefused, hung, sentByChildren, longest);
    return hung + notRefused == 0 && sentByChildren == 0 && answered ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    int failures = 0;
    try {
        failures += crossProcessHardReset(rounds);  // first: it forks, best before any thread runs
        failures += stalledBoard(rounds);
        failures += forkedChildren(20 * rounds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bounded waits drill: %s\n", e.what());
        return 1;
    }
    return failures == 0 ? 0 : 1;
}
