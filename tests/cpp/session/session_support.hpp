#pragma once
// Helpers shared by the session tests: byte strings, packet builders, a session on a virtual board,
// and waits on events with generous deadlines (never a sleep that stands in for the event).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "trelk/testing/session_probe.hpp"
#include "trelk/trelkimpl.hpp"
#include "virtual/virtual_board.hpp"

namespace sessiontest {

using trelk::SessionProbe;

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Long enough for any honest event on a crowded machine; only a fault runs into it.
constexpr auto kGenerous = std::chrono::milliseconds(20'000);

inline std::string hex(const Bytes& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out.push_back(' ');
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return out;
}

inline Bytes unhex(std::string_view text) {
    Bytes out;
    std::istringstream in{std::string(text)};
    std::string byte;
    while (in >> byte) out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
    return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A framed packet's bytes as they came: header, then body.
inline Bytes wholePacket(const trelk::PacketView& framed) {
    Bytes bytes{static_cast<std::uint8_t>(framed.header >> 8), static_cast<std::uint8_t>(framed.header)};
    bytes.insert(bytes.end(), framed.body, framed.body + framed.bodyLength());
    return bytes;
}

// Takes every packet `framer` can frame now, appending its bytes to `out`.
inline void takeFramed(trelk::PacketFramer& framer, std::vector<Bytes>& out) {
    while (const auto framed = framer.next()) out.push_back(wholePacket(*framed));
}

// A board-to-host packet: header (type code, body length) big-endian, then the body.
inline Bytes packet(int typeCode, const Bytes& body) {
    const auto header = static_cast<std::uint16_t>((typeCode << 10) | static_cast<int>(body.size()));
    Bytes out{static_cast<std::uint8_t>(header >> 8), static_cast<std::uint8_t>(header & 0xFF)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
inline Bytes words16(const std::vector<std::uint16_t>& words) {
    Bytes out;
    for (const auto w : words) {
        out.push_back(static_cast<std::uint8_t>(w >> 8));
        out.push_back(static_cast<std::uint8_t>(w & 0xFF));
    }
    return out;
}
inline Bytes statusPacket(std::uint8_t status) { return packet(1, {status}); }
inline Bytes readingPacket(std::uint16_t value) { return packet(3, words16({value})); }
inline Bytes waveformPacket(const std::vector<std::uint16_t>& samples) { return packet(4, words16(samples)); }
inline Bytes aerPacket(bool last, const std::vector<std::uint16_t>& words) { return packet(last ? 6 : 5, words16(words)); }

inline std::vector<std::pair<std::uint32_t, std::uint32_t>> asPairs(const std::vector<trelk::VorixOutputEvent>& events) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    out.reserve(events.size());
    for (const auto& e : events) out.emplace_back(e.timestamp, e.address);
    return out;
}

// Polls `done` until it holds or the deadline passes; the short nap only spares the CPU.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline = kGenerous) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Collects output events until `count` have arrived.
inline std::vector<trelk::VorixOutputEvent> collectEvents(trelk::TrelkImpl& session, std::size_t count) {
    std::vector<trelk::VorixOutputEvent> all;
    waitUntil([&] {
        auto more = session.readEvents();
        all.insert(all.end(), more.begin(), more.end());
        return all.size() >= count;
    });
    return all;
}

// Expects `call` to throw E whose what() is exactly `message`.
template <class E, class F>
void expectThrowWithMessage(F&& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "expected an exception \"" << message << "\"";
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), message);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception type, what(): " << e.what();
    }
}

inline trelk::SessionTiming scaledTiming(double scale) {
    trelk::SessionTiming timing;
    timing.timeoutScale = scale;
    timing.hardResetLockName = "TrelkHardReset-test-" + std::to_string(::getpid());
    return timing;
}

// A session opened on its own virtual board. The board outlives the session.
class BoardSession : public ::testing::Test {
protected:
    explicit BoardSession(double timeoutScale = 1.0) : timing_(scaledTiming(timeoutScale)) {}

    void SetUp() override {
        session = std::make_unique<trelk::TrelkImpl>(timing_);
        session->open(board.path());
    }
    void TearDown() override { session.reset(); }

    // The bytes of the last request the board received.
    Bytes lastRequest() const {
        const auto log = board.requests();
        return log.empty() ? Bytes{} : log.back().bytes;
    }
    std::vector<std::string> requestLog() const {
        std::vector<std::string> out;
        for (const auto& r : board.requests()) out.push_back(hex(r.bytes));
        return out;
    }

    vboard::VirtualBoard board;
    trelk::SessionTiming timing_;
    std::unique_ptr<trelk::TrelkImpl> session;
};

// A session whose time-outs are a small fraction of the real ones: only for tests that expect a
// time-out; nothing that should succeed runs against these short waits.
class ShortTimeoutSession : public BoardSession {
protected:
    ShortTimeoutSession() : BoardSession(0.02) {}
};

// Shortens the session's reply time-outs for the commands inside its scope, which are those that
// are meant to time out; every command that must succeed keeps its full time-out.
class ShortTimeouts {
public:
    explicit ShortTimeouts(trelk::TrelkImpl& session, double scale = 0.02) : session_(session) {
        SessionProbe::setTimeoutScale(session_, scale);
    }
    ~ShortTimeouts() { SessionProbe::setTimeoutScale(session_, 1.0); }
    ShortTimeouts(const ShortTimeouts&) = delete;
    ShortTimeouts& operator=(const ShortTimeouts&) = delete;

private:
    trelk::TrelkImpl& session_;
};

// Asks for the serial number under short time-outs, where a glitch may cost one "timed out.";
// a value that comes must be the board's. Returns 1 when it timed out, 0 when it answered.
inline int serialNumberOrTimeOut(trelk::TrelkImpl& session, double scale = 0.02) {
    try {
        ShortTimeouts shortly(session, scale);
        EXPECT_EQ(session.getTeensySN(), 0x00C0FFEEu);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "timed out.");
        return 1;
    }
    return 0;
}

// Runs `call` with short time-outs and expects it to end in "timed out.".
template <class F>
void expectTimedOut(trelk::TrelkImpl& session, F&& call, double scale = 0.02) {
    ShortTimeouts shortly(session, scale);
    expectThrowWithMessage<std::runtime_error>(std::forward<F>(call), "timed out.");
}

}  // namespace sessiontest
