// The reply slot on its own: the hand-off between a waiting command and the receive thread.
#include "trelk/reply_slot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Slot = trelk::ReplySlot<int>;

TEST(ReplySlot, OffersToADisarmedOrAnsweredSlotAreDropped) {
    Slot slot;
    EXPECT_EQ(slot.fulfil(1), Slot::Offer::Disarmed);
    EXPECT_FALSE(slot.fail(std::make_exception_ptr(std::runtime_error("x"))));

    const auto ticket = slot.arm();
    EXPECT_EQ(slot.fulfil(2), Slot::Offer::Delivered);
    EXPECT_EQ(slot.fulfil(3), Slot::Offer::Dropped) << "a duplicate answer";
    EXPECT_FALSE(slot.fail(std::make_exception_ptr(std::runtime_error("x"))));
    EXPECT_EQ(slot.waitAndDisarm(ticket, 1s), 2);
    EXPECT_FALSE(slot.isArmed());
    EXPECT_EQ(slot.fulfil(4), Slot::Offer::Disarmed) << "an answer after the wait ended";
}

TEST(ReplySlot, TimeOutDisarmsSoALateAnswerNeverReachesTheNextWait) {
    Slot slot;
    auto ticket = slot.arm();
    EXPECT_EQ(slot.waitAndDisarm(ticket, 1ms), std::nullopt);
    EXPECT_EQ(slot.fulfil(7), Slot::Offer::Disarmed);
    ticket = slot.arm();
    EXPECT_EQ(slot.waitAndDisarm(ticket, 1ms), std::nullopt);
}

TEST(ReplySlot, FailureIsRethrownOnceAndDisarms) {
    Slot slot;
    const auto ticket = slot.arm();
    ASSERT_TRUE(slot.fail(std::make_exception_ptr(std::system_error(5, std::generic_category(), "boom"))));
    EXPECT_EQ(slot.fulfil(1), Slot::Offer::Dropped);
    try {
        (void)slot.waitAndDisarm(ticket, 1s);
        ADD_FAILURE() << "expected the error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), 5);
    }
    EXPECT_FALSE(slot.isArmed());
}

TEST(ReplySlot, ErrorAimedAtOneArmingSparesTheNext) {
    // An error found for the command that waited must not reach the command after it, even
    // when that one has armed the slot by the time the error is delivered.
    Slot slot;
    const auto first = slot.arm();
    ASSERT_EQ(slot.waitingTicket(), first);
    const auto second = slot.arm();
    EXPECT_FALSE(slot.fail(std::make_exception_ptr(std::runtime_error("old")), first));
    EXPECT_EQ(slot.fulfil(3), Slot::Offer::Delivered);
    EXPECT_EQ(slot.waitingTicket(), std::nullopt);
    EXPECT_EQ(slot.waitAndDisarm(second, 1s), 3);
}

TEST(ReplySlot, WaitOnASlotRearmedOrDisarmedByOthersIsUnexpected) {
    Slot slot;
    const auto first = slot.arm();
    const auto second = slot.arm();
    try {
        (void)slot.waitAndDisarm(first, 1s);
        ADD_FAILURE() << "expected an error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unexpected future status.");
    }
    EXPECT_TRUE(slot.isArmed()) << "someone else's arming is left alone";
    slot.disarm();
    EXPECT_THROW((void)slot.waitAndDisarm(second, 1s), std::runtime_error);
}

TEST(ReplySlot, BlockedWaiterIsWokenByAnotherThread) {
    // The answer comes from another thread before the waiter blocks or after; either way it gets
    // exactly that answer. Many rounds, so both orders are taken.
    Slot slot;
    for (int round = 0; round < 2000; ++round) {
        const auto ticket = slot.arm();
        std::thread answer([&, round] {
            if (round % 3 == 0) std::this_thread::yield();
            slot.fulfil(round);
        });
        EXPECT_EQ(slot.waitAndDisarm(ticket, 20s), round);
        answer.join();
    }
}

TEST(ReplySlot, AnswerRacingTheTimeOutIsDeliveredOrDroppedNeverKept) {
    // The answer lands around the moment the wait times out. Whatever wins, once the wait has
    // ended the slot holds nothing that a later wait could take.
    Slot slot;
    int delivered = 0;
    for (int round = 0; round < 2000; ++round) {
        const auto ticket = slot.arm();
        std::atomic<bool> go{false};
        std::thread answer([&] {
            while (!go.load()) std::this_thread::yield();
            slot.fulfil(1);
        });
        go.store(true);
        const auto got = slot.waitAndDisarm(ticket, std::chrono::microseconds(round % 50));
        answer.join();
        if (got) {
            EXPECT_EQ(*got, 1);
            ++delivered;
        }
        EXPECT_FALSE(slot.isArmed());
        const auto next = slot.arm();
        EXPECT_EQ(slot.waitAndDisarm(next, 0s), std::nullopt) << "round " << round;
    }
    RecordProperty("delivered", delivered);
}

}  // namespace
