#pragma once
// A running virtual board announces itself to other programs of the same user (`trelk list`) with
// a small JSON file in a per-user directory:
//
//   $XDG_RUNTIME_DIR/trelk/boards/   when XDG_RUNTIME_DIR is an absolute path naming a directory
//                                    that belongs to the user and that nobody else may enter
//   /tmp/trelk-<uid>/boards/         otherwise (<uid>: the effective user id)
//
// The directories below the base are created with mode 0700 and refused when they are symbolic
// links, not directories, owned by another user, or writable by others. The file is named
// "<pid>-<n>.json" and holds one object:
//
//   {"path": "<device path>", "pty": "<pty slave>", "pid": <pid>, "serial_number": <int>,
//    "firmware": [major, minor, patch], "started_utc": "YYYY-MM-DDTHH:MM:SS+00:00"}
//
// It is written under an unpredictable temporary name, locked and renamed into place, so a reader
// sees either no file or a whole one. The publisher holds an exclusive flock on the file for as
// long as it is published, and removes the file when it ends; a file whose flock a reader can take
// (LOCK_EX | LOCK_NB) was left by a board that died without cleaning up. docs/virtual-board.md
// tells readers how to use this.
#include <cstdint>
#include <string>

namespace vboard {

// What the file says about a board.
struct PublishedBoard {
    std::string path;  // the device path a driver opens (absolute)
    std::string pty;   // the pseudo-terminal's slave behind it
    std::uint32_t serialNumber = 0;
    std::uint8_t firmware[3] = {0, 0, 0};
};

// Where the directory lives; the default reads XDG_RUNTIME_DIR. Tests point both elsewhere.
struct PublicationRoots {
    std::string runtimeDir;            // empty or unusable: use the fallback
    std::string fallbackParent = "/tmp";
    static PublicationRoots fromEnvironment();
};

class BoardPublication {
public:
    // Finds or creates the directory and chooses the file name; publishes nothing yet. Throws
    // std::system_error (an OS call failed) or std::runtime_error (a directory that is not safe
    // to use), with a message that names the path and says what to do.
    explicit BoardPublication(const PublicationRoots& roots = PublicationRoots::fromEnvironment());
    ~BoardPublication();
    BoardPublication(const BoardPublication&) = delete;
    BoardPublication& operator=(const BoardPublication&) = delete;

    // Writes the file anew (atomically); the first call makes it appear. On failure the file
    // published before, if any, stays as it was, and the error is thrown as above.
    void publish(const PublishedBoard& board);

    // The published file's path (whether or not publish() has run yet).
    const std::string& file() const { return file_; }
    const std::string& directory() const { return directory_; }

private:
    std::string directory_;
    std::string name_;
    std::string file_;
    std::string startedUtc_;
    int dirFd_ = -1;
    int fileFd_ = -1;  // the published file, flocked; -1 before the first publish()
};

// The JSON text of a board's file; throws std::invalid_argument for a path that is not UTF-8.
std::string publicationJson(const PublishedBoard& board, long pid, const std::string& startedUtc);

}  // namespace vboard
