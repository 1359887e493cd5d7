#pragma once
// Timing of a board session. Every user gets the compiled-in time-outs of constants.hpp; the
// tests build sessions with shorter ones so that time-outs, the current-range fallback and hard
// resets run through the same machinery in a fraction of a second.
#include <chrono>
#include <string>

#include "trelk/constants.hpp"

namespace trelk {

struct SessionTiming {
    // Every reply time-out is its constant multiplied by this factor (1 for every user).
    double timeoutScale = 1.0;
    // Pause between closing and reopening the link in a hard reset.
    std::chrono::milliseconds hardResetDelay = HardResetDelay;
    // How long the reopening waits for another process that took the device meanwhile. That
    // process may itself wait for the machine-wide reset lock this hard reset holds, so the
    // wait must end: after three restart delays the reset fails, naming the device and holder.
    std::chrono::milliseconds reopenLockTimeout = 3 * HardResetDelay;
    // Name and retry interval of the inter-process lock that serialises hard resets.
    std::string hardResetLockName = "TrelkHardReset";
    std::chrono::milliseconds hardResetLockRetry{500};
    // How long the link may lie unused between commands that read their own answers before the
    // receive thread takes it back (see LinkReader): long enough to span the gap between two
    // commands of a script that computes a little between them, short enough that bytes the board
    // sends unasked (a restart it announces, a lost device) are seen soon. A command reads what
    // came meanwhile before its request goes out, so nothing is taken for its answer that the
    // board sent before it.
    std::chrono::microseconds linkLeftFor{10'000};
};

}  // namespace trelk
