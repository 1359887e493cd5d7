// The session core against the virtual board: opening, destruction, the debug trace, replies that
// come split, merged, late, doubled or replaced, errors found on the receive thread, and a device
// that goes away.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <future>
#include <system_error>

#include "session_support.hpp"
#include "tests/cpp/serial/os_helpers.hpp"
#include "trelk/trelk.hpp"

namespace sessiontest {
namespace {

using trelk::AdcChannel;
using trelk::DacChannel;

// ---- Opening ------------------------------------------------------------------------------------

TEST(Open, DeviceNameIsNullUntilASuccessfulOpen) {
    vboard::VirtualBoard board;
    trelk::TrelkImpl session;
    EXPECT_EQ(session.getDeviceName(), nullptr);
    try {
        session.open("/nonexistent/ttyTRELK");
        ADD_FAILURE() << "expected the open to fail";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(ENOENT, std::system_category()));
        EXPECT_STREQ(e.what(), "attempting to stat /nonexistent/ttyTRELK: No such file or directory");
    }
    EXPECT_EQ(session.getDeviceName(), nullptr) << "a failed open leaves the object unopened";

    session.open(board.path());
    ASSERT_NE(session.getDeviceName(), nullptr);
    EXPECT_EQ(std::string(session.getDeviceName()), board.path());
    EXPECT_EQ(session.getTeensySN(), 0x00C0FFEEu);
}

// Runs in a directory and comes back to the one it left, whatever happens.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::filesystem::path& dir) : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~WorkingDirectory() { std::filesystem::current_path(saved_); }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    std::filesystem::path saved_;
};

// Messages name the device as the caller gave it, a relative path too; so do those of the
// reopening after a hard reset, although that opens the absolute path (the working directory may
// have changed since).
TEST(Open, MessagesQuoteThePathAsTheCallerGaveIt) {
    vboard::VirtualBoard board;
    board.setRestartDelay(std::chrono::minutes(10));  // it does not come back from a hard reset
    trelk::testing::ScratchDir dir;
    ASSERT_EQ(::symlink(board.path().c_str(), (dir / "board").c_str()), 0);
    trelk::testing::writeFile(dir / "plain-file", "");
    trelk::SessionTiming timing = scaledTiming(1.0);
    timing.hardResetDelay = std::chrono::milliseconds(500);
    trelk::TrelkImpl session(timing);
    {
        WorkingDirectory there(dir.path());
        struct Case {
            const char* path;
            std::error_code code;
            std::string message;
        };
        for (const Case& c : {Case{"nonexistent-dev", std::error_code(ENOENT, std::system_category()),
                                   "attempting to stat nonexistent-dev: No such file or directory"},
                              Case{"plain-file", std::error_code(ENODEV, std::generic_category()),
                                   "plain-file is not a device: No such device"}}) {
            SCOPED_TRACE(c.path);
            try {
                session.open(c.path);
                ADD_FAILURE() << "opened";
            } catch (const std::system_error& e) {
                EXPECT_EQ(e.code(), c.code);
                EXPECT_EQ(std::string(e.what()), c.message);
            }
        }
        session.open("board");
    }
    WorkingDirectory elsewhere("/");
    expectThrowWithMessage<std::system_error>([&] { session.reset(trelk::ResetType::Hard); },
                                              "attempting to stat board: No such file or directory");
    expectThrowWithMessage<std::system_error>([&] { session.getTeensySN(); },
                                              "lost the connection to board: No such file or directory");
}

TEST_F(BoardSession, OpeningTheSameDeviceAgainIsANoOpAndAnotherIsRefused) {
    EXPECT_NO_THROW(session->open(board.path()));
    vboard::VirtualBoard other;
    expectThrowWithMessage<std::runtime_error>([&] { session->open(other.path()); },
                                               "another device was already opened for this object.");
    EXPECT_EQ(std::string(session->getDeviceName()), board.path());
    EXPECT_TRUE(board.requests().empty()) << "opening sends nothing";
    EXPECT_TRUE(other.requests().empty());
    EXPECT_EQ(session->getTeensySN(), 0x00C0FFEEu) << "the first device is still served";
}

// ---- Destruction ----------------------------------------------------------------------------------

