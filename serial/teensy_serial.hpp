#pragma once
// TeensySerial: the byte link to the board's USB serial device. It opens the device, holds an
// exclusive advisory flock on it for as long as it is open, puts it into raw mode (the line
// speed stays as the device had it), and offers one blocking read and one write of byte
// buffers. It knows nothing of packets.
//
// Every failure is thrown as std::system_error; its what() is the message, ": " and the text of
// the error number (see open, read, write).
//
// Threads: no lock of its own. One thread reads (read, waitReadable) while another writes;
// open and close must not overlap either.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "serial/file.hpp"

namespace trelk {

class WakeupEvent;

class TeensySerial {
public:
    TeensySerial() = default;
    // close()
    ~TeensySerial();
    TeensySerial(const TeensySerial&) = delete;
    TeensySerial& operator=(const TeensySerial&) = delete;

    // Opens `path` (a character device; symbolic links are followed) for reading and writing,
    // not as controlling terminal and closed across exec; waits for an exclusive flock on it as
    // long as another process holds one; then switches it to raw mode (8 bits, no parity, no
    // processing, no echo, reads return once one byte is there). Throws std::system_error:
    //   stat fails              system category, its errno,  "attempting to stat <path>"
    //   not a character device  generic category, ENODEV,    "<path> is not a device"
    //   open fails              system category, its errno,  "opening <path>"
    //   flock fails             system category, its errno,  "attempting to lock <path>"
    //   held by this process    system category, EBUSY,      "attempting to lock <path>"
    //   tcgetattr fails         system category, its errno,  "tcgetattr on <path>"
    //   tcsetattr fails         system category, its errno,  "tcsetattr on <path>"
    // A device that another TeensySerial of this same process holds is refused at once instead
    // of waiting for ourselves. After any failure the link is closed and may be opened again.
    // Calling open on an open link throws EBUSY "opening <path>" and leaves the link as it was.
    void open(const std::string& path);

    // Appends the next bytes from the device to `buffer`, at most 1024, waiting until there is
    // at least one. The bytes already in `buffer` stay in front. Zero bytes appended means end
    // of file (the device went away). Throws std::system_error(errno, "read"); the buffer is
    // then as it was and the link stays open.
    void read(std::vector<std::uint8_t>& buffer) const;

    // Switches the open device to non-blocking mode for an event loop that waits in
    // waitReadable() and reads with readAvailable(); read() is then no longer for it (it would
    // throw EAGAIN). Writes are unaffected: write() waits for room itself. Throws
    // std::system_error(errno, "fcntl"). A reopened link starts in blocking mode again.
    void setNonBlocking() const;
    // One read of at most `capacity` bytes into `dest`, without waiting in non-blocking mode.
    // Returns the count; 0 means end of file (the device went away); std::nullopt means nothing
    // is waiting. Throws std::system_error(errno, "read"); the link stays open.
    std::optional<std::size_t> readAvailable(std::uint8_t* dest, std::size_t capacity) const;
    // Writes the whole buffer and returns its size: one write whenever the device has room for
    // it (the usual case). Should it take only part, or have no room in non-blocking mode, the
    // rest follows once poll() reports room. An empty buffer returns 0 without a system call.
    // Throws std::system_error(errno, "write") (or "poll"); the link stays open.
    std::uint64_t write(const std::vector<std::uint8_t>& buffer) const;
    // The same, without a vector.
    std::uint64_t write(const std::uint8_t* data, std::size_t size) const;

    // Closes the device (releasing the flock); the result of the close is ignored. Closing a
    // closed link does nothing.
    void close();

    // 0: nothing. Otherwise closes the link and throws
    // std::system_error(errorNumber, std::system_category(), message).
    void condCloseAndThrowError(int errorNumber, const std::string& message);

    bool isOpen() const noexcept;

    // Blocks until the device has bytes to read or reports hang-up/error (returns true: the
    // following read() reports what happened), or until `wake` is signalled (returns false;
    // `wake` stays signalled). When both are ready, `wake` wins. On a closed link returns true
    // at once (the following read() fails with EBADF). Retries on EINTR. A failing poll throws
    // std::system_error(errno, std::system_category(), "poll").
    bool waitReadable(const WakeupEvent& wake) const;

private:
    File file_;
    // The device number this link has registered as held by this process, while it is open.
    std::optional<std::uint64_t> heldDevice_;
};

}  // namespace trelk
