// Drill: one byte lost or added on the line, and what the framer makes of the stream around it.
//
// The framer (PacketFramer) is fed directly, as the receive thread feeds it, with the types a
// session accepts while a stream runs and a command waits for a reading (events, status, reading).
// Each round builds a stream as the board sends one: event packets of varied lengths (one event
// at a low rate, up to 511 at a high one) with words as the chip makes them (an address and the
// board's 13-bit clock at the event) or as the board's counter pattern makes them (words that
// count up, often reading as headers), now and then a reply between them, a last packet that ends
// the stream and the reply to the next command after it. One byte at a random place is lost, or a
// random byte is added there. The stream arrives in the board's writes (one packet each, or a few)
// read whole or cut at random places, with the line going quiet after none, some or every write;
// the line goes quiet after the last. Counted:
//   invented events   events handed on in a packet that is not a whole packet the board sent
//                     (goal 0); likewise invented replies
//   lost beyond       whole packets not handed on other than the one the byte hit and one
//                     neighbour (goal 0)
// and, for information, the packets lost in all, the bytes dropped, and how many invented packets
// have an odd length (a second header byte lost, or a byte added between the two, leaves a header
// of odd length that can end exactly where the packet did: with odd bodies allowed, nothing on the
// line tells it from a packet the board sent). Then the same streams without a glitch, where
// nothing may be lost, invented or dropped.
// A changed byte is left out: without a check in the protocol it is a different valid packet.
//
// Prints one line per kind of stream and a total; exit status 1 when a goal is missed.
//
//   trelk-drill-resync [N] [seed]
//   RESYNC_VERBOSE=1 trelk-drill-resync     each round that missed a goal
//   RESYNC_TRACE=k trelk-drill-resync       round k in full: the packets sent and framed
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "trelk/packet_framer.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using trelk::PacketFramer;
using Clock = std::chrono::steady_clock;

Bytes packet(unsigned type, const Bytes& body) {
    Bytes p(2 + body.size());
    p[0] = static_cast<std::uint8_t>((type << 2) | (body.size() >> 8));
    p[1] = static_cast<std::uint8_t>(body.size());
    std::copy(body.begin(), body.end(), p.begin() + 2);
    return p;
}

enum class Words { Chip, Counter };

struct Kind {
    const char* name;
    Words words;
    double rate;  // events per second
};

struct Sent {
    std::vector<Bytes> packets;
    std::vector<std::size_t> writeEnds;  // packet index one past each of the board's writes
};

// A stream of about `count` packets. The board gathers the events due every millisecond at least
// into one packet; at low rates a packet holds one event.
Sent buildStream(const Kind& kind, std::size_t count, std::mt19937_64& random) {
    Sent sent;
    std::exponential_distribution<double> gap(kind.rate);
    double t = std::uniform_real_distribution<double>(0, 8.4)(random);
    std::uint16_t counter = static_cast<std::uint16_t>(random());
    for (std::size_t p = 0; p < count; ++p) {
        const bool last = p + 1 == count;
        Bytes body;
        std::size_t n = 0;
        if (!(last && random() % 3 == 0)) {
            const double window = std::max(0.001, 1.0 / kind.rate);
            n = std::clamp<std::size_t>(static_cast<std::size_t>(std::poisson_distribution<int>(kind.rate * window)(random)), 1, 511);
        }
        for (std::size_t i = 0; i < n; ++i) {
            std::uint16_t word = 0;
            if (kind.words == Words::Counter) {
                word = counter++;
            } else {
                t += gap(random);
                const auto ticks = static_cast<std::uint64_t>(t / 1.024e-3);
                word = static_cast<std::uint16_t>(((random() % 8) << 13) | (ticks & 0x1FFF));
            }
            body.push_back(static_cast<std::uint8_t>(word >> 8));
            body.push_back(static_cast<std::uint8_t>(word));
        }
        sent.packets.push_back(packet(last ? 6 : 5, body));
        // Now and then the answer to a command sent while the stream runs.
        if (!last && random() % 8 == 0) {
            if (random() % 2 == 0) {
                sent.packets.push_back(packet(1, {0}));
            } else {
                const auto value = static_cast<std::uint16_t>(random() % 8192);
                sent.packets.push_back(packet(3, {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)}));
            }
        }
    }
    // The answer to the next command, after the stream.
    sent.packets.push_back(packet(1, {0}));
    // The board's writes: one packet each, or a few together when it is busy.
    const bool busy = kind.rate > 5000;
    for (std::size_t p = 0; p < sent.packets.size();) {
        p += busy ? 1 + random() % 4 : 1;
        sent.writeEnds.push_back(std::min(p, sent.packets.size()));
    }
    return sent;
}

struct Tally {
    std::size_t rounds = 0;
    std::size_t packets = 0;
    std::uint64_t inventedEvents = 0;
    std::uint64_t inventedEventPackets = 0;
    std::uint64_t inventedReplies = 0;
    std::uint64_t inventedOdd = 0;  // invented event packets of odd length
    std::uint64_t lostBeyond = 0;
    std::uint64_t roundsLostBeyond = 0;
    std::uint64_t lost = 0;
    std::uint64_t dropped = 0;

