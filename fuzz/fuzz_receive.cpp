// Fuzz target: the receive path. The framer (PacketFramer) is fed arbitrary bytes cut into
// arbitrary reads, and every packet it frames is dispatched by a session with a reply awaited
// at random and events requested.
//
// Input layout (FuzzedDataProvider, which takes byte strings from the front and integers from the
// back; fuzz/make_corpus.py writes seeds in it). The last byte is the setup:
//   bits 0-2: the reply kind awaited first (ReplyKind, modulo 7), bit 3: a silence after a read
//   (bit 14 below) is a long one (PacketFramer::settle) rather than a moment (idle), bit 4: a read
//   that filled its chunk is followed by one that finds nothing (PacketFramer::drained), bit 6:
//   events requested;
//   bit 7 clear: the stream is the first half of the bytes after the setup, as they are;
//   bit 7 set: the stream is built as whole, well-formed packets (a type the board sends, a length
//     that type can have: odd event and waveform bodies, counter bodies of 32 or 33 bytes), each
//     from a type byte and, for waveforms and events, a 2-byte length (for counters a byte) from
//     the back, and its body from the front, while more than two bytes remain and fewer than 64
//     packets are built; a status ends it. The framer must frame every one of them exactly,
//     however the reads cut it.
// Before each read a 16-bit word from the back (0x03FF once fewer than two bytes are left): bits
// 0-9 the read's size minus 1, bit 10 drain the event queue, bit 11 await another reply kind (one
// more byte from the back), bit 12 drop what earlier reads left held (as a time-out does), bit 13
// request events, bit 14 the line goes silent after the read, bit 15 the framer accepts only some
// packet types (one more byte from the back, after bit 11's). Each packet framed goes through the
// session's own receive path (SessionProbe::feed) as one read.
//
// Besides the sanitizers' checks it asserts, after every read, that
//   - no exception leaves the framer or the dispatch;
//   - every packet framed has a plausible header, and its bytes are the next bytes of the
//     stream at or after the end of the packet framed before it (nothing invented or reordered);
//   - bytes framed, dropped and held add up to the bytes fed, and what is held stays bounded;
//   - in the well-formed mode, the packets framed are exactly the packets built (unless a time-out
//     or a silence dropped part of them, or some types were refused).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <vector>

#include "trelk/packet_framer.hpp"
#include "trelk/protocol.hpp"
#include "trelk/testing/session_probe.hpp"
#include "trelk/trelkimpl.hpp"

namespace {

using trelk::SessionProbe;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_receive: %s\n", what);
    std::abort();
}

using Bytes = std::vector<std::uint8_t>;