TEST(Destruction, NeverOpenedObjectSendsNothing) {
    vboard::VirtualBoard board;
    { trelk::Trelk trelk; }
    EXPECT_TRUE(board.requests().empty());
}

TEST(Destruction, OpenObjectSendsExactlyOneFirmwareVersionRequest) {
    vboard::VirtualBoard board;
    {
        trelk::Trelk trelk;
        trelk.open(board.path());
        EXPECT_EQ(trelk.getTeensySN(), 0x00C0FFEEu);
        board.clearRequests();
    }
    ASSERT_TRUE(board.waitForRequests(1, kGenerous));
    const auto log = board.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(hex(log[0].bytes), "08 00");
}

TEST(Destruction, SilentBoardDelaysDestructionOnlyByTheFirmwareVersionWait) {
    vboard::VirtualBoard board;
    board.dropRepliesOfType(2);
    {
        trelk::TrelkImpl trelk(scaledTiming(0.02));
        trelk.open(board.path());
    }
    // The request was written before destruction ended; the board may read it a moment later.
    ASSERT_TRUE(board.waitForRequests(1, kGenerous));
    const auto log = board.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(hex(log[0].bytes), "08 00");
}

TEST(Destruction, VanishedBoardDoesNotHoldDestructionUp) {
    vboard::VirtualBoard board;
    {
        trelk::Trelk trelk;
        trelk.open(board.path());
        board.vanishNow();
        // Whatever the receive thread has noticed by now, destruction must end promptly: with the
        // device gone, the wake-up request fails at once and the thread is woken without it.
    }
    EXPECT_TRUE(board.requests().empty());
}

// ---- Debug trace ----------------------------------------------------------------------------------

// Every receive line must be what the sequential framing would print: the label tells how much of
// a packet the buffer held before the read, and the line shows the whole buffer after it.
void expectConsistentRxTrace(const std::vector<std::string>& lines, const std::string& wholePacket) {
    ASSERT_FALSE(lines.empty());
    std::size_t held = 0;
    for (const std::string& line : lines) {
        const std::string label = line.substr(0, line.find(' '));
        const std::string expected = held == 0 ? "Rx90" : held == 1 ? "Rx97" : "Rx107";
        EXPECT_EQ(label, expected) << line;
        const std::string bytes = line.substr(label.size());
        EXPECT_EQ(wholePacket.rfind(bytes.empty() ? "" : bytes.substr(1), 0), 0u) << "not a prefix: " << line;
        held = bytes.size() / 3;
    }
    EXPECT_EQ(lines.back(), lines.back().substr(0, lines.back().find(' ')) + " " + wholePacket);
}

// A label, then at least one " xx" with two lowercase hexadecimal digits.
bool isTraceLine(const std::string& line) {
    const auto space = line.find(' ');
    const std::string label = line.substr(0, space);
    if (label != "Tx" && label != "Rx90" && label != "Rx97" && label != "Rx107") return false;
    const std::string bytes = line.substr(label.size());
    if (bytes.empty() || bytes.size() % 3 != 0) return false;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const auto digit = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
        if (bytes[i] != ' ' || !digit(bytes[i + 1]) || !digit(bytes[i + 2])) return false;
    }
    return true;
}

