#include "virtual/virtual_board.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "virtual/aer_stream.hpp"
#include "virtual/board_model.hpp"
#include "virtual/board_publication.hpp"
#include "virtual/device_link.hpp"
#include "virtual/packet_codec.hpp"
#include "virtual/pty_device.hpp"

namespace vboard {

namespace {

using Clock = std::chrono::steady_clock;

// After answering HardResetImminent the board waits this long at most for the host to close the
// device before it vanishes anyway (a real Teensy does not wait at all, but a host that has not
// read the status yet would lose it).
constexpr std::chrono::seconds HOST_CLOSE_GRACE{2};
constexpr std::chrono::milliseconds DEFAULT_RESTART_DELAY{200};
constexpr std::chrono::milliseconds DEFAULT_WRITE_STALL{2000};
// Unpaced stream data is made in slices of this size, and only when everything before has been
// written, so a reply never waits behind more than one slice.
constexpr std::size_t STREAM_SLICE_BYTES = 16 * 1024;
constexpr std::size_t PACED_BUDGET_BYTES = 256 * 1024;
constexpr int SLICES_PER_TURN = 8;
constexpr std::size_t LOG_KEPT = std::size_t{1} << 20;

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

// How one reply is to be delivered; fixed when its request arrives, so a fault armed before a
// request applies to that request's answer even when the answer comes later (C2F).
struct Treatment {
    bool drop = false;
    std::optional<std::vector<std::uint8_t>> replacement;
    std::optional<std::chrono::microseconds> split;
    bool merge = false;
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
    Restarting,             // gone; back at restartAt
};

}  // namespace

struct VirtualBoard::Impl {
    explicit Impl(BoardOptions opts);
    ~Impl();

    void run();
    void service(Clock::time_point now);
    std::optional<Clock::time_point> nextDeadline(Clock::time_point now) const;
    void readMaster(Clock::time_point now);
    bool onRequest(std::vector<std::uint8_t>& packet, Clock::time_point now);
    Treatment takeTreatment(int requestType);
    void emit(Treatment treatment, std::vector<std::uint8_t> bytes, Clock::time_point now);
    void enqueue(std::vector<std::uint8_t> bytes, Clock::duration gap, Clock::time_point now);
    void produceStream(Clock::time_point now, std::size_t budget);
    void flushOutput(Clock::time_point now);
    void dropOutput();
    void vanish();
    void appear(Clock::time_point now);
    void publish();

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
    std::multimap<Clock::time_point, DelayedReply> delayed;  // by due time, then arrival

