#pragma once
// PacketFramer: cuts the byte stream from the board into packets. It does no I/O: the receive
// thread reads into space(), commit()s what it read and takes the packets with next(); tests and
// the fuzzer feed() it bytes directly.
//
// The length field alone cannot be trusted: a byte lost, added or changed on the line would
// otherwise shift every later boundary, reading replies as bodies and bodies as headers. So a
// header must be plausible for the board (a known type with a length that type can have), and a
// packet followed by more bytes must be followed by another plausible header. When a header is
// impossible the framer drops its first byte and hunts forward byte by byte for a boundary that
// holds. When a packet is followed by one, it looks for the boundary right next to the end the
// packet claimed (where a byte added or lost inside it puts the next one): found, the packet is
// dropped; nothing there, a packet whose type fixes its length is whole and the hunt starts after
// it, while a waveform or event packet (whose own header may be what went wrong) is dropped and
// the hunt starts inside it. A candidate is taken
// once the chain of headers from it holds through every byte received, over at least two whole
// packets, or is one reply that ends exactly where the bytes received end (a reply after a burst
// of garbage); while its chain waits for more bytes, so does the hunt. Inside a stream of packets
// a stray or lost byte therefore costs the packet it hit (and the one before, when it hit a
// header). Every dropped byte is counted.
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

// True when the board can send a packet with this header: status with 1 body byte, firmware
// version 3, reading 2, C2F output 32, serial number 4, waveform and AER output an even number up
// to the longest body.
constexpr bool isPlausibleHeader(std::uint16_t header) noexcept {
    const unsigned length = header & PKT_HDR_PKT_LENGTH_MASK;
    switch (header >> PKT_HDR_PKT_TYPE_SHIFT) {
        case 1: return length == 1;
        case 2: return length == 3;
        case 3: return length == 2;
        case 4:
        case 5:
        case 6: return length % 2 == 0 && length <= MAX_PKT_BODY_LEN;
        case 7: return length == 32;
        case 8: return length == 4;
        default: return false;
    }
}

// True when some plausible header starts with this byte.
constexpr bool isPlausibleFirstByte(std::uint8_t byte) noexcept {
    switch (byte >> 2) {
        case 1: case 2: case 3: case 7: case 8: return (byte & 3) == 0;
        case 4: case 5: case 6: return true;
        default: return false;
    }
}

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

    // Says that no byte has come for a while, and a packet in transit does not pause halfway.
    // Until the next commit: the header of an event packet still incomplete is taken for a stray
    // byte's doing (a stray byte before a header can make one that claims hundreds of bytes,
    // which would hold back the end of a stream and the next reply; a reply may pause halfway and
    // is left to come); a lone byte that can only start an event packet, and a few bytes behind a
    // whole packet, are strays and no longer hold anything back; and a packet that ends exactly
    // where the bytes received end is taken after garbage even when its header gives its length
    // (the last packet of a stream after a stray byte).
    void settle() noexcept { quiet_ = true; }

    // Drops the held bytes of every commit whose stamp is at most `stamp`: what began before a
    // request that went unanswered cannot belong to the answers of later ones.
    void dropStale(std::uint64_t stamp) noexcept;

    // Forgets everything held and starts afresh (the counters stay).
    void reset() noexcept;

    // The packet types (bit 1 << type) the board can send now; headers of other types are
    // treated as impossible. Every type the board sends until told otherwise. A session narrows
    // it to what its requests can bring: the events of a stream, and the reply a command waits
    // for. A stray byte then cannot pass for the header of a reply nobody asked for, nor hold
    // back a stream or the next reply while it waits for a body that never comes.
    void accept(std::uint16_t types) noexcept { accepted_ = types; }
    static constexpr std::uint16_t typeBit(unsigned type) noexcept { return static_cast<std::uint16_t>(1u << type); }
    static constexpr std::uint16_t kEveryType = 0x1FE;  // types 1 to 8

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
    enum class Verdict : std::uint8_t { Holds, EndsExactly, Undecided, Fails };

    // A read's bytes end at `end` (offset in buffer_), read at `arrival` with `stamp`.
    struct Mark {
        std::size_t end;
        Clock::time_point arrival;
        std::uint64_t stamp;
    };
    static constexpr std::size_t kMaxMarks = 16;
    // A hunt decides once a candidate's packet and the next one are in, so this much is plenty.
    static constexpr std::size_t kCapacity = 8 * MAX_PKT_LEN;

    bool plausibleHeader(std::uint16_t header) const noexcept {
        return isPlausibleHeader(header) && ((accepted_ >> (header >> PKT_HDR_PKT_TYPE_SHIFT)) & 1u) != 0;
    }
    bool plausibleFirstByte(std::uint8_t byte) const noexcept {
        return isPlausibleFirstByte(byte) && ((accepted_ >> (byte >> 2)) & 1u) != 0;
    }
    std::uint16_t headerAt(std::size_t at) const noexcept {
        return static_cast<std::uint16_t>((buffer_[at] << 8) | buffer_[at + 1]);
    }
    // A candidate boundary holds when the chain of headers from it holds through every byte
    // received, over at least two whole packets; one packet that ends exactly where the bytes
    // received end counts when its type fixes its length.
    Verdict judge(std::size_t at) const noexcept;
    enum class Near : std::uint8_t { Found, Wait, NoneFits };
    Near lookNearSuspectEnd() noexcept;
    // Next to `end`, where the suspect packet at the front claims to end.
    Near peekNear(std::size_t end, std::size_t& found) const noexcept;
    enum class Successor : std::uint8_t { Fits, Wait, Misplaced };
    // For the packet at the front, ending at `at` (an event packet inside a stream, or a reply
    // with bytes behind it): whether the packet after it, and the header after that, fit.
    Successor checkSuccessor(std::size_t at) const noexcept;
    // Event packets that another packet of the same stream follows.
    static constexpr unsigned kStreamPacketType = 5;
    static constexpr unsigned kLastStreamPacketType = 6;
    static constexpr bool isEventType(unsigned type) noexcept {
        return type == kStreamPacketType || type == kLastStreamPacketType;
    }
    void takeNear(std::size_t at) noexcept;
    bool hunt() noexcept;
    void drop(std::size_t count) noexcept;
    Clock::time_point arrivalOf(std::size_t end) const noexcept;
    std::uint64_t stampOf(std::size_t offset) const noexcept;
    void forgetMarksBefore(std::size_t offset) noexcept;

    std::array<std::uint8_t, kCapacity> buffer_;
    std::size_t begin_ = 0;  // first byte not yet framed
    std::size_t end_ = 0;    // one past the last byte received
    std::uint16_t accepted_ = kEveryType;
    bool quiet_ = false;
    bool hunting_ = false;
    // Where the packet whose successor did not fit claimed to end, while the hunt looks there.
    static constexpr std::size_t kNoSuspect = ~std::size_t{0};
    // Stray bytes behind a packet that a silence may show to be all there is.
    static constexpr std::size_t kFewStrayBytes = 3;
    std::size_t suspectEnd_ = kNoSuspect;
    // Where a reply dropped as damaged claimed to end: until there, the hunt takes no lone reply
    // that ends where the bytes end (it would be made of the damaged reply's own bytes).
    std::size_t damagedUntil_ = 0;
    std::array<Mark, kMaxMarks> marks_{};
    std::size_t markCount_ = 0;
    std::uint64_t dropped_ = 0;
    bool keepDropped_ = false;
    std::vector<std::uint8_t> droppedLog_;
};

}  // namespace trelk