    void add(const Tally& o) {
        rounds += o.rounds;
        packets += o.packets;
        inventedEvents += o.inventedEvents;
        inventedEventPackets += o.inventedEventPackets;
        inventedReplies += o.inventedReplies;
        inventedOdd += o.inventedOdd;
        lostBeyond += o.lostBeyond;
        roundsLostBeyond += o.roundsLostBeyond;
        lost += o.lost;
        dropped += o.dropped;
    }
    void print(const char* name) const {
        std::printf("%-24s %6zu glitches, %7zu packets: invented events %llu (in %llu packets, %llu odd), invented replies %llu, "
                    "lost beyond the hit and its neighbour %llu (in %llu rounds); lost in all %llu, bytes dropped %llu\n",
                    name, rounds, packets, static_cast<unsigned long long>(inventedEvents),
                    static_cast<unsigned long long>(inventedEventPackets), static_cast<unsigned long long>(inventedOdd),
                    static_cast<unsigned long long>(inventedReplies),
                    static_cast<unsigned long long>(lostBeyond), static_cast<unsigned long long>(roundsLostBeyond),
                    static_cast<unsigned long long>(lost), static_cast<unsigned long long>(dropped));
    }
};

bool isEvents(const Bytes& p) { return (p[0] >> 2) == 5 || (p[0] >> 2) == 6; }

bool verbose = std::getenv("RESYNC_VERBOSE") != nullptr;
long traceRound = std::getenv("RESYNC_TRACE") != nullptr ? std::atol(std::getenv("RESYNC_TRACE")) : -1;
long roundNumber = 0;

std::string hexOf(const Bytes& bytes, std::size_t from, std::size_t to) {
    std::string out;
    char buf[4];
    for (std::size_t i = from; i < std::min(to, bytes.size()); ++i) {
        std::snprintf(buf, sizeof buf, "%02x ", bytes[i]);
        out += buf;
    }
    return out;
}

