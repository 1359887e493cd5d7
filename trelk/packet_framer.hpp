#pragma once
// PacketFramer: cuts the byte stream from the board into packets. It does no I/O: the receive
// thread reads into space(), commit()s what it read and takes the packets with next(); tests and
// the fuzzer feed() it bytes directly.
//
// Nothing on the line marks where a packet starts but the headers themselves, and a byte lost or
// added shifts every boundary after it. So a packet is handed on only once its end is shown to be
// a boundary:
//  - by what follows it: a header the board can send now (a known type, a length that type can
//    have, a type the session accepts), whose packet is complete and followed in turn by such a
//    header or by the end of the bytes received; and one byte before and one after its end, where
//    a byte lost or added inside it would have put the next packet, no chain of headers holds
//    (or only one that joins the first after as many packets or more);
//  - or by the end of the bytes received: a reply (the board answers one request at a time), a
//    waveform or the last packet of a stream that ends exactly there goes at once; a packet of a
//    running stream once the line has been idle for a moment (idle()), since inside a stream the
//    next packet follows at once and a read that ends one byte into it would pass for the end of
//    a packet that lost a byte. Unless the stream has kept in step (its last packets handed on
//    with no byte dropped) and the packet has the stream's usual length, its events follow on
//    from the last ones at the stream's pace, and its last byte could start no header (as it
//    would were it the next header's first, read along with a packet that lost a byte): then it
//    goes when the read that brought its end ends there, a packet time sooner.
// When what follows a packet does not fit, the boundary is looked for only where one byte lost or
// added can have put it: one byte before or after the end the packet claimed (a byte lost or added
// inside it), one byte after its start (a byte added before it, which leaves the packet whole),
// or, when its header is what went wrong, where the rest of that header says the packet ends (its
// first byte lost: the second still gives the low byte of the length; a byte added between the
// two: the first and the third give the header; its second byte lost: the first gives the type,
// and the end lies somewhere in a window of 256 bytes). The same for the packet after it, which
// keeps the one in front whole. A place holds when the chain of headers from it holds through
// every byte received. The places inside a packet or right before it, and those a damaged header
// gives sharply, are weighed before the windows, where chance finds chains more easily. Of the
// places that hold, one that lies on the chain of an earlier one is explained by it; an earlier
// place of a likelier kind is taken, one of the same kind has its first packet dropped (it may be a
// chain of chance that lands on the true boundary); places whose chains only join further on leave
// everything before the join in doubt, which is dropped, unless one of them runs through more
// packets before the join. While a place cannot be judged yet (its bytes are still to come), the
// framer waits; a moment of silence settles places that need bytes no longer coming. Only when no
// place holds (more than one byte went wrong, or bytes came that are no packets) does it hunt byte
// by byte, and then it asks for more: a chain of two packets, or a lone reply that ends where the
// bytes received end.
//
// A header damaged in a way that still reads as plausible can claim a length that lands on a true
// boundary further on, its body then made of the packets in between. The framer keeps the lengths
// of the last event packets: a packet whose length is of a scale none of them had is handed on only
// when no place one byte lost or added inside its header would give shows a chain of two packets
// or more ending where it claims to end.
//
// The words of event packets carry the board's clock (13 bits), and that weighs too when places
// compete: the framer remembers the stamp of the last event handed on and, for the recent event
// packets, how far the clock ran per event (from the last event before the packet to its own
// last). A candidate chain is measured by the forward steps from stamp to stamp (a step back
// within the chip's report window counts as none): a chain of words read one byte off, or cut out
// of a body, has the clock run seconds on where the stream's own packets ran milliseconds. Of the
// places that hold, those whose chain (with the packet in front, when the place keeps it whole)
// runs the clock on far faster than the stream did are passed over while another keeps to it, in
// the hunt as well; and of places whose chains do not join or tie, the one that keeps to the
// clock by far is taken. It is evidence only, never a reason to drop a packet whose boundary
// nothing else questions: a stream of counter words has no clock, and an undamaged one is cut as
// before.
//
// So a byte lost or added costs the packet it hit, and mostly at most the one next to it (a packet
// with a stray byte behind it cannot be told from one that gained a byte at its end); chance in
// words that look like headers can still now and then fool the framer (bench/drills/resync counts
// how often). A changed body byte passes unseen: no packet carries a check that could show it. Nor,
// since event and waveform bodies may be odd, does a second header byte lost, or a byte added
// between the two, when the result is an odd length that ends where the packet did. Every dropped
// byte is counted.
//
// Views returned by next() point into the framer's buffer and stay valid until the next call of
// space(), commit(), feed(), dropStale() or reset().
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "trelk/protocol.hpp"