std::vector<std::string> traceLines(const std::string& captured) {
    std::vector<std::string> lines;
    std::istringstream in(captured);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST_F(BoardSession, DebugTraceShowsEveryPacketSentAndEveryRead) {
    session->setDebug(true);
    EXPECT_TRUE(session->getDebug());
    board.splitNextReply(std::chrono::microseconds(2000));
    ::testing::internal::CaptureStderr();
    const auto serialNumber = session->getTeensySN();
    session->setDebug(false);
    const std::string captured = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(serialNumber, 0x00C0FFEEu);

    std::vector<std::string> rx;
    const auto lines = traceLines(captured);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Tx 3c 00");
    for (const auto& line : lines) {
        EXPECT_TRUE(isTraceLine(line)) << line;
        if (line.rfind("Rx", 0) == 0) rx.push_back(line);
    }
    expectConsistentRxTrace(rx, "20 04 00 c0 ff ee");
    EXPECT_EQ(std::cerr.flags() & std::ios::basefield, std::ios::dec);
}

TEST_F(BoardSession, DebugTraceShowsTheBytesDroppedAsNoPacket) {
    session->setDebug(true);
    ::testing::internal::CaptureStderr();
    board.sendRaw({0xFF, 0x00});
    const auto serialNumber = session->getTeensySN();
    session->setDebug(false);
    const auto lines = traceLines(::testing::internal::GetCapturedStderr());
    EXPECT_EQ(serialNumber, 0x00C0FFEEu);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Drop ff 00"), lines.end()) << ::testing::PrintToString(lines);
    EXPECT_EQ(SessionProbe::droppedBytes(*session), 2u);
}

TEST(DumpBuffer, WritesLabelAndTwoLowercaseDigitsPerByte) {
    ::testing::internal::CaptureStderr();
    trelk::dumpBuffer("Rx90", Bytes{0x04, 0x01, 0x00, 0xAB});
    trelk::dumpBuffer("Tx", Bytes{});
    std::cerr << 255 << '\n';
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Rx90 04 01 00 ab\nTx\n255\n");
}

// ---- Replies split, merged, doubled, late ---------------------------------------------------------

TEST_F(BoardSession, ReplySplitIntoSingleBytesIsDispatchedOnceComplete) {
    board.replaceNextReplyWithBytes(readingPacket(0x0800));
    board.splitNextReply(std::chrono::microseconds(3000));
    EXPECT_FLOAT_EQ(session->readVoltage(AdcChannel::AOUT0), 1.6499999761581421f);
}

TEST_F(BoardSession, SecondCopyOfAReplyIsDroppedInArrivalOrder) {
    board.replaceNextReplyWithBytes(concat({packet(8, {0, 0, 0, 1}), packet(8, {0, 0, 0, 2})}));
    EXPECT_EQ(session->getTeensySN(), 1u) << "the first of two packets in one write wins";
    // The firmware-version answer comes after the doubled packet, so once it is here the
    // duplicate has been handled.
    EXPECT_EQ(session->getFirmwareVersion(), std::make_tuple(1, 12, 5));
    EXPECT_EQ(session->getTeensySN(), 0x00C0FFEEu) << "the duplicate did not stay for the next request";
}

// A board that sends an answer twice is out of step with its host. The repeat, come when no
// command waits, must make the next command go after a fence, and that command gets its own
// answer; once the fence has proven the line, commands go without one again. The board is a raw
// pseudo-terminal peer played by the test, so that what it receives can be read byte by byte.
TEST(RepeatedReply, TheNextCommandGoesAfterAFenceAndGetsItsOwnAnswer) {
    trelk::testing::Pty pty;
    auto owned = std::make_unique<trelk::TrelkImpl>(scaledTiming(1.0));
    trelk::TrelkImpl& session = *owned;
    session.open(pty.slavePath());
    const auto send = [&](const Bytes& bytes) { pty.writeMaster(std::string(bytes.begin(), bytes.end())); };
    // The next request the board receives: its header, then the body the header's length gives.
    const auto received = [&] {
        std::string bytes = pty.readMaster(2);
        if (bytes.size() == 2) bytes += pty.readMaster((static_cast<std::uint8_t>(bytes[0]) << 8 | static_cast<std::uint8_t>(bytes[1])) & 0x3FF);
        return hex(Bytes(bytes.begin(), bytes.end()));
    };
    struct Next {
        const char* name;
        std::function<void()> command;
        std::string request;
        Bytes answer;
    };
    const std::vector<Next> cases{
        {"a reading", [&] { EXPECT_FLOAT_EQ(session.readVoltage(AdcChannel::AOUT0), 1.6499999761581421f); },
         "20 01 00", readingPacket(0x0800)},
        {"a status", [&] { EXPECT_NO_THROW(session.setVoltage(DacChannel::AIN0, 1.0f)); }, "0c 03 02 38 00",
         statusPacket(0)},
    };
    for (const Next& next : cases) {
        SCOPED_TRACE(next.name);
        auto first = std::async(std::launch::async, [&] { session.setLedIntensity(5); });
        ASSERT_EQ(received(), "18 01 05") << "the line is trusted: no fence";
        send(statusPacket(0));
        first.get();
        // The repeat, with no command waiting now; the event behind it shows when it has been handled.
        SessionProbe::setAwaitingEvents(session, true);
        send(concat({statusPacket(0), aerPacket(true, {0x2001})}));
        ASSERT_EQ(collectEvents(session, 1).size(), 1u);

        auto command = std::async(std::launch::async, next.command);
        ASSERT_EQ(received(), "08 00") << "a fence first";
        send(packet(2, {1, 12, 5}));
        ASSERT_EQ(received(), next.request);
        send(next.answer);
        command.get();
    }
    // The destructor's request is answered too, so that it does not wait for its time-out.
    auto farewell = std::async(std::launch::async, [&] {
        const std::string request = received();
        send(packet(2, {1, 12, 5}));
        return request;
    });
    owned.reset();
    EXPECT_EQ(farewell.get(), "08 00");
}

// Unsolicited bytes followed by one output event; once the event is here, all of them have been
// handled, before any command arms a slot.
void sendRawAndWaitTillHandled(vboard::VirtualBoard& board, trelk::TrelkImpl& session, const Bytes& bytes) {
    SessionProbe::setAwaitingEvents(session, true);
    board.sendRaw(concat({bytes, aerPacket(true, {0x2001})}));
    ASSERT_EQ(asPairs(collectEvents(session, 1)), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 1}}));
}

