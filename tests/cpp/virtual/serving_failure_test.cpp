// A board whose poll fails for good stops serving and says why, instead of spinning: made to
// happen for real in a child process (a descriptor limit below what the poll needs; the
// pseudo-terminal's descriptor closed under the board), where nothing else of the tests is hurt.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>

#include "virtual/virtual_board.hpp"

namespace {

using namespace std::chrono_literals;

// The ways to make every later poll of the board fail at once.
void limitDescriptorsToOne() {
    // ppoll refuses more descriptors than RLIMIT_NOFILE (EINVAL); the board polls two.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(3);
    limit.rlim_cur = 1;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(3);
}

void closeThePseudoTerminalUnderTheBoard() {
    // The board's master is the one /dev/ptmx of this (single-board) process.
    int closed = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored) == "/dev/ptmx") {
            closed += ::close(std::stoi(entry.path().filename().string())) == 0 ? 1 : 0;
        }
    }
    if (closed != 1) std::_Exit(3);
}

// In the child: a board, broken; it must report why within a generous deadline, let vanishNow()
// return, and be destroyed. Prints the report on stderr for the parent to match.
[[noreturn]] void breakABoard(void (*breakIt)()) {
    bool stopped = false;
    // One board's whole life first: UBSan's type check makes a pipe the first time it meets a
    // type (here, as the serving thread ends), which a limit of one descriptor would refuse.
    { vboard::VirtualBoard warmUp; }
    {
        vboard::VirtualBoard board;
        breakIt();
        board.sendRaw({0x00});  // wakes the serving thread into its next poll
        stopped = board.waitServingError(20s);
        std::fprintf(stderr, "report: %s\n", board.servingError().c_str());
        board.vanishNow();  // needs the serving thread when it runs: must not wait for it now
        if (board.present()) std::_Exit(4);
    }
    std::_Exit(stopped ? 0 : 1);
}

struct Breakage {
    const char* name;
    void (*breakIt)();
    const char* report;
};

void PrintTo(const Breakage& breakage, std::ostream* os) { *os << breakage.name; }

class ServingFailure : public ::testing::TestWithParam<Breakage> {};

TEST_P(ServingFailure, StopsAndSaysWhy) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(breakABoard(GetParam().breakIt), ::testing::ExitedWithCode(0), GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(
    Poll, ServingFailure,
    ::testing::Values(
        Breakage{"PollRefused", limitDescriptorsToOne, "report: the board stopped serving: ppoll: Invalid argument"},
        Breakage{"DescriptorClosedUnderIt", closeThePseudoTerminalUnderTheBoard,
                 "report: the board stopped serving: the pseudo-terminal \\(descriptor [0-9]+\\) was closed under it"}),
    [](const ::testing::TestParamInfo<Breakage>& param) { return std::string(param.param.name); });

TEST(ServingError, EmptyWhileTheBoardServes) {
    vboard::VirtualBoard board;
    EXPECT_EQ(board.servingError(), "");
    EXPECT_FALSE(board.waitServingError(0ms));
}

}  // namespace
