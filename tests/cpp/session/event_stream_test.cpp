// Output events over the link from a virtual board: continuous time across pauses of several
// wraps (on a board whose clock runs twenty times fast, so a wrap takes 0.42 s), across a hard reset,
// the queue's bound in the debug trace, and the end of a stream: one that can no longer come, one
// renewed on a board whose clock runs fast, one whose last packet is lost (a raw peer).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "session_support.hpp"

namespace {

using namespace sessiontest;
using trelk::EventQueue;
using trelk::EventRecord;

std::vector<EventRecord> takeAll(EventQueue& queue) {
    std::vector<EventRecord> records(queue.pending());
    records.resize(queue.takeRecords(records.data(), records.size()));
    return records;
}

// Inside one stream each step of the time is the step of the stamps (with jitter allowed back).
void expectFollowsStamps(const std::vector<EventRecord>& records) {
    for (std::size_t i = 1; i < records.size(); ++i) {
        const std::int64_t step = records[i].time - records[i - 1].time;
        ASSERT_EQ((step - (records[i].timestamp - records[i - 1].timestamp)) & 0x1FFF, 0) << i;
        ASSERT_GE(step, -256) << i;
        ASSERT_LT(step, 8192 - 256) << i;
    }
}

TEST(EventStream, TimesRunOnAcrossPausesOfSeveralWraps) {
    constexpr double kTickS = 51.2e-6;  // the board's tick at twenty times the speed
    constexpr double kWrapS = 8192 * kTickS;
    vboard::BoardOptions options;
    options.clockRate = 20.004;  // and 200 ppm off
    vboard::VirtualBoard board(options);
    board.setEventRate(3000);
    trelk::TrelkImpl session(scaledTiming(1.0));
    trelk::SessionProbe::setTick(session.eventQueue(), std::chrono::nanoseconds(51'200));
    session.open(board.path());

    std::vector<std::vector<EventRecord>> streams;
    for (const double pauseWraps : {1.05, 2.5, 0.3, 1.98, 3.1}) {
        session.requestEvents(1.0f);  // 50 ms of real time
        ASSERT_TRUE(session.eventQueue().waitStreamEnd(kGenerous));
        streams.push_back(takeAll(session.eventQueue()));
        ASSERT_GT(streams.back().size(), 50u);
        // The pause under test (time has to pass; nothing is being waited for).
        std::this_thread::sleep_for(std::chrono::duration<double>(pauseWraps * kWrapS));
    }
    for (std::size_t s = 0; s < streams.size(); ++s) {
        SCOPED_TRACE("stream " + std::to_string(s));
        expectFollowsStamps(streams[s]);
        if (s == 0) continue;
        // Across the pause the time moves as far as the host clock did, not a wrap more or less.
        const EventRecord& last = streams[s - 1].back();
        const EventRecord& first = streams[s].front();
        const double boardS = static_cast<double>(first.time - last.time) * kTickS;
        const double hostS = (first.arrivalMs - last.arrivalMs) / 1000.0;
        EXPECT_NEAR(boardS, hostS, 0.15);
    }
    const auto state = session.eventQueue().state();
    EXPECT_EQ(state.ended, state.requests);
    EXPECT_EQ(state.droppedFull + state.droppedMemory, 0u);
}

class EventStreamReset : public BoardSession {
protected:
    EventStreamReset() { timing_.hardResetDelay = std::chrono::milliseconds(300); }
    void SetUp() override {
        board.setRestartDelay(std::chrono::milliseconds(0));
        BoardSession::SetUp();
    }
};

// The board's counter restarts: its running stream is gone, and times go on from where the
// session's time line stands, never back.
TEST_F(EventStreamReset, AHardResetMidStreamAbandonsItAndTimesRunOn) {
    EventQueue& queue = session->eventQueue();
    board.setEventRate(2000);
    session->requestEvents(0.2f);
    ASSERT_TRUE(queue.waitStreamEnd(kGenerous));
    session->requestEvents(60.0f);
    ASSERT_TRUE(waitUntil([&] { return queue.pending() > 1000; }));
    ASSERT_EQ(session->reset(trelk::ResetType::Hard), trelk::TeensyStatus::Success);
    auto state = queue.state();
    EXPECT_FALSE(state.awaiting) << "the restarted board streams nothing";
    EXPECT_EQ(state.abandoned, 1u);
    EXPECT_TRUE(queue.waitStreamEnd(std::chrono::seconds(0)));
    const auto before = takeAll(queue);

    session->requestEvents(0.2f);
    ASSERT_TRUE(queue.waitStreamEnd(kGenerous));
    const auto after = takeAll(queue);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(queue.timeBase().estimate.epoch, 1u);
    expectFollowsStamps(after);
    ASSERT_GE(after.front().time, before.back().time);
    const double boardS = static_cast<double>(after.front().time - before.back().time) * 0.001024;
    EXPECT_NEAR(boardS, (after.front().arrivalMs - before.back().arrivalMs) / 1000.0, 0.15);
    state = queue.state();
    EXPECT_EQ(state.requests, 3u);
    EXPECT_EQ(state.ended, 2u);
}

TEST_F(BoardSession, EventsPastTheQueueLimitAreDroppedAndTheTraceSaysSo) {
    board.setEventPattern(vboard::EventPattern::Counter);
    board.setEventRate(20000);
    session->eventQueue().setLimit(100);
    session->setDebug(true);
    testing::internal::CaptureStderr();
    session->requestEvents(0.1f);
    const bool ended = session->eventQueue().waitStreamEnd(kGenerous);
    session->setDebug(false);
    const std::string trace = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    const auto state = session->eventQueue().state();
    EXPECT_EQ(state.queued, 100u);
    EXPECT_EQ(state.droppedFull, state.received - 100);
    EXPECT_GT(state.droppedFull, 1000u);
    EXPECT_NE(trace.find("Ev dropped "), std::string::npos);
    EXPECT_NE(trace.find("at the queue limit of 100"), std::string::npos);
    // The oldest were kept.
    const auto events = session->readEvents();
    ASSERT_EQ(events.size(), 100u);
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].timestamp, i);
}

// The device goes away mid-stream: its last packet can never come, and a wait for it says so at
// once rather than at its time-out.
TEST_F(BoardSession, AWaitForTheStreamsEndEndsWhenTheDeviceIsLost) {
    board.setEventRate(2000);
    session->requestEvents(60.0f);
    ASSERT_TRUE(waitUntil([&] { return session->eventQueue().pending() > 0; }));
    board.vanishNow();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(session->eventQueue().waitStreamEnd(std::chrono::seconds(60)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_TRUE(session->eventQueue().state().awaiting);
}

// A request that renews a running stream ends with it, whatever the board's clock. On a clock
// within what the driver allows for, the stream's one last packet ends both requests; on one far
// beyond it, the last packet is taken for the older stream's and the newer request expires at its
// bound. Either way the stream ends and the next one runs as usual.
TEST(EventStream, ARenewedStreamEndsWhateverTheBoardsClock) {
    struct Case {
        const char* name;
        double clockRate;
        float renewS;
        std::uint64_t ended;
        std::uint64_t expired;
    };
    const Case cases[] = {
        {"a clock 2 % fast", 1.02, 1.0f, 2, 0},
        {"a clock twice as fast", 2.0, 0.3f, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vboard::BoardOptions options;
        options.clockRate = c.clockRate;
        vboard::VirtualBoard board(options);
        board.setEventRate(2000);
        trelk::TrelkImpl session(scaledTiming(1.0));
        session.open(board.path());
        EventQueue& queue = session.eventQueue();

        session.requestEvents(60.0f);
        ASSERT_TRUE(waitUntil([&] { return queue.pending() > 0; }));
        session.requestEvents(c.renewS);
        ASSERT_TRUE(board.waitStreamEnd(kGenerous));
        const auto boardEnded = std::chrono::steady_clock::now();
        ASSERT_TRUE(queue.waitStreamEnd(kGenerous));
        // At the latest at the newer request's bound: twice its duration and 2 s after it.
        EXPECT_LT(std::chrono::steady_clock::now() - boardEnded, std::chrono::seconds(4));
        auto state = queue.state();
        EXPECT_FALSE(state.awaiting);
        EXPECT_EQ(state.requests, 2u);
        EXPECT_EQ(state.ended, c.ended);
        EXPECT_EQ(state.expired, c.expired);

        session.requestEvents(0.1f);
        ASSERT_TRUE(queue.waitStreamEnd(kGenerous));
        state = queue.state();
        EXPECT_EQ(state.ended, c.ended + 1) << "the next stream ends at its own last packet";
        EXPECT_EQ(state.expired, c.expired);
    }
}

// The board's side of a pseudo-terminal, written by the test: a board that sends what it is told
// and nothing else.
class RawPeer {
public:
    RawPeer() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            throw std::system_error(errno, std::system_category(), "posix_openpt");
        }
        path_ = ::ptsname(master_);
    }
    ~RawPeer() { ::close(master_); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    const std::string& path() const { return path_; }
    void send(const Bytes& bytes) const {
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::system_error(errno, std::system_category(), "write to the pty");
            done += static_cast<std::size_t>(n);
        }
    }

private:
    int master_ = -1;
    std::string path_;
};

// A stream whose last packet never comes (lost on the line) ends at its request's bound, counted as
// expired; packets of it that still come are kept, and the next request streams as usual.
TEST(EventStream, AStreamWhoseLastPacketIsLostEndsAtItsBound) {
    RawPeer peer;
    // Short time-outs: this peer answers no command, not even the closing one.
    trelk::TrelkImpl session(scaledTiming(0.02));
    session.open(peer.path());
    EventQueue& queue = session.eventQueue();

    const auto sent = std::chrono::steady_clock::now();
    session.requestEvents(0.2f);
    peer.send(concat({aerPacket(false, {1, 2, 3}), aerPacket(false, {4, 5})}));
    ASSERT_TRUE(queue.waitStreamEnd(kGenerous));
    const auto waited = std::chrono::steady_clock::now() - sent;
    EXPECT_GE(waited, std::chrono::seconds(2)) << "not before its bound";
    EXPECT_LT(waited, std::chrono::seconds(10));
    auto state = queue.state();
    EXPECT_FALSE(state.awaiting);
    EXPECT_EQ(state.requests, 1u);
    EXPECT_EQ(state.ended, 0u);
    EXPECT_EQ(state.expired, 1u);

    // Its late tail is still taken in, with all that came before it.
    peer.send(concat({aerPacket(false, {6}), aerPacket(true, {7})}));
    ASSERT_TRUE(waitUntil([&] { return queue.state().received == 7; }));
    const auto events = session.readEvents();
    ASSERT_EQ(events.size(), 7u);
    for (std::uint32_t i = 0; i < 7; ++i) EXPECT_EQ(events[i].timestamp, i + 1);

    session.requestEvents(0.05f);
    EXPECT_TRUE(queue.state().awaiting);
    peer.send(aerPacket(true, {8, 9}));
    ASSERT_TRUE(queue.waitStreamEnd(kGenerous));
    state = queue.state();
    EXPECT_EQ(state.ended, 1u);
    EXPECT_EQ(state.expired, 1u);
    EXPECT_EQ(state.received, 9u);
}

}  // namespace