namespace trelk {

// A framed packet where it lies: the header in host order, the body in wire order.
struct PacketView {
    std::uint16_t header;
    const std::uint8_t* body;
    // When the read that completed this packet returned.
    std::chrono::steady_clock::time_point arrival;
    // The stamp of the read that brought its first byte (see PacketFramer::commit).
    std::uint64_t stamp;

    std::size_t bodyLength() const noexcept { return header & PKT_HDR_PKT_LENGTH_MASK; }
    std::uint16_t type() const noexcept { return static_cast<std::uint16_t>(header & PKT_HDR_PKT_TYPE_MASK); }
};

class PacketFramer {
public:
    using Clock = std::chrono::steady_clock;

    PacketFramer() = default;
    PacketFramer(const PacketFramer&) = delete;
    PacketFramer& operator=(const PacketFramer&) = delete;

    // Room for the next read, at least MAX_PKT_LEN bytes (moves the held bytes to the front).
    std::uint8_t* space() noexcept;
    static constexpr std::size_t kReadSize = MAX_PKT_LEN;

    // Takes `count` bytes (at most kReadSize) just written to space(), read at `arrival`.
    // `stamp` is any number the caller wants to tell reads apart by later (see dropStale); it
    // must not decrease from one commit to the next.
    void commit(std::size_t count, Clock::time_point arrival, std::uint64_t stamp = 0) noexcept;

    // Copies up to kReadSize bytes in and commits them; returns how many it took.
    std::size_t feed(const std::uint8_t* bytes, std::size_t count, Clock::time_point arrival = Clock::now(),
                     std::uint64_t stamp = 0) noexcept;

    // The next complete packet, or nothing until more bytes come.
    std::optional<PacketView> next() noexcept;

    // Says that no byte has come for a moment (a few milliseconds). Until the next commit, a
    // packet of a running stream that ends exactly where the bytes received end is whole (the
    // board writes a packet at once, so nothing of it is still on the way), and the places where
    // a packet could start instead of the one in front count only when what they need is there.
    // A packet begun and not complete is left to come: the board, or the process behind a
    // pseudo-terminal, can stall between two writes.
    void idle() noexcept { idle_ = true; }

    // Says that no byte has come for a while, longer than any stall inside a packet in transit
    // (idle() besides). Until the next commit: the header of an event packet still incomplete is
    // taken for a stray byte's doing (a stray byte before a header can make one that claims
    // hundreds of bytes, which would hold back the end of a stream and the next reply; a reply
    // may pause halfway and is left to come); a lone byte that can only start an event packet is
    // a stray; and the last packets of a stream after bytes that are no packets are taken when
    // they end where the bytes end.
    void settle() noexcept { quiet_ = idle_ = true; }

    // Says that a read found nothing more waiting after the last one, which filled its chunk:
    // where the bytes received end may be where a packet ends (as after any shorter read).
    void drained() noexcept { readFull_ = false; }

    // Drops the held bytes of every commit whose stamp is at most `stamp`: what began before a
    // request that went unanswered cannot belong to the answers of later ones.
    void dropStale(std::uint64_t stamp) noexcept;

    // Forgets everything held and starts afresh (the counters stay).
    void reset() noexcept;

    // The packet types (bit 1 << type) the board can send now; headers of other types are
    // treated as impossible. Every type the board sends until told otherwise. A session narrows
    // it to what its requests can bring: the events of a stream, and the reply a command waits
    // for. A stray byte then cannot pass for the header of a reply nobody asked for, nor hold
    // back a stream or the next reply while it waits for a body that never comes. It holds for
    // the bytes committed from then on: a packet is judged by what was accepted when its first
    // byte came.
    void accept(T2pTypeSet types) noexcept { accepted_ = types; }

    // Bytes received and not yet framed or dropped.
    std::size_t held() const noexcept { return end_ - begin_; }
    const std::uint8_t* heldBytes() const noexcept { return buffer_.data() + begin_; }
    // Bytes dropped so far.
    std::uint64_t droppedBytes() const noexcept { return dropped_; }

