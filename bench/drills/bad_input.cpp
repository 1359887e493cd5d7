// Drill: bad input from the board. After each piece of it the session must go on answering.
//
// One session against one virtual board, with reply time-outs cut to 1/100 of the users' (50 ms),
// so that an answer that does not come costs little. Cases:
//   unknown types      every type code the board never sends, with several body lengths
//   wrong lengths      every known type with bodies shorter and longer than its layout, unasked
//   wrong replies      a waiting command answered by its own type with a wrong length
//   stray statuses     every status code (but 7) with nobody waiting
//   stray replies      each reply type with nobody waiting; the next real command gets the real answer
//   random bytes       random bytes between valid packets; the framing may lose its place, so
//                      here "keeps answering" is counted in attempts until the version comes back,
//                      with version requests only and with a mix of requests
// A version request that is waiting when the bad input arrives fails with the error it caused
// (by design); so each case counts the attempts until the version comes back.
//   status 7           HardResetImminent with no reset under way: the board says it is about to
//                      restart, so the session stops reading as it does in a hard reset (reported)
// Prints a line per category and a summary; exit status 1 when the session stopped answering.
//
//   trelk-drill-bad-input [random-cases]
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "trelk/trelkimpl.hpp"
#include "virtual/virtual_board.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using trelk::AdcChannel;
using trelk::DacChannel;

Bytes packet(unsigned type, std::size_t bodyBytes, std::uint8_t fill = 0) {
    Bytes p(2 + bodyBytes, fill);
    const unsigned header = (type << 10) | (bodyBytes & 0x3FFu);
    p[0] = static_cast<std::uint8_t>(header >> 8);
    p[1] = static_cast<std::uint8_t>(header);
    return p;
}

Bytes withBody(unsigned type, const Bytes& body) {
    Bytes p = packet(type, body.size());
    std::copy(body.begin(), body.end(), p.begin() + 2);
    return p;
}

const std::tuple<int, int, int> kVersion{1, 12, 5};
constexpr std::uint32_t kSerial = 0x00C0FFEE;

struct Tally {
    int cases = 0;
    int first = 0;   // answered at the first version request after the bad input
    int second = 0;  // the first request took the bad input's error (it was waiting when it came)
    int later = 0;
    int unanswered = 0;
    int maxAttempts = 0;
    std::map<std::string, int> outcomes;  // what the commands under test did
};

class Drill {
public:
    explicit Drill(const trelk::SessionTiming& timing) : session(timing) { session.open(board.path()); }

    // Version requests until the real version comes back: the number of attempts, or 0. With
    // `mixed`, each attempt first sends one other request (serial number, reading or LED), so
    // the replies on the line are of varied lengths, as in a real script.
    int attemptsUntilAnswered(int maxAttempts, bool mixed = false) {
        for (int i = 1; i <= maxAttempts; ++i) {
            try {
                if (mixed) {
                    switch (i % 3) {
                        case 0: (void)session.getTeensySN(); break;
                        case 1: (void)session.readVoltage(AdcChannel::AOUT1); break;
                        default: session.setLedIntensity(1); break;
                    }
                }
            } catch (const std::exception&) {
                // lost in the bad input as well; the version request decides
            }
            try {
                if (session.getFirmwareVersion() == kVersion) return i;
            } catch (const std::exception&) {
                // a failure caused by the bad input; ask again
            }
        }
        return 0;
    }

    // Returns once every byte the board sent before the call has been handled. A version reply
    // can still be on its way from an earlier request, so the board is given a version of its own
    // for the occasion: the first reply that carries it was sent after everything before.
    void sync() {
        ++syncs;
        const std::tuple<int, int, int> marker{2, (syncs >> 8) & 0xFF, syncs & 0xFF};
        board.setFirmwareVersion(2, static_cast<std::uint8_t>(syncs >> 8), static_cast<std::uint8_t>(syncs));
        for (int i = 0; i < 50; ++i) {
            try {
                if (session.getFirmwareVersion() == marker) break;
            } catch (const std::exception&) {
                // ask again
            }
        }
        board.setFirmwareVersion(1, 12, 5);
        (void)attemptsUntilAnswered(50);
    }

    void record(Tally& t, int maxAttempts = 3, bool mixed = false) {
        ++t.cases;
        const int n = attemptsUntilAnswered(maxAttempts, mixed);
        if (n == 1) ++t.first;
        else if (n == 2) ++t.second;
        else if (n > 2) ++t.later;
        else ++t.unanswered;
        t.maxAttempts = std::max(t.maxAttempts, n);
    }

    static std::string outcome(const std::function<void()>& f) {
        try {
            f();
            return "returned";
        } catch (const std::exception& e) {
            std::string what = e.what();
            // Group by the message's fixed part, not by numbers that vary.
            const auto cut = what.find_first_of("0123456789");
            return "error: " + (cut == std::string::npos ? what : what.substr(0, cut) + "...");
        }
    }

