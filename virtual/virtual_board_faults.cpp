// Faults on demand: the public calls that arm them, and the way every reply passes the plan on
// its way out.
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "virtual/virtual_board.hpp"
#include "virtual/virtual_board_impl.hpp"

namespace vboard {

// Called with mu held. While the device is away (vanished or restarting), the reply is discarded
// without consulting the plan. Otherwise the plan turns the reply into a list of timed writes,
// each queued with its pause after the previous chunk.
void VirtualBoard::Impl::emit(Treatment treatment, std::vector<std::uint8_t> bytes, Clock::time_point now) {
    if (!device) return;
    for (TimedWrite& write : faults.deliver(std::move(treatment), std::move(bytes))) {
        enqueue(std::move(write.bytes), Clock::duration(write.gap), now);
    }
}

void VirtualBoard::dropNextReply() {
    trelk::LockGuard lk(impl_->mu);
    impl_->faults.dropNext();
}

void VirtualBoard::dropRepliesOfType(int requestType) {
    trelk::LockGuard lk(impl_->mu);
    impl_->faults.dropType(requestType);
}

void VirtualBoard::replaceNextReplyWithStatus(std::uint8_t status) {
    trelk::LockGuard lk(impl_->mu);
    impl_->faults.replaceWithStatus(status);
}

void VirtualBoard::replaceNextReplyWithBytes(std::vector<std::uint8_t> bytes) {
    trelk::LockGuard lk(impl_->mu);
    impl_->faults.replaceWithBytes(std::move(bytes));
}

void VirtualBoard::splitNextReply(std::chrono::microseconds gap) {
    // A negative gap is rejected before mu is taken, so nothing is armed.
    if (gap.count() < 0) throw std::invalid_argument("the gap cannot be negative");
    trelk::LockGuard lk(impl_->mu);
    impl_->faults.split(gap);
}

void VirtualBoard::mergeNextReplyWithFollowing() {
    trelk::LockGuard lk(impl_->mu);
    impl_->faults.merge();
}

void VirtualBoard::sendRaw(std::vector<std::uint8_t> bytes) {
    {
        trelk::LockGuard lk(impl_->mu);
        // With no device the bytes are dropped and the serving thread is not woken.
        if (!impl_->device) return;
        // A zero gap queues the bytes behind what is already waiting, with no extra pause.
        impl_->enqueue(std::move(bytes), Clock::duration::zero(), Clock::now());
    }
    // The serving thread is woken only after mu is released, so it can take mu and write the new
    // chunk.
    impl_->wake.signal();
}

void VirtualBoard::reportNextEventsLate(std::uint32_t ticks, std::uint32_t count) {
    trelk::LockGuard lk(impl_->mu);
    impl_->faults.reportEventsLate(ticks, count);
    // The stream holds the events back as it makes them.
    if (const auto late = impl_->faults.takeLateEvents()) impl_->stream.reportLate(late->ticks, late->count);
}

void VirtualBoard::vanishOnNextRequest() {
    trelk::LockGuard lk(impl_->mu);
    impl_->faults.vanishOnNextRequest();
}

}  // namespace vboard
