#pragma once
// A way for the program that embeds the driver to end a wait that has no bound of its own.
//
// Waiting for a device that another process holds retries through signals, so that a timer or a
// child's exit does not fail the open. A user's Ctrl-C must still end that wait: after every
// interrupted wait the layer calls the check installed here, which may throw to stop waiting (the
// Python module installs one that raises KeyboardInterrupt when a handler asks for it). No check
// is installed by default, and the check must be safe to call from any thread.
namespace trelk {

using WaitInterruptCheck = void (*)();

void setWaitInterruptCheck(WaitInterruptCheck check) noexcept;

// Calls the installed check, if any; lets what it throws through.
void checkWaitInterrupted();

}  // namespace trelk