TEST_F(BoardSession, WaveformOrReadingNobodyAskedForIsDropped) {
    sendRawAndWaitTillHandled(board, *session, concat({waveformPacket({1, 2, 3}), readingPacket(0x0123), statusPacket(0)}));
    // The status nobody asked for shows the board out of step: the next command goes after a fence.
    board.clearRequests();
    EXPECT_NO_THROW(session->setLedIntensity(3));
    EXPECT_EQ(requestLog(), (std::vector<std::string>{"08 00", "18 01 03"}));
    board.replaceNextReplyWithBytes(readingPacket(0x0800));
    EXPECT_FLOAT_EQ(session->readVoltage(AdcChannel::AOUT0), 1.6499999761581421f);
}

// ---- Silence ------------------------------------------------------------------------------------

TEST_F(BoardSession, FirmwareVersionSilenceIsAnAnswerNotAnError) {
    board.dropNextReply();
    ShortTimeouts shortly(*session);
    EXPECT_EQ(session->getFirmwareVersion(), std::make_tuple(255, 255, 255));
}

TEST_F(BoardSession, SilenceEndsInTimedOutAndLeavesTheRecord) {
    board.dropNextReply();
    expectTimedOut(*session, [&] { session->getTeensySN(); });
    // The line is proven again before the next request: it goes out after a fence.
    board.dropRepliesOfType(6);
    expectTimedOut(*session, [&] { session->setLedIntensity(200); });
    EXPECT_EQ(session->getLedIntensity(), 0);
    EXPECT_EQ(hex(lastRequest()), "18 01 c8");
}

// ---- Glitches on the line -----------------------------------------------------------------------

// Bytes lost, added or changed on their way (the board sends them right), and bytes nobody sent.
// Whatever the glitch, a command gets the right answer or "timed out.", and the one after it
// gets the right answer: one retry is enough.
struct LineGlitch {
    const char* name;
    Bytes reply;  // what the board sends instead of its serial number; empty: its true answer
    Bytes stray;  // bytes the line adds before the request is answered
};

class LineGlitches : public BoardSession, public ::testing::WithParamInterface<LineGlitch> {};

TEST_P(LineGlitches, OneRetryIsEnoughAndNoWrongValueComesBack) {
    const auto& glitch = GetParam();
    if (!glitch.stray.empty()) board.sendRaw(glitch.stray);
    if (!glitch.reply.empty()) board.replaceNextReplyWithBytes(glitch.reply);
    // A time-out of 300 ms: the silence that makes the receive thread decide on bytes it holds
    // back (100 ms) comes first, so what the framer makes of a quiet line is what is tested.
    const int timeouts = serialNumberOrTimeOut(*session, 0.06);
    EXPECT_EQ(session->getTeensySN(), 0x00C0FFEEu) << "after " << timeouts << " time-out";
    EXPECT_NO_THROW(session->setLedIntensity(10));
    EXPECT_EQ(session->getFirmwareVersion(), std::make_tuple(1, 12, 5));
}

const Bytes kSerialReply = unhex("20 04 00 c0 ff ee");