    // Faults.
    bool dropNext = false;
    int dropType = -1;
    std::optional<std::uint8_t> replaceStatus;
    std::optional<std::vector<std::uint8_t>> replaceBytes;
    std::optional<std::chrono::microseconds> splitGap;
    bool mergeNext = false;
    std::optional<std::vector<std::uint8_t>> held;  // a reply waiting to go out with the next one
    bool vanishOnNext = false;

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

VirtualBoard::Impl::Impl(BoardOptions opts)
    : options(std::move(opts)), model(options), stream(options.seed, Clock::now()) {
    stream.setClockRate(options.clockRate);
    if (options.linkPath.find('\0') != std::string::npos) {
        throw std::invalid_argument("the link path contains a NUL byte; give the path without it");
    }
    path = absolutePath(options.linkPath);
    tempDir = makeTemporaryDirectory();
    devicePath = tempDir + "/ttyTRELK";
    if (path.empty()) path = devicePath;
    try {
        appear(Clock::now());
        // The chosen path never changes hands while the board runs: restarts only replace the link
        // in the private directory that it points to, where nobody else can put theirs.
        if (path != devicePath) chosenLink = std::make_unique<DeviceLink>(devicePath, path);
        if (options.publish) {
            try {
                publication = std::make_unique<BoardPublication>();
                publish();
            } catch (const std::exception& e) {
                publication.reset();
                publicationError = e.what();
            }
        }
        thread = std::thread([this] { run(); });
    } catch (...) {
        publication.reset();
        chosenLink.reset();
        device.reset();
        ::rmdir(tempDir.c_str());
        throw;
    }
}

VirtualBoard::Impl::~Impl() {
    {
        std::lock_guard lk(mu);
        stopping = true;
    }
    wake.signal();
    thread.join();
    publication.reset();
    chosenLink.reset();
    device.reset();
    ::rmdir(tempDir.c_str());
}

// Rewrites the announcement with what the board is now (pty, serial number, firmware); with mu
// held, or before the thread starts.
void VirtualBoard::Impl::publish() {
    if (!publication) return;
    PublishedBoard board;
    board.path = path;
    board.pty = device ? device->slaveName() : std::string();
    board.serialNumber = model.serialNumber();
    const auto version = model.firmwareVersion();
    board.firmware[0] = std::get<0>(version);
    board.firmware[1] = std::get<1>(version);
    board.firmware[2] = std::get<2>(version);
    try {
        publication->publish(board);
        publicationError.clear();
    } catch (const std::exception& e) {
        // The earlier announcement stays; a later change may succeed.
        publicationError = e.what();
    }
}

void VirtualBoard::Impl::appear(Clock::time_point now) {
    device = std::make_unique<PtyDevice>(devicePath);
    ++generation;
    if (phase == Phase::Restarting) {
        // The firmware restarted: its clock starts again.
        model.restart();
        stream.setEpoch(now);
    }
    phase = Phase::Normal;
    hostClosed = false;
    publish();
    changed.notify_all();
}

void VirtualBoard::Impl::vanish() {
    device.reset();
    out.clear();
    held.reset();
    blockedSince.reset();
    delayed.clear();
    framer.clear();
    stream.abort();
    changed.notify_all();
}

void VirtualBoard::Impl::run() {
    std::unique_lock lk(mu);
    while (!stopping) {
        const Clock::time_point now = Clock::now();
        service(now);

        pollfd fds[2] = {{wake.fd(), POLLIN, 0}, {-1, 0, 0}};
        nfds_t count = 1;
        if (device) {
            short events = POLLIN;
            if (!out.empty() && headDueAt <= now) events = static_cast<short>(events | POLLOUT);
            fds[1] = {device->master(), events, 0};
            count = 2;
        }
        const auto deadline = nextDeadline(now);
        timespec timeout{};
        timespec* timeoutPtr = nullptr;
        if (deadline) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(*deadline - now, Clock::duration::zero()));
            timeout.tv_sec = static_cast<time_t>(ns.count() / 1'000'000'000);
            timeout.tv_nsec = static_cast<long>(ns.count() % 1'000'000'000);
            timeoutPtr = &timeout;
        }

        lk.unlock();
        const int ready = ::ppoll(fds, count, timeoutPtr, nullptr);
        lk.lock();
        if (ready <= 0) continue;
        if (fds[0].revents) wake.drain();
        // Only this thread closes the master, so the descriptor polled is still the device's.
        if (count == 2 && device) {
            if (fds[1].revents & POLLIN) readMaster(Clock::now());
            if (fds[1].revents & (POLLHUP | POLLERR)) hostClosed = true;
        }
    }
}

void VirtualBoard::Impl::service(Clock::time_point now) {
    if (vanishRequested) {
        vanish();
        phase = Phase::Normal;
        vanishRequested = false;
        changed.notify_all();
    }

    // Counter readings whose counting time is over.
    while (!delayed.empty() && delayed.begin()->first <= now) {
        DelayedReply reply = std::move(delayed.begin()->second);
        delayed.erase(delayed.begin());
        emit(std::move(reply.treatment), std::move(reply.bytes), now);
    }

    if (device) {
        for (int turn = 0; turn < SLICES_PER_TURN; ++turn) {
            const auto due = stream.nextDue(now);
            if (due && *due <= now) {
                if (stream.rate() > 0.0) {
                    produceStream(now, PACED_BUDGET_BYTES);
                } else if (out.empty()) {
                    produceStream(now, STREAM_SLICE_BYTES);
                }
            }
            flushOutput(now);
            // Go round again only while the unpaced stream has the link to itself.
            if (!out.empty() || !stream.active() || stream.rate() > 0.0) break;
        }
        if (blockedSince && now - *blockedSince >= writeStallTimeout) dropOutput();
    }

    switch (phase) {
        case Phase::Normal:
            break;
        case Phase::DrainingBeforeRestart:
            if (out.empty() && device) {
                device->releaseHeldSlave();
                phase = Phase::WaitingForHostClose;
                phaseDeadline = now + HOST_CLOSE_GRACE;
            }
            break;
        case Phase::WaitingForHostClose:
            if (hostClosed || now >= phaseDeadline) {
                vanish();
                phase = Phase::Restarting;
                phaseDeadline = now + restartDelay;
            }
            break;
        case Phase::Restarting:
            if (now >= phaseDeadline) {
                try {
                    appear(now);
                } catch (const std::exception&) {
                    // No pty to be had right now: stay away and try again shortly.
                    phaseDeadline = now + restartDelay;
                }
            }
            break;
    }
}

std::optional<Clock::time_point> VirtualBoard::Impl::nextDeadline(Clock::time_point now) const {
    std::optional<Clock::time_point> deadline;
    auto consider = [&](Clock::time_point t) {
        if (!deadline || t < *deadline) deadline = t;
    };
    if (!delayed.empty()) consider(delayed.begin()->first);
    if (device) {
        if (!out.empty() && headDueAt > now) consider(headDueAt);
        if (blockedSince) consider(*blockedSince + writeStallTimeout);
        if (const auto due = stream.nextDue(now)) {
            // The unpaced stream waits for POLLOUT while the link is full.
            if (stream.rate() > 0.0 || out.empty()) consider(*due);
        }
    }
    if (phase == Phase::WaitingForHostClose || phase == Phase::Restarting) consider(phaseDeadline);
    if (phase == Phase::DrainingBeforeRestart && out.empty()) consider(now);
    return deadline;
}

void VirtualBoard::Impl::readMaster(Clock::time_point now) {
    std::uint8_t buffer[4096];
    while (device) {
        const ssize_t n = ::read(device->master(), buffer, sizeof buffer);
        if (n > 0) {
            counters.bytesIn += static_cast<std::uint64_t>(n);
            framer.feed(buffer, static_cast<std::size_t>(n));
            while (device && framer.next(packet)) {
                if (!onRequest(packet, now)) return;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // EIO: no slave descriptor is open any more.
        hostClosed = true;
        return;
    }
}

bool VirtualBoard::Impl::onRequest(std::vector<std::uint8_t>& bytes, Clock::time_point now) {
    const RequestView request = viewRequest(bytes);
    if (log.size() >= LOG_KEPT) log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(LOG_KEPT / 2));
    log.push_back(LoggedRequest{request.type, bytes});
    ++counters.requests;
    changed.notify_all();

    if (vanishOnNext) {
        vanishOnNext = false;
        vanish();
        return false;
    }

    ModelResult result = model.handle(request);
    if (result.pulses > 0) stream.pulses(now, result.pulses);
    if (result.eventsForMs) stream.request(now, *result.eventsForMs);
    if (result.restart) {
        stream.abort();
        changed.notify_all();
    }
    if (!result.reply.empty()) {
        Treatment treatment = takeTreatment(request.type);
        if (result.replyDelay.count() > 0) {
            delayed.emplace(now + result.replyDelay, DelayedReply{std::move(treatment), std::move(result.reply)});
        } else {
            emit(std::move(treatment), std::move(result.reply), now);
        }
    }
    if (result.restart) phase = Phase::DrainingBeforeRestart;
    return true;
}

Treatment VirtualBoard::Impl::takeTreatment(int requestType) {
    Treatment t;
    if (dropType >= 0 && requestType == dropType) {
        t.drop = true;
        return t;
    }
    if (dropNext) {
        dropNext = false;
        t.drop = true;
        return t;
    }
    if (replaceStatus) {
        t.replacement = encodeStatus(*replaceStatus);
        replaceStatus.reset();
    } else if (replaceBytes) {
        t.replacement = std::move(*replaceBytes);
        replaceBytes.reset();
    }
    if (splitGap) {
        t.split = splitGap;
        splitGap.reset();
    } else if (mergeNext) {
        t.merge = true;
        mergeNext = false;
    }
    return t;
}

void VirtualBoard::Impl::emit(Treatment treatment, std::vector<std::uint8_t> bytes, Clock::time_point now) {
    if (treatment.drop || !device) return;
    if (treatment.replacement) bytes = std::move(*treatment.replacement);
    if (treatment.merge) {
        if (held) {
            held->insert(held->end(), bytes.begin(), bytes.end());
        } else {
            held = std::move(bytes);
        }
        return;
    }
    if (held) {
        bytes.insert(bytes.begin(), held->begin(), held->end());
        held.reset();
    }
    if (treatment.split) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            enqueue({bytes[i]}, i == 0 ? Clock::duration::zero() : Clock::duration(*treatment.split), now);
        }
        return;
    }
    enqueue(std::move(bytes), Clock::duration::zero(), now);
}

void VirtualBoard::Impl::enqueue(std::vector<std::uint8_t> bytes, Clock::duration gap, Clock::time_point now) {
    if (bytes.empty()) return;
    if (out.empty()) headDueAt = now + gap;
    out.push_back(Chunk{std::move(bytes), 0, gap});
}

void VirtualBoard::Impl::produceStream(Clock::time_point now, std::size_t budget) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(std::min(budget, STREAM_SLICE_BYTES) + MAX_PACKET_BYTES);
    counters.eventsSent += stream.produce(now, bytes, budget);
    enqueue(std::move(bytes), Clock::duration::zero(), now);
    if (!stream.active()) changed.notify_all();
}

