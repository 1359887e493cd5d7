/*
 * Publishes a description of a running board as a JSON file in a per-user directory, for other
 * processes to find. The constructor picks the base (XDG_RUNTIME_DIR when it passes the ownership
 * and permission test, else the fallback parent with the uid in the directory name). It then opens
 * or creates trelk and its boards directory through descriptors after checking their owner and
 * mode, and fixes a file name from the pid and a process-wide counter. publish writes the JSON to
 * a random dot-named temporary, locks it and renames it over that name. The descriptor it keeps
 * holds the lock until the next publish or the destructor.
 */
#include "virtual/board_publication.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <system_error>

namespace vboard {

namespace {

// Throws with the current errno, so it must be called right after the failing call, before
// anything else can change errno.
[[noreturn]] void failCall(const std::string& what) {
    throw std::system_error(errno, std::system_category(), what);
}

// Owns one descriptor and closes it on destruction unless release has handed it on; copying is
// disabled so it is closed only once.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Opens (creating it 0700 if missing) the directory `name` below `parentFd`, and refuses one that
// another user could change under us: not a directory, a symbolic link, someone else's, or open
// to writes by others.
int openPrivateDirectory(int parentFd, const std::string& name, const std::string& shown) {
    // An existing entry is not an error here; what it is gets checked after opening. O_NOFOLLOW
    // makes a symbolic link fail with ELOOP, and O_DIRECTORY makes a non-directory fail with
    // ENOTDIR.
    if (::mkdirat(parentFd, name.c_str(), 0700) != 0 && errno != EEXIST) failCall("mkdir " + shown);
    const int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOTDIR || errno == ELOOP) {
            throw std::runtime_error(shown + " is not a directory (or is a symbolic link); remove it so that a "
                                             "private directory can be made there");
        }
        failCall("open " + shown);
    }
    // The owner and mode checks run on the opened descriptor, so they concern the same directory
    // that the caller later uses through it; the guard closes it if a check throws.
    Fd guard(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) failCall("fstat " + shown);
    if (st.st_uid != ::geteuid()) {
        throw std::runtime_error(shown + " belongs to uid " + std::to_string(st.st_uid) + ", not to you (uid " +
                                 std::to_string(::geteuid()) + "); it cannot be trusted, remove it");
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        throw std::runtime_error(shown + " is writable by other users; make it private (chmod 700) or remove it");
    }
    return guard.release();
}

// XDG_RUNTIME_DIR as the base directory, when it is one only its owner may use.
bool usableRuntimeDir(const std::string& dir) {
    // Only an absolute path qualifies, so an unset variable falls back; the directory must grant
    // its group and others no permission at all.
    if (dir.empty() || dir.front() != '/') return false;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// Whole seconds; the offset is written as a fixed +00:00 because gmtime_r gives UTC.
std::string utcNow() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm {};
    ::gmtime_r(&now, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
    return text;
}

// Walks one sequence at a time from its lead byte, 1 to 4 bytes, each continuation of the form
// 10xxxxxx. For example C0 AF decodes to 0x2F, below the 0x80 a two-byte form needs, so it is
// refused as overlong.
bool validUtf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1Fu;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0Fu;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07u;
        } else {
            return false;
        }
        // The sequence's last byte must lie inside the text, so a sequence cut off at the end
        // fails.
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3Fu);
        }
        // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
        static constexpr std::uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        if (cp < smallest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

std::string jsonString(const std::string& text, const char* what) {
    if (!validUtf8(text)) {
        throw std::invalid_argument(std::string(what) + " is not valid UTF-8 text, so it cannot be published");
    }
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

// Eight bytes from getrandom, retried after EINTR and after short reads, written as 16 lowercase
// hex digits.
std::string randomSuffix() {
    unsigned char bytes[8];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            failCall("getrandom");
        }
        got += static_cast<std::size_t>(n);
    }
    std::string text;
    for (const unsigned char b : bytes) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        text += hex;
    }
    return text;
}

// Makes names differ between publications in one process: the first is <pid>-0.json, the next
// <pid>-1.json.
std::atomic<unsigned> nextPublication{0};

}  // namespace

// runtimeDir stays empty when the variable is unset, and usableRuntimeDir then refuses it.
PublicationRoots PublicationRoots::fromEnvironment() {
    PublicationRoots roots;
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR")) roots.runtimeDir = dir;
    return roots;
}