Bytes without(const Bytes& bytes, std::size_t at) {
    Bytes out = bytes;
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(at));
    return out;
}
Bytes with(const Bytes& bytes, std::size_t at, std::uint8_t extra) {
    Bytes out = bytes;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), extra);
    return out;
}
Bytes changed(const Bytes& bytes, std::size_t at, std::uint8_t value) {
    Bytes out = bytes;
    out[at] = value;
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Glitches, LineGlitches,
    ::testing::Values(LineGlitch{"LoneHeaderByteBefore", {}, {0x20}},
                      LineGlitch{"HeaderClaimingALongBodyBefore", {}, {0x01, 0x0C}},
                      LineGlitch{"PlausibleHeaderOfALongPacketBefore", {}, {0x14, 0x40}},
                      LineGlitch{"LongPacketCutShortBefore", {}, {0x0F, 0xFF, 0x12, 0x34, 0x56}},
                      LineGlitch{"LostHeaderByte", without(kSerialReply, 0), {}},
                      LineGlitch{"LostLengthByte", without(kSerialReply, 1), {}},
                      LineGlitch{"LostBodyByte", without(kSerialReply, 3), {}},
                      LineGlitch{"LostLastByte", without(kSerialReply, 5), {}},
                      LineGlitch{"ExtraByteInHeader", with(kSerialReply, 1, 0x14), {}},
                      LineGlitch{"ExtraByteInBody", with(kSerialReply, 3, 0x00), {}},
                      LineGlitch{"ExtraByteLookingLikeAHeader", with(kSerialReply, 5, 0x14), {}},
                      LineGlitch{"ExtraByteAfter", with(kSerialReply, 6, 0x20), {}},
                      LineGlitch{"ChangedType", changed(kSerialReply, 0, 0x24), {}},
                      LineGlitch{"ChangedLength", changed(kSerialReply, 1, 0x06), {}}),
    [](const ::testing::TestParamInfo<LineGlitch>& param) { return std::string(param.param.name); });

// ---- Late replies -------------------------------------------------------------------------------

// A reply held back past its command's time-out is never taken for a later command's: neither
// when it comes whole together with the next reply, nor when its bytes trickle out slowly (the
// board answers in order, so every reply after it waits behind it).
TEST_F(BoardSession, LateReplyNeverAnswersALaterCommand) {
    const float aout1 = session->readVoltage(AdcChannel::AOUT1);
    ASSERT_LT(aout1, 3.0f) << "far from the late reading";
    session->setVoltageWaveform({0.5f});
    struct Case {
        const char* name;
        Bytes late;
        std::function<void()> timesOut;
        std::function<void()> next;
    };
    const std::vector<Case> cases{
        {"reading, then a reading", readingPacket(0x0FFF),
         [&] { session->readVoltage(AdcChannel::AOUT0); },
         [&] { EXPECT_NEAR(session->readVoltage(AdcChannel::AOUT1), aout1, 0.05f); }},
        {"status, then a reading", statusPacket(0),
         [&] { session->setVoltage(DacChannel::AIN3, 1.0f); },
         [&] { EXPECT_NEAR(session->readVoltage(AdcChannel::AOUT1), aout1, 0.05f); }},
        {"reading, then a status", readingPacket(0x0FFF),
         [&] { session->readCurrent(AdcChannel::GO0_P); },
         [&] { EXPECT_NO_THROW(session->setLedIntensity(7)); }},
        {"serial number, then a serial number", packet(8, {0x11, 0x11, 0x11, 0x11}),
         [&] { session->getTeensySN(); },
         [&] { EXPECT_EQ(session->getTeensySN(), 0x00C0FFEEu); }},
        {"waveform, then a waveform", waveformPacket({0x0FFF, 0x0FFF, 0x0FFF}),
         [&] { session->acquireWaveform(DacChannel::AIN0, AdcChannel::AOUT1, 1e-3f); },
         [&] { EXPECT_EQ(session->acquireWaveform(DacChannel::AIN0, AdcChannel::AOUT1, 1e-3f).size(), 1u); }},
    };
    for (const bool whole : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (whole ? ", whole with the next reply" : ", trickling"));
            board.replaceNextReplyWithBytes(c.late);
            if (whole) {
                board.mergeNextReplyWithFollowing();
            } else {
                board.splitNextReply(std::chrono::milliseconds(40));  // per byte; the time-out is 20 ms
            }
            expectTimedOut(*session, c.timesOut, 0.004);
            c.next();
        }
    }
}

