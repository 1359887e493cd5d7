// The board's life and its serving thread: construction and teardown, the poll loop, requests
// read from the link and answered through the model, the output queue with its write stall, and
// the public accessors of the request log and the model.
#include "virtual/virtual_board.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "virtual/virtual_board_impl.hpp"

namespace vboard {

namespace {

// Unpaced stream data is made in slices of this size, and only when everything before has been
// written, so a reply never waits behind more than one slice.
constexpr std::size_t STREAM_SLICE_BYTES = 16 * 1024;
constexpr std::size_t PACED_BUDGET_BYTES = 256 * 1024;
constexpr int SLICES_PER_TURN = 8;
constexpr std::size_t LOG_KEPT = std::size_t{1} << 20;

}  // namespace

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
        trelk::LockGuard lk(mu);
        stopping = true;
    }
    wake.signal();
    thread.join();
    publication.reset();
    chosenLink.reset();
    device.reset();
    ::rmdir(tempDir.c_str());
}

void VirtualBoard::Impl::run() {
    trelk::UniqueLock lk(mu);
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
        const int pollError = errno;
        lk.lock();
        if (ready < 0 && pollError != EINTR) {
            // Nothing else passes (EINVAL: more descriptors than RLIMIT_NOFILE allows; ENOMEM):
            // the next poll would fail at once again, and the thread would spin.
            stopServing(std::string("ppoll: ") + std::strerror(pollError));
            return;
        }
        if (ready <= 0) continue;
        // A descriptor closed under the board by other code of this process: every poll would
        // report it again at once.
        for (nfds_t i = 0; i < count; ++i) {
            if ((fds[i].revents & POLLNVAL) != 0) {
                stopServing(std::string(i == 0 ? "its wake-up descriptor" : "the pseudo-terminal") + " (descriptor " +
                            std::to_string(fds[i].fd) + ") was closed under it");
                return;
            }
        }
        if (fds[0].revents) wake.drain();
        // Only this thread closes the master, so the descriptor polled is still the device's.
        if (count == 2 && device) {
            if (fds[1].revents & POLLIN) readMaster(Clock::now());
            if (fds[1].revents & (POLLHUP | POLLERR)) hostClosed = true;
        }
    }
}

// The serving thread ends: the device stays as it is, answering nothing, until the board is
// destroyed; waiters learn why at once.
void VirtualBoard::Impl::stopServing(std::string why) {
    servingError = "the board stopped serving: " + std::move(why);
    changed.notify_all();
}