Bytes packetOf(trelk::T2pPktType type, const Bytes& body) {
    const auto header = static_cast<std::uint16_t>(static_cast<unsigned>(type) | body.size());
    Bytes packet{static_cast<std::uint8_t>(header >> 8), static_cast<std::uint8_t>(header)};
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

// Well-formed packets built from the fuzzer's bytes: each takes one byte for its type (a row of
// the board's packet table) and, for a type with more than one length, one or two more for its
// length; the body comes from the data.
std::vector<Bytes> buildPackets(FuzzedDataProvider& input) {
    std::vector<Bytes> packets;
    while (input.remaining_bytes() > 2 && packets.size() < 64) {
        const trelk::T2pPacketInfo& info =
            trelk::T2P_PACKETS[input.ConsumeIntegralInRange<std::size_t>(0, std::size(trelk::T2P_PACKETS) - 1)];
        std::size_t body = info.minBody;
        if (info.maxBody != info.minBody) body += input.ConsumeIntegralInRange<std::size_t>(0, info.maxBody - info.minBody);
        Bytes data = input.ConsumeBytes<std::uint8_t>(body);
        data.resize(body, 0);
        packets.push_back(packetOf(info.type, data));
    }
    // An event packet waits for the packet after it: a reply always follows the stream.
    packets.push_back(packetOf(trelk::T2pPktType::Status, {0x00}));
    return packets;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto setup = input.ConsumeIntegral<std::uint8_t>();
    const bool wellFormed = (setup & 0x80u) != 0;

    Bytes stream;
    std::vector<Bytes> built;
    if (wellFormed) {
        built = buildPackets(input);
        for (const Bytes& p : built) stream.insert(stream.end(), p.begin(), p.end());
    } else {
        stream = input.ConsumeBytes<std::uint8_t>(input.remaining_bytes() / 2);
    }

    trelk::TrelkImpl session;
    const auto awaitKind = [&session](unsigned bits) {
        SessionProbe::awaitReply(session, static_cast<trelk::ReplyKind>(bits % 7));
    };
    awaitKind(setup & 0x07u);
    SessionProbe::setAwaitingEvents(session, (setup & 0x40u) != 0);

    trelk::PacketFramer framer;
    std::size_t fed = 0;
    std::size_t nextFree = 0;  // the stream offset after the last packet framed
    std::size_t framedBytes = 0;
    std::size_t framedCount = 0;
    std::uint64_t stamp = 0;
    // Once some types are refused, packets of those types are no packets: the stream built is no
    // longer well-formed for the framer.
    bool narrowed = false;
    while (fed < stream.size()) {
        const auto control = input.remaining_bytes() >= 2 ? input.ConsumeIntegral<std::uint16_t>() : std::uint16_t{0x03FF};
        if (control & 0x0800u) awaitKind(input.ConsumeIntegral<std::uint8_t>());
        if (control & 0x2000u) SessionProbe::setAwaitingEvents(session, true);
        if (control & 0x1000u) framer.dropStale(stamp);
        // The types the framer accepts (one more byte from the back: bit k, type k + 1).
        if (control & 0x8000u) {
            framer.accept(static_cast<std::uint16_t>(input.ConsumeIntegral<std::uint8_t>() << 1));
            narrowed = true;
        }
        ++stamp;
        const std::size_t read = std::min<std::size_t>(std::size_t{1} + (control & 0x03FFu), stream.size() - fed);
        framer.space();
        const std::size_t taken = framer.feed(stream.data() + fed, read, trelk::PacketFramer::Clock::now(), stamp);
        fed += taken;
        // The line goes silent after this read: for a moment, or for long.
        if (control & 0x4000u) {
            if (setup & 0x08u) {
                framer.settle();
            } else {
                framer.idle();
            }
        }
        // A full read, and then nothing was waiting.
        if ((setup & 0x10u) != 0 && taken == trelk::PacketFramer::kReadSize) framer.drained();
        try {
            while (const auto packet = framer.next()) {
                if (!trelk::isPlausibleT2pHeader(packet->header)) fail("framed a header the board never sends");
                Bytes whole{static_cast<std::uint8_t>(packet->header >> 8), static_cast<std::uint8_t>(packet->header)};
                whole.insert(whole.end(), packet->body, packet->body + packet->bodyLength());
                const auto at = std::search(stream.begin() + static_cast<std::ptrdiff_t>(nextFree),
                                            stream.begin() + static_cast<std::ptrdiff_t>(fed), whole.begin(), whole.end());
                if (at == stream.begin() + static_cast<std::ptrdiff_t>(fed)) fail("framed bytes that were not sent in this order");
                nextFree = static_cast<std::size_t>(at - stream.begin()) + whole.size();
                // Until a time-out drops part of it, a well-formed stream is framed exactly.
                if (wellFormed && !narrowed && framer.droppedBytes() == 0 &&
                    (framedCount >= built.size() || built[framedCount] != whole)) {
                    fail("a well-formed stream was framed differently");
                }
                framedBytes += whole.size();
                ++framedCount;
                std::vector<std::uint8_t> one = whole;
                SessionProbe::feed(session, one);
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "fuzz_receive: escaped: %s\n", e.what());
            std::abort();
        } catch (...) {
            fail("a non-standard exception escaped");
        }
        if (framedBytes + framer.droppedBytes() + framer.held() != fed) fail("bytes framed, dropped and held do not add up");
        if (framer.held() > 8 * trelk::MAX_PKT_LEN) fail("the framer holds more than it ever needs");
        if (control & 0x0400u) (void)session.readEvents();
    }
    // The line goes quiet after the last read, as the session tells the framer.
    framer.settle();
    while (const auto packet = framer.next()) {
        if (!trelk::isPlausibleT2pHeader(packet->header)) fail("framed a header the board never sends");
        framedBytes += packet->bodyLength() + 2;
        ++framedCount;
    }
    if (framedBytes + framer.droppedBytes() + framer.held() != fed) fail("bytes framed, dropped and held do not add up");
    if (wellFormed && !narrowed && framer.droppedBytes() == 0 && framedCount != built.size()) {
        fail("a well-formed stream was not framed whole");
    }
    (void)session.readEvents();
    return 0;
}
