#include "virtual/device_link.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace vboard {

namespace {

std::string readLink(const std::string& path) {
    std::vector<char> buffer(4096);
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return {};
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

}  // namespace

DeviceLink::DeviceLink(const std::string& target, const std::string& path) : path_(path), target_(target) {
    // symlink() itself refuses an existing name, atomically: there is no moment at which a file
    // someone else put there could be replaced.
    if (::symlink(target.c_str(), path_.c_str()) != 0) {
        if (errno == EEXIST) {
            throw std::system_error(errno, std::system_category(),
                                    "refusing to replace " + path_ +
                                        ", which already exists (if a board that was killed left it, remove it)");
        }
        throw std::system_error(errno, std::system_category(), "symlink " + path_);
    }
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0) {
        const int saved = errno;
        ::unlink(path_.c_str());
        throw std::system_error(saved, std::system_category(), "lstat " + path_);
    }
    device_ = st.st_dev;
    inode_ = st.st_ino;
}

DeviceLink::~DeviceLink() {
    // A link made in its place may reuse the inode number of ours, so the target is compared too.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && st.st_dev == device_ && st.st_ino == inode_ &&
        readLink(path_) == target_) {
        ::unlink(path_.c_str());
    }
}

std::string absolutePath(const std::string& path) {
    if (path.empty() || path.front() == '/') return path;
    std::vector<char> buffer(4096);
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) throw std::system_error(errno, std::system_category(), "getcwd");
        buffer.resize(buffer.size() * 2);
    }
    std::string dir(buffer.data());
    if (dir.back() != '/') dir += '/';
    return dir + path;
}

}  // namespace vboard
