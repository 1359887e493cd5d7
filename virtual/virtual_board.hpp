#pragma once
// A virtual TRELK board: the board's firmware emulated behind a real pseudo-terminal.
//
// The board publishes the pty's slave under a stable symbolic-link path, so a driver opens it
// exactly as it opens /dev/ttyACM0 (character device, flock, termios). It serves the packet
// protocol on its own native thread with its own encoder and decoder (it shares no code with
// the driver), keeps a log of every complete request, runs a small deterministic physical model
// (docs/virtual-board.md), and injects faults on demand.
//
// Every method is thread-safe. The destructor stops the thread, closes the pty and removes the link
// and the announcement.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vboard {

struct BoardOptions {
    // Where to publish the device. Empty: "<fresh private directory>/ttyTRELK". Otherwise a
    // symbolic link made there (never over anything that exists: the constructor throws
    // std::system_error(EEXIST) instead) to the board's own link in its private directory, which
    // follows the pty across restarts; a relative path is made absolute first. Must not contain
    // a NUL byte (std::invalid_argument).
    std::string linkPath;
    std::uint64_t seed = 1;
    std::uint32_t serialNumber = 0x00C0FFEE;
    std::uint8_t firmwareMajor = 1;
    std::uint8_t firmwareMinor = 12;
    std::uint8_t firmwarePatch = 5;
    // Announce the board in the user's board directory for as long as it runs
    // (virtual/board_publication.hpp). A board that cannot be announced still runs: see
    // publicationError().
    bool publish = false;
    // How fast the board's clock runs against real time (1.0002: 200 ppm fast); see setClockRate.
    double clockRate = 1.0;
};

// One complete request as the board received it.
struct LoggedRequest {
    int type;                         // type code, 0..63 (header >> 10)
    std::vector<std::uint8_t> bytes;  // the whole packet, header included, wire order
};

// What the board does with a hard-reset request.
enum class HardResetMode {
    Restart,       // answer HardResetImminent (7), vanish, come back under the same path
    Fail,          // answer HardResetFailed (1)
    NotSupported,  // answer HardResetNotSupported (8)
    Status,        // answer the status given to setHardResetMode
};

// Content of the AER output words while events are requested.
enum class EventPattern {
    Model,    // spikes of the chip model (addresses 0..7, timestamps in 1.024 ms units)
    Counter,  // word i of the stream is (i mod 65536): lets a reader count lost events
};

class VirtualBoard {
public:
    explicit VirtualBoard(BoardOptions options = {});
    ~VirtualBoard();
    VirtualBoard(const VirtualBoard&) = delete;
    VirtualBoard& operator=(const VirtualBoard&) = delete;

    // The published device path (the symbolic link).
    const std::string& path() const;
    // The file that announces the board, or empty when it is not announced.
    std::string publicationFile() const;
    // Why a board asked to announce itself is not (or no longer fully) announced; empty if it is.
    std::string publicationError() const;
    // False while the device has vanished (after vanishNow, or during a hard-reset restart).
    bool present() const;
    // Waits until the device is present again; false on time-out.
    bool waitPresent(std::chrono::milliseconds timeout) const;
    // How many times the device has appeared: 1 after construction, one more at every return
    // (hard-reset restart or reappear()). Lets a test tell "back again" from "never gone".
    std::uint64_t generation() const;
    // Waits until generation() >= `generation` and the device is present; false on time-out.
    bool waitGeneration(std::uint64_t generation, std::chrono::milliseconds timeout) const;

    // Why the board stopped serving on its own (its poll of the device failed in a way that does
    // not pass, such as a descriptor closed under it by other code of the process); empty while it
    // serves. A board that stopped answers nothing more; what is left is to destroy it.
    std::string servingError() const;
    // Waits until the board stops serving on its own; false on time-out.
    bool waitServingError(std::chrono::milliseconds timeout) const;

    // ---- Request log
    std::vector<LoggedRequest> requests() const;
    void clearRequests();
    // Waits until at least `count` requests are logged; false on time-out.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

    // ---- Model settings
    void setFirmwareVersion(std::uint8_t major, std::uint8_t minor, std::uint8_t patch);
    void setSerialNumber(std::uint32_t serialNumber);
    // Position of the range switch of a switchable current input (ADC channel 20, 21, 30, 31).
    void setRangeSwitchLow(int adcChannel, bool low);
    // Time constant of the low-pass between a DAC output and what the ADC samples.
    void setTimeConstant(std::chrono::microseconds tau);
    // Samples in an acquisition reply; 0 follows the stored waveform (at least 1, at most 511).
    void setSampleCount(int count);
    // AER output events per second while events are requested, at most 1e8 (a faster paced
    // stream would never reach its end); 0 sends as fast as the pty carries.
    void setEventRate(double eventsPerSecond);
    // How fast the board's clock runs against real time, 0.001 to 1000: the event timestamps and the
    // length of a requested stream follow it (1.0002: a crystal 200 ppm fast; 10: a board whose
    // 13-bit timestamps wrap every 0.84 s, for tests of many wraps).
    void setClockRate(double rate);
    void setEventPattern(EventPattern pattern);
    void setHardResetMode(HardResetMode mode, std::uint8_t status = 0);
    // How long the device stays away in a Restart hard reset.
    void setRestartDelay(std::chrono::milliseconds delay);
    // Serial number the board has after its next restart (nullopt: unchanged).
    void setSerialNumberAfterRestart(std::optional<std::uint32_t> serialNumber);
    // How long the board keeps trying to write to a reader that takes nothing before it drops
    // what it has not sent yet (default 2 s).
    void setWriteStallTimeout(std::chrono::milliseconds timeout);

    // Model state, for tests.
    std::uint16_t dacCode(int dacChannel) const;
    std::vector<std::uint16_t> storedWaveform() const;
    std::uint8_t ledIntensity() const;
    int bitDepth() const;
    std::vector<std::uint32_t> chipEvents() const;  // chip input events received, in order
    // True while an AER output stream runs (from RequestEvents until its type 6 packet, or until
    // it is dropped because nobody reads).
    bool streaming() const;
    // Waits until no AER output stream runs; false on time-out.
    bool waitStreamEnd(std::chrono::milliseconds timeout) const;

    // ---- Faults on demand. Each applies once, to the next reply (or request) it names.
    void dropNextReply();                         // no answer to the next request
    void dropRepliesOfType(int requestType);      // no answer to any request of this type (-1: stop)
    void replaceNextReplyWithStatus(std::uint8_t status);
    void replaceNextReplyWithBytes(std::vector<std::uint8_t> bytes);
    void splitNextReply(std::chrono::microseconds gap);  // one byte per write, `gap` apart
    void mergeNextReplyWithFollowing();                  // next reply and the one after in one write
    void sendRaw(std::vector<std::uint8_t> bytes);       // unsolicited bytes, now
    void vanishNow();                                    // device gone: master closed, link removed
    void vanishOnNextRequest();                          // gone mid-request: request read, no answer
    // The next `count` AER output events are reported `ticks` board ticks (1 to 8191) after their
    // stamp: events stamped after them go out first, as from a chip that reports late.
    void reportNextEventsLate(std::uint32_t ticks, std::uint32_t count = 1);
    // Brings a vanished device back under the same path.
    void reappear();

    // ---- Traffic counters (for the command-line summary)
    struct Counters {
        std::uint64_t requests = 0;
        std::uint64_t bytesIn = 0;
        std::uint64_t bytesOut = 0;
        std::uint64_t eventsSent = 0;
    };
    Counters counters() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vboard
