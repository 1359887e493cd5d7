#pragma once
// Who holds a file: the process that the kernel lists as holding an flock on it, read from
// /proc/locks without touching the file's locks. For messages such as "held by process 1234":
// the answer may be out of date as soon as it is read, and a holder in another pid namespace,
// or one that passed its descriptor on and has since exited, cannot be named exactly.
#include <cstdint>
#include <optional>
#include <string>

namespace trelk {

// The pid holding an flock on `path` (symbolic links followed), or std::nullopt when nobody
// does, the path cannot be examined, or the kernel does not name the holder. Processes only
// waiting for the lock are not holders. Never throws, never waits.
std::optional<int> flockHolderPid(const std::string& path);

// The same for the file with this identity: `fileSystem` is the st_dev and `inode` the st_ino
// of its stat record.
std::optional<int> flockHolderPid(std::uint64_t fileSystem, std::uint64_t inode);

}  // namespace trelk
