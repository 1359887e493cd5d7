#pragma once
// The inside of VirtualBoard, shared by its source files and by nothing else (never installed,
// never included by tests or bindings):
//
//   virtual_board.cpp           lifecycle, the serving thread, requests, the output queue, and
//                               the public accessors of the log and the model
//   virtual_board_faults.cpp    faults on demand: the public fault calls and how a reply is sent
//                               through the FaultPlan (virtual/fault_plan.hpp)
//   virtual_board_presence.cpp  the device appearing and vanishing, the hard-reset restart and
//                               the board's announcement
//
// Every member is guarded by `mu`, except those set before the thread starts and never changed
// after (options, tempDir, devicePath, path, chosenLink, wake, thread).
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "virtual/aer_stream.hpp"
#include "virtual/board_model.hpp"
#include "virtual/board_publication.hpp"
#include "virtual/device_link.hpp"
#include "virtual/fault_plan.hpp"
#include "virtual/packet_codec.hpp"
#include "virtual/pty_device.hpp"
#include "virtual/virtual_board.hpp"

namespace vboard {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds DEFAULT_RESTART_DELAY{200};
inline constexpr std::chrono::milliseconds DEFAULT_WRITE_STALL{2000};

class EventFd {
public:
    EventFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (fd_ < 0) throw std::system_error(errno, std::system_category(), "eventfd");
    }
    ~EventFd() { ::close(fd_); }
    EventFd(const EventFd&) = delete;
    EventFd& operator=(const EventFd&) = delete;
    int fd() const { return fd_; }
    void signal() const {
        const std::uint64_t one = 1;
        // A full counter still wakes the reader; nothing else can go wrong here.
        [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
    }
    void drain() const {
        std::uint64_t value;
        [[maybe_unused]] const ssize_t n = ::read(fd_, &value, sizeof value);
    }

private:
    int fd_;
};

struct Chunk {
    std::vector<std::uint8_t> bytes;
    std::size_t written = 0;
    Clock::duration gap{};  // pause after the previous chunk, before this one's first write
};

struct DelayedReply {
    Treatment treatment;
    std::vector<std::uint8_t> bytes;
};

enum class Phase {
    Normal,
    DrainingBeforeRestart,  // HardResetImminent queued: wait until it is written
    WaitingForHostClose,    // wait for the host to let go of the device (or the grace time)
    Restarting,             // gone; back at phaseDeadline
};

struct VirtualBoard::Impl {
    explicit Impl(BoardOptions opts);
    ~Impl();

    // virtual_board.cpp
    void run();
    void service(Clock::time_point now);
    std::optional<Clock::time_point> nextDeadline(Clock::time_point now) const;
    void readMaster(Clock::time_point now);
    bool onRequest(std::vector<std::uint8_t>& packet, Clock::time_point now);
    void enqueue(std::vector<std::uint8_t> bytes, Clock::duration gap, Clock::time_point now);
    void produceStream(Clock::time_point now, std::size_t budget);
    void flushOutput(Clock::time_point now);
    void dropOutput();

    // virtual_board_faults.cpp
    void emit(Treatment treatment, std::vector<std::uint8_t> bytes, Clock::time_point now);

    // virtual_board_presence.cpp
    void vanish();
    void appear(Clock::time_point now);
    void publish();
    void finishVanishRequest();
    void advanceRestart(Clock::time_point now);

    BoardOptions options;
    std::string tempDir;     // private: only this board writes there
    std::string devicePath;  // tempDir/ttyTRELK, the link to the pty of the moment
    std::string path;        // what a driver opens: devicePath, or the chosen link to it
    std::unique_ptr<DeviceLink> chosenLink;
    EventFd wake;

    mutable std::mutex mu;
    mutable std::condition_variable changed;  // log grew, presence changed, a command finished

    BoardModel model;
    AerStream stream;
    std::unique_ptr<PtyDevice> device;
    std::uint64_t generation = 0;
    std::vector<LoggedRequest> log;
    Counters counters;
    PacketFramer framer;
    std::vector<std::uint8_t> packet;  // scratch for the framer

    std::deque<Chunk> out;
    Clock::time_point headDueAt{};
    std::optional<Clock::time_point> blockedSince;
    Clock::duration writeStallTimeout = DEFAULT_WRITE_STALL;
    std::multimap<Clock::time_point, DelayedReply> delayed;  // by due time, which follows arrival

    FaultPlan faults;

    Phase phase = Phase::Normal;
    Clock::time_point phaseDeadline{};
    bool hostClosed = false;
    Clock::duration restartDelay = DEFAULT_RESTART_DELAY;

    bool vanishRequested = false;
    bool stopping = false;

    std::unique_ptr<BoardPublication> publication;
    std::string publicationError;

    std::thread thread;
};

}  // namespace vboard