    vboard::VirtualBoard board;
    trelk::TrelkImpl session;
    int syncs = 0;
};

void print(const char* name, const Tally& t) {
    std::printf("%-22s %4d cases: answered at attempt 1: %d, 2: %d, later: %d (at most %d), not answered: %d\n", name,
                t.cases, t.first, t.second, t.later, t.maxAttempts, t.unanswered);
    for (const auto& [what, n] : t.outcomes) std::printf("%22s %4d x %s\n", "", n, what.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const int randomCases = argc > 1 ? std::atoi(argv[1]) : 30;
    trelk::SessionTiming timing;
    timing.timeoutScale = 0.01;
    Drill d(timing);
    if (d.attemptsUntilAnswered(20) == 0) {
        std::printf("the session does not answer at all\n");
        return 1;
    }

    Tally unknown, lengths, replies, statuses, strays, randomVersion, randomMixed;

    for (unsigned type = 0; type < 64; ++type) {
        if (type >= 1 && type <= 8) continue;
        for (const std::size_t body : std::initializer_list<std::size_t>{0, 1, 2, 5, 1021, 1023}) {
            d.board.sendRaw(packet(type, body, 0x55));
            d.record(unknown);
        }
    }

    const std::array<std::size_t, 17> bodySizes{0, 1, 2, 3, 4, 5, 6, 7, 30, 31, 32, 33, 34, 35, 1020, 1022, 1023};
    for (unsigned type = 1; type <= 8; ++type) {
        for (std::size_t body : bodySizes) {
            d.board.sendRaw(packet(type, body, 0x00));  // statuses of these are Success
            d.record(lengths);
        }
    }

    // A waiting command answered by its own reply type, with the wrong length.
    struct Replacement {
        unsigned type;
        std::vector<std::size_t> bodies;
        std::function<void(trelk::TrelkImpl&)> command;
    };
    const std::vector<Replacement> replacements{
        {1, {0, 2, 5}, [](trelk::TrelkImpl& t) { t.setVoltage(DacChannel::AIN0, 0.5f); }},
        {2, {0, 1, 2, 4, 9}, [](trelk::TrelkImpl& t) { (void)t.getFirmwareVersion(); }},
        {3, {0, 1, 3, 7}, [](trelk::TrelkImpl& t) { (void)t.readVoltage(AdcChannel::AOUT0); }},
        {3, {0, 1}, [](trelk::TrelkImpl& t) { (void)t.setCurrent(AdcChannel::GO0_P, DacChannel::GO0, 1e-6f); }},
        {4, {1, 3, 1023}, [](trelk::TrelkImpl& t) { (void)t.acquireWaveform(DacChannel::AIN0, AdcChannel::AOUT0, 1e-4f); }},
        {7, {0, 2, 30, 31, 34, 1023}, [](trelk::TrelkImpl& t) {
             std::array<std::uint32_t, trelk::NUM_C2FS> counts{};
             t.readC2fOutput(0.01f, counts);
         }},
        {8, {0, 1, 3, 5, 8}, [](trelk::TrelkImpl& t) { (void)t.getTeensySN(); }},
    };
    for (const auto& r : replacements) {
        for (std::size_t body : r.bodies) {
            d.board.replaceNextReplyWithBytes(packet(r.type, body, 0x01));
            ++replies.outcomes[Drill::outcome([&] { r.command(d.session); })];
            d.record(replies);
        }
    }

    for (unsigned code = 0; code < 256; ++code) {
        if (code == 7) continue;
        d.board.sendRaw(withBody(1, {static_cast<std::uint8_t>(code)}));
        d.record(statuses);
    }

    // Stray replies: dropped, and the next real command of that kind gets the board's answer. The
    // check waits until the stray has been handled; a stray that comes while a command of its kind
    // waits is that command's answer as far as anyone on the host can tell.
    d.board.setSampleCount(7);
    const auto check = [&](const char* what, const std::function<bool()>& real) {
        std::string result;
        try {
            result = real() ? ": real answer" : ": STRAY VALUE TAKEN";
        } catch (const std::exception& e) {
            result = std::string(": error: ") + e.what();
        }
        ++strays.outcomes[what + result];
    };
    for (int round = 0; round < 10; ++round) {
        d.board.sendRaw(withBody(2, {9, 9, 9}));
        d.record(strays);
        d.sync();
        check("getFirmwareVersion", [&] { return d.session.getFirmwareVersion() == kVersion; });
        d.board.sendRaw(withBody(8, {0xDE, 0xAD, 0xBE, 0xEF}));
        d.record(strays);
        d.sync();
        check("getTeensySN", [&] { return d.session.getTeensySN() == kSerial; });
        d.board.sendRaw(withBody(3, {0x0F, 0xFF}));
        d.record(strays);
        d.sync();
        check("readVoltage", [&] { return d.session.readVoltage(AdcChannel::AOUT0) < 3.0f; });
        d.board.sendRaw(withBody(4, {0x0F, 0xFF, 0x0F, 0xFF, 0x0F, 0xFF}));
        d.record(strays);
        d.sync();
        check("acquireWaveform", [&] { return d.session.acquireWaveform(DacChannel::AIN0, AdcChannel::AOUT0, 1e-4f).size() == 7; });
        Bytes c2f;
        for (int i = 0; i < 16; ++i) c2f.insert(c2f.end(), {0xAB, 0xCD});
        d.board.sendRaw(withBody(7, c2f));
        d.record(strays);
        d.sync();
        check("readC2fOutput", [&] {
            std::array<std::uint32_t, trelk::NUM_C2FS> counts{};
            d.session.readC2fOutput(0.01f, counts);
            return counts[0] != 0xABCD;
        });
        d.board.sendRaw(withBody(5, {0x20, 0x01, 0x20, 0x02}));
        d.board.sendRaw(withBody(6, {0x20, 0x03}));
        d.record(strays);
        d.sync();
        check("readEvents (none requested)", [&] { return d.session.readEvents().empty(); });
    }

    // Every kind of command still works.
    bool stillWorks = false;
    try {
        stillWorks = d.session.getTeensySN() == kSerial && d.session.getFirmwareVersion() == kVersion &&
                     d.session.setVoltage(DacChannel::AIN0, 0.5f) > 0.49f &&
                     d.session.acquireWaveform(DacChannel::AIN0, AdcChannel::AOUT0, 1e-4f).size() == 7;
    } catch (const std::exception& e) {
        std::printf("after the drill: %s\n", e.what());
    }

    // Random bytes between valid packets, each case on a fresh board and session. The framing may
    // lose its place and, with nothing but version replies on the line, can stay lost: each reply
    // then ends inside a false packet at the same offset. Counted both ways: version requests
    // only, and a mix of requests.
    std::mt19937 rng(20261214);
    int sevens = 0;
    for (int i = 0; i < 2 * randomCases; ++i) {
        const bool mixed = i % 2 == 1;
        Bytes stream;
        for (int k = 0; k < 4; ++k) {
            const Bytes valid = k % 2 ? withBody(1, {0}) : withBody(8, {1, 2, 3, 4});
            stream.insert(stream.end(), valid.begin(), valid.end());
            const auto n = std::uniform_int_distribution<int>(1, 64)(rng);
            for (int j = 0; j < n; ++j) stream.push_back(static_cast<std::uint8_t>(rng()));
        }
        for (std::size_t j = 0; j + 2 < stream.size(); ++j) {
            if (stream[j] == 0x04 && stream[j + 1] == 0x01 && stream[j + 2] == 0x07) ++sevens;
        }
        Drill fresh(timing);
        fresh.board.sendRaw(stream);
        fresh.record(mixed ? randomMixed : randomVersion, 100, mixed);
    }

    // Status 7 with no reset under way, on a session of its own.
    std::string afterSeven;
    {
        Drill seven(timing);
        seven.board.sendRaw(withBody(1, {7}));
        int answered = 0;
        for (int i = 0; i < 10; ++i) answered += seven.attemptsUntilAnswered(1) ? 1 : 0;
        afterSeven = std::to_string(answered) + " of 10 version requests answered afterwards" +
                     (answered <= 1 ? " (the receive thread stops, as for a board about to restart)" : "");
    }

    print("unknown types", unknown);
    print("wrong lengths", lengths);
    print("wrong replies", replies);
    print("stray statuses", statuses);
    print("stray replies", strays);
    print("random, version only", randomVersion);
    print("random, mixed requests", randomMixed);
    if (sevens) std::printf("%22s %d byte sequences 04 01 07 (a status 7) were in the random bytes\n", "", sevens);
    std::printf("%-22s %s\n", "status 7", afterSeven.c_str());
    const int total = unknown.cases + lengths.cases + replies.cases + statuses.cases + strays.cases + randomVersion.cases +
                      randomMixed.cases;
    const int unanswered = unknown.unanswered + lengths.unanswered + replies.unanswered + statuses.unanswered +
                           strays.unanswered;
    int strayTaken = 0;
    for (const auto& [what, n] : strays.outcomes) {
        if (what.find("STRAY") != std::string::npos) strayTaken += n;
    }
    std::printf("bad input: %d cases; not answering again: %d of the framed cases, %d of %d random cases with version "
                "requests only, %d of %d with mixed requests (within 100 attempts); took a stray reply %d times; all "
                "commands %s afterwards\n",
                total, unanswered, randomVersion.unanswered, randomVersion.cases, randomMixed.unanswered,
                randomMixed.cases, strayTaken, stillWorks ? "work" : "DO NOT work");
    return unanswered == 0 && strayTaken == 0 && stillWorks ? 0 : 1;
}