    // While set, dropped bytes are also kept for takeDropped() (for the debug trace).
    void keepDropped(bool on) noexcept { keepDropped_ = on; }
    // Moves the dropped bytes kept since the last call into `out` (replacing its content).
    void takeDropped(std::vector<std::uint8_t>& out);

private:
    // How the chain of headers from one place runs through the bytes received.
    struct Walk {
        enum class End : std::uint8_t {
            Exact,    // its last complete packet ends where the bytes received end
            Partial,  // in a packet (or header) not yet complete
            Broken,   // at bytes no packet the board can send now starts with
        };
        End end = End::Broken;
        unsigned packets = 0;   // complete packets
        unsigned verified = 0;  // of them, those followed by a plausible header or by the end of the bytes
        std::size_t first = 0;  // where its first packet ends (where it starts when none is complete)
        std::size_t stop = 0;   // where its last complete packet ends
        bool repliesOnly = true;
        bool holds() const noexcept { return end != End::Broken; }
    };
    // Lenient: a packet begun and not complete is still on its way until the line has been quiet
    // a while (the chain after the packet in front: the board can stall between two writes).
    // Strict: once the line is idle, it is on its way no more (the chain from a place looked at
    // instead).
    enum class Tail : std::uint8_t { Lenient, Strict };
    // Follows at most `maxPackets` packets (a chain that holds over kMaxLinks packets is as good
    // as one that holds to the end).
    Walk walk(std::size_t from, Tail tail, unsigned maxPackets = kMaxLinks) const noexcept;
    Walk::End partialEnd(bool eventOnly, Tail tail) const noexcept;

    // A place where the next packet may start, how likely a byte lost or added puts it there
    // (Near: inside or right before the packet; Remnant: where the rest of a damaged header says;
    // Window: anywhere in the 256 bytes a header that lost its length byte leaves open, where
    // chance has more room and a chain must show more), and whether the packet in front is whole
    // when the boundary is there.
    enum class Tier : std::uint8_t { Near, Remnant, Window };
    struct Candidate {
        std::size_t at;
        Tier tier;
        bool frontWhole;
        // Given by the first byte of a damaged header behind the packet in front: that a header's
        // first byte lies where that packet ends speaks for its length, so when the damaged
        // packet in front would end here as well, it is taken to be whole.
        bool byFirstByte;
        // The header of the packet that ends here as this reading gives it, when it gives it whole
        // (a byte added between its two bytes); -1 otherwise.
        std::int32_t header;
    };
    static constexpr std::size_t kMaxCandidates = 2 + 1 + 2 * (4 + 256 + 1 + 1) + 2;
    enum class Judged : std::uint8_t { Fails, Waits, Holds };
    Judged judge(std::size_t at, unsigned need) const noexcept;

    enum class Front : std::uint8_t { HandOn, Wait, Fault };
    // The packet in front, complete from `start` to `end` with bytes behind it: whether what
    // follows shows `end` to be a boundary.
    Front judgeFront(std::size_t start, std::size_t end) const noexcept;
    // The packet in front (from `start`; `end` where it claims to end, or kNoEnd when its header
    // is no header) cannot be shown whole: looks for the boundary where one byte lost or added
    // would have put it. Hands the packet in front on when it turns out whole.
    // Strong: the packet after the one in front is begun and not complete while the line is
    // idle; it may be stalled halfway, so a place is taken only when its chain shows more (two
    // packets, ending where the bytes end) and otherwise nothing is dropped.
    enum class Resolved : std::uint8_t { Wait, Continue, TakeFront };
    enum class Proof : std::uint8_t { Usual, Strong };
    Resolved resolve(std::size_t start, std::size_t end, std::size_t& resumeAt, Proof proof = Proof::Usual) noexcept;
    static constexpr std::size_t kNoEnd = ~std::size_t{0};
    // Adds where a packet whose header (at `base`) is damaged can end.
    void addHeaderRemnants(std::size_t base, bool frontWhole, std::array<Candidate, kMaxCandidates>& out,
                           std::size_t& count, std::size_t after) const noexcept;
    bool someTypeHasLength(std::size_t length, T2pTypeSet accepted) const noexcept;
    // Whether a chain of two packets or more starts at or after `from` and ends where the bytes end.
    bool chainEndsHere(std::size_t from) const noexcept;
    // Byte by byte, with nothing to go by: see the class comment.
    bool huntAnywhere() noexcept;

