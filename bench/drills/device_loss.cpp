// Drill: the board vanishes in the middle of every command.
//
// For each command and each way of losing the device, a fresh virtual board and a fresh session
// (with the compiled-in time-outs, so an answer within 1 s cannot be a time-out):
//   on-request   the board reads the request and vanishes without answering;
//   already-gone the device vanished before the command was called;
//   while-waiting the board leaves the request unanswered and vanishes 100 ms later;
//   mid-stream   the board vanishes while it streams chip events.
// Then one more command (it must fail at once too) and the session's destruction.
// Prints one line per case and a summary; exit status 1 when a case misses its bound.
//
//   trelk-drill-device-loss
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "trelk/trelkimpl.hpp"
#include "virtual/virtual_board.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using trelk::AdcChannel;
using trelk::DacChannel;

struct Command {
    const char* name;
    std::function<std::string(trelk::TrelkImpl&)> run;  // what the command returned, as text
    bool waitsForReply = true;                      // false: the command expects no answer
};

std::string version(const std::tuple<int, int, int>& v) {
    return "returned (" + std::to_string(std::get<0>(v)) + ", " + std::to_string(std::get<1>(v)) + ", " +
           std::to_string(std::get<2>(v)) + ")";
}

std::vector<Command> commands() {
    return {
        {"reset(Soft)", [](trelk::TrelkImpl& t) { t.reset(trelk::ResetType::Soft); return std::string("returned"); }},
        {"reset(Hard)", [](trelk::TrelkImpl& t) { t.reset(trelk::ResetType::Hard); return std::string("returned"); }},
        {"getFirmwareVersion", [](trelk::TrelkImpl& t) { return version(t.getFirmwareVersion()); }},
        {"getTeensySN", [](trelk::TrelkImpl& t) { t.getTeensySN(); return std::string("returned"); }},
        {"setVoltage", [](trelk::TrelkImpl& t) { t.setVoltage(DacChannel::AIN0, 1.0f); return std::string("returned"); }},
        {"setVoltageWaveform",
         [](trelk::TrelkImpl& t) { t.setVoltageWaveform({0.1f, 0.5f, 1.0f}); return std::string("returned"); }},
        {"setCurrent",
         [](trelk::TrelkImpl& t) { t.setCurrent(AdcChannel::GO23, DacChannel::GO23, 1e-6f); return std::string("returned"); }},
        {"setLedIntensity", [](trelk::TrelkImpl& t) { t.setLedIntensity(100); return std::string("returned"); }},
        {"setBitDepth", [](trelk::TrelkImpl& t) { t.setBitDepth(trelk::BitDepth::BitDepth10); return std::string("returned"); }},
        {"readVoltage", [](trelk::TrelkImpl& t) { t.readVoltage(AdcChannel::AOUT0); return std::string("returned"); }},
        {"readCurrent", [](trelk::TrelkImpl& t) { t.readCurrent(AdcChannel::GO0_P); return std::string("returned"); }},
        {"acquireWaveform",
         [](trelk::TrelkImpl& t) { t.acquireWaveform(DacChannel::AIN0, AdcChannel::AOUT0, 0.002f); return std::string("returned"); }},
        {"acquireTransientResponse",
         [](trelk::TrelkImpl& t) {
             t.acquireTransientResponse(DacChannel::AIN0, AdcChannel::AOUT0, 0.002f, 1.0f);
             return std::string("returned");
         }},
        {"sendVorixEvents",
         [](trelk::TrelkImpl& t) { t.sendVorixEvents({vorix::VorixInputEvent(0xC0000)}); return std::string("returned"); }},
        {"requestEvents", [](trelk::TrelkImpl& t) { t.requestEvents(1.0f); return std::string("returned"); }, false},
        {"readC2fOutput", [](trelk::TrelkImpl& t) {
             std::array<std::uint32_t, trelk::NUM_C2FS> counts{};
             t.readC2fOutput(0.8f, counts);
             return std::string("returned");
         }},
        {"readEvents", [](trelk::TrelkImpl& t) { t.readEvents(); return std::string("returned"); }, false},
    };
}

struct Outcome {
    std::string text;
    bool failed = false;
    double ms = 0;
};

Outcome timed(const std::function<std::string()>& f) {
    Outcome o;
    const auto t0 = Clock::now();
    try {
        o.text = f();
    } catch (const std::exception& e) {
        o.failed = true;
        o.text = std::string("error: ") + e.what();
    }
    o.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    return o;
}

bool isMarker(const std::string& text) { return text == "returned (255, 255, 255)"; }

}  // namespace

