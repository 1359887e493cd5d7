// The device appearing and vanishing: at construction, on vanishNow() and reappear(), around a
// vanishing request, and in the hard-reset restart; and the announcement that follows it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <tuple>

#include "virtual/virtual_board.hpp"
#include "virtual/virtual_board_impl.hpp"

namespace vboard {

namespace {

// After answering HardResetImminent the board waits this long at most for the host to close the
// device before it vanishes anyway (a real Teensy does not wait at all, but a host that has not
// read the status yet would lose it).
constexpr std::chrono::seconds HOST_CLOSE_GRACE{2};

}  // namespace

// Rewrites the announcement with what the board is now (pty, serial number, firmware); also
// called by the constructor before the thread starts.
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
    faults.forgetHeld();
    blockedSince.reset();
    delayed.clear();
    framer.clear();
    stream.abort();
    changed.notify_all();
}

// vanishNow() asked for it: the serving thread closes the master it polls, then lets the caller go.
void VirtualBoard::Impl::finishVanishRequest() {
    vanish();
    phase = Phase::Normal;
    vanishRequested = false;
    changed.notify_all();
}

// One step of the hard-reset restart: the status goes out, the host lets go (or the grace time
// ends), the device vanishes, and after the restart delay it comes back.
void VirtualBoard::Impl::advanceRestart(Clock::time_point now) {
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

const std::string& VirtualBoard::path() const { return impl_->path; }

std::string VirtualBoard::publicationFile() const {
    trelk::LockGuard lk(impl_->mu);
    return impl_->publication ? impl_->publication->file() : std::string();
}

std::string VirtualBoard::publicationError() const {
    trelk::LockGuard lk(impl_->mu);
    return impl_->publicationError;
}

bool VirtualBoard::present() const {
    trelk::LockGuard lk(impl_->mu);
    return impl_->device != nullptr;
}

bool VirtualBoard::waitPresent(std::chrono::milliseconds timeout) const {
    trelk::UniqueLock lk(impl_->mu);
    return impl_->waitUntil(lk, timeout, [this]() REQUIRES(impl_->mu) {
        return impl_->device != nullptr;
    });
}

std::uint64_t VirtualBoard::generation() const {
    trelk::LockGuard lk(impl_->mu);
    return impl_->generation;
}

bool VirtualBoard::waitGeneration(std::uint64_t generation, std::chrono::milliseconds timeout) const {
    trelk::UniqueLock lk(impl_->mu);
    return impl_->waitUntil(lk, timeout, [this, generation]() REQUIRES(impl_->mu) {
        return impl_->device != nullptr && impl_->generation >= generation;
    });
}

void VirtualBoard::vanishNow() {
    trelk::UniqueLock lk(impl_->mu);
    if (!impl_->device) return;
    // The serving thread owns the master while it polls it, so it closes it itself.
    impl_->vanishRequested = true;
    impl_->wake.signal();
    while (impl_->vanishRequested && impl_->servingError.empty()) impl_->changed.wait(lk.native());
    // A board that stopped serving polls nothing any more: the device is closed here.
    if (impl_->vanishRequested) impl_->finishVanishRequest();
}

void VirtualBoard::reappear() {
    {
        trelk::LockGuard lk(impl_->mu);
        if (impl_->device) return;
        // During a restart this cuts it short: the board comes back restarted, only sooner.
        // No master is being polled while the device is away, so it can be made here.
        impl_->appear(Clock::now());
    }
    impl_->wake.signal();
}

}  // namespace vboard