    // Where the chains from `starts` (sorted, distinct) join, with how many complete packets each
    // runs through before it (`packets`, in the order of `starts`; may be null); kNoEnd when they
    // do not join within the bytes received.
    std::size_t joinOf(const std::size_t* starts, std::size_t count, unsigned* packets) const noexcept;
    // Where the packet at `at` ends, or kNoEnd when it is no complete plausible packet.
    std::size_t packetEnd(std::size_t at) const noexcept;

    // Hands on the packet from `start` to `end`.
    PacketView take(std::size_t start, std::size_t end) noexcept;
    // Hands on the packet from `start` to `end` that a resolution kept, and drops what lies
    // between its end and `resumeAt`, where the chain that proved it goes on.
    PacketView takeResolved(std::size_t start, std::size_t end, std::size_t resumeAt) noexcept;
    // How far the clock runs from `previous` (updated) through `count` event words (wire order):
    // the forward steps from stamp to stamp, a step back within the report window counting as
    // none and leaving the front where it was.
    static std::uint32_t clockRun(std::uint32_t& previous, const std::uint8_t* words, std::size_t count) noexcept;
    // How far the board's clock must have run for the event packets of the chain from `from` up
    // to `until` to follow on from the last event handed on: the forward steps from stamp to
    // stamp added up, a step back within the chip's report window counting as none. A chain of
    // words shifted by a byte or cut out of a body runs the clock seconds on at almost every
    // step; the true chain only as far as time went by (a stream of counter words one tick a
    // word). kNoStamps when it holds fewer than two event words or no event was handed on yet.
    // With `whole`, the packet there is taken first, as whole.
    // With RunFrom::OwnFirstEvent, from the chain's own first event instead of the last one handed
    // on (a new stream's words need not follow on from the last stream's: see huntAnywhere).
    enum class RunFrom : std::uint8_t { LastEvent, OwnFirstEvent };
    std::uint32_t stampRun(std::size_t from, std::size_t until, std::size_t* words = nullptr,
                           std::size_t whole = ~std::size_t{0}, RunFrom runFrom = RunFrom::LastEvent) const noexcept;
    // Whether the chain from `from` up to `until` has the board's clock run on further than the
    // recent packets of the stream let it: kPaceMargin times the most any of them ran per event,
    // and kClockSlack besides. False while the stream's pace is not known.
    bool clockRulesOut(std::size_t from, std::size_t until, std::size_t whole = ~std::size_t{0},
                       RunFrom runFrom = RunFrom::LastEvent) const noexcept;
    static constexpr std::uint32_t kPaceMargin = 4;
    // Paces are kept per kPaceEvents events: at high rates many events share a tick.
    static constexpr std::uint32_t kPaceEvents = 16;
    // How far the clock may run over `words` events at `pace`, kPaceMargin over it.
    static std::uint32_t allowedRun(std::uint32_t pace, std::size_t words) noexcept;
    // The most the clock ran per kPaceEvents events in the recent event packets; kUnknownPace
    // until kUsualAfter of them have told.
    std::uint32_t knownPace() const noexcept;
    static constexpr std::uint16_t kUnknownPace = 0xFFFF;
    static constexpr std::uint32_t kNoStamps = ~std::uint32_t{0};
    // Beyond the run of the likeliest chain, what another must show to be ruled out by the clock.
    static constexpr std::uint32_t kClockSlack = 256;
    // Whether the length in this event header is of a scale that none of the recent event
    // packets had (false while too few have come to tell).
    bool unusualLength(std::uint16_t header) const noexcept;
    static constexpr std::size_t kUsualAfter = 4;
    // An event packet with a length of a scale the recent ones had.
    bool usualLength(std::uint16_t header) const noexcept;
    // Whether an event packet that ends where a read ended can go at once, before the next one
    // shows its end: see next().
    bool inStepAtReadEnd(std::size_t start, std::size_t end) const noexcept;