TEST_F(BoardSession, LateFirmwareVersionNeverAnswersALaterOne) {
    board.replaceNextReplyWithBytes(packet(2, {9, 9, 9}));
    board.mergeNextReplyWithFollowing();
    {
        ShortTimeouts shortly(*session);
        EXPECT_EQ(session->getFirmwareVersion(), std::make_tuple(255, 255, 255));
    }
    EXPECT_EQ(session->getFirmwareVersion(), std::make_tuple(1, 12, 5));
}

// Both kinds a fence can be made of wait for answers: whichever kind the fence has, the first
// answer of its kind may be a late one. It must never be taken for the fence's.
TEST_F(BoardSession, FenceIsNeverFooledWhenBothKindsAreOutstanding) {
    board.replaceNextReplyWithBytes(packet(8, {0x11, 0x11, 0x11, 0x11}));
    board.mergeNextReplyWithFollowing();
    expectTimedOut(*session, [&] { session->getTeensySN(); });
    ASSERT_TRUE(board.waitForRequests(1, kGenerous));  // its treatment is taken: the next is the version's
    board.replaceNextReplyWithBytes(packet(2, {9, 9, 9}));
    board.mergeNextReplyWithFollowing();
    {
        ShortTimeouts shortly(*session);
        EXPECT_EQ(session->getFirmwareVersion(), std::make_tuple(255, 255, 255));
    }
    ASSERT_TRUE(board.waitForRequests(2, kGenerous));
    // The fence's own answer is marked, and it trickles in behind both late ones: a fence taken
    // as answered by the late version would leave it to answer the next version request.
    board.replaceNextReplyWithBytes(packet(2, {7, 7, 7}));
    board.splitNextReply(std::chrono::milliseconds(10));
    EXPECT_EQ(session->getFirmwareVersion(), std::make_tuple(1, 12, 5));
    EXPECT_EQ(session->getTeensySN(), 0x00C0FFEEu);
    const auto log = requestLog();
    // Two late answers, the first fence, the version, the serial number; and a second fence when
    // the first returned on a late answer while the other late one was still on its way.
    ASSERT_GE(log.size(), 5u);
    ASSERT_LE(log.size(), 6u);
    EXPECT_EQ(log[2], "08 00") << "the fence: of the latest kind still waiting";
}

TEST_F(BoardSession, FenceRecoversWhenAnswersOfBothKindsWereLost) {
    board.dropNextReply();
    expectTimedOut(*session, [&] { session->getTeensySN(); });
    board.dropNextReply();
    {
        ShortTimeouts shortly(*session);
        EXPECT_EQ(session->getFirmwareVersion(), std::make_tuple(255, 255, 255));
    }
    // The next fence's answer could be the lost one's: it may cost one more time-out, never a
    // wrong answer.
    const int timeouts = serialNumberOrTimeOut(*session);
    EXPECT_LE(timeouts, 1);
    EXPECT_EQ(session->getTeensySN(), 0x00C0FFEEu);
    EXPECT_NO_THROW(session->setVoltage(DacChannel::AIN0, 1.0f));
}

// ---- A stray byte in an event stream ------------------------------------------------------------

