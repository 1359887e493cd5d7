/*
 * Returns the calling process's id as an int, asked of getpid().
 */
#include "serial/process_id.hpp"

#include <unistd.h>

namespace trelk {

// Not cached, so a forked child gets its own id.
int currentProcessId() noexcept { return static_cast<int>(::getpid()); }

}  // namespace trelk