void VirtualBoard::Impl::flushOutput(Clock::time_point now) {
    while (device && !out.empty() && headDueAt <= now) {
        Chunk& chunk = out.front();
        const ssize_t n = ::write(device->master(), chunk.bytes.data() + chunk.written, chunk.bytes.size() - chunk.written);
        if (n > 0) {
            counters.bytesOut += static_cast<std::uint64_t>(n);
            blockedSince.reset();
            chunk.written += static_cast<std::size_t>(n);
            if (chunk.written == chunk.bytes.size()) {
                out.pop_front();
                if (!out.empty()) headDueAt = now + out.front().gap;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!blockedSince) blockedSince = now;
            return;
        }
        // The link refuses bytes for good (no slave left): nobody will read them.
        out.clear();
        blockedSince.reset();
        return;
    }
}

void VirtualBoard::Impl::dropOutput() {
    out.clear();
    blockedSince.reset();
    stream.abort();
    changed.notify_all();
    // What the reader has not taken may end inside a packet; discard it too, so a reader that
    // comes back starts on a packet boundary.
    if (device && device->heldSlave() >= 0) ::tcflush(device->heldSlave(), TCIFLUSH);
}

// ---- Public interface

VirtualBoard::VirtualBoard(BoardOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
VirtualBoard::~VirtualBoard() = default;

const std::string& VirtualBoard::path() const { return impl_->path; }

std::string VirtualBoard::publicationFile() const {
    std::lock_guard lk(impl_->mu);
    return impl_->publication ? impl_->publication->file() : std::string();
}

std::string VirtualBoard::publicationError() const {
    std::lock_guard lk(impl_->mu);
    return impl_->publicationError;
}

bool VirtualBoard::present() const {
    std::lock_guard lk(impl_->mu);
    return impl_->device != nullptr;
}

bool VirtualBoard::waitPresent(std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->mu);
    return impl_->changed.wait_for(lk, timeout, [&] { return impl_->device != nullptr; });
}

