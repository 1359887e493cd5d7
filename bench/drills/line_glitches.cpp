// Drill: glitches on the line between board and host, and what the commands see of them.
//
// One session against one virtual board. For each kind of glitch, N times: a command's reply is
// damaged on its way (a byte lost, a byte added, a header byte changed) or held back past the
// command's time-out (whole, or trickling out byte by byte); that first attempt runs with a short
// time-out (20 ms) and may get "timed out."; then another command of a random kind runs with the
// users' time-outs, and one more after it. Counted:
//   retry failed    the command after the glitch did not get its right answer (goal 0)
//   wrong values    any command returned a value the board did not send for it (must be 0)
//   out of step     the command after that failed too (goal 0)
// A changed body byte is left out: without a checksum in the protocol it is a different valid
// value, which no host can tell.
//
// Then a stray byte in an event stream, N times: the board streams counter words (word i is
// i mod 65536) and the line adds one random byte between two of its packets every few packets.
// Counted: events lost, gaps longer than one packet (goal 0), events out of order or never sent
// (goal 0), and whether commands are answered meanwhile.
//
// Prints one line per kind; exit status 1 when a goal is missed.
//
//   trelk-drill-line-glitches [N] [seed]
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "trelk/testing/session_probe.hpp"
#include "trelk/trelkimpl.hpp"
#include "virtual/virtual_board.hpp"

namespace {

using trelk::SessionProbe;

using Bytes = std::vector<std::uint8_t>;
using trelk::AdcChannel;

constexpr std::uint32_t kSerial = 0x00C0FFEE;
constexpr double kShort = 0.004;  // 5 s becomes 20 ms

Bytes packet(unsigned type, const Bytes& body) {
    Bytes p{static_cast<std::uint8_t>((type << 2) | (body.size() >> 8)), static_cast<std::uint8_t>(body.size())};
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

// A command whose right answer is known: `run` returns true when it got it, false for a wrong one,
// and throws what the command threw.
struct Command {
    const char* name;
    Bytes reply;  // the board's reply to it, to be damaged
    std::function<bool(trelk::TrelkImpl&)> run;
};

class Drill {
public:
    Drill(std::size_t n, std::uint32_t seed) : n_(n), random_(seed) {
        trelk::SessionTiming timing;
        timing.hardResetLockName = "TrelkHardReset-drill-" + std::to_string(::getpid());
        session_ = std::make_unique<trelk::TrelkImpl>(timing);
        session_->open(board_.path());
        aout0_ = session_->readVoltage(AdcChannel::AOUT0);
        // The reading the damaged replies carry, far from what the model reads.
        const float sent = trelk::rangedValueToFloat(0x0ABC, AdcChannel::AOUT0);
        commands_ = {
            {"serial number", packet(8, {0x00, 0xC0, 0xFF, 0xEE}),
             [](trelk::TrelkImpl& s) { return s.getTeensySN() == kSerial; }},
            {"firmware version", packet(2, {1, 12, 5}),
             [](trelk::TrelkImpl& s) {
                 const auto v = s.getFirmwareVersion();
                 if (v == std::make_tuple(255, 255, 255)) throw std::runtime_error("timed out.");
                 return v == std::make_tuple(1, 12, 5);
             }},
            {"status", packet(1, {0}), [](trelk::TrelkImpl& s) {
                 try {
                     s.setLedIntensity(5);
                 } catch (const std::runtime_error& e) {
                     // A status the board did not send.
                     if (std::string(e.what()).rfind("setLedIntensity() received", 0) == 0) return false;
                     throw;
                 }
                 return true;
             }},
            {"reading", packet(3, {0x0A, 0xBC}), [this, sent](trelk::TrelkImpl& s) {
                 float v = 0;
                 try {
                     v = s.readVoltage(AdcChannel::AOUT0);
                 } catch (const std::runtime_error& e) {
                     if (std::string(e.what()).rfind("reqOneReading() received", 0) == 0) return false;
                     throw;
                 }
                 // The damaged reply's own value, or (after a glitch) the model's.
                 return std::fabs(v - sent) < 1e-6f || std::fabs(v - aout0_) < 0.01f;
             }},
        };
    }

    int run() {
        int failures = 0;
        failures += commandGlitches("lost byte", [this](Bytes r) {
            r.erase(r.begin() + static_cast<std::ptrdiff_t>(pick(r.size())));
            board_.replaceNextReplyWithBytes(r);
        });
        failures += commandGlitches("extra byte", [this](Bytes r) {
            r.insert(r.begin() + static_cast<std::ptrdiff_t>(pick(r.size() + 1)), static_cast<std::uint8_t>(random_()));
            board_.replaceNextReplyWithBytes(r);
        });
        failures += commandGlitches("changed header byte", [this](Bytes r) {
            const std::size_t at = pick(2);
            r[at] = static_cast<std::uint8_t>(r[at] ^ (1 + pick(255)));
            board_.replaceNextReplyWithBytes(r);
        });
        failures += commandGlitches("delayed reply", [this](Bytes r) {
            board_.replaceNextReplyWithBytes(r);
            if (pick(2) == 0) {
                board_.mergeNextReplyWithFollowing();
            } else {
                board_.splitNextReply(std::chrono::milliseconds(10));
            }
        });
        failures += strayBytesInAStream();
        return failures;
    }

private:
    std::size_t pick(std::size_t bound) { return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_); }

    // Runs a command; 'r' right, 'w' wrong, 't' timed out, 'e' another error.
    char attempt(const Command& command) {
        try {
            return command.run(*session_) ? 'r' : 'w';
        } catch (const std::runtime_error& e) {
            return std::string(e.what()) == "timed out." ? 't' : 'e';
        } catch (...) {
            return 'e';
        }
    }

    int commandGlitches(const char* kind, const std::function<void(Bytes)>& damage) {
        int firstTimedOut = 0, firstOther = 0, retryFailed = 0, wrong = 0, outOfStep = 0;
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < n_; ++i) {
            const Command& first = commands_[pick(commands_.size())];
            damage(first.reply);
            SessionProbe::setTimeoutScale(*session_, kShort);
            const char a = attempt(first);
            SessionProbe::setTimeoutScale(*session_, 1.0);
            if (a == 't') ++firstTimedOut;
            if (a == 'e') ++firstOther;
            if (a == 'w') ++wrong;
            const char b = attempt(commands_[pick(commands_.size())]);
            if (b == 'w') ++wrong;
            if (b != 'r') ++retryFailed;
            const char c = attempt(commands_[pick(commands_.size())]);
            if (c == 'w') ++wrong;
            if (c != 'r') ++outOfStep;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%-20s %5zu glitches: first attempt timed out %4d (other error %d), retry failed %d, "
                    "wrong values %d, out of step after %d (%.0f s)\n",
                    kind, n_, firstTimedOut, firstOther, retryFailed, wrong, outOfStep, seconds);
        std::fflush(stdout);
        return retryFailed + wrong + outOfStep == 0 ? 0 : 1;
    }