TEST_F(BoardSession, StrayByteInAnEventStreamCostsAtMostOnePacketAndCommandsGoOn) {
    board.setEventPattern(vboard::EventPattern::Counter);
    board.setEventRate(200'000);
    session->requestEvents(0.5f);
    std::vector<trelk::VorixOutputEvent> events = collectEvents(*session, 2000);
    board.sendRaw({0xFF});  // lands between two packets of the stream
    EXPECT_EQ(session->getTeensySN(), 0x00C0FFEEu) << "answered while the stream runs";
    ASSERT_TRUE(board.waitStreamEnd(kGenerous));
    // Its answer comes after the stream's last packet: once here, every event has been handled.
    EXPECT_EQ(session->getTeensySN(), 0x00C0FFEEu);
    const auto rest = session->readEvents();
    events.insert(events.end(), rest.begin(), rest.end());

    // Word i of the stream is i mod 65536: count what is missing and what is out of order.
    const auto sent = board.counters().eventsSent;
    ASSERT_GT(sent, 10'000u);
    std::size_t gaps = 0;
    std::size_t missing = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto word = static_cast<std::uint16_t>(events[i].address << 13 | events[i].timestamp);
        const auto expected = static_cast<std::uint16_t>(i + missing);
        if (word != expected) {
            ++gaps;
            missing += static_cast<std::uint16_t>(word - expected);
        }
    }
    EXPECT_LE(gaps, 1u);
    EXPECT_LE(missing, 511u) << "at most the packet it hit";
    EXPECT_EQ(events.size() + missing, sent);
}

// ---- Status instead of data ---------------------------------------------------------------------

TEST_F(BoardSession, StatusWhileAReadingOrWaveformIsAwaitedEndsThatWait) {
    struct Case {
        std::uint8_t status;
        std::function<void(trelk::TrelkImpl&)> command;
        std::string message;
    };
    const std::vector<Case> cases{
        {0, [](auto& s) { s.readVoltage(AdcChannel::AOUT0); }, "reqOneReading() received unexpected Teensy error status 0"},
        {3, [](auto& s) { s.readCurrent(AdcChannel::GO0_P); }, "reqOneReading() received unexpected Teensy error status 3"},
        // Status 5 is an error of its own elsewhere; here the reading slot takes it first.
        {5, [](auto& s) { s.readVoltage(AdcChannel::AOUT1); }, "reqOneReading() received unexpected Teensy error status 5"},
        {6, [](auto& s) { s.acquireWaveform(DacChannel::AIN0, AdcChannel::AOUT0, 1e-3f); },
         "sendPacketAndGetWform() received unexpected Teensy error status 6"},
        {9, [](auto& s) { s.acquireTransientResponse(DacChannel::AIN0, AdcChannel::AOUT0, 1e-3f, 1.0f); },
         "sendPacketAndGetWform() received unexpected Teensy error status 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        board.replaceNextReplyWithStatus(c.status);
        expectThrowWithMessage<std::runtime_error>([&] { c.command(*session); }, c.message);
    }
}

// ---- Errors found on the receive thread ---------------------------------------------------------

TEST_F(BoardSession, RefusalsAndUnknownStatusesFailTheWaitingCommandAtOnceAndReadingGoesOn) {
    struct Case {
        Bytes reply;
        std::function<void(trelk::TrelkImpl&)> command;
        std::string message;
    };
    const std::vector<Case> cases{
        {statusPacket(5), [](auto& s) { s.setLedIntensity(3); }, "Teensy received unknown command: Input/output error"},
        {statusPacket(5), [](auto& s) { s.getTeensySN(); }, "Teensy received unknown command: Input/output error"},
        {statusPacket(9), [](auto& s) { s.setBitDepth(trelk::BitDepth::BitDepth10); },
         "received unknown status 9: Input/output error"},
        {statusPacket(200), [](auto& s) { s.sendVorixEvents({}); }, "received unknown status 200: Input/output error"},
        {statusPacket(200),
         [](auto& s) {
             std::array<std::uint32_t, trelk::NUM_C2FS> counts{};
             s.readC2fOutput(0.01f, counts);
         },
         "received unknown status 200: Input/output error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        board.replaceNextReplyWithBytes(c.reply);
        try {
            c.command(*session);
            ADD_FAILURE() << "expected a system error";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::error_code(EIO, std::generic_category()));
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(session->getTeensySN(), 0x00C0FFEEu) << "the receive thread reads on";
    }
}

TEST_F(BoardSession, AnswerThatCannotBeAPacketIsDroppedAndTheNextCommandAnswered) {
    // Unknown types and lengths no packet of their type has are not read as packets: the
    // command that waited gets no answer, and the next one gets its own.
    struct Case {
        Bytes reply;
        std::function<void(trelk::TrelkImpl&)> command;
    };
    const std::vector<Case> cases{
        {packet(9, {}), [](auto& s) { s.setVoltage(DacChannel::AIN0, 1.0f); }},
        {packet(0, {1}), [](auto& s) { s.getTeensySN(); }},
        {packet(7, Bytes(30, 1)),
         [](auto& s) {
             std::array<std::uint32_t, trelk::NUM_C2FS> counts{};
             s.readC2fOutput(0.01f, counts);
         }},
        {packet(8, {0, 0, 1}), [](auto& s) { s.getTeensySN(); }},
        {packet(1, {}), [](auto& s) { s.setVoltage(DacChannel::AIN0, 1.0f); }},
        {packet(3, {8}), [](auto& s) { s.readVoltage(AdcChannel::AOUT0); }},
        {packet(2, {1, 2}), [](auto& s) { s.getTeensySN(); }},
    };
    std::uint64_t dropped = SessionProbe::droppedBytes(*session);
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.reply));
        board.replaceNextReplyWithBytes(c.reply);
        expectTimedOut(*session, [&] { c.command(*session); });
        EXPECT_EQ(session->getTeensySN(), 0x00C0FFEEu);
        EXPECT_GT(SessionProbe::droppedBytes(*session), dropped) << "counted";
        dropped = SessionProbe::droppedBytes(*session);
    }
}