std::uint64_t VirtualBoard::generation() const {
    std::lock_guard lk(impl_->mu);
    return impl_->generation;
}

bool VirtualBoard::waitGeneration(std::uint64_t generation, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->mu);
    return impl_->changed.wait_for(lk, timeout,
                                   [&] { return impl_->device != nullptr && impl_->generation >= generation; });
}

std::vector<LoggedRequest> VirtualBoard::requests() const {
    std::lock_guard lk(impl_->mu);
    return impl_->log;
}

void VirtualBoard::clearRequests() {
    std::lock_guard lk(impl_->mu);
    impl_->log.clear();
}

bool VirtualBoard::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->mu);
    return impl_->changed.wait_for(lk, timeout, [&] { return impl_->log.size() >= count; });
}

void VirtualBoard::setFirmwareVersion(std::uint8_t major, std::uint8_t minor, std::uint8_t patch) {
    std::lock_guard lk(impl_->mu);
    impl_->model.setFirmwareVersion(major, minor, patch);
    impl_->publish();
}

void VirtualBoard::setSerialNumber(std::uint32_t serialNumber) {
    std::lock_guard lk(impl_->mu);
    impl_->model.setSerialNumber(serialNumber);
    impl_->publish();
}

void VirtualBoard::setRangeSwitchLow(int adcChannel, bool low) {
    std::lock_guard lk(impl_->mu);
    impl_->model.setRangeSwitchLow(adcChannel, low);
}

void VirtualBoard::setTimeConstant(std::chrono::microseconds tau) {
    if (tau.count() < 0) throw std::invalid_argument("the time constant cannot be negative");
    std::lock_guard lk(impl_->mu);
    impl_->model.setTimeConstant(tau);
}

void VirtualBoard::setSampleCount(int count) {
    std::lock_guard lk(impl_->mu);
    impl_->model.setSampleCount(count);
}

void VirtualBoard::setEventRate(double eventsPerSecond) {
    {
        std::lock_guard lk(impl_->mu);
        impl_->stream.setRate(eventsPerSecond);
    }
    impl_->wake.signal();
}

void VirtualBoard::setClockRate(double rate) {
    {
        std::lock_guard lk(impl_->mu);
        impl_->stream.setClockRate(rate);
    }
    impl_->wake.signal();
}

void VirtualBoard::setEventPattern(EventPattern pattern) {
    std::lock_guard lk(impl_->mu);
    impl_->stream.setPattern(pattern);
}