void VirtualBoard::Impl::service(Clock::time_point now) {
    if (vanishRequested) finishVanishRequest();

    // Counter readings whose counting time is over.
    while (!delayed.empty() && delayed.front().due <= now) {
        DelayedReply reply = std::move(delayed.front());
        delayed.pop_front();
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

    advanceRestart(now);
}

std::optional<Clock::time_point> VirtualBoard::Impl::nextDeadline(Clock::time_point now) const {
    std::optional<Clock::time_point> deadline;
    auto consider = [&](Clock::time_point t) {
        if (!deadline || t < *deadline) deadline = t;
    };
    if (!delayed.empty()) consider(delayed.front().due);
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

    if (faults.takeVanish()) {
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
        Treatment treatment = faults.take(request.type);
        if (result.replyDelay.count() > 0 || !delayed.empty()) {
            // One loop answers the requests in turn: a reply waits for every reply before it,
            // and a counting time starts once the requests before it are answered.
            const Clock::time_point start = delayed.empty() ? now : std::max(now, delayed.back().due);
            delayed.push_back(DelayedReply{start + result.replyDelay, std::move(treatment), std::move(result.reply)});
        } else {
            emit(std::move(treatment), std::move(result.reply), now);
        }
    }
    if (result.restart) phase = Phase::DrainingBeforeRestart;
    return true;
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

std::vector<LoggedRequest> VirtualBoard::requests() const {
    trelk::LockGuard lk(impl_->mu);
    return impl_->log;
}

void VirtualBoard::clearRequests() {
    trelk::LockGuard lk(impl_->mu);
    impl_->log.clear();
}

std::string VirtualBoard::servingError() const {
    trelk::LockGuard lk(impl_->mu);
    return impl_->servingError;
}

bool VirtualBoard::waitServingError(std::chrono::milliseconds timeout) const {
    trelk::UniqueLock lk(impl_->mu);
    return impl_->waitUntil(lk, timeout, [this]() REQUIRES(impl_->mu) {
        return !impl_->servingError.empty();
    });
}

bool VirtualBoard::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    trelk::UniqueLock lk(impl_->mu);
    return impl_->waitUntil(lk, timeout, [this, count]() REQUIRES(impl_->mu) {
        return impl_->log.size() >= count;
    });
}

void VirtualBoard::setFirmwareVersion(std::uint8_t major, std::uint8_t minor, std::uint8_t patch) {
    trelk::LockGuard lk(impl_->mu);
    impl_->model.setFirmwareVersion(major, minor, patch);
    impl_->publish();
}

void VirtualBoard::setSerialNumber(std::uint32_t serialNumber) {
    trelk::LockGuard lk(impl_->mu);
    impl_->model.setSerialNumber(serialNumber);
    impl_->publish();
}

void VirtualBoard::setRangeSwitchLow(int adcChannel, bool low) {
    trelk::LockGuard lk(impl_->mu);
    impl_->model.setRangeSwitchLow(adcChannel, low);
}

void VirtualBoard::setTimeConstant(std::chrono::microseconds tau) {
    if (tau.count() < 0) throw std::invalid_argument("the time constant cannot be negative");
    trelk::LockGuard lk(impl_->mu);
    impl_->model.setTimeConstant(tau);
}

void VirtualBoard::setSampleCount(int count) {
    trelk::LockGuard lk(impl_->mu);
    impl_->model.setSampleCount(count);
}

void VirtualBoard::setEventRate(double eventsPerSecond) {
    {
        trelk::LockGuard lk(impl_->mu);
        impl_->stream.setRate(eventsPerSecond);
    }
    impl_->wake.signal();
}

void VirtualBoard::setClockRate(double rate) {
    {
        trelk::LockGuard lk(impl_->mu);
        impl_->stream.setClockRate(rate);
    }
    impl_->wake.signal();
}

void VirtualBoard::setEventPattern(EventPattern pattern) {
    trelk::LockGuard lk(impl_->mu);
    impl_->stream.setPattern(pattern);
}

void VirtualBoard::setHardResetMode(HardResetMode mode, std::uint8_t status) {
    trelk::LockGuard lk(impl_->mu);
    impl_->model.setHardResetMode(mode, status);
}

void VirtualBoard::setRestartDelay(std::chrono::milliseconds delay) {
    if (delay.count() < 0) throw std::invalid_argument("the restart delay cannot be negative");
    trelk::LockGuard lk(impl_->mu);
    impl_->restartDelay = delay;
}

void VirtualBoard::setSerialNumberAfterRestart(std::optional<std::uint32_t> serialNumber) {
    trelk::LockGuard lk(impl_->mu);
    impl_->model.setSerialNumberAfterRestart(serialNumber);
}

void VirtualBoard::setWriteStallTimeout(std::chrono::milliseconds timeout) {
    if (timeout.count() <= 0) throw std::invalid_argument("the write stall time-out must be positive");
    {
        trelk::LockGuard lk(impl_->mu);
        impl_->writeStallTimeout = timeout;
    }
    impl_->wake.signal();
}

std::uint16_t VirtualBoard::dacCode(int dacChannel) const {
    trelk::LockGuard lk(impl_->mu);
    return impl_->model.dacCode(dacChannel);
}

std::vector<std::uint16_t> VirtualBoard::storedWaveform() const {
    trelk::LockGuard lk(impl_->mu);
    return impl_->model.storedWaveform();
}

std::uint8_t VirtualBoard::ledIntensity() const {
    trelk::LockGuard lk(impl_->mu);
    return impl_->model.ledIntensity();
}

int VirtualBoard::bitDepth() const {
    trelk::LockGuard lk(impl_->mu);
    return impl_->model.bitDepth();
}

std::vector<std::uint32_t> VirtualBoard::chipEvents() const {
    trelk::LockGuard lk(impl_->mu);
    return impl_->model.chipEvents();
}

bool VirtualBoard::streaming() const {
    trelk::LockGuard lk(impl_->mu);
    return impl_->stream.active();
}

bool VirtualBoard::waitStreamEnd(std::chrono::milliseconds timeout) const {
    trelk::UniqueLock lk(impl_->mu);
    return impl_->waitUntil(lk, timeout, [this]() REQUIRES(impl_->mu) {
        return !impl_->stream.active();
    });
}

VirtualBoard::Counters VirtualBoard::counters() const {
    trelk::LockGuard lk(impl_->mu);
    return impl_->counters;
}

}  // namespace vboard
