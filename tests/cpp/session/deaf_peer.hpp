#pragma once
// DeafPeer: a pseudo-terminal whose far end nobody reads, which is what a board that hangs looks
// like to its host. Shared by the session tests and the bounded-waits drill; no test framework.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace sessiontest {

class DeafPeer {
public:
    DeafPeer() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            throw std::system_error(errno, std::system_category(), "posix_openpt");
        }
        path_ = ::ptsname(master_);
    }
    ~DeafPeer() { hangUp(); }
    DeafPeer(const DeafPeer&) = delete;
    DeafPeer& operator=(const DeafPeer&) = delete;

    const std::string& path() const { return path_; }

    // Fills what the terminal holds for the reader that never comes.
    void fill() const {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) throw std::system_error(errno, std::system_category(), "open " + path_);
        const std::vector<std::uint8_t> chunk(4096, 0);
        for (;;) {
            const ssize_t n = ::write(fd, chunk.data(), chunk.size());
            if (n > 0) continue;
            const int error = errno;
            ::close(fd);
            if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) return;
            throw std::system_error(error, std::system_category(), "write to " + path_);
        }
    }

    // The board goes away: the far end hangs up.
    void hangUp() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

private:
    int master_ = -1;
    std::string path_;
};

}  // namespace sessiontest