    int strayBytesInAStream() {
        board_.setEventPattern(vboard::EventPattern::Counter);
        board_.setEventRate(500'000);
        const auto sentBefore = board_.counters().eventsSent;
        const auto droppedBefore = SessionProbe::droppedBytes(*session_);
        std::vector<trelk::VorixOutputEvent> events;
        const auto take = [&] {
            auto more = session_->readEvents();
            events.insert(events.end(), more.begin(), more.end());
        };
        int commandsFailed = 0;
        const auto start = std::chrono::steady_clock::now();
        session_->requestEvents(65.0f);
        for (std::size_t i = 0; i < n_; ++i) {
            // A few packets later, one stray byte.
            const std::size_t target = events.size() + 4 * 511;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (events.size() < target && std::chrono::steady_clock::now() < deadline) {
                take();
                if (events.size() < target) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            board_.sendRaw({static_cast<std::uint8_t>(random_())});
            if (i % 100 == 0 && attempt(commands_[0]) != 'r') ++commandsFailed;
        }
        session_->requestEvents(0.001f);  // ends the stream soon
        board_.waitStreamEnd(std::chrono::seconds(20));
        if (attempt(commands_[0]) != 'r') ++commandsFailed;  // answered after the last packet
        take();
        const auto sent = board_.counters().eventsSent - sentBefore;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        std::uint64_t lost = 0, gaps = 0, longGaps = 0, foreign = 0;
        std::uint16_t expected = events.empty() ? 0 : static_cast<std::uint16_t>(events[0].address << 13 | events[0].timestamp);
        lost += expected;  // the stream starts at word 0 (or wraps; counted as lost only once)
        if (lost > 4 * 511) lost = 0;
        for (const auto& e : events) {
            const auto word = static_cast<std::uint16_t>(e.address << 13 | e.timestamp);
            const auto gap = static_cast<std::uint16_t>(word - expected);
            if (gap != 0) {
                if (gap <= 4 * 511) {
                    ++gaps;
                    lost += gap;
                    if (gap > 511) ++longGaps;
                } else {
                    ++foreign;  // a word the stream had not come to, or had passed
                }
            }
            expected = static_cast<std::uint16_t>(word + 1);
        }
        std::printf("%-20s %5zu glitches: events sent %llu, received %zu, lost %llu in %llu gaps "
                    "(%llu longer than a packet), out of order or never sent %llu, bytes dropped %llu, "
                    "commands failed %d (%.0f s)\n",
                    "stray byte in stream", n_, static_cast<unsigned long long>(sent), events.size(),
                    static_cast<unsigned long long>(lost), static_cast<unsigned long long>(gaps),
                    static_cast<unsigned long long>(longGaps), static_cast<unsigned long long>(foreign),
                    static_cast<unsigned long long>(SessionProbe::droppedBytes(*session_) - droppedBefore), commandsFailed,
                    seconds);
        return longGaps + foreign == 0 && commandsFailed == 0 && events.size() + lost == sent ? 0 : 1;
    }

    std::size_t n_;
    std::mt19937 random_;
    vboard::VirtualBoard board_;
    std::unique_ptr<trelk::TrelkImpl> session_;
    float aout0_ = 0;
    std::vector<Command> commands_;
};

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
    const auto seed = static_cast<std::uint32_t>(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1);
    try {
        Drill drill(n, seed);
        return drill.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "line glitches drill: %s\n", e.what());
        return 1;
    }
}
