// trelk-virtual-board as a user runs it: start it, read the path, talk to the board, interrupt it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "raw_client.hpp"

extern char** environ;

using namespace rawclient;

namespace {

// Reads up to the first newline from `fd`; empty on time-out or end of file.
std::string readLine(int fd, std::chrono::milliseconds timeout) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char c;
        if (::read(fd, &c, 1) != 1) return {};
        if (c == '\n') return line;
        line.push_back(c);
    }
}

TEST(VirtualBoardCli, PrintsThePathServesAndStopsOnSigint) {
    const std::string program = std::string(TRELK_BINARY_DIR) + "/trelk-virtual-board";
    ASSERT_TRUE(std::filesystem::exists(program)) << "build the trelk-virtual-board target first";
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string serialArg = "0x01020304";
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--serial"), serialArg.data(),
                    const_cast<char*>("--seed"), const_cast<char*>("5"), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);

    const std::string path = readLine(out[0], DEADLINE);
    ASSERT_FALSE(path.empty());
    {
        Client client(path);
        EXPECT_EQ(client.exchange(request(2)), (Bytes{0x08, 0x03, 1, 12, 5}));
        EXPECT_EQ(client.exchange(request(15)), (Bytes{0x20, 0x04, 1, 2, 3, 4}));
    }
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    ::close(out[0]);
}

TEST(VirtualBoardCli, RejectsBadArguments) {
    const std::string program = std::string(TRELK_BINARY_DIR) + "/trelk-virtual-board";
    ASSERT_TRUE(std::filesystem::exists(program));
    for (const char* bad : {"--serial=1", "--bogus"}) {
        SCOPED_TRACE(bad);
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(bad), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2);
    }
}

}  // namespace
