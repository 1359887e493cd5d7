#pragma once
// The id of the calling process, for code outside serial/ that must tell a forked child from
// the process that opened something.
namespace trelk {

int currentProcessId() noexcept;

}  // namespace trelk
