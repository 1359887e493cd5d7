// trelk-virtual-board's command line. Serving and stopping on SIGINT is tested from Python,
// against the installed command.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "raw_client.hpp"

extern char** environ;

using namespace rawclient;

namespace {

const std::string& program() {
    static const std::string path = std::string(TRELK_BINARY_DIR) + "/trelk-virtual-board";
    return path;
}

pid_t spawn(const std::vector<std::string>& args, const posix_spawn_file_actions_t& actions) {
    std::vector<char*> argv{const_cast<char*>(program().c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program().c_str(), &actions, nullptr, argv.data(), environ);
    if (rc != 0) throw std::system_error(rc, std::system_category(), "posix_spawn");
    return pid;
}

// A board served by the command, published under a link in a fresh directory; stopped with
// SIGTERM at the end, which must end it with status 0.
class ServedBoard {
public:
    ServedBoard(std::vector<std::string> args, const posix_spawn_file_actions_t& actions) {
        char pattern[] = "/tmp/trelk-cli-test-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::system_error(errno, std::system_category(), "mkdtemp");
        directory_ = pattern;
        link_ = directory_ + "/tty";
        args.insert(args.end(), {"--link", link_});
        pid_ = spawn(args, actions);
        // Nothing to read from the command when its output goes nowhere: its link is the sign.
        ready_ = waitUntil([&] { return std::filesystem::exists(link_); });
    }
    ~ServedBoard() {
        stop();
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
    ServedBoard(const ServedBoard&) = delete;
    ServedBoard& operator=(const ServedBoard&) = delete;

    bool ready() const { return ready_; }
    const std::string& link() const { return link_; }
    pid_t pid() const { return pid_; }
    // SIGTERM, then its wait status.
    int stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
        return status_;
    }

private:
    std::string directory_;
    std::string link_;
    pid_t pid_ = -1;
    int status_ = -1;
    bool ready_ = false;
};

// Every AER word of one event request of `durationMs`.
std::size_t countEvents(Client& client, unsigned durationMs) {
    client.send(request(11, {hi(durationMs), lo(durationMs)}));
    std::size_t count = 0;
    for (;;) {
        const Bytes p = client.packet();
        count += words(p);
        if (packetType(p) != 5) break;
    }
    return count;
}

TEST(VirtualBoardCli, ArgumentsAreCheckedBeforeAnyBoardStarts) {
    ASSERT_TRUE(std::filesystem::exists(program())) << "build the trelk-virtual-board target";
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
        {{"--event-rate"}, 2},
        {{"--event-rate", "fast"}, 2},
        {{"--event-rate", "-1"}, 2},
        {{"--event-rate", "1.0000001e8"}, 2},
        {{"--event-rate", "inf"}, 2},
        {{"--event-rate", "nan"}, 2},
        {{"--event-rate", "20000", "--bogus"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const pid_t pid = spawn(c.args, actions);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
    }
}

// Started with its standard streams closed (`<&- >&- 2>&-`), the command must not let its pty take
// their numbers: its banner, its device path and its status line would go into the pty, where the
// board reads them as requests and the driver as replies. Over more than a second (the status
// line's period), every request gets exactly its answer and nothing else arrives.
TEST(VirtualBoardCli, WithItsStandardStreamsClosedItServesCleanly) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) posix_spawn_file_actions_addclose(&actions, fd);
    ServedBoard served({"--serial", "0x1234"}, actions);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_TRUE(served.ready()) << "the board never published " << served.link();

    for (const int fd : {0, 1, 2}) {
        SCOPED_TRACE(fd);
        std::error_code error;
        const auto target = std::filesystem::read_symlink("/proc/" + std::to_string(served.pid()) + "/fd/" +
                                                              std::to_string(fd), error);
        EXPECT_EQ(target.string(), "/dev/null") << error.message();
    }

    Client client(served.link());
    const Bytes serialReply{0x20, 0x04, 0x00, 0x00, 0x12, 0x34};  // type 8, 4 bytes: 0x1234
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    int exchanges = 0;
    while (std::chrono::steady_clock::now() < until || exchanges < 20) {
        ASSERT_EQ(client.exchange(request(15)), serialReply) << "exchange " << exchanges;
        ++exchanges;
    }
    EXPECT_TRUE(client.buffered().empty()) << client.buffered().size() << " bytes nobody asked for";
    const auto stray = client.readOnce(100ms);
    EXPECT_FALSE(stray.has_value() && !stray->empty()) << stray->size() << " bytes nobody asked for";
    client.close();

    const int status = served.stop();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(served.link()))) << "link left behind";
}

// --event-rate paces the stream: a 200 ms request brings exactly rate * 0.2 events.
TEST(VirtualBoardCli, EventRateSetsTheStreamsPace) {
    struct Case {
        std::vector<std::string> args;
        std::size_t events;
    };
    const Case cases[] = {
        {{}, 200},  // the board's default, 1000 events per second
        {{"--event-rate", "5000"}, 1000},
        {{"--event-rate", "2.5e4"}, 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "default" : c.args[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        ServedBoard served(c.args, actions);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_TRUE(served.ready());
        Client client(served.link());
        EXPECT_EQ(countEvents(client, 200), c.events);
    }
}

}  // namespace
