#include "support/lock_holder.hpp"

#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace trelk {

std::optional<int> flockHolderPid(const std::string& path) {
    struct ::stat status {};
    if (::stat(path.c_str(), &status) == -1) {
        return std::nullopt;
    }
    return flockHolderPid(status.st_dev, status.st_ino);
}

std::optional<int> flockHolderPid(std::uint64_t fileSystem, std::uint64_t inode) {
    // One line per lock, a waiter marked by "->" after the number:
    //   "1: FLOCK  ADVISORY  WRITE 4242 fe:00:2146657 0 EOF"
    //   "2: -> FLOCK  ADVISORY  WRITE 4243 fe:00:2146657 0 EOF"
    // The file is named by the major and minor number of its file system in hexadecimal and its
    // inode number in decimal.
    const auto device = static_cast<dev_t>(fileSystem);
    const unsigned int wantedMajor = ::major(device);
    const unsigned int wantedMinor = ::minor(device);

    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, advisory, mode, file;
        long pid = 0;
        fields >> number >> kind;
        if (kind != "FLOCK") {
            continue;  // a waiter ("->"), or a POSIX or lease lock
        }
        fields >> advisory >> mode >> pid >> file;
        if (!fields || pid <= 0) {
            continue;
        }
        unsigned int fileMajor = 0, fileMinor = 0;
        std::uint64_t fileInode = 0;
        char colon1 = 0, colon2 = 0;
        std::istringstream parts(file);
        parts >> std::hex >> fileMajor >> colon1 >> fileMinor >> colon2 >> std::dec >> fileInode;
        if (parts && colon1 == ':' && colon2 == ':' && fileMajor == wantedMajor &&
            fileMinor == wantedMinor && fileInode == inode) {
            return static_cast<int>(pid);
        }
    }
    return std::nullopt;
}

}  // namespace trelk
