// The device path a board is given, with someone else racing for the same name: it is never
// replaced, never deleted unless it is the board's, and never free while the board restarts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "raw_client.hpp"
#include "virtual/virtual_board.hpp"

namespace fs = std::filesystem;
using namespace rawclient;

namespace {

class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "trelk-link-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

std::string contents(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

vboard::BoardOptions at(const fs::path& link) {
    vboard::BoardOptions options;
    options.linkPath = link.string();
    return options;
}

// Another process's file appears at the chosen path while the board is starting. Each try moves
// the moment the rival strikes a little later, sweeping across the board's start; whoever gets
// the name keeps it.
TEST(VirtualBoardLink, ARivalFileIsNeverReplacedWhateverTheTiming) {
    constexpr int TRIES = 300;
    int boardWon = 0;
    int rivalWon = 0;
    for (int attempt = 0; attempt < TRIES; ++attempt) {
        SCOPED_TRACE(attempt);
        ScratchDir dir;
        const fs::path link = dir.path / "ttyBOARD";
        std::atomic<bool> go{false};
        std::optional<bool> rivalCreated;
        std::thread rival([&] {
            while (!go.load()) {
            }
            // A spin, not a wait for anything: it only staggers the rival's moment from try to try.
            [[maybe_unused]] volatile int sink = 0;
            for (int spin = 0; spin < attempt * 40; ++spin) sink = spin;
            const int fd = ::open(link.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            rivalCreated = fd >= 0;
            if (fd >= 0) {
                const char text[] = "rival";
                EXPECT_EQ(::write(fd, text, 5), 5);
                ::close(fd);
            }
        });
        std::unique_ptr<vboard::VirtualBoard> board;
        go = true;
        try {
            board = std::make_unique<vboard::VirtualBoard>(at(link));
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), EEXIST) << e.what();
        }
        rival.join();
        ASSERT_TRUE(rivalCreated.has_value());
        // Exactly one of the two has the name, and it holds what its owner put there.
        EXPECT_NE(board != nullptr, *rivalCreated);
        if (board) {
            ++boardWon;
            EXPECT_TRUE(fs::is_symlink(link));
            EXPECT_TRUE(fs::is_character_file(link));
            board.reset();
            EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
        } else {
            ++rivalWon;
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link)));
            EXPECT_EQ(contents(link), "rival");
        }
        if (::testing::Test::HasFailure()) break;
    }
    std::printf("board took the name %d times, the rival %d times\n", boardWon, rivalWon);
}

// While a hard reset's restart keeps the device away, someone tries to put their own link at the
// path, so that the driver reopening it after the reset would talk to them.
TEST(VirtualBoardLink, TheChosenPathIsNeverFreeDuringARestart) {
    ScratchDir dir;
    const fs::path link = dir.path / "ttyBOARD";
    const fs::path theirs = dir.path / "their-device";
    std::ofstream(theirs) << "";
    vboard::VirtualBoard board(at(link));
    {
        Client client(link.string());
        EXPECT_EQ(client.exchange(request(1, {1})), (Bytes{0x04, 0x01, 7}));
    }
    int tries = 0;
    bool sawAway = false;
    // Until the board is back: a real window of 200 ms at least, tried thousands of times.
    while (!(board.generation() >= 2 && board.present())) {
        if (!board.present()) sawAway = true;
        if (::symlink(theirs.c_str(), link.c_str()) == 0) {
            ADD_FAILURE() << "the path was free during the restart";
            break;
        }
        EXPECT_EQ(errno, EEXIST);
        ++tries;
        if (tries % 64 == 0) std::this_thread::yield();
    }
    EXPECT_TRUE(sawAway);
    EXPECT_GT(tries, 0);
    ASSERT_TRUE(board.waitGeneration(2, DEADLINE));
    // The path leads to the board's new device, not to anything of theirs.
    EXPECT_NE(fs::canonical(link), fs::canonical(theirs));
    EXPECT_TRUE(fs::is_character_file(link));
    Client again(link.string());
    EXPECT_EQ(again.exchange(request(2)), (Bytes{0x08, 0x03, 1, 12, 5}));
}

// The board removes what it made, and nothing else.
TEST(VirtualBoardLink, AtTheEndOnlyTheBoardsOwnLinkIsRemoved) {
    ScratchDir dir;
    const fs::path link = dir.path / "ttyBOARD";
    const fs::path other = dir.path / "other";
    {
        vboard::VirtualBoard board(at(link));
        // Someone replaced the link by their own while the board ran.
        fs::remove(link);
        fs::create_symlink(other, link);
    }
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), other);
}

TEST(VirtualBoardLink, ARelativePathIsFixedAtStartAndANulIsRefused) {
    ScratchDir dir;
    const fs::path before = fs::current_path();
    fs::current_path(dir.path);
    {
        vboard::VirtualBoard board(at("ttyREL"));
        EXPECT_EQ(fs::path(board.path()), dir.path / "ttyREL");
        // The program moves on to another directory; the board still cleans up its own path.
        fs::current_path(before);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path / "ttyREL")));

    // Cut at the NUL, this would be a board at /tmp/a.
    EXPECT_THROW(vboard::VirtualBoard(at(std::string("/tmp/a\0/b", 8))), std::invalid_argument);
}

}  // namespace
