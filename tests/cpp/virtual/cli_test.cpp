// trelk-virtual-board's command line. Serving and stopping on SIGINT is tested from Python,
// against the installed command.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

TEST(VirtualBoardCli, ArgumentsAreCheckedBeforeAnyBoardStarts) {
    const std::string program = std::string(TRELK_BINARY_DIR) + "/trelk-virtual-board";
    ASSERT_TRUE(std::filesystem::exists(program)) << "build the trelk-virtual-board target";
    struct Case {
        std::vector<std::string> args;
        int exitCode;
    };
    const Case cases[] = {
        {{"--help"}, 0},
        {{"--bogus"}, 2},
        {{"--serial"}, 2},
        {{"--serial", "4294967296"}, 2},
        {{"--serial", "0x1z"}, 2},
        {{"--serial", "0x"}, 2},
        {{"--serial", ""}, 2},
        {{"--serial", "+7"}, 2},
        {{"--serial", " 7"}, 2},
        {{"--serial", "7 "}, 2},
        {{"--serial", "1e3"}, 2},
        {{"--serial", "0o10"}, 2},
        {{"--seed", "-1"}, 2},
        {{"--seed", "0x-1"}, 2},
        {{"--link", ""}, 2},
        {{"--clock-ppm"}, 2},
        {{"--clock-ppm", "fast"}, 2},
        {{"--clock-ppm", "-999001"}, 2},
        {{"--clock-ppm", "nan"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
    }
}

}  // namespace