void VirtualBoard::setHardResetMode(HardResetMode mode, std::uint8_t status) {
    std::lock_guard lk(impl_->mu);
    impl_->model.setHardResetMode(mode, status);
}

void VirtualBoard::setRestartDelay(std::chrono::milliseconds delay) {
    if (delay.count() < 0) throw std::invalid_argument("the restart delay cannot be negative");
    std::lock_guard lk(impl_->mu);
    impl_->restartDelay = delay;
}

void VirtualBoard::setSerialNumberAfterRestart(std::optional<std::uint32_t> serialNumber) {
    std::lock_guard lk(impl_->mu);
    impl_->model.setSerialNumberAfterRestart(serialNumber);
}

void VirtualBoard::setWriteStallTimeout(std::chrono::milliseconds timeout) {
    if (timeout.count() <= 0) throw std::invalid_argument("the write stall time-out must be positive");
    {
        std::lock_guard lk(impl_->mu);
        impl_->writeStallTimeout = timeout;
    }
    impl_->wake.signal();
}

std::uint16_t VirtualBoard::dacCode(int dacChannel) const {
    std::lock_guard lk(impl_->mu);
    return impl_->model.dacCode(dacChannel);
}

std::vector<std::uint16_t> VirtualBoard::storedWaveform() const {
    std::lock_guard lk(impl_->mu);
    return impl_->model.storedWaveform();
}

std::uint8_t VirtualBoard::ledIntensity() const {
    std::lock_guard lk(impl_->mu);
    return impl_->model.ledIntensity();
}

int VirtualBoard::bitDepth() const {
    std::lock_guard lk(impl_->mu);
    return impl_->model.bitDepth();
}

std::vector<std::uint32_t> VirtualBoard::chipEvents() const {
    std::lock_guard lk(impl_->mu);
    return impl_->model.chipEvents();
}

bool VirtualBoard::streaming() const {
    std::lock_guard lk(impl_->mu);
    return impl_->stream.active();
}

bool VirtualBoard::waitStreamEnd(std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->mu);
    return impl_->changed.wait_for(lk, timeout, [&] { return !impl_->stream.active(); });
}

void VirtualBoard::dropNextReply() {
    std::lock_guard lk(impl_->mu);
    impl_->dropNext = true;
}

void VirtualBoard::dropRepliesOfType(int requestType) {
    std::lock_guard lk(impl_->mu);
    impl_->dropType = requestType;
}

void VirtualBoard::replaceNextReplyWithStatus(std::uint8_t status) {
    std::lock_guard lk(impl_->mu);
    impl_->replaceStatus = status;
    impl_->replaceBytes.reset();
}

void VirtualBoard::replaceNextReplyWithBytes(std::vector<std::uint8_t> bytes) {
    std::lock_guard lk(impl_->mu);
    impl_->replaceBytes = std::move(bytes);
    impl_->replaceStatus.reset();
}

void VirtualBoard::splitNextReply(std::chrono::microseconds gap) {
    if (gap.count() < 0) throw std::invalid_argument("the gap cannot be negative");
    std::lock_guard lk(impl_->mu);
    impl_->splitGap = gap;
    impl_->mergeNext = false;
}

void VirtualBoard::mergeNextReplyWithFollowing() {
    std::lock_guard lk(impl_->mu);
    impl_->mergeNext = true;
    impl_->splitGap.reset();
}

void VirtualBoard::sendRaw(std::vector<std::uint8_t> bytes) {
    {
        std::lock_guard lk(impl_->mu);
        if (!impl_->device) return;
        impl_->enqueue(std::move(bytes), Clock::duration::zero(), Clock::now());
    }
    impl_->wake.signal();
}

void VirtualBoard::vanishNow() {
    std::unique_lock lk(impl_->mu);
    if (!impl_->device) return;
    // The serving thread owns the master while it polls it, so it closes it itself.
    impl_->vanishRequested = true;
    impl_->wake.signal();
    impl_->changed.wait(lk, [&] { return !impl_->vanishRequested; });
}

void VirtualBoard::vanishOnNextRequest() {
    std::lock_guard lk(impl_->mu);
    impl_->vanishOnNext = true;
}

void VirtualBoard::reappear() {
    {
        std::lock_guard lk(impl_->mu);
        if (impl_->device) return;
        // During a restart this cuts it short: the board comes back restarted, only sooner.
        // No master is being polled while the device is away, so it can be made here.
        impl_->appear(Clock::now());
    }
    impl_->wake.signal();
}

VirtualBoard::Counters VirtualBoard::counters() const {
    std::lock_guard lk(impl_->mu);
    return impl_->counters;
}

}  // namespace vboard
