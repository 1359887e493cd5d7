#pragma once
// TeensySerial: the byte link to the board's USB serial device. It opens the device, holds an
// exclusive advisory flock on it for as long as it is open, puts it into raw mode (the line
// speed stays as the device had it), and offers reads and writes of byte buffers. It knows
// nothing of packets. Closing the link gives the device back its terminal settings as open()
// found them, so a terminal opened by mistake does not stay in raw mode.
//
// Every failure is thrown as std::system_error; its what() is the message, ": " and the text of
// the error number (see open, read, write). A call interrupted by a signal handler is tried
// again; signals never make an operation fail.
//
// Fork: a child process made by fork() does not inherit the link. Its copy of the descriptor
// is closed in the child at once (so the device's flock stays with this process alone, and a
// new open elsewhere does not wait for the child), and in the child read, readAvailable, write
// and waitReadable throw std::system_error(EBADF, system category,
// "<path> was opened by process <pid>; a forked child cannot use it, open the device in the
// child instead"). close() in the child leaves the device's settings alone.
//
// Threads: no lock of its own. One thread reads (read, readAvailable, waitReadable) while
// another writes; open and close must not overlap either.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "serial/file.hpp"

namespace trelk {

class WakeupEvent;

class TeensySerial {
public:
    TeensySerial();
    // close()
    ~TeensySerial();
    TeensySerial(const TeensySerial&) = delete;
    TeensySerial& operator=(const TeensySerial&) = delete;

    // Opens `path` (a character device; symbolic links are followed) for reading and writing,
    // not as controlling terminal and closed across exec; waits for an exclusive flock on it as
    // long as another process holds one; saves its terminal settings and switches it to raw
    // mode (8 bits, no parity, no processing, no echo, reads return once one byte is there).
    // Throws std::system_error:
    //   stat fails              system category, its errno,  "attempting to stat <path>"
    //   not a character device  generic category, ENODEV,    "<path> is not a device"
    //   open fails              system category, its errno,  "opening <path>"
    //   flock fails             system category, its errno,  "attempting to lock <path>"
    //   held by this process    system category, EBUSY,      "attempting to lock <path>"
    //   tcgetattr fails         system category, its errno,  "tcgetattr on <path>"
    //   tcsetattr fails         system category, its errno,  "tcsetattr on <path>"
    // A device that another TeensySerial of this same process holds is refused at once instead
    // of waiting for ourselves. What is locked and recorded is the device actually opened, even
    // when a symbolic link on the way changes meanwhile. After any failure the link is closed
    // and may be opened again. Calling open on an open link throws EBUSY "opening <path>" and
    // leaves the link as it was.
    void open(const std::string& path);
    // The same, but waits for another process's flock at most `lockTimeout` (zero or less: one
    // try), then throws std::system_error(ETIMEDOUT, system category,
    // "timed out waiting for <path>: held by process <pid>") or, when the system does not name
    // the holder, "... held by another process". The link is then closed.
    void open(const std::string& path, std::chrono::nanoseconds lockTimeout);
    // As open(path) without `lockTimeout` and as open(path, lockTimeout) with it, except that
    // every message of this link names the device `name` where the others name `path`. A session
    // opens the absolute path, so that a hard reset can open the same device again wherever the
    // working directory is by then, and quotes the path as its caller gave it.
    void open(const std::string& path, const std::string& name,
              std::optional<std::chrono::nanoseconds> lockTimeout = std::nullopt);

    // Appends the next bytes from the device to `buffer`, at most 1024, waiting until there is
    // at least one (also after setNonBlocking). The bytes already in `buffer` stay in front.
    // Zero bytes appended means end of file (the device went away). Throws
    // std::system_error(errno, "read"); the buffer is then as it was and the link stays open.
    void read(std::vector<std::uint8_t>& buffer) const;

