// How a virtual board announces itself: where the file goes, what it says, that its flock tells a
// live board from a dead one, and which directories it refuses to trust.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

#include "virtual/board_publication.hpp"
#include "virtual/virtual_board.hpp"

namespace fs = std::filesystem;

namespace {

// A scratch directory standing in for both /tmp and XDG_RUNTIME_DIR.
class Scratch {
public:
    // mkdtemp fills in the X's and creates a unique directory readable only by its owner. It
    // throws if that fails, so root always names a directory that exists.
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "trelk-pub-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        root = pattern;
    }
    ~Scratch() {
        // Removal errors are swallowed so the destructor never throws.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    fs::path root;
};

std::string readFile(const fs::path& path) {
    // A missing file yields an empty string, which the tests treat as no content.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

enum class Lock { Held, Free, Missing };

// What a reader finds: whether the file's lock is held by a live publisher.
Lock lockState(const fs::path& path) {
    // O_NOFOLLOW makes a symbolic link count as Missing instead of reading through it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Lock::Missing;
    // A non-blocking exclusive flock succeeds only when no one holds the lock. Closing the
    // descriptor releases it again. Any failure counts as Held.
    const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return taken ? Lock::Free : Lock::Held;
}

// Counts the names in a directory. It is used to show that no temporary file is left beside a
// publication and that nothing was written through a link.
std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

vboard::PublishedBoard sample() {
    vboard::PublishedBoard board;
    board.path = "/tmp/x/ttyTRELK";
    board.pty = "/dev/pts/9";
    // 0xC0FFEE is 12648430, the number the JSON check expects.
    board.serialNumber = 0xC0FFEE;
    board.firmware[0] = 1;
    board.firmware[1] = 12;
    board.firmware[2] = 5;
    return board;
}

TEST(BoardPublication, FileAppearsWholeLockedAndGoesAwayWithItsPublisher) {
    Scratch scratch;
    // An empty runtime root makes publication fall back to trelk-<euid>/boards under the second
    // root.
    const vboard::PublicationRoots roots{"", scratch.root.string()};
    fs::path file;
    {
        vboard::BoardPublication publication(roots);
        const fs::path dir = scratch.root / ("trelk-" + std::to_string(::geteuid())) / "boards";
        EXPECT_EQ(fs::path(publication.directory()), dir);
        EXPECT_EQ((fs::status(dir).permissions() & fs::perms::all), fs::perms::owner_all);
        EXPECT_EQ((fs::status(dir.parent_path()).permissions() & fs::perms::all), fs::perms::owner_all);
        file = publication.file();
        // The name is <pid>-<n>.json, so publishers in one process differ by n and different
        // processes differ by pid.
        EXPECT_TRUE(std::regex_match(file.filename().string(), std::regex(std::to_string(::getpid()) + "-[0-9]+\\.json")));
        EXPECT_FALSE(fs::exists(file));  // nothing until there is something to say

        publication.publish(sample());
        const std::string first = readFile(file);
        // The whole file must match: one JSON object on one line ending in a newline, with a UTC
        // start time that has no fractional seconds.
        EXPECT_TRUE(std::regex_match(
            first, std::regex("\\{\"path\": \"/tmp/x/ttyTRELK\", \"pty\": \"/dev/pts/9\", \"pid\": " +
                              std::to_string(::getpid()) +
                              ", \"serial_number\": 12648430, \"firmware\": \\[1, 12, 5\\], \"started_utc\": "
                              "\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\+00:00\"\\}\n")))
            << first;
        EXPECT_EQ(lockState(file), Lock::Held);

        // Rewritten in place: a new file under the same name, locked before it got the name, and
        // no temporary left beside it.
        auto changed = sample();
        changed.serialNumber = 7;
        changed.pty = "/dev/pts/10";
        publication.publish(changed);
        EXPECT_NE(readFile(file).find("\"serial_number\": 7,"), std::string::npos);
        EXPECT_NE(readFile(file).find("/dev/pts/10"), std::string::npos);
        EXPECT_EQ(lockState(file), Lock::Held);
        // Only the publication file remains after the rewrite.
        EXPECT_EQ(entries(dir), 1u);

        // A second publisher of the same process gets a name of its own.
        vboard::BoardPublication other(roots);
        EXPECT_NE(other.file(), publication.file());
    }
    // The publisher's destructor removed its file.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
}

TEST(BoardPublication, APublisherRemovesOnlyItsOwnFile) {
    Scratch scratch;
    fs::path file;
    {
        vboard::BoardPublication publication({"", scratch.root.string()});
        publication.publish(sample());
        file = publication.file();
        // A reader took it for stale and removed it, and something else now has the name.
        fs::remove(file);
        std::ofstream(file) << "not the board's";
    }
    // The publisher's destructor left the replacement in place.
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(readFile(file), "not the board's");
}

TEST(BoardPublication, RuntimeDirectoryIsUsedOnlyWhenItIsPrivateToTheUser) {
    Scratch scratch;
    const fs::path runtime = scratch.root / "run";
    fs::create_directory(runtime);
    // A runtime directory with mode 0700 is accepted, and boards go under trelk/boards inside it.
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    {
        vboard::BoardPublication publication({runtime.string(), scratch.root.string()});
        EXPECT_EQ(fs::path(publication.directory()), runtime / "trelk" / "boards");
    }
    const std::string fallback = (scratch.root / ("trelk-" + std::to_string(::geteuid())) / "boards").string();
    // Each of these falls back to the temporary root: a relative path, a directory that does not
    // exist, and a directory open to everyone.
    for (const auto& unusable : {std::string("relative/run"), (scratch.root / "missing").string(),
                                 (scratch.root / "open").string()}) {
        SCOPED_TRACE(unusable);
        // Re-creating and re-opening the directory on every pass is harmless and keeps the third
        // case valid.
        fs::create_directories(scratch.root / "open");
        fs::permissions(scratch.root / "open", fs::perms::all, fs::perm_options::replace);
        vboard::BoardPublication publication({unusable, scratch.root.string()});
        EXPECT_EQ(publication.directory(), fallback);
    }
}

TEST(BoardPublication, DirectoriesOthersCouldTamperWithAreRefused) {
    const std::string trelkName = "trelk-" + std::to_string(::geteuid());
    struct Case {
        const char* what;
        std::function<void(const fs::path& root, const fs::path& elsewhere)> prepare;
    };
    // Each case leaves something at trelk-<euid> or trelk-<euid>/boards that the publisher must
    // refuse.
    const Case cases[] = {
        {"a symbolic link", [&](const fs::path& root, const fs::path& elsewhere) {
             fs::create_symlink(elsewhere, root / trelkName);
         }},
        {"a regular file", [&](const fs::path& root, const fs::path&) { std::ofstream(root / trelkName) << ""; }},
        {"writable by others", [&](const fs::path& root, const fs::path&) {
             fs::create_directory(root / trelkName);
             fs::permissions(root / trelkName, fs::perms::all, fs::perm_options::replace);
         }},
        {"boards a symbolic link", [&](const fs::path& root, const fs::path& elsewhere) {
             fs::create_directory(root / trelkName);
             fs::permissions(root / trelkName, fs::perms::owner_all, fs::perm_options::replace);
             fs::create_symlink(elsewhere, root / trelkName / "boards");
         }},
        {"another user's", [&](const fs::path& root, const fs::path&) {
             fs::create_directory(root / trelkName);
             fs::permissions(root / trelkName, fs::perms::owner_all, fs::perm_options::replace);
             // Giving the directory to euid+1 needs root. Without root the case throws and is
             // skipped below.
             if (::chown((root / trelkName).c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0) {
                 throw std::runtime_error("chown needs root");
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh scratch per case keeps each case's prepared entry from affecting the next.
        Scratch scratch;
        const fs::path root = scratch.root / "tmp";
        const fs::path elsewhere = scratch.root / "elsewhere";
        fs::create_directory(root);
        fs::create_directory(elsewhere);
        try {
            c.prepare(root, elsewhere);
        } catch (const std::runtime_error&) {
            // Only a non-root run may skip. Under root a failed chown is a real error.
            if (::geteuid() != 0) continue;  // giving a directory away needs root
            throw;
        }
        try {
            vboard::BoardPublication publication({"", root.string()});
            ADD_FAILURE() << "accepted " << publication.directory();
        } catch (const std::exception& e) {
            // The error must name the directory that was refused.
            EXPECT_NE(std::string(e.what()).find(trelkName), std::string::npos) << e.what();
        }
        // Nothing was written through a link into elsewhere.
        EXPECT_EQ(entries(elsewhere), 0u);
    }
}

TEST(BoardPublication, TextIsEscapedAndPathsThatAreNotUtf8AreRefused) {
    auto board = sample();
    board.path = "/tmp/a \"quoted\" \\ name\n\x01";
    // Fixed values for the other two arguments make the output depend only on the board.
    const std::string json = vboard::publicationJson(board, 1, "2025-01-01T00:00:00+00:00");
    EXPECT_NE(json.find(R"("path": "/tmp/a \"quoted\" \\ name\u000a\u0001")"), std::string::npos) << json;
    board.path = "/tmp/caf\xc3\xa9";
    EXPECT_NE(vboard::publicationJson(board, 1, "t").find("caf\xc3\xa9"), std::string::npos);
    // Each of these byte strings is invalid UTF-8, so publicationJson throws instead of writing
    // it.
    for (const char* bad : {"/tmp/\xff", "/tmp/\xc3", "/tmp/\xc0\xaf", "/tmp/\xed\xa0\x80"}) {
        board.path = bad;
        EXPECT_THROW(vboard::publicationJson(board, 1, "t"), std::invalid_argument);
    }
}

TEST(BoardPublication, ABoardThatCannotBeAnnouncedStillRunsAndSaysWhy) {
    Scratch scratch;
    const fs::path runtime = scratch.root / "run";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    // A runtime trelk entry that is a symbolic link is refused, but the board still comes up.
    fs::create_symlink(scratch.root, runtime / "trelk");
    // The board reads its runtime root from XDG_RUNTIME_DIR, so the test points it at the scratch
    // directory. It is unset again at the end.
    ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1), 0);
    vboard::BoardOptions options;
    options.publish = true;
    {
        vboard::VirtualBoard board(options);
        EXPECT_TRUE(board.present());
        // When publication fails there is no file, and publicationError names the refused path.
        EXPECT_EQ(board.publicationFile(), "");
        EXPECT_NE(board.publicationError().find((runtime / "trelk").string()), std::string::npos)
            << board.publicationError();
    }
    fs::remove(runtime / "trelk");
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    {
        vboard::VirtualBoard board(options);
        EXPECT_EQ(board.publicationError(), "");
        const fs::path file = board.publicationFile();
        EXPECT_EQ(file.parent_path(), runtime / "trelk" / "boards");
        EXPECT_NE(readFile(file).find("\"path\": \"" + board.path() + "\""), std::string::npos);
        // Changing the firmware version rewrites the published file at once.
        board.setFirmwareVersion(2, 0, 1);
        EXPECT_NE(readFile(file).find("\"firmware\": [2, 0, 1]"), std::string::npos);
    }
    ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
