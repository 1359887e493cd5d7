#pragma once
// A symbolic link that the virtual board puts somewhere for a driver to open, made so that it
// never takes a path from anyone: it is created only where nothing exists (no check before, no
// rename over), and removed at the end only while that path still holds this very link.
#include <sys/types.h>

#include <string>

namespace vboard {

class DeviceLink {
public:
    // Creates `path` pointing at `target`. Anything already at `path` (a file, a directory, a
    // link of another board or another user) is left alone and std::system_error(EEXIST) is
    // thrown; other failures throw std::system_error naming the path.
    DeviceLink(const std::string& target, const std::string& path);
    ~DeviceLink();
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string target_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// `path` made absolute against the working directory, without resolving any link, so that a
// later change of directory cannot make it name something else.
std::string absolutePath(const std::string& path);

}  // namespace vboard
