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
// The members that change while the board runs are GUARDED_BY(mu) and the functions that touch
// them REQUIRES(mu), so clang checks every access. Left unannotated: what is set before the
// serving thread starts and never changed after (options, tempDir, devicePath, path, chosenLink,
// thread), the eventfd that wakes the thread (safe from any thread), and mu and changed themselves.
// The constructor and destructor, which clang does not check, touch guarded members without mu
// only while no serving thread runs (before it starts, after it is joined).
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/thread_annotations.hpp"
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
    Clock::time_point due;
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
    void run() EXCLUDES(mu);
    void stopServing(std::string why) REQUIRES(mu);
    void service(Clock::time_point now) REQUIRES(mu);
    std::optional<Clock::time_point> nextDeadline(Clock::time_point now) const REQUIRES(mu);
    void readMaster(Clock::time_point now) REQUIRES(mu);
    bool onRequest(std::vector<std::uint8_t>& packet, Clock::time_point now) REQUIRES(mu);
    void enqueue(std::vector<std::uint8_t> bytes, Clock::duration gap, Clock::time_point now) REQUIRES(mu);
    void produceStream(Clock::time_point now, std::size_t budget) REQUIRES(mu);
    void flushOutput(Clock::time_point now) REQUIRES(mu);
    void dropOutput() REQUIRES(mu);

    // Waits on `changed` (with `lk`, which holds mu) until `done()` holds or `timeout` has passed;
    // whether it holds. `done` runs with mu held and says so (REQUIRES(impl_->mu)); clang cannot
    // tell that impl_->mu there is mu here, so the two calls below go unchecked.
    template <class Done>
    bool waitUntil(trelk::UniqueLock& lk, std::chrono::milliseconds timeout, Done done) const
        REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
        const Clock::time_point deadline = Clock::now() + timeout;
        while (!done()) {
            if (changed.wait_until(lk.native(), deadline) == std::cv_status::timeout) return done();
        }
        return true;
    }

    // virtual_board_faults.cpp
    void emit(Treatment treatment, std::vector<std::uint8_t> bytes, Clock::time_point now) REQUIRES(mu);

    // virtual_board_presence.cpp
    void vanish() REQUIRES(mu);
    void appear(Clock::time_point now) REQUIRES(mu);
    void publish() REQUIRES(mu);
    void finishVanishRequest() REQUIRES(mu);
    void advanceRestart(Clock::time_point now) REQUIRES(mu);

    BoardOptions options;
    std::string tempDir;     // private: only this board writes there
    std::string devicePath;  // tempDir/ttyTRELK, the link to the pty of the moment
    std::string path;        // what a driver opens: devicePath, or the chosen link to it
    std::unique_ptr<DeviceLink> chosenLink;
    EventFd wake;

    mutable trelk::Mutex mu;
    mutable std::condition_variable changed;  // log grew, presence changed, a command finished

    BoardModel model GUARDED_BY(mu);
    AerStream stream GUARDED_BY(mu);
    std::unique_ptr<PtyDevice> device GUARDED_BY(mu);
    std::uint64_t generation GUARDED_BY(mu) = 0;
    std::vector<LoggedRequest> log GUARDED_BY(mu);
    Counters counters GUARDED_BY(mu);
    PacketFramer framer GUARDED_BY(mu);
    std::vector<std::uint8_t> packet GUARDED_BY(mu);  // scratch for the framer

    std::deque<Chunk> out GUARDED_BY(mu);
    Clock::time_point headDueAt GUARDED_BY(mu){};
    std::optional<Clock::time_point> blockedSince GUARDED_BY(mu);
    Clock::duration writeStallTimeout GUARDED_BY(mu) = DEFAULT_WRITE_STALL;
    std::deque<DelayedReply> delayed GUARDED_BY(mu);  // in request order, so by due time too

    FaultPlan faults GUARDED_BY(mu);

    Phase phase GUARDED_BY(mu) = Phase::Normal;
    Clock::time_point phaseDeadline GUARDED_BY(mu){};
    bool hostClosed GUARDED_BY(mu) = false;
    Clock::duration restartDelay GUARDED_BY(mu) = DEFAULT_RESTART_DELAY;

    bool vanishRequested GUARDED_BY(mu) = false;
    bool stopping GUARDED_BY(mu) = false;
    std::string servingError GUARDED_BY(mu);  // set when the serving thread ended on its own

    std::unique_ptr<BoardPublication> publication GUARDED_BY(mu);
    std::string publicationError GUARDED_BY(mu);

    std::thread thread;
};

}  // namespace vboard