// One JSON line ending in a newline; a path or time that is not UTF-8 throws invalid_argument
// naming it, and numbers are written unquoted in decimal.
std::string publicationJson(const PublishedBoard& board, long pid, const std::string& startedUtc) {
    return "{\"path\": " + jsonString(board.path, "the device path") +
           ", \"pty\": " + jsonString(board.pty, "the pty path") + ", \"pid\": " + std::to_string(pid) +
           ", \"serial_number\": " + std::to_string(board.serialNumber) + ", \"firmware\": [" +
           std::to_string(board.firmware[0]) + ", " + std::to_string(board.firmware[1]) + ", " +
           std::to_string(board.firmware[2]) + "], \"started_utc\": " + jsonString(startedUtc, "the time") + "}\n";
}

// startedUtc_ is taken once here, so every publish of this object reports the same start time.
BoardPublication::BoardPublication(const PublicationRoots& roots) : startedUtc_(utcNow()) {
    std::string base;
    std::string trelkName;
    if (usableRuntimeDir(roots.runtimeDir)) {
        base = roots.runtimeDir;
        trelkName = "trelk";
    } else {
        base = roots.fallbackParent;
        trelkName = "trelk-" + std::to_string(::geteuid());
    }
    // Each level is opened relative to its parent's descriptor; the base and trelk descriptors
    // close when the constructor ends, and only dirFd_ stays open for publish and the destructor.
    const Fd baseFd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (baseFd.get() < 0) failCall("open " + base);
    const std::string trelkDir = base + "/" + trelkName;
    const Fd trelkFd(openPrivateDirectory(baseFd.get(), trelkName, trelkDir));
    directory_ = trelkDir + "/boards";
    dirFd_ = openPrivateDirectory(trelkFd.get(), "boards", directory_);
    name_ = std::to_string(::getpid()) + "-" + std::to_string(nextPublication.fetch_add(1)) + ".json";
    file_ = directory_ + "/" + name_;
}

BoardPublication::~BoardPublication() {
    if (fileFd_ >= 0) {
        // Remove the name only while it is still our file: a reader may have removed it already.
        struct stat ours {};
        struct stat named {};
        // Same device and inode means the name still leads to the file we hold; the lookup does
        // not follow a symbolic link placed there.
        if (::fstat(fileFd_, &ours) == 0 && ::fstatat(dirFd_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            ours.st_dev == named.st_dev && ours.st_ino == named.st_ino) {
            ::unlinkat(dirFd_, name_.c_str(), 0);
        }
        ::close(fileFd_);
    }
    ::close(dirFd_);
}

// Can be called again to replace the published content; each call writes a whole new file rather
// than changing the old one in place.
void BoardPublication::publish(const PublishedBoard& board) {
    const std::string text = publicationJson(board, static_cast<long>(::getpid()), startedUtc_);
    // A dot name that readers skip, and that nobody can guess to plant something there first.
    const std::string temporary = "." + name_ + "." + randomSuffix();
    // O_EXCL with O_NOFOLLOW fails rather than open anything already at that name, and mode 0600
    // keeps the content to the owner.
    Fd fd(::openat(dirFd_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) failCall("create " + directory_ + "/" + temporary);
    // Removes the temporary on any throw before the rename; it refers to temporary, which outlives
    // it in this scope.
    struct Unlink {
        int dir;
        const std::string& name;
        bool armed = true;
        ~Unlink() {
            if (armed) ::unlinkat(dir, name.c_str(), 0);
        }
    } unlinkTemporary{dirFd_, temporary};
    // Locked before it has its name, so no reader ever finds it unlocked while we live.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) failCall("flock " + directory_ + "/" + temporary);
    // write may take only part of the text; the loop resumes where it stopped and retries after
    // EINTR.
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            failCall("write " + directory_ + "/" + temporary);
        }
        done += static_cast<std::size_t>(n);
    }
    // renameat replaces any earlier file of that name in one step, so readers see either the old
    // content or the new one whole.
    if (::renameat(dirFd_, temporary.c_str(), dirFd_, name_.c_str()) != 0) failCall("rename to " + file_);
    unlinkTemporary.armed = false;
    // The file it replaced stays locked until here, so it never looked abandoned.
    if (fileFd_ >= 0) ::close(fileFd_);
    // The new descriptor stays open to hold the lock until the next publish or the destructor.
    fileFd_ = fd.release();
}

}  // namespace vboard