int main() {
    trelk::SessionTiming timing;  // the users' time-outs; only the hard reset's lock is our own
    timing.hardResetLockName = "TrelkDrillDeviceLoss";
    timing.hardResetDelay = std::chrono::milliseconds(50);

    int cases = 0, bad = 0;
    double worstFail = 0, worstNext = 0, worstDestroy = 0;
    const char* modes[] = {"on-request", "already-gone", "while-waiting"};
    for (const char* mode : modes) {
        for (const auto& command : commands()) {
            const std::string m = mode;
            if (m == "on-request" && std::string(command.name) == "readEvents") continue;  // sends nothing
            if (m == "while-waiting" && !command.waitsForReply) continue;

            auto board = std::make_unique<vboard::VirtualBoard>();
            auto session = std::make_unique<trelk::TrelkImpl>(timing);
            session->open(board->path());
            if (session->getFirmwareVersion() != std::tuple<int, int, int>{1, 12, 5}) {
                std::printf("setup failed for %s/%s\n", mode, command.name);
                return 1;
            }

            std::thread vanisher;
            Clock::time_point vanishedAt = Clock::now();
            if (m == "on-request") board->vanishOnNextRequest();
            if (m == "already-gone") board->vanishNow();
            if (m == "while-waiting") {
                board->dropNextReply();  // the command is left waiting for its answer
                vanisher = std::thread([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    vanishedAt = Clock::now();
                    board->vanishNow();
                });
            }
            Outcome first = timed([&] { return command.run(*session); });
            if (vanisher.joinable()) vanisher.join();
            // Time from the loss to the failure: for while-waiting the command ran 100 ms first.
            const double failMs = m == "while-waiting"
                                      ? std::chrono::duration<double, std::milli>(Clock::now() - vanishedAt).count()
                                      : first.ms;
            Outcome next = timed([&] { return std::to_string(session->getTeensySN()); });
            Outcome destroy = timed([&] { session.reset(); return std::string(); });

            // A command that expects no answer may return; every other must fail (the firmware
            // version may also report its no-answer marker), and all of it within 1 s.
            const bool firstOk = !command.waitsForReply || first.failed || isMarker(first.text);
            const bool ok = firstOk && failMs < 1000 && next.failed && next.ms < 1000 && destroy.ms < 1000;
            ++cases;
            if (!ok) ++bad;
            if (command.waitsForReply) worstFail = std::max(worstFail, failMs);
            worstNext = std::max(worstNext, next.ms);
            worstDestroy = std::max(worstDestroy, destroy.ms);
            std::printf("%-4s %-13s %-25s %7.1f ms  %s\n", ok ? "ok" : "FAIL", mode, command.name, failMs,
                        first.text.c_str());
            std::printf("     then getTeensySN %.1f ms: %s; destroyed in %.1f ms\n", next.ms, next.text.c_str(),
                        destroy.ms);
            std::fflush(stdout);
        }
    }
    // Lost in the middle of an event stream: what arrived stays readable, the next command fails.
    {
        vboard::VirtualBoard board;
        board.setEventPattern(vboard::EventPattern::Counter);
        board.setEventRate(200000);
        auto session = std::make_unique<trelk::TrelkImpl>(timing);
        session->open(board.path());
        session->requestEvents(10.0f);
        std::size_t before = 0;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (before < 20000 && Clock::now() < deadline) {
            before += session->readEvents().size();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        board.vanishNow();
        Outcome read = timed([&] { return std::to_string(session->readEvents().size()) + " more events"; });
        Outcome next = timed([&] { return std::to_string(session->getTeensySN()); });
        Outcome destroy = timed([&] { session.reset(); return std::string(); });
        const bool ok = before >= 20000 && !read.failed && next.failed && next.ms < 1000 && destroy.ms < 1000;
        ++cases;
        if (!ok) ++bad;
        worstNext = std::max(worstNext, next.ms);
        worstDestroy = std::max(worstDestroy, destroy.ms);
        std::printf("%-4s %-13s %-25s %zu events before the loss; readEvents: %s\n", ok ? "ok" : "FAIL", "mid-stream",
                    "requestEvents", before, read.text.c_str());
        std::printf("     then getTeensySN %.1f ms: %s; destroyed in %.1f ms\n", next.ms, next.text.c_str(), destroy.ms);
    }

    std::printf("device loss: %d cases, %d missed a bound; slowest failure %.1f ms, slowest next command %.1f ms, "
                "slowest destruction %.1f ms (bound 1000 ms each); the process survived\n",
                cases, bad, worstFail, worstNext, worstDestroy);
    return bad == 0 ? 0 : 1;
}