void round(const Kind& kind, std::mt19937_64& random, Tally& tally, bool clean = false) {
    const bool trace = roundNumber++ == traceRound;
    const Sent sent = buildStream(kind, 8 + random() % 40, random);
    Bytes stream;
    std::vector<std::size_t> starts;
    std::vector<std::size_t> writeEndBytes;
    for (std::size_t w = 0, p = 0; w < sent.writeEnds.size(); ++w) {
        for (; p < sent.writeEnds[w]; ++p) {
            starts.push_back(stream.size());
            stream.insert(stream.end(), sent.packets[p].begin(), sent.packets[p].end());
        }
        writeEndBytes.push_back(stream.size());
    }
    // The glitch: a byte lost at `at`, or a random byte added before the byte at `at`.
    const bool lost = random() % 2 == 0;
    const std::size_t at = random() % (lost ? stream.size() : stream.size() + 1);
    const auto hit = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), at) - starts.begin()) - 1;
    Bytes glitched = stream;
    if (clean) {
        // No glitch: every packet must come through.
    } else if (lost) {
        glitched.erase(glitched.begin() + static_cast<std::ptrdiff_t>(at));
    } else {
        glitched.insert(glitched.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(random()));
    }
    for (auto& end : writeEndBytes) {
        if (clean) break;
        if (end > at || (!lost && end == at && at == stream.size())) end = lost ? end - 1 : end + 1;
    }

    // Delivery: reads whole writes or cut at random, and the line quiet after some writes.
    const bool cut = random() % 2 == 0;
    const unsigned quietEvery = static_cast<unsigned>(random() % 3);  // 0 never, 1 always, 2 half the time
    PacketFramer framer;
    framer.accept(trelk::t2pBit(trelk::T2pPktType::Status) | trelk::t2pBit(trelk::T2pPktType::Reading) | trelk::t2pBit(trelk::T2pPktType::AerOutput) | trelk::t2pBit(trelk::T2pPktType::AerOutputLast));
    std::vector<Bytes> got;
    const auto take = [&] {
        while (const auto view = framer.next()) {
            Bytes whole{static_cast<std::uint8_t>(view->header >> 8), static_cast<std::uint8_t>(view->header)};
            whole.insert(whole.end(), view->body, view->body + view->bodyLength());
            got.push_back(std::move(whole));
        }
    };
    std::size_t fed = 0;
    for (const std::size_t end : writeEndBytes) {
        while (fed < end) {
            std::size_t n = end - fed;
            if (cut) n = std::min<std::size_t>(n, 1 + random() % 1024);
            fed += framer.feed(glitched.data() + fed, n, Clock::now());
            take();
        }
        if (quietEvery == 1 || (quietEvery == 2 && random() % 2 == 0)) {
            framer.settle();
            take();
        }
    }
    framer.settle();
    take();
    if (trace) {
        std::printf("round %ld: %s at %zu (packet %zu), %s, quiet %u\n", roundNumber - 1, lost ? "lost" : "added", at, hit,
                    cut ? "cut" : "whole", quietEvery);
        for (std::size_t i = 0; i < sent.packets.size(); ++i) {
            std::printf("  sent %2zu @%6zu: %s\n", i, starts[i], hexOf(sent.packets[i], 0, 12).c_str());
        }
        for (const Bytes& p : got) std::printf("  got: %s\n", hexOf(p, 0, 12).c_str());
        std::printf("  glitched near: %s\n", hexOf(glitched, at > 12 ? at - 12 : 0, at + 12).c_str());
    }

    // Each packet handed on must be a whole packet the board sent, in order.
    std::vector<bool> arrived(sent.packets.size(), false);
    std::size_t next = 0;
    for (const Bytes& p : got) {
        std::size_t match = next;
        while (match < sent.packets.size() && sent.packets[match] != p) ++match;
        if (match == sent.packets.size()) {
            if (isEvents(p)) {
                tally.inventedEvents += (p.size() - 2) / 2;
                ++tally.inventedEventPackets;
                if (p.size() % 2 != 0) ++tally.inventedOdd;
            } else {
                ++tally.inventedReplies;
            }
            if (verbose) {
                std::printf("round %ld: invented %s (%s at %zu in packet %zu of %zu, starts at %zu): %s\n", roundNumber - 1, hexOf(p, 0, 8).c_str(),
                            lost ? "lost" : "added", at, hit, sent.packets.size(), starts[hit],
                            hexOf(glitched, at > 8 ? at - 8 : 0, at + 8).c_str());
            }
            continue;
        }
        arrived[match] = true;
        next = match + 1;
    }
    std::size_t missing = 0;
    std::size_t beyond = 0;
    if (clean) {
        for (std::size_t i = 0; i < arrived.size(); ++i) missing += arrived[i] ? 0 : 1;
        ++tally.rounds;
        tally.packets += sent.packets.size();
        tally.lost += missing;
        tally.lostBeyond += missing;
        tally.roundsLostBeyond += missing != 0 ? 1 : 0;
        tally.dropped += framer.droppedBytes();
        if (verbose && missing != 0) std::printf("round %ld: clean line lost %zu\n", roundNumber - 1, missing);
        return;
    }
    bool neighbourAllowed = true;
    for (std::size_t i = 0; i < arrived.size(); ++i) {
        if (arrived[i]) continue;
        ++missing;
        if (i == hit) continue;
        if ((i + 1 == hit || i == hit + 1) && neighbourAllowed) {
            neighbourAllowed = false;
            continue;
        }
        ++beyond;
    }
    if (verbose && beyond != 0) {
        std::printf("round %ld: lost %zu beyond (%s at %zu in packet %zu of %zu, starts at %zu, %s, quiet %u)\n", roundNumber - 1, beyond,
                    lost ? "lost" : "added", at, hit, sent.packets.size(), starts[hit], cut ? "cut" : "whole", quietEvery);
    }
    ++tally.rounds;
    tally.packets += sent.packets.size();
    tally.lost += missing;
    tally.lostBeyond += beyond;
    tally.roundsLostBeyond += beyond != 0 ? 1 : 0;
    tally.dropped += framer.droppedBytes();
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000;
    const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
    const Kind kinds[] = {
        {"chip words, 2/s", Words::Chip, 2},
        {"chip words, 1000/s", Words::Chip, 1000},
        {"chip words, 50000/s", Words::Chip, 50'000},
        {"chip words, 1e6/s", Words::Chip, 1e6},
        {"counter words, 1000/s", Words::Counter, 1000},
        {"counter words, 1e6/s", Words::Counter, 1e6},
    };
    constexpr std::size_t kinds_n = sizeof kinds / sizeof kinds[0];
    std::mt19937_64 random(seed);
    Tally total;
    const auto t0 = Clock::now();
    for (std::size_t k = 0; k < kinds_n; ++k) {
        Tally tally;
        const std::size_t rounds = n / kinds_n + (k < n % kinds_n ? 1 : 0);
        for (std::size_t r = 0; r < rounds; ++r) round(kinds[k], random, tally);
        tally.print(kinds[k].name);
        total.add(tally);
    }
    total.print("all");
    // The same streams without a glitch: nothing may be lost, invented or dropped.
    Tally clean;
    for (std::size_t k = 0; k < kinds_n; ++k) {
        for (std::size_t r = 0; r < n / kinds_n / 4 + 1; ++r) round(kinds[k], random, clean, true);
    }
    clean.print("no glitch");
    std::printf("resync: %zu single lost or added bytes: %llu invented events, %llu whole packets lost beyond the one "
                "hit and its neighbour (goal 0 and 0) [%.1f s]\n",
                total.rounds, static_cast<unsigned long long>(total.inventedEvents),
                static_cast<unsigned long long>(total.lostBeyond),
                std::chrono::duration<double>(Clock::now() - t0).count());
    const bool cleanOk = clean.lost == 0 && clean.inventedEvents == 0 && clean.inventedReplies == 0 && clean.dropped == 0;
    if (!cleanOk) std::printf("resync: FAIL: a clean line lost or invented packets\n");
    return cleanOk && total.inventedEvents == 0 && total.inventedReplies == 0 && total.lostBeyond == 0 ? 0 : 1;
}
