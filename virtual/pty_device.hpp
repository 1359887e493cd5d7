#pragma once
// One appearance of the virtual board's device: a pseudo-terminal in raw mode, published under a
// symbolic link. Destroying it is the device vanishing: master closed, link removed.
#include <memory>
#include <string>

#include "virtual/device_link.hpp"

namespace vboard {

class PtyDevice {
public:
    // Opens a new pty, puts it into raw mode and points `linkPath` at its slave. Whatever is
    // already at `linkPath` is never replaced (DeviceLink). Throws std::system_error naming the
    // failing call.
    explicit PtyDevice(const std::string& linkPath);
    ~PtyDevice();
    PtyDevice(const PtyDevice&) = delete;
    PtyDevice& operator=(const PtyDevice&) = delete;

    // Non-blocking, close-on-exec master.
    int master() const { return master_; }
    const std::string& slaveName() const { return slaveName_; }
    // Our own slave descriptor keeps the master from seeing a hang-up whenever the host closes
    // the device; letting go of it makes the host's last close visible as POLLHUP on the master.
    int heldSlave() const { return slave_; }
    void releaseHeldSlave();

private:
    std::string slaveName_;
    int master_ = -1;
    int slave_ = -1;
    std::unique_ptr<DeviceLink> link_;
};

// Creates a fresh private directory (mode 0700, unpredictable name) in $TMPDIR or /tmp, where the
// board keeps the link to its current pty; throws std::system_error.
std::string makeTemporaryDirectory();

}  // namespace vboard
