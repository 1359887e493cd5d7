// LinkLife on its own: every transition from every state, and the loss it keeps.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "trelk/link_state.hpp"

namespace {

using trelk::LinkLife;
using trelk::LinkState;

// One value per LinkLife call, so a path through the states can be written as data in the case
// table.
enum class Event { Started, StartFailed, Stop, Closing, ThreadEnded, Lost };

// Maps each Event to its LinkLife call. The result of closing() is discarded because the table
// checks only the state it leaves behind. Lost always carries io_error, since the first-loss test
// covers the code itself.
void apply(LinkLife& life, Event event) {
    switch (event) {
        case Event::Started: life.started(); break;
        case Event::StartFailed: life.startFailed(); break;
        case Event::Stop: life.stop(); break;
        case Event::Closing: (void)life.closing(); break;
        case Event::ThreadEnded: life.threadEnded(); break;
        case Event::Lost: life.lost(std::make_error_code(std::errc::io_error)); break;
    }
}

TEST(LinkLife, EachTransitionAppliesOnlyWhereItShould) {
    struct Case {
        const char* name;
        std::vector<Event> path;  // from Closed to the state the case starts in
        Event event;
        LinkState after;
    };
    using E = Event;
    using S = LinkState;
    // A case whose `after` equals its starting state checks that the event is ignored there. For
    // example, Started while Stopping stays Stopping until ThreadEnded.
    const Case cases[] = {
        {"opened", {}, E::Started, S::Receiving},
        {"nothing to stop before opening", {}, E::Stop, S::Closed},
        {"no thread to end before opening", {}, E::ThreadEnded, S::Closed},
        {"the thread could not start", {E::Started}, E::StartFailed, S::Closed},
        {"told to stop", {E::Started}, E::Stop, S::Stopping},
        {"the thread ended on its own", {E::Started}, E::ThreadEnded, S::Stopped},
        {"the thread ended after being told", {E::Started, E::Stop}, E::ThreadEnded, S::Stopped},
        {"no new thread before the old one ended", {E::Started, E::Stop}, E::Started, S::Stopping},
        {"a new thread after a restart", {E::Started, E::Stop, E::ThreadEnded}, E::Started, S::Receiving},
        {"the destructor stops a receiving link", {E::Started}, E::Closing, S::Closing},
        {"the destructor leaves a stopping link alone", {E::Started, E::Stop}, E::Closing, S::Stopping},
        {"closing outlasts the thread's end", {E::Started, E::Closing}, E::ThreadEnded, S::Closing},
        {"lost while receiving", {E::Started}, E::Lost, S::Lost},
        {"lost while closing", {E::Started, E::Closing}, E::Lost, S::Lost},
        {"lost stays lost when the thread ends", {E::Started, E::Lost}, E::ThreadEnded, S::Lost},
        {"lost stays lost when a thread starts", {E::Started, E::Stop, E::ThreadEnded, E::Lost}, E::Started, S::Lost},
        {"lost stays lost when the destructor runs", {E::Started, E::Lost}, E::Closing, S::Lost},
    };
    // Each case gets a fresh LinkLife and replays its path. SCOPED_TRACE names the failing case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkLife life;
        for (const Event e : c.path) apply(life, e);
        apply(life, c.event);
        EXPECT_EQ(life.state(), c.after);
        // receiving() must agree with state() in every case, not just those ending in Receiving.
        EXPECT_EQ(life.receiving(), c.after == S::Receiving);
    }
}

// closing() reports true only on the move from Receiving to Closing. A second call finds Closing
// and reports false.
TEST(LinkLife, OnlyAReceivingLinkAsksTheDestructorForAWakeUp) {
    LinkLife life;
    EXPECT_FALSE(life.closing()) << "never opened";
    life.started();
    EXPECT_TRUE(life.closing());
    EXPECT_FALSE(life.closing()) << "once";
}

TEST(LinkLife, KeepsTheFirstLossAndNamesTheDevice) {
    LinkLife life;
    // Before any loss, throwIfLost does nothing.
    EXPECT_NO_THROW(life.throwIfLost("/dev/x"));
    life.started();
    life.lost(std::error_code(EIO, std::system_category()), " (gone)");
    // The second loss must not replace the first: the code stays EIO and the detail stays "
    // (gone)".
    life.lost(std::error_code(ENODEV, std::system_category()), " (later)");
    try {
        life.throwIfLost("/dev/x");
        // Reached only if throwIfLost returned instead of throwing.
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(EIO, std::system_category()));
        // rfind at position 0 returns 0 only when what() begins with the device path and the first
        // loss's detail.
        EXPECT_EQ(std::string(e.what()).rfind("lost the connection to /dev/x (gone): ", 0), 0u) << e.what();
    }
}

}  // namespace