    // Switches the link to non-blocking reads for an event loop that waits in waitReadable()
    // and reads with readAvailable(). Writes are unaffected: write() waits for room itself.
    // A reopened link starts in blocking mode again. Does not fail.
    void setNonBlocking() const;
    // One read of at most `capacity` bytes into `dest`; in non-blocking mode without waiting,
    // otherwise waiting for at least one byte. Returns the count; 0 means end of file (the
    // device went away); std::nullopt means nothing is waiting (non-blocking mode only).
    // Throws std::system_error(errno, "read") (or "poll"); the link stays open.
    std::optional<std::size_t> readAvailable(std::uint8_t* dest, std::size_t capacity) const;
    // Writes the whole buffer and returns its size: one write whenever the device has room for
    // it (the usual case). Should it take only part, or have no room, the rest follows once
    // poll() reports room, however long that takes. An empty buffer returns 0 without a system
    // call. Throws std::system_error(errno, "write") (or "poll"); the link stays open.
    std::uint64_t write(const std::vector<std::uint8_t>& buffer) const;
    // The same, without a vector.
    std::uint64_t write(const std::uint8_t* data, std::size_t size) const;
    // The same, but waits for room no later than `deadline`: when the whole buffer could not be
    // written by then, throws std::system_error(ETIMEDOUT, system category,
    // "write to <path> timed out: the board is not reading"). The bytes that went out before
    // stay sent, so the stream is then out of step. A deadline already past still writes
    // whatever fits at once.
    std::uint64_t write(const std::uint8_t* data, std::size_t size,
                        std::chrono::steady_clock::time_point deadline) const;

    // Gives the device back the terminal settings open() found, then closes it (releasing the
    // flock); failures of both are ignored. Closing a closed link does nothing.
    void close();

    // 0: nothing. Otherwise closes the link and throws
    // std::system_error(errorNumber, std::system_category(), message).
    void condCloseAndThrowError(int errorNumber, const std::string& message);

    bool isOpen() const noexcept;

    // Blocks until the device has bytes to read or reports hang-up/error (returns true: the
    // following read() reports what happened), or until `wake` is signalled (returns false;
    // `wake` stays signalled). When both are ready, `wake` wins. On a closed link returns true
    // at once (the following read() fails with EBADF). A failing poll throws
    // std::system_error(errno, std::system_category(), "poll").
    bool waitReadable(const WakeupEvent& wake) const;
    // The same, but gives up once the device has stayed silent for `quiet` (nothing to read, no
    // wake-up).
    enum class Readiness : std::uint8_t { Readable, Woken, Quiet };
    Readiness waitReadable(const WakeupEvent& wake, std::chrono::milliseconds quiet) const;
    // Waits on the device alone, at most `limit` (rounded to the microsecond): Readable (bytes, or
    // hang-up or error: the following read tells) or Quiet. For a thread that reads the link while
    // it waits for an answer; signals restart the wait with what is left of `limit`.
    Readiness waitReadableFor(std::chrono::nanoseconds limit) const;

private:
    void openDevice(const std::string& path, const std::string& name,
                    std::optional<std::chrono::nanoseconds> lockTimeout);
    void lockDevice(const std::string& name, std::uint64_t device,
                    std::optional<std::chrono::nanoseconds> lockTimeout);
    std::uint64_t writeAll(const std::uint8_t* data, std::size_t size,
                           const std::chrono::steady_clock::time_point* deadline) const;
    // Waits for `events` on the device: true when they (or a hang-up or error) came, false when
    // `deadline` passed first. No deadline: waits without limit.
    bool waitFor(short events, const std::chrono::steady_clock::time_point* deadline) const;
    // Throws the error of a failed call, or the error of a link used in a forked child.
    [[noreturn]] void throwIoError(int errorNumber, const char* call) const;
    void throwIfForked() const;

    File file_;
    // Set by open(): the device as messages name it.
    std::string path_;
    // The process that opened the link; 0 while it is closed.
    int opener_ = 0;
    // The settings the device had when it was opened; given back on close. Set while open.
    std::unique_ptr<struct ::termios> savedSettings_;
    // The descriptor itself is always non-blocking, so that no read or write waits beyond what
    // its caller allows; this says whether readAvailable() waits for a byte. Mutable: switching
    // it is part of setting up the open link, like the descriptor flag it once was.
    mutable bool nonBlockingReads_ = false;
};

}  // namespace trelk
