/*
 * Keeps the one installed check in an atomic pointer, so any thread may set or call it without a
 * lock.
 */
#include "support/wait_interrupt.hpp"

#include <atomic>

namespace trelk {

namespace {
std::atomic<WaitInterruptCheck> installedCheck{nullptr};
}  // namespace

void setWaitInterruptCheck(WaitInterruptCheck check) noexcept { installedCheck.store(check); }

void checkWaitInterrupted() {
    // Loading once into a local means a concurrent reset to nullptr cannot leave a null pointer to
    // call.
    if (const WaitInterruptCheck check = installedCheck.load()) check();
}

}  // namespace trelk