TEST_F(BoardSession, ErrorsAndBytesWithNobodyWaitingAreDropped) {
    sendRawAndWaitTillHandled(board, *session, concat({statusPacket(5), statusPacket(9), readingPacket(1)}));
    board.sendRaw(concat({packet(9, {1, 2}), statusPacket(5), packet(7, {})}));
    EXPECT_EQ(session->getTeensySN(), 0x00C0FFEEu);
    EXPECT_NO_THROW(session->setVoltage(DacChannel::AIN0, 1.0f));
}

TEST_F(BoardSession, RestartAnnouncedOutsideAHardResetMakesLaterCommandsFailAtOnce) {
    // The receive thread stops on status 7 whoever asked; no later answer could reach a command.
    board.sendRaw(statusPacket(7));
    const std::string stopped = "stopped receiving from " + board.path() + ".";
    ASSERT_TRUE(waitUntil([&] {
        try {
            (void)session->getTeensySN();
        } catch (const std::runtime_error& e) {
            return std::string(e.what()) == stopped;
        }
        return false;
    }));
    // Refused before the write: "timed out." would mean it was sent and waited for.
    expectThrowWithMessage<std::runtime_error>([&] { session->setVoltage(DacChannel::AIN0, 1.0f); }, stopped);
    // (A serial-number request of the loop above may still reach the board's log; no voltage does.)
    for (const auto& request : board.requests()) EXPECT_NE(request.type, 3) << hex(request.bytes);
    EXPECT_EQ(session->getSetVoltage(DacChannel::AIN0), 0.0f);
}

// ---- The device goes away -----------------------------------------------------------------------

TEST_F(BoardSession, DeviceVanishingMidCommandFailsItAndEveryLaterCommandAtOnce) {
    board.vanishOnNextRequest();
    const std::string lost = "lost the connection to " + board.path() + ": Input/output error";
    // Not "timed out.": the waiting command learns of the loss from the receive thread.
    expectThrowWithMessage<std::system_error>([&] { session->setVoltage(DacChannel::AIN0, 1.0f); }, lost);
    EXPECT_EQ(session->getSetVoltage(DacChannel::AIN0), 0.0f);
    expectThrowWithMessage<std::system_error>([&] { session->getTeensySN(); }, lost);
    expectThrowWithMessage<std::system_error>([&] { session->getFirmwareVersion(); }, lost);
    expectThrowWithMessage<std::system_error>([&] { session->requestEvents(1.0f); }, lost);
    try {
        session->readVoltage(AdcChannel::AOUT0);
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EIO);
    }
    // Even when the board comes back, this object stays bound to the link it lost.
    board.reappear();
    expectThrowWithMessage<std::system_error>([&] { session->getTeensySN(); }, lost);
}

TEST_F(BoardSession, DeviceVanishingWhileIdleIsNoticedByTheNextCommand) {
    board.vanishNow();
    const std::string lost = "lost the connection to " + board.path() + ": Input/output error";
    // The receive thread notices the hang-up on its own; whichever comes first, the command
    // fails at once with the same error (at the write or from the thread).
    try {
        session->getTeensySN();
        ADD_FAILURE() << "expected an error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EIO) << e.what();
    }
    ASSERT_TRUE(waitUntil([&] {
        try {
            session->getTeensySN();
        } catch (const std::system_error& e) {
            return std::string(e.what()) == lost;
        }
        return false;
    }));
}

}  // namespace
}  // namespace sessiontest