    // A header (or its first byte) is plausible when the board could send it when its first byte
    // came: what the session accepted then. Bytes read before a command waited for a reply of
    // some kind are no reply of that kind, even when the command has started waiting since.
    static bool plausibleHeader(std::uint16_t header, T2pTypeSet accepted) noexcept {
        return isPlausibleT2pHeader(header) && ((accepted >> t2pCodeOfHeader(header)) & 1u) != 0;
    }
    static bool plausibleFirstByte(std::uint8_t byte, T2pTypeSet accepted) noexcept {
        return isPlausibleT2pFirstByte(byte) && ((accepted >> (byte >> 2)) & 1u) != 0;
    }
    T2pTypeSet acceptedAt(std::size_t offset) const noexcept;
    bool plausibleAt(std::size_t at) const noexcept { return plausibleHeader(headerAt(at), acceptedAt(at)); }
    bool plausibleFirstAt(std::size_t at) const noexcept { return plausibleFirstByte(buffer_[at], acceptedAt(at)); }
    std::uint16_t headerAt(std::size_t at) const noexcept {
        return static_cast<std::uint16_t>((buffer_[at] << 8) | buffer_[at + 1]);
    }
    static constexpr std::size_t sizeOf(std::uint16_t header) noexcept {
        return (header & PKT_HDR_PKT_LENGTH_MASK) + std::size_t{2};
    }
    static constexpr unsigned typeOf(std::uint16_t header) noexcept { return t2pCodeOfHeader(header); }
    // Status, firmware version, reading, C2F output and serial number: the type says the length.
    static constexpr bool hasFixedLength(unsigned type) noexcept {
        const T2pPacketInfo* info = t2pInfo(type);
        return info != nullptr && info->fixedLength();
    }
    // Event packets of a stream (the board sends them one after another), and the last one.
    static constexpr unsigned kStreamPacketType = t2pCode(T2pPktType::AerOutput);
    static constexpr bool isEventType(unsigned type) noexcept {
        const T2pPacketInfo* info = t2pInfo(type);
        return info != nullptr && info->role == T2pPacketInfo::Role::Stream;
    }
    bool lineStill() const noexcept { return idle_ || quiet_; }

    // A read's bytes end at `end` (offset in buffer_), read at `arrival` with `stamp`, while the
    // session accepted `accepted`.
    struct Mark {
        std::size_t end;
        Clock::time_point arrival;
        std::uint64_t stamp;
        T2pTypeSet accepted;
    };
    static constexpr std::size_t kMaxMarks = 16;
    // A decision needs the packet in front, the one after it and what a damaged header can claim
    // beyond, so this much is plenty.
    static constexpr std::size_t kCapacity = 8 * MAX_PKT_LEN;
    // Chains are followed this far; a chain that holds over so many packets is as good as one
    // that holds to the end.
    static constexpr unsigned kMaxLinks = 32;
    static constexpr unsigned kUnbounded = ~0u;
    static constexpr unsigned kSideBySide = 4;

    void drop(std::size_t count) noexcept;
    Clock::time_point arrivalOf(std::size_t end) const noexcept;
    std::uint64_t stampOf(std::size_t offset) const noexcept;
    void forgetMarksBefore(std::size_t offset) noexcept;

    std::array<std::uint8_t, kCapacity> buffer_;
    std::size_t begin_ = 0;  // first byte not yet framed
    std::size_t end_ = 0;    // one past the last byte received
    T2pTypeSet accepted_ = T2P_EVERY_TYPE;
    bool idle_ = false;
    bool quiet_ = false;
    // The last read filled its whole chunk: more bytes are most likely waiting, so where the bytes
    // end says nothing about where a packet ends.
    bool readFull_ = false;
    // A packet starts at begin_ (as far as anything shows); when not, the framer hunts.
    bool synced_ = true;
    // Where a reply dropped as damaged claimed to end: until there, the hunt takes no lone reply
    // that ends where the bytes end (it would be made of the damaged reply's own bytes).
    std::size_t damagedUntil_ = 0;
    // The body lengths of the last event packets handed on.
    std::array<std::uint16_t, 32> recentLengths_{};
    std::size_t recentNext_ = 0;
    std::size_t recentCount_ = 0;
    // Packets handed on since a byte was last dropped (up to kUsualAfter).
    std::size_t inStep_ = 0;
    // The stamp (13 bits) of the last event handed on; -1 before the first.
    std::int32_t lastStamp_ = -1;
    // When the packet that brought it came.
    Clock::time_point lastStampArrival_{};
    // The last event packet handed on ended its stream.
    bool streamEnded_ = false;
    // Per recent event packet (beside recentLengths_): how far the clock ran per event from the
    // last event before it to its own last, per kPaceEvents events, rounded up; kUnknownPace when
    // nothing came before.
    std::array<std::uint16_t, 32> recentPaces_{};
    std::array<Mark, kMaxMarks> marks_{};
    std::size_t markCount_ = 0;
    std::uint64_t dropped_ = 0;
    bool keepDropped_ = false;
    std::vector<std::uint8_t> droppedLog_;
};

}  // namespace trelk
